/*
 * Feeds stored broker frames through the market data decoders, first intact and then damaged. A
 * table row names a decoder, a seed file, the tick count and one tick to look for. The bytes are
 * read once, decoded whole, then at each shorter length, then with one byte inverted at a time.
 * Two of the decoders are static, so they carry their state from call to call through all of these
 * passes.
 */
#include <gtest/gtest.h>
#include "support/test_paths.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "marketdata/angel_frames.h"
#include "marketdata/dhan_frames.h"
#include "marketdata/kite_frames.h"
#include "marketdata/kotak_frames.h"
#include "marketdata/noren_frames.h"
#include "marketdata/upstox_frames.h"

using namespace velmora::marketdata;

namespace {

std::string seed(const std::string& path) {
  // Binary mode keeps the bytes as stored, with no line end translation. A file that can't be
  // opened is a non-fatal failure and reads as an empty string.
  std::ifstream in(std::string(velmora::test::data_dir()) + "/frames/" + path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every decoder over one message, as the fuzz targets drive them.
std::vector<Tick> decode(const std::string& decoder, std::string_view message) {
  std::vector<Tick> out;
  auto keep = [&out](const Tick& t) { out.push_back(t); };
  // The 1.0 is the receive time handed to each decoder; the flipped pass below expects it back in
  // t.ts.
  if (decoder == "dhan") parse_dhan_frames(message, 1.0, keep);
  if (decoder == "angel")
    if (auto t = parse_angel_frame(message, 1.0)) out.push_back(*t);
  if (decoder == "kite") parse_kite_frame(message, {}, 1.0, keep);
  if (decoder == "kotak") parse_kotak_packets(message, KOTAK_DEFAULT_DIVIDERS, 1.0, keep);
  if (decoder == "noren") {
    static NorenDecoder noren;  // reused across frames, as a connection does
    Tick t;
    if (noren.decode(message, 1.0, t) == NorenDecoder::Result::tick) out.push_back(t);
  }
  if (decoder == "upstox") {
    static UpstoxDecoder upstox;
    upstox.decode(message, 1.0, keep);
  }
  return out;
}

}  // namespace

// The fuzzers' seed frames replay here: each decodes to its known ticks, and every cut and every
// flipped byte of it decodes without a fault.
TEST(FrameSeeds, ReplayAndMutate) {
  struct Case {
    const char* decoder;
    const char* file;
    // Exact count for the whole frame and the upper limit for its cuts. The three fields after it
    // describe one of these ticks, not all of them.
    std::size_t ticks;
    const char* exchange;
    const char* token;
    double ltp;
  };
  const Case cases[] = {
      {"dhan", "ticker_and_full.bin", 2, "NFO", "35001", 101.5},
      {"dhan", "quote.bin", 1, "NSE", "2885", 1500.25},
      {"angel", "mode3_full.bin", 1, "NFO", "43210", 123.45},
      {"angel", "mode1_ltp.bin", 1, "NSE", "26000", 24500.0},
      {"kite", "ltp_and_full.bin", 2, "NFO", "258", 123.45},
      {"kite", "index_quote.bin", 1, "INDICES", "265", 24500.0},
      {"kotak", "index_and_level4.bin", 2, "NSE", "26000", 24500.5},
      {"noren", "touchline_full.json", 1, "NFO", "43210", 101.55},
      {"noren", "update_numeric_token.json", 1, "NSE", "26000", 24500.05},
      {"noren", "ack.json", 0, "", "", 0},
      {"upstox", "full_and_index.bin", 2, "NSE", "NSE_INDEX|Nifty 50", 24500.5},
      {"upstox", "greeks_and_ltpc.bin", 2, "BFO", "BSE_FO|88", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.decoder) + "/" + c.file);
    const std::string bytes = seed(std::string(c.decoder) + "/" + c.file);
    const auto ticks = decode(c.decoder, bytes);
    ASSERT_EQ(ticks.size(), c.ticks);
    if (c.ticks > 0) {
      // Some decoders (a protobuf map) give no order: look the expected tick up by its token.
      const auto hit = std::find_if(ticks.begin(), ticks.end(), [&](const Tick& t) { return t.token == c.token; });
      ASSERT_NE(hit, ticks.end());
      EXPECT_EQ(hit->exchange, c.exchange);
      EXPECT_DOUBLE_EQ(hit->ltp, c.ltp);
    }
    // Starts at the empty message and stops one byte short of the whole. A frame of 2 ticks may
    // give 0, 1 or 2 when cut, but not more.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
      EXPECT_LE(decode(c.decoder, bytes.substr(0, cut)).size(), c.ticks);
    std::string flipped = bytes;
    for (std::size_t i = 0; i < flipped.size(); ++i) {
      // Inverts all eight bits, so 0x01 becomes 0xFE; the cast is there because ~ works on int.
      flipped[i] = static_cast<char>(~flipped[i]);
      // A changed byte may alter prices, tokens or the count, so only the time that was passed in
      // can still be checked.
      for (const auto& t : decode(c.decoder, flipped)) EXPECT_EQ(t.ts, 1.0);
      // Put back before the next round, so each decoded message differs from the seed in exactly
      // one byte.
      flipped[i] = bytes[i];
    }
  }
}
