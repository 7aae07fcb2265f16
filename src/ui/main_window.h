#pragma once

// The shell: a navigation window with the shell's pages, and its timed duties: the platform refresh
// that keeps the session alive, the rollover watch with its restart prompt, and the announcement.

#include "shell/day_keeper.h"
#include "shell/workers.h"
#include "ui/dialogs.h"
#include "ui/kit/navigation.h"

#include <QDateTime>
#include <QPointer>

#include <functional>
#include <memory>

class QTimer;

namespace velmora::shell {
class AppContext;
}

namespace velmora::ui {

class Page;

inline constexpr int BOOTSTRAP_INTERVAL_MS = 1'800'000;
inline constexpr int DAY_CHECK_INTERVAL_MS = 60'000;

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
  Q_INVOKABLE void refresh_from_platform();
  void check_new_day();
  bool restart_app();
  void show_announcement();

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
  // The popup on screen now (announcement or restart prompt), if any.
  FitsItsWindow* announcement_open() const { return announcement_; }
  FitsItsWindow* restart_prompt_open() const { return restart_prompt_; }
  bool diary_rolled() const { return diary_rolled_; }
  bool refreshing() const { return shell::alive(refresh_worker_); }
  const shell::WorkerHandle& refresh_worker() const { return refresh_worker_; }

 signals:
  // After each adopted platform refresh.
  void refreshed();

 private:
  void restyle();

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
  shell::WorkerHandle refresh_worker_;
  QPointer<FitsItsWindow> announcement_;
  QPointer<FitsItsWindow> restart_prompt_;
  bool diary_rolled_ = false;
};

// The self-test's check of the shell window's pieces that need no context: the kit's icons render.
void load_shell_ui();

}  // namespace velmora::ui
