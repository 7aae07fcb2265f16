#pragma once

// Follows the position differences standing on the account: every tool's legs whose broker position
// the engine marked as differing (runtime::position_differences). Home and both tools' windows read
// them through one watch each, so a difference either tool raises reaches every screen while it is
// open. Each read runs on a worker (a local ledger read; it calls no broker), at once when asked and
// then every READ_MS while the owner wants it, one read at a time; its legs come back on the GUI
// thread.

#include "engine/model.h"
#include "shell/workers.h"

#include <QObject>

#include <functional>
#include <vector>

class QTimer;

namespace velmora::shell {

class DifferencesWatch : public QObject {
  Q_OBJECT
 public:
  static constexpr int READ_MS = 10'000;

  // Runs on the worker: what it reads must outlive the call (its owner waits for the calls before
  // freeing it). A read that throws is logged and shows nothing.
  using Read = std::function<std::vector<engine::Trade>()>;
  // Runs on the GUI thread at each turn and gives the worker its read, or none when no read is due
  // (Home reads only while it is on screen).
  using Prepare = std::function<Read()>;
  // Runs on the GUI thread with the legs that differ now.
  using Show = std::function<void(const std::vector<engine::Trade>&)>;

  // Reads on its timer from the start.
  DifferencesWatch(Prepare prepare, Show show, QObject* parent);

  // A read now, unless one is still out (its answer is as fresh).
  void read_now();
  QTimer* timer() const { return timer_; }
  bool reading() const { return alive(worker_); }

 private:
  Prepare prepare_;
  Show show_;
  QTimer* timer_;
  WorkerHandle worker_;
};

}  // namespace velmora::shell
