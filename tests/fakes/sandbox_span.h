#pragma once

// The sandbox's SPAN margin calculator: a plain figure for one lot of any well-formed position, so
// capital sizing can be tried end to end.

#include <string>
#include <utility>

namespace velmora::fakes {

inline constexpr double SANDBOX_SPAN_MARGIN = 125'000.0;

// The status and JSON body answering a POST of `request_body` to /margin-calculator/SPAN.
std::pair<int, std::string> sandbox_span_reply(const std::string& request_body);

}  // namespace velmora::fakes
