#include "standalone/ui/exits.h"

#include "standalone/engine/alarms.h"
#include "standalone/engine/exits.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"
#include "ui/pintrel/layout/m2_ui.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QVariant>

#include <optional>
#include <tuple>

namespace velmora::standalone::ui {

namespace {
std::atomic<bool> exit_all_running{false};
constexpr int CLOSE_POLL_MS = 100;
constexpr int CLOSE_POLLS = 600;  // a minute
// What an E says of the entry `id` when nothing can learn its outcome, so that it has no trade to
// exit; none otherwise.
std::optional<QString> unknown_entry_text(const Scalper& s, const std::string& id) {
  for (std::size_t i = s.dff.size(); i-- > 0;) {
    bool seen = false;
    std::optional<QString> out;
    s.dff.read(i, [&](const TradeRecord& r) {
      if (r.idx != id) return;
      seen = true;
      // An entry whose book could not be read for now goes to the exiter: a later read settles it.
      if (entry_outcome_unknown(r) && !entry_unread(r))
        out = QString::fromStdString(entries_text({trade_name(r)}) + ": " + unknown_outcome_text(1));
    });
    if (seen) return out;
  }
  return std::nullopt;
}
}  // namespace

bool exit_all_busy() { return exit_all_running.load(); }

std::function<bool()> square_off_holds(const Scalper& s) {
  return [&s, ids = named_entries(s)] { return still_named(s, ids); };
}

void show_armed(velmora::ui::pintrel::layout::M2_ui::Ui_Form& form, const Scalper& s) {
  const auto [glob, under, trail] = s.g.read([](const ProcessData& d) {
    return std::make_tuple(d.glob_exit.has_value(), d.under_exit.has_value(), d.trail_exit.has_value());
  });
  const auto say = [](QCheckBox* box, const char* name, bool armed) {
    QString text = QString::fromLatin1(name);
    if (armed) {
      text += QStringLiteral(": armed");
    } else if (box->isChecked()) {
      text += QStringLiteral(": not armed");
    }
    if (box->text() != text) box->setText(text);
  };
  // The global exit compares the day's whole P&L, the open trades' and the closed ones'.
  say(form.glob, "Global MTM Exit (Realized + Unrealized MTM)", glob);
  say(form.under_exit, "Underlying Exit", under);
  say(form.trail_exit, "Lock And Trail PNL", trail);
}

void hold_until_closed(Scalper& s, QObject* context, std::string id, std::shared_ptr<void> hold,
                       std::function<void()> closed) {
  auto* timer = new QTimer(context);
  timer->setInterval(CLOSE_POLL_MS);
  auto polls = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, timer,
                   [&s, timer, id = std::move(id), hold = std::move(hold), closed = std::move(closed), polls] {
                     bool done = ++*polls >= CLOSE_POLLS;
                     bool out = false;
                     bool seen = false;
                     for (std::size_t i = s.dff.size(); i-- > 0 && !done && !seen;) {
                       s.dff.read(i, [&](const TradeRecord& r) {
                         if (r.idx != id) return;
                         seen = true;
                         out = r.status != STATUS_CURRENT && r.status != STATUS_PENDING &&
                               r.status != STATUS_UNDERLYING;
                         // A dead exit clears the request and leaves the trade open: the control is
                         // free again.
                         done = out || (!r.sqf && !r.cancel_pending);
                       });
                     }
                     if (!done) return;
                     timer->stop();
                     timer->deleteLater();  // lets go of the hold
                     if (out && closed) closed();
                   });
  timer->start();
}

bool start_exit_all(Scalper& s, QObject* context, std::function<void(const QString&)> done) {
  bool expected = false;
  if (!exit_all_running.compare_exchange_strong(expected, true)) return false;
  const bool paced = s.brokr() == "AngelOne";
  QPointer<QObject> guard(context);
  const bool started = s.spawn([&s, paced, guard, done = std::move(done)] {
    struct Release {
      ~Release() { exit_all_running.store(false); }
    } release;
    const auto show = [&](const std::string& message) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [guard, done, text = QString::fromStdString(message)] {
            if (guard) done(text);
          },
          Qt::QueuedConnection);
    };
    std::string message;
    try {
      message = exit_all(s, paced, show);
    } catch (...) {
      VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred ");
      return;
    }
    show(message);
  });
  if (!started) exit_all_running.store(false);
  return started;
}

TicketExits::TicketExits(Form& form, Scalper& scalper, FlipFn flip, QObject* parent)
    : QObject(parent), f_(form), s_(scalper), flip_(std::move(flip)) {}

void TicketExits::show(const QString& text) { f_.processLabel->setText(text); }

void TicketExits::exited(int rev) {
  std::shared_ptr<void> hold = gate(rev).hold();
  if (!hold) return;  // the last press's exit or flip still runs
  try {
    order_log(s_, "clicked exit");
    s_.g.write([](ProcessData& d) { d.refresh = 0; });
    const ExitResult r = exit_newest(s_);
    // "Exited" is said once the trade has closed: until then its exit may still be held at the
    // broker (a modify not yet confirmed), and may yet fail. A flip with nothing open flips nothing.
    const bool exiting = r.message == MSG_EXITED;
    const bool flip = rev == 1 || rev == 2;
    show(QString::fromStdString(exiting                               ? std::string(MSG_EXITING)
                                : flip && r.message == MSG_ALL_EXITED ? std::string(MSG_NO_POSITION)
                                                                      : r.message));
    if (!r.flagged) return;
    hold_until_closed(s_, this, r.flagged->idx, hold, [this, exiting] {
      const QString now = f_.processLabel->text();
      if (exiting && (now == QLatin1String(MSG_EXITING) || now.isEmpty())) show(QString::fromLatin1(MSG_EXITED));
    });
    if (rev != 1 && rev != 2) return;
    const bool option_flip = rev == 2;
    // A future or an equity has no other option type: its exit is all a CE/PE flip does.
    if (option_flip && r.flagged->CE_PE != "CE" && r.flagged->CE_PE != "PE") return;
    if (flip_) flip_(r.flagged->idx, option_flip, false, hold);
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred");
  }
}

void TicketExits::stopped() {
  order_log(s_, "clicked exit all");
  s_.g.write([](ProcessData& d) { d.refresh = 0; });
  // What the square-off leaves stands until the trader acts or each entry it names has settled.
  start_exit_all(s_, this, [this](const QString& text) {
    show_standing(f_.processLabel, text, square_off_holds(s_));
    show_armed(f_, s_);
  });
}

void TicketExits::trail_now() {
  const auto m = t2c_now(s_);
  if (m) show(QString::fromStdString(*m));
}

void TicketExits::glob_en_dis() {
  const bool on = f_.glob->isChecked();
  for (QLineEdit* e : {static_cast<QLineEdit*>(f_.profit), static_cast<QLineEdit*>(f_.loss),
                       static_cast<QLineEdit*>(f_.profit_x), static_cast<QLineEdit*>(f_.profit_y)}) {
    e->setEnabled(on);
    if (!on) e->clear();
  }
  update_button_state();
}

void TicketExits::under_en_dis() {
  const bool on = f_.under_exit->isChecked();
  for (QLineEdit* e : {static_cast<QLineEdit*>(f_.under_profit), static_cast<QLineEdit*>(f_.under_loss)}) {
    e->setEnabled(on);
    if (!on) e->clear();
  }
  f_.under_symbol->setEnabled(on);
  update_button_state();
}

void TicketExits::trail_en_dis() {
  const bool on = f_.trail_exit->isChecked();
  for (QLineEdit* e :
       {static_cast<QLineEdit*>(f_.trail_first_lock), static_cast<QLineEdit*>(f_.trail_first_profit_lock),
        static_cast<QLineEdit*>(f_.trail_sec_lock), static_cast<QLineEdit*>(f_.trail_sec_profit_lock)}) {
    e->setEnabled(on);
    if (!on) e->clear();
  }
  update_button_state();
}

void TicketExits::update_button_state() {
  f_.updateButton->setEnabled(f_.glob->isChecked() || f_.under_exit->isChecked() || f_.trail_exit->isChecked());
  show_armed(f_, s_);
}

void TicketExits::update_exit() {
  GlobalFields g;
  g.glob = f_.glob->isChecked();
  g.under = f_.under_exit->isChecked();
  g.trail = f_.trail_exit->isChecked();
  g.P = f_.profit->text().toStdString();
  g.L = f_.loss->text().toStdString();
  g.X = f_.profit_x->text().toStdString();
  g.Y = f_.profit_y->text().toStdString();
  g.H = f_.under_profit->text().toStdString();
  g.UL = f_.under_loss->text().toStdString();
  g.under_symbol = f_.under_symbol->currentText().toStdString();
  g.first_lock = f_.trail_first_lock->text().toStdString();
  g.first_profit = f_.trail_first_profit_lock->text().toStdString();
  g.sec_lock = f_.trail_sec_lock->text().toStdString();
  g.sec_profit = f_.trail_sec_profit_lock->text().toStdString();
  const std::string said = standalone::update_exit(s_, g);
  // A refusal leaves its section unarmed, said on the line until the trader acts.
  if (said == MSG_CONDITIONS_UPDATED)
    show(QString::fromStdString(said));
  else
    show_standing(f_.processLabel, QString::fromStdString(said));
  show_armed(f_, s_);
}

void TicketExits::quick_exit(const std::string& stack) {
  std::shared_ptr<void> hold = quick_[stack].hold();
  if (!hold) return;
  const std::string id = s_.g.read([&](const ProcessData& d) {
    auto it = d.quick_en.find(stack);
    return it == d.quick_en.end() || it->second.empty() ? std::string() : it->second.back();
  });
  if (id.empty()) {
    show(QStringLiteral("!!! No Position Exists !!!"));
    return;
  }
  if (const auto unknown = unknown_entry_text(s_, id)) {
    show(*unknown);
    return;
  }
  if (s_.start_exiter(stack, id)) hold_until_closed(s_, this, id, std::move(hold));
}

void TicketExits::opt_quick_exit(QObject* button) {
  try {
    const std::string bucket = button ? button->property("ID").toString().toStdString() : std::string();
    std::shared_ptr<void> hold = quick_["chain:" + bucket].hold();
    if (!hold) return;
    const std::string id = s_.g.read([&](const ProcessData& d) {
      auto it = d.quick_en.find(bucket);
      return it == d.quick_en.end() || it->second.empty() ? std::string() : it->second.back();
    });
    if (id.empty()) {
      VL_ERROR(MAINLOG, "quick exit: no entry in bucket '{}'", bucket);
      return;
    }
    if (const auto unknown = unknown_entry_text(s_, id)) {
      show(*unknown);
      return;
    }
    // The exiter waits for an entry whose fill is still being confirmed to become its trade, as
    // the ticket's E does; it takes the id out of the bucket once it has flagged the trade.
    if (s_.start_exiter(bucket, id)) hold_until_closed(s_, this, id, std::move(hold));
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred");
  }
}

}  // namespace velmora::standalone::ui
