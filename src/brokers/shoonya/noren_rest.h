#pragma once

// The order client of one Shoonya account over the broker's Noren REST interface: every call is a
// POST of one endpoint name under the account's API base, with "jData=" and the request's JSON.
// A reply whose `stat` is not "Ok" is a refusal, raised in the broker's words. No call is repeated.

#include "brokers/http_send.h"
#include "brokers/outcome_unknown.h"
#include "brokers/throttled.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::brokers::shoonya {

// The broker's two REST roots, one per IP family of the account's static address.
inline constexpr std::string_view NOREN_HOST = "https://api.shoonya.com/NorenWClientAPI/";
inline constexpr std::string_view NOREN_IPV6_HOST = "https://api6.shoonya.com/NorenWClientAPI/";
inline constexpr std::string_view NOREN_PATH = "/NorenWClientAPI/";
inline constexpr double NOREN_CALL_TIMEOUT_S = 15.0;

// The roots in use: the real ones by default; loopback fakes in tests.
struct NorenHosts {
  std::string ipv4 = std::string(NOREN_HOST);
  std::string ipv6 = std::string(NOREN_IPV6_HOST);
};

class NorenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An order change Shoonya answered with its rate limit: it took nothing (see Throttled).
class NorenThrottled : public NorenError, public Throttled {
 public:
  using NorenError::NorenError;
};

// An order change whose fate Shoonya did not tell (see OutcomeUnknown): never a refusal.
class NorenOutcomeUnknown : public NorenError, public OutcomeUnknown {
 public:
  NorenOutcomeUnknown(const std::string& text, base::HttpError cause, long http_status)
      : NorenError(text), OutcomeUnknown(std::move(cause), http_status) {}
};

struct NorenStatus {
  std::string status = "sent";  // complete, rejected, cancelled, open or sent
  long long filled = 0;
  double avg_price = 0.0;
  std::string message;
  bool not_found = false;
};

struct NorenOrder {
  std::string exchange;
  std::string symbol;      // the broker's trading symbol
  std::string side;        // BUY or SELL
  std::string order_type;  // LIMIT, SL, SL-M or MARKET
  std::string product;     // MIS, NRML or CNC
  long long quantity = 0;  // broker units
  double price = 0.0;
  double trigger = 0.0;
  std::string tag = "Velmora";
};

struct NorenModify {
  std::string order_type;
  long long quantity = 0;  // not sent: the resting order's own quantity is
  double price = 0.0;
  double trigger = 0.0;
};

// The IPv6 root when the static address is an IPv6 address, else the IPv4 root.
std::string rest_base(std::string_view static_ip, const NorenHosts& hosts = {});
// The root without its /NorenWClientAPI/ path.
std::string rest_origin(std::string_view base);
// "jData=" and the JSON, with "%", "&" and "+" percent-encoded so a form-decoding server reads
// the value as sent ("M&M-EQ" stays one field).
std::string jdata_body(const nlohmann::ordered_json& values);
// Broker product and price-type codes; an unknown order type throws NorenError.
std::string noren_product(std::string_view product);
std::string noren_price_type(std::string_view order_type);
// The normalised state of a Noren status word.
std::string noren_state(std::string_view word);

class NorenRest {
 public:
  // `headers` is the session's header map. Without `send` every call is a one-off request that
  // follows the calling thread's egress route. Throws NorenError for a base of neither root.
  explicit NorenRest(const nlohmann::json& headers, HttpSend send = {}, NorenHosts hosts = {});

  std::string place(const NorenOrder& order);
  void cancel(std::string_view order_no);
  void modify(std::string_view order_no, const NorenModify& change);
  NorenStatus status(std::string_view order_no);
  // (available cash or none, margin used or 0.0)
  std::pair<std::optional<double>, double> limits();

  // One call: the reply's JSON (object or list). Raises no refusal itself.
  nlohmann::json _post(std::string_view endpoint, const nlohmann::ordered_json& values, bool changes_order = false);
  // The refusal's wording when the reply is one, else none.
  static std::optional<std::string> _refused(const nlohmann::json& reply);

  const std::string& base() const { return base_; }
  const std::string& uid() const { return uid_; }
  const std::string& actid() const { return actid_; }

 private:
  nlohmann::json history(std::string_view order_no);

  std::string base_;
  std::string uid_;
  std::string actid_;
  base::HttpHeaders headers_;
  HttpSend send_;
};

}  // namespace velmora::brokers::shoonya
