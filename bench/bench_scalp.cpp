// What the scalper's service itself adds to a key press, apart from the engine's `place`: the form
// check, the lots sizing, the rung record and the intent, with every lookup done by `arm`
// beforehand. Beside it, resolving an ATM/OTM/ITM box, and a naive press that resolves, arms and
// subscribes the contract itself on every key press.

#include "base/activity_log.h"
#include "base/log.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "marketdata/contract_master.h"
#include "marketdata/feed_service.h"
#include "marketdata/vocabulary.h"
#include "runtime/pintrel_service.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace velmora;
namespace fs = std::filesystem;

marketdata::Date in_days(int days) {
  const auto t = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days(days);
  return marketdata::Date{t};
}

double epoch_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// One paper account on a NIFTY master of one weekly expiry, its spot and the armed call priced.
struct World {
  fs::path dir;
  std::unique_ptr<base::ActivityLog> diary;
  std::shared_ptr<const marketdata::ContractMaster> master;
  std::shared_ptr<marketdata::FeedService> feed;
  std::unique_ptr<runtime::PintrelService> svc;
  marketdata::Date expiry = in_days(7);
  runtime::ScalpForm form;

  World() {
    dir = fs::temp_directory_path() / ("bench_scalp_" + engine::new_id());
    fs::create_directories(dir);
    ::setenv("VL_DATA_DIR", dir.c_str(), 1);
    diary = std::make_unique<base::ActivityLog>(dir / "activity.db");

    std::vector<marketdata::Contract> contracts;
    int token = 70000;
    for (int strike = 24'000; strike <= 26'000; strike += 50) {
      for (const char* type : {"CE", "PE"}) {
        marketdata::Contract c;
        c.broker = "Dhan";
        c.exchange = "NFO";
        c.token = std::to_string(++token);
        c.trading_symbol = "NIFTY" + std::to_string(strike) + type;
        c.underlying = "NIFTY";
        c.expiry = expiry;
        c.strike = strike;
        c.option_type = type;
        c.lot_size = 75;
        contracts.push_back(std::move(c));
      }
    }
    master = std::make_shared<const marketdata::ContractMaster>("Dhan", std::move(contracts));
    feed = std::make_shared<marketdata::FeedService>("Dhan", epoch_s);

    runtime::ToolContext ctx;
    ctx.ledger_path = dir / "velmora.db";
    ctx.diary = diary.get();
    svc = std::make_unique<runtime::PintrelService>(ctx);
    auto rt = std::make_shared<engine::AccountRuntime>();
    rt->account_key = "Dhan:B1";
    rt->broker = "Dhan";
    rt->client_id = "B1";
    rt->master = master;
    rt->feed = feed;
    rt->clock = svc->engine().clock;
    svc->engine().register_account(rt);

    const auto* spot = marketdata::spot_token("Dhan", "NIFTY");
    if (!spot) throw std::runtime_error("no NIFTY spot token for Dhan");
    tick(std::string(spot->exchange), std::string(spot->token), 25'010);
    svc->set_strike_label_mode("ATM");
    svc->select_chain("NIFTY", expiry, 5);
    const auto target = svc->arm("CE", *svc->resolve_strike("2 OTM", "CE"));
    if (!target) throw std::runtime_error("the call did not arm");
    tick(target->contract.exchange, target->contract.token, 120);

    form.amount = "2";
    form.sl = "20";
    form.target = "40";
    form.sl_l_diff = "5";
  }

  ~World() {
    svc.reset();
    diary.reset();
    base::close_loggers();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void tick(const std::string& exchange, const std::string& token, double price) {
    marketdata::Tick t;
    t.exchange = exchange;
    t.token = token;
    t.ltp = price;
    t.ts = epoch_s();
    feed->ingest(t);
  }
};

World& world() {
  static World w;
  return w;
}

// Form check, lots sizing, rung record and intent of an armed side.
void BM_ScalpPress(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto intent = w.svc->scalp_intent("CE", "buy", 1, w.form);
    benchmark::DoNotOptimize(intent);
  }
}
BENCHMARK(BM_ScalpPress)->Unit(benchmark::kMicrosecond);

void BM_ResolveStrikeAtm(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto strike = w.svc->resolve_strike("2 OTM", "CE");
    benchmark::DoNotOptimize(strike);
  }
}
BENCHMARK(BM_ResolveStrikeAtm)->Unit(benchmark::kNanosecond);

// What a press costs when it resolves the box, looks the contract up and subscribes it itself.
void BM_NaivePress(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    const auto strike = w.svc->resolve_strike("2 OTM", "CE");
    w.svc->arm("CE", *strike);
    auto intent = w.svc->scalp_intent("CE", "buy", 1, w.form);
    benchmark::DoNotOptimize(intent);
  }
}
BENCHMARK(BM_NaivePress)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
