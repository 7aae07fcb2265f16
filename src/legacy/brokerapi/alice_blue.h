#pragma once

// The older module's Alice Blue client: the web login chain (user id, encrypted password, TOTP,
// authorisation of the client's API app, session exchange with a checksum of the API secret), the
// order calls on the open-API host, the margin read, and the modify and order-history calls the
// standalone scalper uses.

#include "base/http_session.h"
#include "base/totp.h"
#include "brokers/http_send.h"
#include "brokers/registry.h"
#include "legacy/brokerapi/brokerapi.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::legacy::brokerapi {

inline constexpr std::string_view ALICE_LOGIN_HOST = "https://ant.aliceblueonline.com";
inline constexpr std::string_view ALICE_ORDER_HOST = "https://a3.aliceblueonline.com";
// Every placement names this order source.
inline constexpr const char* ALICE_ORDER_SOURCE = "Kestrane";

struct AliceBlueOptions {
  std::string login_host;        // the web login host (login chain, margin); real or sandbox when empty
  std::string order_host;        // the open-API order host; real or sandbox when empty
  brokers::HttpSend send;        // order and margin calls; a transport of the object's own when empty
  brokers::HttpSend login_send;  // the login chain; a login transport when empty
  base::TotpClock totp_clock;    // the system clock when empty
};

// The Fail map for a refusal at `step`: the broker's words from the last reply, else the error's.
nlohmann::json _alice_login_failure(std::string_view step, const std::optional<base::HttpResponse>& last_reply,
                                    const std::exception& error);

class AliceBlue {
 public:
  explicit AliceBlue(AliceBlueOptions options = {});

  // The session header map; {"Fail": sentence} on a refusal; null when an argument is missing.
  // A transport failure is thrown (base::HttpError).
  nlohmann::json login(const brokers::LoginKwargs& kwargs);

  nlohmann::json place_order(const Args& args, const nlohmann::json& headers);
  nlohmann::json cancel_order(const Args& args, const nlohmann::json& headers);
  nlohmann::json margin(const nlohmann::json& headers);
  // The net position row of the `token` argument whose net quantity is at least `qty` in absolute
  // value, or null (also when the broker answers no list).
  nlohmann::json get_positions(const Args& args, const nlohmann::json& headers);
  nlohmann::json modify_order(const Args& args, const nlohmann::json& headers);
  nlohmann::json single_order_history(const Args& args, const nlohmann::json& headers);

 private:
  base::HttpResponse order_call(std::string_view path, const nlohmann::json& headers, const std::string& body);

  AliceBlueOptions options_;
};

}  // namespace velmora::legacy::brokerapi
