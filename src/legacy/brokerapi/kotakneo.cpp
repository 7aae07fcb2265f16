/*
 * Logs in to Kotak Neo and runs its order, position and funds calls. login checks the keys, then
 * login_once trades the consumer key pair for an access token and passes the password and MPIN
 * steps. The session JSON it returns must be handed back by the caller to each later call, where
 * quick takes the headers and sId from it. The object itself keeps only its options, nothing of a
 * login.
 */
#include "legacy/brokerapi/kotakneo.h"

#include "base/text.h"
#include "brokers/connect.h"
#include "legacy/brokerapi/brokerapi_log.h"
#include "legacy/brokerapi/older_http.h"
#include "legacy/brokerapi/session_headers.h"
#include "legacy/brokerapi/vocabulary.h"

#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace velmora::legacy::brokerapi {
namespace {

using nlohmann::json;

// A code without an entry in the Kotakneo vocabulary gives an empty string, not an error.
std::string section(std::string_view name, const std::string& code) {
  return Broker::lookup(name, code, "Kotakneo").value_or("");
}

std::string base64(std::string_view in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Two input bytes give 4 * (4 / 3) + 1 = 5, and the resize to the
  // returned 4 drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// JWT parts use the URL alphabet without padding, while EVP_DecodeBlock wants the standard
// alphabet and a length divisible by four. Six characters gain two '=' to make eight; the decoder
// reports 6 bytes, and taking one off per '=' leaves the real 4.
std::string base64url_decode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --len;  // padding decodes as zeros
  out.resize(std::min(len, out.size()));
  return out;
}

// A connection the peer reset: the one failure the login tries again.
bool connection_reset(const base::HttpError& e) {
  // The kind only tells which direction failed, so the message must mention the reset too; a send
  // or receive failure without that word is not retried.
  return (e.kind() == base::HttpError::Kind::receive || e.kind() == base::HttpError::Kind::send) &&
         base::lower(e.what()).find("reset") != std::string::npos;
}

struct KeyCheck {
  const char* key;
  const char* prompt;
};
// The key names can mislead: login_once sends TOTP as the mobile number, API as the grant's
// password and Secret as the consumer key. login stops at the first absent entry, so the order
// here decides which prompt shows. Pass is optional in login_once and therefore not listed; the
// others are read with at(), which throws when a key is missing.
constexpr KeyCheck KEYS[] = {{"Id", "Please provide Client ID"},
                             {"mpin", "Please provide Pin"},
                             {"TOTP", "Please provide Mobile No"},
                             {"API", "Please provide Password"},
                             {"Secret", "Please provide Consumer Key"},
                             {"con_sec", "Please provide Consumer Secret"},
                             {"trade_pass", "Please provide Trade Password"}};

}  // namespace

// Cuts out the middle of the dot-separated parts: in "a.b.c" the dots are at 1 and 3, so it takes
// substr(2, 1). Parsing runs with exceptions off, so a bad payload gives a discarded value instead
// of a throw.
std::string jwt_subject(const std::string& token) {
  const auto first = token.find('.');
  // With no first dot the search starts at npos and finds nothing; npos + 1 would wrap to 0.
  const auto second = token.find('.', first == std::string::npos ? first : first + 1);
  if (first == std::string::npos || second == std::string::npos) return {};
  json payload = json::parse(base64url_decode(token.substr(first + 1, second - first - 1)), nullptr, false);
  return text_of(payload, "sub");
}

// Defaults fill only what the caller left empty. Trailing slashes go because the paths appended
// later begin with one.
Kotakneo::Kotakneo(KotakNeoOptions options) : options_(std::move(options)) {
  if (options_.token_host.empty()) options_.token_host = brokers::broker_origin("https://napi.kotaksecurities.com");
  if (options_.gateway_host.empty())
    options_.gateway_host = brokers::broker_origin("https://gw-napi.kotaksecurities.com");
  options_.token_host = strip_slashes(options_.token_host);
  options_.gateway_host = strip_slashes(options_.gateway_host);
  if (!options_.send) options_.send = one_request_send();
  if (!options_.sleep) options_.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
}

// One whole pass: token grant, password, OTP request, MPIN. A missing token or id throws at once,
// so no partial session is returned; login turns the exception into its answer.
json Kotakneo::login_once(const brokers::LoginKwargs& kw) {
  OlderCall grant;
  grant.method = "POST";
  grant.url = options_.token_host + "/oauth2/token";
  grant.headers = {{"Authorization", "Basic " + base64(kw.at("Secret") + ":" + kw.at("con_sec"))},
                   {"Content-Type", "application/x-www-form-urlencoded"},
                   {"User-Agent", KOTAK_LOGIN_AGENT}};
  grant.body = form_encode(
      {{"grant_type", "password"}, {"username", kw.count("Pass") ? kw.at("Pass") : ""}, {"password", kw.at("API")}});
  grant.timeout_s = options_.timeout_s;
  const std::string access =
      text_of(parse_reply(perform(options_.send, grant).body, "Kotak Neo token"), "access_token");
  if (access.empty()) throw BrokerApiError("Kotak Neo token: the grant was refused");

  auto gateway = [&](const std::string& path, const json& body, const base::HttpHeaders& extra) {
    OlderCall c;
    c.method = "POST";
    c.url = options_.gateway_host + path;
    c.headers = {{"accept", "*/*"},
                 {"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + access},
                 {"User-Agent", KOTAK_LOGIN_AGENT}};
    c.headers.insert(c.headers.end(), extra.begin(), extra.end());
    c.body = body.dump();
    c.timeout_s = options_.timeout_s;
    return parse_reply(perform(options_.send, c).body, "Kotak Neo login");
  };
  const json first =
      gateway("/login/1.0/login/v2/validate", {{"mobileNumber", kw.at("TOTP")}, {"password", kw.at("trade_pass")}}, {});
  const json first_data = first.is_object() ? first.value("data", json::object()) : json::object();
  const std::string token = text_of(first_data, "token"), sid = text_of(first_data, "sid");
  // The next two steps need the user id, which is read from the token's sub claim, so an
  // undecodable token ends the login like a missing one.
  const std::string user = jwt_subject(token);
  if (token.empty() || sid.empty() || user.empty()) throw BrokerApiError("Kotak Neo login: the password was refused");
  gateway("/login/1.0/login/otp/generate", {{"userId", user}, {"sendEmail", true}, {"isWhitelisted", true}}, {});
  // The password step's sid and token travel as headers here, tying the MPIN to it. The reply
  // brings its own pair, and that is the one the session keeps.
  const json second = gateway("/login/1.0/login/v2/validate", {{"userId", user}, {"mpin", kw.at("mpin")}},
                              {{"sid", sid}, {"Auth", token}});
  const json data = second.is_object() ? second.value("data", json::object()) : json::object();
  const std::string session_sid = text_of(data, "sid"), session_token = text_of(data, "token"),
                    server = text_of(data, "hsServerId");
  if (session_sid.empty() || session_token.empty()) throw BrokerApiError("Kotak Neo login: the MPIN was refused");
  // Auth holds the MPIN step's token while Authorization still holds the grant's; later calls send
  // both. sId stays outside headers because quick puts it in the query.
  return {{"headers",
           {{"Sid", session_sid},
            {"Auth", session_token},
            {"neo-fin-key", "neotradeapi"},
            {"Authorization", "Bearer " + access},
            {"accept", "application/json"}}},
          {"sId", server}};
}

json Kotakneo::login(const brokers::LoginKwargs& kw) {
  for (const auto& check : KEYS) {
    if (!kw.count(check.key)) {
      print_notice(check.prompt);
      return nullptr;
    }
  }
  for (int attempt = 1; attempt <= KOTAK_LOGIN_RESETS; ++attempt) {
    try {
      // A retry starts again from the token grant, so nothing from a broken attempt is reused.
      return login_once(kw);
    } catch (const base::HttpError& e) {
      if (!connection_reset(e)) {
        BAPI_ERROR("Kotak Neo login failed: {}", e.what());
        return nullptr;
      }
      BAPI_WARN("Kotak Neo login: the connection was reset ({} of {}), trying again", attempt, KOTAK_LOGIN_RESETS);
      // The pause in seconds equals the attempt number: 1 after the first reset, 2 after the
      // second.
      options_.sleep(static_cast<double>(attempt));
    } catch (const std::exception& e) {
      BAPI_ERROR("Kotak Neo login failed: {}", e.what());
      return nullptr;
    }
  }
  return {{"Fail", "Fail_Kotak"}};
}

// Shared path of the order and account calls. A null request means no form body and no
// Content-Type, as for the positions GET. stat is not looked at here: judging the reply is left to
// the caller.
json Kotakneo::quick(const std::string& method, const std::string& path, const json& session, const json* request,
                     bool changes_order, std::string_view name, bool log) {
  OlderCall c;
  c.method = method;
  c.url = options_.gateway_host + path + "?sId=" + base::percent_encode(text_of(session, "sId"));
  c.headers = request_headers(session.is_object() ? session.value("headers", json::object()) : json::object());
  if (request) {
    c.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    c.body = form_encode({{"jData", request->dump()}});
  }
  c.timeout_s = options_.timeout_s;
  // When true, perform goes through send_order_call and the transport is asked for a single send,
  // so a re-send cannot repeat an order.
  c.changes_order = changes_order;
  base::HttpResponse reply = perform(options_.send, c, name);
  // Logged before parsing, so a body that fails to parse is still on record.
  if (log) BAPI_INFO("Kotakneo {} {} {} -> {}", method, path, request ? request->dump() : "", reply.body);
  return parse_reply(reply.body, name);
}

json Kotakneo::place_order(const Args& a, const json& session) {
  const json request = {{"es", arg(a, "Exchange")},
                        {"ts", arg(a, "Symbol")},
                        {"pr", arg(a, "Price")},
                        {"tp", arg(a, "Trigger")},
                        {"qt", arg(a, "Quantity")},
                        {"tt", section("OrderSide", arg(a, "OrderSide"))},
                        {"pt", section("OrderType", arg(a, "OrderType"))},
                        {"pc", section("ProductType", arg(a, "ProductType"))},
                        {"rt", arg(a, "Variety")},
                        {"am", arg(a, "Amo")},
                        {"ig", ""},
                        {"dq", "0"},
                        {"mp", "0"},
                        {"pf", "N"},
                        {"os", "API"}};
  json reply = quick("POST", "/Orders/2.0/quick/order/rule/ms/place", session, &request, true, "Kotak Neo place");
  // The order number is copied from nOrdNo to norenordno. For other replies the answer shrinks to
  // a bare Not Ok, and the broker's reason is left only in the line quick logged.
  if (text_of(reply, "stat") == "Ok") {
    reply["norenordno"] = text_of(reply, "nOrdNo");
    return reply;
  }
  return {{"stat", "Not Ok"}};
}

json Kotakneo::cancel_order(const Args& a, const json& session) {
  const json request = {{"on", arg(a, "OrderNO")}, {"am", arg(a, "Amo")}, {"ts", arg(a, "Symbol")}};
  return quick("POST", "/Orders/2.0/quick/order/cancel", session, &request, true, "Kotak Neo cancel");
}

json Kotakneo::modify_order(const Args& a, const json& session) {
  // Some fields travel under other keys than in place_order: Variety is vd here and rt there.
  const json request = {{"no", arg(a, "OrderNO")},
                        {"tk", arg(a, "Token")},
                        {"es", arg(a, "Exchange")},
                        {"ts", arg(a, "Symbol")},
                        {"pr", arg(a, "Price")},
                        {"tp", arg(a, "Trigger")},
                        {"qt", arg(a, "Quantity")},
                        {"fq", "0"},
                        {"tt", section("OrderSide", arg(a, "OrderSide"))},
                        {"pt", section("OrderType", arg(a, "OrderType"))},
                        {"pc", section("ProductType", arg(a, "ProductType"))},
                        {"am", arg(a, "Amo")},
                        {"vd", arg(a, "Variety")},
                        {"dq", "0"},
                        {"mp", "0"},
                        {"dd", "NA"}};
  json reply = quick("POST", "/Orders/2.0/quick/order/vr/modify", session, &request, true, "Kotak Neo modify");
  if (!reply.is_object() || !reply.contains("stat")) throw BrokerApiError("Kotak Neo modify: the reply has no stat");
  if (text_of(reply, "stat") != "Ok") {
    // Both keys are overwritten so a caller testing either sees the failure; the broker's other
    // fields stay.
    reply["stat"] = "Not Ok";
    reply["status"] = "Not Ok";
  }
  return reply;
}

json Kotakneo::single_order_history(const Args& a, const json& session) {
  if (!a.count("OrderNO")) {
    print_notice("Please provide order no");
    return nullptr;
  }
  const json request = {{"nOrdNo", arg(a, "OrderNO")}};
  json reply = quick("POST", "/Orders/2.0/quick/order/history", session, &request, false, "Kotak Neo order history");
  const json rows = reply.is_object() ? reply.value("data", json::array()) : json::array();
  // Throwing on an empty list also guards rows[0] below, the one row taken as the order's state.
  if (!rows.is_array() || rows.empty()) throw BrokerApiError("Kotak Neo order history: the reply has no rows");
  json row = rows[0];
  if (!row.is_object() || row.empty()) return {{"stat", "Not Ok"}, {"status", "Not Ok"}};
  const std::string state = base::lower(text_of(row, "ordSt"));
  row["stat"] = "Ok";
  // "cancelled" becomes CANCELED with one L; other states are only upper-cased, "complete" to
  // COMPLETE.
  row["status"] = state == "cancelled" ? "CANCELED" : base::upper(state);
  // A missing average becomes 0.0, whereas price and trigger are copied as they came, or null when
  // absent.
  row["avgprc"] = number_of(row, "avgPrc").value_or(0.0);
  row["price"] = row.value("prc", json(nullptr));
  row["trigger"] = row.value("trgPrc", json(nullptr));
  return row;
}

// Finds the token's first row that is not closed at the given quantity. With qty 50, a row bought
// 50 and sold 50 is skipped, while one bought 50 and sold 0 is returned. When no row qualifies the
// whole reply goes back, so the result is not necessarily a position row.
json Kotakneo::get_positions(const Args& a, const json& session) {
  json reply = quick("GET", "/Orders/2.0/quick/user/positions", session, nullptr, false, "Kotak Neo positions");
  const std::string token = base::trim(arg(a, "token"));
  const double qty = number_text(arg(a, "qty")).value_or(0.0);
  const json rows = reply.is_object() ? reply.value("data", json::array()) : json::array();
  if (rows.is_array()) {
    for (const auto& row : rows) {
      if (!row.is_object() || base::trim(text_of(row, "tok")) != token) continue;
      const double bought = std::fabs(number_of(row, "flBuyQty").value_or(0.0));
      const double sold = std::fabs(number_of(row, "flSellQty").value_or(0.0));
      // Bought and sold out (both equal to the quantity) is a closed position.
      if (bought != qty || sold != qty) return row;
    }
  }
  return reply;
}

// A refusal gives null, but an Ok reply without both figures throws, so a missing number cannot
// pass for zero. The last argument to quick keeps this reply out of the log.
json Kotakneo::margin(const json& session) {
  const json request = {{"seg", "ALL"}, {"exch", "ALL"}, {"prod", "ALL"}};
  json reply = quick("POST", "/Orders/2.0/quick/user/limits", session, &request, false, "Kotak Neo margin", false);
  if (text_of(reply, "stat") != "Ok") return nullptr;
  auto used = number_of(reply, "MarginUsed");
  auto avail = number_of(reply, "Net");
  if (!used || !avail) throw BrokerApiError("Kotak Neo margin: the reply lacks MarginUsed or Net");
  return {{"margin_used", *used}, {"margin_avail", *avail}};
}

}  // namespace velmora::legacy::brokerapi
