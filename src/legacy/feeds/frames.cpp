/*
 * Decodes three kinds of price message into an integer token and a double price. The two binary
 * decoders check lengths before reading fields at fixed offsets, while TouchlineDecoder parses
 * JSON and tells its caller why a frame gave no tick. Scratch objects and buffers are reused
 * between frames, so a decoder or scratch tick must not be shared by threads without locking.
 */
#include "legacy/feeds/frames.h"

#include "marketdata/angel_frames.h"
#include "marketdata/kite_frames.h"
#include "marketdata/stream_util.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace velmora::legacy::fxp {
namespace {

// Signs, spaces and an empty text are refused, and so is a value past 64 bits:
// 18446744073709551615 is accepted, 18446744073709551616 is not.
std::optional<std::uint64_t> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<IntTick> angel_ltp(std::string_view frame, marketdata::Tick& scratch) {
  if (frame.size() != ANGEL_LTP_PACKET) return std::nullopt;
  if (!marketdata::parse_angel_frame(frame, 0.0, scratch)) return std::nullopt;
  // The live reader stops at the first NUL; the token field must hold nothing but padding after it.
  for (std::size_t i = 2 + scratch.token.size(); i < 27; ++i)
    if (frame[i] != '\0') return std::nullopt;
  auto token = digits(scratch.token);
  if (!token || !std::isfinite(scratch.ltp)) return std::nullopt;
  return IntTick{*token, scratch.ltp};
}

std::size_t kite_ltp(std::string_view message, const std::function<void(const IntTick&)>& on_tick) {
  const std::size_t n = message.size();
  if (n < 2) return 0;  // a heartbeat
  const char* base = message.data();
  const unsigned count = marketdata::read_be<std::uint16_t>(base);
  std::size_t pos = 2, ticks = 0;
  for (unsigned i = 0; i < count; ++i) {
    // pos never exceeds n, so the unsigned n - pos cannot wrap. Adding len to pos before checking
    // it would lose that guarantee.
    if (n - pos < 2) break;
    const std::size_t len = marketdata::read_be<std::uint16_t>(base + pos);
    pos += 2;
    if (len > n - pos) break;  // a packet that does not fit ends the message
    const char* p = base + pos;
    pos += len;
    // pos has already moved past the packet, so skipping keeps the walk aligned. A message with
    // one 8-byte and one 44-byte packet gives one tick.
    if (len != KITE_LTP_PACKET) continue;
    IntTick t;
    t.token = marketdata::read_be<std::uint32_t>(p);
    // The low byte of the token selects the segment and with it the divisor: a raw price of 150025
    // divided by 100 gives 1500.25.
    const double divisor = marketdata::kite_price_divisor(marketdata::kite_segment_exchange(t.token & 0xFF));
    t.ltp = static_cast<double>(marketdata::read_be<std::uint32_t>(p + 4)) / divisor;
    ++ticks;
    on_tick(t);
  }
  return ticks;
}

struct TouchlineDecoder::Impl {
  simdjson::dom::parser parser;
  std::vector<char> buffer;  // the frame and the parser's padding
  std::string_view type;
};

TouchlineDecoder::TouchlineDecoder() : impl_(std::make_unique<Impl>()) {}
TouchlineDecoder::~TouchlineDecoder() = default;

std::string_view TouchlineDecoder::type() const { return impl_->type; }

TouchlineDecoder::Result TouchlineDecoder::decode(std::string_view frame, IntTick& out) {
  using simdjson::dom::element_type;
  Impl& m = *impl_;
  // Cleared first, because the old view points into the parser's storage, which the next parse
  // reuses.
  m.type = {};
  // simdjson may read past the end of the text, so the frame is copied in front of spare bytes.
  // That is why parse gets false, which stops it from making its own padded copy. The buffer only
  // grows.
  if (m.buffer.size() < frame.size() + simdjson::SIMDJSON_PADDING)
    m.buffer.resize(frame.size() + simdjson::SIMDJSON_PADDING);
  std::copy(frame.begin(), frame.end(), m.buffer.begin());
  simdjson::dom::element root;
  if (m.parser.parse(m.buffer.data(), frame.size(), false).get(root) != simdjson::SUCCESS) return Result::malformed;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return Result::malformed;

  std::optional<simdjson::dom::element> t, tk, lp;
  // One pass picks up the three fields in whatever order they come; if a key is repeated, the last
  // one wins.
  for (auto [key, value] : object) {
    if (key == "t")
      t = value;
    else if (key == "tk")
      tk = value;
    else if (key == "lp")
      lp = value;
  }
  if (t && t->type() == element_type::STRING) m.type = std::string_view(*t);
  // A missing or non-text "t" leaves the type empty and also ends here.
  if (m.type != "tk" && m.type != "tf") return Result::other;
  // A "tf" carries only what changed: one without a price is a partial update, not a fault.
  if (m.type == "tf" && !lp) return Result::partial;
  if (!tk || !lp) return Result::bad_touchline;

  // Token and price as numbers, whether sent as JSON numbers or as text.
  std::optional<std::uint64_t> token;
  switch (tk->type()) {
    case element_type::STRING:
      token = digits(std::string_view(*tk));
      break;
    case element_type::UINT64:
      token = uint64_t(*tk);
      break;
    case element_type::INT64:
      // simdjson reports integers that fit in a signed 64-bit value as INT64, so ordinary tokens
      // arrive here and UINT64 is left for larger ones. A negative token stays unset and is
      // rejected below.
      if (int64_t(*tk) >= 0) token = static_cast<std::uint64_t>(int64_t(*tk));
      break;
    default:
      break;
  }
  std::optional<double> price;
  switch (lp->type()) {
    case element_type::STRING:
      price = marketdata::number_of(std::string_view(*lp));
      break;
    case element_type::DOUBLE:
      price = double(*lp);
      break;
    case element_type::INT64:
      price = static_cast<double>(int64_t(*lp));
      break;
    case element_type::UINT64:
      price = static_cast<double>(uint64_t(*lp));
      break;
    default:
      break;
  }
  // out is written only after this check, so a result other than tick leaves the caller's value
  // untouched.
  if (!token || !price || !std::isfinite(*price)) return Result::bad_touchline;
  out.token = *token;
  out.ltp = *price;
  return Result::tick;
}

}  // namespace velmora::legacy::fxp
