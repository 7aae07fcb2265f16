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
#include <map>
#include <memory>
#include <optional>
#include <set>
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

// A leg the engine held: its name as the books show it, the order that may still land and the
// account it is on (broker and client id; empty when not known).
struct HeldLeg {
  QString leg;
  QString order;
  QString account;
};
HeldLeg held_leg(const engine::ExitResult& held);
HeldLeg held_leg(const engine::RollResult& held);

// Exit All's answer (an ExitAllResult) with the legs it left for the trader's word named, read on
// the worker; or, with `confirmed`, the answer of those legs' confirmed exits after a Yes.
struct SquareOff {
  engine::ExitAllResult result;
  std::map<std::string, QString> names;  // every answered leg, as the books show it
  std::vector<std::string> held_ids;     // nothing was sent for these: they wait for the word
  std::vector<HeldLeg> held;
  std::vector<std::string> closed;  // confirmed: closed meanwhile, so nothing was sent
  std::set<std::string> unanswered;  // sent, and the broker's answer has not come yet
  bool confirmed = false;
  bool needs_confirmation = false;  // held legs wait for the question
};
// Runs on a worker: names the answer's legs and picks out the held ones.
SquareOff square_off(engine::RuntimeEngine& engine, engine::ExitAllResult result);
// Runs on a worker after a Yes: one held leg's exit, confirmed, as an answer of that leg alone. A
// leg with another exit still running is named instead, so the press never waits on that exit's
// lock.
SquareOff exit_held(engine::RuntimeEngine& engine, const SquareOff& asked, const std::string& trade_id);
// What a square-off answer came to on screen: how many legs went, and each leg left open (or closed
// meanwhile) named with why. Held legs are left out while they are being asked about.
struct SquareOffTally {
  int sent = 0;  // the broker took them
  std::vector<QString> unanswered;  // sent, no answer yet
  std::vector<std::pair<QString, std::string>> not_exited;
};
SquareOffTally tally(const SquareOff& answer);

std::vector<HeldLeg> held_legs(const engine::ExitResult& held);
std::vector<HeldLeg> held_legs(const engine::RollResult& held);
std::vector<HeldLeg> held_legs(const SquareOff& held);
// Whether part of a held answer went already (shown before the question).
inline bool partly_held(const engine::ExitResult&) { return false; }
inline bool partly_held(const engine::RollResult&) { return false; }
inline bool partly_held(const SquareOff&) { return true; }

// What a press says when the engine answered `already_terminal` for a leg's exit: nothing was sent.
// `ALREADY_CLOSED` names no leg ("<leg>: already closed: no exit sent.").
extern const QString ALREADY_CLOSED;
// A leg whose entry still rests at the broker: it holds nothing to exit yet.
bool entry_waiting(const engine::Trade& leg);
// The sentence for the screen ("The position was already closed: no exit sent.", or the leg still
// waiting at the broker by its name) and the reason after a leg's name in a line that names each.
QString not_sent_line(const engine::ExitResult& r);
QString not_sent_reason(const engine::ExitResult& r);
// Why a press passed a leg whose exit already runs elsewhere (a row, the ticket, a stop): a second
// exit would only wait for that one's lock.
extern const char* const ANOTHER_EXIT_RUNS;
// Whether an exit of the leg runs now, from any screen of either tool or the engine's own risk exit.
bool exit_runs_elsewhere(engine::RuntimeEngine& engine, const std::string& trade_id);

extern const QString HELD_EXIT_TITLE;
QString held_exit_question(const std::vector<HeldLeg>& legs);
// What a No leaves on the screen.
QString held_exit_declined(const std::vector<HeldLeg>& legs);
// Asks over `over`'s window with the kit's box; true on Yes.
bool ask_held_exit(QWidget* over, const std::vector<HeldLeg>& legs);

// The line naming every leg an exit press left open, each with its reason:
// "<n> position(s) not exited. <leg>: <why> <leg>: <why>".
QString not_exited_line(const std::vector<std::pair<QString, std::string>>& legs);

// What a cancel of an entry came to, for the screen. Never "filled" while part of it still works,
// never "cancelled" before a read confirmed it.
struct CancelShown {
  enum Kind {
    cancelled,       // all of it is off: CANCEL_SENT
    rest_cancelled,  // part had filled: the rest is off and the position is open
    filled,          // the whole entry filled first: nothing was cancelled
    rest_working,    // nothing is confirmed off yet: the rest still works and the cancel is asked again
    nothing_working, // no order of the entry was working: nothing was cancelled now
    refused,         // nothing was cancelled, for the engine's or the broker's reason
  } kind = refused;
  QString text;
};
// What both tools say of a cancel whose entry is all off.
extern const QString CANCEL_SENT;
CancelShown cancel_shown(const engine::CancelResult& r);

// What one exit press's answer says, naming the leg (`leg`, with its account): sent, nothing sent
// (closed meanwhile, or an entry still waiting at the broker), or refused with why. Every one-leg
// exit press of the scalper words its answer here.
struct ExitShown {
  bool sent = false;  // the broker took it: told as sent, with the exit sound
  QString text;
};
ExitShown exit_shown(const engine::ExitResult& r, const QString& leg);

// An exit the press sent whose broker answer has not come (the call gave up waiting, or the broker
// gave no order id): the engine is looking the order up, and the leg's row says its exit waits. No
// press calls it sent until the broker has answered.
bool exit_unanswered(const engine::ExitResult& r);
// "<leg>: exit sent, but the broker's answer has not come ...", or the same of several legs.
QString unanswered_line(const std::vector<QString>& legs);

// Starts `n` calls (`start(i, answered)`, each calling `answered` with its answer on the GUI thread):
// `each` gets every answer as it comes, `all` every answer in the order started once the last is in.
template <class Answer, class Start>
void gather(std::size_t n, Start start, std::function<void(std::size_t, const Answer&)> each,
            std::function<void(const std::vector<Answer>&)> all) {
  auto answers = std::make_shared<std::vector<Answer>>(n);
  auto waiting = std::make_shared<std::size_t>(n);
  for (std::size_t i = 0; i < n; ++i)
    start(i, [answers, waiting, i, each, all](const Answer& a) {
      (*answers)[i] = a;
      if (each) each(i, a);
      if (--*waiting == 0) all(*answers);
    });
}

// One press of a page whose `call(fn, done)` runs fn on a worker and done on the GUI thread, whose
// answer (an ExitResult, a RollResult or Exit All's SquareOff) may be held for the trader's word:
// runs `send(nullptr)`;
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
         // What went already is told first; the question is about the rest.
         if (partly_held(r)) shown(r);
         const std::vector<HeldLeg> legs = held_legs(r);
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

// Exit All of a book (of one side, or on some accounts only) as every screen of both tools presses
// it: the engine's square-off on a worker, its answer shown; the legs it held for the trader's word
// are then asked about in one question. Yes sends each of their exits confirmed on a worker of its
// own, so a leg whose lock a cancel holds delays no other, and shows their answers once all are in;
// No sends nothing and names them.
template <class Service, class Call>
void exit_all_on_word(QWidget* over, std::shared_ptr<Service> svc, std::string book, std::optional<std::string> side,
                      std::optional<std::vector<std::string>> accounts, Call call,
                      std::function<void(const SquareOff&)> shown, std::function<void(const QString&)> declined) {
  call(
      [svc, book, side, accounts] {
        return square_off(svc->engine(), svc->engine().exit_all(book, side, "EXIT_ALL", accounts));
      },
      [over = QPointer<QWidget>(over), svc, call, shown, declined](const SquareOff& asked) {
        // What went already is told first; the question is about the rest.
        shown(asked);
        if (!asked.needs_confirmation) return;
        const bool yes = over && ask_held_exit(over, asked.held);
        if (!over) return;  // the page went while the question was up
        if (!yes) {
          declined(held_exit_declined(asked.held));
          return;
        }
        gather<SquareOff>(
            asked.held_ids.size(),
            [svc, asked, call](std::size_t i, auto answered) {
              call([svc, asked, id = asked.held_ids[i]] { return exit_held(svc->engine(), asked, id); }, answered);
            },
            {},
            [asked, shown](const std::vector<SquareOff>& each) {
              SquareOff gathered;
              gathered.confirmed = true;
              gathered.names = asked.names;
              gathered.result.requested = static_cast<int>(each.size());
              for (const auto& one : each) {
                gathered.result.results.push_back(one.result.results.empty() ? engine::ExitAllResult::Leg{}
                                                                             : one.result.results.front());
                gathered.closed.insert(gathered.closed.end(), one.closed.begin(), one.closed.end());
                gathered.unanswered.insert(one.unanswered.begin(), one.unanswered.end());
              }
              shown(gathered);
            });
      });
}

// The id of the leg a held shift or flip names: the confirmed one moves that same leg.
std::string held_leg_id(const engine::RollResult& held);

}  // namespace velmora::ui
