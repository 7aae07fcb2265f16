/*
 * Logs in to Zerodha with password and TOTP, obtains a request token and exchanges it for an
 * access token, returned in a header map. The HTTP route runs its steps in a fixed order on one
 * session, because cookies and the request id tie each step to the one before. The auto login
 * tries that route first and turns to a hidden browser only when a failure cannot have used up a
 * credential attempt. Both routes share one list of typed TOTP codes and end in the same exchange.
 */
#include "brokers/zerodha/kite_login.h"
#include "base/digest.h"

#include "base/app_info.h"
#include "base/http_session.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "brokers/zerodha/kite_rest.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace velmora::brokers::zerodha {
namespace {

using nlohmann::json;

// The parts are usable only when ok is true, which needs a host; a URL without a query just leaves
// that text empty.
struct Url {
  std::string scheme, host, query, full;
  bool ok = false;
};

// `location` resolved against `base`.
Url resolve(const std::string& base, const std::string& location) {
  Url u;
  CURLU* h = curl_url();
  if (!h) return u;
  if (curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      (location.empty() || curl_url_set(h, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK)) {
    auto part = [&](CURLUPart what, std::string& out) {
      char* v = nullptr;
      // curl allocates the text it hands out, so it is copied and then released with curl_free.
      if (curl_url_get(h, what, &v, 0) == CURLUE_OK && v) {
        out = v;
        curl_free(v);
      }
    };
    part(CURLUPART_SCHEME, u.scheme);
    part(CURLUPART_HOST, u.host);
    part(CURLUPART_QUERY, u.query);
    part(CURLUPART_URL, u.full);
    // in_domain lowercases only the domain, so the host must already be lower case here.
    u.host = base::lower(u.host);
    u.ok = !u.host.empty();
  }
  curl_url_cleanup(h);
  return u;
}

// Returns the first value under the name, or empty text when there is none. Pairs are split before
// decoding, so an encoded "&" stays inside its value: "a=1&request_token=x%26y" gives "x&y".
std::string query_value(const std::string& query, const std::string& name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = pair.find('=');
    if (eq != std::string::npos && base::percent_decode(pair.substr(0, eq)) == name)
      return base::percent_decode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

// True for the domain itself or a subdomain of it. For zerodha.com, "kite.zerodha.com" passes
// because a dot precedes the last 11 characters; "myzerodha.com" has a "y" there and fails. An
// empty domain matches nothing.
bool in_domain(const std::string& host, const std::string& domain) {
  const std::string d = base::lower(domain);
  if (d.empty()) return false;
  return host == d || (host.size() > d.size() + 1 && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
                       host[host.size() - d.size() - 1] == '.');
}

using ::velmora::base::sha256_hex;

// Reads a scalar as text, so the number 42 becomes "42". A missing key, null, object, array or
// non-object row gives empty text, which callers treat as absent.
std::string text_of(const json& row, std::string_view key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  if (it == row.end() || it->is_null() || it->is_object() || it->is_array()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Each session starts with its own cookie store, so the login steps must share one.
std::unique_ptr<base::HttpSession> new_session(const KiteLoginOptions& options) {
  auto s = std::make_unique<base::HttpSession>(std::string(APP_NAME) + "/" + APP_VERSION);
  s->keep_cookies();
  if (!options.ca_file.empty()) s->set_ca_file(options.ca_file);
  return s;
}

// Builds one step of the login. A form makes it a urlencoded body that is sent once; without a
// form the request carries no body.
base::HttpRequest step_request(std::string method, std::string url, const KiteForm* form = nullptr) {
  base::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = std::chrono::milliseconds(static_cast<long long>(KITE_LOGIN_TIMEOUT_S * 1000));
  r.reply_timeout = r.connect_timeout;
  r.headers = {{"X-Kite-Version", "3"}};
  if (form) {
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = form_body(*form);
    // A credential is submitted once, even when a pooled connection dies under it.
    r.single_send = true;
  }
  return r;
}

// The reply's `data`, or the step's refusal.
json kite_json(const base::HttpResponse& reply, const std::string& step) {
  // With exceptions off, unreadable text yields a discarded value, which the two branches below
  // turn into the step's own error.
  json body = json::parse(reply.body, nullptr, false);
  // The step labels are compared as text, so they must stay identical to those passed by
  // http_request_token. A changed label would turn a refused password into a plain KiteError, and
  // auto_login would then submit it again in the browser.
  const bool credential = step == "the password" || step == "the TOTP";
  if (body.is_discarded() && credential)
    throw KiteUnanswered("Zerodha did not answer the login at " + step + " (HTTP " + std::to_string(reply.status) +
                             " with no JSON). Wait a minute, then press Connect once.",
                         reply.status);
  if (body.is_discarded())
    throw KiteError("Zerodha login (" + step + "): HTTP " + std::to_string(reply.status) + " with no JSON",
                    reply.status);
  // The body's status field decides success, whatever the HTTP status; the latter is only passed
  // on in the error.
  if (text_of(body, "status") != "success") {
    std::string words = text_of(body, "message");
    if (words.empty()) words = text_of(body, "error_type");
    std::string sentence = "Zerodha refused the login at " + step + ": \"" + words + "\"";
    if (credential)
      throw KiteRefused(sentence, reply.status, text_of(body, "error_type"));
    throw KiteError(sentence, reply.status, text_of(body, "error_type"));
  }
  auto data = body.find("data");
  // Missing or null data becomes an empty object, so later lookups give empty text.
  return data == body.end() || data->is_null() ? json::object() : *data;
}

void require(const std::string& value, const char* label) {
  if (base::trim(value).empty()) throw KiteError(std::string("Please fill: ") + label);
}

}  // namespace

json _exchange_session(const KiteCredentials& c, const std::string& request_token, base::HttpSession& session,
                       const KiteLoginOptions& options) {
  // The checksum hashes key, request token and secret joined in exactly this order; the secret
  // itself is not put in the form.
  KiteForm form = {{"api_key", c.api_key},
                   {"request_token", request_token},
                   {"checksum", sha256_hex(c.api_key + request_token + c.secret)}};
  json data = kite_json(session.perform(step_request("POST", options.hosts.api + "/session/token", &form)),
                        "the session (API KEY / API SECRET)");
  const std::string access = text_of(data, "access_token");
  if (access.empty()) throw KiteError("Zerodha returned no access token.");
  // Case and outer spaces are ignored, so "ab1234 " equals "AB1234". The comparison is made only
  // when the reply names a user.
  const std::string reported = base::upper(base::trim(text_of(data, "user_id")));
  if (!reported.empty() && reported != base::upper(base::trim(c.user)))
    throw KiteError("Zerodha authenticated a different account. Use the assigned client ID's API app.");
  return {{"X-Kite-Version", "3"},
          {"Authorization", "token " + c.api_key + ":" + access},
          {"ID", c.user},
          {"API", c.api_key},
          {"AccessToken", access}};
}

namespace {

// Runs before the first request, so a blank field costs no login attempt.
void require_all(const KiteCredentials& c) {
  require(c.user, "User ID");
  require(c.password, "Password");
  require(c.api_key, "API KEY");
  require(c.secret, "API SECRET");
  require(c.totp_key, "TOTP");
}

// Steps up to the request token of the HTTP login.
std::string http_request_token(const KiteCredentials& c, const KiteLoginOptions& options, base::HttpSession& session,
                               std::vector<std::string>& codes) {
  const KiteHosts& h = options.hosts;

  base::HttpRequest start =
      step_request("GET", h.connect + "/connect/login?api_key=" + base::percent_encode(c.api_key) + "&v=3");
  // Redirects are followed here because the query of the address finally reached is needed by the
  // connect session call and by the finish address.
  start.follow_redirects = true;
  base::HttpResponse landed = session.perform(start);
  const std::string connect_query = resolve(landed.url.empty() ? start.url : landed.url, "").query;
  const std::string q = connect_query.empty() ? std::string() : "?" + connect_query;

  // The data is not used; the call is checked only for a refusal, before the password is sent.
  kite_json(session.perform(step_request("GET", h.web + "/api/connect/session" + q)), "the connect session");
  KiteForm password = {{"user_id", c.user}, {"password", c.password}};
  json data = kite_json(session.perform(step_request("POST", h.web + "/api/login", &password)), "the password");
  const std::string request_id = text_of(data, "request_id");

  const base::TotpClock& clock = options.totp_clock ? *options.totp_clock : base::system_totp_clock();
  // The code is chosen against the caller's list, which auto_login also gives to the browser
  // login, so the two routes do not repeat a code.
  const std::string code = base::unused_fresh_code(canonical_totp_key(c.totp_key), codes, 5.0, clock);
  KiteForm twofa = {{"user_id", c.user},
                    {"request_id", request_id},
                    {"twofa_value", code},
                    {"twofa_type", "totp"},
                    {"skip_session", "false"}};
  kite_json(session.perform(step_request("POST", h.web + "/api/twofa", &twofa)), "the TOTP");

  // The finish chain by hand: the token is read from a location, never fetched from the client's
  // redirect address, and no host outside the broker's two domains is requested.
  std::string token;
  std::string current = h.web + "/connect/finish" + q;
  // The hop limit ends a redirect loop; a reply without a Location ends the chain earlier.
  for (int hop = 0; hop < KITE_FINISH_HOPS && token.empty(); ++hop) {
    base::HttpResponse reply = session.perform(step_request("GET", current));
    const std::string location = reply.header("Location");
    if (location.empty()) break;
    Url next = resolve(current, location);
    if (!next.ok) break;
    // The token is looked for before the domain check, because the redirect that carries it may
    // point at the client's own address, which lies outside both domains.
    token = query_value(next.query, "request_token");
    if (!token.empty()) break;
    // Plain http is accepted only from a page that was itself http, as with a local sandbox; an
    // https chain cannot drop to http.
    const bool allowed_scheme = next.scheme == "https" || (next.scheme == "http" && current.rfind("http://", 0) == 0);
    if (!allowed_scheme || !(in_domain(next.host, h.web_domain) || in_domain(next.host, h.connect_domain))) {
      // Only the host is logged, since the full address can carry login values in its query.
      VL_WARN("broker", "Zerodha login: the finish chain left the broker's domains at {}", next.host);
      break;
    }
    current = next.full;
  }
  if (token.empty())
    throw KiteError(
        "Zerodha logged you in but sent no request token -- check the API KEY, and that the Kite "
        "Connect app is active with a Redirect URL registered.");
  return token;
}

}  // namespace

// HTTP route only, with no browser fallback. A given session is used but stays the caller's; a
// given code list lets the caller keep its codes across attempts.
json login(const KiteCredentials& c, const KiteLoginOptions& options, base::HttpSession* given,
           std::vector<std::string>* typed) {
  require_all(c);
  std::unique_ptr<base::HttpSession> own;
  if (!given) own = new_session(options);
  base::HttpSession& session = given ? *given : *own;
  std::vector<std::string> local;
  const std::string token = http_request_token(c, options, session, typed ? *typed : local);
  return _exchange_session(c, token, session, options);
}

// The browser yields only the request token. The exchange then runs on a new session, as it needs
// the key, token and secret but no browser cookies.
json browser_login(const KiteCredentials& c, std::vector<std::string>& typed, const KiteLoginOptions& options) {
  browser::HiddenLogin l;
  l.broker = "Zerodha";
  l.start_url = options.hosts.web + "/connect/login?v=3&api_key=" + base::percent_encode(c.api_key);
  l.callback_url = options.callback_url.empty() ? redirect_url("Zerodha") : options.callback_url;
  l.code_param = "request_token";
  l.user = c.user;
  l.password = c.password;
  l.totp_key = c.totp_key;
  l.used_codes = &typed;
  l.totp_clock = options.totp_clock;
  // A hidden_login function in the options takes the place of the real browser.
  const std::string token = options.hidden_login ? options.hidden_login(l) : browser::hidden_login(l);
  auto session = new_session(options);
  return _exchange_session(c, token, *session, options);
}

json auto_login(const KiteCredentials& c, const KiteLoginOptions& options) {
  // Stands outside the try, so a blank field is reported at once and does not open a browser.
  require_all(c);
  std::vector<std::string> typed;
  auto session = new_session(options);
  std::string token;
  try {
    token = http_request_token(c, options, *session, typed);
  } catch (const KiteRefused&) {
    throw;  // a refused password or TOTP is never submitted again, here or in a browser
  } catch (const KiteUnanswered&) {
    throw;  // nor one whose answer did not read: it may have counted
  } catch (const KiteError& e) {
    // The error may repeat the broker's words, so it is scrubbed before logging.
    VL_WARN("broker", "Zerodha HTTP login gave no session ({}); trying the hosted login hidden", base::scrub(e.what()));
    return browser_login(c, typed, options);
  }
  // The credentials worked: whatever fails from here is reported, never retried in a browser.
  return _exchange_session(c, token, *session, options);
}

// A missing key becomes empty text, which require_all refuses by label: without "TOTP" the error
// is "Please fill: TOTP". The values are positional and must follow the field order of
// KiteCredentials.
json login_kwargs(const LoginKwargs& kwargs, const KiteLoginOptions& options) {
  auto get = [&](const char* key) {
    auto it = kwargs.find(key);
    return it == kwargs.end() ? std::string() : it->second;
  };
  return auto_login({get("Id"), get("Pass"), get("API"), get("Secret"), get("TOTP")}, options);
}

}  // namespace velmora::brokers::zerodha
