#pragma once

// Decoder of Angel One's SmartAPI stream frames (little-endian, prices in paise). Every read is
// bounds-checked against the frame's length.

#include <optional>
#include <string_view>

#include "marketdata/tick.h"

namespace velmora::marketdata {

inline constexpr int ANGEL_MODE = 3;

// Exchange type number of an exchange, 0 when it has none; and back (empty for an unknown number).
int angel_exchange_type(std::string_view exchange);
std::string_view angel_exchange_name(int type);

// Fills `out` from one binary frame; false (and `out` unspecified) when the frame is too short.
// `out` may be reused from frame to frame.
bool parse_angel_frame(std::string_view frame, double received_at, Tick& out);
std::optional<Tick> parse_angel_frame(std::string_view frame, double received_at);

}  // namespace velmora::marketdata
