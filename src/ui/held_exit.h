#pragma once

// A trader's own exit of a leg whose earlier order was recorded as not placed goes out only on the
// trader's word: that order may still reach the broker, and a second exit beside it could close
// more than the leg holds. A shift or flip exits the leg first, so it asks the same. Here are the
// exit a press asked for (sent again, confirmed, after a Yes), the one question that names the
// order, and the line a No leaves.

#include "engine/runtime_engine.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::ui {

// Which exit of a leg a press asked for, so that exactly that one goes out once confirmed.
struct ExitRequest {
  enum class Size { open, half, lots, quantity };
  std::string trade_id;
  Size size = Size::open;
  std::int64_t amount = 0;  // lots for Size::lots, the quantity for Size::quantity
  std::string reason = "MANUAL_EXIT";
};

// Runs on a worker. Unconfirmed, a leg under a position check answers `needs_confirmation`.
engine::ExitResult send_exit(engine::RuntimeEngine& engine, const ExitRequest& request, bool confirmed = false);

// A leg the engine held: its name as the books show it and the order that may still land.
struct HeldLeg {
  QString leg;
  QString order;
};
HeldLeg held_leg(const engine::ExitResult& held);
HeldLeg held_leg(const engine::RollResult& held);

extern const QString HELD_EXIT_TITLE;
QString held_exit_question(const std::vector<HeldLeg>& legs);
// What a No leaves on the screen.
QString held_exit_declined(const std::vector<HeldLeg>& legs);
// Asks over `over`'s window with the kit's box; true on Yes.
bool ask_held_exit(QWidget* over, const std::vector<HeldLeg>& legs);

// The line naming every leg an exit press left open, each with its reason:
// "<n> position(s) not exited. <leg>: <why> <leg>: <why>".
QString not_exited_line(const std::vector<std::pair<QString, std::string>>& legs);

// A cancel that met a fill (told by the engine, or the leg it returns holds a position): what the
// screen says, the entry filled and the position is open. None for any other cancel.
std::optional<QString> cancel_met_fill(const engine::CancelResult& r);

// One press of a page whose `call(fn, done)` runs fn on a worker and done on the GUI thread, whose
// answer (an ExitResult or a RollResult) may be held for the trader's word: runs `send(nullptr)`;
// a held answer asks once over `over` and, on Yes, runs `send(&held)`, which sends the same action
// confirmed. `shown` gets every other answer (the confirmed one too), `declined` the line a No
// leaves.
template <class Result, class Send, class Call>
void on_word(QWidget* over, Send send, Call call, std::function<void(const Result&)> shown,
             std::function<void(const QString&)> declined) {
  call([send] { return send(static_cast<const Result*>(nullptr)); },
       [over = QPointer<QWidget>(over), send, call, shown, declined](const Result& r) {
         if (!r.needs_confirmation) {
           shown(r);
           return;
         }
         const std::vector<HeldLeg> legs{held_leg(r)};
         const bool yes = over && ask_held_exit(over, legs);
         if (!over) return;  // the page went while the question was up
         if (!yes) {
           declined(held_exit_declined(legs));
           return;
         }
         call([send, r] { return send(&r); }, shown);
       });
}

// One exit press: the exit, and after a Yes the same exit confirmed.
template <class Service, class Call>
void exit_on_word(QWidget* over, std::shared_ptr<Service> svc, const ExitRequest& request, Call call,
                  std::function<void(const engine::ExitResult&)> shown, std::function<void(const QString&)> declined) {
  on_word<engine::ExitResult>(
      over,
      [svc, request](const engine::ExitResult* held) { return send_exit(svc->engine(), request, held != nullptr); },
      call, std::move(shown), std::move(declined));
}

// The id of the leg a held shift or flip names: the confirmed one moves that same leg.
std::string held_leg_id(const engine::RollResult& held);

}  // namespace velmora::ui
