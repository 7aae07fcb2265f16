#include "marketdata/kite_frames.h"

#include <algorithm>
#include <charconv>

#include "marketdata/stream_util.h"

namespace velmora::marketdata {

namespace {

constexpr std::string_view KITE_SEGMENT_EXCHANGE[] = {"NSE", "NSE", "NFO", "CDS",   "BSE",
                                                      "BFO", "BCD", "MCX", "MCXSX", "INDICES"};

}  // namespace

std::string_view kite_segment_exchange(unsigned segment) {
  return segment >= 1 && segment <= 9 ? KITE_SEGMENT_EXCHANGE[segment] : "NSE";
}

double kite_price_divisor(std::string_view exchange) {
  if (exchange == "CDS") return 10'000'000.0;
  if (exchange == "BCD") return 10'000.0;
  return 100.0;
}

std::size_t parse_kite_frame(std::string_view message, const KiteExchangeMap& exchanges, double received_at,
                             const std::function<void(const Tick&)>& on_tick) {
  const std::size_t n = message.size();
  if (n < 2) return 0;  // a 1-byte message is the server's heartbeat
  const char* base = message.data();
  const unsigned count = read_be<std::uint16_t>(base);
  std::size_t pos = 2, ticks = 0;
  Tick t;
  char token_buf[16];
  for (unsigned i = 0; i < count; ++i) {
    if (n - pos < 2) break;
    const std::size_t declared = read_be<std::uint16_t>(base + pos);
    pos += 2;
    const std::size_t len = std::min(declared, n - pos);
    const char* p = base + pos;
    pos += len;
    if (len < 8) continue;
    const bool ltp_only = len == 8, index = len == 28 || len == 32, quote = len >= 44;
    if (!ltp_only && !index && !quote) continue;

    const std::uint32_t token = read_be<std::uint32_t>(p);
    auto it = exchanges.find(token);
    const std::string_view exchange =
        it != exchanges.end() ? std::string_view(it->second) : kite_segment_exchange(token & 0xFF);
    const double divisor = kite_price_divisor(exchange);
    auto price = [p, divisor](std::size_t at) { return static_cast<double>(read_be<std::int32_t>(p + at)) / divisor; };
    t.exchange.assign(exchange);
    const auto [end, ec] = std::to_chars(token_buf, token_buf + sizeof token_buf, token);
    t.token.assign(token_buf, end);
    t.ltp = price(4);
    t.bid = t.ask = t.oi = t.volume = t.prev_close = t.open = t.high = t.low = std::nullopt;
    t.ts = received_at;
    if (index) {
      t.high = price(8);
      t.low = price(12);
      t.open = price(16);
      t.prev_close = price(20);
    } else if (quote) {
      t.volume = static_cast<double>(read_be<std::uint32_t>(p + 16));
      t.open = price(28);
      t.high = price(32);
      t.low = price(36);
      t.prev_close = price(40);
      if (len >= 184) {
        t.oi = static_cast<double>(read_be<std::uint32_t>(p + 48));
        // The depth's first level; 0 is an empty side, carried as such.
        t.bid = std::max(0.0, price(68));
        t.ask = std::max(0.0, price(128));
      }
    }
    ++ticks;
    on_tick(t);
  }
  return ticks;
}

std::vector<Tick> parse_kite_frame(std::string_view message, const KiteExchangeMap& exchanges, double received_at) {
  std::vector<Tick> out;
  parse_kite_frame(message, exchanges, received_at, [&out](const Tick& t) { out.push_back(t); });
  return out;
}

}  // namespace velmora::marketdata
