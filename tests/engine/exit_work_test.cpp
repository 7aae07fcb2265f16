// A live exit that rests past its limit is worked until the leg is out, and Exit All answers for
// every leg sent before it.

#include "engine_fixture.h"

#include "fakes/ledger_seed.h"

#include <algorithm>
#include <future>
#include <mutex>

using namespace velmora::testing_engine;

namespace {

std::vector<ScriptedAdapter::BrokerOrder> resting_sells(const ScriptedAdapter& a) {
  std::vector<ScriptedAdapter::BrokerOrder> out;
  for (auto& o : a.orders())
    if (o.request.direction == "sell" && o.status == "open") out.push_back(o);
  return out;
}

std::size_t sells(const ScriptedAdapter& a) {
  std::size_t n = 0;
  for (auto& o : a.orders()) n += o.request.direction == "sell";
  return n;
}

class ExitWork : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    engine->add_listener([this](const std::string& action, const std::string&) {
      std::lock_guard g(events_mu);
      events.push_back(action);
    });
  }

  std::size_t seen(const std::string& action) {
    std::lock_guard g(events_mu);
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), action));
  }

  // The work the engine handed to its workers has ended.
  void settle() {
    ASSERT_TRUE(eventually([&] { return EngineAccess::steps_idle(*engine); }));
  }

  // One second of market at `price`: the pass's read of the leg's orders, and the stop's check.
  void second_at(const std::string& id, double price, bool stop_check) {
    clock.advance_s(1.0);
    tick(*dhan_feed, "111", price);
    engine->_refresh_trade_orders(*ledger->get_trade(id), true);
    settle();
    if (stop_check) {
      engine->_evaluate_trade_by_id(id);
      ASSERT_TRUE(eventually([&] { return !engine->risk_exit_in_flight(id); }));
      settle();
    }
  }

  std::mutex events_mu;
  std::vector<std::string> events;
};

}  // namespace

// Bought at 100 with a stop at 90; the Exit at 100 sends a sell LIMIT at 95 that rests when the
// option gaps to 80 and stays. The exit is moved (or cancelled and replaced where the broker cannot
// move it) to a fresh buffered limit from 80, every Exit and stop crossing meanwhile is told the
// price it works at, and the leg ends out with one exit at a time.
TEST_F(ExitWork, AnExitRestingPastAGapIsWorkedUntilTheLegIsOut) {
  struct Row {
    const char* name;
    bool can_modify;
    bool read_shows_price;
    double fall_per_second;  // after the gap to 80
    std::size_t exits;       // exit rows at the end
    std::size_t modifies;    // calls to move the order
  } rows[] = {
      {"broker modifies, market stays at 80", true, true, 0.0, 1, 1},
      {"broker cannot modify, market stays at 80", false, true, 0.0, 2, 1},
      {"broker modifies, its read carries no price", true, false, 0.0, 2, 1},
      // Falling every second: four moves in the minute, no more.
      {"broker modifies, market keeps falling", true, true, 2.0, 1, EXIT_WORK_PER_MINUTE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dhan_live->fill_at_once = true;
    dhan_live->can_modify = row.can_modify;
    dhan_live->shows_price = row.read_shows_price;
    const Trade leg = open_leg("live");
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    engine->set_sl_target(leg.id, 90.0, std::nullopt);
    dhan_live->fill_at_once = false;
    const auto modifies_before = dhan_live->count("modify");
    const auto sells_before = sells(*dhan_live);
    tick(*dhan_feed, "111", 100.0);
    const ExitResult first = engine->exit(leg.id);
    ASSERT_TRUE(first.ok) << first.message;
    ASSERT_TRUE(first.order);
    EXPECT_DOUBLE_EQ(first.order->price, 95.0);
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));

    double price = 80.0;
    for (int pass = 1; pass <= 30; ++pass) {
      second_at(leg.id, price, true);
      if (pass % 5 == 0) {
        const ExitResult again = engine->exit(leg.id);
        EXPECT_TRUE(again.in_flight);
        EXPECT_TRUE(again.worked);
        EXPECT_NE(again.message.find("being worked"), std::string::npos) << again.message;
      }
      EXPECT_LE(resting_sells(*dhan_live).size(), 1u) << "two exits at once after pass " << pass;
      price -= row.fall_per_second;
    }
    ASSERT_TRUE(
        eventually([&] { return engine->pending_followups() == 0 && engine->exits_running(leg.id) == 0; }, 8000));
    EXPECT_EQ(dhan_live->count("modify") - modifies_before, row.modifies);
    EXPECT_EQ(ledger->get_trade(leg.id)->status, "open");
    EXPECT_GE(seen("exit_worked"), 1u);  // the stop crossings were told, not silent

    // The exit rests at a fresh limit from the market, so the market trades it.
    const auto resting = resting_sells(*dhan_live);
    ASSERT_EQ(resting.size(), 1u);
    const double worked_at = resting[0].request.price;
    if (row.fall_per_second == 0.0) {
      EXPECT_DOUBLE_EQ(worked_at, 76.0);  // 80 less the 5 % buffer of a new exit
    } else {
      EXPECT_LT(worked_at, 76.0);
    }
    ASSERT_TRUE(dhan_live->trade_if_open(resting[0].id, worked_at));
    ASSERT_TRUE(eventually(
        [&] {
          engine->_refresh_trade_orders(*ledger->get_trade(leg.id), true);
          return ledger->get_trade(leg.id)->status == "closed";
        },
        8000));

    const auto exits = orders_of(leg.id, "exit");
    EXPECT_EQ(exits.size(), row.exits);
    EXPECT_EQ(sells(*dhan_live) - sells_before, row.exits);
    std::size_t complete = 0, cancelled = 0;
    for (const auto& o : exits) {
      complete += o.status == "complete";
      cancelled += o.status == "cancelled";
    }
    EXPECT_EQ(complete, 1u);
    EXPECT_EQ(cancelled, row.exits - 1);
    for (const auto& o : exits)
      if (o.status == "complete") {
        EXPECT_DOUBLE_EQ(o.avg_price, worked_at);
        if (row.exits == 2) {
          EXPECT_TRUE(o.raw.contains("replaces"));
        }
        if (row.exits == 1) {
          EXPECT_DOUBLE_EQ(o.price, worked_at);  // the move was read back at the broker
        }
      }
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  }
}

// Exit All while a flip's exit rests past its limit: the leg is counted as being exited, its exit
// worked, and the leg ends out.
TEST_F(ExitWork, ExitAllWhileAnExitRestsPastItsLimitWorksIt) {
  const Trade leg = open_leg("live");
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  dhan_live->fill_at_once = false;
  tick(*dhan_feed, "111", 100.0);
  ASSERT_TRUE(engine->exit(leg.id, std::nullopt, "FLIP_SIDE").ok);
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  clock.advance_s(1.0);
  tick(*dhan_feed, "111", 80.0);
  const ExitAllResult all = engine->exit_all("live");
  ASSERT_EQ(all.results.size(), 1u);
  EXPECT_TRUE(all.results[0].ok) << all.results[0].message;
  EXPECT_NE(all.results[0].message.find("The exit is being worked at its new price of 76.00"), std::string::npos)
      << all.results[0].message;
  const auto resting = resting_sells(*dhan_live);
  ASSERT_EQ(resting.size(), 1u);
  EXPECT_DOUBLE_EQ(resting[0].request.price, 76.0);
  ASSERT_TRUE(dhan_live->trade_if_open(resting[0].id, 76.0));
  ASSERT_TRUE(eventually(
      [&] {
        engine->_refresh_trade_orders(*ledger->get_trade(leg.id), true);
        return ledger->get_trade(leg.id)->status == "closed";
      },
      8000));
  EXPECT_EQ(orders_of(leg.id, "exit").size(), 1u);
}

// An exit the trader priced themselves is never moved, however far the market goes.
TEST_F(ExitWork, AnExitTheTraderPricedIsNeverMoved) {
  const Trade leg = open_leg("live");
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  dhan_live->fill_at_once = false;
  OrderRequest r;
  r.contract = option("Dhan", "111", 24000, "CE");
  r.direction = "sell";
  r.quantity = leg.open_quantity;
  r.order_type = "LIMIT";
  r.product_type = leg.product_type;
  r.price = 95.0;
  r.client_order_id = make_client_order_id();
  const auto placed = dhan_live->place_order(r);
  ASSERT_TRUE(placed.ok);
  TradeOrder o;
  o.id = new_id();
  o.trade_id = leg.id;
  o.account_key = leg.account_key;
  o.purpose = "exit";
  o.symbol = leg.symbol;
  o.exchange = leg.exchange;
  o.token = leg.token;
  o.direction = "sell";
  o.quantity = leg.open_quantity;
  o.order_type = "LIMIT";
  o.product_type = leg.product_type;
  o.price = 95.0;
  o.status = "open";
  o.broker_order_id = placed.broker_order_id;
  o.raw["reason"] = "MANUAL_EXIT";
  ledger->save_order(seed_key(), o);
  for (int pass = 1; pass <= 10; ++pass) {
    clock.advance_s(1.0);
    tick(*dhan_feed, "111", 80.0);
    engine->_refresh_trade_orders(*ledger->get_trade(leg.id), true);
  }
  const ExitResult again = engine->exit(leg.id);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.message, EXIT_IN_FLIGHT);
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  ASSERT_TRUE(eventually([&] { return EngineAccess::steps_idle(*engine); }));
  EXPECT_EQ(dhan_live->count("modify"), 0u);
  EXPECT_EQ(dhan_live->count("cancel"), 0u);
  const auto exits = orders_of(leg.id, "exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_DOUBLE_EQ(exits[0].price, 95.0);
  EXPECT_EQ(resting_sells(*dhan_live).at(0).request.price, 95.0);
  dhan_live->trade_if_open(*placed.broker_order_id, 95.0);
  ASSERT_TRUE(eventually(
      [&] {
        engine->_refresh_trade_orders(*ledger->get_trade(leg.id), true);
        return ledger->get_trade(leg.id)->status == "closed";
      },
      8000));
}

// A basket of four legs on two accounts, the entries sent and answered, their fills not yet read
// when Exit All is pressed at several moments after: every leg ends exited, or is named in the
// answer with what it waits for; none is left open in silence.
TEST_F(ExitWork, ExitAllAnswersForEveryLegSentBeforeIt) {
  struct Row {
    const char* name;
    int fill_after_ms;  // the broker fills the entries this long after Exit All is pressed; -1: never
    double wait_s;      // Exit All's bound
  } rows[] = {
      {"fills read at once", 0, 2.0},
      {"fills 100 ms after the press", 100, 2.0},
      {"fills 600 ms after the press", 600, 2.0},
      {"fills after the wait", 900, 0.3},
      {"never fills", -1, 0.3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineAccess::d(*engine).exit_all_wait_s = row.wait_s;
    dhan_live->fill_at_once = zerodha_live->fill_at_once = false;
    tick(*dhan_feed, "111", 100.0);
    tick(*dhan_feed, "112", 100.0);
    tick(*zerodha_feed, "9001", 100.0);
    std::vector<std::string> ids;
    for (const auto& [c, keys] :
         std::vector<std::pair<Contract, std::vector<std::string>>>{{option("Dhan", "111", 24000, "CE"), {"Dhan:C1"}},
                                                                    {option("Dhan", "112", 24000, "PE"), {"Dhan:C1"}},
                                                                    {option("Zerodha", "9001", 24000, "PE"),
                                                                     {"Zerodha:Z9"}}}) {
      // The Dhan put is sold, so the square-off has both groups.
      for (const auto& r : engine->place(intent(c, c.token == "112" ? "sell" : "buy"), keys, "live")) {
        ASSERT_TRUE(r.trade) << r.message;
        ids.push_back(r.trade->id);
      }
    }
    // A second leg on the second account: four legs, two accounts.
    for (const auto& r : engine->place(intent(option("Zerodha", "9001", 24000, "PE"), "buy"), {{"Zerodha:Z9"}}, "live")) {
      ASSERT_TRUE(r.trade) << r.message;
      ids.push_back(r.trade->id);
    }
    ASSERT_EQ(ids.size(), 4u);
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    for (const auto& id : ids) ASSERT_EQ(ledger->get_trade(id)->status, "opening");
    // Exits fill at once from here; the entries fill at the broker as the row says.
    dhan_live->fill_at_once = zerodha_live->fill_at_once = true;
    auto fills = std::async(std::launch::async, [&] {
      if (row.fill_after_ms < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(row.fill_after_ms));
      for (auto* a : {dhan_live.get(), zerodha_live.get()})
        for (const auto& o : a->orders())
          if (o.status == "open") a->fill(o.id, 100.0);
    });
    const ExitAllResult all = engine->exit_all("live");
    fills.get();
    EXPECT_EQ(all.requested, static_cast<int>(all.results.size()));
    for (const auto& id : ids) {
      const auto it = std::find_if(all.results.begin(), all.results.end(),
                                   [&](const ExitAllResult::Leg& l) { return l.trade_id == id; });
      ASSERT_NE(it, all.results.end()) << "Exit All said nothing of a leg sent before it";
      const Trade t = *ledger->get_trade(id);
      if (it->ok) {
        EXPECT_EQ(t.status, "closed") << it->message;
        EXPECT_EQ(orders_of(id, "exit").size(), 1u);
      } else {
        EXPECT_NE(it->message.find("has not filled"), std::string::npos) << it->message;
        EXPECT_TRUE(orders_of(id, "exit").empty());
      }
    }
    const bool in_time = row.fill_after_ms >= 0 && row.fill_after_ms < row.wait_s * 1000 - 150;
    if (in_time) {
      for (const auto& l : all.results) EXPECT_TRUE(l.ok) << l.message;
    }
    // Whatever is left is the trader's: filled legs exit on their own Exit, the rest are cancelled.
    for (const auto& id : ids) {
      if (row.fill_after_ms >= 0) {
        ASSERT_TRUE(eventually([&] {
          engine->_refresh_trade_orders(*ledger->get_trade(id), true);
          return ledger->get_trade(id)->status != "opening";
        }));
      }
      const Trade t = *ledger->get_trade(id);
      if (t.status == "open") {
        ASSERT_TRUE(engine->exit(id).ok);
      } else if (t.status == "opening") {
        ASSERT_TRUE(engine->cancel(id).ok);
      }
    }
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  }
}
