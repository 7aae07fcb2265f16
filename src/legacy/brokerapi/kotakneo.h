#pragma once

// The older module's Kotak Neo class over the broker's older trade API: a password-grant token for
// the API app, a two-step login (password, then MPIN) giving a session id and a server id, and the
// "quick" order calls whose request travels as the form field jData with the server id in the query.

#include "brokers/http_send.h"
#include "legacy/brokerapi/convention.h"

#include <functional>
#include <string>

namespace velmora::legacy::brokerapi {

inline constexpr const char* KOTAK_LOGIN_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/86.0.4240.75 "
    "Safari/537.36";
inline constexpr int KOTAK_LOGIN_RESETS = 5;

struct KotakNeoOptions {
  std::string token_host;    // /oauth2/token; the broker's (or the sandbox's) when empty
  std::string gateway_host;  // login and order calls
  brokers::HttpSend send;    // a connection of its own per call when empty
  std::function<void(double)> sleep;  // a real sleep when empty
  double timeout_s = 15.0;
};

class Kotakneo : public OlderBroker {
 public:
  explicit Kotakneo(KotakNeoOptions options = {});

  // {headers: {Sid, Auth, neo-fin-key, Authorization, accept}, sId}; null after a notice when a key
  // is absent, or after a failure other than a connection reset; {"Fail": "Fail_Kotak"} after the
  // fifth reset.
  nlohmann::json login(const brokers::LoginKwargs& kwargs) override;
  nlohmann::json place_order(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json modify_order(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json cancel_order(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json single_order_history(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json get_positions(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json margin(const nlohmann::json& headers) override;

 private:
  nlohmann::json login_once(const brokers::LoginKwargs& kwargs);
  nlohmann::json quick(const std::string& method, const std::string& path, const nlohmann::json& session,
                       const nlohmann::json* request, bool changes_order, std::string_view name, bool log = true);

  KotakNeoOptions options_;
};

// The `sub` claim of a JWT's payload (the signature is not checked); empty when it cannot be read.
std::string jwt_subject(const std::string& token);

}  // namespace velmora::legacy::brokerapi
