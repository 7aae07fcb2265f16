/*
 * Paints made-up order rows into the orders table and reads back the cells, colours, signals and
 * widgets. A plain set of fields goes through row(), which builds the trade and order that
 * render() takes, and text() and cancel_at() then read one cell of the result. Several tests paint
 * the same panel repeatedly, because whether the Cancel button stays the same widget between
 * paints is part of what is checked. The theme is process-wide state, which the last test
 * switches.
 */
#include "ui/wendrel/orders_panel.h"

#include "engine/model.h"
#include "ui/theme.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "machine_zone.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::ui::wendrel;

namespace {

// Written out here rather than taken from the panel, so a column moved in the table must be moved
// here too. Position 5 has no constant because no test reads it.
constexpr int COL_TIME = 0, COL_MODE = 1, COL_BROKER = 2, COL_SYMBOL = 3, COL_REF = 4, COL_PURPOSE = 6, COL_SIDE = 7,
              COL_QTY = 8, COL_PRICE = 9, COL_STATUS = 10, COL_REMARKS = 11, COL_ACTION = 12;

// The defaults describe a live, open, unfilled buy entry with a numeric broker id, which is a row
// that has a Cancel button. A test changes just the fields its case is about.
struct OrderFields {
  std::string trade_id = "a1b2c3d4e5f6a7b8";
  std::string order_id = "0f1e2d3c4b5a6978";
  std::string mode = "live";
  std::string purpose = "entry";
  std::string status = "open";
  // Optional because an order without an id and an order with an empty id are separate cases.
  std::optional<std::string> broker_id = std::string("1100223344");
  std::string direction = "buy";
  std::int64_t quantity = 75;
  std::int64_t filled = 0;
  double price = 101.5;
  double avg = 0.0;
  std::string message;
  std::string order_symbol = "NIFTY24DEC24500CE";
  // Kept apart from status: cancellable() is handed the order alone, which does not carry this
  // text. A test that completes an order sets both.
  std::string row_status = "OPEN";
  std::string placed_at = "2026-12-13T09:15:02.123";
};

// Builds a new trade and order on each call, so two paints of equal fields share no pointers. A
// button that survives a repaint was therefore not kept because the row objects were the same.
runtime::OrderRow row(const OrderFields& s) {
  auto trade = std::make_shared<engine::Trade>();
  trade->id = s.trade_id;
  trade->mode = s.mode;
  trade->broker = "Dhan";
  trade->client_id = "1100001";
  trade->account_key = "Dhan:1100001";
  trade->symbol = "NIFTY24DEC24500CE";
  trade->direction = s.direction;
  trade->raw =
      engine::Json{{"underlying", "NIFTY"}, {"option_type", "CE"}, {"expiry", "2026-12-24"}, {"strike", 24500}};
  auto order = std::make_shared<engine::TradeOrder>();
  order->id = s.order_id;
  order->trade_id = s.trade_id;
  order->broker_order_id = s.broker_id;
  order->symbol = s.order_symbol;
  order->direction = s.direction;
  order->quantity = s.quantity;
  order->filled_qty = s.filled;
  order->price = s.price;
  order->avg_price = s.avg;
  order->order_type = "LIMIT";
  order->product_type = "NRML";
  order->purpose = s.purpose;
  order->status = s.status;
  order->message = s.message;
  order->placed_at = s.placed_at;
  return runtime::OrderRow{trade, order, s.row_status};
}

QString text(const QTableWidget* t, int r, int c) {
  const auto* item = t->item(r, c);
  return item ? item->text() : QStringLiteral("<none>");
}

// Finds the button by object name inside the cell's host widget. Null covers both a cell with no
// host and a host with no such button.
QPushButton* cancel_at(const QTableWidget* t, int r) {
  QWidget* host = t->cellWidget(r, COL_ACTION);
  return host ? host->findChild<QPushButton*>(QStringLiteral("cancel")) : nullptr;
}

}  // namespace

TEST(OrdersPanel, NoOrdersShowsOnlyTheEmptyLine) {
  OrdersPanel panel;
  panel.render({});
  EXPECT_FALSE(panel.empty->isHidden());
  EXPECT_EQ(panel.empty->text(), "No orders for today.");
  EXPECT_TRUE(panel.table->isHidden());

  panel.render({row({})});
  EXPECT_TRUE(panel.empty->isHidden());
  EXPECT_FALSE(panel.table->isHidden());
  // Going back to no rows must undo the switch, so the choice between table and empty line has to
  // be made on every render.
  panel.render({});
  EXPECT_FALSE(panel.empty->isHidden());
  EXPECT_TRUE(panel.table->isHidden());
}

TEST(OrdersPanel, CancellableOnlyForAWorkingEntryWithARealOrPaperBrokerId) {
  struct Case {
    const char* name;
    std::optional<std::string> broker_id;
    const char* status;
    const char* purpose;
    bool want;
  };
  // The cases vary broker id, status and purpose around an open entry. An id such as failed-12ab
  // is present and not empty, so testing for presence alone would wrongly offer Cancel.
  const Case cases[] = {
      {"real id, open entry", "1100223344", "open", "entry", true},
      {"real id, sent entry", "1100223344", "sent", "entry", true},
      {"real id, created entry", "1100223344", "created", "entry", true},
      {"paper id, open entry", "PAPER_7f3a", "open", "entry", true},
      {"no broker id", std::nullopt, "open", "entry", false},
      {"empty broker id", "", "open", "entry", false},
      {"failed placement", "failed-12ab", "open", "entry", false},
      {"static ip blocked", "static-ip-blocked-12ab", "open", "entry", false},
      {"waiting underlying entry", "UNDERLYING_12ab", "open", "entry", false},
      {"manual record", "manual-12ab", "open", "entry", false},
      {"filled", "1100223344", "complete", "entry", false},
      {"rejected", "1100223344", "rejected", "entry", false},
      {"cancelled", "PAPER_7f3a", "cancelled", "entry", false},
      {"exit order", "1100223344", "open", "exit", false},
      {"stop loss", "1100223344", "open", "stop_loss", false},
      {"target", "PAPER_7f3a", "open", "target", false},
  };
  // One panel paints all the cases under the same trade and order ids, so a Cancel left over from
  // an allowed row would show up in the next refused one.
  OrdersPanel panel;
  for (const auto& c : cases) {
    OrderFields s;
    s.broker_id = c.broker_id;
    s.status = c.status;
    s.purpose = c.purpose;
    const auto r = row(s);
    // The static rule and the painted row are checked against the same answer, so they cannot
    // drift apart.
    EXPECT_EQ(OrdersPanel::cancellable(*r.order), c.want) << c.name;
    panel.render({r});
    EXPECT_EQ(cancel_at(panel.table, 0) != nullptr, c.want) << c.name;
  }
}

TEST(OrdersPanel, RowCells) {
  OrdersPanel panel;
  OrderFields entry;  // a live buy with the trade's own symbol
  OrderFields exit;
  exit.trade_id = "ffeeddccbbaa0099";
  exit.order_id = "1234567890abcdef";
  exit.mode = "paper";
  exit.purpose = "exit";
  exit.status = "complete";
  exit.direction = "sell";
  exit.filled = 50;
  exit.avg = 1234.5;
  exit.message = "Filled at the exchange";
  exit.order_symbol = "NIFTY24DEC24600CE";  // not the trade's
  exit.row_status = "COMPLETE";
  exit.placed_at = "not a time";
  // The stamp is India's wall time; a machine on UTC shows it as stored.
  {
    // Has to be alive during render(), when the time text is made; the cells read further down are
    // already fixed.
    const velmora::test::MachineZone utc("UTC0");
    panel.render({row(entry), row(exit)});
  }
  const QTableWidget* t = panel.table;
  ASSERT_EQ(t->rowCount(), 2);

  // From 2026-12-13T09:15:02.123 the cell keeps day, month and clock time, and drops the year and
  // the fraction.
  EXPECT_EQ(text(t, 0, COL_TIME), "13 Dec 09:15:02");
  EXPECT_EQ(text(t, 1, COL_TIME), "not a time");
  EXPECT_EQ(text(t, 0, COL_MODE), "LIVE");
  EXPECT_EQ(t->item(0, COL_MODE)->foreground().color(), QColor(ROSE));
  EXPECT_EQ(text(t, 1, COL_MODE), "FORWARD TESTING");
  EXPECT_EQ(t->item(1, COL_MODE)->foreground().color(), QColor(ui::theme::MUTED));
  EXPECT_EQ(text(t, 0, COL_BROKER), "Dhan 1100001");
  // The order's symbol equals the trade's, so the name is put together from the trade's parts. Row
  // 1 trades the 24600 strike while its trade says 24500, so it must show its raw symbol instead.
  EXPECT_EQ(text(t, 0, COL_SYMBOL), "NIFTY 24 Dec 24500 CE");
  EXPECT_EQ(t->item(0, COL_SYMBOL)->toolTip(), "NIFTY24DEC24500CE");
  EXPECT_EQ(text(t, 1, COL_SYMBOL), "NIFTY24DEC24600CE");
  EXPECT_EQ(t->item(1, COL_SYMBOL)->toolTip(), "NIFTY24DEC24600CE");
  // The first eight characters of the trade id, a1b2c3d4, then the first eight of the order id,
  // 0f1e2d3c, in capitals.
  EXPECT_EQ(text(t, 0, COL_REF), "LEG-A1B2C3D40F1E2D3C");
  EXPECT_EQ(text(t, 1, COL_PURPOSE), "EXIT");
  EXPECT_EQ(text(t, 0, COL_SIDE), "BUY");
  EXPECT_EQ(t->item(0, COL_SIDE)->foreground().color(), QColor(EMERALD));
  EXPECT_EQ(text(t, 1, COL_SIDE), "SELL");
  EXPECT_EQ(t->item(1, COL_SIDE)->foreground().color(), QColor(ROSE));
  EXPECT_EQ(text(t, 0, COL_QTY), "75");  // nothing filled: the ordered quantity
  // Row 1 ordered 75 at 101.5 but filled 50 at 1234.5; once there is a fill, the filled quantity
  // and average price are shown.
  EXPECT_EQ(text(t, 1, COL_QTY), "50");
  EXPECT_EQ(text(t, 0, COL_PRICE), "101.50");  // no fill: the order's price
  EXPECT_EQ(text(t, 1, COL_PRICE), "1,234.50");
  EXPECT_EQ(text(t, 0, COL_STATUS), "OPEN");
  EXPECT_EQ(text(t, 0, COL_REMARKS), "-");
  EXPECT_EQ(text(t, 1, COL_REMARKS), "Filled at the exchange");
  EXPECT_NE(cancel_at(t, 0), nullptr);
  EXPECT_EQ(cancel_at(t, 1), nullptr);
  EXPECT_EQ(text(t, 1, COL_ACTION), "");
}

// Each step repaints with new rows; the Cancel button either survives (same widget) or the rows
// are rebuilt. A step that only moves quantity, price or remarks must keep the very same button.
TEST(OrdersPanel, CancelButtonSurvivesRepaintsUntilTheShapeChanges) {
  struct Step {
    const char* name;
    std::vector<OrderFields> rows;
    bool same_button;  // row 0's Cancel is the widget of the step before
    bool has_cancel;   // row 0 has a Cancel at all
  };
  OrderFields open;
  OrderFields partly = open;
  partly.filled = 25;
  partly.avg = 101.25;
  partly.message = "Partly filled";
  OrderFields complete = partly;
  complete.status = "complete";
  complete.filled = 75;
  complete.row_status = "COMPLETE";
  // Put on top, this exit order leaves row 0 without a Cancel and pushes the partly filled order
  // down to row 1.
  OrderFields other;
  other.trade_id = "99999999aaaaaaaa";
  other.order_id = "88888888bbbbbbbb";
  other.purpose = "exit";

  // The order matters, since each step is compared with the one before. "back to one" follows a
  // row 0 without a button, so only the presence of its Cancel is checked.
  const std::vector<Step> steps = {
      {"first paint", {open}, false, true},
      {"same rows again", {open}, true, true},
      {"partial fill: qty, price, remarks", {partly}, true, true},
      {"an order added", {other, partly}, false, false},
      {"back to one", {partly}, false, true},
      {"filled: COMPLETE", {complete}, false, false},
  };
  OrdersPanel panel;
  // Becomes null when the button is destroyed, so a rebuild is noticed even if a new button lands
  // at the old address.
  QPointer<QPushButton> before;
  bool had_before = false;
  for (const auto& step : steps) {
    std::vector<runtime::OrderRow> rows;
    for (const auto& s : step.rows) rows.push_back(row(s));
    panel.render(rows);
    // Widgets released with deleteLater() live until this event is delivered, and no event loop
    // runs here to deliver it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QPushButton* now = cancel_at(panel.table, 0);
    EXPECT_EQ(now != nullptr, step.has_cancel) << step.name;
    if (had_before && step.same_button) {
      EXPECT_FALSE(before.isNull()) << step.name;
      EXPECT_EQ(now, before.data()) << step.name;
    } else if (had_before) {
      EXPECT_TRUE(before.isNull()) << step.name << ": the old button outlived a rebuild";
    }
    before = now;
    had_before = now != nullptr;
  }
  EXPECT_EQ(text(panel.table, 0, COL_STATUS), "COMPLETE");
  EXPECT_EQ(text(panel.table, 0, COL_QTY), "75");
}

TEST(OrdersPanel, PartialFillRewritesInPlaceAndAPressSpanningTheRepaintCancelsOnce) {
  OrdersPanel panel;
  panel.resize(1400, 300);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  QSignalSpy spy(&panel, &OrdersPanel::cancel_requested);

  OrderFields s;
  panel.render({row(s)});
  QPushButton* cancel = cancel_at(panel.table, 0);
  ASSERT_NE(cancel, nullptr);
  const QPoint mid = cancel->rect().center();
  // A click needs press and release on the same button, so a repaint that replaced it in between
  // would lose the click.
  QTest::mousePress(cancel, Qt::LeftButton, {}, mid);

  s.filled = 25;
  s.avg = 101.25;
  s.message = "Partly filled";
  panel.render({row(s)});
  EXPECT_EQ(text(panel.table, 0, COL_QTY), "25");
  EXPECT_EQ(text(panel.table, 0, COL_PRICE), "101.25");
  EXPECT_EQ(text(panel.table, 0, COL_REMARKS), "Partly filled");
  // Stops the test here if the button was replaced, because the release below still goes through
  // the old pointer.
  ASSERT_EQ(cancel_at(panel.table, 0), cancel);

  QTest::mouseRelease(cancel, Qt::LeftButton, {}, mid);
  ASSERT_EQ(spy.count(), 1);
  // The signal carries the trade's id, not the order's.
  EXPECT_EQ(spy.at(0).at(0).toString(), "a1b2c3d4e5f6a7b8");
}

TEST(OrdersPanel, ThemeSwitchRecoloursWithoutRebuildingTheButton) {
  ui::theme::apply_theme(QStringLiteral("dark"));
  OrdersPanel panel;
  OrderFields s;
  panel.render({row(s)});
  QPushButton* cancel = cancel_at(panel.table, 0);
  ASSERT_NE(cancel, nullptr);
  ui::theme::apply_theme(QStringLiteral("light"));
  // No render follows the theme switch, so the existing items have to be recoloured in place.
  panel._style();
  EXPECT_EQ(panel.table->item(0, COL_STATUS)->foreground().color(), QColor(ui::theme::TEXT));
  EXPECT_EQ(panel.table->item(0, COL_REMARKS)->foreground().color(), QColor(ui::theme::MUTED));
  EXPECT_EQ(cancel_at(panel.table, 0), cancel);
  ui::theme::apply_theme(QStringLiteral("dark"));
}
