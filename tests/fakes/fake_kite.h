#pragma once

// A loopback fake of Zerodha playing all three hosts on one origin: the connect redirect, the
// connect session, /api/login, /api/twofa (TOTP by an injected clock, a reused code refused), the
// /connect/finish 302 chain in several shapes, /session/token with its checksum and a code used
// once, the Kite order routes with history lists, margins and positions, and TokenException 403
// for a wrong session. Every request is recorded; scripted answers go ahead of the table. Given a
// market (the sandbox's), its orders trade there instead of following the scripted histories.

#include "fakes/fake_market.h"
#include "fakes/fake_route_table.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velmora::fakes {

class FakeKite {
 public:
  enum class Chain {
    token_at_hop3,  // two hops on the broker, the third location carries the token
    lower_case,     // the same with a "location" header in lower case
    foreign_hop,    // a hop to a host outside the broker's domains, no token
    no_token,       // the finish page answers 200 without a location
  };

  // With `handler_only`, no server is started (the sandbox serves the handler itself).
  explicit FakeKite(bool handler_only = false);
  ~FakeKite();

  std::string origin() const;
  FakeReply handle(const FakeRequest& request);
  RouteRecorder& recorder() { return recorder_; }
  // The next order placement gets an answer that tells nothing of the order (and is not booked).
  void lose_next_order_answer(LostAnswer kind);

  void set_clock(std::function<double()> now);
  void set_chain(Chain chain);
  std::string user = "ZR1234";
  std::string password = "kite-pass-7";
  std::string totp_key = "KRSXG5CTMVRXEZLU";
  std::string api_key = "kite-api-key-7";
  std::string secret = "kite-api-secret-7";
  std::string access_token = "kite-access-token-7";
  std::string reply_user;  // the user_id /session/token reports; `user` when empty

  int password_posts() const;
  int twofa_posts() const;
  // Issues a request token /session/token accepts once (the hidden browser's stand-in).
  std::string issue_token();

  // Order history rows by order id (oldest first); GET /orders lists each order's last row.
  // Margins and positions replies.
  void set_history(const std::string& order_id, nlohmann::json rows);
  nlohmann::json margins = {{"status", "success"},
                            {"data", {{"equity", {{"net", 99500.5}, {"utilised", {{"debits", 500.0}}}}}}}};
  nlohmann::json positions = {{"status", "success"}, {"data", {{"net", nlohmann::json::array()}}}};

  // Kite's published limit on every endpoint but order placement, per API key: past `per_second`
  // reads in any one-second window the fake answers 429 "Too many requests" (0: no limit).
  void limit_reads(int per_second);
  int throttled() const;
  // Arrival times (seconds on a steady clock) of every read answered, and of the reads of one
  // order's history.
  std::vector<double> read_times() const;
  std::vector<double> history_reads(const std::string& order_id) const;

  // A generated instrument file (CSV) of a few contracts, and the file the fake serves.
  static std::string instruments_csv();
  std::string instruments = instruments_csv();
  // Replaces the file served while the fake runs.
  void set_instruments(std::string csv);

  // Orders go to this exchange instead of the scripted histories: a trading symbol the served file
  // lists is placed under its instrument token, any other is refused; the order book, histories and
  // positions are the market's, and the margins' net falls by what `margin_used` reports.
  void set_market(std::shared_ptr<FakeMarket> market, std::function<double()> margin_used = {});
  // The number the next order id is made from: a restarted sandbox carries it on.
  int order_counter() const;
  void set_order_counter(int next);

 private:
  FakeReply route(const FakeRequest& request);
  FakeReply market_route(const FakeRequest& request, const std::string& path);
  nlohmann::json market_row(const FakeMarket::Order& o) const;
  std::string token_of_locked(const std::string& exchange, const std::string& symbol) const;

  RouteRecorder recorder_;
  mutable std::mutex mutex_;
  std::function<double()> now_;
  Chain chain_ = Chain::token_at_hop3;
  int password_posts_ = 0;
  int twofa_posts_ = 0;
  int next_ = 1;
  std::set<std::string> used_codes_;
  std::set<std::string> request_ids_;
  std::set<std::string> logged_in_;  // session cookies past the TOTP
  std::set<std::string> tokens_;
  std::set<std::string> used_tokens_;
  nlohmann::json histories_ = nlohmann::json::object();
  int read_limit_ = 0;
  int throttled_ = 0;
  std::deque<double> read_window_;
  std::vector<double> read_times_;
  std::map<std::string, std::vector<double>> history_reads_;
  std::shared_ptr<FakeMarket> market_;
  std::function<double()> margin_used_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace velmora::fakes
