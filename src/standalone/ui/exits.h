#pragma once

// The Home ticket's exit controls over its form: Exit, the two flips, Exit All, T2C Now, the option
// chain's quick exits, and the global exit settings with their Update. They only flag records and
// arm the account-wide exits; the monitors and the main loop carry them out.

#include "standalone/ui/helpers.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace velmora::ui::pintrel::layout::M2_ui {
class Ui_Form;
}

namespace velmora::standalone {
class Scalper;
}

namespace velmora::standalone::ui {

// The flip re-entry: the old trade's `idx`, CE/PE (true) or Buy/Sell, whether the TradeBook asked,
// and the press's hold, kept until the re-entry has been placed or given up (may be empty).
using FlipFn =
    std::function<void(const std::string& idx, bool option_flip, bool from_tradebook, std::shared_ptr<void> hold)>;

// The ticket's line while an exit it asked for has not closed its trade yet.
inline constexpr const char* MSG_EXITING = "Exiting";

// Keeps `hold` until the trade `id` has closed, its exit ended without a fill, or a minute passed
// (polled on the GUI thread under `context`): the control that flagged it takes no second press
// meanwhile, which would exit the next trade. `closed` runs once the trade is seen closed.
void hold_until_closed(Scalper& s, QObject* context, std::string id, std::shared_ptr<void> hold,
                       std::function<void()> closed = {});

// Exit All is running.
bool exit_all_busy();

// Exit All over every open trade, on a worker: the flags go one second apart with Angel One; `done`
// gets the message on the GUI thread. A second one while one runs does nothing (false).
bool start_exit_all(Scalper& s, QObject* context, std::function<void(const QString&)> done);

// What keeps a square-off's line standing: the entries its notes name now, until each has settled.
std::function<bool()> square_off_holds(const Scalper& s);

// Each account-wide exit's tick box says whether that exit is armed now, read from what the main
// loop watches: "<name>: armed", or "<name>: not armed" while ticked without being armed.
void show_armed(velmora::ui::pintrel::layout::M2_ui::Ui_Form& form, const Scalper& s);

class TicketExits : public QObject {
  Q_OBJECT
 public:
  using Form = velmora::ui::pintrel::layout::M2_ui::Ui_Form;
  TicketExits(Form& form, Scalper& scalper, FlipFn flip, QObject* parent = nullptr);

  // 1 = Flip Buy/Sell, 2 = Flip CE/PE, anything else (the Exit button passes 10) = Exit. A press
  // while the same control's last exit or flip runs is refused.
  void exited(int rev);
  bool exiting(int rev) const { return gate(rev).busy(); }
  void stopped();
  void trail_now();
  void update_exit();
  void glob_en_dis();
  void under_en_dis();
  void trail_en_dis();
  // An option chain E button: its `ID` property names a bucket of the quick entries; refused while
  // that bucket's last exit runs.
  void opt_quick_exit(QObject* button);
  // A scalping X button (the ticket's or Scalping Mode's) of bucket `stack`; refused the same way.
  void quick_exit(const std::string& stack);

 private:
  void show(const QString& text);
  void update_button_state();
  const InFlight& gate(int rev) const { return gates_[rev == 1 ? 1 : rev == 2 ? 2 : 0]; }
  InFlight& gate(int rev) { return gates_[rev == 1 ? 1 : rev == 2 ? 2 : 0]; }

  Form& f_;
  Scalper& s_;
  FlipFn flip_;
  InFlight gates_[3];                      // Exit, Flip Buy/Sell, Flip CE/PE
  std::map<std::string, InFlight> quick_;  // the quick exits, by bucket
};

}  // namespace velmora::standalone::ui
