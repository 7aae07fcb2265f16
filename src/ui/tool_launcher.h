#pragma once

// The tools' launchers: the Home tiles' registry, the options terminal's launch flow and the rule
// that ties a tool service's life to its window.
//
// Each sign-in (app context) has its own record of the terminal's window, so a new sign-in never
// reaches the previous user's window; a sign-out closes the tool windows of its sign-in first
// (asking when positions are open, as a close does) and stops their services. The account sync
// and the service's start run on a worker: a tick thread still finishing the round of an earlier
// stop is never waited for on the GUI thread.

#include "shell/workers.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace velmora::runtime {
class DiscretionaryAppService;
class PintrelService;
class WendrelService;
}  // namespace velmora::runtime
namespace velmora::shell {
class AppContext;
}
namespace velmora::ui::kit {
class ProgressTip;
}
namespace velmora::ui::wendrel {
class WendrelPage;
class WendrelWindow;
}  // namespace velmora::ui::wendrel
namespace velmora::ui::pintrel {
class PintrelWindow;
class ScalperDashboard;
}  // namespace velmora::ui::pintrel

namespace velmora::ui {

using OpenApp = std::function<void(const std::shared_ptr<shell::AppContext>& ctx, QWidget* shell_window)>;

// The Home tiles' registry lives apart from the book pages' product list, which shares the name.
namespace home {

struct AppSpec {
  QString id;
  QString title;
  QString description;
  QString icon;  // a name of the kit's icon set
  OpenApp open;
  // Empty when the tool opens; otherwise what its tile says instead of opening.
  QString unavailable;
};

const std::vector<AppSpec>& APPS();

}  // namespace home

inline const QString NOT_IN_BUILD_TITLE = QStringLiteral("Not in this build");
inline const QString LOADING_TEXT = QStringLiteral("Loading contract masters and starting the feed…");

// The text of the "Connect a broker first" notice for a tool.
QString connect_first_text(const QString& tool_title);

// Shares a service of the GUI thread with workers: whoever lets go last, it is deleted on the GUI
// thread, through its event loop while that runs; once the loop has ended, at exit by
// `reap_services` on the main thread, which joins its threads.
std::shared_ptr<runtime::WendrelService> gui_owned(runtime::WendrelService* service);
std::shared_ptr<runtime::PintrelService> gui_owned(runtime::PintrelService* service);
// Deletes the services let go after the event loop ended, and deletes still posted; runs at exit
// (and on the main thread only). The number of services deleted.
int reap_services();
// Marks the GUI event loop as ended (the application's aboutToQuit does; tests may too).
void note_event_loop_ended(bool ended);

// Stops the service when the window emits `closed` and logs it; a failing stop is logged too.
// Any tool window with a `closed` signal.
std::function<void()> stop_on_close(std::shared_ptr<runtime::DiscretionaryAppService> service, const QString& name);
QObject* launcher_context();
template <class Window>
void tie_service_to_window(std::shared_ptr<runtime::DiscretionaryAppService> service, Window* window,
                           const QString& name = {}) {
  if (!service || !window) return;
  QObject::connect(window, &Window::closed, launcher_context(), stop_on_close(std::move(service), name));
}

// The options terminal's launch flow (Home tile "Wendrel").
void open_wendrel(const std::shared_ptr<shell::AppContext>& ctx, QWidget* shell_window);
// The scalper's launch flow (Home tile "Pintrel").
void open_pintrel(const std::shared_ptr<shell::AppContext>& ctx, QWidget* shell_window);

// Closes every tool window of that sign-in and stops its services. ask: a window with open legs
// asks first, and No keeps it (the answer is then false and nothing further is closed). A sync
// still running for that sign-in is told to stop its service when it returns.
bool close_tool_windows(const shell::AppContext* ctx, bool ask);

// The terminal's launcher record of one sign-in.
struct WendrelRecord {
  std::weak_ptr<shell::AppContext> ctx;
  const shell::AppContext* key = nullptr;
  QPointer<wendrel::WendrelWindow> window;
  QPointer<wendrel::WendrelPage> page;
  bool loading = false;
  bool abandoned = false;  // signed out while loading: stop the service when the sync returns
  QPointer<kit::ProgressTip> tip;
  shell::WorkerHandle worker;
};
// The record of that sign-in, none when the terminal was never opened under it.
WendrelRecord* wendrel_record(const shell::AppContext* ctx);

// What the launcher builds and calls, replaceable by tests.
struct WendrelLaunchHooks {
  // The sign-in's service, made when the context's map has none.
  std::function<std::shared_ptr<runtime::WendrelService>(const std::shared_ptr<shell::AppContext>&)> make_service;
  // Runs on the worker: the account sync, then the service's start; the keys now registered.
  std::function<std::vector<std::string>(runtime::WendrelService&)> sync_and_start;
  // Called with each window the launcher builds, before it is shown.
  std::function<void(wendrel::WendrelWindow*)> on_window;
};
void set_wendrel_launch_hooks(WendrelLaunchHooks hooks);

// The scalper's launcher record of one sign-in.
struct PintrelRecord {
  std::weak_ptr<shell::AppContext> ctx;
  const shell::AppContext* key = nullptr;
  QPointer<pintrel::PintrelWindow> window;
  QPointer<pintrel::ScalperDashboard> dashboard;
  bool loading = false;
  bool abandoned = false;  // signed out while loading: stop the service when the sync returns
  QPointer<kit::ProgressTip> tip;
  shell::WorkerHandle worker;
};
PintrelRecord* pintrel_record(const shell::AppContext* ctx);

struct PintrelLaunchHooks {
  std::function<std::shared_ptr<runtime::PintrelService>(const std::shared_ptr<shell::AppContext>&)> make_service;
  std::function<std::vector<std::string>(runtime::PintrelService&)> sync_and_start;
  // Called with each window the launcher builds, before its `open`.
  std::function<void(pintrel::PintrelWindow*)> on_window;
  // The longest wait for the first price before the window shows (tests shorten it).
  std::optional<int> prime_wait_ms;
};
void set_pintrel_launch_hooks(PintrelLaunchHooks hooks);

// The self-test's check of the scalper's launcher: its tile opens, its icon and key table load.
void load_pintrel_launcher();
// The self-test's check of the scalper's screens: a paper service over an empty sign-in, its
// ticket and its window are built and torn down. Throws when one cannot be built.
void load_pintrel_screens();

// The self-test's check of the terminal's launcher: its tile opens something, and the terminal's
// key table and tile icon load. Throws when one cannot be loaded.
void load_wendrel_launcher();

}  // namespace velmora::ui
