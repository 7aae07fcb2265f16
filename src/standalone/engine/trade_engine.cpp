#include "standalone/engine/trade_engine.h"

#include "legacy/brokerapi/convention.h"
#include "standalone/engine/alarms.h"
#include "standalone/engine/book_file.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/player.h"
#include "standalone/engine/strikes.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

namespace velmora::standalone {
using namespace std::chrono_literals;

namespace {

std::int64_t ns_of(std::chrono::nanoseconds d) { return d.count(); }

std::string number_text(double v) { return as_held(v); }

double paisa(double v) { return std::round(v * 100) / 100; }

bool bought(const TradeRecord& r) { return r.BUY_SELL == "BUY"; }

std::string side_of_exit(const TradeRecord& r) {
  if (!r.ExitSide.empty()) return r.ExitSide;
  return !r.BUY_SELL.empty() && r.BUY_SELL[0] == 'B' ? "S" : "B";
}

// The fields every order of a trade shares.
Args order_fields(const TradeRecord& r, const std::string& side) {
  return Args{{"OrderSide", side},
              {"Symbol", r.tradingsymbol},
              {"Token", r.token},
              {"Exchange", r.Exchange},
              {"ProductType", r.OrderType},
              {"Variety", "DAY"},
              {"Target", ""},
              {"Stoploss", ""},
              {"TrailingSL", ""},
              {"Quantity", std::to_string(r.QTY)},
              {"DisclosedQTY", "0"},
              {"Amo", "NO"}};
}

Args stop_order(const TradeRecord& r, double price, double trigger) {
  Args a = order_fields(r, side_of_exit(r));
  a["OrderType"] = "STOPLIMIT";
  a["Advance"] = "STOPLOSS";
  a["Price"] = number_text(price);
  a["Trigger"] = number_text(trigger);
  a["Tag"] = "avw";
  return a;
}

Args limit_order(const TradeRecord& r, const std::string& side, double price, const char* tag) {
  Args a = order_fields(r, side);
  a["OrderType"] = "LIMIT";
  a["Advance"] = "REGULAR";
  a["Price"] = number_text(price);
  a["Trigger"] = "0";
  a["Tag"] = tag;
  return a;
}

std::string record_text(const TradeRecord& r) { return encode_book({r}); }

std::string args_text(const Args& a) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : a) j[k] = v;
  return j.dump();
}

}  // namespace

TradeEngine::TradeEngine(Scalper& scalper, std::shared_ptr<Player> player) : s_(scalper), player_(std::move(player)) {}

// Monitors run on the scalper's threads and use this object: they end before it goes.
TradeEngine::~TradeEngine() { s_.stop(); }

void TradeEngine::set_broker(std::shared_ptr<LegacyBroker> broker, nlohmann::json headers) {
  std::lock_guard lock(session_mu_);
  session_.api = std::move(broker);
  session_.headers = std::move(headers);
}

TradeEngine::Session TradeEngine::session() const {
  std::lock_guard lock(session_mu_);
  if (!session_.api) throw std::logic_error("no broker is signed in");
  return session_;
}

std::mutex& TradeEngine::order_lock(std::size_t index) {
  std::lock_guard lock(watch_mu_);
  auto& m = order_locks_[index];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::pair<std::shared_ptr<LegacyBroker>, nlohmann::json> TradeEngine::broker_session() const {
  std::lock_guard lock(session_mu_);
  return {session_.api, session_.headers};
}

bool TradeEngine::sleep(std::chrono::milliseconds d) { return s_.sleeper().sleep_for(d); }

void TradeEngine::orderlog(const std::string& line) const {
  VL_INFO(ORDERLOG, "{} {}", india_date_time(s_.clock().wall()), line);
}

void TradeEngine::play() {
  if (player_) player_->play();
}

void TradeEngine::raise_banner(const std::string& message) {
  s_.g.write([&](ProcessData& d) {
    d.ExitFailMsg = message;
    d.ExitFailDo = true;
  });
  play();
}

bool TradeEngine::first_announcement(const std::string& key) {
  std::lock_guard lock(announced_mu_);
  return announced_.insert(key).second;
}

std::string TradeEngine::banner_text(std::size_t index, const char* form) const {
  const std::vector<std::string> parts = s_.dff.read(index, [](const TradeRecord& r) {
    return std::vector<std::string>{r.SYMBOL, strike_label(r.STRIKE), r.CE_PE};
  });
  std::string out = form;
  std::size_t at = 0;
  for (const std::string& part : parts) {
    at = out.find("{}", at);
    if (at == std::string::npos) break;
    out.replace(at, 2, part);
    at += part.size();
  }
  return out;
}

void TradeEngine::log_failure(std::string& kind, int& repeats, std::int64_t& logged_ns, std::size_t index,
                              const std::string& trace) {
  const std::int64_t now = s_.mono_ns();
  // The same failure pass after pass is written once a minute, with how often it came meanwhile.
  if (!kind.empty() && trace == kind && now - logged_ns < ns_of(FAIL_LOG_EVERY)) {
    ++repeats;
    return;
  }
  std::string record;
  try {
    record = record_text(s_.dff.copy(index));
  } catch (...) {
    record = "(record " + std::to_string(index) + " unreadable)";
  }
  if (trace == kind && repeats > 0) {
    VL_ERROR_TRACE(MAINLOG, trace, "Exception occurred {} {} (and {} more time(s) since the last line)", record,
                   india_date_time(s_.clock().wall()), repeats);
  } else {
    VL_ERROR_TRACE(MAINLOG, trace, "Exception occurred {} {}", record, india_date_time(s_.clock().wall()));
  }
  kind = trace;
  repeats = 0;
  logged_ns = now;
}

// --- threads ---

bool TradeEngine::claim(std::size_t index) {
  std::lock_guard lock(watch_mu_);
  return watched_.insert(index).second;
}

void TradeEngine::release(std::size_t index) {
  std::lock_guard lock(watch_mu_);
  watched_.erase(index);
}

bool TradeEngine::watched(std::size_t index) const {
  std::lock_guard lock(watch_mu_);
  return watched_.count(index) != 0;
}

bool TradeEngine::start_monitor(std::size_t index, std::optional<std::size_t> part) {
  if (!claim(index)) return false;
  Watch w;
  w.index = index;
  w.part = part;
  if (!part && !s_.paperTrade()) {
    const bool unarmed = s_.dff.read(
        index, [](const TradeRecord& r) { return r.status == STATUS_CURRENT && !r.sl_check && r.part_of.empty(); });
    if (unarmed) w.arming = std::make_shared<Scalper::BrokerCall>(s_);
  }
  if (!s_.spawn([this, w]() mutable { run(std::move(w)); })) {
    release(index);
    return false;
  }
  return true;
}

void TradeEngine::run(Watch w) {
  bool ended = false;
  try {
    while (sleep(MONITOR_PAUSE)) {
      const Pass r = monitor_pass(w);
      if (r == Pass::ended) {
        ended = true;
        break;
      }
      if (r == Pass::failed && !sleep(MONITOR_PAUSE)) break;
    }
  } catch (...) {
    release(w.index);
    throw;
  }
  release(w.index);
  if (ended) play();
}

// Pending monitors claim their record under a key of their own, so that a fill can hand the
// record to a trade monitor while the pending one finishes.
namespace {
constexpr std::size_t PENDING_KEY = std::size_t(1) << (sizeof(std::size_t) * 8 - 1);
}

std::vector<std::string> TradeEngine::entries_awaited() const {
  std::vector<std::size_t> pending;
  {
    std::lock_guard lock(watch_mu_);
    for (const std::size_t key : watched_)
      if (key & PENDING_KEY) pending.push_back(key & ~PENDING_KEY);
  }
  std::sort(pending.begin(), pending.end());
  std::vector<std::string> out;
  for (const std::size_t i : pending) {
    s_.dff.read(i, [&](const TradeRecord& r) {
      // A fill is handed to the trade's monitor, whose arming a close waits for, while this watch
      // still holds the record: the handover counts here until then.
      const bool filling = r.status == STATUS_CURRENT && !r.sl_check;
      if (entry_on_its_way(r) || filling) out.push_back(trade_name(r));
    });
  }
  return out;
}

std::vector<std::string> TradeEngine::entries_placing() const {
  std::set<std::size_t> pending;
  {
    std::lock_guard lock(watch_mu_);
    for (const std::size_t key : watched_)
      if (key & PENDING_KEY) pending.insert(key & ~PENDING_KEY);
  }
  std::vector<std::string> out;
  for (std::size_t i = 0, n = s_.dff.size(); i < n; ++i) {
    if (pending.count(i) != 0) continue;
    s_.dff.read(i, [&](const TradeRecord& r) {
      if (entry_on_its_way(r)) out.push_back(trade_name(r));
    });
  }
  return out;
}

bool TradeEngine::start_pending(std::size_t index) {
  if (!claim(index | PENDING_KEY)) return false;
  if (!s_.spawn([this, index] { run_pending(index); })) {
    release(index | PENDING_KEY);
    return false;
  }
  return true;
}

bool TradeEngine::start_underlying(std::size_t index) {
  if (!claim(index | PENDING_KEY)) return false;
  if (!s_.spawn([this, index] { run_under(index); })) {
    release(index | PENDING_KEY);
    return false;
  }
  return true;
}

void TradeEngine::run_pending(std::size_t index) {
  PendingWatch w;
  w.index = index;
  for (;;) {
    const Pass r = pending_pass(w);
    if (r == Pass::ended) break;
    if (!sleep(r == Pass::failed ? std::chrono::milliseconds(PENDING_FAIL_PAUSE) : PENDING_PAUSE)) break;
  }
  release(index | PENDING_KEY);
}

void TradeEngine::run_under(std::size_t index) {
  PendingWatch w;
  w.index = index;
  for (;;) {
    const Pass r = under_pass(w);
    if (r == Pass::ended) break;
    if (!sleep(UNDER_PAUSE)) break;
  }
  // A record handed to `pending_run` (an entry left at the broker) is claimed again there.
  release(index | PENDING_KEY);
  const bool waiting = s_.dff.read(index, [](const TradeRecord& r) { return r.status == STATUS_PENDING; });
  if (waiting) start_pending(index);
}

Scalper::RestoreHooks TradeEngine::restore_hooks(
    std::function<void(const std::string&, const std::string&)> subscribe) {
  Scalper::RestoreHooks h;
  h.subscribe = std::move(subscribe);
  h.trade_monitor = [this](std::size_t i) {
    if (!start_monitor(i) || s_.paperTrade()) return;
    // Its resting orders may have filled while the program was away (a stop hit, an exit the
    // process sent just before it ended): read them once, as at arming. The rest of a split is
    // read like any trade: once its part finished it holds resting orders of its own.
    const bool resting = s_.dff.read(i, [](const TradeRecord& r) {
      return r.status == STATUS_CURRENT && r.sl_check && (!r.sl_order.empty() || !r.tr_order.empty());
    });
    if (resting) s_.spawn([this, i] { sl_checker(i); });
  };
  h.pending_monitor = [this](std::size_t i) { start_pending(i); };
  h.underlying_monitor = [this](std::size_t i) { start_underlying(i); };
  return h;
}

// --- the per-trade monitor ---

TradeEngine::Pass TradeEngine::monitor_pass(Watch& w) {
  try {
    if (!w.loaded) {
      std::string part_of;
      s_.dff.read(w.index, [&](const TradeRecord& r) {
        w.token = r.token;
        w.under_sym = r.under_sym;
        w.symbol = r.SYMBOL;
        w.exit_unknown = w.exit_unknown || r.exit_unknown;
        part_of = r.part_of;
      });
      // A rest restored from the book finds its part again: its resting orders still wait for it.
      for (std::size_t i = 0, n = s_.dff.size(); !w.part && !part_of.empty() && i < n; ++i) {
        if (i != w.index && s_.dff.read(i, [&](const TradeRecord& r) { return r.idx == part_of; })) w.part = i;
      }
      w.paper = s_.paperTrade();  // one mode for the life of the process
      w.started_ns = s_.mono_ns();
      if (!w.under_sym.empty()) w.under = &s_.g.spot_slot(w.under_sym);
      s_.g.read([&](const ProcessData& d) {
        if (auto it = d.mcx_multiplier.find(w.symbol); it != d.mcx_multiplier.end()) w.multiplier = it->second;
        w.lot = static_cast<double>(lot_multiplier(d.lotsize, w.symbol));
      });
      w.loaded = true;
    }
    const std::string unconfirmed = s_.dff.read(w.index, [](const TradeRecord& r) {
      return r.status == STATUS_FINISHED ? r.cancel_unconfirmed : std::string();
    });
    if (!unconfirmed.empty()) return w.paper ? Pass::ended : retry_cancel(w, unconfirmed);
    const auto quote = s_.last_ltp.get(w.token);
    const bool priced = quote && usable_price(quote->price);
    const double p = priced ? quote->price : NaN;
    const bool fresh = priced && !quote->stale;

    // Without an underlying price only the underlying-level rows wait; the trade's own levels,
    // requests and exits go on.
    double u = NaN;
    if (w.under != nullptr) {
      if (const auto spot = ProcessState::spot(*w.under)) {
        if (spot->has && !spot->stale && usable_price(spot->price)) u = spot->price;
      }
    }
    const double multiplier = w.multiplier;
    const double lot = w.lot;
    const bool paper = w.paper;
    bool part_open = false;
    if (w.part) part_open = s_.dff.read(*w.part, [](const TradeRecord& r) { return r.status == STATUS_CURRENT; });

    const std::int64_t now = s_.mono_ns();
    const bool holding = now < w.hold_until_ns;
    if (!holding) w.kept_sqf = w.kept_update = false;

    enum class Act { none, ended, arm, close, split, no_price, refused } act = Act::none;
    std::optional<DueCheck> due;
    std::vector<std::string> wrong_kind;
    bool trailed = false, costed = false, locked = false;
    std::string t2c_state;
    bool has_sl_order = false;
    // A split shrinks the record and appends the rest in one step, before any order goes out: a
    // save in between holds every open unit.
    const std::optional<std::size_t> rest_at =
        s_.dff.update_and_append(w.index, [&](TradeRecord& r) -> std::optional<TradeRecord> {
          if (r.status != STATUS_CURRENT) {
            act = Act::ended;
            return std::nullopt;
          }
          const bool armed = r.sl_check || part_open;
          if (!armed) {
            act = Act::arm;
            return std::nullopt;
          }
          if (!priced) {
            // Without any price only a request can be served, and only by giving it up at once.
            due = due_check(r, NaN, NaN, false, w.kept_sqf, w.kept_update);
            // An exit of unknown fate is looked up first, which needs no price; any other waits
            // for the feed's first price before it is given up.
            const bool first_wait = s_.mono_ns() - w.started_ns < ns_of(FIRST_PRICE_WAIT);
            act = !due || paper ? Act::none : w.exit_unknown ? Act::close : first_wait ? Act::none : Act::no_price;
            return std::nullopt;
          }
          due = due_check(r, p, fresh ? u : NaN, fresh && !holding, w.kept_sqf, w.kept_update);
          if (due) {
            if (due->row == 3 || due->row == 4) {
              std::int64_t part = r.partial_qty;
              if (due->row == 3) {
                const LotTable lots{{w.symbol, lot}};
                part = qty_calc(lots, w.symbol,
                                static_cast<double>(half_exit_lots(Value::of(lot_calc(lots, w.symbol, r.QTY)))));
              }
              if (due->row == 4 && part < 1) {
                // A part below one unit exits nothing: the request is refused, not read as "all".
                r.partial_exit = false;
                r.partial_qty = 0;
                act = Act::refused;
                return std::nullopt;
              }
              if (part >= 1 && part < r.QTY) {
                // The record becomes the part that exits now; the rest goes on as a new trade.
                TradeRecord rest = r;
                rest.QTY = r.QTY - part;
                rest.sl_check = false;
                rest.half_exit = false;
                rest.partial_exit = false;
                rest.sl_order.clear();
                rest.tr_order.clear();
                rest.exit_unknown = false;
                rest.order_tag.clear();
                rest.order_sent_ns = 0;
                rest.sl_unknown = false;
                rest.tr_unknown = false;
                rest.sl_exit = false;
                rest.exit_reason.clear();
                // The part's resting orders and exits are the part's: the rest holds its own.
                std::erase_if(rest.orders, [](const OrderRead& o) { return o.role != ROLE_ENTRY; });
                if (!paper) rest.part_of = rest.idx;
                rest.idx = s_.new_idx();
                r.QTY = part;
                r.sqf = true;
                r.sl_check = true;
                // Kept as the reason should the part's exit be asked again after a failure.
                if (r.EXIT_TYPE.empty()) r.EXIT_TYPE = due->reason;
                if (paper) close_paper(r, p, due->reason, false, multiplier);
                act = Act::split;
                return rest;
              }
              // Nothing would remain: the whole trade exits, as a kept request should it fail.
              r.sqf = true;
              if (r.EXIT_TYPE.empty()) r.EXIT_TYPE = due->reason;
            }
            if (paper) {
              close_paper(r, p, due->reason, due->row == 1, multiplier);
              act = Act::ended;
            } else {
              act = Act::close;
            }
            return std::nullopt;
          }
          wrong_kind = r.wrong_kind;
          if (!wrong_kind.empty()) return std::nullopt;
          if (fresh) {
            trailed = trail_step(r, p);
            costed = move_to_cost(r, p);
            if (costed) t2c_state = r.t2c.is_text() ? r.t2c.text : "";
          }
          r.LTP = hd_round(p);
          if (r.ENTRY.is_number()) r.PNL = trade_pnl(r, p, multiplier);
          has_sl_order = !r.sl_order.empty();
          if (fresh && !holding && profit_lock(r)) {
            if (paper) {
              close_paper(r, p, "LOCK & TRAIL HIT", false, multiplier);
              act = Act::ended;
            } else {
              locked = true;
            }
          }
          return std::nullopt;
        });

    if (due && priced && !fresh) VL_INFO(MAINLOG, "exit of {} at a stale price {}", w.token, as_held(p));
    if (act == Act::ended) return Pass::ended;
    if (!priced && act != Act::no_price && act != Act::close) throw std::runtime_error("no price for token " + w.token);
    if (act == Act::arm) return arm(w, s_.g.read([](const ProcessData& d) { return d.terminal_setting; }));
    if (act == Act::no_price) {
      give_up(w,
              banner_text(w.index, "!! EXIT WAITS - {} {} {} no price yet: Pintrel exits them once priced - do not "
                                   "exit them at the broker !!"),
              "EXITF exit FAILED - no price for " + w.token + ", user alerted");
      return Pass::go_on;
    }
    if (act == Act::refused) {
      VL_INFO(MAINLOG, "partial exit of record {} refused: a part below one unit exits nothing", w.index);
      orderlog("partial exit refused - a part below one unit");
      return Pass::go_on;
    }
    if (act == Act::split) {
      // Live, the rest places its resting orders once the part is finished.
      start_monitor(*rest_at, paper ? std::nullopt : std::optional<std::size_t>(w.index));
      if (!paper) {
        // The split is on disk before the part's exit leaves: a restart never splits it again.
        s_.save_now();
        exit_func(w, due->reason);
      }
      return status_after_exit(w);
    }
    if (act == Act::close) {
      exit_func(w, due->reason);
      return status_after_exit(w);
    }
    if (!wrong_kind.empty()) {
      std::string keys;
      for (const auto& k : wrong_kind) keys += (keys.empty() ? "" : ", ") + k;
      throw std::runtime_error("record keys of the wrong kind: " + keys);
    }
    if (!paper && !part_open) {
      if ((trailed || (costed && t2c_state == "hello")) && has_sl_order) modify_resting_stop(w);
      if (costed && t2c_state == "bye" && !has_sl_order) place_bye_stop(w);
    }
    if (locked) {
      exit_func(w, "LOCK & TRAIL HIT");
      return status_after_exit(w);
    }
    return Pass::go_on;
  } catch (...) {
    log_failure(w.fail_kind, w.fail_repeats, w.fail_logged_ns, w.index, describe_current_exception());
    return Pass::failed;
  }
}

TradeEngine::Pass TradeEngine::status_after_exit(const Watch& w) {
  // A closed trade whose other resting order's cancel is unconfirmed stays watched for that cancel.
  const bool open = s_.dff.read(w.index, [](const TradeRecord& r) {
    return r.status == STATUS_CURRENT || (r.status == STATUS_FINISHED && !r.cancel_unconfirmed.empty());
  });
  return open ? Pass::go_on : Pass::ended;
}

void TradeEngine::close_paper(TradeRecord& r, double p, const std::string& reason, bool keep_reason,
                              double multiplier) {
  r.Exit_Time = s_.time_text();
  r.EXIT = Value::of(hd_round(p));
  if (!keep_reason || r.EXIT_TYPE.empty()) r.EXIT_TYPE = reason;
  r.sqf = true;
  r.status = STATUS_FINISHED;
  r.PNL = trade_pnl(r, hd_round(p), multiplier);
}

TradeEngine::Pass TradeEngine::arm(Watch& w, const std::string& terminal) {
  if (s_.paperTrade()) {
    s_.dff.update(w.index, [](TradeRecord& r) { r.sl_check = true; });
    return Pass::go_on;
  }
  const Session ss = session();
  std::lock_guard orders(order_lock(w.index));
  const Scalper::BrokerCall call(s_);  // a close waits until the order numbers are in the book
  TradeRecord r = s_.dff.update(w.index, [](TradeRecord& rec) {
    rec.ExitSide = !rec.BUY_SELL.empty() && rec.BUY_SELL[0] == 'B' ? "S" : "B";
    rec.trpr = rec.Stop_Loss;
    rec.pr = rec.StopLossPrice;
    if (rec.trpr <= 0) {
      rec.trpr = 0.1;
      rec.pr = 0.05;
      rec.Stop_Loss = 0.1;
    }
    if (!std::isnan(rec.Target)) {
      rec.Target = hd_round(rec.Target);
      if (rec.Target <= 0) rec.Target = 0.1;
    }
    return rec;
  });
  const bool want_sl = terminal == "SL" || terminal == "Both";
  const bool want_tr = terminal == "Target" || terminal == "Both";
  if (r.Stop_Loss > 0 && want_sl && !w.sl_settled && r.sl_order.empty() && !r.sl_unknown) {
    const Placement pl = place_once(*ss.api, stop_order(r, r.pr, r.trpr), ss.headers);
    if (pl.outcome == Placed::not_sent) throw std::runtime_error("resting stop-loss order not sent: " + pl.error);
    w.sl_settled = true;
    if (pl.outcome == Placed::accepted) {
      r.sl_order = pl.order_no;
      s_.dff.update(w.index, [&](TradeRecord& rec) {
        rec.sl_order = pl.order_no;
        rec.sl_exit = false;
        order_of(rec, pl.order_no, ROLE_STOP);
      });
      orderlog("sl order placed " + r.sl_order);
    } else if (pl.outcome == Placed::refused) {
      VL_INFO(MAINLOG, "resting stop-loss order refused: {}", pl.reply.dump());
    } else {
      s_.dff.update(w.index, [](TradeRecord& rec) { rec.sl_unknown = true; });
      unknown_outcome(w, "resting stop-loss order", pl.error, false);
    }
  }
  if (r.Target > 0 && want_tr && !w.tr_settled && r.tr_order.empty() && !r.tr_unknown) {
    const Placement pl = place_once(*ss.api, limit_order(r, r.ExitSide, r.Target, "avw"), ss.headers);
    if (pl.outcome == Placed::not_sent) {
      // Tried again at the next pass; the stop-loss order placed above is not sent twice.
      VL_ERROR(MAINLOG, "Exception occurred Target Error {} {} {}", record_text(r), india_date_time(s_.clock().wall()),
               pl.error);
      return Pass::failed;
    }
    w.tr_settled = true;
    if (pl.outcome == Placed::accepted) {
      r.tr_order = pl.order_no;
      s_.dff.update(w.index, [&](TradeRecord& rec) {
        rec.tr_order = pl.order_no;
        order_of(rec, pl.order_no, ROLE_TARGET);
      });
      orderlog("target order placed " + r.tr_order);
    } else if (pl.outcome == Placed::refused) {
      VL_INFO(MAINLOG, "resting target order refused: {}", pl.reply.dump());
    } else {
      s_.dff.update(w.index, [](TradeRecord& rec) { rec.tr_unknown = true; });
      unknown_outcome(w, "resting target order", pl.error, false);
    }
  }
  s_.dff.update(w.index, [](TradeRecord& rec) { rec.sl_check = true; });
  w.arming.reset();
  if (!r.sl_order.empty() || !r.tr_order.empty()) {
    const std::size_t index = w.index;
    s_.spawn([this, index] { sl_checker(index); });
  }
  return Pass::go_on;
}

void TradeEngine::modify_resting_stop(Watch& w) {
  try {
    const Session ss = session();
    std::lock_guard orders(order_lock(w.index));
    modify_stop_locked(w.index, ss);
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred ");
  }
}

void TradeEngine::modify_stop_locked(std::size_t index, const Session& ss) {
  const TradeRecord r = s_.dff.copy(index);
  if (r.sl_order.empty() || r.status != STATUS_CURRENT) return;
  // An exit order in the stop's place is no stop: a trigger sent to it would turn it into one.
  if (r.sl_exit) return;
  Args a = stop_order(r, r.StopLossPrice, r.Stop_Loss);
  a["OrderNO"] = r.sl_order;
  a["Quantity"] = std::to_string(modify_quantity(r, r.sl_order));
  ss.api->modify_order(a, ss.headers);
  orderlog("order modified " + r.sl_order);
}

void TradeEngine::modify_target_locked(std::size_t index, const Session& ss) {
  const TradeRecord r = s_.dff.copy(index);
  if (r.tr_order.empty() || r.status != STATUS_CURRENT) return;
  Args a = limit_order(r, side_of_exit(r), r.Target, "avw");
  a["OrderNO"] = r.tr_order;
  a["Quantity"] = std::to_string(modify_quantity(r, r.tr_order));
  const nlohmann::json m = ss.api->modify_order(a, ss.headers);
  VL_INFO(LOGGERE, "modify {}", m.dump());
  if (reply_text(m, "stat") != "Ok") {
    VL_ERROR(MAINLOG, "resting target order {} not changed to {} units: {}", r.tr_order, a["Quantity"], m.dump());
    return;
  }
  orderlog("order modified " + r.tr_order);
}

void TradeEngine::place_bye_stop(Watch& w) {
  try {
    const Session ss = session();
    std::lock_guard orders(order_lock(w.index));
    const TradeRecord r = s_.dff.copy(w.index);
    if (!r.sl_order.empty() || r.sl_unknown) return;
    if (r.exit_unknown) {
      // An exit whose answer was lost may have sold already: a stop now could sell a second time.
      VL_ERROR(MAINLOG,
               "resting stop-loss order at cost of record {} not placed: an earlier exit may exist at the broker",
               w.index);
      return;
    }
    const Scalper::BrokerCall call(s_);
    const Placement pl = place_once(*ss.api, stop_order(r, r.StopLossPrice, r.Stop_Loss), ss.headers);
    if (pl.outcome == Placed::accepted) {
      s_.dff.update(w.index, [&](TradeRecord& rec) {
        rec.sl_order = pl.order_no;
        rec.sl_exit = false;
        order_of(rec, pl.order_no, ROLE_STOP);
      });
    } else if (pl.outcome == Placed::unknown) {
      s_.dff.update(w.index, [](TradeRecord& rec) { rec.sl_unknown = true; });
      unknown_outcome(w, "resting stop-loss order at cost", pl.error, false);
      return;
    } else if (pl.outcome == Placed::not_sent) {
      VL_ERROR(MAINLOG, "Exception occurred {}", pl.error);
      return;
    } else if (pl.outcome == Placed::refused) {
      VL_INFO(MAINLOG, "resting stop-loss order at cost refused: {}", pl.reply.dump());
      return;
    }
    if (r.BUY_SELL == "BUY") {
      orderlog("RUN T2C sl order placed " + record_text(r) + " " + pl.reply.dump());
    } else {
      orderlog("sl order placed " + pl.order_no);
    }
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred ");
  }
}

}  // namespace velmora::standalone

namespace velmora::standalone {

// --- exits ---

nlohmann::json TradeEngine::query(const Session& ss, const Args& args) {
  VL_INFO(LOGGERE, "SINGLEORDER {}", args_text(args));
  nlohmann::json reply = ss.api->single_order_history(args, ss.headers);
  VL_INFO(LOGGERE, "reply {}", reply.dump());
  if (!reply.is_object() || !reply.contains("stat")) throw std::runtime_error("an order query without a usable reply");
  return reply;
}

Args TradeEngine::exit_order(std::size_t index, const std::string& key, const std::string& order_no) const {
  const TradeRecord r = s_.dff.copy(index);
  const auto q = s_.last_ltp.get(r.token);
  if (!q || !usable_price(q->price)) throw std::runtime_error("no price for token " + r.token);
  const std::string side = side_of_exit(r);
  Args a = limit_order(r, side, exit_limit_price(side, r.perc1, q->price), "na");
  if (!order_no.empty()) {
    a["OrderNO"] = order_no;
    a["Quantity"] = std::to_string(modify_quantity(r, order_no));
    // A change names the variety the order was placed with (Angel One refuses any other): the
    // resting stop keeps its stop-loss variety as it becomes the exit.
    if (key == "sl_order" && !r.sl_exit) a["Advance"] = "STOPLOSS";
  }
  return a;
}

double TradeEngine::multiplier_of(const std::string& symbol) const {
  return s_.g.read([&](const ProcessData& d) {
    auto it = d.mcx_multiplier.find(symbol);
    return it == d.mcx_multiplier.end() ? 1.0 : it->second;
  });
}

void TradeEngine::close_from_fill(std::size_t index, double avg, const std::string& reason, const std::string& at,
                                  const std::string& no, const char* role, std::int64_t units) {
  const std::string symbol = s_.dff.read(index, [](const TradeRecord& r) { return r.SYMBOL; });
  const double multiplier = multiplier_of(symbol);
  const std::string when = at.empty() ? s_.time_text() : at;
  // The broker's price to the paisa, and the P&L it makes: a tenth would misstate both.
  const double exit = paisa(avg);
  std::int64_t over = 0;
  s_.dff.update(index, [&](TradeRecord& r) {
    if (r.status != STATUS_CURRENT) return;
    r.Exit_Time = when;
    r.EXIT = Value::of(exit);
    // The exit sent for the trade is what filled, whichever read finds it.
    if (r.EXIT_TYPE.empty()) r.EXIT_TYPE = r.exit_reason.empty() ? reason : r.exit_reason;
    r.sqf = true;
    r.status = STATUS_FINISHED;
    r.open_alarm.clear();
    const double entry = r.ENTRY.num();
    r.PNL = paisa((bought(r) ? exit - entry : entry - exit) * static_cast<double>(r.QTY) * multiplier);
    if (OrderRead* o = order_of(r, no, role)) {
      const std::int64_t sold = units > 0 ? units : r.QTY;
      book_units(*o, sold, exit);
      over = sold - r.QTY;
    }
  });
  if (over > 0) opposite(index, over, no);
}

void TradeEngine::note_read(std::size_t index, const std::string& no, const char* role, const nlohmann::json& reply) {
  if (no.empty() || !order_found(reply)) return;
  s_.dff.update(index, [&](TradeRecord& r) {
    OrderRead* o = order_of(r, no, role);
    o->state = reply_text(reply, "status");
    if (auto units = reply_number(reply, legacy::brokerapi::FILLED_KEY); units && *units >= 0)
      o->filled = static_cast<std::int64_t>(*units);
    if (auto avg = reply_number(reply, "avgprc"); avg && *avg > 0) o->avg = *avg;
  });
}

void TradeEngine::opposite(std::size_t index, std::int64_t units, const std::string& no) {
  if (units < 1) return;
  const TradeRecord r = s_.dff.update(index, [&](TradeRecord& rec) {
    rec.opposite_qty += units;
    rec.broker_checked = false;
    return rec;
  });
  s_.save_now();
  VL_ERROR(MAINLOG, "order {} of record {} filled {} units past what the trade held", no, r.idx, units);
  orderlog("EXITF " + no + " filled " + std::to_string(units) + " units past what " + r.idx + " held - user alerted");
  raise_banner("!! OPPOSITE POSITION - " + opposite_text(r) + " !!");
}

TradeEngine::Booking TradeEngine::book_exit_read(Watch& w, const std::string& no, const char* role,
                                                 std::int64_t filled, double avg, const std::string& why,
                                                 const std::string& at) {
  const std::string symbol = s_.dff.read(w.index, [](const TradeRecord& r) { return r.SYMBOL; });
  const double multiplier = multiplier_of(symbol);
  const std::string when = at.empty() ? s_.time_text() : at;
  Booking out;
  std::int64_t left = 0;
  // The sold slice and the smaller trade are one step: a save in between holds every unit once.
  const auto sold_at = s_.dff.update_and_append(w.index, [&](TradeRecord& r) -> std::optional<TradeRecord> {
    if (r.status != STATUS_CURRENT || no.empty() || filled < 1 || !(avg > 0)) return std::nullopt;
    OrderRead* o = order_of(r, no, role);
    const Unbooked u = unbooked(*o, filled, avg);
    if (u.units < 1 || !(u.avg > 0)) return std::nullopt;
    out.units = u.units;
    out.avg = u.avg;
    if (u.units >= r.QTY) {
      out.kind = Booking::rest;
      return std::nullopt;
    }
    out.kind = Booking::part;
    book_units(*o, u.units, u.avg);
    TradeRecord sold = r;
    sold.idx = s_.new_idx();
    sold.QTY = u.units;
    sold.status = STATUS_FINISHED;
    sold.EXIT = Value::of(paisa(u.avg));
    sold.Exit_Time = when;
    sold.EXIT_TYPE = why;
    sold.LTP = r.LTP;
    const double entry = r.ENTRY.num();
    sold.PNL = paisa((bought(r) ? u.avg - entry : entry - u.avg) * static_cast<double>(u.units) * multiplier);
    sold.sqf = true;
    sold.sl_order.clear();
    sold.tr_order.clear();
    sold.exit_unknown = sold.sl_unknown = sold.tr_unknown = sold.sl_exit = sold.cancel_taken = false;
    sold.order_tag.clear();
    sold.order_sent_ns = 0;
    sold.cancel_unconfirmed.clear();
    sold.exit_reason.clear();
    sold.open_alarm.clear();
    sold.part_of.clear();
    sold.opposite_qty = 0;
    // The slice keeps the order that sold it.
    sold.orders = {*o};
    r.QTY -= u.units;
    left = r.QTY;
    return sold;
  });
  if (out.kind != Booking::part) return out;
  s_.save_now();
  orderlog("EXITF " + std::to_string(out.units) + " units sold at " + number_text(paisa(out.avg)) + " by " + no + " (" +
           why + "), " + std::to_string(left) + " left " +
           s_.dff.read(*sold_at, [](const TradeRecord& r) { return r.idx; }));
  return out;
}

void TradeEngine::close_from_read(std::size_t index, const std::string& no, const char* role,
                                  const nlohmann::json& reply, const std::string& reason) {
  const auto fill = confirmed_fill(reply);
  if (!fill) return;
  double avg = *fill;
  std::int64_t units = 0;
  s_.dff.read(index, [&](const TradeRecord& r) {
    const OrderRead* o = order_of(r, no);
    const std::int64_t booked = o ? o->booked : 0;
    std::int64_t total = booked + r.QTY;
    if (auto n = reply_number(reply, legacy::brokerapi::FILLED_KEY); n && *n >= 1) total = static_cast<std::int64_t>(*n);
    if (o) {
      const Unbooked u = unbooked(*o, total, *fill);
      units = u.units;
      if (u.avg > 0) avg = u.avg;
    } else {
      units = total;
    }
  });
  note_read(index, no, role, reply);
  close_from_fill(index, avg, reason, fill_time(reply), no, role, units);
}

void TradeEngine::hold(Watch& w) { w.hold_until_ns = s_.mono_ns() + ns_of(HOLD_AFTER_FAILED_EXIT); }

void TradeEngine::close_dead(Watch& w, const std::string& banner, const std::string& why) {
  // The position may still be open at the broker: the trade stays watched and is never re-entered on,
  // and the standing alarm names what is left until it is exited.
  s_.dff.update(w.index, [&](TradeRecord& r) {
    r.open_alarm = std::to_string(r.QTY) + " units open with no stop, " + why +
                   " - Pintrel exits them at the stop: do not exit them at the broker";
    r.EXIT = Value::of("CAN/REJ");
    r.exit_reason.clear();  // nothing of that exit can fill now
    r.sqf = false;
    r.update_clicked = false;
    r.half_exit = false;
    r.partial_exit = false;
  });
  w.kept_sqf = w.kept_update = false;
  s_.save_now();
  hold(w);
  raise_banner(banner);
}

void TradeEngine::exit_read_dead(Watch& w, const std::string& key, const nlohmann::json& reply,
                                 const std::string& reason, const char* banner) {
  const std::string status = reply_text(reply, "status");
  const std::string word = status == "REJECTED" ? "rejected" : "cancelled";
  const auto part = part_fill(reply);
  if (!part) {
    close_dead(w, banner_text(w.index, banner), "its exit order " + word);
    return;
  }
  if (part->units < 1 || !(part->avg > 0)) {
    // Sold in part by a count the read does not give: nothing can size what is left.
    unknown_outcome(w, "exit order (" + status + " after a part filled)", reply.dump(), true);
    return;
  }
  const std::string no = order_under(w.index, key);
  // The order's own count: what it booked before and what the trade still holds.
  const std::int64_t of = s_.dff.read(w.index, [&](const TradeRecord& r) {
    const OrderRead* o = order_of(r, no);
    return r.QTY + (o ? o->booked : 0);
  });
  const char* role = role_under(w.index, key);
  note_read(w.index, no, role, reply);
  const Booking b = book_exit_read(w, no, role, part->units, part->avg, reason, fill_time(reply));
  if (b.kind == Booking::rest) {
    close_from_fill(w.index, b.avg, reason, fill_time(reply), no, role, b.units);
    return;
  }
  // Its fill is booked on the order: no later read of it books the same units again.
  set_order_under(w.index, key, "");
  close_dead(w, banner_text(w.index, banner),
             "its exit order " + word + " after " + std::to_string(part->units) + " of " + std::to_string(of) + " sold");
}

void TradeEngine::give_up(Watch& w, const std::string& banner, const std::string& orderlog_line) {
  s_.dff.update(w.index, [&](TradeRecord& r) {
    r.status = STATUS_CURRENT;
    if (r.sqf || r.update_clicked)
      r.open_alarm = std::to_string(r.QTY) + " units open, their exit not confirmed yet - Pintrel asks again";
    w.kept_sqf = r.sqf;
    w.kept_update = r.update_clicked;
  });
  hold(w);
  raise_banner(banner);
  orderlog(orderlog_line);
}

void TradeEngine::unknown_outcome(Watch& w, const std::string& what, const std::string& error, bool exit_order) {
  const TradeRecord r = s_.dff.copy(w.index);
  VL_ERROR(MAINLOG, "{} for {} ({} units, record {}) may exist at the broker: its outcome is unknown ({})", what,
           r.tradingsymbol, r.QTY, r.idx, error);
  if (exit_order) {
    w.exit_unknown = true;
    s_.dff.update(w.index, [](TradeRecord& rec) { rec.exit_unknown = true; });
    w.kept_sqf = r.sqf;
    w.kept_update = r.update_clicked;
    hold(w);
  }
  raise_banner(banner_text(w.index, "!! ORDER STATUS UNKNOWN - {} {} {} check the broker's order book !!"));
}

void TradeEngine::exit_func(Watch& w, const std::string& reason) {
  const Session ss = session();
  std::lock_guard orders(order_lock(w.index));
  // Its reason is on disk before any order of the exit leaves: a fill of it read after a restart
  // closes the trade under it.
  bool kept = false;
  const TradeRecord r = s_.dff.update(w.index, [&](TradeRecord& rec) {
    if (rec.exit_reason.empty() && !reason.empty()) {
      rec.exit_reason = reason;
      kept = true;
    }
    // The exit goes again: what it finds is what the alarm says next.
    kept = kept || !rec.open_alarm.empty();
    rec.open_alarm.clear();
    return rec;
  });
  if (kept) s_.save_now();
  VL_INFO(LOGGERE, "exit_func {} {}", record_text(r), reason);
  const bool has_sl = !r.sl_order.empty();
  const bool has_tr = !r.tr_order.empty();
  if (has_sl && has_tr) {
    exit_both(w, ss, r, reason);
  } else if (has_sl) {
    exit_func2(w, ss, "sl_order", reason);
  } else if (has_tr) {
    exit_func2(w, ss, "tr_order", reason);
  } else {
    fresh_exit(w, ss, reason);
  }
}

TradeEngine::CancelRead TradeEngine::cancel_and_read(const Session& ss, Watch& w, const Args& order,
                                                     const char* role) {
  CancelRead out{CancelRead::unconfirmed, 0, 0, false, {}};
  const std::size_t index = w.index;
  const std::string no = order.at("OrderNO");
  // A cancel this watch saw taken a moment ago is not sent again: the broker refuses a cancel of an
  // order that has ended, and one still working after a while is asked again.
  const bool taken_before = s_.dff.read(index, [&](const TradeRecord& r) {
    const OrderRead* o = order_of(r, no);
    return o != nullptr && o->cancel_taken;
  });
  const auto sent = w.cancel_taken_ns.find(no);
  const bool resend = !taken_before || sent == w.cancel_taken_ns.end() ||
                      s_.mono_ns() - sent->second >= ns_of(ENTRY_CANCEL_ASK_AGAIN);
  if (resend) {
    try {
      const nlohmann::json reply = ss.api->cancel_order(order, ss.headers);
      VL_INFO(LOGGERE, "cancel {}", reply.dump());
      out.taken = cancel_taken(reply);
      if (out.taken) w.cancel_taken_ns[no] = s_.mono_ns();
    } catch (...) {
      // The read below tells what became of the order: a failed call may still have cancelled it.
      VL_ERROR_TRACE(LOGGERE, describe_current_exception(), "Exception occurred cancelling {}", no);
    }
  }
  // A cancel the broker took stays taken: a second one refused (the order has ended) changes nothing.
  s_.dff.update(index, [&](TradeRecord& r) {
    OrderRead* o = order_of(r, no, role);
    if (out.taken) o->cancel_taken = true;
    out.taken = o->cancel_taken;
  });
  try {
    const nlohmann::json reply = query(ss, order);
    note_read(index, no, role, reply);
    out.at = fill_time(reply);
    if (auto fill = confirmed_fill(reply)) {
      out.state = CancelRead::filled;
      out.fill = *fill;
      if (auto n = reply_number(reply, legacy::brokerapi::FILLED_KEY); n && *n >= 1)
        out.units = static_cast<std::int64_t>(*n);
    } else if (const auto part = part_fill(reply)) {
      // Ended or still working, what filled of it counts.
      out.fill = part->avg;
      out.units = part->units;
      if (dead_order(reply)) out.state = CancelRead::part;
    } else if (dead_order(reply)) {
      out.state = CancelRead::cancelled;
    }
  } catch (...) {
    VL_ERROR_TRACE(LOGGERE, describe_current_exception(), "Exception occurred reading {}", no);
  }
  return out;
}

void TradeEngine::cancel_unconfirmed(Watch& w, const std::string& order_no, const std::string& reason) {
  // The exit is asked again after the hold: it reads both orders afresh and sends nothing new.
  s_.dff.update(w.index, [&](TradeRecord& r) {
    r.sqf = true;
    if (r.EXIT_TYPE.empty()) r.EXIT_TYPE = reason;
    r.open_alarm = std::to_string(r.QTY) + " units open, the exit waits: the cancel of order " + order_no +
                   " is not confirmed - Pintrel asks again";
  });
  w.kept_sqf = true;
  hold(w);
  raise_banner(banner_text(w.index, "!! CANCEL NOT CONFIRMED - {} {} {} order ") + order_no +
               " may still be working - check the broker !!");
  orderlog("EXITF cancel of " + order_no + " not confirmed - user alerted");
}

void TradeEngine::wait_for_target_read(Watch& w, const std::string& tr_no, const std::string& reason) {
  s_.dff.update(w.index, [&](TradeRecord& r) {
    r.sqf = true;
    if (r.EXIT_TYPE.empty()) r.EXIT_TYPE = reason;
    // What is held less what the target may have sold since its last read: only "up to" is known.
    r.open_alarm = "up to " + std::to_string(r.QTY) +
                   " units open: the target's cancel was taken, its fill is not read yet - Pintrel exits them once "
                   "read";
  });
  w.kept_sqf = true;
  w.hold_until_ns = s_.mono_ns() + ns_of(TARGET_READ_AGAIN);
  const bool told = w.waits_for_target == tr_no;
  w.waits_for_target = tr_no;
  if (told) return;
  s_.save_now();
  orderlog("EXITF cancel of " + tr_no + " taken, its fill not read yet - the exit waits for the read");
}

void TradeEngine::close_after_cancel(Watch& w, const Session& ss, double fill, const Args& other,
                                     const std::string& reason, const char* other_role) {
  const std::string other_no = other.at("OrderNO");
  const CancelRead c = cancel_and_read(ss, w, other, other_role);
  if (c.state == CancelRead::unconfirmed) {
    close_cancel_unconfirmed(w, fill, other_no, reason, c.taken);
    return;
  }
  close_from_fill(w.index, fill, reason);
  orderlog("EXITF sl order filled");
  if (c.state == CancelRead::filled || c.state == CancelRead::part) {
    // What the other order sold past what it booked before is more than the trade held: all of it
    // is opposite.
    const Unbooked past = s_.dff.read(w.index, [&](const TradeRecord& r) {
      const OrderRead* o = order_of(r, other_no);
      if (c.units < 1) return Unbooked{r.QTY, c.fill};
      return o ? unbooked(*o, c.units, c.fill) : Unbooked{c.units, c.fill};
    });
    if (past.units < 1) return;
    s_.dff.update(w.index, [&](TradeRecord& r) {
      if (OrderRead* o = order_of(r, other_no, other_role)) book_units(*o, past.units, past.avg);
    });
    opposite(w.index, past.units, other_no);
  }
}

void TradeEngine::close_cancel_unconfirmed(Watch& w, double fill, const std::string& other_no,
                                           const std::string& reason, bool taken) {
  // The exit's fill is known: the trade closes from it. The other order may still work at the
  // broker, so its cancel stays on the record (on disk with the close) and is tried again.
  s_.dff.update(w.index, [&](TradeRecord& r) {
    r.cancel_unconfirmed = other_no;
    r.cancel_taken = taken;
  });
  close_from_fill(w.index, fill, reason);
  orderlog("EXITF sl order filled");
  hold(w);
  if (taken) {
    // The broker took the cancel: a later read confirms it, with nothing to alarm about meanwhile.
    orderlog("EXITF cancel of " + other_no + " taken, not read yet");
    return;
  }
  raise_banner(banner_text(w.index, "!! CANCEL NOT CONFIRMED - {} {} {} order ") + other_no +
               " may still be working - check the broker !!");
  orderlog("EXITF cancel of " + other_no + " not confirmed - user alerted");
}

TradeEngine::Pass TradeEngine::retry_cancel(Watch& w, const std::string& order_no) {
  if (s_.mono_ns() < w.hold_until_ns) return Pass::go_on;
  const Session ss = session();
  std::lock_guard orders(order_lock(w.index));
  const TradeRecord r = s_.dff.copy(w.index);
  // Asked for and cancelled with the fields it was placed with, as at the exit.
  Args a;
  const char* role = ROLE_STOP;
  if (order_no == r.tr_order) {
    a = limit_order(r, side_of_exit(r), r.Target, "avw");
    role = ROLE_TARGET;
  } else if (r.sl_exit) {
    a = limit_order(r, side_of_exit(r), r.StopLossPrice, "na");
    role = ROLE_EXIT;
  } else {
    a = stop_order(r, r.StopLossPrice, r.Stop_Loss);
  }
  a["OrderNO"] = order_no;
  const CancelRead c = cancel_and_read(ss, w, a, role);
  // A working read that shows units sold: they are past what the closed trade held.
  const std::int64_t sold_before = [&] {
    const OrderRead* o = order_of(r, order_no);
    return o ? o->booked : 0;
  }();
  if (c.state == CancelRead::unconfirmed) {
    if (c.units > sold_before) {
      s_.dff.update(w.index, [&](TradeRecord& rec) {
        if (OrderRead* o = order_of(rec, order_no, role)) book_units(*o, c.units - sold_before, c.fill);
      });
      opposite(w.index, c.units - sold_before, order_no);
    }
    hold(w);
    return Pass::go_on;
  }
  s_.dff.update(w.index, [](TradeRecord& rec) {
    rec.cancel_unconfirmed.clear();
    rec.cancel_taken = false;
  });
  if (c.state == CancelRead::filled || c.state == CancelRead::part) {
    const std::int64_t units = (c.units > 0 ? c.units : r.QTY) - sold_before;
    s_.dff.update(w.index, [&](TradeRecord& rec) {
      if (OrderRead* o = order_of(rec, order_no, role)) book_units(*o, units, c.fill);
    });
    opposite(w.index, units, order_no);
  } else {
    orderlog("EXITF cancel of " + order_no + " confirmed");
  }
  return Pass::ended;
}

void TradeEngine::exit_both(Watch& w, const Session& ss, const TradeRecord& r, const std::string& reason) {
  // Each order is asked for and cancelled with the fields it was placed with: the target is a
  // regular limit order, and Angel One refuses a cancel that names another variety.
  Args sl =
      r.sl_exit ? limit_order(r, side_of_exit(r), r.StopLossPrice, "na") : stop_order(r, r.StopLossPrice, r.Stop_Loss);
  sl["OrderNO"] = r.sl_order;
  const char* sl_role = r.sl_exit ? ROLE_EXIT : ROLE_STOP;
  Args tr = limit_order(r, side_of_exit(r), r.Target, "avw");
  tr["OrderNO"] = r.tr_order;
  // The target's cancel goes at once, before anything is read (a broker refuses to cancel an order
  // that has filled), and the read after it tells what became of the target. The stop becomes the
  // exit only once the target is read ended: what it sold is then known, and the stop sells only
  // what is still held. Turning the stop into a sell while the target may have sold unread would
  // reverse the trade.
  const CancelRead c = cancel_and_read(ss, w, tr, ROLE_TARGET);
  if (c.state == CancelRead::filled) {
    // Whatever the target booked before, the rest closes at its own average.
    const auto [avg, units] = s_.dff.read(w.index, [&](const TradeRecord& rec) {
      const OrderRead* o = order_of(rec, r.tr_order);
      const std::int64_t booked = o ? o->booked : 0;
      const Unbooked u = o ? unbooked(*o, c.units > 0 ? c.units : booked + rec.QTY, c.fill) : Unbooked{};
      return std::pair<double, std::int64_t>{u.avg > 0 ? u.avg : c.fill, u.units};
    });
    close_after_cancel(w, ss, avg, sl, reason, sl_role);
    s_.dff.update(w.index, [&](TradeRecord& rec) {
      if (OrderRead* o = order_of(rec, r.tr_order, ROLE_TARGET)) book_units(*o, units > 0 ? units : rec.QTY, avg);
    });
    return;
  }
  if (c.units > 0 && c.fill > 0) {
    // Part of the target sold: those units are booked (once), and only what is still held is sold.
    const Booking b = book_exit_read(w, r.tr_order, ROLE_TARGET, c.units, c.fill, "TARGET", c.at);
    if (b.kind == Booking::rest) {
      close_after_cancel(w, ss, b.avg, sl, reason, sl_role);
      s_.dff.update(w.index, [&](TradeRecord& rec) {
        if (OrderRead* o = order_of(rec, r.tr_order, ROLE_TARGET)) book_units(*o, b.units, b.avg);
      });
      return;
    }
  } else if (c.state == CancelRead::part) {
    // Ended after a part the read does not count: nothing can size the stop's exit.
    unknown_outcome(w, "target order " + r.tr_order + " (cancelled after a part filled)", "the rest not sold", true);
    return;
  }
  if (c.state == CancelRead::cancelled || c.state == CancelRead::part) {
    set_order_under(w.index, "tr_order", "");
    s_.dff.update(w.index, [](TradeRecord& rec) { rec.cancel_taken = false; });
    exit_func2(w, ss, "sl_order", reason);
    return;
  }
  // Not read ended. The stop may have filled meanwhile: its fill closes the trade, the target's
  // cancel is tried again.
  try {
    const nlohmann::json reply = query(ss, sl);
    note_read(w.index, r.sl_order, sl_role, reply);
    if (auto fill = confirmed_fill(reply)) {
      close_cancel_unconfirmed(w, *fill, r.tr_order, reason, c.taken);
      return;
    }
  } catch (...) {
    VL_ERROR_TRACE(LOGGERE, describe_current_exception(), "Exception occurred reading {}", r.sl_order);
  }
  if (!c.taken) {
    cancel_unconfirmed(w, r.tr_order, reason);
    return;
  }
  // The broker took the target's cancel but no read shows it ended: it may have sold units unread,
  // so the stop's exit waits for the read that sizes it (a second read soon after).
  wait_for_target_read(w, r.tr_order, reason);
}

const char* TradeEngine::role_under(std::size_t index, const std::string& key) const {
  if (key == "tr_order") return ROLE_TARGET;
  return s_.dff.read(index, [](const TradeRecord& r) { return r.sl_exit; }) ? ROLE_EXIT : ROLE_STOP;
}

std::string TradeEngine::order_under(std::size_t index, const std::string& key) const {
  return s_.dff.read(index, [&](const TradeRecord& r) { return key == "tr_order" ? r.tr_order : r.sl_order; });
}

void TradeEngine::set_order_under(std::size_t index, const std::string& key, const std::string& order_no) {
  s_.dff.update(index, [&](TradeRecord& r) {
    std::string& slot = key == "tr_order" ? r.tr_order : r.sl_order;
    // A broker that numbers a changed order anew: the new number carries the old one's count.
    if (!order_no.empty() && !order_of(r, order_no)) {
      const char* role = key == "tr_order" ? ROLE_TARGET : r.sl_exit ? ROLE_EXIT : ROLE_STOP;
      OrderRead* added = order_of(r, order_no, role);
      if (const OrderRead* was = order_of(static_cast<const TradeRecord&>(r), slot)) {
        added->booked = was->booked;
        added->booked_avg = was->booked_avg;
      }
    }
    slot = order_no;
  });
}

bool TradeEngine::chase(Watch& w, const Session& ss, const std::string& key, const std::string& reason,
                        const ChaseTexts& t) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    try {
      const std::string no = order_under(w.index, key);
      if (no.empty()) throw std::runtime_error("no exit order to ask for");
      const nlohmann::json reply = query(ss, Args{{"OrderNO", no}});
      note_read(w.index, no, role_under(w.index, key), reply);
      if (confirmed_fill(reply)) {
        close_from_read(w.index, no, role_under(w.index, key), reply, reason);
        orderlog(t.filled);
        return true;
      }
      if (dead_order(reply)) {
        orderlog(t.dead);
        exit_read_dead(w, key, reply, reason, t.banner);
        return true;
      }
      try {
        const nlohmann::json m = ss.api->modify_order(exit_order(w.index, key, no), ss.headers);
        VL_INFO(LOGGERE, "modify {}", m.dump());
        if (const std::string renamed = reply_text(m, "norenordno"); !renamed.empty()) {
          set_order_under(w.index, key, renamed);
        }
      } catch (...) {
        VL_ERROR_TRACE(LOGGERE, describe_current_exception(), "Exception occurred modifying {}", no);
        if (!t.fresh) {
          if (!sleep(1s)) return true;
          continue;
        }
        if (!sleep(1s)) return true;
      }
      if (!sleep(1s)) return true;
    } catch (...) {
      VL_ERROR_TRACE(LOGGERE, describe_current_exception(), "Exception occurred");
      if (!sleep(1s)) return true;
    }
  }
  try {
    const std::string no = order_under(w.index, key);
    if (no.empty()) throw std::runtime_error("no exit order to ask for");
    const nlohmann::json reply = query(ss, Args{{"OrderNO", no}});
    note_read(w.index, no, role_under(w.index, key), reply);
    if (confirmed_fill(reply)) {
      close_from_read(w.index, no, role_under(w.index, key), reply, reason);
      orderlog(t.last_filled);
      return true;
    }
    if (dead_order(reply)) {
      orderlog(t.last_dead);
      exit_read_dead(w, key, reply, reason, t.banner);
      return true;
    }
    if (!sleep(1s)) return true;
  } catch (...) {
    VL_ERROR_TRACE(LOGGERE, describe_current_exception(), "Exception occurred");
    if (!sleep(1s)) return true;
  }
  return false;
}

namespace {
// Each unit has one owner: these exits stay the program's, so none tells the trader to exit too.
// "EXIT FAILED" is only of an exit the broker refused or read dead.
constexpr const char* REFUSED_BANNER =
    "!! EXIT FAILED - {} {} {} STILL OPEN - Pintrel asks again: do not exit them at the broker !!";
constexpr const char* NOT_SENT_BANNER =
    "!! EXIT NOT SENT - {} {} {} STILL OPEN - Pintrel asks again: do not exit them at the broker !!";
constexpr const char* DEAD_BANNER =
    "!! EXIT FAILED - {} {} {} STILL OPEN - Pintrel exits them at the stop: do not exit them at the broker !!";
constexpr const char* UNCONFIRMED_BANNER =
    "!! EXIT NOT CONFIRMED - {} {} {} its fill is not read yet - Pintrel asks again: do not exit them at the broker "
    "!!";
}  // namespace

Placement TradeEngine::place_exit(std::size_t index, const Session& ss, const std::string& key) {
  Args order = exit_order(index, key, "");
  // Where the broker's book can be searched, the order carries a tag of its own, by which a lost
  // answer is found again.
  std::string tag;
  if (ss.api->finds_by_tag()) {
    tag = ss.api->tag_of(s_.new_idx());
    order["Tag"] = tag;
  }
  // The record says an exit may be live, on disk, before the order leaves: a process killed before
  // the answer restarts knowing it and sends no second one.
  const std::int64_t sent_ns = ns_of(s_.clock().wall().time_since_epoch());
  s_.dff.update(index, [&](TradeRecord& r) {
    r.exit_unknown = true;
    r.order_tag = tag;
    r.order_sent_ns = tag.empty() ? 0 : sent_ns;
  });
  s_.save_now();
  const Placement pl = place_once(*ss.api, order, ss.headers);
  if (pl.outcome == Placed::unknown) return pl;
  s_.dff.update(index, [&](TradeRecord& r) {
    r.exit_unknown = false;
    r.order_tag.clear();
    r.order_sent_ns = 0;
    if (pl.outcome != Placed::accepted) return;
    r.open_alarm.clear();
    order_of(r, pl.order_no, ROLE_EXIT);
    if (key == "tr_order") {
      r.tr_order = pl.order_no;
    } else {
      r.sl_order = pl.order_no;
      r.sl_exit = true;
    }
  });
  s_.save_now();
  return pl;
}

TradeEngine::Lookup TradeEngine::look_up_exit(Watch& w, const Session& ss, const std::string& key,
                                              const std::string& reason) {
  const auto [tag, sent_ns] = s_.dff.read(w.index, [](const TradeRecord& r) {
    return std::pair<std::string, std::int64_t>{r.order_tag, r.order_sent_ns};
  });
  if (tag.empty()) return Lookup::unknown;
  // Read before the book, so that the read surely began after the wait had passed.
  const std::int64_t now_ns = ns_of(s_.clock().wall().time_since_epoch());
  std::optional<nlohmann::json> found;
  try {
    found = ss.api->order_by_tag(tag, sent_ns, ss.headers);
  } catch (...) {
    VL_ERROR_TRACE(LOGGERE, describe_current_exception(), "Exception occurred looking up exit {}", tag);
    return Lookup::unknown;
  }
  const auto settled = [&] {
    w.exit_unknown = false;
    s_.dff.update(w.index, [](TradeRecord& r) {
      r.exit_unknown = false;
      r.order_tag.clear();
      r.order_sent_ns = 0;
    });
  };
  if (!found) {
    // Absent is "never sent" only once the wait has passed: until then it may be on its way.
    if (sent_ns <= 0 || now_ns - sent_ns < ns_of(ORDER_ARRIVAL_WAIT)) return Lookup::unknown;
    settled();
    orderlog("EXITF earlier exit order " + tag + " not at the broker " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(now_ns - sent_ns)).count()) +
             " s after it was sent: sent again");
    return Lookup::resend;
  }
  VL_INFO(LOGGERE, "exit {} found {}", tag, found->dump());
  const std::string no = reply_text(*found, "norenordno");
  if (confirmed_fill(*found)) {
    close_from_read(w.index, no, ROLE_EXIT, *found, reason);
    settled();
    orderlog("EXITF earlier exit order " + no + " found filled");
    return Lookup::closed;
  }
  if (dead_order(*found)) {
    // A part filled before it died: booked, and the fresh order sells only the rest; a part the
    // read does not count leaves nothing to size it by.
    if (const auto part = part_fill(*found)) {
      if (part->units < 1 || !(part->avg > 0)) return Lookup::unknown;
      note_read(w.index, no, ROLE_EXIT, *found);
      const Booking b = book_exit_read(w, no, ROLE_EXIT, part->units, part->avg, reason, fill_time(*found));
      if (b.kind == Booking::rest) {
        close_from_fill(w.index, b.avg, reason, fill_time(*found), no, ROLE_EXIT, b.units);
        settled();
        return Lookup::closed;
      }
    }
    settled();
    orderlog("EXITF earlier exit order " + no + " found " + reply_text(*found, "status"));
    return Lookup::resend;
  }
  if (no.empty()) return Lookup::unknown;
  s_.dff.update(w.index, [&](TradeRecord& r) {
    order_of(r, no, ROLE_EXIT);
    if (key == "tr_order") {
      r.tr_order = no;
    } else {
      r.sl_order = no;
      r.sl_exit = true;
    }
  });
  settled();
  orderlog("EXITF earlier exit order " + no + " found working");
  return Lookup::adopted;
}

void TradeEngine::fresh_exit(Watch& w, const Session& ss, const std::string& reason) {
  bool adopted = false;
  if (w.exit_unknown) {
    switch (look_up_exit(w, ss, "sl_order", reason)) {
      case Lookup::closed:
        return;
      case Lookup::adopted:
        adopted = true;
        break;
      case Lookup::resend:
        break;
      case Lookup::unknown:
        unknown_outcome(w, "an earlier exit order", "not sent again", true);
        return;
    }
  }
  bool placed = adopted, refused = false;
  for (int attempt = 1; attempt <= 2 && !adopted; ++attempt) {
    std::optional<Scalper::BrokerCall> call(std::in_place, s_);
    Placement pl;
    try {
      pl = place_exit(w.index, ss, "sl_order");
    } catch (...) {
      pl.outcome = Placed::not_sent;  // no price to send it at
      pl.error = describe_current_exception();
    }
    VL_INFO(LOGGERE, "exit order reply {}", pl.reply.dump());
    if (pl.outcome == Placed::accepted) {
      placed = true;
      break;
    }
    if (pl.outcome == Placed::unknown) {
      unknown_outcome(w, "exit order", pl.error, true);
      return;
    }
    refused = refused || pl.outcome == Placed::refused;
    VL_ERROR_TRACE(LOGGERE, pl.error.empty() ? pl.reply.dump() : pl.error,
                   "Exception placing exit order (attempt {}/2)", attempt);
    call.reset();
    if (!sleep(500ms)) return;
  }
  const ChaseTexts texts{"EXITF sl order filled",
                         "order rejected or cancelled",
                         "EXITF sl order filled",
                         "EXITF sl order rejected or cancelled",
                         DEAD_BANNER,
                         true};
  if (!placed) {
    give_up(w, banner_text(w.index, refused ? REFUSED_BANNER : NOT_SENT_BANNER),
            refused ? "EXITF exit FAILED - refused, position still open, user alerted"
                    : "EXITF exit not sent - position still open, user alerted");
    return;
  }
  if (chase(w, ss, "sl_order", reason, texts)) return;
  give_up(w, banner_text(w.index, UNCONFIRMED_BANNER), "EXITF exit not confirmed - user alerted");
}

void TradeEngine::exit_func2(Watch& w, const Session& ss, const std::string& key, const std::string& reason) {
  const std::string no = order_under(w.index, key);
  // The exit goes at once: the resting order is changed into the exit before anything is read. A
  // broker refuses to change an order that has filled or died, and only then is it read to tell
  // which; a read never holds the exit back while the broker's book cannot be read.
  bool changed = false;
  try {
    const nlohmann::json m = ss.api->modify_order(exit_order(w.index, key, no), ss.headers);
    VL_INFO(LOGGERE, "modify {}", m.dump());
    changed = reply_text(m, "stat") == "Ok";
    if (const std::string renamed = reply_text(m, "norenordno"); changed && !renamed.empty() && renamed != no)
      set_order_under(w.index, key, renamed);
    if (changed) orderlog("ExitF2 order modified " + no);
  } catch (...) {
    VL_ERROR_TRACE(LOGGERE, describe_current_exception(), "Exception occurred modifying {}", no);
  }
  bool dead = false;
  if (!changed) {
    try {
      const nlohmann::json reply = query(ss, Args{{"OrderNO", no}});
      const char* role = role_under(w.index, key);
      note_read(w.index, no, role, reply);
      // Filled already (the stop hit, or the resting-order check found it): nothing more goes out.
      if (confirmed_fill(reply)) {
        close_from_read(w.index, no, role, reply, reason);
        orderlog(key + " EXITF2 order filled");
        return;
      }
      dead = dead_order(reply);
      if (const auto part = dead ? part_fill(reply) : std::nullopt) {
        // Part of it filled before it died: those units are booked (once, whichever read finds
        // them) and a fresh order sells only the rest. A part the read does not count leaves
        // nothing to size it by.
        if (part->units < 1 || !(part->avg > 0)) {
          unknown_outcome(w, "exit order " + no + " (" + reply_text(reply, "status") + " after a part filled)",
                          reply.dump(), true);
          return;
        }
        const Booking b = book_exit_read(w, no, role, part->units, part->avg, reason, fill_time(reply));
        if (b.kind == Booking::rest) {
          close_from_fill(w.index, b.avg, reason, fill_time(reply), no, role, b.units);
          orderlog(key + " EXITF2 order filled");
          return;
        }
      }
    } catch (...) {
      VL_ERROR_TRACE(LOGGERE, describe_current_exception(), "Exception occurred");
    }
  }
  try {
    Lookup earlier = Lookup::resend;
    if (dead && w.exit_unknown) {
      earlier = look_up_exit(w, ss, key, reason);
      if (earlier == Lookup::closed) return;
      if (earlier == Lookup::unknown) {
        unknown_outcome(w, "an earlier exit order", "not sent again", true);
        return;
      }
    }
    if (dead && earlier != Lookup::adopted) {
      // The resting order was rejected or cancelled (by the trader at the broker, say): a fresh
      // exit order takes its place. One found working is chased below.
      const Scalper::BrokerCall call(s_);
      const Placement pl = place_exit(w.index, ss, key);
      VL_INFO(LOGGERE, "exit order reply {}", pl.reply.dump());
      if (pl.outcome == Placed::unknown) {
        unknown_outcome(w, "exit order", pl.error, true);
        return;
      }
      if (pl.outcome != Placed::accepted)
        throw std::runtime_error("exit order not placed: " + (pl.error.empty() ? pl.reply.dump() : pl.error));
    }
  } catch (...) {
    VL_ERROR_TRACE(LOGGERE, describe_current_exception(), "Exception occurred");
  }
  const ChaseTexts texts{key + " EXITF2 order filled",
                         key + " EXITF2 rejected or cancelled",
                         key + " EXITF2 order filled",
                         key + " EXITF2 order rejected or cancelled",
                         DEAD_BANNER,
                         false};
  if (chase(w, ss, key, reason, texts)) return;
  give_up(w, banner_text(w.index, UNCONFIRMED_BANNER), "EXITF2 exit not confirmed - user alerted");
}

// --- the resting-order check ---

void TradeEngine::sl_checker(std::size_t index) {
  const Session ss = session();
  VL_INFO(MAINLOG, "Starting SLCHECKER {} {}", ss.api->name(), record_text(s_.dff.copy(index)));
  const bool angel = ss.api->name() == "AngelOne";
  const bool alice = ss.api->name() == "AliceBlue";
  for (;;) {
    try {
      const TradeRecord r = s_.dff.copy(index);
      if (r.status != STATUS_CURRENT) return;
      if (!r.sl_order.empty()) {
        if (angel && !sleep(2s)) return;
        const nlohmann::json reply = query(ss, Args{{"OrderNO", r.sl_order}});
        const char* sl_role = r.sl_exit ? ROLE_EXIT : ROLE_STOP;
        note_read(index, r.sl_order, sl_role, reply);
        // The order under the stop's number may be the exit it became.
        const auto stop_reason = [](const TradeRecord& rec) -> std::string {
          return !rec.exit_reason.empty()           ? rec.exit_reason
                 : rec.Stop_Loss == rec.tsl_trigger ? "TSL HIT"
                 : t2c_moved(rec.t2c)               ? "TRAIL TO COST"
                                                    : "STOPLOSS";
        };
        const auto stop_hit = [&] {
          s_.dff.update(index, [&](TradeRecord& rec) {
            rec.sqf = true;
            rec.EXIT_TYPE = stop_reason(rec);
          });
        };
        if (confirmed_fill(reply)) {
          stop_hit();
          return;
        }
        // Part of the stop sold while the rest rests: those units are booked on it, and the target
        // at the broker is brought down to what is still held, as the target's part brings the stop.
        if (const auto part = part_fill(reply); part && part->units > 0 && part->avg > 0) {
          std::lock_guard orders(order_lock(index));
          Watch w;
          w.index = index;
          const Booking b = book_exit_read(w, r.sl_order, sl_role, part->units, part->avg,
                                           s_.dff.read(index, stop_reason), fill_time(reply));
          if (b.kind == Booking::rest) {
            // It sold all the trade holds: the exit closes the trade from its read and cancels the target.
            stop_hit();
            return;
          }
          if (b.kind == Booking::part) {
            try {
              modify_target_locked(index, ss);
            } catch (...) {
              // The target still covers the units the stop sold: an exit cancels it before anything
              // else, and a fill of it past what is held is named as an opposite position.
              VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred ");
            }
          }
        }
        // Alice Blue's history shows a modified order's old trigger: its stop is left as it is.
        // An exit order in the stop's place has no trigger of the trade's (a dead one reads 0).
        if (!alice && !r.sl_exit) {
          if (auto trigger = reply_number(reply, "trigger"); trigger && *trigger > 0) {
            s_.dff.update(index, [&](TradeRecord& rec) { rec.Stop_Loss = *trigger; });
          } else {
            VL_INFO(LOGGERE, "Unable to replace SL.");
          }
        }
      }
      if (!sleep(500ms)) return;
      if (!r.tr_order.empty()) {
        if (angel && !sleep(2s)) return;
        const nlohmann::json reply = query(ss, Args{{"OrderNO", r.tr_order}});
        note_read(index, r.tr_order, ROLE_TARGET, reply);
        if (confirmed_fill(reply)) {
          s_.dff.update(index, [](TradeRecord& rec) {
            rec.sqf = true;
            rec.EXIT_TYPE = "TARGET";
          });
          return;
        }
        // Part of the target sold while the rest rests: those units are booked, and the stop at the
        // broker is brought down to what is still held. Both under the order lock, so an exit of the
        // trade sizes its orders either before the booking or after the stop is changed.
        if (const auto part = part_fill(reply); part && part->units > 0 && part->avg > 0) {
          std::lock_guard orders(order_lock(index));
          Watch w;
          w.index = index;
          const Booking b = book_exit_read(w, r.tr_order, ROLE_TARGET, part->units, part->avg, "TARGET",
                                           fill_time(reply));
          if (b.kind == Booking::rest) {
            s_.dff.update(index, [](TradeRecord& rec) {
              rec.sqf = true;
              rec.EXIT_TYPE = "TARGET";
            });
            return;
          }
          if (b.kind == Booking::part) {
            try {
              modify_stop_locked(index, ss);
            } catch (...) {
              // The stop still covers the units the target sold: an exit changes it to what is held,
              // and a fill of it past that is named as an opposite position.
              VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred ");
            }
          }
        }
        if (auto price = reply_number(reply, "price")) {
          s_.dff.update(index, [&](TradeRecord& rec) { rec.Target = *price; });
        } else {
          VL_INFO(LOGGERE, "Unable to replace Target.");
        }
      }
      return;
    } catch (...) {
      const std::string trace = describe_current_exception();
      if (!sleep(2s)) return;
      VL_ERROR_TRACE(MAINLOG, trace, "SLCHECKER failed, checking again");
    }
  }
}

}  // namespace velmora::standalone

namespace velmora::standalone {

// --- waiting entries ---

namespace {
// What entry `r`'s order, `total` units filled at `avg` in all, leaves to the trade: the units past
// those handed out before, at their own average (the whole order's for a book from before the
// handed-out units were priced). Books them on the entry's order.
std::pair<std::int64_t, double> entry_rest(TradeRecord& r, std::int64_t total, double avg) {
  OrderRead* o = order_of(r, r.order_id, ROLE_ENTRY);
  if (o == nullptr) return {total - std::min(r.held_out, total), avg};
  if (o->booked < r.held_out) o->booked = r.held_out;
  const Unbooked u = unbooked(*o, total, avg);
  const std::int64_t units = total - std::min(o->booked, total);
  const double price = u.avg > 0 ? u.avg : avg;
  o->filled = total;
  o->avg = avg;
  book_units(*o, units, price);
  return {units, price};
}
}  // namespace

void TradeEngine::entry_filled(std::size_t index) {
  s_.dff.update(index, [](TradeRecord& r) {
    set_entry_levels(r);
    r.status = STATUS_CURRENT;
    r.entry_state.clear();
    r.book_unread = false;
    r.part_filled = false;
    r.held_qty = 0;
    r.held_avg = 0;
    // A market entry's limit was only how it reached the broker: the trade flips and reads as the
    // market trade it is, as when its fill is read at once.
    if (r.market_entry) {
      r.order_type.clear();
      r.order_price = NaN;
      r.market_entry = false;
    }
    // A cancel that came too late to stop the fill: the position it left is exited at once (under
    // an account-wide exit's reason when one asked it).
    if (r.cancel_pending) {
      r.cancel_pending = false;
      if (!r.update_clicked) r.sqf = true;
      r.filled_before_cancel = true;
    }
  });
  start_monitor(index);
}

namespace {
constexpr const char* NOT_CANCELLED_BANNER =
    "!! NOT CANCELLED - {} {} {} its order number is unknown: check the broker's order book, then press Broker "
    "Checked !!";
}  // namespace

void TradeEngine::entry_fate_unknown(std::size_t index, const std::string& what) {
  const TradeRecord r = s_.dff.update(index, [&](TradeRecord& rec) {
    rec.ENTRY_TIME = s_.time_text();
    rec.EXIT_TYPE = "Check Broker";
    rec.status = STATUS_FINISHED;
    rec.entry_state.clear();
    rec.book_unread = false;
    rec.PNL = 0;  // units nobody can count are no figure of the day
    return rec;
  });
  VL_ERROR(MAINLOG, "entry order for {} ({} units, record {}) may hold units at the broker: {}", r.tradingsymbol, r.QTY,
           r.idx, what);
  orderlog("entry order of unknown fate " + r.idx + " - user alerted");
  raise_banner(entry_alarm(r));
}

TradeEngine::Pass TradeEngine::watch_unknown_entry(PendingWatch& w, const TradeRecord& r) {
  // Nothing can look the order up: the record waits, its banner raised at every start of its watch
  // and again once a minute, until the trader asks to cancel it (the TradeBook's Cancel Now).
  if (r.cancel_pending) {
    // Nothing can be cancelled without the order's number: the watch ends, and the record stays
    // an alarm ("Check Broker") until the trader marks it checked at the broker. The row keeps the
    // time its order was sent: the request is no event at the broker.
    s_.dff.update(w.index, [&](TradeRecord& rec) {
      rec.EXIT_TYPE = "Check Broker";
      rec.status = STATUS_FINISHED;
      rec.entry_state.clear();
      rec.cancel_pending = false;
      rec.book_unread = false;
      rec.broker_checked = false;
      rec.cancel_refused = true;
    });
    s_.save_now();
    orderlog("entry order of unknown outcome " + r.idx + " not cancelled: its order number is unknown - user alerted");
    raise_banner(banner_text(w.index, NOT_CANCELLED_BANNER));
    return Pass::ended;
  }
  const std::int64_t now = s_.mono_ns();
  if (w.reminded_ns == 0 || now - w.reminded_ns >= ns_of(UNKNOWN_ENTRY_REMIND_EVERY)) {
    const std::string banner = entry_alarm(r);
    if (w.reminded_ns == 0) {
      VL_ERROR(MAINLOG, "entry order for {} ({} units, record {}) may hold units at the broker: its outcome is unknown",
               r.tradingsymbol, r.QTY, r.idx);
      orderlog("entry order of unknown fate " + r.idx + " - user alerted");
      raise_banner(banner);
    } else {
      s_.g.write([&](ProcessData& d) {
        d.ExitFailMsg = banner;
        d.ExitFailDo = true;
      });
    }
    w.reminded_ns = now == 0 ? 1 : now;
  }
  return Pass::go_on;
}

void TradeEngine::book_unreadable(PendingWatch& w) { entry_unreadable(w.index, w.unread_told); }

void TradeEngine::entry_unreadable(std::size_t index, bool& told) {
  // Marked in the book from the first failed read: the alarm, the Home count and a restart know
  // it until a read finds the order or shows it never arrived.
  bool marked = false;
  const bool unread = s_.dff.update(index, [&](TradeRecord& rec) {
    const bool waiting = rec.status == STATUS_PENDING || rec.status == STATUS_UNDERLYING;
    if (!waiting || rec.entry_state.empty()) return false;
    // An order a read has found keeps what that read showed: a failed read later tells nothing new.
    if (const OrderRead* o = order_of(static_cast<const TradeRecord&>(rec), rec.order_id); o && !o->state.empty())
      return false;
    marked = !rec.book_unread;
    rec.book_unread = true;
    return true;
  });
  if (marked) s_.save_now();
  if (!unread || told) return;
  told = true;
  const TradeRecord r = s_.dff.copy(index);
  // One entry is announced once, whichever of its watches first failed to read it.
  if (!first_announcement(r.idx + " unread")) return;
  VL_ERROR(MAINLOG, "entry order for {} ({} units, record {}) may hold units at the broker: its book cannot be read",
           r.tradingsymbol, r.QTY, r.idx);
  orderlog("entry order " + (r.order_id.empty() ? r.order_tag : r.order_id) + " of record " + r.idx +
           " cannot be looked up - user alerted");
  raise_banner(unread_alarm(r));
}

void TradeEngine::entry_working_read(std::size_t index, const nlohmann::json& reply) {
  note_read(index, s_.dff.read(index, [](const TradeRecord& rec) { return rec.order_id; }), ROLE_ENTRY, reply);
  const auto part = part_fill(reply);
  if (!part || dead_order(reply)) return;
  bool changed = false;
  const auto [token, symbol] = s_.dff.read(index, [](const TradeRecord& rec) {
    return std::pair<std::string, std::string>{rec.token, rec.SYMBOL};
  });
  const auto q = s_.last_ltp.get(token);
  const double p = q && usable_price(q->price) ? q->price : NaN;
  const double multiplier = multiplier_of(symbol);
  const bool marked = s_.dff.update(index, [&](TradeRecord& rec) {
    if (rec.status != STATUS_PENDING && rec.status != STATUS_UNDERLYING) return false;
    // Units already handed to a trade of their own are that trade's.
    if (rec.held_out > 0 && part->units <= rec.held_out) return false;
    const std::int64_t units = part->units > 0 ? part->units - rec.held_out : 0;
    changed = !rec.part_filled || (units > 0 && rec.held_qty != units) || (part->avg > 0 && rec.held_avg != part->avg);
    rec.part_filled = true;
    if (units > 0) rec.held_qty = units;
    if (part->avg > 0) rec.held_avg = part->avg;
    rec.PNL = held_pnl(rec, p, multiplier);
    return true;
  });
  if (!marked) return;
  if (changed) s_.save_now();
  const TradeRecord r = s_.dff.copy(index);
  if (changed) {
    VL_ERROR(MAINLOG, "entry order {} for {} ({} units, record {}) part filled ({} units at {}) while the rest works",
             r.order_id, r.tradingsymbol, r.QTY, r.idx, part->units, part->avg);
    orderlog("entry order " + r.order_id + " part filled " + std::to_string(part->units) + " of " +
             std::to_string(r.QTY) + " " + r.idx);
  }
  if (first_announcement(r.idx + " part filled")) raise_banner(entry_alarm(r));
}

bool TradeEngine::entry_ended_part_filled(std::size_t index, const nlohmann::json& reply) {
  const auto part = part_fill(reply);
  if (!part || !dead_order(reply) || part->units < 1 || !(part->avg > 0)) return false;
  const std::string at = fill_time(reply);
  const std::string now = s_.time_text();
  const std::int64_t out = s_.dff.read(index, [](const TradeRecord& rec) { return rec.held_out; });
  if (out > 0 && part->units <= out) {
    // Every unit it filled is already a trade of its own: the entry ends with its rest cancelled.
    s_.dff.update(index, [&](TradeRecord& rec) {
      end_unfilled(rec, reply_text(reply, "status") == "REJECTED" ? "REJECTED" : "Cancelled", STATUS_FINISHED,
                   s_.time_text());
      rec.part_filled = false;
      rec.held_qty = 0;
      rec.held_avg = 0;
      rec.cancel_pending = false;
    });
    orderlog("entry order " + s_.dff.read(index, [](const TradeRecord& rec) { return rec.order_id; }) +
             " ended after its " + std::to_string(part->units) + " filled units had gone out as their own trade");
    return true;
  }
  const TradeRecord before = s_.dff.update(index, [&](TradeRecord& rec) {
    TradeRecord was = rec;
    // The filled units are the trade, past those already out, at their own average.
    const auto [units, avg] = entry_rest(rec, std::min(part->units, rec.QTY), part->avg);
    rec.QTY = units;
    rec.ENTRY = Value::of(avg);
    rec.ENTRY_TIME = at.empty() ? now : at;
    rec.part_filled = false;
    rec.held_qty = 0;
    rec.held_avg = 0;
    return was;
  });
  orderlog("entry order " + before.order_id + " " + reply_text(reply, "status") + " after " +
           std::to_string(part->units) + " of " + std::to_string(before.QTY) + " filled: those units are the trade " +
           before.idx);
  entry_filled(index);
  return true;
}

bool TradeEngine::hand_out_held(std::size_t index) {
  if (s_.paperTrade()) return false;
  const std::string now = s_.time_text();
  // The trade and the entry's count past it are one step: a save in between holds each unit once.
  const auto at = s_.dff.update_and_append(index, [&](TradeRecord& rec) -> std::optional<TradeRecord> {
    const bool asked = rec.cancel_pending || rec.sqf || rec.update_clicked;
    if (!entry_part_filled(rec) || !asked || rec.held_qty < 1 || !(rec.held_avg > 0) ||
        rec.entry_state == ENTRY_UNKNOWN)
      return std::nullopt;
    TradeRecord held = rec;
    held.idx = s_.new_idx();
    held.QTY = rec.held_qty;
    held.ENTRY = Value::of(rec.held_avg);
    held.ENTRY_TIME = now;
    set_entry_levels(held);
    held.status = STATUS_CURRENT;
    held.order_id.clear();
    held.entry_state.clear();
    held.book_unread = false;
    held.part_filled = false;
    held.held_qty = 0;
    held.held_avg = 0;
    held.held_out = 0;
    held.market_entry = false;
    held.order_type.clear();
    held.order_price = NaN;
    // Exited at once, under the square-off's reason when one asked; no resting order first.
    held.sl_check = true;
    if (rec.cancel_pending) {
      held.cancel_pending = false;
      if (!held.update_clicked) held.sqf = true;
      held.filled_before_cancel = true;
    }
    held.PNL = 0;
    // The entry's order books the units handed out at their own average: the rest its later reads
    // show is priced apart from them.
    if (OrderRead* o = order_of(rec, rec.order_id, ROLE_ENTRY)) {
      book_units(*o, rec.held_qty, rec.held_avg);
      held.orders = {*o};
    }
    rec.held_out += rec.held_qty;
    rec.part_filled = false;
    rec.held_qty = 0;
    rec.held_avg = 0;
    rec.PNL = 0;
    return held;
  });
  if (!at) return false;
  s_.save_now();
  const TradeRecord held = s_.dff.copy(*at);
  orderlog("entry " + s_.dff.read(index, [](const TradeRecord& r) { return r.idx; }) + " cannot be read: its " +
           std::to_string(held.QTY) + " held units go out as trade " + held.idx + ", exited with the cancel");
  start_monitor(*at);
  return true;
}

void TradeEngine::entry_read(std::size_t index) {
  const bool cleared = s_.dff.update(index, [](TradeRecord& rec) {
    if (!rec.book_unread || rec.entry_state != ENTRY_CONFIRMING) return false;
    rec.book_unread = false;
    return true;
  });
  if (cleared) s_.save_now();
}

TradeEngine::Pass TradeEngine::find_sent_entry(PendingWatch& w, const TradeRecord& r) {
  const auto [api, headers] = broker_session();
  const bool findable = !r.order_tag.empty() && r.order_sent_ns > 0;
  if (findable && !api) {
    // No broker signed in for now: the order is looked up once one is again. Meanwhile it is an
    // entry whose book cannot be read, and a cancel or exit asked of it waits for that look-up.
    book_unreadable(w);
    return Pass::failed;
  }
  if (!findable || !api->finds_by_tag()) {
    // Marked so in the book: Exit All, the Home figures and the close tell it apart from an entry
    // whose outcome is still to be learnt.
    if (r.entry_state != ENTRY_UNKNOWN) {
      const TradeRecord now = s_.dff.update(w.index, [](TradeRecord& rec) {
        if (rec.entry_state == ENTRY_SENDING) {
          rec.entry_state = ENTRY_UNKNOWN;
          // A cancel or exit asked while the order was out cannot be carried out now: it stays an
          // exit for a fill found later, never the trader's clear of this watch.
          if (rec.cancel_pending) {
            rec.cancel_pending = false;
            rec.sqf = true;
          }
        }
        return rec;
      });
      return watch_unknown_entry(w, now);
    }
    return watch_unknown_entry(w, r);
  }
  // Read before the book, so that the read surely began after the wait had passed.
  const std::int64_t now_ns = ns_of(s_.clock().wall().time_since_epoch());
  std::optional<nlohmann::json> found;
  try {
    found = api->order_by_tag(r.order_tag, r.order_sent_ns, headers);
  } catch (...) {
    book_unreadable(w);
    throw;
  }
  const bool under = r.status == STATUS_UNDERLYING;
  if (found) {
    const std::string no = reply_text(*found, "norenordno");
    if (no.empty()) {
      entry_fate_unknown(w.index, "found under " + r.order_tag + " without an order number");
      return Pass::ended;
    }
    // Watched under its number from now on, as an entry the broker confirmed.
    s_.dff.update(w.index, [&](TradeRecord& rec) {
      rec.order_id = no;
      rec.entry_state = ENTRY_CONFIRMING;
      rec.order_tag.clear();
      rec.order_sent_ns = 0;
      rec.book_unread = false;
      if (under) {
        rec.status = STATUS_PENDING;
        rec.order_type = "LMT";
      }
    });
    orderlog("entry order " + no + " found at the broker by its tag " + r.order_tag);
    return under ? Pass::ended : Pass::go_on;
  }
  // Absent may still be on its way: looked for again at the next pass until the wait has passed.
  if (now_ns - r.order_sent_ns < ns_of(ORDER_ARRIVAL_WAIT)) return Pass::go_on;
  // Never arrived: a waiting entry ends unsent; an underlying level stays armed, as before it was sent.
  s_.dff.update(w.index, [&](TradeRecord& rec) {
    rec.entry_state.clear();
    rec.order_tag.clear();
    rec.order_sent_ns = 0;
    rec.book_unread = false;
    if (!under) end_unfilled(rec, "Cancelled", STATUS_FINISHED, s_.time_text());
  });
  orderlog("entry order " + r.order_tag + " never reached the broker " + r.idx);
  return under ? Pass::go_on : Pass::ended;
}

TradeEngine::Pass TradeEngine::pending_pass(PendingWatch& w) {
  try {
    const TradeRecord r = s_.dff.copy(w.index);
    if (r.status != STATUS_PENDING) return Pass::ended;
    // Found so after a restart: the order may have reached the broker, so it is never sent again.
    if (r.entry_state == ENTRY_SENDING || r.entry_state == ENTRY_UNKNOWN) return find_sent_entry(w, r);
    const bool b = r.BUY_SELL == "BUY";
    const auto q = s_.last_ltp.get(r.token);
    if (!q || !usable_price(q->price)) {
      log_failure(w.fail_kind, w.fail_repeats, w.fail_logged_ns, w.index, "no price yet for token " + r.token);
      return Pass::go_on;
    }
    const double p = q->price;
    const double multiplier = multiplier_of(r.SYMBOL);
    s_.dff.update(w.index, [&](TradeRecord& rec) {
      rec.LTP = hd_round(p);
      // Held units are valued like an open trade of them: every total counts them.
      rec.PNL = held_pnl(rec, p, multiplier);
    });

    if (s_.paperTrade()) {
      bool filled = false;
      double entry = r.order_price;
      if (r.order_type == "SL") {
        entry = r.order_trigger;
        if (!r.pend_check && !w.armed) w.armed = b ? p >= r.order_trigger : p <= r.order_trigger;
        if (r.pend_check || w.armed) filled = b ? p <= r.order_price : p >= r.order_price;
      } else if (r.order_type == "LMT") {
        filled = b ? p <= r.order_price : p >= r.order_price;
      }
      const std::string now = s_.time_text();
      if (filled) {
        s_.dff.update(w.index, [&](TradeRecord& rec) {
          rec.ENTRY_TIME = now;
          rec.ENTRY = Value::of(entry);
        });
        orderlog("entry order filled");
        entry_filled(w.index);
        return Pass::ended;
      }
      const bool cancelled = s_.dff.update(w.index, [&](TradeRecord& rec) {
        if (!rec.cancel_pending) return false;
        end_unfilled(rec, "Cancelled", STATUS_FINISHED, now);
        return true;
      });
      if (!cancelled) return Pass::go_on;
      orderlog("entry order cancelled");
      return Pass::ended;
    }

    // An entry on its way whose fill cannot be read may have filled with no stop: marked so from
    // the first failed read until one finds the order.
    const bool on_way = r.entry_state == ENTRY_CONFIRMING;
    Session ss;
    nlohmann::json reply;
    try {
      ss = session();
      // A cancel asked for goes before the read, never held back by it (nor by reads that failed:
      // its order's number is known): the read after it tells whether the order died or filled
      // first (a fill that beat the cancel is then exited at once).
      send_entry_cancel(w.index, ss);
      VL_INFO(MAINLOG, "SINGLEORDER");
      reply = query(ss, Args{{"OrderNO", r.order_id}});
    } catch (...) {
      if (on_way) entry_unreadable(w.index, w.unread_told);
      hand_out_held(w.index);
      throw;
    }
    const std::string now = s_.time_text();
    const bool found = order_found(reply);
    note_read(w.index, r.order_id, ROLE_ENTRY, reply);
    if (!found) hand_out_held(w.index);
    if (on_way && found) entry_read(w.index);
    if (on_way && !found) entry_unreadable(w.index, w.unread_told);
    entry_working_read(w.index, reply);
    if (reply_text(reply, "stat") == "Ok") {
      const std::string status = reply_text(reply, "status");
      if (auto fill = confirmed_fill(reply)) {
        // When the broker filled it, not when the fill was read (a found entry's read may come long
        // after).
        const std::string at = fill_time(reply);
        s_.dff.update(w.index, [&](TradeRecord& rec) {
          rec.ENTRY_TIME = at.empty() ? now : at;
          std::int64_t total = rec.QTY;
          if (auto n = reply_number(reply, legacy::brokerapi::FILLED_KEY); n && *n >= 1)
            total = static_cast<std::int64_t>(*n);
          // The broker's average, as a fill read at once is booked; units already out are their own
          // trade's, and the rest is priced at its own average.
          const auto [units, avg] = entry_rest(rec, total, *fill);
          rec.QTY = units;
          rec.ENTRY = Value::of(avg);
        });
        orderlog("entry order filled " + r.order_id);
        entry_filled(w.index);
        return Pass::ended;
      }
      // Ended after a part filled: counted and priced, those units are the trade; otherwise units
      // the record cannot size are held at the broker.
      if (entry_ended_part_filled(w.index, reply)) return Pass::ended;
      if (dead_order(reply) && part_fill(reply)) {
        entry_fate_unknown(w.index, "entry order " + r.order_id + " " + status + " after a part filled");
        return Pass::ended;
      }
      if (status == "REJECTED" || status == "CANCELED") {
        s_.dff.update(w.index, [&](TradeRecord& rec) {
          end_unfilled(rec, status == "REJECTED" ? "REJECTED" : "Cancelled", STATUS_FINISHED, now);
        });
        orderlog((status == "REJECTED" ? "entry order rejected " : "entry order cancelled ") + r.order_id);
        return Pass::ended;
      }
      if (status == "COMPLETE") VL_INFO(MAINLOG, "entry {} complete without a usable price: asked again", r.order_id);
    }
    return Pass::go_on;
  } catch (...) {
    log_failure(w.fail_kind, w.fail_repeats, w.fail_logged_ns, w.index, describe_current_exception());
    return Pass::failed;
  }
}

void TradeEngine::cancel_entry_now(std::size_t index) {
  const bool asked = s_.dff.read(index, [](const TradeRecord& r) {
    return r.cancel_pending && !r.order_id.empty() && r.status == STATUS_PENDING;
  });
  if (!asked || s_.paperTrade()) return;
  // Off the GUI thread: the press never waits on the broker. The entry's watch reads what became of
  // the order and asks again if it still works a while later.
  s_.spawn([this, index] {
    try {
      send_entry_cancel(index, session());
    } catch (...) {
      VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "cancel of entry {} at the press failed", index);
    }
  });
}

void TradeEngine::send_entry_cancel(std::size_t index, const Session& ss) {
  // The request stays in the record until a read fetched after the cancel shows the order dead or
  // filled. A cancel the broker refused, or took and has not carried out a while later, is asked
  // again. The press and the entry's watch both send it: the order lock makes it one cancel.
  std::lock_guard orders(order_lock(index));
  const TradeRecord r = s_.dff.copy(index);
  if (!r.cancel_pending || r.order_id.empty() || r.status != STATUS_PENDING) return;
  {
    std::lock_guard lock(watch_mu_);
    const auto sent = entry_cancel_sent_ns_.find(index);
    if (sent != entry_cancel_sent_ns_.end() && s_.mono_ns() - sent->second < ns_of(ENTRY_CANCEL_ASK_AGAIN)) return;
  }
  try {
    Args a = limit_order(r, r.BUY_SELL.substr(0, 1), r.order_price, "na");
    if (r.order_type == "SL") {
      // A stop-limit entry is cancelled under the variety it was placed with.
      a["OrderType"] = "STOPLIMIT";
      a["Advance"] = "STOPLOSS";
      a["Trigger"] = number_text(r.order_trigger);
    }
    a["OrderNO"] = r.order_id;
    const nlohmann::json reply = ss.api->cancel_order(a, ss.headers);
    VL_INFO(MAINLOG, "cancel {}", reply.dump());
    if (!(reply.is_object() && reply.value("stat", std::string()) == "Not Ok")) {
      std::lock_guard lock(watch_mu_);
      entry_cancel_sent_ns_[index] = s_.mono_ns();
    }
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "cancel of entry {} failed", r.order_id);
  }
}

bool TradeEngine::cancel_waiting_under(std::size_t index) {
  return s_.dff.update(index, [&](TradeRecord& rec) {
    if (!rec.cancel_pending || rec.status != STATUS_UNDERLYING || !rec.entry_state.empty()) return false;
    end_unfilled(rec, "Cancelled", STATUS_FINISHED, s_.time_text());
    return true;
  });
}

TradeEngine::Pass TradeEngine::under_pass(PendingWatch& w) {
  const TradeRecord r = s_.dff.copy(w.index);
  if (r.status != STATUS_UNDERLYING) return Pass::ended;
  if (r.entry_state == ENTRY_SENDING || r.entry_state == ENTRY_UNKNOWN) {
    try {
      return find_sent_entry(w, r);
    } catch (...) {
      log_failure(w.fail_kind, w.fail_repeats, w.fail_logged_ns, w.index, describe_current_exception());
      return Pass::failed;
    }
  }
  // A cancel asked for is honoured before the level is looked at: an entry taken back is never sent,
  // whether or not this pass crosses its level (or has a price to tell).
  if (cancel_waiting_under(w.index)) return Pass::ended;
  std::string key = r.under_sym;
  if (auto it = r.data_dict.find("under_sym");
      it != r.data_dict.end() && it->second.is_text() && !it->second.text.empty()) {
    key = it->second.text;
  }
  const std::optional<double> u = s_.g.read([&](const ProcessData& d) -> std::optional<double> {
    const Spot* spot = d.spot_by_key(key);
    if (spot == nullptr || !spot->has || spot->stale || !usable_price(spot->price)) return std::nullopt;
    return spot->price;
  });
  if (!w.from_above) {
    if (!u) return Pass::go_on;  // waits silently for the underlying's first price
    w.from_above = *u > r.order_price;
  }
  try {
    if (!u) throw std::runtime_error("no price under " + key);
    const auto q = s_.last_ltp.get(r.token);
    if (q) s_.dff.update(w.index, [&](TradeRecord& rec) { rec.LTP = q->price; });
    const bool crossed = *w.from_above ? *u < r.order_price : *u > r.order_price;
    if (!crossed) return Pass::go_on;
    if (!q || !usable_price(q->price)) throw std::runtime_error("no price for token " + r.token);
    if (s_.paperTrade()) {
      // The fill and a cancel asked since the pass began are one step: the cancel still wins.
      const bool filled = s_.dff.update(w.index, [&](TradeRecord& rec) {
        if (rec.cancel_pending) return false;
        rec.ENTRY = Value::of(hd_round(q->price));
        rec.ENTRY_TIME = s_.time_text();
        return true;
      });
      if (!filled) return cancel_waiting_under(w.index) ? Pass::ended : Pass::go_on;
      entry_filled(w.index);
      return Pass::ended;
    }
    return live_under_entry(w, r, q->price);
  } catch (...) {
    log_failure(w.fail_kind, w.fail_repeats, w.fail_logged_ns, w.index,
                "Exception occurred pending_under_run " + india_date_time(s_.clock().wall()) + ": " +
                    describe_current_exception());
    return Pass::failed;
  }
}

TradeEngine::Pass TradeEngine::live_under_entry(PendingWatch& w, const TradeRecord& r, double p) {
  const Session ss = session();
  const bool b = r.BUY_SELL == "BUY";
  const double limit =
      b ? hd_round(p * (r.perc1 ? 1.01 : 1.05), Rounding::up) : hd_round(p * (r.perc1 ? 0.99 : 0.95), Rounding::down);
  // Marked before the order leaves, and its number is in the record before the first poll: a
  // restart meanwhile looks the order up instead of placing it again.
  std::optional<Scalper::BrokerCall> call(std::in_place, s_);
  Args order = limit_order(r, r.BUY_SELL.substr(0, 1), limit, "na");
  std::string tag;
  if (ss.api->finds_by_tag()) {
    tag = ss.api->tag_of(s_.new_idx());
    order["Tag"] = tag;
  }
  const std::int64_t sent_ns = ns_of(s_.clock().wall().time_since_epoch());
  // A cancel asked since the pass began wins over the send: the mark and the look at the request are
  // one step, so a request after it finds the order on its way.
  const bool sending = s_.dff.update(w.index, [&](TradeRecord& rec) {
    if (rec.cancel_pending) return false;
    rec.entry_state = ENTRY_SENDING;
    rec.order_tag = tag;
    rec.order_sent_ns = tag.empty() ? 0 : sent_ns;
    return true;
  });
  if (!sending) return cancel_waiting_under(w.index) ? Pass::ended : Pass::go_on;
  if (!s_.save_now()) {
    // Not durable, not sent: the level stays armed for the next pass.
    s_.dff.update(w.index, [](TradeRecord& rec) {
      rec.entry_state.clear();
      rec.order_tag.clear();
      rec.order_sent_ns = 0;
    });
    throw std::runtime_error("the book could not be saved before the entry order");
  }
  const Placement pl = place_once(*ss.api, order, ss.headers);
  auto finish = [&](const char* exit_type, const char* status) {
    s_.dff.update(w.index, [&](TradeRecord& rec) {
      end_unfilled(rec, exit_type, status, s_.time_text());
      rec.entry_state.clear();
      rec.order_tag.clear();
      rec.order_sent_ns = 0;
    });
  };
  if (pl.outcome == Placed::refused) {
    finish("REJECTED", STATUS_REJECTED);
    orderlog("entry order rejected pending_under_run");
    return Pass::ended;
  }
  if (pl.outcome == Placed::unknown) {
    // Kept as sent, with its tag: the next pass looks it up, or keeps its banner up where the
    // broker's book cannot be searched.
    VL_ERROR(MAINLOG, "entry order for {} ({} units, record {}) may exist at the broker: its outcome is unknown ({})",
             r.tradingsymbol, r.QTY, r.idx, pl.error);
    orderlog("entry order of unknown outcome pending_under_run " + r.idx);
    return Pass::go_on;
  }
  if (pl.outcome == Placed::not_sent) {
    // Nothing reached the broker: the entry ends without a trade.
    finish("Cancelled", STATUS_FINISHED);
    VL_ERROR(MAINLOG, "entry order of record {} not sent, entry ended: {}", r.idx, pl.error);
    orderlog("entry order not sent pending_under_run");
    return Pass::ended;
  }
  s_.dff.update(w.index, [&](TradeRecord& rec) {
    rec.status = STATUS_PENDING;
    rec.order_type = "LMT";
    rec.order_id = pl.order_no;
    rec.order_price = limit;
    rec.entry_state = ENTRY_CONFIRMING;
    rec.order_tag.clear();
    rec.order_sent_ns = 0;
  });
  s_.save_now();
  call.reset();
  orderlog("entry order placed pending_under_run " + pl.order_no);
  for (int poll = 1; poll <= 10; ++poll) {
    // A cancel asked for ends the fill polls at once: the pending monitor sends it at its next pass.
    if (s_.dff.read(w.index, [](const TradeRecord& rec) { return rec.cancel_pending; })) break;
    try {
      VL_INFO(MAINLOG, "SINGLEORDER");
      const nlohmann::json reply = query(ss, Args{{"OrderNO", pl.order_no}});
      note_read(w.index, pl.order_no, ROLE_ENTRY, reply);
      if (order_found(reply)) {
        entry_read(w.index);
      } else {
        entry_unreadable(w.index, w.unread_told);
      }
      entry_working_read(w.index, reply);
      if (auto fill = confirmed_fill(reply)) {
        s_.dff.update(w.index, [&](TradeRecord& rec) {
          rec.ENTRY = Value::of(*fill);
          rec.ENTRY_TIME = s_.time_text();
        });
        orderlog("entry order filled pending_under_run " + pl.order_no);
        entry_filled(w.index);
        return Pass::ended;
      }
      if (entry_ended_part_filled(w.index, reply)) return Pass::ended;
      if (reply_text(reply, "stat") == "Ok" && dead_order(reply) && part_fill(reply)) {
        entry_fate_unknown(w.index,
                           "entry order " + pl.order_no + " " + reply_text(reply, "status") + " after a part filled");
        return Pass::ended;
      }
      if (reply_text(reply, "stat") == "Ok" && dead_order(reply)) {
        const bool rejected = reply_text(reply, "status") == "REJECTED";
        finish(rejected ? "REJECTED" : "Cancelled", rejected ? STATUS_REJECTED : STATUS_FINISHED);
        orderlog(std::string(rejected ? "entry order rejected pending_under_run " : "entry order cancelled ") +
                 pl.order_no);
        return Pass::ended;
      }
      if (!sleep(3s)) return Pass::ended;
    } catch (...) {
      VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "SINGLEORDER failed for {}", pl.order_no);
      entry_unreadable(w.index, w.unread_told);
      if (!sleep(5s)) return Pass::ended;
    }
  }
  // Not confirmed: the pending monitor watches the order from here.
  entry_unconfirmed(w.index, pl.order_no);
  return Pass::ended;
}

bool TradeEngine::entry_unconfirmed(std::size_t index, const std::string& order_no) {
  // Read open at the broker, the order waits there as a limit entry. One whose fill could not be
  // read last is of unknown outcome instead: it stays on its way, its alarm standing, for its watch
  // to read on and a square-off to exit what it opens.
  const bool unread = s_.dff.update(index, [](TradeRecord& rec) {
    if (!rec.book_unread) rec.entry_state.clear();
    return rec.book_unread;
  });
  orderlog(unread ? "entry order not confirmed, its fill cannot be read " + order_no
                  : "entry order not confirmed, waiting " + order_no);
  return unread;
}

}  // namespace velmora::standalone
