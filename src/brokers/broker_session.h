#pragma once

// The day's session of one broker account: the values its login returned, shared by every tool,
// feed and order adapter of the desktop. A session ends at the next local midnight.

#include "base/http_session.h"
#include "base/iso_time.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace velmora::brokers {

// The next midnight in India after `now`, as this machine's wall time.
base::LocalTime session_expiry(base::LocalTime now);
base::LocalTime session_expiry();

// The header keys each broker's login produces, in the order the login writes them; empty for a
// broker outside the table. Keys beginning with "_" are local notes, never sent.
const std::vector<std::string_view>& broker_header_keys(std::string_view broker);

// True for a key that is a local note ("_base_url", "_user_id", ...), never an HTTP header.
inline bool is_local_note(std::string_view key) { return !key.empty() && key.front() == '_'; }

// Makes a value JSON-safe for storage: text, numbers, booleans and null stay; an object is made safe
// member by member; anything else (an array, say) becomes its text form.
nlohmann::json json_safe(const nlohmann::json& value);

struct BrokerSession {
  std::string account_key;
  std::string broker;
  std::string client_id;
  nlohmann::json headers = nlohmann::json::object();
  base::LocalTime connected_at{};
  base::LocalTime expires_at{};
  nlohmann::json extra = nlohmann::json::object();

  // A session for a login that succeeded at `connected_at` (now by default), valid to the next midnight.
  static BrokerSession make(std::string broker, std::string client_id, nlohmann::json headers,
                            base::LocalTime connected_at = base::local_now());

  bool is_valid(base::LocalTime now) const { return now < expires_at; }
  bool is_valid() const { return is_valid(base::local_now()); }

  // The stored form (see the secret store's sessions section).
  nlohmann::json to_dict() const;
  // Throws std::invalid_argument for a record missing one of the five required members or with an
  // unreadable time.
  static BrokerSession from_dict(const nlohmann::json& record);

  // A header's value as text ("" when absent or null); numbers and flags in their JSON text.
  std::string header(std::string_view key) const;
  // The first of `keys` with a non-empty value, as text ("" when none has one).
  std::string header_or(std::initializer_list<std::string_view> keys) const;
  // Every header that may go to a broker as an HTTP header: local notes, nulls and nested values
  // left out.
  base::HttpHeaders sendable_headers() const;
};

}  // namespace velmora::brokers
