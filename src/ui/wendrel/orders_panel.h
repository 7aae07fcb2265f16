#pragma once

// The terminal's Order Book: every order the tool sent or recorded today, both books, newest first,
// with a Cancel button on each entry still working at a broker. It draws and emits; the page reads
// the rows and carries out the cancel on a worker. GUI thread only.
//
// Repaints come once a second while the view is current. A row's widgets are rebuilt only when some
// row's order, status or cancellability changes; otherwise only quantity, price and remarks are
// rewritten, so a Cancel button under the pointer is never replaced (which could swallow or repeat
// a click).

#include "runtime/tool_rows.h"
#include "ui/wendrel/common.h"

#include <QString>
#include <QStringList>

#include <string>
#include <tuple>
#include <vector>

class QLabel;
class QTableWidget;

namespace velmora::ui::wendrel {

class OrdersPanel : public Panel {
  Q_OBJECT
 public:
  static const QStringList HEADERS;
  static constexpr int ROW_HEIGHT_PX = 30;

  explicit OrdersPanel(QWidget* parent = nullptr);

  // Shows the service's order rows (`order_rows()`), newest first as given.
  void render(const std::vector<runtime::OrderRow>& rows);

  Q_INVOKABLE void _style() override;

  // Whether an order gets a Cancel button: an entry still working (created, sent or open) whose
  // broker order id is a real one or a paper one. The other made-up ids belong to orders that never
  // reached a broker or wait inside the program (a waiting underlying entry is cancelled from its
  // adjustments row), so cancelling them here would tell the trader something that did not happen.
  static bool cancellable(const engine::TradeOrder& order);
  // Whether an order gets a "Not placed" button: still working with no broker order id, so the
  // broker's answer never arrived and only the trader, looking at the broker's order book, can say.
  static bool unconfirmed(const engine::TradeOrder& order);

  QTableWidget* table = nullptr;
  QLabel* empty = nullptr;

 Q_SIGNALS:
  void cancel_requested(const QString& trade_id);
  void not_placed_requested(const QString& order_id);

 private:
  // (order id, status text, cancellable, unconfirmed) of one row on screen.
  using Shape = std::tuple<std::string, std::string, bool, bool>;

  void write_row(int r, const runtime::OrderRow& row, bool with_widgets);
  void write_changing(int r, const runtime::OrderRow& row);

  std::vector<Shape> shapes_;
  std::vector<runtime::OrderRow> shown_;
};

}  // namespace velmora::ui::wendrel
