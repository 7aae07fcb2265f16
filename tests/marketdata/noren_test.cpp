#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/ws_fake.h"
#include "marketdata/feed_service.h"
#include "marketdata/noren_connector.h"
#include "stream_test_util.h"

using namespace velmora::marketdata;
using velmora::fakes::WsFake;
using velmora::marketdata::test::Recorder;
using velmora::marketdata::test::wait_until;

TEST(NorenFrames, TouchlineFields) {
  auto t = parse_noren_tick(
      R"({"t":"tk","e":"NFO","tk":"43210","lp":"101.55","bp1":"101.5","sp1":"101.6","oi":"1200","v":"45",)"
      R"("c":"99.0","o":"100","h":"102","l":"98.5"})",
      5.0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->key(), (FeedKey{"NFO", "43210"}));
  EXPECT_DOUBLE_EQ(t->ltp, 101.55);
  EXPECT_EQ(t->bid, 101.5);
  EXPECT_EQ(t->ask, 101.6);
  EXPECT_EQ(t->oi, 1200);
  EXPECT_EQ(t->volume, 45);
  EXPECT_EQ(t->prev_close, 99.0);
  EXPECT_EQ(t->open, 100);
  EXPECT_EQ(t->high, 102);
  EXPECT_EQ(t->low, 98.5);
  EXPECT_EQ(t->ts, 5.0);

  // An update with an empty or malformed price still yields a tick; its price is 0 and the merge
  // keeps the last one.
  t = parse_noren_tick(R"({"t":"tf","e":"NFO","tk":"43210","lp":"","bp1":"abc","v":"46"})", 6.0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ltp, 0.0);
  EXPECT_FALSE(t->bid);
  EXPECT_EQ(t->volume, 46);
  EXPECT_FALSE(t->oi);

  for (const char* bad : {R"({"t":"tf","tk":"1","lp":"2"})", R"({"t":"tf","e":"NSE","lp":"2"})", "not json", "[1]"})
    EXPECT_FALSE(parse_noren_tick(bad, 1.0)) << bad;
}

// A connection reuses one decoder and one tick: nothing of a frame may leak into the next.
TEST(NorenFrames, ReusedDecoderCarriesNothingOver) {
  NorenDecoder d;
  Tick t;
  ASSERT_EQ(d.decode(R"({"t":"tk","e":"NFO","tk":"43210","lp":"101.5","bp1":"101","oi":"9","c":"99"})", 1.0, t),
            NorenDecoder::Result::tick);
  ASSERT_EQ(d.decode(R"({"t":"tf","e":"NSE","tk":26000,"v":12,"lp":24500.5,"tk":"26009"})", 2.0, t),
            NorenDecoder::Result::tick);
  EXPECT_EQ(t.key(), (FeedKey{"NSE", "26009"}));  // a repeated name keeps its last value
  EXPECT_EQ(t.ltp, 24500.5);
  EXPECT_EQ(t.volume, 12);
  EXPECT_FALSE(t.bid);
  EXPECT_FALSE(t.oi);
  EXPECT_FALSE(t.prev_close);
  EXPECT_EQ(t.ts, 2.0);

  struct Case {
    const char* frame;
    NorenDecoder::Result result;
    const char* type;
    const char* status;
  };
  for (const Case& c : {Case{R"({"t":"ck","s":"OK"})", NorenDecoder::Result::other, "ck", "OK"},
                        Case{R"({"t":"tk","tk":"1"})", NorenDecoder::Result::other, "tk", ""},
                        Case{R"({"t":"tk","e":"","tk":"1"})", NorenDecoder::Result::other, "tk", ""},
                        Case{R"({"t":7,"s":["OK"]})", NorenDecoder::Result::other, "", ""},
                        Case{"[1,2]", NorenDecoder::Result::other, "", ""},
                        Case{R"({"t":"tk","e":"NFO")", NorenDecoder::Result::malformed, "", ""},
                        Case{"", NorenDecoder::Result::malformed, "", ""}}) {
    EXPECT_EQ(d.decode(c.frame, 3.0, t), c.result) << c.frame;
    EXPECT_EQ(d.type(), c.type) << c.frame;
    EXPECT_EQ(d.status(), c.status) << c.frame;
  }
}

TEST(NorenConnector, MessagesAndToken) {
  AliceBlueConnector a({{"ID", "AB123"}, {"susertoken", "sess"}}, "ws://127.0.0.1:1", "http://127.0.0.1:1");
  EXPECT_EQ(a.url, "ws://127.0.0.1:1/NorenWS/");
  EXPECT_EQ(a.ping_interval, 3.0);
  EXPECT_EQ(a.ping_payload, R"({"t":"h"})");
  // sha256(sha256("sess")), both as lower-case hex
  EXPECT_EQ(a.socket_token(), "00a4b38faab89f3440ceeacaa3184f3a9f0e35fc0a998c36dd375f0480500bb9");
  const auto c = nlohmann::json::parse(a.connect_message());
  EXPECT_EQ(c["t"], "c");
  EXPECT_EQ(c["uid"], "AB123_API");
  EXPECT_EQ(c["actid"], "AB123__API");
  EXPECT_EQ(c["susertoken"], a.socket_token());
  EXPECT_EQ(c["source"], "API");

  FinvasiaConnector f({{"Id", "FA1"}, {"OAuthToken", "oauth"}}, "ws://127.0.0.1:1");
  EXPECT_EQ(f.url, "ws://127.0.0.1:1/NorenWSAPI/");
  EXPECT_EQ(nlohmann::json::parse(f.connect_message()),
            nlohmann::json::parse(R"({"t":"a","uid":"FA1","actid":"FA1","accesstoken":"oauth","source":"API"})"));
  FinvasiaConnector g({{"ID", "FA2"}, {"actid", "ACC"}}, "ws://127.0.0.1:1");
  EXPECT_EQ(nlohmann::json::parse(g.connect_message())["actid"], "ACC");
  EXPECT_EQ(nlohmann::json::parse(g.connect_message())["uid"], "FA2");
  EXPECT_EQ(nlohmann::json::parse(g.connect_message())["accesstoken"], "");
  EXPECT_EQ(g.create_ws_session(), 0);

  EXPECT_EQ(AliceBlueConnector::subscription(true, {{"NFO", "1"}, {"NSE", "26000"}, {"MCX", "3"}}),
            R"({"k":"NFO|1#NSE|26000#MCX|3","t":"t"})");
  EXPECT_EQ(AliceBlueConnector::subscription(false, {{"NFO", "1"}}), R"({"k":"NFO|1","t":"u"})");
  EXPECT_EQ(AliceBlueConnector::subscription(true, {}), "");
}

namespace {

WsFake::Answer ack(const std::string& type, const std::string& status, const std::string& frame) {
  const auto j = nlohmann::json::parse(frame, nullptr, false);
  if (j.is_object() && (j.value("t", "") == "c" || j.value("t", "") == "a"))
    return {{{R"({"t":")" + type + R"(","s":")" + status + R"("})", false}}, false};
  return {};
}

}  // namespace

TEST(NorenConnector, AcknowledgedStreamIntoTheFeed) {
  WsFake fake;
  fake.set_reply([](const std::string& f, bool, const std::string&) { return ack("ck", "OK", f); });
  AliceBlueConnector c({{"ID", "AB1"}, {"susertoken", "s"}}, fake.url(""), "http://127.0.0.1:1");
  FeedService feed("AliceBlue");
  std::shared_ptr<FeedConnector> keep(&c, [](FeedConnector*) {});
  feed.attach(keep);
  feed.subscribe({{"NFO", "111"}, {"NFO", "222"}, {"NSE", "26000"}});
  feed.start();
  ASSERT_TRUE(wait_until([&] { return fake.texts().size() >= 2; }));
  EXPECT_EQ(fake.last_target(), "/NorenWS/");
  EXPECT_EQ(nlohmann::json::parse(fake.texts()[0])["t"], "c");
  const auto sub = nlohmann::json::parse(fake.texts()[1]);
  EXPECT_EQ(sub["t"], "t");
  const std::string k = sub["k"];
  EXPECT_EQ(std::count(k.begin(), k.end(), '#'), 2);
  EXPECT_TRUE(feed.connected());
  fake.send_text(R"({"t":"tk","e":"NFO","tk":"111","lp":"12.5","bp1":"12.45"})");
  fake.send_text(R"({"t":"tf","e":"NFO","tk":"111","lp":"","sp1":"12.6"})");
  fake.send_text("garbage");
  ASSERT_TRUE(wait_until([&] { return feed.snapshot("NFO", "111") && feed.snapshot("NFO", "111")->ask; }));
  EXPECT_EQ(feed.ltp("NFO", "111", std::nullopt), 12.5);
  EXPECT_TRUE(wait_until([&] { return !fake.ping_payloads().empty(); }, 5.0));
  EXPECT_EQ(fake.ping_payloads()[0], R"({"t":"h"})");
  feed.attach(nullptr);
  c.stop_and_join();
}

TEST(NorenConnector, RejectedAcknowledgementSendsNoSubscription) {
  WsFake fake;
  fake.set_reply([](const std::string& f, bool, const std::string&) { return ack("ak", "NOT_OK", f); });
  FinvasiaConnector c({{"Id", "F1"}, {"OAuthToken", "secret-token"}}, fake.url(""));
  FeedService feed("Finvasia");
  std::shared_ptr<FeedConnector> keep(&c, [](FeedConnector*) {});
  feed.attach(keep);
  feed.subscribe({{"NFO", "111"}});
  feed.start();
  ASSERT_TRUE(wait_until([&] { return feed.detail().rfind("auth rejected: ", 0) == 0; }));
  EXPECT_EQ(feed.detail(), R"(auth rejected: {"t":"ak","s":"NOT_OK"})");
  EXPECT_FALSE(feed.connected());
  EXPECT_EQ(fake.last_target(), "/NorenWSAPI/");
  ASSERT_EQ(fake.texts().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(fake.texts()[0])["accesstoken"], "secret-token");
  feed.attach(nullptr);
  c.stop_and_join();
}
