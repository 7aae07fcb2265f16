#include "ui/held_exit.h"

#include "engine/ledger.h"
#include "engine/risk_math.h"
#include "ui/screen.h"
#include "ui/wendrel/wendrel_window.h"

#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <limits>

namespace velmora::ui {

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
  std::string reason = r.reason;
  if (r.size == Size::quantity) quantity = r.amount;
  if (r.size == Size::half || r.size == Size::lots) {
    const auto leg = engine.ledger.get_trade(r.trade_id);
    if (!leg) throw engine::EngineError(engine::POSITION_NOT_FOUND);
    const std::int64_t lot = std::max<std::int64_t>(1, leg->lot_size());
    if (r.size == Size::half) {
      quantity = engine::half_quantity(leg->open_quantity, leg->lot_size());
      reason = "HALF_EXIT";
    } else {
      std::int64_t qty = 0;
      if (__builtin_mul_overflow(std::max<std::int64_t>(1, r.amount), lot, &qty))
        qty = std::numeric_limits<std::int64_t>::max();
      quantity = qty;
      reason = "PARTIAL_EXIT";
    }
  }
  return engine.exit(r.trade_id, quantity, reason, std::nullopt, true);
}

namespace {

HeldLeg held_leg_of(const std::optional<engine::Trade>& trade, const std::string& doubtful_order) {
  HeldLeg out;
  out.leg = trade ? display_symbol(*trade) : QStringLiteral("This position");
  out.order = doubtful_order.empty() ? QStringLiteral("an earlier order of the position")
                                     : QString::fromStdString(doubtful_order);
  return out;
}

}  // namespace

HeldLeg held_leg(const engine::ExitResult& held) { return held_leg_of(held.trade, held.doubtful_order); }
HeldLeg held_leg(const engine::RollResult& held) { return held_leg_of(held.trade, held.doubtful_order); }

std::string held_leg_id(const engine::RollResult& held) {
  if (!held.trade) throw engine::EngineError(engine::POSITION_NOT_FOUND);
  return held.trade->id;
}

const QString HELD_EXIT_TITLE = QStringLiteral("Exit while an order may still land?");

QString held_exit_question(const std::vector<HeldLeg>& legs) {
  QString text = legs.size() == 1
                     ? QStringLiteral("An earlier order of %1 was recorded as not placed, but it may still reach "
                                      "the broker:\n%2")
                           .arg(legs.front().leg, legs.front().order)
                     : QStringLiteral("Earlier orders of these positions were recorded as not placed, but they may "
                                      "still reach the broker:");
  if (legs.size() > 1)
    for (const auto& l : legs) text += QStringLiteral("\n%1: %2").arg(l.leg, l.order);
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

std::optional<QString> cancel_met_fill(const engine::CancelResult& r) {
  const bool holds = r.trade && r.trade->status == "open" && r.trade->open_quantity > 0;
  if (!r.filled && !holds) return std::nullopt;
  QString text = QStringLiteral("The entry filled before the cancel: ") +
                 (r.trade ? display_symbol(*r.trade) : QStringLiteral("the position")) + QStringLiteral(" is open");
  if (holds) text += QStringLiteral(" with %1").arg(r.trade->open_quantity);
  return text + QLatin1Char('.');
}

bool ask_held_exit(QWidget* over, const std::vector<HeldLeg>& legs) {
  return wendrel::ask_in_window(over ? over->window() : nullptr, HELD_EXIT_TITLE, held_exit_question(legs));
}

}  // namespace velmora::ui
