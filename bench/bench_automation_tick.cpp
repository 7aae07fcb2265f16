// One automation pass over a tool's waiting rules when nothing fires: the cost the tick thread
// pays every second. Rules and legs live in a real ledger file beside a few hundred closed trades
// of the tool; prices come from the tests' stand-in tool.

#include "automation/fake_tool.h"
#include "automation/service.h"
#include "base/log.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using velmora::automation::AutomationService;
using velmora::automation::Json;
using velmora::automation::testing::FakeTool;

struct World {
  fs::path dir;
  std::unique_ptr<FakeTool> tool;
  std::unique_ptr<AutomationService> service;

  World(int rules, int legs, int legs_per_rule, bool gone_leg) {
    dir = fs::temp_directory_path() / ("bench_automation_" + velmora::engine::new_id());
    fs::create_directories(dir);
    ::setenv("VL_DATA_DIR", dir.string().c_str(), 1);
    tool = std::make_unique<FakeTool>(dir / "velmora.db");
    tool->set_now(std::chrono::system_clock::now());
    tool->set_index(24700.0);
    for (double k : tool->strikes)
      for (const char* type : {"CE", "PE"}) tool->set_premium(k, type, 100.0);
    // The tool's history: closed legs the successor search reads past.
    for (int i = 0; i < 600; ++i) tool->close_by_hand(tool->open_leg(i % 2 ? "CE" : "PE", 24500, "sell", 90).id);
    std::vector<std::string> ids;
    for (int i = 0; i < legs; ++i) {
      const double strike = tool->strikes[static_cast<std::size_t>(i) % tool->strikes.size()];
      ids.push_back(
          tool->open_leg(i % 2 ? "CE" : "PE", strike, i % 3 ? "sell" : "buy", 100.0, "C" + std::to_string(i % 4)).id);
    }
    service = std::make_unique<AutomationService>(*tool, "wendrel");
    const Json conditions[] = {
        {{"type", "underlying_level"}, {"symbol", "NIFTY"}, {"comparator", "gte"}, {"level", 26000.0}},
        {{"type", "legs_mtm"}, {"profit", 50000.0}, {"loss", 50000.0}},
        {{"type", "underlying_move"}, {"symbol", "NIFTY"}, {"points", 500.0}, {"reference_price", 24700.0}},
        {{"type", "premium_change"}, {"value", 50.0}, {"unit", "percent"}},
    };
    for (int i = 0; i < rules; ++i) {
      std::vector<std::string> chosen;
      for (int j = 0; j < legs_per_rule; ++j) chosen.push_back(ids[static_cast<std::size_t>(i + j) % ids.size()]);
      const Json& c = legs_per_rule == 2 && i % 5 == 0 ? Json{{"type", "premium_difference"}, {"points", 60.0}}
                                                       : conditions[i % (legs_per_rule == 1 ? 4 : 3)];
      service->create("paper", c, chosen, Json{{"type", "exit"}});
    }
    if (gone_leg) {
      // A leg shifted nine times whose newest successor is still filling: every pass follows
      // the whole chain and waits, so the cost repeats.
      std::string last = ids[0];
      for (int hop = 0; hop < 9; ++hop) last = tool->shift_by_hand(last, hop % 2 ? 24500 : 24600).id;
      tool->mark(last, [](velmora::engine::Trade& t) { t.status = "opening"; });
    }
  }

  ~World() {
    service.reset();
    tool.reset();
    velmora::base::close_loggers();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void run(benchmark::State& state, int rules, int legs, int per_rule, bool gone) {
  World w(rules, legs, per_rule, gone);
  w.service->tick();  // the parsed-document cache is warm after the first pass of the day
  for (auto _ : state) w.service->tick();
  if (w.service->fires_in_flight() != 0 || !w.tool->exit_calls().empty()) state.SkipWithError("a rule fired");
}

void BM_Pass20RulesOn20Legs(benchmark::State& state) { run(state, 20, 20, 1, false); }
void BM_Pass500TwoLegRulesOn40Legs(benchmark::State& state) { run(state, 500, 40, 2, false); }
void BM_Pass500TwoLegRulesOneGoneLeg(benchmark::State& state) { run(state, 500, 40, 2, true); }

}  // namespace

BENCHMARK(BM_Pass20RulesOn20Legs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pass500TwoLegRulesOn40Legs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pass500TwoLegRulesOneGoneLeg)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
