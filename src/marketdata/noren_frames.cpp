#include "marketdata/noren_frames.h"

#include <simdjson.h>

#include <charconv>
#include <vector>

#include "marketdata/stream_util.h"

namespace velmora::marketdata {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// A field read as a number: a JSON number, or text that is a number; else none.
std::optional<double> number_field(const std::optional<element>& v) {
  if (!v) return std::nullopt;
  switch (v->type()) {
    case element_type::INT64:
      return static_cast<double>(int64_t(*v));
    case element_type::UINT64:
      return static_cast<double>(uint64_t(*v));
    case element_type::DOUBLE:
      return double(*v);
    case element_type::STRING:
      return number_of(std::string_view(*v));
    default:
      return std::nullopt;
  }
}

// A field read as text into `out` (its capacity is kept): text as it is, a number as its shortest
// decimal form; empty for anything else.
void text_field(const std::optional<element>& v, std::string& out) {
  out.clear();
  if (!v) return;
  char buf[32];
  std::to_chars_result r{buf, {}};
  switch (v->type()) {
    case element_type::STRING:
      out.assign(std::string_view(*v));
      return;
    case element_type::INT64:
      r = std::to_chars(buf, buf + sizeof buf, int64_t(*v));
      break;
    case element_type::UINT64:
      r = std::to_chars(buf, buf + sizeof buf, uint64_t(*v));
      break;
    case element_type::DOUBLE:
      r = std::to_chars(buf, buf + sizeof buf, double(*v));
      break;
    default:
      return;
  }
  if (r.ec == std::errc()) out.assign(buf, r.ptr);
}

std::string_view text_view(const std::optional<element>& v) {
  return v && v->type() == element_type::STRING ? std::string_view(*v) : std::string_view();
}

}  // namespace

struct NorenDecoder::Impl {
  simdjson::dom::parser parser;
  std::vector<char> buffer;  // the frame and the parser's padding
  std::string_view type, status;
};

NorenDecoder::NorenDecoder() : impl_(std::make_unique<Impl>()) {}
NorenDecoder::~NorenDecoder() = default;

std::string_view NorenDecoder::type() const { return impl_->type; }
std::string_view NorenDecoder::status() const { return impl_->status; }

NorenDecoder::Result NorenDecoder::decode(std::string_view frame, double received_at, Tick& out) {
  Impl& m = *impl_;
  m.type = m.status = {};
  if (m.buffer.size() < frame.size() + simdjson::SIMDJSON_PADDING)
    m.buffer.resize(frame.size() + simdjson::SIMDJSON_PADDING);
  std::copy(frame.begin(), frame.end(), m.buffer.begin());
  element root;
  if (m.parser.parse(m.buffer.data(), frame.size(), false).get(root) != simdjson::SUCCESS) return Result::malformed;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return Result::other;

  // One pass over the members; a repeated name keeps its last value.
  std::optional<element> t, s, e, tk, lp, bp1, sp1, oi, v, c, o, h, l;
  for (auto [key, value] : object) {
    if (key.size() == 1) {
      switch (key[0]) {
        case 't':
          t = value;
          break;
        case 's':
          s = value;
          break;
        case 'e':
          e = value;
          break;
        case 'v':
          v = value;
          break;
        case 'c':
          c = value;
          break;
        case 'o':
          o = value;
          break;
        case 'h':
          h = value;
          break;
        case 'l':
          l = value;
          break;
        default:
          break;
      }
    } else if (key == "tk") {
      tk = value;
    } else if (key == "lp") {
      lp = value;
    } else if (key == "bp1") {
      bp1 = value;
    } else if (key == "sp1") {
      sp1 = value;
    } else if (key == "oi") {
      oi = value;
    }
  }
  m.type = text_view(t);
  m.status = text_view(s);
  if (m.type != "tk" && m.type != "tf") return Result::other;
  text_field(e, out.exchange);
  text_field(tk, out.token);
  if (out.exchange.empty() || out.token.empty()) return Result::other;
  out.ltp = number_field(lp).value_or(0.0);
  out.bid = number_field(bp1);
  out.ask = number_field(sp1);
  out.oi = number_field(oi);
  out.volume = number_field(v);
  out.prev_close = number_field(c);
  out.open = number_field(o);
  out.high = number_field(h);
  out.low = number_field(l);
  out.ts = received_at;
  return Result::tick;
}

std::optional<Tick> parse_noren_tick(std::string_view frame_json, double received_at) {
  NorenDecoder decoder;
  Tick t;
  if (decoder.decode(frame_json, received_at, t) != NorenDecoder::Result::tick) return std::nullopt;
  return t;
}

}  // namespace velmora::marketdata
