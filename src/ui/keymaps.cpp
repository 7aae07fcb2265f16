#include "ui/keymaps.h"

#include "ui/kit/input_guard.h"
#include "ui/theme.h"

#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QVBoxLayout>

namespace velmora::ui {

const ShortcutTable SHORTCUTS{
    {"Q", "ce_buy", "Buy CE"},
    {"W", "ce_sell", "Sell CE"},
    {"A", "pe_buy", "Buy PE"},
    {"S", "pe_sell", "Sell PE"},
    {"Z", "enter", "Enter — place the order on the form"},
    {"Return", "enter", "Enter — the same as Z"},
    {"X", "exit", "Exit the running position"},
    {"C", "exit_all", "Exit everything"},
    {"D", "flip_option", "Flip CE / PE"},
    {"F", "flip_side", "Flip Buy / Sell"},
    {"Shift+?", "show_shortcuts", "Show this list"},
    {"Esc", "close", "Close the window"},
};

const ShortcutTable WENDREL_SHORTCUTS{
    {"X", "exit", "Exit the selected position"},
    {"C", "exit_all", "Exit everything"},
    {"D", "flip_option", "Flip CE / PE"},
    {"F", "flip_side", "Flip Buy / Sell"},
    {"Shift+Up", "shift_up", "Shift the leg one strike up"},
    {"Shift+Down", "shift_down", "Shift the leg one strike down"},
    {"Shift+?", "show_shortcuts", "Show this list"},
    {"Esc", "close", "Close the window"},
};

namespace {

// Claims plain keys for the typing field that has the focus, before the shortcut map sees them:
// accepting a ShortcutOverride hands the key to the widget instead of the window's action. Under an
// open question every key belongs to the question (Esc cancels it rather than closing the window).
class TypingGuard : public QObject {
 public:
  static void ensure() {
    static TypingGuard* guard = nullptr;
    if (!guard && qApp) {
      guard = new TypingGuard();
      guard->setParent(qApp);
      qApp->installEventFilter(guard);
    }
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      // Esc under a question cancels the question wherever the focus is, and goes no further.
      auto* key = static_cast<QKeyEvent*>(event);
      auto* w = qobject_cast<QWidget*>(watched);
      if (key->key() != Qt::Key_Escape || !w || !kit::question_open(w)) return false;
      if (!key->isAutoRepeat()) kit::cancel_question(w);
      return true;
    }
    if (event->type() != QEvent::ShortcutOverride) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (auto* w = qobject_cast<QWidget*>(watched); w && kit::question_open(w)) {
      event->accept();
      return false;
    }
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    if (auto* w = qobject_cast<QWidget*>(watched); w && takes_typing(w)) event->accept();
    return false;
  }
};

}  // namespace

bool takes_typing(const QWidget* focus) {
  for (const QWidget* w = focus; w; w = w->parentWidget()) {
    if (!w->isEnabled()) return false;
    if (auto* edit = qobject_cast<const QLineEdit*>(w)) {
      if (!edit->isReadOnly()) return true;
    } else if (qobject_cast<const QComboBox*>(w)) {
      return true;  // a closed drop-down still jumps to the entry whose name starts with the letter
    } else if (auto* spin = qobject_cast<const QAbstractSpinBox*>(w)) {
      if (!spin->isReadOnly()) return true;
    } else if (qobject_cast<const QAbstractSlider*>(w)) {
      return true;
    } else if (auto* text = qobject_cast<const QTextEdit*>(w)) {
      if (!text->isReadOnly()) return true;
    } else if (auto* plain = qobject_cast<const QPlainTextEdit*>(w)) {
      if (!plain->isReadOnly()) return true;
    } else if (auto* view = qobject_cast<const QAbstractItemView*>(w)) {
      // Lists pick entries by typed letters; a table takes keys only when a key starts an edit.
      if (qobject_cast<const QListView*>(w) || view->editTriggers().testFlag(QAbstractItemView::AnyKeyPressed))
        return true;
    }
    if (w->isWindow()) break;
  }
  return false;
}

QList<QAction*> install(QWidget* widget, const Handlers& handlers, const ShortcutTable& table) {
  TypingGuard::ensure();
  kit::ensure_input_guard();
  QList<QAction*> actions;
  for (const Shortcut& row : table) {
    const auto it = handlers.find(row.handler);
    if (it == handlers.end() || !it->second) continue;
    auto* action = new QAction(row.description, widget);
    action->setObjectName(QStringLiteral("shortcut_") + row.handler);
    action->setShortcut(QKeySequence(row.key));
    action->setShortcutContext(Qt::WindowShortcut);
    // One physical press is one action: a held key's auto-repeat never trades again.
    action->setAutoRepeat(false);
    // A key pressed while a question asks is not an answer to it, whatever reaches the action.
    QObject::connect(action, &QAction::triggered, widget, [fn = it->second, widget] {
      if (!kit::question_open(widget)) fn();
    });
    widget->addAction(action);
    actions.append(action);
  }
  return actions;
}

ShortcutsDialog::ShortcutsDialog(const ShortcutTable& table, const QString& title, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("shortcuts_dialog"));
  setWindowTitle(title);
  setModal(false);
  setStyleSheet(QStringLiteral("QDialog#shortcuts_dialog { background: %1; }").arg(theme::SURFACE));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(10);
  auto* heading = new QLabel(title, this);
  heading->setObjectName(QStringLiteral("shortcuts_heading"));
  heading->setTextFormat(Qt::PlainText);
  heading->setStyleSheet(
      QStringLiteral("QLabel { color: %1; font-size: 16px; font-weight: 700; background: transparent; }")
          .arg(theme::TEXT));
  column->addWidget(heading);
  auto* hint = new QLabel(
      QStringLiteral("Press these anywhere in the window. You do not have to click the button first."), this);
  hint->setObjectName(QStringLiteral("shortcuts_hint"));
  hint->setWordWrap(true);
  hint->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(theme::MUTED));
  column->addWidget(hint);
  column->addSpacing(6);
  int n = 0;
  for (const Shortcut& row : table) {
    auto* line = new QHBoxLayout();
    line->setSpacing(10);
    auto* cap = new QLabel(row.key, this);
    cap->setObjectName(QStringLiteral("shortcut_key_%1").arg(n));
    cap->setFixedWidth(90);
    cap->setAlignment(Qt::AlignCenter);
    cap->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3; border-radius: 4px;"
                                      " padding: 2px 8px; font-weight: 700; }")
                           .arg(theme::TEXT, theme::SURFACE_2, theme::BORDER));
    auto* words = new QLabel(row.description, this);
    words->setObjectName(QStringLiteral("shortcut_text_%1").arg(n));
    words->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(theme::TEXT));
    line->addWidget(cap);
    line->addWidget(words, 1);
    column->addLayout(line);
    ++n;
  }
  column->addStretch(1);
  resize(430, 40 + 30 * static_cast<int>(table.size()));
}

}  // namespace velmora::ui
