// The older Dhan class and the older Angel One feed against the sandbox's simulated brokers: the demo
// Dhan account signs in with its token, places, reads and cancels an order; the demo Angel One
// session receives the stream's synthetic prices in LTP mode; the Dhan instrument files are built
// from the sandbox's instrument file.

#include "base/paths.h"
#include "fakes/env_guard.h"
#include "fakes/fake_angel_one.h"
#include "fakes/sandbox_broker.h"
#include "fakes/sandbox_feed.h"
#include "legacy/brokerapi/dhan.h"
#include "legacy/brokerapi/instruments_dhan.h"
#include "legacy/brokerapi/older_http.h"
#include "legacy/feeds/angelone.h"
#include "marketdata/angel_frames.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace velmora::legacy {
namespace {

namespace chr = std::chrono;
using nlohmann::json;

// The origin on 127.0.0.1, which the sandbox's front also serves and no static-IP route claims.
std::string loopback(std::string origin) {
  if (auto at = origin.find("127.0.0.2"); at != std::string::npos) origin.replace(at, 9, "127.0.0.1");
  return origin;
}

TEST(SandboxLegacy, DhanClassPlacesReadsAndCancelsAnOrder) {
  fakes::SandboxBroker broker;
  broker.start();
  const std::string origin = loopback(broker.origin());
  brokerapi::DhanOptions options;
  options.login.auth_host = options.login.api_host = options.api_host = origin;
  options.login.auth_send = options.send = brokerapi::one_request_send();
  options.login.record_data_plan = [](const std::string&, const std::string&) {};
  brokerapi::Dhan dhan(options);

  const std::string client_id = broker.account().client_id;
  const json session = dhan.login({{"Id", client_id},
                                   {"AccessToken", broker.auth().access_token()},
                                   {"API", ""},
                                   {"Secret", ""},
                                   {"Mobile", ""},
                                   {"mpin", ""},
                                   {"TOTP", ""},
                                   {"Pass", ""},
                                   {"con_sec", ""},
                                   {"trade_pass", ""}});
  ASSERT_FALSE(session.contains("Fail")) << session.dump();
  EXPECT_EQ(session["dhanClientId"], client_id);

  const auto master = fakes::sandbox_dhan_master(chr::year_month_day{chr::floor<chr::days>(chr::system_clock::now())});
  ASSERT_TRUE(master.symbols.count(50001));  // the first option the file lists
  const std::uint32_t security_id = 50001;
  const std::string symbol = master.symbols.at(security_id);
  // A buy far below the market rests on the book.
  const json placed = dhan.place_order({{"OrderSide", "B"},
                                        {"Symbol", symbol},
                                        {"Token", std::to_string(security_id)},
                                        {"Exchange", "NFO"},
                                        {"OrderType", "LIMIT"},
                                        {"ProductType", "I"},
                                        {"Price", "0.05"},
                                        {"Trigger", "0"},
                                        {"Quantity", "75"}},
                                       session);
  ASSERT_EQ(placed["stat"], "Ok") << placed.dump();
  const std::string id = placed["norenordno"];
  const json resting = dhan.single_order_history({{"OrderNO", id}}, session);
  EXPECT_EQ(resting["status"], "Not Ok") << resting.dump();  // open: not filled yet
  EXPECT_EQ(dhan.cancel_order({{"OrderNO", id}}, session), json({{"stat", "Ok"}}));
  const json cancelled = dhan.single_order_history({{"OrderNO", id}}, session);
  EXPECT_EQ(cancelled["stat"], "Ok") << cancelled.dump();
  EXPECT_EQ(cancelled["status"], "CANCELED");
  EXPECT_EQ(broker.trading().count("POST", "/v2/orders"), 1);
}

TEST(SandboxLegacy, DhanInstrumentFilesComeFromTheSandboxMaster) {
  fakes::SandboxBroker broker;
  broker.start();
  const auto data = std::filesystem::temp_directory_path() / ("vl-sandbox-dhan-" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);
  fakes::EnvGuard sandbox("VL_BROKER_SANDBOX", loopback(broker.origin()));
  fakes::EnvGuard data_dir("VL_DATA_DIR", data.string());

  brokerapi::Instruments instruments({{"Dhan", brokerapi::dhan_instruments()}});
  instruments.Save({"Dhan"});
  const auto files = brokerapi::read_instrument_files("Dhan", brokerapi::india_today());
  std::filesystem::remove_all(data);

  const auto& map = files.main.option_map;
  ASSERT_GE(map.size(), 4u);
  EXPECT_EQ(map[0].key, "NSE");
  EXPECT_EQ(map[1].key, "BSE");
  EXPECT_TRUE(map[0].scrips.empty() && map[1].scrips.empty());
  for (const char* key : {"BANKNIFTY", "NIFTY"}) {
    SCOPED_TRACE(key);
    auto entry = std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.key == key; });
    ASSERT_NE(entry, map.end());
    EXPECT_FALSE(entry->options.empty());
    auto futures = std::find_if(files.futures.futures.begin(), files.futures.futures.end(),
                                [&](const auto& f) { return f.first == key; });
    ASSERT_NE(futures, files.futures.futures.end());
    EXPECT_FALSE(futures->second.token.empty());
  }
  EXPECT_EQ(files.main.expiries.back().first, "MCX");
}

TEST(SandboxLegacy, AngelOneFeedReceivesSyntheticPrices) {
  fakes::SandboxBroker broker;
  broker.start();
  std::string ws = loopback(broker.origin());
  ws.replace(0, 4, "ws");  // http -> ws
  const fakes::FakeAngelOne::Account demo;
  const json session = {{"Authorization", "Bearer " + demo.jwt},
                        {"ID", demo.client_code},
                        {"x-api-key", demo.api_key},
                        {"x-client-code", demo.client_code},
                        {"x-feed-token", demo.feed_token}};
  const auto prices = fakes::sandbox_angel_prices(
      fakes::FakeAngelOne::scrip_master(chr::year_month_day{chr::floor<chr::days>(chr::system_clock::now())}));
  ASSERT_FALSE(prices.empty());
  const auto& [key, opening] = *prices.begin();
  const std::string exchange(marketdata::angel_exchange_name(key.first));

  fxp::AngelOneFeedOptions options;
  options.ws_url = ws + "/smart-stream";
  fxp::angelone feed(session, options);
  std::mutex mutex;
  std::vector<fxp::LtpTick> ticks;
  fxp::Callbacks callbacks;
  callbacks.on_ltp = [&](const fxp::LtpTick& t) {
    std::lock_guard lock(mutex);
    ticks.push_back(t);
  };
  feed.start_websocket(callbacks);
  feed.subscribe_token(key.second, exchange);
  const auto until = chr::steady_clock::now() + chr::seconds(10);
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (ticks.size() >= 2 || chr::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(chr::milliseconds(20));
  }
  feed.close_websocket();
  std::lock_guard lock(mutex);
  ASSERT_GE(ticks.size(), 2u);
  for (const auto& t : ticks) {
    EXPECT_EQ(t.token, key.second);
    // Synthetic prices wander a little around the opening price.
    EXPECT_NEAR(t.ltp, opening, opening * 0.05 + 1.0);
  }
}

}  // namespace
}  // namespace velmora::legacy
