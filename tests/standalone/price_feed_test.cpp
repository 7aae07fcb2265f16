// The price stream: the non-blocking subscription adapter, prices and statuses from the feed's
// own thread, the feed start's subscriptions, a reopen, and the Dhan stream on the sandbox feed.

#include "standalone_fixture.h"

#include "fakes/sandbox_feed.h"
#include "standalone/engine/broker_login.h"
#include "standalone/engine/price_feed.h"
#include "ui/machine_zone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace velmora::standalone::test {
namespace {

using namespace std::chrono_literals;

// A feed that behaves like the older ones: subscriptions are recorded, wait while the connection
// is closed and go out again at every opening; prices come from a thread of its own.
class ScriptedFeed final : public PriceFeed {
 public:
  ~ScriptedFeed() override { close(); }

  void start(FeedEvents events) override {
    std::lock_guard lock(mu_);
    events_ = std::move(events);
    started_ = true;
  }
  void subscribe_token(const std::string& token, const std::string& exchange) override {
    std::unique_lock lock(mu_);
    calls_.push_back(token + "@" + exchange);
    if (fail_next_) {
      fail_next_ = false;
      throw std::runtime_error("send failed");
    }
    recorded_.insert(token);
    if (open_) {
      sent_.push_back(token);
      return;
    }
    // Like the older feeds: wait for the connection, whose opening sends every recorded token.
    cv_.wait(lock, [&] { return open_ || closed_; });
  }
  void close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      open_ = false;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Opens the connection: every recorded subscription goes out again.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    for (const auto& t : recorded_) sent_.push_back(t);
    cv_.notify_all();
  }
  // The connection drops; the feed's thread reports it.
  void drop() {
    {
      std::lock_guard lock(mu_);
      open_ = false;
    }
    on_feed_thread([this] {
      if (events_.on_close) events_.on_close();
    });
  }
  // A price frame for a subscribed token, delivered on the feed's own thread while open.
  void price(const std::string& token, double ltp) {
    on_feed_thread([this, token, ltp] {
      bool deliver;
      {
        std::lock_guard lock(mu_);
        deliver = open_ && recorded_.count(token) > 0;
      }
      if (deliver && events_.on_price) events_.on_price(token, ltp);
    });
  }
  void fail_next() {
    std::lock_guard lock(mu_);
    fail_next_ = true;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t sent_count(const std::string& token) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(sent_.begin(), sent_.end(), token));
  }

 private:
  void on_feed_thread(std::function<void()> fn) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread(std::move(fn));
    thread_.join();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  FeedEvents events_;
  bool started_ = false, open_ = false, closed_ = false, fail_next_ = false;
  std::set<std::string> recorded_;
  std::vector<std::string> sent_, calls_;
  std::thread thread_;
};

std::pair<std::string, std::string> statuses(Scalper& s) {
  return s.g.read([](const ProcessData& d) { return std::make_pair(d.connec, d.pingstatus); });
}

TEST(PriceFeedAdapter, ExchangeTable) {
  const std::vector<std::pair<const char*, const char*>> table = {
      {"SENSEX", "BFO"},   {"BANKEX", "BFO"},     {"NIFTY", "NFO"}, {"BANKNIFTY", "NFO"},
      {"FINNIFTY", "NFO"}, {"MIDCPNIFTY", "NFO"}, {"NSE", "NSE"},   {"BSE", "BSE"},
      {"CRUDEOIL", "MCX"}, {"GOLD", "MCX"},       {"", "MCX"}};
  for (const auto& [symbol, exchange] : table) EXPECT_EQ(exchange_for(symbol), exchange) << symbol;
}

TEST(PriceFeedAdapter, SubscribeNeverBlocksAndPricesComeBackAfterAReopen) {
  ScalperWorld w;
  auto owned = std::make_unique<ScriptedFeed>();
  ScriptedFeed& feed = *owned;
  PriceStream stream(w.s(), std::move(owned), "AngelOne");
  stream.start(MarketTables{});

  // The connection is not open: the feed would wait, the caller does not.
  const auto t0 = std::chrono::steady_clock::now();
  stream.apisub().subscribe("35001", "NIFTY");
  stream.apisub().subscribe("35001", "NIFTY");  // once only
  stream.apisub().subscribe("2885", "NSE");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);

  // Open but no price yet: both statuses stay red.
  feed.open();
  stream.apisub().drain();
  EXPECT_EQ(statuses(w.s()), std::make_pair(std::string(FEED_RED), std::string(NET_RED)));
  auto calls = feed.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "35001@NFO"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "2885@NSE"), 1);

  feed.price("35001", 101.5);
  EXPECT_EQ(statuses(w.s()), std::make_pair(std::string(FEED_GREEN), std::string(NET_GREEN)));
  ASSERT_TRUE(w.s().last_ltp.get("35001"));
  EXPECT_EQ(w.s().last_ltp.get("35001")->price, 101.5);

  // A drop: red, every price stale but kept.
  feed.drop();
  EXPECT_EQ(statuses(w.s()), std::make_pair(std::string(FEED_RED), std::string(NET_RED)));
  EXPECT_TRUE(w.s().last_ltp.get("35001")->stale);
  EXPECT_EQ(w.s().last_ltp.get("35001")->price, 101.5);

  // The reopen sends the subscriptions again unasked: prices flow without a new subscribe.
  feed.open();
  EXPECT_EQ(feed.sent_count("35001"), 2u);
  feed.price("35001", 102.0);
  EXPECT_FALSE(w.s().last_ltp.get("35001")->stale);
  EXPECT_EQ(w.s().last_ltp.get("35001")->price, 102.0);
  EXPECT_EQ(statuses(w.s()).first, FEED_GREEN);
}

TEST(PriceFeedAdapter, AStalledStreamMakesItsPricesStaleInTradingHours) {
  ScalperWorld w;  // Tuesday 10:15 in India
  auto owned = std::make_unique<ScriptedFeed>();
  ScriptedFeed& feed = *owned;
  PriceStream stream(w.s(), std::move(owned), "AngelOne");
  stream.start(MarketTables{});
  stream.apisub().subscribe("35001", "NIFTY");
  feed.open();
  stream.apisub().drain();
  feed.price("35001", 101.5);
  ASSERT_TRUE(w.s().last_ltp.get("35001"));
  w.clock->advance(FEED_SILENCE_LIMIT - 1s);
  EXPECT_FALSE(stream.check_silence());
  EXPECT_FALSE(w.s().last_ltp.get("35001")->stale);
  w.clock->advance(1s);
  // Connected, but nothing for the whole window: as after a drop.
  stream.check_silence();
  EXPECT_TRUE(w.s().last_ltp.get("35001")->stale);
  EXPECT_EQ(statuses(w.s()), std::make_pair(std::string(FEED_RED), std::string(NET_RED)));
  std::ifstream log(w.folder.path() / w.s().today() / "feed.log");
  const std::string lines((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(lines.find("AngelOne FEED: no price for 15 s, prices marked stale"), std::string::npos);
  feed.price("35001", 102.0);
  EXPECT_FALSE(w.s().last_ltp.get("35001")->stale);
  EXPECT_EQ(statuses(w.s()).first, FEED_GREEN);

  // Quiet markets are no stall: the night after MCX closes and the weekend.
  using namespace std::chrono;
  const system_clock::time_point quiet[] = {sys_days{year{2026} / 3 / 10} + hours(18) + minutes(5),  // 23:35 India
                                            sys_days{year{2026} / 3 / 14} + hours(5)};               // Saturday 10:30
  for (const auto t : quiet) EXPECT_FALSE(feed_hours(t));
  EXPECT_TRUE(feed_hours(sys_days{year{2026} / 3 / 10} + hours(3) + minutes(30)));   // 09:00 India
  EXPECT_FALSE(feed_hours(sys_days{year{2026} / 3 / 10} + hours(3) + minutes(29)));  // 08:59 India
}

// MCX trades to 23:55 India time in winter and to 23:30 in summer (when the US keeps daylight
// time): the watch runs to that close, by India's day and time whatever the machine's zone.
TEST(PriceFeedAdapter, TheSilenceWatchRunsToTheCloseOfMcxsEveningSession) {
  using namespace std::chrono;
  const velmora::test::MachineZone zone("PST8PDT,M3.2.0,M11.1.0");  // a machine clock that itself changes
  const auto india = [](year_month_day d, int h, int m, int sec = 0) {
    return sys_days{d} + hours(h) + minutes(m) + seconds(sec) - hours(5) - minutes(30);
  };
  struct Case {
    const char* what;
    system_clock::time_point at;
    bool watched;
  };
  const Case cases[] = {
      {"winter 23:40", india(2026y / 12 / 15, 23, 40), true},
      {"winter 23:54:59", india(2026y / 12 / 15, 23, 54, 59), true},
      {"winter 23:55", india(2026y / 12 / 15, 23, 55), false},
      {"winter 09:00", india(2026y / 1 / 6, 9, 0), true},
      {"summer 23:29:59", india(2026y / 6 / 16, 23, 29, 59), true},
      {"summer 23:30", india(2026y / 6 / 16, 23, 30), false},
      {"summer 23:40", india(2026y / 6 / 16, 23, 40), false},
      {"Friday before the US spring change", india(2026y / 3 / 6, 23, 40), true},
      {"Monday after the US spring change", india(2026y / 3 / 9, 23, 40), false},
      {"Friday before the US autumn change", india(2026y / 10 / 30, 23, 40), false},
      {"Monday after the US autumn change", india(2026y / 11 / 2, 23, 40), true},
      {"winter Saturday", india(2026y / 12 / 19, 23, 40), false},
  };
  for (const Case& c : cases) EXPECT_EQ(feed_hours(c.at), c.watched) << c.what;
  EXPECT_EQ(mcx_close(india(2026y / 12 / 15, 10, 0)), hours(23) + minutes(55));
  EXPECT_EQ(mcx_close(india(2026y / 6 / 16, 10, 0)), hours(23) + minutes(30));

  // A stream silent at 23:40 on a winter evening is a stall: its prices go stale.
  ScalperWorld w;
  w.clock->advance(india(2026y / 12 / 15, 23, 40) - w.clock->wall());
  auto owned = std::make_unique<ScriptedFeed>();
  ScriptedFeed& feed = *owned;
  PriceStream stream(w.s(), std::move(owned), "AngelOne");
  stream.start(MarketTables{});
  stream.apisub().subscribe("440001", "CRUDEOIL");
  feed.open();
  stream.apisub().drain();
  feed.price("440001", 6120.0);
  w.clock->advance(FEED_SILENCE_LIMIT);
  EXPECT_TRUE(stream.check_silence());
  EXPECT_TRUE(w.s().last_ltp.get("440001")->stale);
  EXPECT_EQ(statuses(w.s()).first, FEED_RED);
}

TEST(PriceFeedAdapter, AFailedSubscriptionTurnsRedAndCanBeAskedAgain) {
  ScalperWorld w;
  auto owned = std::make_unique<ScriptedFeed>();
  ScriptedFeed& feed = *owned;
  PriceStream stream(w.s(), std::move(owned), "AliceBlue");
  w.s().g.write([](ProcessData& d) { d.nft = "26000"; });
  feed.open();
  stream.start(MarketTables{});
  stream.apisub().drain();
  feed.price("26000", 22500);
  EXPECT_EQ(statuses(w.s()).first, FEED_GREEN);

  feed.fail_next();
  stream.apisub().subscribe("50001", "GOLD");
  stream.apisub().drain();
  EXPECT_EQ(statuses(w.s()), std::make_pair(std::string(FEED_RED), std::string(NET_RED)));
  stream.apisub().subscribe("50001", "GOLD");
  stream.apisub().drain();
  auto calls = feed.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "50001@MCX"), 2);
  EXPECT_EQ(feed.sent_count("50001"), 1u);
}

TEST(PriceFeedStart, SixtyFourSubscriptionsForSixIndicesAndTenCommodities) {
  ScalperWorld w;
  MarketTables m;
  const std::vector<std::string> indices = {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "BANKEX"};
  int tok = 100;
  for (const auto& i : indices) {
    legacy::brokerapi::FuturesRecord f;
    f.token = {"spot-" + i};  // the spot entry the login put first
    for (int k = 0; k < 3; ++k) f.token.push_back(std::to_string(tok++));
    m.fut_indices.push_back({i, f});
  }
  std::vector<std::pair<std::string, std::string>> mcx;
  for (int c = 0; c < 10; ++c) {
    legacy::brokerapi::FuturesRecord f;
    for (int k = 0; k < 3; ++k) f.token.push_back(std::to_string(tok++));
    const std::string name = "COMMODITY" + std::to_string(c);
    mcx.emplace_back(name, f.token.front());
    m.fut_indices.push_back({name, f});
  }
  w.s().g.write([&](ProcessData& d) {
    d.MCXIndices = mcx;
    d.nft = "26000";
    d.sensex = "1";
  });
  auto owned = std::make_unique<ScriptedFeed>();
  ScriptedFeed& feed = *owned;
  feed.open();
  PriceStream stream(w.s(), std::move(owned), "AngelOne");
  EXPECT_EQ(stream.start(m), 64u);
  stream.apisub().drain();
  auto calls = feed.calls();
  EXPECT_EQ(calls.front(), "26000@NSE");
  EXPECT_EQ(calls[1], "1@BSE");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "spot-SENSEX@BFO"), calls.end());
  // The MCX nearest futures were already asked for once: they go to the feed once.
  EXPECT_EQ(calls.size(), 2u + 6 * 4 + 10 * 3);
  std::ifstream in(w.folder.path() / w.s().today() / "feed.log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("AngelOne FEED: subscribed 64 tokens"), std::string::npos) << log;
}

TEST(DhanStream, SpotPricesStreamFromTheSandboxFeed) {
  using namespace std::chrono;
  ScalperWorld w;
  const year_month_day today{floor<days>(system_clock::now())};
  fakes::SandboxFeed sandbox(today, 0.05);
  sandbox.start();
  nlohmann::json headers = {{"access-token", "sandbox-token"}, {"dhanClientId", "1100001"}};
  PriceStream stream(w.s(), make_dhan_stream(headers, "ws://127.0.0.1:" + std::to_string(sandbox.port()) + "/"),
                     "Dhan");
  w.s().g.write([](ProcessData& d) {
    d.nft = "13";
    d.bnft = "25";
  });
  // Asked for before the connection opened: the opening sends it.
  MarketTables m;
  legacy::brokerapi::FuturesRecord nifty;
  nifty.token = {"13"};  // the spot entry, under NFO: the index segment all the same
  m.fut_indices.push_back({"NIFTY", nifty});
  stream.start(m);
  const auto deadline = steady_clock::now() + 10s;
  while (steady_clock::now() < deadline && !(w.s().last_ltp.get("13") && w.s().last_ltp.get("25")))
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(w.s().last_ltp.get("13")) << "no NIFTY spot price";
  EXPECT_GT(w.s().last_ltp.get("13")->price, 1000);
  EXPECT_TRUE(w.s().last_ltp.get("25"));
  EXPECT_EQ(statuses(w.s()), std::make_pair(std::string(FEED_GREEN), std::string(NET_GREEN)));
}

}  // namespace
}  // namespace velmora::standalone::test
