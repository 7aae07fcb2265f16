#include "brokers/broker_session.h"

#include "base/india_day.h"

#include <map>
#include <stdexcept>

namespace velmora::brokers {

using base::LocalTime;

// Broker sessions end at midnight in India, given as this machine's wall time.
LocalTime session_expiry(LocalTime now) { return base::to_local(base::india_day_end(base::from_local(now))); }

LocalTime session_expiry() { return session_expiry(base::local_now()); }

const std::vector<std::string_view>& broker_header_keys(std::string_view broker) {
  static const std::map<std::string_view, std::vector<std::string_view>, std::less<>> table = {
      {"AliceBlue",
       {"X-SAS-Version", "User-Agent", "Authorization", "Content-Type", "ID", "AccessToken", "susertoken", "t", "actid",
        "uid", "source"}},
      {"AngelOne",
       {"Content-type", "X-ClientLocalIP", "X-ClientPublicIP", "X-MACAddress", "Accept", "X-PrivateKey", "X-UserType",
        "X-SourceID", "Authorization", "ID", "x-api-key", "x-client-code", "x-feed-token"}},
      {"Dhan", {"Accept", "Content-Type", "access-token", "dhanClientId", "ID", "AccessToken", "Broker"}},
      {"Zerodha", {"X-Kite-Version", "Authorization", "ID", "API", "AccessToken"}},
      {"Finvasia", {"AccessToken", "Id", "actid", "OAuthToken", "OAuthHeaders", "_base_url"}},
      {"Upstox", {"Authorization", "Api-Version"}},
      {"Kotak", {"Authorization", "Sid", "Auth", "_base_url", "_user_id", "_feed_url"}},
      {"Groww", {"Authorization", "X-API-VERSION"}},
      {"Firstock", {"userId", "jkey"}},
  };
  static const std::vector<std::string_view> none;
  auto it = table.find(broker);
  return it == table.end() ? none : it->second;
}

nlohmann::json json_safe(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) out[key] = json_safe(member);
    return out;
  }
  if (value.is_string() || value.is_number() || value.is_boolean() || value.is_null()) return value;
  return value.dump();
}

BrokerSession BrokerSession::make(std::string broker, std::string client_id, nlohmann::json headers,
                                  LocalTime connected_at) {
  BrokerSession s;
  s.account_key = broker + ":" + client_id;
  s.broker = std::move(broker);
  s.client_id = std::move(client_id);
  s.headers = headers.is_object() ? json_safe(headers) : nlohmann::json::object();
  s.connected_at = connected_at;
  s.expires_at = session_expiry(connected_at);
  return s;
}

nlohmann::json BrokerSession::to_dict() const {
  return {{"account_key", account_key},
          {"broker", broker},
          {"client_id", client_id},
          {"headers", headers},
          {"connected_at", base::format_local_iso(connected_at)},
          {"expires_at", base::format_local_iso(expires_at)},
          {"extra", extra}};
}

BrokerSession BrokerSession::from_dict(const nlohmann::json& record) {
  if (!record.is_object()) throw std::invalid_argument("broker session: not an object");
  auto text = [&](const char* name) -> std::string {
    auto it = record.find(name);
    if (it == record.end() || !it->is_string()) throw std::invalid_argument(std::string("broker session: no ") + name);
    return it->get<std::string>();
  };
  auto time = [&](const char* name) {
    auto parsed = base::parse_local_iso(text(name));
    if (!parsed) throw std::invalid_argument(std::string("broker session: unreadable ") + name);
    return *parsed;
  };
  auto map = [&](const char* name) {
    auto it = record.find(name);
    return it != record.end() && it->is_object() ? *it : nlohmann::json::object();
  };
  BrokerSession s;
  s.account_key = text("account_key");
  s.broker = text("broker");
  s.client_id = text("client_id");
  s.connected_at = time("connected_at");
  s.expires_at = time("expires_at");
  s.headers = map("headers");
  s.extra = map("extra");
  return s;
}

std::string BrokerSession::header(std::string_view key) const {
  auto it = headers.find(key);
  if (it == headers.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string BrokerSession::header_or(std::initializer_list<std::string_view> keys) const {
  for (auto key : keys) {
    std::string value = header(key);
    if (!value.empty()) return value;
  }
  return {};
}

base::HttpHeaders BrokerSession::sendable_headers() const {
  base::HttpHeaders out;
  for (const auto& [key, value] : headers.items()) {
    if (is_local_note(key) || value.is_null() || value.is_object() || value.is_array()) continue;
    out.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
  }
  return out;
}

}  // namespace velmora::brokers
