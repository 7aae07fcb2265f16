/*
 * Keeps one tool's legs in memory as shared snapshots that are replaced rather than edited, so a
 * reader can go on using the one it got while a newer one takes its place. Rows enter through a
 * bulk read of the ledger or through the changes of a commit, and both end in one publishing step
 * that numbers the snapshot and brings the active set, the closed log, the open generation and the
 * day's P&L into line with it. Queries answer from those side structures under one mutex. Ledger
 * calls are made while that mutex is not held, so a query reads the scope first and applies it
 * inside.
 */
#include "engine/leg_book.h"

#include "base/log.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

namespace velmora::engine {

namespace {

// Times are compared as text, so they must be written in a form that sorts by time. A leg without
// a closing time is judged by its opening time, and one with neither is never called finished,
// which keeps it in the book.
bool finished_before(const Trade& t, const std::string& day_start) {
  if (t.status == "opening" || t.status == "open" || t.status == "closing") return false;
  const std::string& last = t.closed_at.empty() ? t.opened_at : t.closed_at;
  return !last.empty() && last < day_start && (t.opened_at.empty() || t.opened_at < day_start);
}

// In play, or with an order still working (`working`, set before this is asked).
bool is_active(const LegSnapshot& s) { return is_live_trade_status(s.trade.status) || s.working; }

// Where a new order goes: after every order placed no later (a missing time sorts first), as the
// ledger lists a leg's orders by placing time and then by when the row was first written.
void upsert_order(std::vector<TradeOrder>& orders, const TradeOrder& o) {
  for (auto& held : orders)
    if (held.id == o.id) {
      // A known order is overwritten where it stands, so an update never moves it in the list,
      // even if its placing time changed.
      held = o;
      return;
    }
  // Finds the first held order that must come after the new one. With orders placed at 09:15 and
  // 09:20, a new one of 09:15 goes between them; one without a time goes behind the other untimed
  // orders and before the first timed one.
  auto at = std::find_if(orders.begin(), orders.end(), [&](const TradeOrder& held) {
    if (held.placed_at.empty() != o.placed_at.empty()) return held.placed_at.empty() ? false : true;
    return held.placed_at > o.placed_at;
  });
  orders.insert(at, o);
}

}  // namespace

namespace {

struct Made {
  const Ledger* ledger;
  const LegBook* book;
  std::string app_type;
};
// Guards the registry of books below, which is shared by the whole process; nothing else is locked
// while it is held.
std::mutex made_mu;  // leaf
std::vector<Made>& made() {
  static std::vector<Made> books;
  return books;
}

}  // namespace

LegBook::LegBook(std::string app_type, Ledger& ledger, Clock clock)
    : app_type_(std::move(app_type)), ledger_(ledger), clock_(std::move(clock)) {
  std::lock_guard g(made_mu);
  made().push_back({&ledger_, this, app_type_});
}

LegBook::~LegBook() {
  std::lock_guard g(made_mu);
  // The entry holds a plain pointer to this book, so it has to go before the object does, or a
  // later lookup would hand out a dangling one.
  std::erase_if(made(), [&](const Made& m) { return m.book == this; });
}

// Searches from the newest entry back, so when two books exist for the same ledger and tool the
// later one wins. The lock covers the lookup alone and does not keep the returned book alive.
const LegBook* LegBook::of(const Ledger& ledger, const std::string& app_type) {
  std::lock_guard g(made_mu);
  for (auto it = made().rbegin(); it != made().rend(); ++it)
    if (it->ledger == &ledger && it->app_type == app_type) return it->book;
  return nullptr;
}

// No key list means the ledger is unscoped and every leg passes; an empty list lets none pass.
bool LegBook::in_scope(const Trade& t, const std::optional<std::vector<std::string>>& keys) const {
  return !keys || std::find(keys->begin(), keys->end(), t.account_key) != keys->end();
}

// Adds (`sign` 1) or takes away (`sign` -1) a leg's share of the running totals. A leg must be
// taken away with the same trade it was added with, before it is replaced or dropped, or the total
// drifts. The caller holds `mu_`.
void LegBook::count_locked(const Trade& t, double sign) const {
  // Until the first `booked_day_pnl` there is no day to count for; that call sums all held legs
  // itself, so nothing is lost by skipping here.
  if (pnl_day_.empty()) return;
  // A leg flat by its fills while an order still works ("closing") has booked its P&L as a closed one has.
  const bool counts = t.status == "open" || t.status == "closing" ||
                      (t.status == "closed" && !t.closed_at.empty() && t.closed_at >= pnl_day_);
  if (!counts || t.realized_pnl == 0.0) return;
  pnl_[t.mode + "|" + t.account_key] += sign * t.realized_pnl;
}

void LegBook::sort_newest_first(std::vector<LegRef>& legs) {
  std::sort(legs.begin(), legs.end(), [](const LegRef& a, const LegRef& b) {
    const auto& x = a->trade.opened_at;
    const auto& y = b->trade.opened_at;
    if (x.empty() != y.empty()) return !x.empty();
    if (x != y) return x > y;
    return a->seq < b->seq;
  });
}

namespace {

// What the feed holding takes from an open leg.
bool same_open_instrument(const LegSnapshot* a, const LegSnapshot* b) {
  // A missing snapshot counts as not open. Two legs that are not open are the same to the feed
  // whatever else differs, so a change to a closed leg does not move the generation.
  const bool open_a = a && a->open;
  const bool open_b = b && b->open;
  if (open_a != open_b) return false;
  if (!open_a) return true;
  const Trade& x = a->trade;
  const Trade& y = b->trade;
  return x.account_key == y.account_key && x.mode == y.mode && x.exchange == y.exchange && x.token == y.token;
}

}  // namespace

// Needs `trade` filled in first, and must run again if `trade` is replaced before publication.
// `apply` sets the same three fields by hand for a written leg, so a field added here belongs
// there too.
void LegSnapshot::derive() {
  controls = trade.controls();
  open = trade.is_open();
  exit_intent = trade.raw.is_object() && trade.raw.contains(EXIT_INTENT_KEY);
}

// The one way into the book; the caller holds `mu_` and must not change the snapshot afterwards,
// as readers may already share it. The steps compare the new snapshot with the one in `slot`, so
// `slot` is overwritten last.
void LegBook::put_locked(const std::string& id, std::shared_ptr<LegSnapshot> snap) {
  snap->version = ++version_;
  // A leg not held yet gets an empty slot here, which the steps below read as first sight.
  auto& slot = legs_[id];
  if (!same_open_instrument(slot.get(), snap.get())) ++open_generation_;
  if (slot)
    snap->seq = slot->seq;
  else if (snap->seq == 0)
    snap->seq = ++next_seq_;
  // The old share leaves before the new one enters: a leg going from 500 to 700 realised changes
  // its account's total by 200.
  if (slot) count_locked(slot->trade, -1.0);
  count_locked(snap->trade, 1.0);
  // Logged on the move to closed, not on each write of a closed leg. Versions only grow, so the
  // log stays sorted by its first member, which the binary search in `closed_since` relies on.
  if (snap->trade.status == "closed" && (!slot || slot->trade.status != "closed"))
    closed_log_.emplace_back(snap->version, id);
  // Both flags are worked out afresh, because a snapshot copied from the previous one still
  // carries that one's answers.
  snap->working = false;
  snap->unanswered = false;
  for (const auto& o : snap->orders) {
    if (!o.is_live_working()) continue;
    snap->working = true;
    // An order sent but not yet given a broker id marks the whole leg, even when its other working
    // orders have one.
    snap->unanswered |= !o.broker_order_id || o.broker_order_id->empty();
  }
  if (is_active(*snap)) {
    auto& held = active_[id];
    // A leg that keeps its place in the sorted active legs takes it over there.
    if (active_sorted_stale_ || !held || held->trade.opened_at != snap->trade.opened_at || held->seq != snap->seq) {
      active_sorted_stale_ = true;
    } else if (auto at = std::find(active_sorted_.begin(), active_sorted_.end(), held); at != active_sorted_.end()) {
      *at = snap;
    } else {
      // The sorted list did not contain the snapshot being replaced, so it cannot be patched and
      // is rebuilt at the next read.
      active_sorted_stale_ = true;
    }
    held = snap;
  } else if (active_.erase(id) > 0) {
    active_sorted_stale_ = true;
  }
  if (active_sorted_stale_) active_sorted_.clear();
  slot = std::move(snap);
}

// The caller holds `mu_` for as long as it uses the returned reference, since the next publication
// may patch or clear the list. Sorting waits until someone asks, so a burst of publications costs
// one sort.
const std::vector<LegRef>& LegBook::active_sorted_locked() const {
  if (active_sorted_stale_) {
    active_sorted_.clear();
    active_sorted_.reserve(active_.size());
    for (const auto& [id, s] : active_) active_sorted_.push_back(s);
    sort_newest_first(active_sorted_);
    active_sorted_stale_ = false;
  }
  return active_sorted_;
}

// Undoes what `put_locked` added, while the old snapshot is still there to be read. An entry in
// the closed log may remain; `closed_since` passes over ids that are no longer held.
void LegBook::erase_locked(const std::string& id) {
  auto it = legs_.find(id);
  if (it == legs_.end()) return;
  if (it->second->open) ++open_generation_;
  count_locked(it->second->trade, -1.0);
  if (active_.erase(id) > 0) {
    active_sorted_stale_ = true;
    active_sorted_.clear();
  }
  legs_.erase(it);
}

// Reads one leg with its orders and row number. Empty is the answer both for a leg that is not on
// disk and for one that fails to read; only the second is logged.
std::optional<LegSnapshot> LegBook::read_leg(const std::string& trade_id) {
  try {
    auto t = ledger_.get_trade(trade_id);
    if (!t) return std::nullopt;
    LegSnapshot s;
    s.trade = std::move(*t);
    s.derive();
    s.orders = ledger_.orders_for(trade_id);
    std::lock_guard w(ledger_.write_lock());
    SQLite::Statement st(ledger_.conn(), "SELECT rowid FROM trades WHERE id = ?");
    st.bind(1, trade_id);
    // Without a row `seq` stays 0, and `put_locked` then gives the leg the next free number.
    if (st.executeStep()) s.seq = static_cast<std::uint64_t>(st.getColumn(0).getInt64());
    return s;
  } catch (const std::exception& e) {
    VL_WARN("engine", "leg {} does not read and is kept out of the working set: {}", trade_id, e.what());
    ledger_.skip_bad_row(trade_id, e.what());
    return std::nullopt;
  }
}

void LegBook::load_account(const std::string& account_key) {
  {
    std::lock_guard g(mu_);
    // The lock ends with this block because `load` takes the same mutex, which cannot be locked
    // twice by one thread.
    if (read_all_accounts_ || read_accounts_.count(account_key)) return;
  }
  load();
}

// Queries and parsing run without `mu_`, so readers are not held up by a long read; the lock is
// taken once to copy the held ids and once to publish. An exception from the first two queries
// leaves before anything is published.
void LegBook::load() {
  ++loads_;
  // The accounts this read sees: those the scope answers both before and after it (one that left
  // the scope meanwhile may have been read without its legs).
  const auto scope_before = ledger_.scope_keys();
  // Legs already held are kept as published: their documents are not parsed again.
  std::unordered_set<std::string> held;
  {
    std::lock_guard g(mu_);
    held.reserve(legs_.size());
    for (const auto& [id, s] : legs_) held.insert(id);
  }
  std::vector<std::string> ids;
  std::map<std::string, std::pair<Trade, std::uint64_t>> found;  // with the leg's row number
  auto take = [&](const Ledger::StoredDoc& d) {
    // The three queries overlap: an open leg written today is found by the first and again by the
    // second. The first find is kept.
    if (held.count(d.id) || found.count(d.id)) return;
    try {
      found.emplace(d.id, std::make_pair(Trade::from_dict(Json::parse(d.json)), static_cast<std::uint64_t>(d.rowid)));
      ids.push_back(d.id);
    } catch (const std::exception& e) {
      VL_WARN("engine", "leg {} does not read and is kept out of the working set: {}", d.id, e.what());
      ledger_.skip_bad_row(d.id, e.what());
    }
  };
  // The tool's legs in play, those of today, and any with an order still working: each read
  // through an index of its own, so the closed history is never read.
  Ledger::TradeQuery live;
  live.app_type = app_type_;
  live.statuses = {"opening", "open", "closing"};
  live.limit = 1'000'000;
  for (const auto& d : ledger_.trade_documents(live)) take(d);
  Ledger::TradeQuery today;
  today.app_type = app_type_;
  today.since = ist_day_start(clock_now(clock_));
  today.limit = 1'000'000;
  for (const auto& d : ledger_.trade_documents(today)) take(d);
  Ledger::TradeQuery any;
  any.app_type = app_type_;
  any.limit = 1'000'000;
  // A failure here costs just the legs this query alone would find; those already taken are still
  // published.
  try {
    for (const auto& d : ledger_.working_trade_documents(any)) take(d);
  } catch (const std::exception& e) {
    VL_WARN("engine", "legs with working orders do not read: {}", e.what());
  }
  std::map<std::string, std::vector<TradeOrder>> orders;
  std::set<std::string> bad;
  for (const auto& d : ledger_.order_documents(ids)) {
    try {
      orders[d.trade_id].push_back(TradeOrder::from_dict(Json::parse(d.json)));
    } catch (const std::exception& e) {
      VL_WARN("engine", "order {} of leg {} does not read; the leg is kept out of the working set: {}", d.id,
              d.trade_id, e.what());
      ledger_.skip_bad_row(d.id, e.what());
      // One unreadable order keeps out the whole leg, since its working flags would otherwise be
      // worked out from an incomplete list.
      bad.insert(d.trade_id);
    }
  }
  // Legs written later than any read here are numbered above every row of the file.
  std::uint64_t last_row = 0;
  try {
    std::lock_guard w(ledger_.write_lock());
    SQLite::Statement st(ledger_.conn(), "SELECT max(rowid) FROM trades");
    if (st.executeStep() && !st.getColumn(0).isNull()) last_row = static_cast<std::uint64_t>(st.getColumn(0).getInt64());
  } catch (const std::exception& e) {
    VL_WARN("engine", "leg row numbers do not read; legs opened at one instant may list in another order: {}",
            e.what());
  }
  std::vector<std::pair<std::string, std::shared_ptr<LegSnapshot>>> made;
  made.reserve(found.size());
  for (auto& [id, t] : found) {
    if (bad.count(id)) continue;
    auto s = std::make_shared<LegSnapshot>();
    s->trade = std::move(t.first);
    s->derive();
    // The ledger lists the open legs opened at one instant by their row numbers, the earlier first.
    s->seq = t.second;
    if (auto it = orders.find(id); it != orders.end()) s->orders = std::move(it->second);
    made.emplace_back(id, std::move(s));
  }
  const auto scope_after = ledger_.scope_keys();
  std::lock_guard g(mu_);
  // Never lowered, so numbers already given are not given again. With a last row of 120, the next
  // leg that arrives without a number gets 121.
  next_seq_ = std::max(next_seq_, last_row);
  for (auto& [id, s] : made)
    if (!legs_.count(id)) put_locked(id, std::move(s));
  // Unscoped both times means every account was seen. Two scopes count for the accounts in both:
  // {A, B} before and {B, C} after records B. A change between scoped and unscoped records
  // nothing, so `load_account` reads again.
  if (!scope_before && !scope_after) {
    read_all_accounts_ = true;
  } else if (scope_before && scope_after) {
    for (const auto& key : *scope_before)
      if (std::find(scope_after->begin(), scope_after->end(), key) != scope_after->end()) read_accounts_.insert(key);
  }
}

// Changes are taken in the order given, each under its own short hold of `mu_`, so a reader may
// see a batch partly applied. A held leg is updated from the change itself; a leg not held, or one
// marked `reload`, is read from disk.
void LegBook::apply(const std::vector<LedgerChange>& changes) {
  using Kind = LedgerChange::Kind;
  for (const auto& c : changes) {
    const std::string& id = c.kind == Kind::trade ? c.trade.id : c.kind == Kind::order ? c.order.trade_id : c.trade_id;
    if (c.kind == Kind::trade && c.trade.app_type != app_type_) continue;
    if (c.kind != Kind::reload) {
      // Read out of the written document before the lock: a publication holds it briefly.
      std::optional<RuntimeControls> controls;
      if (c.kind == Kind::trade) controls = c.trade.controls();
      const bool open = c.kind == Kind::trade && c.trade.is_open();
      const bool intent = c.kind == Kind::trade && c.trade.raw.is_object() && c.trade.raw.contains(EXIT_INTENT_KEY);
      std::lock_guard g(mu_);
      // An order is not checked against `app_type_` as a leg is, so the remembered ids of other
      // tools' legs spare a disk read for each of their orders.
      if (c.kind == Kind::order && foreign_.count(id)) continue;
      if (auto it = legs_.find(id); it != legs_.end()) {
        // A written leg takes the held orders; the held trade is not copied only to be replaced.
        std::shared_ptr<LegSnapshot> s;
        if (c.kind == Kind::trade) {
          s = std::make_shared<LegSnapshot>();
          s->trade = c.trade;
          s->controls = std::move(*controls);
          s->open = open;
          s->exit_intent = intent;
          s->orders = it->second->orders;
        } else {
          // The copy keeps `controls`, `open` and `exit_intent`, which remain right because an
          // order row does not touch the trade.
          s = std::make_shared<LegSnapshot>(*it->second);
          std::int64_t before = 0;
          double before_avg = 0.0;
          // An order not held yet leaves `before` at 0, so its whole filled quantity counts as
          // new.
          for (const auto& held : s->orders)
            if (held.id == c.order.id) before = held.filled_qty, before_avg = held.avg_price;
          if (on_fill_ && c.order.filled_qty > before) {
            // The price of what filled now: the order's average takes in the earlier part too.
            const std::int64_t qty = c.order.filled_qty - before;
            // For example, 50 filled at 100 grows to 75 at an average of 102: the new 25 cost 75 *
            // 102 - 50 * 100 = 2650, or 106 each. Without an earlier priced fill the order's
            // average is used as it is.
            const double price = before > 0 && before_avg > 0
                                     ? (c.order.avg_price * static_cast<double>(c.order.filled_qty) -
                                        before_avg * static_cast<double>(before)) /
                                           static_cast<double>(qty)
                                     : c.order.avg_price;
            // Runs while `mu_` is held, so the callback must not call the book's locking methods.
            on_fill_(FillNote{id, c.order.id, c.order.purpose, c.order.direction, qty, price});
          }
          upsert_order(s->orders, c.order);
        }
        put_locked(id, std::move(s));  // version and order of first sight set there
        continue;
      }
    }
    // Not held (or read again): the committed rows on disk are the leg.
    auto read = read_leg(id);
    std::lock_guard g(mu_);
    if (!read) {
      // A reload that finds no readable leg drops the held one, as its rows may have changed. For
      // the other kinds the leg was not held, so there is nothing to drop.
      if (c.kind == Kind::reload) {
        erase_locked(id);
      }
      continue;
    }
    if (read->trade.app_type != app_type_) {
      foreign_.insert(id);
      continue;
    }
    put_locked(id, std::make_shared<LegSnapshot>(std::move(*read)));
  }
}

// Null when the leg is not held. The returned reference keeps its snapshot alive after the book
// replaces or prunes the leg, but does not follow later changes.
LegRef LegBook::leg(const std::string& trade_id) const {
  std::lock_guard g(mu_);
  auto it = legs_.find(trade_id);
  return it == legs_.end() ? nullptr : it->second;
}

std::vector<LegRef> LegBook::legs() const {
  std::vector<LegRef> out;
  std::lock_guard g(mu_);
  out.reserve(legs_.size());
  for (const auto& [id, s] : legs_) out.push_back(s);
  return out;
}

std::size_t LegBook::size() const {
  std::lock_guard g(mu_);
  return legs_.size();
}

std::vector<LegRef> LegBook::held(const std::optional<std::string>& mode,
                                  const std::vector<std::string>& statuses) const {
  const auto keys = ledger_.scope_keys();
  std::vector<LegRef> out;
  // Statuses all in play are answered from the active legs alone.
  const bool in_play = !statuses.empty() && std::all_of(statuses.begin(), statuses.end(),
                                                        [](const std::string& st) { return is_live_trade_status(st); });
  std::lock_guard g(mu_);
  const auto& from = in_play ? active_ : legs_;
  out.reserve(from.size());
  for (const auto& [id, s] : from) {
    const Trade& t = s->trade;
    if (mode && t.mode != *mode) continue;
    if (!statuses.empty() && std::find(statuses.begin(), statuses.end(), t.status) == statuses.end()) continue;
    if (in_scope(t, keys)) out.push_back(s);
  }
  return out;
}

std::vector<Trade> LegBook::trades(const std::optional<std::string>& mode,
                                   const std::vector<std::string>& statuses) const {
  auto refs = held(mode, statuses);
  // Sorted before anything is copied.
  sort_newest_first(refs);
  std::vector<Trade> out;
  out.reserve(refs.size());
  for (const auto& s : refs) out.push_back(s->trade);
  return out;
}

// `open_legs` hands back shared references, so the trades are copied after the lock is released.
std::vector<Trade> LegBook::open_trades(const std::optional<std::string>& mode) const {
  const auto refs = open_legs(mode);
  std::vector<Trade> out;
  out.reserve(refs.size());
  for (const auto& s : refs) out.push_back(s->trade);
  return out;
}

std::vector<LegRef> LegBook::open_legs(const std::optional<std::string>& mode) const {
  // `held(mode, {"open"})` without the ones not open, sorted: read off the sorted active legs.
  const auto keys = ledger_.scope_keys();
  std::vector<LegRef> refs;
  std::lock_guard g(mu_);
  for (const auto& s : active_sorted_locked()) {
    const Trade& t = s->trade;
    // Both tests are needed: `open` is the trade's own answer, while the status keeps out legs
    // that are opening or closing.
    if (s->open && t.status == "open" && (!mode || t.mode == *mode) && in_scope(t, keys)) refs.push_back(s);
  }
  return refs;
}

std::vector<LegRef> LegBook::closed_since(std::uint64_t& cursor) const {
  const auto keys = ledger_.scope_keys();
  std::vector<LegRef> out;
  std::lock_guard g(mu_);
  // Finds the first entry above the cursor: with versions 3, 8 and 12 logged and a cursor of 8,
  // the walk starts at 12 and leaves the cursor at 12.
  auto from = std::upper_bound(closed_log_.begin(), closed_log_.end(), cursor,
                               [](std::uint64_t v, const auto& entry) { return v < entry.first; });
  for (auto it = from; it != closed_log_.end(); ++it) {
    auto found = legs_.find(it->second);
    // The log says a leg closed at some time, not that it is closed now, so the held snapshot
    // decides.
    if (found == legs_.end() || found->second->trade.status != "closed") continue;
    if (in_scope(found->second->trade, keys)) out.push_back(found->second);
  }
  // Moves past legs outside the scope too, so they are not offered again if the scope widens
  // later. It never moves back, even after pruning has shortened the log.
  if (!closed_log_.empty()) cursor = std::max(cursor, closed_log_.back().first);
  return out;
}

std::uint64_t LegBook::open_generation() const {
  std::lock_guard g(mu_);
  return open_generation_;
}

std::uint64_t LegBook::closed_cursor() const {
  std::lock_guard g(mu_);
  return closed_log_.empty() ? 0 : closed_log_.back().first;
}

std::vector<Trade> LegBook::with_working_orders(const std::optional<std::string>& mode, bool unanswered) const {
  const auto refs = working_legs(mode, unanswered);
  std::vector<Trade> out;
  out.reserve(refs.size());
  for (const auto& s : refs) out.push_back(s->trade);
  return out;
}

std::vector<LegRef> LegBook::working_legs(const std::optional<std::string>& mode, bool unanswered) const {
  const auto keys = ledger_.scope_keys();
  std::vector<LegRef> refs;
  std::lock_guard g(mu_);
  // Unanswered orders are working ones, and a leg with a working order is always active, so the
  // active legs are enough for both questions.
  for (const auto& s : active_sorted_locked())
    if ((unanswered ? s->unanswered : s->working) && (!mode || s->trade.mode == *mode) && in_scope(s->trade, keys))
      refs.push_back(s);
  return refs;
}

double LegBook::booked_day_pnl(const std::string& mode, const std::string& day_start) const {
  const auto keys = ledger_.scope_keys();
  std::lock_guard g(mu_);
  // Totals exist for one day at a time: another `day_start` throws them away and sums all held
  // legs again, and from then on `put_locked` and `erase_locked` keep them current.
  if (pnl_day_ != day_start) {
    pnl_.clear();
    pnl_day_ = day_start;
    for (const auto& [id, s] : legs_) count_locked(s->trade, 1.0);
  }
  double sum = 0.0;
  // The bar belongs to the prefix so that a mode whose name begins another's does not match it;
  // what follows the bar is the account key checked against the scope.
  const std::string prefix = mode + "|";
  for (const auto& [key, v] : pnl_) {
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    if (keys && std::find(keys->begin(), keys->end(), key.substr(prefix.size())) == keys->end()) continue;
    sum += v;
  }
  // Adding and taking away leaves float dust a fresh sum would not have.
  return std::round(sum * 1e6) / 1e6;
}

void LegBook::prune(const std::string& day_start) {
  std::lock_guard g(mu_);
  std::erase_if(legs_, [&](const auto& entry) {
    const auto& s = *entry.second;
    if (!finished_before(s.trade, day_start)) return false;
    if (s.working) return false;
    // Taken out of the totals while the trade is still there, so they keep matching the legs held.
    count_locked(s.trade, -1.0);
    if (active_.erase(entry.first) > 0) {
      active_sorted_stale_ = true;
      active_sorted_.clear();
    }
    return true;
  });
  // Runs after the legs are gone, since it keeps the entries whose leg is still held. The rest
  // stay in order, so the binary search over the log still works.
  std::erase_if(closed_log_, [&](const auto& entry) { return !legs_.count(entry.second); });
}

}  // namespace velmora::engine
