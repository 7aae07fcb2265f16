#pragma once

// The older module's Upstox class over the broker's version 2 REST API. Its login drives the
// broker's authorisation dialog in a hidden browser up to the redirect to a local address and
// exchanges the code for an access token; every later call first pauses 2 seconds.

#include "base/totp.h"
#include "brokers/browser/hidden_login.h"
#include "brokers/http_send.h"
#include "legacy/brokerapi/convention.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::legacy::brokerapi {

inline constexpr const char* UPSTOX_REDIRECT = "http://127.0.0.1/getCode";
inline constexpr const char* UPSTOX_BROWSER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/79.0.3945.79 "
    "Safari/537.36";
inline constexpr double UPSTOX_CALL_PAUSE_S = 2.0;
inline constexpr double UPSTOX_STATUS_REREAD_S = 1.0;
inline constexpr double UPSTOX_STATUS_LIMIT_S = 10.0;

struct UpstoxOptions {
  std::string base;        // the REST base; the broker's (or the sandbox's) when empty
  std::string redirect = UPSTOX_REDIRECT;
  brokers::HttpSend send;  // a connection of its own per call when empty
  // The browsers tried in turn, with their names; Chrome, then Edge when empty.
  std::vector<std::pair<std::string, brokers::browser::BrowserFactory>> browsers;
  std::function<void(double)> sleep;  // a real sleep when empty
  base::TotpClock totp_clock;         // the system clock when empty
  double element_wait_s = 5.0;
};

class Upstox : public OlderBroker {
 public:
  explicit Upstox(UpstoxOptions options = {});

  // {headers: {Authorization, Accept}}; {"Fail": "Fail_Upstox"} on any failure.
  nlohmann::json login(const brokers::LoginKwargs& kwargs) override;
  nlohmann::json place_order(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json modify_order(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json cancel_order(const Args& args, const nlohmann::json& headers) override;
  // A transitional state is read again 1 s apart for at most 10 s; then the last state is answered.
  nlohmann::json single_order_history(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json get_positions(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json margin(const nlohmann::json& headers) override;

  // The authorisation dialog's address (key and redirect put in unencoded).
  std::string dialog_url(const std::string& api_key) const;

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& session,
                      const nlohmann::json* body, bool changes_order, std::string_view name, bool log = true);
  std::string browser_code(const brokers::LoginKwargs& kwargs);

  UpstoxOptions options_;
};

// The text after the last "code=" of an address; empty when it has none.
std::string upstox_code(const std::string& url);

}  // namespace velmora::legacy::brokerapi
