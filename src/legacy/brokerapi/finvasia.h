#pragma once

// The older module's Finvasia (Shoonya) client. Its login is the program's only Shoonya login:
// the broker's hosted OAuth page filled in a hidden browser for a one-use code, the code exchanged
// for an access token through the account's route, and the header map NorenRest reads. The order,
// history and margin calls serve only the standalone scalper.

#include "brokers/browser/hidden_login.h"
#include "brokers/http_send.h"
#include "brokers/registry.h"
#include "brokers/shoonya/noren_rest.h"
#include "legacy/brokerapi/brokerapi.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::legacy::brokerapi {

inline constexpr double FINVASIA_EXCHANGE_TIMEOUT_S = 20.0;

struct FinvasiaOptions {
  brokers::shoonya::NorenHosts hosts;  // the two REST roots
  std::string callback_url;            // the registered redirect; redirect_url("Finvasia") when empty
  // The hidden login itself (tests may stand in for the browser); browser::hidden_login when empty.
  std::function<std::string(const brokers::browser::HiddenLogin&)> hidden_login;
  // Browsers tried by the factory in order, with their names; Chrome, then Edge when empty.
  std::vector<std::pair<std::string, brokers::browser::BrowserFactory>> browsers;
  brokers::HttpSend exchange_send;  // the code exchange; a one-off request when empty
  std::string scalper_root;         // the standalone scalper's root; FINVASIA_HOST when empty
  brokers::HttpSend send;           // the scalper's calls; a one-off request each when empty
  const base::TotpClock* totp_clock = nullptr;
};

class Finvasia {
 public:
  explicit Finvasia(FinvasiaOptions options = {});

  // The session header map; every failure is thrown with the card's sentence.
  nlohmann::json login(const brokers::LoginKwargs& kwargs);
  // A started browser for the hidden login (Chrome, else Edge); BrowserStartError when none starts.
  std::unique_ptr<brokers::browser::WebDriver> _oauth_browser(bool headless,
                                                              const std::vector<std::string>& extra_args = {});
  std::string _oauth_authcode(const std::string& login_url, const std::string& user, const std::string& password,
                              const std::string& totp_key);

  // The standalone scalper's calls.
  nlohmann::json place_order(const Args& args, const nlohmann::json& headers);
  nlohmann::json cancel_order(const Args& args, const nlohmann::json& headers);
  nlohmann::json modify_order(const Args& args, const nlohmann::json& headers);
  nlohmann::json single_order_history(const Args& args, const nlohmann::json& headers);
  nlohmann::json margin(const nlohmann::json& headers);
  // The PositionBook row of the `token` argument whose net quantity is at least `qty` in absolute
  // value, or null (also for the broker's "no data" answer to an empty book).
  nlohmann::json get_positions(const Args& args, const nlohmann::json& headers);
  // The day's OrderBook rows as the broker sends them (an empty list for its "no data" answer);
  // {stat "Not Ok", emsg} for any other refusal.
  nlohmann::json get_trade_book(const nlohmann::json& headers);
  // GetQuotes of the `token` argument on `exchange` as the broker sends it; {stat "Not Ok", emsg}
  // when it refuses; null, with nothing sent, without a session, exchange or token.
  nlohmann::json get_quotes(const Args& args, const nlohmann::json& headers);
  // Ends the session at the broker; its reply as sent.
  nlohmann::json logout(const nlohmann::json& headers);

 private:
  nlohmann::json scalper_post(const std::string& endpoint, const nlohmann::ordered_json& values,
                              const nlohmann::json& headers, bool changes_order);
  brokers::browser::BrowserFactory factory();

  FinvasiaOptions options_;
};

// The login address of the client id on the root's OAuth page (the id percent-encoded).
std::string finvasia_login_url(const std::string& rest_root, const std::string& client_id);

}  // namespace velmora::legacy::brokerapi
