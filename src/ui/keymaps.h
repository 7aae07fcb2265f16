#pragma once

// The keyboard maps of both tools: one table per tool, installed as window-wide actions and listed
// in a cheat sheet, so the printed list and the working keys cannot drift apart.

#include <QDialog>
#include <QList>
#include <QString>

#include <functional>
#include <map>
#include <vector>

class QAction;
class QWidget;

namespace velmora::ui {

struct Shortcut {
  QString key;          // a Qt key sequence text
  QString handler;      // the handler's name
  QString description;  // what the cheat sheet says
};

using ShortcutTable = std::vector<Shortcut>;
using Handlers = std::map<QString, std::function<void()>>;

extern const ShortcutTable SHORTCUTS;
extern const ShortcutTable WENDREL_SHORTCUTS;

// Attaches one window-wide action per row whose handler is mapped; returns them in table order.
// Keys without Ctrl, Alt or Meta never fire while the focus is in a widget that takes keys (a line
// edit, text edit, any combo box, spin box, slider, list, or a table that edits on a key): the key
// goes to the widget. A held key acts once (no auto-repeat), and no key acts while a kit question is
// open over the window.
QList<QAction*> install(QWidget* widget, const Handlers& handlers, const ShortcutTable& table = SHORTCUTS);

// Whether a widget with the focus takes keys itself (a disabled one takes none).
bool takes_typing(const QWidget* focus);

class ShortcutsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ShortcutsDialog(const ShortcutTable& table = SHORTCUTS,
                           const QString& title = QStringLiteral("Keyboard shortcuts"), QWidget* parent = nullptr);
};

}  // namespace velmora::ui
