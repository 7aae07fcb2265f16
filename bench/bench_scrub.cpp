// Cost of scrubbing one log line: a typical ~300-byte order line and a ~4 KB printed header map.
#include "base/redact.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string order_line() {
  std::string line =
      "place ok account=DH-1102 symbol=NIFTY24SEP25000CE side=BUY qty=75 price=123.45 trigger=0 "
      "product=INTRADAY tag=wendrel_terminal_v1 reply={'status': 'success', 'orderId': '112409130001234', "
      "'orderStatus': 'TRANSIT'} latency_ms=41 "
      "session=eyJhbGciOiJIUzUxMiJ9.eyJpc3MiOiJkaGFuIiwiZXhwIjoxNzI2MjM0NTY3fQ.abcDEF123_-xyz";
  return line;
}

std::string header_map_line() {
  std::string line = "request headers {";
  line +=
      "'Authorization': 'Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJBQjEyMzQiLCJleHAiOjE3MjYyMzQ1Njd9.s1gnatur3_value', ";
  line += "'x-api-key': 'k3y-0123456789abcdef', 'Content-Type': 'application/json', 'Accept': 'application/json', ";
  int i = 0;
  while (line.size() < 4000) {
    line += "'X-Client-Field-" + std::to_string(i) + "': 'value-" + std::to_string(i * 7919) + "-abcdefgh', ";
    ++i;
  }
  line += "'User-Agent': 'Velmora/3.2.80'}";
  return line;
}

void run(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    std::string out = velmora::base::scrub(line);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());  // items = lines
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
  state.SetLabel(std::to_string(line.size()) + " B line");
}

void BM_ScrubOrderLine(benchmark::State& state) { run(state, order_line()); }
void BM_ScrubHeaderMapLine(benchmark::State& state) { run(state, header_map_line()); }

BENCHMARK(BM_ScrubOrderLine);
BENCHMARK(BM_ScrubHeaderMapLine);

}  // namespace

BENCHMARK_MAIN();
