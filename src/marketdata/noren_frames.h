#pragma once

// Decoder of the Noren websocket's JSON frames (Alice Blue and Shoonya). A decoder keeps its parser
// and buffer from frame to frame, so once they have grown a touchline frame costs no heap
// allocation. One decoder per thread.

#include <memory>
#include <optional>
#include <string_view>

#include "marketdata/tick.h"

namespace velmora::marketdata {

class NorenDecoder {
 public:
  enum class Result {
    malformed,  // not JSON
    other,      // JSON, but no touchline with its exchange and token; see type() and status()
    tick,       // a "tk" or "tf" frame, written to the tick
  };

  NorenDecoder();
  ~NorenDecoder();
  NorenDecoder(const NorenDecoder&) = delete;
  NorenDecoder& operator=(const NorenDecoder&) = delete;

  // `out` may be reused from frame to frame; unless the result is `tick` its contents are unspecified.
  Result decode(std::string_view frame, double received_at, Tick& out);
  // The last frame's "t" and "s" when they were text; views valid until the next decode.
  std::string_view type() const;
  std::string_view status() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One "tk" or "tf" frame as a tick; none for any other frame or one without exchange and token.
std::optional<Tick> parse_noren_tick(std::string_view frame_json, double received_at);

}  // namespace velmora::marketdata
