#pragma once

// A fake of Angel One's SmartAPI on loopback: loginByPassword checking client code, M-PIN and TOTP
// (on an injectable clock), getRMS refusing a wrong x-api-key, the order routes over a small order
// book (placed orders fill at their price), a generated scrip master, and scripted answers ahead of
// its own. Every request is recorded with its headers and body.

#include "fakes/fake_market.h"
#include "fakes/fake_route_table.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace velmora::fakes {

class FakeAngelOne {
 public:
  struct Account {
    std::string client_code = "A111";
    std::string mpin = "1111";
    std::string api_key = "angel-api-key-7";
    std::string totp_key = "GEZDGNBVGY3TQOJQ";
    std::string jwt = "eyJhbGciOiJIUzUxMiJ9.eyJ1c2VybmFtZSI6IkExMTEifQ.angel-jwt-signature-1";
    std::string feed_token = "angel-feed-token-9";
  };

  FakeAngelOne();
  explicit FakeAngelOne(Account account);
  ~FakeAngelOne();

  // Serves on a loopback server of its own.
  void start();
  std::string origin() const;
  FakeHttpServer& server() { return *server_; }
  // The same answers on a route of another server (the sandbox).
  void install(httplib::Server& server);

  void set_clock(std::function<double()> now);
  void set_book(nlohmann::json rows);
  // getPosition's rows (when no market is set).
  void set_positions(nlohmann::json rows);
  // getLtpData's last price of a token; other tokens are refused.
  void set_quote(const std::string& token, double ltp);
  // Orders trade on this market instead of filling at their price: the book and positions follow it.
  void set_market(std::shared_ptr<FakeMarket> market);
  // The number the next order id is made from: a restarted sandbox carries it on.
  int order_counter() const;
  void set_order_counter(int next);
  // The next `n` order-book reads get the broker's rate-limit page (HTTP 403, plain text, no JSON).
  void rate_limit_books(int n);
  // The margin open positions block, taken off getRMS's available figures at every read.
  void set_margin_used(std::function<double()> used);
  // Refuse a cancel or modify whose variety is not the one the order was placed with.
  void set_strict_variety(bool on);
  const Account& account() const { return account_; }
  RouteRecorder& recorder() { return recorder_; }
  // The next order placement gets an answer that tells nothing of the order (and is not booked).
  void lose_next_order_answer(LostAnswer kind);

  FakeReply handle(const FakeRequest& request);

  // The scrip master the fake serves: the sandbox's contracts listed on `today`.
  static std::string scrip_master(std::chrono::year_month_day today);

 private:
  bool signed_in(const FakeRequest& request) const;

  Account account_;
  RouteRecorder recorder_;
  std::function<double()> now_;
  mutable std::mutex mutex_;
  nlohmann::json book_ = nlohmann::json::array();
  nlohmann::json positions_ = nlohmann::json::array();
  std::map<std::string, double> quotes_;
  std::shared_ptr<FakeMarket> market_;
  bool strict_variety_ = false;
  std::function<double()> margin_used_;
  int rate_limited_books_ = 0;
  nlohmann::json market_book() const;
  int next_order_ = 1;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace velmora::fakes
