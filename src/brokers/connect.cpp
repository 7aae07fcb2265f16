/*
 * Connects a broker account: connect_account refreshes the static-IP state, proves through the
 * tunnel that the outside world sees the assigned address, then lets mint_token run the broker's
 * login and build the session. Accounts with no issued address skip the proof and log in directly.
 * Login functions come from login_table, whose entries make a fresh function per Connect. When the
 * address services give no answer, the login still goes ahead and recheck repeats the proof on a
 * background thread, removing the session if another address turns up. Two mutex-guarded globals
 * are shared between threads: the keys of running logins and the installed login factories.
 */
#include "brokers/connect.h"
#include "base/text.h"

#include "base/http_session.h"
#include "base/india_day.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "brokers/dhan/consent.h"
#include "brokers/dhan/data_plan.h"
#include "brokers/dhan/dhan_error.h"
#include "brokers/dhan/dhan_login.h"
#include "brokers/dhan/rest.h"
#include "brokers/web/web_login.h"
#include "brokers/zerodha/kite_login.h"
#include "platform_api/desktop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <typeinfo>

namespace velmora::brokers {

namespace egress = base::egress;
using platform_api::BrokerAccount;
using platform_api::ProxyCredential;
using platform_api::StaticIp;
using SessionPtr = BrokerSessionStore::SessionPtr;

namespace {

using base::lower;
using base::trim;

constexpr std::string_view ANGEL_API_HOST = "https://apiconnect.angelone.in";

// Error texts go to the card and the log: never a proxy credential or a token in them.
std::string clean_error(std::string_view text) { return base::scrub(egress::redact(text)); }

// Zero and negative waits return at once.
void real_sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ---- running logins ----

std::mutex running_mutex;
// Keys of the accounts whose login is running, guarded by running_mutex. The transparent
// comparator lets connecting() look up a string_view without building a string.
std::set<std::string, std::less<>> running;

// Holds an account's key in `running` for the length of a scope, so every way out of a Connect,
// exceptions included, frees the account again.
class RunningLogin {
 public:
  // Inserting and testing are one step under the lock, so of two simultaneous Connects exactly one
  // gets through. When this throws, the object was never constructed and its destructor does not
  // run, which leaves the first login's key in place.
  explicit RunningLogin(const BrokerAccount& account) : key_(account.key()) {
    {
      std::lock_guard guard(running_mutex);
      if (running.insert(key_).second) return;
    }
    VL_WARN("broker", "connect {}: refused, a login is already running", key_);
    std::string label = account.label.empty() ? key_ : account.label;
    throw ConnectInProgress(key_, label + " is already connecting. Wait for that login to finish.");
  }
  ~RunningLogin() {
    std::lock_guard guard(running_mutex);
    running.erase(key_);
  }
  // A copy would erase the key a second time, possibly while a later login of the same account
  // holds it.
  RunningLogin(const RunningLogin&) = delete;
  RunningLogin& operator=(const RunningLogin&) = delete;

 private:
  // A copy of its own, because the account record is modified while the guard lives.
  std::string key_;
};

// ---- static IP ----

// The platform's answer applied to the account and the context; false when the call failed (the
// account keeps what it had).
bool apply_static_ip(ConnectContext& context, BrokerAccount& account) {
  const std::string key = account.key();
  // With no platform to ask, the state at hand stands, and that counts as success: callers take
  // false only as a failed call.
  if (!context.client || account.platform_id.empty()) return true;
  StaticIp fresh;
  try {
    fresh = context.client->static_ip(account.platform_id, "refresh");
  } catch (const std::exception& e) {
    VL_WARN("broker", "static-ip refresh for {} failed; keeping the address we already had ({})", key,
            clean_error(e.what()));
    return false;
  }
  // Kept before the overwrite, since the log lines below compare old with new.
  const StaticIp previous = account.static_ip;
  account.static_ip = fresh;
  // An issued answer may still come without a credential; set_proxy then receives none, which
  // drops the stored one.
  if (fresh.issued()) {
    if (context.set_proxy) context.set_proxy(key, fresh.proxy);
    if (previous.issued() && previous.static_ip != fresh.static_ip) {
      VL_INFO("broker", "static-ip {}: the platform has moved this account to a new address", key);
    }
  } else {
    if (previous.issued()) {
      VL_INFO("broker", "static-ip {}: the platform no longer holds an address, cleared (state={})", key, fresh.state);
    }
    // With no address held, a leftover credential or egress note would describe a tunnel the
    // account no longer has, so both go.
    if (context.set_proxy) context.set_proxy(key, std::nullopt);
    if (context.remove_egress) context.remove_egress(key);
  }
  // Runs after every successful answer, changed or not, and only once the credential notes agree
  // with the new state.
  if (context.account_updated) context.account_updated(account);
  return true;
}

std::string account_name(const BrokerAccount& account) {
  return broker_name(account.broker) + " account " + account.client_id;
}

// The fail-closed refusal of an account that must use its tunnel and cannot.
[[noreturn]] void refuse_without_tunnel(const BrokerAccount& account, std::string_view reason) {
  VL_ERROR("broker", "connect {}: refused, {}; never logging in from this machine's own address", account.key(),
           reason);
  throw ConnectError(account_name(account) + " was not connected: " + std::string(reason) +
                     ". It trades only through its static IP, never from this computer's own connection -- "
                     "press Connect again in a minute; if it repeats, contact support.");
}

// A new credential for an issued account, or none.
std::optional<ProxyCredential> refetch_credential(ConnectContext& context, BrokerAccount& account) {
  // The failed call is refused here instead of falling back to the old credential: callers come
  // here because that one is absent or was rejected.
  if (!apply_static_ip(context, account)) {
    refuse_without_tunnel(account, "its static IP details could not be read from Velmora");
  }
  // The refresh may also reveal that the address is gone, so the caller has to handle none even
  // though the call succeeded.
  return account.static_ip.issued() ? account.static_ip.proxy : std::nullopt;
}

// ---- logins ----

// A transport failure: no reply from the broker.
struct NoReply {
  std::string text;
};

// Separates "no reply" from a refusal by the exception's dynamic type. Dhan wraps its transport
// error, so the text is taken from the wrapped cause; none means the broker or its login code
// refused, and mint_token does not retry that.
std::optional<NoReply> as_no_reply(const std::exception& e) {
  if (const auto* http = dynamic_cast<const base::HttpError*>(&e)) {
    return NoReply{std::string(http->type_name()) + ": " + clean_error(http->what())};
  }
  if (const auto* dhan = dynamic_cast<const dhan::DhanTransportError*>(&e)) {
    return NoReply{std::string(dhan->cause().type_name()) + ": " + clean_error(dhan->cause().what())};
  }
  return std::nullopt;
}

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// India's wall time of a stamp in this machine's wall time: the logs are read in India's time.
std::string format_india_minute(base::LocalTime t) {
  // The first 16 characters reach to the minute and index 10 is the 'T': 2024-05-06T15:30:00
  // becomes 2024-05-06 15:30. A shorter text is returned as it is.
  std::string iso = base::format_local_iso(base::to_india(base::from_local(t)));  // YYYY-MM-DDTHH:MM:SS...
  if (iso.size() >= 16) {
    iso = iso.substr(0, 16);
    iso[10] = ' ';
  }
  return iso;
}

// Factories installed by the older module (register_login), read at every Connect.
std::mutex installed_mutex;
// Login factories by broker key, guarded by installed_mutex.
std::map<std::string, LoginFactory, std::less<>> installed;

// Defers the lookup to each Connect, so the static login table may be built before register_login
// has run. The factory is copied under the lock and called after its release, so a slow factory
// does not block others. An unknown broker gives an empty LoginFn, which mint_token turns into its
// "No broker adapter" error.
LoginFactory installed_login(std::string broker) {
  return [broker = std::move(broker)](const LoginCall& call) -> LoginFn {
    LoginFactory make;
    {
      std::lock_guard guard(installed_mutex);
      if (auto it = installed.find(broker); it != installed.end()) make = it->second;
    }
    return make ? make(call) : LoginFn{};
  };
}

// Nothing is kept between tries: the LoginCall is ignored and each call passes the kwargs straight
// to the shared web login under this broker's key.
LoginFactory web_login(std::string broker) {
  return [broker = std::move(broker)](const LoginCall&) -> LoginFn {
    return [broker](const LoginKwargs& kwargs) -> nlohmann::json { return web::login(broker, kwargs); };
  };
}

LoginFn zerodha_login_fn(const LoginCall&) {
  // The hosts follow the sandbox setting of the moment; no network retries for this broker.
  return [](const LoginKwargs& kwargs) -> nlohmann::json { return zerodha::login_kwargs(kwargs); };
}

// The budget sits behind a shared_ptr because std::function copies its target: every copy of the
// returned function must draw on the same budget, or a retry would start with a full one.
LoginFn dhan_login_fn(const LoginCall&) {
  // One budget per Connect, shared by the whole-login retries.
  auto budget = std::make_shared<dhan::ConsentBudget>();
  // Both origins are resolved once here, so all tries of one Connect use the same hosts.
  dhan::DhanLoginOptions options;
  options.auth_host = broker_origin(dhan::DHAN_AUTH_HOST);
  options.api_host = broker_origin(dhan::DHAN_API_HOST);
  // The Dhan login starts its own headless Chrome and records the account's data plan itself.
  return [budget, options](const LoginKwargs& kwargs) { return dhan::dhan_login(kwargs, *budget, options); };
}

}  // namespace

std::string alice_slow_totp(long long seconds) {
  return " -- This login took " + std::to_string(seconds) +
         " seconds because your static IP connection was slow, so the code most likely expired on its way to Alice "
         "Blue; your TOTP key is probably fine. Wait a minute and press Connect once more. If it is refused again "
         "quickly, the key on this card may not be the current one.";
}

// Built on the first call and read-only afterwards, so threads can share it without a lock. The
// number is further tries, not tries in total: LOGIN_NETWORK_RETRIES of 2 allows three, 0 allows
// one. The keys must match BrokerAccount::broker exactly.
const LoginTable& login_table() {
  // Brokers whose clients are not built yet have no login function: Connect answers "not supported yet".
  static const LoginTable table = {
      {"AliceBlue", {installed_login("AliceBlue"), LOGIN_NETWORK_RETRIES}},
      {"AngelOne", {installed_login("AngelOne"), LOGIN_NETWORK_RETRIES}},
      {"Dhan", {dhan_login_fn, LOGIN_NETWORK_RETRIES}},
      {"Finvasia", {installed_login("Finvasia"), 0}},
      {"Zerodha", {zerodha_login_fn, 0}},
      {"Upstox", {web_login("Upstox"), 0}},
      {"Kotak", {web_login("Kotak"), 0}},
      {"Groww", {web_login("Groww"), 0}},
      {"Firstock", {web_login("Firstock"), 0}},
  };
  return table;
}

// A second registration for the same broker replaces the first; a Connect that has already made
// its login function keeps the old one.
void register_login(std::string_view broker, LoginFactory make) {
  std::lock_guard guard(installed_mutex);
  installed[std::string(broker)] = std::move(make);
}

// A snapshot only: the answer can be outdated on return, so it suits display, while RunningLogin
// is what really excludes a second login.
bool connecting(std::string_view account_key) {
  std::lock_guard guard(running_mutex);
  return running.find(account_key) != running.end();
}

// The success flag is dropped on purpose of the contract: after a failed call the returned state
// is simply the one the account already had.
StaticIp refresh_static_ip(ConnectContext& context, BrokerAccount& account) {
  apply_static_ip(context, account);
  return account.static_ip;
}

// The order of the tests matters: a text naming both the proxy and a timeout is put down to the
// gateway, because that test comes first. For example "ProxyError: 502 Bad Gateway" gives the
// gateway sentence with "502 Bad Gateway", while "Read timed out" gives the no-answer one. Text
// matching neither, including an empty one, gets the TOTP and whitelisting hint.
std::string explain_login_failure(std::string_view reply) {
  const std::string text = lower(reply);
  if (text.find("proxy") != std::string::npos || text.find("tunnel connection failed") != std::string::npos ||
      text.find("bad gateway") != std::string::npos) {
    return std::string("The static IP gateway did not connect us to the broker (") +
           (text.find("502") != std::string::npos ? "502 Bad Gateway" : "proxy error") +
           "). Your TOTP and whitelisting are not the problem -- press Connect again.";
  }
  if (text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos ||
      text.find("connectionpool") != std::string::npos) {
    return "The broker did not answer the login in time. Press Connect again.";
  }
  return "Broker returned no session (check TOTP / static IP whitelisting).";
}

// Looks only behind the first double quote, so an "otp" in the words leading up to the quotation
// does not count; with no quote the whole text is searched. Searching for "otp" finds "TOTP" as
// well, since the text is lowercased first.
bool alice_wants_new_totp(std::string_view refusal) {
  auto quote = refusal.find('"');
  std::string words = lower(quote == std::string_view::npos ? refusal : refusal.substr(quote + 1));
  return words.find("otp") != std::string::npos || words.find("maximum limit") != std::string::npos;
}

std::string same_account(std::string_view assigned, std::string_view reported) {
  return dhan::same_account(assigned, reported);
}

// Makes one authenticated request with the new session's values as headers and reads only the
// reply's message. Anything other than the exact bad-key wording, be it a timeout, a non-JSON body
// or another error, returns empty, so trouble with this check cannot block a login that succeeded.
std::string angel_api_key_refusal(const nlohmann::json& headers, std::string_view host) {
  try {
    base::HttpSession session("VelmoraDesktop");
    base::HttpRequest request;
    request.url =
        (host.empty() ? broker_origin(ANGEL_API_HOST) : std::string(host)) + "/rest/secure/angelbroking/user/v1/getRMS";
    request.connect_timeout = std::chrono::seconds(10);
    request.reply_timeout = std::chrono::seconds(10);
    if (headers.is_object()) {
      for (const auto& [k, v] : headers.items()) {
        // Local notes must not leave the machine, and null or nested values have no header form.
        // Remaining non-strings are sent as their JSON text, so a number 5 becomes "5".
        if (is_local_note(k) || v.is_null() || v.is_object() || v.is_array()) continue;
        request.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
      }
    }
    auto reply = session.perform(request);
    auto body = nlohmann::json::parse(reply.body);
    if (!body.is_object() || !body.contains("message") || !body["message"].is_string()) return {};
    std::string message = trim(body["message"].get<std::string>());
    // The whole trimmed message must match, ignoring case; the broker's own spelling is what gets
    // returned.
    if (lower(message) == ANGEL_BAD_KEY) return message;
    return {};
  } catch (const std::exception& e) {
    VL_WARN("broker", "Angel One API key check skipped: {}", clean_error(e.what()));
    return {};
  }
}

// Checks everything that can be checked locally first, then runs the login with its retries, and
// finally turns the reply into a session. Routing is the caller's job: `tunnelled` opens no
// tunnel, it is passed to the factory and picks the error text when no reply came.
SessionPtr mint_token(const BrokerAccount& account, const FieldValues& values, bool tunnelled,
                      const ConnectOptions& options) {
  const std::string key = account.key();
  const LoginTable& table = options.logins ? *options.logins : login_table();
  auto entry = table.find(account.broker);
  // An entry with an empty factory counts as unsupported, just like a broker absent from the
  // table.
  if (!is_supported(account.broker) || entry == table.end() || !entry->second.make) {
    throw ConnectError(broker_name(account.broker) + " is not supported on desktop yet.");
  }
  auto missing = missing_fields(account.broker, values);
  if (!missing.empty()) {
    std::string joined;
    for (const auto& label : missing) joined += (joined.empty() ? "" : ", ") + label;
    throw ConnectError("Please fill: " + joined);
  }
  LoginKwargs kwargs = build_login_kwargs(account.broker, values, account.client_id);
  // The entry is added in either case, and is empty when no address is issued.
  if (account.broker == "Finvasia") {
    kwargs["StaticIP"] = account.static_ip.issued() ? *account.static_ip.static_ip : std::string();
  }
  // A malformed key is caught before anything is sent, so it costs no login attempt at the broker.
  // Only its length is logged, as the key itself is a secret.
  if (auto it = kwargs.find("TOTP"); it != kwargs.end()) {
    std::string problem = totp_key_problem(it->second, account.broker);
    if (!problem.empty()) {
      VL_ERROR("broker", "connect {}: TOTP key refused locally ({} chars)", key, it->second.size());
      throw ConnectError(problem);
    }
  }

  LoginCall call;
  call.account = &account;
  call.tunnelled = tunnelled;
  // Called once, outside the retry loop, so state captured by the returned function, such as
  // Dhan's budget, lasts across the tries.
  LoginFn login = entry->second.make(call);
  if (!login) throw ConnectError("No broker adapter for " + account.broker + ".");
  VL_INFO("broker", "connect {}: minting token", key);

  const auto sleep = options.sleep ? options.sleep : real_sleep;
  const auto clock = options.elapsed_s ? options.elapsed_s : [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  // A negative retry count is treated as 0, so at least one try is made.
  const int tries = 1 + std::max(0, entry->second.network_retries);
  nlohmann::json result;
  double last_try_s = 0;
  // Leaves only by break after a reply or by an exception, so `result` is set whenever the code
  // below runs.
  for (int n = 1;; ++n) {
    const double started = clock();
    try {
      result = login(kwargs);
      // Covers the successful try alone, without earlier tries or waits, because it later judges
      // whether the TOTP code had time to expire.
      last_try_s = clock() - started;
      break;
    } catch (const ConnectError&) {
      // Has to come before the std::exception handler, which would otherwise catch this derived
      // type and rebuild it as a plain ConnectError.
      throw;
    } catch (const std::exception& e) {
      if (auto no_reply = as_no_reply(e)) {
        VL_WARN("broker", "connect {}: login try {} got no broker reply: {}", key, n, no_reply->text);
        // With three tries, the first two failures each wait LOGIN_RETRY_WAIT_S and the third ends
        // the Connect. Errors that are not transport failures skip this branch and end it at once.
        if (n < tries) {
          sleep(LOGIN_RETRY_WAIT_S);
          continue;
        }
        // Through the tunnel a missing reply is blamed on the tunnel; on a direct connection the
        // error text decides the sentence.
        throw ConnectError(tunnelled ? egress::NOT_ANSWERING : explain_login_failure(no_reply->text));
      }
      std::string text = clean_error(e.what());
      VL_ERROR("broker", "connect {}: login raised: {} ({})", key, text, typeid(e).name());
      throw ConnectError(text.empty() ? "Broker login failed." : text);
    }
  }

  // Some logins answer with bare text in place of a map; that text is an error, never a session.
  if (!result.is_object()) {
    std::string text = clean_error(result.is_string() ? result.get<std::string>() : result.dump());
    VL_WARN("broker", "connect {}: login answered no session: {}", key, text);
    throw ConnectError(explain_login_failure(text));
  }
  // A "Fail" that is absent, null or empty means success; any other value is the refusal, with
  // non-strings shown as their JSON text.
  if (auto fail = result.find("Fail"); fail != result.end() && !fail->is_null()) {
    std::string refusal = clean_error(fail->is_string() ? fail->get<std::string>() : fail->dump());
    if (!refusal.empty()) {
      if (account.broker == "AliceBlue" && alice_wants_new_totp(refusal)) {
        VL_WARN("broker", "connect {}: refused at the TOTP after {} s", key, one_decimal(last_try_s));
        // The advice depends on the length of the try: at 17.6 s, over the 15 s limit, the text
        // blames the slow connection and says 18 seconds; at 3 s it blames the key.
        refusal += last_try_s >= SLOW_LOGIN_S ? alice_slow_totp(std::llround(last_try_s)) : ALICE_NEW_TOTP;
      }
      throw ConnectError(refusal);
    }
  }
  if (account.broker == "AngelOne") {
    // The login itself can succeed with a wrong API key, so the key is tested now and not first
    // noticed at an order.
    std::string refusal = angel_api_key_refusal(result);
    if (!refusal.empty()) {
      VL_ERROR("broker", "connect {}: Angel One refused the API key: {}", key, refusal);
      throw ConnectError("Angel One logged you in but refused the API KEY on this card (" + refusal +
                         "). Angel One's login does not check the key, but margin and orders do -- enter the API key "
                         "of the SmartAPI app created for " +
                         account.client_id + " and press Connect again.");
    }
  }
  // A null or empty "Fail" may still be there and is not a session value.
  result.erase("Fail");
  const base::LocalTime now = options.now ? options.now() : base::local_now();
  auto session = std::make_shared<BrokerSession>(BrokerSession::make(account.broker, account.client_id, result, now));
  session->account_key = key;
  VL_INFO("broker", "connect {}: token OK, valid till {}", key, format_india_minute(session->expires_at));
  return session;
}

namespace {

// The program is stopping: the re-check gives up at its next wait.
struct RecheckStopped {};

// The re-check holds the session store weakly: after sign-out (the context gone) it touches nothing.
void recheck(ConnectContext context, std::weak_ptr<BrokerSessionStore> store, std::string key, egress::ProxyRoute route,
             std::string address, SessionPtr session, ConnectOptions options, BackgroundThreads* threads) {
  // Throwing unwinds out of verify_egress from inside its sleep callback, which has no return
  // value to signal a stop with.
  const auto stop_point = [threads] {
    if (threads->stopping()) throw RecheckStopped{};
  };
  {
    // Its waits and its calls end as soon as the program stops, so the close never waits on them.
    auto inner = options.egress.sleep ? options.egress.sleep
                                      : std::function<void(double)>([threads](double s) { threads->pause(s); });
    // Tested again after the wait because a stop can arrive during it. `inner` is captured by
    // value, since the enclosing block ends before the first call.
    options.egress.sleep = [inner, stop_point](double s) {
      stop_point();
      inner(s);
      stop_point();
    };
    options.egress.abandon_when = threads->stop_flag();
  }
  std::string outcome;
  try {
    auto observed = egress::verify_egress(route, address, {}, options.egress);
    if (observed) {
      // Replaces the "unanswered" note that connect_account left for this account.
      if (context.set_egress) context.set_egress(key, *observed);
      VL_INFO("broker", "connect {}: background egress check verified {}", key, *observed);
      outcome = "verified";
    } else {
      VL_WARN("broker", "connect {}: background egress check unanswered; session kept (minted through the tunnel)",
              key);
      outcome = "unanswered";
    }
  } catch (const egress::EgressMismatch& mismatch) {
    // A wrong address was seen. The session may not be stored yet, as connect_account only returns
    // it and the caller stores it, so the loop below keeps looking for a while.
    const auto settle_sleep = options.recheck_sleep ? options.recheck_sleep
                              : options.sleep       ? options.sleep
                                                    : std::function<void(double)>(real_sleep);
    bool removed = false;
    // 30.0 / 0.2 gives 150 steps, rounded so that a floating-point quotient just under 150 does
    // not lose one. The loop runs from 0 to 150: 151 looks with 150 waits between them.
    const int steps = static_cast<int>(std::lround(RECHECK_SETTLE_S / RECHECK_STEP_S));
    for (int i = 0; i <= steps; ++i) {
      // Locked afresh on every round; null means the store is gone after a sign-out and there is
      // nothing left to remove.
      auto sessions = store.lock();
      if (!sessions) break;
      // Only the very session proven here may go, looked at and removed under one lock; an older or
      // newer one is none of this check's business. The card stores it a moment after the login.
      if (sessions->remove_if(key, session)) {
        removed = true;
        break;
      }
      // Let go before the wait, otherwise this thread would keep a signed-out store alive during
      // the sleep.
      sessions.reset();
      stop_point();
      if (i < steps) settle_sleep(RECHECK_STEP_S);
    }
    // Also reached when the session never appeared in the store within the settle time, or the
    // store itself has gone.
    if (!removed) {
      VL_WARN("broker",
              "connect {}: background egress check found a different address, but the session it "
              "checked is no longer the stored one; nothing dropped",
              key);
      outcome = "superseded";
    } else {
      if (context.remove_egress) context.remove_egress(key);
      VL_ERROR("broker", "connect {}: background egress check found a DIFFERENT address; session dropped", key);
      if (context.pause_feed) {
        // Contained here so that a failing feed does not keep status_changed below from announcing
        // the dropped session.
        try {
          context.pause_feed(key);
        } catch (const std::exception& e) {
          VL_WARN("broker", "connect {}: pausing the feed failed: {}", key, clean_error(e.what()));
        }
      }
      if (context.status_changed) context.status_changed(key, "dropped", mismatch.what());
      outcome = "dropped";
    }
  } catch (const RecheckStopped&) {
    VL_INFO("broker", "connect {}: background egress check stopped with the program", key);
    outcome = "stopped";
  } catch (const std::exception& e) {
    VL_WARN("broker", "connect {}: background egress check failed ({}); session kept", key, clean_error(e.what()));
    outcome = "kept";
  }
  if (options.on_recheck_done) options.on_recheck_done(outcome);
}

}  // namespace

// Runs the steps in a fixed order: claim the account, refresh its address state, obtain a
// credential, prove the address, log in. An EgressMismatch from the proof is not caught, so it
// reaches the caller before any broker login is tried.
SessionPtr connect_account(ConnectContext& context, BrokerAccount& account, const FieldValues& values,
                           const ConnectProgress& progress, const ConnectOptions& options) {
  // Declared first so that it is released last; a second Connect is turned away before it can
  // touch the account or the context.
  RunningLogin running_login(account);
  const std::string key = account.key();

  // Read before the refresh, which may overwrite it. If the call fails, an account that had an
  // address is refused, while one that had none goes on to the direct login below.
  const bool had_address = account.static_ip.issued();
  if (!apply_static_ip(context, account) && had_address) {
    refuse_without_tunnel(account, "its static IP details could not be read from Velmora");
  }
  if (!account.static_ip.issued()) {
    VL_INFO("broker", "connect {}: no static IP \u2014 connecting from this machine's own address", key);
    return mint_token(account, values, false, options);
  }
  // The credential at hand is tried first; the platform is asked again only when it is absent or
  // past its re-fetch time.
  std::optional<ProxyCredential> credential = context.proxy ? context.proxy(key) : std::nullopt;
  if (!credential) credential = refetch_credential(context, account);
  if (!credential) refuse_without_tunnel(account, "no proxy credential was issued for its static IP");
  // The address to prove is the one of the state the credential came with: a re-fetch may bring both.
  std::string address = *account.static_ip.static_ip;

  // A copy, because the caller's options are const. Echo services given by the caller win over the
  // sandbox ones.
  ConnectOptions effective = options;
  if (effective.egress.urls.empty()) {
    if (auto sandbox = broker_sandbox())
      effective.egress.urls = {*sandbox + "/echo/ip?format=json", *sandbox + "/echo/ip"};
  }
  auto report = [&](int n, int total) {
    if (progress) progress("Checking your static IP (try " + std::to_string(n) + " of " + std::to_string(total) + ")");
  };
  if (progress) progress("Checking your static IP");
  std::optional<std::string> observed;
  egress::ProxyRoute route = egress::route_of(*credential);
  try {
    // Three outcomes: a proven address, none when no service answered, or an exception. Only
    // ProxyAuthError is handled here.
    observed = egress::verify_egress(route, address, report, effective.egress);
  } catch (const egress::ProxyAuthError&) {
    VL_WARN("broker", "connect {}: 407 from the tunnel, re-fetching the credential", key);
    // Happens once: a second ProxyAuthError is thrown from inside this handler and so goes to the
    // caller. Address and route are both rebuilt, because the refresh may have moved the account.
    credential = refetch_credential(context, account);
    if (!credential) throw ConnectError("The static IP proxy rejected our credentials and no new one was issued.");
    address = *account.static_ip.static_ip;
    route = egress::route_of(*credential);
    observed = egress::verify_egress(route, address, report, effective.egress);
  }
  // None is recorded too, so a note from an earlier Connect does not pass for this one's proof.
  if (context.set_egress) context.set_egress(key, observed);

  if (progress) progress("Logging in to " + broker_name(account.broker));
  SessionPtr session;
  {
    // The route applies to this thread until the block closes, so the login and its retries go
    // through the tunnel and later calls do not. The scope takes a pointer, so `route` has to
    // outlive it.
    egress::routed scope(&route);
    session = mint_token(account, values, true, options);
  }

  if (!observed) {
    BackgroundThreads* threads = options.threads ? options.threads : &background_threads();
    std::weak_ptr<BrokerSessionStore> store = context.sessions;
    // The thread outlives this call, so it gets copies of everything, `route` and `address`
    // included. Handing over the strong store pointer would defeat the weak one passed beside it.
    ConnectContext held = context;
    held.sessions.reset();  // the store only weakly, through `store`
    held.client.reset();    // the re-check asks the platform nothing
    threads->start("egress-recheck-" + key, [held, store, key, route, address, session, effective, threads] {
      recheck(held, store, key, route, address, session, effective, threads);
    });
  }
  return session;
}

// ---- broker hosts ----

namespace {

// Surrounding blanks and trailing slashes are removed so that paths can be appended directly:
// "host//" becomes "host". A value of only blanks or slashes counts as not set.
std::optional<std::string> sandbox_setting() {
  const char* value = std::getenv("VL_BROKER_SANDBOX");
  if (value == nullptr) return std::nullopt;
  std::string origin = trim(value);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.empty()) return std::nullopt;
  return origin;
}

}  // namespace

std::optional<std::string> broker_sandbox(bool packaged) {
  // One environment variable must not send a client's credentials and orders to any origin: the
  // packaged program never honours it.
  if (packaged) return std::nullopt;
  return sandbox_setting();
}

std::optional<std::string> broker_sandbox() { return broker_sandbox(base::packaged_run()); }

// The sandbox replaces the whole origin, so in a sandbox run all brokers share one host and differ
// only by path. The setting is read again on each call.
std::string broker_origin(std::string_view real_origin) {
  if (auto sandbox = broker_sandbox()) return *sandbox;
  return std::string(real_origin);
}

void warn_if_broker_sandbox() {
  if (base::packaged_run()) {
    // Reads the setting directly, because broker_sandbox() answers none in a packaged run and
    // could not tell that something was ignored.
    if (auto ignored = sandbox_setting()) {
      VL_WARN("app", "VL_BROKER_SANDBOX is set ({}) but ignored: this is a packaged build", *ignored);
    }
    return;
  }
  if (auto sandbox = broker_sandbox()) {
    VL_WARN("app",
            "VL_BROKER_SANDBOX is set: every broker host and the address-echo services go to {} "
            "(development only; no real broker is reached)",
            *sandbox);
  }
}

}  // namespace velmora::brokers
