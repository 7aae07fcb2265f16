// The live adapters' status path. (1) Twenty accounts read an Alice Blue order's status at once
// while the first connection the broker accepts stalls: the hedge asks that read again after 1 s on
// a second connection, so p99 should be about the 1 s hedge plus one round trip and no other
// account waits on the stalled one. (2) Each adapter's own cost per call: the account's route scope
// and the timing line around a call that does nothing (the Time column, in us).

#include "engine/adapters/legacy_adapter.h"
#include "engine/adapters/make_live_adapter.h"
#include "fakes/fake_http_server.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velmora;
using nlohmann::json;

constexpr int ACCOUNTS = 20;

fakes::FakeReply history(const fakes::FakeRequest& r) {
  fakes::FakeReply reply;
  reply.body = json{{"status", "Ok"},
                    {"result", json::array({{{"brokerOrderId", "1"},
                                             {"orderStatus", "complete"},
                                             {"filledQuantity", "75"},
                                             {"averageTradedPrice", "101.5"}}})}}
                   .dump();
  if (r.connection == 1) reply.delay_s = 8.0;  // the stalled first connection
  return reply;
}

void BM_AliceStatusTwentyAccountsOneStalled(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    fakes::FakeHttpServer server(history);
    std::vector<std::unique_ptr<engine::adapters::LegacyBrokerAdapter>> accounts;
    for (int i = 0; i < ACCOUNTS; ++i) {
      engine::adapters::LegacyOptions o;
      o.hosts.alice_login = o.hosts.alice_order = server.origin();
      accounts.push_back(std::make_unique<engine::adapters::LegacyBrokerAdapter>(
          "AliceBlue", json{{"Authorization", "Bearer s"}}, std::nullopt, o));
    }
    std::vector<double> took(ACCOUNTS);
    std::atomic<int> ready{0};
    state.ResumeTiming();
    std::vector<std::thread> readers;
    for (int i = 0; i < ACCOUNTS; ++i)
      readers.emplace_back([&, i] {
        ++ready;
        while (ready < ACCOUNTS) std::this_thread::yield();
        const auto t0 = std::chrono::steady_clock::now();
        auto s = accounts[static_cast<std::size_t>(i)]->order_status("1");
        benchmark::DoNotOptimize(s);
        took[static_cast<std::size_t>(i)] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      });
    for (auto& t : readers) t.join();
    state.PauseTiming();
    ms.insert(ms.end(), took.begin(), took.end());
    server.stop();  // ends the stalled read
    accounts.clear();
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))];
  };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
}
BENCHMARK(BM_AliceStatusTwentyAccountsOneStalled)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The route scope and the timing line around a call, per adapter kind.
void BM_AdapterOwnOverhead(benchmark::State& state) {
  static const char* BROKERS[] = {"AliceBlue", "AngelOne", "Dhan", "Zerodha", "Finvasia", "Upstox"};
  const std::string broker = BROKERS[state.range(0)];
  json headers = {{"Authorization", "Bearer t"}, {"access-token", "t"}, {"dhanClientId", "1"}, {"API", "k"},
                  {"AccessToken", "t"},          {"Id", "FA1"},         {"OAuthToken", "t"}};
  const base::egress::ProxyRoute route{"http://user:pass@127.0.0.1:9", "127.0.0.1:9"};
  auto adapter = engine::adapters::make_live_adapter(broker, headers, route, broker + ":bench");
  for (auto _ : state) {
    int v = adapter->_timed("status", [] { return 1; });
    benchmark::DoNotOptimize(v);
  }
  state.SetLabel(broker);  // the Time column is the cost per call

}
BENCHMARK(BM_AdapterOwnOverhead)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The timing lines go to a broker log of a folder of our own.
  const auto dir = std::filesystem::temp_directory_path() / "velmora_bench_adapter_status";
  std::filesystem::create_directories(dir);
  ::setenv("VL_DATA_DIR", dir.string().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
