/*
 * Edits the protective levels of one trade in its own window: stop-loss, target, trail to cost and
 * the two-step profit lock. load() fills the boxes from the trade's stored controls, controls()
 * turns the boxes back into a record, and apply() checks them and has a worker send that record to
 * the service. Stored units and the labels in the unit boxes are translated both ways through the
 * same unit tables. A level of zero is shown as a blank box, and a blank box is how the trader
 * asks for no level. The window closes only once the change is saved with no broker refusal;
 * otherwise it stays open for another try.
 */
#include "ui/pintrel/edit_panel.h"

#include "engine/runtime_engine.h"
#include "runtime/discretionary_app_service.h"
#include "runtime/pintrel_service.h"
#include "runtime/scalper_rungs.h"
#include "ui/kit/input_guard.h"
#include "ui/pintrel/entry_outcome.h"
#include "ui/pintrel/layout/editwindow_ui.h"
#include "ui/screen.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QShortcut>
#include <QStringList>
#include <QToolButton>

#include <algorithm>
#include <optional>
#include <utility>

namespace velmora::ui::pintrel {

namespace {

double number(const QLineEdit* box) { return runtime::DiscretionaryAppService::_num(box->text().toStdString()); }

template <std::size_t N>
void fill_units(QComboBox* box, const std::array<runtime::UnitPair, N>& units) {
  for (const auto& u : units) box->addItem(QString::fromUtf8(u.label.data(), static_cast<int>(u.label.size())));
}

// Stored unit to box label. A unit missing from the table shows as PTS, the counterpart of the
// "points" that unit_of() falls back to.
template <std::size_t N>
QString label_of(const std::array<runtime::UnitPair, N>& units, const std::string& unit) {
  for (const auto& u : units)
    if (u.unit == unit) return QString::fromUtf8(u.label.data(), static_cast<int>(u.label.size()));
  return QStringLiteral("PTS");
}

// The reverse of label_of(), for reading a box back. Labels in the tables must stay plain ASCII,
// since they are put into the box as UTF-8 but compared here as Latin-1.
template <std::size_t N>
std::string unit_of(const std::array<runtime::UnitPair, N>& units, const QString& label) {
  for (const auto& u : units)
    if (label == QLatin1String(u.label.data(), static_cast<int>(u.label.size()))) return std::string(u.unit);
  return "points";
}

// A ladder that is not an object, a missing key and a value that is not a number all give 0, which
// amount_text() then shows as a blank box.
double ladder_amount(const engine::Json& ladder, const char* key) {
  if (!ladder.is_object()) return 0.0;
  const auto it = ladder.find(key);
  if (it == ladder.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

// Steps by one whole unit and stops at zero: 2.5 goes down to 1.5, then 0.5, then 0. That last
// step leaves the box blank rather than "0", so apply() takes it as no level instead of refusing
// it.
void step_box(QLineEdit* box, int direction) { box->setText(amount_text(std::max(0.0, number(box) + direction))); }

}  // namespace

// An empty result means that no refusal came back, and apply() closes the window on it. It runs on
// apply()'s worker, so it must not touch widgets.
QString refused_levels_text(runtime::PintrelService& svc, const runtime::LevelChange& change) {
  QStringList lines;
  for (const auto& r : change.refused) {
    // A refusal may concern another leg than the edited one. The edited leg is taken from the
    // change itself; others are looked up, and one that is not found is described by the kind of
    // order alone.
    const auto leg = r.trade_id == change.leg.id ? std::optional<engine::Trade>(change.leg) : svc.trade(r.trade_id);
    const QString what = r.kind == "sl"       ? QStringLiteral("stop-loss")
                         : r.kind == "target" ? QStringLiteral("target")
                                              : QStringLiteral("parked orders");
    const QString who = leg ? display_symbol(*leg) + QStringLiteral(" ") + what + QStringLiteral(" on ") +
                                  account_label(svc, leg->account_key)
                            : what;
    const QString why =
        r.message.empty() ? QStringLiteral("The broker rejected the request.") : QString::fromStdString(r.message);
    lines << who + QStringLiteral(": ") + why;
  }
  if (lines.isEmpty()) return {};
  // The levels are saved and watched; what rests at the broker did not follow, so the trader must know.
  return QStringLiteral("Levels saved, but the broker did not move the parked order. ") +
         lines.join(QStringLiteral("; "));
}

// Zero becomes blank, so levels that were never set do not trip the "cannot be 0" checks in
// apply(). Other values get the fewest digits that read back as the same number: 12.5 stays
// "12.5".
QString amount_text(double value) {
  if (value == 0.0) return {};
  return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

EditPanel::EditPanel(std::shared_ptr<runtime::PintrelService> service, std::string trade_id, QWidget* owner)
    : QWidget(owner, Qt::Window), svc_(std::move(service)), trade_id_(std::move(trade_id)) {
  // The form object lives only for this constructor, so the widgets used later are copied into
  // members.
  layout::editwindow_ui::Ui_Form form;
  form.setupUi(this);
  setWindowTitle(QStringLiteral("Edit position"));
  target = form.target;
  target_unit = form.target_pts_mtm;
  sl = form.sl;
  sl_unit = form.sl_pts_mtm;
  t2c = form.sl_to_cost;
  t2c_unit = form.sl_to_cost_pts_mtm;
  trail_exit = form.trail_exit;
  tf_lock = form.tf_lock;
  tf_profit_lock = form.tf_profit_lock;
  tf_sec_lock = form.tf_sec_lock;
  tf_sec_profit_lock = form.tf_sec_profit_lock;
  message = form.label_update;
  update_btn = form.update_btn;
  sl_up = form.sl_up, sl_dw = form.sl_dw, tr_up = form.tr_up, tr_dw = form.tr_dw;
  t2c_up = form.sl_cost_up, t2c_dw = form.sl_cost_dw;

  // The unit lists must be filled before load(), which selects entries by their text.
  fill_units(sl_unit, runtime::RISK_UNITS);
  fill_units(target_unit, runtime::RISK_UNITS);
  fill_units(t2c_unit, runtime::TRAIL_UNITS);
  const std::pair<QToolButton*, std::pair<QLineEdit*, int>> steppers[] = {{sl_up, {sl, +1}},     {sl_dw, {sl, -1}},
                                                                          {tr_up, {target, +1}}, {tr_dw, {target, -1}},
                                                                          {t2c_up, {t2c, +1}},   {t2c_dw, {t2c, -1}}};
  for (const auto& [button, what] : steppers) {
    // The kit has no plus and minus drawings; without a sign the steppers would be blank.
    button->setText(what.second > 0 ? QStringLiteral("+") : QStringLiteral("\u2212"));
    button->setToolTip(what.second > 0 ? QStringLiteral("Increase") : QStringLiteral("Decrease"));
    // Box and direction are captured by value, because the steppers table is gone once the
    // constructor returns.
    connect(button, &QToolButton::clicked, this, [box = what.first, dir = what.second] { step_box(box, dir); });
  }
  connect(update_btn, &QPushButton::clicked, this, &EditPanel::apply);
  kit::one_press(update_btn);
  kit::figures_only({target, sl, t2c, tf_lock, tf_profit_lock, tf_sec_lock, tf_sec_profit_lock});
  load();
  _style();
  connect(&theme::bus(), &theme::ThemeBus::changed, this, &EditPanel::_style);
  // Esc closes the dialog alone, never the tool window; not while Update is out.
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  esc->setContext(Qt::WindowShortcut);
  connect(esc, &QShortcut::activated, this, [this] {
    if (!running()) close();
  });
}

// Esc is consumed here even when the window may not close yet, so it does not travel on to the
// owner.
void EditPanel::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    if (!running()) close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void EditPanel::load() {
  const auto leg = svc_->trade(trade_id_);
  if (!leg) {
    message->setText(QStringLiteral("Position not found."));
    update_btn->setEnabled(false);
    return;
  }
  const auto c = leg->controls();
  sl->setText(amount_text(c.sl));
  sl_unit->setCurrentText(label_of(runtime::RISK_UNITS, c.sl_unit));
  target->setText(amount_text(c.target));
  target_unit->setCurrentText(label_of(runtime::RISK_UNITS, c.target_unit));
  t2c->setText(amount_text(c.t2c));
  t2c_unit->setCurrentText(label_of(runtime::TRAIL_UNITS, c.t2c_unit));
  const auto& ladder = c.lock_trail;
  // Only an explicit "enabled": false unticks the box. A ladder holding amounts but no flag counts
  // as on.
  const bool on = ladder.is_object() &&
                  !(ladder.contains("enabled") && ladder["enabled"].is_boolean() && !ladder["enabled"].get<bool>());
  trail_exit->setChecked(on);
  tf_lock->setText(amount_text(ladder_amount(ladder, "firstLock")));
  tf_profit_lock->setText(amount_text(ladder_amount(ladder, "firstProfit")));
  tf_sec_lock->setText(amount_text(ladder_amount(ladder, "secondLock")));
  tf_sec_profit_lock->setText(amount_text(ladder_amount(ladder, "secondProfit")));
  message->setText(QStringLiteral("%1 · %2 qty").arg(display_symbol(*leg)).arg(leg->open_quantity));
}

// Starts from a fresh record and carries over the trailing stop and the stop-loss difference from
// the trade, as this window has no boxes for them; without that, saving would reset them.
engine::RuntimeControls EditPanel::controls() const {
  const auto leg = svc_->trade(trade_id_);
  const engine::RuntimeControls was = leg ? leg->controls() : engine::RuntimeControls{};
  engine::RuntimeControls c;
  c.sl = number(sl);
  c.sl_unit = unit_of(runtime::RISK_UNITS, sl_unit->currentText());
  c.target = number(target);
  c.target_unit = unit_of(runtime::RISK_UNITS, target_unit->currentText());
  c.tsl = was.tsl;
  c.tsl_step = was.tsl_step;
  c.tsl_unit = was.tsl_unit;
  c.t2c = number(t2c);
  c.t2c_unit = unit_of(runtime::TRAIL_UNITS, t2c_unit->currentText());
  // With the box unticked, or the first lock blank or zero, no ladder is written, so the saved
  // record drops any earlier one.
  if (trail_exit->isChecked() && number(tf_lock) > 0) {
    c.lock_trail = engine::Json{{"enabled", true},
                                {"firstLock", number(tf_lock)},
                                {"firstProfit", number(tf_profit_lock)},
                                {"secondLock", number(tf_sec_lock)},
                                {"secondProfit", number(tf_sec_profit_lock)}};
    c.lock_trail_mode = "trade";
  }
  c.sl_l_diff = was.sl_l_diff;
  c.sl_l_diff_unit = was.sl_l_diff_unit;
  c.normalise();
  return c;
}

void EditPanel::apply() {
  if (running()) return;
  // Tells a typed zero from a blank box: "0" or "0.00" is refused for stop-loss and target, while
  // blank passes as no level.
  const auto zero = [](const QLineEdit* box) { return !box->text().trimmed().isEmpty() && number(box) == 0.0; };
  // Below zero is refused with the field's words: read as "none" it would remove the level.
  const std::pair<const QLineEdit*, const char*> negatives[] = {{sl, "Stoploss cannot be negative"},
                                                                {target, "Target cannot be negative"},
                                                                {t2c, "Trail sl to cost Cannot be negative"},
                                                                {tf_lock, "Lock cannot be negative"},
                                                                {tf_profit_lock, "Lock profit cannot be negative"},
                                                                {tf_sec_lock, "Lock cannot be negative"},
                                                                {tf_sec_profit_lock, "Lock profit cannot be negative"}};
  // The first negative box in table order gives the message, and nothing is sent.
  for (const auto& [box, sentence] : negatives)
    if (number(box) < 0.0) {
      message->setText(QString::fromLatin1(sentence));
      return;
    }
  if (zero(sl)) {
    message->setText(QStringLiteral("Stoploss cannot be 0"));
    return;
  }
  if (zero(target)) {
    message->setText(QStringLiteral("Target cannot be 0"));
    return;
  }
  // The widgets are read here, on the GUI thread. The worker gets copies of the service pointer,
  // the id and this record, and never touches the panel.
  const auto wanted = controls();
  update_btn->setEnabled(false);
  waiting_ = true;
  worker_ = shell::run_in_thread(
      this,
      [svc = svc_, id = trade_id_, wanted] {
        runtime::LevelChange change = svc->set_controls(id, wanted);
        return std::make_pair(refused_levels_text(*svc, change), change.leg);
      },
      [this](const std::pair<QString, engine::Trade>& outcome) {
        waiting_ = false;
        update_btn->setEnabled(true);
        if (!outcome.first.isEmpty()) {
          // Stays open with the refusal shown: the trader may try again or exit.
          message->setText(outcome.first);
          Q_EMIT failed(outcome.first);
          return;
        }
        // Sent before close(), so listeners hear of the success while the window is still open.
        Q_EMIT done_(QStringLiteral("Levels updated for %1.").arg(display_symbol(outcome.second)));
        close();
      },
      [this](const QString& text) {
        waiting_ = false;
        update_btn->setEnabled(true);
        Q_EMIT failed(text);
      });
}

void EditPanel::_style() {
  theme::paint_labels(this);
  // Set after paint_labels() so that the message line ends up in the muted colour.
  message->setStyleSheet(QStringLiteral("color:%1;").arg(theme::MUTED));
}

}  // namespace velmora::ui::pintrel
