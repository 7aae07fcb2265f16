#include "ui/kit/input_guard.h"

#include "ui/kit/message_box.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QStyleHints>
#include <QWheelEvent>

#include <algorithm>
#include <unordered_map>

namespace velmora::ui::kit {

namespace {

bool holds_focus(const QWidget* w) {
  const QWidget* focus = QApplication::focusWidget();
  return w->hasFocus() || (focus && w->isAncestorOf(focus));
}

// A key meant for a widget of a window under an open question, outside the question itself: the
// focus may have been moved off the question (Tab), and the key must not press what lies behind.
bool behind_a_question(const QObject* receiver) {
  const auto* w = qobject_cast<const QWidget*>(receiver);
  if (!w || !question_open(w)) return false;
  for (const MessageBoxBase* box : MessageBoxBase::open_boxes())
    if (box == w || box->isAncestorOf(w)) return false;
  return true;
}

bool wheel_sensitive(const QWidget* w) {
  return qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w);
}

// The property `one_press` sets on a button.
constexpr const char* ONE_PRESS = "vl_one_press";

// A spin box follows the wheel once the trader has given it the focus. A drop-down never does: a
// notch over a focused box (after a Save, a Space and a Tab) would switch the chain to another index.
// Its open list is a widget of its own, so a wheel over the list still scrolls the list.
bool takes_the_wheel(const QWidget* w) {
  if (qobject_cast<const QComboBox*>(w)) return false;
  return holds_focus(w);
}

class InputGuard : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Polish: {
        // A wheel would otherwise hand such a widget the focus before it reaches the widget, so the
        // value would change on the first notch.
        auto* w = qobject_cast<QWidget*>(watched);
        if (w && wheel_sensitive(w) && w->focusPolicy() == Qt::WheelFocus) w->setFocusPolicy(Qt::StrongFocus);
        return false;
      }
      case QEvent::Wheel: {
        auto* w = qobject_cast<QWidget*>(watched);
        if (!w || !wheel_sensitive(w) || takes_the_wheel(w)) return false;
        // Ignored and filtered: the widget never sees it, and Qt passes it on to the parents, so
        // the scroll area around scrolls.
        event->ignore();
        return true;
      }
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick: {
        const auto* click = static_cast<QMouseEvent*>(event);
        note_click(click);
        auto* b = qobject_cast<QAbstractButton*>(watched);
        if (!b || !b->property(ONE_PRESS).toBool()) return false;
        const bool chained = chained_click(b, click);
        if (click->timestamp() != 0) on_button_ = {click->timestamp(), click->globalPosition(), b};
        return chained;
      }
      case QEvent::KeyRelease: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (!key->isAutoRepeat() && key->timestamp() != 0) released_[key->key()] = key->timestamp();
        return false;
      }
      case QEvent::ShortcutOverride:
        // Taken here, the key never reaches a shortcut; its press is dropped below.
        if (missed_repeat(static_cast<QKeyEvent*>(event))) {
          event->accept();
          return true;
        }
        return false;
      case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (missed_repeat(key) || behind_a_question(watched)) return true;
        // A held Return or Space repeats; a button clicks once per physical press.
        return key->isAutoRepeat() && qobject_cast<QAbstractButton*>(watched);
      }
      default:
        return false;
    }
  }

 private:
  // A held key repeats as a release and a press with one time stamp. The platform flags the pair
  // as a repeat only when both have arrived when it reads the release; when the press comes a
  // moment later, both reach us as real. No hand releases and presses within one millisecond.
  bool missed_repeat(const QKeyEvent* key) const {
    if (key->isAutoRepeat() || key->timestamp() == 0) return false;
    const auto it = released_.find(key->key());
    return it != released_.end() && it->second == key->timestamp();
  }

  // Qt sends the second press of a double click as a double-click event alone, and the third as a
  // plain press again: a hand clicking three or four times at its pace would press every other
  // click. So a click on a marked button that comes within the platform's double-click interval of
  // the click before it, where that click came down on the same button, is no press, however long
  // the chain; the interval runs from the last click, taken or not. The button is found by its place
  // too, as the hand finds it: a table that rebuilds its row between two clicks still shows the same
  // button there. And by itself: a hand still moving as it clicks (Qt then makes no double click of
  // the second) clicks the same button again though the first click's point may have left it, when
  // the press moved the button (a label or hint beside it changed). Swallowed, the button never goes
  // down, so its release clicks nothing.
  bool chained_click(QAbstractButton* b, const QMouseEvent* click) const {
    if (click->type() == QEvent::MouseButtonDblClick) return true;
    if (click->timestamp() == 0) return false;
    const auto interval = static_cast<quint64>(std::max(0, QGuiApplication::styleHints()->mouseDoubleClickInterval()));
    const auto within = [&](const Click& c) {
      return c.at != 0 && click->timestamp() >= c.at && click->timestamp() - c.at <= interval;
    };
    if (within(before_) && b->rect().contains(b->mapFromGlobal(before_.where).toPoint())) return true;
    // The last click that came down on a marked button, whatever came between (a click elsewhere
    // with a stamp of its own): that same button again inside the interval is the same press.
    return on_button_.button == b && on_button_.at != click->timestamp() && within(on_button_);
  }

  // Keeps the click before this one. Qt hands a click on to the parents of a widget that ignores
  // it, and the filter sees each hand-on with the same stamp: those are one click.
  void note_click(const QMouseEvent* click) {
    if (click->timestamp() == 0 || click->timestamp() == last_.at) return;
    before_ = last_;
    last_ = {click->timestamp(), click->globalPosition(), nullptr};
  }

  struct Click {
    quint64 at = 0;  // event stamp, 0 for none
    QPointF where;   // global
    QPointer<QAbstractButton> button;  // the marked button it came down on, if any
  };
  Click last_;       // the newest click
  Click before_;     // the click before it
  Click on_button_;  // the newest click that came down on a marked button, taken or not

  std::unordered_map<int, quint64> released_;  // key -> stamp of its last release
};

}  // namespace

void ensure_input_guard() {
  static InputGuard* guard = nullptr;
  if (guard || !qApp) return;
  guard = new InputGuard();
  guard->setParent(qApp);
  qApp->installEventFilter(guard);
  // Widgets polished before the filter was there take the same focus rule now.
  for (QWidget* w : QApplication::allWidgets())
    if (wheel_sensitive(w) && w->focusPolicy() == Qt::WheelFocus) w->setFocusPolicy(Qt::StrongFocus);
}

void one_press(QAbstractButton* button) {
  if (!button) return;
  ensure_input_guard();
  button->setProperty(ONE_PRESS, true);
}

void one_press(std::initializer_list<QAbstractButton*> buttons) {
  for (QAbstractButton* b : buttons) one_press(b);
}

bool is_one_press(const QAbstractButton* button) { return button && button->property(ONE_PRESS).toBool(); }

void figures_only(QLineEdit* box) {
  if (!box) return;
  static const QRegularExpression figure(QStringLiteral("^[-+]?[0-9,]*\\.?[0-9]*$"));
  box->setValidator(new QRegularExpressionValidator(figure, box));
}

void figures_only(std::initializer_list<QLineEdit*> boxes) {
  for (QLineEdit* b : boxes) figures_only(b);
}

void quiet_teardown(QWidget* owner) {
  if (!owner) return;
  if (QWidget* focus = QApplication::focusWidget(); focus && owner->isAncestorOf(focus)) {
    const QSignalBlocker quiet(focus);
    focus->clearFocus();
  }
  for (QObject* child : owner->findChildren<QObject*>()) child->disconnect(owner);
}

void cancel_question(const QWidget* widget) {
  const QWidget* window = widget ? widget->window() : nullptr;
  const auto& boxes = MessageBoxBase::open_boxes();
  for (auto it = boxes.rbegin(); it != boxes.rend(); ++it) {
    MessageBoxBase* box = *it;
    if (box->parentWidget() && box->window() != window) continue;
    if (box->cancel_button()->isVisible()) box->reject();
    return;
  }
}

bool question_open(const QWidget* widget) {
  const QWidget* window = widget ? widget->window() : nullptr;
  for (const MessageBoxBase* box : MessageBoxBase::open_boxes()) {
    if (!box->parentWidget() || box->window() == window) return true;
  }
  return false;
}

}  // namespace velmora::ui::kit
