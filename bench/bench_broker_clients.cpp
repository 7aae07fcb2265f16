// The Noren and Kite order clients' own cost per call: request body, headers and reply reading,
// with a send function that answers at once (the network is not measured here).

#include "brokers/shoonya/noren_rest.h"
#include "brokers/zerodha/kite_rest.h"

#include <benchmark/benchmark.h>

namespace {

using namespace velmora;

brokers::HttpSend answering(std::string body) {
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
  brokers::shoonya::NorenRest rest(NOREN_SESSION,
                                   answering(R"({"request_time":"10:15:00 14-12-2026","stat":"Ok","norenordno":"24121400001"})"));
  brokers::shoonya::NorenOrder order{"NFO", "NIFTY26DEC24000CE", "BUY", "SL", "MIS", 75, 101.5, 100.0, "Velmora"};
  for (auto _ : state) benchmark::DoNotOptimize(rest.place(order));
}
BENCHMARK(NorenPlace);

void NorenStatus(benchmark::State& state) {
  brokers::shoonya::NorenRest rest(
      NOREN_SESSION, answering(R"([{"stat":"Ok","norenordno":"24121400001","status":"COMPLETE","fillshares":"75",)"
                               R"("avgprc":"101.35","exch":"NFO","tsym":"NIFTY26DEC24000CE","qty":"75","ret":"DAY"},)"
                               R"({"stat":"Ok","status":"OPEN"}])"));
  for (auto _ : state) benchmark::DoNotOptimize(rest.status("24121400001"));
}
BENCHMARK(NorenStatus);

void KitePlace(benchmark::State& state) {
  brokers::zerodha::KiteRest rest(KITE_SESSION, answering(R"({"status":"success","data":{"order_id":"151220000000000"}})"),
                                  brokers::zerodha::KiteHosts{});
  brokers::zerodha::KiteOrder order{"NFO", "NIFTY26DEC24000CE", "BUY", "SL", "MIS", 75, 101.5, 100.0, "wendrel-entry"};
  for (auto _ : state) benchmark::DoNotOptimize(rest.place(order));
}
BENCHMARK(KitePlace);

void KiteStatus(benchmark::State& state) {
  brokers::zerodha::KiteRest rest(
      KITE_SESSION,
      answering(R"({"status":"success","data":[{"status":"PUT ORDER REQ RECEIVED"},{"status":"VALIDATION PENDING"},)"
                R"({"status":"OPEN"},{"status":"COMPLETE","filled_quantity":75,"average_price":101.35,)"
                R"("status_message":null}]})"),
      brokers::zerodha::KiteHosts{});
  for (auto _ : state) benchmark::DoNotOptimize(rest.status("151220000000000"));
}
BENCHMARK(KiteStatus);

}  // namespace

BENCHMARK_MAIN();
