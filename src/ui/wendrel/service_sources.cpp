#include "ui/wendrel/service_sources.h"

#include "analytics/metrics.h"
#include "runtime/discretionary_app_service.h"

namespace velmora::ui::wendrel {

ServiceAnalyticsSource::ServiceAnalyticsSource(std::shared_ptr<runtime::DiscretionaryAppService> service)
    : service_(std::move(service)) {}

std::optional<std::string> ServiceAnalyticsSource::app_type() const { return service_->app_type(); }

analytics::Summary ServiceAnalyticsSource::analytics_summary(const AnalyticsQuery& query) {
  return service_->analytics_summary(query.start, query.end, query.mode, query.symbol);
}

std::vector<std::string> ServiceAnalyticsSource::analytics_symbols() { return service_->analytics_symbols(); }

ServiceActivitySource::ServiceActivitySource(std::shared_ptr<runtime::DiscretionaryAppService> service)
    : service_(std::move(service)) {}

std::vector<base::ActivityRecord> ServiceActivitySource::activity_rows(std::optional<std::string> severity) {
  return service_->activity_rows(std::move(severity));
}

}  // namespace velmora::ui::wendrel
