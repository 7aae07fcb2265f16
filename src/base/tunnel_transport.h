#pragma once

// The HTTP transport every broker call rides on (logins, orders, status, books, margins). One
// kept-alive tunnel per client instead of one per call, a time budget on every call, pooled
// connections retired after a quiet minute, and a connection re-opened only when not one byte of
// the request was written: an order is attempted exactly once.

#include "base/http_session.h"

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::base {

inline constexpr double CONNECT_TIMEOUT_S = 6.0;
inline constexpr double READ_TIMEOUT_S = 8.0;
inline constexpr double IDLE_RETIRE_S = 60.0;
inline constexpr double LOGIN_TIMEOUT_S = 20.0;
inline constexpr double FAST_FAIL_S = 0.05;
inline constexpr std::array<double, 2> UNSENT_RETRY_WAITS_S = {0.3, 1.0};
// An order-changing call waits this long for its reply, never forever: a hung tunnel must not
// hold a thread. A call that runs out after its bytes left is reported as possibly delivered.
inline constexpr double ORDER_REPLY_WAIT_S = 60.0;

// The limits of one call, in seconds.
struct TimeBudget {
  double connect_s = CONNECT_TIMEOUT_S;
  double read_s = READ_TIMEOUT_S;
};

// What a caller may ask for: one number t (connect min(6, t), read t) or a (connect, read) pair.
struct CallTimeout {
  std::optional<double> connect_s;
  double read_s = READ_TIMEOUT_S;
  static CallTimeout single(double t) { return {std::nullopt, t}; }
  static CallTimeout pair(double connect, double read) { return {connect, read}; }
};

// May this request place, modify or cancel an order (or spend something else that a second send
// would spend twice, like a broker's consent)?
bool is_mutating(std::string_view method, std::string_view url);
// Is this a request that must reach the broker at most once per call: an order change, or a
// login step that submits a credential (a password, a PIN, a TOTP code, an authorisation code),
// which a broker counts as a second attempt and may lock the account for?
bool sends_once(std::string_view method, std::string_view url);

// The budget of one call: fixed limits win; else the caller's; else 6/8 s for a read and
// 6 s / ORDER_REPLY_WAIT_S for an order-changing call.
TimeBudget time_budget(std::string_view method, std::string_view url, const std::optional<CallTimeout>& timeout,
                       const std::optional<TimeBudget>& fixed = std::nullopt,
                       double order_reply_wait_s = ORDER_REPLY_WAIT_S);

// Did this failure happen before the request was written (connect timeout, a connection or
// tunnel TLS handshake that could not be made, a CONNECT the gateway refused)?
bool never_reached_broker(const HttpError& error);
// The client's sentence for an order call that failed in transport.
std::string describe_failure(std::string_view broker, const std::exception& error);

struct TunnelOptions {
  double idle_retire_s = IDLE_RETIRE_S;
  std::optional<TimeBudget> fixed;  // overrides every caller
  int presend_retries = 2;          // re-opens after a connection set-up failure
  double order_reply_wait_s = ORDER_REPLY_WAIT_S;
  double fast_fail_s = FAST_FAIL_S;   // a read failing sooner than this met a dead pooled connection
  std::function<double()> clock;      // monotonic seconds; steady clock when empty
  std::function<void(double)> sleep;  // real sleep when empty
  std::string ca_file;                // extra trust anchors (loopback tests); system store when empty
};

class TunnelTransport {
 public:
  explicit TunnelTransport(TunnelOptions options = {});
  ~TunnelTransport();
  TunnelTransport(const TunnelTransport&) = delete;
  TunnelTransport& operator=(const TunnelTransport&) = delete;

  // Sends with the calling thread's route. Any status is a response; a transport failure is an
  // HttpError whose text names no proxy credential.
  HttpResponse send(const HttpRequest& request, const std::optional<CallTimeout>& timeout = std::nullopt);

  int retirements() const;
  int rebuilds() const;
  HttpSession& session() { return *session_; }

 private:
  HttpResponse send_with_presend_retry(HttpRequest request);

  TunnelOptions options_;
  std::unique_ptr<HttpSession> session_;
  mutable std::mutex mutex_;
  int in_flight_ = 0;
  double last_use_ = 0;
  int retirements_ = 0;
  int rebuilds_ = 0;
};

// A transport for a broker client (one per client, kept for its life).
std::shared_ptr<TunnelTransport> new_session(TunnelOptions options = {});
// A transport for one login: 20 s to connect and to read whatever the caller asks, one re-open.
std::shared_ptr<TunnelTransport> login_session(TunnelOptions options = {});

}  // namespace velmora::base
