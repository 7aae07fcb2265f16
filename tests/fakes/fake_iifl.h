#pragma once

// A loopback fake of IIFL: the interactive trading API (session, orders with their history,
// positions, balance), the market-data API's login and REST subscriptions, and the market-data
// Socket.IO socket (Engine.IO 4 over a websocket: the open packet, the namespace join, pings and
// the "1512-json-full" price event). Every REST request is recorded; scripted answers go first.

#include "fakes/fake_route_table.h"
#include "fakes/ws_fake.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace velmora::fakes {

class FakeIifl {
 public:
  FakeIifl();
  ~FakeIifl();

  std::string origin() const;  // REST, both APIs
  // The Socket.IO server's origin ("http://127.0.0.1:<port>"), its path /apimarketdata/socket.io/.
  std::string socket_origin() const;
  WsFake& socket() { return ws_; }
  RouteRecorder& recorder() { return recorder_; }

  std::string app_key = "iifl-app-key", secret = "iifl-secret", token = "iifl-session-token";
  std::string md_key = "iifl-md-key", md_secret = "iifl-md-secret", md_token = "iifl-md-token";
  std::string user = "IIFL01";

  // GET /interactive/orders answers this list of rows for every order id.
  void set_history(nlohmann::json rows);
  nlohmann::json positions = {{"type", "success"}, {"result", {{"positionList", nlohmann::json::array()}}}};
  nlohmann::json balance = {
      {"type", "success"},
      {"result",
       {{"BalanceList",
         {{{"limitObject", {{"RMSSubLimits", {{"marginUtilized", "1500.5"}, {"netMarginAvailable", "98500"}}}}}}}}}}};

  // Sends the price event to every joined client, with the price object as JSON text.
  void emit_price(const nlohmann::json& price);
  // Sends a raw Socket.IO frame to every client.
  void send_frame(const std::string& frame);
  int joins() const;

 private:
  FakeReply route(const FakeRequest& request);

  RouteRecorder recorder_;
  mutable std::mutex mutex_;
  nlohmann::json history_ = nlohmann::json::array();
  int next_ = 1;
  int joins_ = 0;
  WsFake ws_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace velmora::fakes
