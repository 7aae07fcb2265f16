// The entry path and what every order of the engine shares: sending once, reading status again,
// finding orders whose answer was lost, and the refusal sentences.

#include "engine/runtime_engine_impl.h"

#include "base/india_day.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/activity.h"
#include "engine/leg_orders.h"
#include "engine/order_marks.h"
#include "engine/paper_adapter.h"
#include "engine/pricing.h"
#include "engine/risk_math.h"
#include "marketdata/contract_master.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <future>
#include <thread>

namespace velmora::engine {

namespace {

thread_local std::uint64_t current_placement = 0;  // the placement this thread's task runs

// Neither sentence states what the engine cannot know: a request may sit in a broker's gateway
// for seconds, and a run that died during a send cannot tell whether the request left.
constexpr const char* NOT_PLACED_AT_BROKER =
    "The broker still had no record of this order 30 seconds after it was due to go out, so it is recorded as not "
    "placed.";
constexpr const char* NOT_FOUND_YET =
    "The broker has no record of this order yet. A request can take up to 30 seconds to arrive, so it is looked "
    "for again before it is recorded as not placed.";

// The wait before a follow-up step that failed runs again.
constexpr int FOLLOWUP_RETRY_MS = 500;

// The instant a row's stored "YYYY-MM-DDTHH:MM:SS" time (India's wall time) names; none when it does not read.
std::optional<TimePoint> saved_time(const std::string& text) {
  const auto wall = base::parse_local_iso(text);
  if (!wall) return std::nullopt;
  return std::chrono::time_point_cast<TimePoint::duration>(base::from_india(*wall));
}

std::int64_t epoch_ms(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string price_text(double v) { return py_float_repr(v); }

bool contains(const std::string& hay, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (hay.find(w) != std::string::npos) return true;
  return false;
}

// Applies one status report to an order row.
void apply_report(TradeOrder& o, const OrderStatus& st, std::int64_t scaled_fill, const std::string& now) {
  if (st.status == "complete") {
    o.status = "complete";
    o.filled_qty = scaled_fill > 0 ? scaled_fill : o.quantity;
    o.avg_price = st.avg_price > 0 ? st.avg_price : o.price;
    if (o.executed_at.empty()) o.executed_at = now;
  } else if (st.status == "rejected" || st.status == "cancelled") {
    o.status = st.status;
    if (!st.message.empty()) o.message = st.message;
    // A fill before the end still moved the position.
    if (scaled_fill > 0) {
      o.filled_qty = scaled_fill;
      if (st.avg_price > 0) o.avg_price = st.avg_price;
    }
  } else if (st.status == "open") {
    o.status = "open";
    if (scaled_fill > 0) {
      o.filled_qty = scaled_fill;
      if (st.avg_price > 0) o.avg_price = st.avg_price;
    }
  }
  // A read that ends the order ends the words that it may still rest.
  if (!o.is_live_working() && o.message.rfind(CANCEL_UNCONFIRMED_PREFIX, 0) == 0) o.message.clear();
  if (o.message.empty() && !st.message.empty()) o.message = st.message;
}

}  // namespace

// ---- quantities ----

std::optional<std::string> entry_quantity_refusal(std::int64_t lots, const marketdata::Contract& c) {
  const std::int64_t n = std::max<std::int64_t>(1, lots), lot = std::max<std::int64_t>(1, c.lot_size);
  std::int64_t qty = 0;
  if (__builtin_mul_overflow(n, lot, &qty))
    return std::to_string(n) + " lots of " + c.trading_symbol + " is more than an order can carry. Nothing was sent.";
  const std::size_t orders = split_for_freeze_count(qty, freeze_limit(c), lot);
  if (orders > MAX_ORDERS_PER_ENTRY)
    return std::to_string(n) + " lots of " + c.trading_symbol + " would need " + std::to_string(orders) +
           " orders at the freeze limit of " + std::to_string(freeze_limit(c)) + "; one entry sends at most " +
           std::to_string(MAX_ORDERS_PER_ENTRY) + ". Nothing was sent.";
  return std::nullopt;
}

// ---- refusal sentences and price checks ----

std::string friendly_text(const std::string& text) {
  const std::string t = base::lower(text);
  if (contains(t, {"market price", "quote", "ltp", "reference"})) return NO_FRESH_PRICE;
  if (contains(t, {"contract", "symbol", "instrument"}))
    return "Selected contract is unavailable in the live quote feed.";
  if (contains(t, {"quantity", "lot", "capital"})) return "Quantity is invalid.";
  if (contains(t, {"session", "login", "oauth", "broker"})) return SESSION_NOT_READY;
  if (contains(t, {"kill switch"})) return "Order blocked by product controls.";
  return text.empty() ? "Order rejected." : text;
}

std::string friendly_error(const std::exception& e) {
  if (dynamic_cast<const EngineError*>(&e)) {
    const std::string t = e.what();
    return t.empty() ? "Order rejected." : t;
  }
  return friendly_text(e.what());
}

void validate_entry_pricing(const std::string& type, const std::string& direction, double price, double trigger) {
  if (type == "LIMIT" && !(price > 0)) throw EngineError("Limit price is required.");
  if (type == "SL") {
    if (!(price > 0) || !(trigger > 0))
      throw EngineError("Both Price and Trigger are required for a Buy Above / Sell Below order.");
    if (direction == "buy" && !(trigger < price))
      throw EngineError("For a BUY Buy Above/Sell Below order, Trigger must be less than Price.");
    if (direction == "sell" && !(trigger > price))
      throw EngineError("For a SELL Buy Above/Sell Below order, Trigger must be greater than Price.");
  }
  if (type == "SL-M" && !(trigger > 0)) throw EngineError("Trigger is required for a stop-market order.");
  if (type == "UNDERLYING" && !(price > 0)) throw EngineError("Underlying trigger level is required.");
}

// ---- place ----

std::vector<PlaceResult> RuntimeEngine::place(const EntryIntent& intent, std::optional<std::vector<std::string>> keys,
                                              std::optional<std::string> book) {
  d_->assert_kill_switch_open();
  const AppSettings s = settings();
  const std::string mode = book && !book->empty() ? *book : s.default_mode;
  const std::vector<std::string> chosen = keys && !keys->empty() ? *keys : s.default_account_keys;
  if (chosen.empty()) throw EngineError(NO_ACCOUNTS);
  std::vector<std::future<PlaceResult>> tasks;
  tasks.reserve(chosen.size());
  // Counted from before their tasks run, so an Exit All that comes meanwhile waits for them.
  const std::vector<std::uint64_t> serials =
      d_->begin_placements(mode, chosen, intent.contract.trading_symbol, intent.square_offs_seen);
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const std::string& key = chosen[k];
    const std::uint64_t serial = serials[k];
    try {
      tasks.push_back(d_->placement->submit([this, key, mode, intent, serial] {
        struct End {
          Impl& d;
          std::uint64_t serial;
          ~End() { d.end_placement(serial); }
        } end{*d_, serial};
        current_placement = serial;
        struct Unset {
          ~Unset() { current_placement = 0; }
        } unset;
        return _place_for_account(key, mode, intent);
      }));
    } catch (...) {
      for (std::size_t rest = k; rest < serials.size(); ++rest) d_->end_placement(serials[rest]);
      throw;
    }
  }
  std::vector<PlaceResult> out;
  out.reserve(chosen.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    try {
      out.push_back(tasks[i].get());
    } catch (const std::exception& e) {
      out.push_back(PlaceResult{chosen[i], false, std::nullopt, e.what()});
    }
  }
  return out;
}

marketdata::Contract RuntimeEngine::contract_for(const AccountRuntime& rt, const marketdata::Contract& c) const {
  if (c.broker == rt.broker) return c;
  const marketdata::Contract* found = nullptr;
  if (const auto& m = rt.master) {
    if (c.is_option() && c.expiry && c.strike > 0)
      found = m->contract(c.underlying, c.expiry, c.strike, c.option_type);
    else if (c.option_type == "FUT" && c.expiry)
      found = m->future(c.underlying, c.expiry);
    else if (c.option_type == "EQ") {
      found = m->equity(c.underlying, c.exchange);
      if (!found) found = m->equity(c.underlying);
    } else if (c.option_type == "IDX")
      found = m->reference(c.underlying);
  }
  if (found) return *found;
  std::string msg = c.trading_symbol + " is not listed in " + rt.broker + "'s contract master";
  const std::string who = !rt.label.empty() ? rt.label : rt.client_id;
  if (!who.empty()) msg += " for " + who;
  throw EngineError(msg + ". The order was not sent to that account.");
}

namespace {

Trade new_leg(const RuntimeEngine& e, const AccountRuntime& rt, const std::string& book, const marketdata::Contract& c,
              const EntryIntent& intent, std::int64_t qty, const std::string& now) {
  Trade t;
  t.id = new_id();
  t.app_type = e.app_type;
  t.account_key = rt.account_key;
  t.broker = rt.broker;
  t.client_id = rt.client_id;
  t.mode = book;
  t.symbol = c.trading_symbol;
  t.exchange = c.exchange;
  t.token = c.token;
  t.direction = intent.direction;
  t.quantity = qty;
  t.product_type = intent.product_type;
  t.status = "opening";
  RuntimeControls controls = intent.controls;
  controls.normalise();
  t.runtime_controls = controls.to_dict();
  t.opened_at = now;
  Json raw = Json::object();
  raw["underlying"] = c.underlying;
  raw["expiry"] = c.expiry ? marketdata::iso_date(*c.expiry) : std::string();
  raw["strike"] = c.strike;
  raw["option_type"] = c.option_type;
  raw["lot_size"] = c.lot_size;
  raw["tick_size"] = c.tick_size;
  raw["segment"] = c.segment();
  raw["source"] = intent.source;
  raw["qty_in_lots"] = c.order_qty_in_lots;
  raw["broker_lot_qty"] = c.broker_lot_qty;
  raw["requested_order_type"] = intent.order_type;
  raw["original_controls"] = t.runtime_controls;
  if (intent.raw.is_object())
    for (auto it = intent.raw.begin(); it != intent.raw.end(); ++it) raw[it.key()] = it.value();
  t.raw = std::move(raw);
  return t;
}

}  // namespace

RuntimeEngine::EntryAnswers RuntimeEngine::await_entry_answers(const std::vector<std::string>& trade_ids,
                                                                double wait_s) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
  for (;;) {
    EntryAnswers out;
    for (const auto& id : trade_ids) {
      bool waiting = false;
      for (const auto& o : d_->stored_orders(id)) {
        if (o.purpose != "entry") continue;
        const auto read = d_->first_read(o);
        if (read == Impl::FirstRead::refused) {
          out.refused.emplace(id, o.message);
          waiting = false;
          break;
        }
        waiting |= read == Impl::FirstRead::unread;
      }
      if (waiting) out.unanswered.push_back(id);
    }
    if (out.unanswered.empty() || std::chrono::steady_clock::now() >= until) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

RuntimeEngine::Impl::FirstRead RuntimeEngine::Impl::first_read(const TradeOrder& order) {
  if (order.status == "rejected" || order.status == "cancelled") return FirstRead::refused;
  if (!order.is_live_working()) return FirstRead::taken;
  if (!has_broker_id(order)) return FirstRead::unread;
  // An id is no acceptance: some brokers refuse the order at its first read (their margin check).
  std::lock_guard g(reads_mu);
  return orders_taken.count(order.id) ? FirstRead::taken : FirstRead::unread;
}

void RuntimeEngine::Impl::note_order_read(const TradeOrder& order, const std::string& read_status) {
  if (order.purpose != "entry" && !is_exit_order(order)) return;
  std::lock_guard g(reads_mu);
  if (read_status == "open" || read_status == "complete")
    orders_taken.insert(order.id);
  else if (read_status == "rejected" || read_status == "cancelled")
    orders_taken.erase(order.id);
}

PlaceResult RuntimeEngine::_place_for_account(const std::string& key, const std::string& book,
                                              const EntryIntent& intent) {
  auto rt = d_->account(key);
  if (!rt) return PlaceResult{key, false, std::nullopt, SESSION_NOT_READY};
  if (!(book == "paper" && paper_without_connection.load()) && !Impl::live_of(*rt))
    return PlaceResult{
        key, false, std::nullopt,
        "Connect " + (rt->label.empty() ? key : rt->label) +
            " on the Brokers page before placing orders. Forward Testing needs a live broker session too."};
  EntryIntent local = intent;
  try {
    local.contract = contract_for(*rt, intent.contract);
    // A quantity no order can carry, or one that needs too many orders, is refused before any row.
    if (auto refusal = entry_quantity_refusal(local.lots, local.contract))
      return PlaceResult{key, false, std::nullopt, *refusal};
    Trade leg = d_->place_entry(*rt, book, local);
    const bool ok = leg.status != "rejected";
    return PlaceResult{key, ok, leg, ok ? std::string() : leg.last_status_error};
  } catch (const std::exception& ex) {
    VL_ERROR_TRACE("engine", ex.what(), "place failed {}", key);
    const std::string sentence = friendly_error(ex);
    const auto& c = local.contract;
    const std::int64_t qty = std::max<std::int64_t>(1, local.lots) * std::max<std::int64_t>(1, c.lot_size);
    const std::string now = d_->now_text();
    Trade t = new_leg(*this, *rt, book, c, local, qty, now);
    t.status = "rejected";
    t.last_status_error = sentence;
    TradeOrder o;
    o.id = new_id();
    o.trade_id = t.id;
    o.account_key = key;
    o.broker_order_id = "failed-" + short8(t.id);
    o.user_order_id = "entry-" + short8(t.id);
    o.symbol = t.symbol;
    o.exchange = t.exchange;
    o.token = t.token;
    o.direction = t.direction;
    o.quantity = qty;
    o.order_type = local.order_type;
    o.product_type = local.product_type;
    o.price = local.price;
    o.trigger_price = local.trigger_price;
    o.purpose = "entry";
    o.status = "rejected";
    o.message = sentence;
    o.placed_at = now;
    o.raw["rejectedBeforeBroker"] = true;
    try {
      ledger.save_trade(LedgerWriteKey{}, t);
      ledger.save_order(LedgerWriteKey{}, o);
    } catch (const std::exception& save_error) {
      VL_ERROR("engine", "rejected leg for {} could not be saved: {}", key, save_error.what());
    }
    emit("entry_rejected", t.id);
    return PlaceResult{key, false, t, sentence};
  }
}

Trade RuntimeEngine::Impl::place_entry(AccountRuntime& rt, const std::string& book, const EntryIntent& intent) {
  const auto& c = intent.contract;
  if (c.is_option() && c.lot_size <= 1 && c.exchange != "MCX")
    throw EngineError("Could not resolve the contract lot size for this strike. Reselect the strike and try again.");
  const std::int64_t qty = std::max<std::int64_t>(1, intent.lots) * std::max<std::int64_t>(1, c.lot_size);
  validate_entry_pricing(intent.order_type, intent.direction, intent.price, intent.trigger_price);
  std::optional<double> reference;
  if (intent.order_type != "UNDERLYING") {
    reference = e.price_for_new_position(rt, c, intent.settle_wait());
    if (intent.order_type == "MARKET" && !reference) throw EngineError(NO_FRESH_PRICE);
  }
  Trade trade = new_leg(e, rt, book, c, intent, qty, now_text());
  if (intent.order_type == "UNDERLYING") return pending_underlying_entry(std::move(trade), intent);
  try {
    return send_entry(rt, book, trade, intent, reference);
  } catch (const std::exception& ex) {
    // Nothing saved yet: the caller writes the rejected leg with this error's sentence.
    if (!stored_leg(trade.id)) throw;
    VL_ERROR_TRACE("engine", ex.what(), "entry after save failed for {}", trade.id);
    Trade t = reject_leg(trade.id, friendly_error(ex));
    e.emit(t.status == "rejected" ? "entry_rejected" : "entry_ack", t.id);
    return t;
  }
}

Trade RuntimeEngine::Impl::reject_leg(const std::string& trade_id, const std::string& message) {
  // Rows saved but never handed to the broker are closed as not sent; the leg's status then comes
  // from its orders, so a chunk that went out and may still rest keeps the leg opening.
  {
    std::lock_guard op(leg_lock_of(trade_id));
    for (const auto& o : stored_orders(trade_id)) {
      if (o.status != "created" || (o.broker_order_id && !o.broker_order_id->empty()) ||
          o.raw.contains("sent_epoch_ms"))
        continue;
      {
        std::lock_guard g(reads_mu);
        if (sending.count(o.id) || unsaved.count(o.id)) continue;
      }
      store_report(o, [&](TradeOrder& r) {
        r.status = "rejected";
        r.message = message;
        r.broker_order_id = "failed-" + short8(r.id);
        r.raw["rejectedBeforeBroker"] = true;
      });
    }
  }
  auto t = recompute(trade_id);
  if (!t) throw EngineError(POSITION_NOT_FOUND);
  t = e.ledger.update_trade(LedgerWriteKey{}, trade_id, [&](Trade& leg) { leg.last_status_error = message; });
  if (!t) throw EngineError(POSITION_NOT_FOUND);
  return *t;
}

Trade RuntimeEngine::Impl::pending_underlying_entry(Trade trade, const EntryIntent& intent) {
  const double level = intent.price;
  TradeOrder o;
  o.id = new_id();
  o.trade_id = trade.id;
  o.account_key = trade.account_key;
  o.broker_order_id = "UNDERLYING_" + std::to_string(epoch_ms(clock_now(e.clock))) + "_" + trade.id.substr(0, 6);
  o.user_order_id = "entry-" + short8(trade.id);
  o.symbol = trade.symbol;
  o.exchange = trade.exchange;
  o.token = trade.token;
  o.direction = trade.direction;
  o.quantity = trade.quantity;
  o.order_type = "UNDERLYING";
  o.product_type = trade.product_type;
  o.price = level;
  o.trigger_price = level;
  o.purpose = "entry";
  o.status = "open";
  o.message = "Waiting for " + intent.contract.underlying + " to cross " + general_number(level);
  o.placed_at = now_text();
  o.raw["underlying_trigger"] = level;
  persist([&] {
    e.ledger.save_trade(LedgerWriteKey{}, trade);
    e.ledger.save_order(LedgerWriteKey{}, o);
  });
  e.emit("entry_ack", trade.id);
  return trade;
}

std::vector<std::uint64_t> RuntimeEngine::Impl::begin_placements(const std::string& book,
                                                                 const std::vector<std::string>& keys,
                                                                 const std::string& symbol,
                                                                 std::optional<std::uint64_t> seen) {
  std::lock_guard g(placing_mu);
  if (seen && (book == "live" ? square_offs_live : square_offs_paper).load() != *seen)
    throw EngineError(SQUARE_OFF_BEGUN);
  std::vector<std::uint64_t> serials;
  serials.reserve(keys.size());
  for (const auto& key : keys) {
    const std::uint64_t serial = ++placing_next;
    placing.emplace(serial, Placement{book, key, symbol, {}});
    serials.push_back(serial);
  }
  return serials;
}

void RuntimeEngine::Impl::end_placement(std::uint64_t serial) {
  {
    std::lock_guard g(placing_mu);
    if (auto it = placing.find(serial); it != placing.end()) {
      if (!it->second.trade_id.empty()) placed_legs[serial] = it->second.trade_id;
      placing.erase(it);
    }
    // An Exit All asks only for placements that were running when it began.
    while (placed_legs.size() > 1024) placed_legs.erase(placed_legs.begin());
  }
  placing_cv.notify_all();
}

void RuntimeEngine::Impl::placement_leg(const std::string& trade_id) {
  if (current_placement == 0) return;
  std::lock_guard g(placing_mu);
  if (auto it = placing.find(current_placement); it != placing.end()) it->second.trade_id = trade_id;
}

Trade RuntimeEngine::Impl::send_entry(AccountRuntime& rt, const std::string& book, Trade trade,
                                      const EntryIntent& intent, std::optional<double> reference) {
  placement_leg(trade.id);
  const auto& c = intent.contract;
  std::string type = intent.order_type;
  double price = intent.price;
  if (type == "MARKET") {
    const double ref = reference.value_or(0.0);
    if (book == "paper") {
      price = ref;
    } else {
      type = "LIMIT";
      price = buffered_limit(ref, c.segment(), trade.direction, tick_for(c.segment(), c.tick_size));
    }
  }
  const auto chunks = split_for_freeze(trade.quantity, freeze_limit(c), c.lot_size);
  const std::string base_id = !intent.user_order_id.empty() ? intent.user_order_id : "entry-" + short8(trade.id);
  std::vector<TradeOrder> sent;
  std::string stopped_short;  // why the chunks after the last one sent did not go
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    TradeOrder o;
    o.id = new_id();
    o.trade_id = trade.id;
    o.account_key = trade.account_key;
    o.user_order_id = chunks.size() > 1 ? base_id + "-" + std::to_string(i + 1) : base_id;
    o.symbol = trade.symbol;
    o.exchange = trade.exchange;
    o.token = trade.token;
    o.direction = trade.direction;
    o.quantity = chunks[i];
    o.order_type = type;
    o.product_type = trade.product_type;
    o.price = price;
    o.trigger_price = intent.trigger_price;
    o.purpose = "entry";
    o.status = "created";
    o.placed_at = now_text();
    o.raw["reference_price"] = reference ? Json(*reference) : Json(nullptr);
    o.raw["requested_order_type"] = intent.order_type;
    o.raw["qty_in_lots"] = c.order_qty_in_lots;
    o.raw["lot_size"] = c.lot_size;
    o.raw["broker_lot_qty"] = c.broker_lot_qty;
    o.raw["freeze_chunk"] = chunks.size() > 1 ? std::to_string(i + 1) + "/" + std::to_string(chunks.size()) : "";
    o.raw["client_order_id"] = make_client_order_id();
    mark_about_to_send(o);
    // Saved before it can reach a broker: the ledger always knows an order first. The new leg
    // goes down with its first order.
    const SendingHold hold(*this, o.id);
    try {
      persist([&] {
        if (i == 0) e.ledger.save_trade(LedgerWriteKey{}, trade);
        e.ledger.save_order(LedgerWriteKey{}, o);
      });
    } catch (const std::exception& ex) {
      // The first chunk's failure leaves nothing behind, and the caller refuses the whole entry.
      // A later chunk is simply not sent; the chunks already out stay this leg's.
      if (i == 0) throw;
      VL_ERROR("engine", "entry chunk {} of trade {} could not be saved, so it was not sent: {}", i + 1,
               short8(trade.id), ex.what());
      stopped_short = friendly_error(ex);
      break;
    }
    {
      std::lock_guard g(leg_lock_of(trade.id));
      o = send(rt, book, trade, o, request_for(rt, trade, o, c), true);
    }
    sent.push_back(o);
    if (o.status == "rejected") {
      stopped_short = o.message;
      break;
    }
  }
  if (book != "paper")
    for (auto& o : sent)
      if (o.is_live_working() && o.broker_order_id) o = e.refresh_order(rt, book, o, true);
  auto leg = recompute(trade.id);
  if (!leg) throw EngineError(POSITION_NOT_FOUND);
  const bool all_rejected =
      std::all_of(sent.begin(), sent.end(), [](const TradeOrder& o) { return o.status == "rejected"; });
  if (all_rejected) {
    Trade t = reject_leg(trade.id, sent.front().message);
    e.emit("entry_rejected", t.id);
    return t;
  }
  // Part of a chunked entry went out: the leg keeps it (opening while a chunk rests) and says why
  // the rest did not go.
  if (!stopped_short.empty())
    if (auto t =
            e.ledger.update_trade(LedgerWriteKey{}, trade.id, [&](Trade& l) { l.last_status_error = stopped_short; }))
      leg = t;
  e.emit("entry_ack", trade.id);
  for (const auto& o : sent)
    if (o.status != "rejected") schedule_followups("entry", rt.account_key, book, trade.id, o.id);
  return *leg;
}

// ---- one order ----

void RuntimeEngine::Impl::mark_about_to_send(TradeOrder& o) const {
  o.raw[SEND_BEGUN_KEY] = epoch_ms(clock_now(e.clock));
}

OrderRequest RuntimeEngine::Impl::request_for(const AccountRuntime&, const Trade& trade, const TradeOrder& o,
                                              const marketdata::Contract& contract) const {
  OrderRequest r;
  r.contract = contract;
  r.direction = o.direction.empty() ? trade.direction : o.direction;
  r.quantity = o.quantity;
  r.order_type = o.order_type;
  r.product_type = o.product_type;
  r.price = o.price;
  r.trigger_price = o.trigger_price;
  r.client_order_id = json_text(o.raw.value("client_order_id", Json()));
  r.exit = is_exit_purpose(o.purpose);
  return r;
}

TradeOrder RuntimeEngine::Impl::send(AccountRuntime& rt, const std::string& book, const Trade& trade, TradeOrder o,
                                     OrderRequest request, bool opening) {
  std::shared_ptr<BrokerAdapter> adapter;
  try {
    if (verification_pending(trade.id)) throw EngineError(VERIFICATION_PENDING_ORDER);
    // Checked again at the last moment: a kill switch thrown during the price wait stops this order.
    if (opening) assert_kill_switch_open();
    adapter = rt.adapter(book);
  } catch (const std::exception& ex) {
    o.status = "rejected";
    o.message = friendly_error(ex);
    o.broker_order_id = "failed-" + short8(o.id);
    o.raw["rejectedBeforeBroker"] = true;
    e.ledger.save_order(LedgerWriteKey{}, o);
    VL_INFO("orders", "{} {} {} {} {} @ {} -> rejected ({}) [{} 0ms trade={}]", book, o.purpose,
            base::upper(o.direction), o.quantity, trade.symbol, o.order_type, o.message, rt.client_id,
            short8(trade.id));
    return o;
  }
  const std::int64_t recorded_lot = static_cast<std::int64_t>(json_number(o.raw.value("lot_size", Json()), 0.0));
  if (recorded_lot > 0 && recorded_lot != request.contract.lot_size) {
    request.contract.lot_size = recorded_lot;
    request.contract.order_qty_in_lots = json_truthy(o.raw.value("qty_in_lots", Json()));
    request.contract.broker_lot_qty =
        static_cast<std::int64_t>(json_number(o.raw.value("broker_lot_qty", Json()), 0.0));
  }
  // Callers hold the order as being sent from before its first save; one that did not is held here.
  bool held = false;
  {
    std::lock_guard g(reads_mu);
    held = !sending.insert(o.id).second;
  }
  const auto sent_at = clock_now(e.clock);
  const auto t0 = std::chrono::steady_clock::now();
  // A closing order the broker answered with its rate limit goes again: an entry's throttle is its
  // answer, told to the trader who asked for it.
  const PlaceOutcome out = request.exit ? past_throttle("placing " + o.purpose + " " + o.id,
                                                        [&] { return adapter->place_order(request); })
                                        : adapter->place_order(request);
  const auto send_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  std::string read_status;  // what a read of the broker's book said of it, if one was made
  o.raw["send_ms"] = send_ms;
  o.raw["sent_epoch_ms"] = epoch_ms(sent_at);
  if (out.ok && out.broker_order_id && !out.broker_order_id->empty()) {
    o.broker_order_id = *out.broker_order_id;
    o.status = out.status == "complete" || out.status == "open" ? out.status : "sent";
    if (out.status == "complete") {
      o.status = "sent";  // until the read below confirms the fill
      try {
        const OrderStatus st = adapter->order_status(*o.broker_order_id);
        if (!st.not_found) {
          apply_report(o, st, scale_fill(*adapter, o, st.filled_qty), now_text());
          read_status = st.status;
        }
      } catch (const std::exception& ex) {
        VL_WARN("engine", "refresh {}: {}", o.id, ex.what());
      }
      if (o.status == "sent") o.status = "open";
    }
  } else if (out.ok || out.may_have_reached) {
    // Not refused, not confirmed: kept working without a broker id until it is found.
    o.status = "sent";
    o.raw["outcome_unknown"] = true;
    o.message = OUTCOME_UNKNOWN_MESSAGE;
    VL_WARN("engine", "order {} of trade {}: outcome unknown ({}); looking for it at the broker", o.id,
            short8(trade.id), out.message);
  } else if (out.throttled && (is_exit_order(o) || o.purpose == "stop_loss" || o.purpose == "target")) {
    // The rate limit outlasted the resends: nothing was taken, so this is no refusal. An exit, whole
    // or part, goes again from the leg's stored intent; a parked order at the leg's next sync.
    o.status = "rejected";
    o.message = THROTTLE_HELD;
    o.broker_order_id = "failed-" + short8(o.id);
    o.raw[THROTTLED_KEY] = true;
  } else {
    o.status = "rejected";
    o.message = out.message.empty() ? "Order rejected by the broker." : out.message;
    o.broker_order_id = "failed-" + short8(o.id);
  }
  save_after_send(o, o.filled_qty > 0);
  if (!read_status.empty()) note_order_read(o, read_status);
  if (!held) {
    std::lock_guard g(reads_mu);
    sending.erase(o.id);
  }
  if (held_by_throttle(o) && is_exit_order(o)) hold_chunk(trade.id, o.id);
  std::string line = fmt::format("{} {} {} {} {} @ {}", book, o.purpose, base::upper(o.direction), o.quantity,
                                 trade.symbol, o.order_type);
  if (o.price != 0.0) line += " " + price_text(o.price);
  line += " -> " + o.status;
  if (o.broker_order_id) line += " broker_id=" + *o.broker_order_id;
  if (o.filled_qty > 0) line += fmt::format(" filled={}@{}", o.filled_qty, price_text(o.avg_price));
  if (!o.message.empty()) line += " (" + o.message + ")";
  line += fmt::format(" [{} {}ms trade={}]", rt.client_id, send_ms, short8(trade.id));
  VL_INFO("orders", "{}", line);
  return o;
}

bool RuntimeEngine::Impl::throttle_pause(std::size_t round, std::string_view what, std::string_view words) {
  if (round >= THROTTLE_WAITS_S.size()) {
    VL_WARN("engine", "{}: the broker still answers with its rate limit ({}); asked again later", what, words);
    return false;
  }
  const double wait_s = THROTTLE_WAITS_S[round];
  VL_WARN("engine", "{}: the broker answered with its rate limit ({}); sent again in {} s", what, words,
          general_number(wait_s));
  using Steady = std::chrono::steady_clock;
  const Steady::time_point until =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(wait_s));
  while (!closing.load()) {
    const Steady::duration left = until - Steady::now();
    if (left <= Steady::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<Steady::duration>(left, std::chrono::milliseconds(50)));
  }
  VL_WARN("engine", "{}: the engine is stopping; the broker's rate-limit answer stands", what);
  return false;
}

std::int64_t RuntimeEngine::Impl::scale_fill(const BrokerAdapter& adapter, const TradeOrder& o,
                                             std::int64_t reported) const {
  if (!adapter.speaks_lots()) return reported;
  const auto lot = static_cast<std::int64_t>(json_number(o.raw.value("lot_size", Json()), 1.0));
  const auto blq = static_cast<std::int64_t>(json_number(o.raw.value("broker_lot_qty", Json()), 0.0));
  const bool in_lots = adapter.fills_in_lots() && json_truthy(o.raw.value("qty_in_lots", Json()));
  return platform_quantity(reported, lot > 0 ? lot : 1, in_lots, blq);
}

void RuntimeEngine::Impl::persist(const std::function<void()>& writes) {
  CommitJob job;
  job.writes = &writes;
  std::unique_lock g(commit_mu);
  commit_queue.push_back(&job);
  while (!job.done) {
    if (committing) {
      commit_cv.wait(g);
      continue;
    }
    committing = true;
    std::vector<CommitJob*> batch;
    batch.swap(commit_queue);
    g.unlock();
    commit_batch(batch);
    g.lock();
    for (auto* j : batch) j->done = true;
    committing = false;
    commit_cv.notify_all();
  }
  if (job.error) std::rethrow_exception(job.error);
}

void RuntimeEngine::Impl::commit_batch(std::vector<CommitJob*>& batch) {
  std::lock_guard w(e.ledger.write_lock());
  const std::size_t mark = staged_mark(e.ledger);
  try {
    auto& db = e.ledger.conn();
    Ledger::Transaction tx(e.ledger);
    if (batch.size() == 1) {
      // A job on its own needs no savepoint: when it fails, the transaction is rolled back whole.
      try {
        (*batch.front()->writes)();
      } catch (...) {
        batch.front()->error = std::current_exception();
        drop_staged(e.ledger, mark);
        return;
      }
    } else {
      for (auto* j : batch) {
        // Each job in its own savepoint: one that fails leaves nothing half-written.
        db.exec("SAVEPOINT job");
        const std::size_t job_mark = staged_mark(e.ledger);
        try {
          (*j->writes)();
          db.exec("RELEASE job");
        } catch (...) {
          j->error = std::current_exception();
          drop_staged(e.ledger, job_mark);
          db.exec("ROLLBACK TO job");
          db.exec("RELEASE job");
        }
      }
    }
    tx.commit();
    // The book shows the rows only now that they are on disk.
    publish_staged(e.ledger);
  } catch (...) {
    drop_staged(e.ledger, mark);
    for (auto* j : batch)
      if (!j->error) j->error = std::current_exception();
  }
}

void RuntimeEngine::Impl::save_after_send(const TradeOrder& o, bool with_leg) {
  try {
    persist([&] {
      e.ledger.save_order(LedgerWriteKey{}, o);
      if (!with_leg) return;
      // Read inside the commit, under the write lock: the leg and every order of it as they stand
      // with this row, whichever thread commits the batch.
      std::optional<Trade> leg;
      std::vector<TradeOrder> orders;
      try {
        leg = e.ledger.get_trade(o.trade_id);
        if (leg) orders = e.ledger.orders_for(o.trade_id);
      } catch (const RecordError& ex) {
        VL_ERROR("engine", "leg {} does not read; its order {} is saved alone ({})", short8(o.trade_id), o.id,
                 ex.what());
        return;
      }
      if (leg && derive_leg_state(*leg, orders)) e.ledger.save_trade(LedgerWriteKey{}, *leg);
    });
    std::lock_guard g(reads_mu);
    unsaved.erase(o.id);
  } catch (const std::exception& ex) {
    // The order went out; its row keeps the pre-send state until a later save succeeds.
    VL_ERROR("engine", "order {} could not be saved after its send ({}); kept to save again", o.id, ex.what());
    std::lock_guard g(reads_mu);
    unsaved[o.id] = o;
  }
}

std::optional<TradeOrder> RuntimeEngine::Impl::order_of(const std::string& id) {
  std::optional<TradeOrder> held;
  {
    std::lock_guard g(reads_mu);
    if (auto it = unsaved.find(id); it != unsaved.end()) held = it->second;
  }
  if (held) {
    save_after_send(*held, true);
    return held;
  }
  return e.ledger.get_order(id);
}

std::optional<TradeOrder> RuntimeEngine::Impl::current_order(const TradeOrder& order) {
  {
    std::lock_guard g(reads_mu);
    if (unsaved.count(order.id)) return order_of(order.id);
  }
  // The book publishes every commit as it lands, so a held leg's order is the stored row; reading
  // it there spares a ledger read for each of hundreds of parked orders every second.
  if (const LegRef held = book->leg(order.trade_id))
    for (const auto& o : held->orders)
      if (o.id == order.id) return o;
  return order_of(order.id);
}

namespace {

bool same_row(const TradeOrder& a, const TradeOrder& b) {
  // Every field, the cheap ones first: most reports move nothing.
  return a.status == b.status && a.filled_qty == b.filled_qty && a.avg_price == b.avg_price && a.message == b.message &&
         a.executed_at == b.executed_at && a.broker_order_id == b.broker_order_id && a.price == b.price &&
         a.trigger_price == b.trigger_price && a.order_type == b.order_type && a.quantity == b.quantity &&
         a.placed_at == b.placed_at && a.user_order_id == b.user_order_id && a.id == b.id && a.trade_id == b.trade_id &&
         a.account_key == b.account_key && a.symbol == b.symbol && a.exchange == b.exchange && a.token == b.token &&
         a.direction == b.direction && a.product_type == b.product_type && a.purpose == b.purpose &&
         a.linked_entry_order_id == b.linked_entry_order_id && a.raw == b.raw;
}

}  // namespace

TradeOrder RuntimeEngine::Impl::store_report(const TradeOrder& order, const std::function<void(TradeOrder&)>& apply) {
  TradeOrder updated;
  bool exit_filled = false;
  {
    std::lock_guard g(leg_lock(order.trade_id));
    auto current = current_order(order);
    if (!current) return order;
    // A finished row is never moved back by a report that was read before it finished.
    if (!current->is_live_working()) return *current;
    // A report that moves nothing writes nothing: a parked stop is read every second while it rests.
    // A copy still waiting to be saved was saved (or kept again) by `current_order` above.
    updated = *current;
    apply(updated);
    if (!same_row(updated, *current)) save_after_send(updated, true);
    // A surplus exit whose end any read found: the leg's step names what became of it.
    if (!updated.is_live_working() && updated.raw.contains(SURPLUS_EXIT_MARK)) reconcile_later(updated.trade_id);
    // A surplus exit is named by that step, an order taken back after its "not placed" verdict by its
    // leg's position check.
    exit_filled = updated.purpose != "entry" && updated.filled_qty > current->filled_qty &&
                  !updated.raw.contains(SURPLUS_EXIT_MARK) && !updated.raw.contains(LANDED_LATE_MARK);
  }
  if (exit_filled) judge_exit_beyond_entry(updated.trade_id);
  return updated;
}

// ---- status reads ----

TradeOrder RuntimeEngine::refresh_order(AccountRuntime& rt, const std::string& book, const TradeOrder& order,
                                        bool forced) {
  if (!order.is_live_working()) return order;
  if (!order.broker_order_id || order.broker_order_id->empty()) {
    {
      std::lock_guard g(d_->reads_mu);
      if (d_->sending.count(order.id)) return order;
    }
    TradeOrder copy = order;
    d_->resolve_unconfirmed(rt, book, copy);
    return copy;
  }
  const std::string& bid = *order.broker_order_id;
  if (is_synthetic_order_id(bid) && bid.rfind(PAPER_ID_PREFIX, 0) != 0) return order;
  const auto now = std::chrono::steady_clock::now();
  {
    std::unique_lock g(d_->reads_mu);
    if (!forced) {
      auto it = d_->last_read.find(order.id);
      if (it != d_->last_read.end() && now - it->second < std::chrono::duration<double>(ORDER_REFRESH_MIN_S))
        return order;
    }
    if (book != "paper") {
      // A forced read (an exit or a cancel deciding on it) waits for the read under way and then
      // reads afresh; an unforced one leaves it to the read under way.
      if (!forced && d_->reading.count(order.id)) return order;
      d_->read_done.wait(g, [&] { return !d_->reading.count(order.id); });
      d_->reading.insert(order.id);
    }
    d_->last_read[order.id] = now;
  }
  struct Clear {
    Impl& d;
    const std::string& id;
    bool live;
    ~Clear() {
      if (!live) return;
      {
        std::lock_guard g(d.reads_mu);
        d.reading.erase(id);
      }
      d.read_done.notify_all();
    }
  } clear{*d_, order.id, book != "paper"};
  if (auto current = d_->current_order(order); current && !current->is_live_working()) return *current;
  std::shared_ptr<BrokerAdapter> adapter;
  OrderStatus st;
  try {
    adapter = rt.adapter(book);
    st = adapter->order_status(bid);
  } catch (const std::exception& ex) {
    VL_WARN("engine", "refresh {}: {}", order.id, ex.what());
    return order;
  }
  if (st.not_found) {
    bool first = false;
    {
      std::lock_guard g(d_->reads_mu);
      first = d_->reported_unknown.insert(order.id).second;
    }
    if (first)
      VL_WARN("engine", "{} {} {} ({}) is unknown to its adapter; the row stays as it is", book, order.purpose,
              order.id, bid);
    return order;
  }
  const std::string previous = order.status;
  const bool was_cancelled = order.status == "cancelled";
  const std::int64_t scaled = d_->scale_fill(*adapter, order, st.filled_qty);
  const std::string now_text = d_->now_text();
  const bool protective = order.purpose == "stop_loss" || order.purpose == "target";
  TradeOrder updated = d_->store_report(order, [&](TradeOrder& o) {
    apply_report(o, st, scaled, now_text);
    // A cancel the engine asked for is not one made in the broker's terminal.
    if ((protective || is_exit_order(o)) && st.status == "cancelled" && !was_cancelled && !cancel_mark(o))
      o.raw[CANCELLED_AT_BROKER_KEY] = true;
  });
  d_->note_order_read(updated, st.status);
  if (protective && updated.status == "rejected" && previous != "rejected") {
    VL_WARN("engine", "terminal {} for {} was refused by the broker: {}", order.purpose, order.symbol, updated.message);
  } else if (protective && json_truthy(updated.raw.value("cancelledAtBroker", Json())) && !was_cancelled &&
             updated.status == "cancelled") {
    VL_INFO("engine",
            "terminal {} for {} was cancelled at the broker — watching it here instead, and not parking it again until "
            "you change it",
            order.purpose, order.symbol);
    emit("terminal_order_cancelled_at_broker", order.trade_id);
  }
  return updated;
}

Trade RuntimeEngine::refresh_trade(const Trade& trade, bool skip_protective) {
  return d_->refresh_leg(trade, skip_protective, nullptr);
}

Trade RuntimeEngine::Impl::refresh_leg(const Trade& trade, bool skip_protective, LegRef* unchanged) {
  if (auto rt = account(trade.account_key)) {
    for (const auto& o : stored_orders(trade.id)) {
      if (!o.is_live_working()) continue;
      if (skip_protective && (o.purpose == "stop_loss" || o.purpose == "target")) continue;
      e.refresh_order(*rt, trade.mode, o, false);
    }
  }
  auto t = recompute(trade.id, unchanged);
  return t ? std::move(*t) : trade;
}

// ---- follow-ups ----

void RuntimeEngine::Impl::schedule_followups(const std::string& kind, const std::string& key, const std::string& book,
                                             const std::string& trade_id, const std::string& order_id,
                                             std::size_t step, std::optional<int> delay_ms) {
  if (step >= ENTRY_FOLLOWUP_MS.size()) return;
  const int delay =
      delay_ms ? *delay_ms : step == 0 ? ENTRY_FOLLOWUP_MS[0] : ENTRY_FOLLOWUP_MS[step] - ENTRY_FOLLOWUP_MS[step - 1];
  ++followups_active;
  timers->after(std::chrono::milliseconds(delay), [this, kind, key, book, trade_id, order_id, step] {
    struct Done {
      std::atomic<std::size_t>& n;
      ~Done() { --n; }
    } done{followups_active};
    // A step that fails (a read of the store, a save) leaves the order as unknown as before: the
    // same step runs again, so the order is never left without anyone looking for it.
    std::string error;
    try {
      followup_step(kind, key, book, trade_id, order_id, step);
      return;
    } catch (const std::exception& ex) {
      error = ex.what();
    } catch (...) {
      error = "unknown error";
    }
    VL_WARN("engine", "follow-up of order {} of trade {} failed ({}); it runs again", order_id, short8(trade_id), error);
    schedule_followups(kind, key, book, trade_id, order_id, step, FOLLOWUP_RETRY_MS);
  });
}

void RuntimeEngine::Impl::followup_step(const std::string& kind, const std::string& key, const std::string& book,
                                        const std::string& trade_id, const std::string& order_id, std::size_t step) {
  const bool exit_kind = kind == "exit";
  const std::string event = exit_kind ? "exit_followup" : "entry_followup";
  auto order = order_of(order_id);
  auto rt = account(key);
  if (!order || !order->is_live_working() || !rt) {
    if (exit_kind && recompute(trade_id)) e.emit(event, trade_id);
    return;
  }
  const TradeOrder read = e.refresh_order(*rt, book, *order, true);
  if (recompute(trade_id)) e.emit(event, trade_id);
  if (read.is_live_working()) schedule_followups(kind, key, book, trade_id, order_id, step + 1);
}

// ---- orders whose answer was lost ----

void RuntimeEngine::Impl::resolve_unconfirmed(AccountRuntime& rt, const std::string& book, TradeOrder& order) {
  const auto trade = stored_leg(order.trade_id);
  if (!trade) return;
  // Each lookup may read the broker's whole order book: they are spaced out, growing, and end.
  const TimePoint now_tp = clock_now(e.clock);
  {
    std::lock_guard g(reads_mu);
    // Sent, with its answer waiting to be saved: the next save settles it, no lookup does.
    if (unsaved.count(order.id)) return;
  }
  // The lookup is counted before it runs, so two threads asking at once make one.
  if (!take_lookup(order.id, now_tp)) return;
  // One that never asks the broker (no session, a failed read of the store) is given back: the
  // next follow-up or pass looks at once, and the lookups still to come are not spent on it.
  struct Untaken {
    Impl& d;
    const std::string& id;
    bool asked = false;
    ~Untaken() {
      if (!asked) d.give_back_lookup(id);
    }
  } untaken{*this, order.id, false};
  std::shared_ptr<BrokerAdapter> adapter;
  try {
    adapter = rt.adapter(book);
  } catch (const std::exception&) {
    return;
  }
  TimePoint sent_at{};
  const LookupResult found = look_up(rt, book, *trade, order, *adapter, sent_at);
  untaken.asked = true;
  const std::string now = now_text();
  if (found.kind == LookupResult::Kind::found && !found.broker_order_id.empty()) {
    const std::int64_t scaled = scale_fill(*adapter, order, found.status.filled_qty);
    order = store_report(order, [&](TradeOrder& o) {
      o.broker_order_id = found.broker_order_id;
      o.raw.erase("outcome_unknown");
      if (o.message == OUTCOME_UNKNOWN_MESSAGE || o.message == NOT_FOUND_YET ||
          json_truthy(o.raw.value("unconfirmed_reported", Json())))
        o.message.clear();
      o.raw.erase("unconfirmed_reported");
      if (o.status == "created") o.status = "sent";
      apply_report(o, found.status, scaled, now);
    });
    note_order_read(order, found.status.status);
    VL_INFO("engine", "order {} of trade {} found at the broker as {}", order.id, short8(order.trade_id),
            found.broker_order_id);
    forget_lookups(order.id);
    announce_found(order);
    return;
  }
  const bool long_enough = now_tp - sent_at >= std::chrono::duration<double>(UNKNOWN_ABSENT_AFTER_S);
  if (found.kind == LookupResult::Kind::absent && long_enough) {
    std::optional<Trade> leg;
    bool written = false;
    {
      // The verdict, the leg's state and its check's mark are one step under the leg's lock: an exit
      // decided under the same lock sees all of them (and looks the order up once more) or none.
      std::lock_guard op(leg_lock_of(order.trade_id));
      const auto current = order_of(order.id);
      // Found meanwhile by another read, or settled: no verdict.
      if (current && current->is_live_working() && !(current->broker_order_id && !current->broker_order_id->empty())) {
        order = store_report(*current, [&](TradeOrder& o) {
          o.status = "rejected";
          o.broker_order_id = "failed-" + short8(o.id);
          o.message = NOT_PLACED_AT_BROKER;
          o.raw.erase("outcome_unknown");
          o.raw[NOT_PLACED_VERDICT_KEY] = true;
        });
        written = json_truthy(order.raw.value(NOT_PLACED_VERDICT_KEY, Json()));
        leg = recompute(order.trade_id);
        if (written) note_position_check(order.trade_id);
      }
    }
    forget_lookups(order.id);
    if (!written) return;
    VL_WARN("engine", "order {} of trade {} is not at the broker; recorded as not placed", order.id,
            short8(order.trade_id));
    // An entry left with nothing working is refused with this sentence in the diary; any other
    // order (an exit, added quantity, a parked order) gets a line of its own.
    const bool refused_entry = order.purpose == "entry" && leg && leg->status == "rejected";
    e.emit(refused_entry ? "entry_rejected" : "order_not_placed", order.trade_id);
    return;
  }
  if (found.kind == LookupResult::Kind::absent) {
    // Not there yet: unknown, not absent. The row says so and stays working, so its leg's exits
    // wait for the verdict.
    if (order.message == NOT_FOUND_YET && order.status != "created") return;
    order = store_report(order, [&](TradeOrder& o) {
      o.message = NOT_FOUND_YET;
      o.raw[UNCONFIRMED_REPORTED_KEY] = true;
      if (o.status == "created") {
        o.status = "sent";
        o.raw["outcome_unknown"] = true;
      }
    });
    e.emit("order_unconfirmed", order.trade_id);
    return;
  }
  if (found.kind == LookupResult::Kind::unknown) {
    bool first = false;
    {
      std::lock_guard g(reads_mu);
      first = reported_unconfirmed.insert(order.id).second;
    }
    if (!first) return;
    const std::string text =
        // The look-up could not read the book (it found nothing either way): the order may be there.
        "The broker's answer to this order did not arrive, and " + rt.broker +
        "'s order book could not be read to find it; it is looked for again for a while. Check " + rt.broker +
        "'s order book: record a manual exit if the order is there, or mark it not placed if it is not.";
    order = store_report(order, [&](TradeOrder& o) {
      o.message = text;
      o.raw["unconfirmed_reported"] = true;
      if (o.status == "created") {
        o.status = "sent";
        o.raw["outcome_unknown"] = true;
      }
    });
    VL_WARN("engine", "order {} of trade {}: outcome unconfirmed ({})", order.id, short8(order.trade_id), found.detail);
    e.emit("order_unconfirmed", order.trade_id);
  }
}

LookupResult RuntimeEngine::Impl::look_up(AccountRuntime& rt, const std::string& book, const Trade& trade,
                                          const TradeOrder& order, BrokerAdapter& adapter, TimePoint& sent_at) {
  OrderLookup q;
  q.client_order_id = json_text(order.raw.value("client_order_id", Json()));
  q.request = request_for(rt, trade, order, contract_for_trade(rt, trade));
  // The moment the send began (recorded after it returned), else the moment the row was saved as
  // about to be sent: a run that died during its send left only the latter, and its request may
  // still be on its way. A row of an older build has neither and counts from its saved time.
  std::int64_t sent_ms = static_cast<std::int64_t>(json_number(order.raw.value("sent_epoch_ms", Json()), 0.0));
  if (sent_ms <= 0) sent_ms = static_cast<std::int64_t>(json_number(order.raw.value(SEND_BEGUN_KEY, Json()), 0.0));
  if (sent_ms > 0)
    q.sent_at = TimePoint(std::chrono::milliseconds(sent_ms));
  else
    q.sent_at = saved_time(order.placed_at).value_or(clock_now(e.clock));
  sent_at = q.sent_at;
  Ledger& ledger = e.ledger;
  const std::string app = e.app_type;
  q.owned = [&ledger, app, book](const std::string& bid) {
    for (const auto& [t, o] : ledger.orders_today(app, book))
      if (o.broker_order_id && *o.broker_order_id == bid) return true;
    return false;
  };
  try {
    return adapter.find_order(q);
  } catch (const std::exception& ex) {
    LookupResult r;
    r.kind = LookupResult::Kind::unknown;
    r.detail = ex.what();
    return r;
  }
}

bool RuntimeEngine::Impl::adopt_not_placed(AccountRuntime& rt, const Trade& leg, const TradeOrder& order) {
  std::shared_ptr<BrokerAdapter> adapter;
  try {
    adapter = rt.adapter(leg.mode);
  } catch (const std::exception&) {
    return false;
  }
  TimePoint sent_at{};
  const LookupResult found = look_up(rt, leg.mode, leg, order, *adapter, sent_at);
  if (found.kind != LookupResult::Kind::found || found.broker_order_id.empty()) return false;
  TradeOrder o;
  {
    std::lock_guard op(leg_lock_of(leg.id));
    auto current = order_of(order.id);
    if (!current || !json_truthy(current->raw.value(NOT_PLACED_VERDICT_KEY, Json()))) return false;
    o = *current;
    // The verdict was wrong: the order reached the broker after all, and the row takes it back.
    o.broker_order_id = found.broker_order_id;
    o.status = "sent";
    o.message = "Found at the broker after it had been recorded as not placed.";
    o.raw.erase(NOT_PLACED_VERDICT_KEY);
    o.raw[LANDED_LATE_MARK] = true;
    apply_report(o, found.status, scale_fill(*adapter, o, found.status.filled_qty), now_text());
    save_after_send(o, true);
    recompute(leg.id);
    // What landed, for the diary's line and the notice that replaces the "not confirmed" one.
    Json late = Json::object();
    late["purpose"] = o.purpose;
    late["direction"] = o.direction;
    late["quantity"] = o.quantity;
    late["filled"] = o.filled_qty;
    late["orderId"] = o.id;
    e.ledger.update_trade(LedgerWriteKey{}, leg.id, [&](Trade& t) { t.raw[LATE_ORDER_KEY] = late; });
  }
  VL_WARN("engine", "order {} of trade {} recorded as not placed was found at the broker as {}; adopted", o.id,
          short8(leg.id), found.broker_order_id);
  e.emit("late_order_found", leg.id);
  // Taken back beside what the engine did since, it may be more than the leg holds (a late exit beside
  // the exit that closed it): the leg's reconcile step cancels a surplus at once.
  reconcile_later(leg.id);
  return true;
}

void RuntimeEngine::Impl::announce_found(const TradeOrder& order) {
  // What was found, for the diary's line and the notice that takes the "not confirmed" one down.
  Json found = Json::object();
  found["purpose"] = order.purpose;
  found["direction"] = order.direction;
  found["quantity"] = order.quantity;
  found["filled"] = order.filled_qty;
  found["status"] = order.status;
  found["brokerOrderId"] = order.broker_order_id.value_or("");
  found["orderId"] = order.id;
  try {
    e.ledger.update_trade(LedgerWriteKey{}, order.trade_id, [&](Trade& t) { t.raw[FOUND_ORDER_KEY] = found; });
  } catch (const std::exception& ex) {
    VL_WARN("engine", "the find of order {} was not recorded on its leg: {}", order.id, ex.what());
  }
  e.emit("order_found", order.trade_id);
}

bool RuntimeEngine::Impl::take_lookup(const std::string& order_id, TimePoint now) {
  int attempts = 0;
  {
    std::lock_guard g(reads_mu);
    auto& b = lookups[order_id];
    if (b.attempts >= LOOKUP_ATTEMPTS || (b.attempts > 0 && now < b.next)) return false;
    attempts = ++b.attempts;
    const double wait_s = LOOKUP_FIRST_WAIT_S * std::pow(LOOKUP_GROWTH, attempts - 1);
    b.next = now + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(wait_s));
  }
  if (attempts == LOOKUP_ATTEMPTS)
    VL_WARN("engine",
            "order {}: looked for at the broker for the last time ({} lookups); unless this one finds it, "
            "the row waits for the user",
            order_id, attempts);
  return true;
}

void RuntimeEngine::Impl::give_back_lookup(const std::string& order_id) {
  std::lock_guard g(reads_mu);
  auto it = lookups.find(order_id);
  if (it == lookups.end() || it->second.attempts == 0) return;
  if (--it->second.attempts == 0)
    lookups.erase(it);
  else
    it->second.next = TimePoint{};
}

void RuntimeEngine::Impl::forget_lookups(const std::string& order_id) {
  std::lock_guard g(reads_mu);
  lookups.erase(order_id);
}

void RuntimeEngine::reconcile_unconfirmed_orders() {
  std::vector<std::string> retry;
  {
    std::lock_guard g(d_->reads_mu);
    for (const auto& [id, o] : d_->unsaved) retry.push_back(id);
  }
  for (const auto& id : retry) {
    const auto o = d_->order_of(id);
    bool saved = false;
    {
      std::lock_guard g(d_->reads_mu);
      saved = !d_->unsaved.count(id);
    }
    if (o && saved && d_->recompute(o->trade_id)) emit("status_reconcile", o->trade_id);
  }
  // Every leg of today or still live, whatever its status: a leg closed by its exits can still
  // carry an added-quantity order whose answer was lost. The book lists those with an order still
  // unanswered: the day's documents are not read again for each account that registers.
  const std::string since = ist_day_start(clock_now(clock));
  for (const auto& held : d_->book->working_legs(std::nullopt, true)) {
    const Trade& leg = held->trade;
    const bool today = leg.opened_at >= since || (!leg.closed_at.empty() && leg.closed_at >= since);
    if (!today && !is_live_trade_status(leg.status)) continue;
    auto rt = d_->account(leg.account_key);
    if (!rt) continue;
    bool changed = false;
    for (const auto& o : d_->stored_orders(leg.id)) {
      if (!o.is_live_working() || (o.broker_order_id && !o.broker_order_id->empty())) continue;
      {
        std::lock_guard g(d_->reads_mu);
        if (d_->sending.count(o.id) || d_->unsaved.count(o.id)) continue;
      }
      TradeOrder copy = o;
      d_->resolve_unconfirmed(*rt, leg.mode, copy);
      changed |= copy.broker_order_id.has_value() || copy.status != o.status;
    }
    if (changed && d_->recompute(leg.id)) emit("status_reconcile", leg.id);
  }
}

Trade RuntimeEngine::mark_order_not_placed(const std::string& order_id) {
  // An order on its way has no broker id yet either: it is refused, not waited for (the send may
  // hold the leg's lock), and the row is read again once the leg is ours.
  auto check = [&]() -> TradeOrder {
    auto o = d_->order_of(order_id);
    if (!o) throw EngineError("Order not found.");
    if (!o->is_live_working() || (o->broker_order_id && !o->broker_order_id->empty()))
      throw EngineError("This order is not waiting for the broker's answer.");
    std::lock_guard g(d_->reads_mu);
    if (d_->sending.count(order_id)) throw EngineError("This order is still being sent; wait for the broker's answer.");
    return *o;
  };
  const std::string trade_id = check().trade_id;
  std::lock_guard op(d_->leg_lock_of(trade_id));
  const TradeOrder o = check();
  d_->store_report(o, [&](TradeOrder& r) {
    r.status = "rejected";
    r.broker_order_id = "failed-" + short8(r.id);
    r.message = MARKED_NOT_PLACED;
    r.raw.erase("outcome_unknown");
    r.raw[NOT_PLACED_VERDICT_KEY] = true;
  });
  d_->forget_lookups(order_id);
  d_->recompute(trade_id);
  d_->note_position_check(trade_id);
  auto t = d_->stored_leg(trade_id);
  if (!t) throw EngineError(POSITION_NOT_FOUND);
  VL_INFO("engine", "order {} of trade {} marked not placed by the user", order_id, short8(trade_id));
  emit("status_reconcile", t->id);
  return *t;
}

}  // namespace velmora::engine
