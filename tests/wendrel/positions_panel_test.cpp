/*
 * Feeds position rows and per-account figures to the positions table through render(), then reads
 * back cells, tick boxes, buttons, footer labels and signals. trade() and position() build the
 * input, with fixed prices and profits so that expected texts stay simple. Several tests render
 * again with changed rows: a refresh that only alters numbers must keep the same widgets, while a
 * rebuild must carry each tick over to its own row. The theme is process-wide, and the last test
 * switches it.
 */
#include "ui/wendrel/positions_panel.h"

#include "engine/model.h"
#include "runtime/tool_rows.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qt_wait.h"

using namespace velmora;
using namespace velmora::ui::wendrel;
using P = PositionsPanel;
using Rows = std::vector<runtime::PositionRow>;
using Figures = std::vector<runtime::FigureItem>;

namespace {

// Each trade gets the same contract whatever row it goes into, so only a row named
// NIFTY26DEC24500CE agrees with its leg. The result is shared and const, so a test that needs
// another leg builds a new one.
runtime::TradePtr trade(const std::string& id, const std::string& client = "C1") {
  engine::Trade t;
  t.id = id;
  t.client_id = client;
  t.symbol = "NIFTY26DEC24500CE";
  t.raw["underlying"] = "NIFTY";
  t.raw["option_type"] = "CE";
  t.raw["strike"] = 24500;
  t.raw["expiry"] = "2026-12-24";
  return std::make_shared<const engine::Trade>(t);
}

// The profits fit 75 units entered at 100: an open row at 105 has 5 x 75 = 375 unrealized, and a
// closed one that left at 110 has 10 x 75 = 750 realized. They do not follow net, so a row of -75
// or 150 still carries 375. A closed row ignores net and holds 0.
runtime::PositionRow position(const std::string& symbol, bool open, std::int64_t net = 75,
                              const std::string& client = "C1", std::vector<runtime::TradePtr> legs = {}) {
  runtime::PositionRow r;
  r.account_key = "dhan:" + client;
  r.client_id = client;
  r.broker = "dhan";
  r.symbol = symbol;
  r.open = open;
  r.net = open ? net : 0;
  r.entry_avg = 100.0;
  if (!open) r.exit_avg = 110.0;
  r.ltp = 105.0;
  r.realized = open ? 0.0 : 750.0;
  r.unrealized = open ? 375.0 : 0.0;
  // With no legs given the row gets one named after its symbol, such as A-1, so passing an empty
  // list does not make a row without legs.
  r.trades = legs.empty() ? std::vector<runtime::TradePtr>{trade(symbol + "-1", client)} : std::move(legs);
  // Counted from r.trades because legs may have been moved from by now.
  r.open_legs = open ? static_cast<int>(r.trades.size()) : 0;
  return r;
}

// A missing item and an empty one read the same here.
QString text_at(const P& panel, int r, int c) {
  auto* item = panel.table->item(r, c);
  return item ? item->text() : QString();
}

// A rich text label returns its markup from text(), so the markup goes through a document to get
// the words a user sees. Other labels are returned as they are.
QString plain(const QLabel* label) {
  if (label->textFormat() != Qt::RichText) return label->text();
  QTextDocument doc;
  doc.setHtml(label->text());
  return doc.toPlainText();
}

// Keeps the row order, so comparing the result also checks the order in which rows were sent.
std::vector<std::string> symbols(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.symbol);
  return out;
}

}  // namespace

TEST(PositionsPanel, NoRows) {
  P panel;
  panel.render(Rows{}, Figures{});
  EXPECT_TRUE(panel.table->isHidden());
  EXPECT_FALSE(panel.empty_label->isHidden());
  EXPECT_EQ(panel.empty_label->text(), "No positions today.");
  EXPECT_EQ(panel.subtitle->text(), "Open 0");
  EXPECT_FALSE(panel.exit_all_btn->isEnabled());
  EXPECT_FALSE(panel.exit_selected_btn->isEnabled());
  EXPECT_FALSE(panel.manual_btn->isEnabled());
  // With no figures the footer shows dashes rather than a zero, which would read as a real result.
  EXPECT_EQ(panel.figure_value->text(), "--");
  EXPECT_EQ(panel.figure_label->text(), "TOTAL P&L");
  // The figure lives in the footer, under the table.
  EXPECT_EQ(panel.figure_value->parentWidget(), panel.footer);
  EXPECT_EQ(panel.figure_label->parentWidget(), panel.footer);
}

// A row's figure nets the day's trades of its symbol, so the column says so: beside the Adjustments
// panel's per-leg figure the two never read as the same number disagreeing.
TEST(PositionsPanel, TheFigureColumnSaysItIsTheDaysNet) {
  P panel;
  const auto* header = panel.table->horizontalHeaderItem(P::PNL_COL);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->text(), "DAY NET PNL");
  EXPECT_TRUE(header->toolTip().contains("day's net P&L"));
  EXPECT_TRUE(header->toolTip().contains("Adjustments panel"));
}

TEST(PositionsPanel, TicksSurviveRepaintsAndLeaveWithTheirRow) {
  P panel;
  Rows rows{position("A", true), position("B", true), position("C", false)};
  panel.render(rows, Figures{});
  EXPECT_EQ(panel.subtitle->text(), "Open 2");
  EXPECT_TRUE(panel.exit_all_btn->isEnabled());

  // A closed row: "Exited" and a box that cannot be ticked.
  EXPECT_EQ(panel.exit_button(2), nullptr);
  EXPECT_EQ(text_at(panel, 2, P::EXIT_COL), "Exited");
  EXPECT_FALSE(panel.tick_box(2)->isEnabled());

  // Guarded pointers let the later checks compare widget identity without a destroyed box or
  // button passing for a live one.
  QPointer<QCheckBox> a = panel.tick_box(0), b = panel.tick_box(1);
  QPointer<QPushButton> exit_a = panel.exit_button(0);
  // click() toggles the box as a user would and does nothing on a disabled one, so the counts
  // below come from the panel's own handling.
  a->click();
  EXPECT_EQ(panel.exit_selected_btn->text(), "Exit Selected (1)");
  b->click();
  EXPECT_EQ(panel.exit_selected_btn->text(), "Exit Selected (2)");
  EXPECT_TRUE(panel.exit_selected_btn->isEnabled());
  EXPECT_TRUE(panel.manual_btn->isEnabled());

  // A price refresh keeps the very same boxes, buttons and ticks.
  rows[0].ltp = 120.0;
  rows[1].unrealized = -40.0;
  panel.render(rows, Figures{});
  // Only prices changed, not the rows or their open state, so nothing may be rebuilt.
  EXPECT_EQ(panel.tick_box(0), a.data());
  EXPECT_EQ(panel.tick_box(1), b.data());
  EXPECT_EQ(panel.exit_button(0), exit_a.data());
  EXPECT_EQ(panel.ticked_count(), 2);
  EXPECT_EQ(text_at(panel, 0, P::LTP_COL), "120.00");

  // B closes: its tick goes, the count drops, A keeps its tick through the rebuild.
  rows[1] = position("B", false);
  panel.render(rows, Figures{});
  EXPECT_TRUE(panel.tick_box(0)->isChecked());
  EXPECT_FALSE(panel.tick_box(1)->isChecked());
  EXPECT_FALSE(panel.tick_box(1)->isEnabled());
  EXPECT_EQ(text_at(panel, 1, P::EXIT_COL), "Exited");
  EXPECT_EQ(panel.exit_selected_btn->text(), "Exit Selected (1)");
  EXPECT_EQ(panel.subtitle->text(), "Open 1");

  // Clearing from code has to bring the button texts and enabled states up to date, just as clicks
  // do.
  panel.clear_ticks();
  EXPECT_EQ(panel.ticked_count(), 0);
  EXPECT_EQ(panel.exit_selected_btn->text(), "Exit Selected (0)");
  EXPECT_FALSE(panel.exit_selected_btn->isEnabled());
  EXPECT_FALSE(panel.manual_btn->isEnabled());
}

TEST(PositionsPanel, TicksFollowTheirAccountNotTheirPlace) {
  P panel;
  // Two accounts with one client id at different brokers: one row ticked must not tick the other.
  auto first = position("A", true);
  auto second = position("A", true);
  // Symbol and client id stay equal to the first row's, so a tick remembered by those two alone
  // would mark both rows.
  second.account_key = "kite:C1";
  second.broker = "kite";
  panel.render(Rows{first, second}, Figures{});
  panel.tick_box(1)->click();
  // A new row on top moves both down; the tick stays with its own account.
  panel.render(Rows{position("N", true), first, second}, Figures{});
  EXPECT_FALSE(panel.tick_box(0)->isChecked());
  EXPECT_FALSE(panel.tick_box(1)->isChecked());
  // The ticked kite row was row 1 and is row 2 now that N sits above it.
  EXPECT_TRUE(panel.tick_box(2)->isChecked());
}

TEST(PositionsPanel, ExitedManuallyFollowsTheTicks) {
  struct Case {
    const char* name;
    std::vector<int> tick;
    bool enabled;
  };
  // The numbers are table rows: 0 and 1 are the open A and B, and 2 is the closed C.
  const Case cases[] = {
      {"nothing ticked", {}, false},
      {"one ticked", {0}, true},
      {"two ticked", {0, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new panel for each case, so no tick carries over from the one before.
    P panel;
    panel.render(Rows{position("A", true), position("B", true), position("C", false)}, Figures{});
    EXPECT_FALSE(panel.manual_btn->isEnabled());
    for (int r : c.tick) panel.tick_box(r)->click();
    EXPECT_EQ(panel.manual_btn->isEnabled(), c.enabled);
    EXPECT_EQ(panel.exit_selected_btn->isEnabled(), c.enabled);
    // A disabled box on a closed row never counts, whatever is clicked.
    panel.tick_box(2)->click();
    EXPECT_EQ(panel.manual_btn->isEnabled(), c.enabled);
  }
  P panel;
  EXPECT_EQ(panel.manual_btn->toolTip(),
            "Already exited these in your broker's terminal? Record the price you got \u2014 the broker is not "
            "contacted.");
}

TEST(PositionsPanel, SignalsCarryTheLatestRows) {
  P panel;
  Rows rows{position("A", true), position("B", true), position("C", false)};
  panel.render(rows, Figures{});
  std::vector<Rows> exits, manual;
  int all = 0;
  QObject::connect(&panel, &P::exit_rows, [&](const Rows& r) { exits.push_back(r); });
  QObject::connect(&panel, &P::manual_exit_rows, [&](const Rows& r) { manual.push_back(r); });
  QObject::connect(&panel, &P::exit_all, [&] { ++all; });

  // A row gains a second leg without changing shape: the same Exit button sends both legs.
  QPointer<QPushButton> exit_b = panel.exit_button(1);
  // Net goes from 75 to 150 and the legs from one to two, while symbol, account and open state
  // stay. A button that held on to the row it was made with would send the old single leg.
  rows[1] = position("B", true, 150, "C1", {trade("B-2"), trade("B-1")});
  panel.render(rows, Figures{});
  ASSERT_EQ(panel.exit_button(1), exit_b.data());
  exit_b->click();
  ASSERT_EQ(exits.size(), 1u);
  // A row's own Exit sends a list of one row through the same signal that Exit Selected uses for
  // many.
  ASSERT_EQ(exits[0].size(), 1u);
  EXPECT_EQ(exits[0][0].symbol, "B");
  ASSERT_EQ(exits[0][0].trades.size(), 2u);
  EXPECT_EQ(exits[0][0].trades[0]->id, "B-2");

  // Exit Selected and Exited Manually: the ticked open rows in table order.
  panel.tick_box(1)->click();
  panel.tick_box(0)->click();
  panel.exit_selected_btn->click();
  panel.manual_btn->click();
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_EQ(symbols(exits[1]), (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(manual.size(), 1u);
  EXPECT_EQ(symbols(manual[0]), (std::vector<std::string>{"A", "B"}));
  // The ticks stay for the page to clear once a manual exit is recorded.
  EXPECT_EQ(panel.ticked_count(), 2);

  // Exit All has a signal of its own that carries no rows, so the count is all there is to check.
  panel.exit_all_btn->click();
  EXPECT_EQ(all, 1);
}

TEST(PositionsPanel, PressAcrossRepaintClicksOnce) {
  P panel;
  panel.resize(900, 300);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  Rows rows{position("A", true)};
  panel.render(rows, Figures{});
  int clicks = 0;
  QObject::connect(&panel, &P::exit_rows, [&](const Rows&) { ++clicks; });
  QPointer<QPushButton> exit = panel.exit_button(0);
  // Without a position the press and the release both land at the button's centre.
  QTest::mousePress(exit, Qt::LeftButton);
  rows[0].ltp = 111.0;
  panel.render(rows, Figures{});
  // Between press and release the event loop runs: whatever a repaint let go of is gone by then.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Stops the test if the repaint replaced the button, since the release would then have no widget
  // to go to.
  ASSERT_TRUE(exit);
  QTest::mouseRelease(exit, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
}

TEST(PositionsPanel, TextCells) {
  P panel;
  auto short_row = position("NIFTY26DEC24500CE", true, -75);
  auto flat = position("NIFTY26DEC24600CE", false);
  auto legless = position("BANKNIFTY", true, 30);
  // Cleared afterwards because position() fills in a default leg when it is given none.
  legless.trades.clear();
  legless.entry_avg.reset();
  legless.ltp.reset();
  panel.render(Rows{position("L", true, 75), short_row, flat, legless}, Figures{});

  // A long position gets a plus sign, a short one its minus, and zero neither.
  EXPECT_EQ(text_at(panel, 0, P::NET_COL), "+75");
  EXPECT_EQ(text_at(panel, 1, P::NET_COL), "-75");
  EXPECT_EQ(text_at(panel, 2, P::NET_COL), "0");
  // Built from the leg's underlying, expiry, strike and option type; the raw symbol stays
  // reachable in the tooltip.
  EXPECT_EQ(text_at(panel, 1, P::SYMBOL_COL), "NIFTY 24 Dec 24500 CE");
  EXPECT_EQ(panel.table->item(1, P::SYMBOL_COL)->toolTip(), "NIFTY26DEC24500CE");
  EXPECT_EQ(text_at(panel, 3, P::SYMBOL_COL), "BANKNIFTY");  // no legs: the row's own symbol
  EXPECT_EQ(text_at(panel, 3, P::ENTRY_COL), "--");
  EXPECT_EQ(text_at(panel, 3, P::LTP_COL), "--");
  EXPECT_EQ(text_at(panel, 2, P::EXIT_AVG_COL), "110.00");
  EXPECT_EQ(panel.table->item(2, P::EXIT_AVG_COL)->foreground().color(), QColor(ui::theme::MUTED));
  // Realized 750 and unrealized 0 make 750.00, and a gain is coloured EMERALD.
  EXPECT_EQ(text_at(panel, 2, P::PNL_COL), "750.00");
  EXPECT_EQ(panel.table->item(2, P::PNL_COL)->foreground().color(), QColor(EMERALD));
  EXPECT_TRUE(panel.table->item(2, P::PNL_COL)->font().bold());
  EXPECT_EQ(text_at(panel, 0, P::CLIENT_COL), "C1");
}

// A flat row whose orders still work may yet fill: it says "Working", with what works, and turns
// "Exited" once nothing does, on the same row.
TEST(PositionsPanel, AFlatRowWhoseOrdersStillWorkSaysSo) {
  P panel;
  auto flat = position("NIFTY26DEC24600CE", false);
  // Any text here turns the word into "Working", and the text itself becomes the tooltip.
  flat.working = "FLAT, STILL WORKING: BUY 25 ENTRY";
  panel.render(Rows{flat}, Figures{});
  EXPECT_EQ(text_at(panel, 0, P::EXIT_COL), "Working");
  EXPECT_EQ(panel.table->item(0, P::EXIT_COL)->toolTip(), "FLAT, STILL WORKING: BUY 25 ENTRY");
  EXPECT_EQ(panel.exit_button(0), nullptr);  // it holds nothing to exit
  flat.working.clear();
  // The row is flat before and after and has no button either time, so the word must be rewritten
  // even though the row looks unchanged otherwise.
  panel.render(Rows{flat}, Figures{});
  EXPECT_EQ(text_at(panel, 0, P::EXIT_COL), "Exited");
}

TEST(PositionsPanel, ClientColumnAndPerAccountTotals) {
  P panel;
  panel.render(Rows{position("A", true, 75, "C1"), position("B", true, 75, "C2")},
               Figures{{"dhan:C1", "C1", 1200.0}, {"dhan:C2", "C2", -300.0}});
  EXPECT_FALSE(panel.table->isColumnHidden(P::CLIENT_COL));
  // With two accounts each figure gets its client's name, and 1200.0 is shown as 1,200 without
  // decimals.
  EXPECT_EQ(plain(panel.figure_value), QStringLiteral("C1: 1,200   C2: -300"));
  // A loss and a gain share one label here, so each colour has to sit in the label's markup.
  EXPECT_TRUE(panel.figure_value->text().contains(ROSE));
  EXPECT_TRUE(panel.figure_value->text().contains(EMERALD));

  panel.set_show_client(false);
  EXPECT_TRUE(panel.table->isColumnHidden(P::CLIENT_COL));
  EXPECT_FALSE(panel.show_client());
  panel.set_show_client(true);
  EXPECT_FALSE(panel.table->isColumnHidden(P::CLIENT_COL));

  panel.render(Rows{position("A", true)}, Figures{{"dhan:C1", "C1", -5.0}});
  // One account needs no name in front, and the label's own text is the bare figure.
  EXPECT_EQ(panel.figure_value->text(), "-5");
}

TEST(PositionsPanel, ThemeChangeKeepsTicksAndRecolours) {
  P panel;
  panel.render(Rows{position("A", true)}, Figures{});
  panel.tick_box(0)->click();
  QPointer<QCheckBox> box = panel.tick_box(0);
  ui::theme::apply_theme("dark");
  panel._style();
  // Copied into a colour now, because TEXT changes with the next theme.
  const QColor dark_text(ui::theme::TEXT);
  ui::theme::apply_theme("light");
  panel._style();
  // If both themes had the same text colour, the check below would pass without any recolouring.
  EXPECT_NE(QColor(ui::theme::TEXT), dark_text);
  EXPECT_EQ(panel.table->item(0, P::SYMBOL_COL)->foreground().color(), QColor(ui::theme::TEXT));
  EXPECT_EQ(panel.tick_box(0), box.data());
  EXPECT_TRUE(box->isChecked());
  // Leaves the process-wide theme on SHELL_MODE rather than on light for whatever runs next.
  ui::theme::apply_theme(ui::theme::SHELL_MODE);
}
