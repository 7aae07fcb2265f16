/*
 * Keeps a proxy URL per thread, which a routed scope sets and restores and route_proxy_for offers
 * to requests that name no proxy. The egress check passes its route as an explicit proxy instead,
 * so it does not depend on the scope its thread is in. verify_egress makes the tries and compares
 * addresses; each try calls observed_egress with one echo URL. Only EgressUnanswered leads to
 * another try, while a mismatch or a refused proxy credential leaves the loop as an exception.
 */
#include "base/egress.h"
#include "base/text.h"

#include "base/app_info.h"
#include "base/http_session.h"
#include "base/log.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

namespace velmora::base::egress {
namespace {

// The route of this thread only; never shared, never put into the environment.
thread_local std::optional<std::string> t_route;

// Guards g_last_endpoint, which all threads share so that routed logs a change of endpoint rather
// than every scope.
std::mutex g_endpoint_mutex;
std::string g_last_endpoint;

// The host of a URL, lower-cased, without brackets; empty when it cannot be parsed.
std::string host_of(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string host;
  std::string text(url);
  // The flag lets schemes that this libcurl does not support parse too; otherwise such a URL would
  // give an empty host and match no bypass entry.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  // libcurl returns an IPv6 host in brackets, so [::1] must become ::1 to match LOOPBACK_HOSTS.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return lower(host);
}

// Compares whole names exactly, so the host must already be lower-cased, as host_of returns it.
bool bypassed(const std::string& host) {
  for (auto h : FEED_HOSTS)
    if (host == h) return true;
  for (auto h : LOOPBACK_HOSTS)
    if (host == h) return true;
  return false;
}

HttpSession& shared_session() {
  static HttpSession session(std::string(APP_NAME) + "/" + APP_VERSION);
  return session;
}

// The address an echo reply carries, or why it does not count.
std::optional<std::string> echo_address(const HttpResponse& r, std::string& why) {
  if (r.status < 200 || r.status > 299) {
    why = "HTTP " + std::to_string(r.status);
    return std::nullopt;
  }
  std::string text;
  // Exceptions are off because a plain-text reply is expected here: whatever is not a JSON object
  // is taken as the address itself. An object without a string "ip" leaves the text empty and is
  // reported as an empty answer.
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto it = doc.find("ip");
    if (it != doc.end() && it->is_string()) text = trim(it->get<std::string>());
  } else {
    text = trim(r.body);
  }
  if (text.empty()) {
    why = "empty answer";
    return std::nullopt;
  }
  if (!is_ip_address(text)) {
    why = "answer is not an address";
    return std::nullopt;
  }
  return text;
}

}  // namespace

routed::routed(const ProxyRoute* route) {
  if (!route) return;
  active_ = true;
  previous_ = t_route;
  t_route = route->url;
  // Decided under the lock but logged after it is released, so other threads do not wait on the
  // logger.
  bool changed;
  {
    std::lock_guard lock(g_endpoint_mutex);
    changed = g_last_endpoint != route->endpoint;
    if (changed) g_last_endpoint = route->endpoint;
  }
  // The endpoint only: the URL carries the credential.
  if (changed) VL_INFO("broker", "proxy: routed via {} (feed bypassed: {} hosts)", route->endpoint, FEED_HOSTS.size());
}

// Must run on the thread that built the scope, and nested scopes must end in reverse order,
// because each puts back the route it found.
routed::~routed() {
  if (active_) t_route = previous_;
}

std::optional<std::string> current_route() { return t_route; }

std::optional<std::string> proxies_for(const ProxyRoute* route) {
  if (!route) return std::nullopt;
  return route->url;
}

std::optional<std::string> route_proxy_for(std::string_view url, bool session_takes_route) {
  if (!session_takes_route || !t_route) return std::nullopt;
  // A URL that cannot be parsed has an empty host, is not bypassed and so takes the route.
  if (bypassed(host_of(url))) return std::nullopt;
  return t_route;
}

bool is_ipv6(std::string_view text) {
  std::string t = trim(text);
  in6_addr a6{};
  return inet_pton(AF_INET6, t.c_str(), &a6) == 1;
}

bool is_ip_address(std::string_view text) {
  std::string t = trim(text);
  in_addr a4{};
  return inet_pton(AF_INET, t.c_str(), &a4) == 1 || is_ipv6(t);
}

std::string normalise_address(std::string_view text) {
  std::string t = trim(text);
  char buf[INET6_ADDRSTRLEN];
  in_addr a4{};
  // The round trip through binary form makes different spellings equal: 0:0:0:0:0:0:0:1 comes back
  // as ::1.
  if (inet_pton(AF_INET, t.c_str(), &a4) == 1 && inet_ntop(AF_INET, &a4, buf, sizeof buf)) return buf;
  in6_addr a6{};
  if (inet_pton(AF_INET6, t.c_str(), &a6) == 1 && inet_ntop(AF_INET6, &a6, buf, sizeof buf)) return buf;
  return lower(t);
}

// An empty or invalid address gets the IPv4 pair.
std::vector<std::string> egress_check_urls(std::string_view address) {
  if (is_ipv6(address)) return {"https://api6.ipify.org?format=json", "https://ipv6.icanhazip.com"};
  return {"https://api.ipify.org?format=json", "https://ipv4.icanhazip.com"};
}

std::string egress_check_url(std::string_view address) { return egress_check_urls(address).front(); }

std::vector<std::string> sandbox_echo_urls(std::string_view origin) {
  const std::string o(origin);
  return {o + "/echo/ip?format=json", o + "/echo/ip"};
}

std::string redact(std::string_view text) {
  static const std::regex credentials(R"(//[^/@\s:]+:[^/@\s]*@)");
  return std::regex_replace(std::string(text), credentials, "//<redacted>@");
}

// Asks the URLs in order and returns the first valid address. The expected address only picks the
// service family here; comparing it is left to verify_egress.
std::string observed_egress(const ProxyRoute* route, std::string_view expected, double timeout_s,
                            const EgressEnv& env) {
  std::vector<std::string> urls = env.urls.empty() ? egress_check_urls(expected) : env.urls;
  HttpSession& session = env.session ? *env.session : shared_session();
  // Applied to connecting and to each wait for the reply separately, so one call can take longer
  // than timeout_s.
  auto limit = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
  int failures = 0;
  std::string last;
  for (const auto& url : urls) {
    HttpRequest req;
    req.url = url;
    req.connect_timeout = limit;
    req.reply_timeout = limit;
    req.proxy = proxies_for(route);
    req.abandon_when = env.abandon_when;
    std::string host = host_of(url);
    try {
      HttpResponse r = session.perform(req);
      std::string why;
      if (auto address = echo_address(r, why)) return *address;
      last = host + ": " + why;
      ++failures;
      VL_WARN("broker", "proxy: egress check via {} failed: {}", host, why);
    } catch (const HttpError& e) {
      // Redacted before it is logged or rethrown, since the error text might quote the proxy URL
      // with its password.
      std::string text = redact(e.what());
      if (e.proxy_status() == 407 || text.find("407") != std::string::npos ||
          text.find("Proxy Authentication") != std::string::npos)
        throw ProxyAuthError(text);
      last = text;
      ++failures;
      VL_WARN("broker", "proxy: egress check via {} failed: {}", host, text);
    }
  }
  throw EgressUnanswered("no echo host answered (" + std::to_string(failures) +
                         " checks): " + (last.empty() ? std::string("-") : last));
}

std::optional<std::string> verify_egress(const ProxyRoute& route, std::string_view expected,
                                         const std::function<void(int, int)>& progress, const EgressEnv& env) {
  const std::vector<std::string> services = env.urls.empty() ? egress_check_urls(expected) : env.urls;
  auto sleep = env.sleep ? env.sleep : [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  std::string last_failure;
  for (int n = 1; n <= EGRESS_ATTEMPTS; ++n) {
    if (n >= 2) {
      if (progress) progress(n, EGRESS_ATTEMPTS);
      // Try 2 waits 2 s and try 6 waits 15 s, 44 s in all; the clamp repeats the last wait if the
      // attempts outgrow the table.
      sleep(EGRESS_WAITS_S[std::min<size_t>(n - 2, EGRESS_WAITS_S.size() - 1)]);
    }
    EgressEnv one = env;
    // One service per try, in turn: with two, odd tries ask the first and even tries the second.
    one.urls = {services[(n - 1) % services.size()]};
    std::string observed;
    try {
      observed = observed_egress(&route, expected, EGRESS_TIMEOUT_S, one);
    } catch (const EgressUnanswered& e) {
      last_failure = e.what();
      continue;
    }
    // A blank expected address accepts whatever was observed.
    if (!trim(expected).empty() && normalise_address(observed) != normalise_address(expected)) {
      std::string exp = trim(expected);
      VL_ERROR("broker", "proxy: egress mismatch expected={} observed={}", exp, observed);
      throw EgressMismatch("Traffic is leaving from " + observed + ", not your assigned static IP " + exp +
                           ". Orders are blocked until this matches \u2014 check the proxy port for this account.");
    }
    VL_INFO("broker", "proxy: egress verified {} (try {})", observed, n);
    return observed;
  }
  VL_WARN("broker", "proxy: egress UNVERIFIED after {} tries, logging in through the tunnel anyway ({})",
          EGRESS_ATTEMPTS, last_failure);
  // Silence proves no wrong address, so it gives an empty result, not an exception.
  return std::nullopt;
}

}  // namespace velmora::base::egress
