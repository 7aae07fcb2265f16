#pragma once

// Static-IP routing. A broker call leaves through the tunnel of the routed scope its own thread
// is in; nothing here is process-wide, so parallel logins and fanned-out orders each use their own
// account's tunnel. The egress check asks public address-echo services, through the tunnel, which
// address a broker would see: a wrong one fails closed, silence lets the caller go on.

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {
class HttpSession;
}

namespace velmora::base::egress {

// What routing needs of an account's proxy credential: its URL (user and password inside, never
// logged) and its endpoint (host:port, the only loggable form).
struct ProxyRoute {
  std::string url;
  std::string endpoint;
};
template <class Credential>
ProxyRoute route_of(const Credential& c) {
  return {c.url(), c.endpoint()};
}

// Price-stream and image hosts of the brokers: never routed (whole host name, any case).
inline constexpr std::array<std::string_view, 6> FEED_HOSTS = {"ws1.aliceblueonline.com",  "smartapisocket.angelone.in",
                                                               "api-feed.dhan.co",         "depth-api-feed.dhan.co",
                                                               "api-order-update.dhan.co", "images.dhan.co"};
inline constexpr std::array<std::string_view, 3> LOOPBACK_HOSTS = {"localhost", "127.0.0.1", "::1"};

inline constexpr double EGRESS_TIMEOUT_S = 15.0;
inline constexpr int EGRESS_ATTEMPTS = 6;
inline constexpr std::array<double, 5> EGRESS_WAITS_S = {2, 4, 8, 15, 15};

inline constexpr const char* NOT_ANSWERING =
    "Your static IP connection is not answering at the moment. This is a provider issue, not your settings \u2014 "
    "please press Connect again in 2 minutes.";

// The tunnel refused the credential (407): the platform has replaced it.
class ProxyAuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// An echo service saw another address than the assigned one. The text is the client's sentence.
class EgressMismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// No echo service answered.
class EgressUnanswered : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs a block under an account's route; with no route it changes nothing. Restores the
// thread's previous route on exit, so scopes nest.
class routed {
 public:
  explicit routed(const ProxyRoute* route);
  explicit routed(const std::optional<ProxyRoute>& route) : routed(route ? &*route : nullptr) {}
  ~routed();
  routed(const routed&) = delete;
  routed& operator=(const routed&) = delete;

 private:
  bool active_ = false;
  std::optional<std::string> previous_;
};

// The calling thread's route URL (diagnostics).
std::optional<std::string> current_route();

// The explicit proxy of a request: the route's URL, or none (direct).
std::optional<std::string> proxies_for(const ProxyRoute* route);

// The proxy choice of one request without a proxy of its own: the thread's route unless the host
// is a feed or loopback host, or the session does not take routes. None means direct.
std::optional<std::string> route_proxy_for(std::string_view url, bool session_takes_route);

bool is_ipv6(std::string_view text);
// A valid IPv4 or IPv6 address text (trimmed).
bool is_ip_address(std::string_view text);
// The canonical text of an address; a text that is no address is trimmed and lower-cased.
std::string normalise_address(std::string_view text);

// The two echo services of the address's family, in order (IPv6 only for an IPv6 address).
std::vector<std::string> egress_check_urls(std::string_view address);
// The same pair of echo services as a broker sandbox serves them under its origin (no trailing slash).
std::vector<std::string> sandbox_echo_urls(std::string_view origin);
std::string egress_check_url(std::string_view address);

// Removes "user:password@" from every URL in the text ("//<redacted>@").
std::string redact(std::string_view text);

// What the egress check may be given instead of the real network (tests, the order-count report).
struct EgressEnv {
  HttpSession* session = nullptr;     // the shared broker session when null
  std::vector<std::string> urls;      // the family's services when empty
  std::function<void(double)> sleep;  // a real sleep when empty
  // Each check's call is given up once this reads true (its owner stopping).
  const std::atomic<bool>* abandon_when = nullptr;
};

// The public address seen through the route (or directly without one). Throws ProxyAuthError
// or EgressUnanswered.
std::string observed_egress(const ProxyRoute* route, std::string_view expected = {},
                            double timeout_s = EGRESS_TIMEOUT_S, const EgressEnv& env = {});

// The observed address when it matches (or when nothing was expected), none when nothing
// answered in six tries. Throws EgressMismatch or ProxyAuthError. The progress callback gets the
// coming try and the total before every retry.
std::optional<std::string> verify_egress(const ProxyRoute& route, std::string_view expected,
                                         const std::function<void(int, int)>& progress = {}, const EgressEnv& env = {});

}  // namespace velmora::base::egress
