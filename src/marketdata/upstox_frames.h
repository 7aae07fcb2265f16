#pragma once

// Decoder of Upstox's market-data feed messages (protobuf FeedResponse, version 3). A decoder
// parses into an arena it keeps, so once its blocks have grown a message costs no heap allocation.
// One decoder per thread.

#include <functional>
#include <memory>
#include <string_view>

#include "marketdata/tick.h"

namespace velmora::marketdata {

// The exchange of an instrument key's prefix ("NSE_FO|43210" -> NFO), empty when the stream does
// not read that segment.
std::string_view upstox_exchange(std::string_view instrument_key);

class UpstoxDecoder {
 public:
  UpstoxDecoder();
  ~UpstoxDecoder();
  UpstoxDecoder(const UpstoxDecoder&) = delete;
  UpstoxDecoder& operator=(const UpstoxDecoder&) = delete;

  // Hands one tick per instrument it reads to `on_tick`; false when the message cannot be decoded.
  bool decode(std::string_view message, double received_at, const std::function<void(const Tick&)>& on_tick);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::marketdata
