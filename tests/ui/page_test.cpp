/*
 * Checks a scrolling page widget and the registry that builds pages by id. Pages are constructed
 * without a context and read back through their own accessors: object names, scroll policy, body
 * margins and the title and subtitle labels. The registry is asked first for an id with no
 * factory, which still yields a page with a title, then for an id whose factory the test registers
 * itself.
 */
#include "ui/page.h"
#include "ui/page_registry.h"

#include <QLabel>
#include <QLayoutItem>
#include <QScrollBar>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace velmora::ui;

TEST(Page, TitledBodyWithMarginsAndNoHorizontalScroll) {
  Page page(nullptr, "orders", "Orders", "Every tool's orders today");
  EXPECT_EQ(page.objectName(), "orders");
  EXPECT_EQ(page.view()->objectName(), "orders_view");
  EXPECT_EQ(page.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_TRUE(page.widgetResizable());
  EXPECT_EQ(page.frameShape(), QFrame::NoFrame);
  EXPECT_EQ(page.body()->contentsMargins(), QMargins(36, 24, 36, 24));
  EXPECT_EQ(page.body()->spacing(), 12);
  // Title and subtitle are the two items. Asserting the count first keeps itemAt(0) from being
  // dereferenced on an empty layout.
  ASSERT_EQ(page.body()->count(), 2);
  EXPECT_EQ(page.body()->itemAt(0)->widget(), page.title_label());
  EXPECT_EQ(page.title_label()->text(), "Orders");
  EXPECT_EQ(page.title_label()->font().pixelSize(), 28);
  EXPECT_EQ(page.subtitle_label()->text(), "Every tool's orders today");
  EXPECT_TRUE(page.subtitle_label()->wordWrap());

  Page bare(nullptr, "help", "Help");
  EXPECT_EQ(bare.body()->count(), 1);
  EXPECT_EQ(bare.subtitle_label(), nullptr);
}

TEST(Page, TallPageScrollsVerticallyOnly) {
  Page page(nullptr, "home", "Home");
  auto* tall = new QWidget;
  // 2000 px cannot fit the 400 px window, so the page must scroll down; 300 px plus the two 36 px
  // margins still fits in 600.
  tall->setMinimumSize(300, 2000);
  page.body()->addWidget(tall);
  page.resize(600, 400);
  page.show();
  EXPECT_GT(page.verticalScrollBar()->maximum(), 0);
  EXPECT_FALSE(page.horizontalScrollBar()->isVisible());
  // The view is exactly as wide as the viewport, so nothing lies out of reach to the right while
  // the horizontal bar is off.
  EXPECT_EQ(page.view()->width(), page.viewport()->width());
}

TEST(PageRegistry, UnregisteredPageIsEmptyAndTitled) {
  // Made without a parent, so the test owns the page and deletes it.
  Page* empty = make_page("positions_unbuilt", "Positions", nullptr, nullptr);
  EXPECT_EQ(empty->objectName(), "positions_unbuilt");
  EXPECT_EQ(empty->title_label()->text(), "Positions");
  delete empty;

  // The registration is not undone, so the id is one that belongs to this test.
  register_page("analytics_test", [](velmora::shell::AppContext* ctx, QWidget* parent) {
    auto* p = new Page(ctx, "analytics_test", "Analytics", "Built by its own factory", parent);
    return p;
  });
  EXPECT_TRUE(page_registered("analytics_test"));
  Page* built = make_page("analytics_test", "Analytics", nullptr, nullptr);
  ASSERT_NE(built->subtitle_label(), nullptr);
  EXPECT_EQ(built->subtitle_label()->text(), "Built by its own factory");
  delete built;
}
