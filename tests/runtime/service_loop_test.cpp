// The tick loop's cadence, start and stop, and a service destroyed while its threads are busy.

#include "kit.h"

#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "fakes/ledger_seed.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace velmora::runtime_kit {
namespace {

TEST(TickCadence, TheLoopSleepsTheRestOfTheSecondButNeverLessThanFiftyMs) {
  const std::vector<std::pair<double, double>> cases = {{0.0, 1.0},   {0.2, 0.8},  {0.949, 0.051},
                                                        {0.95, 0.05}, {1.0, 0.05}, {1.3, 0.05}};
  for (const auto& [round, pause] : cases) EXPECT_NEAR(runtime::sleep_after_round(round), pause, 1e-9) << round;

  // The loop measures each round on its clock and hands the pause to its sleeper.
  for (const auto& [round, pause] : std::vector<std::pair<double, double>>{{1.3, 0.05}, {0.2, 0.8}}) {
    Kit kit;
    std::mutex mu;
    std::vector<double> pauses;
    std::atomic<double> mono{50.0};
    runtime::ServiceHooks hooks;
    hooks.monotonic = [&] { return mono.load(); };
    hooks.pass = [&, round = round](engine::RuntimeEngine&) { mono = mono.load() + round; };
    hooks.sleep = [&](double s) {
      std::lock_guard g(mu);
      pauses.push_back(s);
    };
    auto svc = kit.service(hooks);
    Signals sig;
    sig.watch(*svc);
    svc->start();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard g(mu);
      return pauses.size() >= 3;
    }));
    svc->stop();
    svc.reset();
    std::lock_guard g(mu);
    for (double p : pauses) EXPECT_NEAR(p, pause, 1e-9) << "round of " << round;
    EXPECT_GE(sig.count("tick"), 3);
  }
}

TEST(TickLoop, AFailingPassIsLoggedAndTheLoopGoesOn) {
  Kit kit;
  std::atomic<int> rounds{0};
  runtime::ServiceHooks hooks;
  hooks.pass = [&](engine::RuntimeEngine&) {
    ++rounds;
    throw std::runtime_error("pass broke");
  };
  hooks.sleep = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  auto svc = kit.service(hooks);
  Signals sig;
  sig.watch(*svc);
  svc->start();
  ASSERT_TRUE(eventually([&] { return rounds.load() >= 3; }));
  svc.reset();
  EXPECT_GE(sig.count("tick"), 3);
}

// One loop runs rounds at any time: start while running starts nothing, and a start right after a
// stop waits for the old loop, which then finishes its round and ends.
// With nothing standing in for it, each round runs the engine's own pass: a paper book that booked
// 250 today gets its MTM point.
TEST(TickLoop, TheLoopRunsTheEnginesPassByDefault) {
  Kit kit;
  runtime::ServiceHooks hooks;
  hooks.sleep = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  auto svc = kit.service(hooks);
  engine::Trade t;
  t.id = engine::new_id();
  t.app_type = "wendrel";
  t.account_key = DHAN;
  t.mode = "paper";
  t.status = "closed";
  t.direction = "buy";
  t.quantity = 75;
  t.entry_price = 100;
  t.realized_pnl = 250;
  t.symbol = "NIFTY30JAN24000CE";
  t.exchange = "NSE";
  t.opened_at = engine::iso_local(kit.clock.now() - std::chrono::hours(1));
  t.closed_at = engine::iso_local(kit.clock.now() - std::chrono::minutes(30));
  svc->ledger().save_trade(seed_key(), t);
  EXPECT_TRUE(svc->engine().mtm_series("paper").empty());
  svc->start();
  ASSERT_TRUE(eventually([&] { return !svc->engine().mtm_series("paper").empty(); }));
  const auto point = svc->engine().mtm_series("paper")[0];
  EXPECT_DOUBLE_EQ(point[1].get<double>(), 250.0);
}

TEST(TickLoop, StartWhileRunningStartsNothingAndARestartNeverOverlapsRounds) {
  Kit kit;
  Gate round_gate;
  std::atomic<int> in_round{0}, most{0}, rounds{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  runtime::ServiceHooks hooks;
  hooks.pass = [&](engine::RuntimeEngine&) {
    const int now = ++in_round;
    most = std::max(most.load(), now);
    {
      std::lock_guard g(mu);
      threads.insert(std::this_thread::get_id());
    }
    round_gate.pass();
    ++rounds;
    --in_round;
  };
  hooks.sleep = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  auto svc = kit.service(hooks);

  round_gate.close();
  svc->start();
  ASSERT_TRUE(round_gate.wait_for_waiters(1));
  svc->start();  // running: nothing else starts
  EXPECT_TRUE(svc->running());
  svc->stop();
  EXPECT_FALSE(svc->running());
  // The old loop is held inside its round: start waits for it, gives up, and starts a new loop.
  svc->start();
  EXPECT_TRUE(svc->running());
  round_gate.open();
  ASSERT_TRUE(eventually([&] { return rounds.load() >= 5; }));
  svc.reset();
  EXPECT_EQ(most.load(), 1);
  std::lock_guard g(mu);
  EXPECT_EQ(threads.size(), 2u);
}

// The destructor ends and joins every thread it owns: an adoption held inside the master builder
// and a round held inside the pass both finish, and nothing runs on afterwards.
TEST(ServiceLifetime, DestroyingTheServiceWhileAnAdoptionAndARoundAreBusyEndsCleanly) {
  Kit kit;
  Gate round_gate;
  std::atomic<int> rounds{0};
  runtime::ServiceHooks hooks;
  hooks.pass = [&](engine::RuntimeEngine&) {
    round_gate.pass();
    ++rounds;
  };
  auto svc = kit.service(hooks);
  Signals sig;
  sig.watch(*svc);
  svc->sync_accounts();

  kit.master_gate.close();
  round_gate.close();
  svc->start();
  kit.connect("Zerodha", "ZR1234");
  svc->_on_broker_status(ZERODHA, "connected", QString());
  ASSERT_TRUE(kit.master_gate.wait_for_waiters(1));
  ASSERT_TRUE(round_gate.wait_for_waiters(1));

  std::atomic<bool> destroyed{false};
  std::thread closer([&] {
    svc.reset();
    destroyed = true;
  });
  // Both are still held, so the destructor must still be waiting for them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed.load());
  kit.master_gate.open();
  round_gate.open();
  closer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(rounds.load(), 1);  // the round ran to its end and no other began
  // The feed the adoption took up stays the hub's; a tick after the service is gone reaches nothing of it.
  kit.tick(ZERODHA, "NSE", "13", 24000);
  kit.tick(DHAN, "NSE", "13", 24000);
}

}  // namespace
}  // namespace velmora::runtime_kit
