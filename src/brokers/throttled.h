#pragma once

// What an order client raises, beside its own error type, when the broker answered an order call
// with its rate limit (HTTP 429, "Too many requests"): the broker took nothing, so the same call
// may go again after a wait without doubling anything. Only that answer is this: a call whose
// answer never came, was a 5xx or did not read is an unknown outcome (see OutcomeUnknown), never
// a throttle.

#include <exception>

namespace velmora::brokers {

// The HTTP status every broker answers a call over its rate limit with.
inline constexpr long THROTTLE_STATUS = 429;

class Throttled {
 public:
  virtual ~Throttled() = default;
};

// The one test, for every broker, of a throttle answer.
inline bool is_throttled(const std::exception& e) { return dynamic_cast<const Throttled*>(&e) != nullptr; }

}  // namespace velmora::brokers
