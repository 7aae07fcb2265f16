#pragma once

// The read side of a tool service: the rows every book table draws, the per-account figures
// beside them and the broker margin figures with their cache.
//
// Every row list reads today's legs and the live ones from the engine's working set in memory:
// rows hold the engine's own immutable snapshots (nothing is copied or parsed), so a row shows what
// a commit left on disk. Read from the ledger instead (checks, benchmarks), a list reads the trade
// list once and the orders of all its trades in one batched read, parsing a stored document only
// when its text changed since the last read. Prices come from the feeds' in-memory tables. Nothing
// here reaches a broker except a margin figure asked with a `max_age`, which polls on the caller's
// thread and so belongs on a worker. Any thread may call anything; the caches are locked.

#include "runtime/tool_access.h"

#include "engine/json.h"
#include "engine/ledger.h"
#include "engine/model.h"
#include "engine/mtm_sampler.h"
#include "engine/runtime_engine.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::engine {
class LegBook;
}

namespace velmora::runtime {

using TradePtr = std::shared_ptr<const engine::Trade>;
using OrderPtr = std::shared_ptr<const engine::TradeOrder>;

// What a leg's exit stands at (`leg_exit`).
enum class ExitState { none, waiting, unanswered, refused, hedge_kept, square_off };
struct LegExit {
  ExitState state = ExitState::none;
  std::string status;     // the row's words; empty with none
  bool pressable = true;  // an exit press would send an exit
  bool operator==(const LegExit&) const = default;
};

struct AdjustmentRow {
  TradePtr trade;
  OrderPtr entry;  // null when the trade has no entry order
  std::optional<double> ltp;
  std::optional<double> pnl;  // empty while a position check is pending
  bool pending = false;       // still opening
  engine::Json rolling;       // the running shift's state, null when none
  std::string status;
  bool exit_waiting = false;  // an exit of the leg waits for the broker's answer (`exit_awaits_answer`)
  LegExit exit_state;         // what its exit stands at (`leg_exit`)
};

struct ExitInfo {
  double price = 0.0;
  std::string at;
  std::string reason;
};

struct BookRow {
  TradePtr trade;
  OrderPtr entry;
  std::optional<double> ltp;
  std::string key;  // trade id, or trade id ":" order id for an exit row
  std::int64_t quantity = 0;
  std::optional<double> pnl;
  std::string status;
  std::optional<ExitInfo> exit;  // only on an exit row
  bool exit_waiting = false;     // a leg row whose exit waits for the broker's answer (`exit_awaits_answer`)
  LegExit exit_state;            // a leg row's exit (`leg_exit`); none on an exit row
};

struct PositionRow {
  std::string account_key, client_id, broker, symbol;
  std::int64_t net = 0;
  double buy_value = 0.0, sell_value = 0.0;
  std::int64_t entry_qty = 0;
  double entry_value = 0.0;
  std::optional<double> entry_avg;
  std::int64_t exit_qty = 0;
  double exit_value = 0.0;
  std::optional<double> exit_avg;
  double realized = 0.0;
  double unrealized = 0.0;
  std::optional<double> ltp;
  std::string last;
  std::vector<TradePtr> trades;  // newest opened first
  int open_legs = 0;
  bool open = false;
  // What still works of its legs flat by their fills, which may yet fill (`still_working`); empty
  // when none is.
  std::string working;
  LegExit exit_state;  // its open legs' exit (`rows_exit`)
  // Its legs' position check, while one still waits for the broker's positions to confirm it
  // ("POSITION MISSING - REVIEW", ...): such a leg counts in no net, yet it is not flat.
  std::string review;
};

struct OrderRow {
  TradePtr trade;
  OrderPtr order;
  std::string status;  // the broker-side word: COMPLETE, REJECTED, CANCELLED, OPEN, SENT, PENDING, ...
};

// An order of a leg still working at the broker, as the lists name it.
struct WorkingOrder {
  std::string direction;  // buy or sell
  std::string purpose;    // entry, exit, stop_loss, ...
  std::int64_t quantity = 0;  // what is left of it
};
// A leg flat by its fills while an order of it still works ("closing") may yet fill: every list of
// positions shows it with what works, "FLAT, STILL WORKING: BUY 25 ENTRY, SELL 75 EXIT". Empty when
// nothing works.
std::string still_working(const std::vector<WorkingOrder>& orders);
// The working orders of a leg, from its orders.
std::vector<WorkingOrder> working_orders(const std::vector<OrderPtr>& orders);

// An order of the leg at work to take it out (an exit, a part exit), not its entry or a protective order.
bool exit_works(const engine::TradeOrder& o);
// An exit of the leg whose broker answer is not in: saved before its call, which is still out, or
// back without the broker's order id while the engine looks the order up. Whichever press or rule
// sent it, the leg's rows say its exit waits for the broker while this holds.
bool exit_awaits_answer(const engine::TradeOrder& o);
bool exit_awaits_answer(const std::vector<OrderPtr>& orders);
// How a row's status says it.
inline constexpr const char* EXIT_WAITING_STATUS = "EXIT SENT, WAITING FOR BROKER";
// The broker's words of the leg's refused exit while that refusal stands: the leg holds a position
// and no exit works for it (`exit_working`). None once the engine cleared its mark, or while an exit
// works. The leg's alarm and its book row read this one rule.
std::optional<std::string> standing_exit_refusal(const engine::Trade& leg, bool exit_working);
// Whether the standing refusal is the engine's "not placed" verdict on an exit whose answer never
// came: no broker refused it, and it may still land.
bool exit_not_placed(const engine::Trade& leg);
// How a book row's status says it ("EXIT REFUSED: <the broker's words>", or that the exit's answer
// never came).
std::string exit_refused_status(const engine::Trade& leg, const std::string& said);

// What a leg's exit stands at, the one rule every row of every page of both tools and the shell's
// Position Book reads. A leg holding a position is, first met in this order:
// - waiting: an exit was sent and its broker answer is not in (`exit_awaits_answer`);
// - unanswered: its exit was recorded not placed and may still land (`exit_not_placed`);
// - refused: a broker refused its exit, and nothing works to take it out;
// - hedge_kept: a square-off kept it open as the hedge of a sold leg whose exit did not go;
// - square_off: a square-off (Exit All, the kill switch, the square-off time) has it queued: the
//   press stored on it, its exit not sent yet and nothing at work;
// else none. A press of the leg's Exit sends nothing while it waits or a square-off holds it: every
// row offers its exit only where a press would send one.
LegExit leg_exit(const engine::Trade& leg, const std::vector<OrderPtr>& orders);
inline constexpr const char* SQUARE_OFF_STATUS = "IN SQUARE-OFF, EXIT QUEUED";
// "KEPT AS HEDGE OF <the sold leg>".
std::string hedge_kept_status(const engine::Trade& leg);
// A row of several legs (one contract on one account): the first leg with a state tells it, and its
// exit is pressable while any of its open legs' is.
LegExit rows_exit(const std::vector<LegExit>& legs);
// Why a press of the leg's exit sent nothing while its exit is not pressable, for a line that names
// the leg first ("...: its exit is queued in a square-off, so nothing was sent."); empty when a press
// would send one.
std::string no_exit_reason(const LegExit& exit);

// An account as every screen names it: the broker's name and the client id ("Dhan 1100001", "Angel One
// A111"), or its key when neither is known.
std::string account_label(const std::string& broker, const std::string& client_id, const std::string& key);

// The three lists a books repaint draws.
struct BooksRows {
  std::vector<AdjustmentRow> adjustments;
  std::vector<PositionRow> positions;
  std::vector<OrderRow> orders;
};

// The one per-account figure record of every figure list.
struct FigureItem {
  std::string key;
  std::string label;
  std::optional<double> value;
  bool operator==(const FigureItem&) const = default;
};

inline constexpr double MARGIN_MAX_AGE_S = 60.0;

class ToolRows {
 public:
  explicit ToolRows(ToolAccess access);
  ToolRows(const ToolRows&) = delete;
  ToolRows& operator=(const ToolRows&) = delete;

  // Where the legs come from: the engine's working set (the screens), or the ledger's rows (the same
  // lists read the way they were before, for checks and benchmarks).
  enum class Source { working_set, ledger };
  void set_source(Source source) { source_ = source; }

  // ---- rows ----
  // The last price of the trade's instrument on its own account's feed; no subscription, no age limit.
  std::optional<double> price_of(const engine::Trade& trade) const;
  std::vector<AdjustmentRow> adjustment_rows();
  std::vector<BookRow> book_rows();
  // One leg's exit as its rows show it now (`leg_exit`), read afresh: what a press that takes the leg
  // by its id obeys. None for a leg not found. Any thread.
  LegExit exit_of(const std::string& trade_id);
  std::vector<PositionRow> position_rows();
  std::vector<OrderRow> order_rows();
  // What `adjustment_rows`, `position_rows` and `order_rows` list, from one read of the day's legs
  // of every book (every working one included) and their orders instead of three. Legs opened at
  // the same moment may come in another order than the separate lists give them.
  BooksRows books_rows();
  // The adjustment and position rows of the book in use alone, from one read of its legs of the day
  // and their orders, with no order list: what the figures beside a ticket show.
  BooksRows figures_rows();
  int open_leg_count();
  std::map<std::string, int> open_leg_counts();
  engine::Summary summary();
  std::vector<engine::MtmPoint> mtm_series(std::optional<std::string> book = std::nullopt);

  // ---- figures ----
  // Without a max_age only the cache is read; with one, a missing or older entry is polled from the
  // account's live adapter first (blocking: call it on a worker). An entry read before the latest
  // engine::margins_moved (a fill, an order taken or cancelled) counts as older, whatever its age.
  std::vector<FigureItem> margin_figures(std::optional<double> max_age = MARGIN_MAX_AGE_S);
  std::vector<FigureItem> margin_used_figures(std::optional<double> max_age = MARGIN_MAX_AGE_S);
  bool margins_stale(double max_age = MARGIN_MAX_AGE_S) const;
  std::vector<FigureItem> unrealized_figures(const std::vector<AdjustmentRow>* rows = nullptr);
  std::vector<FigureItem> realized_figures(const std::vector<PositionRow>* rows = nullptr);
  std::vector<FigureItem> total_pnl_figures(const std::vector<PositionRow>* rows = nullptr);

  // The figure accounts: the selected ones, else every registered one in registration order.
  std::vector<std::string> figure_accounts() const;
  // The account's label (`account_label`) from its runtime, else the part of the key after its last colon.
  std::string label_of(const std::string& account_key) const;

 private:
  struct Loaded {
    std::vector<TradePtr> trades;
    // Per trade, its orders in placing order; parallel to `trades`.
    std::vector<std::vector<OrderPtr>> orders;
    std::size_t rows_read = 0;  // trade rows the ledger gave, unreadable ones included
  };
  struct MarginEntry {
    double polled_at = 0.0;
    std::uint64_t moves = 0;  // engine::margin_moves() when its poll began
    std::optional<double> available;
    std::optional<double> used;
  };
  template <class T>
  struct Parsed {
    std::string text;
    std::shared_ptr<const T> record;
    std::uint64_t used = 0;  // the last load that met it
  };
  template <class T>
  using ParseCache = std::unordered_map<std::string, Parsed<T>>;
  template <class T>
  std::shared_ptr<const T> parse_cached(ParseCache<T>& cache, std::uint64_t load, std::string id, std::string text);
  template <class T>
  void prune(ParseCache<T>& cache, std::uint64_t load, std::size_t rows_read);

  Loaded load(const engine::Ledger::TradeQuery& q, bool with_orders);
  Loaded read_ledger(const engine::Ledger::TradeQuery& q, bool with_orders);
  // The legs of `q` as the working set holds them, in the ledger's order and limit.
  static Loaded held(const engine::LegBook& book, const engine::Ledger::TradeQuery& q, bool with_orders);
  // The legs of `all` the book's query of `statuses` lists (`all` read with the same day start,
  // every book), in their order, at most `limit`.
  Loaded pick(const Loaded& all, const std::string& mode, std::initializer_list<std::string_view> statuses,
              std::size_t limit) const;
  engine::Ledger::TradeQuery adjustments_query() const;
  engine::Ledger::TradeQuery positions_query(const std::string& start) const;
  engine::Ledger::TradeQuery orders_query(const std::string& start) const;
  std::vector<AdjustmentRow> adjustment_rows(const Loaded& loaded) const;
  std::vector<PositionRow> position_rows(const Loaded& loaded) const;
  std::vector<OrderRow> order_rows(const Loaded& loaded, const std::string& start) const;
  std::string day_start() const;
  double now_s() const;
  std::vector<FigureItem> margin_half(std::optional<double> max_age, bool available);

  ToolAccess access_;
  std::atomic<Source> source_{Source::working_set};

  // Parsed documents by record id, reused while the stored text is the same.
  std::mutex parse_mu_;  // leaf
  ParseCache<engine::Trade> trade_cache_;
  ParseCache<engine::TradeOrder> order_cache_;
  std::uint64_t loads_ = 0;

  mutable std::mutex margin_mu_;  // leaf; never held over a poll
  std::unordered_map<std::string, MarginEntry> margins_;
};

}  // namespace velmora::runtime
