/*
 * Turns stored legs and their orders into the rows and per-account figures a tool's screens show:
 * legs to adjust, the day's book, positions, orders, margins and P&L. load() runs one query
 * against the in-memory working set or the ledger, whose documents are parsed through a cache. The
 * row builders work on its result, where trades and orders share an index, and books_rows() and
 * figures_rows() cut several lists from one read. leg_exit() decides what a row says of its leg's
 * exit and whether the exit can be pressed. The parse cache and the margin cache have a lock each.
 */
#include "runtime/tool_rows.h"

#include "base/iso_time.h"
#include "base/text.h"
#include "brokers/registry.h"
#include "engine/broker_adapter.h"
#include "engine/ledger_commits.h"
#include "engine/leg_book.h"
#include "marketdata/feed_service.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

namespace velmora::runtime {

using engine::Json;
using engine::Trade;
using engine::TradeOrder;

namespace {

// Parsed records kept per kind: always this many; beyond it and four times a read's rows, only those
// met by the last few loads; never more than the maximum.
constexpr std::size_t PARSE_CACHE_FLOOR = 2'048;
constexpr std::uint64_t PARSE_CACHE_LOADS = 16;
constexpr std::size_t PARSE_CACHE_MAX = 20'000;

// A direction other than "sell" counts as bought.
double side_sign(const Trade& t) { return t.direction == "sell" ? -1.0 : 1.0; }

// A zero on either side is read as a price not known and gives no figure. A leg sold at 120 with
// 50 open and now at 100 gives (100 - 120) * 50 * -1 = 1000, a gain.
std::optional<double> open_pnl(const Trade& t, std::optional<double> price) {
  if (!price || *price == 0.0 || !t.entry_price || *t.entry_price == 0.0) return std::nullopt;
  return (*price - *t.entry_price) * static_cast<double>(t.open_quantity) * side_sign(t);
}

// An ISO local time as a moment for sorting; an empty or unreadable text is the earliest.
std::int64_t moment(const std::string& text) {
  // The count is in the clock's own unit, so it is of use just for comparing one result of this
  // function with another.
  if (text.empty()) return 0;
  auto t = base::parse_local_iso(text);
  return t ? t->time_since_epoch().count() : 0;
}

// Gives the first entry in the order the list has, or null without one, which status_word() turns
// into an empty text. The pointers must not be null here, while working_orders() passes over null
// ones.
OrderPtr entry_of(const std::vector<OrderPtr>& orders) {
  for (const auto& o : orders)
    if (o->purpose == "entry") return o;
  return nullptr;
}

std::string status_word(const Trade& t, const OrderPtr& entry) {
  return entry ? engine::display_status(t, *entry) : std::string();
}

// Stop-loss and target fills count as exits here, unlike in exit_works(), which leaves those two
// out. "complete" alone is not enough: an order with nothing filled took nothing off the leg.
bool is_completed_exit(const TradeOrder& o) {
  return (o.purpose == "exit" || o.purpose == "partial_exit" || o.purpose == "stop_loss" || o.purpose == "target") &&
         o.status == "complete" && o.filled_qty > 0;
}

// Appends to the item of `key`, made on first sight, keeping the order of first appearance.
void add_to(std::vector<FigureItem>& items, const std::string& key, double amount,
            const std::function<std::string(const std::string&)>& label) {
  // A linear search does, as the list holds one item per account. label() is called just when an
  // item is first made.
  for (auto& it : items)
    if (it.key == key) {
      it.value = it.value.value_or(0.0) + amount;
      return;
    }
  items.push_back({key, label(key), amount});
}

}  // namespace

// A sell partial_exit with 50 left and a buy entry with 25 left give "FLAT, STILL WORKING: SELL 50
// PARTIAL EXIT, BUY 25 ENTRY". Orders with nothing left are passed over; if none remain the text
// is empty, which position_rows() reads as nothing working.
std::string still_working(const std::vector<WorkingOrder>& orders) {
  std::string out;
  for (const auto& o : orders) {
    if (o.quantity <= 0) continue;
    std::string purpose = o.purpose;
    std::replace(purpose.begin(), purpose.end(), '_', ' ');
    out += (out.empty() ? "FLAT, STILL WORKING: " : ", ") + base::upper(o.direction) + ' ' +
           std::to_string(o.quantity) + ' ' + base::upper(purpose);
  }
  return out;
}

std::vector<WorkingOrder> working_orders(const std::vector<OrderPtr>& orders) {
  std::vector<WorkingOrder> out;
  // The quantity given is what is still to fill: 75 ordered with 50 filled leaves 25.
  for (const auto& o : orders)
    if (o && o->is_live_working()) out.push_back({o->direction, o->purpose, o->quantity - o->filled_qty});
  return out;
}

// Resting stop-loss and target orders are left out: they stand beside an open leg and do not mean
// its exit was asked for. Counting them would make leg_exit() take a protected leg for one already
// on its way out.
bool exit_works(const TradeOrder& o) {
  return o.is_live_working() && o.purpose != "entry" && o.purpose != "stop_loss" && o.purpose != "target";
}

// No value means no refusal stands, while an empty text means one stands without a message;
// callers must keep the two apart. A leg that is closed or flat, or has an exit working again, has
// outlived its refusal even if the record is still on it.
std::optional<std::string> standing_exit_refusal(const Trade& leg, bool exit_working) {
  if (leg.status == "closed" || leg.open_quantity <= 0 || exit_working || !leg.raw.is_object()) return std::nullopt;
  const auto it = leg.raw.find(engine::EXIT_REFUSED_KEY);
  if (it == leg.raw.end() || !it->is_object()) return std::nullopt;
  return engine::json_text(it->value("message", engine::Json()));
}

bool exit_awaits_answer(const TradeOrder& o) {
  // A working exit without a broker order id, absent or empty, is one the broker has not answered
  // yet.
  return exit_works(o) && !(o.broker_order_id && !o.broker_order_id->empty());
}

bool exit_awaits_answer(const std::vector<OrderPtr>& orders) {
  return std::any_of(orders.begin(), orders.end(), [](const OrderPtr& o) { return o && exit_awaits_answer(*o); });
}

// The note sits inside the same record a refusal uses, so a leg can pass both this test and
// standing_exit_refusal(). leg_exit() asks both to tell an unanswered exit from a refused one.
bool exit_not_placed(const Trade& leg) {
  if (!leg.raw.is_object()) return false;
  const auto it = leg.raw.find(engine::EXIT_REFUSED_KEY);
  return it != leg.raw.end() && it->is_object() && engine::json_truthy(it->value(engine::EXIT_NOT_PLACED_NOTE, Json()));
}

std::string exit_refused_status(const Trade& leg, const std::string& said) {
  // Nobody refused it: its answer never came, and the broker may still take it.
  if (exit_not_placed(leg)) return "EXIT UNANSWERED, MAY STILL LAND";
  return said.empty() ? std::string("EXIT REFUSED") : "EXIT REFUSED: " + said;
}

namespace {

// An exit stored with another reason is not shown as queued in a square-off.
bool squares_off(const std::string& reason) {
  return reason == "EXIT_ALL" || reason == "KILL_SWITCH" || reason == "AUTO_EXIT_TIME";
}

// The leg's square-off, stored on it by the press before its first order, whose exit has not gone.
bool square_off_queued(const Trade& leg) {
  if (!leg.raw.is_object()) return false;
  const auto it = leg.raw.find(engine::EXIT_INTENT_KEY);
  if (it == leg.raw.end() || !it->is_object()) return false;
  return squares_off(engine::json_text(it->value("reason", Json()))) && !engine::json_truthy(it->value("exitSent", Json()));
}

}  // namespace

std::string account_label(const std::string& broker, const std::string& client_id, const std::string& key) {
  return brokers::account_label(broker, client_id, key);
}

// Missing data, or data of another shape, ends in "KEPT AS HEDGE OF A SOLD LEG"; a soldSymbol of
// "abc" makes the text end in "ABC".
std::string hedge_kept_status(const Trade& leg) {
  const Json h = leg.raw.is_object() ? leg.raw.value(engine::HEDGE_KEPT_KEY, Json()) : Json();
  const std::string sold = h.is_object() ? engine::json_text(h.value("soldSymbol", Json())) : std::string();
  return "KEPT AS HEDGE OF " + (sold.empty() ? std::string("A SOLD LEG") : base::upper(sold));
}

// The tests run in order of priority and the first that holds wins: an unanswered exit, a working
// one, a refusal, a hedge, then a queued square-off. The last field of a result is whether the
// exit may be pressed: not while it waits or is queued, which would send a second one, but again
// after a refusal or on a leg kept as a hedge.
LegExit leg_exit(const Trade& leg, const std::vector<OrderPtr>& orders) {
  // A leg flat by its fills ("closing") says what still works of it instead; a closed or pending one
  // holds nothing to exit.
  if (leg.status != "open" || !leg.is_open()) return {};
  if (exit_awaits_answer(orders)) return {ExitState::waiting, EXIT_WAITING_STATUS, false};
  const bool working = std::any_of(orders.begin(), orders.end(), [](const OrderPtr& o) { return o && exit_works(*o); });
  // The broker has answered for this exit, since the unanswered case returned above, so there is
  // nothing special to say and the row keeps its usual status.
  if (working) return {};
  // Passing false is right because a leg with a working exit has already returned.
  if (const auto said = standing_exit_refusal(leg, false))
    return {exit_not_placed(leg) ? ExitState::unanswered : ExitState::refused, exit_refused_status(leg, *said), true};
  if (leg.raw.is_object() && leg.raw.contains(engine::HEDGE_KEPT_KEY) && leg.raw.at(engine::HEDGE_KEPT_KEY).is_object())
    return {ExitState::hedge_kept, hedge_kept_status(leg), true};
  if (square_off_queued(leg)) return {ExitState::square_off, SQUARE_OFF_STATUS, false};
  return {};
}

// Sums up the legs behind one row: the text is that of the first leg with something to say, while
// one pressable leg is enough to make the row pressable. A waiting leg followed by a refused one
// shows the waiting text and can still be pressed, for the refused leg's sake. A row without open
// legs counts as pressable.
LegExit rows_exit(const std::vector<LegExit>& legs) {
  LegExit out;
  bool told = false, pressable = legs.empty();
  for (const auto& l : legs) {
    pressable |= l.pressable;
    if (!told && l.state != ExitState::none) {
      out = l;
      told = true;
    }
  }
  // Set last, because copying a leg into out also brought that leg's own flag along.
  out.pressable = pressable;
  return out;
}

// An empty text means the exit can go. Otherwise the words depend on the state: queued in a
// square-off, or else waiting for the broker.
std::string no_exit_reason(const LegExit& exit) {
  if (exit.pressable) return {};
  if (exit.state == ExitState::square_off)
    return "its exit is queued in a square-off (it goes when the square-off sends it), so nothing was sent.";
  return "its exit waits for the broker's answer, so no second exit was sent.";
}

ToolRows::ToolRows(ToolAccess access) : access_(std::move(access)) {}

// The result is text, passed on as a query's start and compared as text with the times stored on
// legs and orders.
std::string ToolRows::day_start() const { return engine::ist_day_start(engine::clock_now(access_.engine.clock)); }

double ToolRows::now_s() const {
  return std::chrono::duration<double>(engine::clock_now(access_.engine.clock).time_since_epoch()).count();
}

// ---- parsing with the cache ----

template <class T>
std::shared_ptr<const T> ToolRows::parse_cached(ParseCache<T>& cache, std::uint64_t load, std::string id,
                                                std::string text) {
  {
    std::lock_guard g(parse_mu_);
    auto it = cache.find(id);
    // A hit needs the stored text to be the same as well as the id, so a document rewritten in the
    // ledger is parsed again without the cache being told of the change. A hit also renews the
    // record's age for prune().
    if (it != cache.end() && it->second.text == text) {
      it->second.used = load;
      return it->second.record;
    }
  }
  // Parsed outside the lock: another screen's read never waits on this one's documents.
  auto record = std::make_shared<const T>(T::from_dict(Json::parse(text)));
  // Two threads may parse the same document at once; the later one's store stays. Both results
  // remain good, since callers hold shared pointers and do not depend on the cache.
  std::lock_guard g(parse_mu_);
  cache[std::move(id)] = {std::move(text), record, load};
  return record;
}

// Records no recent load met are dropped once the cache is well beyond what one read needs, so a
// long day's history does not stay in memory.
template <class T>
void ToolRows::prune(ParseCache<T>& cache, std::uint64_t load, std::size_t rows_read) {
  std::lock_guard g(parse_mu_);
  // A read of 1,000 rows allows max(2048, 4000) = 4,000 entries before anything is dropped, and a
  // read of 100 rows allows 2,048.
  if (cache.size() <= std::max<std::size_t>(PARSE_CACHE_FLOOR, 4 * rows_read)) return;
  // At load 40 an entry last met at load 23 goes, since 23 + 16 < 40, and one met at 24 stays. The
  // sum is on the entry's side because load - 16 would wrap round in the first loads of an
  // unsigned counter.
  std::erase_if(cache, [&](const auto& entry) { return entry.second.used + PARSE_CACHE_LOADS < load; });
  // If the recent loads alone fill the cache beyond its maximum, it is emptied whole. The cost is
  // parsing again; rows already handed out keep their records.
  if (cache.size() > PARSE_CACHE_MAX) cache.clear();
}

ToolRows::Loaded ToolRows::load(const engine::Ledger::TradeQuery& q, bool with_orders) {
  // Without a leg book for this tool the read falls through to the ledger, which gives a result of
  // the same shape.
  if (source_.load() == Source::working_set)
    if (const auto* book = engine::LegBook::of(access_.engine.ledger, access_.engine.app_type))
      return held(*book, q, with_orders);
  return read_ledger(q, with_orders);
}

ToolRows::Loaded ToolRows::held(const engine::LegBook& book, const engine::Ledger::TradeQuery& q, bool with_orders) {
  // The working set holds every leg of the tool a query of today or of the live statuses names,
  // within the ledger's scope: the same filter, order and limit as the ledger's query.
  auto legs = book.held(q.mode, q.statuses);
  if (q.since) {
    const std::string& since = *q.since;
    // The times are compared as text, which works because ISO times of one format sort as strings
    // in time order. An empty closed_at fails its comparison, so a live leg from an earlier day is
    // kept by its status.
    std::erase_if(legs, [&](const engine::LegRef& s) {
      const Trade& t = s->trade;
      return !(t.opened_at >= since || t.closed_at >= since || t.status == "open" || t.status == "opening" ||
               t.status == "closing");
    });
  }
  engine::LegBook::sort_newest_first(legs);
  // The cut comes after the sort, so it is the oldest legs that go. A negative limit means no
  // limit.
  if (q.limit >= 0 && legs.size() > static_cast<std::size_t>(q.limit)) legs.resize(static_cast<std::size_t>(q.limit));
  Loaded out;
  out.rows_read = legs.size();
  out.trades.reserve(legs.size());
  if (with_orders) out.orders.reserve(legs.size());
  for (const auto& s : legs) {
    // The rows share the snapshot itself.
    out.trades.emplace_back(s, &s->trade);
    if (!with_orders) continue;
    std::vector<OrderPtr> orders;
    orders.reserve(s->orders.size());
    // This is shared_ptr's aliasing constructor: the pointer leads to one order but shares
    // ownership of the whole snapshot, so nothing is copied and the snapshot lives as long as a
    // row that uses it.
    for (const auto& o : s->orders) orders.emplace_back(s, &o);
    out.orders.push_back(std::move(orders));
  }
  return out;
}

ToolRows::Loaded ToolRows::read_ledger(const engine::Ledger::TradeQuery& q, bool with_orders) {
  auto& ledger = access_.engine.ledger;
  std::uint64_t serial = 0;
  {
    // One serial covers the trades and orders of this read; prune() measures a record's age by it.
    std::lock_guard g(parse_mu_);
    serial = ++loads_;
  }
  Loaded out;
  auto docs = ledger.trade_documents(q);
  // Counted before bad rows are skipped. books_rows() and figures_rows() compare this with the
  // query's limit, and a skipped row must not hide that the read was cut.
  out.rows_read = docs.size();
  out.trades.reserve(docs.size());
  for (auto& d : docs) {
    try {
      out.trades.push_back(parse_cached(trade_cache_, serial, d.id, std::move(d.json)));
    } catch (const std::exception& e) {
      // skip_bad_row() decides: true leaves this row out and goes on, false lets the error reach
      // the caller. d.id is still whole here, as only the document's text was moved from.
      if (!ledger.skip_bad_row(d.id, e.what())) throw;
    }
  }
  prune(trade_cache_, serial, out.trades.size());
  if (!with_orders) return out;
  // Sized in advance so that orders[i] belongs to trades[i], with an empty list for a leg that has
  // no orders.
  out.orders.resize(out.trades.size());
  std::vector<std::string> ids;
  ids.reserve(out.trades.size());
  // The keys are views of the ids inside the records that out.trades keeps alive, so the map must
  // not outlive them.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(out.trades.size());
  for (std::size_t i = 0; i < out.trades.size(); ++i) {
    ids.push_back(out.trades[i]->id);
    index.emplace(out.trades[i]->id, i);
  }
  auto order_docs = ledger.order_documents(ids);
  for (auto& d : order_docs) {
    auto it = index.find(d.trade_id);
    if (it == index.end()) continue;
    try {
      out.orders[it->second].push_back(parse_cached(order_cache_, serial, d.id, std::move(d.json)));
    } catch (const std::exception& e) {
      if (!ledger.skip_bad_row(d.id, e.what())) throw;
    }
  }
  prune(order_cache_, serial, order_docs.size());
  return out;
}

engine::Ledger::TradeQuery ToolRows::adjustments_query() const {
  // There is no start day, since a leg opened on an earlier day and still open can be adjusted as
  // well.
  return {access_.engine.app_type, access_.mode(), {"open", "opening"}, std::nullopt, 500};
}

engine::Ledger::TradeQuery ToolRows::positions_query(const std::string& start) const {
  // A leg flat by its fills while an order still works ("closing") may yet fill: it stays listed.
  return {access_.engine.app_type, access_.mode(), {"open", "closing", "closed"}, start, 500};
}

engine::Ledger::TradeQuery ToolRows::orders_query(const std::string& start) const {
  return {access_.engine.app_type, std::nullopt, {}, start, 5000};
}

ToolRows::Loaded ToolRows::pick(const Loaded& all, const std::string& mode,
                                std::initializer_list<std::string_view> statuses, std::size_t limit) const {
  // The ledger keeps a leg's book and status in columns written with its document, so the
  // document's fields choose the same legs the book's own query would.
  Loaded out;
  // Copies shared pointers, not records. The input must have been loaded with its orders, because
  // all.orders[i] is read for a leg that is picked. Legs keep their order, so the limit cuts at
  // the same end as a query's would.
  for (std::size_t i = 0; i < all.trades.size() && out.trades.size() < limit; ++i) {
    const auto& t = all.trades[i];
    if (t->mode != mode || std::find(statuses.begin(), statuses.end(), t->status) == statuses.end()) continue;
    out.trades.push_back(t);
    out.orders.push_back(all.orders[i]);
  }
  out.rows_read = out.trades.size();
  return out;
}

// ---- rows ----

std::optional<double> ToolRows::price_of(const Trade& trade) const {
  // A leg is priced on its own account's feed, because its token is that broker's. Without a
  // runtime or feed there is no price, and open_pnl() then gives no figure.
  auto rt = access_.engine.account(trade.account_key);
  if (!rt || !rt->feed) return std::nullopt;
  return rt->feed->ltp(trade.exchange, trade.token, std::nullopt);
}

std::vector<AdjustmentRow> ToolRows::adjustment_rows() { return adjustment_rows(load(adjustments_query(), true)); }

std::vector<AdjustmentRow> ToolRows::adjustment_rows(const Loaded& loaded) const {
  std::vector<AdjustmentRow> rows;
  rows.reserve(loaded.trades.size());
  for (std::size_t i = 0; i < loaded.trades.size(); ++i) {
    const auto& t = loaded.trades[i];
    OrderPtr entry = entry_of(loaded.orders[i]);
    // A pending entry that was refused or cancelled is not a leg to adjust.
    if (t->status == "opening" && !(entry && entry->is_live_working())) continue;
    AdjustmentRow r;
    r.trade = t;
    r.entry = entry;
    r.ltp = price_of(*t);
    // While the leg's verification is pending the row shows its price but no P&L.
    if (!t->verification_pending()) r.pnl = open_pnl(*t, r.ltp);
    r.pending = t->status == "opening";
    // The value is tested as well as the key, so a rollState left on the leg as false does not
    // mark it as rolling.
    if (auto it = t->raw.find("rollState"); it != t->raw.end() && engine::json_truthy(*it)) r.rolling = *it;
    r.status = status_word(*t, entry);
    r.exit_state = leg_exit(*t, loaded.orders[i]);
    r.exit_waiting = r.exit_state.state == ExitState::waiting;
    rows.push_back(std::move(r));
  }
  // ISO times sort as text, so this puts the newest first, and legs without an opening time go to
  // the end. The sort is stable, so legs opened at the same time stay as loaded.
  std::stable_sort(rows.begin(), rows.end(), [](const AdjustmentRow& a, const AdjustmentRow& b) {
    const auto& x = a.trade->opened_at;
    const auto& y = b.trade->opened_at;
    if (x.empty() != y.empty()) return y.empty();
    return x > y;
  });
  return rows;
}

// Looks one leg up as it stands now and judges it by the same leg_exit() the rows use, so a press
// and the screen follow the same rules. A leg the working set does not have is looked for in the
// ledger, and an id found in neither gives the empty state.
LegExit ToolRows::exit_of(const std::string& trade_id) {
  if (source_.load() == Source::working_set)
    if (const auto* book = engine::LegBook::of(access_.engine.ledger, access_.engine.app_type))
      if (const auto leg = book->leg(trade_id)) {
        std::vector<OrderPtr> orders;
        orders.reserve(leg->orders.size());
        for (const auto& o : leg->orders) orders.emplace_back(leg, &o);
        return leg_exit(leg->trade, orders);
      }
  const auto leg = access_.engine.ledger.get_trade(trade_id);
  if (!leg) return {};
  std::vector<OrderPtr> orders;
  for (auto& o : access_.engine.ledger.orders_for(trade_id))
    orders.push_back(std::make_shared<const TradeOrder>(std::move(o)));
  return leg_exit(*leg, orders);
}

std::vector<BookRow> ToolRows::book_rows() {
  // Rejected and cancelled legs are asked for here, unlike in positions_query(), so the book also
  // shows entries that came to nothing.
  auto loaded = load({access_.engine.app_type,
                      access_.mode(),
                      {"open", "opening", "closing", "closed", "rejected", "cancelled"},
                      day_start(),
                      500},
                     true);
  // Holds the rows of one leg with the time they are sorted by, so the sort moves a leg's exits
  // and its remainder as one block.
  struct Group {
    std::int64_t at;
    std::vector<BookRow> rows;
  };
  std::vector<Group> groups;
  groups.reserve(loaded.trades.size());
  for (std::size_t i = 0; i < loaded.trades.size(); ++i) {
    const auto& t = loaded.trades[i];
    const auto& orders = loaded.orders[i];
    OrderPtr entry = entry_of(orders);
    const auto ltp = price_of(*t);
    // A closing leg is flat, so it is described by the orders still working rather than by its
    // entry.
    std::string word = t->status == "closing" ? still_working(working_orders(orders)) : status_word(*t, entry);
    // Whatever its exit stands at (waiting, refused, queued in a square-off...), its row says so.
    const LegExit leg_out = leg_exit(*t, orders);
    if (leg_out.state != ExitState::none) word = leg_out.status;
    const bool waiting = leg_out.state == ExitState::waiting;
    const bool refused = t->status == "rejected" || t->status == "cancelled";
    // Without an entry order status_word() is empty; a refused leg then shows its own status in
    // capitals, such as REJECTED.
    if (word.empty() && refused) {
      word = t->status;
      std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::toupper(c); });
    }
    std::optional<double> leg_pnl;
    // An open leg is valued at the current price on what is still open, and one no longer open
    // shows its booked figure. Refused legs and those awaiting verification have none.
    if (!refused && !t->verification_pending()) leg_pnl = t->is_open() ? open_pnl(*t, ltp) : t->realized_pnl;

    Group g{moment(t->opened_at), {}};
    std::vector<OrderPtr> exits;
    bool partial = false;
    for (const auto& o : orders)
      if (is_completed_exit(*o)) {
        exits.push_back(o);
        partial |= o->purpose == "partial_exit";
      }
    // One partial exit is enough to give the leg a row per completed exit, a later full exit
    // included. A leg of 100 with 40 sold by a partial_exit and 60 still held gives two rows, of
    // 40 and 60.
    if (partial) {
      for (const auto& o : exits) {
        BookRow r;
        r.trade = t;
        r.entry = entry;
        r.ltp = ltp;
        // The order's id keeps the keys of one leg's rows apart; the row for what is left uses the
        // trade's id alone.
        r.key = t->id + ":" + o->id;
        r.quantity = o->filled_qty;
        // An exit without its fill price (0: not reported yet) has no P&L rather than one against 0.
        if (t->entry_price && o->avg_price > 0)
          r.pnl = (o->avg_price - *t->entry_price) * static_cast<double>(o->filled_qty) * side_sign(*t);
        std::string reason;
        if (auto it = o->raw.find("reason"); it != o->raw.end()) reason = engine::json_text(*it);
        // A stop-loss or target order that filled without a stored reason gets one from its
        // purpose. Other exits without a reason end up as EXITED below.
        if (reason.empty() && o->purpose == "stop_loss") reason = "TERMINAL_SL_HIT";
        if (reason.empty() && o->purpose == "target") reason = "TERMINAL_TARGET_HIT";
        r.status = engine::format_exit_reason(reason);
        if (r.status.empty()) r.status = "EXITED";
        // The reason is kept in its raw form here, beside the worded status. The placing time
        // stands in when no execution time is stored.
        r.exit = ExitInfo{o->avg_price, o->executed_at.empty() ? o->placed_at : o->executed_at, reason};
        g.rows.push_back(std::move(r));
      }
      // Once nothing is open the exit rows tell the whole story and no row is added for the leg
      // itself, unless it still awaits verification.
      if (t->is_open() || t->verification_pending()) {
        BookRow r;
        r.trade = t;
        r.entry = entry;
        r.ltp = ltp;
        r.key = t->id;
        r.quantity = t->open_quantity;
        r.pnl = leg_pnl;
        r.status = word;
        r.exit_waiting = waiting;
        r.exit_state = leg_out;
        g.rows.push_back(std::move(r));
      }
    } else {
      BookRow r;
      r.trade = t;
      r.entry = entry;
      r.ltp = ltp;
      r.key = t->id;
      // A leg with nothing open, such as a closed or refused one, shows its full quantity rather
      // than 0.
      r.quantity = t->open_quantity > 0 ? t->open_quantity : std::max<std::int64_t>(t->quantity, 0);
      r.pnl = leg_pnl;
      r.status = std::move(word);
      r.exit_waiting = waiting;
      r.exit_state = leg_out;
      g.rows.push_back(std::move(r));
    }
    groups.push_back(std::move(g));
  }
  // Newest leg first. A leg whose opening time is empty or unreadable has the moment 0 and sinks
  // to the end.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.at > b.at; });
  std::vector<BookRow> rows;
  for (auto& g : groups)
    for (auto& r : g.rows) rows.push_back(std::move(r));
  return rows;
}

std::vector<PositionRow> ToolRows::position_rows() { return position_rows(load(positions_query(day_start()), true)); }

std::vector<PositionRow> ToolRows::position_rows(const Loaded& loaded) const {
  std::vector<PositionRow> groups;
  std::vector<std::vector<LegExit>> legs_out;  // per group, its open legs' exits
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < loaded.trades.size(); ++i) {
    const auto& t = loaded.trades[i];
    // The control character between the two parts keeps different pairs from joining into the same
    // text, as A with BC and AB with C would.
    const std::string gkey = t->account_key + '\x1f' + t->symbol;
    // groups.size() is the place a new group is about to take; for a key already known,
    // try_emplace() leaves the stored place alone. legs_out grows in the same step as groups, so
    // one index serves both.
    auto [it, fresh] = index.try_emplace(gkey, groups.size());
    if (fresh) {
      PositionRow p;
      p.account_key = t->account_key;
      p.client_id = t->client_id;
      p.broker = t->broker;
      p.symbol = t->symbol;
      groups.push_back(std::move(p));
    }
    if (fresh) legs_out.emplace_back();
    // Taken after the push_back above, since growing the vector can move its elements and leave an
    // earlier reference dangling.
    PositionRow& p = groups[it->second];
    const double sign = side_sign(*t);
    const bool open = t->is_open();
    // A signed sum: 50 bought and 75 sold of one symbol give a net of -25.
    if (open) p.net += static_cast<std::int64_t>(sign) * t->open_quantity;

    // The entry's fill is rebuilt from what is open now plus what completed non-entry orders took
    // off. With 40 open and 60 exited it starts at 40 and reaches 100, which makes exited 60
    // further down.
    std::int64_t filled_entry = t->open_quantity;
    std::int64_t entry_ordered = 0;
    for (const auto& o : loaded.orders[i]) {
      if (o->purpose != "entry" && o->status == "complete") filled_entry += o->filled_qty;
      if (o->purpose == "entry" && o->status != "rejected" && o->status != "cancelled") entry_ordered += o->quantity;
    }
    // The leg cannot have held more than its entry orders asked for, so the total is capped: 40
    // open and 75 exited against 100 ordered count as 100. Without an entry order to go by,
    // entry_ordered is 0 and no cap applies.
    if (entry_ordered > 0 && filled_entry > entry_ordered) filled_entry = entry_ordered;
    if (t->entry_price && filled_entry > 0) {
      p.entry_qty += filled_entry;
      p.entry_value += *t->entry_price * static_cast<double>(filled_entry);
    }
    const std::int64_t exited = filled_entry - t->open_quantity;
    if (t->exit_price && exited > 0) {
      p.exit_qty += exited;
      p.exit_value += *t->exit_price * static_cast<double>(exited);
    }
    if (t->entry_price) {
      // For a sold leg the entry is the sale and the exit the purchase, so the two sums swap
      // places.
      double& opened = sign > 0 ? p.buy_value : p.sell_value;
      double& closed = sign > 0 ? p.sell_value : p.buy_value;
      opened += *t->entry_price * static_cast<double>(filled_entry);
      if (t->exit_price) closed += *t->exit_price * static_cast<double>(exited);
    }
    p.realized += t->realized_pnl;
    const auto ltp = price_of(*t);
    // A leg without a price leaves the one another leg of the group has already given.
    if (ltp) p.ltp = ltp;
    if (open)
      if (auto u = open_pnl(*t, ltp)) p.unrealized += *u;
    // A leg counts by its closing time, or by its opening while it has none; the row keeps the
    // latest of these over its legs.
    const std::string& when = t->closed_at.empty() ? t->opened_at : t->closed_at;
    if (when > p.last) p.last = when;
    p.trades.push_back(t);
    if (open) ++p.open_legs;
    if (open) legs_out[it->second].push_back(leg_exit(*t, loaded.orders[i]));
    if (t->verification_pending()) p.review = engine::display_status(*t, engine::TradeOrder{});
    if (t->status == "closing") {
      const std::string works = still_working(working_orders(loaded.orders[i]));
      if (!works.empty()) p.working += (p.working.empty() ? "" : "; ") + works;
    }
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    auto& p = groups[g];
    p.exit_state = rows_exit(legs_out[g]);
    // The averages are weighted by quantity: 50 at 100 and 25 at 130 give 8,250 / 75 = 110. The
    // quantity check avoids a division by zero for a group without fills.
    if (p.entry_qty > 0) p.entry_avg = p.entry_value / static_cast<double>(p.entry_qty);
    if (p.exit_qty > 0) p.exit_avg = p.exit_value / static_cast<double>(p.exit_qty);
    p.open = p.open_legs > 0;
  }
  // Times are parsed once per group instead of in each comparison, and the sort moves indices
  // rather than whole rows, which are then moved once at the end.
  std::vector<std::int64_t> last_at(groups.size());
  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    last_at[i] = moment(groups[i].last);
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = groups[a];
    const auto& y = groups[b];
    // Live first: a row open, one whose orders still work, or one still to be checked.
    const bool x_live = x.open || !x.working.empty() || !x.review.empty();
    const bool y_live = y.open || !y.working.empty() || !y.review.empty();
    if (x_live != y_live) return x_live;
    // After the live rows come the most recent; symbol and then client settle ties, so rows of
    // equal time do not change places between refreshes.
    if (last_at[a] != last_at[b]) return last_at[a] > last_at[b];
    if (x.symbol != y.symbol) return x.symbol < y.symbol;
    return x.client_id < y.client_id;
  });
  std::vector<PositionRow> rows;
  rows.reserve(groups.size());
  for (auto i : order) rows.push_back(std::move(groups[i]));
  return rows;
}

std::vector<OrderRow> ToolRows::order_rows() {
  const std::string start = day_start();
  return order_rows(load(orders_query(start), true), start);
}

std::vector<OrderRow> ToolRows::order_rows(const Loaded& loaded, const std::string& start) const {
  std::vector<OrderRow> rows;
  // A leg can be in the day's read because it is still live and yet carry orders of earlier days,
  // so an order is tested by its own placing time. One without a placing time is not listed.
  for (std::size_t i = 0; i < loaded.trades.size(); ++i)
    for (const auto& o : loaded.orders[i])
      if (!o->placed_at.empty() && o->placed_at >= start)
        rows.push_back({loaded.trades[i], o, engine::to_bridge_status(o->status)});
  std::stable_sort(rows.begin(), rows.end(),
                   [](const OrderRow& a, const OrderRow& b) { return a.order->placed_at > b.order->placed_at; });
  return rows;
}

BooksRows ToolRows::books_rows() {
  // Read once and used for all the lists, so a call running over midnight does not mix two days.
  const std::string start = day_start();
  const auto orders_q = orders_query(start);
  const auto all = load(orders_q, true);
  BooksRows out;
  out.orders = order_rows(all, start);
  // The orders' query lists every leg of the day and every working one, of both books: the other
  // two lists are parts of it, unless it was cut at its limit.
  if (all.rows_read >= static_cast<std::size_t>(orders_q.limit)) {
    // A read that reached its limit may lack legs, so these two lists are fetched by their own
    // queries instead of being cut from it.
    out.adjustments = adjustment_rows();
    out.positions = position_rows(load(positions_query(start), true));
    return out;
  }
  // The orders' read spans both books, so pick() has to narrow it to the current one.
  const std::string mode = access_.mode();
  const auto adjustments_q = adjustments_query();
  const auto positions_q = positions_query(start);
  out.adjustments =
      adjustment_rows(pick(all, mode, {"open", "opening"}, static_cast<std::size_t>(adjustments_q.limit)));
  out.positions =
      position_rows(pick(all, mode, {"open", "closing", "closed"}, static_cast<std::size_t>(positions_q.limit)));
  return out;
}

// Does the work of books_rows() for a caller that needs no order list: out.orders stays empty, and
// the read covers one book.
BooksRows ToolRows::figures_rows() {
  const std::string start = day_start();
  const std::string mode = access_.mode();
  const auto adjustments_q = adjustments_query();
  const auto positions_q = positions_query(start);
  // The book's open, pending, closing and closed legs of the day: both lists are parts of it (every
  // live leg is of the day), unless it was cut at its limit.
  const engine::Ledger::TradeQuery day_q{
      access_.engine.app_type, mode, {"open", "opening", "closing", "closed"}, start, 5000};
  const auto all = load(day_q, true);
  BooksRows out;
  if (all.rows_read >= static_cast<std::size_t>(day_q.limit)) {
    out.adjustments = adjustment_rows();
    out.positions = position_rows(load(positions_q, true));
    return out;
  }
  out.adjustments =
      adjustment_rows(pick(all, mode, {"open", "opening"}, static_cast<std::size_t>(adjustments_q.limit)));
  out.positions =
      position_rows(pick(all, mode, {"open", "closing", "closed"}, static_cast<std::size_t>(positions_q.limit)));
  return out;
}

int ToolRows::open_leg_count() {
  int n = 0;
  for (const auto& [key, count] : open_leg_counts()) n += count;
  return n;
}

std::map<std::string, int> ToolRows::open_leg_counts() {
  // Orders are not loaded, as a count has no use for them. is_open() is asked besides the status,
  // as leg_exit() does too.
  auto loaded = load({access_.engine.app_type, access_.mode(), {"open"}, std::nullopt, 500}, false);
  std::map<std::string, int> out;
  for (const auto& t : loaded.trades)
    if (t->is_open()) ++out[t->account_key];
  return out;
}

engine::Summary ToolRows::summary() {
  // An empty selection is passed on as no value rather than as an empty list.
  auto keys = access_.selected_keys();
  return access_.engine.summary(access_.mode(),
                                keys.empty() ? std::nullopt : std::optional<std::vector<std::string>>(keys));
}

std::vector<engine::MtmPoint> ToolRows::mtm_series(std::optional<std::string> book) {
  return access_.engine.mtm().series(book ? *book : access_.mode());
}

// ---- figures ----

std::vector<std::string> ToolRows::figure_accounts() const {
  // The order of preference is the selected accounts, then the tool's own list of registered ones
  // if it supplies one, then the accounts the engine has.
  auto keys = access_.selected_keys();
  if (!keys.empty()) return keys;
  if (access_.registered_keys) return access_.registered_keys();
  for (const auto& [key, rt] : access_.engine.accounts()) keys.push_back(key);
  return keys;
}

std::string ToolRows::label_of(const std::string& account_key) const {
  if (auto rt = access_.engine.account(account_key); rt && !rt->client_id.empty())
    return account_label(rt->broker, rt->client_id, account_key);
  // Without a runtime that names its client, the label is what follows the last colon of the key:
  // "X:AB12" gives AB12, and a key without a colon is shown whole.
  const auto colon = account_key.rfind(':');
  return colon == std::string::npos ? account_key : account_key.substr(colon + 1);
}

// Gives one half of the margin, available or used, for the accounts that have a runtime. Both
// halves share one cache entry, so asking for one and then the other within max_age needs a single
// poll. Without max_age nothing is polled and the figures are whatever the cache holds.
std::vector<FigureItem> ToolRows::margin_half(std::optional<double> max_age, bool available) {
  std::vector<FigureItem> out;
  for (const auto& key : figure_accounts()) {
    auto rt = access_.engine.account(key);
    if (!rt) continue;
    std::optional<MarginEntry> entry;
    {
      // The entry is copied out under the lock and the broker is polled without it, so
      // margins_stale() on another thread does not wait for the broker's answer.
      std::lock_guard g(margin_mu_);
      if (auto it = margins_.find(key); it != margins_.end()) entry = it->second;
    }
    const double now = now_s();
    // Read before the poll, not after: if the count moves while the broker answers, the stored one
    // is already behind and the next call with a max_age polls again.
    const std::uint64_t moves = engine::margin_moves();
    if (max_age && (!entry || entry->moves != moves || now - entry->polled_at > *max_age)) {
      engine::RmsFigures figs;
      try {
        figs = rt->adapter("live")->rms();
      } catch (const std::exception&) {
        figs = {};  // no live adapter, or the poll failed: nothing known from this poll
      }
      // The poll time is stored even when the poll failed, so while the moves stay the same, a
      // broker that gives no figures is asked again after max_age rather than at each refresh.
      MarginEntry next{now, moves, figs.available, figs.used};
      if (!figs.available && !figs.used && entry && (entry->available || entry->used)) {
        // Kept through a failed read: still the figures of the moves they were read at, so after a
        // fill they read stale and the next poll asks again.
        next.available = entry->available;
        next.used = entry->used;
        next.moves = entry->moves;
      }
      {
        std::lock_guard g(margin_mu_);
        margins_[key] = next;
      }
      entry = next;
    }
    // An account with no figure yet keeps an empty value, so a screen can tell "not known" from 0.
    FigureItem item{key, label_of(key), std::nullopt};
    if (entry) item.value = available ? entry->available : entry->used;
    // Some brokers report the margin used net of the day's credits (a sold option's premium, a
    // booked profit), which goes below zero; margin in use is never negative, so it reads 0.
    if (!available && item.value && *item.value < 0.0) item.value = 0.0;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<FigureItem> ToolRows::margin_figures(std::optional<double> max_age) { return margin_half(max_age, true); }

std::vector<FigureItem> ToolRows::margin_used_figures(std::optional<double> max_age) {
  return margin_half(max_age, false);
}

// Applies the same test as margin_half() but polls nothing, so it can be asked before deciding on
// a refresh that may wait. Accounts without a runtime are passed over: margin_half() stores
// nothing for them, so they would read stale for good.
bool ToolRows::margins_stale(double max_age) const {
  const double now = now_s();
  for (const auto& key : figure_accounts()) {
    if (!access_.engine.account(key)) continue;
    std::lock_guard g(margin_mu_);
    auto it = margins_.find(key);
    if (it == margins_.end() || it->second.moves != engine::margin_moves() || now - it->second.polled_at > max_age)
      return true;
  }
  return false;
}

std::vector<FigureItem> ToolRows::unrealized_figures(const std::vector<AdjustmentRow>* rows) {
  // Declared outside the if because rows may point at it through the loop below. Null rows means
  // the caller has none at hand and they are read here.
  std::vector<AdjustmentRow> fresh;
  if (!rows) {
    fresh = adjustment_rows();
    rows = &fresh;
  }
  std::vector<FigureItem> out;
  auto label = [this](const std::string& k) { return label_of(k); };
  // Rows without a P&L add nothing, so an account whose legs all lack one gets no item rather than
  // a 0 that would look like a real figure.
  for (const auto& r : *rows)
    if (r.pnl) add_to(out, r.trade->account_key, *r.pnl, label);
  return out;
}

std::vector<FigureItem> ToolRows::realized_figures(const std::vector<PositionRow>* rows) {
  std::vector<PositionRow> fresh;
  if (!rows) {
    fresh = position_rows();
    rows = &fresh;
  }
  std::vector<FigureItem> out;
  auto label = [this](const std::string& k) { return label_of(k); };
  // A position row carries a realized figure in any case, so an account with a row gets an item
  // even when its sum is 0, unlike in unrealized_figures().
  for (const auto& r : *rows) add_to(out, r.account_key, r.realized, label);
  return out;
}

std::vector<FigureItem> ToolRows::total_pnl_figures(const std::vector<PositionRow>* rows) {
  std::vector<PositionRow> fresh;
  if (!rows) {
    fresh = position_rows();
    rows = &fresh;
  }
  std::vector<FigureItem> out;
  auto label = [this](const std::string& k) { return label_of(k); };
  // Both parts come from the same rows and so from one read. An open leg without a price has added
  // nothing to unrealized, so the total then covers the legs that could be priced.
  for (const auto& r : *rows) add_to(out, r.account_key, r.realized + r.unrealized, label);
  return out;
}

}  // namespace velmora::runtime
