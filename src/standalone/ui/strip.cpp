#include "standalone/ui/strip.h"

#include "standalone/engine/exits.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"
#include "standalone/ui/order_modifier_worker.h"
#include "standalone/ui/style.h"
#include "ui/pintrel/layout/m2_ui.h"

#include <QDoubleValidator>
#include <QEvent>
#include <QKeyEvent>
#include <QLocale>

namespace velmora::standalone::ui {

namespace {

void set_text(QLineEdit* box, const QString& text) {
  if (box->text() != text) box->setText(text);
}

QString level_text(double v) { return std::isnan(v) ? QString() : QString::fromStdString(as_held(v)); }

}  // namespace

RecentTradeStrip::RecentTradeStrip(Form& form, Scalper& scalper, TradeEngine& engine, std::shared_ptr<Player> player,
                                   QObject* parent)
    : QObject(parent), f_(form), s_(scalper), engine_(engine), player_(std::move(player)) {
  for (QLineEdit* box : {static_cast<QLineEdit*>(f_.rt_tr_inp), static_cast<QLineEdit*>(f_.rt_sl_inp)}) {
    // From 0: a "0" typed reaches the apply and is refused there with its line, not held back silently.
    auto* v = new QDoubleValidator(0.0, 9999999.99, 2, box);
    v->setNotation(QDoubleValidator::StandardNotation);
    v->setLocale(QLocale::c());
    box->setValidator(v);
    box->setInputMethodHints(Qt::ImhDigitsOnly);
    box->setFixedWidth(100);
    // Typing stops the refresh so that it does not overwrite the value being typed.
    connect(box, &QLineEdit::textEdited, this, [this] { refreshing_ = false; });
    // An edit the validator keeps from finishing (an empty box) still ends with Return or leaving.
    box->installEventFilter(this);
  }
  for (auto [b, icon] : {std::pair{f_.rt_tr_m, CustomIcons::MINUS}, std::pair{f_.rt_tr_p, CustomIcons::PLUS},
                         std::pair{f_.rt_sl_m, CustomIcons::MINUS}, std::pair{f_.rt_sl_p, CustomIcons::PLUS}}) {
    b->setFixedSize(25, 25);
    set_theme_icon(b, icon);
  }
}

void RecentTradeStrip::pass() {
  if (!refreshing_) return;
  try {
    f_.rt_en_price->setText("Entry: 0.0");
    f_.rt_pnl->setText("P&L: 0.0");
    f_.rt_ltp->setText("LTP: 0.0");
    const auto [open_order, terminal] =
        s_.g.read([](const ProcessData& d) { return std::make_pair(d.open_order, d.terminal_setting); });
    const bool tr_broker = terminal == "Target" || terminal == "Both";
    const bool sl_broker = terminal == "SL" || terminal == "Both";
    if (open_order == 0) {
      shown_idx_.clear();
      // No trade open, no level shown: a closed trade's stop or target is no one's.
      set_text(f_.rt_tr_inp, QString());
      set_text(f_.rt_sl_inp, QString());
      if (terminal == "None") {
        f_.rt_tr_inp->setEnabled(true);
        f_.rt_sl_inp->setEnabled(true);
        return;
      }
      if (terminal == "SL" || terminal == "Both") {
        f_.rt_tr_inp->clear();
        f_.rt_tr_inp->setEnabled(false);
      }
      if (terminal == "Target" || terminal == "Both") {
        f_.rt_sl_inp->clear();
        f_.rt_sl_inp->setEnabled(false);
      }
      return;
    }
    const auto i = newest_open(s_);
    if (!i) {  // the count lags the book by up to one main-loop pass
      shown_idx_.clear();
      return;
    }
    const TradeRecord r = s_.dff.copy(*i);
    shown_idx_ = r.idx;
    f_.rt_en_price->setText("Entry: " + QString::fromStdString(as_held(r.ENTRY)));
    f_.rt_pnl->setText("P&L: " + QString::fromStdString(as_held(r.PNL)));
    f_.rt_ltp->setText("LTP: " + QString::fromStdString(as_held(r.LTP)));
    auto show = [](QLineEdit* box, QWidget* minus, QWidget* plus, double level, bool broker) {
      set_text(box, level_text(level));
      box->setEnabled(!broker);
      minus->setEnabled(!broker);
      plus->setEnabled(!broker);
    };
    show(f_.rt_tr_inp, f_.rt_tr_m, f_.rt_tr_p, r.Target, tr_broker);
    show(f_.rt_sl_inp, f_.rt_sl_m, f_.rt_sl_p, r.Stop_Loss, sl_broker);
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred {}", india_date_time(s_.clock().wall()));
  }
}

bool RecentTradeStrip::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut) {
    refreshing_ = true;
  } else if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) refreshing_ = true;
  }
  return QObject::eventFilter(watched, event);
}

void RecentTradeStrip::rt_add(const QString& which) { step(which, +1); }
void RecentTradeStrip::rt_sub(const QString& which) { step(which, -1); }
void RecentTradeStrip::rt_tr_update() { apply(true, f_.rt_tr_inp->text()); }
void RecentTradeStrip::rt_sl_update() { apply(false, f_.rt_sl_inp->text()); }

void RecentTradeStrip::step(const QString& which, int direction) {
  const bool target = which == "Target";
  const StripChange c = strip_step(s_, target ? StripLevel::target : StripLevel::stop, direction);
  if (!c.message.empty()) f_.processLabel->setText(QString::fromStdString(c.message));
  if (!c.applied) return;
  (target ? f_.rt_tr_inp : f_.rt_sl_inp)->setText(level_text(c.value));
  start_order_modifier(s_, engine_, player_, c.index, target ? "tr_order" : "sl_order", ModifierMember::ticket, this,
                       [this](const ModifyOutcome& out) {
                         if (const char* m = modify_message(out)) f_.processLabel->setText(m);
                       });
  refreshing_ = true;
}

void RecentTradeStrip::apply(bool target, const QString& text) {
  const StripChange c = strip_apply(s_, target ? StripLevel::target : StripLevel::stop, text.toStdString(), shown_idx_);
  if (!c.message.empty()) {
    f_.processLabel->setText(QString::fromStdString(c.message));
    refreshing_ = true;  // the boxes show the trade that is open now
    return;
  }
  refreshing_ = true;  // an edit that ends shows the book again, applied or not
  if (!c.applied) return;
  (target ? f_.rt_tr_inp : f_.rt_sl_inp)->setText(level_text(c.value));
  start_order_modifier(s_, engine_, player_, c.index, target ? "tr_order" : "sl_order", ModifierMember::ticket, this,
                       [this](const ModifyOutcome& out) {
                         if (const char* m = modify_message(out)) f_.processLabel->setText(m);
                       });
  refreshing_ = true;
}

}  // namespace velmora::standalone::ui
