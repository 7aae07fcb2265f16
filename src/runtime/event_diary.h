#pragma once

// Turns the engine's events into diary lines. It runs on whatever engine thread raised the event
// (placement and status pools, the risk lane, the tick thread), so it keeps its own memory of the
// coalescing keys it wrote: an event whose key was written less than a minute ago is dropped before
// the ledger is read, which keeps a trailing stop that moves every second cheap for the risk lane.

#include "engine/clock.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace velmora::base {
class ActivityLog;
}
namespace velmora::engine {
class Ledger;
struct FillNote;
struct Trade;
}  // namespace velmora::engine

namespace velmora::runtime {

inline constexpr double DIARY_COALESCE_S = 60.0;

class EventDiary {
 public:
  // `book`: the tool's current book, for a line without a leg. `clock`: the system clock when empty.
  EventDiary(std::string app_type, engine::Ledger& ledger, base::ActivityLog* diary, std::function<std::string()> book,
             engine::Clock clock = {});

  // One engine event; never throws (the worst outcome is a missing line).
  void on_event(const std::string& action, const std::string& trade_id) noexcept;
  // One line per fill, with its price (engine::describe_fill).
  void on_fill(const engine::FillNote& fill) noexcept;

  // Ledger reads made so far (for tests and benchmarks).
  long long reads() const;

 private:
  bool claim(const std::string& key, engine::TimePoint now);
  void release(const std::string& key);

  const std::string app_type_;
  engine::Ledger& ledger_;
  base::ActivityLog* diary_;
  std::function<std::string()> book_;
  engine::Clock clock_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, engine::TimePoint> written_;  // coalescing key -> when written
  engine::TimePoint last_sweep_{};
  long long reads_ = 0;
};

}  // namespace velmora::runtime
