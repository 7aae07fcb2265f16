/*
 * Reduces a session's JSON header map to the entries that can travel as HTTP headers.
 */
#include "legacy/brokerapi/session_headers.h"

#include "brokers/broker_session.h"

namespace velmora::legacy::brokerapi {

base::HttpHeaders request_headers(const nlohmann::json& headers) {
  base::HttpHeaders out;
  if (!headers.is_object()) return out;
  for (const auto& [key, value] : headers.items()) {
    if (brokers::is_local_note(key) || value.is_null() || value.is_object() || value.is_array()) continue;
    // Strings go without the quotes dump would add; numbers and booleans go as their JSON text.
    out.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
  }
  return out;
}

}  // namespace velmora::legacy::brokerapi
