#include "legacy/brokerapi/finvasia.h"
#include "base/digest.h"

#include "base/app_info.h"
#include "base/redact.h"
#include "base/text.h"
#include "legacy/brokerapi/brokerapi_log.h"
#include "legacy/brokerapi/convention.h"
#include "legacy/brokerapi/session_headers.h"
#include "legacy/brokerapi/vocabulary.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace velmora::legacy::brokerapi {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace browser = brokers::browser;
namespace shoonya = brokers::shoonya;

using ::velmora::base::sha256_hex;

std::string kwarg(const brokers::LoginKwargs& kw, const char* key) {
  auto it = kw.find(key);
  return it == kw.end() ? std::string() : it->second;
}

brokers::HttpSend one_off_send() {
  return [](const base::HttpRequest& request) {
    base::HttpSession session(std::string(APP_NAME) + "/" + APP_VERSION);
    return session.perform(request);
  };
}

std::string section(std::string_view name, const std::string& code) {
  return Broker::lookup(name, code, "finvasia").value_or("");
}

// Blanks as "+", everything but the unreserved characters percent-encoded.
std::string quote_plus(std::string_view text) {
  std::string out;
  for (char c : text) out += c == ' ' ? std::string("+") : base::percent_encode(std::string_view(&c, 1));
  return out;
}

}  // namespace

std::string finvasia_login_url(const std::string& rest_root, const std::string& client_id) {
  return shoonya::rest_origin(rest_root) + "/OAuthlogin/authorize/oauth?client_id=" + base::percent_encode(client_id);
}

Finvasia::Finvasia(FinvasiaOptions options) : options_(std::move(options)) {
  if (options_.callback_url.empty()) options_.callback_url = brokers::redirect_url("Finvasia");
  if (!options_.hidden_login)
    options_.hidden_login = [](const browser::HiddenLogin& l) { return browser::hidden_login(l); };
  if (options_.browsers.empty())
    options_.browsers = {{"Chrome", browser::launch_chrome}, {"Edge", browser::launch_edge}};
  if (!options_.exchange_send) options_.exchange_send = one_off_send();
  if (options_.scalper_root.empty()) options_.scalper_root = FINVASIA_HOST;
  if (!options_.send) options_.send = one_off_send();
}

std::unique_ptr<browser::WebDriver> Finvasia::_oauth_browser(bool headless,
                                                             const std::vector<std::string>& extra_args) {
  browser::BrowserOptions o;
  o.args = {"--no-proxy-server", "--disable-dev-shm-usage", "--window-size=1920,1080"};
  // The sandbox only goes where the browser cannot run with it: under root.
  if (::geteuid() == 0) o.args.push_back("--no-sandbox");
  if (headless) {
    o.args.push_back("--headless=new");
    o.args.push_back("--window-position=-2400,-2400");
  }
  o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
  o.page_load_strategy = "none";
  o.performance_log = true;
  std::string last_error = "no browser tried";
  for (const auto& [name, launch] : options_.browsers) {
    try {
      return launch(o);
    } catch (const std::exception& e) {
      last_error = e.what();
      BAPI_ERROR("Finvasia OAuth: {} launch failed, trying next ({})", name, base::scrub(last_error));
    }
  }
  const std::string sentence = "No browser (Chrome/Edge) available for Finvasia OAuth login: " + last_error;
  BAPI_ERROR("{}", base::scrub(sentence));
  // The hidden login turns this into the card's "needs Chrome or Edge" sentence.
  throw browser::BrowserStartError(sentence);
}

browser::BrowserFactory Finvasia::factory() {
  return [this](const browser::BrowserOptions& given) {
    bool headless = false;
    std::vector<std::string> keep;
    for (const auto& a : given.args) {
      if (a == "--headless=new") headless = true;
      // The callback's host stays unresolvable in this browser too, so the code is never delivered.
      if (a.rfind("--host-resolver-rules=", 0) == 0) keep.push_back(a);
    }
    return _oauth_browser(headless, keep);
  };
}

std::string Finvasia::_oauth_authcode(const std::string& login_url, const std::string& user,
                                      const std::string& password, const std::string& totp_key) {
  browser::HiddenLogin l;
  l.broker = "Shoonya";
  l.start_url = login_url;
  l.callback_url = options_.callback_url;
  l.code_param = "code";
  l.user = user;
  l.password = password;
  l.totp_key = totp_key;
  l.factory = factory();
  l.totp_clock = options_.totp_clock;
  return options_.hidden_login(l);
}

json Finvasia::login(const brokers::LoginKwargs& kw) {
  for (const char* key : {"Id", "Pass", "Secret", "API", "TOTP"}) {
    if (kwarg(kw, key).empty()) throw BrokerApiError(std::string("Please provide ") + key);
  }
  const std::string user = base::trim(kwarg(kw, "Id"));
  const std::string password = kwarg(kw, "Pass");
  const std::string client_id = base::trim(kwarg(kw, "API"));
  const std::string secret = base::trim(kwarg(kw, "Secret"));
  const std::string totp_key = base::trim(kwarg(kw, "TOTP"));
  const std::string root = shoonya::rest_base(kwarg(kw, "StaticIP"), options_.hosts);

  const std::string code = _oauth_authcode(finvasia_login_url(root, client_id), user, password, totp_key);
  if (code.empty())
    throw BrokerApiError("Could not get Shoonya auth code (check login page / TOTP / static IP whitelisting)");

  base::HttpRequest request;
  request.method = "POST";
  request.url = root + "GenAcsTok";
  request.headers = {{"Content-Type", "text/plain"}};
  request.body = shoonya::jdata_body(
      ordered_json{{"code", code}, {"checksum", sha256_hex(client_id + secret + code)}, {"uid", user}});
  request.connect_timeout = std::chrono::milliseconds(static_cast<long long>(FINVASIA_EXCHANGE_TIMEOUT_S * 1000));
  request.reply_timeout = request.connect_timeout;
  // The code is used once: a lost exchange needs a new login, never a second send.
  request.single_send = true;
  base::HttpResponse reply = options_.exchange_send(request);

  // A reply may echo what was sent: the code and the login's own secrets never go into a log or a sentence.
  auto cleaned = [&](std::string text) {
    for (const std::string* s : {&code, &secret, &password, &totp_key}) {
      if (s->empty()) continue;
      for (auto pos = text.find(*s); pos != std::string::npos; pos = text.find(*s, pos + base::REDACTED.size()))
        text.replace(pos, s->size(), base::REDACTED);
    }
    return base::scrub(text);
  };
  json body = json::parse(reply.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    BAPI_ERROR("Finvasia GenAcsTok non-JSON (HTTP {}): {}", reply.status, cleaned(reply.body).substr(0, 300));
    throw BrokerApiError("Shoonya token exchange returned no JSON (HTTP " + std::to_string(reply.status) + ")");
  }
  std::string keys;
  for (const auto& [k, v] : body.items()) keys += (keys.empty() ? "'" : ", '") + k + "'";
  BAPI_INFO("Finvasia GenAcsTok response keys: [{}]", keys);

  std::string access = text_of(body, "access_token");
  if (access.empty()) access = text_of(body, "susertoken");
  const bool has_stat = body.contains("stat") && !body["stat"].is_null();
  if ((has_stat && text_of(body, "stat") != "Ok") || access.empty()) {
    std::string words = text_of(body, "emsg");
    // A stat of "Ok" with no token is not a sentence to show.
    if (words.empty() && text_of(body, "stat") != "Ok") words = text_of(body, "stat");
    if (words.empty()) words = "Shoonya token exchange failed: " + body.dump();
    throw BrokerApiError(cleaned(words));
  }
  std::string reported = base::trim(text_of(body, "USERID"));
  if (reported.empty()) reported = base::trim(text_of(body, "uid"));
  if (!reported.empty() && base::lower(reported) != base::lower(user))
    throw BrokerApiError("Shoonya authenticated a different account. Use the assigned client ID's API app.");

  std::string session_token = text_of(body, "susertoken");
  if (session_token.empty()) session_token = access;
  std::string actid = base::trim(text_of(body, "actid"));
  json headers = {
      {"AccessToken", session_token},
      {"Id", user},
      {"actid", actid.empty() ? user : actid},
      {"OAuthToken", access},
      {"OAuthHeaders", {{"Authorization", "Bearer " + access}, {"Content-Type", "application/json; charset=utf-8"}}},
      {"_base_url", root}};
  BAPI_INFO("Finvasia login ok for {}", user);
  return headers;
}

json Finvasia::scalper_post(const std::string& endpoint, const ordered_json& values, const json& headers,
                            bool changes_order) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = options_.scalper_root + endpoint;
  if (auto it = headers.find("OAuthHeaders"); it != headers.end()) request.headers = request_headers(*it);
  request.body = shoonya::jdata_body(values);
  request.connect_timeout = std::chrono::seconds(10);
  request.reply_timeout = std::chrono::seconds(20);
  request.single_send = changes_order;
  base::HttpResponse reply = options_.send(request);
  BAPI_INFO("Finvasia {} {} -> {}", endpoint, values.dump(), reply.body);
  return parse_reply(reply.body, "Finvasia " + endpoint);
}

json Finvasia::place_order(const Args& a, const json& headers) {
  const std::string uid = text_of(headers, "Id");
  ordered_json v = {{"ordersource", "API"},
                    {"uid", uid},
                    {"actid", uid},
                    {"trantype", section("OrderSide", arg(a, "OrderSide"))},
                    {"prd", section("ProductType", arg(a, "ProductType"))},
                    {"exch", arg(a, "Exchange")},
                    {"tsym", arg(a, "Symbol")},
                    {"qty", arg(a, "Quantity")},
                    {"dscqty", arg(a, "DisclosedQTY")},
                    {"prctyp", section("OrderType", arg(a, "OrderType"))},
                    {"prc", arg(a, "Price")},
                    {"trgprc", arg(a, "Trigger")},
                    {"ret", arg(a, "Variety")},
                    {"remarks", arg(a, "Tag")},
                    {"amo", arg(a, "Amo")}};
  json reply = scalper_post("PlaceOrder", v, headers, true);
  if (reply.is_object() && text_of(reply, "stat") == "Not_Ok") reply["status"] = "Not Ok";
  return reply;
}

json Finvasia::cancel_order(const Args& a, const json& headers) {
  return scalper_post("CancelOrder", {{"uid", text_of(headers, "Id")}, {"norenordno", arg(a, "OrderNO")}}, headers,
                      true);
}

json Finvasia::modify_order(const Args& a, const json& headers) {
  const std::string uid = text_of(headers, "Id");
  ordered_json v = {{"exch", arg(a, "Exchange")},
                    {"norenordno", arg(a, "OrderNO")},
                    {"tsym", quote_plus(arg(a, "Symbol"))},
                    {"prc", arg(a, "Price")}};
  if (arg(a, "OrderType") != "LIMIT") v["trgprc"] = arg(a, "Trigger");
  v["uid"] = uid;
  v["actid"] = uid;
  v["qty"] = arg(a, "Quantity");
  v["prctyp"] = section("OrderType", arg(a, "OrderType"));
  return scalper_post("ModifyOrder", v, headers, true);
}

json Finvasia::single_order_history(const Args& a, const json& headers) {
  try {
    json reply = scalper_post(
        "SingleOrdHist", {{"ordersource", "API"}, {"uid", text_of(headers, "Id")}, {"norenordno", arg(a, "OrderNO")}},
        headers, false);
    if (!reply.is_array() || reply.empty() || !reply.front().is_object())
      return {{"stat", "Not Ok"}, {"status", "Not Ok"}};
    json row = reply.front();
    row["price"] = row.contains("prc") ? row["prc"] : json();
    row["trigger"] = row.contains("trgprc") ? row["trgprc"] : json();
    return row;
  } catch (const std::exception& e) {
    BAPI_ERROR("Finvasia order history failed: {}", base::scrub(e.what()));
    return nullptr;
  }
}

json Finvasia::get_positions(const Args& a, const json& headers) {
  const std::string uid = text_of(headers, "Id");
  std::string actid = text_of(headers, "actid");
  if (actid.empty()) actid = uid;
  json reply = scalper_post("PositionBook", {{"uid", uid}, {"actid", actid}}, headers, false);
  return first_position(reply, a, "token", "netqty");
}

json Finvasia::get_trade_book(const json& headers) {
  json reply = scalper_post("OrderBook", {{"uid", text_of(headers, "Id")}}, headers, false);
  if (reply.is_array()) return reply;
  if (!reply.is_object()) throw BrokerApiError("Finvasia OrderBook: the reply is neither a list nor an object");
  const std::string words = text_of(reply, "emsg");
  // An empty book is the broker's "no data" refusal.
  if (base::lower(words).find("no data") != std::string::npos) return json::array();
  return {{"stat", "Not Ok"}, {"emsg", words.empty() ? text_of(reply, "stat") : words}};
}

json Finvasia::get_quotes(const Args& a, const json& headers) {
  const std::string exchange = arg(a, "exchange"), token = arg(a, "token");
  if (!headers.is_object() || headers.empty() || exchange.empty() || token.empty()) return nullptr;
  json reply = scalper_post("GetQuotes", {{"uid", text_of(headers, "Id")}, {"exch", exchange}, {"token", token}},
                            headers, false);
  if (!reply.is_object()) throw BrokerApiError("Finvasia GetQuotes: the reply is not an object");
  if (text_of(reply, "stat") == "Ok") return reply;
  const std::string words = text_of(reply, "emsg");
  return {{"stat", "Not Ok"}, {"emsg", words.empty() ? text_of(reply, "stat") : words}};
}

json Finvasia::logout(const json& headers) {
  return scalper_post("Logout", {{"uid", text_of(headers, "Id")}}, headers, false);
}

json Finvasia::margin(const json& headers) {
  const std::string uid = text_of(headers, "Id");
  json reply = scalper_post("Limits", {{"uid", uid}, {"actid", uid}}, headers, false);
  return {{"margin_used", number_of(reply, "marginused").value_or(0.0)},
          {"margin_avail", number_of(reply, "cash").value_or(0.0)}};
}

}  // namespace velmora::legacy::brokerapi
