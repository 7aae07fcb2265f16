#include "legacy/brokerapi/iifl.h"

#include "base/text.h"
#include "brokers/connect.h"
#include "legacy/brokerapi/brokerapi_log.h"
#include "legacy/brokerapi/older_http.h"
#include "legacy/brokerapi/session_headers.h"
#include "legacy/brokerapi/vocabulary.h"

#include <cmath>

namespace velmora::legacy::brokerapi {
namespace {

using nlohmann::json;

std::string section(std::string_view name, const std::string& code) {
  return Broker::lookup(name, code, "Iifl").value_or("");
}

std::string status_word(const std::string& state) {
  if (state == "Cancelled") return "CANCELED";
  if (state == "Rejected") return "REJECTED";
  if (state == "Filled") return "COMPLETE";
  return state;
}

}  // namespace

json number_or_text(const std::string& text) {
  if (auto v = number_text(text)) {
    if (std::floor(*v) == *v && std::fabs(*v) < 9e15) return static_cast<long long>(*v);
    return *v;
  }
  return text;
}

IIFL::IIFL(IiflOptions options) : options_(std::move(options)) {
  if (options_.base.empty()) options_.base = brokers::broker_origin("https://ttblaze.iifl.com");
  options_.base = strip_slashes(options_.base);
  if (!options_.send) options_.send = one_request_send();
}

json IIFL::call(const std::string& method, const std::string& path, const json& session, const json* body,
                bool changes_order, std::string_view name, bool log) {
  OlderCall c;
  c.method = method;
  c.url = options_.base + path;
  c.headers = request_headers(session.is_object() ? session.value("headers", json::object()) : json::object());
  if (body) c.body = body->dump();
  c.timeout_s = options_.timeout_s;
  c.changes_order = changes_order;
  base::HttpResponse reply = perform(options_.send, c, name);
  if (log) BAPI_INFO("IIFL {} {} {} -> {}", method, path, c.body, reply.body);
  return parse_reply(reply.body, name);
}

json IIFL::login(const brokers::LoginKwargs& kw) {
  if (!kw.count("Pass")) {
    print_notice("Please provide Api Key");
    return nullptr;
  }
  if (!kw.count("TOTP")) {
    print_notice("Please provide Api Secret");
    return nullptr;
  }
  OlderCall c;
  c.method = "POST";
  c.url = options_.base + "/interactive/user/session";
  c.headers = {{"Content-Type", "application/json"}};
  c.body = json{{"secretKey", kw.at("TOTP")}, {"appKey", kw.at("Pass")}, {"source", "WebAPI"}}.dump();
  c.timeout_s = options_.timeout_s;
  json reply = parse_reply(perform(options_.send, c).body, "IIFL login");
  const std::string token = reply.is_object() ? text_of(reply.value("result", json::object()), "token") : "";
  if (token.empty()) {
    std::string words = text_of(reply, "description");
    throw BrokerApiError("IIFL login: no session token" + (words.empty() ? "" : " (" + words + ")"));
  }
  const std::string user = kw.count("Id") ? kw.at("Id") : "";
  BAPI_INFO("IIFL login ok for {}", user);
  return {{"headers", {{"Content-type", "application/json"}, {"authorization", token}}}, {"user_id", user}};
}

json IIFL::place_order(const Args& a, const json& session) {
  const json body = {{"exchangeInstrumentID", number_or_text(arg(a, "Token"))},
                     {"exchangeSegment", arg(a, "Exchange")},
                     {"limitPrice", number_or_text(arg(a, "Price"))},
                     {"stopPrice", number_or_text(arg(a, "Trigger"))},
                     {"orderQuantity", number_or_text(arg(a, "Quantity"))},
                     {"orderSide", section("OrderSide", arg(a, "OrderSide"))},
                     {"orderType", section("OrderType", arg(a, "OrderType"))},
                     {"productType", section("ProductType", arg(a, "ProductType"))},
                     {"timeInForce", arg(a, "Variety")},
                     {"orderUniqueIdentifier", arg(a, "Tag")},
                     {"disclosedQuantity", 0}};
  json reply = call("POST", "/interactive/orders", session, &body, true, "IIFL place");
  if (text_of(reply, "type") == "success" && reply.contains("result"))
    return {{"stat", "Ok"}, {"norenordno", text_of(reply["result"], "AppOrderID")}};
  return {{"stat", "Not Ok"}};
}

json IIFL::cancel_order(const Args& a, const json& session) {
  return call("DELETE", "/interactive/orders?appOrderID=" + base::percent_encode(arg(a, "OrderNO")), session, nullptr,
              true, "IIFL cancel");
}

json IIFL::modify_order(const Args& a, const json& session) {
  const json body = {{"appOrderID", number_or_text(arg(a, "OrderNO"))},
                     {"modifiedLimitPrice", number_or_text(arg(a, "Price"))},
                     {"modifiedStopPrice", number_or_text(arg(a, "Trigger"))},
                     {"modifiedOrderQuantity", number_or_text(arg(a, "Quantity"))},
                     {"modifiedOrderType", section("OrderType", arg(a, "OrderType"))},
                     {"modifiedProductType", section("ProductType", arg(a, "ProductType"))},
                     {"modifiedTimeInForce", arg(a, "Variety")},
                     {"orderUniqueIdentifier", arg(a, "Tag")},
                     {"modifiedDisclosedQuantity", number_or_text(arg(a, "DisclosedQTY"))}};
  const std::string user = session.is_object() ? text_of(session, "user_id") : "";
  return call("PUT", "/interactive/orders?clientID=" + base::percent_encode(user), session, &body, true, "IIFL modify");
}

json IIFL::single_order_history(const Args& a, const json& session) {
  try {
    json reply = call("GET", "/interactive/orders?appOrderID=" + base::percent_encode(arg(a, "OrderNO")), session,
                      nullptr, false, "IIFL order history");
    const json rows = reply.is_object() ? reply.value("result", json::array()) : json::array();
    if (text_of(reply, "type") != "success" || !rows.is_array() || rows.empty() || !rows.back().is_object())
      return {{"stat", "Not Ok"}, {"status", "Not Ok"}};
    json row = rows.back();
    row["status"] = status_word(text_of(row, "OrderStatus"));
    row["avgprc"] = row.value("OrderAverageTradedPrice", json(nullptr));
    row["price"] = row.value("OrderPrice", json(nullptr));
    row["trigger"] = row.value("OrderStopPrice", json(nullptr));
    row["stat"] = "Ok";
    return row;
  } catch (const std::exception& e) {
    BAPI_ERROR("Error in ord_history: {}", e.what());
    return nullptr;
  }
}

json IIFL::get_positions(const Args& a, const json& session) {
  json reply =
      call("GET", "/interactive/portfolio/positions?dayOrNet=DayWise", session, nullptr, false, "IIFL positions");
  const std::string token = base::trim(arg(a, "token"));
  const double qty = number_text(arg(a, "qty")).value_or(0.0);
  const json result = reply.is_object() ? reply.value("result", json::object()) : json::object();
  const json rows = result.is_object() ? result.value("positionList", json::array()) : json::array();
  for (const auto& row : rows) {
    if (!row.is_object() || base::trim(text_of(row, "Token")) != token) continue;
    const double net = number_of(row, "Netqty").value_or(0.0);
    if (std::fabs(std::trunc(net)) >= qty) return row;
  }
  return nullptr;
}

json IIFL::margin(const json& session) {
  json reply = call("GET", "/interactive/user/balance", session, nullptr, false, "IIFL margin", false);
  if (text_of(reply, "type") != "success") return nullptr;
  const json result = reply.value("result", json::object());
  const json list = result.is_object() ? result.value("BalanceList", json::array()) : json::array();
  if (!list.is_array() || list.empty() || !list[0].is_object()) return nullptr;
  const json limits = list[0].value("limitObject", json::object());
  const json sub = limits.is_object() ? limits.value("RMSSubLimits", json::object()) : json::object();
  auto used = number_of(sub, "marginUtilized");
  auto avail = number_of(sub, "netMarginAvailable");
  if (!used || !avail) throw BrokerApiError("IIFL margin: the reply lacks marginUtilized or netMarginAvailable");
  return {{"margin_used", *used}, {"margin_avail", *avail}};
}

}  // namespace velmora::legacy::brokerapi
