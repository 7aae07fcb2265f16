// The main window's background duties beside the platform refresh: the update check and the
// hourly order-count report. Both run on workers, only log their failures and never interrupt
// the user, except that a found update is offered.
#include "ui/main_window.h"

#include "base/app_info.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/state_store.h"
#include "engine/ledger.h"
#include "platform_api/desktop.h"
#include "shell/app_context.h"
#include "shell/order_count.h"
#include "shell/updates.h"
#include "ui/update_dialog.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <vector>

namespace velmora::ui {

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
      [ledger, keys, client = ctx_->client(), accounts = ctx_->accounts(), egress = ctx_->egress(),
       own = own_address_] {
        std::shared_ptr<engine::Ledger> read = ledger;
        if (!read) {
          std::vector<std::string> scope(keys.begin(), keys.end());
          read = std::make_shared<engine::Ledger>(
              base::ledger_path(), [scope] { return std::optional<std::vector<std::string>>(scope); });
        }
        return shell::run_order_count_report(*read, *client, accounts, egress, *own);
      },
      [](shell::ReportOutcome outcome) {
        if (outcome.posted == 0) return;
        VL_INFO("metrics", "metrics: posted {} row(s){}", outcome.posted,
                outcome.rejected.empty() ? std::string() : ", rejected=" + outcome.rejected);
      },
      [](const QString& message) { VL_ERROR("metrics", "metrics: post failed: {}", message.toStdString()); });
}

}  // namespace velmora::ui
