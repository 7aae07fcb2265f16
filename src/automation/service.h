#pragma once

// One tool's automation: judges its waiting rules once a second against live prices and fires a
// rule only through the engine's own exits and strike shifts, so a fire meets every refusal of
// theirs and sends each order once. Follows a leg that was strike-shifted meanwhile, cancels a rule
// whose leg has gone, cancels at construction the rules caught firing by a restart, and cancels
// rules left waiting from an earlier day.
//
// Threads: `tick` runs on the tool's tick thread and only judges; a rule that fires is saved as
// `firing` and handed to the service's one automation worker (owned, joined at destruction), which
// runs fires one after another in the order they were judged, so a fire waiting for a fill never
// holds the tool's one-second pass. `create`, `delete_rule`, `rules` and `describe` run on the GUI
// thread. A rule in flight, or one sharing a leg with a rule in flight, is not judged until that
// fire ends. A fire not yet started when the service is destroyed stays `firing` in the table for
// the next start's boot recovery; the owner stops calling `tick` before destroying the service.
// Listeners hear `created` on the GUI thread, `followed` and `cancelled` on the tick thread, and
// `fired` and `failed` on the automation worker. Locks: `mu_` guards the queue and the running sets
// and is a leaf (never held over a ledger, engine or listener call).

#include "automation/actions.h"
#include "automation/conditions.h"
#include "automation/rules.h"
#include "automation/store.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmora::automation {

inline constexpr int MAX_FOLLOW_HOPS = 10;
inline constexpr int SUCCESSOR_SEARCH_LIMIT = 500;

inline constexpr const char* LEG_GONE = "One of the chosen legs is no longer open.";
inline constexpr const char* RESTART_CANCELLED =
    "The app restarted while this rule was firing, so it was cancelled. Check the position and add the rule again "
    "if you still want it.";
inline constexpr const char* NEW_DAY_CANCELLED = "Cancelled: an automation rule does not carry over to a new day.";

// India's day (YYYY-MM-DD) a rule was made on, from its stored stamp.
std::string rule_day(const std::string& created_at);
inline constexpr const char* NO_LIVE_PREMIUMS = "No live premium for both legs.";

// What the tool shows for an announcement: a toast and a diary line. None for kinds it does not
// show (`created`).
struct AutomationNotice {
  std::string level;
  std::string title;
  std::string message;
  std::string diary_text;
};
std::optional<AutomationNotice> automation_notice(const std::string& kind, const std::string& message);

// The live state of one leg's trade as the ledger holds it, read for every watched leg at once.
struct LegTrade {
  LegContract contract;
  std::string status;
  std::string direction;
  std::int64_t open_quantity = 0;
  double entry_price = 0.0;
  double realized_pnl = 0.0;
  bool shifting = false;    // a strike shift of this leg is running
  bool unreadable = false;  // the stored document does not read
};

class AutomationService {
 public:
  using Listener = std::function<void(const std::string& rule_id, const std::string& kind, const std::string& message)>;

  // Makes the store over the tool's ledger and runs the boot recovery before any listener exists.
  AutomationService(AutomationActions& actions, std::string app_type);
  ~AutomationService();
  AutomationService(const AutomationService&) = delete;
  AutomationService& operator=(const AutomationService&) = delete;

  AutomationStore& store() { return store_; }
  const std::string& app_type() const { return app_type_; }

  void add_listener(Listener fn);
  // Shows the tool's announcements: a toast and a diary line for fired, followed, cancelled and
  // failed (through the actions' notice and diary).
  void add_notice_listener();

  // One AutomationLeg per id, in order, from the book's open legs; EngineError LEG_GONE otherwise.
  std::vector<AutomationLeg> legs_for(const std::vector<std::string>& trade_ids, const std::string& book);
  AutomationRule create(const std::string& book, const Json& condition, const std::vector<std::string>& trade_ids,
                        const Json& action, bool recurring = false, std::int64_t max_fires = 1);
  void delete_rule(const std::string& id);
  // Today's rules of the book (every book when none), newest first, after the expiry pass.
  std::vector<AutomationRule> rules(const std::optional<std::string>& book = std::nullopt);
  int expire_stale_rules();
  std::string describe(const AutomationRule& rule) const;
  int recover_boot_state();

  // One pass: judge every waiting rule; fires go to the worker. Returns at once when a pass is
  // already running or the service is stopped.
  void tick();
  // No further passes judge anything until `start`; fires already handed over finish.
  void stop();
  void start();
  // Ends the passes for good and lets the worker go after the fire it is running; fires not yet
  // started stay `firing` for the next start's boot recovery. Does not wait; the destructor joins.
  void shutdown();

  // Fires handed over and not finished (queued or running).
  std::size_t fires_in_flight() const;
  // Waits until no fire is in flight or the time-out passes; true when none is.
  bool wait_idle(double timeout_s) const;

 private:
  struct Fire {
    AutomationRule rule;
    std::string detail;
  };
  struct LegOutcome {
    bool ok = false;
    std::string symbol;
    std::string message;
    std::string to_symbol;
    std::string successor_of;  // the trade id the successor replaces
    std::optional<AutomationLeg> successor;
  };
  // What one pass reads once and shares between its rules.
  struct PassData {
    std::unordered_map<std::string, LegTrade> trades;
    std::unordered_map<std::string, LegPrice> prices;
    std::map<std::pair<std::string, std::string>, ReferenceQuote> references;
    bool successors_built = false;
    struct Successor {
      std::string id;
      std::string status;
      std::string mode;
      bool has_opened = false;
      std::string opened_at;
      std::int64_t open_quantity = 0;
    };
    std::unordered_map<std::string, Successor> successor_of;
    std::map<std::string, std::vector<Json>> open_legs_by_book;
  };

  std::string now_iso() const;
  std::string today() const;
  void announce(const std::string& rule_id, const std::string& kind, const std::string& message);

  std::unordered_map<std::string, LegTrade> read_leg_trades(const std::vector<std::string>& ids);
  void build_successors(PassData& pass);
  const std::vector<Json>& open_legs(PassData& pass, const std::string& book);
  Verdict judge(const AutomationRule& rule, PassData& pass);
  LegPrice price_of(const LegTrade& t, PassData& pass);
  void evaluate(const AutomationStore::RulePtr& rule, PassData& pass);

  void worker_loop();
  void run_fire(Fire fire);
  std::vector<LegOutcome> fire_legs(const AutomationRule& rule);
  LegOutcome exit_leg(const AutomationLeg& leg);
  LegOutcome shift_leg(const AutomationLeg& leg, const std::optional<ShiftTarget>& plan, const std::string& stay_word);
  // Whether the rule, or a rule sharing one of its legs, is being fired.
  bool in_flight(const AutomationRule& rule) const;
  bool in_flight_locked(const AutomationRule& rule) const;
  void finish_running(const AutomationRule& rule);

  AutomationActions& actions_;
  const std::string app_type_;
  AutomationStore store_;

  std::mutex listeners_mu_;
  std::vector<Listener> listeners_;

  std::atomic<bool> ticking_{false};
  std::atomic<bool> stopped_{false};
  std::mutex expiry_mu_;
  std::string last_expiry_day_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Fire> queue_;
  std::set<std::string> running_rules_;
  std::multiset<std::string> running_legs_;
  bool worker_busy_ = false;
  bool shutting_down_ = false;
  std::thread worker_;
};

}  // namespace velmora::automation
