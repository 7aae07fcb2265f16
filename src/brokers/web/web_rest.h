#pragma once

// The order client of Upstox, Kotak Neo ("Kotak"), Groww and Firstock over a session's header
// map: places, cancels and modifies orders in each broker's wire form, reads an order's state from
// an order book shared for 1.5 seconds, and reads positions and margins in one shape. Order
// changes are never sent twice; one that got no answer after its bytes left is reported as
// possibly delivered (BrokerTransportError), never as a refusal.

#include "base/http_session.h"
#include "brokers/http_send.h"
#include "brokers/outcome_unknown.h"
#include "brokers/throttled.h"
#include "brokers/web/web_hosts.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::brokers::web {

inline constexpr double WEB_BOOK_CACHE_S = 1.5;
inline constexpr double WEB_CALL_TIMEOUT_S = 20.0;

// Every refusal or failure of these four brokers, in the broker's words where it gave any.
class BrokerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No answer came. For an order change the text says it may have reached the broker.
class BrokerTransportError : public BrokerError {
 public:
  BrokerTransportError(std::string text, base::HttpError cause)
      : BrokerError(std::move(text)), cause_(std::move(cause)) {}
  const base::HttpError& cause() const { return cause_; }

 private:
  base::HttpError cause_;
};

// An order change the broker answered with its rate limit: it took nothing (see Throttled).
class BrokerThrottled : public BrokerError, public Throttled {
 public:
  using BrokerError::BrokerError;
};

// An order change whose fate the broker did not tell (see OutcomeUnknown): never a refusal.
class BrokerOutcomeUnknown : public BrokerTransportError, public OutcomeUnknown {
 public:
  BrokerOutcomeUnknown(std::string text, base::HttpError cause, long http_status)
      : BrokerTransportError(std::move(text), cause), OutcomeUnknown(std::move(cause), http_status) {}
};

// Exchange to Kotak's segment code (NSE nse_cm, BSE bse_cm, NFO nse_fo, BFO bse_fo, MCX mcx_fo).
const std::map<std::string, std::string, std::less<>>& KOTAK_SEGMENTS();

// The broker's display name in messages ("Kotak Neo" for Kotak).
std::string web_broker_name(std::string_view broker);

// The reply's JSON, or BrokerError: not JSON, an error status, or a refusal inside an HTTP 200.
nlohmann::json checked(const base::HttpResponse& reply, std::string_view broker);

// The first of the keys whose value is neither null nor empty text, as a number (thousands commas
// removed); none when there is none or it is not a number.
std::optional<double> number(const nlohmann::json& row, std::initializer_list<std::string_view> keys);

// The text with every one of the values (those of 6 characters or more) replaced by the redaction
// mark: a broker that echoes a session token in its refusal must not put it on the card or in a log.
std::string without_values(std::string text, const std::vector<std::string>& values);

// A number as the brokers take it in text: the shortest round-trip form, a price keeping one
// decimal at least (101.5, 100.0).
std::string price_text(double value);

struct WebOrder {
  std::string exchange;    // NSE, BSE, NFO, BFO, MCX
  std::string symbol;      // trading symbol (Upstox: the instrument key)
  std::string side;        // BUY or SELL
  std::string order_type;  // LIMIT, SL or SL-M
  std::string product;     // MIS, NRML or CNC
  long long quantity = 0;  // broker units
  double price = 0.0;
  double trigger = 0.0;
  std::string tag;
};

struct WebModify {
  std::string order_type;
  long long quantity = 0;
  double price = 0.0;
  double trigger = 0.0;
};

struct WebPosition {
  std::string exchange;
  std::string token;
  std::string symbol;
  std::string product;
  long long quantity = 0;
};

class WebBrokerRest {
 public:
  struct Status {
    std::string status;  // complete, rejected, cancelled, open or sent
    long long filled = 0;
    double avg_price = 0.0;
    std::string message;
    bool not_found = false;
  };
  using Query = std::vector<std::pair<std::string, std::string>>;

  // `headers` is the session's header map; `clock` gives monotonic seconds (steady clock when empty).
  WebBrokerRest(std::string broker, nlohmann::json headers, HttpSend send = {}, WebHosts hosts = default_web_hosts(),
                std::function<double()> clock = {});

  // One call; the checked reply (for Groww its `payload` when present).
  nlohmann::json request(std::string_view method, std::string_view route, const nlohmann::json* payload = nullptr,
                         const Query* query = nullptr);

  std::string place(const WebOrder& order);
  nlohmann::json book();
  Status status(std::string_view order_id);
  void cancel(std::string_view order_id);
  void modify(std::string_view order_id, const WebModify& change);
  std::vector<WebPosition> positions();
  std::pair<std::optional<double>, std::optional<double>> margins();

  const std::string& broker() const { return broker_; }
  const std::string& base() const { return base_; }

 private:
  using Rows = std::shared_ptr<const nlohmann::json>;
  // The shared book without a copy: readers of one fetch hold the same rows.
  Rows book_rows();
  nlohmann::json fetch_book();
  std::string segment_of(std::string_view order_id);
  // Drops the cached book and marks every fetch under way as older than this change.
  void changed();
  template <class F>
  auto change(F&& body);

  std::string broker_;
  std::string name_;
  nlohmann::json headers_;
  HttpSend send_;
  WebHosts hosts_;
  std::function<double()> clock_;
  std::string base_;

  std::mutex change_mutex_;  // place, cancel and modify run one at a time

  std::mutex mutex_;  // guards the fields below
  Rows book_;
  double book_at_ = 0;
  std::uint64_t epoch_ = 0;
  std::optional<std::shared_future<Rows>> flight_;
  std::uint64_t flight_epoch_ = 0;
  std::map<std::string, std::string, std::less<>> groww_segments_;
};

}  // namespace velmora::brokers::web
