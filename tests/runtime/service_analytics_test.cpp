// The tool's analytics over its engine's ledger: each start of the loop rolls up and prunes once,
// and the summary covers this tool's closed trades only.

#include "kit.h"

#include "analytics/metrics.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "fakes/ledger_seed.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::runtime_kit {
namespace {

engine::Trade closed_leg(const std::string& app, double pnl, const std::string& day) {
  engine::Trade t;
  t.id = engine::new_id();
  t.app_type = app;
  t.account_key = DHAN;
  t.broker = "Dhan";
  t.client_id = "1100001";
  t.mode = "paper";
  t.status = "closed";
  t.direction = "buy";
  t.quantity = 75;
  t.open_quantity = 0;
  t.entry_price = 100;
  t.exit_price = 100 + pnl / 75;
  t.realized_pnl = pnl;
  t.symbol = "NIFTY30JAN24000CE";
  t.exchange = "NSE";
  t.opened_at = day + "T10:00:00.000";
  t.closed_at = day + "T10:30:00.000";
  return t;
}

TEST(ServiceAnalytics, SummaryCountsThisToolsClosedTradesOfTheWindow) {
  Kit kit;
  auto svc = kit.service();
  svc->ledger().save_trade(seed_key(), closed_leg("wendrel", 750, "2026-12-15"));
  svc->ledger().save_trade(seed_key(), closed_leg("wendrel", -250, "2026-12-14"));
  svc->ledger().save_trade(seed_key(), closed_leg("pintrel", 9000, "2026-12-15"));  // the other tool's

  const auto today = svc->analytics_summary("2026-12-15", "2026-12-15");
  EXPECT_EQ(today.metrics.total_trades, 1);
  EXPECT_DOUBLE_EQ(today.metrics.total_pnl, 750);
  const auto both = svc->analytics_summary("2026-12-14", "2026-12-15");
  EXPECT_EQ(both.metrics.total_trades, 2);
  EXPECT_DOUBLE_EQ(both.metrics.total_pnl, 500);
  EXPECT_EQ(svc->analytics_summary("2026-12-14", "2026-12-15", std::string("live")).metrics.total_trades, 0);
  EXPECT_EQ(svc->analytics_symbols(), std::vector<std::string>{"NIFTY30JAN24000CE"});
}

TEST(ServiceAnalytics, EachStartOfTheLoopRunsHousekeepingOnce) {
  Kit kit;
  runtime::ServiceHooks hooks;
  hooks.pass = [](engine::RuntimeEngine&) {};
  hooks.sleep = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  auto svc = kit.service(hooks);
  svc->ledger().save_trade(seed_key(), closed_leg("wendrel", 750, "2026-12-15"));
  svc->start();
  svc->start();  // running: no second housekeeping
  EXPECT_EQ(svc->analytics_runs_started(), 1);
  // Its roll-up lands in the daily table, so the symbol list reads it without a summary.
  ASSERT_TRUE(eventually([&] { return !svc->analytics_symbols().empty(); }));
  svc->stop();
  ASSERT_TRUE(eventually([&] { return !svc->running(); }));
  svc->start();
  EXPECT_EQ(svc->analytics_runs_started(), 2);
  svc.reset();  // joins the housekeeping before the ledger goes
}

}  // namespace
}  // namespace velmora::runtime_kit
