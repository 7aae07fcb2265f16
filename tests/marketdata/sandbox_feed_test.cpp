#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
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
#include "marketdata/greeks.h"
#include "marketdata/instrument_parsers.h"
#include "marketdata/instrument_download.h"
#include "marketdata/market_data_hub.h"
#include "marketdata/stream_util.h"
#include "marketdata/upstox_connector.h"
#include "marketdata/ws_client.h"
#include "platform_api/desktop.h"

#include <httplib.h>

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
  for (const char* name : {"NIFTY", "BANKNIFTY", "SENSEX", "CRUDEOIL"})
    EXPECT_NE(std::find(underlyings.begin(), underlyings.end(), name), underlyings.end()) << name;
  EXPECT_EQ(master->future_expiries("GOLD", today).size(), 1u);  // the MCX futures the tools list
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
  const auto listed = sandbox.feed().contract(static_cast<std::uint32_t>(std::stoul(call->token)));
  ASSERT_TRUE(listed);
  EXPECT_NEAR(premium, velmora::fakes::sandbox_opening_price(*listed), 20.0);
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
    // Snap quotes: an at-the-money premium, an in-the-money put worth about its intrinsic value, and the
    // depth's best bid and ask around the price.
    const auto atm = *feed->snapshot("NFO", call->token);
    const auto listed = broker.feed().contract(static_cast<std::uint32_t>(std::stoul(call->token)));
    ASSERT_TRUE(listed);  // the same token as Dhan's security id
    EXPECT_NEAR(atm.ltp, velmora::fakes::sandbox_opening_price(*listed), 20.0);
    ASSERT_TRUE(atm.bid && atm.ask);
    EXPECT_LT(*atm.bid, *atm.ask);
    EXPECT_EQ(atm.oi, 1500);
    const auto listed_put = broker.feed().contract(static_cast<std::uint32_t>(std::stoul(put->token)));
    ASSERT_TRUE(listed_put);
    EXPECT_GT(feed->snapshot("NFO", put->token)->ltp, 450.0);  // 500 in the money, less the carry
    EXPECT_NEAR(feed->snapshot("NFO", put->token)->ltp, velmora::fakes::sandbox_opening_price(*listed_put), 20.0);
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
  // The nearest NIFTY 24000 call the sandbox's instrument file lists, and a listed neighbour.
  std::string token, neighbour;
  std::optional<velmora::fakes::SandboxContract> listed;
  for (const auto& [t, c] : velmora::fakes::sandbox_kite_contracts(
           std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() +
                                                                             std::chrono::minutes(330))})) {
    if (c.underlying != "NIFTY" || c.kind != "CE" || c.strike != 24000 || (listed && listed->expiry <= c.expiry))
      continue;
    token = std::to_string(t);
    listed = c;
  }
  ASSERT_TRUE(listed);
  neighbour = std::to_string(std::stoul(token) + 256);  // the put of the same strike
  auto connector = make_connector("Zerodha", {{"API", kite.api_key}, {"AccessToken", kite.access_token}});
  FeedService feed("Zerodha");
  feed.attach(connector);
  feed.subscribe({{"NFO", token}, {"NSE", "256265"}});
  feed.start();
  ASSERT_TRUE(wait_until([&] {
    const auto option = feed.snapshot("NFO", token);
    const auto index = feed.snapshot("NSE", "256265");
    return option && option->ltp > 0 && index && index->ltp > 0;
  })) << feed.detail();
  EXPECT_TRUE(feed.connected());
  const auto option = *feed.snapshot("NFO", token);
  EXPECT_NEAR(option.ltp, velmora::fakes::sandbox_opening_price(*listed), 20.0);
  ASSERT_TRUE(option.bid && option.ask);
  EXPECT_LT(*option.bid, *option.ask);
  EXPECT_EQ(option.oi, 1500);
  const auto index = *feed.snapshot("NSE", "256265");
  EXPECT_NEAR(index.ltp, 24000.0, 1000.0);
  EXPECT_FALSE(index.volume);                      // an index packet carries none
  EXPECT_FALSE(feed.snapshot("NFO", neighbour));  // listed, never subscribed
  feed.stop();
  feed.attach(nullptr);
}

namespace {

std::chrono::year_month_day india_today() {
  return std::chrono::year_month_day{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() + std::chrono::minutes(330))};
}

// The listed option of `underlying` with this strike offset (in steps) from the money, on its
// latest listed expiry.
velmora::fakes::SandboxContract listed_option(const std::vector<velmora::fakes::SandboxContract>& all,
                                              const std::string& underlying, const std::string& kind, int steps) {
  const auto* u = velmora::fakes::sandbox_underlying(underlying);
  const double strike = std::round(u->level / u->step) * u->step + steps * u->step;
  velmora::fakes::SandboxContract found;
  for (const auto& c : all)
    if (c.underlying == underlying && c.kind == kind && c.strike == strike && (found.id == 0 || c.expiry > found.expiry))
      found = c;
  return found;
}

}  // namespace

// Option prices come from the spot through Black-Scholes over a smile: far out of the money is
// worth little, in the money at least its intrinsic value, calls and puts keep parity, and both
// move with the spot (a call up, a put down).
TEST(SandboxMarket, OptionsArePricedFromTheSpotOverASmile) {
  using velmora::fakes::SandboxPrices;
  // One fixed morning (10:00 in India): which expiries are listed, and so how far the latest lies,
  // changes with the day, and a wing far out of the money is worth little only on a near expiry.
  using namespace std::chrono;
  const auto now = sys_days{year{2026} / December / 16} + hours(4) + minutes(30);
  const auto all = velmora::fakes::sandbox_contracts(year_month_day{floor<days>(now + minutes(330))});
  for (const char* name : {"NIFTY", "BANKNIFTY", "SENSEX", "CRUDEOIL", "NATURALGAS"}) {
    SCOPED_TRACE(name);
    SandboxPrices market(7);
    const auto atm_call = listed_option(all, name, "CE", 0);
    const auto atm_put = listed_option(all, name, "PE", 0);
    const auto far_call = listed_option(all, name, "CE", velmora::fakes::SANDBOX_STRIKES_EACH_SIDE);
    const auto deep_put = listed_option(all, name, "PE", velmora::fakes::SANDBOX_STRIKES_EACH_SIDE);
    ASSERT_NE(atm_call.id, 0u);
    ASSERT_NE(far_call.id, 0u);
    ASSERT_NE(deep_put.id, 0u);
    const double spot = market.spot(name);
    const double c = market.price(atm_call, now), p = market.price(atm_put, now);
    EXPECT_GT(c, 0.001 * spot);
    EXPECT_LT(market.price(far_call, now), 0.2 * c);
    // A European put deep in the money: its strike discounted to expiry, less the spot.
    EXPECT_GE(market.price(deep_put, now),
              deep_put.strike * std::exp(-RISK_FREE_RATE * years_to_expiry(deep_put.expiry, now)) - spot - 0.05);
    const double years = years_to_expiry(atm_call.expiry, now);
    EXPECT_NEAR(c - p, spot - atm_call.strike * std::exp(-RISK_FREE_RATE * years), 0.1);

    for (int i = 0; i < 100000 && std::abs(market.spot(name) / spot - 1.0) < 0.003; ++i) market.advance(60.0);
    const double moved = market.spot(name) - spot;
    ASSERT_GT(std::abs(moved), 0.002 * spot);
    EXPECT_EQ(market.price(atm_call, now) > c, moved > 0);
    EXPECT_EQ(market.price(atm_put, now) > p, moved < 0);
  }
  // The smile: both wings above the money, the downside more.
  const double week = 7.0 / 365.0;  // four standard deviations either side: 22300 and 25800
  EXPECT_GT(velmora::fakes::sandbox_smile(0.13, 24000, 22300, week), velmora::fakes::sandbox_smile(0.13, 24000, 25800, week));
  EXPECT_GT(velmora::fakes::sandbox_smile(0.13, 24000, 25800, week), velmora::fakes::sandbox_smile(0.13, 24000, 24000, week));
}

// Levels as the market has them, about 1% a day (spread over a 6.25-hour trading day), and a 0.3 s
// step a small part of a point where the old feed jumped a hundred points in seconds.
TEST(SandboxMarket, IndicesMoveAtADaysPaceAroundTheirLevels) {
  velmora::fakes::SandboxPrices market(11);
  EXPECT_EQ(market.spot("SENSEX"), 80000.0);
  EXPECT_EQ(market.spot("CRUDEOIL"), 5800.0);
  EXPECT_EQ(market.spot("BANKNIFTY"), 52000.0);
  double sum = 0, sum_sq = 0;
  const int days = 400;
  for (int d = 0; d < days; ++d) {
    const double open = market.spot("NIFTY");
    for (int i = 0; i < 100; ++i) market.advance(225.0);  // 100 steps make the day
    const double r = std::log(market.spot("NIFTY") / open);
    sum += r;
    sum_sq += r * r;
  }
  const double daily = std::sqrt(sum_sq / days - (sum / days) * (sum / days));
  EXPECT_GT(daily, 0.006);
  EXPECT_LT(daily, 0.012);

  velmora::fakes::SandboxPrices fresh(12);
  double widest = 0;
  for (int i = 0; i < 17; ++i) {  // five seconds of the feed's steps
    fresh.advance(0.3);
    widest = std::max(widest, std::abs(fresh.spot("NIFTY") - 24000.0));
  }
  EXPECT_LT(widest, 15.0);
}

// Dhan's file, Angel One's scrip master and Zerodha's instrument file list the same contracts:
// every expiry and every strike, ±20 steps around the money, for the indices and the MCX names.
TEST(SandboxMarket, EveryDemoBrokerListsTheSameContracts) {
  const auto today = india_today();
  using Key = std::tuple<std::string, std::string, std::string, double>;  // underlying, expiry, type, strike
  auto keys = [](const std::vector<Contract>& contracts) {
    std::set<Key> out;
    for (const auto& c : contracts)
      if (c.expiry) out.emplace(c.underlying, iso_date(*c.expiry), c.option_type, c.strike);
    return out;
  };
  const auto dhan = keys(parse_dhan_csv(velmora::fakes::sandbox_dhan_master(today).csv, nullptr));
  EXPECT_EQ(keys(parse_angel_json(velmora::fakes::sandbox_angel_master(today))), dhan);
  EXPECT_EQ(keys(parse_kite_csv(velmora::fakes::sandbox_kite_instruments(today), nullptr)), dhan);

  std::map<std::string, std::set<std::string>> expiries;
  std::map<std::pair<std::string, std::string>, int> strikes;  // (underlying, expiry) -> calls listed
  for (const auto& [under, expiry, type, strike] : dhan) {
    expiries[under].insert(expiry);
    if (type == "CE") ++strikes[{under, expiry}];
  }
  for (const char* name : {"NIFTY", "BANKNIFTY", "SENSEX", "CRUDEOIL", "CRUDEOILM", "NATURALGAS", "GOLD", "SILVER"})
    EXPECT_TRUE(expiries.count(name)) << name;
  for (const auto& [key, count] : strikes) EXPECT_EQ(count, 2 * velmora::fakes::SANDBOX_STRIKES_EACH_SIDE + 1) << key.first;
  EXPECT_GE(expiries["NIFTY"].size(), 2u);  // two weeklies, and the monthly future's when apart
  EXPECT_GE(expiries["SENSEX"].size(), 2u);
}

// The sandbox keeps running across midnight in India: the masters it serves are the new day's, and
// its feed prices every key as the new day's lists name it. On a weekly expiry day the ids move (the
// expired week drops out), so a feed still on the old lists would stream the expired contract's
// price under the new file's id.
TEST(BrokerSandbox, TheFeedFollowsTheMastersIntoANewIndiaDay) {
  namespace chr = std::chrono;
  using velmora::fakes::sandbox_dhan_master;
  const chr::year_month_day tuesday{chr::year{2026}, chr::December, chr::day{15}};
  const chr::year_month_day wednesday{chr::sys_days{tuesday} + chr::days{1}};
  // 23:59:30 IST on the expiry day.
  const chr::system_clock::time_point before_midnight =
      chr::sys_days{tuesday} + chr::hours{18} + chr::minutes{29} + chr::seconds{30};
  std::atomic<chr::system_clock::rep> now{before_midnight.time_since_epoch().count()};
  auto clock = [&now] { return chr::system_clock::time_point(chr::system_clock::duration(now.load())); };

  velmora::fakes::SandboxBroker sandbox;
  sandbox.set_clock(clock);
  sandbox.start();
  SandboxEnv env(sandbox.origin());

  // The new day's nearest NIFTY 24000 call; the same id was the expiring week's call yesterday.
  const auto old_list = sandbox_dhan_master(tuesday).contracts;
  const auto new_list = sandbox_dhan_master(wednesday).contracts;
  std::uint32_t id = 0;
  for (const auto& [i, c] : new_list)
    if (c.underlying == "NIFTY" && c.kind == "CE" && c.strike == 24000 &&
        (id == 0 || chr::sys_days{c.expiry} < chr::sys_days{new_list.at(id).expiry}))
      id = i;
  ASSERT_NE(id, 0u);
  ASSERT_EQ(old_list.at(id).expiry, tuesday);
  ASSERT_EQ(new_list.at(id).expiry, chr::year_month_day{chr::sys_days{tuesday} + chr::days{7}});

  velmora::brokers::dhan::DATA_PLAN.record(sandbox.account().client_id, "Active");
  auto connector = make_connector(
      "Dhan", {{"access-token", sandbox.auth().access_token()}, {"dhanClientId", sandbox.account().client_id}});
  FeedService feed("Dhan");
  feed.attach(connector);
  feed.subscribe({{"NFO", std::to_string(id)}});
  feed.start();
  // Near the model's price of `c` at the clock's time.
  auto streams = [&](const velmora::fakes::SandboxContract& c) {
    return wait_until([&] {
      const auto ltp = feed.ltp("NFO", std::to_string(id), std::nullopt);
      const double model = sandbox.feed().market().price(c, clock());
      return ltp && std::abs(*ltp - model) <= model * 0.1;
    });
  };
  EXPECT_TRUE(streams(old_list.at(id))) << feed.detail();

  now = (before_midnight + chr::minutes{1}).time_since_epoch().count();  // 00:00:30 IST
  EXPECT_TRUE(streams(new_list.at(id))) << "the running feed still prices yesterday's contract";
  EXPECT_EQ(sandbox.feed().today(), wednesday);
  ASSERT_TRUE(sandbox.feed().contract(id));
  EXPECT_EQ(sandbox.feed().contract(id)->expiry, new_list.at(id).expiry);
  feed.stop();
  feed.attach(nullptr);

  // Every broker's master is the new day's.
  httplib::Client http(sandbox.origin());
  const auto dhan = http.Get("/api-data/api-scrip-master.csv");
  const auto angel = http.Get("/OpenAPI_File/files/OpenAPIScripMaster.json");
  const auto kite = http.Get("/instruments");
  ASSERT_TRUE(dhan && angel && kite);
  EXPECT_EQ(dhan->body, sandbox_dhan_master(wednesday).csv);
  EXPECT_EQ(angel->body, velmora::fakes::sandbox_angel_master(wednesday));
  EXPECT_EQ(kite->body, velmora::fakes::sandbox_kite_instruments(wednesday));
}

// The demo accounts' funds follow their fills: a long option holds its premium paid whatever its
// price now, a closed trade leaves its profit in the funds, shorts and futures block about 12% of the
// underlying, a future's profit to the price now is settled in, MCX quantities are lots.
TEST(SandboxMarket, FundsFollowTheFills) {
  using velmora::fakes::FakeMarket;
  using velmora::fakes::SandboxContract;
  const std::map<std::uint32_t, SandboxContract> listed = {
      {1, {1, "NIFTY", "CE", "NFO", 24000, {}, 75}},
      {2, {2, "NIFTY", "FUT", "NFO", 0, {}, 75}},
      {3, {3, "CRUDEOIL", "CE", "MCX", 5800, {}, 100}},
  };
  const std::map<std::uint32_t, double> now = {{1, 150.0}, {2, 24050.0}, {3, 80.0}};
  auto fill = [](const std::string& token, const std::string& side, long long qty, double avg) {
    FakeMarket::Order o;
    o.token = token;
    o.side = side;
    o.quantity = o.filled = qty;
    o.avg_price = avg;
    o.status = "complete";
    return o;
  };
  FakeMarket::Order unfilled = fill("1", "BUY", 75, 0);
  unfilled.filled = 0;
  unfilled.status = "cancelled";
  struct Case {
    const char* what;
    std::vector<FakeMarket::Order> orders;
    double used;
  };
  const Case cases[] = {
      {"a long option: its premium paid", {fill("1", "BUY", 75, 100)}, 7500},
      {"closed at a profit", {fill("1", "BUY", 75, 100), fill("1", "SELL", 75, 120)}, -1500},
      {"a short option: 12% of the underlying less the premium", {fill("1", "SELL", 75, 100)}, 216000 - 7500},
      {"a long future: 12% less its profit to the price now", {fill("2", "BUY", 75, 24000)}, 216000 - 3750},
      {"MCX in lots", {fill("3", "BUY", 2, 50)}, 10000},
      {"no fill, or a token not listed", {unfilled, fill("9", "BUY", 75, 100)}, 0},
  };
  for (const auto& c : cases) {
    const double used = velmora::fakes::sandbox_funds_used(
        c.orders,
        [&](std::uint32_t id) {
          auto it = listed.find(id);
          return it == listed.end() ? std::nullopt : std::optional<SandboxContract>(it->second);
        },
        [&](const SandboxContract& k) { return now.at(k.id); },
        [](const std::string& underlying) { return underlying == "NIFTY" ? 24000.0 : 5800.0; });
    EXPECT_NEAR(used, c.used, 0.01) << c.what;
  }
}
