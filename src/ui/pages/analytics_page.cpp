#include "ui/pages/analytics_page.h"

#include "analytics/metrics.h"
#include "analytics/store.h"
#include "base/log.h"
#include "base/paths.h"
#include "engine/ledger.h"
#include "engine/model.h"
#include "shell/app_context.h"

#include <QVBoxLayout>

namespace velmora::ui {

const std::vector<std::string> SHELL_ANALYTICS_APPS{"wendrel", "pintrel"};

namespace {

constexpr auto ANALYTICS_BLURB =
    "P&L, win rate, equity curve and trade history across every tool, computed from your own machine's trade "
    "ledger. Nothing here is sent anywhere: the platform only ever receives daily order counts.";

}  // namespace

ShellAnalyticsSource::ShellAnalyticsSource(LedgerPath ledger_path, AccountKeys account_keys, engine::Clock clock)
    : ledger_path_(std::move(ledger_path)), account_keys_(std::move(account_keys)), clock_(std::move(clock)) {}

ShellAnalyticsSource::~ShellAnalyticsSource() = default;

void ShellAnalyticsSource::before_read() {
  std::vector<std::string> fresh = account_keys_ ? account_keys_() : std::vector<std::string>{};
  std::lock_guard guard(keys_mutex_);
  keys_ = std::move(fresh);
}

std::vector<std::string> ShellAnalyticsSource::keys() const {
  std::lock_guard guard(keys_mutex_);
  return keys_;
}

analytics::AnalyticsStore& ShellAnalyticsSource::store() {
  std::lock_guard guard(open_mutex_);
  if (!store_) {
    auto ledger = std::make_unique<engine::Ledger>(
        ledger_path_(), [this] { return std::optional<std::vector<std::string>>(keys()); }, clock_);
    ledger->set_bad_row_handler([](const std::string& id, const std::string& error) {
      VL_WARN("ui", "analytics: skipped ledger row {}: {}", id, error);
    });
    store_ = std::make_unique<analytics::AnalyticsStore>(*ledger);
    ledger_ = std::move(ledger);
  }
  return *store_;
}

analytics::Summary ShellAnalyticsSource::analytics_summary(const wendrel::AnalyticsQuery& query) {
  analytics::StatFilter filter;
  filter.app_type = query.app_type;
  filter.mode = query.mode;
  filter.symbol = query.symbol;
  const std::string today = engine::iso_local_date(engine::clock_now(clock_));
  return analytics::build_summary(store(), SHELL_ANALYTICS_APPS, query.start, query.end, filter, today);
}

std::vector<std::string> ShellAnalyticsSource::analytics_symbols() { return store().symbols(std::nullopt); }

AnalyticsPage::AnalyticsPage(shell::AppContext* ctx, QWidget* parent, engine::Clock clock,
                             ShellAnalyticsSource::LedgerPath ledger_path)
    : Page(ctx, QStringLiteral("analytics"), QStringLiteral("Analytics"), QString::fromUtf8(ANALYTICS_BLURB), parent) {
  if (!ledger_path) ledger_path = [] { return base::ledger_path(); };
  // Only the GUI thread asks the context, just before each read.
  source = std::make_shared<ShellAnalyticsSource>(
      std::move(ledger_path),
      [ctx] {
        std::vector<std::string> keys;
        if (ctx) {
          const auto set = ctx->account_keys();
          keys.assign(set.begin(), set.end());
        }
        return keys;
      },
      clock);
  analytics = new wendrel::AnalyticsView(source, view(), std::move(clock));
  analytics->setObjectName(QStringLiteral("analytics_view"));
  body()->addWidget(analytics, 1);
}

void AnalyticsPage::on_show() { analytics->on_show(); }

void AnalyticsPage::shutdown() { analytics->shutdown(); }

void AnalyticsPage::showEvent(QShowEvent* event) {
  Page::showEvent(event);
  on_show();
}

}  // namespace velmora::ui
