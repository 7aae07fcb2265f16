#pragma once

// The daily order-count report: per broker account and day, how many orders reached a broker, so
// the platform can see that a static IP is in use. Only counts leave the machine.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::engine {
class Ledger;
}
namespace velmora::platform_api {
struct BrokerAccount;
class DesktopClient;
}  // namespace velmora::platform_api

namespace velmora::shell {

inline constexpr const char* PRODUCT_CODE = "VL";
inline constexpr int DAYS_REPORTED = 2;

struct AppCounts {
  std::int64_t live = 0;
  std::int64_t paper = 0;
};

// One broker account on one day.
struct AccountDay {
  std::string account_key;
  std::string day;  // YYYY-MM-DD
  std::map<std::string, AppCounts> by_app;

  std::int64_t live() const;
  std::int64_t paper() const;
  bool empty() const { return live() == 0 && paper() == 0; }
};

// The day texts to report, today first.
std::vector<std::string> days_to_report(std::optional<std::chrono::year_month_day> today = std::nullopt,
                                        int count = DAYS_REPORTED);
// The non-empty account days of the ledger's counts for these days.
std::vector<AccountDay> collect(engine::Ledger& ledger, const std::vector<std::string>& days);
// Broker and client id of an account key, split at the first ":".
std::pair<std::string, std::string> split_key(std::string_view account_key);
// The report's rows. An address that is not a valid IP address is never sent.
nlohmann::json build_rows(const std::vector<AccountDay>& entries,
                          const std::vector<platform_api::BrokerAccount>& accounts,
                          const std::map<std::string, std::optional<std::string>>& egress,
                          const std::string& fallback_address);
// The platform's product code of an app type.
std::string app_code(std::string_view app_type);

// The machine's own public address, looked up at most once: a failure or a non-address answer
// stays empty for the life of this object. Safe from any thread.
class OwnAddress {
 public:
  using Lookup = std::function<std::string()>;
  // No lookup: the egress check without a tunnel.
  explicit OwnAddress(Lookup lookup = {});
  std::string get();

 private:
  Lookup lookup_;
  std::mutex mutex_;
  std::optional<std::string> address_;
};

struct ReportOutcome {
  int posted = 0;
  std::string rejected;  // the reply's `rejected`, else `unknownClientIds`, as JSON text; empty: none
};

// One run of the report, blocking (a worker thread): counts today and yesterday, builds the rows
// and posts them when there are any. Throws what the post throws.
ReportOutcome run_order_count_report(engine::Ledger& ledger, platform_api::DesktopClient& client,
                                     const std::vector<platform_api::BrokerAccount>& accounts,
                                     const std::map<std::string, std::optional<std::string>>& egress,
                                     OwnAddress& own_address,
                                     std::optional<std::chrono::year_month_day> today = std::nullopt);

}  // namespace velmora::shell
