#pragma once

// The analytics and activity reads of one tool service, for the views the terminal hosts. The
// reads run on the views' workers; each source holds the service, so a read still running after
// the view has gone finishes against a live service.

#include "ui/wendrel/analytics_view.h"
#include "ui/wendrel/logs_view.h"

#include <memory>

namespace velmora::runtime {
class DiscretionaryAppService;
}

namespace velmora::ui::wendrel {

class ServiceAnalyticsSource : public AnalyticsSource {
 public:
  explicit ServiceAnalyticsSource(std::shared_ptr<runtime::DiscretionaryAppService> service);
  std::optional<std::string> app_type() const override;
  analytics::Summary analytics_summary(const AnalyticsQuery& query) override;
  std::vector<std::string> analytics_symbols() override;

 private:
  void name_contracts(analytics::Summary& summary);

  std::shared_ptr<runtime::DiscretionaryAppService> service_;
};

class ServiceActivitySource : public ActivitySource {
 public:
  explicit ServiceActivitySource(std::shared_ptr<runtime::DiscretionaryAppService> service);
  std::vector<base::ActivityRecord> activity_rows(std::optional<std::string> severity) override;

 private:
  std::shared_ptr<runtime::DiscretionaryAppService> service_;
};

}  // namespace velmora::ui::wendrel
