#pragma once

// The shell's Analytics page: the analytics view over every tool's closed trades in the one ledger
// file, only the signed-in user's accounts. The source is read on the view's worker; it rolls both
// tools up first, which is the one write this page makes.

#include "engine/clock.h"
#include "ui/page.h"
#include "ui/wendrel/analytics_view.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::engine {
class Ledger;
}
namespace velmora::analytics {
class AnalyticsStore;
}

namespace velmora::ui {

// The tools the shell's summary rolls up, in this order.
extern const std::vector<std::string> SHELL_ANALYTICS_APPS;

class ShellAnalyticsSource : public wendrel::AnalyticsSource {
 public:
  using LedgerPath = std::function<std::filesystem::path()>;
  // GUI thread: the signed-in user's account keys.
  using AccountKeys = std::function<std::vector<std::string>()>;

  // ledger_path is asked on the first read (on a worker); the ledger opens then, never on the GUI thread.
  ShellAnalyticsSource(LedgerPath ledger_path, AccountKeys account_keys, engine::Clock clock = {});
  ~ShellAnalyticsSource() override;

  std::optional<std::string> app_type() const override { return std::nullopt; }
  // Copies the account keys the next reads are scoped by (none until this first runs: no rows).
  void before_read() override;
  analytics::Summary analytics_summary(const wendrel::AnalyticsQuery& query) override;
  std::vector<std::string> analytics_symbols() override;

 private:
  analytics::AnalyticsStore& store();
  std::vector<std::string> keys() const;

  LedgerPath ledger_path_;
  AccountKeys account_keys_;
  engine::Clock clock_;
  mutable std::mutex keys_mutex_;
  std::vector<std::string> keys_;
  std::mutex open_mutex_;
  std::unique_ptr<engine::Ledger> ledger_;
  std::unique_ptr<analytics::AnalyticsStore> store_;
};

class AnalyticsPage : public Page {
  Q_OBJECT
 public:
  explicit AnalyticsPage(shell::AppContext* ctx, QWidget* parent = nullptr, engine::Clock clock = {},
                         ShellAnalyticsSource::LedgerPath ledger_path = {});

  void on_show();
  void shutdown();

  std::shared_ptr<ShellAnalyticsSource> source;
  wendrel::AnalyticsView* analytics = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
};

}  // namespace velmora::ui
