#pragma once

// The Scalping Mode window: one CE and one PE strike box beside the Home ticket, each with B, S and
// two E buttons, the chosen contracts' prices, and the recent-trade strip with "T2C Now". The
// ticket's launch hands it its boxes' items and choices; its buttons act through the ticket's own
// entries and quick exits.

#include "standalone/ui/window.h"

#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QComboBox;
class QLineEdit;
class QTimer;

namespace velmora::ui::pintrel::layout::scalpwindow_ui {
class Ui_Form;
}

namespace velmora::standalone {
class Scalper;
class TradeEngine;
class Player;
struct MarketTables;
}  // namespace velmora::standalone

namespace velmora::standalone::ui {

class AlarmLine;
class MainWindow;

struct ScalpServices {
  std::function<std::shared_ptr<const MarketTables>()> market;
  // The feed's non-blocking subscription (token, underlying symbol); it sends a token once.
  std::function<void(const std::string& token, const std::string& symbol)> subscribe;
  std::shared_ptr<Player> player;  // the alert sound of a Paper apply
};

// A strike box's number stepped by `step` the way the ladder writes its rungs (whole, one decimal
// for ZINC); below 0 gives "0". None when the text is not a number or there is no step.
std::optional<QString> stepped_strike(const QString& text, const std::string& symbol, double step, int direction);

class ScalpWindow : public Window {
  Q_OBJECT
 public:
  using Form = velmora::ui::pintrel::layout::scalpwindow_ui::Ui_Form;
  static constexpr int TICK_MS = 500;
  static constexpr std::int64_t FAILURE_LOG_GAP_NS = std::int64_t{60} * 1'000'000'000;

  ScalpWindow(Scalper& s, TradeEngine& engine, ScalpServices services, QWidget* parent = nullptr);
  ~ScalpWindow() override;

  // The ticket's launch: the ticket's symbol, its two scalping boxes' items and choices (a choice
  // here selects the same position there), and the buttons tied to the ticket's entries and exits.
  void take_over(MainWindow& ticket);

  // One resolution and price pass over both boxes (the 500 ms timer).
  void counter();
  // "T2C Now": the newest open trade trails its stop to cost when it is not at a loss.
  void trail_now();

  // The recent-trade strip.
  void recent_trade_upder();
  void rt_add(const QString& which);  // "Target" or "Stop Loss"
  void rt_sub(const QString& which);
  void rt_tr_update();
  void rt_sl_update();
  bool strip_refreshing() const { return refreshing_; }

  Form& form() { return *form_; }
  const QString& symbol() const { return symbol_; }
  QComboBox* ce_box() const { return ce_stk_; }
  QComboBox* pe_box() const { return pe_stk_; }
  // The standing alarm's line at the top: a part fill or an unknown order is in view here too.
  AlarmLine* alarm_line() const { return alarm_line_; }
  // The lines of room the alarm line keeps in this narrow window.
  static constexpr int ALARM_LINES = 8;
  QTimer* timer() const { return timer_; }
  QTimer* strip_timer() const { return timer3_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Failure {
    std::int64_t last_ns = 0;
    bool logged = false;
    int since = 0;
  };
  QComboBox* make_box(bool editable, bool ce);
  // Resolves one side; false when it failed (its token emptied and the failure logged).
  bool resolve_side(bool ce, const std::string& segment_symbol);
  void log_failure(const std::string& cause, const std::string& detail);
  bool step_box(QComboBox* box, int direction);
  void strip_step(const QString& which, int direction);
  void strip_apply(bool target, const QString& text);
  void modify(std::size_t index, bool target);

  Scalper& s_;
  TradeEngine& engine_;
  ScalpServices svc_;
  std::unique_ptr<Form> form_;
  QString symbol_;
  QComboBox* ce_stk_ = nullptr;
  QComboBox* pe_stk_ = nullptr;
  QPointer<MainWindow> ticket_;
  QTimer* timer_ = nullptr;
  AlarmLine* alarm_line_ = nullptr;
  QTimer* timer3_ = nullptr;
  bool refreshing_ = true;  // paused while the user types a level, resumed by an apply
  // The trade the strip shows; frozen with it while the user types, so a level typed goes to it.
  std::string shown_idx_;
  bool closing_ = false;  // a level left in a box as the window closes is not applied
  std::map<std::string, Failure> failures_;
};

}  // namespace velmora::standalone::ui
