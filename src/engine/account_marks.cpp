/*
 * Keeps what the tools know about reading accounts as rows in the ledger's key-value store, so
 * nothing is held in memory here. Failure marks are keyed by tool and account, the read stamp by
 * account alone, and the alive stamp by tool alone. Lists are rebuilt by scanning a prefix.
 */
#include "engine/account_marks.h"

#include "engine/json.h"
#include "engine/ledger.h"

#include <map>

namespace velmora::engine {

namespace {

// Rows are found again by these texts, so changing one strands the rows already stored under it.
constexpr const char* PREFIX = "positions_unreadable|";
constexpr const char* READ_PREFIX = "positions_read|";
constexpr const char* ALIVE_PREFIX = "tool_alive|";

std::string key_of(const std::string& app_type, const std::string& account_key) {
  return PREFIX + app_type + "|" + account_key;
}

}  // namespace

bool mark_positions_unreadable(Ledger& ledger, const std::string& app_type, const std::string& account_key,
                               const std::string& since, const std::string& error) {
  const std::string key = key_of(app_type, account_key);
  const Json old = ledger.get_kv(key);
  std::string first = since;
  // A repeated failure refreshes the error but keeps the start of the run; an old row without a
  // start takes the new one.
  if (old.is_object() && !json_text(old.value("since", Json())).empty()) first = json_text(old.value("since", Json()));
  ledger.set_kv(key, Json{{"account", account_key}, {"app", app_type}, {"since", first}, {"error", error}});
  return !old.is_object();
}

void clear_positions_unreadable(Ledger& ledger, const std::string& app_type, const std::string& account_key) {
  ledger.erase_kv(key_of(app_type, account_key));
}

bool clear_positions_unreadable_everywhere(Ledger& ledger, const std::string& account_key) {
  bool stood = false;
  // The account is matched by the stored field, which spares taking the key apart.
  for (const auto& [k, v] : ledger.kv_with_prefix(PREFIX))
    if (v.is_object() && json_text(v.value("account", Json())) == account_key) {
      ledger.erase_kv(k);
      stood = true;
    }
  return stood;
}

std::optional<std::int64_t> positions_read_stamp(Ledger& ledger, const std::string& account_key) {
  const Json v = ledger.get_kv(READ_PREFIX + account_key);
  // A row that is absent or not a number means no stamp, which differs from a stamp of 0.
  if (!v.is_number()) return std::nullopt;
  return static_cast<std::int64_t>(json_number(v, 0.0));
}

void stamp_positions_read(Ledger& ledger, const std::string& account_key, std::int64_t epoch_ms) {
  ledger.set_kv(READ_PREFIX + account_key, Json(epoch_ms));
}

void mark_tool_alive(Ledger& ledger, const std::string& app_type, std::int64_t epoch_ms) {
  ledger.set_kv(ALIVE_PREFIX + app_type, Json(epoch_ms));
}

std::map<std::string, std::int64_t> tools_alive(Ledger& ledger) {
  std::map<std::string, std::int64_t> out;
  const std::string prefix = ALIVE_PREFIX;
  for (const auto& [k, v] : ledger.kv_with_prefix(prefix))
    if (v.is_number()) out[k.substr(prefix.size())] = static_cast<std::int64_t>(json_number(v, 0.0));
  return out;
}

std::vector<UnreadablePositions> unreadable_positions(Ledger& ledger) {
  std::map<std::string, UnreadablePositions> by_account;
  for (const auto& [k, v] : ledger.kv_with_prefix(PREFIX)) {
    if (!v.is_object()) continue;
    UnreadablePositions u{json_text(v.value("account", Json())), json_text(v.value("app", Json())),
                          json_text(v.value("since", Json())), json_text(v.value("error", Json()))};
    if (u.account_key.empty()) continue;
    auto [it, fresh] = by_account.emplace(u.account_key, u);
    // Times are compared as text, so they must be written in a form that sorts by time. On a tie
    // the first row stays.
    if (!fresh && u.since < it->second.since) it->second = u;
  }
  std::vector<UnreadablePositions> out;
  for (auto& [_, u] : by_account) out.push_back(std::move(u));
  return out;
}

}  // namespace velmora::engine
