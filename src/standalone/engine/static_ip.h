#pragma once

// The optional static-IP proxy of the sign-in: an address and port the user enters, proved by
// asking an address-echo service directly and through the proxy. A proved proxy becomes the
// broker calls' route (never the process environment, which a started installer would inherit).

#include "base/egress.h"
#include "standalone/engine/deployment.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::base {
class HttpSession;
}

namespace velmora::standalone {

class LegacyBroker;

inline constexpr const char* PROXY_DEFAULT_PORT = "50100";
inline constexpr const char* STATIC_IP_WORKING = "Static IP Working";
inline constexpr const char* STATIC_IP_UNCHANGED = "Proxy connected but IP unchanged \u2014 wrong IP/Port?";

// The brokers an IPv6 proxy is accepted for.
bool ipv6_enabled(std::string_view broker);

struct ProxyAddress {
  std::string url;       // http://user:password@host:port (never logged)
  std::string endpoint;  // host:port
  int family = 4;
};
// Throws std::invalid_argument when the entered text is no IP address.
ProxyAddress build_proxy_url(const Deployment& d, std::string_view entered_ip, std::string_view port);

// One of the four messages for a failed check.
std::string proxy_failure_reason(const std::exception& e);

// The refusal before any traffic (blanks already removed), or none.
std::optional<std::string> static_ip_refusal(std::string_view broker, std::string_view ip, std::string_view port);

// A saved static-IP record of the older arrangement, not offered again.
bool older_static_ip_record(const nlohmann::json& record);

struct StaticIpResult {
  bool ok = false;
  std::string message;                          // for the message line
  nlohmann::json record;                        // {IP, Port, Family} when ok
  std::optional<base::egress::ProxyRoute> route;  // the proved proxy when ok
};

struct EchoTimeouts {
  std::chrono::milliseconds direct{10'000};
  std::chrono::milliseconds proxied{20'000};
};

// Runs the check; blocks up to the two time-outs. `session` makes the two echo calls.
StaticIpResult check_static_ip(const Deployment& d, base::HttpSession& session, const std::string& broker,
                               std::string_view entered_ip, std::string_view entered_port, EchoTimeouts timeouts = {});

// Every call of `broker` runs inside the route's scope.
std::shared_ptr<LegacyBroker> routed_broker(std::shared_ptr<LegacyBroker> broker, base::egress::ProxyRoute route);

}  // namespace velmora::standalone
