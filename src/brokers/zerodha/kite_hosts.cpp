/*
 * Builds the set of Zerodha addresses for one origin, or picks between the sandbox origin and the
 * built-in hosts.
 */
#include "brokers/zerodha/kite_hosts.h"

#include "brokers/connect.h"

namespace velmora::brokers::zerodha {

KiteHosts kite_hosts_at(std::string_view origin) {
  KiteHosts h;
  std::string o(origin);
  while (!o.empty() && o.back() == '/') o.pop_back();
  h.connect = h.web = h.api = o;
  std::string host = o.substr(o.find("://") == std::string::npos ? 0 : o.find("://") + 3);
  host = host.substr(0, host.find('/'));
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host = host.substr(0, colon);
  h.web_domain = h.connect_domain = host;
  return h;
}

KiteHosts default_kite_hosts() {
  if (auto sandbox = broker_sandbox()) return kite_hosts_at(*sandbox);
  return {};
}

}  // namespace velmora::brokers::zerodha
