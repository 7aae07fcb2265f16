// A paper scalper service with its Home ticket over a small NIFTY chain, shared by the scalper's
// benchmarks, and a timer that records each iteration's figure for the p99 counter.
#pragma once

#include "base/activity_log.h"
#include "base/log.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "fakes/ledger_seed.h"
#include "marketdata/contract_master.h"
#include "marketdata/feed_service.h"
#include "marketdata/vocabulary.h"
#include "runtime/pintrel_service.h"
#include "runtime/tool_rows.h"
#include "ui/pintrel/dashboard.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/sounds.h"

#include <QApplication>
#include <QLabel>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

marketdata::Date in_days(int days) {
  const auto t = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days(days);
  return marketdata::Date{t};
}

double epoch_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

struct World {
  fs::path dir;
  std::unique_ptr<base::ActivityLog> diary;
  std::shared_ptr<const marketdata::ContractMaster> master;
  std::vector<std::shared_ptr<marketdata::FeedService>> feeds;
  std::shared_ptr<runtime::PintrelService> svc;
  std::unique_ptr<ui::pintrel::ScalperDashboard> ticket;
  marketdata::Date expiry = in_days(7);
  std::vector<marketdata::Contract> contracts;

  explicit World(int accounts) {
    dir = fs::temp_directory_path() / ("bench_pintrel_" + engine::new_id());
    fs::create_directories(dir);
    ::setenv("VL_DATA_DIR", dir.c_str(), 1);
    diary = std::make_unique<base::ActivityLog>(dir / "activity.db");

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
        contracts.push_back(c);
      }
    }
    master = std::make_shared<const marketdata::ContractMaster>("Dhan", contracts);

    runtime::ToolContext ctx;
    ctx.ledger_path = dir / "velmora.db";
    ctx.diary = diary.get();
    svc = std::make_shared<runtime::PintrelService>(ctx);
    for (int i = 0; i < accounts; ++i) {
      auto feed = std::make_shared<marketdata::FeedService>("Dhan", epoch_s);
      feeds.push_back(feed);
      auto rt = std::make_shared<engine::AccountRuntime>();
      rt->account_key = "Dhan:B" + std::to_string(i + 1);
      rt->broker = "Dhan";
      rt->client_id = "B" + std::to_string(i + 1);
      rt->master = master;
      rt->feed = feed;
      rt->clock = svc->engine().clock;
      svc->engine().register_account(rt);
    }
    for (const char* index : {"NIFTY", "SENSEX", "BANKNIFTY"})
      if (const auto* spot = marketdata::spot_token("Dhan", index))
        tick(std::string(spot->exchange), std::string(spot->token), 25'010);
    for (const auto& c : contracts) tick(c.exchange, c.token, 100 + (static_cast<int>(c.strike) % 300) / 10.0);

    // 500 legs today over the accounts, the newest 50 open.
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < 500; ++i) {
      const auto& c = contracts[static_cast<std::size_t>(i) % contracts.size()];
      engine::Trade t;
      t.id = "bench-" + std::to_string(i);
      t.app_type = "pintrel";
      const int account = i % accounts + 1;
      t.account_key = "Dhan:B" + std::to_string(account);
      t.broker = "Dhan";
      t.client_id = "B" + std::to_string(account);
      t.mode = "paper";
      t.symbol = c.trading_symbol;
      t.exchange = c.exchange;
      t.token = c.token;
      t.direction = i % 2 ? "sell" : "buy";
      t.quantity = 75;
      t.entry_price = 100;
      t.opened_at = engine::iso_local(now - std::chrono::seconds(600 - i));
      t.raw = {{"underlying", "NIFTY"}, {"option_type", c.option_type}, {"strike", c.strike}};
      if (i >= 450) {
        t.status = "open";
        t.open_quantity = 75;
      } else {
        t.status = "closed";
        t.exit_price = 101;
        t.realized_pnl = t.direction == "buy" ? 75 : -75;
        t.closed_at = t.opened_at;
      }
      svc->ledger().save_trade(seed_key(), t);
    }

    ticket = std::make_unique<ui::pintrel::ScalperDashboard>(svc, std::make_shared<ui::pintrel::Sounds>(false));
    ticket->_load_chain(QStringLiteral("NIFTY"));
    ticket->ui().cepe->setText(QStringLiteral("CE & PE"));
    ticket->_rearm_main(ticket->ui().strike->currentText());
    if (!svc->armed("CE") || !svc->armed("PE")) throw std::runtime_error("both sides should be armed");
    ticket->refresh_prices();
    ticket->refresh_figures();
  }

  ~World() {
    ticket.reset();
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
    for (auto& f : feeds) f->ingest(t);
  }
};

// Made on first use, dropped before the application object goes.
std::map<int, std::unique_ptr<World>>& worlds() {
  static std::map<int, std::unique_ptr<World>> all;
  return all;
}

World& world(int accounts) {
  auto& w = worlds()[accounts];
  if (!w) w = std::make_unique<World>(accounts);
  return *w;
}

// Every iteration timed by hand; the 99th percentile goes out as a counter (milliseconds).
template <class Setup, class Fn>
void timed(benchmark::State& state, Setup setup, Fn fn) {
  std::vector<double> ms;
  for (auto _ : state) {
    setup();
    const auto t0 = Clock::now();
    fn();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    ms.push_back(s * 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

}  // namespace
