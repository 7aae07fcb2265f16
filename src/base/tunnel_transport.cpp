#include "base/tunnel_transport.h"
#include "base/text.h"

#include "base/app_info.h"
#include "base/egress.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <thread>

namespace velmora::base {
namespace {

// Dhan's consent generation is no order, but each one counts against the app's consent limit: it
// is never sent twice either.
constexpr std::array<std::string_view, 12> MUTATING = {
    "placeorder",   "place_order",   "orders/regular",       "modify",
    "cancel",       "exitorder",     "exit_order",           "/orders",
    "/order/place", "/order/create", "/order/rule/ms/place", "/app/generate-consent"};
constexpr std::array<std::string_view, 4> READ_MARKS = {"history", "book", "limits", "rms"};
// Path marks of the brokers' login steps that carry a credential.
constexpr std::array<std::string_view, 13> CREDENTIAL_MARKS = {
    "login", "totp",   "topt",      "twofa",          "pwd",       "password", "mpin",
    "/token", "validate", "verify", "authorize", "getuserdetails", "genacstok"};

std::string lower_path(std::string_view url) {
  std::string path;
  if (CURLU* u = curl_url()) {
    std::string text(url);
    char* p = nullptr;
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PATH, &p, 0) == CURLUE_OK && p) {
      path = p;
      curl_free(p);
    }
    curl_url_cleanup(u);
  }
  if (path.empty()) {  // not a full URL: take it as a path
    path = std::string(url.substr(0, url.find('?')));
  }
  std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
  return path;
}

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::chrono::milliseconds ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

// The gateway answered CONNECT with something other than 200.
bool refused_connect(const HttpError& e) { return e.proxy_status() != 0 && e.proxy_status() != 200; }

// Inside an established tunnel, the TLS handshake with the broker did not complete.
bool tunnel_handshake_failed(const HttpError& e) {
  return e.proxy_status() == 200 && !e.request_sent() && e.kind() != HttpError::Kind::resolve;
}

// A connection to the gateway or broker that could not be made (in time), or a tunnel handshake
// that stalled or was reset: nothing of the request was written, so a fresh connection is safe.
bool setup_failure(const HttpError& e) {
  if (e.request_sent() || refused_connect(e)) return false;
  if (tunnel_handshake_failed(e)) return true;
  return e.kind() == HttpError::Kind::connect || e.kind() == HttpError::Kind::timeout;
}

HttpError reworded(const HttpError& e, std::string text) {
  return HttpError(e.kind(), egress::redact(text), e.curl_code(), e.request_sent(), e.proxy_status(), e.tunnelled());
}

}  // namespace

bool is_mutating(std::string_view method, std::string_view url) {
  std::string m = upper(method);
  if (m == "GET") return false;
  std::string path = lower_path(url);
  for (auto mark : READ_MARKS)
    if (path.find(mark) != std::string::npos) return false;
  for (auto frag : MUTATING)
    if (path.find(frag) != std::string::npos) return true;
  return m == "PUT" || m == "DELETE";
}

bool sends_once(std::string_view method, std::string_view url) {
  if (is_mutating(method, url)) return true;
  if (upper(method) == "GET") return false;
  const std::string path = lower_path(url);
  for (auto mark : CREDENTIAL_MARKS)
    if (path.find(mark) != std::string::npos) return true;
  return false;
}

TimeBudget time_budget(std::string_view method, std::string_view url, const std::optional<CallTimeout>& timeout,
                       const std::optional<TimeBudget>& fixed, double order_reply_wait_s) {
  if (fixed) return *fixed;
  if (!timeout) {
    if (is_mutating(method, url)) return {CONNECT_TIMEOUT_S, order_reply_wait_s};
    return {CONNECT_TIMEOUT_S, READ_TIMEOUT_S};
  }
  if (timeout->connect_s) return {*timeout->connect_s, timeout->read_s};
  return {std::min(CONNECT_TIMEOUT_S, timeout->read_s), timeout->read_s};
}

bool never_reached_broker(const HttpError& e) { return refused_connect(e) || setup_failure(e); }

std::string describe_failure(std::string_view broker_view, const std::exception& error) {
  std::string broker(broker_view);
  std::string text = egress::redact(error.what());
  auto* http = dynamic_cast<const HttpError*>(&error);
  // Told by the account's route: an account without a static IP has no tunnel to blame.
  const std::string connection = http && http->tunnelled() ? "static IP connection" : "connection";
  if (http && never_reached_broker(*http)) {
    return "Your " + connection + " could not reach " + broker +
           ", so this order was NOT sent. Please place it "
           "again. (" +
           text + ")";
  }
  // A call that outlived its wait was slow, not cut: the connection may be whole.
  const std::string what = http && http->kind() == HttpError::Kind::timeout
                               ? broker + " did not answer in time over the " + connection
                               : "the " + connection + " dropped before " + broker + " answered";
  return broker + " did not confirm this order: " + what + ". It may still have reached " + broker +
         " -- check your " + broker + " order book before placing it again. (" + text + ")";
}

TunnelTransport::TunnelTransport(TunnelOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = steady_seconds;
  if (!options_.sleep) options_.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  session_ = std::make_unique<HttpSession>(std::string(APP_NAME) + "/" + APP_VERSION);
  if (!options_.ca_file.empty()) session_->set_ca_file(options_.ca_file);
  last_use_ = options_.clock();
}

TunnelTransport::~TunnelTransport() = default;

int TunnelTransport::retirements() const {
  std::lock_guard lock(mutex_);
  return retirements_;
}

int TunnelTransport::rebuilds() const {
  std::lock_guard lock(mutex_);
  return rebuilds_;
}

HttpResponse TunnelTransport::send(const HttpRequest& request, const std::optional<CallTimeout>& timeout) {
  {
    std::lock_guard lock(mutex_);
    // A NAT or gateway may drop an idle flow silently; the pooled tunnel would swallow the next request.
    if (in_flight_ == 0 && options_.clock() - last_use_ >= options_.idle_retire_s) {
      session_->close_idle_connections();
      ++retirements_;
    }
    ++in_flight_;
  }
  struct Done {
    TunnelTransport* t;
    ~Done() {
      std::lock_guard lock(t->mutex_);
      --t->in_flight_;
      t->last_use_ = t->options_.clock();
    }
  } done{this};

  TimeBudget budget = time_budget(request.method, request.url, timeout, options_.fixed, options_.order_reply_wait_s);
  HttpRequest req = request;
  req.connect_timeout = ms(budget.connect_s);
  req.reply_timeout = ms(budget.read_s);
  // libcurl must never re-send on its own (it does so on a reused connection that died): this
  // transport alone decides what may go out twice.
  req.single_send = true;

  double started = steady_seconds();
  try {
    return send_with_presend_retry(req);
  } catch (const HttpError& e) {
    bool fast = steady_seconds() - started < options_.fast_fail_s;
    if (!fast || never_reached_broker(e) || sends_once(req.method, req.url)) throw;
    // A read that failed at once: the mark of a dead pooled connection. Once more, fresh.
    {
      std::lock_guard lock(mutex_);
      session_->close_idle_connections();
      ++rebuilds_;
    }
    return send_with_presend_retry(req);
  }
}

HttpResponse TunnelTransport::send_with_presend_retry(HttpRequest request) {
  int retries = std::clamp(options_.presend_retries, 0, static_cast<int>(UNSENT_RETRY_WAITS_S.size()));
  for (int attempt = 0;; ++attempt) {
    try {
      return session_->perform(request);
    } catch (const HttpError& e) {
      if (setup_failure(e) && attempt < retries) {
        options_.sleep(UNSENT_RETRY_WAITS_S[static_cast<size_t>(attempt)]);
        continue;
      }
      if (tunnel_handshake_failed(e)) {
        if (e.kind() == HttpError::Kind::timeout)
          throw reworded(e, std::string("Static IP tunnel was not ready in time (TLS handshake): ") + e.what());
        throw reworded(e, std::string("Static IP tunnel dropped during the TLS handshake: ") + e.what());
      }
      throw reworded(e, e.what());
    }
  }
}

std::shared_ptr<TunnelTransport> new_session(TunnelOptions options) {
  return std::make_shared<TunnelTransport>(std::move(options));
}

std::shared_ptr<TunnelTransport> login_session(TunnelOptions options) {
  options.fixed = TimeBudget{LOGIN_TIMEOUT_S, LOGIN_TIMEOUT_S};
  options.presend_retries = 1;
  return std::make_shared<TunnelTransport>(std::move(options));
}

}  // namespace velmora::base
