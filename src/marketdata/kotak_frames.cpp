#include "marketdata/kotak_frames.h"

#include <cctype>
#include <charconv>
#include <cstdint>

#include "marketdata/stream_util.h"

namespace velmora::marketdata {

std::string_view kotak_exchange(int id) {
  switch (id) {
    case 1:
      return "NSE";
    case 2:
      return "NFO";
    case 5:
      return "BSE";
    case 6:
      return "BFO";
    case 9:
      return "MCX";
    default:
      return {};
  }
}

std::string_view kotak_index_name(std::string_view exchange, std::string_view token) {
  for (const auto& e : KOTAK_INDEX_NAMES)
    if (e.exchange == exchange && e.token == token) return e.name;
  return {};
}

namespace {

bool same_upper(std::string_view upper_text, std::string_view name) {
  if (upper_text.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (upper_text[i] != std::toupper(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

}  // namespace

std::size_t parse_kotak_packets(std::string_view message, const KotakDividers& dividers, double received_at,
                                const std::function<void(const Tick&)>& on_tick) {
  const char* base = message.data();
  const std::uint64_t n = message.size();
  std::uint64_t pos = 0;
  std::size_t ticks = 0;
  Tick t;
  char token_buf[16];
  while (n - pos >= 9) {
    const char* p = base + pos;
    const std::uint64_t size = read_le<std::uint16_t>(p);
    if (size < 9 || size > n - pos) break;
    pos += size;
    const unsigned code = read_le<std::uint16_t>(p + 2);
    const int exchange_id = read_le<std::int8_t>(p + 4);
    const int level = static_cast<unsigned char>(p[5]);
    const std::string_view exchange = kotak_exchange(exchange_id);
    if (exchange.empty() || (code != 7207 && code != 7208) || size < 13) continue;
    const double divider = dividers[static_cast<std::size_t>(exchange_id)];
    auto i32 = [p, divider](std::size_t at) { return static_cast<double>(read_le<std::int32_t>(p + at)) / divider; };
    auto u32 = [p, divider](std::size_t at) { return static_cast<double>(read_le<std::uint32_t>(p + at)) / divider; };

    t.exchange.assign(exchange);
    const auto [end, ec] = std::to_chars(token_buf, token_buf + sizeof token_buf, read_le<std::uint32_t>(p + 9));
    t.token.assign(token_buf, end);
    t.bid = t.ask = t.oi = t.volume = t.prev_close = t.open = t.high = t.low = std::nullopt;
    t.ts = received_at;
    if (code == 7207) {
      if (size < 87) continue;
      t.ltp = i32(29);
      t.open = i32(13);
      t.prev_close = i32(17);
      t.high = i32(21);
      t.low = i32(25);
      // The name sits in bytes 66 to 86, NUL padded.
      std::size_t len = 0;
      while (len < 21 && p[66 + len] != '\0') ++len;
      std::string_view name(p + 66, len);
      while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
      while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
      char upper[21];
      for (std::size_t i = 0; i < name.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
      const std::string_view up(upper, name.size());
      for (const auto& e : KOTAK_INDEX_NAMES)
        if (e.exchange == exchange && same_upper(up, e.name)) t.token.assign(e.token);
    } else if (level == 1) {
      if (size < 54) continue;
      t.ltp = u32(21);
    } else if (level == 2 || level == 4 || level == 8) {
      if (size < 144) continue;
      t.ltp = u32(69);
      t.volume = static_cast<double>(read_le<std::int64_t>(p + 29));
      t.oi = static_cast<double>(read_le<std::uint32_t>(p + 103));
      t.open = u32(53);
      t.prev_close = u32(57);
      t.high = u32(61);
      t.low = u32(65);
      std::uint64_t bids = read_le<std::uint32_t>(p + 89), asks = read_le<std::uint32_t>(p + 93);
      if (level == 4) bids = asks = 1;
      // A side with no entries is empty (0), not absent.
      if (bids == 0) t.bid = 0.0;
      else if (size >= 160) t.bid = i32(152);
      const std::uint64_t ask_entry = 144 + 16 * bids;
      if (asks == 0) t.ask = 0.0;
      else if (size >= ask_entry + 16) t.ask = i32(static_cast<std::size_t>(ask_entry + 8));
    } else {
      continue;
    }
    ++ticks;
    on_tick(t);
  }
  return ticks;
}

}  // namespace velmora::marketdata
