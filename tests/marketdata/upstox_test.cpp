#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.h"
#include "fakes/ws_fake.h"
#include "marketdata/feed_service.h"
#include "marketdata/upstox_connector.h"
#include "stream_test_util.h"
#include "upstox_feed.pb.h"

using namespace velmora::marketdata;
using velmora::fakes::FakeHttpServer;
using velmora::fakes::FakeReply;
using velmora::fakes::FakeRequest;
using velmora::fakes::WsFake;
using velmora::marketdata::test::Recorder;
using velmora::marketdata::test::wait_until;

namespace {

std::string feed_response() {
  velmora::upstox::FeedResponse r;
  auto& feeds = *r.mutable_feeds();
  {
    auto* m = feeds["NSE_FO|43210"].mutable_fullfeed()->mutable_marketff();
    m->mutable_ltpc()->set_ltp(101.5);
    m->mutable_ltpc()->set_cp(99.0);
    auto* q = m->mutable_marketlevel()->add_bidaskquote();
    q->set_bidp(101.4);
    q->set_askp(101.6);
    auto* bar = m->mutable_marketohlc()->add_ohlc();
    bar->set_interval("I1");
    bar->set_open(1);
    bar = m->mutable_marketohlc()->add_ohlc();
    bar->set_interval("1d");
    bar->set_open(100);
    bar->set_high(105);
    bar->set_low(95);
    m->set_oi(5000);
    m->set_vtt(123);
  }
  {
    auto* ix = feeds["NSE_INDEX|Nifty 50"].mutable_fullfeed()->mutable_indexff();
    ix->mutable_ltpc()->set_ltp(24500.5);
    auto* bar = ix->mutable_marketohlc()->add_ohlc();
    bar->set_interval("1d");
    bar->set_open(24400);
    bar->set_high(24600);
    bar->set_low(24300);
  }
  feeds["NCD_FO|1"].mutable_ltpc()->set_ltp(5);
  feeds["MCX_FO|77"].mutable_ltpc()->set_ltp(6100);
  feeds["MCX_FO|77"].mutable_ltpc()->set_cp(6000);
  {
    auto* g = feeds["BSE_FO|88"].mutable_firstlevelwithgreeks();
    g->mutable_ltpc()->set_ltp(12);
    g->set_oi(40);
    g->set_vtt(7);
  }
  return r.SerializeAsString();
}

}  // namespace

TEST(Upstox, DecoderReadsEachFeedKind) {
  UpstoxConnector::Decoder d;
  std::map<std::string, Tick> got;
  ASSERT_TRUE(d.decode(feed_response(), 4.0, [&](const Tick& t) { got[t.token] = t; }));
  ASSERT_EQ(got.size(), 4u);  // NCD_FO is not read
  const Tick& o = got.at("NSE_FO|43210");
  EXPECT_EQ(o.exchange, "NFO");
  EXPECT_EQ(o.ltp, 101.5);
  EXPECT_EQ(o.prev_close, 99.0);
  EXPECT_EQ(o.bid, 101.4);
  EXPECT_EQ(o.ask, 101.6);
  EXPECT_EQ(o.open, 100);
  EXPECT_EQ(o.high, 105);
  EXPECT_EQ(o.low, 95);
  EXPECT_EQ(o.oi, 5000);
  EXPECT_EQ(o.volume, 123);
  const Tick& ix = got.at("NSE_INDEX|Nifty 50");
  EXPECT_EQ(ix.exchange, "NSE");
  EXPECT_EQ(ix.open, 24400);
  EXPECT_FALSE(ix.oi);
  EXPECT_EQ(got.at("MCX_FO|77").prev_close, 6000);
  EXPECT_FALSE(got.at("MCX_FO|77").open);
  EXPECT_EQ(got.at("BSE_FO|88").exchange, "BFO");
  EXPECT_EQ(got.at("BSE_FO|88").oi, 40);
  EXPECT_EQ(got.at("BSE_FO|88").ts, 4.0);

  // A message larger than the decoder's first arena block, then small ones again: its block grows
  // and nothing of the large message is seen later.
  velmora::upstox::FeedResponse large;
  for (int i = 0; i < 3000; ++i)
    (*large.mutable_feeds())["NSE_FO|" + std::to_string(60000 + i)].mutable_ltpc()->set_ltp(1.0 + i);
  for (int round = 0; round < 2; ++round) {
    std::map<std::string, double> seen;
    ASSERT_TRUE(d.decode(large.SerializeAsString(), 5.0, [&](const Tick& t) { seen[t.token] = t.ltp; }));
    ASSERT_EQ(seen.size(), 3000u);
    EXPECT_EQ(seen.at("NSE_FO|62999"), 3000.0);
    got.clear();
    ASSERT_TRUE(d.decode(feed_response(), 6.0, [&](const Tick& t) { got[t.token] = t; }));
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(got.at("NSE_FO|43210").ltp, 101.5);
  }

  EXPECT_FALSE(d.decode("\xff\xff\xff", 1.0, [](const Tick&) { ADD_FAILURE(); }));
  const std::string whole = feed_response();
  for (std::size_t cut = 0; cut < whole.size(); cut += 3) d.decode(whole.substr(0, cut), 1.0, [](const Tick&) {});

  const auto frames = UpstoxConnector::subscription_frames(true, {{"NFO", "NSE_FO|1"}, {"NSE", "NSE_INDEX|Nifty 50"}});
  ASSERT_EQ(frames.size(), 1u);
  const auto j = nlohmann::json::parse(frames[0]);
  EXPECT_EQ(j["method"], "sub");
  EXPECT_EQ(j["guid"].get<std::string>().size(), 32u);
  EXPECT_EQ(j["data"], nlohmann::json::parse(R"({"mode":"full","instrumentKeys":["NSE_FO|1","NSE_INDEX|Nifty 50"]})"));
  EXPECT_NE(nlohmann::json::parse(UpstoxConnector::subscription_frames(false, {{"NFO", "x"}})[0])["guid"], j["guid"]);
}

TEST(Upstox, AuthorisedAddressIsCheckedThenStreams) {
  WsFake ws(true);
  std::mutex mu;
  std::string redirect;
  FakeHttpServer api([&](const FakeRequest& r) {
    std::lock_guard lock(mu);
    if (r.path() != "/v3/feed/market-data-feed/authorize" || r.header("authorization") != "Bearer up")
      return FakeReply{401, R"({"status":"error","errors":[{"message":"no"}]})", "application/json", {}};
    return FakeReply{200,
                     nlohmann::json{{"status", "success"}, {"data", {{"authorized_redirect_uri", redirect}}}}.dump(),
                     "application/json",
                     {}};
  });
  auto hosts = velmora::brokers::web::default_web_hosts();
  hosts.upstox_api = api.origin();
  const SessionHeaders creds{{"Authorization", "Bearer up"}};

  struct Case {
    const char* address;
    bool allow_plain;
    bool passes;
  };
  for (const Case& k :
       {Case{"wss://evil.example/feed?code=1", false, false}, Case{"https://127.0.0.1:1/feed", true, false},
        Case{"", true, false}, Case{"wss://127.0.0.1.evil/x", false, false},
        Case{"ws://127.0.0.1:1/feed", false, false}, Case{"ws://127.0.0.1:1/feed", true, true},
        Case{"ws://evil.example/feed", true, false}, Case{"wss://127.0.0.1:1/feed", false, true}}) {
    {
      std::lock_guard lock(mu);
      redirect = k.address;
    }
    UpstoxConnector c(creds, "127.0.0.1", hosts, {}, k.allow_plain);
    if (k.passes) {
      EXPECT_EQ(c.connection_url(), k.address);
      continue;
    }
    EXPECT_THROW(
        {
          try {
            c.connection_url();
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Upstox returned an unexpected market-data server.");
            throw;
          }
        },
        std::runtime_error)
        << k.address << " " << k.allow_plain;
  }

  {
    std::lock_guard lock(mu);
    redirect = ws.url("/v3/feed?code=abc");
  }
  UpstoxConnector c(creds, "127.0.0.1", hosts);
  c.extra_ca_file = ws.ca_file();
  FeedService feed("Upstox");
  std::shared_ptr<FeedConnector> keep(&c, [](FeedConnector*) {});
  feed.attach(keep);
  feed.subscribe({{"NFO", "NSE_FO|43210"}, {"NSE", "NSE_INDEX|Nifty 50"}});
  feed.start();
  ASSERT_TRUE(wait_until([&] { return !ws.binaries().empty(); }));
  EXPECT_EQ(ws.last_target(), "/v3/feed?code=abc");
  EXPECT_EQ(feed.detail(), "streaming prices");
  EXPECT_NE(ws.binaries()[0].find(R"("method":"sub")"), std::string::npos);
  ws.send_binary(feed_response());
  ws.send_binary("not protobuf \xff\xff");
  ASSERT_TRUE(wait_until([&] { return feed.ltp("NSE", "NSE_INDEX|Nifty 50", std::nullopt).has_value(); }));
  EXPECT_EQ(feed.ltp("NFO", "NSE_FO|43210", std::nullopt), 101.5);
  EXPECT_FALSE(feed.snapshot("MCX", "MCX_FO|77"));  // never subscribed
  feed.attach(nullptr);
  c.stop_and_join();
}
