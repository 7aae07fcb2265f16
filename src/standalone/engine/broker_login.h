#pragma once

// The broker login of the sign-in: the day's instrument files into the process state, the spot
// tokens and reference tables, then the broker's own login and the start of its price stream.
// Runs on a worker thread; the window only shows its outcome.

#include "legacy/brokerapi/brokerapi.h"
#include "legacy/brokerapi/instruments.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::standalone {

class Scalper;
class LegacyBroker;
using Args = legacy::brokerapi::Args;

inline constexpr const char* NO_SESSION_TEXT =
    "Login failed: broker returned no session (check TOTP / static IP whitelisting)";

// The day's instrument tables as the login completed them (read-only once published).
struct MarketTables {
  std::vector<legacy::brokerapi::OptionMapEntry> all_scripts;
  std::map<std::string, std::vector<std::string>> expiries;
  // Per index (spot entry first) and MCX commodity, in the files' order.
  std::vector<std::pair<std::string, legacy::brokerapi::FuturesRecord>> fut_indices;
  std::map<std::string, std::string> current_expiry;
};

// The six indices with their spot tokens for a broker (Dhan's differ), in the order
// nft, bnft, fnft, mdcpnft, sensex, bankex.
struct SpotToken {
  const char* index;
  const char* token;
};
std::vector<SpotToken> spot_tokens(const std::string& broker);

// The broker login fields from an account's credential record.
Args login_fields(const nlohmann::json& record);

// Fills the market tables and the process state from the day's files; indices and commodities
// missing from them are left out with an error-log line. Throws when nothing usable is there.
std::shared_ptr<const MarketTables> load_market(Scalper& s, const std::string& broker,
                                                const legacy::brokerapi::InstrumentFiles& files);

struct LoginOutcome {
  enum class Kind {
    nothing,            // "Invalid Details"
    files_unreadable,   // the marker Fail: "Unable to Download Tokens ( Try: n )"
    refused,            // `message` is shown
    session,            // `headers` is the session header map
  };
  Kind kind = Kind::nothing;
  std::string message;
  nlohmann::json headers;
  std::shared_ptr<LegacyBroker> api;
  std::shared_ptr<const MarketTables> market;
};

struct BrokerLoginDeps {
  // A new broker object of the name (AngelOne, AliceBlue, Dhan).
  std::function<std::shared_ptr<LegacyBroker>(const std::string& broker)> make_broker;
  std::filesystem::path instruments_dir = legacy::brokerapi::instruments_dir();
  // Called once with the session; starts the price stream on its own thread.
  std::function<void(const std::string& broker, const nlohmann::json& headers,
                     std::shared_ptr<const MarketTables> market)>
      start_feed;
};

// The production broker objects over the older module's classes.
std::shared_ptr<LegacyBroker> make_legacy_broker(const std::string& broker);

LoginOutcome broker_login(Scalper& s, const std::string& broker, const std::string& client_id, bool paper,
                          const Args& fields, const BrokerLoginDeps& deps);

}  // namespace velmora::standalone
