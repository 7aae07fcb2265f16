#pragma once

// Connecting a broker account for the day: one login per account at a time, the platform's
// current static-IP state read first, the egress proven through the account's tunnel, then the
// broker's own login through that tunnel. An account whose static IP is issued never logs in from
// the machine's own connection. Everything here blocks and runs on the caller's worker thread;
// the background egress re-check runs on a thread of its own.
//
// Nothing here knows Qt: what the shell must hear of (a dropped session, the hub's feed, the
// context's memory maps) reaches it through the callbacks of ConnectContext.

#include "base/egress.h"
#include "base/iso_time.h"
#include "brokers/background.h"
#include "brokers/broker_session.h"
#include "brokers/registry.h"
#include "brokers/session_store.h"
#include "platform_api/models.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::platform_api {
class DesktopClient;
}

namespace velmora::brokers {

// The error of a Connect: its text is shown to the client unchanged.
class ConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A second login for an account whose login is running.
class ConnectInProgress : public ConnectError {
 public:
  ConnectInProgress(std::string account_key, const std::string& text)
      : ConnectError(text), account_key_(std::move(account_key)) {}
  const std::string& account_key() const { return account_key_; }

 private:
  std::string account_key_;
};

inline constexpr int LOGIN_NETWORK_RETRIES = 2;
inline constexpr double LOGIN_RETRY_WAIT_S = 5.0;
inline constexpr double SLOW_LOGIN_S = 15.0;
inline constexpr double RECHECK_SETTLE_S = 30.0;
inline constexpr double RECHECK_STEP_S = 0.2;
inline constexpr std::string_view ANGEL_BAD_KEY = "invalid api key";

inline constexpr const char* ALICE_NEW_TOTP =
    " -- The TOTP key on this card is probably not the current one. If TOTP was registered again in Alice Blue "
    "(or it works on another PC), paste that same NEW key here. If Alice Blue now asks you for an SMS OTP instead, "
    "Register TOTP again in Alice Blue first. Then press Connect once -- each attempt may send you an SMS, so "
    "please do not keep pressing Connect.";

// The Alice Blue wording after a slow attempt; `seconds` is the attempt's duration, rounded.
std::string alice_slow_totp(long long seconds);

// Texts the card's busy pill shows while a Connect runs.
using ConnectProgress = std::function<void(const std::string& text)>;

// What a Connect needs of the sign-in's context. The shell fills it from its app context; every
// callback may be called from the Connect worker or the re-check thread.
struct ConnectContext {
  std::shared_ptr<platform_api::DesktopClient> client;  // none: the account's state is used as it is
  std::shared_ptr<BrokerSessionStore> sessions;
  // The memory-only static-IP credentials; no credential removes the account's entry.
  std::function<void(const std::string& account_key, std::optional<platform_api::ProxyCredential>)> set_proxy;
  // The account's credential, none when absent or past its re-fetch time.
  std::function<std::optional<platform_api::ProxyCredential>(const std::string& account_key)> proxy;
  // Egress notes: the proven address, or none for a check that went unanswered.
  std::function<void(const std::string& account_key, std::optional<std::string> address)> set_egress;
  std::function<void(const std::string& account_key)> remove_egress;
  // Adopts a fresh static-IP state of an account wherever else it is held (the sign-in result).
  std::function<void(const platform_api::BrokerAccount& account)> account_updated;
  // The background re-check found another address after the session was stored: pause the
  // account's feed, then announce (account key, "dropped", sentence) on the signal bus.
  std::function<void(const std::string& account_key)> pause_feed;
  std::function<void(const std::string& account_key, const std::string& state, const std::string& message)>
      status_changed;
};

// A ConnectContext over the shell's app context (anything with client(), sessions(), set_proxy,
// proxy, set_egress, remove_egress and hub()). It holds the app context weakly, so a re-check that
// outlives a sign-out touches nothing. The caller adds status_changed (the signal bus) and, when
// it wants, account_updated; the hub's type must be complete where this is instantiated.
template <class App>
ConnectContext connect_context(const std::shared_ptr<App>& app) {
  ConnectContext c;
  c.client = app->client();
  c.sessions = app->sessions();
  std::weak_ptr<App> weak = app;
  c.set_proxy = [weak](const std::string& key, std::optional<platform_api::ProxyCredential> credential) {
    if (auto a = weak.lock()) a->set_proxy(key, std::move(credential));
  };
  c.proxy = [weak](const std::string& key) -> std::optional<platform_api::ProxyCredential> {
    if (auto a = weak.lock()) return a->proxy(key);
    return std::nullopt;
  };
  c.set_egress = [weak](const std::string& key, std::optional<std::string> address) {
    if (auto a = weak.lock()) a->set_egress(key, std::move(address));
  };
  c.remove_egress = [weak](const std::string& key) {
    if (auto a = weak.lock()) a->remove_egress(key);
  };
  c.pause_feed = [weak](const std::string& key) {
    if (auto a = weak.lock()) {
      if (auto hub = a->hub()) hub->pause_feed(key);
    }
  };
  return c;
}

// Everything a broker's login function is handed for one Connect.
struct LoginCall {
  const platform_api::BrokerAccount* account = nullptr;
  bool tunnelled = false;
};

// One try of a broker login: a map of session values on success, or a map whose "Fail" holds the
// broker's refusal; the older module's logins may answer a text (their error). A transport failure
// (no reply) is thrown as base::HttpError; anything else thrown is a refusal of its own.
using LoginFn = std::function<nlohmann::json(const LoginKwargs& kwargs)>;
// Made once per Connect, so state kept across whole-login retries (the Dhan TOTP budget) lives in
// the returned function.
using LoginFactory = std::function<LoginFn(const LoginCall& call)>;

struct LoginEntry {
  LoginFactory make;        // empty: the broker's client is not built yet
  int network_retries = 0;  // further tries after a login that got no reply
};
using LoginTable = std::map<std::string, LoginEntry, std::less<>>;

// The program's login dispatch, by broker key.
const LoginTable& login_table();

// The older broker module links this layer, so this layer cannot call it: it installs its login
// factories here once at start (the program, the self-test and the tests). A broker of the table
// whose factory was never installed answers "No broker adapter for <broker>.".
void register_login(std::string_view broker, LoginFactory make);

// Seams for tests and the sandbox; the program uses the defaults.
struct ConnectOptions {
  const LoginTable* logins = nullptr;         // login_table() when null
  std::function<void(double)> sleep;          // a real sleep when empty (login retry waits)
  std::function<base::LocalTime()> now;       // base::local_now when empty
  std::function<double()> elapsed_s;          // a steady clock in seconds (login try durations)
  base::egress::EgressEnv egress;             // the echo services and their transport
  std::function<void(double)> recheck_sleep;  // the re-check's settle steps; `sleep` when empty
  // Called once when a background re-check ends, with what it did ("dropped", "kept", "superseded",
  // "verified", "unanswered", "stopped").
  std::function<void(const std::string& outcome)> on_recheck_done;
  BackgroundThreads* threads = nullptr;  // background_threads() when null (the re-check's owner)
};

// Connects the account for the day and returns the new session; the caller stores it. The account
// record takes the platform's current static-IP state. Throws ConnectError (and ConnectInProgress),
// base::egress::EgressMismatch, or base::egress::ProxyAuthError when a re-fetched credential is
// refused again. Blocking; worker thread only.
BrokerSessionStore::SessionPtr connect_account(ConnectContext& context, platform_api::BrokerAccount& account,
                                               const FieldValues& values, const ConnectProgress& progress = {},
                                               const ConnectOptions& options = {});

// Whether a login for that account is running, from any caller.
bool connecting(std::string_view account_key);

// The broker login alone, under whatever route the calling thread has. Throws ConnectError.
BrokerSessionStore::SessionPtr mint_token(const platform_api::BrokerAccount& account, const FieldValues& values,
                                          bool tunnelled, const ConnectOptions& options = {});

// The platform's current static-IP answer (purpose "refresh"), applied to the account and the
// context. A failed call keeps the state the account already had.
platform_api::StaticIp refresh_static_ip(ConnectContext& context, platform_api::BrokerAccount& account);

// The client's sentence for a login that produced no session, from the reply's or error's text.
std::string explain_login_failure(std::string_view reply);
// Whether an Alice Blue refusal is about the TOTP (only the broker's quoted words count).
bool alice_wants_new_totp(std::string_view refusal);
// Empty, or the refusal sentence for credentials of another Dhan account.
std::string same_account(std::string_view assigned, std::string_view reported);
// Angel One's own words when it refuses the session's API key, else empty (fails open). `host` is
// the SmartAPI origin (the real one when empty).
std::string angel_api_key_refusal(const nlohmann::json& headers, std::string_view host = {});

// The broker origins of the program. VL_BROKER_SANDBOX=<origin> sends every broker host and the
// address-echo services to that origin, in a development build only: a packaged build ignores it.
std::optional<std::string> broker_sandbox();
// The same for a build that is (or is not) packaged.
std::optional<std::string> broker_sandbox(bool packaged);
// The origin to use instead of `real_origin` ("https://api.dhan.co"): the sandbox when set.
std::string broker_origin(std::string_view real_origin);
// Logs the sandbox warning (or, packaged, that the override is ignored) when it is set; called at start-up.
void warn_if_broker_sandbox();

}  // namespace velmora::brokers
