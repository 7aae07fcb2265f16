#pragma once

// What a tool service needs of the sign-in, filled by the shell (which holds the app context
// weakly inside these functions) or by a test. The service never sees the shell's AppContext.

#include "brokers/connect.h"
#include "brokers/session_store.h"
#include "engine/broker_adapter.h"
#include "engine/clock.h"
#include "platform_api/models.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::base {
class ActivityLog;
}
namespace velmora::marketdata {
class MarketDataHub;
}

namespace velmora::runtime {

// The account's live order adapter: broker, the session's header map, the tunnel's credential (none:
// the machine's own connection) and the account key.
using LiveAdapterFactory = std::function<std::shared_ptr<engine::BrokerAdapter>(
    const std::string& broker, const nlohmann::json& headers,
    const std::optional<platform_api::ProxyCredential>& tunnel, const std::string& account_key)>;

struct ToolContext {
  // The sign-in's broker accounts, in the platform's order, read afresh on every call.
  std::function<std::vector<platform_api::BrokerAccount>()> accounts;
  // The signed-in user's account keys, read afresh on every call (the ledger's scope).
  std::function<std::set<std::string>()> account_keys;
  // The sign-in result's market sessions ("equity_open", ...); empty: the engine's defaults.
  std::map<std::string, std::string> market_sessions;
  std::shared_ptr<brokers::BrokerSessionStore> sessions;
  // The memory-only static-IP credential of an account; none when absent or past its re-fetch time.
  std::function<std::optional<platform_api::ProxyCredential>(const std::string& account_key)> proxy;
  // The sign-in's one hub: the held one, or one made and stored in the same locked step, so two
  // tools opened at once still share one.
  std::function<std::shared_ptr<marketdata::MarketDataHub>()> hub;
  // For the read-only static-IP refresh of an account whose tunnel is missing.
  brokers::ConnectContext connect;
  // The activity diary; it must outlive the service.
  base::ActivityLog* diary = nullptr;
  // The ledger file; empty: the data folder's ledger.
  std::filesystem::path ledger_path;
  // Builds live adapters; empty: accounts are registered without one (paper entries only).
  LiveAdapterFactory live_adapter;
  // The engine's and the ledger's "now"; empty: the system clock.
  engine::Clock clock;
};

}  // namespace velmora::runtime
