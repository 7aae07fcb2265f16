#pragma once

// The older module's Zerodha class over Kite Connect version 3: a login through the broker's web
// login endpoints to a request token and its checksum exchange, and the order, status, position,
// quote, margin and logout calls of the calling convention. Every call is its own connection.

#include "base/totp.h"
#include "brokers/http_send.h"
#include "legacy/brokerapi/convention.h"
#include "legacy/brokerapi/older_http.h"

#include <string>

namespace velmora::legacy::brokerapi {

// The user agent of the broker's own published client library, which the session carries.
inline constexpr const char* KITE_LIBRARY_AGENT = "Kiteconnect-python/4.2.0";
inline constexpr double ZERODHA_ORDER_TIMEOUT_S = 7.0;
inline constexpr double ZERODHA_READ_TIMEOUT_S = 10.0;
inline constexpr int ZERODHA_FINISH_HOPS = 8;

struct ZerodhaOptions {
  std::string connect_host;    // /connect/login; the real one (or the sandbox) when empty
  std::string web_host;        // the web login host
  std::string api_host;        // the REST base
  std::string web_domain;      // the finish chain stays within these two domains
  std::string connect_domain;
  brokers::HttpSend send;      // REST calls and the token exchange; a fresh connection each when empty
  std::string ca_file;         // extra trust anchors of the login's session (loopback TLS)
  base::TotpClock totp_clock;  // the system clock when empty
};

class Zerodha : public OlderBroker {
 public:
  explicit Zerodha(ZerodhaOptions options = {});

  // The flat session; null (after a "Please provide" notice) when a credential key is absent.
  // Every other failure is thrown.
  nlohmann::json login(const brokers::LoginKwargs& kwargs) override;
  nlohmann::json place_order(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json modify_order(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json cancel_order(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json single_order_history(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json get_positions(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json margin(const nlohmann::json& headers) override;
  nlohmann::json logout(const nlohmann::json& headers) override;
  nlohmann::json get_trade_book(const nlohmann::json& headers) override;
  nlohmann::json get_quotes(const Args& args, const nlohmann::json& headers) override;

  const ZerodhaOptions& options() const { return options_; }

 private:
  nlohmann::json rest(const std::string& method, const std::string& path, const nlohmann::json& headers,
                      const Fields* form, bool changes_order, std::string_view call);

  ZerodhaOptions options_;
};

// The request token of a finish redirect's address: the first request_token of its query, decoded and
// cut at its first blank; empty when there is none.
std::string kite_request_token(std::string_view location);

}  // namespace velmora::legacy::brokerapi
