#pragma once

// The engine's own records: the error it raises for the user, what a connected account brings,
// what a tool asks it to open, the outcome of a strike shift, and the tool's settings document.

#include "engine/clock.h"
#include "engine/fresh_price.h"
#include "engine/model.h"
#include "engine/paper_adapter.h"
#include "marketdata/contract.h"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::marketdata {
class ContractMaster;
class FeedService;
}  // namespace velmora::marketdata

namespace velmora::engine {

class Ledger;

// ---- timing ----
inline constexpr double ROLL_FILL_WAIT_S = 10.0;
inline constexpr double ROLL_POLL_S = 0.4;
inline constexpr double ORDER_REFRESH_MIN_S = 1.5;
inline constexpr std::array<int, 8> ENTRY_FOLLOWUP_MS = {0, 100, 250, 500, 900, 1500, 2500, 4000};
inline constexpr double STATUS_WAIT_S = 1.0;
inline constexpr int MAX_ROLL_STEPS = 10;
inline constexpr double SUBSCRIBE_SETTLE_S = 1.5;
inline constexpr double FLIP_SETTLE_S = 5.0;

// A refusal the user must read; the text is a finished sentence shown unchanged.
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* SESSION_NOT_READY = "Broker session is not ready.";

// What one connected broker account brings to an engine. Shared between the engine's threads.
class AccountRuntime : public std::enable_shared_from_this<AccountRuntime> {
 public:
  std::string account_key;
  std::string broker;
  std::string client_id;
  std::string label;
  std::shared_ptr<const marketdata::ContractMaster> master;
  std::shared_ptr<marketdata::FeedService> feed;
  // Where fresh prices come from; the feed itself when not set.
  std::shared_ptr<LastPriceSource> prices;
  MarketSessions sessions;
  Clock clock;
  // Set these before the runtime is shared; once it is, replace them with the setters below.
  std::shared_ptr<BrokerAdapter> live_adapter;
  std::shared_ptr<BrokerAdapter> paper_adapter;

  // The session-gated fresh price of a contract on this account's feed.
  std::optional<double> fresh_price(const marketdata::Contract& contract) const;
  // A price function for paper fills that follows this runtime while it lives: the feed's last
  // price when it is at most STALE_AFTER_S old, in session or not.
  PriceFn paper_price_fn();

  // paper: the paper adapter, made on first use; any other mode: the live adapter, or
  // EngineError "Broker session is not ready." without one.
  std::shared_ptr<BrokerAdapter> adapter(std::string_view mode);
  // A renewed broker session's adapter, or none when the session is gone.
  void set_live_adapter(std::shared_ptr<BrokerAdapter> adapter);
  // A paper book carried over from an earlier runtime of the same account.
  void set_paper_adapter(std::shared_ptr<BrokerAdapter> adapter);

 private:
  std::mutex mu_;
};

struct EntryIntent {
  marketdata::Contract contract;
  std::string direction;
  std::int64_t lots = 0;
  std::string order_type = "MARKET";
  std::string product_type = "MIS";
  double price = 0.0;
  double trigger_price = 0.0;
  RuntimeControls controls;
  std::string source = "wendrel_terminal_v1";
  std::string user_order_id;
  Json raw = Json::object();
  double settle_wait_s = 0.0;
  // Set by a caller sending several entries one after another: the count of square-offs of the book
  // it saw when the trader pressed; the entry is refused if one has begun since.
  std::optional<std::uint64_t> square_offs_seen;

  std::int64_t quantity() const { return lots * contract.lot_size; }
  double settle_wait() const { return settle_wait_s > 0 ? settle_wait_s : SUBSCRIBE_SETTLE_S; }
};

// A leg whose parked order a change of "Order Placing in Terminal" left out of step: a placement
// the broker refused, a cancel it has not confirmed, or a sync that failed; with the sentence.
struct ParkedRefusal {
  std::string trade_id;
  std::string kind;  // sl or target; empty when the whole sync of the leg failed
  std::string message;
};

struct RollResult {
  bool ok = false;
  std::string stage;
  std::string message;
  std::optional<double> to_strike;
  // The new leg; on an answer held for the trader's word, the leg as it stands.
  std::optional<Trade> trade;
  // Nothing was sent: the leg's exit waits for the trader's word (an earlier order of the leg was
  // recorded as not placed and may still land). Run again `confirmed`, the movement goes out.
  bool needs_confirmation = false;
  std::string doubtful_order;
};

// The tool's settings document.
struct AppSettings {
  std::vector<std::string> default_account_keys;
  std::string default_mode = "paper";
  GlobalSettings global_settings;
  Json global_risk_state = default_risk_state();
  Json auto_exit_state = Json::object();
  std::string kill_switch_date;
  std::string global_settings_day;
  std::string order_placing_in_terminal = "None";
  Json trade_defaults = Json::object();
  Json expiry_scopes = Json::object();
  Json underlying_expiries = Json::object();
  std::string strike_label_mode = "PRICES";
  std::string segment;
  std::int64_t strike_view = 0;

  static Json default_risk_state();  // {"live": null, "paper": null}

  Json to_dict() const;
  // Each key takes its default when missing, null or empty.
  static AppSettings from_dict(const Json& d);
};

// The settings document of one tool in the ledger's key-value table. Every change is a
// read-modify-write of the stored document under one process-wide lock per document, so two
// threads saving different fields never lose each other's change.
class SettingsStore {
 public:
  SettingsStore(Ledger& ledger, std::string app_id);

  static std::string key_for(const std::string& app_id) { return app_id + ":settings"; }
  const std::string& key() const { return key_; }

  AppSettings load() const;
  // Applies `change` to the stored document and writes it whole; returns what was written.
  AppSettings update(const std::function<void(AppSettings&)>& change);
  // Writes the given document whole.
  void save(const AppSettings& settings);

 private:
  Ledger& ledger_;
  std::string key_;
};

}  // namespace velmora::engine
