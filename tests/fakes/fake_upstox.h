#pragma once

// A loopback fake of Upstox's version 2 API: the authorisation dialog (a mobile number, an OTP
// and a PIN page in one document, then a redirect carrying the code), the token exchange, the
// order routes with scripted states for the details read, positions and funds, and the
// market-data feed's authorise call handing out a single-use socket address on its websocket,
// which serves version 2 FeedResponse messages. Every request is recorded.

#include "fakes/fake_route_table.h"
#include "fakes/ws_fake.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace velmora::fakes {

class FakeUpstox {
 public:
  FakeUpstox();
  ~FakeUpstox();

  std::string origin() const;
  // The redirect address the fake's dialog sends the browser to (it answers 200).
  std::string redirect() const { return origin() + "/getCode"; }
  RouteRecorder& recorder() { return recorder_; }
  WsFake& feed() { return ws_; }

  std::string api_key = "upstox-key", secret = "upstox-secret", mobile = "9876543210", pin = "112233";
  std::string totp_key = "JBSWY3DPEHPK3PXP", code = "abc", access_token = "upstox-access-token";

  // The details read answers these states in turn, the last one for ever after.
  void set_states(std::deque<std::string> states);
  int detail_reads() const;
  // Socket addresses handed out so far (each one good for one connection).
  int authorisations() const;
  nlohmann::json positions = {{"status", "success"}, {"data", nlohmann::json::array()}};
  nlohmann::json funds = {{"status", "success"},
                          {"data", {{"equity", {{"used_margin", 250.5}, {"available_margin", 10000.0}}}}}};

 private:
  FakeReply route(const FakeRequest& request);

  RouteRecorder recorder_;
  mutable std::mutex mutex_;
  std::deque<std::string> states_{"complete"};
  int detail_reads_ = 0;
  int authorisations_ = 0;
  std::set<std::string> used_targets_;
  WsFake ws_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace velmora::fakes
