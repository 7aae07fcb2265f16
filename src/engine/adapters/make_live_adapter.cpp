#include "engine/adapters/make_live_adapter.h"

#include "engine/adapters/native_adapters.h"

#include <fmt/format.h>

namespace velmora::engine::adapters {

std::shared_ptr<LiveAdapter> make_live_adapter(const std::string& broker, const nlohmann::json& headers,
                                               const std::optional<ProxyRoute>& route, const std::string& account_key,
                                               const LiveHosts& hosts) {
  std::shared_ptr<LiveAdapter> adapter;
  if (broker == "Upstox" || broker == "Kotak" || broker == "Groww" || broker == "Firstock") {
    adapter = std::make_shared<WebBrokerAdapter>(broker, headers, route, hosts.web, hosts.tunnel);
  } else if (broker == "Dhan") {
    adapter = std::make_shared<DhanAdapter>(headers, route, hosts.dhan, hosts.tunnel);
  } else if (broker == "Zerodha") {
    adapter = std::make_shared<ZerodhaAdapter>(headers, route, hosts.kite, hosts.tunnel);
  } else if (broker == "Finvasia") {
    adapter = std::make_shared<FinvasiaAdapter>(headers, route, hosts.noren, hosts.tunnel);
  } else {
    LegacyOptions o;
    o.hosts = hosts.legacy;
    o.tunnel = hosts.tunnel;
    adapter = std::make_shared<LegacyBrokerAdapter>(broker, headers, route, std::move(o));
  }
  adapter->set_rms_key(account_key.empty() ? fmt::format("{}:{}", broker, static_cast<const void*>(adapter.get()))
                                           : account_key);
  return adapter;
}

}  // namespace velmora::engine::adapters
