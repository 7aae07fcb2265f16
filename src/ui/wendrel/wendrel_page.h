#pragma once

// The options terminal's page: the header (book toggle, market watch, view strip or menu, theme
// button), the stack of seven views with the dashboard's grid of five panels, the three timers and
// the rules by which every panel is repainted from the tool service; and the action side: what the
// page does when a panel, a key or an engine event asks for something.
//
// Threads: everything here lives on the GUI thread. Every action that may wait on a broker runs on
// a worker of the page (`_call`); each worker holds the service (and through it the engine) by a
// shared pointer, so a worker still running after the page has gone finishes its call against live
// objects and its result is dropped. The page's lists and sets are touched only on the GUI thread.

#include "engine/json.h"
#include "marketdata/contract.h"
#include "runtime/tool_rows.h"
#include "shell/workers.h"
#include "ui/keymaps.h"
#include "ui/theme.h"
#include "ui/wendrel/straddle_views.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QAction;
class QDialog;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace velmora::engine {
struct GlobalSettings;
struct ExitResult;
}
namespace velmora::runtime {
class WendrelService;
struct StagedLeg;
}  // namespace velmora::runtime
namespace velmora::ui::kit {
class InfoBar;
class SegmentedWidget;
}  // namespace velmora::ui::kit
namespace velmora::ui {
struct ExitRequest;
class LegNotices;
struct SquareOff;
}

namespace velmora::ui::wendrel {

class AdjustmentsPanel;
class AnalyticsView;
class AutomationView;
class ChainPanel;
class ConfigurationView;
class EntriesPanel;
class LogsView;
class OrdersPanel;
class PositionsPanel;
class SettingsPanel;
class StrategyBuilderView;

inline constexpr int CHAIN_REPAINT_MS = 100;
inline constexpr int BOOKS_REFRESH_MS = 1000;
inline constexpr int MARGIN_REFRESH_MS = 60000;
// A margin refresh serves the cache only when it is younger than this, well below the refresh's own
// period: every tick of the timer reads the broker, never the figures of the tick before.
inline constexpr int MARGIN_MAX_AGE_MS = MARGIN_REFRESH_MS / 2;
inline constexpr int TOAST_MS = 5000;
inline constexpr int ERROR_TOAST_MS = 10000;
inline constexpr int SHUTDOWN_WAIT_MS = 3000;

// The seven views, in the order of the strip and the menu: (key, title).
extern const std::vector<std::pair<QString, QString>> PAGES;
extern const QStringList WATCH_SYMBOLS;
extern const QString KILL_CONFIRM;
// The switch's question: KILL_CONFIRM, then the legs (as `leg_on` names them) whose earlier exit was
// recorded not placed and may still land, which the switch exits again without asking.
QString kill_question(const QStringList& may_land);
extern const QString NOT_PLACED_TITLE;
extern const QString NOT_PLACED_TEXT;

// The first staged leg whose typed limit price (LIMIT legs), SL or target is neither empty nor a
// number, as the refusal the trader reads (`24500 CE BUY: SL "1k" is not a number.`); none when
// every leg can go.
std::optional<QString> basket_refusal(const std::vector<runtime::StagedLeg>& legs);
// Blocking (a worker): each open leg of each row recorded as exited at the row's price; the legs
// recorded and the failure texts (`NIFTY 29 Sep 24500 CE: <why>`). A failed leg never stops the rest.
// The text with every leg's trading symbol replaced by the name the books give it
// ("NIFTY-Dec2026-23750-CE" -> "NIFTY 15 Dec 23750 CE").
QString named_legs(QString text, const std::vector<engine::Trade>& legs);
std::pair<int, QStringList> record_manual_exits_on(runtime::WendrelService& service,
                                                   const std::vector<std::pair<runtime::PositionRow, double>>& items);

// The SL/target dialog's answer: each level none for no level; a non-empty refusal (a field that
// reads as no number) means nothing may change.
// A leg an action left as it was, with the broker's (or the engine's) sentence.
struct LegRefusal {
  std::string trade_id;
  std::string message;
};

struct LevelsAnswer {
  std::optional<double> stop;
  std::optional<double> target;
  QString refusal;
};

class WendrelPage : public QWidget {
  Q_OBJECT
 public:
  explicit WendrelPage(std::shared_ptr<runtime::WendrelService> service, QWidget* parent = nullptr);
  ~WendrelPage() override;

  // ---- the frame ----
  void on_ready();
  void show_view(const QString& key);
  void refresh_books();
  // A books refresh soon, once per burst: many engine events in a row give one refresh.
  void request_books_refresh();
  void refresh_margin();
  // A margin refresh because a leg moved (an order taken, filled or cancelled moves the broker's
  // margin): at once, or once the poll still out has ended, so the line never trails the positions.
  void request_margin_refresh();
  // Chain selection: the underlying, its expiry (none: the service's default) and strikes each side.
  void select_chain(const QString& underlying, std::optional<marketdata::Date> expiry, int strikes_each_side);
  void repaint_chain(bool forced = false);
  void repaint_entries();
  void repaint_watch();
  bool eventFilter(QObject* watched, QEvent* event) override;
  Q_INVOKABLE void _style();
  QString current_view() const;

  // ---- the actions ----
  // Runs fn on a worker of the page; done gets its result on the GUI thread (default: a books
  // refresh), fail the error's text (default: the "Failed" toast).
  template <class Fn, class Done, class Fail>
  void _call(Fn fn, Done done, Fail fail) {
    keep(shell::run_in_thread(this, std::move(fn), std::move(done), std::move(fail)));
  }
  template <class Fn, class Done>
  void _call(Fn fn, Done done) {
    _call(std::move(fn), std::move(done), [this](const QString& text) { failed(text); });
  }
  template <class Fn>
  void _call(Fn fn) {
    _call(std::move(fn), [this](auto&&...) { refresh_books(); });
  }
  // A sticky toast stays until the trader closes it or a later notice of its leg takes it down.
  kit::InfoBar* _toast(const QString& level, const QString& title, const QString& body, bool sticky = false);
  // A notice from the service or of a leg's alarm; its bar, none once the page is shut down.
  kit::InfoBar* show_notice(const QString& level, const QString& title, const QString& message);
  // The legs' alarms of the page (tests set the pace of its differences' read).
  LegNotices* leg_notices() const { return leg_notices_; }
  // The legs whose position differs at the broker, as the close question and the kill switch name them.
  QStringList position_differences() const;
  QString _who(const std::string& account_key) const;
  // Records the legs as closed at the typed prices on a worker (the engine cancels what the broker
  // holds for them first), then reports the successes and the failures in two toasts.
  void record_manual_exits(const std::vector<std::pair<runtime::PositionRow, double>>& items);
  QList<QAction*> install_shortcuts();
  QDialog* show_shortcuts();
  void shutdown(int wait_ms = SHUTDOWN_WAIT_MS);
  bool is_shut_down() const { return shut_down_; }
  // Whether the tool holds an open leg in either book (closing then asks first).
  bool has_open_legs() const;
  // The books holding the tool's open legs, as the mode box names them ("Live", "Forward
  // Testing"); empty when none or when they cannot be read.
  QStringList open_books() const;
  // Whether the basket's or the builder's orders are going out now (closing asks first too).
  bool placement_in_flight() const;
  // The tool's entries still waiting at a broker, as the close question names them (closing asks
  // first while there is one).
  QStringList resting_entries() const;
  // Whether one of the window's dialogs is open now.
  bool dialog_open() const;

  // Panel and key requests (public so that the keys, the panels and tests reach the same code).
  void stage(double strike, const QString& option_type, const QString& side);
  void place_basket();
  void exit_rows(const std::vector<runtime::PositionRow>& rows);
  void exit_all();
  void manual_exit_rows(const std::vector<runtime::PositionRow>& rows);
  void update_settings(const engine::GlobalSettings& settings);
  void request_kill_switch();
  void load_config();
  void config_saved(const std::vector<std::string>& keys, const QString& terminal);
  void cancel_order(const QString& trade_id);
  // An order whose broker answer never arrived: after the trader confirms having checked the
  // broker's order book, it is recorded as not placed (on a worker).
  void mark_not_placed(const QString& order_id);
  // The adjustments panel's requests. Row payloads: "roll" (direction, steps), "roll_to" (strike),
  // "exit_lots" / "add_lots" (lots). Bulk payloads: "roll" (side, direction, steps), "exit_side"
  // (side), "exit_lots" / "add_lots" (lots).
  void row_action(const QString& kind, const QString& trade_id, const QVariant& payload);
  void bulk_action(const QString& kind, const QVariant& payload);
  void shift(const std::string& trade_id, const QString& direction, int steps, double target_strike = 0.0);
  void key_exit();
  void key_flip(const QString& what);
  void key_shift(const QString& direction);
  void key_close();

  // Where the page's dialogs get their answers; the real dialogs by default. Tests answer them.
  struct Prompts {
    // QtyDialog: a number of at least 1, or none.
    std::function<std::optional<double>(const QString& title)> lots;
    // SlTargetDialog: the typed levels, or none when cancelled.
    std::function<std::optional<LevelsAnswer>(const QString& symbol, std::optional<double> stop,
                                              std::optional<double> target)>
        levels;
    // ManualExitDialog over the rows: (row, price) items, or none when cancelled.
    std::function<std::optional<std::vector<std::pair<runtime::PositionRow, double>>>(
        const std::vector<runtime::PositionRow>& rows)>
        manual_exit;
    // A kit message box: true on Yes.
    std::function<bool(const QString& title, const QString& text)> confirm;
  };
  Prompts& prompts() { return prompts_; }

  std::shared_ptr<runtime::WendrelService> svc_owner;
  runtime::WendrelService* svc = nullptr;

  QFrame* header = nullptr;
  kit::SegmentedWidget* mode = nullptr;
  std::map<QString, QLabel*> watch;
  QFrame* watch_box = nullptr;
  kit::SegmentedWidget* tabs = nullptr;
  QPushButton* menu_btn = nullptr;
  QMenu* menu = nullptr;
  QToolButton* theme_btn = nullptr;
  QToolButton* shell_btn = nullptr;  // raises the shell's window
  QStackedWidget* stack = nullptr;
  QWidget* dashboard = nullptr;

  ChainPanel* chain = nullptr;
  EntriesPanel* entries = nullptr;
  AdjustmentsPanel* adjust = nullptr;
  PositionsPanel* positions = nullptr;
  SettingsPanel* settings = nullptr;
  OrdersPanel* orders = nullptr;
  ConfigurationView* config = nullptr;
  StrategyBuilderView* builder = nullptr;
  AutomationView* automation = nullptr;
  LogsView* logs = nullptr;
  AnalyticsView* analytics = nullptr;

  QTimer* chain_timer = nullptr;
  QTimer* books_timer = nullptr;
  QTimer* margin_timer = nullptr;
  QTimer* books_soon = nullptr;  // the queued books refresh
  theme::TickColour tick_colour;
  QList<QAction*> actions;
  std::optional<engine::Json> settings_seed;
  QPointer<QDialog> shortcuts_dialog;
  QPointer<QWidget> manual_exit_dialog;

  // State the tests read.
  bool placing() const { return placing_; }
  bool kill_asking() const { return kill_asking_; }
  const std::set<std::string>& shifting() const { return shifting_; }
  std::size_t workers_kept() const { return workers_.size(); }
  std::vector<shell::WorkerHandle> worker_handles() const { return workers_; }
  int books_refreshes() const { return books_refreshes_; }
  int margin_polls() const { return margin_polls_; }
  bool margin_running() const { return margin_running_; }
  int chain_repaints() const { return chain_repaints_; }
  const Markers& held() const { return held_; }
  const Markers& staged_markers() const { return staged_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void build_header();
  void build_views();
  void fit_header(int width);
  void on_changed(const QString& action, const QString& trade_id);
  void on_book_chosen(const QString& key);
  void sync_mode();
  void failed(const QString& text);
  void keep(shell::WorkerHandle handle);
  // One worker per leg, all at once; `report` runs once on the GUI thread after the last answer,
  // with the legs that were refused (an error raised counts as a refusal with its text).
  using LegOutcome = std::pair<bool, std::string>;  // (done, the refusal's sentence)
  void per_leg(const std::vector<std::string>& ids, const std::function<LegOutcome(const std::string&)>& act,
               const std::function<void(const std::vector<LegRefusal>&)>& report);
  // "<n> leg(s)<still>. <account> — <leg>: <sentence of the first>".
  QString refusal_text(const std::vector<LegRefusal>& refused, const QString& still) const;
  void exit_result(const engine::ExitResult& r, const QString& sentence);
  // Exit All's (or a side's) answer: `went` when nothing was refused, each leg left open named.
  void show_square_off(const SquareOff& answer, const QString& title, const QString& went);
  // The trader's exits of several legs, one worker each; the legs the engine held for the trader's
  // word are asked about in one question once every answer is in, and sent confirmed on Yes.
  void exit_legs(const std::vector<ExitRequest>& requests, const QString& level, const QString& title,
                 const QString& sentence, bool confirmed = false);
  void add_result(bool added, const std::string& message);
  void rejection_toast(const std::string& trade_id);
  void refresh_held(const std::vector<runtime::AdjustmentRow>& rows);
  void change_terminal(const std::string& value);
  double ask_lots(const QString& title);
  void set_levels(const engine::Trade& leg, std::optional<double> stop, std::optional<double> target);
  std::optional<std::string> target_leg();
  // Exits what a basket opened, of the trade ids it answered with, that is still open.
  void exit_placed_legs(const std::vector<std::string>& placed);

  std::vector<shell::WorkerHandle> workers_;
  std::set<std::string> shifting_;
  bool shut_down_ = false;
  bool placing_ = false;
  bool exit_after_placing_ = false;  // Exit All came while the basket was going out
  bool kill_asking_ = false;
  bool kill_running_ = false;
  bool terminal_running_ = false;
  std::optional<std::string> terminal_pending_;
  std::set<std::string> levels_in_flight_;
  int books_refreshes_ = 0;
  int margin_polls_ = 0;
  bool margin_running_ = false;
  bool margin_again_ = false;  // a leg moved while the poll was out: poll once more when it ends
  int chain_repaints_ = 0;
  Prompts prompts_;
  LegNotices* leg_notices_ = nullptr;  // the service's news and the legs' standing alarms
  QPointer<kit::InfoBar> account_toast_;  // "Select a broker account", until Config is saved
  // The open legs of the last books refresh: the chain's held markers are taken from them.
  std::vector<runtime::AdjustmentRow> last_rows_;
  std::uint64_t rows_version_ = 0;
  std::uint64_t held_version_ = ~std::uint64_t{0};
  std::string held_underlying_;
  std::optional<marketdata::Date> held_expiry_;
  Markers held_;
  Markers staged_;
};

}  // namespace velmora::ui::wendrel
