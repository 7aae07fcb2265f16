/*
 * Drives the chain panel offscreen and checks what it draws, which widgets survive a repaint, what
 * it signals and what it stores. Most tests build a chain view by hand, render it, let queued
 * layout work run and then read the table's items, cell widgets and scroll bars. Markers have to
 * be set before the render that is to show them. Two tests call the marker builders directly,
 * without a panel. The last fixture joins the panel to a paper service, so a click travels through
 * the staging signal into the basket and comes back as a chip on the next repaint.
 */
#include "chain_panel_fixture.h"

#include "kit.h"
#include "runtime/tool_market.h"

#include "engine/model.h"
#include "ui/kit/widgets.h"
#include "ui/wendrel/premium_cell.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTest>

#include <functional>

using namespace velmora;
using namespace velmora::ui::wendrel;
using namespace chain_test;

namespace {

// At this strike the hand-made prices are (30000 - 24500) / 20 = 275.00 for the CE and (24500 -
// 18000) / 20 = 325.00 for the PE, the figures expected further down.
constexpr double ATM = 24500;

// Columns of the chain table with n optional columns on.
struct Cols {
  // Counted per side: one optional column switched on appears twice, once left of the CE price and
  // once right of the PE price.
  int n = 0;
  // The left-hand extras come first, so they shift the five core columns by n, while the
  // right-hand ones follow the PE price and shift nothing. With n = 2 the core sits at columns 2
  // to 6 and the strike at 4.
  int ce() const { return n; }
  int bs_ce() const { return n + 1; }
  int strike() const { return n + 2; }
  int bs_pe() const { return n + 3; }
  int pe() const { return n + 4; }
};

// Works through the menu's own checkbox, found by object name. A missing box ends just this
// helper: the failure is recorded, but the calling test carries on.
void switch_column(ChainPanel& p, const QString& name, bool on) {
  auto* box = p.columns_menu->findChild<QCheckBox*>(QStringLiteral("column_") + name);
  ASSERT_NE(box, nullptr) << name.toStdString();
  box->setChecked(on);
}

// Null both for a cell without a widget and for one holding some other widget, since qobject_cast
// passes null through. Tests use that null to mean "no chip here".
PremiumCell* chip_at(QTableWidget* t, int row, int column) {
  return qobject_cast<PremiumCell*>(t->cellWidget(row, column));
}

// The text a premium cell shows, whether it is a plain item or a chip-bearing widget.
QString premium_at(QTableWidget* t, int row, int column) {
  // The widget is asked first because a premium with a chip leaves no item behind in its cell.
  if (auto* w = chip_at(t, row, column)) return w->price();
  return t->item(row, column) ? t->item(row, column)->text() : QString();
}

class ChainPanelTest : public PanelTest {};

TEST_F(ChainPanelTest, RendersTheWindowCentredOnTheAtmRow) {
  // Kept short on purpose: 61 rows must overflow the 400 px panel, or there would be nothing to
  // scroll and the centring would go untested.
  auto p = make(560, 400);
  const ChainView v = window(ATM, 30);
  p->render(v);
  settle();
  // 30 strikes on either side plus the ATM row itself.
  ASSERT_EQ(p->table->rowCount(), 61);
  const int atm_row = row_of(v, ATM);
  const Cols c;
  EXPECT_EQ(p->table->item(atm_row, c.strike())->text(), "24500");
  EXPECT_EQ(p->table->item(atm_row, c.strike())->foreground().color(), QColor(atm_text()));
  EXPECT_EQ(p->table->item(atm_row + 1, c.strike())->foreground().color(), QColor(ui::theme::TEXT));
  EXPECT_EQ(p->table->item(atm_row, c.ce())->text(), "275.00");
  // The view's reference is the ATM strike plus 12.35, shown with a thousands separator.
  EXPECT_EQ(p->spot->text(), "Spot 24,512.35");
  const QRect cell = p->table->visualRect(p->table->model()->index(atm_row, c.strike()));
  // One row's height of tolerance, because the scroll position need not put a row exactly on the
  // middle line.
  EXPECT_NEAR(cell.center().y(), p->table->viewport()->height() / 2, CHAIN_ROW_H);
  EXPECT_GT(p->table->verticalScrollBar()->value(), 0);
}

// A repaint rebuilds a row's B / S buttons only when the row's shape changes.
TEST_F(ChainPanelTest, BuySellButtonsAreRebuiltOnlyOnAShapeChange) {
  struct Case {
    const char* name;
    // May be empty, in which case the window is rendered as built, with both sides priced.
    std::function<void(ChainView&)> before;  // the first render
    // Edits the view or the markers between the two renders. The markers start empty, so what is
    // put in here is the whole difference from the first render.
    std::function<void(ChainView&, Markers& held, Markers& staged)> after;
    // Whether the cell widget and both of its buttons must be the very same objects after the
    // second render.
    bool same_buttons;
    bool enabled_after;
  };
  // Leaves the ATM call listed with a tick but no price. Its pair is still made, only disabled,
  // which is why the first render must give two buttons in these cases too.
  const auto unpriced_ce = [](ChainView& v) { v.rows[static_cast<std::size_t>(row_of(v, ATM))].ce = quote(0); };
  // What counts as shape here is whether the side has a price and whether the strike carries a
  // marker. Price size, spot and other strikes' markers do not count. In the case without a price,
  // ticked() skips a zero ltp, so that call stays unpriced while its neighbours move.
  const std::vector<Case> cases{
      {"a price tick keeps them", {}, [](ChainView& v, Markers&, Markers&) { v = ticked(v); }, true, true},
      {"a spot move keeps them", {},
       [](ChainView& v, Markers&, Markers&) {
         v.reference = 24530.0;
         v.reference_stale = true;
       },
       true, true},
      {"a first tick enables them", unpriced_ce,
       [](ChainView& v, Markers&, Markers&) { v.rows[static_cast<std::size_t>(row_of(v, ATM))].ce = quote(281.5); },
       false, true},
      {"a tick without a price keeps them disabled", unpriced_ce, [](ChainView& v, Markers&, Markers&) { v = ticked(v); },
       true, false},
      {"a fill at the strike rebuilds them", {},
       [](ChainView&, Markers& held, Markers&) { held[{ATM, "CE"}] = 75; }, false, true},
      {"a staging at the strike rebuilds them", {},
       [](ChainView&, Markers&, Markers& staged) { staged[{ATM, "CE"}] = 75; }, false, true},
      {"a marker at another strike keeps them", {},
       [](ChainView&, Markers& held, Markers&) { held[{ATM + 50, "PE"}] = -75; }, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = make();
    ChainView v = window(ATM, 10);
    if (tc.before) tc.before(v);
    p->render(v);
    const int r = row_of(v, ATM);
    const Cols c;
    const auto before = buttons_at(p->table, r, c.bs_ce());
    ASSERT_EQ(before.size(), 2u);
    // Kept for comparing addresses only; after a rebuild the old cell and its buttons may be gone
    // and must not be dereferenced.
    const QWidget* cell_before = p->table->cellWidget(r, c.bs_ce());
    Markers held, staged;
    tc.after(v, held, staged);
    // Markers go in before the view, as the render that follows is the one expected to react to
    // them.
    p->set_markers(held, staged);
    p->render(v);
    QApplication::processEvents();
    const auto now = buttons_at(p->table, r, c.bs_ce());
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(p->table->cellWidget(r, c.bs_ce()) == cell_before, tc.same_buttons);
    // Checked apart from the cell, so swapping the buttons inside a kept cell would also be
    // caught.
    EXPECT_EQ(now[0] == before[0] && now[1] == before[1], tc.same_buttons);
    EXPECT_EQ(now[0]->isEnabled(), tc.enabled_after);
    EXPECT_EQ(now[1]->isEnabled(), tc.enabled_after);
    EXPECT_EQ(now[0]->text(), "B");
    EXPECT_EQ(now[1]->text(), "S");
  }
}

TEST_F(ChainPanelTest, ARestyleRecoloursTextsWithoutRebuildingButtons) {
  auto p = make();
  const ChainView v = window(ATM, 5);
  p->render(v);
  // One row below the ATM, because the ATM strike has a text colour of its own and would not show
  // the theme's TEXT.
  const int r = row_of(v, ATM) + 1;
  const Cols c;
  const auto before = buttons_at(p->table, r, c.bs_ce());
  // A copy, since apply_theme changes the shared TEXT value in place.
  const QString light_text = ui::theme::TEXT;
  ui::theme::apply_theme(QStringLiteral("dark"));
  // Without a real difference between the two themes the colour checks below would pass for
  // nothing.
  ASSERT_NE(ui::theme::TEXT, light_text);
  p->_style();
  // The render after the restyle carries moved prices, so the recolouring is tested together with
  // an ordinary tick, which must keep the buttons as well.
  p->render(ticked(v));
  EXPECT_EQ(buttons_at(p->table, r, c.bs_ce()), before);
  EXPECT_EQ(p->table->item(r, c.strike())->foreground().color(), QColor(ui::theme::TEXT));
  EXPECT_TRUE(p->spot->styleSheet().contains(ui::theme::TEXT));
  ui::theme::paint_labels(p.get(), QStringLiteral("#123456"));  // a sweep over the window's labels
  // The spot label manages its own colour for fresh and stale prices, so a general repaint of
  // labels must leave its style sheet alone.
  EXPECT_FALSE(p->spot->styleSheet().contains(QStringLiteral("#123456")));
  // The theme is shared by the whole process, so it is put back for whatever runs next.
  ui::theme::apply_theme(ui::theme::SHELL_MODE);
}

// Pairs are made for the rows in view (and a screenful around them); a row scrolled to has its
// pair for its current shape, and a row whose shape changed out of view keeps no old buttons.
TEST_F(ChainPanelTest, EveryRowInViewHasItsButtons) {
  auto p = make(560, 400);
  ChainView v = window(ATM, 30);
  p->render(v);
  settle();
  const Cols c;
  auto* bar = p->table->verticalScrollBar();
  // Takes the visible range from the table itself: rowAt gives the row under a viewport y, or -1
  // when there is none, hence the checks on top and bottom before the loop. A failed ASSERT leaves
  // just the lambda.
  const auto check_view = [&] {
    const int top = p->table->rowAt(0);
    const int bottom = p->table->rowAt(p->table->viewport()->height() - 1);
    ASSERT_GE(top, 0);
    ASSERT_GE(bottom, top);
    for (int r = top; r <= bottom; ++r) {
      EXPECT_EQ(buttons_at(p->table, r, c.bs_ce()).size(), 2u) << "row " << r;
      EXPECT_EQ(buttons_at(p->table, r, c.bs_pe()).size(), 2u) << "row " << r;
    }
  };
  check_view();
  bar->setValue(0);
  settle();
  check_view();
  // Row 0 starts well outside the centred view, so its pair has to be there as a result of the
  // scroll.
  ASSERT_EQ(buttons_at(p->table, 0, c.bs_ce()).size(), 2u);
  EXPECT_TRUE(buttons_at(p->table, 0, c.bs_ce())[0]->isEnabled());

  // Back to the middle; the first row loses its price while out of view.
  bar->setValue(bar->maximum() / 2);
  settle();
  // Alters the shape of a row that is out of view, where the repaint need not make a new pair at
  // once.
  v.rows[0].ce = quote(0);
  p->render(v);
  // Having no buttons at all passes too: what is ruled out is an enabled pair left over from when
  // the call had a price.
  for (QPushButton* b : buttons_at(p->table, 0, c.bs_ce())) EXPECT_FALSE(b->isEnabled());  // none of the old shape
  bar->setValue(0);
  settle();
  const auto now = buttons_at(p->table, 0, c.bs_ce());
  ASSERT_EQ(now.size(), 2u);
  EXPECT_FALSE(now[0]->isEnabled());
  // The put at that strike kept its price, so losing the call's price must not disable the other
  // side.
  EXPECT_TRUE(buttons_at(p->table, 0, c.bs_pe())[0]->isEnabled());
}

TEST_F(ChainPanelTest, EachClickStagesOnceAcrossTicks) {
  auto p = make();
  // Records each request in order, so a click delivered twice shows up in the count and not just
  // in the last value.
  std::vector<std::tuple<double, QString, QString>> asked;
  QObject::connect(p.get(), &ChainPanel::stage_requested,
                   [&](double strike, const QString& type, const QString& side) { asked.emplace_back(strike, type, side); });
  ChainView v = window(ATM, 10);
  p->render(v);
  const int r = row_of(v, ATM);
  const Cols c;
  // These pointers are used again after several renders, which is sound only while ticks keep the
  // buttons; the ASSERT before the second click confirms it.
  auto ce = buttons_at(p->table, r, c.bs_ce());
  QTest::mouseClick(ce[0], Qt::LeftButton);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_tuple(ATM, QStringLiteral("CE"), QStringLiteral("buy")));

  // Ticks between clicks: the same button takes the next click, still once.
  for (int i = 0; i < 3; ++i) {
    v = ticked(v);
    p->render(v);
  }
  ASSERT_EQ(buttons_at(p->table, r, c.bs_ce())[0], ce[0]);
  QTest::mouseClick(ce[0], Qt::LeftButton);
  EXPECT_EQ(asked.size(), 2u);

  // Pressed before a tick and released after it: the click still lands, once.
  auto pe = buttons_at(p->table, r + 2, c.bs_pe());
  QTest::mousePress(pe[1], Qt::LeftButton);
  // Qt reports a click only when press and release reach the same button, so a repaint that
  // replaced the pair between the two would lose the trader's click.
  p->render(ticked(v));
  QTest::mouseRelease(pe[1], Qt::LeftButton);
  ASSERT_EQ(asked.size(), 3u);
  // Two rows below the ATM at a step of 50 is ATM + 100, and the second button of a pair is S,
  // hence "sell".
  EXPECT_EQ(asked[2], std::make_tuple(ATM + 100, QStringLiteral("PE"), QStringLiteral("sell")));
}

TEST_F(ChainPanelTest, AnUnpricedSideShowsAHyphenAndCannotBeStaged) {
  auto p = make();
  ChainView v = window(ATM, 5);
  const int r = row_of(v, ATM);
  // Two ways of having no price: here the put is listed with a zero ltp, in the next row it is
  // absent altogether. Both must look and behave alike.
  v.rows[static_cast<std::size_t>(r)].pe = quote(0);
  v.rows[static_cast<std::size_t>(r + 1)].pe.reset();  // not listed
  p->render(v);
  const Cols c;
  EXPECT_EQ(p->table->item(r, c.pe())->text(), "-");
  EXPECT_EQ(p->table->item(r + 1, c.pe())->text(), "-");
  for (int row : {r, r + 1}) {
    for (QPushButton* b : buttons_at(p->table, row, c.bs_pe())) EXPECT_FALSE(b->isEnabled());
    // The call side of the same rows is priced and must stay usable, as the two sides are enabled
    // independently.
    for (QPushButton* b : buttons_at(p->table, row, c.bs_ce())) EXPECT_TRUE(b->isEnabled());
  }
}

TEST_F(ChainPanelTest, ChipsShowHeldBeforeStaged) {
  struct Case {
    const char* name;
    // Signed net quantity; zero means no marker is put in the map at all.
    std::int64_t held;
    std::int64_t staged;
    QString text;  // empty: no chip
    QString colour;
    QString tip;
  };
  // A held position wins over a staged one at the same strike and side. Held figures carry a sign,
  // with U+2212 as the minus and not the ASCII hyphen, while staged ones are bare counts.
  const std::vector<Case> cases{
      {"nothing", 0, 0, {}, {}, {}},
      {"staged", 0, 75, "75", STAGED_ORANGE, "Staged in Entries"},
      {"held long", 150, 0, "+150", EMERALD, "Held net quantity"},
      {"held short hides staged", -75, 75, QStringLiteral("\u221275"), ROSE, "Held net quantity"},
      {"held long hides staged", 1500, 75, "+1500", EMERALD, "Held net quantity"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = make();
    const ChainView v = window(ATM, 5);
    Markers held, staged;
    if (tc.held) held[{ATM, "PE"}] = tc.held;
    if (tc.staged) staged[{ATM, "PE"}] = tc.staged;
    p->set_markers(held, staged);
    p->render(v);
    const int r = row_of(v, ATM);
    const Cols c;
    EXPECT_EQ(premium_at(p->table, r, c.pe()), "325.00");
    PremiumCell* chip = chip_at(p->table, r, c.pe());
    if (tc.text.isEmpty()) {
      EXPECT_EQ(chip, nullptr);
      // Without a chip the premium stays a plain table item, so its colour is read from the item.
      EXPECT_EQ(p->table->item(r, c.pe())->foreground().color(), QColor(AMBER_TXT));
      continue;
    }
    ASSERT_NE(chip, nullptr);
    // A cell holds either an item or a chip widget; keeping both would draw the price twice, one
    // over the other.
    EXPECT_EQ(p->table->item(r, c.pe()), nullptr);
    EXPECT_EQ(chip->chip(), tc.text);
    EXPECT_EQ(chip->chip_tip(), tc.tip);
    EXPECT_EQ(chip->chip_colour(), tc.colour);
    EXPECT_EQ(chip->chip_rect().height(), CHIP_H);
    EXPECT_EQ(chip_at(p->table, r, c.ce()), nullptr);  // the other side has none
  }
}

TEST_F(ChainPanelTest, AChipFloatsWithoutWideningItsColumn) {
  // Columns that stretch to the panel and columns that scroll sideways are sized differently, so
  // both arrangements are tried. Two optional columns are enough to bring on the scrolling.
  for (int extra : {0, 2}) {
    SCOPED_TRACE(extra ? "scrolling" : "stretching");
    auto p = make();
    if (extra) {
      switch_column(*p, "Delta", true);
      switch_column(*p, "OI", true);
    }
    const Cols c{extra};
    const ChainView v = window(ATM, 5);
    const int r = row_of(v, ATM);
    // Settles first, so the widths compared are those after the column sizing has run.
    const auto widths = [&] {
      settle();
      std::vector<int> w;
      for (int k = 0; k < p->table->columnCount(); ++k) w.push_back(p->table->columnWidth(k));
      return w;
    };
    Markers held;
    held[{ATM, "CE"}] = 75;
    p->set_markers(held, {});
    p->render(v);
    const auto small = widths();
    const int hint_small = p->table->cellWidget(r, c.ce())->sizeHint().width();
    // From "+75" to "+1500" the chip's text gets longer while the premium stays the same, so a
    // change of width could come only from the chip.
    held[{ATM, "CE"}] = 1500;
    p->set_markers(held, {});
    p->render(v);
    EXPECT_EQ(widths(), small);
    PremiumCell* host = chip_at(p->table, r, c.ce());
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->chip(), "+1500");
    // The size hint is what a content-sized column would go by, so it has to ignore the chip.
    EXPECT_EQ(host->sizeHint().width(), hint_small);
    // Over the top-right corner of its cell, inside it, and it follows the cell's width.
    const QRect chip = host->chip_rect();
    EXPECT_EQ(chip.y(), 0);
    // Two pixels in from the right edge, and held at 0 when the cell is narrower than the chip. A
    // 100 px cell with a 40 px chip would put it at x = 58.
    EXPECT_EQ(chip.x(), std::max(0, host->width() - chip.width() - 2));
    EXPECT_LE(chip.right(), host->width());
    host->resize(host->width() + 40, host->height());
    // Moving by the full 40 px also shows that the chip was not being held at 0 before the resize.
    EXPECT_EQ(host->chip_rect().x(), chip.x() + 40);
  }
}

TEST_F(ChainPanelTest, OptionalColumnsAndWidths) {
  struct Case {
    QStringList on;
    // Added to both the minimum and the maximum width. It is 124 for one optional column and still
    // 124 for more, so from the second on the table scrolls instead of the panel growing.
    int growth;
    bool scrolls;
    // Left empty when the order is not compared, as for the full set.
    QStringList headers;
  };
  const std::vector<Case> cases{
      {{}, 0, false, {"CE", "B / S", "Strike", "B / S", "PE"}},
      {{"Delta"}, 124, false, {"CE Delta", "CE", "B / S", "Strike", "B / S", "PE", "PE Delta"}},
      {{"Delta", "OI"},
       124,
       true,
       {"CE Delta", "CE OI", "CE", "B / S", "Strike", "B / S", "PE", "PE Delta", "PE OI"}},
      {GREEK_COLUMNS, 124, true, {}},
  };
  // A panel with no optional columns gives the widths that the growth is measured from, so the
  // test does not depend on what the panel adds to its base constants.
  auto base = make();
  const int base_min = base->minimumWidth(), base_max = base->maximumWidth();
  EXPECT_GE(base_min, BASE_MIN_WIDTH);
  EXPECT_GE(base_max, BASE_MAX_WIDTH);
  base.reset();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.on.join(",").toStdString());
    auto p = make(900, 600);
    const ChainView v = window(ATM, 10);
    // Rendered before and after the switching, so the columns are changed on a table that already
    // has rows.
    p->render(v);
    // Switched on in reverse: the columns still follow the fixed order.
    for (auto it = tc.on.rbegin(); it != tc.on.rend(); ++it) switch_column(*p, *it, true);
    p->render(v);
    // At its narrowest, where the layout puts it beside the other panels.
    p->resize(p->minimumWidth(), 600);
    settle();
    EXPECT_EQ(p->minimumWidth(), base_min + tc.growth);
    EXPECT_EQ(p->maximumWidth(), base_max + tc.growth);
    EXPECT_EQ(p->scrolls_sideways(), tc.scrolls);
    if (!tc.headers.isEmpty()) {
      QStringList shown;
      for (int k = 0; k < p->table->columnCount(); ++k)
        shown << p->table->horizontalHeaderItem(k)->data(Qt::UserRole).toString();
      EXPECT_EQ(shown, tc.headers);
    }
    // The count of names is the count of extras per side, which is what Cols expects.
    const Cols c{static_cast<int>(tc.on.size())};
    // B / S widgets only in the two B / S columns, on every row.
    for (int r = 0; r < p->table->rowCount(); ++r) {
      for (int k = 0; k < p->table->columnCount(); ++k) {
        const bool bs = k == c.bs_ce() || k == c.bs_pe();
        EXPECT_EQ(buttons_at(p->table, r, k).size(), bs ? 2u : 0u) << "row " << r << " column " << k;
      }
    }
    if (tc.scrolls) {
      // The core in the middle, the extra columns running off both edges.
      auto* bar = p->table->horizontalScrollBar();
      EXPECT_GT(bar->maximum(), 0);
      const auto* header = p->table->horizontalHeader();
      // The middle of the strike column in viewport coordinates, so it already takes the sideways
      // scroll into account.
      const int middle = header->sectionViewportPosition(c.strike()) + header->sectionSize(c.strike()) / 2;
      EXPECT_NEAR(middle, p->table->viewport()->width() / 2, 1);
      EXPECT_EQ(header->sectionSize(0), GREEK_COL_WIDTH);
    } else {
      EXPECT_EQ(p->table->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    }
  }
}

TEST_F(ChainPanelTest, ExtraColumnValues) {
  auto p = make(900, 600);
  for (const char* name : {"Bid", "IV", "Delta", "Gamma", "OI", "Vol"}) switch_column(*p, name, true);
  // Two strikes a side make five rows: index 2 is the ATM and index 3 the strike above it.
  ChainView v = window(ATM, 2);
  auto& row = v.rows[2];
  row.ce->tick->bid = 274.5;
  // The fraction shows that open interest is cut off and not rounded: 1234500.9 reads 1,234,500,
  // not 1,234,501.
  row.ce->tick->oi = 1234500.9;
  // The first figure is a fraction shown as a percentage, so 0.2 reads 20.00. The second, 0.51234,
  // is cut to three decimals and the fourth, 0.000123456, to five.
  row.ce->greeks = marketdata::Greeks{0.2, 0.51234, -12.3, 0.000123456, 11.0};
  row.pe->tick->volume = 987.0;  // no greeks, no bid
  v.rows[3].ce->tick.reset();    // no tick at all
  p->render(v);
  // Columns: CE Bid, CE IV, CE Delta, CE Gamma, CE OI, CE Vol, CE, B/S, Strike, B/S, PE, PE Bid, ...
  const auto text = [&](int r, int k) { return p->table->item(r, k)->text().toStdString(); };
  EXPECT_EQ(text(2, 0), "274.50");
  EXPECT_EQ(text(2, 1), "20.00");
  EXPECT_EQ(text(2, 2), "0.512");
  EXPECT_EQ(text(2, 3), "0.00012");
  EXPECT_EQ(text(2, 4), "1,234,500");
  // The call's volume was not set, and an unset figure reads "--", not zero.
  EXPECT_EQ(text(2, 5), "--");
  // The PE side: no greeks, so the greek columns read "--" while the tick's own figures show.
  EXPECT_EQ(text(2, 11), "--");
  EXPECT_EQ(text(2, 12), "--");
  // Six extras, five core columns and the put's own six in the same order put its Vol at 6 + 5 + 5
  // = 16.
  EXPECT_EQ(text(2, 16), "987");
  for (int k = 0; k < 6; ++k) EXPECT_EQ(text(3, k), "--");
  EXPECT_EQ(p->table->item(2, 11)->textAlignment() & Qt::AlignRight, Qt::AlignRight);
}

TEST_F(ChainPanelTest, FoldingLeavesACentredCaretStrip) {
  auto p = make();
  switch_column(*p, "Delta", true);
  // Taken with an optional column on, so unfolding has to bring back the widened limits and not
  // the base ones.
  const int open_min = p->minimumWidth(), open_max = p->maximumWidth();
  p->collapse_btn->click();
  EXPECT_TRUE(p->collapsed());
  EXPECT_EQ(p->minimumWidth(), COLLAPSED_WIDTH);
  EXPECT_EQ(p->maximumWidth(), COLLAPSED_WIDTH);
  EXPECT_TRUE(p->stack->isHidden());
  EXPECT_TRUE(p->title->isHidden());
  // isVisible is also false when a parent is hidden, so this holds whether the symbol box is
  // hidden itself or along with its container.
  EXPECT_FALSE(p->symbol->isVisible());
  EXPECT_EQ(p->collapse_btn->toolTip(), "Show the option chain");
  EXPECT_EQ(p->collapse_btn->arrowType(), Qt::RightArrow);
  // A spacer cannot be hidden like a widget, so its width has to go to zero or it would push the
  // caret off centre.
  EXPECT_EQ(p->title_gap->sizeHint().width(), 0);
  // The new geometry has to be laid out before the button's position is read.
  settle();
  // 56 px less the panel's 20 px of margins, less the 30 px button: 3 px each side, so the button
  // sits in the middle of the strip (within the frame's pixel).
  EXPECT_EQ(p->width(), COLLAPSED_WIDTH);
  const QPoint at = p->collapse_btn->mapTo(p.get(), QPoint(0, 0));
  EXPECT_NEAR(at.x() + p->collapse_btn->width() / 2, COLLAPSED_WIDTH / 2, 1);

  p->collapse_btn->click();
  EXPECT_FALSE(p->collapsed());
  EXPECT_EQ(p->minimumWidth(), open_min);
  EXPECT_EQ(p->maximumWidth(), open_max);
  EXPECT_FALSE(p->stack->isHidden());
  EXPECT_EQ(p->collapse_btn->toolTip(), "Hide the option chain");
  EXPECT_EQ(p->title_gap->sizeHint().width(), 18);
}

class ChainViewFileTest : public PanelTest {};

// A name is accepted after trimming white space but must match in case. Wrong case, undecodable
// bytes, an empty file and no file all open the chain.
TEST_F(ChainViewFileTest, TheViewFileChoosesTheOpeningView) {
  struct Case {
    std::optional<QByteArray> content;
    QString view;
  };
  const std::vector<Case> cases{
      {std::nullopt, "chain"},  {QByteArray("straddle\n"), "straddle"}, {QByteArray("Straddle"), "chain"},
      {QByteArray("  strangle \r\n"), "strangle"}, {QByteArray("chain"), "chain"}, {QByteArray("\xff\xfe"), "chain"},
      {QByteArray(""), "chain"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content ? tc.content->toStdString() : "no file");
    // The cases share one data folder, so the file left by the previous case has to go first.
    QFile::remove(path(VIEW_PREF_FILE));
    if (tc.content) {
      // The file is closed at the end of this block, which flushes the content before the panel is
      // made and reads it.
      QFile f(path(VIEW_PREF_FILE));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(*tc.content);
    }
    auto p = make();
    EXPECT_EQ(p->view(), tc.view);
    EXPECT_EQ(p->stack->currentWidget(), tc.view == "chain" ? p->table : p->combo);
    if (tc.content) {
      // Opening never rewrites the file.
      QFile f(path(VIEW_PREF_FILE));
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      EXPECT_EQ(f.readAll(), *tc.content);
    }
  }
}

TEST_F(ChainViewFileTest, AClickSwitchesAndRemembersTheView) {
  auto p = make();
  p->view_buttons.at("strangle")->click();
  EXPECT_EQ(p->view(), "strangle");
  QFile f(path(VIEW_PREF_FILE));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // Just the bare name is stored, with no line end.
  EXPECT_EQ(f.readAll(), QByteArray("strangle"));
  f.close();
  EXPECT_TRUE(p->view_buttons.at("strangle")->styleSheet().contains(ui::theme::under_white(WENDREL_RED)));
  EXPECT_FALSE(p->view_buttons.at("chain")->styleSheet().contains(ui::theme::under_white(WENDREL_RED)));
  // An unknown name falls back to the chain instead of leaving the current view up.
  p->set_view("nonsense");
  EXPECT_EQ(p->view(), "chain");
  EXPECT_EQ(p->stack->currentWidget(), p->table);
}

TEST_F(ChainViewFileTest, AFileThatCannotBeWrittenStillSwitches) {
  // A directory of that name makes opening the file for writing fail. The panel must open on its
  // default view and must not tie the switch to a successful save.
  ASSERT_TRUE(QDir(dir_.path()).mkdir(VIEW_PREF_FILE));  // a folder where the file should be
  auto p = make();
  EXPECT_EQ(p->view(), "chain");
  p->render(window(ATM, 3));
  p->view_buttons.at("straddle")->click();
  EXPECT_EQ(p->view(), "straddle");
  EXPECT_EQ(p->stack->currentWidget(), p->combo);
  // Three strikes a side make seven rows. No render follows the click, so they come from the view
  // the panel kept.
  EXPECT_EQ(p->combo->rowCount(), 7);  // the last view drawn again at once
}

TEST_F(ChainPanelTest, SpotReadsItsStaleness) {
  auto p = make();
  EXPECT_EQ(p->spot->text(), "Spot --");
  ChainView v = window(ATM, 2);
  v.reference = 24512.345;
  p->render(v);
  EXPECT_EQ(p->spot->text(), "Spot 24,512.35");
  EXPECT_TRUE(p->spot->toolTip().isEmpty());
  EXPECT_TRUE(p->spot->styleSheet().contains(ui::theme::TEXT));
  // Being stale changes the colour and the tooltip, not the figure, so the last known price stays
  // readable.
  v.reference_stale = true;
  p->render(v);
  EXPECT_EQ(p->spot->toolTip(), "No new spot price for over a minute");
  EXPECT_TRUE(p->spot->styleSheet().contains(ui::theme::MUTED));
  // The stale flag is still set here: without a price there is nothing to call stale, so the
  // tooltip has to go.
  v.reference.reset();
  p->render(v);
  EXPECT_EQ(p->spot->text(), "Spot --");
  EXPECT_TRUE(p->spot->toolTip().isEmpty());
  p->render(std::nullopt);
  EXPECT_EQ(p->spot->text(), "Spot --");
  // A missing view clears the rows as well, so no old prices stay on screen.
  EXPECT_EQ(p->table->rowCount(), 0);
}

TEST_F(ChainPanelTest, SelectionSpeaksOnlyForTheTradersChanges) {
  auto p = make();
  std::vector<std::tuple<QString, std::optional<marketdata::Date>, int>> seen;
  // The combo boxes are changed directly below to stand in for the trader, while set_symbols and
  // set_expiries are the program's own updates and must stay silent.
  QObject::connect(p.get(), &ChainPanel::selection_changed,
                   [&](const QString& u, std::optional<marketdata::Date> e, int n) { seen.emplace_back(u, e, n); });
  p->set_symbols(QStringList{"NIFTY", "BANKNIFTY", "CRUDEOILMINI"});
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(p->current().symbol, "NIFTY");
  EXPECT_FALSE(p->current().expiry);
  EXPECT_EQ(p->current().strikes, 10);

  // No expiry yet: the strike count alone asks for nothing.
  p->strikes->setCurrentText("20");
  EXPECT_TRUE(seen.empty());

  const marketdata::Date d1 = expiry_date(), d2{std::chrono::year(2026), std::chrono::month(12), std::chrono::day(29)};
  // The given default is selected although it is not the first in the list.
  p->set_expiries({d1, d2}, d2);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(p->expiry->currentText(), "29 Dec 2026");
  EXPECT_EQ(p->expiry->itemText(0), "22 Dec 2026");
  EXPECT_EQ(p->current().expiry, d2);

  p->expiry->setCurrentIndex(0);
  ASSERT_EQ(seen.size(), 1u);
  // The 20 was chosen earlier without a signal, as no expiry was set; it is not lost but goes out
  // with the first full selection.
  EXPECT_EQ(seen.back(), std::make_tuple(QStringLiteral("NIFTY"), std::optional(d1), 20));

  p->strikes->setCurrentText("30");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.back(), std::make_tuple(QStringLiteral("NIFTY"), std::optional(d1), 30));

  // A new symbol asks for its expiries; filling them in selects the default without a second ask.
  p->symbol->setCurrentText("BANKNIFTY");
  ASSERT_EQ(seen.size(), 3u);
  // The old expiry belongs to the previous symbol, so it is sent as empty, while the strike count
  // carries over.
  EXPECT_EQ(seen.back(), std::make_tuple(QStringLiteral("BANKNIFTY"), std::optional<marketdata::Date>(), 30));
  p->set_expiries({d2}, std::nullopt);
  EXPECT_EQ(seen.size(), 3u);
  // With no default given, the one expiry on offer is selected.
  EXPECT_EQ(p->current().expiry, d2);
}

TEST_F(ChainPanelTest, ScrollingIsKeptAcrossTicksAndReCentredOnAViewSwitch) {
  auto p = make(560, 400);
  ChainView v = window(ATM, 30);
  p->render(v);
  settle();
  auto* bar = p->table->verticalScrollBar();
  // The position after the first centring, kept to compare with the one after the view switch.
  const int centred = bar->value();
  // Stands in for the trader scrolling away; ticks must not pull the table back to the ATM row.
  bar->setValue(0);
  for (int i = 0; i < 3; ++i) {
    v = ticked(v);
    p->render(v);
    settle();
  }
  EXPECT_EQ(bar->value(), 0);

  p->view_buttons.at("straddle")->click();
  p->view_buttons.at("chain")->click();
  p->render(v);
  settle();
  EXPECT_EQ(bar->value(), centred);

  // A new locked strike re-centres too.
  bar->setValue(0);
  ChainView moved = window(ATM + 50, 30);
  p->render(moved);
  settle();
  EXPECT_GT(bar->value(), 0);
}

TEST(ChainMarkers, HeldMarkersNetTheOpenLegsOfTheChain) {
  // By default an open NIFTY leg of the tested expiry, so each later argument makes the leg differ
  // in one respect that should exclude it.
  const auto leg = [](const char* direction, std::int64_t open, double strike, const char* type,
                      const char* expiry = "2026-12-22", const char* status = "open", const char* underlying = "NIFTY") {
    auto t = std::make_shared<engine::Trade>();
    t->direction = direction;
    t->status = status;
    t->quantity = open;
    t->open_quantity = open;
    t->raw["underlying"] = underlying;
    t->raw["expiry"] = expiry;
    t->raw["strike"] = strike;
    t->raw["option_type"] = type;
    runtime::AdjustmentRow r;
    r.trade = t;
    return r;
  };
  // The two 24500 CE legs net to 150 - 75 = 75, and the sold 24400 PE gives -75. The last three
  // rows fail on expiry, status and underlying in turn.
  const std::vector<runtime::AdjustmentRow> rows{
      leg("buy", 150, 24500, "CE"),  leg("sell", 75, 24500, "CE"),
      leg("sell", 75, 24400, "PE"),  leg("buy", 75, 24600, "PE"),
      leg("sell", 75, 24600, "PE"),  // nets to zero: left out
      leg("buy", 75, 24500, "CE", "2026-12-29"),
      leg("buy", 75, 24500, "CE", "2026-12-22", "opening"),
      leg("buy", 75, 24500, "CE", "2026-12-22", "open", "BANKNIFTY"),
  };
  const Markers held = held_markers(rows, "NIFTY", expiry_date());
  const Markers expected{{{24500, "CE"}, 75}, {{24400, "PE"}, -75}};
  EXPECT_EQ(held, expected);
  // Without an expiry there is no chain to match the legs against, so nothing is marked.
  EXPECT_TRUE(held_markers(rows, "NIFTY", std::nullopt).empty());
}

TEST(ChainMarkers, StagedMarkersCountUnits) {
  const auto staged = [](double strike, const char* type, std::int64_t lots, const char* underlying = "NIFTY") {
    auto l = std::make_shared<runtime::StagedLeg>();
    l->underlying = underlying;
    l->expiry = expiry_date();
    l->strike = strike;
    l->option_type = type;
    l->lots = lots;
    // Markers are in units and the legs in lots, so 2 lots become 2 x 75 = 150.
    l->contract.lot_size = 75;
    // The legs are sells, yet the expected counts are positive: a staged marker gives size, not
    // direction.
    l->direction = "sell";
    return l;
  };
  const Markers m = staged_markers({staged(24500, "CE", 2), staged(24500, "PE", 1), staged(24500, "CE", 1, "SENSEX")},
                                   "NIFTY", expiry_date());
  const Markers expected{{{24500, "CE"}, 150}, {{24500, "PE"}, 75}};
  EXPECT_EQ(m, expected);
}

}  // namespace

// The panel over a paper terminal service, wired the way the page wires it: B stages through the
// service, and the repaint takes the staged markers from the basket.
namespace staging {

using namespace velmora::runtime_kit;

const marketdata::Date MONTHLY{std::chrono::year(2030), std::chrono::month(1), std::chrono::day(31)};

// Checks the round trip from a click to the chip. The service holds the staged legs and the panel
// is told of them through repaint(), so a test sees a press take effect only if both halves work.
class ChainStaging : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::theme::apply_theme(ui::theme::SHELL_MODE);
    kit.connect("Zerodha", "ZR1234");
    svc = kit.service();
    ASSERT_EQ(svc->sync_accounts(), (std::vector<std::string>{DHAN, ZERODHA}));
    // The spot has to arrive before the chain is selected, because the window of strikes is laid
    // around it.
    kit.tick(DHAN, "NSE", "13", 24210.0);  // the NIFTY spot: ATM 24200
    svc->market().select_chain("NIFTY", MONTHLY, 10);
    // Every listed contract of the window priced on the primary feed.
    const auto first = svc->market().chain_view();
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
    // panel and its rows being there.
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->rows.empty());
    for (const auto& row : first->rows)
      for (const auto* q : {&row.ce, &row.pe})
        if (*q && (*q)->contract) kit.tick(DHAN, (*q)->contract->exchange, (*q)->contract->token, 100.0);
    panel = std::make_unique<ChainPanel>();
    panel->resize(560, 700);
    panel->show();
    QObject::connect(panel.get(), &ChainPanel::stage_requested,
                     [this](double strike, const QString& type, const QString& side) {
                       svc->stage(strike, type.toStdString(), side.toStdString());
                       // Runs while the click is still being delivered. Staging changes the row's
                       // shape, so this repaint replaces the pair that was just pressed.
                       repaint();
                     });
    repaint();
  }
  void repaint() {
    // The underlying and expiry are copied out before the view is moved into render. With no view
    // they are empty, which gives no held markers.
    auto view = svc->market().chain_view();
    const std::string underlying = view ? view->underlying : std::string();
    const auto expiry = view ? view->expiry : std::nullopt;
    panel->set_markers(held_markers(svc->rows().adjustment_rows(), underlying, expiry),
                       staged_markers(svc->staged(), underlying, expiry));
    panel->render(std::move(view));
    QApplication::processEvents();
  }
  std::vector<std::pair<std::string, std::int64_t>> basket() const {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& l : svc->staged()) out.emplace_back(l->key, l->lots);
    return out;
  }
  // Matches on the label in column 2, the strike's place while no optional column is on; -1 when
  // the strike is not in the window.
  int row_at(double strike) const {
    for (int r = 0; r < panel->table->rowCount(); ++r)
      if (panel->table->item(r, 2) && panel->table->item(r, 2)->text() == strike_label(strike)) return r;
    return -1;
  }

  Kit kit;
  std::unique_ptr<runtime::WendrelService> svc;
  std::unique_ptr<ChainPanel> panel;
};

TEST_F(ChainStaging, TheSameBTwiceLeavesOneLotAndItsChip) {
  const int r = row_at(24200);
  ASSERT_GE(r, 0);
  for (int press = 0; press < 2; ++press) {
    // Fetched again for each press, since the first one stages a leg and so rebuilds the row's
    // buttons.
    const auto b = buttons_at(panel->table, r, 1);
    ASSERT_EQ(b.size(), 2u);
    ASSERT_TRUE(b[0]->isEnabled());
    QTest::mouseClick(b[0], Qt::LeftButton);
  }
  ASSERT_EQ(basket().size(), 1u);
  // Staging the same leg on the same side again does not add a lot.
  EXPECT_EQ(basket()[0].second, 1);
  auto* cell = qobject_cast<PremiumCell*>(panel->table->cellWidget(r, 0));
  ASSERT_NE(cell, nullptr);
  // One lot of 75 units, without a sign because it is staged and not held.
  EXPECT_EQ(cell->chip(), "75");
  EXPECT_EQ(cell->chip_colour(), STAGED_ORANGE);
  EXPECT_EQ(panel->table->cellWidget(r, 4), nullptr);  // nothing staged on the PE side
}

TEST_F(ChainStaging, OneStraddlePressStagesBothLegsOnce) {
  panel->set_view("straddle", false);
  // The row is looked up before the first press, because staging puts a label widget into the
  // strike cell.
  int r = -1;
  for (int i = 0; i < panel->combo->rowCount(); ++i)
    if (panel->combo->item(i, 0) && panel->combo->item(i, 0)->text() == "24200") r = i;
  ASSERT_GE(r, 0);
  for (int press = 0; press < 2; ++press) {
    const auto b = buttons_at(panel->combo, r, 4);
    ASSERT_EQ(b.size(), 2u);
    // The service is reached only through the stage signal, so one press sends it for both legs,
    // and the repaint for the first leg runs before the second leg is staged.
    QTest::mouseClick(b[0], Qt::LeftButton);
  }
  const auto staged = basket();
  ASSERT_EQ(staged.size(), 2u);
  // Keys join underlying, expiry, strike and type; the call is staged before the put. Two presses
  // still leave one lot on each leg.
  EXPECT_EQ(staged[0], std::make_pair(std::string("NIFTY|2030-01-31|24200|CE"), std::int64_t{1}));
  EXPECT_EQ(staged[1], std::make_pair(std::string("NIFTY|2030-01-31|24200|PE"), std::int64_t{1}));
  auto* ring = qobject_cast<QLabel*>(panel->combo->cellWidget(r, 0));
  ASSERT_NE(ring, nullptr);
  // In this table the staged mark is put on the strike cell, not shown as a chip on a premium.
  EXPECT_TRUE(ring->styleSheet().contains(STAGED_ORANGE));
}

}  // namespace staging
