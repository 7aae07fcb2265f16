/*
 * Checks how Dhan's binary price packets are decoded, how subscription texts are built, and how
 * the connector behaves against a fake WebSocket server. Packet lays out the bytes that ticker and
 * full turn into messages; the frame tests pass these straight to parse_dhan_frames, while the
 * streaming test has the fake send them through DhanConnector into FeedService. The plan recorded
 * in DATA_PLAN under a client id decides whether the connector opens a socket, so it is recorded
 * before the start. That record is shared by the tests, and separate client ids keep them apart.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "brokers/dhan/data_plan.h"
#include "fakes/ws_fake.h"
#include "marketdata/connector_factory.h"
#include "marketdata/dhan_connector.h"
#include "marketdata/dhan_frames.h"

using namespace velmora::marketdata;
using velmora::brokers::dhan::DATA_PLAN;
using velmora::fakes::WsFake;

namespace {

// Little-endian packet builder, as the broker lays its packets out.
struct Packet {
  std::string bytes;
  // Bytes not written later stay zero. A length of 0 means "use size", so a packet whose length
  // field really is zero has to be patched after it is built.
  Packet(std::uint8_t code, std::size_t size, std::uint8_t segment, std::uint32_t id, std::uint16_t length = 0)
      : bytes(size, '\0') {
    bytes[0] = static_cast<char>(code);
    put<std::uint16_t>(1, length ? length : static_cast<std::uint16_t>(size));
    bytes[3] = static_cast<char>(segment);
    put<std::uint32_t>(4, id);
  }
  // The type argument sets how many bytes are written, so integer callers name it: a bare literal
  // would go out as a four-byte int. Nothing checks the offset; at plus the size of T must stay
  // within the packet.
  template <typename T>
  Packet& put(std::size_t at, T v) {
    std::memcpy(bytes.data() + at, &v, sizeof v);
    return *this;
  }
  Packet& f(std::size_t at, float v) { return put<float>(at, v); }
};

std::string ticker(std::uint8_t seg, std::uint32_t id, float ltp) { return Packet(2, 16, seg, id).f(8, ltp).bytes; }

std::string full(std::uint8_t seg, std::uint32_t id, float ltp, float bid, float ask) {
  Packet p(8, 162, seg, id);
  p.f(8, ltp)
      .put<std::uint32_t>(22, 123456)
      .put<std::uint32_t>(34, 7890)
      .f(46, 100.5f)
      .f(50, 99.25f)
      .f(54, 120.0f)
      .f(58, 95.0f);
  p.f(74, bid).f(78, ask);
  return p.bytes;
}

// Polls every 5 ms on the calling thread, so a predicate that reads state shared with the
// connector's thread must do its own locking. The last call after the deadline catches a condition
// that came true during the final sleep.
template <typename Pred>
bool wait_until(Pred pred, double seconds = 5.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace

TEST(DhanFrames, PacketsOfOneMessage) {
  const std::string msg = ticker(2, 35001, 101.234f) + full(2, 35002, 55.555f, 55.5f, 0.0f);
  auto ticks = parse_dhan_frames(msg, 1234.5);
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[0].exchange, "NFO");
  EXPECT_EQ(ticks[0].token, "35001");
  // Prices arrive as 32-bit floats and come out rounded to two decimals: 101.234 gives 101.23, and
  // 55.555 below gives 55.56.
  EXPECT_DOUBLE_EQ(ticks[0].ltp, 101.23);
  EXPECT_FALSE(ticks[0].volume);
  EXPECT_EQ(ticks[0].ts, ticks[1].ts);
  const Tick& f = ticks[1];
  EXPECT_DOUBLE_EQ(f.ltp, 55.56);
  EXPECT_EQ(f.bid, 55.5);
  EXPECT_EQ(f.ask, 0.0);  // 0 is an empty offer side, carried so the old ask goes
  EXPECT_EQ(f.volume, 123456);
  EXPECT_EQ(f.oi, 7890);
  EXPECT_EQ(f.open, 100.5);
  EXPECT_EQ(f.prev_close, 99.25);
  EXPECT_EQ(f.high, 120.0);
  EXPECT_EQ(f.low, 95.0);

  // The quote packet has its own offsets: the previous close sits at 38 here but at 50 in the full
  // packet.
  Packet quote(4, 50, 1, 2885);
  quote.f(8, 2500.456f).put<std::uint32_t>(22, 99).f(34, 2490.0f).f(38, 2480.0f).f(42, 2510.0f).f(46, 2470.0f);
  // This packet carries no traded price, so its tick has an ltp of 0 beside the previous close and
  // open interest. FeedService keeps the price it already holds when such a tick is merged.
  Packet prev(6, 16, 8, 800001);
  prev.f(8, 81234.567f).put<std::uint32_t>(12, 4321);
  ticks = parse_dhan_frames(quote.bytes + prev.bytes, 1.0);
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[0].exchange, "NSE");
  EXPECT_DOUBLE_EQ(ticks[0].ltp, 2500.46);
  EXPECT_EQ(ticks[0].prev_close, 2480.0);
  EXPECT_EQ(ticks[1].exchange, "BFO");
  EXPECT_EQ(ticks[1].ltp, 0.0);
  EXPECT_DOUBLE_EQ(*ticks[1].prev_close, 81234.57);
  EXPECT_EQ(ticks[1].oi, 4321);
}

TEST(DhanFrames, MalformedAndUnknownPackets) {
  struct Case {
    const char* name;
    std::string msg;
    std::vector<std::string> tokens;
  };
  // The header still announces 50 bytes while only 40 are present.
  const std::string quote_cut = Packet(4, 50, 2, 1).bytes.substr(0, 40);
  const std::string unknown = Packet(99, 12, 2, 7).bytes;
  // An unknown packet can only be stepped over by its own length field: 12 leads to the ticker
  // behind it, 0 would never advance, and 500 points past the 28 bytes there are. In the last two
  // cases the walk ends and the good ticker is not reached.
  const std::vector<Case> cases{
      {"quote cut short", quote_cut, {}},
      {"unknown code skipped by its length", unknown + ticker(2, 9, 1.0f), {"9"}},
      {"unknown code with length 0 ends the walk",
       Packet(99, 12, 2, 7, 0).bytes.replace(1, 2, std::string(2, '\0')) + ticker(2, 9, 1.0f),
       {}},
      {"length beyond the message", Packet(99, 12, 2, 7, 500).bytes + ticker(2, 9, 1.0f), {}},
      {"fewer than 8 bytes left", ticker(2, 9, 1.0f) + std::string(7, '\x02'), {"9"}},
      {"index 51 is BSE, 13 is NSE", ticker(0, 51, 1.0f) + ticker(0, 13, 1.0f), {"51", "13"}},
  };
  for (const auto& c : cases) {
    auto ticks = parse_dhan_frames(c.msg, 1.0);
    std::vector<std::string> tokens;
    for (const auto& t : ticks) tokens.push_back(t.token);
    EXPECT_EQ(tokens, c.tokens) << c.name;
  }
  auto idx = parse_dhan_frames(ticker(0, 51, 1.0f) + ticker(0, 13, 1.0f) + ticker(3, 5, 1.0f), 1.0);
  EXPECT_EQ(idx[0].exchange, "BSE");
  EXPECT_EQ(idx[1].exchange, "NSE");
  EXPECT_EQ(idx[2].exchange, "NFO");  // a currency segment

  int reason = 0;
  // A disconnect packet yields no tick, hence the count of 0; its reason is the 16-bit number at
  // offset 8 and goes to the second callback.
  const std::string bye = Packet(50, 10, 0, 0).put<std::uint16_t>(8, 806).bytes;
  EXPECT_EQ(parse_dhan_frames(
                bye, 1.0, [](const Tick&) {}, [&](int code) { reason = code; }),
            0u);
  EXPECT_EQ(reason, 806);
  EXPECT_EQ(dhan_disconnect_reason(806), "Data API subscription required");
  EXPECT_EQ(dhan_disconnect_reason(1), "unknown");

  // Random bytes never read outside the message.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string junk(rng() % 400, '\0');
    // About one byte in eight is forced to 8 or 2, the codes of the full and ticker packets, so
    // the walk enters real decoding far more often than with uniform bytes.
    for (auto& ch : junk) ch = static_cast<char>(rng() % 8 == 0 ? (rng() % 2 ? 8 : 2) : rng());
    parse_dhan_frames(junk, 1.0, [](const Tick& t) { ASSERT_FALSE(t.token.empty()); });
  }
}

TEST(DhanConnector, SubscriptionBatches) {
  auto b = DhanConnector::batches(DHAN_QUOTE, {{"NSE", "13"}, {"BSE", "51"}});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], R"({"InstrumentCount":2,"InstrumentList":[{"ExchangeSegment":"IDX_I","SecurityId":"13"},)"
                  R"({"ExchangeSegment":"IDX_I","SecurityId":"51"}],"RequestCode":17})");
  std::vector<FeedKey> options;
  // 250 keys against a limit of 100 per text give batches of 100, 100 and 50.
  for (int i = 0; i < 250; ++i) options.emplace_back("NFO", std::to_string(40000 + i));
  auto many = DhanConnector::batches(DHAN_FULL, options);
  ASSERT_EQ(many.size(), 3u);
  for (auto [i, n] : std::vector<std::pair<int, int>>{{0, 100}, {1, 100}, {2, 50}})
    EXPECT_NE(many[i].find("\"InstrumentCount\":" + std::to_string(n) + ","), std::string::npos);
  EXPECT_NE(many[0].find(R"("ExchangeSegment":"NSE_FNO")"), std::string::npos);
  struct Seg {
    const char* ex;
    const char* token;
    const char* seg;
  };
  // An index token such as 13 or 25 selects IDX_I only on a cash exchange; under NFO the same 13
  // stays a derivative. An unknown exchange falls back to NSE_FNO.
  for (const Seg& s : {Seg{"NFO", "1", "NSE_FNO"}, Seg{"BFO", "1", "BSE_FNO"}, Seg{"MCX", "1", "MCX_COMM"},
                       Seg{"NSE", "2885", "NSE_EQ"}, Seg{"BSE", "500325", "BSE_EQ"}, Seg{"NSE", "25", "IDX_I"},
                       Seg{"XYZ", "1", "NSE_FNO"}, Seg{"NFO", "13", "NSE_FNO"}})
    EXPECT_EQ(dhan_segment_of(s.ex, s.token), s.seg) << s.ex << " " << s.token;
  EXPECT_THROW(make_connector("Groww-less", {}), std::runtime_error);
  EXPECT_NE(make_connector("Dhan", {{"access-token", "t"}, {"dhanClientId", "c"}}), nullptr);
}

TEST(DhanConnector, StreamsIntoTheFeed) {
  WsFake fake;
  fake.set_greeting({ticker(2, 35001, 101.5f) + full(0, 13, 24500.0f, 24499.5f, 24500.5f)});
  DATA_PLAN.record("1100001", "ACTIVE");
  DhanConnector c({{"AccessToken", "tok.en"}, {"ID", "1100001"}}, fake.url("/"));
  // A short interval lets a ping arrive well within the wait further down.
  c.ping_interval = 0.05;
  FeedService feed("Dhan");
  // The connector lives on the stack, so the shared pointer gets a deleter that does nothing;
  // otherwise the last release would delete a local object.
  std::shared_ptr<FeedConnector> keep(&c, [](FeedConnector*) {});
  feed.attach(keep);
  feed.subscribe({{"NSE", "13"}, {"NFO", "35001"}});
  feed.start();
  // The index is in the second packet of the greeting, so once its price shows, the option's is
  // stored too. Waiting for two texts makes the indexing below valid.
  ASSERT_TRUE(wait_until([&] { return feed.ltp("NSE", "13", std::nullopt).has_value() && fake.texts().size() >= 2; }));
  EXPECT_EQ(fake.last_target(), "/?version=2&token=tok.en&clientId=1100001&authType=2");
  EXPECT_TRUE(feed.connected());
  EXPECT_EQ(feed.detail(), "open");
  EXPECT_EQ(feed.ltp("NFO", "35001", std::nullopt), 101.5);
  EXPECT_EQ(feed.snapshot("NSE", "13")->bid, 24499.5);
  const auto texts = fake.texts();
  EXPECT_NE(texts[0].find(R"("RequestCode":17)"), std::string::npos);
  EXPECT_NE(texts[1].find(R"("RequestCode":21)"), std::string::npos);
  feed.unsubscribe({{"NFO", "35001"}});
  ASSERT_TRUE(wait_until([&] { return fake.texts().size() >= 3 && !fake.ping_payloads().empty(); }));
  EXPECT_NE(fake.texts()[2].find(R"("RequestCode":22)"), std::string::npos);
  EXPECT_EQ(fake.ping_payloads()[0], "");
  // The feed lets go of the connector first, then its thread is joined while the fake server still
  // exists.
  feed.attach(nullptr);
  c.stop_and_join();
}

TEST(DhanConnector, WaitsWithoutASocketWhileThePlanRefuses) {
  WsFake fake;
  struct Case {
    const char* plan;
    bool refuses;
  };
  // Case does not matter, and an empty plan is not a refusal, nor is an id with no record.
  for (const Case& k :
       {Case{"Active", false}, Case{"aCtIvE", false}, Case{"", false}, Case{"Inactive", true}, Case{"EXPIRED", true}}) {
    DATA_PLAN.record("2200002", k.plan);
    EXPECT_EQ(DATA_PLAN.refuses("2200002"), k.refuses) << k.plan;
  }
  EXPECT_FALSE(DATA_PLAN.refuses("never-recorded"));

  DATA_PLAN.record("2200002", "Inactive");
  DhanConnector c({{"access-token", "t"}, {"dhanClientId", "2200002"}}, fake.url("/"));
  std::mutex mu;
  std::string detail;
  // The callback runs on the connector's thread, so the text is guarded by mu. Both locals are
  // destroyed before c, which is why the thread must be joined before the test ends.
  c.set_callbacks({}, [&](bool, const std::string& d) {
    std::lock_guard lock(mu);
    detail = d;
  });
  c.start();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return detail.find("market-data plan") != std::string::npos;
  }));
  EXPECT_EQ(detail,
            "No prices from Dhan: the account has no market-data plan (Dhan's Data API subscription; orders are "
            "unaffected). Buy it, then press Connect again.");
  // Stopping must interrupt the wait for a plan rather than sit it out.
  const auto t0 = std::chrono::steady_clock::now();
  c.stop_and_join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(fake.handshakes(), 0);
}
