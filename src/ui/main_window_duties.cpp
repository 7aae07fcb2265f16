// The main window's background duties beside the platform refresh: the update check, the hourly
// order-count report and Home's read of the position differences. They run on workers, only log
// their failures and never interrupt the user, except that a found update is offered.
#include "ui/main_window.h"

#include "base/app_info.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/state_store.h"
#include "engine/ledger.h"
#include "platform_api/desktop.h"
#include "runtime/position_differences.h"
#include "shell/app_context.h"
#include "shell/order_count.h"
#include "shell/updates.h"
#include "ui/page.h"
#include "ui/screen.h"
#include "ui/update_dialog.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

namespace velmora::ui {

namespace {

// The ledger file the tools write, read over the sign-in's accounts only.
std::shared_ptr<engine::Ledger> open_ledger(const std::filesystem::path& path, const std::set<std::string>& keys) {
  std::vector<std::string> scope(keys.begin(), keys.end());
  return std::make_shared<engine::Ledger>(path, [scope] { return std::optional<std::vector<std::string>>(scope); });
}

// The legs whose position differs in the ledger the shell reads (`ledger`, else the file at `path`);
// none before any tool has written a ledger. A local read: it calls no broker.
std::vector<engine::Trade> differences_in(std::shared_ptr<engine::Ledger> ledger, const std::filesystem::path& path,
                                          const std::set<std::string>& keys) {
  if (!ledger) {
    std::error_code absent;
    if (!std::filesystem::exists(path, absent)) return {};
    ledger = open_ledger(path, keys);
  }
  return runtime::position_differences(*ledger);
}

}  // namespace

void MainWindow::set_own_address_lookup(std::function<std::string()> lookup) {
  own_address_ = std::make_shared<shell::OwnAddress>(std::move(lookup));
}

void MainWindow::check_for_update() {
  if (!ctx_ || update_dialog_ || keeper_.restarting || shell::alive(update_worker_)) return;
  const platform_api::DesktopRelease release = ctx_->login().release;
  const nlohmann::json folder = ctx_->state().get("update_folder", "");
  const std::string configured = folder.is_string() ? folder.get<std::string>() : std::string();
  update_worker_ = shell::run_in_thread(
      this, [release, configured] { return shell::find_update(APP_VERSION, release, configured); },
      [this](std::optional<shell::Update> update) {
        if (update) offer_update(*update);
      },
      [](const QString& message) { VL_ERROR("update", "update check failed: {}", message.toStdString()); });
}

void MainWindow::offer_update(const shell::Update& update) {
  // "Remind me later" silences a version for the life of this window.
  if (update_dialog_ || keeper_.restarting || update.version == offered_version_) return;
  offered_version_ = update.version;
  VL_INFO("update", "update available: {}", update.describe());
  FitsItsWindow* dialog = make_update_dialog_ ? make_update_dialog_(update, this) : new UpdateDialog(update, this);
  update_dialog_ = dialog;
  raise();
  const QPointer<MainWindow> self(this);
  dialog->exec();
  if (!self) return;
  dialog->deleteLater();
  update_dialog_.clear();
}

void MainWindow::report_metrics() {
  if (!ctx_ || shell::alive(metrics_worker_)) return;
  // An injected source (a tool's open ledger) is asked here; otherwise the worker opens the ledger
  // file the tools write, so the report runs whether or not a tool has been opened.
  std::shared_ptr<engine::Ledger> ledger = ledger_source_ ? ledger_source_() : nullptr;
  if (ledger_source_ && !ledger) return;
  const std::set<std::string> keys = ctx_->account_keys();
  metrics_worker_ = shell::run_in_thread(
      this,
      [ledger, keys, path = base::ledger_path(), client = ctx_->client(), accounts = ctx_->accounts(),
       egress = ctx_->egress(), own = own_address_] {
        const std::shared_ptr<engine::Ledger> read = ledger ? ledger : open_ledger(path, keys);
        return shell::run_order_count_report(*read, *client, accounts, egress, *own);
      },
      [](shell::ReportOutcome outcome) {
        if (outcome.posted == 0) return;
        VL_INFO("metrics", "metrics: posted {} row(s){}", outcome.posted,
                outcome.rejected.empty() ? std::string() : ", rejected=" + outcome.rejected);
      },
      [](const QString& message) { VL_ERROR("metrics", "metrics: post failed: {}", message.toStdString()); });
}

shell::DifferencesWatch::Read MainWindow::differences_read() {
  if (!ctx_ || !isVisible() || current_key() != QLatin1String("launcher")) return {};
  std::shared_ptr<engine::Ledger> ledger = ledger_source_ ? ledger_source_() : nullptr;
  if (ledger_source_ && !ledger) return {};
  // The path is read here: the worker may outlive the data folder this window was made over.
  return [ledger, path = base::ledger_path(), keys = ctx_->account_keys()] { return differences_in(ledger, path, keys); };
}

void MainWindow::show_differences(const std::vector<engine::Trade>& legs) {
  if (launcher_ && launcher_->metaObject()->indexOfMethod("show_differences(QStringList)") >= 0)
    QMetaObject::invokeMethod(launcher_, "show_differences", Qt::DirectConnection,
                              Q_ARG(QStringList, difference_lines(legs)));
}

QStringList MainWindow::standing_differences() {
  if (!ctx_) return {};
  std::shared_ptr<engine::Ledger> ledger = ledger_source_ ? ledger_source_() : nullptr;
  if (ledger_source_ && !ledger) return {};
  try {
    return difference_lines(differences_in(ledger, base::ledger_path(), ctx_->account_keys()));
  } catch (const std::exception& e) {
    // The ledger cannot be opened: the close goes on as it would without a difference (logged).
    VL_WARN("app", "reading the position differences failed: {}", e.what());
    return {};
  }
}

}  // namespace velmora::ui
