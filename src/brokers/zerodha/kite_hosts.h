#pragma once

// Where Zerodha lives: the connect host (its /connect/login starts a login), the web login host,
// the Kite Connect API host, and the two domains a login's finish chain may visit. Every client
// takes these as a parameter: the real ones by default, the sandbox's under VL_BROKER_SANDBOX.

#include <string>
#include <string_view>

namespace velmora::brokers::zerodha {

inline constexpr std::string_view KITE_CONNECT_HOST = "https://kite.trade";
inline constexpr std::string_view KITE_WEB_HOST = "https://kite.zerodha.com";
inline constexpr std::string_view KITE_API_HOST = "https://api.kite.trade";
inline constexpr std::string_view KITE_WEB_DOMAIN = "zerodha.com";
inline constexpr std::string_view KITE_CONNECT_DOMAIN = "kite.trade";

struct KiteHosts {
  std::string connect = std::string(KITE_CONNECT_HOST);
  std::string web = std::string(KITE_WEB_HOST);
  std::string api = std::string(KITE_API_HOST);
  std::string web_domain = std::string(KITE_WEB_DOMAIN);
  std::string connect_domain = std::string(KITE_CONNECT_DOMAIN);
};

// The real hosts, or every host at the sandbox origin (both domains then its host name).
KiteHosts default_kite_hosts();
// Every host at `origin` ("http://127.0.0.1:8080"), both domains its host name.
KiteHosts kite_hosts_at(std::string_view origin);

}  // namespace velmora::brokers::zerodha
