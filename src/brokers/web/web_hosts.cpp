/*
 * Builds the table of broker addresses and tests whether a server address lies inside a broker's
 * domain. The two meet in the Kotak login, which passes kotak_domain from the table to
 * host_in_domain before it accepts a trading server. Neither function keeps state.
 */
#include "brokers/web/web_hosts.h"

#include "base/text.h"
#include "brokers/connect.h"

namespace velmora::brokers::web {

WebHosts default_web_hosts() {
  WebHosts h;
  h.upstox_api = broker_origin(UPSTOX_API_HOST);
  h.upstox_order = broker_origin(UPSTOX_ORDER_HOST);
  h.kotak_trading = broker_origin(KOTAK_TRADING_HOST);
  h.groww_api = broker_origin(GROWW_API_HOST);
  h.firstock_api = broker_origin(FIRSTOCK_API_HOST);
  h.kotak_domain = std::string(KOTAK_DOMAIN);
  if (auto sandbox = broker_sandbox()) {
    std::string host = *sandbox;
    if (auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
    host = host.substr(0, host.find_first_of(":/"));
    h.kotak_domain = host;
  }
  return h;
}

bool host_in_domain(std::string_view url, std::string_view domain, std::initializer_list<std::string_view> schemes) {
  const std::string text = base::lower(base::trim(url));
  const auto sep = text.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = text.substr(0, sep);
  bool scheme_ok = false;
  for (auto s : schemes) scheme_ok = scheme_ok || scheme == base::lower(s);
  if (!scheme_ok) return false;
  std::string authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User info could make the host read as something it is not.
  if (authority.empty() || authority.find('@') != std::string::npos || authority.find('\\') != std::string::npos)
    return false;
  std::string host = authority.substr(0, authority.find(':'));
  while (!host.empty() && host.back() == '.') host.pop_back();
  // The leading dot makes the match fall on a label boundary, and the size test asks for at least
  // one character before it.
  const std::string suffix = "." + base::lower(domain);
  if (domain.empty() || host.size() <= suffix.size()) return false;
  return host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace velmora::brokers::web
