#include "standalone/ui/scalp_window.h"

#include "standalone/engine/broker_login.h"
#include "standalone/engine/clock.h"
#include "standalone/engine/entry_rules.h"
#include "standalone/engine/exits.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/value.h"
#include "standalone/ui/alarm_line.h"
#include "standalone/ui/helpers.h"
#include "standalone/ui/order_modifier_worker.h"
#include "standalone/ui/style.h"
#include "standalone/ui/ticket.h"
#include "ui/kit/kit_theme.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/layout/scalpwindow_ui.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDoubleValidator>
#include <QKeyEvent>
#include <QLayout>
#include <QLocale>
#include <QTimer>

#include <cmath>

namespace velmora::standalone::ui {

namespace kit = velmora::ui::kit;

namespace {

const char* const BUTTON_SHEET =
    "QPushButton { color: black; font: bold 8pt 'Arial'; background-color: %1; border: 1px solid #051a39;"
    " border-radius: 3px; padding: 5px; min-width: 20px; }"
    "QPushButton:hover, QPushButton:focus { border: 1px solid #7f8084; }"
    "QPushButton:pressed { background-color: #7f8084; }"
    "QPushButton:disabled { color: #b6b6b6; background-color: #e6e6e6; border: 1px solid #b6b6b6; }";

void set_text(QLineEdit* box, const QString& text) {
  if (box->text() != text) box->setText(text);
}

void set_label(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

QString level_text(double v) { return std::isnan(v) ? QString() : QString::fromStdString(as_held(v)); }

bool is_exchange(const QString& s) { return s == QLatin1String("NSE") || s == QLatin1String("BSE"); }

}  // namespace

std::optional<QString> stepped_strike(const QString& text, const std::string& symbol, double step, int direction) {
  bool ok = false;
  const double n = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(n) || !(step > 0)) return std::nullopt;
  const double r = n + direction * step;
  if (r < 0) return QStringLiteral("0");
  if (symbol == "ZINC") return QString::number(r, 'f', 1);
  return QString::fromStdString(strike_text(std::round(r)));
}

ScalpWindow::ScalpWindow(Scalper& s, TradeEngine& engine, ScalpServices services, QWidget* parent)
    : Window(parent), s_(s), engine_(engine), svc_(std::move(services)), form_(std::make_unique<Form>()) {
  auto& u = *form_;
  u.setupUi(this);
  alarm_line_ = new AlarmLine(s_, this, ALARM_LINES);
  u.host_column->insertWidget(0, alarm_line_);
  show_disabled_states(this);
  setWindowTitle(QStringLiteral("Scalping Mode"));
  setWindowIcon(QIcon(APP_ICON));
  ce_stk_ = u.ce_stk;
  pe_stk_ = u.pe_stk;

  const auto paint_buttons = [this] {
    auto& f = *form_;
    for (auto* b : {f.ce_buy, f.pe_buy}) b->setStyleSheet(QString::fromLatin1(BUTTON_SHEET).arg("#6eeb85"));
    for (auto* b : {f.ce_sell, f.pe_sell}) b->setStyleSheet(QString::fromLatin1(BUTTON_SHEET).arg("#f06151"));
    for (auto* b : {f.ce_buy_ex, f.ce_sell_ex, f.pe_buy_ex, f.pe_sell_ex})
      b->setStyleSheet(QString::fromLatin1(BUTTON_SHEET).arg("#c671eb"));
  };
  for (auto* b : {u.ce_buy, u.ce_sell, u.pe_buy, u.pe_sell, u.ce_buy_ex, u.ce_sell_ex, u.pe_buy_ex, u.pe_sell_ex}) {
    b->setEnabled(true);
    b->setFixedSize(24, 24);
  }
  paint_buttons();
  // The kit restyles its buttons when the theme changes; the scalping colours go back on after it.
  connect(&kit::theme(), &kit::Theme::changed, this, paint_buttons);

  // The recent-trade strip.
  for (QLineEdit* box : {static_cast<QLineEdit*>(u.rt_tr_inp), static_cast<QLineEdit*>(u.rt_sl_inp)}) {
    // From 0, as the ticket's strip: a "0" reaches the apply and is refused there with its line.
    auto* v = new QDoubleValidator(0.0, 9999999.99, 2, box);
    v->setNotation(QDoubleValidator::StandardNotation);
    v->setLocale(QLocale::c());
    box->setValidator(v);
    box->setInputMethodHints(Qt::ImhDigitsOnly);
    box->setFixedWidth(80);
    // Typing pauses the refresh so that it does not overwrite the value being typed.
    connect(box, &QLineEdit::textEdited, this, [this] { refreshing_ = false; });
  }
  connect(u.rt_tr_inp, &QLineEdit::editingFinished, this, [this] { rt_tr_update(); });
  connect(u.rt_sl_inp, &QLineEdit::editingFinished, this, [this] { rt_sl_update(); });
  const auto stepper = [this](QAbstractButton* b, CustomIcons sign, bool add, const char* which) {
    b->setFixedSize(25, 25);
    set_theme_icon(b, sign);
    connect(b, &QAbstractButton::clicked, this,
            [this, add, which] { add ? rt_add(QString::fromLatin1(which)) : rt_sub(QString::fromLatin1(which)); });
  };
  stepper(u.rt_tr_m, CustomIcons::MINUS, false, "Target");
  stepper(u.rt_tr_p, CustomIcons::PLUS, true, "Target");
  stepper(u.rt_sl_m, CustomIcons::MINUS, false, "Stop Loss");
  stepper(u.rt_sl_p, CustomIcons::PLUS, true, "Stop Loss");
  connect(u.t2c_main_btn, &QPushButton::clicked, this, [this] { trail_now(); });

  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] { counter(); });
  timer_->start(TICK_MS);
  timer3_ = new QTimer(this);
  connect(timer3_, &QTimer::timeout, this, [this] { recent_trade_upder(); });
  timer3_->start(TICK_MS);

  // A fixed size that follows what the window holds: the strike boxes put in at launch and the
  // polished fonts are wider than the bare form, and a window manager keeping the window to the
  // form's width would cut the PE box.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  adjustSize();
}

ScalpWindow::~ScalpWindow() { detach_children(this); }

QComboBox* ScalpWindow::make_box(bool editable, bool ce) {
  auto& u = *form_;
  QComboBox*& slot = ce ? ce_stk_ : pe_stk_;
  if (slot) {
    u.gridLayout_3->removeWidget(slot);
    delete slot;
  }
  (ce ? u.ce_stk : u.pe_stk) = nullptr;  // the form's own box is gone
  QComboBox* box = editable ? new kit::EditableComboBox(u.SimpleCardWidget_4) : new kit::ComboBox(u.SimpleCardWidget_4);
  box->setObjectName(ce ? QStringLiteral("ce_stk") : QStringLiteral("pe_stk"));
  box->setFixedSize(150, 33);
  box->setFocusPolicy(Qt::StrongFocus);
  show_disabled_state(box);
  if (ce) {
    u.gridLayout_3->addWidget(box, 2, 0, 4, 4);
  } else {
    u.gridLayout_3->addWidget(box, 2, 5, 4, 2);
  }
  box->installEventFilter(this);
  if (box->lineEdit()) box->lineEdit()->installEventFilter(this);
  slot = box;
  return box;
}

void ScalpWindow::take_over(MainWindow& ticket) {
  ticket_ = &ticket;
  symbol_ = ticket.form().symbol->currentText();
  const bool prices = s_.g.read([](const ProcessData& d) { return d.atm_setting == "Strike Prices"; });
  for (const bool ce : {true, false}) {
    QComboBox* theirs = ce ? ticket.ce_box() : ticket.pe_box();
    QComboBox* box = make_box(prices, ce);
    {
      QSignalBlocker quiet(box);
      if (theirs) {
        for (int i = 0; i < theirs->count(); ++i) box->addItem(theirs->itemText(i));
        box->setCurrentIndex(theirs->currentIndex());
        if (box->isEditable() && box->currentText() != theirs->currentText())
          box->setCurrentText(theirs->currentText());
      }
    }
    // A choice here selects the same position in the ticket's box, which resolves the ticket's row.
    connect(box, &QComboBox::currentIndexChanged, this, [this, ce](int at) {
      if (!ticket_) return;
      QComboBox* theirs = ce ? ticket_->ce_box() : ticket_->pe_box();
      if (theirs && at >= 0 && at < theirs->count()) theirs->setCurrentIndex(at);
    });
    // B and S here enter the strike of the ticket's box: a strike typed or stepped here goes there
    // too, so that they trade the strike this window shows.
    if (box->isEditable())
      connect(box, &QComboBox::editTextChanged, this, [this, ce](const QString& text) {
        if (!ticket_) return;
        QComboBox* theirs = ce ? ticket_->ce_box() : ticket_->pe_box();
        if (theirs && theirs->isEditable() && theirs->currentText() != text) theirs->setCurrentText(text);
      });
  }

  auto& u = *form_;
  const auto entry = [this](QPushButton* b, int rev) {
    connect(b, &QPushButton::clicked, this, [this, rev] {
      if (ticket_ && ticket_->hooks().entered) ticket_->hooks().entered(rev);
    });
  };
  entry(u.ce_buy, 1);
  entry(u.ce_sell, 2);
  entry(u.pe_buy, 3);
  entry(u.pe_sell, 4);
  const auto exit = [this](QPushButton* b, const char* stack) {
    connect(b, &QPushButton::clicked, this, [this, stack] {
      if (ticket_) ticket_->quick_exit(QString::fromLatin1(stack));
    });
  };
  exit(u.ce_buy_ex, "ce_buy");
  exit(u.ce_sell_ex, "ce_sell");
  exit(u.pe_buy_ex, "pe_buy");
  exit(u.pe_sell_ex, "pe_sell");
}

// ---- the pass -------------------------------------------------------------------------------------

void ScalpWindow::counter() {
  if (symbol_.isEmpty() || is_exchange(symbol_)) return;
  const bool futures =
      s_.g.read([](const ProcessData& d) { return d.segment_setting.find("Futures") != std::string::npos; });
  if (futures) return;
  // Each side on its own: a CE row without a contract or a price leaves the PE row working.
  const std::string sym = symbol_.toStdString();
  resolve_side(true, sym);
  resolve_side(false, sym);
}

bool ScalpWindow::resolve_side(bool ce, const std::string& sym) {
  const char* type = ce ? "CE" : "PE";
  const auto fail = [&](const std::string& cause, const std::string& detail) {
    s_.g.write([ce](ProcessData& d) { (ce ? d.ce_tok : d.pe_tok).clear(); });
    log_failure(std::string(type) + " " + cause, std::string(type) + " row of " + sym + ": " + detail);
    return false;
  };
  QComboBox* box = ce ? ce_stk_ : pe_stk_;
  if (!box) return false;
  const std::string text = box->currentText().trimmed().toStdString();
  const bool label = text.find("ATM") != std::string::npos || text.find("OTM") != std::string::npos ||
                     text.find("ITM") != std::string::npos;
  double strike = NaN;
  std::string expiry;
  try {
    strike = s_.g.read([&](const ProcessData& d) {
      auto e = d.current_expiry.find(sym);
      if (e != d.current_expiry.end()) expiry = e->second;
      return resolve_strike(text, type, sym, d).strike;
    });
  } catch (const BadField& e) {
    return fail("strike text", e.what());
  } catch (const std::exception& e) {
    return fail("no ATM strike", e.what());
  }
  const std::string stkz = label ? strike_text(strike, sym == "ZINC") : std::string();

  std::string token;
  if (const auto market = svc_.market ? svc_.market() : nullptr) {
    for (const auto& entry : market->all_scripts) {
      if (entry.key != sym) continue;
      for (const auto& row : entry.options)
        if (row.expiry == expiry && row.type == type && std::fabs(row.strike - strike) < 1e-6) {
          token = row.record.token;
          break;
        }
      break;
    }
  }
  if (token.empty()) return fail("no contract", "no contract at " + as_held(strike) + " for expiry '" + expiry + "'");
  // Every pass asks again; the adapter sends a token to the broker only once.
  if (svc_.subscribe) svc_.subscribe(token, sym);
  const auto q = s_.last_ltp.get(token);
  if (!q || !std::isfinite(q->price)) return fail("no price", "no price yet for token " + token);

  s_.g.write([&](ProcessData& d) {
    (ce ? d.ce_tok : d.pe_tok) = token;
    (ce ? d.ce_stkz : d.pe_stkz) = stkz;
  });
  auto& u = *form_;
  set_label(ce ? u.ce_ltp : u.pe_ltp,
            QString::fromStdString(stkz) + QStringLiteral(" (LTP: ") + QString::fromStdString(as_held(q->price)) + ")");
  return true;
}

void ScalpWindow::log_failure(const std::string& cause, const std::string& detail) {
  Failure& f = failures_[cause];
  const std::int64_t now = s_.mono_ns();
  if (f.logged && now - f.last_ns < FAILURE_LOG_GAP_NS) {
    ++f.since;
    return;
  }
  if (f.since > 0) {
    VL_ERROR_TRACE(MAINLOG, detail, "Exception occurred {} (and {} more time(s) since the last line)",
                   india_date_time(s_.clock().wall()), f.since);
  } else {
    VL_ERROR_TRACE(MAINLOG, detail, "Exception occurred {}", india_date_time(s_.clock().wall()));
  }
  f.logged = true;
  f.last_ns = now;
  f.since = 0;
}

void ScalpWindow::trail_now() {
  // A trade at a loss, or none open: nothing happens and nothing is shown.
  (void)t2c_now(s_);
}

// ---- keys -----------------------------------------------------------------------------------------

bool ScalpWindow::step_box(QComboBox* box, int direction) {
  const auto [prices, step] = s_.g.read([&](const ProcessData& d) {
    auto it = d.ArC.find(symbol_.toStdString());
    return std::pair{d.atm_setting == "Strike Prices", it == d.ArC.end() ? 0.0 : it->second};
  });
  if (!prices) return false;
  // Text, or a symbol without a step: the key is used up and nothing changes.
  if (auto next = stepped_strike(box->currentText(), symbol_.toStdString(), step, direction))
    box->setCurrentText(*next);
  return true;
}

bool ScalpWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
      QComboBox* box = qobject_cast<QComboBox*>(watched);
      if (!box && watched->parent()) box = qobject_cast<QComboBox*>(watched->parent());
      if (box && (box == ce_stk_ || box == pe_stk_) && step_box(box, key == Qt::Key_Up ? 1 : -1)) return true;
    }
  }
  return Window::eventFilter(watched, event);
}

void ScalpWindow::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Up || key == Qt::Key_Down) {
    QWidget* focus = QApplication::focusWidget();
    QComboBox* box = qobject_cast<QComboBox*>(focus);
    if (!box && focus) box = qobject_cast<QComboBox*>(focus->parentWidget());
    if (box && (box == ce_stk_ || box == pe_stk_)) step_box(box, key == Qt::Key_Up ? 1 : -1);
    event->accept();
    return;
  }
  Window::keyPressEvent(event);
}

void ScalpWindow::closeEvent(QCloseEvent* event) {
  timer_->stop();
  timer3_->stop();
  Window::closeEvent(event);
  // The hide that follows takes the focus off a strip box, which reports its edit as finished.
  closing_ = event->isAccepted();
}

void ScalpWindow::showEvent(QShowEvent* event) {
  closing_ = false;
  Window::showEvent(event);
}

// ---- the recent-trade strip -----------------------------------------------------------------------

void ScalpWindow::recent_trade_upder() {
  if (!refreshing_) return;
  auto& u = *form_;
  try {
    set_label(u.rt_en_price, QStringLiteral("Entry: 0.0"));
    set_label(u.rt_pnl, QStringLiteral("P&L: 0.0"));
    set_label(u.rt_ltp, QStringLiteral("LTP: 0.0"));
    const auto i = newest_open(s_);
    if (!i) {
      shown_idx_.clear();
      for (QLineEdit* box : {static_cast<QLineEdit*>(u.rt_tr_inp), static_cast<QLineEdit*>(u.rt_sl_inp)}) {
        box->clear();
        box->setEnabled(false);
      }
      for (QWidget* b : {static_cast<QWidget*>(u.rt_tr_m), static_cast<QWidget*>(u.rt_tr_p),
                         static_cast<QWidget*>(u.rt_sl_m), static_cast<QWidget*>(u.rt_sl_p)})
        b->setEnabled(false);
      return;
    }
    const std::string terminal = s_.g.read([](const ProcessData& d) { return d.terminal_setting; });
    const TradeRecord r = s_.dff.copy(*i);
    shown_idx_ = r.idx;
    set_label(u.rt_en_price, "Entry: " + QString::fromStdString(as_held(r.ENTRY)));
    set_label(u.rt_pnl, "P&L: " + QString::fromStdString(as_held(r.PNL)));
    set_label(u.rt_ltp, "LTP: " + QString::fromStdString(as_held(r.LTP)));
    // A level the broker holds, or none at all, cannot be changed here.
    const auto show = [](QLineEdit* box, QWidget* minus, QWidget* plus, double level, bool broker) {
      set_text(box, level_text(level));
      const bool on = !broker && !std::isnan(level);
      box->setEnabled(on);
      minus->setEnabled(on);
      plus->setEnabled(on);
    };
    show(u.rt_tr_inp, u.rt_tr_m, u.rt_tr_p, r.Target, terminal == "Target" || terminal == "Both");
    show(u.rt_sl_inp, u.rt_sl_m, u.rt_sl_p, r.Stop_Loss, terminal == "SL" || terminal == "Both");
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred {}", india_date_time(s_.clock().wall()));
  }
}

void ScalpWindow::rt_add(const QString& which) { strip_step(which, +1); }
void ScalpWindow::rt_sub(const QString& which) { strip_step(which, -1); }
void ScalpWindow::rt_tr_update() {
  if (!closing_) strip_apply(true, form_->rt_tr_inp->text());
}
void ScalpWindow::rt_sl_update() {
  if (!closing_) strip_apply(false, form_->rt_sl_inp->text());
}

void ScalpWindow::strip_step(const QString& which, int direction) {
  const bool target = which == QLatin1String("Target");
  const StripChange c = standalone::strip_step(s_, target ? StripLevel::target : StripLevel::stop, direction);
  if (!c.message.empty() && ticket_) ticket_->form().processLabel->setText(QString::fromStdString(c.message));
  if (!c.applied) return;
  (target ? form_->rt_tr_inp : form_->rt_sl_inp)->setText(level_text(c.value));
  modify(c.index, target);
}

void ScalpWindow::strip_apply(bool target, const QString& text) {
  const StripChange c =
      standalone::strip_apply(s_, target ? StripLevel::target : StripLevel::stop, text.toStdString(), shown_idx_);
  if (!c.message.empty()) {
    // This window has no message line: the refusal is shown on the ticket's.
    if (ticket_) ticket_->form().processLabel->setText(QString::fromStdString(c.message));
    refreshing_ = true;  // the strip shows the trade that is open now
    return;
  }
  refreshing_ = true;  // an edit that ends shows the book again, applied or not
  if (!c.applied) return;
  (target ? form_->rt_tr_inp : form_->rt_sl_inp)->setText(level_text(c.value));
  modify(c.index, target);
}

void ScalpWindow::modify(std::size_t index, bool target) {
  // This window has no message line: a failed or doubtful modify is reported on the ticket's.
  start_order_modifier(s_, engine_, svc_.player, index, target ? "tr_order" : "sl_order", ModifierMember::scalp, this,
                       [this](const ModifyOutcome& out) {
                         if (const char* m = modify_message(out); m && ticket_)
                           ticket_->form().processLabel->setText(QString::fromLatin1(m));
                       });
  refreshing_ = true;
}

}  // namespace velmora::standalone::ui
