#include "legacy/brokerapi/alice_blue.h"
#include "base/digest.h"

#include "base/redact.h"
#include "base/text.h"
#include "brokers/alice_blue/order_record.h"
#include "brokers/connect.h"
#include "legacy/brokerapi/brokerapi_log.h"
#include "legacy/brokerapi/convention.h"
#include "legacy/brokerapi/crypto_js_aes.h"
#include "legacy/brokerapi/session_headers.h"
#include "legacy/brokerapi/vocabulary.h"

#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace velmora::legacy::brokerapi {
namespace {

constexpr auto LOGIN_TIMEOUT = std::chrono::seconds(20);
constexpr const char* RMS_ROOT = "/rest/AliceBlueAPIService/api/";

// A step failed for want of a member the chain needs (the broker refused it in its own words).
struct StepError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string host_name(std::string_view origin) {
  auto scheme = origin.find("://");
  return std::string(scheme == std::string_view::npos ? origin : origin.substr(scheme + 3));
}

using ::velmora::base::sha256_hex;

// The first entry of the reply's `result` list, when it is a map.
const nlohmann::json& first_result(const nlohmann::json& body) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (!body.is_object()) return empty;
  auto it = body.find("result");
  if (it == body.end() || !it->is_array() || it->empty() || !(*it)[0].is_object()) return empty;
  return (*it)[0];
}

std::string required(const nlohmann::json& row, const char* key) {
  std::string value = text_of(row, key);
  if (value.empty()) throw StepError(std::string("the reply has no ") + key);
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// The first `authCode` parameter of the address's query.
std::string auth_code_of(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == "authCode") return percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return {};
}

bool truthy(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) throw StepError(std::string("the reply has no ") + key);
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return base::lower(base::trim(text_of(row, key))) == "true";
}

std::string section(std::string_view name, const std::string& code) {
  return Broker::lookup(name, code, "AliceBlue").value_or("");
}

std::string upper_status(const std::string& status) {
  std::string s = base::lower(base::trim(status));
  return s == "cancelled" ? "CANCELED" : base::upper(s);
}

}  // namespace

nlohmann::json _alice_login_failure(std::string_view step, const std::optional<base::HttpResponse>& last_reply,
                                    const std::exception& error) {
  std::string words;
  if (last_reply) {
    auto body = nlohmann::json::parse(last_reply->body, nullptr, false);
    if (!body.is_discarded() && body.is_object()) {
      words = base::trim(text_of(body, "message"));
      if (words.empty()) words = base::trim(text_of(body, "emsg"));
      if (words.empty()) {
        const nlohmann::json& row = first_result(body);
        words = base::trim(text_of(row, "message"));
        if (words.empty()) words = base::trim(text_of(row, "emsg"));
      }
    }
    if (words.empty()) {
      std::string text = base::trim(last_reply->body);
      words = "HTTP " + std::to_string(last_reply->status) + ": " + text.substr(0, 200);
    }
  }
  if (words.empty()) words = base::trim(error.what());
  std::string lowered = base::lower(words);
  if (lowered == "success" || lowered == "ok") words = "unexpected reply (" + std::string(error.what()) + ")";
  BAPI_ERROR("AliceBlue login refused at {}: {}", step, words);
  return {{"Fail", "Alice Blue refused the login at " + std::string(step) + ": \"" + words + "\""}};
}

AliceBlue::AliceBlue(AliceBlueOptions options) : options_(std::move(options)) {
  if (options_.login_host.empty()) options_.login_host = brokers::broker_origin(ALICE_LOGIN_HOST);
  if (options_.order_host.empty()) options_.order_host = brokers::broker_origin(ALICE_ORDER_HOST);
  for (auto* host : {&options_.login_host, &options_.order_host})
    while (!host->empty() && host->back() == '/') host->pop_back();
  if (!options_.send) options_.send = brokers::new_tunnel_send();
  if (!options_.login_send) options_.login_send = brokers::login_tunnel_send();
  if (!options_.totp_clock.now || !options_.totp_clock.sleep) options_.totp_clock = base::system_totp_clock();
}

nlohmann::json AliceBlue::login(const brokers::LoginKwargs& kw) {
  for (const char* key : {"Id", "Pass", "mpin", "TOTP", "API", "Secret"})
    if (kw.find(key) == kw.end()) return nullptr;
  const std::string& user = kw.at("Id");
  const std::string& vendor = kw.at("API");

  const std::string authority = host_name(options_.login_host);
  const std::string origin = "https://" + authority;
  auto browser_headers = [&](const std::string& authorization) {
    base::HttpHeaders h = {
        {"authority", authority}, {"accept", "*/*"}, {"accept-language", "en-GB,en-US;q=0.9,en;q=0.8,hi;q=0.7"}};
    if (!authorization.empty()) h.emplace_back("Authorization", authorization);
    base::HttpHeaders rest = {
        {"content-type", "application/json"},
        {"dnt", "1"},
        {"origin", origin},
        {"referer", origin + "/"},
        {"sec-ch-ua", R"("Google Chrome";v="117", "Not;A=Brand";v="8", "Chromium";v="117")"},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-ch-ua-platform", R"("Windows")"},
        {"sec-fetch-dest", "empty"},
        {"sec-fetch-mode", "cors"},
        {"sec-fetch-site", "same-origin"},
        {"user-agent",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/117.0.0.0 "
         "Safari/537.36"}};
    h.insert(h.end(), rest.begin(), rest.end());
    return h;
  };

  std::optional<base::HttpResponse> last;
  std::string step;
  auto post = [&](const std::string& path, base::HttpHeaders headers, const nlohmann::ordered_json& body) {
    base::HttpRequest request;
    request.method = "POST";
    request.url = options_.login_host + path;
    request.headers = std::move(headers);
    request.body = body.dump();
    request.connect_timeout = LOGIN_TIMEOUT;
    request.reply_timeout = LOGIN_TIMEOUT;
    last = options_.login_send(request);  // a transport failure leaves here unchanged
    auto parsed = nlohmann::json::parse(last->body, nullptr, false);
    if (parsed.is_discarded()) throw StepError("the reply is not JSON (HTTP " + std::to_string(last->status) + ")");
    return parsed;
  };

  try {
    step = "the user id";
    auto enc = post("/omk/auth/access/client/enckey", browser_headers({}), {{"userId", user}});
    const std::string key = required(first_result(enc), "encKey");

    step = "the password";
    const std::string secret = CryptoJsAES::encrypt(kw.at("Pass"), key);
    auto validated = post("/omk/auth/access/v1/pwd/validate", browser_headers({}),
                          {{"userId", user}, {"userData", secret}, {"source", "API"}});
    const std::string token = required(first_result(validated), "token");

    step = "the TOTP key on this card";
    const std::string code = base::fresh_code(kw.at("TOTP"), base::MIN_LEFT_S, options_.totp_clock);

    step = "the TOTP";
    auto verified = post("/omk/auth/access/topt/verify", browser_headers("Bearer " + user + " API " + token),
                         {{"userId", user},
                          {"totp", code},
                          {"source", "API"},
                          {"deviceId", ""},
                          {"deviceNumber", ""},
                          {"vendor", vendor}});
    const nlohmann::json& verdict = first_result(verified);
    const bool authorized = truthy(verdict, "authorized");
    const std::string access = required(verdict, "accessToken");

    nlohmann::json redirect_from = verified;
    if (!authorized) {
      step = "the API app authorisation";
      // Two blanks after "Bearer": the broker's own form.
      redirect_from = post("/omk/auth/sso/vendor/authorize", browser_headers("Bearer  " + access),
                           {{"userId", user}, {"vendor", vendor}});
    }
    const std::string auth_code = auth_code_of(required(first_result(redirect_from), "redirectUrl"));
    if (auth_code.empty()) throw StepError("the redirect address has no authCode");

    step = "the session (API KEY / API SECRET)";
    const std::string checksum = sha256_hex(user + auth_code + kw.at("Secret"));
    base::HttpRequest request;
    request.method = "POST";
    request.url = options_.login_host + "/open-api/od/v1/vendor/getUserDetails";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = nlohmann::json{{"checkSum", checksum}}.dump();
    request.connect_timeout = LOGIN_TIMEOUT;
    request.reply_timeout = LOGIN_TIMEOUT;
    last = options_.login_send(request);
    auto details = nlohmann::json::parse(last->body, nullptr, false);
    if (details.is_discarded()) throw StepError("the reply is not JSON (HTTP " + std::to_string(last->status) + ")");
    const std::string session = required(details, "userSession");

    nlohmann::json headers = {{"X-SAS-Version", "2.0"},
                              {"User-Agent", "AliceBlue_V21.0.1"},
                              {"Authorization", "Bearer " + session},
                              {"Content-Type", "application/json"},
                              {"ID", user},
                              {"AccessToken", session},
                              {"susertoken", session},
                              {"t", "c"},
                              {"actid", user + "_API"},
                              {"uid", user + "_API"},
                              {"source", "API"}};
    std::string names;
    for (const auto& item : headers.items()) names += (names.empty() ? "" : ", ") + item.key();
    BAPI_INFO("AliceBlue login ok for {}: session headers {}", user, names);
    return headers;
  } catch (const base::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    return _alice_login_failure(step, last, e);
  }
}

base::HttpResponse AliceBlue::order_call(std::string_view path, const nlohmann::json& headers,
                                         const std::string& body) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = options_.order_host + std::string(path);
  request.headers = request_headers(headers);
  request.body = body;
  request.connect_timeout = std::chrono::seconds(6);
  request.reply_timeout = LOGIN_TIMEOUT;
  // The order history is a read; every other path places, cancels or modifies an order.
  if (path.find("/history") == std::string_view::npos)
    return send_order_call(options_.send, std::move(request), "AliceBlue " + std::string(path));
  return options_.send(request);
}

nlohmann::json AliceBlue::place_order(const Args& a, const nlohmann::json& headers) {
  const std::string side = arg(a, "OrderSide") == "B" ? "BUY" : arg(a, "OrderSide") == "S" ? "SELL" : "";
  nlohmann::ordered_json order = {
      {"instrumentId", arg(a, "Token")},
      {"exchange", arg(a, "Exchange")},
      {"transactionType", side},
      {"quantity", arg(a, "Quantity")},
      {"orderComplexity", section("Complexty", arg(a, "Advance"))},
      {"product", section("ProductType", arg(a, "ProductType"))},
      {"orderType", section("OrderType", arg(a, "OrderType"))},
      {"validity", arg(a, "Variety")},
      {"price", arg(a, "Price")},
      {"slTriggerPrice", arg(a, "Trigger")},
      {"trailingSlAmount", arg(a, "TrailingSL")},
      {"disclosedQuantity", arg(a, "DisclosedQTY")},
      {"trading_symbol", arg(a, "Symbol")},
      {"apiOrderSource", ALICE_ORDER_SOURCE},
      {"slLegPrice", arg(a, "Stoploss")},
      {"targetLegPrice", arg(a, "Target")},
      {"orderTag", arg(a, "Tag")},
  };
  const std::string body = nlohmann::ordered_json::array({order}).dump();
  auto reply = order_call("/open-api/od/v1/orders/placeorder", headers, body);
  BAPI_INFO("AliceBlue place {} -> {}", body, reply.body);
  nlohmann::json out = parse_reply(reply.body, "AliceBlue place");
  nlohmann::json row = nlohmann::json::object();
  if (out.is_object()) {
    if (auto r = out.find("result"); r != out.end() && r->is_array() && !r->empty() && (*r)[0].is_object())
      row = (*r)[0];
  }
  const std::string id = text_of(row, "brokerOrderId");
  if (text_of(out, "status") == "Ok" && !id.empty()) return {{"stat", "Ok"}, {"norenordno", id}};
  // Taken, but without its id and without a refusal in its row: the order may be live.
  const std::string row_status = base::lower(base::trim(text_of(row, "status")));
  const bool row_refused = row_status == "rejected" || row_status == "failed" || row_status == "failure" ||
                           row_status == "error" || row_status == "not_ok" || row_status == "not ok";
  if (text_of(out, "status") == "Ok" && !row_refused) {
    const std::string text = "AliceBlue place: Alice Blue answered without an order id: " + base::scrub(reply.body);
    throw BrokerApiOutcomeUnknown(text, brokers::unreadable_answer(text), reply.status);
  }
  std::string reason;
  for (const char* key : {"status", "message"}) {
    std::string part = text_of(row, key);
    if (!part.empty()) reason += (reason.empty() ? "" : " ") + part;
  }
  if (reason.empty()) reason = text_of(out, "message");
  return {{"stat", "Not Ok"}, {"emsg", reason}};
}

nlohmann::json AliceBlue::cancel_order(const Args& a, const nlohmann::json& headers) {
  const std::string body = nlohmann::json{{"brokerOrderId", arg(a, "OrderNO")}}.dump();
  auto reply = order_call("/open-api/od/v1/orders/cancel", headers, body);
  BAPI_INFO("AliceBlue cancel {} -> {}", body, reply.body);
  return parse_reply(reply.body, "AliceBlue cancel");
}

nlohmann::json AliceBlue::margin(const nlohmann::json& headers) {
  base::HttpRequest request;
  // The service root keeps its trailing slash, so the path reads "api//limits".
  request.url = options_.login_host + RMS_ROOT + "/limits/getRmsLimits";
  request.headers = request_headers(headers);
  request.connect_timeout = std::chrono::seconds(6);
  request.reply_timeout = LOGIN_TIMEOUT;
  auto reply = options_.send(request);
  BAPI_INFO("AliceBlue margin -> HTTP {}", reply.status);
  nlohmann::json body = parse_reply(reply.body, "AliceBlue margin");
  if (!body.is_array() || body.empty() || !body[0].is_object())
    throw BrokerApiError("AliceBlue margin: the reply is not a list of limits");
  auto used = number_of(body[0], "cncMarginUsed");
  auto avail = number_of(body[0], "net");
  if (!used || !avail) throw BrokerApiError("AliceBlue margin: the reply lacks cncMarginUsed or net");
  return {{"margin_used", *used}, {"margin_avail", *avail}};
}

nlohmann::json AliceBlue::get_positions(const Args& a, const nlohmann::json& headers) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = options_.login_host + RMS_ROOT + "positionAndHoldings/positionBook";
  request.headers = request_headers(headers);
  request.body = nlohmann::json{{"ret", "NET"}}.dump();
  request.connect_timeout = std::chrono::seconds(6);
  request.reply_timeout = LOGIN_TIMEOUT;
  auto reply = options_.send(request);
  BAPI_INFO("AliceBlue positions {} -> {}", request.body, reply.body);
  // An empty book comes back as an error object rather than a list.
  return first_position(parse_reply(reply.body, "AliceBlue positions"), a, "Token", "Netqty");
}

nlohmann::json AliceBlue::modify_order(const Args& a, const nlohmann::json& headers) {
  const std::string body = nlohmann::ordered_json{
      {"brokerOrderId", arg(a, "OrderNO")},
      {"quantity", arg(a, "Quantity")},
      {"orderType", section("OrderType", arg(a, "OrderType"))},
      {"price", arg(a, "Price")},
      {"slTriggerPrice", arg(a, "Trigger")},
      {"disclosedQuantity", arg(a, "DisclosedQTY")},
      {"validity", "DAY"},
      {"slLegPrice", ""},
      {"trailingSLAmount", ""},
      {"targetLegPrice", ""},
      {"marketProtection", ""}}.dump();
  auto reply = order_call("/open-api/od/v1/orders/modify", headers, body);
  BAPI_INFO("AliceBlue modify {} -> {}", body, reply.body);
  return parse_reply(reply.body, "AliceBlue modify");
}

nlohmann::json AliceBlue::single_order_history(const Args& a, const nlohmann::json& headers) {
  const std::string body = nlohmann::json{{"brokerOrderId", arg(a, "OrderNO")}}.dump();
  auto reply = order_call("/open-api/od/v1/orders/history", headers, body);
  BAPI_INFO("AliceBlue order history {} -> {}", body, reply.body);
  nlohmann::json out = parse_reply(reply.body, "AliceBlue order history");
  if (text_of(out, "status") != "Ok") return {{"stat", "Not Ok"}, {"status", "Not Ok"}};
  nlohmann::json record = nlohmann::json::object();
  if (auto r = out.find("result"); r != out.end()) {
    if (r->is_array() && !r->empty())
      record = (*r)[0];
    else if (r->is_object())
      record = *r;
  }
  if (!record.is_object()) return {{"stat", "Not Ok"}, {"status", "Not Ok"}};
  auto trigger = number_of(record, "slTriggerPrice").value_or(0.0);
  nlohmann::json read = {{"stat", "Ok"},
                         {"status", upper_status(brokers::alice_blue::order_state_word(record))},
                         {"avgprc", brokers::alice_blue::average_price(record).value_or(0.0)},
                         {"price", trigger},
                         {"trigger", trigger}};
  // What has filled so far: a part of an order still working, or of one that ended, is held.
  const auto filled = brokers::alice_blue::filled_units(record).value_or(0);
  if (filled > 0) read[FILLED_KEY] = filled;
  return read;
}

nlohmann::json AliceBlue::get_trade_book(const nlohmann::json& headers) {
  base::HttpRequest request;
  request.url = options_.order_host + "/open-api/od/v1/orders/book";
  request.headers = request_headers(headers);
  request.connect_timeout = std::chrono::seconds(6);
  request.reply_timeout = LOGIN_TIMEOUT;
  auto reply = options_.send(request);
  nlohmann::json body = parse_reply(reply.body, "AliceBlue trade book");
  if (!body.is_object()) throw BrokerApiError("AliceBlue trade book: the reply is not an object");
  if (base::lower(text_of(body, "status")) != "ok") {
    // The broker answers an empty book with a refusal of its own.
    const std::string words = text_of(body, "message");
    const std::string lowered = base::lower(words);
    if (lowered.find("no order") != std::string::npos || lowered.find("no data") != std::string::npos) {
      BAPI_INFO("AliceBlue trade book -> HTTP {}, empty", reply.status);
      return nlohmann::json::array();
    }
    BAPI_WARN("AliceBlue trade book refused -> {}", base::scrub(reply.body));
    return {{"stat", "Not Ok"}, {"emsg", words}};
  }
  nlohmann::json rows = body.contains("result") ? body["result"] : nlohmann::json();
  if (rows.is_null()) rows = nlohmann::json::array();
  if (rows.is_object()) rows = nlohmann::json::array({rows});
  if (!rows.is_array()) throw BrokerApiError("AliceBlue trade book: result is not a list");
  BAPI_INFO("AliceBlue trade book -> HTTP {}, {} rows", reply.status, rows.size());
  return rows;
}

}  // namespace velmora::legacy::brokerapi
