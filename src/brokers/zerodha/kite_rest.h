#pragma once

// The order client of one Zerodha account over Kite Connect v3: place, cancel, modify, one order's
// state and the equity margin. Order changes are sent once and never repeated. Status reads share
// one order-book read among every read asked within KITE_BOOK_SHARE_S of its start and after this
// client's last order change: Kite allows 10 reads a second per API key, and the engine follows
// each new order with six reads in its first second.

#include "brokers/call_budget.h"
#include "brokers/http_send.h"
#include "brokers/outcome_unknown.h"
#include "brokers/throttled.h"
#include "brokers/zerodha/kite_hosts.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::brokers::zerodha {

inline constexpr double KITE_CALL_TIMEOUT_S = 15.0;
// How long after an order-book read starts a status read may still take its answer: about one
// round trip, so a shared answer is no older than a read of the order's own would be.
inline constexpr double KITE_BOOK_SHARE_S = 0.1;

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

// The password or the TOTP went out and the answer did not read: the broker may have counted the
// attempt, so the credential is not submitted again, in this login or in a browser.
class KiteUnanswered : public KiteError {
 public:
  using KiteError::KiteError;
};

// An order change whose fate Zerodha did not tell (see OutcomeUnknown): never a refusal.
class KiteOutcomeUnknown : public KiteError, public OutcomeUnknown {
 public:
  KiteOutcomeUnknown(const std::string& text, base::HttpError cause, long http_status)
      : KiteError(text, http_status), OutcomeUnknown(std::move(cause), http_status) {}
};

// An order change Zerodha answered with its rate limit: it took nothing (see Throttled).
class KiteThrottled : public KiteError, public Throttled {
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

  // `kind` (exit or entry) is its place in the call budget.
  std::string place(const KiteOrder& order, CallBudget::Kind kind = CallBudget::Kind::entry);
  void cancel(std::string_view order_id);
  // `kind`: an exit's or a stop's move is an exit in the call budget, never held back for entries.
  void modify(std::string_view order_id, const KiteModify& change, CallBudget::Kind kind = CallBudget::Kind::modify);
  KiteStatus status(std::string_view order_id);
  // (available, used), each none when absent.
  std::pair<std::optional<double>, std::optional<double>> margins();

  // One call; the reply's JSON. Raises KiteError for a reply that is not a success, and for an
  // order change KiteOutcomeUnknown when its fate cannot be told. Its place in the call budget is
  // its method's: GET a read, DELETE a cancel, PUT a modify, POST an entry.
  nlohmann::json _call(std::string_view method, std::string_view path, const KiteForm* form = nullptr);

  // The account's call budget every call waits on (none: calls are not spaced). Set before use.
  void set_budget(std::shared_ptr<CallBudget> budget) { budget_ = std::move(budget); }

  const std::string& authorization() const { return authorization_; }
  // How long a book read serves later status reads (KITE_BOOK_SHARE_S unless set).
  void share_book_for(double seconds);

 private:
  struct BookRead;
  // The order book's rows, read now or shared with a read started moments before; none when the
  // book could not be read (a session error is raised).
  std::shared_ptr<const nlohmann::json> shared_book();
  KiteStatus history_status(std::string_view order_id);
  void changed();
  // Marks an order change when it is sent and again when it ends, however it ends, so a book read
  // under way across either moment serves no read asked after it.
  struct Change {
    explicit Change(KiteRest& rest) : rest(rest) { rest.changed(); }
    ~Change() { rest.changed(); }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    KiteRest& rest;
  };

  std::string authorization_;
  std::mutex book_mutex_;
  std::condition_variable book_done_;
  std::uint64_t changes_ = 0;  // order changes sent through this client
  std::shared_ptr<BookRead> latest_book_;
  std::chrono::steady_clock::duration share_for_;
  HttpSend send_;
  KiteHosts hosts_;
  std::shared_ptr<CallBudget> budget_;

  nlohmann::json call(std::string_view method, std::string_view path, const KiteForm* form, CallBudget::Kind kind);
};

}  // namespace velmora::brokers::zerodha
