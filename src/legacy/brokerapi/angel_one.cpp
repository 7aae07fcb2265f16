/*
 * Logs in to Angel One's REST API and turns order, book, position, quote and margin calls into
 * JSON requests, handing back replies in the shape the module's callers expect. A login builds a
 * header map that the caller keeps and passes to each later call; the object itself holds only its
 * options, not the session. Requests after the login go through one private helper, which
 * separates order changes from plain reads. Replies are parsed and then judged per call, since the
 * broker's fields decide between a result, a refusal and a thrown error. The order history read
 * differs from the rest: it polls the book and absorbs failures until its tries run out.
 */
#include "legacy/brokerapi/angel_one.h"

#include "base/http_json.h"
#include "base/redact.h"
#include "base/text.h"
#include "brokers/connect.h"
#include "legacy/brokerapi/brokerapi_log.h"
#include "legacy/brokerapi/convention.h"
#include "legacy/brokerapi/session_headers.h"
#include "legacy/brokerapi/vocabulary.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace velmora::legacy::brokerapi {
namespace {

constexpr const char* LOGIN_PATH = "/rest/auth/angelbroking/user/v1/loginByPassword";
constexpr const char* PLACE_PATH = "/rest/secure/angelbroking/order/v1/placeOrder";
constexpr const char* CANCEL_PATH = "/rest/secure/angelbroking/order/v1/cancelOrder";
constexpr const char* MODIFY_PATH = "/rest/secure/angelbroking/order/v1/modifyOrder";
constexpr const char* BOOK_PATH = "/rest/secure/angelbroking/order/v1/getOrderBook";
constexpr const char* POSITION_PATH = "/rest/secure/angelbroking/order/v1/getPosition";
constexpr const char* RMS_PATH = "/rest/secure/angelbroking/user/v1/getRMS";
constexpr const char* LTP_PATH = "/rest/secure/angelbroking/order/v1/getLtpData";
constexpr const char* LOGOUT_PATH = "/rest/secure/angelbroking/user/v1/logout";
constexpr auto CALL_TIMEOUT = std::chrono::seconds(20);

// Translates one of the module's own words into Angel One's through the shared vocabulary. A word
// without an entry becomes empty text and is sent that way; nothing is thrown here.
std::string section(std::string_view name, const std::string& code) {
  return Broker::lookup(name, code, "AngelOne").value_or("");
}

// The first eight headers: the login's own and the start of every session map.
base::HttpHeaders base_headers(const std::string& api_key) {
  return {{"Content-type", "application/json"},
          {"X-ClientLocalIP", "127.0.0.1"},
          {"X-ClientPublicIP", ANGEL_PUBLIC_IP},
          {"X-MACAddress", "00:00:00:00:00:00"},
          {"Accept", "application/json"},
          {"X-PrivateKey", api_key},
          {"X-UserType", "USER"},
          {"X-SourceID", "WEB"}};
}

// Tests presence only, so a key with an empty value passes.
bool has(const brokers::LoginKwargs& kwargs, const char* key) { return kwargs.find(key) != kwargs.end(); }

// Only the reply's shape and the broker's words reach the log, never a token.
std::string scrubbed(std::string_view text) { return base::scrub(text); }

// Either sign is enough: a `status` that is the boolean true, or a `message` reading "success" in
// any letter case. A body that is not an object is never a success, which lets margin() call
// find() on it afterwards.
bool succeeded(const nlohmann::json& body) {
  return body.is_object() &&
         ((body.contains("status") && body["status"] == true) || base::upper(text_of(body, "message")) == "SUCCESS");
}

// A refusal in the convention's form, with the broker's words and code.
nlohmann::json refused(const nlohmann::json& body) {
  // With message "Invalid Token" and errorcode "X1" the words become "Invalid Token (X1)"; without
  // a code the message stands alone.
  std::string words = text_of(body, "message");
  if (const std::string code = text_of(body, "errorcode"); !code.empty()) words += " (" + code + ")";
  return {{"stat", "Not Ok"}, {"emsg", words}};
}

}  // namespace

// Fills each option left empty, so the other methods can call the senders, clock and sleep without
// checking them. Trailing slashes come off the host because every path constant starts with one.
AngelOne::AngelOne(AngelOneOptions options) : options_(std::move(options)) {
  if (options_.host.empty()) options_.host = brokers::broker_origin(ANGEL_API_HOST);
  while (!options_.host.empty() && options_.host.back() == '/') options_.host.pop_back();
  if (!options_.send) options_.send = brokers::new_tunnel_send();
  if (!options_.login_send) options_.login_send = brokers::login_tunnel_send();
  // The clock is replaced whole when either half is missing, so a given `now` is never paired with
  // the system's `sleep` or the reverse.
  if (!options_.totp_clock.now || !options_.totp_clock.sleep) options_.totp_clock = base::system_totp_clock();
  if (!options_.sleep) options_.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
}

nlohmann::json AngelOne::login(const brokers::LoginKwargs& kwargs) {
  // This check must come before the at() calls below, which throw on a missing key.
  if (!has(kwargs, "Id") || !has(kwargs, "mpin") || !has(kwargs, "TOTP") || !has(kwargs, "API")) return nullptr;
  const std::string& client_id = kwargs.at("Id");
  const std::string& api_key = kwargs.at("API");
  std::string code;
  try {
    // A failure to make the code ends the login before any request is sent, and gives a text
    // rather than a Fail map, as the broker has refused nothing.
    code = base::fresh_code(kwargs.at("TOTP"), base::MIN_LEFT_S, options_.totp_clock);
  } catch (const std::exception& e) {
    BAPI_ERROR("A1 Error: {}", scrubbed(e.what()));
    return std::string(e.what());
  }

  base::HttpRequest request;
  request.method = "POST";
  request.url = options_.host + LOGIN_PATH;
  request.headers = base_headers(api_key);
  // The mpin travels in the `password` field. The ordered type keeps the keys as written here;
  // plain json would sort them.
  request.body =
      nlohmann::ordered_json{{"clientcode", client_id}, {"password", kwargs.at("mpin")}, {"totp", code}}.dump();
  request.connect_timeout = CALL_TIMEOUT;
  request.reply_timeout = CALL_TIMEOUT;
  // A transport failure (no reply) goes to Connect unchanged: it asks again.
  base::HttpResponse reply = options_.login_send(request);

  // The try starts only after the send. Moved above it, the catch would turn a transport failure
  // into a text and the caller would no longer see the exception.
  try {
    nlohmann::json body = parse_reply(reply.body, "A1 login");
    if (!body.is_object()) throw BrokerApiError("A1 login: the reply is not an object");
    // Points into `body`, so it is valid only while `body` lives; it stays null when `data` is
    // absent, null or not an object.
    const nlohmann::json* data = nullptr;
    if (auto it = body.find("data"); it != body.end() && it->is_object()) data = &*it;
    std::string jwt = data ? text_of(*data, "jwtToken") : std::string();
    // The token alone decides: a reply without one is a refusal whatever its status says. Past
    // this block `data` cannot be null, which the feed token read below relies on.
    if (jwt.empty()) {
      std::string message = text_of(body, "message");
      BAPI_ERROR("A1 login refused: {} {}", scrubbed(message), scrubbed(text_of(body, "errorcode")));
      return {{"Fail", message.empty() ? "Invalid Credentials" : message}};
    }
    // This map is the session: later calls build their request headers from it, and logout() reads
    // the client id back out of it. An absent feed token does not stop the login.
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [k, v] : base_headers(api_key)) headers[k] = v;
    headers["Authorization"] = "Bearer " + jwt;
    headers["ID"] = client_id;
    headers["x-api-key"] = api_key;
    headers["x-client-code"] = client_id;
    headers["x-feed-token"] = text_of(*data, "feedToken");
    BAPI_INFO("A1 login ok");
    return headers;
  } catch (const std::exception& e) {
    BAPI_ERROR("A1 Error: {} (HTTP {})", scrubbed(e.what()), reply.status);
    return std::string(e.what());
  }
}

// Sends one session request. A POST goes through send_order_call unless `reads` is true; GETs and
// the POSTs that change no order (quotes, logout) go straight to the sender. A new method that
// changes an order must leave `reads` false. A null `body` leaves the request without one.
base::HttpResponse AngelOne::call(std::string_view method, std::string_view path, const nlohmann::json& headers,
                                  const nlohmann::ordered_json* body, bool reads) {
  base::HttpRequest request;
  request.method = std::string(method);
  request.url = options_.host + std::string(path);
  request.headers = request_headers(headers);
  if (body) request.body = body->dump();
  // Connecting gets a shorter limit than the 20 seconds allowed for the reply.
  request.connect_timeout = std::chrono::seconds(6);
  request.reply_timeout = CALL_TIMEOUT;
  // Every other POST of this class places, cancels or modifies an order.
  if (method != "GET" && !reads) return send_order_call(options_.send, std::move(request), "A1 " + std::string(path));
  return options_.send(request);
}

// Ends in one of three ways: "Ok" with the order id in `norenordno`, "Not Ok" for a clear refusal,
// or BrokerApiOutcomeUnknown when the reply settles neither. In the first two the broker's own
// fields stay in the returned object.
nlohmann::json AngelOne::place_order(const Args& a, const nlohmann::json& headers) {
  // The names cross over: the module's `Variety` is sent as `duration`, while its `Advance` is
  // translated into the broker's `variety`. Only the fields passed through section() are
  // translated; the others go as given.
  nlohmann::ordered_json body = {
      {"disclosedquantity", arg(a, "DisclosedQTY")},
      {"exchange", arg(a, "Exchange")},
      {"producttype", section("ProductType", arg(a, "ProductType"))},
      {"price", arg(a, "Price")},
      {"ordertype", section("OrderType", arg(a, "OrderType"))},
      {"quantity", arg(a, "Quantity")},
      {"tradingsymbol", arg(a, "Symbol")},
      {"symboltoken", arg(a, "Token")},
      {"transactiontype", section("OrderSide", arg(a, "OrderSide"))},
      {"duration", arg(a, "Variety")},
      {"triggerprice", arg(a, "Trigger")},
      {"orderTag", arg(a, "Tag")},
      {"variety", section("Complexty", arg(a, "Advance"))},
  };
  auto reply = call("POST", PLACE_PATH, headers, &body);
  BAPI_INFO("A1 place {} -> {}", body.dump(), reply.body);
  nlohmann::json out = parse_reply(reply.body, "A1 place");
  if (!out.is_object()) throw BrokerApiError("A1 place: the reply is not an object");
  std::string order_id;
  if (auto data = out.find("data"); data != out.end() && data->is_object()) order_id = text_of(*data, "orderid");
  // An order id outweighs everything else in the reply, so the status is looked at only when there
  // is none.
  if (!order_id.empty()) {
    out["stat"] = "Ok";
    out["norenordno"] = order_id;
    return out;
  }
  // Only a refusal is "Not Ok"; a reply that took the order (or says neither) without its id
  // leaves the order's fate open.
  const nlohmann::json& status = out.contains("status") ? out["status"] : nlohmann::json();
  // A missing or non-boolean status is not a refusal by itself. A reply of status false gives "Not
  // Ok"; status true with `data` null and no errorcode goes to the throw below.
  const bool refused = (status.is_boolean() && !status.get<bool>()) || !text_of(out, "errorcode").empty();
  if (!refused) {
    const std::string text = "A1 place: Angel One answered without an order id: " + base::scrub(reply.body);
    // Thrown rather than returned as "Not Ok", because a caller that took this for a refusal could
    // place the order a second time.
    throw BrokerApiOutcomeUnknown(text, brokers::unreadable_answer(text), reply.status);
  }
  out["stat"] = "Not Ok";
  return out;
}

// Returns the parsed reply as it came, without the `stat` field that placing and modifying add, so
// the caller has to judge the broker's own fields.
nlohmann::json AngelOne::cancel_order(const Args& a, const nlohmann::json& headers) {
  nlohmann::ordered_json body = {{"orderid", arg(a, "OrderNO")}, {"variety", section("Complexty", arg(a, "Advance"))}};
  auto reply = call("POST", CANCEL_PATH, headers, &body);
  BAPI_INFO("A1 cancel {} -> {}", body.dump(), reply.body);
  return parse_reply(reply.body, "A1 cancel");
}

nlohmann::json AngelOne::modify_order(const Args& a, const nlohmann::json& headers) {
  // Carries the order's full terms along with its id, not just the changed ones, so the caller
  // must supply them all.
  nlohmann::ordered_json body = {
      {"variety", section("Complexty", arg(a, "Advance"))},
      {"orderid", arg(a, "OrderNO")},
      {"ordertype", section("OrderType", arg(a, "OrderType"))},
      {"producttype", section("ProductType", arg(a, "ProductType"))},
      {"duration", arg(a, "Variety")},
      {"price", arg(a, "Price")},
      {"triggerprice", arg(a, "Trigger")},
      {"quantity", arg(a, "Quantity")},
      {"tradingsymbol", arg(a, "Symbol")},
      {"symboltoken", arg(a, "Token")},
      {"exchange", arg(a, "Exchange")},
  };
  auto reply = call("POST", MODIFY_PATH, headers, &body);
  BAPI_INFO("A1 modify {} -> {}", body.dump(), reply.body);
  nlohmann::json out = parse_reply(reply.body, "A1 modify");
  if (!out.is_object() || !out.contains("message")) throw BrokerApiError("A1 modify: the reply has no message");
  // The message decides here, not the status flag. On a refusal the broker's `status` is
  // overwritten with text, so both fields then read "Not Ok".
  if (text_of(out, "message") == "SUCCESS") {
    out["stat"] = "Ok";
  } else {
    out["stat"] = "Not Ok";
    out["status"] = "Not Ok";
  }
  return out;
}

// Sorts a row by its trimmed, lower-cased status. For example, "open" with 25 filled at 101.5 goes
// to working_order_reply(101.5, 25), while "cancelled" with the same fill gives "CANCELED",
// `avgprc` 101.5 and a filled count of 25.
nlohmann::json angel_order_reply(const nlohmann::json& row) {
  const std::string status = base::lower(base::trim(text_of(row, "status")));
  // What has filled so far: a part of an order still working, or of one that ended, is held.
  const double avg = number_of(row, "averageprice").value_or(0.0);
  // Cut toward zero to whole shares; a missing figure counts as 0.
  const auto filled = static_cast<long long>(std::trunc(number_of(row, "filledshares").value_or(0.0)));
  // Only these three states are final. Any other status, an empty one included, is reported as
  // still working.
  if (status != "rejected" && status != "cancelled" && status != "complete") return working_order_reply(avg, filled);
  nlohmann::json out{{"stat", "Ok"},
                     {"status", status == "cancelled" ? "CANCELED" : base::upper(status)},
                     {"avgprc", avg},
                     {"price", number_of(row, "price").value_or(0.0)},
                     {"trigger", number_of(row, "triggerprice").value_or(0.0)}};
  // A complete order's count too: the trade's record lists each order with the broker's read of it.
  if (filled > 0) out[FILLED_KEY] = filled;
  return out;
}

nlohmann::json AngelOne::single_order_history(const Args& a, const nlohmann::json& headers) {
  const std::string wanted = base::trim(arg(a, "OrderNO"));
  options_.sleep(0.5);
  for (int attempt = 1; attempt <= ANGEL_ORDER_READ_TRIES; ++attempt) {
    try {
      auto reply = call("GET", BOOK_PATH, headers, nullptr);
      BAPI_INFO("A1 order book read {}: HTTP {}", attempt, reply.status);
      // Looked for in the raw text, before parsing. The repeat read belongs to the same try, so
      // five tries can mean up to ten requests.
      if (reply.body.find("Access denied") != std::string::npos) {
        // The broker's rate limit: one more read after a pause.
        options_.sleep(ANGEL_ORDER_READ_WAIT_S);
        reply = call("GET", BOOK_PATH, headers, nullptr);
      }
      nlohmann::json book = parse_reply(reply.body, "A1 order book");
      // Stays null when the reply holds no list; that try then counts as not found.
      const nlohmann::json* rows = nullptr;
      if (book.is_object()) {
        if (auto it = book.find("data"); it != book.end() && it->is_array()) rows = &*it;
      }
      if (rows) {
        for (const auto& row : *rows) {
          // Both ids are trimmed before comparing, so stray spaces cannot hide the row.
          if (base::trim(text_of(row, "orderid")) != wanted) continue;
          return angel_order_reply(row);
        }
      }
      BAPI_WARN("A1 order {} not on the book yet (read {})", wanted, attempt);
    } catch (const std::exception& e) {
      // Transport and parse failures are logged and use up a try instead of reaching the caller.
      BAPI_WARN("A1 order book read {} failed: {}", attempt, scrubbed(e.what()));
    }
    if (attempt < ANGEL_ORDER_READ_TRIES) options_.sleep(ANGEL_ORDER_READ_WAIT_S);
  }
  // This says only that no try produced the row, not that the broker rejected the order.
  return {{"stat", "Not Ok"}, {"status", "Not Ok"}};
}

nlohmann::json AngelOne::get_positions(const Args& a, const nlohmann::json& headers) {
  auto reply = call("GET", POSITION_PATH, headers, nullptr);
  BAPI_INFO("A1 positions -> {}", reply.body);
  nlohmann::json body = parse_reply(reply.body, "A1 positions");
  // An empty book comes back with `data` null.
  if (!body.is_object() || !body.contains("data")) return nullptr;
  // The row choice is left to first_position; this call supplies Angel One's names for the token
  // and net quantity fields.
  return first_position(body["data"], a, "symboltoken", "netqty");
}

// Reads the same endpoint as single_order_history, but once, and returns all rows untranslated. A
// list means the read worked, even when empty; an object means a refusal.
nlohmann::json AngelOne::get_trade_book(const nlohmann::json& headers) {
  auto reply = call("GET", BOOK_PATH, headers, nullptr);
  nlohmann::json body = parse_reply(reply.body, "A1 trade book");
  if (!succeeded(body)) {
    BAPI_WARN("A1 trade book refused -> {}", scrubbed(reply.body));
    return refused(body);
  }
  // An empty book comes back with `data` null; anything else that is no list is not a book.
  nlohmann::json rows = body.contains("data") ? body["data"] : nlohmann::json();
  // Null becomes an empty list, so a day without orders is not mistaken for a failed read.
  if (rows.is_null()) rows = nlohmann::json::array();
  if (!rows.is_array()) throw BrokerApiError("A1 trade book: data is not a list");
  BAPI_INFO("A1 trade book -> HTTP {}, {} rows", reply.status, rows.size());
  return rows;
}

nlohmann::json AngelOne::get_quotes(const Args& a, const nlohmann::json& headers) {
  // The argument names are lower case here, unlike the capitalised ones of the order calls.
  const std::string exchange = arg(a, "exchange"), token = arg(a, "token");
  if (!headers.is_object() || headers.empty() || exchange.empty() || token.empty()) return nullptr;
  const nlohmann::ordered_json body = {
      {"exchange", exchange}, {"tradingsymbol", arg(a, "symbol")}, {"symboltoken", token}};
  // The final true marks this POST as a read, keeping it off the order path.
  auto reply = call("POST", LTP_PATH, headers, &body, true);
  BAPI_INFO("A1 quote {}:{} -> HTTP {}", exchange, token, reply.status);
  nlohmann::json answer = parse_reply(reply.body, "A1 quote");
  if (!succeeded(answer)) {
    BAPI_WARN("A1 quote refused -> {}", scrubbed(reply.body));
    return refused(answer);
  }
  return answer.contains("data") ? answer["data"] : nlohmann::json();
}

nlohmann::json AngelOne::logout(const nlohmann::json& headers) {
  // login() stores the same client id under both names; the second serves a map that lacks the
  // first.
  std::string client = text_of(headers, "ID");
  if (client.empty()) client = text_of(headers, "x-client-code");
  const nlohmann::ordered_json body = {{"clientcode", client}};
  auto reply = call("POST", LOGOUT_PATH, headers, &body, true);
  BAPI_INFO("A1 logout -> HTTP {} {}", reply.status, scrubbed(reply.body));
  return parse_reply(reply.body, "A1 logout");
}

// Gives null for a refusal or a reply without a data object, but throws when `net` is missing, so
// an unknown balance is never reported as zero. Missing `utiliseddebits` does count as 0: a `net`
// of 1500.5 alone gives `margin_used` 0 and `margin_avail` 1500.5.
nlohmann::json AngelOne::margin(const nlohmann::json& headers) {
  auto reply = call("GET", RMS_PATH, headers, nullptr);
  BAPI_INFO("A1 margin -> HTTP {}", reply.status);
  nlohmann::json body = parse_reply(reply.body, "A1 margin");
  if (!succeeded(body)) return nullptr;
  auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return nullptr;
  auto used = number_of(*data, "utiliseddebits");
  auto avail = number_of(*data, "net");
  if (!avail) throw BrokerApiError("A1 margin: the reply has no net figure");
  return {{"margin_used", used.value_or(0.0)}, {"margin_avail", *avail}};
}

}  // namespace velmora::legacy::brokerapi
