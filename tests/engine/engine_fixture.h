#pragma once

// Two accounts of different brokers over a temp-file ledger, with scripted brokers, real feed
// services fed by hand (receipt times from the test clock) and a clock the test sets.

#include "base/log.h"
#include "book_check.h"
#include "engine/engine_records.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "fakes/env_guard.h"
#include "fakes/fake_order_adapter.h"
#include "marketdata/contract_master.h"
#include "marketdata/feed_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing_engine {

using namespace velmora::engine;
using fakes::ScriptedAdapter;
using marketdata::Contract;
using marketdata::ContractMaster;
using marketdata::FeedService;
namespace fs = std::filesystem;

// The instant of a wall time in India, whatever zone the machine is set to.
inline TimePoint india_time(int y, int mo, int d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} - minutes{330};
}

struct TestClock {
  std::atomic<std::int64_t> ms{0};
  void set(TimePoint t) { ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }
  void advance_s(double s) { ms += static_cast<std::int64_t>(s * 1000); }
  TimePoint now() const { return TimePoint(std::chrono::milliseconds(ms.load())); }
  double epoch_s() const { return static_cast<double>(ms.load()) / 1000.0; }
  Clock fn() {
    return [this] { return now(); };
  }
};

inline marketdata::Date expiry_date() {
  return marketdata::Date{std::chrono::year(2026), std::chrono::month(12), std::chrono::day(29)};
}

inline Contract option(const std::string& broker, const std::string& token, double strike, const std::string& right,
                       std::int64_t lot = 75) {
  Contract c;
  c.broker = broker;
  c.exchange = "NFO";
  c.token = token;
  c.trading_symbol = "NIFTY26D29" + std::to_string(static_cast<int>(strike)) + right;
  c.underlying = "NIFTY";
  c.expiry = expiry_date();
  c.strike = strike;
  c.option_type = right;
  c.lot_size = lot;
  c.tick_size = 0.05;
  return c;
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("engine_test_" + new_id());
    fs::create_directories(dir_);
    env_ = std::make_unique<fakes::EnvGuard>("VL_DATA_DIR", dir_.string());
    clock.set(india_time(2026, 12, 15, 11, 0));  // a Tuesday, inside both sessions
    ledger = std::make_unique<Ledger>(dir_ / "velmora.db", Ledger::ScopeFn{}, clock.fn());
    // Dhan lists both sides of 24000; the other broker lists only the put.
    dhan_master = std::make_shared<ContractMaster>(
        "Dhan", std::vector<Contract>{option("Dhan", "111", 24000, "CE"), option("Dhan", "112", 24000, "PE")});
    zerodha_master =
        std::make_shared<ContractMaster>("Zerodha", std::vector<Contract>{option("Zerodha", "9001", 24000, "PE")});
    auto feed_clock = [this] { return clock.epoch_s(); };
    dhan_feed = std::make_shared<FeedService>("Dhan", feed_clock);
    zerodha_feed = std::make_shared<FeedService>("Zerodha", feed_clock);
    dhan_live = std::make_shared<ScriptedAdapter>("DhanScripted");
    zerodha_live = std::make_shared<ScriptedAdapter>("ZerodhaScripted");
    dhan_live->clock = zerodha_live->clock = clock.fn();
    make_engine();
  }

  void TearDown() override {
    // Whatever the test did, the engine's book ends as the ledger says, once its work has settled.
    if (engine && !HasFailure()) {
      eventually([&] { return engine->pending_followups() == 0; }, 5000);
      std::string why;
      EXPECT_TRUE(eventually(
          [&] {
            why = book_mismatch(*engine, *ledger, ist_day_start(clock.now()));
            return why.empty();
          },
          2000))
          << why;
    }
    engine.reset();
    ledger.reset();
    base::close_loggers();
    env_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void make_engine(bool register_accounts = true) {
    engine.reset();
    engine = std::make_unique<RuntimeEngine>("wendrel", *ledger, std::nullopt, clock.fn());
    if (register_accounts) {
      engine->register_account(runtime("Dhan:C1", "Dhan", "C1", dhan_master, dhan_feed, dhan_live));
      engine->register_account(runtime("Zerodha:Z9", "Zerodha", "Z9", zerodha_master, zerodha_feed, zerodha_live));
    }
  }

  std::shared_ptr<AccountRuntime> runtime(const std::string& key, const std::string& broker, const std::string& client,
                                          std::shared_ptr<ContractMaster> master, std::shared_ptr<FeedService> feed,
                                          std::shared_ptr<BrokerAdapter> live) {
    auto rt = std::make_shared<AccountRuntime>();
    rt->account_key = key;
    rt->broker = broker;
    rt->client_id = client;
    rt->master = std::move(master);
    rt->feed = std::move(feed);
    rt->clock = clock.fn();
    rt->live_adapter = std::move(live);
    return rt;
  }

  void tick(FeedService& feed, const std::string& token, double price, double age_s = 0.0) {
    marketdata::Tick t;
    t.exchange = "NFO";
    t.token = token;
    t.ltp = price;
    t.ts = clock.epoch_s() - age_s;
    feed.ingest(t);
  }

  EntryIntent intent(const Contract& c, std::string direction = "buy", std::int64_t lots = 1,
                     std::string type = "MARKET", double price = 0, double trigger = 0) {
    EntryIntent i;
    i.contract = c;
    i.direction = std::move(direction);
    i.lots = lots;
    i.order_type = std::move(type);
    i.price = price;
    i.trigger_price = trigger;
    i.settle_wait_s = 0.2;
    return i;
  }

  // An open paper or live leg on the Dhan account, bought at the fill price.
  Trade open_leg(const std::string& book = "live", std::int64_t lots = 1, std::string direction = "buy") {
    tick(*dhan_feed, "111", 100.0);
    auto r = engine->place(intent(option("Dhan", "111", 24000, "CE"), std::move(direction), lots), {{"Dhan:C1"}}, book);
    EXPECT_TRUE(r.at(0).ok) << r.at(0).message;
    return *ledger->get_trade(r.at(0).trade->id);
  }

  std::vector<TradeOrder> orders_of(const std::string& trade_id, const std::string& purpose = {}) {
    std::vector<TradeOrder> out;
    for (auto& o : ledger->orders_for(trade_id))
      if (purpose.empty() || o.purpose == purpose) out.push_back(o);
    return out;
  }

  // Waits (bounded) until the condition holds; for work the engine's own threads finish.
  template <class F>
  bool eventually(F f, int ms = 3000) {
    for (int i = 0; i < ms / 10; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
  }

  fs::path dir_;
  std::unique_ptr<fakes::EnvGuard> env_;
  TestClock clock;
  std::unique_ptr<Ledger> ledger;
  std::shared_ptr<ContractMaster> dhan_master, zerodha_master;
  std::shared_ptr<FeedService> dhan_feed, zerodha_feed;
  std::shared_ptr<ScriptedAdapter> dhan_live, zerodha_live;
  std::unique_ptr<RuntimeEngine> engine;
};

}  // namespace velmora::testing_engine
