#pragma once

// Where the four web brokers live. Every client takes these as a parameter: the real hosts by
// default, the sandbox's under VL_BROKER_SANDBOX, loopback fakes in tests.

#include <string>
#include <string_view>

namespace velmora::brokers::web {

inline constexpr std::string_view UPSTOX_API_HOST = "https://api.upstox.com";
inline constexpr std::string_view UPSTOX_ORDER_HOST = "https://api-hft.upstox.com";
inline constexpr std::string_view KOTAK_TRADING_HOST = "https://mis.kotaksecurities.com";
inline constexpr std::string_view KOTAK_DOMAIN = "kotaksecurities.com";
inline constexpr std::string_view GROWW_API_HOST = "https://api.groww.in";
inline constexpr std::string_view FIRSTOCK_API_HOST = "https://api.firstock.in";

struct WebHosts {
  std::string upstox_api;
  std::string upstox_order;   // the high-frequency order host
  std::string kotak_trading;  // the default trading host, which also serves the login
  std::string kotak_domain;   // trading and feed servers must be subdomains of it
  std::string groww_api;      // without the /v1 prefix
  std::string firstock_api;   // without the /V1 prefix
};

// The real hosts, or every host at the sandbox origin (Kotak's domain then being its host name).
WebHosts default_web_hosts();

// Whether `url` has one of the schemes and a host name that ends with "." followed by `domain`
// (a subdomain; the bare domain, a look-alike such as "evil-<domain>", user info or an empty host
// never qualify). Compared without regard to letter case.
bool host_in_domain(std::string_view url, std::string_view domain, std::initializer_list<std::string_view> schemes);

}  // namespace velmora::brokers::web
