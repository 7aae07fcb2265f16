#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "brokers/connect.h"
#include "brokers/dhan/data_plan.h"
#include "fakes/env_guard.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_platform.h"
#include "fakes/sandbox_broker.h"
#include "legacy/brokerapi/logins.h"
#include "marketdata/angel_connector.h"
#include "marketdata/angel_frames.h"
#include "marketdata/build_master.h"
#include "marketdata/connector_factory.h"
#include "marketdata/contract_master.h"
#include "marketdata/dhan_connector.h"
#include "marketdata/feed_service.h"
#include "marketdata/instrument_download.h"
#include "marketdata/market_data_hub.h"
#include "marketdata/stream_util.h"
#include "marketdata/upstox_connector.h"
#include "marketdata/ws_client.h"
#include "platform_api/desktop.h"

using namespace velmora::marketdata;
namespace fs = std::filesystem;

namespace {

struct SandboxEnv {
  explicit SandboxEnv(const std::string& origin) { ::setenv("VL_BROKER_SANDBOX", origin.c_str(), 1); }
  ~SandboxEnv() { ::unsetenv("VL_BROKER_SANDBOX"); }
};

template <typename Pred>
bool wait_until(Pred pred, double seconds = 10.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(BrokerSandbox, HostsFollowTheOverrideOnlyWhenSet) {
  EXPECT_EQ(MasterHosts{}.dhan, "https://images.dhan.co");
  EXPECT_EQ(DhanConnector::feed_host(), DhanConnector::FEED_HOST);
  SandboxEnv env("http://127.0.0.2:4100/");
  EXPECT_EQ(MasterHosts{}.dhan, "http://127.0.0.2:4100");
  EXPECT_EQ(MasterHosts{}.alice, "http://127.0.0.2:4100");
  EXPECT_EQ(DhanConnector::feed_host(), "ws://127.0.0.2:4100/");
}

// The program's own paths, pointed at the sandbox by the override alone: the Dhan master downloads
// and builds from its file, and the Dhan feed streams prices for what is subscribed.
TEST(BrokerSandbox, DhanMasterAndLiveFeed) {
  velmora::fakes::SandboxBroker sandbox;
  sandbox.start();
  SandboxEnv env(sandbox.origin());

  const fs::path dir = fs::temp_directory_path() / ("vl-sandbox-" + std::to_string(::getpid()));
  DownloadOptions options;
  options.sleep = [](double) {};  // the board-lot file is not served: no waits between its retries
  const Date today = local_today();
  const auto master = build_master("Dhan", dir, true, today, options);
  fs::remove_all(dir);
  ASSERT_TRUE(master);
  const auto underlyings = master->underlyings();
  EXPECT_EQ(std::set<std::string>(underlyings.begin(), underlyings.end()),
            (std::set<std::string>{"BANKNIFTY", "NIFTY"}));
  const auto nifty = master->expiries("NIFTY", today);
  ASSERT_GE(nifty.all_listed.size(), 2u);
  EXPECT_GE(iso_date(nifty.all_listed.front()), iso_date(today));
  EXPECT_EQ(master->future_expiries("NIFTY", today).size(), 1u);
  EXPECT_EQ(master->future_expiries("BANKNIFTY", today).size(), 1u);
  EXPECT_EQ(master->lot_size("NIFTY"), 75);
  const Contract* call = nullptr;
  for (const auto& c : master->contracts())
    if (c.underlying == "NIFTY" && c.option_type == "CE" && c.strike == 24000 && c.expiry == nifty.all_listed.front())
      call = &c;
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->exchange, "NFO");

  velmora::brokers::dhan::DATA_PLAN.record(sandbox.account().client_id, "Active");
  auto connector = make_connector(
      "Dhan", {{"access-token", sandbox.auth().access_token()}, {"dhanClientId", sandbox.account().client_id}});
  FeedService feed("Dhan");
  feed.attach(connector);
  feed.subscribe({{"NSE", "13"}, {"NFO", call->token}});
  feed.start();
  ASSERT_TRUE(wait_until([&] { return feed.ltp("NFO", call->token, std::nullopt).has_value(); })) << feed.detail();
  EXPECT_TRUE(feed.connected());
  const double premium = *feed.ltp("NFO", call->token, std::nullopt);
  EXPECT_GT(premium, 50.0);
  EXPECT_LT(premium, 150.0);
  // The index moves from tick to tick.
  std::set<double> index_prices;
  ASSERT_TRUE(wait_until([&] {
    if (auto p = feed.ltp("NSE", "13", std::nullopt)) index_prices.insert(*p);
    return index_prices.size() >= 3;
  }));
  EXPECT_NEAR(*index_prices.begin(), 24000.0, 1000.0);
  EXPECT_FALSE(feed.ltp("NFO", "50003", std::nullopt).has_value());  // listed but never subscribed
  feed.stop();
  feed.attach(nullptr);
}

// The feed socket routes each upgrade: Dhan's at the root by its query, Angel One's by its path and
// only with the demo account's handshake, Upstox's by its path with an authorised code, Zerodha's at
// the root only with the demo app's key and token; anything else is refused.
TEST(BrokerSandbox, FeedSocketRoutesUpgrades) {
  velmora::fakes::SandboxBroker sandbox;
  sandbox.start();
  const std::string ws = "ws" + sandbox.origin().substr(4);  // http://host:port -> ws://host:port
  const velmora::fakes::FakeAngelOne::Account demo;
  const std::vector<std::pair<std::string, std::string>> angel = {{"Authorization", "Bearer " + demo.jwt},
                                                                  {"x-api-key", demo.api_key},
                                                                  {"x-client-code", demo.client_code},
                                                                  {"x-feed-token", demo.feed_token}};
  auto wrong = angel;
  wrong[3].second = "stale-feed-token";
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* refusal;  // empty: the socket opens
  };
  const Case cases[] = {
      {"/?version=2&token=t&clientId=1&authType=2", {}, ""},
      {"/smart-stream", angel, ""},
      {"/smart-stream", wrong, "401"},
      {"/smart-stream", {}, "401"},
      {"/v3/feed?requestId=r&code=c", {}, ""},
      {"/?api_key=kite-api-key-7&access_token=kite-access-token-7", {}, ""},
      {"/?api_key=kite-api-key-7&access_token=kite-access-token-77", {}, "403"},
      {"/?api_key=other&access_token=kite-access-token-7", {}, "403"},
      {"/v3/feed?requestId=r", {}, "404"},
      {"/", {}, "404"},
      {"/?version=1", {}, "404"},
      {"/NorenWS/", {}, "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    WsClient client;
    bool opened = false;
    std::string error;
    WsOptions options;
    options.url = ws + c.target;
    options.headers = c.headers;
    options.ping_interval_s = 0;
    WsHandlers handlers;
    handlers.on_open = [&] {
      opened = true;
      client.close();
    };
    try {
      client.run(options, handlers);
    } catch (const WsConnectError& e) {
      error = e.what();
    }
    EXPECT_EQ(opened, !*c.refusal) << error;
    if (*c.refusal) {
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    }
  }
}

// The demo Angel One account end to end: Connect through the sandbox, the hub's master from the
// sandbox's scrip master, the feed on that session, and live snap quotes for what it subscribed.
TEST(BrokerSandbox, AngelOneDemoAccountStreams) {
  velmora::fakes::SandboxBroker broker;
  broker.start();
  velmora::fakes::FakePlatform platform;
  platform.set_static_ip_proxy("127.0.0.1", broker.proxy().port());
  platform.start();
  velmora::fakes::EnvGuard sandbox("VL_BROKER_SANDBOX", broker.origin());
  velmora::legacy::brokerapi::register_logins();

  auto client = std::make_shared<velmora::platform_api::DesktopClient>(platform.api_base());
  auto signed_in = client->login(velmora::fakes::DEMO_EMAIL, velmora::fakes::DEMO_PASSWORD);
  velmora::platform_api::BrokerAccount account;
  for (const auto& a : signed_in.broker_accounts)
    if (a.client_id == "A111") account = a;
  ASSERT_EQ(account.broker, "AngelOne");
  velmora::brokers::ConnectContext context;
  context.client = client;
  const auto& demo = broker.angel().account();
  auto session = velmora::brokers::connect_account(context, account,
                                                   {{"mpin", demo.mpin}, {"vc", demo.api_key}, {"dob", demo.totp_key}});
  ASSERT_TRUE(session);

  const fs::path dir = fs::temp_directory_path() / ("vl-sandbox-angel-" + std::to_string(::getpid()));
  {
    MarketDataHub hub(dir);
    const auto master = hub.master("AngelOne");
    ASSERT_TRUE(master);
    const Date today = local_today();
    const auto expiries = master->expiries("NIFTY", today);
    ASSERT_FALSE(expiries.all_listed.empty());
    // The chain offers Dhan's expiries: every demo broker lists the same ones.
    DownloadOptions options;
    options.sleep = [](double) {};
    const auto dhan = build_master("Dhan", dir / "dhan", true, today, options);
    ASSERT_TRUE(dhan);
    EXPECT_EQ(dhan->expiries("NIFTY", today).all_listed, expiries.all_listed);
    const Contract* call = nullptr;
    const Contract* put = nullptr;
    for (const auto& c : master->contracts()) {
      if (c.underlying != "NIFTY" || c.expiry != expiries.all_listed.front()) continue;
      if (c.option_type == "CE" && c.strike == 24000) call = &c;
      if (c.option_type == "PE" && c.strike == 24500) put = &c;
    }
    ASSERT_NE(call, nullptr);
    ASSERT_NE(put, nullptr);

    auto feed = hub.ensure_feed(*session);
    ASSERT_TRUE(feed);
    feed->subscribe({{"NFO", call->token}, {"NFO", put->token}});
    ASSERT_TRUE(wait_until([&] {
      const auto a = feed->snapshot("NFO", call->token);
      const auto b = feed->snapshot("NFO", put->token);
      return a && a->ltp > 0 && b && b->ltp > 0;
    })) << feed->detail();
    EXPECT_TRUE(feed->connected());
    // Snap quotes: an at-the-money premium, an in-the-money put worth its intrinsic value, and the
    // depth's best bid and ask around the price.
    const auto atm = *feed->snapshot("NFO", call->token);
    EXPECT_GT(atm.ltp, 50.0);
    EXPECT_LT(atm.ltp, 150.0);
    ASSERT_TRUE(atm.bid && atm.ask);
    EXPECT_LT(*atm.bid, *atm.ask);
    EXPECT_EQ(atm.oi, 1500);
    EXPECT_GT(feed->snapshot("NFO", put->token)->ltp, 500.0);
    // The price moves from tick to tick, and nothing unsubscribed is priced.
    std::set<double> prices;
    ASSERT_TRUE(wait_until([&] {
      if (auto p = feed->ltp("NFO", call->token, std::nullopt)) prices.insert(*p);
      return prices.size() >= 3;
    }));
    EXPECT_FALSE(feed->snapshot("NFO", std::to_string(std::stoi(call->token) + 1)));
    hub.stop_all();
  }
  fs::remove_all(dir);
}

// Upstox's stream from the plain-HTTP sandbox: the authorise answer (a stand-in server here) hands
// out a ws address on the sandbox, which the connector takes only when plain addresses are allowed,
// and the sandbox's feed socket streams full feeds for the subscribed keys.
TEST(BrokerSandbox, UpstoxStreamsFromThePlainSandbox) {
  velmora::fakes::SandboxBroker sandbox;
  sandbox.start();
  const std::string feed_address = "ws" + sandbox.origin().substr(4) + "/v3/feed?requestId=r1&code=c1";
  velmora::fakes::FakeHttpServer api([&](const velmora::fakes::FakeRequest& r) {
    if (r.path() != "/v3/feed/market-data-feed/authorize" || r.header("authorization") != "Bearer up")
      return velmora::fakes::FakeReply{401, R"({"status":"error"})", "application/json", {}};
    return velmora::fakes::FakeReply{
        200,
        nlohmann::json{{"status", "success"}, {"data", {{"authorized_redirect_uri", feed_address}}}}.dump(),
        "application/json",
        {}};
  });
  auto hosts = velmora::brokers::web::default_web_hosts();
  hosts.upstox_api = api.origin();
  const std::string domain = host_of(sandbox.origin());

  UpstoxConnector strict({{"Authorization", "Bearer up"}}, domain, hosts);
  EXPECT_THROW(strict.connection_url(), std::runtime_error);

  auto connector = std::make_shared<UpstoxConnector>(SessionHeaders{{"Authorization", "Bearer up"}}, domain, hosts,
                                                     velmora::brokers::HttpSend{}, true);
  FeedService feed("Upstox");
  feed.attach(connector);
  feed.subscribe({{"NFO", "NSE_FO|43210"}, {"NSE", "NSE_INDEX|Nifty 50"}});
  feed.start();
  ASSERT_TRUE(wait_until([&] {
    const auto option = feed.snapshot("NFO", "NSE_FO|43210");
    const auto index = feed.snapshot("NSE", "NSE_INDEX|Nifty 50");
    return option && option->ltp > 0 && index && index->ltp > 0;
  })) << feed.detail();
  EXPECT_EQ(feed.detail(), "streaming prices");
  const auto option = *feed.snapshot("NFO", "NSE_FO|43210");
  EXPECT_NEAR(option.ltp, 100.0, 10.0);
  ASSERT_TRUE(option.bid && option.ask);
  EXPECT_LT(*option.bid, *option.ask);
  EXPECT_EQ(option.oi, 1500);
  EXPECT_TRUE(option.open.has_value());
  const auto index = *feed.snapshot("NSE", "NSE_INDEX|Nifty 50");
  EXPECT_NEAR(index.ltp, 24000.0, 1000.0);
  EXPECT_FALSE(index.oi);  // an index feed has none
  feed.stop();
  feed.attach(nullptr);
}

// Zerodha's ticker from the sandbox, reached by the override alone: full packets for the option,
// an index packet for the index, each filed under the exchange it was subscribed with.
TEST(BrokerSandbox, ZerodhaTickerStreams) {
  velmora::fakes::SandboxBroker sandbox;
  sandbox.start();
  SandboxEnv env(sandbox.origin());
  const auto& kite = sandbox.kite();
  auto connector = make_connector("Zerodha", {{"API", kite.api_key}, {"AccessToken", kite.access_token}});
  FeedService feed("Zerodha");
  feed.attach(connector);
  feed.subscribe({{"NFO", "12345602"}, {"NSE", "256265"}});
  feed.start();
  ASSERT_TRUE(wait_until([&] {
    const auto option = feed.snapshot("NFO", "12345602");
    const auto index = feed.snapshot("NSE", "256265");
    return option && option->ltp > 0 && index && index->ltp > 0;
  })) << feed.detail();
  EXPECT_TRUE(feed.connected());
  const auto option = *feed.snapshot("NFO", "12345602");
  EXPECT_GT(option.ltp, 50.0);
  EXPECT_LT(option.ltp, 150.0);
  ASSERT_TRUE(option.bid && option.ask);
  EXPECT_LT(*option.bid, *option.ask);
  EXPECT_EQ(option.oi, 1500);
  const auto index = *feed.snapshot("NSE", "256265");
  EXPECT_NEAR(index.ltp, 24000.0, 1000.0);
  EXPECT_FALSE(index.volume);                      // an index packet carries none
  EXPECT_FALSE(feed.snapshot("NFO", "12345858"));  // listed, never subscribed
  feed.stop();
  feed.attach(nullptr);
}
