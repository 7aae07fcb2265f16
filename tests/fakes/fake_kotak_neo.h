#pragma once

// A loopback fake of Kotak Neo's older trade API playing both hosts: the password grant, the two
// login validations (password, then MPIN) with the OTP request between, and the "quick" order
// routes, whose request arrives as the form field jData with the server id in the query. Every
// request is recorded; scripted answers (a connection reset, say) go first.

#include "fakes/fake_route_table.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmora::fakes {

class FakeKotakNeo {
 public:
  FakeKotakNeo();
  ~FakeKotakNeo();

  std::string origin() const;
  RouteRecorder& recorder() { return recorder_; }

  std::string consumer_key = "ck-1", consumer_secret = "cs-1", api_user = "api-user", api_password = "api-pass";
  std::string mobile = "+919876543210", trade_password = "trade-pass", mpin = "654321", user_id = "KN-USER-1";
  std::string access_token = "kotak-access-token", session_token = "kotak-session-token";
  std::string sid = "kotak-sid", server_id = "server-7";

  // Replies of the quick routes by path (after /Orders/2.0/quick/).
  void set_reply(const std::string& quick_path, nlohmann::json reply);

 private:
  FakeReply route(const FakeRequest& request);

  RouteRecorder recorder_;
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json> replies_;
  std::unique_ptr<FakeHttpServer> server_;
};

// A JWT-shaped token whose payload carries the claim sub (the signature is not real).
std::string unsigned_jwt(const std::string& subject);

}  // namespace velmora::fakes
