// Strike shifts and flips: exit the whole leg, wait for the exit, enter the same quantity on the
// target contract carrying the leg's risk set. Every step is tried once; every failure ends in one
// named stage. Also the read-only helpers their callers use: where a shift lands, the live ATM
// strike and the list of open legs.

#include "engine/runtime_engine_impl.h"

#include "engine/leg_orders.h"

#include "base/log.h"
#include "base/text.h"
#include "engine/paper_adapter.h"
#include "marketdata/contract_master.h"
#include "marketdata/instrument_parsers.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <thread>

namespace velmora::engine {

namespace {

constexpr const char* SHIFT_IN_PROGRESS = "A shift is already in progress for this position.";
constexpr const char* EXIT_PENDING = "An exit is already in flight for this position — wait for it to settle.";
constexpr const char* NO_OPTION_IDENTITY =
    "This position does not carry an option identity, so it cannot be strike-shifted.";
constexpr const char* EXIT_NOT_PLACED = "The exit could not be placed — position unchanged.";
// The ten seconds are written into the text, while the wait itself reads roll_fill_wait_s, so a
// change to one has to be made in the other as well.
constexpr const char* EXIT_UNCONFIRMED =
    "The exit was not confirmed within 10 seconds — no re-entry was placed. Position unchanged if the exit did not "
    "go through.";
constexpr const char* EXIT_REJECTED = "The exit did not go through (rejected or cancelled) — position unchanged.";

// What is needed to find an option's contract again. Once option_identity has returned one, right
// is CE or PE, strike is above zero and expiry is set, which is why callers dereference expiry
// without testing it.
struct OptionIdentity {
  std::string underlying;
  std::string right;
  std::optional<marketdata::Date> expiry;
  double strike = 0.0;
};

// Reads the identity from the leg's raw record and gives nothing unless all four parts are usable,
// so a caller tests once and never works with a half-filled identity.
std::optional<OptionIdentity> option_identity(const Trade& t) {
  OptionIdentity id;
  id.underlying = json_text(t.raw.value("underlying", Json()));
  id.right = base::upper(json_text(t.raw.value("option_type", Json())));
  id.expiry = marketdata::parse_date(json_text(t.raw.value("expiry", Json())));
  id.strike = json_number(t.raw.value("strike", Json()), 0.0);
  // Written as !(strike > 0) rather than strike <= 0 so that a NaN is refused too, along with the
  // 0.0 that stands for a missing strike.
  if (id.underlying.empty() || (id.right != "CE" && id.right != "PE") || !id.expiry || !(id.strike > 0))
    return std::nullopt;
  return id;
}

// Turns a raw ladder into the ascending, duplicate-free list that the tie and step rules below
// depend on: {100, 0, 50, 100} becomes {50, 100}. An empty result is possible and is for the
// caller to handle.
std::vector<double> listed_strikes(const std::vector<double>& ladder) {
  std::vector<double> out;
  for (double s : ladder)
    if (s > 0) out.push_back(s);
  std::sort(out.begin(), out.end());
  // unique compares neighbours only, so the sort has to come first. The tolerance merges strikes
  // that differ by rounding alone, which would otherwise count as two steps.
  out.erase(std::unique(out.begin(), out.end(), [](double a, double b) { return std::fabs(a - b) < 1e-6; }), out.end());
  return out;
}

// The listed strike nearest `value`; the lower of two equally near ones.
double snap(const std::vector<double>& strikes, double value) {
  // front() needs a non-empty list, which resolve_shift_target checks before it calls here. A
  // later strike must be closer by more than 1e-9 to win: for 75 between 50 and 100 both gaps are
  // 25, so 50 stays.
  double best = strikes.front();
  for (double s : strikes)
    if (std::fabs(s - value) < std::fabs(best - value) - 1e-9) best = s;
  return best;
}

// These units measure a distance and still make sense on another strike. The match is exact, so
// any other spelling counts as an absolute level and is not carried as it stands.
bool relative_unit(const std::string& unit) { return unit == "points" || unit == "percent" || unit == "mtm"; }

std::string opposite(const std::string& direction) { return direction == "sell" ? "buy" : "sell"; }

// The exit outcome a movement waits for; `ended` when another exit of the leg or a square-off of
// its book came first.
enum class ExitWait { filled, partial, not_exited, timeout, ended };

// Has to list each reason that roll and flip hand to _exit_then_enter. With a reason left out,
// own_filled would stay at 0 and a completed exit would be taken for somebody else's, ending the
// movement without a re-entry.
bool movement_reason(const Json& reason) {
  const std::string r = json_text(reason);
  return r == "ROLL" || r == "FLIP_SIDE" || r == "FLIP_OPTION";
}

// The words for what squared a leg off, from its exit's reason code.
std::string squared_off_by(const std::string& why) {
  if (why.empty()) return "another exit";
  if (why == "KILL_SWITCH") return "the kill switch";
  if (why == "EXIT_ALL") return "Exit All";
  if (why == "AUTO_EXIT_TIME") return "the auto exit time";
  // rfind with position 0 can match only at the start, which makes this a prefix test. The code
  // stays in the text so the trader can see which rule it was.
  if (why.rfind("GLOBAL_", 0) == 0) return "a global rule (" + why + ")";
  if (why == "MANUAL_EXIT" || why == "HALF_EXIT" || why == "PARTIAL_EXIT" || why == "manual_terminal_exit")
    return "a manual exit";
  return "another exit (" + why + ")";
}

// The in-progress mark of a leg: taken with the test, dropped when the movement ends or a refusal
// stops it.
class MoveMark {
 public:
  // The insert is both test and claim under one lock, so two threads cannot both start moving a
  // leg. When it throws, the object was never constructed and its destructor does not run, so the
  // mark of the movement already under way survives.
  MoveMark(RuntimeEngine::Impl& d, const Trade& leg) : d_(d), id_(leg.id) {
    std::lock_guard g(d_.moving_mu);
    if (!d_.moving.insert(id_).second) throw EngineError(SHIFT_IN_PROGRESS);
    d_.moving_books[id_] = {leg.mode, leg.account_key};
  }
  // Runs on normal return and on exceptions alike. Clearing moves_ended together with the mark
  // keeps an end recorded for this movement from being found by the leg's next one.
  ~MoveMark() {
    std::lock_guard g(d_.moving_mu);
    d_.moving.erase(id_);
    d_.moving_books.erase(id_);
    d_.moves_ended.erase(id_);
  }
  // A copy would remove the mark when it died, while the movement that took it was still running.
  MoveMark(const MoveMark&) = delete;
  MoveMark& operator=(const MoveMark&) = delete;

 private:
  RuntimeEngine::Impl& d_;
  std::string id_;
};

}  // namespace

// ---- target strike ----

std::optional<double> RuntimeEngine::live_atm(const AccountRuntime& rt, const std::string& underlying,
                                              const std::vector<double>& strikes) {
  if (!rt.master || strikes.empty()) return std::nullopt;
  const marketdata::Contract* ref = rt.master->reference(underlying);
  if (!ref) return std::nullopt;
  if (rt.feed) {
    // One subscription per instrument and account for the engine's life: the feed counts
    // references, so subscribing on every look would never be undone.
    const std::string key = rt.account_key + "|" + ref->exchange + "|" + ref->token;
    bool first = false;
    {
      // The lock covers only the insert, which tells exactly one caller that it is first. The
      // subscribe call is made after the lock is released.
      std::lock_guard g(d_->atm_mu);
      first = d_->atm_subscriptions.insert(key).second;
    }
    if (first) rt.feed->subscribe({{ref->exchange, ref->token}});
  }
  const auto price = fresh_price(rt, *ref);
  if (!price) return std::nullopt;
  // The nearest strike to the reference price: with 100 and 150 listed and a price of 130 the gaps
  // are 30 and 20, so 150 wins. On an ascending list an exact tie stays with the lower strike.
  double best = strikes.front();
  for (double s : strikes)
    if (std::fabs(s - *price) < std::fabs(best - *price)) best = s;
  return best;
}

// Picks the landing strike from the first request that is set, in this order: explicit strike,
// premium to match, offset from the ATM strike, offset from the current strike, and last a number
// of steps along the ladder. Later ones are ignored, and a request that cannot be met throws
// instead of falling through to the next.
double RuntimeEngine::resolve_shift_target(const AccountRuntime& rt, const std::string& underlying,
                                           const std::optional<marketdata::Date>& expiry, const std::string& right,
                                           const std::vector<double>& ladder, double current,
                                           const std::string& direction, int steps, double target_strike,
                                           std::optional<double> strike_offset, std::optional<double> atm_offset,
                                           double target_premium) {
  const auto strikes = listed_strikes(ladder);
  // Comes before the explicit strike is looked at, so even that is refused on an empty ladder. The
  // front() calls further down rely on this check.
  if (strikes.empty()) throw EngineError("The option chain has no strikes to shift along.");
  // Returned as given, without snapping to the ladder. Callers must look up the contract and
  // refuse a strike that has none.
  if (target_strike > 0) return target_strike;
  if (target_premium > 0) {
    std::optional<double> best;
    double best_gap = 0.0;
    for (double s : strikes) {
      // Strikes without a contract or a fresh price are passed over, so the match is made among
      // priced strikes only. Without a contract master none qualifies and the search ends in the
      // error below.
      const marketdata::Contract* c = rt.master ? rt.master->contract(underlying, expiry, s, right) : nullptr;
      if (!c) continue;
      const auto p = fresh_price(rt, *c);
      if (!p) continue;
      // With premiums of 120 and 95 on two strikes and 100 wanted, the gaps are 20 and 5, so the
      // second strike is chosen.
      const double gap = std::fabs(*p - target_premium);
      if (!best || gap < best_gap - 1e-9) best = s, best_gap = gap;  // ascending: a tie keeps the lower
    }
    if (!best)
      throw EngineError("No " + right + " strike on this chain has a live premium to match " +
                        general_number(target_premium) + ".");
    return *best;
  }
  if (atm_offset) {
    const auto atm = live_atm(rt, underlying, strikes);
    if (!atm) throw EngineError("There is no live ATM strike yet — cannot shift from ATM.");
    // The sum need not be a listed strike. From an ATM of 24000 with an offset of 70 on a ladder
    // of 50s, 24070 lies 20 from 24050 and 30 from 24100, so 24050 is used.
    return snap(strikes, *atm + *atm_offset);
  }
  if (strike_offset) return snap(strikes, current + *strike_offset);
  // Zero and negative steps become 1 and large ones stop at MAX_ROLL_STEPS. The sign never comes
  // from steps; the direction word alone decides it.
  const int n = std::min(std::max(steps, 1), MAX_ROLL_STEPS);
  // Anything other than "up", the empty string included, means down. preview_shift_target passes
  // an empty direction and so relies on this.
  const bool up = base::lower(base::trim(direction)) == "up";
  // Starts from the listed strike nearest the current one, so a leg whose own strike is not in the
  // ladder can still be stepped.
  std::size_t at = 0;
  for (std::size_t i = 1; i < strikes.size(); ++i)
    if (std::fabs(strikes[i] - current) < std::fabs(strikes[at] - current) - 1e-9) at = i;
  // Signed arithmetic, because one step down from index 0 would wrap around in size_t. On {100,
  // 150, 200} from 150, two steps up give index 3, which is past the end and refused rather than
  // cut back to 200.
  const auto to = static_cast<std::ptrdiff_t>(at) + (up ? n : -n);
  if (to < 0 || to >= static_cast<std::ptrdiff_t>(strikes.size()))
    throw EngineError("The chain has no strike " + std::to_string(n) + " step(s) " +
                      (direction.empty() ? std::string("down") : direction) + " from " + general_number(current) + ".");
  return strikes[static_cast<std::size_t>(to)];
}

// ---- the movement ----

RuntimeControls RuntimeEngine::_carry_forward_controls(const Trade& leg) const {
  // Starts from a full copy, so every control not touched below goes to the new leg unchanged.
  RuntimeControls c = leg.controls();
  // Cleared so that the new leg does not start out with values set on the old one.
  c.t2c_now_at.clear();
  c.t2c_now_price = 0.0;
  // The controls stored as original_controls serve as a fallback when the current level has since
  // become an absolute one.
  const RuntimeControls first = RuntimeControls::from_dict(leg.raw.value("original_controls", Json()));
  // Absolute and underlying levels belong to the old strike: only relative ones move across.
  auto carry = [](double& amount, std::string& unit, double first_amount, const std::string& first_unit) {
    // Three cases: a stop of 30 points stays; one held in an absolute unit goes back to an
    // original of, say, 20 percent; with no relative original the amount becomes 0 and is not
    // carried. Stop and target are decided separately.
    if (amount > 0 && relative_unit(unit)) return;
    if (first_amount > 0 && relative_unit(first_unit)) {
      amount = first_amount;
      unit = first_unit;
    } else {
      amount = 0.0;
    }
  };
  carry(c.sl, c.sl_unit, first.sl, first.sl_unit);
  carry(c.target, c.target_unit, first.target, first.target_unit);
  return c;
}

namespace {

// A leg of a bulk shift whose exit waits for the trader's word.
std::string shift_held_line(const std::string& doubtful_order) {
  return "Held for your word, no exit sent: an earlier order of this position was recorded as not placed and may "
         "still reach the broker" +
         (doubtful_order.empty() ? std::string() : " (" + doubtful_order + ")") +
         ". Look in the broker's order book, then shift this position on its own to be asked.";
}

// The defaults describe a plain market order, which original_entry falls back to when the stored
// entry lacks the prices its type needs.
struct EntryShape {
  std::string type = "MARKET";
  double price = 0.0;
  double trigger = 0.0;
};

// The leg's first entry as it was asked for, so a resting entry is re-placed as one.
EntryShape original_entry(const Trade& leg, const std::vector<TradeOrder>& orders) {
  EntryShape market;
  const TradeOrder* first = nullptr;
  for (const auto& o : orders)  // the ledger lists them by placement time
    if (o.purpose == "entry") {
      first = &o;
      break;
    }
  if (!first) return market;
  // The order's own record is asked first and the leg's only when that is empty. An unknown or
  // missing type ends as a market entry.
  std::string requested = json_text(first->raw.value("requested_order_type", Json()));
  if (requested.empty()) requested = json_text(leg.raw.value("requested_order_type", Json()));
  requested = base::upper(base::trim(requested));
  if (requested == "UNDERLYING") {
    // The level is taken from the first of three places that holds a positive number. With no
    // underlying_trigger and a trigger_price of 24000, the result carries 24000 as both price and
    // trigger.
    double level = json_number(first->raw.value("underlying_trigger", Json()), 0.0);
    if (!(level > 0)) level = first->trigger_price;
    if (!(level > 0)) level = first->price;
    if (level > 0) return {"UNDERLYING", level, level};
    return market;
  }
  if (requested == "LIMIT") return first->price > 0 ? EntryShape{"LIMIT", first->price, 0.0} : market;
  // Only the trigger is required here; the price is passed on as stored, even when it is zero.
  if (requested == "SL" || requested == "SL-M")
    return first->trigger_price > 0 ? EntryShape{requested, first->price, first->trigger_price} : market;
  return market;
}

}  // namespace

// The common path of roll and flip. Callers hold a MoveMark for the leg throughout and have
// already resolved the target, so refusals that can be foreseen come before the exit. Each return
// goes through result and each exception through finish, so rollState is taken off the leg on all
// of them.
RollResult RuntimeEngine::_exit_then_enter(const Trade& leg, AccountRuntime& rt, const marketdata::Contract& target,
                                           const std::string& direction, const std::string& reason,
                                           const std::string& source, const std::string& client_order_id,
                                           const Json& extra, double from_strike, double target_strike,
                                           double limit_price, const std::string& done_stage,
                                           const std::string& success_message, bool confirmed) {
  // Fixed at the start, since progress is measured against it: with 150 to move and 75 still open,
  // 75 have gone out.
  const std::int64_t to_move = leg.open_quantity;
  // Kept for the whole movement: finish extends a copy into lastRoll, and startedAt later decides
  // whether an auto exit fired during the movement.
  Json state = Json::object();
  state["status"] = "exiting";
  state["fromStrike"] = from_strike;
  state["targetStrike"] = target_strike;
  state["targetSymbol"] = target.trading_symbol;
  state["startedAt"] = d_->now_text();
  // Only the movement's own fields are written, on a fresh read: levels and marks other threads
  // set meanwhile stay.
  ledger.update_trade(LedgerWriteKey{}, leg.id, [&](Trade& t) { t.raw["rollState"] = state; });
  emit("roll_exit_pending", leg.id);

  // Clears rollState and writes lastRoll in one update, so no reader finds the leg with neither. A
  // failed save is logged and not thrown, because the orders are already out and the caller still
  // needs the real outcome.
  auto finish = [&](const std::string& outcome) {
    Json last = state;
    last["outcome"] = outcome;
    last["endedAt"] = d_->now_text();
    try {
      ledger.update_trade(LedgerWriteKey{}, leg.id, [&](Trade& t) {
        t.raw.erase("rollState");
        t.raw["lastRoll"] = last;
      });
    } catch (const std::exception& e) {
      VL_ERROR_TRACE("engine", e.what(), "shift of {}: its outcome {} could not be saved", short8(leg.id), outcome);
    }
    emit("roll_done", leg.id);
  };
  // Calling this ends the movement on record, not just in memory, so it may be called only at the
  // point of return.
  auto result = [&](bool ok, const std::string& stage, std::string message, std::optional<double> to = std::nullopt,
                    std::optional<Trade> trade = std::nullopt) {
    finish(stage);
    RollResult r;
    r.ok = ok;
    r.stage = stage;
    r.message = std::move(message);
    r.to_strike = to;
    r.trade = std::move(trade);
    return r;
  };

  // The times are compared as text, which is right only while now_text and firedAt share one
  // format that sorts by time. The date test keeps a firing from an earlier day out.
  auto auto_exit_fired_since = [&](const std::string& started) {
    const AppSettings doc = settings();
    return json_text(doc.auto_exit_state.value("firedDate", Json())) == d_->today() &&
           json_text(doc.auto_exit_state.value("firedAt", Json())) >= started;
  };
  // Ended by another exit of the leg or a square-off of its book: nothing more goes out for it.
  auto squared_off = [&](const std::string& why) {
    // The kill switch is asked about again whatever reason was given, so its wording wins when it
    // is active together with another cause.
    if (why == "KILL_SWITCH" || kill_switch_active())
      return result(false, "kill_switch",
                    leg.symbol + " was squared off by the kill switch while it was being moved, so no " +
                        target.trading_symbol + " re-entry was placed. This leg is now FLAT.",
                    target_strike);
    return result(false, "squared_off",
                  leg.symbol + " was squared off by " + squared_off_by(why) + " while it was being moved, so no " +
                      target.trading_symbol + " re-entry was placed.",
                  target_strike);
  };
  // Looked at before any order is sent: a square-off may have come between taking the mark and
  // this point.
  if (const auto why = d_->movement_ended(leg.id)) return squared_off(*why);

  // Must be taken before exit is called. It is the only thing that separates exits already on the
  // leg from those this movement places.
  std::set<std::string> earlier_exits;
  for (const auto& o : d_->stored_orders(leg.id))
    if (o.purpose != "entry") earlier_exits.insert(o.id);
  // What the movement's own exit orders filled: only that lets it enter again.
  auto own_filled = [&] {
    std::int64_t n = 0;
    // An order counts only if it is new since the snapshot and carries a movement reason. A kill
    // switch exit placed during the wait is new too, but its reason keeps it out.
    for (const auto& o : d_->stored_orders(leg.id))
      if (o.purpose != "entry" && !earlier_exits.count(o.id) && movement_reason(o.raw.value("reason", Json())))
        n += o.filled_qty;
    return n;
  };
  ExitResult exited;
  try {
    exited = exit(leg.id, std::nullopt, reason, std::nullopt, confirmed);
  } catch (...) {
    finish("exit_not_placed");
    throw;
  }
  // A chunked exit whose later part was refused still moved the position: it is waited for like
  // any other, never reported as unchanged.
  bool part_went = false;
  // Looks for a new exit order that was not rejected. If there is one, the failed call is treated
  // as a running exit and goes on to the wait below.
  if (!exited.ok && !exited.already_terminal)
    for (const auto& o : d_->stored_orders(leg.id))
      part_went |= o.purpose != "entry" && !earlier_exits.count(o.id) && o.status != "rejected";
  if (exited.needs_confirmation) {
    // Nothing went out: the exit, and so the whole movement, waits for the trader's word.
    RollResult held = result(false, "exit_not_placed", exited.message, std::nullopt, exited.trade);
    held.needs_confirmation = true;
    held.doubtful_order = exited.doubtful_order;
    return held;
  }
  if (exited.already_terminal || (!exited.ok && !part_went)) {
    // A parked stop or target that filled before the exit could go closed the leg: settled here.
    if (exited.already_terminal) d_->settle_parked_fill(leg.id);
    return result(false, "exit_not_placed", exited.message.empty() ? EXIT_NOT_PLACED : exited.message);
  }

  std::int64_t moved = 0;
  try {
    // A lambda called on the spot, so the loop can leave from several places with an outcome and
    // the quantity that went out.
    const auto [outcome, qty] = [&]() -> std::pair<ExitWait, std::int64_t> {
      // The steady clock keeps the wait at its length when the system time is changed.
      const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(d_->roll_fill_wait_s);
      const auto poll = std::chrono::duration<double>(d_->roll_poll_s);
      // Closed: by the movement's own exit, or by another one (a square-off that cancelled it).
      auto closed = [&](std::int64_t out) -> std::pair<ExitWait, std::int64_t> {
        // The order of the tests matters. With 150 to move, 150 filled by own exits is filled; 75
        // by own exits and 75 by a square-off also closes the leg, but gives ended, so no position
        // is opened against the square-off.
        if (own_filled() >= to_move) return {ExitWait::filled, out};
        if (out >= to_move) return {ExitWait::ended, out};
        return {out > 0 ? ExitWait::partial : ExitWait::not_exited, out};
      };
      while (true) {
        // Tested first in every round, so a square-off stops the wait within about one poll. The
        // quantity is not used for this outcome.
        if (d_->movement_ended(leg.id)) return {ExitWait::ended, 0};
        std::optional<Trade> now = d_->stored_leg(leg.id);
        if (now) now = _refresh_trade_orders(*now);
        if (!now) return {ExitWait::not_exited, 0};
        // Kept at zero or above, since a leg that grew meanwhile would give a negative count.
        const std::int64_t out = std::max<std::int64_t>(0, to_move - now->open_quantity);
        if (now->status == "closed" || now->open_quantity <= 0) return closed(out);
        // One without a broker id may still have reached the broker: it is still waited for.
        const OrdersView orders = d_->stored_orders(leg.id);
        // Any working order that is not an entry keeps the wait going, not only those of this
        // movement, because each of them can still change the open quantity.
        const bool working =
            std::ranges::any_of(orders.list(), [](const TradeOrder& o) { return o.purpose != "entry" && order_works(o); });
        if (!working) {
          // Another reader (a follow-up, the pass) may have stored the exit's last report after the
          // position above was read: what moved is judged on the orders just read, not on it.
          std::int64_t done = out;
          if (const auto fresh = d_->recompute(leg.id)) {
            done = std::max<std::int64_t>(0, to_move - fresh->open_quantity);
            if (fresh->status == "closed" || fresh->open_quantity <= 0) return closed(done);
          }
          return {done > 0 ? ExitWait::partial : ExitWait::not_exited, done};
        }
        // Tested last, so a fill that arrives right at the limit is still seen. Nothing is
        // cancelled here: the exit may fill later, and therefore no re-entry may follow a timeout.
        if (std::chrono::steady_clock::now() >= until) return {ExitWait::timeout, out};
        std::this_thread::sleep_for(poll);
      }
    }();
    moved = qty;
    // Only filled goes on to the entry. The other outcomes return, because entering while part of
    // the old leg may be open would leave both positions on.
    switch (outcome) {
      case ExitWait::timeout:
        return result(false, "exit_unconfirmed", EXIT_UNCONFIRMED);
      case ExitWait::not_exited:
        return result(false, "exit_rejected", EXIT_REJECTED);
      case ExitWait::partial:
        return result(false, "exit_partial",
                      "Only " + std::to_string(moved) + " of " + std::to_string(to_move) +
                          " exited — no re-entry placed; the remainder stays open.");
      case ExitWait::ended:
        return squared_off(d_->movement_ended(leg.id).value_or(""));
      case ExitWait::filled:
        break;
    }

    EntryIntent intent;
    intent.contract = target;
    intent.direction = direction;
    // Counted in the target's lots, by whole division: 150 moved at a lot size of 75 gives 2 lots.
    // The inner floor of 1 prevents division by zero, and a result below one lot is raised to one.
    intent.lots = std::max<std::int64_t>(1, moved / std::max<std::int64_t>(1, target.lot_size));
    // A limit given by the caller replaces the shape of the original entry. Both flips pass 0.0
    // and so always take the original shape.
    if (limit_price > 0) {
      intent.order_type = "LIMIT";
      intent.price = limit_price;
    } else {
      const EntryShape shape = original_entry(leg, d_->stored_orders(leg.id));
      intent.order_type = shape.type;
      intent.price = shape.price;
      intent.trigger_price = shape.trigger;
    }
    intent.product_type = leg.product_type;
    intent.controls = _carry_forward_controls(leg);
    intent.source = source;
    intent.user_order_id = client_order_id;
    intent.raw = extra.is_object() ? extra : Json::object();
    intent.settle_wait_s = FLIP_SETTLE_S;

    const std::string exited_text = "Exited " + std::to_string(moved) + " " + leg.symbol;
    // Everything is asked again here because the wait may have taken seconds. These are the last
    // gates before the new order goes out, so a new reason to stay flat belongs before
    // _place_for_account.
    if (kill_switch_active())
      return result(false, "kill_switch",
                    exited_text + ", but the kill switch was activated before the " + target.trading_symbol +
                        " re-entry, so none was placed. This leg is now FLAT.",
                    target_strike);
    if (!tracking.load())
      return result(false, "stopped",
                    exited_text + ", but tracking stopped before the " + target.trading_symbol +
                        " re-entry, so none was placed. This leg is now FLAT.",
                    target_strike);
    if (const auto why = d_->movement_ended(leg.id)) return squared_off(*why);
    if (auto_exit_fired_since(json_text(state.value("startedAt", Json())))) return squared_off("AUTO_EXIT_TIME");
    const PlaceResult placed = _place_for_account(rt.account_key, leg.mode, intent);
    // A missing trade and a rejected one are handled alike, but the reason comes from the trade
    // when there is one. The old leg is already closed by now, hence the FLAT in the message.
    if (!placed.trade || placed.trade->status == "rejected") {
      const std::string why = placed.trade ? placed.trade->last_status_error : placed.message;
      return result(false, "reentry_rejected",
                    exited_text + ", but the " + target.trading_symbol + " re-entry was rejected: " + why +
                        " This leg is now FLAT.",
                    target_strike, placed.trade);
    }
    return result(true, done_stage,
                  success_message.empty() ? "Rolled " + leg.symbol + " → " + general_number(target_strike) + "."
                                          : success_message,
                  target_strike, placed.trade);
  } catch (...) {
    // Covers the wait and the entry. The exception is passed on after the leg's state is tidied,
    // and submit_movement or shift_one turns it into text.
    finish("error");
    throw;
  }
}

// ---- shift ----

RollResult RuntimeEngine::roll(const std::string& trade_id, const std::string& direction, int steps,
                               double target_strike, std::optional<std::vector<double>> ladder, double limit_price,
                               std::optional<double> strike_offset, std::optional<double> atm_offset,
                               double target_premium, bool confirmed) {
  // All checks in this method run before the exit is sent, so each error thrown here leaves the
  // position as it was.
  d_->assert_kill_switch_open();
  auto stored = d_->stored_leg(trade_id);
  if (!stored) throw EngineError(POSITION_NOT_FOUND);
  auto leg = _refresh_trade_orders(*stored);
  if (!leg || !leg->is_open()) throw EngineError("This position is not open, so there is nothing to shift.");
  // Held until the method returns, so it spans exit, wait and entry. It is taken before the
  // pending-exit test so that no second movement can slip in between the two.
  MoveMark mark(*d_, *leg);
  if (_has_pending_exit(*leg)) throw EngineError(EXIT_PENDING);
  auto rt = d_->account(leg->account_key);
  if (!rt) throw EngineError(SESSION_NOT_READY);
  const auto id = option_identity(*leg);
  if (!id) throw EngineError(NO_OPTION_IDENTITY);
  std::vector<double> strikes;
  // A ladder from the caller goes before the master's. With neither, strikes stays empty and
  // resolve_shift_target refuses.
  if (ladder && !ladder->empty())
    strikes = *ladder;
  else if (rt->master)
    strikes = rt->master->ladder(id->underlying, *id->expiry);
  const double to = resolve_shift_target(*rt, id->underlying, id->expiry, id->right, strikes, id->strike, direction,
                                         steps, target_strike, strike_offset, atm_offset, target_premium);
  const marketdata::Contract* c =
      rt->master ? rt->master->contract(id->underlying, id->expiry, to, id->right) : nullptr;
  if (!c)
    throw EngineError("No " + id->right + " contract is available at strike " + general_number(to) + " for " +
                      id->underlying + ".");
  // Copied, so that the long wait ahead does not hang on a pointer into the contract master.
  const marketdata::Contract target = *c;
  // Asked for before the exit: a target without a price would otherwise be found out only when the
  // old leg is already gone.
  if (!price_for_new_position(*rt, target, SUBSCRIBE_SETTLE_S))
    throw EngineError("No live price for " + target.trading_symbol + " yet — cannot shift onto it.");
  Json extra = Json::object();
  extra["purpose"] = "roll";
  extra["rollFor"] = trade_id;
  extra["rolledFromStrike"] = id->strike;
  return _exit_then_enter(*leg, *rt, target, leg->direction, "ROLL", app_type + "_roll", "roll-" + short8(trade_id),
                          extra, id->strike, to, limit_price, "rolled",
                          "Rolled " + leg->symbol + " → " + general_number(to) + ".", confirmed);
}

// ---- flip ----

RollResult RuntimeEngine::flip(const std::string& trade_id, const std::string& what, double target_strike,
                               bool confirmed) {
  const std::string kind = base::lower(base::trim(what));
  if (kind != "option" && kind != "side") throw EngineError("A flip is either CE/PE or Buy/Sell.");
  d_->assert_kill_switch_open();
  auto stored = d_->stored_leg(trade_id);
  if (!stored) throw EngineError(POSITION_NOT_FOUND);
  auto leg = _refresh_trade_orders(*stored);
  if (!leg || !leg->is_open()) throw EngineError("This position is not open, so there is nothing to flip.");
  MoveMark mark(*d_, *leg);
  if (_has_pending_exit(*leg)) throw EngineError(EXIT_PENDING);
  auto rt = d_->account(leg->account_key);
  if (!rt) throw EngineError(SESSION_NOT_READY);
  // May be 0.0 here, as a change of side needs no option identity. It then serves only as the
  // strike on record.
  const double strike = json_number(leg->raw.value("strike", Json()), 0.0);

  if (kind == "side") {
    // The side flip re-enters the very same contract, so from and target strike are equal and only
    // the direction turns.
    const auto c = d_->contract_of(*rt, *leg);
    if (!c) throw EngineError("This position's contract could not be resolved, so it cannot be flipped.");
    const std::string to_side = opposite(leg->direction);
    Json extra = Json::object();
    extra["purpose"] = "flip-side";
    extra["flipFor"] = trade_id;
    return _exit_then_enter(*leg, *rt, *c, to_side, "FLIP_SIDE", app_type + "_flip_side",
                            "flip-side-" + short8(trade_id), extra, strike, strike, 0.0, "flipped",
                            "Flipped " + leg->symbol + " to " + base::upper(to_side) + ".", confirmed);
  }

  const auto id = option_identity(*leg);
  if (!id) throw EngineError("This position is not an option, so CE/PE cannot be flipped.");
  const std::string right = id->right == "CE" ? "PE" : "CE";
  // Without a target strike the leg keeps its own. Neither is snapped: a strike with no contract
  // on the other right is refused below.
  const double at = target_strike > 0 ? target_strike : id->strike;
  const marketdata::Contract* c = rt->master ? rt->master->contract(id->underlying, id->expiry, at, right) : nullptr;
  if (!c)
    throw EngineError("No " + right + " contract is available at strike " + general_number(at) + " for " +
                      id->underlying + ".");
  const marketdata::Contract target = *c;
  // Its first price arrives while the exit is worked; the re-entry waits FLIP_SETTLE_S for it.
  if (rt->feed) rt->feed->subscribe({{target.exchange, target.token}});
  Json extra = Json::object();
  extra["purpose"] = "flip-option";
  extra["flipFor"] = trade_id;
  // The strike labels go along only when they hold text, so the new leg gets no empty or null
  // keys.
  for (const char* key : {"strikeLabelMode", "strikeLabel"})
    if (auto it = leg->raw.find(key); it != leg->raw.end() && !it->is_null() && !json_text(*it).empty())
      extra[key] = *it;
  return _exit_then_enter(*leg, *rt, target, leg->direction, "FLIP_OPTION", app_type + "_flip_option",
                          "flip-option-" + short8(trade_id), extra, id->strike, at, 0.0, "flipped",
                          "Flipped " + leg->symbol + " → " + target.trading_symbol + ".", confirmed);
}

// Runs a movement on the shift workers, as its exit wait blocks. done gets either a result or an
// error text, on the worker; when the post is refused it is called at once on the caller's thread.
// A movement that ended badly but in a named stage still arrives as a result with ok false.
void RuntimeEngine::submit_movement(std::function<RollResult()> movement, MovementDone done) {
  // done is copied and not moved, since the refused case below still needs it.
  const bool posted = d_->shifts->post([movement = std::move(movement), done] {
    std::optional<RollResult> result;
    std::string error;
    try {
      result = movement();
    } catch (const std::exception& e) {
      VL_WARN("engine", "shift or flip refused: {}", e.what());
      error = friendly_error(e);
    } catch (...) {
      error = "Order rejected.";
    }
    if (done) done(std::move(result), error);
  });
  if (!posted && done) done(std::nullopt, "The engine is shutting down.");
}

// ---- bulk shift ----

Json RuntimeEngine::bulk_roll(const std::string& book, const std::string& side, const std::string& direction,
                              int steps) {
  const std::string want = base::upper(base::trim(side));
  std::vector<Trade> legs;
  // ALL also takes legs without an option type. roll refuses those, and they appear in the results
  // as errors instead of being left out silently.
  for (auto& t : d_->open_legs(book))
    if (want == "ALL" || base::upper(json_text(t.raw.value("option_type", Json()))) == want)
      legs.push_back(std::move(t));

  // Turns every standard exception into a record, so one refused leg does not stop the legs after
  // it.
  auto shift_one = [this, &direction, steps](const Trade& t) {
    Json rec = Json::object();
    rec["tradeId"] = t.id;
    rec["symbol"] = t.symbol;
    try {
      // roll reads the leg anew by its id, so one that closed since the list was made is refused
      // there and not shifted on old data.
      const RollResult r = roll(t.id, direction, steps);
      rec["ok"] = r.ok;
      rec["stage"] = r.stage;
      // Many legs at once ask no question: a held leg is named, to be shifted on its own once its
      // earlier order is looked for.
      rec["message"] = r.needs_confirmation ? shift_held_line(r.doubtful_order) : r.message;
      rec["toStrike"] = r.to_strike ? Json(*r.to_strike) : Json(nullptr);
    } catch (const std::exception& e) {
      rec["ok"] = false;
      rec["stage"] = "error";
      rec["message"] = friendly_error(e);
    }
    return rec;
  };

  // One account's legs one after another; different accounts side by side.
  std::map<std::string, std::vector<std::size_t>> per_account;
  for (std::size_t i = 0; i < legs.size(); ++i) per_account[legs[i].account_key].push_back(i);
  // One slot per leg, filled by index, so the results keep the order of the legs whichever account
  // finishes first.
  std::vector<Json> records(legs.size());
  std::vector<std::pair<std::vector<std::size_t>, std::future<std::vector<Json>>>> tasks;
  for (auto& [key, idx] : per_account) {
    auto run = [&legs, idx, shift_one] {
      std::vector<Json> out;
      for (auto i : idx) out.push_back(shift_one(legs[i]));
      return out;
    };
    // A worker that queued tasks to its own pool and waited for them could block for good once all
    // workers did the same, so it runs them itself. A single account gains nothing from a task.
    if (d_->shifts->on_worker() || per_account.size() == 1) {
      auto out = run();
      // Entry k belongs to leg idx[k]: for an account with legs 0 and 2, the second record goes to
      // slot 2.
      for (std::size_t k = 0; k < idx.size(); ++k) records[idx[k]] = std::move(out[k]);
    } else {
      tasks.emplace_back(idx, d_->shifts->submit(run));
    }
  }
  for (auto& [idx, fut] : tasks) {
    try {
      // Waits for the account and rethrows what its task threw. Such a failure gives no single
      // records, so each leg of that account is marked with the same error.
      auto out = fut.get();
      for (std::size_t k = 0; k < idx.size(); ++k) records[idx[k]] = std::move(out[k]);
    } catch (const std::exception& e) {
      for (auto i : idx) {
        Json rec = Json::object();
        rec["tradeId"] = legs[i].id;
        rec["symbol"] = legs[i].symbol;
        rec["ok"] = false;
        rec["stage"] = "error";
        rec["message"] = friendly_error(e);
        records[i] = std::move(rec);
      }
    }
  }
  Json out = Json::object();
  out["requested"] = static_cast<int>(legs.size());
  out["results"] = Json::array();
  for (auto& r : records) out["results"].push_back(std::move(r));
  return out;
}

// ---- read-only helpers ----

Json RuntimeEngine::preview_shift_target(const std::string& trade_id, std::optional<double> strike_offset,
                                         std::optional<double> atm_offset, double target_premium,
                                         double target_strike) {
  // Uses the stored leg without a refresh and takes no mark, so it can be asked while a movement
  // runs.
  auto leg = d_->stored_leg(trade_id);
  if (!leg) throw EngineError(POSITION_NOT_FOUND);
  auto rt = d_->account(leg->account_key);
  if (!rt) throw EngineError(SESSION_NOT_READY);
  const auto id = option_identity(*leg);
  if (!id) throw EngineError(NO_OPTION_IDENTITY);
  const auto strikes = rt->master ? rt->master->ladder(id->underlying, *id->expiry) : std::vector<double>{};
  // The empty direction and the single step mean that, with no target, premium or offset given,
  // the answer is the next strike down.
  const double to = resolve_shift_target(*rt, id->underlying, id->expiry, id->right, strikes, id->strike, "", 1,
                                         target_strike, strike_offset, atm_offset, target_premium);
  // The same lookup as in roll, so a strike without a contract is refused in the preview too.
  const marketdata::Contract* c =
      rt->master ? rt->master->contract(id->underlying, id->expiry, to, id->right) : nullptr;
  if (!c)
    throw EngineError("No " + id->right + " contract is available at strike " + general_number(to) + " for " +
                      id->underlying + ".");
  // A missing ATM strike does not fail the preview; it is reported as 0.0.
  const auto atm = live_atm(*rt, id->underlying, listed_strikes(strikes));
  Json out = Json::object();
  out["current_strike"] = id->strike;
  out["target_strike"] = to;
  out["target_symbol"] = c->trading_symbol;
  out["atm_strike"] = atm.value_or(0.0);
  out["option_type"] = id->right;
  out["underlying"] = id->underlying;
  // A tolerance and not equality, since both strikes are floating-point numbers.
  out["already_there"] = std::fabs(to - id->strike) <= 0.0001;
  return out;
}

Json RuntimeEngine::list_open_legs(const std::string& book) {
  // Read every second on the GUI thread: the legs in one read, their fills in one more.
  const auto legs = d_->open_legs(book);
  std::vector<std::string> ids;
  ids.reserve(legs.size());
  for (const auto& t : legs) ids.push_back(t.id);
  const auto fills = ledger.entry_fill_ids(ids);
  Json out = Json::array();
  for (const auto& t : legs) {
    // A leg without an entry fill is still listed, with an empty broker_order_id.
    const auto fill = fills.find(t.id);
    const std::string first_fill = fill == fills.end() ? std::string() : fill->second;
    Json r = Json::object();
    r["trade_id"] = t.id;
    r["account_key"] = t.account_key;
    r["client_id"] = t.client_id;
    r["broker_order_id"] = first_fill;
    r["symbol"] = t.symbol;
    r["underlying"] = base::upper(json_text(t.raw.value("underlying", Json())));
    r["direction"] = t.direction;
    r["option_type"] = base::upper(json_text(t.raw.value("option_type", Json())));
    r["strike"] = json_number(t.raw.value("strike", Json()), 0.0);
    r["expiry"] = json_text(t.raw.value("expiry", Json()));
    r["quantity"] = t.open_quantity;
    // Null marks a leg that has no entry price yet, which a 0 would hide.
    r["entry_price"] = t.entry_price ? Json(*t.entry_price) : Json(nullptr);
    r["mode"] = t.mode;
    r["opened_at"] = t.opened_at;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace velmora::engine
