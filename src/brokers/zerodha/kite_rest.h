#pragma once

// The order client of one Zerodha account over Kite Connect v3: place, cancel, modify, one order's
// state from its history and the equity margin. Calls carry no shared state; order changes are
// sent once and never repeated.

#include "brokers/http_send.h"
#include "brokers/zerodha/kite_hosts.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::brokers::zerodha {

inline constexpr double KITE_CALL_TIMEOUT_S = 15.0;

// A failure of the Zerodha login or client, in the broker's words where it gave any.
class KiteError : public std::runtime_error {
 public:
  explicit KiteError(const std::string& text, long http_status = 0, std::string error_type = {})
      : std::runtime_error(text), http_status_(http_status), error_type_(std::move(error_type)) {}
  long http_status() const { return http_status_; }
  const std::string& error_type() const { return error_type_; }
  // The session is gone (HTTP 403 or a TokenException): never a "not found".
  bool session_error() const { return http_status_ == 403 || error_type_ == "TokenException"; }

 private:
  long http_status_;
  std::string error_type_;
};

// The broker refused the user id, the password or the TOTP: never submitted again.
class KiteRefused : public KiteError {
 public:
  using KiteError::KiteError;
};

struct KiteStatus {
  std::string status = "sent";  // complete, rejected, cancelled, open or sent
  long long filled = 0;
  double avg_price = 0.0;
  std::string message;
  bool not_found = false;
};

struct KiteOrder {
  std::string exchange;
  std::string symbol;
  std::string side;        // BUY or SELL
  std::string order_type;  // LIMIT, SL, SL-M or MARKET
  std::string product;     // MIS, NRML or CNC
  long long quantity = 0;  // broker units
  double price = 0.0;
  double trigger = 0.0;
  std::string tag = "Velmora";
};

struct KiteModify {
  std::string order_type;
  long long quantity = 0;
  double price = 0.0;
  double trigger = 0.0;
};

using KiteForm = std::vector<std::pair<std::string, std::string>>;

// Letters and digits of the tag, first 20; "Velmora" when none remain.
std::string kite_tag(std::string_view tag);
std::string kite_state(std::string_view word);
// The form as application/x-www-form-urlencoded text.
std::string form_body(const KiteForm& form);

class KiteRest {
 public:
  // Without `send` every call is a one-off request on the calling thread's egress route.
  explicit KiteRest(const nlohmann::json& headers, HttpSend send = {}, KiteHosts hosts = default_kite_hosts());

  std::string place(const KiteOrder& order);
  void cancel(std::string_view order_id);
  void modify(std::string_view order_id, const KiteModify& change);
  KiteStatus status(std::string_view order_id);
  // (available, used), each none when absent.
  std::pair<std::optional<double>, std::optional<double>> margins();

  // One call; the reply's JSON. Raises KiteError for a reply that is not a success.
  nlohmann::json _call(std::string_view method, std::string_view path, const KiteForm* form = nullptr);

  const std::string& authorization() const { return authorization_; }

 private:
  std::string authorization_;
  HttpSend send_;
  KiteHosts hosts_;
};

}  // namespace velmora::brokers::zerodha
