#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class QLabel;
class QLayout;
class QObject;

namespace velmora::standalone::ui {

// Waits `milliseconds` while the calling thread keeps handling its events (a window keeps painting).
void QtSleep(int milliseconds);
// Empties a layout: its widgets are scheduled for deletion, nested layouts emptied depth first.
void clearLayout(QLayout* layout);
// Cuts every connection from `owner`'s descendants to `owner`, and its event filters on them. Called
// first in a window's destructor: an editor losing focus as the children are deleted fires
// editingFinished, which must never reach a window whose members are already gone.
void detach_children(QObject* owner);

// A status line that stands: the label's own clearing passes it by while the label shows it and
// `holds` says that what it names lasts (an empty `holds`: until another line replaces it), and a
// worker's late word does not cover it. Whatever the trader does next writes its own line over it.
void show_standing(QLabel* line, const QString& text, std::function<bool()> holds = {});
// Whether `line` shows a standing line whose state still holds.
bool standing_holds(const QLabel* line);
// Whether `line` shows a standing line whose state has ended: it is then to be cleared.
bool standing_ended(const QLabel* line);
// A worker's word on what an earlier press started: shown unless a standing line is.
void show_late(QLabel* line, const QString& text);

// Gives `line` a fixed room of `lines` lines of its present font, kept whatever it shows: a text that
// comes or goes never moves what lies below or beside it.
void keep_room(QLabel* line, int lines);
// Shows `text` whole within the room `keep_room` gave `line`, wrapped at its width: a text that
// needs more lines is drawn smaller, never cut mid-word; one too long even at the smallest size
// keeps its whole text in the line's tip.
void show_in_room(QLabel* line, const QString& text);

// Keeps a figure's room: `label` is as wide as the widest of `samples` in its font whatever it
// shows, so no figure widens its row or the window and nothing beside it moves. A text wider
// still is drawn smaller, and cut with an ellipsis only below the smallest size. `at_least` keeps
// the room as a floor only, for a label that shares out its row's spare width.
enum class FigureRoom { exactly, at_least };
void hold_figure_room(QLabel* label, const QStringList& samples, FigureRoom room = FigureRoom::exactly);
// The text a figure's label draws and, in `font`, the font it draws it in.
QString figure_drawn(const QLabel* label, QFont* font);

// One control's action while it runs: a second press is refused until the action returns. The
// press takes a hold and hands it to every job of its action (workers included); the control takes
// presses again once the last holder lets go.
class InFlight {
 public:
  // A hold, or none while the action of an earlier press still runs.
  std::shared_ptr<void> hold();
  bool busy() const { return busy_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velmora::standalone::ui
