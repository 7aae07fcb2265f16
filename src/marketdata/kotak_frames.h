#pragma once

// Decoder of Kotak Neo's little-endian binary packets (7207 index, 7208 scrip). Bounds are worked
// out in 64 bits, so an untrusted entry count never wraps.

#include <array>
#include <functional>
#include <string_view>

#include "marketdata/tick.h"

namespace velmora::marketdata {

struct KotakIndexName {
  std::string_view exchange, token, name;
};
inline constexpr KotakIndexName KOTAK_INDEX_NAMES[] = {
    {"NSE", "26000", "Nifty 50"}, {"NSE", "26009", "Nifty Bank"}, {"BSE", "1", "SENSEX"}};

// The exchange of a packet's exchange id, empty outside the table.
std::string_view kotak_exchange(int exchange_id);
// The index name of a key, empty when the key is not an index.
std::string_view kotak_index_name(std::string_view exchange, std::string_view token);

// Price dividers by exchange id (100 until the handshake names another).
using KotakDividers = std::array<double, 10>;
inline constexpr KotakDividers KOTAK_DEFAULT_DIVIDERS = {100, 100, 100, 100, 100, 100, 100, 100, 100, 100};

// Walks one binary message; every tick shares `received_at`. Returns the number of ticks.
std::size_t parse_kotak_packets(std::string_view message, const KotakDividers& dividers, double received_at,
                                const std::function<void(const Tick&)>& on_tick);

}  // namespace velmora::marketdata
