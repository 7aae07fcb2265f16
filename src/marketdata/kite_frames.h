#pragma once

// Decoder of the Kite ticker's big-endian binary messages. Packets name only the instrument token;
// the exchange comes from the subscribing side's map, else from the token's lowest byte.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "marketdata/tick.h"

namespace velmora::marketdata {

using KiteExchangeMap = std::unordered_map<std::uint32_t, std::string>;

// The exchange of a segment number (the token's lowest byte); NSE for an unknown one.
std::string_view kite_segment_exchange(unsigned segment);
// What a price on the ticker is divided by: paise everywhere but the currency segments, whose
// prices carry more decimals (NSE currency 10,000,000; BSE currency 10,000).
double kite_price_divisor(std::string_view exchange);

// Walks one message in place; every tick shares `received_at`. Returns the number of ticks.
std::size_t parse_kite_frame(std::string_view message, const KiteExchangeMap& exchanges, double received_at,
                             const std::function<void(const Tick&)>& on_tick);
std::vector<Tick> parse_kite_frame(std::string_view message, const KiteExchangeMap& exchanges, double received_at);

}  // namespace velmora::marketdata
