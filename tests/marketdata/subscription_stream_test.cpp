#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/ws_fake.h"
#include "marketdata/feed_service.h"
#include "marketdata/firstock_connector.h"
#include "marketdata/kotak_connector.h"
#include "stream_test_util.h"

using namespace velmora::marketdata;
using velmora::fakes::WsFake;
using velmora::marketdata::test::Bytes;
using velmora::marketdata::test::Recorder;
using velmora::marketdata::test::wait_until;

namespace {

std::vector<FeedKey> option_keys(int n) {
  std::vector<FeedKey> keys;
  for (int i = 0; i < n; ++i) keys.emplace_back("NFO", std::to_string(50000 + i));
  return keys;
}

std::string firstock_tick(const std::string& key, int ltp_paise) {
  return R"({")" + key + R"(":{"i_last_traded_price":)" + std::to_string(ltp_paise) +
         R"(,"best_buy":[{"price":"10150"}],"best_sell":[{"price":0}],"i_open_interest":"300",)"
         R"("i_volume_traded_today":12,"i_open_price":10000}})";
}

// A Kotak Neo scrip packet of level 2/4/8, or level 1.
std::string kotak_scrip(std::uint16_t size, std::int8_t exchange_id, std::uint8_t level, std::uint32_t token,
                        std::uint32_t price, std::uint32_t bids = 1, std::uint32_t asks = 1, std::int32_t bid = 0,
                        std::int32_t ask = 0) {
  Bytes p(size);
  p.put<std::uint16_t>(0, size)
      .put<std::uint16_t>(2, 7208)
      .put<std::int8_t>(4, exchange_id)
      .put<std::uint8_t>(5, level);
  p.put<std::uint32_t>(9, token);
  if (level == 1 || size < 144) return size >= 25 ? p.put<std::uint32_t>(21, price).b : p.b;
  p.put<std::uint32_t>(69, price).put<std::int64_t>(29, 123456).put<std::uint32_t>(103, 789);
  p.put<std::uint32_t>(53, 1000).put<std::uint32_t>(57, 990).put<std::uint32_t>(61, 1100).put<std::uint32_t>(65, 900);
  p.put<std::uint32_t>(89, bids).put<std::uint32_t>(93, asks);
  if (size >= 160) p.put<std::int32_t>(152, bid);
  const std::uint64_t at = 144 + 16ull * (level == 4 ? 1 : bids) + 8;
  if (size >= at + 8) p.put<std::int32_t>(at, ask);
  return p.b;
}

std::string kotak_index(std::int8_t exchange_id, std::uint32_t token, const std::string& name, std::int32_t price) {
  Bytes p(87);
  p.put<std::uint16_t>(0, 87).put<std::uint16_t>(2, 7207).put<std::int8_t>(4, exchange_id).put<std::uint32_t>(9, token);
  p.put<std::int32_t>(29, price).put<std::int32_t>(13, 100).put<std::int32_t>(17, 200).put<std::int32_t>(21, 300);
  p.put<std::int32_t>(25, 50).text(66, name);
  return p.b;
}

std::vector<Tick> kotak(const std::string& message, const KotakDividers& d = KOTAK_DEFAULT_DIVIDERS) {
  std::vector<Tick> out;
  parse_kotak_packets(message, d, 1.0, [&](const Tick& t) { out.push_back(t); });
  return out;
}

}  // namespace

TEST(Firstock, FramesMessagesAndRedaction) {
  FirstockConnector c({{"userId", "FS1"}, {"jkey", "j k&y"}, {"Sid", "sid-9"}}, "ws://127.0.0.1:9");
  EXPECT_EQ(c.connection_url(), "ws://127.0.0.1:9/V2/ws?userId=FS1&jKey=j%20k%26y&source=developer-api");
  auto frames = FirstockConnector::subscription_frames(true, option_keys(150));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(frames[0])["action"], "subscribe");
  EXPECT_EQ(nlohmann::json::parse(frames[1])["tokens"].get<std::string>().substr(0, 16), "NFO:50100|NFO:50");
  EXPECT_EQ(FirstockConnector::subscription_frames(false, {{"NSE", "26000"}, {"NFO", "1"}})[0],
            R"({"action":"unsubscribe","tokens":"NSE:26000|NFO:1"})");

  auto ticks = FirstockConnector::parse_message(firstock_tick("NFO:50001", 10175), 3.0);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].key(), (FeedKey{"NFO", "50001"}));
  EXPECT_DOUBLE_EQ(ticks[0].ltp, 101.75);
  EXPECT_EQ(ticks[0].bid, 101.5);
  EXPECT_EQ(ticks[0].ask, 0.0);  // an offer side priced 0 is empty, carried so the old ask goes
  EXPECT_EQ(ticks[0].oi, 300);
  EXPECT_EQ(ticks[0].volume, 12);
  EXPECT_EQ(ticks[0].open, 100.0);
  EXPECT_FALSE(ticks[0].high);
  EXPECT_TRUE(FirstockConnector::parse_message(R"({"status":"x","a":1,"b:c":2})", 0).empty());
  EXPECT_TRUE(FirstockConnector::parse_message("[1,2]", 0).empty());

  EXPECT_EQ(c.error_text("failed wss://socket.firstock.in/V2/ws?jKey=j k&y and sid-9 <x>"),
            "failed [broker feed URL] k&y and [redacted] <x>");
}

TEST(Firstock, AcceptanceGateFilterAndRefusal) {
  WsFake fake;
  fake.set_reply([&](const std::string&, bool, const std::string&) { return WsFake::Answer{}; });
  FirstockConnector c({{"userId", "U"}, {"jkey", "J"}}, fake.url(""));
  FeedService feed("Firstock");
  std::shared_ptr<FeedConnector> keep(&c, [](FeedConnector*) {});
  feed.attach(keep);
  feed.subscribe(option_keys(150));
  feed.start();
  ASSERT_TRUE(wait_until([&] { return fake.open_sessions() == 1; }));
  // Before the broker accepts: ticks are dropped and nothing is subscribed.
  fake.send_text(firstock_tick("NFO:50001", 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fake.texts().empty());
  EXPECT_FALSE(feed.ltp("NFO", "50001", std::nullopt));

  fake.send_text(R"({"status":"success","message":"Authenticated successfully"})");
  ASSERT_TRUE(wait_until([&] { return fake.texts().size() >= 2; }));
  EXPECT_EQ(feed.detail(), "streaming prices");
  EXPECT_EQ(c.sent_keys().size(), 150u);
  fake.send_text(firstock_tick("NFO:99999", 5000));  // never subscribed
  fake.send_text(firstock_tick("NFO:50002", 0));     // no price
  fake.send_text(firstock_tick("NFO:50001", 5000));
  ASSERT_TRUE(wait_until([&] { return feed.ltp("NFO", "50001", std::nullopt).has_value(); }));
  EXPECT_FALSE(feed.snapshot("NFO", "99999"));
  EXPECT_FALSE(feed.ltp("NFO", "50002", std::nullopt));

  feed.unsubscribe({{"NFO", "50001"}});
  ASSERT_TRUE(wait_until([&] { return fake.texts().size() >= 3; }));
  EXPECT_EQ(fake.texts()[2], R"({"action":"unsubscribe","tokens":"NFO:50001"})");

  feed.attach(nullptr);
  c.stop_and_join();

  // The broker answers by the key in the address: a good one is accepted as soon as the socket
  // opens, a bad one is refused and the socket closed; the base then reconnects.
  WsFake::Route good, bad;
  good.greeting = {{R"({"status":"success","message":"Authenticated"})", false}};
  bad.greeting = {{R"({"status":"failed","message":"invalid jKey"})", false}};
  fake.set_route("/V2/ws?jKey=J2", good);
  fake.set_route("/V2/ws?jKey=stale", bad);
  struct Case {
    const char* jkey;
    bool up;
    const char* detail;
  };
  for (const Case& k : {Case{"J2", true, "streaming prices"},
                        Case{"stale", false, "Firstock feed authentication refused. Press Connect again."}}) {
    SCOPED_TRACE(k.jkey);
    FirstockConnector r({{"userId", "U"}, {"jkey", k.jkey}}, fake.url(""));
    Recorder rec;
    rec.attach(r);
    const int seen = fake.handshakes();
    r.start();
    ASSERT_TRUE(wait_until([&] { return rec.saw_state(k.up, k.detail); }));
    EXPECT_EQ(r.ready(), k.up);
    if (!k.up) {
      ASSERT_TRUE(wait_until([&] { return fake.handshakes() >= seen + 2; }));  // closed, then reconnected
    }
    r.stop_and_join();
  }
}

TEST(Kotak, AddressHandshakeAndFrames) {
  struct Case {
    const char* feed;
    const char* expect;  // empty: refused
  };
  for (const Case& k :
       {Case{"https://mlhsm.kotaksecurities.com/apifeed", "wss://mlhsm.kotaksecurities.com/apifeed"},
        Case{"wss://kotaksecurities.com/x", "wss://kotaksecurities.com/x"}, Case{"wss://evilkotaksecurities.com/x", ""},
        Case{"wss://kotaksecurities.com.evil.io/", ""}, Case{"wss://user@evil.io/?kotaksecurities.com", ""},
        Case{"http://a.kotaksecurities.com/", ""}, Case{"ftp://a.kotaksecurities.com/", ""}}) {
    KotakConnector c({{"_feed_url", k.feed}}, "kotaksecurities.com");
    if (*k.expect)
      EXPECT_EQ(c.connection_url(), k.expect) << k.feed;
    else
      EXPECT_THROW(
          {
            try {
              c.connection_url();
            } catch (const std::runtime_error& e) {
              EXPECT_STREQ(e.what(), "Kotak Neo returned an unexpected market-data server.");
              throw;
            }
          },
          std::runtime_error)
          << k.feed;
  }
  KotakConnector d({{"_user_id", "CL1"}, {"Sid", "s1"}}, "kotaksecurities.com");
  EXPECT_EQ(d.connection_url(), "wss://mlhsm.kotaksecurities.com/apifeed");
  EXPECT_EQ(d.handshake(1700000000123),
            R"({"user":"CL1","auth":"s1","format":"native_batch","source":"NEOTRADEAPI","platform":"Web",)"
            R"("version":"1.2.3","sdk_version":2,"sdk_date":"2026-11-05","conn_req_time":1700000000123,)"
            R"("sessionValidation":false})");

  const auto frames = KotakConnector::subscription_frames(true, {{"NSE", "26000"}, {"NFO", "42"}, {"BSE", "1"}});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], R"({"event":"subscribeScrips","inputtoken":"nse_fo|42","ack_symbol":true})");
  EXPECT_EQ(frames[1],
            R"({"event":"subscribeIndices","inputtoken":"nse_cm|Nifty 50,bse_cm|SENSEX","ack_symbol":true})");
  EXPECT_EQ(KotakConnector::subscription_frames(false, {{"NFO", "42"}})[0],
            R"({"event":"unsubscribeScrips","inputtoken":"nse_fo|42","ack_symbol":true})");
}

TEST(Kotak, Packets) {
  auto t = kotak(kotak_index(1, 999, "  nifty 50 ", 2450050) + kotak_index(5, 7, "SENSEX", 8000000) +
                 kotak_index(1, 8, "SENSEX", 1));
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].key(), (FeedKey{"NSE", "26000"}));
  EXPECT_DOUBLE_EQ(t[0].ltp, 24500.5);
  EXPECT_EQ(t[0].open, 1.0);
  EXPECT_EQ(t[0].prev_close, 2.0);
  EXPECT_EQ(t[1].key(), (FeedKey{"BSE", "1"}));
  EXPECT_EQ(t[2].key(), (FeedKey{"NSE", "8"}));  // SENSEX is a BSE name

  t = kotak(kotak_scrip(176, 2, 4, 42, 10150, 0, 0, 10100, 10200));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].key(), (FeedKey{"NFO", "42"}));
  EXPECT_DOUBLE_EQ(t[0].ltp, 101.5);
  EXPECT_EQ(t[0].bid, 101.0);
  EXPECT_EQ(t[0].ask, 102.0);
  EXPECT_EQ(t[0].volume, 123456);
  EXPECT_EQ(t[0].oi, 789);
  EXPECT_EQ(t[0].high, 11.0);

  // Level 2 with 5 bids: the ask sits after them and needs the packet to reach it.
  t = kotak(kotak_scrip(144 + 16 * 6, 2, 2, 43, 100, 5, 1, 90, 110));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].ask, 1.10);
  t = kotak(kotak_scrip(144 + 16 * 5, 2, 2, 43, 100, 5, 1, 90, 110));
  EXPECT_FALSE(t[0].ask);
  t = kotak(kotak_scrip(200, 2, 2, 43, 100, 0xFFFFFFFFu, 0xFFFFFFFFu, 90, 110));  // a count that would wrap
  EXPECT_EQ(t[0].bid, 0.9);
  EXPECT_FALSE(t[0].ask);

  KotakDividers d = KOTAK_DEFAULT_DIVIDERS;
  d[9] = 10000;
  t = kotak(kotak_scrip(54, 9, 1, 77, 12345678), d);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].exchange, "MCX");
  EXPECT_DOUBLE_EQ(t[0].ltp, 1234.5678);
  EXPECT_FALSE(t[0].volume);

  // Skipped: unknown exchange, other code, short level-1; a bad size ends the walk.
  std::string skipped = kotak_scrip(54, 3, 1, 1, 1) + kotak_scrip(53, 1, 1, 1, 1) + kotak_scrip(54, 1, 3, 1, 1);
  Bytes other(20);
  other.put<std::uint16_t>(0, 20).put<std::uint16_t>(2, 7300).put<std::int8_t>(4, 1);
  EXPECT_TRUE(kotak(skipped + other.b).empty());
  EXPECT_EQ(kotak(other.b + kotak_scrip(54, 1, 1, 5, 100)).size(), 1u);
  Bytes runs_past(9);
  runs_past.put<std::uint16_t>(0, 500);
  EXPECT_TRUE(kotak(runs_past.b + kotak_scrip(54, 1, 1, 5, 100)).empty());
  const std::string full = kotak_scrip(176, 2, 4, 42, 10150);
  for (std::size_t cut = 0; cut < full.size(); ++cut) EXPECT_TRUE(kotak(full.substr(0, cut)).empty());
}

TEST(Kotak, HandshakeAnswersIntoTheFeed) {
  WsFake fake;
  std::atomic<int> answer{0};
  fake.set_reply([&](const std::string& f, bool, const std::string&) {
    WsFake::Answer a;
    if (f.find("\"NEOTRADEAPI\"") == std::string::npos) return a;
    switch (answer.load()) {
      case 0:
        a.frames.push_back({R"({"message_code":1117,"exchanges":{"nse_fo":{"divider":1000}}})", false});
        break;
      case 1:
        a.frames.push_back({R"({"message_code":1119,"format":"native_fallback"})", false});
        break;
      default:
        a.frames.push_back({R"({"message_code":1120})", false});
        break;
    }
    return a;
  });
  KotakConnector c({{"_feed_url", fake.url("/apifeed")}, {"_user_id", "CL"}, {"Sid", "S"}}, "127.0.0.1", {}, true);
  FeedService feed("Kotak");
  std::shared_ptr<FeedConnector> keep(&c, [](FeedConnector*) {});
  feed.attach(keep);
  feed.subscribe({{"NFO", "42"}, {"NSE", "26000"}});
  feed.start();
  ASSERT_TRUE(wait_until([&] { return fake.texts().size() >= 3; }));
  EXPECT_EQ(fake.last_target(), "/apifeed");
  EXPECT_EQ(feed.detail(), "streaming prices");
  EXPECT_EQ(c.dividers()[2], 1000);
  fake.send_binary(kotak_scrip(176, 2, 4, 42, 101500, 1, 1, 101000, 0) + kotak_scrip(176, 2, 4, 43, 5000));
  ASSERT_TRUE(wait_until([&] { return feed.ltp("NFO", "42", std::nullopt).has_value(); }));
  EXPECT_DOUBLE_EQ(*feed.ltp("NFO", "42", std::nullopt), 101.5);
  EXPECT_FALSE(feed.snapshot("NFO", "43"));

  feed.attach(nullptr);
  c.stop_and_join();

  // Refusals report their sentence, then close the socket; the base reconnects.
  for (int which : {1, 2}) {
    answer = which;
    KotakConnector r({{"_feed_url", fake.url("/apifeed")}, {"Sid", "S"}}, "127.0.0.1", {}, true);
    Recorder rec;
    rec.attach(r);
    r.start();
    const std::string sentence =
        which == 1 ? "Kotak feed returned an unsupported format (native_fallback, code 1119). Press Connect again."
                   : "Kotak feed authentication refused. Press Connect again.";
    ASSERT_TRUE(wait_until([&] { return rec.saw_state(false, sentence); })) << which;
    const int seen = fake.handshakes();
    ASSERT_TRUE(wait_until([&] { return fake.handshakes() > seen; }));  // closed, then reconnected
    EXPECT_FALSE(r.ready());
    r.stop_and_join();
  }
}
