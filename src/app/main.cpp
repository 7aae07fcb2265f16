// The velmora program: the self-test, or the start-up prelude followed by the start-up flow.
#include "base/app_info.h"
#include "base/config.h"
#include "base/installation.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/program_lock.h"
#include "shell/folder_refusal.h"
#include "base/selftest.h"
#include "brokers/connect.h"
#include "brokers/connect_selftest.h"
#include "brokers/dhan/dhan_selftest.h"
#include "brokers/web/web_selftest.h"
#include "legacy/brokerapi/browser_brokers_selftest.h"
#include "legacy/brokerapi/logins.h"
#include "marketdata/selftest_loader.h"
#include "platform/crash_handler.h"
#include "platform_api/desktop.h"
#include "shell/application.h"
#include "shell/signal_bus.h"
#include "shell/updates.h"
#include "shell/workers.h"
#include "ui/main_window.h"
#include "ui/pages/book_pages.h"
#include "ui/pages/brokers_page.h"
#include "ui/pages/help_page.h"
#include "ui/pages/launcher_page.h"
#include "ui/pages/settings_page.h"
#include "ui/startup.h"
#include "ui/tool_launcher.h"
#include "ui/theme.h"

#include <QCoreApplication>
#include <QEvent>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace velmora;

bool has_argument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], wanted) == 0) return true;
  }
  return false;
}

// Each layer adds its self-test loaders here as its components land.
void register_selftest_loaders(base::SelftestRegistry& registry) {
  brokers::register_connect_selftest(registry);
  brokers::dhan::register_dhan_selftest(registry);
  brokers::web::register_web_selftest(registry);
  legacy::brokerapi::register_browser_brokers_selftest(registry);
  marketdata::register_selftest(registry);
  registry.add("shell ui", ui::load_shell_ui);
  registry.add("update + restart", shell::load_updates);
  registry.add("wendrel", ui::load_wendrel_launcher);
  registry.add("pintrel", ui::load_pintrel_launcher);
  registry.add("pintrel screens", ui::load_pintrel_screens);
}

int selftest(int argc, char** argv) {
  fs::current_path(base::data_dir());
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // no window
  auto& registry = base::selftest_registry();
  register_selftest_loaders(registry);
  int failures = 0;
  {
    shell::Application app(argc, argv);
    std::cout << base::selftest_header() << std::endl;
    failures = registry.run(std::cout);
    // The screens loaded above may have calls still out (Pintrel's platform poll): each ends and is
    // joined before the application goes, and what the ended calls posted back is handled here,
    // while the application still runs events, rather than freed unread with it.
    shell::wait_for_calls();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    shell::wait_for_calls();  // whatever those deliveries started
  }
  std::cout << base::selftest_verdict(failures) << std::endl;
  return failures == 0 ? 0 : 1;
}

// The data folder's lock, held until the process ends. Made before any logger, so it is released
// after their last lines.
std::optional<base::ProgramLock>& folder_lock() {
  static std::optional<base::ProgramLock> held;
  return held;
}

// Steps before the Qt application exists: working directory, app log, log pruning, crash log.
void prelude() {
  fs::current_path(base::data_dir());
  base::get_logger("app");
  auto removed = base::prune_logs(base::LOG_KEEP_DAYS);
  if (!removed.empty()) {
    VL_INFO("app", "logs: kept the last {} days, removed {} older folder(s)", base::LOG_KEEP_DAYS, removed.size());
  }
  fs::path crash_log = base::logs_dir() / "crash.log";
  if (!platform::install_crash_handler(crash_log.string())) {
    VL_WARN("app", "cannot open {}; crashes will leave no stacks", crash_log.string());
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)folder_lock();
  // The older module's Angel One and Alice Blue logins join Connect's dispatch.
  legacy::brokerapi::register_logins();
  try {
    if (has_argument(argc, argv, "--selftest")) return selftest(argc, argv);
    // Before anything is written there: a copy closing (or restarting for a new day) is waited for.
    folder_lock().emplace(base::lock_program_folder(base::data_dir(), APP_NAME));
    prelude();
  } catch (const base::FolderInUse& e) {
    shell::tell_folder_in_use(argc, argv, APP_NAME, e.what());
    return 1;
  } catch (const std::exception& e) {
    // Without a writable data folder there is nowhere to log, keep secrets or record trades.
    std::fprintf(stderr, "%s cannot use its data folder: %s\n", APP_NAME, e.what());
    return 1;
  }
  shell::Application app(argc, argv);  // exceptions escaping event handlers are logged there
  brokers::warn_if_broker_sandbox();

  ui::theme::apply_theme(ui::theme::SHELL_MODE);
  auto client = platform_api::make_client(base::installation_id(), base::device_name());
  // Called on whichever thread found the session gone; the bus queues it to the GUI thread.
  client->set_on_session_lost(
      [](const std::string& message) { Q_EMIT shell::signal_bus().session_expired(QString::fromStdString(message)); });
  VL_INFO("app", "installation {} on {}", base::installation_id(), base::device_name());

  ui::BrokersPage::register_page();  // the main window makes its pages through the registry
  ui::SettingsPage::register_page();
  ui::HelpPage::register_page();
  ui::LauncherPage::register_page();
  ui::register_book_pages();
  ui::Startup startup(client);
  startup.connect_bus();
  startup.resume_or_login();
  const int code = app.exec();
  // No background thread may outlive main: they use sessions and loggers static destruction ends.
  // The screens' calls still running (a level being set, a bootstrap) end first: they write to the
  // ledger, the diary and the sessions.
  shell::wait_for_calls();
  brokers::background_threads().stop_and_join();
  return code;
}
