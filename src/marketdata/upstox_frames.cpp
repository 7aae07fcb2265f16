#include "marketdata/upstox_frames.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include "upstox_feed.pb.h"

namespace velmora::marketdata {

namespace {

template <class M>
void read_common(const M& m, Tick& t) {
  if constexpr (requires { m.oi(); }) {
    t.oi = m.oi();
    t.volume = static_cast<double>(m.vtt());
  }
  if constexpr (requires { m.marketlevel(); }) {
    // A market level without quotes is an empty book on both sides (0), not an absent one.
    if (m.has_marketlevel()) {
      const bool quoted = m.marketlevel().bidaskquote_size() > 0;
      t.bid = quoted ? m.marketlevel().bidaskquote(0).bidp() : 0.0;
      t.ask = quoted ? m.marketlevel().bidaskquote(0).askp() : 0.0;
    }
  }
  if constexpr (requires { m.marketohlc(); }) {
    for (const auto& bar : m.marketohlc().ohlc())
      if (bar.interval() == "1d") {
        t.open = bar.open();
        t.high = bar.high();
        t.low = bar.low();
      }
  }
  t.ltp = m.ltpc().ltp();
  t.prev_close = m.ltpc().cp();
}

}  // namespace

std::string_view upstox_exchange(std::string_view key) {
  const std::string_view prefix = key.substr(0, key.find('|'));
  if (prefix == "NSE_EQ" || prefix == "NSE_INDEX") return "NSE";
  if (prefix == "BSE_EQ" || prefix == "BSE_INDEX") return "BSE";
  if (prefix == "NSE_FO") return "NFO";
  if (prefix == "BSE_FO") return "BFO";
  if (prefix == "MCX_FO") return "MCX";
  return {};
}

// The arena parses into a block the decoder owns. A reset arena frees every block it took beyond
// that one, so the block grows to what a message needed (within a bound) and steady streams then
// parse without a heap allocation.
struct UpstoxDecoder::Impl {
  static constexpr std::size_t FIRST_BLOCK = 64 * 1024, LARGEST_BLOCK = 4 * 1024 * 1024;
  std::vector<char> block = std::vector<char>(FIRST_BLOCK);
  std::optional<google::protobuf::Arena> arena;
  Tick tick;

  void make_arena() {
    google::protobuf::ArenaOptions options;
    options.initial_block = block.data();
    options.initial_block_size = block.size();
    arena.emplace(options);
  }

  // Ready for the next message.
  void reset() {
    const std::size_t used = arena->SpaceAllocated();
    if (used > block.size() && block.size() < LARGEST_BLOCK) {
      arena.reset();
      block.assign(std::min(used * 2, LARGEST_BLOCK), '\0');
      make_arena();
    } else {
      arena->Reset();
    }
  }
};

UpstoxDecoder::UpstoxDecoder() : impl_(std::make_unique<Impl>()) { impl_->make_arena(); }
UpstoxDecoder::~UpstoxDecoder() = default;

bool UpstoxDecoder::decode(std::string_view message, double received_at,
                           const std::function<void(const Tick&)>& on_tick) {
  impl_->reset();
  auto* response = google::protobuf::Arena::CreateMessage<velmora::upstox::FeedResponse>(&*impl_->arena);
  if (message.size() > static_cast<std::size_t>(INT32_MAX) ||
      !response->ParseFromArray(message.data(), static_cast<int>(message.size())))
    return false;
  Tick& t = impl_->tick;
  for (const auto& [key, feed] : response->feeds()) {
    const std::string_view exchange = upstox_exchange(key);
    if (exchange.empty()) continue;
    t.exchange.assign(exchange);
    t.token.assign(key);
    t.ltp = 0;
    t.bid = t.ask = t.oi = t.volume = t.prev_close = t.open = t.high = t.low = std::nullopt;
    t.ts = received_at;
    switch (feed.FeedUnion_case()) {
      case velmora::upstox::Feed::kFullFeed:
        if (feed.fullfeed().has_marketff())
          read_common(feed.fullfeed().marketff(), t);
        else if (feed.fullfeed().has_indexff())
          read_common(feed.fullfeed().indexff(), t);
        else
          continue;
        break;
      case velmora::upstox::Feed::kFirstLevelWithGreeks:
        read_common(feed.firstlevelwithgreeks(), t);
        break;
      case velmora::upstox::Feed::kLtpc:
        t.ltp = feed.ltpc().ltp();
        t.prev_close = feed.ltpc().cp();
        break;
      default:
        continue;
    }
    on_tick(t);
  }
  return true;
}

}  // namespace velmora::marketdata
