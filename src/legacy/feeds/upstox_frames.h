#pragma once

// Decoder of Upstox's version 2 market-data messages (protobuf FeedResponse) for the older feed: a
// tick for each feed entry carrying the LTPC choice, priced at its ltp, or its close when the ltp
// is zero; entries carrying a full feed or an option chain give none. The message is reused from
// frame to frame.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::legacy::fxp {

class UpstoxV2Decoder {
 public:
  UpstoxV2Decoder();
  ~UpstoxV2Decoder();
  UpstoxV2Decoder(const UpstoxV2Decoder&) = delete;
  UpstoxV2Decoder& operator=(const UpstoxV2Decoder&) = delete;

  // False when the message cannot be decoded.
  bool decode(std::string_view message, const std::function<void(std::string_view key, double ltp)>& on_tick);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One FeedResponse holding an LTPC feed for each key (tests and benchmarks).
std::string upstox_v2_ltpc_message(const std::vector<std::pair<std::string, std::pair<double, double>>>& ltp_cp);

}  // namespace velmora::legacy::fxp
