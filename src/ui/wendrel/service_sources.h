#pragma once

// The analytics and activity reads of one tool service, for the views the terminal hosts. The
// reads run on the views' workers; each source holds the service, so a read still running after
// the view has gone finishes against a live service.

#include "ui/wendrel/analytics_view.h"
#include "ui/wendrel/logs_view.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::runtime {
class DiscretionaryAppService;
}

namespace velmora::ui::wendrel {

// Symbols are offered and filtered by the names the books give contracts: one name stands for every
// broker symbol the same contract goes by.
class ServiceAnalyticsSource : public AnalyticsSource {
 public:
  explicit ServiceAnalyticsSource(std::shared_ptr<runtime::DiscretionaryAppService> service);
  std::optional<std::string> app_type() const override;
  analytics::Summary analytics_summary(const AnalyticsQuery& query) override;
  std::vector<std::string> analytics_symbols() override;

 private:
  void name_contracts(analytics::Summary& summary);
  // The broker symbols a name offered by `analytics_symbols` stands for; the text itself otherwise.
  std::vector<std::string> symbols_named(const std::string& name);

  std::shared_ptr<runtime::DiscretionaryAppService> service_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> named_;  // name -> broker symbols, of the last listing
};

class ServiceActivitySource : public ActivitySource {
 public:
  explicit ServiceActivitySource(std::shared_ptr<runtime::DiscretionaryAppService> service);
  std::vector<base::ActivityRecord> activity_rows(std::optional<std::string> severity) override;

 private:
  std::shared_ptr<runtime::DiscretionaryAppService> service_;
};

}  // namespace velmora::ui::wendrel
