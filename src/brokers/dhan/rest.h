#pragma once

// The order client of one Dhan account over the broker's version-2 REST interface: places, cancels
// and modifies orders, reads the order book (shared for 1.5 seconds; an order's row only ever from a
// book fetched after that order's last change returned, the whole book only from one fetched after
// any change returned; readers at one moment share one fetch), positions, fund
// limits and the profile, and turns an order-book row into a normalised state. Every call waits for
// its place in the account's call budget. An order-changing call is never sent twice, except a
// cancel or a modify after an HTTP 429 answer; a last 429 to an order call raises DhanThrottled
// (Dhan took nothing), and one whose outcome is unknown raises DhanOutcomeUnknown.

#include "brokers/call_budget.h"
#include "brokers/dhan/dhan_error.h"
#include "brokers/dhan/dhan_http.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora::brokers::dhan {

inline constexpr std::string_view DHAN_API_HOST = "https://api.dhan.co";
inline constexpr double ORDER_BOOK_CACHE_S = 1.5;
inline constexpr double DHAN_CALL_TIMEOUT_S = 20.0;
inline constexpr int DHAN_CALL_TRIES = 3;

inline constexpr const char* SESSION_INVALID = "Dhan session is invalid or expired. Reconnect the broker.";

// An order call whose fate is unknown: the request left (its connection died after bytes were
// written), Dhan answered 5xx, or the answer did not read. The order may exist at the broker, so
// the caller looks it up by its correlation id (place) or in the order book before sending anything
// again. A DhanTransportError whose cause says the request may have been sent; a 5xx or an
// unreadable answer carries a receive-kind cause with that HTTP status.
class DhanOutcomeUnknown : public DhanTransportError {
 public:
  DhanOutcomeUnknown(std::string text, base::HttpError cause, long http_status, std::string correlation_id)
      : DhanTransportError(std::move(text), std::move(cause)),
        http_status_(http_status),
        correlation_id_(std::move(correlation_id)) {}
  // The HTTP status of the answer, 0 when none came.
  long http_status() const { return http_status_; }
  // The correlationId the order was sent with (place), else empty.
  const std::string& correlation_id() const { return correlation_id_; }

 private:
  long http_status_;
  std::string correlation_id_;
};

// Exchange to segment, product and order type as Dhan spells them.
std::string segment_for_exchange(std::string_view exchange);
std::string product_for(std::string_view product);
// Empty for an order type Dhan does not take.
std::string order_type_for(std::string_view order_type);

struct DhanStatus {
  std::string status;  // complete, rejected, cancelled, open or sent
  long long filled_units = 0;
  long long total_units = 0;
  double avg_price = 0.0;
  std::string message;
  bool not_found = false;
};

struct DhanOrder {
  std::string exchange;     // NFO, BFO, MCX, NSE, BSE
  std::string security_id;  // the instrument token
  std::string symbol;
  std::string side;        // BUY or SELL
  std::string order_type;  // LIMIT, MARKET, SL, SL-M
  std::string product;     // MIS, NRML, CNC
  long long quantity = 0;  // broker units (MCX in lots)
  double price = 0.0;
  double trigger = 0.0;
};

struct DhanPlaced {
  std::string order_id;
  nlohmann::json raw;  // the whole reply
};

// "vl_", up to 12 letters and digits of the symbol, "_", the epoch milliseconds modulo 1e8 in base 36.
std::string correlation_id(std::string_view symbol, std::int64_t epoch_ms);
std::string correlation_id(std::string_view symbol);

std::string norm_status(std::string_view broker_word, long long filled, long long total);
DhanStatus read_status(const nlohmann::json* row);
inline DhanStatus read_status(const std::optional<nlohmann::json>& row) { return read_status(row ? &*row : nullptr); }

class DhanRest {
 public:
  // Time for the book cache and the waits between tries; tests set their own.
  struct Clock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(double)> sleep;
    std::function<std::int64_t()> epoch_ms;
  };
  static Clock system_clock();

  DhanRest(std::string access_token, std::string client_id, HttpSend send = {},
           std::string host = std::string(DHAN_API_HOST), Clock clock = system_clock());

  DhanPlaced place(const DhanOrder& order);
  // The same under the caller's own id of the order (letters and digits, at most 25 characters),
  // so an order whose answer was lost can be found by it; a generated one when empty.
  // `kind` (exit or entry) is its place in the call budget.
  DhanPlaced place(const DhanOrder& order, std::string_view correlation,
                   CallBudget::Kind kind = CallBudget::Kind::entry);
  void cancel(std::string_view order_id);
  // Price and trigger from the caller; quantity and order type from the resting order. `kind`: an
  // exit's or a stop's move is an exit in the call budget, never held back for entries.
  void modify(std::string_view order_id, double price, double trigger,
              CallBudget::Kind kind = CallBudget::Kind::modify);
  // Price, trigger, order type (as `place` takes it) and quantity in broker units from the caller; an
  // empty type or a quantity of 0 keeps the resting order's, read afresh. Sent once, even after a 429.
  void modify(std::string_view order_id, double price, double trigger, std::string_view order_type, long long quantity);

  // The whole book. `fresh`: from a fetch begun after this call (one such fetch serves every reader
  // waiting for it); else the shared book when it is recent and no change was made since.
  nlohmann::json order_book(bool fresh = false);
  std::optional<nlohmann::json> order(std::string_view order_id, bool fresh = false);
  nlohmann::json positions();
  nlohmann::json fund_limit();
  nlohmann::json profile();

  // One call with the retry rules; `path` comes after "/v2". Returns the reply's JSON whatever its
  // status (a last 429 or 5xx included).
  nlohmann::json req(std::string_view method, std::string_view path, const nlohmann::ordered_json* body = nullptr,
                     double timeout_s = DHAN_CALL_TIMEOUT_S);

  const std::string& client_id() const { return client_id_; }
  // The account's call budget every call waits on (none: calls are not spaced). Set before use.
  void set_budget(std::shared_ptr<CallBudget> budget) { budget_ = std::move(budget); }

 private:
  struct Reply {
    long status = 0;
    nlohmann::json body;
  };
  // `correlation` names a placed order in the DhanOutcomeUnknown of an order call.
  // `kind` is the call's place in the budget.
  Reply call(std::string_view method, std::string_view path, const nlohmann::ordered_json* body, double timeout_s,
             CallBudget::Kind kind, std::string_view correlation = {}, int tries = DHAN_CALL_TRIES);
  // The PUT of a modify with the broker's own order type; `tries` as in `call`.
  void send_modify(std::string_view order_id, double price, double trigger, const std::string& type, long long quantity,
                   int tries, CallBudget::Kind kind = CallBudget::Kind::modify);
  nlohmann::json read_object(std::string_view path);
  nlohmann::json read_list(std::string_view path);
  // Marks an order change of `order_id` (empty: an order not known yet, a placement) as begun and
  // as returned: a book whose fetch began before the change returned is never used for that order
  // afterwards, nor by a whole-book read.
  void change_begins(const std::string& order_id);
  void change_returned(const std::string& order_id);
  struct ChangeMark {
    DhanRest& rest;
    std::string id;
    ChangeMark(DhanRest& r, std::string_view order_id) : rest(r), id(order_id) { rest.change_begins(id); }
    ~ChangeMark() { rest.change_returned(id); }
    ChangeMark(const ChangeMark&) = delete;
    ChangeMark& operator=(const ChangeMark&) = delete;
  };
  // A book from a fetch numbered `needed` or later; `cached`: one that is at most ORDER_BOOK_CACHE_S old.
  nlohmann::json book_from(std::uint64_t needed, bool cached);

  std::string token_;
  std::string client_id_;
  HttpSend send_;
  std::string host_;
  Clock clock_;
  std::shared_ptr<CallBudget> budget_;

  std::mutex mutex_;  // guards the fields below
  std::condition_variable fetched_;
  // Book fetches are numbered as they begin; a reader waits for the one it needs, and every reader
  // waiting at one moment shares one fetch.
  std::uint64_t fetches_begun_ = 0;
  bool fetching_ = false;
  std::uint64_t result_of_ = 0;  // the fetch whose answer `result_` / `failure_` is
  nlohmann::json result_;
  std::exception_ptr failure_;
  std::chrono::steady_clock::time_point result_at_{};
  std::uint64_t whole_from_ = 0;                           // the first fetch a whole-book read may use
  std::unordered_map<std::string, std::uint64_t> order_from_;  // the same for one order's row
};

}  // namespace velmora::brokers::dhan
