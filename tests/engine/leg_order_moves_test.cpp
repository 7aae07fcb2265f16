// A leg's orders are moved by one function, from the leg's step alone: a move counts only once a read
// shows it, and an order another part of the step asked off is never moved meanwhile.

#include "kill_restart_fixture.h"
#include "late_order_fixture.h"

#include "engine/runtime_engine_impl.h"

#include <algorithm>
#include <mutex>

namespace velmora::testing_engine {
namespace {

class LegOrderMoves : public LateOrderFixture {
 protected:
  // An open live leg bought on Dhan at 100; what follows rests until the test fills it.
  std::string bought_leg() {
    dhan_live->fill_at_once = true;
    const std::string id = open_leg("live").id;
    EXPECT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    dhan_live->fill_at_once = false;
    return id;
  }
  TradeOrder stop_of(const std::string& id) { return orders_of(id, "stop_loss").at(0); }
  void sync(const std::string& id) {
    engine->sync_terminal_orders(*engine->account("Dhan:C1"), *ledger->get_trade(id));
  }
  // One second of the pass's read of the leg's orders, and the step it asked.
  void second(const std::string& id) {
    clock.advance_s(1.0);
    engine->_refresh_trade_orders(*ledger->get_trade(id), true);
    ASSERT_TRUE(eventually([&] { return EngineAccess::steps_idle(*engine); }, 8000));
  }
};

}  // namespace

// The broker answers the stop's move as taken, but its book shows the old price: the stop keeps its
// level here (nothing is told as modified), and it is asked again five seconds on, never sooner and
// never replaced. Once a read shows the new price, the move counts and nothing more is sent.
TEST_F(LegOrderMoves, AParkedMoveNoReadShowsIsAskedAgainAndNotCounted) {
  listen();
  const std::string id = bought_leg();
  engine->update_settings([&](AppSettings& s) { s.order_placing_in_terminal = "SL"; });
  engine->set_sl_target(id, 90.0, std::nullopt);
  const TradeOrder parked = stop_of(id);
  ASSERT_TRUE(parked.is_live_working());
  const auto places = dhan_live->count("place");

  dhan_live->modify_later = true;
  engine->set_sl_target(id, 95.0, std::nullopt);
  auto expect_stop_at = [&](double level, std::size_t modifies) {
    const TradeOrder now = stop_of(id);
    EXPECT_EQ(now.id, parked.id);
    EXPECT_DOUBLE_EQ(json_number(now.raw.value("level", Json()), 0.0), level);
    EXPECT_DOUBLE_EQ(now.trigger_price, level);
    EXPECT_EQ(dhan_live->count("modify"), modifies);
    EXPECT_EQ(dhan_live->count("cancel"), 0u);
    EXPECT_EQ(dhan_live->count("place"), places);
  };
  expect_stop_at(90.0, 1);
  EXPECT_EQ(events_of("terminal_order_modified", id), 0);

  sync(id);  // too soon to touch it again
  expect_stop_at(90.0, 1);
  clock.advance_s(CANCEL_ASK_AGAIN_S);
  sync(id);
  expect_stop_at(90.0, 2);

  dhan_live->carry_out_modifies();
  dhan_live->modify_later = false;
  clock.advance_s(CANCEL_ASK_AGAIN_S);
  sync(id);
  expect_stop_at(95.0, 2);  // the read shows it: not asked a third time
  EXPECT_EQ(events_of("terminal_order_modified", id), 1);
  sync(id);
  expect_stop_at(95.0, 2);
}

// A second exit of the leg lands late beside the trader's confirmed one; the step asks it off and the
// broker has not carried the cancel out. The market gaps through both limits: the leg's own exit is
// worked, the one being cancelled is never moved (moved, it would fill and leave the account short).
TEST_F(LegOrderMoves, AnExitTheStepAsksOffIsNeverMovedByTheWork) {
  listen();
  const std::string id = bought_leg();
  tick(*dhan_feed, "111", 100.0);
  lose_until_verdict([&] { engine->exit(id); });
  const ExitResult kept = engine->exit(id, std::nullopt, "MANUAL_EXIT", std::nullopt, true);
  ASSERT_TRUE(kept.ok) << kept.message;
  ASSERT_TRUE(kept.order && kept.order->broker_order_id);
  dhan_live->cancel_later = true;
  const auto landed = dhan_live->land_held();
  ASSERT_EQ(landed.size(), 1u);
  const std::string late = landed[0];
  const double late_price = at_broker(*dhan_live, late)->request.price;
  check_at(POSITION_CHECK_AFTER_S[0] + 1);  // the check takes the late exit back
  ASSERT_EQ(events_of("late_order_found", id), 1);
  ASSERT_TRUE(eventually([&] { return settled(); }, 8000));
  ASSERT_GE(dhan_live->count("cancel"), 1u);

  tick(*dhan_feed, "111", 80.0);
  for (int s = 0; s < 3; ++s) second(id);
  const auto calls = dhan_live->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "modify " + late), 0);
  EXPECT_DOUBLE_EQ(at_broker(*dhan_live, late)->request.price, late_price);
  EXPECT_DOUBLE_EQ(at_broker(*dhan_live, *kept.order->broker_order_id)->request.price, 76.0);

  dhan_live->carry_out_cancels();
  dhan_live->cancel_later = false;
  clock.advance_s(CANCEL_ASK_AGAIN_S);
  ASSERT_TRUE(eventually(
      [&] {
        engine->tick();
        return settled() && at_broker(*dhan_live, late)->status == "cancelled";
      },
      8000));
  ASSERT_TRUE(dhan_live->trade_if_open(*kept.order->broker_order_id, 76.0));
  ASSERT_TRUE(eventually(
      [&] {
        engine->_refresh_trade_orders(*ledger->get_trade(id), true);
        return ledger->get_trade(id)->status == "closed";
      },
      8000));
  EXPECT_EQ(net_at_broker(*dhan_live), 0);
}

// The run ends during the stop's move, the broker having taken it or not. The move was marked before
// the call: after the restart the stop is read first, no sooner than five seconds on; a move the book
// shows counts as it stands, one it does not is asked again. Either way one modify reaches the broker,
// and nothing is cancelled or placed.
TEST_F(ExitIntentRestart, AParkedMoveCutShortByTheRunsEndIsReadBeforeItIsAskedAgain) {
  struct Row {
    const char* name;
    bool taken;  // the broker took the modify before the run ended
  } rows[] = {{"taken", true}, {"never reached", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_run(row.taken ? "taken" : "lost");
    engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "SL"; });
    const std::string id = bought_leg().first;
    book_->fill_at_once = false;
    engine->set_sl_target(id, 90.0, std::nullopt);
    ASSERT_EQ(orders_of(id, "stop_loss").size(), 1u);
    const std::string stop = orders_of(id, "stop_loss")[0].id;
    killable_->arm({"modify", 1, row.taken});
    engine->set_sl_target(id, 95.0, std::nullopt);
    restart();
    engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "SL"; });
    check_now();  // the restored leg's position is confirmed first
    ASSERT_FALSE(ledger->get_trade(id)->verification_pending());
    auto sync = [&] { engine->sync_terminal_orders(*engine->account("Dhan:C1"), *ledger->get_trade(id)); };
    sync();
    EXPECT_EQ(book_->count("modify"), row.taken ? 1u : 0u) << "touched again within five seconds";
    clock.advance_s(CANCEL_ASK_AGAIN_S);
    sync();
    const auto stops = orders_of(id, "stop_loss");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].id, stop);
    EXPECT_DOUBLE_EQ(json_number(stops[0].raw.value("level", Json()), 0.0), 95.0);
    EXPECT_DOUBLE_EQ(stops[0].trigger_price, 95.0);
    EXPECT_EQ(book_->count("modify"), 1u);
    EXPECT_EQ(book_->count("cancel"), 0u);
    std::size_t resting_stops = 0;
    for (const auto& o : book_->orders()) resting_stops += o.request.order_type == "SL" && o.status == "open";
    EXPECT_EQ(resting_stops, 1u);
  }
}

}  // namespace velmora::testing_engine
