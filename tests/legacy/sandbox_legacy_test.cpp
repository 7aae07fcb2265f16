// The older Dhan class and the older Angel One feed against the sandbox's simulated brokers: the demo
// Dhan account signs in with its token, places, reads and cancels an order; the demo Angel One
// session receives the stream's synthetic prices in LTP mode; the Dhan instrument files are built
// from the sandbox's instrument file.

#include "base/paths.h"
#include "fakes/env_guard.h"
#include "fakes/fake_angel_one.h"
#include "fakes/fake_dhan_trading.h"
#include "fakes/sandbox_broker.h"
#include "fakes/sandbox_feed.h"
#include "fakes/sandbox_market.h"
#include "fakes/sandbox_state.h"
#include "legacy/brokerapi/dhan.h"
#include "legacy/brokerapi/instruments_dhan.h"
#include "legacy/brokerapi/older_http.h"
#include "legacy/feeds/angelone.h"
#include "marketdata/angel_frames.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

chr::year_month_day india_day() {
  return chr::year_month_day{chr::floor<chr::days>(chr::system_clock::now() + chr::minutes(330))};
}

std::string india_day_text() {
  const chr::year_month_day d = india_day();
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return text;
}

// The legacy Dhan class signed in to a sandbox broker's demo account.
struct DemoDhan {
  explicit DemoDhan(fakes::SandboxBroker& broker) : client(options(broker)) {
    session = client.login({{"Id", broker.account().client_id},
                            {"AccessToken", broker.auth().access_token()},
                            {"API", ""},
                            {"Secret", ""},
                            {"Mobile", ""},
                            {"mpin", ""},
                            {"TOTP", ""},
                            {"Pass", ""},
                            {"con_sec", ""},
                            {"trade_pass", ""}});
  }
  static brokerapi::DhanOptions options(fakes::SandboxBroker& broker) {
    brokerapi::DhanOptions o;
    o.login.auth_host = o.login.api_host = o.api_host = loopback(broker.origin());
    o.login.auth_send = o.send = brokerapi::one_request_send();
    o.login.record_data_plan = [](const std::string&, const std::string&) {};
    return o;
  }
  json order(const std::string& side, const std::string& price) {
    return client.place_order({{"OrderSide", side},
                               {"Symbol", symbol},
                               {"Token", "50001"},
                               {"Exchange", "NFO"},
                               {"OrderType", "LIMIT"},
                               {"ProductType", "I"},
                               {"Price", price},
                               {"Trigger", "0"},
                               {"Quantity", "75"}},
                              session);
  }
  brokerapi::Dhan client;
  json session;
  std::string symbol = fakes::sandbox_dhan_master(india_day()).symbols.at(50001);
};

long long net_position(fakes::SandboxBroker& broker, const std::string& token) {
  long long net = 0;
  for (const auto& p : broker.dhan_market().positions())
    if (p.token == token) net += p.quantity;
  return net;
}

TEST(SandboxLegacy, ARestartOnTheSameDayKeepsTheBooksAndALiveTradeIsExited) {
  const auto folder = std::filesystem::temp_directory_path() / ("vl-sandbox-state-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::string entry_id;
  {
    fakes::SandboxBroker broker;
    broker.set_state_folder(folder);
    broker.start();
    DemoDhan dhan(broker);
    ASSERT_FALSE(dhan.session.contains("Fail")) << dhan.session.dump();
    const json bought = dhan.order("B", "100000");  // marketable: fills at the market's price
    ASSERT_EQ(bought["stat"], "Ok") << bought.dump();
    entry_id = bought["norenordno"];
    ASSERT_EQ(net_position(broker, "50001"), 75);
  }  // the sandbox stops: its last state is written

  {
    fakes::SandboxBroker restarted;
    restarted.set_state_folder(folder);
    restarted.start();
    DemoDhan dhan(restarted);
    // The entry is on the book and the position open: the trade restored by the program can be exited.
    const json entry = dhan.client.single_order_history({{"OrderNO", entry_id}}, dhan.session);
    EXPECT_EQ(entry["status"], "COMPLETE") << entry.dump();
    EXPECT_EQ(net_position(restarted, "50001"), 75);
    const json exit = dhan.order("S", "0.05");
    ASSERT_EQ(exit["stat"], "Ok") << exit.dump();
    EXPECT_NE(exit["norenordno"], entry_id);  // order numbers go on from the saved day's
    EXPECT_EQ(dhan.client.single_order_history({{"OrderNO", exit["norenordno"]}}, dhan.session)["status"], "COMPLETE");
    EXPECT_EQ(net_position(restarted, "50001"), 0);
    // A closed trade's profit is no margin used.
    EXPECT_GE(dhan.client.margin(dhan.session)["margin_used"].get<double>(), 0.0);
    restarted.save_state();
  }  // stopped before the file is edited below: a running sandbox writes its state every second

  // The market goes on from the saved path, not from the opening levels.
  const std::string day = india_day_text();
  const auto file = fakes::sandbox_state_file(folder, day);
  auto saved = fakes::load_sandbox_state(file, day);
  ASSERT_TRUE(saved);
  const double opening = fakes::sandbox_underlying("NIFTY")->level;
  saved->spots["NIFTY"] = opening * 1.5;
  fakes::save_sandbox_state(file, *saved);
  {
    fakes::SandboxBroker again;
    again.set_state_folder(folder);
    again.start();
    EXPECT_NEAR(again.feed().market().spot("NIFTY"), opening * 1.5, opening * 0.05);
    EXPECT_EQ(again.dhan_market().orders().size(), 2u);
  }
  // Another day's file is not taken up.
  EXPECT_FALSE(fakes::load_sandbox_state(file, "1999-01-01"));
  std::filesystem::remove_all(folder);
}

// A day in profit leaves the funds above the start of day; the margin used stays at zero.
TEST(SandboxLegacy, MarginUsedIsNeverNegative) {
  fakes::FakeDhanTrading trading;
  trading.set_margin_used([] { return -500.0; });
  trading.start();
  brokerapi::DhanOptions o;
  o.api_host = trading.origin();
  o.send = brokerapi::one_request_send();
  brokerapi::Dhan dhan(o);
  const json funds = dhan.margin({{"access-token", "dhan-token"}, {"dhanClientId", "1100000001"}});
  EXPECT_EQ(funds["margin_used"], 0.0) << funds.dump();
  EXPECT_EQ(funds["margin_avail"], 100500.0) << funds.dump();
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
