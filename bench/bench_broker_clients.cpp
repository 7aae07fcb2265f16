// Each broker client's own cost per order placement and per status read, with an in-process send
// function standing in for the network: request building, JSON in and out, the reply reader and the
// book scan. Goal: under 10 us per call. The web clients' status is measured twice: a read that
// fetches and parses a 20-row book, and a read served from the book shared for 1.5 s.

#include "brokers/shoonya/noren_rest.h"
#include "brokers/web/web_rest.h"
#include "brokers/zerodha/kite_rest.h"
#include "legacy/brokerapi/alice_blue.h"
#include "legacy/brokerapi/angel_one.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

namespace {

using namespace velmora;
using nlohmann::json;

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

base::HttpResponse reply(std::string body) {
  base::HttpResponse r;
  r.status = 200;
  r.body = std::move(body);
  return r;
}

// A book of 20 rows in the broker's own fields; the order read is the last one.
std::string book_of(const char* id_key, const char* state_key, const char* state, const char* wrapper_open,
                    const char* wrapper_close) {
  json rows = json::array();
  for (int i = 0; i < 20; ++i)
    rows.push_back({{id_key, "ORD" + std::to_string(i)},
                    {state_key, state},
                    {"quantity", 75},
                    {"qty", 75},
                    {"filled_quantity", 75},
                    {"fldQty", 75},
                    {"fillShares", 75},
                    {"average_price", 101.5},
                    {"tradingSymbol", "NIFTY24000CE"},
                    {"segment", "FNO"}});
  return std::string(wrapper_open) + rows.dump() + wrapper_close;
}

brokers::HttpSend web_send(const std::string& broker) {
  std::string book, placed;
  if (broker == "Upstox") {
    book = book_of("order_id", "status", "complete", R"({"status":"success","data":)", "}");
    placed = R"({"status":"success","data":{"order_ids":["250101000001"]}})";
  } else if (broker == "Kotak") {
    book = book_of("nOrdNo", "ordSt", "complete", R"({"stat":"Ok","data":)", "}");
    placed = R"({"nOrdNo":"2612000001","stat":"Ok","stCode":200})";
  } else if (broker == "Groww") {
    book =
        book_of("groww_order_id", "order_status", "EXECUTED", R"({"status":"SUCCESS","payload":{"order_list":)", "}}");
    placed = R"({"status":"SUCCESS","payload":{"groww_order_id":"GMK1","order_status":"OPEN"}})";
  } else {
    book = book_of("orderNumber", "status", "COMPLETE", R"({"status":"success","data":)", "}");
    placed = R"({"status":"success","data":{"orderNumber":"FS1"}})";
  }
  return [book, placed](const base::HttpRequest& r) {
    if (r.url.find("place") != std::string::npos || r.url.find("/order/create") != std::string::npos)
      return reply(placed);
    return reply(book);
  };
}

void BM_WebPlace(benchmark::State& state, std::string broker) {
  brokers::web::WebHosts hosts{"https://u", "https://h", "https://k", "k", "https://g", "https://f"};
  brokers::web::WebBrokerRest rest(broker, {{"Authorization", "Bearer t"}, {"userId", "U"}, {"jkey", "k"}},
                                   web_send(broker), hosts);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rest.place({"NFO", "NIFTY24000CE", "BUY", "LIMIT", "MIS", 75, 101.5, 0, "vl-1"}));
  }
}

void BM_WebStatus(benchmark::State& state, std::string broker) {
  brokers::web::WebHosts hosts{"https://u", "https://h", "https://k", "k", "https://g", "https://f"};
  double now = 0;
  // Every read past the 1.5 s share: each one fetches and scans the book.
  brokers::web::WebBrokerRest rest(broker, {{"Authorization", "Bearer t"}, {"userId", "U"}, {"jkey", "k"}},
                                   web_send(broker), hosts, [&now] { return now += 2.0; });
  for (auto _ : state) benchmark::DoNotOptimize(rest.status("ORD19"));
}

// Reads within the 1.5 s share: the scan of the book already held.
void BM_WebStatusShared(benchmark::State& state, std::string broker) {
  brokers::web::WebHosts hosts{"https://u", "https://h", "https://k", "k", "https://g", "https://f"};
  brokers::web::WebBrokerRest rest(broker, {{"Authorization", "Bearer t"}, {"userId", "U"}, {"jkey", "k"}},
                                   web_send(broker), hosts, [] { return 1.0; });
  for (auto _ : state) benchmark::DoNotOptimize(rest.status("ORD19"));
}

const legacy::brokerapi::Args ORDER = {
    {"OrderSide", "B"},     {"Token", "43521"},   {"Exchange", "NFO"},    {"Quantity", "75"},
    {"Advance", "REGULAR"}, {"ProductType", "I"}, {"OrderType", "LIMIT"}, {"Variety", "DAY"},
    {"Price", "101.50"},    {"Trigger", "0"},     {"DisclosedQTY", "0"},  {"Symbol", "NIFTY24000CE"},
    {"Tag", "vl-1"},        {"TrailingSL", ""},   {"Stoploss", ""},       {"Target", ""}};

const json ANGEL_HEADERS = {{"Authorization", "Bearer jwt"},
                            {"x-api-key", "k"},
                            {"X-PrivateKey", "k"},
                            {"x-client-code", "A111"},
                            {"Content-type", "application/json"}};

legacy::brokerapi::AngelOne angel_client() {
  legacy::brokerapi::AngelOneOptions o;
  o.host = "https://a";
  o.sleep = [](double) {};
  const std::string book = [] {
    json rows = json::array();
    for (int i = 0; i < 20; ++i)
      rows.push_back({{"orderid", "ORD" + std::to_string(i)},
                      {"status", "complete"},
                      {"averageprice", 101.5},
                      {"price", 101.5},
                      {"triggerprice", 0}});
    return json{{"status", true}, {"message", "SUCCESS"}, {"data", rows}}.dump();
  }();
  o.send = [book](const base::HttpRequest& r) {
    if (ends_with(r.url, "placeOrder"))
      return reply(R"({"status":true,"message":"SUCCESS","errorcode":"","data":{"orderid":"26120001","script":"X"}})");
    return reply(book);
  };
  return legacy::brokerapi::AngelOne(o);
}

void BM_AngelPlace(benchmark::State& state) {
  auto client = angel_client();
  for (auto _ : state) benchmark::DoNotOptimize(client.place_order(ORDER, ANGEL_HEADERS));
}

void BM_AngelStatus(benchmark::State& state) {
  auto client = angel_client();
  for (auto _ : state) benchmark::DoNotOptimize(client.single_order_history({{"OrderNO", "ORD19"}}, ANGEL_HEADERS));
}

legacy::brokerapi::AliceBlue alice_client() {
  legacy::brokerapi::AliceBlueOptions o;
  o.login_host = o.order_host = "https://b";
  o.send = [](const base::HttpRequest& r) {
    if (ends_with(r.url, "placeorder"))
      return reply(R"({"status":"Ok","message":"Success","result":[{"brokerOrderId":"261210000001"}]})");
    return reply(
        R"({"status":"Ok","message":"Success","result":[{"orderStatus":"complete","averageTradedPrice":"101.5","slTriggerPrice":"0"}]})");
  };
  return legacy::brokerapi::AliceBlue(o);
}

const json ALICE_HEADERS = {
    {"Authorization", "Bearer s"}, {"ID", "AB1"}, {"susertoken", "s"}, {"X-SAS-Version", "2.0"}};

void BM_AlicePlace(benchmark::State& state) {
  auto client = alice_client();
  for (auto _ : state) benchmark::DoNotOptimize(client.place_order(ORDER, ALICE_HEADERS));
}

void BM_AliceStatus(benchmark::State& state) {
  auto client = alice_client();
  for (auto _ : state) benchmark::DoNotOptimize(client.single_order_history({{"OrderNO", "1"}}, ALICE_HEADERS));
}

// Noren and Kite: a send function that answers at once.
brokers::HttpSend noren_kite_answering(std::string body) {
  return [body = std::move(body)](const base::HttpRequest& request) {
    benchmark::DoNotOptimize(request.body.data());
    base::HttpResponse r;
    r.status = 200;
    r.body = body;
    return r;
  };
}

const nlohmann::json NOREN_SESSION = {{"Id", "FA12345"},
                                      {"actid", "FA12345"},
                                      {"OAuthHeaders", {{"Authorization", "Bearer token"}}},
                                      {"_base_url", std::string(brokers::shoonya::NOREN_HOST)}};
const nlohmann::json KITE_SESSION = {{"Authorization", "token key:access"}};

void NorenPlace(benchmark::State& state) {
  brokers::shoonya::NorenRest rest(
      NOREN_SESSION,
      noren_kite_answering(R"({"request_time":"10:15:00 14-12-2026","stat":"Ok","norenordno":"24121400001"})"));
  brokers::shoonya::NorenOrder order{"NFO", "NIFTY26DEC24000CE", "BUY", "SL", "MIS", 75, 101.5, 100.0, "Velmora"};
  for (auto _ : state) benchmark::DoNotOptimize(rest.place(order));
}
BENCHMARK(NorenPlace);

void NorenStatus(benchmark::State& state) {
  brokers::shoonya::NorenRest rest(
      NOREN_SESSION,
      noren_kite_answering(R"([{"stat":"Ok","norenordno":"24121400001","status":"COMPLETE","fillshares":"75",)"
                           R"("avgprc":"101.35","exch":"NFO","tsym":"NIFTY26DEC24000CE","qty":"75","ret":"DAY"},)"
                           R"({"stat":"Ok","status":"OPEN"}])"));
  for (auto _ : state) benchmark::DoNotOptimize(rest.status("24121400001"));
}
BENCHMARK(NorenStatus);

void KitePlace(benchmark::State& state) {
  brokers::zerodha::KiteRest rest(KITE_SESSION,
                                  noren_kite_answering(R"({"status":"success","data":{"order_id":"151220000000000"}})"),
                                  brokers::zerodha::KiteHosts{});
  brokers::zerodha::KiteOrder order{"NFO", "NIFTY26DEC24000CE", "BUY", "SL", "MIS", 75, 101.5, 100.0, "wendrel-entry"};
  for (auto _ : state) benchmark::DoNotOptimize(rest.place(order));
}
BENCHMARK(KitePlace);

void KiteStatus(benchmark::State& state) {
  brokers::zerodha::KiteRest rest(
      KITE_SESSION,
      noren_kite_answering(
          R"({"status":"success","data":[{"status":"PUT ORDER REQ RECEIVED"},{"status":"VALIDATION PENDING"},)"
          R"({"status":"OPEN"},{"status":"COMPLETE","filled_quantity":75,"average_price":101.35,)"
          R"("status_message":null}]})"),
      brokers::zerodha::KiteHosts{});
  for (auto _ : state) benchmark::DoNotOptimize(rest.status("151220000000000"));
}
BENCHMARK(KiteStatus);

}  // namespace

BENCHMARK_CAPTURE(BM_WebPlace, Upstox, std::string("Upstox"));
BENCHMARK_CAPTURE(BM_WebPlace, Kotak, std::string("Kotak"));
BENCHMARK_CAPTURE(BM_WebPlace, Groww, std::string("Groww"));
BENCHMARK_CAPTURE(BM_WebPlace, Firstock, std::string("Firstock"));
BENCHMARK_CAPTURE(BM_WebStatus, Upstox, std::string("Upstox"));
BENCHMARK_CAPTURE(BM_WebStatus, Kotak, std::string("Kotak"));
BENCHMARK_CAPTURE(BM_WebStatus, Groww, std::string("Groww"));
BENCHMARK_CAPTURE(BM_WebStatus, Firstock, std::string("Firstock"));
BENCHMARK_CAPTURE(BM_WebStatusShared, Upstox, std::string("Upstox"));
BENCHMARK_CAPTURE(BM_WebStatusShared, Kotak, std::string("Kotak"));
BENCHMARK_CAPTURE(BM_WebStatusShared, Groww, std::string("Groww"));
BENCHMARK_CAPTURE(BM_WebStatusShared, Firstock, std::string("Firstock"));
BENCHMARK(BM_AngelPlace);
BENCHMARK(BM_AngelStatus);
BENCHMARK(BM_AlicePlace);
BENCHMARK(BM_AliceStatus);
BENCHMARK_MAIN();
