#include "marketdata/angel_frames.h"

#include <charconv>

#include "marketdata/stream_util.h"

namespace velmora::marketdata {

namespace {

constexpr int ANGEL_CURRENCY_TYPE = 13;

struct ExchangeType {
  std::string_view name;
  int type;
};
constexpr ExchangeType ANGEL_EXCHANGE_TYPES[] = {
    {"NSE", 1}, {"NFO", 2}, {"BSE", 3}, {"BFO", 4}, {"MCX", 5}, {"NCO", 7}, {"CDS", ANGEL_CURRENCY_TYPE}};

constexpr std::size_t MIN_FRAME = 51, DAY_PRICES_END = 123, DEPTH_END = 347;

// Prices come in paise, currency prices with seven decimals.
double price_at(const char* p, double divisor) { return static_cast<double>(read_le<std::int64_t>(p)) / divisor; }

}  // namespace

int angel_exchange_type(std::string_view exchange) {
  for (const auto& e : ANGEL_EXCHANGE_TYPES)
    if (e.name == exchange) return e.type;
  return 0;
}

std::string_view angel_exchange_name(int type) {
  for (const auto& e : ANGEL_EXCHANGE_TYPES)
    if (e.type == type) return e.name;
  return {};
}

bool parse_angel_frame(std::string_view frame, double received_at, Tick& t) {
  const std::size_t n = frame.size();
  if (n < MIN_FRAME) return false;
  const char* p = frame.data();
  const int mode = static_cast<unsigned char>(p[0]);
  const int type = static_cast<unsigned char>(p[1]);
  const std::string_view name = angel_exchange_name(type);
  if (!name.empty()) {
    t.exchange.assign(name);
  } else {
    char buf[4];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, type);
    t.exchange.assign(buf, end);
  }
  t.token.clear();
  for (std::size_t i = 2; i < 27 && p[i] != '\0'; ++i)
    if (static_cast<unsigned char>(p[i]) < 0x80) t.token += p[i];
  const double divisor = type == ANGEL_CURRENCY_TYPE ? 10'000'000.0 : 100.0;
  auto paise = [divisor](const char* at) { return price_at(at, divisor); };
  t.ltp = paise(p + 43);
  t.bid = t.ask = t.oi = t.volume = t.prev_close = t.open = t.high = t.low = std::nullopt;
  t.ts = received_at;
  if (mode == 1 || n < DAY_PRICES_END) return true;
  t.volume = static_cast<double>(read_le<std::int64_t>(p + 67));
  t.open = paise(p + 91);
  t.high = paise(p + 99);
  t.low = paise(p + 107);
  t.prev_close = paise(p + 115);
  if (mode != ANGEL_MODE || n < DEPTH_END) return true;
  t.oi = static_cast<double>(read_le<std::int64_t>(p + 131));
  // The depth's first level of each side; a side without a priced entry is empty (0), not absent.
  const double bid = read_le<std::int16_t>(p + 147) == 1 ? paise(p + 157) : 0.0;
  const double ask = read_le<std::int16_t>(p + 247) == 0 ? paise(p + 257) : 0.0;
  t.bid = bid > 0 ? bid : 0.0;
  t.ask = ask > 0 ? ask : 0.0;
  return true;
}

std::optional<Tick> parse_angel_frame(std::string_view frame, double received_at) {
  Tick t;
  if (!parse_angel_frame(frame, received_at, t)) return std::nullopt;
  return t;
}

}  // namespace velmora::marketdata
