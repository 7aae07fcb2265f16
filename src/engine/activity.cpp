/*
 * Turns an engine event and the leg it happened to into the sentence shown for it, and some events
 * also into a titled notice. describe is the centre: it reads the leg's fields and the notes that
 * other code left in leg->raw, so those must be on the leg before the event is described.
 * notice_for reuses the sentence of describe and adds a title and a level. Fills, broker
 * connections and limited exits have their own sentence builders. Nothing is stored here.
 */
#include "engine/activity.h"

#include "brokers/registry.h"
#include "engine/ledger_commits.h"
#include "engine/model.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

namespace velmora::engine {

// Opens with a blank because it is joined straight onto a finished sentence.
const char* const UNCONFIRMED_ADVICE =
    " If it stays unconfirmed, check the broker's order book, then record a manual exit or mark the order not placed.";

// Gives the end of a sentence without its subject; describe puts the leg's name and "was" before
// it. A missing note still gives a full sentence, with "a sold leg of this account" and "has no
// answer from the broker yet" in the open places. The extra words appear only for an exit that was
// refused or not sent.
std::string hedge_kept_words(const Trade& leg) {
  const Json h = leg.raw.value(HEDGE_KEPT_KEY, Json());
  const std::string sold = h.is_object() ? json_text(h.value("soldSymbol", Json())) : std::string();
  const std::string why = h.is_object() ? json_text(h.value("why", Json())) : std::string();
  const std::string words = h.is_object() ? json_text(h.value("words", Json())) : std::string();
  const std::string said = words.empty() ? std::string() : " (" + words + ")";
  const std::string of = sold.empty() ? std::string("a sold leg of this account") : "the sold leg " + sold;
  const std::string exit = why == "refused"    ? "the broker refused" + said
                           : why == "not_sent" ? "did not go out" + said
                           : why == "asked"    ? "waits for your word"
                                               : "has no answer from the broker yet";
  return "kept open as the hedge of " + of + ", whose exit " + exit +
         ". It goes once the sold leg is out; exit it yourself if it should go now.";
}

// The gate for events about a leg: describe drops a name that is not listed here even if it has a
// branch for it. A new event therefore needs an entry here, a larger array size and a branch in
// describe, and a title in notice_title if it should also be a notice.
const std::array<std::string_view, 32> LOGGED_ACTIONS = {"entry_ack",
                                                         "entry_rejected",
                                                         "underlying_triggered",
                                                         "underlying_rejected",
                                                         "exit_ack",
                                                         "risk_exit",
                                                         "risk_exit_refused",
                                                         "risk_exit_stopped",
                                                         "exit_worked",
                                                         "exit_refused",
                                                         "exit_cancelled",
                                                         "surplus_exit",
                                                         "hedge_kept",
                                                         "order_unconfirmed",
                                                         "auto_exit_failed",
                                                         "order_not_placed",
                                                         "order_found",
                                                         "late_order_found",
                                                         "position_differs",
                                                         "exit_limited",
                                                         "terminal_exit",
                                                         "global_risk_exit",
                                                         "terminal_order_placed",
                                                         "terminal_order_modified",
                                                         "terminal_order_rejected",
                                                         "terminal_order_cancelled_at_broker",
                                                         "cancelled",
                                                         "roll_done",
                                                         "risk_stop_trailed",
                                                         "risk_level_update",
                                                         "auto_exit",
                                                         "kill_switch"};
// A refused risk exit is tried again a few times: one line a minute is enough.
const std::array<std::string_view, 4> COALESCED_ACTIONS = {"risk_stop_trailed", "terminal_order_modified",
                                                           "risk_exit_refused", "exit_worked"};

namespace {

constexpr std::string_view SIREN = "\xF0\x9F\x9A\xA8 ";            // U+1F6A8 and a blank
constexpr std::string_view WARNING = "\xE2\x9A\xA0\xEF\xB8\x8F ";  // U+26A0 U+FE0F and a blank
constexpr std::string_view EM_DASH = "\xE2\x80\x94";

// A broker's own text may already end its sentence.
std::string ended(std::string text) {
  // Empty text would come back as a lone full stop, so callers pass only text they know is not
  // empty.
  const char last = text.empty() ? '\0' : text.back();
  if (last != '.' && last != '!' && last != '?') text += '.';
  return text;
}

bool in(std::string_view e, const auto& set) { return std::find(set.begin(), set.end(), e) != set.end(); }

std::string amount_of(const std::optional<double>& v) { return v ? format_amount(*v) : "--"; }

// Numbers lose a needless fraction, so a strike stored as 25000.0 reads 25000. Other values go
// through json_text.
std::string number_of(const Json& v) {
  if (v.is_number()) return format_general(v.get<double>());
  return json_text(v);
}

// Takes off blanks only, not tabs or line ends. leg_name needs it because an empty underlying
// leaves a blank in front of the strike.
std::string trim(std::string s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

bool is_logged_action(std::string_view event) { return in(event, LOGGED_ACTIONS); }

// Two decimals with a comma every three digits: 1234567.891 gives 1,234,567.89. A value that is
// not finite reads as two dashes, the same as a missing one in amount_of.
std::string format_amount(double v) {
  if (!std::isfinite(v)) return "--";
  // The digits are taken without the sign, which goes back on at the end. Otherwise the minus
  // would count as a digit and -123456 would get a comma right after it.
  std::string s = fmt::format("{:.2f}", std::fabs(v));
  const auto dot = s.find('.');
  std::string intpart = s.substr(0, dot), grouped;
  for (std::size_t i = 0; i < intpart.size(); ++i) {
    if (i > 0 && (intpart.size() - i) % 3 == 0) grouped += ',';
    grouped += intpart[i];
  }
  const bool neg = v < 0;
  return (neg ? "-" : "") + grouped + s.substr(dot);
}

// Six significant digits without trailing zeros: 0.50 reads 0.5, and from a million on the
// exponent form takes over, so 1234567 reads 1.23457e+06. Meant for strikes, quantities and
// seconds; money goes through format_amount.
std::string format_general(double v) { return fmt::format("{:.6g}", v); }

// An option is named by its underlying, strike and right, anything else by its symbol, and the
// account label follows in brackets when the leg has a client id. A null leg gives a general name,
// which describe_fill relies on because it passes its leg on unchecked.
std::string leg_name(const Trade* leg) {
  if (!leg) return "A position";
  const std::string client =
      leg->client_id.empty() ? "" : " (" + brokers::account_label(leg->broker, leg->client_id, leg->account_key) + ")";
  const Json strike = leg->raw.value("strike", Json());
  const std::string right = json_text(leg->raw.value("option_type", Json()));
  // Both a non-zero strike and a right are needed; with only one of them the name would be half an
  // option, so the symbol is used.
  if (json_truthy(strike) && !right.empty() && json_number(strike, 0.0) != 0.0) {
    const std::string underlying = json_text(leg->raw.value("underlying", Json()));
    return trim(underlying + " " + number_of(strike) + " " + right + client);
  }
  return leg->symbol + client;
}

// An empty result means there is nothing to tell. The three events about the whole account come
// first because their sentences need no leg; behind the null check they would be lost when none is
// passed.
std::optional<ActivityLine> describe(std::string_view event, const Trade* leg) {
  if (event == "global_risk_exit")
    return ActivityLine{"risk", std::string(WARNING) + "A global rule fired and every open position was squared off."};
  if (event == "auto_exit")
    return ActivityLine{"risk",
                        std::string(WARNING) + "Auto exit time was reached, so every open position was squared off."};
  if (event == "kill_switch")
    return ActivityLine{"risk",
                        std::string(SIREN) +
                            "Kill switch was turned on: everything was squared off and this tool is locked for today."};
  // From here on the leg is present, so the branches below read it without checking again.
  if (!leg || !is_logged_action(event)) return std::nullopt;
  const std::string n = leg_name(leg);
  // The exit reason is the leg's last one; the fallback is used only when formatting it gives no
  // text.
  auto label_or = [&](const char* fallback) {
    const std::string l = format_exit_reason(leg->last_exit_reason);
    return l.empty() ? std::string(fallback) : l;
  };
  if (event == "entry_ack") {
    // A filled entry is told by its fill's own line (with the price); only one still working says
    // it went out, so no fill is told twice.
    if (leg->status == "open" || leg->status == "closed" || leg->entry_price) return std::nullopt;
    return ActivityLine{"order", n + " order sent."};
  }
  if (event == "entry_rejected" || event == "underlying_rejected") {
    // The fallback keeps the sentence whole when the broker gave no reason, and ended avoids a
    // second full stop when its text already has one.
    const std::string why = leg->last_status_error.empty() ? "the broker refused it" : leg->last_status_error;
    return ActivityLine{"order", std::string(SIREN) + n + " was rejected: " + ended(why)};
  }
  if (event == "underlying_triggered")
    return ActivityLine{"order", n + ": the underlying trigger was reached, so the entry went out."};
  if (event == "exit_ack") return ActivityLine{"order", n + ": exit sent (" + label_or("EXIT") + ")."};
  // The P&L is what the leg holds at the time of the call, so the exit has to be booked on the leg
  // before this line is built.
  if (event == "risk_exit" || event == "terminal_exit")
    return ActivityLine{"risk", fmt::format("{} closed {} {}. P&L {}.", n, EM_DASH, label_or("exit"),
                                            format_amount(leg->realized_pnl))};
  // Both events read the same note. With the message "margin" and retryInS 30, a refusal says
  // "(margin)" and "in 30 s"; without them the brackets go and the wait becomes "shortly". The
  // stopped case uses the count of refusals instead, because no further try follows.
  if (event == "risk_exit_refused" || event == "risk_exit_stopped") {
    const Json r = leg->raw.value("riskExitRefusal", Json());
    const std::string said = r.is_object() ? json_text(r.value("message", Json())) : std::string();
    const std::string why = said.empty() ? std::string() : " (" + said + ")";
    if (event == "risk_exit_refused") {
      const Json wait = r.is_object() ? r.value("retryInS", Json()) : Json();
      const std::string when = wait.is_number() ? "in " + number_of(wait) + " s" : "shortly";
      return ActivityLine{"risk", std::string(SIREN) + n + ": the risk exit was refused" + why +
                                      ", so the position is still open. It is tried again " + when + "."};
    }
    const std::string times = r.is_object() ? number_of(r.value("refusals", Json())) : std::string();
    return ActivityLine{"risk", std::string(SIREN) + n + ": the risk exit was refused" +
                                    (times.empty() ? std::string() : " " + times + " times") + why +
                                    ". It is not tried again: the position is open and left to you. Exit it "
                                    "yourself, or restate its levels to arm it again."};
  }
  // The price is told only when the note holds a number; otherwise the sentence speaks of a fresh
  // price and does not show a made-up level.
  if (event == "exit_worked") {
    const Json w = leg->raw.value("exitWork", Json());
    const Json price = w.is_object() ? w.value("price", Json()) : Json();
    return ActivityLine{"risk", std::string(WARNING) + n +
                                    ": the exit rests unfilled past its limit, so the position is still open. The "
                                    "exit is being worked at " +
                                    (price.is_number() ? "its new price of " + format_amount(price.get<double>())
                                                       : std::string("a fresh price")) +
                                    "."};
  }
  // One event covers two situations that ask for different care. With the not-placed flag the
  // order may still be alive at the broker; without it the broker said no and nothing is working.
  // notice_for tests the same flag to choose its title, so the two checks must stay alike.
  if (event == "exit_refused") {
    const Json r = leg->raw.value(EXIT_REFUSED_KEY, Json());
    if (r.is_object() && json_truthy(r.value(EXIT_NOT_PLACED_NOTE, Json())))
      // Nobody refused it: its answer never came, so a second exit beside it could close the leg twice.
      return ActivityLine{"risk", std::string(SIREN) + n +
                                      ": the exit's answer never came and the broker did not list it in time, so it "
                                      "is recorded as not placed, but it may still reach the broker and fill. The "
                                      "position is open here and no exit is sent again on its own. Check the "
                                      "broker's order book; an exit pressed now asks first, because both could "
                                      "fill."};
    const std::string said = r.is_object() ? json_text(r.value("message", Json())) : std::string();
    return ActivityLine{"risk", std::string(SIREN) + n + ": the broker refused the exit" +
                                    (said.empty() ? std::string() : " (" + said + ")") +
                                    ", so the position is open with nothing working to close it. It is not sent "
                                    "again on its own: exit it yourself."};
  }
  // Each part of the note may be absent on its own. With cancels 3 and retryInS 10 the line says
  // "3 times in a row" and "in 10 s"; without them it says "again" and "shortly".
  if (event == "exit_cancelled") {
    const Json c = leg->raw.value(EXIT_CANCELLED_KEY, Json());
    const std::string said = c.is_object() ? json_text(c.value("message", Json())) : std::string();
    const Json wait = c.is_object() ? c.value("retryInS", Json()) : Json();
    const Json times = c.is_object() ? c.value("cancels", Json()) : Json();
    return ActivityLine{"risk", std::string(SIREN) + n + ": the broker cancelled the exit " +
                                    (times.is_number() ? number_of(times) + " times in a row" : std::string("again")) +
                                    (said.empty() ? std::string() : " (" + said + ")") +
                                    ", so the position is open with nothing working to close it. It is sent again " +
                                    (wait.is_number() ? "in " + number_of(wait) + " s" : std::string("shortly")) +
                                    ", a few times at most; exit it yourself if it should go now."};
  }
  if (event == "exit_limited") {
    const Json x = leg->raw.value(EXIT_LIMITED_KEY, Json());
    // Without the note there are no quantities to tell, and the defaults of 0 below would claim
    // that the broker holds none, so no line is given.
    if (!x.is_object()) return std::nullopt;
    return ActivityLine{"order", std::string(WARNING) + n + ": " +
                                     exit_limited_sentence(leg->symbol,
                                                           static_cast<long long>(json_number(x.value("asked", Json()), 0.0)),
                                                           static_cast<long long>(json_number(x.value("sent", Json()), 0.0)),
                                                           json_text(x.value("readAt", Json())),
                                                           json_text(x.value("unreadableSince", Json())))};
  }
  if (event == "hedge_kept")
    return ActivityLine{"risk", std::string(SIREN) + n + " was " + hedge_kept_words(*leg)};
  if (event == "surplus_exit") {
    // The state chooses among three endings: cancelled, filled, and everything else, including a
    // missing note, which is told as a cancel still unconfirmed. A direction other than "buy"
    // reads SELL, and a missing note shows a question mark for the quantity.
    const Json x = leg->raw.value(SURPLUS_EXIT_KEY, Json());
    const std::string state = x.is_object() ? json_text(x.value("state", Json())) : std::string();
    const std::string side = x.is_object() && json_text(x.value("direction", Json())) == "buy" ? "BUY" : "SELL";
    const std::string what = "a second exit (" + side + " " +
                             (x.is_object() ? number_of(x.value("quantity", Json())) : std::string("?")) +
                             ") worked beside the leg's own, more than the position";
    if (state == "cancelled")
      return ActivityLine{"order", std::string(WARNING) + n + ": " + what + "; it was cancelled at the broker."};
    // The extra exit has traded, so cancelling cannot undo it. The order that would restore the
    // position is added when the leg carries one.
    if (state == "filled") {
      const std::string fix = json_text(leg->raw.value("positionCorrection", Json()));
      return ActivityLine{"order", std::string(SIREN) + n + ": " + what + ", and it filled before its cancel could "
                                                                          "take it: the broker holds a position the "
                                                                          "legs here do not." +
                                       (fix.empty() ? std::string() : " " + fix + " at the broker puts it right.")};
    }
    return ActivityLine{"order", std::string(SIREN) + n + ": " + what +
                                     "; its cancel is not confirmed yet and is asked again until the broker "
                                     "confirms it. Check the broker's order book."};
  }
  if (event == "order_unconfirmed")
    return ActivityLine{"order", std::string(SIREN) + n +
                                     ": the broker's answer to an order did not arrive and the order is not found "
                                     "yet; it is looked for again." +
                                     UNCONFIRMED_ADVICE};
  if (event == "auto_exit_failed") {
    const Json f = leg->raw.value("autoExitFailure", Json());
    const std::string said = f.is_object() ? json_text(f.value("message", Json())) : std::string();
    // A retry is promised only when the note says so. Without a note the user is told to exit,
    // which is the careful reading when nothing is known.
    const bool retried = f.is_object() && json_truthy(f.value("retried", Json()));
    return ActivityLine{"risk", std::string(SIREN) + n + ": the auto exit did not go out" +
                                    (said.empty() ? std::string() : " (" + said + ")") +
                                    ", so the position is still open. " +
                                    (retried ? "It is tried again until the position is out; exit it yourself if "
                                               "it must go now."
                                             : "Exit it yourself.")};
  }
  if (event == "order_not_placed")
    return ActivityLine{"order", std::string(WARNING) + n +
                                     ": an order of this position got no answer and the broker did not list it in "
                                     "time, so it is recorded as not placed; it may still reach the broker. Check "
                                     "the position."};
  if (event == "order_found") {
    // A lookup found an order whose answer had not arrived: what it is at the broker now.
    const Json f = leg->raw.value("foundOrder", Json());
    // The event itself says that the order was found, so a missing note costs only the details.
    if (!f.is_object())
      return ActivityLine{"order", n + ": an order whose answer did not arrive was found at the broker."};
    const std::string purpose = json_text(f.value("purpose", Json()));
    const std::string what = purpose == "entry"          ? "entry"
                             : purpose == "exit"         ? "exit"
                             : purpose == "partial_exit" ? "partial exit"
                             : purpose == "stop_loss"    ? "stop-loss"
                             : purpose == "target"       ? "target"
                                                         : "order";
    // A direction other than "sell" reads BUY here, the reverse of the default for a second exit
    // above.
    const std::string side = json_text(f.value("direction", Json())) == "sell" ? "SELL" : "BUY";
    const std::string qty = number_of(f.value("quantity", Json()));
    const std::string filled = number_of(f.value("filled", Json()));
    const std::string status = json_text(f.value("status", Json()));
    const std::string bid = json_text(f.value("brokerOrderId", Json()));
    // Final states are tested before the filled quantity, since a cancelled or rejected order may
    // have filled in part and must not be told as working. An order still open with 25 of 75
    // filled says exactly that; with nothing filled it is only working.
    const std::string now = status == "complete"    ? "it has filled"
                            : status == "cancelled" ? "it was cancelled there"
                            : status == "rejected"  ? "the broker refused it"
                            : json_number(f.value("filled", Json()), 0.0) > 0
                                ? "it is working there, " + filled + " of " + qty + " filled"
                                : std::string("it is working there");
    return ActivityLine{"order", n + ": the " + what + " " + side + " " + qty +
                                     " whose answer did not arrive was found at the broker" +
                                     (bid.empty() ? std::string() : " as order " + bid) + "; " + now + "."};
  }
  if (event == "late_order_found") {
    const Json late = leg->raw.value("lateOrder", Json());
    const std::string purpose = late.is_object() ? json_text(late.value("purpose", Json())) : std::string();
    // A purpose that is missing counts as an entry, so the exit wording below needs a purpose that
    // is known and different from "entry".
    const bool exit = !purpose.empty() && purpose != "entry";
    const std::string head = std::string(WARNING) + n + ": " + (exit ? "an exit" : "an order") +
                             " recorded as not placed reached the broker after all; ";
    // A late entry that rests unfilled holds nothing yet: it has no price to be open at.
    if (!exit && leg->open_quantity <= 0)
      return ActivityLine{"order", head +
                                       "it rests there unfilled, so the leg holds nothing until it fills. Cancel "
                                       "it if it should not fill."};
    if (!exit) return ActivityLine{"order", head + "the leg is open at " + amount_of(leg->entry_price) + "."};
    // An exit that landed: the leg is out, part out, or its exit rests at the broker.
    if (leg->status == "closed")
      return ActivityLine{"order", head + "the leg is closed at " + amount_of(leg->exit_price) + "."};
    // The leg is on its way out with nothing left open, so the late exit has no position to close.
    // This has to be tested before the last line, which would call it the leg's own exit.
    if (leg->status == "closing" && leg->open_quantity <= 0)
      return ActivityLine{"order", head + "the leg was out already, so it is more than the position and is "
                                          "cancelled at the broker."};
    // With 25 of 75 still open the line says part-closed. A leg with its full quantity open falls
    // through to the last line, where the exit is still resting.
    if (leg->open_quantity > 0 && leg->open_quantity < leg->quantity)
      return ActivityLine{"order", head + "the leg is part-closed, " + std::to_string(leg->open_quantity) + " of " +
                                       std::to_string(leg->quantity) + " still open."};
    return ActivityLine{"order", head + "it rests there as the leg's exit, and the leg is open until it fills."};
  }
  if (event == "position_differs") {
    // The figures of the contract's latest read, rebuilt at every read, and what made the difference;
    // a leg raised by an earlier run carries its sentence on its status line.
    const Json broker = leg->raw.value("positionBrokerNet", Json());
    const Json legs = leg->raw.value("positionLegsNet", Json());
    const std::string cause = json_text(leg->raw.value(POSITION_DIFFERENCE_KEY, Json()));
    // The sentence is put together in steps: the figures, the cause, a fallback when both are
    // missing, the cut of the parked orders, then what to do. The pieces may lack a full stop, so
    // each step passes the text through ended before adding to it.
    std::string why;
    // Both figures are needed, as one alone shows no difference. With 50 at the broker and 75 in
    // the legs it reads "holds 50" against "the legs here 75".
    if (broker.is_number() && legs.is_number())
      why = "The broker holds " + number_of(broker) + " of " + leg->symbol + " at its latest read, the legs here " +
            number_of(legs);
    if (!cause.empty()) why = why.empty() ? ended(cause) : ended(why) + " " + ended(cause);
    // The status line stands in only when the leg has no difference note at all. If the note
    // exists but is empty, the status line may be about something else, so the general sentence is
    // used.
    if (why.empty())
      why = leg->last_status_error.empty() || !leg->raw.value(POSITION_DIFFERENCE_KEY, Json()).is_null()
                ? "The broker holds a position that the open positions here do not explain"
                : ended(leg->last_status_error);
    // Its parked stop and target, cut to what the broker holds of it.
    if (const Json cut = leg->raw.value(PARKED_CUT_KEY, Json()); cut.is_object()) {
      const Json to = cut.value("to", Json());
      // A positive number is what the stop and target were cut to; 0 or a missing number means
      // that they were cancelled.
      why = ended(why) + (json_number(to, 0.0) > 0
                              ? " The stop and target were cut to " + number_of(to) +
                                    ": the broker holds no more of this leg"
                              : std::string(" The stop and target were cancelled: the broker holds none of this leg"));
    }
    // The order that puts the broker's position right, when the sentence does not name it already.
    const std::string fix = json_text(leg->raw.value("positionCorrection", Json()));
    // The search keeps the order from being named twice when the cause already contains it.
    // Without such an order the reader is sent to the broker instead, again only if the text does
    // not say so yet.
    if (!fix.empty() && why.find(fix) == std::string::npos) why = ended(why) + " " + fix + " at the broker puts it right";
    if (fix.empty() && why.find("Review it at the broker") == std::string::npos)
      why = ended(why) + " Review it at the broker";
    // The steps above may leave the text without its last full stop, so it is closed here once.
    return ActivityLine{"order", std::string(SIREN) + n + ": " + ended(why)};
  }
  if (event == "terminal_order_placed")
    return ActivityLine{"order", n + ": the protective order is parked at the broker."};
  if (event == "terminal_order_modified")
    return ActivityLine{"order", n + ": the protective order at the broker was modified to the new level."};
  if (event == "terminal_order_rejected")
    return ActivityLine{"order",
                        std::string(WARNING) + n +
                            ": the broker refused the protective order, so the app is watching that level itself."};
  if (event == "terminal_order_cancelled_at_broker")
    return ActivityLine{"order", n + ": the protective order was cancelled at the broker, so it will not be placed "
                                     "again -- the app is watching that level itself until you change it."};
  if (event == "cancelled") return ActivityLine{"order", n + ": the pending order was cancelled."};
  if (event == "roll_done") {
    const Json last = leg->raw.value("lastRoll", Json());
    const std::string outcome = last.is_object() ? json_text(last.value("outcome", Json())) : std::string();
    // An outcome can only be filled when the note is an object, so reading the target strike from
    // it here needs no further check. Any other outcome is printed as it stands, and an empty one
    // as "unknown".
    if (outcome == "rolled" || outcome == "flipped")
      return ActivityLine{"action", n + " was shifted to " + number_of(last.value("targetStrike", Json())) + "."};
    return ActivityLine{"action", std::string(WARNING) + n + ": the shift did not complete (" +
                                      (outcome.empty() ? std::string("unknown") : outcome) + ")."};
  }
  if (event == "risk_stop_trailed")
    return ActivityLine{"risk", n + ": the trailing stop moved to " + amount_of(leg->sl_price) + "."};
  // A level that is not set shows as two dashes, so removing a stop is told by the same sentence
  // as moving it.
  if (event == "risk_level_update")
    return ActivityLine{
        "action", n + ": stop loss " + amount_of(leg->sl_price) + ", target " + amount_of(leg->target_price) + "."};
  // Reached by an event that is on the list but has no branch above; it gets no line.
  return std::nullopt;
}

// Tells one execution with its own price and quantity, where describe tells what became of the
// leg. A purpose without a wording of its own is printed as it came, an empty one becomes "order",
// and a direction other than "sell" reads bought. The leg may be null.
ActivityLine describe_fill(const FillNote& fill, const Trade* leg) {
  const std::string& p = fill.purpose;
  const std::string what = p == "entry"          ? "entry"
                           : p == "exit"         ? "exit"
                           : p == "partial_exit" ? "partial exit"
                           : p == "stop_loss"    ? "stop-loss"
                           : p == "target"       ? "target"
                           : p == "flip"         ? "flip"
                           : p.empty()           ? "order"
                                                 : p;
  return ActivityLine{
      "fill", fmt::format("{}: {} {} {} at {}.", leg_name(leg), what, fill.direction == "sell" ? "sold" : "bought",
                          fill.quantity, format_amount(fill.price))};
}

// The closing full stop is added here, so the detail should come without one. A connected broker
// ignores the detail.
std::string describe_broker(std::string_view broker, std::string_view client_id, bool connected,
                            std::string_view detail) {
  if (connected) return fmt::format("{} {} connected.", broker, client_id);
  std::string s = fmt::format("{}{} {} is not connected", SIREN, broker, client_id);
  if (!detail.empty()) s += fmt::format(": {}", detail);
  return s + ". Nothing can trade on it.";
}

// Starts in lower case because describe puts the leg's name and a colon before it. Asked 75 and
// sent 50, it says that the broker holds only 50 and that more would open a position; with nothing
// sent it says why no exit went out. A filled unreadable_since changes the source from the latest
// read to the last good one and gives its time if known.
std::string exit_limited_sentence(const std::string& symbol, long long asked, long long sent,
                                  const std::string& read_at, const std::string& unreadable_since) {
  // HH:MM:SS of a ledger time.
  auto clock_of = [](const std::string& t) { return t.size() >= 19 ? t.substr(11, 8) : t; };
  const std::string read =
      unreadable_since.empty()
          ? std::string("the broker's latest read")
          : "the broker's positions cannot be read since " + clock_of(unreadable_since) + "; its last good read" +
                (read_at.empty() ? std::string() : ", at " + clock_of(read_at) + ",");
  if (sent <= 0)
    return read + " holds none of " + symbol +
           " this position's way, so no exit was sent: it would open a position there. Review it at the broker.";
  return read + " holds only " + std::to_string(sent) + " of " + symbol + " this position's way, so the exit sent " +
         std::to_string(sent) + " of " + std::to_string(asked) +
         ": more would open a position there. Review the rest at the broker.";
}

const char* const EXIT_UNANSWERED_TITLE = "Exit answer never came";

namespace {
// This one list decides both which events are notices and what they are called, since
// is_notice_action only tests for a null title. A titled event must also get a line from describe,
// or notice_for still returns nothing.
const char* notice_title(std::string_view event) {
  return event == "risk_exit_refused"   ? "Risk exit refused"
         : event == "risk_exit_stopped" ? "Risk exit stopped"
         : event == "order_unconfirmed" ? "Order not confirmed"
         : event == "auto_exit_failed"  ? "Auto exit failed"
         : event == "exit_worked"       ? "Exit being worked"
         : event == "position_differs"  ? "Position differs at the broker"
         : event == "late_order_found"  ? "Order reached the broker"
         : event == "order_found"       ? "Order found at the broker"
         : event == "exit_refused"      ? "Exit refused"
         : event == "exit_cancelled"    ? "Exit cancelled at the broker"
         : event == "surplus_exit"      ? "Second exit at the broker"
         : event == "hedge_kept"        ? "Kept as a hedge"
                                        : nullptr;
}
}  // namespace

bool is_notice_action(std::string_view event) { return notice_title(event) != nullptr; }

// Returns nothing for an event without a title, and also when describe has no line, as with a
// titled event that comes without its leg.
std::optional<Notice> notice_for(std::string_view event, const Trade* leg) {
  const char* title = notice_title(event);
  if (!title) return std::nullopt;
  // The title follows the same flag that changes the sentence in describe, so an exit whose answer
  // never came is not headed as a refusal.
  if (event == "exit_refused" && leg && leg->raw.is_object()) {
    const Json r = leg->raw.value(EXIT_REFUSED_KEY, Json());
    if (r.is_object() && json_truthy(r.value(EXIT_NOT_PLACED_NOTE, Json()))) title = EXIT_UNANSWERED_TITLE;
  }
  auto line = describe(event, leg);
  if (!line) return std::nullopt;
  std::string text = line->sentence;
  // Only a siren at the very start is taken off, together with its blank; the level now carries
  // the urgency. A sentence that opens with the warning sign keeps it.
  if (text.rfind(SIREN, 0) == 0) text.erase(0, SIREN.size());
  const Json surplus = leg ? leg->raw.value(SURPLUS_EXIT_KEY, Json()) : Json();
  // Once the second exit is cancelled there is nothing left to do, so that case drops from error
  // to warning; filled and unconfirmed ones stay errors.
  const bool settled =
      event == "surplus_exit" && surplus.is_object() && json_text(surplus.value("state", Json())) == "cancelled";
  // A worked exit and a found order are news of progress and rank as info. Everything not named
  // here is an error, so a new notice starts at the loudest level unless it is added.
  const char* level = event == "exit_worked" || event == "order_found"  ? "info"
                      : event == "late_order_found" || settled          ? "warning"
                                                                        : "error";
  return Notice{level, title, text};
}

// Repeats of one event on one leg share a key, and the leg's id keeps different legs apart. An
// empty key comes back for an event outside the list or without a leg, so a caller must not treat
// equal empty keys as the same line.
std::string coalesce_key(std::string_view event, const Trade* leg) {
  if (leg && in(event, COALESCED_ACTIONS)) return std::string(event) + ":" + leg->id;
  return {};
}

}  // namespace velmora::engine
