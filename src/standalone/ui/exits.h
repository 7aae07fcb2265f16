#pragma once

// The Home ticket's exit controls over its form: Exit, the two flips, Exit All, T2C Now, the option
// chain's quick exits, and the global exit settings with their Update. They only flag records and
// arm the account-wide exits; the monitors and the main loop carry them out.

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace velmora::ui::pintrel::layout::M2_ui {
class Ui_Form;
}

namespace velmora::standalone {
class Scalper;
}

namespace velmora::standalone::ui {

// The flip re-entry: the old trade's `idx`, CE/PE (true) or Buy/Sell, and whether the TradeBook
// asked.
using FlipFn = std::function<void(const std::string& idx, bool option_flip, bool from_tradebook)>;

// Exit All over every open trade, on a worker: the flags go one second apart with Angel One; `done`
// gets the message on the GUI thread. A second one while one runs does nothing (false).
bool start_exit_all(Scalper& s, QObject* context, std::function<void(const QString&)> done);

class TicketExits : public QObject {
  Q_OBJECT
 public:
  using Form = velmora::ui::pintrel::layout::M2_ui::Ui_Form;
  TicketExits(Form& form, Scalper& scalper, FlipFn flip, QObject* parent = nullptr);

  // 1 = Flip Buy/Sell, 2 = Flip CE/PE, anything else (the Exit button passes 10) = Exit.
  void exited(int rev);
  void stopped();
  void trail_now();
  void update_exit();
  void glob_en_dis();
  void under_en_dis();
  void trail_en_dis();
  // An option chain E button: its `ID` property names a bucket of the quick entries.
  void opt_quick_exit(QObject* button);

 private:
  void show(const QString& text);
  void update_button_state();

  Form& f_;
  Scalper& s_;
  FlipFn flip_;
};

}  // namespace velmora::standalone::ui
