/*
 * Draws the day's orders as a table and turns clicks on its row buttons into signals that name a
 * trade or an order. render() reduces the rows to shapes and compares them with those on screen:
 * equal shapes lead to write_changing() for three cells a row, different ones to a full rebuild
 * through write_row(). The two static tests feed both the shapes and the buttons, so a button that
 * should appear or go forces a rebuild. Both paths of render() keep the rows in shown_, from which
 * _style() later recolours the table.
 */
#include "ui/wendrel/orders_panel.h"

#include "engine/model.h"
#include "engine/paper_adapter.h"
#include "ui/screen.h"

#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace velmora::ui::wendrel {
namespace {

// Positions in HEADERS, counted from 0: "Qty" is the ninth text, so 8. write_row() uses plain
// numbers for the other columns, so a column added or moved means changing HEADERS, these and
// those numbers together.
constexpr int QTY_COL = 8;
constexpr int PRICE_COL = 9;
constexpr int REMARKS_COL = 11;
constexpr int ACTION_COL = 12;

QString q(const std::string& text) { return QString::fromStdString(text); }

// "13 Dec 09:15:02" on India's clock in English whatever the machine's zone and language; a text
// that is no ISO date and time stays as stored.
QString placed_text(const std::string& placed_at) { return india_time(placed_at, QStringLiteral("dd MMM HH:mm:ss")); }

// A shorter id is taken whole and an empty one gives an empty text; substr from 0 cannot throw.
QString upper8(const std::string& id) { return q(id.substr(0, 8)).toUpper(); }

// The filled quantity as soon as anything has filled, else the ordered one: 75 ordered shows 75
// with no fill and 25 once 25 have filled.
QString qty_text(const engine::TradeOrder& o) {
  return QString::number(static_cast<qlonglong>(o.filled_qty > 0 ? o.filled_qty : o.quantity));
}

// The average price once it is above 0, until then the order's own price.
QString price_text(const engine::TradeOrder& o) { return fmt(o.avg_price > 0 ? o.avg_price : o.price, 2); }

QString remarks_text(const engine::TradeOrder& o) { return o.message.empty() ? QStringLiteral("-") : q(o.message); }

}  // namespace

const QStringList OrdersPanel::HEADERS{QStringLiteral("Time"),    QStringLiteral("Mode"),    QStringLiteral("Broker"),
                                       QStringLiteral("Symbol"),  QStringLiteral("Leg Ref"), QStringLiteral("Product"),
                                       QStringLiteral("Purpose"), QStringLiteral("Side"),    QStringLiteral("Qty"),
                                       QStringLiteral("Price"),   QStringLiteral("Status"),  QStringLiteral("Remarks"),
                                       QStringLiteral("Action")};

// The id tests run in this order so that a paper id passes before the synthetic test can turn it
// down. rfind from position 0 is a starts-with test: the prefix further inside an id does not
// count.
bool OrdersPanel::cancellable(const engine::TradeOrder& order) {
  if (order.purpose != "entry" || !order.is_live_working()) return false;
  if (!order.broker_order_id || order.broker_order_id->empty()) return false;
  const std::string& id = *order.broker_order_id;
  if (id.rfind(engine::PAPER_ID_PREFIX, 0) == 0) return true;
  return !engine::is_synthetic_order_id(id);
}

// Never true together with cancellable(), which needs a broker order id. The purpose is not looked
// at, so an exit without an id counts as well as an entry.
bool OrdersPanel::unconfirmed(const engine::TradeOrder& order) {
  return order.is_live_working() && (!order.broker_order_id || order.broker_order_id->empty());
}

OrdersPanel::OrdersPanel(QWidget* parent) : Panel(QStringLiteral("Order Book"), parent) {
  subtitle->setText(
      QStringLiteral("Today's Wendrel orders. The visible book resets at 12:00 AM IST; analytics keeps closed trade "
                     "history."));
  table = make_table(HEADERS, ROW_HEIGHT_PX);
  table->setParent(this);
  fill_width(table, QStringLiteral("Remarks"));
  body->addWidget(table, 1);
  empty = new QLabel(QStringLiteral("No orders for today."), this);
  empty->setAlignment(Qt::AlignCenter);
  body->addWidget(empty);
  // Before the first render the panel looks as it does with no rows: the label shows and the table
  // is hidden.
  table->setVisible(false);
  _style();
}

void OrdersPanel::_style() {
  Panel::_style();
  empty->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(theme::MUTED));
  empty->setProperty("vl_painted", false);  // a colour of its own: the frame's label painter skips it
  // Theme colours are baked into the items; recolour them in place, widgets untouched.
  if (!shown_.empty()) {
    // The table has one row for each of shown_, since render() sets both from the same list.
    // Passing false leaves the buttons and their connections alone.
    bulk_fill(table, [&] {
      for (int r = 0; r < static_cast<int>(shown_.size()); ++r) write_row(r, shown_[r], false);
    });
  }
}

void OrdersPanel::render(const std::vector<runtime::OrderRow>& rows) {
  empty->setVisible(rows.empty());
  table->setVisible(!rows.empty());

  std::vector<Shape> shapes;
  shapes.reserve(rows.size());
  for (const auto& row : rows) {
    // A row without an order gets an empty id and false for both buttons; its status still counts
    // in the comparison.
    shapes.emplace_back(row.order ? row.order->id : std::string(), row.status, row.order && cancellable(*row.order),
                        row.order && unconfirmed(*row.order));
  }

  // The comparison covers the number and order of rows too, so a new order at the top rebuilds
  // everything, while a fill going from 25 to 50 under the same status text rewrites three cells a
  // row. A column whose value can change while the shape stays equal has to be written in
  // write_changing(), or it keeps its old text.
  if (shapes == shapes_) {
    bulk_fill(table, [&] {
      for (int r = 0; r < static_cast<int>(rows.size()); ++r) write_changing(r, rows[r]);
    });
    shown_ = rows;
    return;
  }

  // Old buttons go first because write_row() adds cell widgets but never removes one: a row that
  // is no longer cancellable would otherwise keep its Cancel button.
  clear_cell_widgets(table);
  table->setRowCount(static_cast<int>(rows.size()));
  shapes_ = std::move(shapes);
  shown_ = rows;
  bulk_fill(table, [&] {
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) write_row(r, rows[r], true);
  });
}

// Replaces whole items rather than editing them; the table owns its items and deletes the one
// replaced. A row without an order is left as it is.
void OrdersPanel::write_changing(int r, const runtime::OrderRow& row) {
  if (!row.order) return;
  const auto& o = *row.order;
  table->setItem(r, QTY_COL, cell(qty_text(o), theme::TEXT, false, QStringLiteral("right"), true));
  table->setItem(r, PRICE_COL, cell(price_text(o), theme::TEXT, false, QStringLiteral("right"), true));
  table->setItem(r, REMARKS_COL, cell(remarks_text(o), theme::MUTED));
}

// A row lacking its trade or its order is drawn from a default-constructed one, so the cells below
// need no null checks. The button conditions still test row.order, so such an empty order never
// gets a button.
void OrdersPanel::write_row(int r, const runtime::OrderRow& row, bool with_widgets) {
  static const engine::Trade no_trade;
  static const engine::TradeOrder no_order;
  const engine::Trade& t = row.trade ? *row.trade : no_trade;
  const engine::TradeOrder& o = row.order ? *row.order : no_order;
  const QString center = QStringLiteral("center");
  const bool live = t.mode == "live";

  table->setItem(r, 0, cell(placed_text(o.placed_at), theme::TEXT, false, QStringLiteral("left"), true));
  table->setItem(r, 1,
                 cell(live ? QStringLiteral("LIVE") : QStringLiteral("FORWARD TESTING"), live ? ROSE : theme::MUTED));
  table->setItem(
      r, 2,
      cell(account_label(t), theme::TEXT, false, QStringLiteral("left"), true));
  // The trade's display form is used only when the order is for the trade's own symbol; any other
  // order shows its symbol as stored. The tooltip has the stored symbol in both cases.
  auto* symbol =
      cell(o.symbol == t.symbol ? display_symbol(t) : q(o.symbol), theme::TEXT, false, QStringLiteral("left"), true);
  symbol->setToolTip(q(o.symbol));
  table->setItem(r, 3, symbol);
  // Trade id first, then order id, with nothing between: ids starting "ab12cd34" and "9f8e7d6c"
  // give LEG-AB12CD349F8E7D6C.
  table->setItem(
      r, 4,
      cell(QStringLiteral("LEG-") + upper8(t.id) + upper8(o.id), theme::MUTED, false, QStringLiteral("left"), true));
  table->setItem(r, 5, cell(q(o.product_type), theme::MUTED, false, center));
  table->setItem(r, 6, cell(q(o.purpose).toUpper(), theme::MUTED, false, center));
  table->setItem(r, 7, cell(q(o.direction).toUpper(), o.direction == "buy" ? EMERALD : ROSE, true, center));
  write_changing(r, row);
  table->setItem(r, 10, cell(q(row.status), theme::TEXT, true, center));
  table->setItem(r, ACTION_COL, cell(QString(), theme::MUTED));

  // Cancel names the trade, while Not placed below names the order. Each id is copied into its
  // click handler, so the handler does not depend on the row references, which end with this call.
  if (with_widgets && row.order && cancellable(o)) {
    auto* cancel = mouse_only(small_button(QStringLiteral("Cancel"), ROSE, false, 0, 24));
    cancel->setObjectName(QStringLiteral("cancel"));
    const QString trade_id = q(t.id);
    connect(cancel, &QPushButton::clicked, this, [this, trade_id] { Q_EMIT cancel_requested(trade_id); });
    table->setCellWidget(r, ACTION_COL, cell_host(cancel, {4, 3, 4, 3}));
  } else if (with_widgets && row.order && unconfirmed(o)) {
    auto* not_placed = mouse_only(small_button(QStringLiteral("Not placed"), AMBER, false, 0, 24));
    not_placed->setObjectName(QStringLiteral("not_placed"));
    not_placed->setToolTip(
        QStringLiteral("The broker's answer to this order did not arrive. Check the broker's order book; mark it "
                       "not placed only if it is not there."));
    const QString order_id = q(o.id);
    connect(not_placed, &QPushButton::clicked, this, [this, order_id] { Q_EMIT not_placed_requested(order_id); });
    table->setCellWidget(r, ACTION_COL, cell_host(not_placed, {4, 3, 4, 3}));
  }
}

}  // namespace velmora::ui::wendrel
