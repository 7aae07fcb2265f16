#pragma once

// The position watch, one piece of its own: each live account's broker positions are read on its
// workers (one round of an account at a time, any number of accounts side by side: one slow broker
// delays no other account) and compared, per contract, with what the legs of both tools hold there.
// It owns what follows from those reads: the streaks of reads that found a contract different, the
// latest good read of each account (kept, however old, while reads fail), the account's "cannot be
// read" mark, the contract's one put-right advice and its alarm's figures, and the room: one figure per
// account and contract of what an exit of a raised leg may still take off without opening a position
// at the broker, spent by every exit sent since the read and by every parked stop and target still
// there. The engine asks it how much an exit may sell and how much a parked order may stand for, and
// tells it what it read and which exits left. Private to src/engine.

#include "engine/broker_adapter.h"
#include "engine/clock.h"
#include "engine/ledger.h"
#include "engine/model.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::engine {

class WorkPool;

// The leg field that asks the next position check to look at a leg whose order was recorded as not
// placed ("due"), and what it found: "watch" (no difference yet, more checks to come), "recheck" (a
// difference seen once), "at_start" (one more check when the program next starts), "found" (raised;
// the order is still looked for until the schedule ends) or "clear" (every check agreed).
inline constexpr const char* POSITION_CHECK_KEY = "position_check";
// The leg field holding when the verdict that began its checks was given (epoch ms).
inline constexpr const char* POSITION_CHECK_SINCE_KEY = "position_check_since_ms";
// One read a second after a "not placed" verdict settles nothing: an order held up on its way may
// still land. The order is looked up again and the contract's position compared at these times after
// the verdict, and once more at the program's next start.
inline constexpr std::array<double, 4> POSITION_CHECK_AFTER_S = {15.0, 60.0, 180.0, 600.0};
// How often a raised position difference is compared again once its schedule has ended.
inline constexpr double STANDING_DIFFERENCE_RECHECK_S = 60.0;
// The position watch reads each live account with legs today this often, and again this soon after
// a leg of it ends (never sooner than the gap after its last read: one positions read a round).
inline constexpr double POSITION_WATCH_EVERY_S = 30.0;
inline constexpr double POSITION_WATCH_AFTER_END_S = 2.0;
inline constexpr double POSITION_WATCH_MIN_GAP_S = 5.0;
// A tool's rounds mark it alive in the ledger at most this often; another tool's check states count
// only while its mark is younger than TOOL_ALIVE_FOR_S (its checks run in its rounds, at least every
// STANDING_DIFFERENCE_RECHECK_S), and a transient one ("due", "watch", "recheck") only until its
// schedule has ended besides.
inline constexpr double TOOL_ALIVE_EVERY_S = 10.0;
inline constexpr double TOOL_ALIVE_FOR_S = 2.5 * STANDING_DIFFERENCE_RECHECK_S;
// The watch's workers: one more starts whenever a round finds them all busy, up to this many, so a
// round held by a slow broker never queues another account's.
inline constexpr int WATCH_MAX_WORKERS = 64;
// The order that puts a difference right, as far as the broker's position now allows: only one that
// takes off part or all of what the broker holds (`broker_net`, + long), never one that opens, adds to
// or turns a position there; 0 when none can be advised. Without a broker figure, `correction` as is.
std::int64_t advice_from_broker(std::int64_t correction, std::optional<std::int64_t> broker_net);
// The leg field set when an exit went out while an order of the leg recorded as not placed may still
// land: its position is then compared at every verification until the schedule ends, so a double
// is raised within one check of landing.
inline constexpr const char* EXIT_OVER_DOUBT_KEY = "exit_over_doubt";
// The leg field naming the order that would put the broker's position right ("SELL 75 X"), written
// when a check raises a difference.
inline constexpr const char* POSITION_CORRECTION_KEY = "positionCorrection";
// The leg fields of a raised leg holding, from the contract's latest read, the broker's net position
// (platform units, + long), what the legs of both tools hold there, and when that read was asked
// (India time): the alarm's figures and the room's basis, rewritten at every read.
inline constexpr const char* POSITION_BROKER_NET_KEY = "positionBrokerNet";
inline constexpr const char* POSITION_LEGS_NET_KEY = "positionLegsNet";
inline constexpr const char* POSITION_READ_AT_KEY = "positionReadAt";
// The leg field holding how much of the double its own ledger shows (exits filled beyond its entries)
// the broker was found to agree with once it had been raised: the trader put it right there, and the
// same double is never raised again, after a restart too.
inline constexpr const char* DOUBLE_PUT_RIGHT_KEY = "doublePutRight";

// The contract of a leg or a position row as the watch groups them: exchange|symbol|product.
std::string watch_contract(const Trade& t);

class PositionWatch {
 public:
  // What the watch asks of the engine.
  class Host {
   public:
    virtual ~Host() = default;
    virtual TimePoint now() const = 0;
    virtual void emit(const std::string& action, const std::string& trade_id) = 0;
    // Raises this tool's leg: its mark, its check from the next round on, its events (`cause`: what
    // made the difference, in words without figures; empty: none known).
    virtual void raise(const Trade& leg, const std::string& cause) = 0;
    // The broker's own book of one order (`filled_qty` in platform units); none when it cannot be read.
    virtual std::optional<OrderStatus> read_order(const std::string& account_key, const TradeOrder& order) = 0;
    // The broker agrees with these legs' contract now: their checks run in this round.
    virtual void check_soon(const std::string& account_key, const std::vector<std::string>& trade_ids) = 0;
    // Asks the leg's step to bring its parked stop and target to its levels, within `parked_room`.
    virtual void sync_parked(const std::string& trade_id) = 0;
    // Changes a leg's record in one commit (a leg of either tool); none when it is not there.
    virtual std::optional<Trade> update_leg(const std::string& trade_id, const std::function<void(Trade&)>& change) = 0;
  };
  // The read a room is figured from: the broker's net of the contract (+ long), when the read was asked
  // and came back (India time; an order placed from `asked` on came after it), and what the working
  // orders of the contract had filled as the ledger read them just after it.
  struct RoomRead {
    std::int64_t net = 0;
    std::string asked;
    std::string at;
    std::map<std::string, std::int64_t> filled_at_read;
  };

  PositionWatch(Ledger& ledger, std::string app_type, Host& host);
  ~PositionWatch();
  PositionWatch(const PositionWatch&) = delete;
  PositionWatch& operator=(const PositionWatch&) = delete;

  // ---- the rounds ----
  // Runs one account's round on the watch's workers; the caller keeps two rounds of one account from
  // running at once. False once shut down.
  bool post(std::function<void()> round);
  void shutdown();
  // Whether a round of the account is due: none yet, POSITION_WATCH_EVERY_S since the last, or a leg of
  // it ended POSITION_WATCH_AFTER_END_S ago (and POSITION_WATCH_MIN_GAP_S since the last).
  bool due(const std::string& account_key, TimePoint now) const;
  void watched(const std::string& account_key, TimePoint now);
  void leg_ended(const std::string& account_key, TimePoint now);
  // The next round of the account is due at once.
  void read_soon(const std::string& account_key);

  // ---- what a round read ----
  // A positions read failed: after two in a row the account carries the standing unreadable mark
  // (from the first failure on), unless another tool reads it fine.
  void read_failed(const std::string& account_key, const std::string& error);
  // A good read, asked at `asked`: every tool's unreadable mark of the account goes, the read becomes the
  // account's latest, and each contract with a raised leg has its advice, its alarm's figures and its
  // parked orders' room brought to it.
  void read(const std::string& account_key, const std::vector<NetPosition>& rows, TimePoint asked);
  // The comparison (after the legs' own checks of the round): a contract whose broker position
  // differs from its legs is read again at the broker's own book of its working orders; an order shown
  // working with N filled explains exactly N, one not answered yet or not readable its rest. A
  // difference outside that, found by two reads in a row over the same working orders, fills and
  // broker position, is raised on the legs that explain it. A contract a check judges is left to it.
  void judge(const std::string& account_key, const std::vector<NetPosition>& rows);

  // ---- the room ----
  // What an exit of `leg` may send without opening a position at the broker: what the latest good read
  // shows held the leg's way, plus what orders placed since have bought that way, less every exit of
  // the contract sent since (working or filled) or working from before, and every other leg's parked
  // stop or target still at the broker. None when the leg is not raised or no read has a figure.
  std::optional<std::int64_t> exit_room(const Trade& leg);
  // What `leg`'s parked stop and target may stand for: the same room less the exits at work, shared
  // among the contract's legs (those not raised first, then the raised by id). None: not raised.
  std::optional<std::int64_t> parked_room(const Trade& leg);
  // The last computed `parked_room` of a raised leg, read without the ledger (the pass's check).
  std::optional<std::int64_t> known_parked_room(const std::string& trade_id) const;
  // The read the room of the account comes from: when it was asked, and, while the reads fail since,
  // when they began failing.
  struct Basis {
    std::string read_at;
    std::string unreadable_since;
  };
  std::optional<Basis> basis(const std::string& account_key) const;
  // Held by an exit of a raised leg from the room's last figuring until its orders are recorded: two
  // exits of one account and contract never spend the same room.
  std::unique_lock<std::mutex> hold_room(const Trade& leg);
  // An exit of `leg` left for the broker: the contract's other raised legs' parked orders are brought
  // within what is left.
  void exit_left(const Trade& leg);

  // ---- the advice ----
  // The contract's one put-right order, from the account's latest read (none while there is none, or the
  // broker agrees), carried by one raised leg of either tool (the one carrying it, else the first by
  // id); every raised leg of the contract gets the read's figures. Parked orders above the room are
  // cut. True when a leg changed.
  bool advise(const Trade& like);

  // Of a contract's legs not raised already, those that explain the broker holding `over` more than
  // they do (+ long): the legs whose own exits filled beyond their entries that way (`standing`: the
  // part of a leg's double not put right); else its open legs; else the leg of it that ended last.
  static std::vector<Trade> legs_explaining(const std::vector<Trade>& legs, std::int64_t over,
                                            const std::function<std::int64_t(const Trade&)>& standing);
  // Whether a leg's check state read from the ledger runs: this tool's while it is set; another tool's
  // only while that tool is alive (`alive_ms`: its last mark, epoch ms) and, for a transient state,
  // its schedule has not ended.
  static bool check_counts(const Trade& leg, const std::string& app_type, std::optional<std::int64_t> alive_ms,
                           TimePoint now);

 private:
  struct Read {
    std::vector<NetPosition> rows;
    std::string asked;                                   // India time the read was asked
    std::string at;                                      // India time it came back
    std::map<std::string, std::int64_t> filled_at_read;  // the account's working orders
  };
  struct Streak {
    int seen = 0;
    std::string fills;
    std::int64_t actual = 0;
  };
  struct FailedReads {
    int count = 0;
    std::string since;
  };
  std::optional<RoomRead> room_read(const Trade& leg) const;
  std::optional<std::int64_t> parked_room(const Trade& leg, const Ledger::AccountLegs* read);
  void enforce_room(const std::string& account_key, const std::string& contract);
  void mark_alive(TimePoint now);
  std::string text(TimePoint t) const;

  Ledger& ledger_;
  const std::string app_type_;
  Host& host_;
  std::unique_ptr<WorkPool> workers_;
  mutable std::mutex mu_;  // leaf: the maps below
  std::map<std::string, TimePoint> last_watched_, leg_ended_at_;
  std::map<std::string, Streak> streaks_;  // account|contract
  std::map<std::string, Read> latest_;     // account -> its latest good read
  std::map<std::string, FailedReads> failed_;
  std::set<std::string> marked_;  // accounts this run marked unreadable
  std::map<std::string, std::int64_t> parked_rooms_;
  std::map<std::string, std::shared_ptr<std::mutex>> room_holds_;  // account|contract
  TimePoint alive_marked_{};
};

}  // namespace velmora::engine
