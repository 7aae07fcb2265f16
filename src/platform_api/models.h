#pragma once

// The typed shapes in which the platform's replies reach the rest of the program. No screen,
// broker code or tool reads a raw platform reply.

#include "base/iso_time.h"

#include <nlohmann/json_fwd.hpp>

#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform_api {

struct User {
  std::string email;
  std::string name;
  std::string mobile;
  std::string user_id;
  bool is_active = true;
};

// The login of one account's static-IP proxy. Memory only: never written to disk, a log or the
// screen; endpoint() is the only form that may be logged.
struct ProxyCredential {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
  std::optional<base::ZonedTime> expires_at;

  // The trimmed host, bracketed when it is an IPv6 literal not already in brackets.
  std::string host_for_addresses() const;
  // "http://user:password@host:port" with user and password percent-encoded.
  std::string url() const;
  // "host:port".
  std::string endpoint() const;
  // Whether `now` has reached expires_at; never without one.
  bool stale(base::UtcTime now = base::utc_now()) const;
};
// Host, port and user name; the password as <redacted>.
std::string to_string(const ProxyCredential& credential);
std::ostream& operator<<(std::ostream& out, const ProxyCredential& credential);

struct StaticIp {
  std::string state = "none";
  std::optional<std::string> static_ip;
  std::optional<long long> proxy_port;
  std::optional<base::ZonedTime> valid_till;
  std::optional<long long> days_left;
  bool expiring_soon = false;
  bool can_request = false;
  std::string message;
  bool rotation = false;
  bool whitelist_required = false;
  std::vector<std::string> instructions;
  std::optional<ProxyCredential> proxy;

  bool issued() const { return state == "issued" && static_ip && !static_ip->empty(); }
};

struct BrokerAccount {
  std::string broker;
  std::string client_id;
  std::string label;
  std::string platform_id;
  std::string broker_type;
  bool is_active = true;
  bool has_api_key_on_web = false;
  StaticIp static_ip;

  // "<broker>:<client id>", the one local identifier of a broker account.
  std::string key() const { return broker + ":" + client_id; }
};

struct Announcement {
  std::string message;
  bool display = false;
};

struct DesktopRelease {
  std::string version;
  std::string download_url;
  std::string notes;
  bool mandatory = false;

  bool usable() const { return !version.empty() && !download_url.empty(); }
};

struct LoginResult {
  User user;
  std::vector<BrokerAccount> broker_accounts;
  std::string session_token;
  std::optional<base::ZonedTime> expires_at;
  std::optional<base::ZonedTime> hard_expires_at;
  std::optional<base::ZonedTime> server_time;
  Announcement announcement;
  std::map<std::string, std::string> market_sessions;
  DesktopRelease release;

  // The first account with this platform id, or null.
  const BrokerAccount* account(std::string_view platform_id) const;
};

enum class PlatformErrorKind { network, server, session, auth };
const char* to_string(PlatformErrorKind kind);

// Every failed platform call raises this; its text is a finished sentence shown unchanged.
class PlatformError : public std::runtime_error {
 public:
  PlatformError(std::string message, PlatformErrorKind kind, std::string code = {})
      : std::runtime_error(std::move(message)), kind_(kind), code_(std::move(code)) {}
  PlatformErrorKind kind() const { return kind_; }
  const std::string& code() const { return code_; }
  bool needs_login() const { return kind_ == PlatformErrorKind::session; }

 private:
  PlatformErrorKind kind_;
  std::string code_;
};

// Reading the platform's JSON. Malformed fields read as their defaults; nothing here throws.
std::string normalise_broker(std::string_view broker_type, std::string_view broker);
std::optional<base::ZonedTime> parse_platform_time(const nlohmann::json& value);
std::optional<ProxyCredential> parse_proxy(const nlohmann::json& value);
StaticIp parse_static_ip(const nlohmann::json& value);
BrokerAccount parse_broker_account(const nlohmann::json& value);
DesktopRelease parse_release(const nlohmann::json& reply);
LoginResult parse_login_result(const nlohmann::json& reply);

}  // namespace velmora::platform_api
