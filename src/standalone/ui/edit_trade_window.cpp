/*
 * Shows one trade's target, stop, move-to-cost and trailing settings for editing, and applies them
 * to the record. The constructor fills the form from a copy of the record; the arrow buttons and
 * the Up and Down keys change the field texts only. On Update, `action_clicked` passes the texts
 * to `apply_edit`, then starts an order modify for each level that changed. The window closes by
 * itself only once the delay after a completed edit has passed, no modify is still running and
 * none has failed; `running_`, `close_due_` and `modify_failed_` hold that state.
 */
#include "standalone/ui/edit_trade_window.h"

#include "standalone/engine/edit_trade.h"
#include "standalone/engine/exits.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/order_modifier.h"
#include "standalone/engine/scalper.h"
#include "standalone/ui/application.h"
#include "standalone/ui/helpers.h"
#include "standalone/ui/order_modifier_worker.h"
#include "standalone/ui/style.h"
#include "ui/pintrel/layout/editwindow_ui.h"

#include <QApplication>
#include <QDoubleValidator>
#include <QKeyEvent>
#include <QLocale>
#include <QTimer>

#include <cmath>

namespace velmora::standalone::ui {

namespace {

// NaN stands for a level that is not set, so it shows as an empty field instead of the word "nan".
QString held(double v) { return std::isnan(v) ? QString() : QString::fromStdString(as_held(v)); }

// A missing key, a flag and a NaN value all give empty text, which leaves a field blank and makes
// `select_unit` take its first entry.
QString setting_text(const TradeRecord& r, const char* key) {
  auto it = r.data_dict.find(key);
  if (it == r.data_dict.end()) return {};
  const Value& v = it->second;
  if (v.is_number()) return held(v.number);
  if (v.is_text()) return QString::fromStdString(v.text);
  return {};
}

// `findText` gives -1 for a unit the box does not offer, and the first entry is taken: a stored
// "UNDERLYING" would show as "PTS" in the move-to-cost box, which lists three units.
void select_unit(QComboBox* box, const QString& unit) {
  const int at = box->findText(unit);
  box->setCurrentIndex(at >= 0 ? at : 0);
}

// The shortest text of a number with at least one decimal: 6.0, 5.5.
QString one_decimal_at_least(double v) { return QString::fromStdString(as_held(v)); }

}  // namespace

EditWindow::EditWindow(Scalper& scalper, TradeEngine& engine, std::shared_ptr<Player> player, std::size_t index,
                       QWidget* parent)
    : Window(parent),
      form_(std::make_unique<velmora::ui::pintrel::layout::editwindow_ui::Ui_Form>()),
      s_(scalper),
      engine_(engine),
      player_(std::move(player)),
      index_(index) {
  auto& f = *form_;
  f.setupUi(this);
  show_disabled_states(this);
  setWindowTitle("Edit Trade Setting");
  setWindowIcon(QIcon(APP_ICON));
  for (QLineEdit* e :
       {static_cast<QLineEdit*>(f.target), static_cast<QLineEdit*>(f.sl), static_cast<QLineEdit*>(f.sl_to_cost),
        static_cast<QLineEdit*>(f.tf_lock), static_cast<QLineEdit*>(f.tf_profit_lock),
        static_cast<QLineEdit*>(f.tf_sec_lock), static_cast<QLineEdit*>(f.tf_sec_profit_lock)}) {
    // The validator limits what is typed, not what `setText` puts in, so stored and stepped values
    // go in unchecked. The C locale keeps the point as decimal sign whatever the system's
    // language.
    auto* v = new QDoubleValidator(0.01, 9999999.99, 2, e);
    v->setNotation(QDoubleValidator::StandardNotation);
    v->setLocale(QLocale::c());
    e->setValidator(v);
  }
  const QStringList units{"PTS", "MTM", "PERC(%)", "ABSOLUTE", "UNDERLYING"};
  f.target_pts_mtm->addItems(units);
  f.sl_pts_mtm->addItems(units);
  f.sl_to_cost_pts_mtm->addItems({"PTS", "MTM", "PERC(%)"});
  for (QToolButton* b : {static_cast<QToolButton*>(f.tr_up), static_cast<QToolButton*>(f.sl_up),
                         static_cast<QToolButton*>(f.sl_cost_up)}) {
    set_theme_icon(b, CustomIcons::UP);
    b->setFixedSize(25, 15);
  }
  for (QToolButton* b : {static_cast<QToolButton*>(f.tr_dw), static_cast<QToolButton*>(f.sl_dw),
                         static_cast<QToolButton*>(f.sl_cost_dw)}) {
    set_theme_icon(b, CustomIcons::DW);
    b->setFixedSize(25, 15);
  }

  // The form is filled once from this copy; later changes to the record do not reach the fields.
  const TradeRecord r = s_.dff.copy(index_);
  f.trail_exit->setChecked(r.trail_exit.has_value());
  if (r.trail_exit) {
    f.tf_lock->setText(held(r.trail_exit->first_lock));
    f.tf_profit_lock->setText(held(r.trail_exit->first_profit));
    f.tf_sec_lock->setText(held(r.trail_exit->sec_lock));
    f.tf_sec_profit_lock->setText(held(r.trail_exit->sec_profit));
  }
  f.target->setText(setting_text(r, "target"));
  f.sl->setText(setting_text(r, "sl"));
  select_unit(f.target_pts_mtm, setting_text(r, "target_type"));
  select_unit(f.sl_pts_mtm, setting_text(r, "sl_type"));
  // The move-to-cost price and unit are shown only while the record's "t2c" flag is true;
  // otherwise the field stays empty.
  if (auto it = r.data_dict.find("t2c"); it != r.data_dict.end() && it->second.is_flag() && it->second.flag) {
    f.sl_to_cost->setText(setting_text(r, "t2c_price"));
    select_unit(f.sl_to_cost_pts_mtm, setting_text(r, "t2c_type"));
  }

  connect(f.tr_up, &QToolButton::clicked, this, [this] { step(form_->target, +1); });
  connect(f.tr_dw, &QToolButton::clicked, this, [this] { step(form_->target, -1); });
  connect(f.sl_up, &QToolButton::clicked, this, [this] { step(form_->sl, +1); });
  connect(f.sl_dw, &QToolButton::clicked, this, [this] { step(form_->sl, -1); });
  connect(f.sl_cost_up, &QToolButton::clicked, this, [this] { step(form_->sl_to_cost, +1); });
  connect(f.sl_cost_dw, &QToolButton::clicked, this, [this] { step(form_->sl_to_cost, -1); });
  connect(f.trail_exit, &QCheckBox::stateChanged, this, [this] { trail_en_dis(); });
  connect(f.update_btn, &QPushButton::clicked, this, [this] { action_clicked(); });
  // The box was ticked or not before its signal was connected, so the trailing fields get their
  // first enabled state from this call.
  trail_en_dis();
  move_to_center_of_screen();
}

EditWindow::~EditWindow() { detach_children(this); }

void EditWindow::closeWindow() { close(); }

// Unticking also clears the four fields, so ticking again brings back empty fields and not the
// earlier values.
void EditWindow::trail_en_dis() {
  auto& f = *form_;
  const bool on = f.trail_exit->isChecked();
  for (QLineEdit* e : {static_cast<QLineEdit*>(f.tf_lock), static_cast<QLineEdit*>(f.tf_profit_lock),
                       static_cast<QLineEdit*>(f.tf_sec_lock), static_cast<QLineEdit*>(f.tf_sec_profit_lock)}) {
    e->setEnabled(on);
    if (!on) e->clear();
  }
}

// Moves a field by 1 and writes one decimal: 5.5 up gives "6.5", 10.37 up gives "11.4". Text that
// is not a number becomes "1.0" in either direction, and so does a step down that would reach zero
// or less, as from 0.5.
void EditWindow::step(QLineEdit* field, int direction) {
  const auto v = parse_number(field->text().toStdString());
  if (!v) {
    field->setText("1.0");
    return;
  }
  const double next = *v + direction;
  if (direction < 0 && next <= 0) {
    field->setText("1.0");
    return;
  }
  field->setText(QString::number(next, 'f', 1));
}

void EditWindow::keyPressEvent(QKeyEvent* event) {
  // Works on whichever line edit has the focus. Unlike the buttons, it counts unreadable text as
  // 0, so Up on an empty field gives "1.0" and Down leaves it empty; 1.0 goes down to "0.0", and a
  // result below zero clears the field.
  auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  if (field && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down)) {
    const double v = parse_number(field->text().toStdString()).value_or(0);
    const double next = event->key() == Qt::Key_Up ? v + 1 : v - 1;
    if (next < 0) {
      field->clear();
    } else {
      field->setText(one_decimal_at_least(next));
    }
    return;
  }
  Window::keyPressEvent(event);
}

void EditWindow::action_clicked() {
  auto& f = *form_;
  EditFields e;
  e.target = f.target->text().toStdString();
  e.target_unit = f.target_pts_mtm->currentText().toStdString();
  e.sl = f.sl->text().toStdString();
  e.sl_unit = f.sl_pts_mtm->currentText().toStdString();
  e.sl_to_cost = f.sl_to_cost->text().toStdString();
  e.t2c_unit = f.sl_to_cost_pts_mtm->currentText().toStdString();
  // The tick itself is not passed on: with trailing off, these four texts are empty because
  // `trail_en_dis` cleared them.
  e.tf_lock = f.tf_lock->text().toStdString();
  e.tf_profit_lock = f.tf_profit_lock->text().toStdString();
  e.tf_sec_lock = f.tf_sec_lock->text().toStdString();
  e.tf_sec_profit_lock = f.tf_sec_profit_lock->text().toStdString();
  // Without a last price this throws: the error goes to the program's handler of uncaught errors
  // from here, not through Qt's event dispatch.
  EditResult r;
  try {
    r = apply_edit(s_, index_, e);
  } catch (...) {
    Application::report_uncaught(describe_current_exception());
    return;
  }
  f.label_update->setText(QString::fromStdString(r.message));
  // Cleared before the modifies start, since their callbacks may set it again; a failure from an
  // earlier Update then no longer holds the window open.
  modify_failed_ = false;
  if (r.target_changed) start_modify("tr_order");
  if (r.stop_changed) start_modify("sl_order");
  if (r.completed) {
    // With `this` as context, the timer's call is dropped if the window is destroyed first.
    QTimer::singleShot(CLOSE_AFTER_MS, this, [this] {
      close_due_ = true;
      maybe_close();
    });
  }
}

void EditWindow::start_modify(const char* key) {
  // Counted before the start, so a callback that came before the call returned would still find
  // its own count to take off. When nothing was started, the count is given back below.
  ++running_;
  const bool started = start_order_modifier(s_, engine_, player_, index_, key, ModifierMember::edit_window, this,
                                            [this](const ModifyOutcome& out) {
                                              --running_;
                                              // A null message means there is nothing to report,
                                              // and the text of the edit stays on the label.
                                              if (const char* m = modify_message(out)) {
                                                modify_failed_ = true;
                                                form_->label_update->setText(m);
                                              }
                                              maybe_close();
                                            });
  if (!started) --running_;
}

// Called by the timer and by each finished modify, so whichever comes last closes the window. With
// target and stop both changed, `running_` is 2: if the timer fires then, nothing closes; the
// first outcome brings it to 1, the second to 0, and that call closes unless one of them failed.
void EditWindow::maybe_close() {
  // A failed modify keeps the window open with its message; the record keeps the new level.
  if (!close_due_ || running_ > 0 || modify_failed_) return;
  close();
}

}  // namespace velmora::standalone::ui
