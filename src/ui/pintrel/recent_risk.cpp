// The Recent Trade strip, the newest-leg rule and arrow stepping, shared by the scalper's screens.

#include "ui/pintrel/recent_risk.h"

#include "base/text.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "runtime/pintrel_service.h"
#include "runtime/scalper_rungs.h"
#include "runtime/tool_rows.h"
#include "shell/workers.h"
#include "ui/kit/input_guard.h"
#include "ui/pintrel/edit_panel.h"
#include "ui/pintrel/entry_outcome.h"
#include "ui/screen.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace velmora::ui::pintrel {

namespace {

const QStringList STEPPED_BY_BUTTON = {QStringLiteral("rt_sl_inp"), QStringLiteral("rt_tr_inp")};
const QStringList ARROW_SKIPS = {QStringLiteral("opt_tr_inp"), QStringLiteral("opt_sl_inp")};

double read_number(const QString& text) { return runtime::DiscretionaryAppService::_num(text.toStdString()); }

std::optional<double> level_of(const engine::Trade& leg, const QString& key) {
  const auto v = key == QLatin1String("sl") ? leg.sl_price : leg.target_price;
  if (!v || *v == 0) return std::nullopt;
  return v;
}

template <class T>
void enable(T* w, bool on, int& writes) {
  if (w && w->isEnabled() != on) {
    w->setEnabled(on);
    ++writes;
  }
}

// Hands key presses of the boxes it watches to the panel's arrow stepping.
class ArrowsToPanel : public QObject {
 public:
  explicit ArrowsToPanel(QWidget* panel) : QObject(panel), panel_(panel) {
    setObjectName(QStringLiteral("arrow_router"));
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (!arrow_key_step(panel_, key)) return false;
    key->accept();
    return true;
  }

 private:
  QWidget* panel_;
};

// Scrolls a box's list to its current item whenever the list is shown.
class CentreOnShow : public QObject {
 public:
  explicit CentreOnShow(QComboBox* box) : QObject(box), box_(box) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    auto centre = [box = QPointer<QComboBox>(box_)] {
      if (!box || !box->view()) return;
      box->view()->scrollTo(box->model()->index(box->currentIndex(), box->modelColumn()),
                            QAbstractItemView::PositionAtCenter);
    };
    centre();
    QTimer::singleShot(0, box_, centre);  // again once the list has its final size
    return false;
  }

 private:
  QComboBox* box_;
};

}  // namespace

QString exact_text(double value) {
  QString s = QString::number(value, 'f', 10);
  if (s.contains(QLatin1Char('.'))) {
    while (s.endsWith(QLatin1Char('0'))) s.chop(1);
    if (s.endsWith(QLatin1Char('.'))) s.chop(1);
  }
  if (s == QLatin1String("-0")) s = QStringLiteral("0");
  return s;
}

QString general_text(double value) { return QString::number(value, 'g', 6); }

void step_field(QLineEdit* field, int direction) {
  const double v = std::max(0.0, read_number(field->text()) + direction);
  field->setText(general_text(v));
}

std::optional<OpenLeg> newest_leg(runtime::PintrelService& service, const std::optional<std::string>& option_type,
                                  const std::optional<std::string>& direction, std::optional<double> strike,
                                  const std::set<std::string>& skip) {
  std::optional<engine::Trade> best;
  for (auto& t : service.ledger().open_trades(service.app_type(), service.mode())) {
    if (!t.is_open() || skip.count(t.id)) continue;
    if (direction && t.direction != *direction) continue;
    const std::string type = base::upper(t.raw.value("option_type", std::string()));
    if (option_type && type != *option_type) continue;
    if (strike) {
      const auto& s = t.raw.value("strike", engine::Json());
      const double at = s.is_number() ? s.get<double>() : 0.0;
      if (std::abs(at - *strike) >= 0.0001) continue;
    }
    if (!best || t.opened_at > best->opened_at) best = std::move(t);
  }
  if (!best) return std::nullopt;
  const auto& s = best->raw.value("strike", engine::Json());
  return OpenLeg{best->id, best->account_key, best->direction,
                 base::upper(best->raw.value("option_type", std::string())), s.is_number() ? s.get<double>() : 0.0};
}

bool is_underlying_level(const engine::Trade& leg, const std::string& key) {
  if (leg.runtime_controls.is_null() || leg.runtime_controls.empty()) return false;
  const auto c = leg.controls();
  return base::lower(key == "sl" ? c.sl_unit : c.target_unit) == "underlying";
}

// ---- the strip ---------------------------------------------------------------------------------------

RecentRiskStrip::RecentRiskStrip(QWidget* panel, std::shared_ptr<runtime::PintrelService> service, QString prefix,
                                 Say say)
    : QObject(panel), panel_(panel), svc_(std::move(service)), prefix_(std::move(prefix)), say_(std::move(say)) {
  setObjectName(QStringLiteral("recent_risk_") + prefix_);
  for (const QString& key : {QStringLiteral("sl"), QStringLiteral("tr")}) {
    auto* box = panel->findChild<QLineEdit*>(prefix_ + QLatin1Char('_') + key + QStringLiteral("_inp"));
    auto* minus = panel->findChild<QAbstractButton*>(prefix_ + QLatin1Char('_') + key + QStringLiteral("_m"));
    auto* plus = panel->findChild<QAbstractButton*>(prefix_ + QLatin1Char('_') + key + QStringLiteral("_p"));
    boxes_[key] = box;
    buttons_[key] = {minus, plus};
    // A step moves the open leg's level at once: the clicks of a double or triple click are one step.
    kit::one_press({minus, plus});
    shown_[key] = QString();
    locked_[key] = box ? !box->isEnabled() : true;
    if (box) {
      // Tab from the target selects the stop's text: a letter typed then must not replace the stop.
      kit::figures_only(box);
      connect(box, &QLineEdit::returnPressed, this, [this, key] { apply(key); });
      connect(box, &QLineEdit::editingFinished, this, [this, key] { apply(key); });
    }
    for (auto* b : {minus, plus})
      if (b) connect(b, &QAbstractButton::clicked, this, [this, key] { apply(key); });
  }
}

RecentRiskStrip* RecentRiskStrip::of(QWidget* panel, const QString& prefix) {
  return panel ? panel->findChild<RecentRiskStrip*>(QStringLiteral("recent_risk_") + prefix, Qt::FindDirectChildrenOnly)
               : nullptr;
}

QLineEdit* RecentRiskStrip::box(const QString& key) const {
  const auto it = boxes_.find(key);
  return it == boxes_.end() ? nullptr : it->second;
}

QAbstractButton* RecentRiskStrip::button(const QString& key, bool plus) const {
  const auto it = buttons_.find(key);
  if (it == buttons_.end()) return nullptr;
  return plus ? it->second.second : it->second.first;
}

bool RecentRiskStrip::busy(const QString& key) const {
  const auto it = running_.find(shown_id_);
  if (it == running_.end()) return false;
  return it->second.pending.count(key) || it->second.pending.count(QStringLiteral("*") + key);
}

void RecentRiskStrip::refresh(const std::optional<engine::Trade>& leg) {
  std::set<std::string> locks;
  const std::string mode = svc_->terminal_mode();
  for (const auto& l : runtime::TERMINAL_LOCKS)
    if (l.setting == mode)
      for (const auto& b : l.boxes)
        if (!b.empty()) locks.insert(std::string(b));
  if (leg && leg->id != shown_id_) {
    shown_id_ = leg->id;
    for (auto& [key, text] : shown_) text = QStringLiteral("\x01");  // a new leg: every box is written
  }
  for (const QString& key : {QStringLiteral("tr"), QStringLiteral("sl")}) {
    QLineEdit* b = boxes_[key];
    if (!b) continue;
    const std::string engine_key = key == QLatin1String("sl") ? "sl" : "tr";
    bool locked = !leg || locks.count(engine_key) > 0;
    std::optional<double> value;
    if (leg) {
      value = level_of(*leg, key);
      if (is_underlying_level(*leg, key == QLatin1String("sl") ? "sl" : "target")) {
        value.reset();
        locked = true;
      }
    }
    const QString text = value ? exact_text(*value) : QString();
    if (!leg) {
      if (!shown_[key].isEmpty() || !b->text().isEmpty()) {
        shown_[key].clear();
        b->setText(QString());
        ++writes_;
      }
    } else if (shown_[key] != text && !busy(key)) {
      shown_[key] = text;
      if (b->text() != text) {
        b->setText(text);
        ++writes_;
      }
    }
    locked_[key] = locked;
    enable(b, !locked, writes_);
    enable(buttons_[key].first, !locked, writes_);
    enable(buttons_[key].second, !locked, writes_);
  }
  if (!leg) shown_id_.clear();
}

void RecentRiskStrip::apply(const QString& key) {
  QLineEdit* b = box(key);
  if (!b) return;
  const auto leg = svc_->most_recent_open();
  if (!leg) return;
  // The strip acts on the leg it showed; a leg opened since is shown first, and nothing is sent.
  if (leg->id != shown_id_) {
    const bool typed_for_another = !shown_id_.empty() && shown_.count(key) && shown_[key] != b->text();
    refresh(leg);
    if (typed_for_another && say_)
      say_(QStringLiteral("A newer position opened: the level typed was not sent. Its levels are shown now."));
    return;
  }
  if (!b->isEnabled()) return;
  if (is_underlying_level(*leg, key == QLatin1String("sl") ? "sl" : "target")) return;
  if (auto it = running_.find(leg->id); it != running_.end()) {
    it->second.pending.insert(key);  // sent when the change out returns, with the box's value then
    return;
  }
  send(*leg, key);
}

void RecentRiskStrip::send(const engine::Trade& leg, const QString& key) {
  QLineEdit* b = box(key);
  const QString typed = b->text().trimmed();
  const double value = read_number(typed);
  const double current = level_of(leg, key).value_or(0.0);
  if (std::abs(value - current) < 1e-9) return;
  const QString word = key == QLatin1String("sl") ? QStringLiteral("Stoploss") : QStringLiteral("Target");
  // A refused figure leaves the box: it shows the level the leg really has.
  const auto refuse = [&](const QString& why) {
    b->setText(current > 0 ? exact_text(current) : QString());
    say_(why);
  };
  if (!typed.isEmpty() && value < 0) {
    refuse(word + QStringLiteral(" cannot be negative"));
    return;
  }
  if (!typed.isEmpty() && value == 0) {
    refuse(word + QStringLiteral(" cannot be 0"));
    return;
  }
  // A level the price has already passed fires at once: a figure typed as points into this price
  // box would close the position at market.
  if (value > 0)
    if (const auto last = svc_->rows().price_of(leg); last && *last > 0) {
      const bool buy = leg.direction != "sell";
      const bool stop = key == QLatin1String("sl");
      const bool crossed = buy == stop ? value >= *last : value <= *last;
      if (crossed) {
        refuse(word + QLatin1Char(' ') + exact_text(value) + QStringLiteral(" is at or ") +
               (value >= *last ? QStringLiteral("above") : QStringLiteral("below")) +
               QStringLiteral(" the last price ") + exact_text(*last) +
               QStringLiteral(": it would close the position at once. Nothing was sent."));
        return;
      }
    }
  running_[leg.id].pending.insert(QStringLiteral("*") + key);
  ++sent_;
  const std::string id = leg.id;
  const std::string engine_key = key == QLatin1String("sl") ? "sl" : "target";
  const QString text = value > 0 ? exact_text(value) : QString();
  const std::optional<double> level = value > 0 ? std::optional<double>(value) : std::nullopt;
  // The strip moves one leg; with several accounts trading, the others' legs keep their levels and
  // the trader has to know which one moved.
  const QString only = svc_->selected_keys().size() > 1
                           ? QStringLiteral(" on ") + account_label(*svc_, leg.account_key) + QStringLiteral(" only")
                           : QString();
  auto finish = [this, id](const QString& message) {
    const auto it = running_.find(id);
    if (it == running_.end()) return;
    std::set<QString> again;
    for (const auto& k : it->second.pending)
      if (!k.startsWith(QLatin1Char('*'))) again.insert(k);
    running_.erase(it);
    if (!message.isEmpty()) say_(message);
    for (const auto& k : again) apply(k);
  };
  shell::run_in_thread(
      this, [s = svc_, id, engine_key, level] { return refused_levels_text(*s, s->set_level(id, engine_key, level)); },
      [this, key, text, word, finish, only](const QString& refused) {
        shown_[key] = text;
        finish(refused.isEmpty() ? word + QStringLiteral(" Updated") + only : refused);
      },
      [finish](const QString& error) { finish(error); });
}

// ---- arrows -----------------------------------------------------------------------------------------

bool step_recent_risk(QWidget* panel, QWidget* focused, int direction) {
  if (!focused || !STEPPED_BY_BUTTON.contains(focused->objectName())) return false;
  const QString stem = focused->objectName().chopped(3);  // "rt_sl_"
  auto* button = panel->findChild<QAbstractButton*>(stem + (direction > 0 ? QStringLiteral("p") : QStringLiteral("m")));
  if (button && button->isEnabled() && focused->isEnabled()) button->click();
  return true;  // a locked box swallows the arrow
}

bool step_focused(QWidget* focused, int direction) {
  if (!focused || !focused->isEnabled() || ARROW_SKIPS.contains(focused->objectName())) return false;
  QComboBox* box = qobject_cast<QComboBox*>(focused);
  if (!box && focused->parentWidget())
    box = qobject_cast<QComboBox*>(focused->parentWidget());  // an editable box's line
  if (box) {
    if (box->count() < 2) return false;
    int at = box->currentIndex();
    if (at < 0) at = std::max(0, box->findText(box->currentText()));
    const int next = std::clamp(at + direction, 0, box->count() - 1);
    if (next == at && box->currentIndex() == at) return true;  // at the end: claimed, nothing moves
    box->setCurrentIndex(next);
    Q_EMIT box->activated(next);
    return true;
  }
  auto* field = qobject_cast<QLineEdit*>(focused);
  if (!field) return false;
  const double v = read_number(field->text()) + direction;
  if (field->objectName() == QLatin1String("qty")) {
    field->setText(QString::number(std::max(0.0, std::floor(v)), 'f', 0));
  } else {
    field->setText(general_text(std::max(0.0, v)));
  }
  return true;
}

bool arrow_key_step(QWidget* panel, QKeyEvent* event) {
  if (!panel || event->type() != QEvent::KeyPress) return false;
  if (event->modifiers() & ~Qt::KeypadModifier) return false;
  int direction = 0;
  if (event->key() == Qt::Key_Up) direction = 1;
  if (event->key() == Qt::Key_Down) direction = -1;
  if (direction == 0) return false;
  QWidget* focused = panel->focusWidget();
  if (!focused) focused = QApplication::focusWidget();
  if (step_recent_risk(panel, focused, direction)) return true;
  return step_focused(focused, direction);
}

void route_arrows(QWidget* panel, const std::vector<QWidget*>& boxes) {
  QObject* router = panel->findChild<QObject*>(QStringLiteral("arrow_router"), Qt::FindDirectChildrenOnly);
  if (!router) router = new ArrowsToPanel(panel);
  for (QWidget* b : boxes)
    if (b) b->installEventFilter(router);
}

void open_on_the_chosen_strike(QComboBox* box) {
  if (!box || !box->view()) return;
  box->view()->installEventFilter(new CentreOnShow(box));
}

}  // namespace velmora::ui::pintrel
