#include "engine/account_marks.h"

#include "engine/json.h"
#include "engine/ledger.h"

#include <map>

namespace velmora::engine {

namespace {

constexpr const char* PREFIX = "positions_unreadable|";

std::string key_of(const std::string& app_type, const std::string& account_key) {
  return PREFIX + app_type + "|" + account_key;
}

}  // namespace

void mark_positions_unreadable(Ledger& ledger, const std::string& app_type, const std::string& account_key,
                               const std::string& since, const std::string& error) {
  const std::string key = key_of(app_type, account_key);
  const Json old = ledger.get_kv(key);
  std::string first = since;
  if (old.is_object() && !json_text(old.value("since", Json())).empty()) first = json_text(old.value("since", Json()));
  ledger.set_kv(key, Json{{"account", account_key}, {"app", app_type}, {"since", first}, {"error", error}});
}

void clear_positions_unreadable(Ledger& ledger, const std::string& app_type, const std::string& account_key) {
  ledger.erase_kv(key_of(app_type, account_key));
}

std::vector<UnreadablePositions> unreadable_positions(Ledger& ledger) {
  std::map<std::string, UnreadablePositions> by_account;
  for (const auto& [k, v] : ledger.kv_with_prefix(PREFIX)) {
    if (!v.is_object()) continue;
    UnreadablePositions u{json_text(v.value("account", Json())), json_text(v.value("app", Json())),
                          json_text(v.value("since", Json())), json_text(v.value("error", Json()))};
    if (u.account_key.empty()) continue;
    auto [it, fresh] = by_account.emplace(u.account_key, u);
    if (!fresh && u.since < it->second.since) it->second = u;
  }
  std::vector<UnreadablePositions> out;
  for (auto& [_, u] : by_account) out.push_back(std::move(u));
  return out;
}

}  // namespace velmora::engine
