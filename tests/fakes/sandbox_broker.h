#pragma once

// The sandbox's simulated brokers behind one loopback origin (VL_BROKER_SANDBOX): Dhan (the consent
// host and its sign-in page, the trading API, the instrument file and the live feed) and Angel One
// (SmartAPI under /rest/ and its scrip master), Zerodha (the Kite login chain, API and instruments), the address-echo service, and the loopback CONNECT
// proxy the sandbox platform issues to the demo accounts as their static-IP gateway.

#include "fakes/connect_proxy.h"
#include "fakes/fake_angel_one.h"
#include "fakes/fake_dhan_auth.h"
#include "fakes/fake_dhan_trading.h"
#include "fakes/fake_kite.h"
#include "fakes/fake_market.h"
#include "fakes/loopback_server.h"
#include "fakes/sandbox_feed.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::fakes {

// The demo account's static IP and the gateway credential the sandbox platform hands out.
inline constexpr const char* SANDBOX_STATIC_IP = "203.0.113.10";
inline constexpr const char* SANDBOX_PROXY_USER = "sandbox-proxy";
inline constexpr const char* SANDBOX_PROXY_PASSWORD = "sandbox-proxy-secret";

// A contract by a broker's token, when the sandbox lists it.
using SandboxContractOf = std::function<std::optional<SandboxContract>(std::uint32_t token)>;

// How far a demo account's funds have fallen for a market's fills, in rupees: option premiums paid
// less those received, a future's loss to the price now less its profit, and about 12% of the
// underlying's value for each open short option and future (a SPAN and exposure stand-in). So a
// closed trade leaves its profit or loss in the funds, and an open long option its premium paid.
double sandbox_funds_used(const std::vector<FakeMarket::Order>& orders, const SandboxContractOf& contract_of,
                          const std::function<double(const SandboxContract&)>& price_of,
                          const std::function<double(const std::string&)>& spot_of);

class SandboxBroker {
 public:
  // The demo Dhan account's client id on the sandbox platform.
  explicit SandboxBroker(std::string client_id = "1100001");
  ~SandboxBroker();

  // The wall clock the sandbox dates its masters and lists by (India's day); the system's when unset.
  // Set before start().
  void set_clock(SandboxFeed::Clock clock);
  // Where the day's state is kept (sandbox-state-<day>.json): start() takes up a saved day's order
  // books, order numbers and market path, and the state is written every second and at the end.
  // Set before start(); without one nothing is kept.
  void set_state_folder(std::filesystem::path folder);
  void start(int port = 0);
  // Writes the day's state now (when a state folder is set).
  void save_state();
  // The origin to give the program as VL_BROKER_SANDBOX. It is 127.0.0.2 where this machine has it:
  // only 127.0.0.1 and localhost are exempt from static-IP routing, so broker calls to this origin
  // really pass through the account's tunnel (the gateway reaches the sandbox on 127.0.0.1).
  std::string origin() const { return origin_; }
  ConnectProxy& proxy() { return proxy_; }
  const FakeDhanAuth::Account& account() const { return account_; }
  FakeDhanAuth& auth() { return auth_; }
  FakeDhanTrading& trading() { return *trading_; }
  // The demo Angel One account (A111) and its simulated SmartAPI.
  FakeAngelOne& angel() { return angel_; }
  // The demo Zerodha account (ZR1234, no static IP) and its simulated Kite login and API.
  FakeKite& kite() { return kite_; }
  // The exchanges the demo Dhan, Angel One and Zerodha accounts trade on: a marketable LIMIT fills at the
  // feed's price, other orders rest until the price crosses them, positions follow the fills.
  FakeMarket& dhan_market() { return *dhan_market_; }
  FakeMarket& angel_market() { return *angel_market_; }
  FakeMarket& kite_market() { return *kite_market_; }
  // Angel One's price of a token; without one, a token that is a feed security id takes the feed's
  // price, and any other has none (its orders rest).
  void set_angel_price(const std::string& token, double price);
  SandboxFeed& feed() { return *feed_; }

  // The path prefixes each simulated broker answers, as (broker, prefix); Dhan's consent host takes
  // whatever no other prefix claims.
  static const std::vector<std::pair<std::string, std::string>>& claimed_routes();
  // The platform's broker types of the accounts it can serve: the sandbox offers the demo user no other.
  static const std::set<std::string>& served_broker_types();

 private:
  void forward(const httplib::Request& req, httplib::Response& res, const std::string& origin);

  FakeDhanAuth::Account account_;
  FakeDhanAuth auth_;
  std::unique_ptr<FakeDhanTrading> trading_;
  ConnectProxy proxy_;
  FakeAngelOne angel_;
  FakeKite kite_{true};
  std::shared_ptr<FakeMarket> dhan_market_;
  std::shared_ptr<FakeMarket> angel_market_;
  std::shared_ptr<FakeMarket> kite_market_;  // by Zerodha instrument token
  SandboxFeed::Clock clock_;
  std::mutex day_mutex_;
  std::chrono::year_month_day day_{};  // of the lists the brokers were last given
  // India's day on the clock; on a new one, the brokers' lists become that day's.
  std::chrono::year_month_day follow_day();
  std::mutex angel_prices_mutex_;
  std::map<std::string, double> angel_prices_;
  std::optional<double> feed_price(const std::string& token) const;
  void install(httplib::Server& server);
  void restore_state();

  std::filesystem::path state_folder_;
  std::mutex saver_mutex_;
  std::condition_variable saver_cv_;
  bool saver_stop_ = false;
  std::thread saver_;

  httplib::Server http_;  // 127.0.0.1, a private port behind the front
  std::thread http_thread_;
  std::unique_ptr<SandboxFeed> feed_;
  std::unique_ptr<SandboxFront> front_;  // the origin: 127.0.0.2 when available, and 127.0.0.1
  std::string origin_;
};

}  // namespace velmora::fakes
