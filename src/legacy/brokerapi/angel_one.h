#pragma once

// The older module's Angel One client (SmartAPI REST): the login whose header map becomes the
// account's session for the day, the order calls, and the order-history and margin reads the
// standalone scalper uses.

#include "base/totp.h"
#include "brokers/http_send.h"
#include "brokers/registry.h"
#include "legacy/brokerapi/brokerapi.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace velmora::legacy::brokerapi {

inline constexpr std::string_view ANGEL_API_HOST = "https://apiconnect.angelone.in";
// The broker wants a public address header; one fixed text for every account and machine.
inline constexpr const char* ANGEL_PUBLIC_IP = "192.0.2.10";
inline constexpr int ANGEL_ORDER_READ_TRIES = 5;
inline constexpr double ANGEL_ORDER_READ_WAIT_S = 1.2;

struct AngelOneOptions {
  std::string host;                   // the SmartAPI origin; the real one (or the sandbox) when empty
  brokers::HttpSend send;             // order and read calls; a transport of the object's own when empty
  brokers::HttpSend login_send;       // the login; a login transport when empty
  base::TotpClock totp_clock;         // the system clock when empty
  std::function<void(double)> sleep;  // a real sleep when empty
};

class AngelOne {
 public:
  explicit AngelOne(AngelOneOptions options = {});

  // The session header map; {"Fail": words} on a refusal; a text for an unexpected failure; null
  // when Id, mpin, TOTP or API is missing. A transport failure is thrown (base::HttpError).
  nlohmann::json login(const brokers::LoginKwargs& kwargs);

  nlohmann::json place_order(const Args& args, const nlohmann::json& headers);
  nlohmann::json cancel_order(const Args& args, const nlohmann::json& headers);
  nlohmann::json modify_order(const Args& args, const nlohmann::json& headers);
  // The order's row in the module's single-order form; "Not Ok" after ANGEL_ORDER_READ_TRIES
  // reads that did not find it.
  nlohmann::json single_order_history(const Args& args, const nlohmann::json& headers);
  // The account's position row of the `token` argument whose net quantity is at least `qty` in
  // absolute value, or null (also when the broker answers no list).
  nlohmann::json get_positions(const Args& args, const nlohmann::json& headers);
  // {margin_used, margin_avail} as numbers, or null.
  nlohmann::json margin(const nlohmann::json& headers);
  // The day's order book rows as the broker sends them (an empty list for an empty book);
  // {stat "Not Ok", emsg} when the broker refuses the read.
  nlohmann::json get_trade_book(const nlohmann::json& headers);
  // The broker's last-price data of the `token` argument on `exchange` (`symbol` sent beside it);
  // {stat "Not Ok", emsg} when the broker refuses; null, with nothing sent, without a session,
  // exchange or token.
  nlohmann::json get_quotes(const Args& args, const nlohmann::json& headers);
  // Ends the session at the broker; its reply as sent.
  nlohmann::json logout(const nlohmann::json& headers);

  const std::string& host() const { return options_.host; }

 private:
  // A POST is an order change (sent once) unless `reads` says otherwise.
  base::HttpResponse call(std::string_view method, std::string_view path, const nlohmann::json& headers,
                          const nlohmann::ordered_json* body, bool reads = false);

  AngelOneOptions options_;
};

// One row of Angel One's order book in the module's single-order form: a rejected, cancelled or
// complete order with `stat` "Ok", its status, `avgprc`, `price` and `trigger`; one still working
// as `working_order_reply`. Whatever has filled of an order not complete goes with it (`avgprc`,
// `filledqty`).
nlohmann::json angel_order_reply(const nlohmann::json& row);

}  // namespace velmora::legacy::brokerapi
