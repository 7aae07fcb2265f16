#pragma once

// Loopback fakes of the four web brokers (Upstox, Kotak Neo, Groww, Firstock): one server each
// with a route table ("METHOD /path" to a handler), scripted answers ahead of the table, and a
// record of every request's headers and body. The tables hold the logins and the order routes the
// client uses, with the refusals each broker makes inside HTTP 200.

#include "fakes/fake_route_table.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmora::fakes {

class TestCa;

class FakeWebBroker {
 public:
  using Route = std::function<FakeReply(const FakeRequest&)>;

  // With tls, served over TLS with the test CA's certificate (reach it as login.broker.test
  // through a ConnectProxy).
  explicit FakeWebBroker(const TestCa* tls = nullptr);
  ~FakeWebBroker();

  void route(const std::string& method, const std::string& path, Route handler);
  std::string origin() const;
  int port() const;
  RouteRecorder& recorder() { return recorder_; }
  // Every order-book read waits this long first (a slow broker).
  void set_book_delay(double seconds);
  double book_delay() const;

 private:
  FakeReply handle(const FakeRequest& request);

  RouteRecorder recorder_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  double book_delay_s_ = 0;
  std::unique_ptr<FakeHttpServer> server_;
};

// The form field jData of a Kotak request, parsed; null when absent.
nlohmann::json kotak_jdata(const FakeRequest& request);

struct WebAccounts {
  std::string totp_key = "KRSXG5CTMVRXEZLU";
  // Upstox
  std::string upstox_user = "UP1234";
  std::string upstox_api_key = "upstox-api-key-1";
  std::string upstox_pin = "483920";
  std::string upstox_token = "upstox-access-token-1";
  bool upstox_flat_reply = false;  // the token record at the top of the reply instead of under data
  // Kotak Neo
  std::string kotak_ucc = "KT777";
  std::string kotak_consumer_key = "kotak-consumer-key-2";
  std::string kotak_mobile = "+919876543210";
  std::string kotak_mpin = "918273";
  std::string kotak_base_url;  // empty: the fake's own origin
  std::string kotak_feed_url;
  std::string kotak_trade_token = "kotak-trade-token-3";
  // Groww
  std::string groww_ucc = "GW5555";
  std::string groww_api_token = "groww-totp-token-4";
  std::string groww_access = "groww-access-token-4";
  bool groww_active = true;
  // Firstock
  std::string firstock_user = "FS9090";
  std::string firstock_password = "firstock-pass-6";
  std::string firstock_vendor = "FS9090_API";
  std::string firstock_api_key = "firstock-api-key-6";
  std::string firstock_token = "firstock-jkey-6";
};

// Route tables. `now` gives the wall clock for TOTP checks. Order books are held in `book`
// (Upstox, Kotak, Firstock rows; Groww rows per segment under "CASH" and "FNO").
struct WebBook {
  std::mutex mutex;
  nlohmann::json rows = nlohmann::json::array();
  nlohmann::json groww = {{"CASH", nlohmann::json::array()}, {"FNO", nlohmann::json::array()}};
  bool kotak_empty_5203 = false;
};
void install_upstox(FakeWebBroker& fake, std::shared_ptr<WebAccounts> accounts, std::shared_ptr<WebBook> book,
                    std::function<double()> now);
void install_kotak(FakeWebBroker& fake, std::shared_ptr<WebAccounts> accounts, std::shared_ptr<WebBook> book,
                   std::function<double()> now);
void install_groww(FakeWebBroker& fake, std::shared_ptr<WebAccounts> accounts, std::shared_ptr<WebBook> book,
                   std::function<double()> now);
void install_firstock(FakeWebBroker& fake, std::shared_ptr<WebAccounts> accounts, std::shared_ptr<WebBook> book,
                      std::function<double()> now);
// The next placement on `fake`, installed as `broker`, gets an answer that tells nothing of the
// order (and is not booked).
void lose_next_order_answer(FakeWebBroker& fake, const std::string& broker, LostAnswer kind);

}  // namespace velmora::fakes
