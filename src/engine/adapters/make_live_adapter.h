#pragma once

// The live adapter of one broker account, chosen by its broker key.

#include "base/tunnel_transport.h"
#include "brokers/shoonya/noren_rest.h"
#include "brokers/web/web_hosts.h"
#include "brokers/zerodha/kite_hosts.h"
#include "engine/adapters/legacy_adapter.h"
#include "engine/adapters/live_adapter.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace velmora::engine::adapters {

// Where the brokers are; every field left empty means the broker's own host (or the sandbox's).
struct LiveHosts {
  std::string dhan;
  LegacyHosts legacy;
  std::optional<brokers::web::WebHosts> web;
  std::optional<brokers::zerodha::KiteHosts> kite;
  std::optional<brokers::shoonya::NorenHosts> noren;
  base::TunnelOptions tunnel;
};

// Upstox, Kotak, Groww, Firstock: WebBrokerAdapter; Dhan, Zerodha, Finvasia: their own; any other
// key: LegacyBrokerAdapter (which raises for a broker the older module lacks). `rms_key` becomes
// the account key, or the broker key, ":" and the adapter's identity without one. A client that
// cannot be built raises to the caller.
std::shared_ptr<LiveAdapter> make_live_adapter(const std::string& broker, const nlohmann::json& headers,
                                               const std::optional<ProxyRoute>& route,
                                               const std::string& account_key = {}, const LiveHosts& hosts = {});

}  // namespace velmora::engine::adapters
