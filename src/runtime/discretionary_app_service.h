#pragma once

// The runtime one trading tool runs on: its engine over the shared ledger, the sign-in's market-data
// hub and the activity diary, its broker accounts (registered at open and whenever one connects),
// its one-second tick thread, and the operations the screens call.
//
// Threads: the object belongs to the GUI thread. It owns the tick thread ("<tool>-tick", also a
// previous one still finishing its round) and one thread per adoption ("adopt-<key>") or tunnel
// restore ("tunnel-<key>"), and its automation service's one worker; the destructor ends and joins
// every one of them, cutting the loop's sleep short. Adoptions, tunnel restores and the sync of one
// account key run one at a time.
// `changed` and `notice` are emitted from any of these threads and from the engine's; receivers on
// the GUI thread get them queued.
//
// Blocking (worker threads only): sync_accounts, set_terminal_mode, flip. Every other read here
// (mode, keys, most_recent_open, trade, settings, activity_rows) reads memory or the ledger and
// never calls an order adapter.

#include "base/config.h"
#include "engine/activity.h"
#include "engine/engine_records.h"
#include "engine/model.h"
#include "platform_api/desktop.h"
#include "runtime/tool_context.h"

#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::analytics {
class AnalyticsStore;
class Housekeeping;
struct Summary;
}  // namespace velmora::analytics
namespace velmora::automation {
class AutomationService;
}
namespace velmora::base {
struct ActivityRecord;
}
namespace velmora::brokers {
class BackgroundThreads;
}
namespace velmora::engine {
class Ledger;
class RuntimeEngine;
}  // namespace velmora::engine
namespace velmora::marketdata {
class FeedService;
class MarketDataHub;
}  // namespace velmora::marketdata

namespace velmora::runtime {

class EngineAutomationActions;
class EventDiary;
class SettingsWrites;
class ToolMarket;
class ToolRows;

// For the tools' modules: the brokers a tool registers and the ledger's file name.
inline constexpr const auto& SUPPORTED_BROKERS = platform_api::SUPPORTED_BROKERS;
inline constexpr const char* LEDGER_FILE = base::LEDGER_FILE;

// The tick thread is named after its tool: "<app_type>-tick".
inline constexpr const char* TICK_THREAD_SUFFIX = "-tick";
inline constexpr double ROUND_S = 1.0;
inline constexpr double MIN_SLEEP_S = 0.05;
inline constexpr double START_WAIT_S = 3.0;
// How often an account whose tunnel is missing gets its static-IP state read again.
inline constexpr double TUNNEL_RETRY_S = 15.0;

inline constexpr const char* NO_ACTIVE_FLIP_OPTION = "No active position to flip CE/PE.";
inline constexpr const char* NO_ACTIVE_FLIP_SIDE = "No active position to flip Buy/Sell.";

// The loop's pause after a round that took `round_s`: the rest of the second, at least 50 ms.
double sleep_after_round(double round_s);

// The book and the accounts one press sends to, read once on the GUI thread at the press and handed
// to its worker with the contracts: a book or accounts changed while the press is out apply to the
// next press, never to the rest of this one.
struct OrderScope {
  std::string book;               // "paper" or "live"
  std::vector<std::string> keys;  // the accounts the entries go to
  std::string refusal;            // why no account would take an entry (keys empty)
  // The accounts, or the refusal raised where they are used.
  const std::vector<std::string>& accounts() const;
};

// What the service calls of the engine and the clock; each defaults to the real one and may be
// replaced (tests, benchmarks).
struct ServiceHooks {
  // The engine's one-second pass, once per round of the tick loop.
  std::function<void(engine::RuntimeEngine&)> pass;
  // The engine's flip of one leg: trade id, "option" or "side", and whether the trader confirmed it
  // over an earlier order in doubt.
  std::function<engine::RollResult(engine::RuntimeEngine&, const std::string&, const std::string&, bool)> flip;
  // The engine's "Order Placing in Terminal" change (blocking broker calls); the legs it left out
  // of step.
  std::function<std::vector<engine::ParkedRefusal>(engine::RuntimeEngine&, const std::string&)> set_terminal_mode;
  // The loop's monotonic clock in seconds; the steady clock when empty.
  std::function<double()> monotonic;
  // Replaces the loop's pause (which the destructor otherwise cuts short).
  std::function<void(double seconds)> sleep;
};

class DiscretionaryAppService : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* APP_TYPE = "discretionary";
  static const std::vector<std::string>& wendrel_underlyings();

  explicit DiscretionaryAppService(ToolContext ctx, ServiceHooks hooks = {}, QObject* parent = nullptr);
  ~DiscretionaryAppService() override;
  DiscretionaryAppService(const DiscretionaryAppService&) = delete;
  DiscretionaryAppService& operator=(const DiscretionaryAppService&) = delete;

  // ---- what a tool's subclass names ----
  const std::string& app_type() const { return app_type_; }
  // The tool's underlyings; the options terminal's list on the base and on WendrelService.
  virtual const std::vector<std::string>& UNDERLYINGS() const { return wendrel_underlyings(); }

  engine::RuntimeEngine& engine() { return *engine_; }
  engine::Ledger& ledger() { return *ledger_; }
  const std::shared_ptr<marketdata::MarketDataHub>& hub() const { return hub_; }
  const ToolContext& context() const { return ctx_; }
  // The chain, market-watch, price and sizing reads, and the rows and figures the screens draw.
  ToolMarket& market() { return *market_; }
  ToolRows& rows() { return *rows_; }

  // ---- mode and accounts ----
  std::string mode() const;
  void set_mode(const std::string& wanted);
  std::vector<std::string> saved_account_keys() const;
  std::vector<std::string> selected_keys() const;
  void set_selected_keys(const std::vector<std::string>& keys);
  std::vector<std::string> order_account_keys() const;
  // The book and the accounts an entry pressed now goes to.
  OrderScope order_scope() const;
  std::shared_ptr<engine::AccountRuntime> _primary() const;
  // The registered runtimes' keys, in registration order.
  std::vector<std::string> registered_keys() const;
  std::vector<std::pair<platform_api::BrokerAccount, brokers::BrokerSessionStore::SessionPtr>> connected_sessions()
      const;
  // Blocking: builds masters on their first use. Returns the registered keys.
  std::vector<std::string> sync_accounts();

  // ---- lifecycle ----
  void start();
  void stop();
  // Whether a tick loop is running rounds (its stop flag clear).
  bool running() const;

  // ---- settings and one-leg actions ----
  // Writes the settings typed but not yet written (a screen's close); a failure is logged.
  void save_typed_settings() noexcept;
  // Writes the settings typed but not yet written now; false when none were held. Throws what the
  // write threw (they stay held).
  bool flush_typed_settings();
  engine::GlobalSettings global_settings() const;
  void update_global_settings(const engine::GlobalSettings& next);
  std::string terminal_mode() const;
  std::vector<engine::ParkedRefusal> set_terminal_mode(const std::string& value);
  std::optional<engine::Trade> trade(const std::string& trade_id) const;
  std::optional<engine::Trade> most_recent_open() const;
  // The flip's sentence; any failure, a leg held for the trader's word too, raises its sentence.
  std::string flip(const std::string& what, const std::optional<std::string>& trade_id = std::nullopt);
  // The flip's whole answer: a leg held for the trader's word answers `needs_confirmation` with
  // nothing sent (run again `confirmed` on that leg, it goes out); any other failure raises.
  virtual engine::RollResult flip_leg(const std::string& what, const std::optional<std::string>& trade_id,
                                      bool confirmed = false);

  // ---- diary ----
  std::vector<base::ActivityRecord> activity_rows(std::optional<std::string> severity = std::nullopt) const;

  // ---- analytics of this tool ----
  // The tool's store over the engine's ledger, made on first use and kept.
  analytics::AnalyticsStore& analytics();
  // Rolls the tool's closed trades up, then prunes detail past the retention window; logs, never raises.
  int analytics_housekeeping();
  // Blocking (it rolls up first): screens call it on a worker. Dates are ISO, both included.
  analytics::Summary analytics_summary(const std::string& start, const std::string& end,
                                       std::optional<std::string> book = std::nullopt, const std::string& symbol = {},
                                       const std::string& account_key = {});
  std::vector<std::string> analytics_symbols();
  // Housekeeping runs started by `start` (for tests).
  int analytics_runs_started() const;

  // ---- automation of this tool ----
  // The tool's own rules (create, list, describe, delete, legs_for): judged after each engine pass
  // of the tick loop, fired on its own worker, never another tool's rules.
  automation::AutomationService& automation() { return *automation_; }

  // A typed number: blanks trimmed, digit groups allowed ("1,000", "1,00,000"); anything that is
  // not a finite decimal number reads 0.
  static double _num(std::string_view text);
  // The same reading, strict: none for a text that is empty or not a finite decimal number.
  static std::optional<double> _typed(std::string_view text);

  // ---- events ----
  // The bus's broker status; only "connected" starts an adoption.
  void _on_broker_status(const QString& account_key, const QString& state, const QString& message);
  // Where a tick of a registered feed goes (the chain's dirty flag); set before accounts register.
  void set_chain_dirty_target(std::function<void()> mark);
  // Waits (bounded) until no adoption or tunnel restore is running; true when none is. For tests.
  bool wait_idle(double timeout_s);
  // Accounts whose tunnel is missing, so orders are held back. For the screens and tests.
  std::set<std::string> untunnelled_keys() const;

  // ---- standing doubts ----
  // Every tool's live legs whose broker position the engine found to differ from the legs here and
  // has not seen agree since: the account's position is one, whichever tool's leg it came from.
  // Read from the engine's mark on each leg, so a difference raised before a restart still stands
  // after it.
  std::vector<engine::Trade> position_differences() const;
  // The standing alarms of a leg, each read from the mark the engine keeps on the leg or on one of
  // `orders` (the leg's): shown while that mark stands, gone once it is cleared, whoever cleared it.
  // Another tool's leg (`own` false) stands here only for its position difference.
  // `unconfirmed_advice`: how an unconfirmed order's alarm ends in a tool that cannot mark an order not
  // placed (none: the terminal's advice).
  static std::vector<engine::Notice> standing_alarms(const engine::Trade& leg,
                                                     const std::vector<engine::TradeOrder>& orders, bool own,
                                                     const char* unconfirmed_advice = nullptr);
  // How this tool's window advises on an unconfirmed order (none: the terminal's own advice).
  virtual const char* unconfirmed_advice() const { return nullptr; }
  // The leg's standing alarms read from the ledger now; none for a leg not found.
  std::vector<engine::Notice> standing_alarms(const std::string& trade_id) const;
  // The legs a screen draws the alarms of at its start: this tool's legs of today. Every tool's legs
  // whose position differs, of any day, the screens follow from `position_differences`.
  std::vector<engine::Trade> legs_to_watch() const;

 Q_SIGNALS:
  void changed(const QString& action, const QString& trade_id);
  // `leg`: the trade id a leg's news is about (empty for the others). A leg's alarms are not raised
  // here: the screens read them (`standing_alarms`) on each `changed` of the leg.
  void notice(const QString& level, const QString& title, const QString& message, const QString& leg = {});

 protected:
  // For subclasses: the tool's app id before anything is built.
  DiscretionaryAppService(std::string app_type, ToolContext ctx, ServiceHooks hooks, QObject* parent);

  // The tool's settings document as the trader last set it, typed values not yet written included.
  engine::AppSettings stored_settings() const;
  // Writes `change` now, with any typed value held before it.
  void write_settings(const std::function<void(engine::AppSettings&)>& change);
  // A value typed key by key: read at once, written once typing pauses (or at the next write or close).
  void type_setting(const std::string& slot, std::function<void(engine::AppSettings&)> change);

 private:
  struct Tunnel {
    std::optional<platform_api::ProxyCredential> credential;
    bool held = false;   // issued, but no credential could be had: nothing may leave directly
    std::string reason;  // why it is held, for the notice
  };
  struct Loop {
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
  };
  struct TickSink;

  void build();
  void emit_changed(const std::string& action, const std::string& trade_id = {});
  void raise_notice(const std::string& level, const std::string& title, const std::string& message,
                    const std::string& leg = {});
  std::shared_ptr<std::mutex> key_lock(const std::string& key);

  Tunnel _tunnel_for(const platform_api::BrokerAccount& account);
  std::shared_ptr<engine::BrokerAdapter> live_adapter_for(const platform_api::BrokerAccount& account,
                                                          const brokers::BrokerSession& session);
  void register_runtime(const platform_api::BrokerAccount& account, const brokers::BrokerSession& session);
  void hold_listener(const std::shared_ptr<marketdata::FeedService>& feed);
  void forget_key(const std::string& key);
  void _adopt_connected(const std::string& key);
  void restore_tunnel(const std::string& key);
  void restore_tunnels();
  void run_loop(std::shared_ptr<Loop> loop);
  void loop_wait(double seconds);
  void _log_engine_event(const std::string& action, const std::string& trade_id);
  void build_automation();

  const std::string app_type_;
  ToolContext ctx_;
  ServiceHooks hooks_;
  std::shared_ptr<marketdata::MarketDataHub> hub_;
  std::unique_ptr<engine::Ledger> ledger_;
  std::unique_ptr<EventDiary> diary_writer_;

  // Registration order of the runtimes this service registered (the engine's map is by key).
  mutable std::mutex order_mu_;
  std::vector<std::string> order_;

  // One lock per account key: adoption, tunnel restore and sync of one key never overlap.
  std::mutex key_locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> key_locks_;

  // The tick listener held on each feed object, and the accounts whose tunnel is missing.
  mutable std::mutex feeds_mu_;
  std::vector<std::pair<std::weak_ptr<marketdata::FeedService>, std::uint64_t>> listeners_;
  std::map<std::string, double> untunnelled_;  // key -> when its last restore began (monotonic s)
  std::set<std::string> restoring_;
  std::shared_ptr<TickSink> sink_;

  // The tick loop: the current one and any still finishing a round after `start` stopped waiting.
  mutable std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  std::shared_ptr<Loop> loop_;
  std::vector<std::shared_ptr<Loop>> finishing_;
  std::mutex round_mu_;    // one round at a time across loops
  bool shutdown_ = false;  // under loop_mu_

  std::unique_ptr<brokers::BackgroundThreads> threads_;
  // Last: destroyed first, so its workers end before anything their listeners touch.
  std::unique_ptr<engine::RuntimeEngine> engine_;
  // Writes to the engine's settings document: goes before it, writing what it still holds.
  std::unique_ptr<SettingsWrites> settings_;
  // After the engine: they read it until they go.
  std::unique_ptr<ToolMarket> market_;
  std::unique_ptr<ToolRows> rows_;
  std::mutex analytics_mu_;
  std::unique_ptr<analytics::AnalyticsStore> analytics_;
  std::unique_ptr<analytics::Housekeeping> housekeeping_;
  // Last of all: its worker fires through the engine and the market, so it goes first (the
  // destructor ends it explicitly once the loop is joined).
  std::unique_ptr<EngineAutomationActions> automation_actions_;
  std::unique_ptr<automation::AutomationService> automation_;
};

}  // namespace velmora::runtime
