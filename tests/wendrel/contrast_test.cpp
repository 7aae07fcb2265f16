// Every text of the terminal reads against its ground in both themes: at least 4.5:1, over each
// view with open legs, a staged leg and the tables filled.

#include "contrast.h"
#include "page_fixture.h"

#include "ui/theme.h"

#include <QStackedWidget>

namespace velmora::wendrel_test {
namespace {

class TerminalContrast : public PageFixture {
 protected:
  void TearDown() override {
    ui::theme::apply_theme(QStringLiteral("dark"));
    PageFixture::TearDown();
  }
};

TEST_F(TerminalContrast, EveryTextReadsInBothThemes) {
  window->resize(1920, 1080);
  ASSERT_EQ(open_live().size(), 2u);  // one leg on each account fills the books and the rule form
  stage(24200, "PE", "sell");
  page->refresh_books();
  QCoreApplication::processEvents();

  const char* views[] = {"dashboard", "builder", "automation", "orders", "analytics", "logs", "config"};
  for (const char* mode : {"dark", "light"}) {
    ui::theme::apply_theme(QString::fromLatin1(mode));
    for (const char* view : views) {
      page->show_view(QString::fromLatin1(view));
      page->refresh_books();
      QCoreApplication::processEvents();
      ASSERT_EQ(page->current_view(), QString::fromLatin1(view));
      std::vector<contrast::Finding> low = contrast::low_contrast(page->stack->currentWidget());
      // Cells a repaint replaced go at the event loop's next turn, as they would on screen.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      if (std::string(view) == "dashboard") {
        const auto header = contrast::low_contrast(page->header);
        low.insert(low.end(), header.begin(), header.end());
      }
      EXPECT_TRUE(low.empty()) << mode << " theme, " << view << ":\n" << contrast::describe(low).toStdString();
    }
  }
}

}  // namespace
}  // namespace velmora::wendrel_test
