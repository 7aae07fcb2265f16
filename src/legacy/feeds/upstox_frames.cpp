/*
 * Parses a whole protobuf message before giving out any tick, so a message that fails to parse
 * gives none.
 */
#include "legacy/feeds/upstox_frames.h"

#include "upstox_v2.pb.h"

namespace velmora::legacy::fxp {

struct UpstoxV2Decoder::Impl {
  upstox_v2::FeedResponse message;
};

UpstoxV2Decoder::UpstoxV2Decoder() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
UpstoxV2Decoder::~UpstoxV2Decoder() = default;

bool UpstoxV2Decoder::decode(std::string_view message,
                             const std::function<void(std::string_view key, double ltp)>& on_tick) {
  auto& m = impl_->message;
  m.Clear();
  if (message.size() > static_cast<std::size_t>(INT32_MAX) ||
      !m.ParseFromArray(message.data(), static_cast<int>(message.size())))
    return false;
  for (const auto& [key, feed] : m.feeds()) {
    if (feed.FeedUnion_case() != upstox_v2::Feed::kLtpc) continue;
    const auto& ltpc = feed.ltpc();
    // An ltp of 0 with a cp of 101.5 gives a tick at 101.5. The key refers to the message and must
    // be copied to outlive the next decode.
    on_tick(key, ltpc.ltp() != 0.0 ? ltpc.ltp() : ltpc.cp());
  }
  return true;
}

std::string upstox_v2_ltpc_message(const std::vector<std::pair<std::string, std::pair<double, double>>>& ltp_cp) {
  upstox_v2::FeedResponse m;
  m.set_type(1);
  for (const auto& [key, prices] : ltp_cp) {
    auto* ltpc = (*m.mutable_feeds())[key].mutable_ltpc();
    ltpc->set_ltp(prices.first);
    ltpc->set_cp(prices.second);
  }
  return m.SerializeAsString();
}

}  // namespace velmora::legacy::fxp
