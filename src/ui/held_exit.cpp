/*
 * Sends exits that may first need the trader's word and turns the engine's answers into the text
 * shown. A first, unconfirmed request goes straight to the engine; when the engine holds it
 * because an earlier order may still land, the held legs feed the question, and a yes leads to the
 * confirmed send. A square-off follows the same path for many legs: square_off sorts the result,
 * exit_held sends one held leg, and tally counts the outcome. The remaining functions word exits
 * and cancels so that an unanswered, skipped or partly filled order is never reported as a plain
 * success.
 */
#include "ui/held_exit.h"

#include "engine/ledger.h"
#include "engine/risk_math.h"
#include "runtime/tool_rows.h"
#include "ui/screen.h"
#include "ui/wendrel/wendrel_window.h"

#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <limits>

namespace velmora::ui {

// Call it with confirmed false first, and again with true once the trader has agreed. Only the
// second form passes the final true to the engine's exit.
engine::ExitResult send_exit(engine::RuntimeEngine& engine, const ExitRequest& r, bool confirmed) {
  using Size = ExitRequest::Size;
  if (!confirmed) {
    switch (r.size) {
      case Size::half: return engine.half_exit(r.trade_id);
      case Size::lots: return engine.exit_lots(r.trade_id, r.amount);
      case Size::quantity: return engine.exit(r.trade_id, r.amount, r.reason);
      case Size::open: return engine.exit(r.trade_id, std::nullopt, r.reason);
    }
  }
  // The engine's half and lot exits take no word of the trader: the same size, worked out as they
  // do from the leg as it is now, goes to the confirmed exit.
  std::optional<std::int64_t> quantity;
  // The caller's reason stands for quantity and open exits; half and lot exits replace it below.
  // For Size::open the quantity stays empty, as on the unconfirmed path.
  std::string reason = r.reason;
  if (r.size == Size::quantity) quantity = r.amount;
  if (r.size == Size::half || r.size == Size::lots) {
    // The leg is read again at this point, because it may have changed while the question was on
    // screen.
    const auto leg = engine.ledger.get_trade(r.trade_id);
    if (!leg) throw engine::EngineError(engine::POSITION_NOT_FOUND);
    // A lot size of zero or less counts as one, so that the product below cannot come out as zero.
    const std::int64_t lot = std::max<std::int64_t>(1, leg->lot_size());
    if (r.size == Size::half) {
      quantity = engine::half_quantity(leg->open_quantity, leg->lot_size());
      reason = "HALF_EXIT";
    } else {
      std::int64_t qty = 0;
      // Two lots of 75 give 150, and an amount of 0 is taken as one lot. A product too large for
      // 64 bits becomes the largest value instead of wrapping to a wrong or negative quantity.
      if (__builtin_mul_overflow(std::max<std::int64_t>(1, r.amount), lot, &qty))
        qty = std::numeric_limits<std::int64_t>::max();
      quantity = qty;
      reason = "PARTIAL_EXIT";
    }
  }
  return engine.exit(r.trade_id, quantity, reason, std::nullopt, true);
}

namespace {

// Used inside a sentence, so a missing order id is replaced by words that still read properly
// there.
QString order_named(const std::string& doubtful_order) {
  return doubtful_order.empty() ? QStringLiteral("an earlier order of the position")
                                : QString::fromStdString(doubtful_order);
}

// Without a trade the leg is called "This position" and the account stays empty, which the
// question below takes as a sign to leave the account out.
HeldLeg held_leg_of(const std::optional<engine::Trade>& trade, const std::string& doubtful_order) {
  HeldLeg out;
  out.leg = trade ? display_symbol(*trade) : QStringLiteral("This position");
  out.order = order_named(doubtful_order);
  if (trade) out.account = account_label(*trade);
  return out;
}

}  // namespace

HeldLeg held_leg(const engine::ExitResult& held) { return held_leg_of(held.trade, held.doubtful_order); }
HeldLeg held_leg(const engine::RollResult& held) { return held_leg_of(held.trade, held.doubtful_order); }
// These overloads give the question one list type, whether one leg or a whole square-off is held.
std::vector<HeldLeg> held_legs(const engine::ExitResult& held) { return {held_leg(held)}; }
std::vector<HeldLeg> held_legs(const engine::RollResult& held) { return {held_leg(held)}; }
std::vector<HeldLeg> held_legs(const SquareOff& held) { return held.held; }

const QString ALREADY_CLOSED = QStringLiteral("already closed: no exit sent.");

bool entry_waiting(const engine::Trade& leg) {
  // Tested first: an entry whose verification is pending is not described as waiting at the
  // broker, whatever its status says.
  if (leg.verification_pending()) return false;
  return leg.status == "opening" || (leg.status == "open" && leg.open_quantity == 0);
}

// An exit the engine answered "already terminal" sent nothing: the leg closed meanwhile, or it is an
// entry still resting at the broker, which holds nothing to exit yet. Never counted as an exit.
QString not_sent_line(const engine::ExitResult& r) {
  // An already-terminal answer can also mean an entry with nothing filled yet; calling that one
  // closed would be wrong.
  if (r.trade && entry_waiting(*r.trade))
    return display_symbol(*r.trade) + QStringLiteral(" is still waiting at the broker: no exit sent.");
  return QStringLiteral("The position was ") + ALREADY_CLOSED;
}

bool exit_unanswered(const engine::ExitResult& r) {
  // All four conditions are needed: an accepted exit that really sent something, with an order to
  // look at, whose answer is still awaited.
  return r.ok && !r.already_terminal && r.order && runtime::exit_awaits_answer(*r.order);
}

QString unanswered_line(const std::vector<QString>& legs) {
  if (legs.size() == 1)
    return legs.front() + QStringLiteral(": exit sent, but the broker's answer has not come. The order is being "
                                         "looked for at the broker; the position's row says so until it is found.");
  QStringList names;
  for (const auto& l : legs) names << l;
  return QStringLiteral("%1 exits sent without the broker's answer yet (%2). The orders are being looked for at the "
                        "broker; their rows say so until they are found.")
      .arg(legs.size())
      .arg(names.join(QStringLiteral(", ")));
}

// The unanswered case is tested first because such a result also has ok set and would otherwise
// end as "Exit sent". The flag is true only in the last case.
ExitShown exit_shown(const engine::ExitResult& r, const QString& leg) {
  if (exit_unanswered(r)) return {false, unanswered_line({leg})};
  if (!r.ok)
    return {false, leg + QStringLiteral(": ") +
                       (r.message.empty() ? QStringLiteral("Exit not sent.") : QString::fromStdString(r.message))};
  // Closed meanwhile (a press that waited behind another exit of the leg): nothing was sent.
  if (r.already_terminal) return {false, not_sent_line(r)};
  return {true, QStringLiteral("Exit sent for ") + leg + QLatin1Char('.')};
}

const char* const ANOTHER_EXIT_RUNS = "Another exit of it is still running, so no second exit was sent.";

// Exits are tracked in two places, the running count and the risk exit in flight; either one is
// enough to hold back another.
bool exit_runs_elsewhere(engine::RuntimeEngine& engine, const std::string& trade_id) {
  return engine.exits_running(trade_id) > 0 || engine.risk_exit_in_flight(trade_id);
}

QString not_sent_reason(const engine::ExitResult& r) {
  if (r.trade && entry_waiting(*r.trade)) return QStringLiteral("still waiting at the broker: no exit sent.");
  return ALREADY_CLOSED;
}

namespace {

std::optional<engine::Trade> leg_of(engine::RuntimeEngine& engine, const std::string& id) {
  try {
    return engine.ledger.get_trade(id);
  } catch (const std::exception&) {
    // The failure is absorbed so that one unreadable leg does not stop the report on the others.
    return std::nullopt;  // the id names it
  }
}

// Whether the leg's exit, as the engine saved it, still waits for the broker's answer.
bool exit_answer_awaited(engine::RuntimeEngine& engine, const std::string& id) {
  // A ledger that cannot be read counts as no answer awaited.
  try {
    for (const auto& o : engine.ledger.orders_for(id))
      if (runtime::exit_awaits_answer(o)) return true;
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

// Call it on the engine's fresh result. It gives each leg a name, marks accepted legs whose saved
// order still awaits an answer, and collects the legs to ask about.
SquareOff square_off(engine::RuntimeEngine& engine, engine::ExitAllResult result) {
  SquareOff out;
  for (const auto& leg : result.results) {
    const auto trade = leg_of(engine, leg.trade_id);
    out.names[leg.trade_id] = trade ? display_symbol(*trade) : QString::fromStdString(leg.trade_id);
    if (leg.ok && exit_answer_awaited(engine, leg.trade_id)) out.unanswered.insert(leg.trade_id);
    if (!leg.needs_confirmation) continue;
    // held_ids and held grow together, so the same position in both refers to the same leg.
    out.held_ids.push_back(leg.trade_id);
    out.held.push_back(
        {out.names[leg.trade_id], order_named(leg.doubtful_order), trade ? account_label(*trade) : QString()});
  }
  // Moved only after the loop, which reads the legs from it.
  out.result = std::move(result);
  out.needs_confirmation = !out.held_ids.empty();
  return out;
}

// Sends one leg the trader agreed to; asked supplies only the names. The outcome comes back as a
// SquareOff with a single leg, so tally can read it like the first answer.
SquareOff exit_held(engine::RuntimeEngine& engine, const SquareOff& asked, const std::string& id) {
  SquareOff out;
  // Makes tally count the leg even if the engine flags it for confirmation again; otherwise it
  // would be skipped and vanish from the report.
  out.confirmed = true;
  out.names = asked.names;
  engine::ExitAllResult::Leg leg;
  leg.trade_id = id;
  // Checked before sending, since an exit may have started while the question was open.
  if (exit_runs_elsewhere(engine, id)) {
    leg.message = ANOTHER_EXIT_RUNS;
  } else {
    try {
      // Sent as the square-off sends a leg: the rest of its entry and a part exit are dealt with too.
      leg = engine.exit_confirmed({id}).results.front();
      if (leg.ok && exit_answer_awaited(engine, id)) out.unanswered.insert(id);
      if (leg.already_closed) {
        out.closed.push_back(id);
        // Cleared so that tally lists the leg as not exited, with this reason, and does not count
        // it as sent.
        leg.ok = false;
        leg.message = ALREADY_CLOSED.toStdString();
      }
    } catch (const std::exception& e) {
      leg.message = e.what();
    }
  }
  out.result.results.push_back(std::move(leg));
  out.result.requested = 1;
  return out;
}

// Puts each leg in one group at most. Of four unconfirmed legs, one held, one accepted, one
// accepted without an answer and one failed, the result is sent 1, unanswered 1 and not_exited 1;
// the held one is left out, as the trader is still to be asked.
SquareOffTally tally(const SquareOff& answer) {
  SquareOffTally t;
  for (const auto& leg : answer.result.results) {
    if (leg.needs_confirmation && !answer.confirmed) continue;  // asked about
    const auto name = answer.names.find(leg.trade_id);
    if (leg.ok && answer.unanswered.count(leg.trade_id)) {
      t.unanswered.push_back(name == answer.names.end() ? QString::fromStdString(leg.trade_id) : name->second);
      continue;
    }
    if (leg.ok) {
      ++t.sent;
      continue;
    }
    t.not_exited.emplace_back(name == answer.names.end() ? QString::fromStdString(leg.trade_id) : name->second,
                              leg.message.empty() ? std::string("Exit not sent.") : leg.message);
  }
  return t;
}

std::string held_leg_id(const engine::RollResult& held) {
  // A held roll without its trade has no id to act on, so it ends in the engine's own error.
  if (!held.trade) throw engine::EngineError(engine::POSITION_NOT_FOUND);
  return held.trade->id;
}

const QString HELD_EXIT_TITLE = QStringLiteral("Exit while an order may still land?");

QString held_exit_question(const std::vector<HeldLeg>& legs) {
  // The account is named with each leg: the same contract may be held on several accounts, and the
  // broker's order book to look in is that account's.
  const auto on = [](const HeldLeg& l) { return l.account.isEmpty() ? l.leg : l.leg + QStringLiteral(" on ") + l.account; };
  // A single leg is named inside the sentence, while several get a line each below it. Both values
  // go into one arg call, so a percent sign in the leg's name is not taken for the second
  // placeholder.
  QString text = legs.size() == 1
                     ? QStringLiteral("An earlier order of %1 was recorded as not placed, but it may still reach "
                                      "the broker:\n%2")
                           .arg(on(legs.front()), legs.front().order)
                     : QStringLiteral("Earlier orders of these positions were recorded as not placed, but they may "
                                      "still reach the broker:");
  if (legs.size() > 1)
    for (const auto& l : legs) text += QStringLiteral("\n%1: %2").arg(on(l), l.order);
  text += QStringLiteral(
      "\n\nAn exit sent now goes out beside that order. If both fill, more is traded than the position holds and "
      "an opposite position opens at the broker. Look in the broker's order book first.\n\nSend the exit now?");
  return text;
}

QString held_exit_declined(const std::vector<HeldLeg>& legs) {
  QStringList names;
  for (const auto& l : legs) names << l.leg;
  return QStringLiteral("No exit sent for %1: still open while the earlier order is looked for.")
      .arg(names.join(QStringLiteral(", ")));
}

// Joins the reasons into sentences with exactly one added full stop where it is missing. Reasons
// "Rejected" for A and a blank one for B give "2 position(s) not exited. A: Rejected. B: No exit
// sent."
QString not_exited_line(const std::vector<std::pair<QString, std::string>>& legs) {
  QString line = QStringLiteral("%1 position(s) not exited.").arg(legs.size());
  for (const auto& [name, reason] : legs) {
    QString why = QString::fromStdString(reason).trimmed();
    if (why.isEmpty()) why = QStringLiteral("No exit sent");
    if (!why.endsWith(QLatin1Char('.'))) why += QLatin1Char('.');
    line += QLatin1Char(' ') + name + QStringLiteral(": ") + why;
  }
  return line;
}

const QString CANCEL_SENT = QStringLiteral("Cancel request sent.");

// The branches run from the most specific answer to the least, and their order matters:
// rest_working is tested before ok, and ok with already_terminal before plain ok. What the leg
// still holds is added in each case, so a cancel never hides an open position.
CancelShown cancel_shown(const engine::CancelResult& r) {
  const QString leg = r.trade ? display_symbol(*r.trade) : QStringLiteral("the position");
  // What the leg holds: the leg as the engine returned it (its fills may have been exited since),
  // else the engine's count of what the entry filled.
  const std::int64_t held = r.trade ? (r.trade->status == "open" ? r.trade->open_quantity : 0) : r.filled_quantity;
  // Empty when nothing is held; the branches that use it test held first.
  const QString open_with = held > 0 ? QStringLiteral("%1 is open with %2.").arg(leg).arg(held) : QString();
  CancelShown out;
  if (r.rest_working) {
    out.kind = CancelShown::rest_working;
    out.text = QStringLiteral("Nothing was cancelled yet: the rest of the entry of %1 still works at the broker, and "
                              "the cancel is asked again until a read confirms it.")
                   .arg(leg);
    if (held > 0) out.text += QLatin1Char(' ') + open_with;
    return out;
  }
  if (r.ok && r.already_terminal) {
    out.kind = CancelShown::nothing_working;
    out.text = QStringLiteral("Nothing of the entry of %1 was working at the broker: nothing was cancelled.").arg(leg);
    if (held > 0) out.text += QLatin1Char(' ') + open_with;
    return out;
  }
  if (r.ok) {
    // If 40 of 100 filled and are still held, the text says the rest was cancelled and the
    // position is open with 40. If those 40 were exited since, the trade is no longer open, held
    // is 0 and the plain cancel line is shown.
    out.kind = held > 0 ? CancelShown::rest_cancelled : CancelShown::cancelled;
    out.text = held > 0 ? QStringLiteral("The rest of the entry was cancelled; the position is open with %1.").arg(held)
                        : CANCEL_SENT;
    return out;
  }
  // Reached only when ok is false: the cancel came too late because the entry had already filled.
  if (r.filled && r.already_terminal) {
    // What the leg holds now: its fills may have been exited before the cancel came.
    out.kind = CancelShown::filled;
    out.text = QStringLiteral("The entry filled before the cancel: ") + leg +
               (held > 0 ? QStringLiteral(" is open with %1.").arg(held) : QStringLiteral(" holds nothing now."));
    return out;
  }
  // What remains is a refusal; the engine's message is preferred to the general words.
  out.kind = CancelShown::refused;
  out.text = r.message.empty() ? QStringLiteral("The broker rejected the request.") : QString::fromStdString(r.message);
  if (held > 0) out.text += QLatin1Char(' ') + open_with;
  return out;
}

bool ask_held_exit(QWidget* over, const std::vector<HeldLeg>& legs) {
  // The question belongs to the top-level window, so any child widget may be passed; null is
  // handed on as null.
  return wendrel::ask_in_window(over ? over->window() : nullptr, HELD_EXIT_TITLE, held_exit_question(legs));
}

}  // namespace velmora::ui
