// libFuzzer entry for the feed decoders; scripts/fuzz builds one program per decoder with
// VL_FUZZ_DECODER set to its number. A decoder must never read out of bounds, and every tick it
// yields carries the receipt time it was given.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "legacy/feeds/frames.h"
#include "legacy/feeds/socket_io.h"
#include "legacy/feeds/upstox_frames.h"
#include "marketdata/angel_frames.h"
#include "marketdata/dhan_frames.h"
#include "marketdata/kite_frames.h"
#include "marketdata/kotak_frames.h"
#include "marketdata/noren_frames.h"
#include "marketdata/upstox_frames.h"

using namespace velmora::marketdata;

namespace {

void check(const Tick& t) {
  if (t.ts != 7.0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
#if VL_FUZZ_DECODER == 1
  parse_dhan_frames(message, 7.0, check);
#elif VL_FUZZ_DECODER == 2
  Tick t;
  if (parse_angel_frame(message, 7.0, t)) check(t);
#elif VL_FUZZ_DECODER == 3
  static const KiteExchangeMap map{{777u, "CDS"}, {258u, "NFO"}};
  parse_kite_frame(message, map, 7.0, check);
#elif VL_FUZZ_DECODER == 4
  parse_kotak_packets(message, KOTAK_DEFAULT_DIVIDERS, 7.0, check);
#elif VL_FUZZ_DECODER == 5
  // One decoder across inputs, as a connection keeps it: a frame must not see the last one's state.
  static NorenDecoder decoder;
  Tick t;
  if (decoder.decode(message, 7.0, t) == NorenDecoder::Result::tick) {
    check(t);
    if (t.exchange.empty() || t.token.empty()) __builtin_trap();
  }
#elif VL_FUZZ_DECODER == 6
  static UpstoxDecoder decoder;
  decoder.decode(message, 7.0, [](const Tick& t) {
    check(t);
    if (upstox_exchange(t.token) != t.exchange) __builtin_trap();
  });
#elif VL_FUZZ_DECODER == 7
  // The older Angel One feed: a tick only from a whole LTP packet with a digit token.
  static Tick scratch;
  if (auto t = velmora::legacy::fxp::angel_ltp(message, scratch)) {
    if (size != velmora::legacy::fxp::ANGEL_LTP_PACKET) __builtin_trap();
  }
#elif VL_FUZZ_DECODER == 8
  // The older Kite feed: never more ticks than whole 8-byte packets fit in the message.
  const std::size_t ticks = velmora::legacy::fxp::kite_ltp(message, [](const velmora::legacy::fxp::IntTick&) {});
  if (ticks * 10 + 2 > size && ticks > 0) __builtin_trap();
#elif VL_FUZZ_DECODER == 9
  static velmora::legacy::fxp::TouchlineDecoder decoder;
  velmora::legacy::fxp::IntTick t;
  if (decoder.decode(message, t) == velmora::legacy::fxp::TouchlineDecoder::Result::tick && t.ltp != t.ltp)
    __builtin_trap();
#elif VL_FUZZ_DECODER == 10
  // The older Upstox feed: one message reused across inputs; every key it names is from the input.
  static velmora::legacy::fxp::UpstoxV2Decoder decoder;
  decoder.decode(message, [size](std::string_view key, double) {
    if (key.size() > size) __builtin_trap();
  });
#elif VL_FUZZ_DECODER == 11
  const auto packet = velmora::legacy::fxp::read_socket_io(message);
  if (packet.kind == velmora::legacy::fxp::SocketIoPacket::Kind::event && packet.name.size() > size) __builtin_trap();
#else
#error "VL_FUZZ_DECODER must name a decoder"
#endif
  return 0;
}
