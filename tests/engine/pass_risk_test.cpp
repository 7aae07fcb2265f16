// The one-second pass with the real risk evaluation behind it: parked paper levels filled by the
// pass's own status refresh, one exit when the pass and the lane see the same crossing, a book
// cap fired by the pass, and a parked fill seen by a shift and the pass together.

#include "engine_fixture.h"

#include "engine/risk_lane.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <future>
#include <thread>

namespace velmora::testing_engine {
namespace {

class PassRisk : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Lots of 100: a one-rupee move is 100 rupees of P&L.
    dhan_master = std::make_shared<ContractMaster>(
        "Dhan",
        std::vector<Contract>{option("Dhan", "111", 24000, "CE", 100), option("Dhan", "112", 24000, "PE", 100)});
    make_engine();
    engine->add_listener([this](const std::string& action, const std::string& id) {
      std::lock_guard g(events_mu);
      events.emplace_back(action, id);
    });
  }

  // One lot bought at 100 on the Dhan account.
  Trade open_lot(const std::string& book, const RuntimeControls& rc = {}) {
    tick(*dhan_feed, "111", 100.0);
    auto r = engine->place(intent(option("Dhan", "111", 24000, "CE", 100)), {{"Dhan:C1"}}, book);
    EXPECT_TRUE(r.at(0).ok) << r.at(0).message;
    const Trade leg = *ledger->get_trade(r.at(0).trade->id);
    return rc.has_risk() ? engine->set_controls(leg.id, rc) : leg;
  }

  int events_of(const std::string& action, const std::string& id) {
    std::lock_guard g(events_mu);
    return static_cast<int>(std::count(events.begin(), events.end(), std::make_pair(action, id)));
  }

  std::vector<TradeOrder> working(const std::string& id, const std::string& purpose) {
    std::vector<TradeOrder> out;
    for (auto& o : orders_of(id, purpose))
      if (o.is_live_working()) out.push_back(o);
    return out;
  }

  bool settled(const std::string& id) {
    return eventually([&] { return ledger->get_trade(id)->status == "closed" && !engine->risk_exit_in_flight(id); },
                      10000);
  }

  std::mutex events_mu;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(PassRisk, ParkedPaperLevelIsFilledByThePassAndTheLegClosesWithItsReasonInThatPass) {
  struct Case {
    const char* setting;
    double price;
    const char* reason;
    const char* filled;   // purpose of the parked order that fills
    const char* sibling;  // purpose of the parked order cancelled with it; empty when none rests
  };
  const Case cases[] = {
      {"SL", 89.0, "TERMINAL_SL_HIT", "stop_loss", ""},
      {"Both", 89.0, "TERMINAL_SL_HIT", "stop_loss", "target"},
      {"Both", 131.0, "TERMINAL_TARGET_HIT", "target", "stop_loss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " at " + std::to_string(c.price));
    engine->update_settings([&](AppSettings& s) { s.order_placing_in_terminal = c.setting; });
    const Trade leg = open_lot("paper");
    engine->set_sl_target(leg.id, 90.0, 130.0);
    ASSERT_EQ(working(leg.id, "stop_loss").size(), 1u);
    ASSERT_EQ(working(leg.id, "target").size(), std::string(c.setting) == "Both" ? 1u : 0u);

    tick(*dhan_feed, "111", 100.0);
    clock.advance_s(2.0);
    engine->tick();  // between the levels: everything rests
    ASSERT_EQ(ledger->get_trade(leg.id)->status, "open");

    tick(*dhan_feed, "111", c.price);
    clock.advance_s(2.0);
    engine->tick();
    // Closed by the pass itself: no waiting on a worker.
    const Trade after = *ledger->get_trade(leg.id);
    EXPECT_EQ(after.status, "closed");
    EXPECT_EQ(after.last_exit_reason, c.reason);
    const auto filled = orders_of(leg.id, c.filled);
    ASSERT_EQ(filled.size(), 1u);
    EXPECT_EQ(filled[0].status, "complete");
    EXPECT_EQ(json_text(filled[0].raw.value("reason", Json())), c.reason);
    if (*c.sibling) {
      const auto sibling = orders_of(leg.id, c.sibling);
      ASSERT_EQ(sibling.size(), 1u);
      EXPECT_EQ(sibling[0].status, "cancelled");
    }
    EXPECT_TRUE(orders_of(leg.id, "exit").empty());  // the broker's fill was the exit
    EXPECT_EQ(events_of("terminal_exit", leg.id), 1);

    clock.advance_s(2.0);
    engine->tick();  // a later pass settles nothing again
    EXPECT_EQ(events_of("terminal_exit", leg.id), 1);
    EXPECT_EQ(events_of("risk_exit", leg.id), 0);
  }
}

TEST_F(PassRisk, ReadingARestingParkedStopWritesNothingAndItsFillIsWritten) {
  engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "SL"; });
  const Trade leg = open_lot("paper");
  engine->set_sl_target(leg.id, 90.0, std::nullopt);
  auto rt = engine->account("Dhan:C1");
  // Rows written so far, counted on the connection every write goes through.
  auto written = [&] {
    std::lock_guard lock(ledger->write_lock());
    return ledger->conn().getTotalChanges();
  };
  struct Case {
    double price;
    bool written;
    const char* status;
  };
  for (const Case& c : {Case{100.0, false, "open"}, Case{95.0, false, "open"}, Case{89.0, true, "complete"}}) {
    SCOPED_TRACE(c.price);
    tick(*dhan_feed, "111", c.price);
    const TradeOrder stop = orders_of(leg.id, "stop_loss").at(0);
    const int changes = written();
    const TradeOrder read = engine->refresh_order(*rt, "paper", stop, true);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(written() > changes, c.written);
    EXPECT_EQ(ledger->get_order(stop.id)->status, c.status);
  }
}

TEST_F(PassRisk, StopCrossingSeenByThePassAndTheLaneFiresOneExit) {
  RuntimeControls rc;
  rc.sl = 10;
  const Trade leg = open_lot("live", rc);
  const double entry = *leg.entry_price;
  ASSERT_EQ(ledger->get_trade(leg.id)->sl_price, entry - 10);
  dhan_live->round_trip_ms = 5;  // the exit spends a while at the broker
  const auto places = dhan_live->count("place");
  engine->tick();  // the pass holds the feed and starts the lane
  ASSERT_TRUE(engine->lane().running());

  std::atomic<bool> go{true};
  std::thread passes([&] {
    while (go.load()) engine->tick();
  });
  for (int i = 0; i < 100; ++i) tick(*dhan_feed, "111", entry - 11 - i * 0.05);
  EXPECT_TRUE(settled(leg.id));
  go = false;
  passes.join();
  engine->tick();

  EXPECT_EQ(orders_of(leg.id, "exit").size(), 1u);
  EXPECT_EQ(dhan_live->count("place"), places + 1);
  EXPECT_EQ(events_of("risk_exit", leg.id), 1);
  EXPECT_EQ(ledger->get_trade(leg.id)->last_exit_reason, "SL_HIT");
}

TEST_F(PassRisk, BookCapFiredByThePassTakesEveryOpenLegALatchedOneToo) {
  RuntimeControls rc;
  rc.sl = 10;
  const Trade latched = open_lot("live", rc);
  const Trade plain = open_lot("live");
  const Trade other_book = open_lot("paper");
  const double entry = *latched.entry_price;
  ASSERT_EQ(plain.entry_price, entry);
  std::atomic<bool> refuse{true};
  dhan_live->set_script([&](const OrderRequest& r) {
    return refuse.load() && r.direction == "sell" ? ScriptedAdapter::Answer::refuse : ScriptedAdapter::Answer::accept;
  });
  // The latched leg's own stop exit is refused; it backs off.
  tick(*dhan_feed, "111", entry - 11);
  engine->_evaluate_trade_risk(*ledger->get_trade(latched.id));
  ASSERT_TRUE(eventually([&] { return events_of("risk_exit_refused", latched.id) == 1; }));
  ASSERT_TRUE(eventually([&] { return !engine->risk_exit_in_flight(latched.id); }));
  ASSERT_EQ(ledger->get_trade(latched.id)->status, "open");

  // Two lots 11 under their entry lose 2,200 against a cap of 2,000; the pass fires the book's rule.
  refuse = false;
  engine->update_settings([](AppSettings& s) {
    s.global_settings.mtm_enabled = true;
    s.global_settings.mtm_loss = 2000;
  });
  clock.advance_s(1.0);  // still inside the latched leg's back-off
  tick(*dhan_feed, "111", entry - 11);
  engine->tick();
  EXPECT_TRUE(settled(latched.id));
  EXPECT_TRUE(settled(plain.id));
  for (const auto& id : {latched.id, plain.id}) EXPECT_EQ(ledger->get_trade(id)->last_exit_reason, "GLOBAL_LOSS_HIT");
  EXPECT_EQ(orders_of(latched.id, "exit").size(), 2u);  // the refused one, then the book's
  EXPECT_EQ(orders_of(plain.id, "exit").size(), 1u);
  EXPECT_EQ(engine->last_global_exit(), "GLOBAL_LOSS_HIT");
  // The paper book is the other book's day: its leg stays.
  EXPECT_EQ(ledger->get_trade(other_book.id)->status, "open");
}

TEST_F(PassRisk, ParkedTargetFilledWhileAShiftReadsItIsSettledOnce) {
  engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "Both"; });
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const Trade leg = open_lot("paper");
    engine->set_sl_target(leg.id, 90.0, 130.0);
    ASSERT_EQ(working(leg.id, "target").size(), 1u);
    tick(*dhan_feed, "111", 131.0);
    clock.advance_s(2.0);
    const auto places = dhan_live->count("place");
    std::promise<void> start;
    auto go = start.get_future().share();
    auto shift = std::async(std::launch::async, [&, go]() -> std::string {
      go.wait();
      try {
        engine->roll(leg.id, "up");
      } catch (const EngineError& e) {
        return e.what();
      }
      return "shifted";
    });
    auto pass = std::async(std::launch::async, [&, go] {
      go.wait();
      engine->tick();
    });
    start.set_value();
    pass.get();
    // Refused whichever reads the leg first: once the fill is settled the leg is not open; before
    // that, this chain has no strike to shift to.
    const std::string shifted = shift.get();
    EXPECT_TRUE(shifted == "This position is not open, so there is nothing to shift." ||
                shifted == "The chain has no strike 1 step(s) up from 24000.")
        << shifted;

    const Trade after = *ledger->get_trade(leg.id);
    EXPECT_EQ(after.status, "closed");
    EXPECT_EQ(after.last_exit_reason, "TERMINAL_TARGET_HIT");
    EXPECT_EQ(events_of("terminal_exit", leg.id), 1);
    EXPECT_EQ(orders_of(leg.id, "stop_loss").at(0).status, "cancelled");
    EXPECT_TRUE(orders_of(leg.id, "exit").empty());
    EXPECT_EQ(dhan_live->count("place"), places);  // nothing entered anywhere
  }
}

}  // namespace
}  // namespace velmora::testing_engine
