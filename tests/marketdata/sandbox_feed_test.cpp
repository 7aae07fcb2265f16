#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "brokers/dhan/data_plan.h"
#include "fakes/sandbox_broker.h"
#include "marketdata/build_master.h"
#include "marketdata/connector_factory.h"
#include "marketdata/contract_master.h"
#include "marketdata/dhan_connector.h"
#include "marketdata/feed_service.h"
#include "marketdata/instrument_download.h"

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
