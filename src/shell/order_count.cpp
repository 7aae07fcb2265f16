#include "shell/order_count.h"

#include "base/egress.h"
#include "base/india_day.h"
#include "base/log.h"
#include "base/text.h"
#include "brokers/connect.h"
#include "engine/ledger.h"
#include "platform_api/desktop.h"
#include "platform_api/models.h"

#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <tuple>
#include <typeinfo>

namespace velmora::shell {
namespace {

using json = nlohmann::json;

std::string short_type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

std::string usable_address(const std::optional<std::string>& address) {
  if (!address) return {};
  std::string a = base::trim(*address);
  return base::egress::is_ip_address(a) ? a : std::string();
}

}  // namespace

std::int64_t AccountDay::live() const {
  std::int64_t n = 0;
  for (const auto& [app, c] : by_app) n += c.live;
  return n;
}

std::int64_t AccountDay::paper() const {
  std::int64_t n = 0;
  for (const auto& [app, c] : by_app) n += c.paper;
  return n;
}

std::vector<std::string> days_to_report(std::optional<std::chrono::year_month_day> today, int count) {
  const std::chrono::sys_days first{today ? *today : base::india_today()};
  std::vector<std::string> days;
  for (int i = 0; i < count; ++i)
    days.push_back(base::day_text(std::chrono::year_month_day{first - std::chrono::days{i}}));
  return days;
}

std::vector<AccountDay> collect(engine::Ledger& ledger, const std::vector<std::string>& days) {
  std::map<std::pair<std::string, std::string>, AccountDay> groups;
  for (const auto& row : ledger.daily_order_counts(days)) {
    AccountDay& entry = groups[{row.account_key, row.day}];
    entry.account_key = row.account_key;
    entry.day = row.day;
    AppCounts& counts = entry.by_app[row.app_type];
    (row.mode == "live" ? counts.live : counts.paper) += row.count;
  }
  std::vector<AccountDay> out;
  for (auto& [key, entry] : groups) {
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

std::pair<std::string, std::string> split_key(std::string_view account_key) {
  const auto colon = account_key.find(':');
  if (colon == std::string_view::npos) return {std::string(account_key), std::string()};
  return {std::string(account_key.substr(0, colon)), std::string(account_key.substr(colon + 1))};
}

json build_rows(const std::vector<AccountDay>& entries, const std::vector<platform_api::BrokerAccount>& accounts,
                const std::map<std::string, std::optional<std::string>>& egress, const std::string& fallback_address) {
  std::map<std::string, const platform_api::BrokerAccount*> by_key;
  for (const auto& a : accounts) by_key.emplace(a.key(), &a);

  std::vector<const AccountDay*> ordered;
  for (const auto& e : entries) ordered.push_back(&e);
  std::stable_sort(ordered.begin(), ordered.end(), [](const AccountDay* a, const AccountDay* b) {
    return std::tie(a->day, a->account_key) < std::tie(b->day, b->account_key);
  });

  json rows = json::array();
  for (const AccountDay* e : ordered) {
    const auto found = by_key.find(e->account_key);
    if (found == by_key.end()) {
      VL_INFO("metrics", "metrics: no platform account for {}, not reporting it", e->account_key);
      continue;
    }
    const platform_api::BrokerAccount& account = *found->second;
    json row = {{"clientId", account.client_id.empty() ? split_key(e->account_key).second : account.client_id},
                {"brokerType", account.broker_type},
                {"date", e->day},
                {"ordersPlaced", e->live()}};
    std::string address;
    if (const auto it = egress.find(e->account_key); it != egress.end()) address = usable_address(it->second);
    if (address.empty()) address = usable_address(fallback_address);
    if (!address.empty()) row["staticIp"] = address;
    json breakdown = json::array();
    for (const auto& [app, counts] : e->by_app) {  // std::map: app types in sorted order
      if (counts.live == 0 && counts.paper == 0) continue;
      breakdown.push_back({{"productCode", app_code(app)}, {"live", counts.live}, {"paper", counts.paper}});
    }
    row["breakdown"] = std::move(breakdown);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string app_code(std::string_view app_type) {
  static const std::map<std::string, std::string, std::less<>> CODES = {{"wendrel", "WN"},  {"wendrel_desktop", "WN"},
                                                                        {"pintrel", "PN"},  {"pintrel_desktop", "PN"},
                                                                        {"gorsith", "GSH"}, {"gorsith_desktop", "GSH"}};
  const std::string trimmed = base::trim(app_type);
  if (trimmed.empty()) return "?";
  if (const auto it = CODES.find(trimmed); it != CODES.end()) return it->second;
  constexpr std::string_view SUFFIX = "_desktop";
  if (trimmed.size() > SUFFIX.size() && trimmed.ends_with(SUFFIX)) {
    if (const auto it = CODES.find(trimmed.substr(0, trimmed.size() - SUFFIX.size())); it != CODES.end()) {
      return it->second;
    }
  }
  return trimmed;
}

OwnAddress::OwnAddress(Lookup lookup) : lookup_(std::move(lookup)) {
  if (!lookup_) {
    lookup_ = [] {
      // A run against the broker sandbox reaches no outside host, the address echo included.
      base::egress::EgressEnv env;
      if (auto sandbox = brokers::broker_sandbox()) env.urls = base::egress::sandbox_echo_urls(*sandbox);
      return base::egress::observed_egress(nullptr, {}, base::egress::EGRESS_TIMEOUT_S, env);
    };
  }
}

std::string OwnAddress::get() {
  std::lock_guard lock(mutex_);
  if (address_) return *address_;
  try {
    address_ = usable_address(lookup_());
  } catch (const std::exception& e) {
    VL_INFO("metrics", "metrics: own egress unavailable ({}); sending rows without it", short_type_name(typeid(e)));
    address_ = std::string();
  }
  return *address_;
}

ReportOutcome run_order_count_report(engine::Ledger& ledger, platform_api::DesktopClient& client,
                                     const std::vector<platform_api::BrokerAccount>& accounts,
                                     const std::map<std::string, std::optional<std::string>>& egress,
                                     OwnAddress& own_address, std::optional<std::chrono::year_month_day> today) {
  const auto entries = collect(ledger, days_to_report(today));
  ReportOutcome outcome;
  if (entries.empty()) return outcome;
  const json rows = build_rows(entries, accounts, egress, own_address.get());
  if (rows.empty()) return outcome;
  const json reply = client.post_metrics(PRODUCT_CODE, rows);
  outcome.posted = static_cast<int>(rows.size());
  for (const char* key : {"rejected", "unknownClientIds"}) {
    if (const auto it = reply.find(key); it != reply.end() && it->is_array() && !it->empty()) {
      outcome.rejected = it->dump();
      break;
    }
  }
  return outcome;
}

}  // namespace velmora::shell
