/*
 * Logs in to one of four web brokers and returns the session as a JSON map of names and values.
 * login makes the TOTP code, wraps the transport and the card's secrets in a Caller, and hands
 * both to the function of the chosen broker. That function posts the credentials, checks through
 * same_client that the reported account is the expected one, and builds the map. Refusals surface
 * as BrokerError with the secrets blanked out, while transport errors pass through unchanged.
 */
#include "brokers/web/web_login.h"
#include "base/digest.h"

#include "base/log.h"
#include "base/text.h"
#include "brokers/web/web_rest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace velmora::brokers::web {
namespace {

using base::trim;
using base::upper;
using nlohmann::json;

// Caller uses this both as the connect limit and as the reply limit of a login call.
constexpr auto LOGIN_TIMEOUT = std::chrono::seconds(20);
constexpr const char* SIX_DIGIT_TOTP = "Enter today's 6-digit TOTP code from your authenticator app.";

// The cast to unsigned char matters because isdigit is undefined for negative char values.
bool six_digits(std::string_view text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A number is given in its JSON form, so an id sent as 12345 compares like the string "12345".
// Absent, null and nested values give an empty string, which the callers treat as not reported.
std::string text_of(const json& row, std::string_view key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  if (it == row.end() || it->is_null() || it->is_object() || it->is_array()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Falls back to an empty object, so a lookup in the result simply finds nothing when the broker
// left the member out or sent another type.
json object_of(const json& row, std::string_view key) {
  if (!row.is_object()) return json::object();
  auto it = row.find(key);
  return it != row.end() && it->is_object() ? *it : json::object();
}

using ::velmora::base::sha256_hex;

// A missing entry reads as empty, so it is the broker's own check, or its refusal, that reports
// it.
std::string kwarg(const LoginKwargs& kwargs, const char* key) {
  auto it = kwargs.find(key);
  return it == kwargs.end() ? std::string() : it->second;
}

// Carries what the calls of one login share: the broker's key for wording errors, the transport,
// and the values to blank out of them.
class Caller {
 public:
  Caller(std::string broker, HttpSend send, std::vector<std::string> secrets)
      : broker_(std::move(broker)), send_(std::move(send)), secrets_(std::move(secrets)) {}

  // A null body sends neither a body nor a Content-Type. The send stands outside the try block, so
  // a transport error keeps its own type and only a refusal found by checked is reworded.
  json call(const std::string& method, const std::string& url, const base::HttpHeaders& headers,
            const json* body) const {
    base::HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = headers;
    if (body) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body->dump();
    }
    req.connect_timeout = LOGIN_TIMEOUT;
    req.reply_timeout = LOGIN_TIMEOUT;
    base::HttpResponse reply = send_(req);
    try {
      return checked(reply, broker_);
    } catch (const BrokerError& e) {
      // A broker may quote the request back in its refusal, so the text is rebuilt without the
      // secrets. without_values leaves values shorter than six characters alone.
      throw BrokerError(without_values(e.what(), secrets_));
    }
  }

 private:
  std::string broker_;
  HttpSend send_;
  std::vector<std::string> secrets_;  // the card's secrets, never echoed back in a refusal
};

// Trades PIN and code for an access token, then reads the profile with that token, so the account
// is compared twice: once as the token reply names it and once as the profile does.
json upstox(const LoginKwargs& kw, const std::string& code, const Caller& c, const WebHosts& hosts) {
  const std::string pin = trim(kwarg(kw, "mpin"));
  if (!six_digits(pin)) throw BrokerError("Enter your 6-digit Upstox PIN.");
  const std::string id = kwarg(kw, "Id");
  json body = {{"pin", pin}, {"totp", code}};
  json reply = c.call("POST", hosts.upstox_api + "/v2/totp-login/authorization/token",
                      {{"x-api-key", kwarg(kw, "API")}, {"Accept", "application/json"}}, &body);
  // The token may stand at the top level or under "data"; the user id is read from the same
  // object.
  json record = reply.contains("access_token") ? reply : object_of(reply, "data");
  same_client(id, text_of(record, "user_id"));
  const std::string token = text_of(record, "access_token");
  if (token.empty()) throw BrokerError("Upstox returned no access token.");
  json headers = {{"Authorization", "Bearer " + token}, {"Api-Version", "2.0"}};
  // same_client lets an empty id pass, so this second look also covers a token reply that named no
  // user. It shows as well that the new token is accepted before the login counts as done.
  json profile =
      c.call("GET", hosts.upstox_api + "/v2/user/profile",
             {{"Authorization", "Bearer " + token}, {"Api-Version", "2.0"}, {"Accept", "application/json"}}, nullptr);
  same_client(id, text_of(object_of(profile, "data"), "user_id"));
  return headers;
}

// Logs in with two calls: the first turns mobile number, client id and code into a view session,
// the second turns that session and the mpin into the trade session that is returned.
json kotak(const LoginKwargs& kw, const std::string& code, const Caller& c, const WebHosts& hosts) {
  const std::string id = kwarg(kw, "Id");
  const std::string key = kwarg(kw, "API");
  base::HttpHeaders headers = {{"Authorization", key}, {"neo-fin-key", "neotradeapi"}};
  json body = {{"mobileNumber", kotak_mobile(kwarg(kw, "Mobile"))}, {"ucc", id}, {"totp", code}};
  json view = object_of(c.call("POST", hosts.kotak_trading + "/login/1.0/tradeApiLogin", headers, &body), "data");
  same_client(id, text_of(view, "ucc"));
  if (text_of(view, "token").empty() || text_of(view, "sid").empty())
    throw BrokerError("Kotak Neo returned no view session.");
  // The second call must carry the view session's sid and token; they are added to the headers
  // only after both were found not empty.
  headers.emplace_back("sid", text_of(view, "sid"));
  headers.emplace_back("Auth", text_of(view, "token"));
  json pin = {{"mpin", kwarg(kw, "mpin")}};
  json trade = object_of(c.call("POST", hosts.kotak_trading + "/login/1.0/tradeApiValidate", headers, &pin), "data");
  std::string ucc = text_of(trade, "ucc");
  // When the trade reply names no client, the id of the view reply is compared again instead.
  same_client(id, ucc.empty() ? text_of(view, "ucc") : ucc);
  if (text_of(trade, "token").empty() || text_of(trade, "sid").empty())
    throw BrokerError("Kotak Neo returned no trade session.");
  std::string base_url = trim(text_of(trade, "baseUrl"));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // An empty address falls back to the default trading host, and the domain check below applies to
  // either choice.
  if (base_url.empty()) base_url = hosts.kotak_trading;
  // No order may ever go to a server outside the broker's own domain.
  if (!host_in_domain(base_url, hosts.kotak_domain, {"https"}))
    throw BrokerError("Kotak Neo returned an unexpected trading server.");
  // Unlike the trading server, a feed server outside the domain only causes a warning: orders can
  // do without the price stream, so the login goes on.
  const std::string feed_url = trim(text_of(trade, "feedUrl"));
  if (!feed_url.empty() && !host_in_domain(feed_url, hosts.kotak_domain, {"https", "wss"}))
    VL_WARN("broker", "Kotak Neo named a market-data server outside its domain; the price stream will refuse it");
  // "_base_url" is read by the WebBrokerRest constructor, where it replaces the default host; the
  // token and sid are those of the trade session, not of the view session.
  return {{"Authorization", key},
          {"Sid", text_of(trade, "sid")},
          {"Auth", text_of(trade, "token")},
          {"_base_url", base_url},
          {"_user_id", id},
          {"_feed_url", feed_url}};
}

// Gets a token for the code, then asks for the user detail with it, as the account is compared
// from that second reply.
json groww(const LoginKwargs& kw, const std::string& code, const Caller& c, const WebHosts& hosts) {
  const std::string id = kwarg(kw, "Id");
  json body = {{"key_type", "totp"}, {"totp", code}};
  json reply = c.call("POST", hosts.groww_api + "/v1/token/api/access",
                      {{"Authorization", "Bearer " + kwarg(kw, "API")}, {"X-API-VERSION", "1.0"}}, &body);
  json record = reply.contains("token") ? reply : object_of(reply, "payload");
  const std::string token = text_of(record, "token");
  // Only an explicit false refuses the token; a reply with no isActive, or one that is not a
  // boolean, is accepted if the token is not empty.
  auto active = record.find("isActive");
  if (token.empty() || (active != record.end() && active->is_boolean() && !active->get<bool>()))
    throw BrokerError("Groww returned no active token. Check the TOTP token and its TOTP Generator key.");
  json headers = {{"Authorization", "Bearer " + token}, {"X-API-VERSION", "1.0"}};
  json detail = c.call("GET", hosts.groww_api + "/v1/user/detail",
                       {{"Authorization", "Bearer " + token}, {"X-API-VERSION", "1.0"}}, nullptr);
  json who = detail.contains("payload") ? object_of(detail, "payload") : detail;
  same_client(id, text_of(who, "ucc"));
  return headers;
}

// The password leaves as its SHA-256 hex digest, not as typed. The whole login is one call, and
// the account is compared before the token is taken.
json firstock(const LoginKwargs& kw, const std::string& code, const Caller& c, const WebHosts& hosts) {
  const std::string id = kwarg(kw, "Id");
  json body = {{"userId", id},
               {"password", sha256_hex(kwarg(kw, "Pass"))},
               {"TOTP", code},
               {"vendorCode", kwarg(kw, "Vendor")},
               {"apiKey", kwarg(kw, "API")}};
  json data = object_of(c.call("POST", hosts.firstock_api + "/V1/login", {}, &body), "data");
  same_client(id, text_of(data, "actid"));
  const std::string token = text_of(data, "susertoken");
  if (token.empty()) throw BrokerError("Firstock returned no session token.");
  // These two entries go into the body of later calls, where WebBrokerRest::request renames "jkey"
  // to "jKey".
  return {{"userId", id}, {"jkey", token}};
}

}  // namespace

// An empty report passes because not every reply names the account; " ab12 " and "AB12" count as
// equal.
void same_client(std::string_view expected, std::string_view reported) {
  const std::string got = upper(trim(reported));
  if (!got.empty() && got != upper(trim(expected)))
    throw BrokerError("The broker authenticated a different account. Use the API details of the assigned client ID.");
}

// "(00000) 11-111" becomes "0000011111" and then "+910000011111". A number that already starts
// with "+91" has more than ten characters and keeps its prefix as typed.
std::string kotak_mobile(std::string_view typed) {
  std::string digits;
  for (char c : typed)
    if (!std::isspace(static_cast<unsigned char>(c)) && c != '(' && c != ')' && c != '-') digits += c;
  if (digits.size() == 10 && std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return "+91" + digits;
  return digits;
}

// An unknown broker name is a caller's mistake and raises invalid_argument, before any code is
// made or call sent; what the user can mend raises BrokerError.
json login(std::string_view broker, const LoginKwargs& kwargs, const WebLoginOptions& options) {
  const std::string key(broker);
  if (key != "Upstox" && key != "Kotak" && key != "Groww" && key != "Firstock")
    throw std::invalid_argument("web login: unknown broker " + key);
  const base::TotpClock& clock = options.totp_clock.now ? options.totp_clock : base::system_totp_clock();
  std::string code;
  try {
    code = base::totp_code(kwarg(kwargs, "TOTP"), clock.now());
  } catch (const base::TotpKeyError&) {
    // A key that cannot be used is reported with the same words as a code of the wrong form, so
    // the user is asked for a fresh code.
    throw BrokerError(SIX_DIGIT_TOTP);
  }
  // Upstox is exempt from this test; the others need exactly six digits before anything is sent.
  if (key != "Upstox" && !six_digits(code)) throw BrokerError(SIX_DIGIT_TOTP);
  // The code is listed beside the stored secrets, since a refusal could quote it too. At six
  // digits it just meets the length from which without_values replaces a value.
  Caller caller(key, options.send ? options.send : new_tunnel_send(),
                {kwarg(kwargs, "API"), kwarg(kwargs, "mpin"), kwarg(kwargs, "Pass"), kwarg(kwargs, "TOTP"), code});
  json headers = key == "Upstox"  ? upstox(kwargs, code, caller, options.hosts)
                 : key == "Kotak" ? kotak(kwargs, code, caller, options.hosts)
                 : key == "Groww" ? groww(kwargs, code, caller, options.hosts)
                                  : firstock(kwargs, code, caller, options.hosts);
  VL_INFO("broker", "{} login ok for {}", web_broker_name(key), kwarg(kwargs, "Id"));
  return headers;
}

}  // namespace velmora::brokers::web
