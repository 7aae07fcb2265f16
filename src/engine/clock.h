#pragma once

#include <chrono>
#include <functional>

namespace velmora::engine {

using TimePoint = std::chrono::system_clock::time_point;
// Everything that asks "now" takes one of these, so tests can set the day and the time.
using Clock = std::function<TimePoint()>;

inline TimePoint system_now() { return std::chrono::system_clock::now(); }
inline TimePoint clock_now(const Clock& c) { return c ? c() : system_now(); }

}  // namespace velmora::engine
