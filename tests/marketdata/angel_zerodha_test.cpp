/*
 * Checks two broker price feeds by parsing hand-built binary frames, then by running the
 * connectors against a fake WebSocket server. The builders write integers at fixed byte offsets,
 * and the tests compare the parsed ticks with known values, so a raw 12345 in paise must come back
 * as 123.45. A field the frame doesn't carry must stay unset, while an empty side of the book must
 * read 0.0. The streaming tests attach a connector to a feed, subscribe, start and wait for a
 * price, then detach and stop it before the locals are destroyed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/ws_fake.h"
#include "marketdata/angel_connector.h"
#include "marketdata/angel_frames.h"
#include "marketdata/feed_service.h"
#include "marketdata/kite_frames.h"
#include "marketdata/zerodha_connector.h"
#include "stream_test_util.h"

using namespace velmora::marketdata;
using velmora::fakes::WsFake;
using velmora::marketdata::test::Bytes;
using velmora::marketdata::test::Recorder;
using velmora::marketdata::test::wait_until;

namespace {

// An Angel One frame of `size` bytes: mode, exchange type, token, and prices in paise.
std::string angel(std::size_t size, std::uint8_t mode, std::uint8_t type, const std::string& token,
                  std::int64_t ltp_paise, std::int16_t bid_flag = 1, std::int64_t bid = 0, std::int16_t ask_flag = 0,
                  std::int64_t ask = 0) {
  Bytes f(size);
  f.put<std::uint8_t>(0, mode).put<std::uint8_t>(1, type).text(2, token);
  f.put<std::int64_t>(43, ltp_paise);
  // Day values need 123 bytes because the last one starts at 115 and is eight bytes wide. They are
  // volume, open, high, low and previous close, so 12000 at offset 99 is a high of 120.00.
  if (size >= 123)
    f.put<std::int64_t>(67, 5000)
        .put<std::int64_t>(91, 10000)
        .put<std::int64_t>(99, 12000)
        .put<std::int64_t>(107, 9000)
        .put<std::int64_t>(115, 9900);
  // Depth starts at 147 and takes ten 20-byte entries, which ends it at 347. Bids come first, so
  // the best ask sits five entries on, at 147 + 5 * 20 = 247, and each price lies ten bytes after
  // its entry's flag.
  if (size >= 347) {
    f.put<std::int64_t>(131, 777).put<std::int16_t>(147, bid_flag).put<std::int64_t>(157, bid);
    f.put<std::int16_t>(247, ask_flag).put<std::int64_t>(257, ask);
  }
  return f.b;
}

// One Kite packet with its 2-byte length prefix.
std::string kite_packet(std::size_t len, std::uint32_t token, std::int32_t ltp, std::int32_t bid = 0,
                        std::int32_t ask = 0) {
  // The two extra bytes hold the length prefix, which is why later offsets are written as 2 plus
  // the offset within the packet.
  Bytes p(len + 2, true);
  p.put<std::uint16_t>(0, static_cast<std::uint16_t>(len)).put<std::uint32_t>(2, token).put<std::int32_t>(6, ltp);
  if (len == 28 || len == 32)
    p.put<std::int32_t>(2 + 8, 200)
        .put<std::int32_t>(2 + 12, 100)
        .put<std::int32_t>(2 + 16, 150)
        .put<std::int32_t>(2 + 20, 140);
  // Quote packets order the day prices as open, high, low, close from offset 28, whereas index
  // packets above use high, low, open, close from offset 8.
  if (len >= 44)
    p.put<std::uint32_t>(2 + 16, 9999)
        .put<std::int32_t>(2 + 28, 150)
        .put<std::int32_t>(2 + 32, 200)
        .put<std::int32_t>(2 + 36, 100)
        .put<std::int32_t>(2 + 40, 140);
  // Depth begins at 64 with five 12-byte bids and then five asks, 64 + 10 * 12 = 184 in all. A
  // price sits four bytes into its entry, so the best bid is at 68 and the best ask at 68 + 60 =
  // 128.
  if (len >= 184) p.put<std::uint32_t>(2 + 48, 4242).put<std::int32_t>(2 + 68, bid).put<std::int32_t>(2 + 128, ask);
  return p.b;
}

std::string kite_message(std::uint16_t count, const std::vector<std::string>& packets) {
  Bytes head(2, true);
  head.put<std::uint16_t>(0, count);
  std::string m = head.b;
  for (const auto& p : packets) m += p;
  return m;
}

}  // namespace

TEST(AngelFrames, LengthsAndModes) {
  EXPECT_FALSE(parse_angel_frame(angel(50, 3, 2, "1", 100), 1.0));

  auto t = parse_angel_frame(angel(51, 3, 2, "43210", 12345), 2.0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->key(), (FeedKey{"NFO", "43210"}));
  EXPECT_DOUBLE_EQ(t->ltp, 123.45);
  EXPECT_FALSE(t->volume);
  EXPECT_EQ(t->ts, 2.0);

  t = parse_angel_frame(angel(130, 2, 1, "26000", 2450000), 0);  // mode 2: day prices, no depth
  ASSERT_TRUE(t);
  EXPECT_EQ(t->volume, 5000);
  EXPECT_EQ(t->open, 100.0);
  EXPECT_EQ(t->high, 120.0);
  EXPECT_EQ(t->low, 90.0);
  EXPECT_EQ(t->prev_close, 99.0);
  EXPECT_FALSE(t->bid);
  EXPECT_FALSE(t->oi);

  t = parse_angel_frame(angel(200, 1, 1, "26000", 2450000), 0);  // mode 1: price only
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->volume);

  t = parse_angel_frame(angel(379, 3, 4, "873456", 5050, 1, 5000, 0, 5100), 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->exchange, "BFO");
  EXPECT_EQ(t->oi, 777);
  EXPECT_EQ(t->bid, 50.0);
  EXPECT_EQ(t->ask, 51.0);

  // Each row gives the raw best bid and ask and the values expected from them. Flag 1 marks a bid
  // and 0 an ask; the first row swaps them and the second has a zero and a negative price, so
  // those sides read 0.0. The third shows that one paisa, 0.01, still counts as a price.
  struct DepthCase {
    std::int16_t bid_flag;
    std::int64_t bid;
    std::int16_t ask_flag;
    std::int64_t ask;
    double bid_seen, ask_seen;  // 0: the side carried empty
  };
  for (const auto& c : {DepthCase{0, 5000, 1, 5100, 0.0, 0.0}, DepthCase{1, 0, 0, -5, 0.0, 0.0},
                        DepthCase{1, 1, 0, 1, 0.01, 0.01}}) {
    t = parse_angel_frame(angel(347, 3, 2, "9", 5050, c.bid_flag, c.bid, c.ask_flag, c.ask), 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->bid, c.bid_seen);
    EXPECT_EQ(t->ask, c.ask_seen);
  }
  EXPECT_FALSE(parse_angel_frame(angel(346, 3, 2, "9", 5050, 1, 5000), 0)->bid);

  // Currency (exchange type 13) prices carry seven decimals: USDINR at 83.2150.
  t = parse_angel_frame(angel(51, 1, 13, "1", 832'150'000), 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->exchange, "CDS");
  EXPECT_DOUBLE_EQ(t->ltp, 83.215);

  // An exchange type outside the table keeps its number; non-ASCII token bytes are dropped.
  std::string odd = angel(51, 3, 99, "12", 100);
  odd[4] = static_cast<char>(0xC3);
  odd[5] = '7';
  t = parse_angel_frame(odd, 0);
  EXPECT_EQ(t->exchange, "99");
  EXPECT_EQ(t->token, "127");
}

TEST(AngelConnector, HeadersAndGroupedSubscriptions) {
  AngelOneConnector c(
      {{"Authorization", "Bearer jwt.x"}, {"X-PrivateKey", "key"}, {"ID", "A111"}, {"x-feed-token", "ft"}},
      "ws://127.0.0.1:1");
  EXPECT_EQ(c.url, "ws://127.0.0.1:1/smart-stream");
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      c.headers(),
      (H{{"Authorization", "Bearer jwt.x"}, {"x-api-key", "key"}, {"x-client-code", "A111"}, {"x-feed-token", "ft"}}));
  AngelOneConnector d({{"x-api-key", "k2"}, {"x-client-code", "C2"}}, "ws://127.0.0.1:1");
  EXPECT_EQ(d.headers(),
            (H{{"Authorization", "Bearer "}, {"x-api-key", "k2"}, {"x-client-code", "C2"}, {"x-feed-token", ""}}));

  // Keys are grouped by exchange in order of first appearance, so NFO gathers 101 and 102 ahead of
  // NSE. XYZ has no exchange type and is left out. Comparing parsed JSON ignores member order but
  // still checks array order.
  EXPECT_EQ(
      nlohmann::json::parse(
          AngelOneConnector::subscription(true, {{"NFO", "101"}, {"NSE", "26000"}, {"NFO", "102"}, {"XYZ", "1"}})),
      nlohmann::json::parse(R"({"correlationID":"velmora","action":1,"params":{"mode":3,"tokenList":[)"
                            R"({"exchangeType":2,"tokens":["101","102"]},{"exchangeType":1,"tokens":["26000"]}]}})"));
  EXPECT_EQ(nlohmann::json::parse(AngelOneConnector::subscription(false, {{"MCX", "5"}}))["action"], 0);
  EXPECT_EQ(AngelOneConnector::subscription(true, {{"XYZ", "1"}}), "");
  EXPECT_EQ(AngelOneConnector::subscription(true, {}), "");
}

TEST(AngelConnector, StreamsIntoTheFeed) {
  WsFake fake;
  fake.set_greeting({angel(379, 3, 2, "101", 12345, 1, 12340, 0, 12350), "\x01short"});
  AngelOneConnector c({{"Authorization", "jwt"}, {"x-api-key", "k"}, {"ID", "A1"}, {"x-feed-token", "f"}},
                      fake.url(""));
  FeedService feed("AngelOne");
  // The connector lives on the stack, so the shared pointer handed to the feed gets a deleter that
  // does nothing.
  std::shared_ptr<FeedConnector> keep(&c, [](FeedConnector*) {});
  feed.attach(keep);
  feed.subscribe({{"NFO", "101"}});
  feed.start();
  // The greeting can arrive before the subscription is recorded, so both are awaited before the
  // first text is read.
  ASSERT_TRUE(wait_until([&] { return feed.ltp("NFO", "101", std::nullopt).has_value() && !fake.texts().empty(); }));
  EXPECT_EQ(fake.last_target(), "/smart-stream");
  EXPECT_EQ(fake.last_header("Authorization"), "Bearer jwt");
  EXPECT_EQ(fake.last_header("x-feed-token"), "f");
  EXPECT_EQ(feed.detail(), "open");
  EXPECT_EQ(feed.snapshot("NFO", "101")->bid, 123.40);
  EXPECT_NE(fake.texts()[0].find(R"("tokens":["101"])"), std::string::npos);
  // The feed is destroyed before c, so the two are parted and the connector is stopped while both
  // still exist.
  feed.attach(nullptr);
  c.stop_and_join();
}

TEST(KiteFrames, PacketsLengthsAndExchanges) {
  EXPECT_TRUE(parse_kite_frame(std::string(1, '\0'), {}, 0).empty());

  // Count says 3 but two packets follow.
  const KiteExchangeMap map{{0x00ABCD05u, "BFO"}};
  auto ticks = parse_kite_frame(kite_message(3, {kite_packet(8, 0x00ABCD05u, 12345), kite_packet(8, 0x1109u, 2500000)}),
                                map, 7.0);
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[0].exchange, "BFO");
  EXPECT_EQ(ticks[0].token, std::to_string(0x00ABCD05u));
  EXPECT_DOUBLE_EQ(ticks[0].ltp, 123.45);
  EXPECT_EQ(ticks[1].exchange, "INDICES");
  EXPECT_EQ(ticks[0].ts, ticks[1].ts);

  // The broker's documented divisors: NSE currency (segment 3) 10,000,000, BSE currency (segment 6)
  // 10,000, paise elsewhere. USDINR at 83.2150 as each segment sends it:
  struct Case {
    std::uint32_t token;
    std::int32_t raw;
    double ltp;
  };
  for (const Case& c : {Case{0x0103u, 832'150'000, 83.215}, Case{0x0106u, 832'150, 83.215},
                        Case{0x0102u, 12345, 123.45}, Case{0x0107u, 12345, 123.45}}) {
    ticks = parse_kite_frame(kite_message(1, {kite_packet(8, c.token, c.raw)}), {}, 0);
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_DOUBLE_EQ(ticks[0].ltp, c.ltp) << c.token;
  }

  ticks = parse_kite_frame(kite_message(1, {kite_packet(28, 0x0109u, 1500)}), {}, 0);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].high, 2.0);
  EXPECT_EQ(ticks[0].low, 1.0);
  EXPECT_EQ(ticks[0].open, 1.5);
  EXPECT_EQ(ticks[0].prev_close, 1.4);
  EXPECT_FALSE(ticks[0].volume);

  // One message mixes packet lengths, so the parser has to step by each packet's own prefix. A
  // 44-byte packet ends before open interest at 48 and leaves it unset.
  ticks = parse_kite_frame(kite_message(2, {kite_packet(44, 0x0102u, 1500), kite_packet(184, 0x0202u, 1500, 0, 1510)}),
                           {}, 0);
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[0].volume, 9999);
  EXPECT_EQ(ticks[0].open, 1.5);
  EXPECT_EQ(ticks[0].high, 2.0);
  EXPECT_FALSE(ticks[0].oi);
  EXPECT_EQ(ticks[1].oi, 4242);
  EXPECT_EQ(ticks[1].bid, 0.0);  // an empty bid is carried empty, not left out
  EXPECT_EQ(ticks[1].ask, 15.1);

  // Short, odd-length and cut-short packets yield nothing; a truncated message never reads past its end.
  EXPECT_TRUE(parse_kite_frame(kite_message(2, {kite_packet(7, 1, 1), kite_packet(20, 1, 1)}), {}, 0).empty());
  const std::string full = kite_message(1, {kite_packet(184, 0x0102u, 1500, 1, 1)});
  for (std::size_t cut = 0; cut < full.size(); ++cut) parse_kite_frame(full.substr(0, cut), {}, 0);
  // The prefix still says 184 but only 50 bytes of the packet remain, enough for the 44-byte
  // fields though not for depth.
  EXPECT_EQ(parse_kite_frame(full.substr(0, 2 + 2 + 50), {}, 0).size(), 1u);  // read as a quote
}

TEST(ZerodhaConnector, AddressFramesAndRefusal) {
  ZerodhaConnector c({{"API", "kk"}, {"AccessToken", "at"}}, "ws://127.0.0.1:1");
  EXPECT_EQ(c.connection_url(), "ws://127.0.0.1:1?api_key=kk&access_token=at");
  // The Authorization value is split at its first colon, so tok:en stays whole and its own colon
  // is percent-encoded.
  ZerodhaConnector d({{"Authorization", "token key2:tok:en"}}, "ws://h");
  EXPECT_EQ(d.connection_url(), "ws://h?api_key=key2&access_token=tok%3Aen");

  // Building the frames also records each token's exchange, which is how 777 is then known as BFO.
  // Tokens go out as numbers, so ABC is skipped, and the mode frame follows the subscribe frame.
  const auto frames = c.subscription_frames({{"NFO", "12345"}, {"BFO", "777"}, {"NSE", "ABC"}});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], R"({"a":"subscribe","v":[12345,777]})");
  EXPECT_EQ(frames[1], R"({"a":"mode","v":["full",[12345,777]]})");
  EXPECT_EQ(c.exchanges()->at(777), "BFO");
  EXPECT_TRUE(c.subscription_frames({{"NSE", "ABC"}}).empty());
  EXPECT_EQ(ZerodhaConnector::unsubscription_frame({{"NFO", "12345"}, {"NSE", "X1"}}),
            R"({"a":"unsubscribe","v":[12345]})");
  EXPECT_EQ(ZerodhaConnector::unsubscription_frame({{"NSE", "X1"}}), "");

  // A 403 before the socket opened: the no-plan hint and the 5-minute wait.
  WsFake fake;
  fake.set_mode(WsFake::Mode::refuse, 403);
  ZerodhaConnector z({{"API", "k"}, {"AccessToken", "secret-at"}}, fake.url(""));
  Recorder rec;
  rec.attach(z);
  std::mutex mu;
  std::vector<double> waits;
  // The sleeper records the requested waits without waiting, so the five-minute back-off costs no
  // time. Stopping on the second call ends the retries.
  z.set_sleeper([&](double s) {
    std::lock_guard lock(mu);
    waits.push_back(s);
    if (waits.size() >= 2) z.stop();
  });
  z.start();
  ASSERT_TRUE(wait_until([&] { return !z.running() && waits.size() >= 2; }));
  EXPECT_EQ(waits[0], NO_PLAN_BACKOFF_S);
  EXPECT_TRUE(rec.saw_state(false, z.refused_hint()));
  // The access token is part of the connection address, so a state text quoting that address would
  // reveal it.
  for (const auto& s : rec.state_list()) EXPECT_EQ(s.second.find("secret-at"), std::string::npos) << s.second;
  z.stop_and_join();
}

TEST(ZerodhaConnector, StreamsIntoTheFeed) {
  WsFake fake;
  ZerodhaConnector c({{"API", "k"}, {"AccessToken", "t"}}, fake.url(""));
  FeedService feed("Zerodha");
  std::shared_ptr<FeedConnector> keep(&c, [](FeedConnector*) {});
  feed.attach(keep);
  feed.subscribe({{"BFO", "261"}});  // low byte 5 would say BFO anyway; 261 = 0x105
  feed.subscribe({{"NFO", "777"}});  // low byte 9 says INDICES; the map says NFO
  feed.start();
  ASSERT_TRUE(wait_until([&] { return fake.texts().size() >= 2 && fake.open_sessions() == 1; }));
  EXPECT_EQ(fake.last_target(), "/?api_key=k&access_token=t");
  fake.send_text(R"({"type":"error","data":"bad token"})");
  // 777 is 0x309, and its low byte alone would file the tick under INDICES, so the lookup under
  // NFO works only if the subscription's map reached the parser. The error text sent before must
  // not stop the ticks.
  fake.send_binary(kite_message(1, {kite_packet(184, 777, 4550, 4540, 4560)}));
  fake.send_binary(std::string(1, '\0'));
  ASSERT_TRUE(wait_until([&] { return feed.ltp("NFO", "777", std::nullopt).has_value(); }));
  EXPECT_EQ(feed.ltp("NFO", "777", std::nullopt), 45.5);
  EXPECT_EQ(feed.snapshot("NFO", "777")->bid, 45.4);
  feed.attach(nullptr);
  c.stop_and_join();
}
