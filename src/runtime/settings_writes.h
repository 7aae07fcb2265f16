#pragma once

// A tool's writes of its settings document. A value the trader types key by key is held here and
// written once: 300 ms after the last keystroke, with the next immediate write, or at close. Reads
// see the held value at once. Every write is the engine's locked read-modify-write of the document,
// committed like any other.
//
// Threads: `type` on the thread that made the object (the GUI thread: its timer lives there);
// `read`, `write` and `flush` from any thread.

#include "engine/engine_records.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QTimer;

namespace velmora::engine {
class RuntimeEngine;
}

namespace velmora::runtime {

class SettingsWrites {
 public:
  using Change = std::function<void(engine::AppSettings&)>;
  // How long typing must pause before the held value is written.
  static constexpr std::chrono::milliseconds QUIET{300};

  // `failed` hears why a write the timer made did not go through (the value stays held).
  SettingsWrites(engine::RuntimeEngine& engine, std::function<void(const std::string&)> failed);
  ~SettingsWrites();  // writes what is held, as `close` does
  SettingsWrites(const SettingsWrites&) = delete;
  SettingsWrites& operator=(const SettingsWrites&) = delete;

  // The stored document with every held change applied.
  engine::AppSettings read() const;
  // Writes now: the held changes, then `change`, in one write. Throws what the write threw; the
  // held changes then stay held.
  engine::AppSettings write(const Change& change);
  // Holds a typed value: a change of the same `slot` right after replaces it (a burst of keys is
  // one change), and the timer restarts.
  void type(const std::string& slot, Change change);
  // Writes whatever is held now; false when nothing was. Throws like `write`.
  bool flush();
  // At close: writes what is held; a failure is logged, never thrown.
  void close() noexcept;
  bool holding() const;

 private:
  struct Held {
    std::uint64_t seq;
    std::string slot;
    Change change;
  };
  std::vector<Held> held() const;
  void settle(std::uint64_t upto);
  void on_timer();

  engine::RuntimeEngine& engine_;
  std::function<void(const std::string&)> failed_;
  std::mutex write_mu_;        // one write of this object at a time; before held_mu_
  mutable std::mutex held_mu_;  // leaf: the two fields below
  std::vector<Held> held_;
  std::uint64_t next_seq_ = 1;
  std::unique_ptr<QTimer> timer_;
};

}  // namespace velmora::runtime
