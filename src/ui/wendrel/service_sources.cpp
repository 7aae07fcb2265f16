#include "ui/wendrel/service_sources.h"

#include "analytics/metrics.h"
#include "engine/ledger.h"
#include "runtime/discretionary_app_service.h"
#include "ui/screen.h"

#include <map>

namespace velmora::ui::wendrel {

ServiceAnalyticsSource::ServiceAnalyticsSource(std::shared_ptr<runtime::DiscretionaryAppService> service)
    : service_(std::move(service)) {}

std::optional<std::string> ServiceAnalyticsSource::app_type() const { return service_->app_type(); }

analytics::Summary ServiceAnalyticsSource::analytics_summary(const AnalyticsQuery& query) {
  analytics::Summary summary = service_->analytics_summary(query.start, query.end, query.mode, query.symbol);
  name_contracts(summary);
  return summary;
}

void ServiceAnalyticsSource::name_contracts(analytics::Summary& summary) {
  // Trading symbols become the names the books give the same contracts, one ledger read per symbol.
  std::map<std::string, std::string> names;
  for (const auto& t : summary.trades) {
    if (t.trade_id.empty() || names.count(t.symbol)) continue;
    if (const auto leg = service_->ledger().get_trade(t.trade_id)) names[t.symbol] = display_symbol(*leg).toStdString();
  }
  for (auto& t : summary.trades)
    if (auto it = names.find(t.symbol); it != names.end()) t.symbol = it->second;
  for (auto& row : summary.by_symbol)
    if (auto it = names.find(row.key); it != names.end()) row.key = it->second;
}

std::vector<std::string> ServiceAnalyticsSource::analytics_symbols() { return service_->analytics_symbols(); }

ServiceActivitySource::ServiceActivitySource(std::shared_ptr<runtime::DiscretionaryAppService> service)
    : service_(std::move(service)) {}

std::vector<base::ActivityRecord> ServiceActivitySource::activity_rows(std::optional<std::string> severity) {
  return service_->activity_rows(std::move(severity));
}

}  // namespace velmora::ui::wendrel
