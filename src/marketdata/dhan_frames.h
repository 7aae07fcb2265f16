#pragma once

// Decoder of the Dhan live market feed's little-endian binary packets. Every read is bounds-checked;
// a cut-short or unknown packet is skipped by its header length or ends the walk.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "marketdata/tick.h"

namespace velmora::marketdata {

inline constexpr int DHAN_FULL = 21;
inline constexpr int DHAN_QUOTE = 17;
inline constexpr int DHAN_UNSUB = 22;

// Segment name to its code in packets.
struct DhanSegment {
  std::string_view name;
  int code;
};
inline constexpr DhanSegment DHAN_SEGMENT_CODE[] = {{"IDX_I", 0},        {"NSE_EQ", 1}, {"NSE_FNO", 2},
                                                    {"NSE_CURRENCY", 3}, {"BSE_EQ", 4}, {"MCX_COMM", 5},
                                                    {"BSE_CURRENCY", 7}, {"BSE_FNO", 8}};
inline constexpr std::string_view DHAN_INDEX_IDS[] = {"13", "25", "27", "51", "69", "442"};

// The reason of a server disconnect code, or "unknown".
std::string_view dhan_disconnect_reason(int code);
// The subscription segment of a key.
std::string_view dhan_segment_of(std::string_view exchange, std::string_view token);
// The exchange a packet's segment code and security id are filed under.
std::string_view dhan_exchange_of(int segment_code, std::string_view security_id);

// Walks one binary message in place; every tick shares `received_at`. `on_disconnect` gets the
// reason code of a server disconnect packet. Returns the number of ticks delivered.
std::size_t parse_dhan_frames(std::string_view message, double received_at,
                              const std::function<void(const Tick&)>& on_tick,
                              const std::function<void(int code)>& on_disconnect = {});

// Convenience for tests and tools.
std::vector<Tick> parse_dhan_frames(std::string_view message, double received_at);

}  // namespace velmora::marketdata
