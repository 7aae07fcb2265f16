/*
 * Logs in to Kite through its web login and turns the convention's calls into REST requests. The
 * login carries one cookie session through the password, TOTP and finish steps, reads a request
 * token out of a redirect and exchanges it for an access token. The flat object it returns is what
 * the other calls take as their headers. They go through one helper that encodes, sends, logs and
 * parses, and then reshape the reply into the convention's fields. The object itself holds only
 * its options, so the caller must keep the session and pass it in each time.
 */
#include "legacy/brokerapi/zerodha.h"

#include "base/app_info.h"
#include "base/digest.h"
#include "base/http_session.h"
#include "base/text.h"
#include "brokers/zerodha/kite_hosts.h"
#include "legacy/brokerapi/brokerapi_log.h"
#include "legacy/brokerapi/session_headers.h"
#include "legacy/brokerapi/vocabulary.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace velmora::legacy::brokerapi {
namespace {

using nlohmann::json;

constexpr double LOGIN_STEP_TIMEOUT_S = 20.0;

// An absent key and an empty value look the same here, which is why login checks for the keys
// first.
std::string kwarg(const brokers::LoginKwargs& kw, const char* key) {
  auto it = kw.find(key);
  return it == kw.end() ? std::string() : it->second;
}

// An entry without a value becomes empty text, while an unknown code throws VocabularyError. The
// order methods call this while building the form, so such an order fails before anything is sent.
std::string section(std::string_view name, const std::string& code) {
  return Broker::lookup(name, code, "zerodha").value_or("");
}

// scheme://host[:port] of an absolute address.
std::string origin_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

std::string host_of(std::string_view url) {
  std::string o = origin_of(url);
  auto scheme = o.find("://");
  if (scheme == std::string::npos) return {};
  std::string host = o.substr(scheme + 3);
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host = host.substr(0, colon);
  return base::lower(host);
}

std::string resolve(const std::string& current, const std::string& location) {
  if (location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0) return location;
  if (!location.empty() && location[0] == '/') return origin_of(current) + location;
  std::string dir = current.substr(0, current.find('?'));
  return dir.substr(0, dir.rfind('/') + 1) + location;
}

// True for the domain itself and for names below it. The character before the suffix must be a
// dot: for "example.com", "web.example.com" passes and "myexample.com" does not. The host must
// already be in lower case, as host_of returns it, and an empty domain matches nothing.
bool in_domain(const std::string& host, const std::string& domain) {
  const std::string d = base::lower(domain);
  if (d.empty()) return false;
  return host == d || (host.size() > d.size() + 1 && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
                       host[host.size() - d.size() - 1] == '.');
}

// Returns the query without its "?" and without a fragment, so login has to put the "?" back
// before appending it.
std::string query_of(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  return std::string(query.substr(0, query.find('#')));
}

// The step's `data` from a JSON reply with status "success"; anything else is the step's failure.
json step_data(const base::HttpResponse& reply, const std::string& step) {
  json body = parse_reply(reply.body, "Zerodha login (" + step + ")");
  if (text_of(body, "status") != "success") {
    std::string words = text_of(body, "message");
    // A refusal without a message is reported by its HTTP status, for instance "HTTP 403".
    if (words.empty()) words = "HTTP " + std::to_string(reply.status);
    throw BrokerApiError("Zerodha login (" + step + "): " + words);
  }
  // Success without a data object yields an empty object, not an error; login itself checks for
  // the fields it cannot go on without.
  auto data = body.find("data");
  return data == body.end() || !data->is_object() ? json::object() : *data;
}

// The presence of a form, not the method, decides whether the content type, the body and
// single_send are set. Connecting and waiting for the reply each get the full step timeout.
base::HttpRequest login_request(std::string method, std::string url, const Fields* form = nullptr) {
  base::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = std::chrono::milliseconds(static_cast<long long>(LOGIN_STEP_TIMEOUT_S * 1000));
  r.reply_timeout = r.connect_timeout;
  r.headers = {{"X-Kite-Version", "3"}};
  if (form) {
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = form_encode(*form);
    r.single_send = true;
  }
  return r;
}

// The form fields whose convention key is present (an empty text is sent; an absent key is not).
void add_field(Fields& form, const char* name, const Args& args, const char* key) {
  auto it = args.find(key);
  if (it != args.end()) form.emplace_back(name, it->second);
}

// The bound of 9e15 lies below 2^53 (about 9.007e15), so each accepted value is exact as a double
// and the cast cannot overflow. A fraction such as 12.5 gives nullopt, as do infinities and NaN.
std::optional<long long> whole_number(std::string_view text) {
  auto v = number_text(text);
  if (!v || std::floor(*v) != *v || std::fabs(*v) > 9e15) return std::nullopt;
  return static_cast<long long>(*v);
}

}  // namespace

std::string kite_request_token(std::string_view location) {
  const std::string query = query_of(location);
  size_t pos = 0;
  // With <= an empty query still makes one pass, finds no pair and leaves by the break below.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    // Pairs are split on the raw text and decoded afterwards, so an encoded "&" or "=" stays
    // inside its value. In "a=1&request_token=ab%20c" the second pair decodes to "ab c" and gives
    // "ab".
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = pair.find('=');
    if (eq != std::string::npos && base::percent_decode(pair.substr(0, eq)) == "request_token") {
      std::string token = base::percent_decode(pair.substr(eq + 1));
      return token.substr(0, token.find(' '));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

// Fills only the options left empty. Slashes are stripped after the defaults are in, since the
// paths joined on later begin with one. A send supplied by the caller is kept as it is, and
// ca_file then reaches only the login's session.
Zerodha::Zerodha(ZerodhaOptions options) : options_(std::move(options)) {
  const brokers::zerodha::KiteHosts hosts = brokers::zerodha::default_kite_hosts();
  if (options_.connect_host.empty()) options_.connect_host = hosts.connect;
  if (options_.web_host.empty()) options_.web_host = hosts.web;
  if (options_.api_host.empty()) options_.api_host = hosts.api;
  if (options_.web_domain.empty()) options_.web_domain = hosts.web_domain;
  if (options_.connect_domain.empty()) options_.connect_domain = hosts.connect_domain;
  for (auto* host : {&options_.connect_host, &options_.web_host, &options_.api_host}) *host = strip_slashes(*host);
  if (!options_.send) options_.send = one_request_send(options_.ca_file);
  if (!options_.totp_clock.now) options_.totp_clock = base::system_totp_clock();
}

json Zerodha::login(const brokers::LoginKwargs& kw) {
  // Only presence is tested: the first absent key in this order is named and null returned before
  // any request is made, while an empty value goes on to the broker.
  for (const char* key : {"Id", "Pass", "Secret", "TOTP", "API"}) {
    if (kw.find(key) == kw.end()) {
      print_notice(std::string("Please provide ") + key);
      return nullptr;
    }
  }
  const std::string user = kwarg(kw, "Id"), api_key = kwarg(kw, "API"), secret = kwarg(kw, "Secret");
  // Base32 secrets are written in capitals, so lower-case letters are raised before decoding.
  const std::string code = base::totp_code(base::upper(kwarg(kw, "TOTP")), options_.totp_clock.now());

  // The steps up to the request token share this session, so cookies set by one go along with the
  // next. The final exchange goes through options_.send instead.
  base::HttpSession session(std::string(APP_NAME) + "/" + APP_VERSION);
  session.keep_cookies();
  if (!options_.ca_file.empty()) session.set_ca_file(options_.ca_file);

  base::HttpRequest start =
      login_request("GET", options_.connect_host + "/connect/login?api_key=" + base::percent_encode(api_key) + "&v=3");
  start.follow_redirects = true;
  base::HttpResponse landed = session.perform(start);
  // The query of the page landed on is handed to the later web steps. If the reply names no final
  // address, the query of the start address stands in for it.
  std::string query = query_of(landed.url.empty() ? start.url : landed.url);
  if (!query.empty()) query = "?" + query;

  // The reply is not examined, so a refusal by status here shows up only in a later step.
  session.perform(login_request("GET", options_.web_host + "/api/connect/session" + query));
  Fields password = {{"password", kwarg(kw, "Pass")}, {"user_id", user}};
  json data =
      step_data(session.perform(login_request("POST", options_.web_host + "/api/login", &password)), "the password");
  // This id ties the TOTP post to the password just accepted, so without it the code is not sent.
  const std::string request_id = text_of(data, "request_id");
  if (request_id.empty()) throw BrokerApiError("Zerodha login (the password): the reply has no request_id");
  Fields twofa = {{"user_id", user},
                  {"request_id", request_id},
                  {"twofa_value", code},
                  {"twofa_type", "totp"},
                  {"skip_session", "false"}};
  step_data(session.perform(login_request("POST", options_.web_host + "/api/twofa", &twofa)), "the TOTP");

  // The finish chain by hand, within the broker's domains: the token is read from the redirect's
  // Location and the app's registered address, a host of somebody else's, is never requested.
  std::string token;
  std::string current = options_.web_host + "/connect/finish" + query;
  // Ends on a token, a reply without a Location, a host outside the allowed ones or the hop limit
  // of 8; each ending without a token leads to the throw below.
  for (int hop = 0; hop < ZERODHA_FINISH_HOPS && token.empty(); ++hop) {
    base::HttpResponse reply = session.perform(login_request("GET", current));
    const std::string location = reply.header("Location");
    if (location.empty()) break;
    const std::string next = resolve(current, location);
    // Read before the host check, because the redirect that carries the token usually points to
    // the app's own address, outside the broker's domains. With the order reversed the loop would
    // stop before seeing it.
    token = kite_request_token(next);
    if (!token.empty()) break;
    const std::string host = host_of(next);
    // The configured web host is accepted even when it lies in neither domain, as a loopback host
    // would.
    if (!in_domain(host, options_.web_domain) && !in_domain(host, options_.connect_domain) &&
        host != host_of(options_.web_host))
      break;
    current = next;
  }
  if (token.empty()) throw BrokerApiError("Zerodha login: the finish redirect carried no request_token");

  // The checksum hashes key, request token and secret in exactly this order with no separator:
  // "k", "t" and "s" are hashed as "kts". The secret itself is not among the fields sent.
  Fields exchange = {
      {"api_key", api_key}, {"request_token", token}, {"checksum", base::sha256_hex(api_key + token + secret)}};
  OlderCall call;
  call.method = "POST";
  call.url = options_.api_host + "/session/token";
  call.headers = {{"X-Kite-Version", "3"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  call.body = form_encode(exchange);
  call.timeout_s = LOGIN_STEP_TIMEOUT_S;
  call.changes_order = true;  // the request token is good for one exchange
  json tokens = step_data(perform(options_.send, call), "the session");
  const std::string access = text_of(tokens, "access_token");
  if (access.empty()) throw BrokerApiError("Zerodha login (the session): the reply has no access_token");

  BAPI_INFO("Zerodha login ok for {}", user);
  // The Authorization text has the form "token key:access", and logout relies on it: it takes both
  // parts from there and not from the API and AccessToken fields.
  return {{"X-Kite-Version", "3"},
          {"User-Agent", KITE_LIBRARY_AGENT},
          {"Authorization", "token " + api_key + ":" + access},
          {"ID", user},
          {"API", api_key},
          {"AccessToken", access}};
}

// Does not look at the HTTP status itself, so callers must judge by the fields of the parsed body.
// The order methods pass changes_order as true and get the shorter timeout of 7 s; reads and
// logout get 10 s.
json Zerodha::rest(const std::string& method, const std::string& path, const json& headers, const Fields* form,
                   bool changes_order, std::string_view call_name) {
  OlderCall call;
  call.method = method;
  call.url = options_.api_host + path;
  call.headers = request_headers(headers);
  if (form) {
    call.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    call.body = form_encode(*form);
  }
  call.timeout_s = changes_order ? ZERODHA_ORDER_TIMEOUT_S : ZERODHA_READ_TIMEOUT_S;
  call.changes_order = changes_order;
  base::HttpResponse reply = perform(options_.send, call, call_name);
  // The path alone: the query of a logout holds the access token.
  BAPI_INFO("Zerodha {} {} {} -> {}", method, path.substr(0, path.find('?')), call.body, reply.body);
  return parse_reply(reply.body, call_name);
}

// A field goes into the form only when its convention key is present. Side, product and order type
// are translated on the way, for instance "B" to "BUY" and product "M" to "NRML"; the rest is
// passed on as given.
json Zerodha::place_order(const Args& a, const json& headers) {
  Fields form = {{"variety", "regular"}};
  add_field(form, "exchange", a, "Exchange");
  add_field(form, "tradingsymbol", a, "Symbol");
  if (a.count("OrderSide")) form.emplace_back("transaction_type", section("OrderSide", arg(a, "OrderSide")));
  add_field(form, "quantity", a, "Quantity");
  if (a.count("ProductType")) form.emplace_back("product", section("ProductType", arg(a, "ProductType")));
  if (a.count("OrderType")) form.emplace_back("order_type", section("OrderType", arg(a, "OrderType")));
  add_field(form, "price", a, "Price");
  // The convention's Variety is sent as the validity, while the broker's own variety is fixed to
  // "regular" to agree with the path.
  add_field(form, "validity", a, "Variety");
  add_field(form, "disclosed_quantity", a, "DisclosedQTY");
  add_field(form, "trigger_price", a, "Trigger");
  add_field(form, "tag", a, "Tag");
  json reply = rest("POST", "/orders/regular", headers, &form, true, "Zerodha place");
  if (text_of(reply, "status") == "success" && reply.contains("data") && reply["data"].is_object()) {
    reply["stat"] = "Ok";
    reply["norenordno"] = text_of(reply["data"], "order_id");
    return reply;
  }
  // The broker's message is not passed on from here; the reply is found only in the log line
  // written by rest.
  return {{"stat", "Not Ok"}};
}

json Zerodha::cancel_order(const Args& a, const json& headers) {
  json reply = rest("DELETE", "/orders/regular/" + arg(a, "OrderNO"), headers, nullptr, true, "Zerodha cancel");
  // Setting a key on a JSON array or string throws, so a reply that is no object is wrapped first.
  // The wrapper has no status field and therefore ends as "Not Ok".
  if (!reply.is_object()) reply = {{"reply", reply}};
  reply["stat"] = text_of(reply, "status") == "success" ? "Ok" : "Not Ok";
  return reply;
}

json Zerodha::modify_order(const Args& a, const json& headers) {
  // The variety field would take the Complexty row of Advance, which is empty for this broker: it
  // is never sent.
  Fields form = {{"order_id", arg(a, "OrderNO")}};
  add_field(form, "quantity", a, "Quantity");
  if (a.count("OrderType")) form.emplace_back("order_type", section("OrderType", arg(a, "OrderType")));
  add_field(form, "price", a, "Price");
  add_field(form, "validity", a, "Variety");
  add_field(form, "disclosed_quantity", a, "DisclosedQTY");
  add_field(form, "trigger_price", a, "Trigger");
  json reply = rest("PUT", "/orders/regular/" + arg(a, "OrderNO"), headers, &form, true, "Zerodha modify");
  if (!reply.is_object()) reply = {{"reply", reply}};
  if (text_of(reply, "status") == "success") {
    reply["stat"] = "Ok";
  } else {
    reply["stat"] = "Not Ok";
    // On failure the broker's own status is overwritten too, unlike in cancel_order, which leaves
    // it as received. Other fields, such as a message, stay in the reply.
    reply["status"] = "Not Ok";
  }
  return reply;
}

json Zerodha::single_order_history(const Args& a, const json& headers) {
  json reply = rest("GET", "/orders/" + arg(a, "OrderNO"), headers, nullptr, false, "Zerodha order history");
  if (reply.is_object() && text_of(reply, "status") == "success") {
    auto data = reply.find("data");
    // The reply lists the order's states in sequence, and the last one is taken as the current
    // state. An empty list falls through to the "Not Ok" answer, even when the request itself
    // succeeded.
    if (data != reply.end() && data->is_array() && !data->empty() && data->back().is_object()) {
      json row = data->back();
      std::string status = text_of(row, "status");
      // Only this spelling is changed to the convention's; other states pass through as the broker
      // words them.
      row["status"] = status == "CANCELLED" ? "CANCELED" : status;
      row["avgprc"] = row.value("average_price", json(nullptr));
      row["trigger"] = row.value("trigger_price", json(nullptr));
      row["stat"] = "Ok";
      return row;
    }
  }
  if (!reply.is_object()) reply = {{"reply", reply}};
  reply["stat"] = "Not Ok";
  reply["status"] = "Not Ok";
  return reply;
}

json Zerodha::get_trade_book(const json& headers) {
  json reply = rest("GET", "/orders", headers, nullptr, false, "Zerodha order book");
  // The type is tested first because value() throws on anything but an object. An error reply
  // without data gives null.
  return reply.is_object() ? reply.value("data", json(nullptr)) : json(nullptr);
}

json Zerodha::get_positions(const Args& a, const json& headers) {
  // Checked before the request, so a bad token throws without a call to the broker.
  auto token = whole_number(arg(a, "token"));
  if (!token) throw BrokerApiError("Zerodha positions: the token is not a number");
  // A quantity that does not read as a number counts as 0, and then any net quantity is enough.
  const double qty = number_text(arg(a, "qty")).value_or(0.0);
  json reply = rest("GET", "/portfolio/positions", headers, nullptr, false, "Zerodha positions");
  if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_object()) return nullptr;
  const json& day = reply["data"].value("day", json::array());
  if (!day.is_array()) return nullptr;
  for (const auto& row : day) {
    if (!row.is_object()) continue;
    auto row_token = number_of(row, "instrument_token");
    // Comparing as doubles is exact here because whole_number limits the token to 9e15.
    if (!row_token || *row_token != static_cast<double>(*token)) continue;
    const double net = number_of(row, "buy_quantity").value_or(0.0) - number_of(row, "sell_quantity").value_or(0.0);
    // The size is compared without its sign: 50 bought and 125 sold make -75, which satisfies a
    // qty of 75 but not 100, and netqty keeps the minus. A row that is too small is skipped, since
    // a later one with the same token may be large enough.
    if (std::fabs(net) < qty) continue;
    json out = row;
    out["netqty"] = net;
    return out;
  }
  return nullptr;
}

json Zerodha::get_quotes(const Args& a, const json& headers) {
  const std::string exchange = arg(a, "exchange"), symbol = arg(a, "symbol");
  if (!headers.is_object() || headers.empty() || exchange.empty() || symbol.empty()) return nullptr;
  // Exchange and symbol are encoded as one value; otherwise the "&" in a symbol such as "A&B"
  // would begin a new query parameter.
  json reply = rest("GET", "/quote/ltp?i=" + base::percent_encode(exchange + ":" + symbol), headers, nullptr, false,
                    "Zerodha quotes");
  return reply.is_object() ? reply.value("data", json(nullptr)) : json(nullptr);
}

json Zerodha::margin(const json& headers) {
  json reply = rest("GET", "/user/margins", headers, nullptr, false, "Zerodha margin");
  if (text_of(reply, "status") != "success") return nullptr;
  const json equity = reply.value("data", json::object()).value("equity", json::object());
  if (!equity.is_object()) return nullptr;
  auto used = number_of(equity.value("utilised", json::object()), "debits");
  auto avail = number_of(equity, "net");
  // Zero is a valid amount and passes. A missing figure throws, whereas a reply without success
  // gives null above, so callers have to handle both.
  if (!used || !avail) throw BrokerApiError("Zerodha margin: the reply lacks utilised debits or net");
  return {{"margin_used", *used}, {"margin_avail", *avail}};
}

json Zerodha::logout(const json& headers) {
  const std::string auth = text_of(headers, "Authorization");
  const std::string prefix = "token ";
  // Undoes the form built by login: "token k1:ab" gives "k1" and "ab". Text without the prefix is
  // used whole, and without a colon all of it counts as the key and the access token is empty.
  std::string pair = auth.rfind(prefix, 0) == 0 ? auth.substr(prefix.size()) : auth;
  const auto colon = pair.find(':');
  const std::string api_key = colon == std::string::npos ? pair : pair.substr(0, colon);
  const std::string access = colon == std::string::npos ? std::string() : pair.substr(colon + 1);
  // The reply is dropped and null returned whatever it says, so a refusal in it is not reported to
  // the caller.
  rest("DELETE",
       "/session/token?api_key=" + base::percent_encode(api_key) + "&access_token=" + base::percent_encode(access),
       headers, nullptr, false, "Zerodha logout");
  return nullptr;
}

}  // namespace velmora::legacy::brokerapi
