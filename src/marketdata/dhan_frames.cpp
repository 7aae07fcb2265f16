/*
 * Decodes binary feed messages into ticks and maps exchanges to feed segments and back. A message
 * may hold several packets end to end; the parser reads each header, finds the packet's size from
 * its code, and fills one reused Tick from fixed offsets. Disconnect packets go to their own
 * callback and produce no tick.
 */
#include "marketdata/dhan_frames.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace velmora::marketdata {

static_assert(std::endian::native == std::endian::little, "the decoder reads packets in host order");

namespace {

constexpr std::size_t HEADER = 8;
// Sizes count the whole packet, header included, since the parser advances by them from the
// packet's first byte.
constexpr std::size_t TICKER_SIZE = 16, QUOTE_SIZE = 50, PREV_CLOSE_SIZE = 16, FULL_SIZE = 162, DISCONNECT_SIZE = 10;

template <typename T>
T read(const char* p) {
  // Copied with memcpy because packet fields can be unaligned, such as the 16-bit length at offset
  // 1.
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Hides the error of widening a float: 101.35 arrives as about 101.3499985, scales to 10134.99985,
// rounds to 10135 and gives 101.35.
double round2(double v) { return std::round(v * 100.0) / 100.0; }
double f32(const char* p) { return static_cast<double>(read<float>(p)); }

std::size_t size_of(std::uint8_t code) {
  switch (code) {
    case 2:
      return TICKER_SIZE;
    case 4:
      return QUOTE_SIZE;
    case 6:
      return PREV_CLOSE_SIZE;
    case 8:
      return FULL_SIZE;
    case 50:
      return DISCONNECT_SIZE;
    default:
      // Zero marks an unknown code, which the parser tests for before reading a body.
      return 0;
  }
}

}  // namespace

std::string_view dhan_disconnect_reason(int code) {
  switch (code) {
    case 805:
      return "too many connections";
    case 806:
      return "Data API subscription required";
    case 807:
      return "token expired";
    case 808:
      return "invalid client id";
    case 809:
      return "authentication failed";
    default:
      return "unknown";
  }
}

// The index test must come before the equity lines, or an index id on NSE or BSE would be returned
// as an equity. An unlisted exchange falls back to NSE_FNO.
std::string_view dhan_segment_of(std::string_view exchange, std::string_view token) {
  if (exchange == "NSE" || exchange == "BSE")
    for (auto id : DHAN_INDEX_IDS)
      if (id == token) return "IDX_I";
  if (exchange == "NFO") return "NSE_FNO";
  if (exchange == "BFO") return "BSE_FNO";
  if (exchange == "MCX") return "MCX_COMM";
  if (exchange == "NSE") return "NSE_EQ";
  if (exchange == "BSE") return "BSE_EQ";
  return "NSE_FNO";
}

std::string_view dhan_exchange_of(int segment_code, std::string_view security_id) {
  switch (segment_code) {
    case 0:
      // Segment 0 carries indices of both exchanges, so only the id can tell them apart.
      return security_id == "51" || security_id == "69" ? "BSE" : "NSE";
    case 1:
      return "NSE";
    case 2:
      return "NFO";
    case 4:
      return "BSE";
    case 5:
      return "MCX";
    case 8:
      return "BFO";
    default:
      return "NFO";
  }
}

// Returns the number of ticks delivered, not packets read. on_tick must be callable, while
// on_disconnect may be empty. The Tick passed is overwritten by the next packet, so a receiver
// that keeps it must copy it.
std::size_t parse_dhan_frames(std::string_view message, double received_at,
                              const std::function<void(const Tick&)>& on_tick,
                              const std::function<void(int)>& on_disconnect) {
  const char* base = message.data();
  const std::size_t n = message.size();
  std::size_t pos = 0, ticks = 0;
  Tick t;
  char id_buf[16];
  // pos never passes n, so this unsigned subtraction cannot wrap.
  while (n - pos >= HEADER) {
    const char* p = base + pos;
    const auto code = read<std::uint8_t>(p);
    const auto length = read<std::uint16_t>(p + 1);
    const auto segment = read<std::uint8_t>(p + 3);
    const auto security_id = read<std::uint32_t>(p + 4);
    const std::size_t size = size_of(code);
    if (size == 0 || n - pos < size) {
      // Unknown or cut short: trust the header's length only when it fits.
      if (length > 0 && length <= n - pos) {
        // With 100 bytes left, a code 8 packet lacks its 162: a header length of 100 skips it,
        // while 162 ends the parse. Requiring a length above zero keeps the loop moving.
        pos += length;
        continue;
      }
      break;
    }
    pos += size;
    if (code == 50) {
      if (on_disconnect) on_disconnect(read<std::uint16_t>(p + 8));
      continue;
    }
    // A 32-bit id has at most 10 digits, so the 16-byte buffer always suffices and ec needs no
    // check.
    const auto [end, ec] = std::to_chars(id_buf, id_buf + sizeof id_buf, security_id);
    const std::string_view id(id_buf, static_cast<std::size_t>(end - id_buf));
    t.exchange.assign(dhan_exchange_of(segment, id));
    t.token.assign(id);
    t.ltp = 0.0;
    // Clears what the previous packet left; a field this packet type lacks stays unset, distinct
    // from a real zero. ltp has no unset state, so a code 6 tick carries 0.0 there.
    t.bid = t.ask = t.oi = t.volume = t.prev_close = t.open = t.high = t.low = std::nullopt;
    t.ts = received_at;
    switch (code) {
      case 2:
        t.ltp = round2(f32(p + 8));
        break;
      case 4:
        t.ltp = round2(f32(p + 8));
        t.volume = static_cast<double>(read<std::uint32_t>(p + 22));
        t.open = f32(p + 34);
        t.prev_close = f32(p + 38);
        t.high = f32(p + 42);
        t.low = f32(p + 46);
        break;
      case 6:
        t.prev_close = round2(f32(p + 8));
        t.oi = static_cast<double>(read<std::uint32_t>(p + 12));
        break;
      case 8: {
        t.ltp = round2(f32(p + 8));
        t.volume = static_cast<double>(read<std::uint32_t>(p + 22));
        t.oi = static_cast<double>(read<std::uint32_t>(p + 34));
        t.open = f32(p + 46);
        t.prev_close = f32(p + 50);
        t.high = f32(p + 54);
        t.low = f32(p + 58);
        // The depth's first level; 0 is an empty side, carried as such.
        t.bid = std::max(0.0, round2(f32(p + 74)));
        t.ask = std::max(0.0, round2(f32(p + 78)));
        break;
      }
      default:
        break;
    }
    ++ticks;
    on_tick(t);
  }
  return ticks;
}

std::vector<Tick> parse_dhan_frames(std::string_view message, double received_at) {
  std::vector<Tick> out;
  parse_dhan_frames(message, received_at, [&out](const Tick& t) { out.push_back(t); });
  return out;
}

}  // namespace velmora::marketdata
