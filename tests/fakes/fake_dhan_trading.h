#pragma once

// A fake of Dhan's version-2 trading API on loopback. It keeps an order book, answers the reads,
// plays scripted answers (any status and body, or a connection dropped after the request arrived)
// ahead of its own, and records every request with its body.

#include "fakes/fake_market.h"
#include "fakes/loopback_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::fakes {

struct DhanRecorded {
  std::string method;
  std::string path;  // without the query
  std::string body;  // as received
  std::string access_token;
  std::string client_id;
  std::chrono::steady_clock::time_point at{};  // when it arrived
};

struct DhanAnswer {
  int status = 200;
  std::string body;
  // Drop the connection after reading the request, with no answer.
  bool reset = false;
  std::chrono::milliseconds delay{0};
};

class FakeDhanTrading {
 public:
  FakeDhanTrading(std::string access_token = "dhan-token", std::string client_id = "1100000001");
  ~FakeDhanTrading();

  void start();
  std::string origin() const { return server_.origin(); }

  // The next request "METHOD /v2/path" (exactly) gets this answer instead; queued in order.
  void script(const std::string& method, const std::string& path, DhanAnswer answer);
  // Every order-book read waits this long before answering.
  void set_book_delay(std::chrono::milliseconds delay);
  void set_book(nlohmann::json rows);
  void set_profile(nlohmann::json profile);
  // The positions reply (when no market is set).
  void set_positions(nlohmann::json rows);
  void set_funds(nlohmann::json funds);
  // The margin open positions block, taken off the default fund limits at every read.
  void set_margin_used(std::function<double()> used);
  // Orders trade on this market: the book and the positions follow it.
  void set_market(std::shared_ptr<FakeMarket> market);
  // The number the next order id is made from: a restarted sandbox carries it on.
  int order_counter() const;
  void set_order_counter(int next);
  // Trading symbols by security id, for the rows of market orders (Dhan's order form carries none).
  void set_symbols(std::map<std::string, std::string> symbols);

  std::vector<DhanRecorded> requests() const;
  int count(const std::string& method, const std::string& path) const;
  void clear_requests();

 private:
  void install_routes();
  void handle(const httplib::Request& req, httplib::Response& res);

  LoopbackServer server_;
  std::string token_;
  std::string client_id_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<DhanAnswer>> scripts_;
  std::vector<DhanRecorded> requests_;
  nlohmann::json book_ = nlohmann::json::array();
  nlohmann::json profile_;
  nlohmann::json positions_ = nlohmann::json::array();
  nlohmann::json funds_;
  std::function<double()> margin_used_;
  std::shared_ptr<FakeMarket> market_;
  std::map<std::string, std::string> symbols_;
  nlohmann::json market_book() const;
  std::chrono::milliseconds book_delay_{0};
  int next_order_ = 1;
};

}  // namespace velmora::fakes
