#pragma once

// The TradeBook window: every record of the book, newest first, refreshed twice a second, with
// the row and header actions that flag trades for their monitors. Rows are kept per record: a
// row's buttons stay with their trade while it keeps its kind, and only cells whose text changed
// are written.

#include "standalone/ui/exits.h"
#include "standalone/ui/window.h"

#include <QPointer>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTimer;
class QTableWidget;

namespace velmora::ui::pintrel::layout::tradewindow_ui {
class Ui_Form;
}

namespace velmora::standalone {
class TradeEngine;
class Player;
}  // namespace velmora::standalone

namespace velmora::standalone::ui {

class AlarmLine;
class EditWindow;
class PartialExWindow;

class TradeWindow : public Window {
  Q_OBJECT
 public:
  static constexpr int COLUMNS = 19;
  static constexpr int WIDTH = 1730, HEIGHT = 700;  // the form's size
  static constexpr int REFRESH_MS = 500;

  TradeWindow(Scalper& scalper, TradeEngine& engine, std::shared_ptr<Player> player, FlipFn flip,
              QWidget* parent = nullptr);
  ~TradeWindow() override;

  // The expiry (YYYY-MM-DD) of a contract by its token, empty when it has none: the SYMBOL cell then
  // names it (NIFTY 19MAR26), so that every row shows the expiry it trades.
  using ExpiryOf = std::function<std::string(const std::string& token)>;
  void set_expiry_of(ExpiryOf expiry_of) { expiry_of_ = std::move(expiry_of); }

  // One refresh pass.
  void trade_updater();
  QTimer* trade_upd_timer2() const { return timer_; }
  QTableWidget* table() const;
  QString message() const;
  // The standing alarm's line above the table.
  AlarmLine* alarm_line() const { return alarm_line_; }

  // Row actions, by the record's position in the book.
  void trade_exit(std::size_t index);
  void half_trade_exit(std::size_t index);
  void partial_it(std::size_t index);
  void edit_it(std::size_t index);
  void cancel_pending(std::size_t index);
  // A "Check Broker" row's button: the trader has checked the broker's order book, and its alarm ends.
  void broker_checked(std::size_t index);
  // Header actions.
  void trail_now();
  void flip_ce_pe();
  void flip_side();
  void LaunchPartEx();
  void exit_selected();
  void exit_all();
  void checkall_click(bool checked);

  EditWindow* edit_window() const;
  PartialExWindow* partial_window() const;
  PartialExWindow* header_partial_window() const;

  // What a waiting row's button does: cancel at the broker (a fill first is exited), cancel once a
  // read finds the order, or stop watching an order nothing can find; a "Check Broker" row's marks
  // it checked.
  enum class StatusButton { none, cancel, cancel_when_read, stop_watching, checked, not_cancelled };

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  enum class Kind { none, open, pending, closed };
  struct Row {
    std::size_t index = 0;
    Kind kind = Kind::none;
    std::uint64_t version = ~std::uint64_t{0};
    double price = 0;
    bool priced = false;
    std::string token;
    std::array<QString, 14> cells;
    std::array<bool, 14> written{};
    bool controls = false;
    bool lines_stale = true;  // a cell's text changed since the row's height was fitted
    StatusButton status_button = StatusButton::none;
  };
  void refresh_row(int row, Row& r, const std::map<std::string, double>& multipliers);
  void set_cell(int row, Row& r, int column, const QString& text);
  void build_controls(int row, Row& r, bool checked);
  void remove_controls(int row, Row& r);
  // Sizes every column for the widest it shows, STATUS with the width the others leave, and fits
  // each row's height to its texts.
  void lay_columns();
  // The row's height: the lines its longest text takes at its column's width, two at least.
  void fit_row(int row);
  void clear_message_later();
  void flip(bool option_flip);
  void log_row_failure(const std::string& trace);

  std::unique_ptr<velmora::ui::pintrel::layout::tradewindow_ui::Ui_Form> form_;
  Scalper& s_;
  TradeEngine& engine_;
  std::shared_ptr<Player> player_;
  FlipFn flip_;
  ExpiryOf expiry_of_;
  QTimer* timer_;
  AlarmLine* alarm_line_ = nullptr;
  std::vector<Row> rows_;  // rows_[r] is table row r
  QPointer<EditWindow> ui10_;
  QPointer<PartialExWindow> ui_partial_;
  QPointer<PartialExWindow> s_ui_;
  std::optional<std::int64_t> last_failure_log_ns_;
  int failures_since_log_ = 0;
};

// The home window's TradeBook tab: stops and closes the window in `slot` if one is shown, then
// shows a new one, refreshes it once and starts its timer.
TradeWindow* open_trade_window(QPointer<TradeWindow>& slot, const std::function<TradeWindow*()>& make);

}  // namespace velmora::standalone::ui
