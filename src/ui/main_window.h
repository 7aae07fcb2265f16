#pragma once

// The shell: a navigation window with the shell's pages, and its timed duties: the platform refresh
// that keeps the session alive, the rollover watch with its restart prompt, and the announcement.

#include "shell/day_keeper.h"
#include "shell/differences_watch.h"
#include "shell/workers.h"
#include "ui/dialogs.h"
#include "ui/kit/navigation.h"

#include <QDateTime>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>

class QTimer;
class QWindow;

namespace velmora::shell {
class AppContext;
class OwnAddress;
struct Update;
}  // namespace velmora::shell
namespace velmora::engine {
class Ledger;
}

namespace velmora::ui {

class Page;

inline constexpr int BOOTSTRAP_INTERVAL_MS = 1'800'000;
inline constexpr int DAY_CHECK_INTERVAL_MS = 60'000;
inline constexpr int METRICS_INTERVAL_MS = 3'600'000;
inline constexpr int FIRST_REPORT_MS = 20'000;
// The smallest shell window that shows the pages whole.
inline constexpr int MIN_WIDTH = 1024;
inline constexpr int MIN_HEIGHT = 640;
// What a navigation item needs beside its label: the icon, the gap, both paddings, the accent edge
// and the bar's own margins.
inline constexpr int NAV_ITEM_CHROME = 20 + 8 + 2 * 10 + 3 + 16;

class MainWindow : public kit::NavigationWindow {
  Q_OBJECT
 public:
  using Clock = std::function<QDateTime()>;
  // Arranges a fresh instance of the program; false when it cannot.
  using RestartScheduler = std::function<bool()>;
  // Drops the activity diary's lines from before today; the number dropped.
  using DiaryRoller = std::function<int()>;

  explicit MainWindow(std::shared_ptr<shell::AppContext> ctx, QWidget* parent = nullptr, Clock clock = {});
  ~MainWindow() override;

  void open_window();
  // Closes this sign-in's tool windows (asking where positions are open), then signs out.
  void sign_out();
  Q_INVOKABLE void refresh_from_platform();
  void check_new_day();
  bool restart_app();
  void show_announcement();
  // Looks for a newer build on a worker and offers it, once per version for this window.
  void check_for_update();
  // Counts today's and yesterday's orders and posts them to the platform on a worker.
  void report_metrics();
  // Reads the position differences standing on this sign-in's accounts on a worker, and shows them
  // on Home (while it is on screen).
  void read_differences() { differences_->read_now(); }
  // The same read, now: what the close question names.
  QStringList standing_differences();

  // The ledger the order-count report reads: by default the ledger file the tools write, opened
  // on the report's worker; a source that gives none skips the report.
  using LedgerSource = std::function<std::shared_ptr<engine::Ledger>()>;
  void set_ledger_source(LedgerSource source) { ledger_source_ = std::move(source); }
  // How the machine's own public address is found (once per window); the egress check by default.
  void set_own_address_lookup(std::function<std::string()> lookup);
  // Builds the update dialog for an offer (tests give it fakes of the fetch, launch and quit).
  using UpdateDialogFactory = std::function<FitsItsWindow*(const shell::Update&, QWidget* parent)>;
  void set_update_dialog_factory(UpdateDialogFactory factory) { make_update_dialog_ = std::move(factory); }

  void set_restart_scheduler(RestartScheduler scheduler) { restart_ = std::move(scheduler); }
  void set_diary_roller(DiaryRoller roller) { roll_diary_ = std::move(roller); }

  const std::shared_ptr<shell::AppContext>& ctx() const { return ctx_; }
  shell::DayKeeper& day_keeper() { return keeper_; }
  Page* launcher() const { return launcher_; }
  Page* brokers() const { return brokers_; }
  Page* orders() const { return orders_; }
  Page* positions() const { return positions_; }
  Page* analytics() const { return analytics_; }
  Page* settings() const { return settings_; }
  Page* help() const { return help_; }
  QTimer* refresh_timer() const { return refresh_timer_; }
  QTimer* day_timer() const { return day_timer_; }
  QTimer* metrics_timer() const { return metrics_timer_; }
  QTimer* first_report_timer() const { return first_report_timer_; }
  QTimer* differences_timer() const { return differences_->timer(); }
  bool reading_differences() const { return differences_->reading(); }
  FitsItsWindow* update_dialog_open() const { return update_dialog_; }
  bool checking_update() const { return shell::alive(update_worker_); }
  bool reporting() const { return shell::alive(metrics_worker_); }
  // The popup on screen now (announcement or restart prompt), if any.
  FitsItsWindow* announcement_open() const { return announcement_; }
  FitsItsWindow* restart_prompt_open() const { return restart_prompt_; }
  FitsItsWindow* close_prompt_open() const { return close_prompt_; }
  bool diary_rolled() const { return diary_rolled_; }
  bool refreshing() const { return shell::alive(refresh_worker_); }
  const shell::WorkerHandle& refresh_worker() const { return refresh_worker_; }

 Q_SIGNALS:
  // After each adopted platform refresh.
  void refreshed();

 protected:
  // Watches the window's close: the title bar's button asks first while a tool window is open or a
  // position differs at a broker.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void restyle();
  void fit_navigation_labels();
  // Home's read of the differences for the worker, none while Home is not on screen.
  shell::DifferencesWatch::Read differences_read();
  void show_differences(const std::vector<engine::Trade>& legs);
  // Closing the shell while a tool window is open or a position differs at a broker: asks first,
  // naming the differences; true when the tools are closed and the shell may close.
  bool confirm_close(bool tools, const QStringList& differs);
  void offer_update(const shell::Update& update);

  std::shared_ptr<shell::AppContext> ctx_;
  Clock now_;
  RestartScheduler restart_;
  DiaryRoller roll_diary_;
  shell::DayKeeper keeper_;

  Page* launcher_ = nullptr;
  Page* brokers_ = nullptr;
  Page* orders_ = nullptr;
  Page* positions_ = nullptr;
  Page* analytics_ = nullptr;
  Page* settings_ = nullptr;
  Page* help_ = nullptr;

  QTimer* refresh_timer_ = nullptr;
  QTimer* day_timer_ = nullptr;
  QTimer* metrics_timer_ = nullptr;
  QTimer* first_report_timer_ = nullptr;
  shell::WorkerHandle refresh_worker_;
  shell::DifferencesWatch* differences_ = nullptr;  // Home's read, while Home is on screen
  shell::WorkerHandle update_worker_;
  shell::WorkerHandle metrics_worker_;
  LedgerSource ledger_source_;
  std::shared_ptr<shell::OwnAddress> own_address_;
  UpdateDialogFactory make_update_dialog_;
  QPointer<FitsItsWindow> update_dialog_;
  std::string offered_version_;
  QPointer<FitsItsWindow> announcement_;
  QPointer<FitsItsWindow> restart_prompt_;
  QPointer<FitsItsWindow> close_prompt_;
  QPointer<QWindow> watched_window_;
  bool diary_rolled_ = false;
};

// The self-test's check of the shell window's pieces that need no context: the kit's icons render.
void load_shell_ui();

}  // namespace velmora::ui
