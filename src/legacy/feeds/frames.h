#pragma once

// Decoders of the older feeds' price messages, bounds-checked against the frame's length and
// allocation-free once warm. They keep the older feeds' rules on which packets count: Angel One
// only 51-byte LTP packets with a digit token, Kite only 8-byte LTP packets and nothing past the
// first packet that does not fit, a touchline only with a token and a price that read as numbers.

#include "marketdata/tick.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace velmora::legacy::fxp {

struct IntTick {
  std::uint64_t token = 0;
  double ltp = 0.0;
  bool operator==(const IntTick&) const = default;
};

inline constexpr std::size_t ANGEL_LTP_PACKET = 51;
inline constexpr std::size_t KITE_LTP_PACKET = 8;

// One Angel One frame: a tick only for a 51-byte packet whose token is digits (NUL padding after).
// `scratch` is the live reader's tick, reused from frame to frame.
std::optional<IntTick> angel_ltp(std::string_view frame, marketdata::Tick& scratch);

// One Kite message: every 8-byte packet gives a tick, other lengths are skipped, and the walk stops
// at a count or a packet length that runs past the end. Returns the ticks given.
std::size_t kite_ltp(std::string_view message, const std::function<void(const IntTick&)>& on_tick);

// Alice Blue's and Shoonya's JSON frames. One decoder per connection; its parser is reused.
class TouchlineDecoder {
 public:
  enum class Result {
    malformed,      // not a JSON object
    other,          // a message of another type; see type()
    partial,        // a "tf" update without a price (other fields changed): no tick
    bad_touchline,  // "tk" or "tf" without a token or price that reads as a number
    tick,
  };

  TouchlineDecoder();
  ~TouchlineDecoder();
  TouchlineDecoder(const TouchlineDecoder&) = delete;
  TouchlineDecoder& operator=(const TouchlineDecoder&) = delete;

  Result decode(std::string_view frame, IntTick& out);
  // The last frame's "t" when it was text; valid until the next decode.
  std::string_view type() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::legacy::fxp
