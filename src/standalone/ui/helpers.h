#pragma once

#include <atomic>
#include <memory>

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
