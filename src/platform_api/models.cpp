#include "platform_api/models.h"
#include "base/text.h"

#include "base/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <ostream>

namespace velmora::platform_api {
namespace {

using base::lower;
using base::percent_encode;
using base::trim;

using nlohmann::json;

const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Absent or null reads as ""; numbers keep their JSON text (ids often come as numbers).
std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump();
}

std::string text(const json& object, const char* name) {
  const json* v = member(object, name);
  return v ? text_of(*v) : std::string();
}

bool flag_of(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) {
    std::string s = lower(trim(value.get<std::string>()));
    return s == "true" || s == "1" || s == "yes";
  }
  return false;
}

bool flag(const json& object, const char* name, bool absent = false) {
  const json* v = member(object, name);
  return v && !v->is_null() ? flag_of(*v) : absent;
}

// null, false, 0, "", {} and [] are "not there" for the release block and the download address.
bool truthy(const json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string() || v->is_object() || v->is_array()) return !v->empty();
  return true;
}

std::optional<long long> whole_number(const json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (v->is_string()) {
    std::string s = trim(v->get<std::string>());
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

}  // namespace

std::string ProxyCredential::host_for_addresses() const {
  std::string h = trim(host);
  if (h.find(':') != std::string::npos && (h.empty() || h.front() != '[')) return "[" + h + "]";
  return h;
}

std::string ProxyCredential::url() const {
  return "http://" + percent_encode(username) + ":" + percent_encode(password) + "@" + host_for_addresses() + ":" +
         std::to_string(port);
}

std::string ProxyCredential::endpoint() const { return host_for_addresses() + ":" + std::to_string(port); }

bool ProxyCredential::stale(base::UtcTime now) const { return expires_at && now >= expires_at->utc; }

std::string to_string(const ProxyCredential& c) {
  return "ProxyCredential(host=" + c.host + ", port=" + std::to_string(c.port) + ", username=" + c.username +
         ", password=<redacted>)";
}

std::ostream& operator<<(std::ostream& out, const ProxyCredential& c) { return out << to_string(c); }

const BrokerAccount* LoginResult::account(std::string_view platform_id) const {
  for (const auto& a : broker_accounts)
    if (a.platform_id == platform_id) return &a;
  return nullptr;
}

const char* to_string(PlatformErrorKind kind) {
  switch (kind) {
    case PlatformErrorKind::network:
      return "network";
    case PlatformErrorKind::server:
      return "server";
    case PlatformErrorKind::session:
      return "session";
    case PlatformErrorKind::auth:
      return "auth";
  }
  return "server";
}

std::string normalise_broker(std::string_view broker_type, std::string_view broker) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"alice_blue", "AliceBlue"}, {"aliceblue", "AliceBlue"}, {"angel_one", "AngelOne"},
      {"angelone", "AngelOne"},    {"dhan", "Dhan"},           {"zerodha", "Zerodha"},
      {"shoonya", "Finvasia"},     {"finvasia", "Finvasia"},   {"upstox", "Upstox"},
      {"kotak", "Kotak"},          {"kotakneo", "Kotak"},      {"groww", "Groww"},
      {"firstock", "Firstock"},
  };
  auto look_up = [&](std::string_view raw) -> std::optional<std::string> {
    std::string key = lower(trim(raw));
    for (const auto& [from, to] : table)
      if (from == key) return std::string(to);
    return std::nullopt;
  };
  if (auto hit = look_up(broker_type)) return *hit;
  if (auto hit = look_up(broker)) return *hit;
  return trim(broker);
}

std::optional<base::ZonedTime> parse_platform_time(const json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string s = trim(value.get<std::string>());
  if (s.empty()) return std::nullopt;
  return base::parse_iso_time(s);
}

std::optional<ProxyCredential> parse_proxy(const json& value) {
  std::string host = text(value, "host");
  if (trim(host).empty()) return std::nullopt;
  auto port = whole_number(member(value, "port"));
  if (!port || *port < 1 || *port > 65535) {
    // A proxy we cannot address is treated as absent rather than failing the whole reply.
    VL_ERROR("api", "static-ip: proxy for {} has no usable port; ignored", trim(host));
    return std::nullopt;
  }
  ProxyCredential c;
  c.host = host;
  c.port = static_cast<int>(*port);
  c.username = text(value, "username");
  c.password = text(value, "password");
  if (const json* t = member(value, "expires_at")) c.expires_at = parse_platform_time(*t);
  return c;
}

StaticIp parse_static_ip(const json& value) {
  StaticIp s;
  if (!value.is_object()) return s;
  std::string state = text(value, "state");
  if (!state.empty()) s.state = state;
  if (const json* v = member(value, "static_ip"); v && !v->is_null()) s.static_ip = text_of(*v);
  s.proxy_port = whole_number(member(value, "proxy_port"));
  if (const json* v = member(value, "valid_till")) s.valid_till = parse_platform_time(*v);
  s.days_left = whole_number(member(value, "days_left"));
  s.expiring_soon = flag(value, "expiring_soon");
  s.can_request = flag(value, "can_request");
  s.rotation = flag(value, "rotation");
  s.whitelist_required = flag(value, "whitelist_required");
  s.message = text(value, "message");
  if (const json* v = member(value, "instructions"); v && v->is_array())
    for (const auto& item : *v) s.instructions.push_back(text_of(item));
  if (const json* v = member(value, "proxy"); v && v->is_object()) s.proxy = parse_proxy(*v);
  return s;
}

BrokerAccount parse_broker_account(const json& value) {
  BrokerAccount a;
  std::string raw_broker = text(value, "broker");
  a.broker_type = text(value, "broker_type");
  a.broker = normalise_broker(a.broker_type, raw_broker);
  a.client_id = text(value, "client_id");
  a.platform_id = text(value, "id");
  a.label = text(value, "label");
  if (a.label.empty()) a.label = raw_broker + " " + a.client_id;
  a.is_active = flag(value, "is_active", true);
  a.has_api_key_on_web = flag(value, "has_api_key_on_web");
  if (const json* v = member(value, "static_ip")) a.static_ip = parse_static_ip(*v);
  return a;
}

DesktopRelease parse_release(const json& reply) {
  DesktopRelease r;
  const json* block = nullptr;
  for (const char* name : {"app_update", "desktop", "release"}) {
    if (const json* v = member(reply, name); truthy(v)) {
      block = v;
      break;
    }
  }
  if (!block || !block->is_object()) return r;
  auto first_of = [&](std::initializer_list<const char*> names) {
    for (const char* name : names)
      if (const json* v = member(*block, name); truthy(v)) return trim(text_of(*v));
    return std::string();
  };
  r.version = trim(text(*block, "version"));
  r.download_url = first_of({"file_path", "download_url", "url"});
  r.notes = first_of({"notes", "message"});
  r.mandatory = flag(*block, "mandatory") || flag(*block, "force");
  return r;
}

LoginResult parse_login_result(const json& reply) {
  LoginResult r;
  if (const json* u = member(reply, "user"); u && u->is_object()) {
    r.user.email = text(*u, "email");
    r.user.name = text(*u, "name");
    r.user.mobile = text(*u, "mobile");
    r.user.user_id = text(*u, "id");
    r.user.is_active = flag(*u, "is_active", true);
  }
  if (const json* list = member(reply, "broker_accounts"); list && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_object()) {
        VL_WARN("api", "skipped a broker account that is not an object");
        continue;
      }
      r.broker_accounts.push_back(parse_broker_account(item));
    }
  }
  r.session_token = text(reply, "session_token");
  if (const json* v = member(reply, "expires_at")) r.expires_at = parse_platform_time(*v);
  if (const json* v = member(reply, "hard_expires_at")) r.hard_expires_at = parse_platform_time(*v);
  if (const json* v = member(reply, "server_time")) r.server_time = parse_platform_time(*v);
  if (const json* a = member(reply, "announcement"); a && a->is_object()) {
    r.announcement.message = text(*a, "message");
    r.announcement.display = flag(*a, "display");
  }
  if (const json* m = member(reply, "market_sessions"); m && m->is_object())
    for (const auto& [key, value] : m->items()) r.market_sessions[key] = text_of(value);
  r.release = parse_release(reply);
  return r;
}

}  // namespace velmora::platform_api
