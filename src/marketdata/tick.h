#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::marketdata {

// The age after which a tick counts as stale.
inline constexpr double STALE_AFTER_S = 60.0;

// Exchange and token: how the feeds name an instrument.
using FeedKey = std::pair<std::string, std::string>;

// Wall-clock time in epoch seconds.
double epoch_now();

// One price snapshot of one instrument. A none field means the frame did not carry it, never 0.
// A bid or ask of 0 is a side the frame carried empty: nobody is bidding (asking) now.
struct Tick {
  std::string exchange;
  std::string token;
  double ltp = 0.0;  // 0 or less: the frame carried no price
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> oi;
  std::optional<double> volume;
  std::optional<double> prev_close;
  std::optional<double> open;
  std::optional<double> high;
  std::optional<double> low;
  double ts = 0.0;  // local receipt time, epoch seconds; 0 = never received
  // Receipt time of the tick that last carried each side: a tick without depth leaves the sides
  // as old as they are. Set by the feed's table, 0 = never carried.
  double bid_at = 0.0;
  double ask_at = 0.0;

  FeedKey key() const { return {exchange, token}; }
  double age(std::optional<double> now = std::nullopt) const { return (now ? *now : epoch_now()) - ts; }
  bool is_stale(double limit_s = STALE_AFTER_S, std::optional<double> now = std::nullopt) const {
    return ts <= 0.0 || age(now) > limit_s;
  }

  bool operator==(const Tick&) const = default;
};

}  // namespace velmora::marketdata
