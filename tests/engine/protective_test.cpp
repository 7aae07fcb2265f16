// Stops and targets parked at the broker: place, modify in place, the one-attempt rule and its
// forgiveness, cancels that do not confirm, fills settled on whichever path sees them.

#include "engine_fixture.h"
#include "engine/risk_lane.h"
#include "engine/runtime_engine_impl.h"
#include "fakes/ledger_seed.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace velmora::testing_engine {
namespace {

class Protective : public EngineFixture {
 protected:
  // An open live leg bought on Dhan; the parked orders that follow rest until the test fills them.
  Trade parked_leg(const std::string& mode) {
    dhan_live->fill_at_once = true;
    Trade leg = open_leg("live");
    dhan_live->fill_at_once = false;
    engine->update_settings([&](AppSettings& s) { s.order_placing_in_terminal = mode; });
    return leg;
  }
  std::vector<TradeOrder> working(const std::string& id, const std::string& purpose) {
    std::vector<TradeOrder> out;
    for (auto& o : orders_of(id, purpose))
      if (o.is_live_working()) out.push_back(o);
    return out;
  }
  void sync(const std::string& id) {
    engine->sync_terminal_orders(*engine->account("Dhan:C1"), *ledger->get_trade(id));
  }
  // Stop orders the broker still holds open.
  int resting_stops() {
    int n = 0;
    for (const auto& o : dhan_live->orders()) n += o.request.order_type == "SL" && o.status == "open";
    return n;
  }
  // The syncs the leg's evaluations handed to its step have ended.
  void synced(const std::string& id) {
    auto& d = EngineAccess::d(*engine);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard g(d.intent_mu);
      return !d.reconcile_posted.count(id);
    }));
  }
  void evaluate(const std::string& id) {
    engine->_evaluate_trade_risk(*ledger->get_trade(id));
    synced(id);
  }
  // The trader's Exit is refused while a parked order of the leg may still rest, and sends nothing.
  void expect_exit_held(const std::string& id) {
    try {
      engine->exit(id);
      ADD_FAILURE() << "an exit went out while the stop may still rest";
    } catch (const EngineError& e) {
      EXPECT_STREQ(e.what(), PROTECTIVE_NOT_CONFIRMED);
    }
    EXPECT_TRUE(orders_of(id, "exit").empty());
  }
  // Units bought less units sold at the broker, over every filled order.
  std::int64_t broker_net() {
    std::int64_t n = 0;
    for (const auto& o : dhan_live->orders()) n += o.request.direction == "buy" ? o.filled : -o.filled;
    return n;
  }
};

TEST_F(Protective, StopIsParkedThenMovedInPlaceAndAnUnchangedSyncCallsNoBroker) {
  Trade leg = parked_leg("SL");
  engine->set_sl_target(leg.id, 90.0, 130.0);
  auto stops = working(leg.id, "stop_loss");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order_type, "SL");
  EXPECT_EQ(stops[0].direction, "sell");
  EXPECT_DOUBLE_EQ(stops[0].trigger_price, 90.0);
  EXPECT_LT(stops[0].price, 90.0);
  EXPECT_EQ(stops[0].quantity, leg.open_quantity);
  EXPECT_TRUE(orders_of(leg.id, "target").empty());  // the setting owns only the stop
  EXPECT_EQ(dhan_live->count("place"), 2u);          // entry and stop

  const auto before = dhan_live->calls().size();
  sync(leg.id);
  sync(leg.id);
  EXPECT_EQ(dhan_live->calls().size(), before);  // nothing moved: no broker call at all

  engine->set_sl_target(leg.id, 95.0, 130.0);
  stops = working(leg.id, "stop_loss");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].id, orders_of(leg.id, "stop_loss").at(0).id);
  EXPECT_DOUBLE_EQ(stops[0].trigger_price, 95.0);
  EXPECT_EQ(dhan_live->count("modify"), 1u);
  EXPECT_EQ(dhan_live->count("cancel"), 0u);
  EXPECT_EQ(dhan_live->count("place"), 2u);
  const auto at_broker = dhan_live->orders();
  EXPECT_TRUE(std::any_of(at_broker.begin(), at_broker.end(), [](const auto& o) {
    return o.request.order_type == "SL" && o.request.trigger_price == 95.0 && o.status == "open";
  }));
}

TEST_F(Protective, OneLevelChangedLeavesTheOtherLevelAndItsUnitAlone) {
  Trade leg = parked_leg("None");
  RuntimeControls c = leg.controls();
  c.sl = 24'800;
  c.sl_unit = "underlying";
  c.target = 30;
  c.target_unit = "points";
  leg = engine->set_controls(leg.id, c);
  const auto stop_before = leg.sl_price;
  ASSERT_TRUE(stop_before);

  leg = engine->set_level(leg.id, "target", 130.0);
  EXPECT_EQ(leg.controls().sl_unit, "underlying");  // an index level never becomes a premium
  EXPECT_DOUBLE_EQ(leg.controls().sl, 24'800);
  EXPECT_EQ(leg.sl_price, stop_before);
  EXPECT_EQ(leg.controls().target_unit, "absolute");
  EXPECT_EQ(leg.target_price, std::optional<double>(130.0));

  leg = engine->set_level(leg.id, "target", 0.0);  // 0 clears
  EXPECT_EQ(leg.target_price, std::nullopt);
  EXPECT_EQ(leg.controls().sl_unit, "underlying");
  EXPECT_THROW(engine->set_level("nope", "sl", 1.0), EngineError);
  EXPECT_THROW(engine->set_level(leg.id, "stop", 1.0), EngineError);
}

TEST_F(Protective, ASingleStopChangeReachesTheParkedOrder) {
  Trade leg = parked_leg("SL");
  engine->set_sl_target(leg.id, 90.0, 130.0);
  leg = engine->set_level(leg.id, "sl", 95.0);
  EXPECT_EQ(leg.target_price, std::optional<double>(130.0));
  const auto stops = working(leg.id, "stop_loss");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_DOUBLE_EQ(stops[0].trigger_price, 95.0);
}

TEST_F(Protective, ModifyNotTakenFallsBackToOneCancelAndOnePlace) {
  struct Case {
    const char* name;
    bool can_modify;
    bool modify_fails;
  };
  for (const Case& c : {Case{"adapter cannot modify", false, false}, Case{"modify refused", true, true}}) {
    SCOPED_TRACE(c.name);
    Trade leg = parked_leg("SL");
    engine->set_sl_target(leg.id, 90.0, std::nullopt);
    dhan_live->can_modify = c.can_modify;
    dhan_live->modify_fails = c.modify_fails;
    const auto places = dhan_live->count("place"), cancels = dhan_live->count("cancel");
    engine->set_sl_target(leg.id, 94.0, std::nullopt);
    const auto stops = working(leg.id, "stop_loss");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_DOUBLE_EQ(stops[0].trigger_price, 94.0);
    EXPECT_EQ(dhan_live->count("place"), places + 1);
    EXPECT_EQ(dhan_live->count("cancel"), cancels + 1);
    const auto all = orders_of(leg.id, "stop_loss");
    ASSERT_EQ(all.size(), 2u);
    const auto& old = all[0].id == stops[0].id ? all[1] : all[0];
    EXPECT_EQ(old.status, "cancelled");
    EXPECT_EQ(old.raw.contains("modifyError"), c.modify_fails);
    dhan_live->can_modify = true;
    dhan_live->modify_fails = false;
    engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "None"; });
  }
}

// The broker's rate limit is a passing answer for parked orders too: a stop's placement, its move
// or its cancel answered "Too many requests" took nothing, so it goes again after a short wait. It
// is never counted as the broker's refusal of the stop, and a move never turns into a cancel and a
// second stop.
TEST_F(Protective, AParkedOrderCallAnsweredWithTheRateLimitGoesAgain) {
  enum class Call { place, move, cancel };
  for (const Call call : {Call::place, Call::move, Call::cancel}) {
    SCOPED_TRACE(call == Call::place ? "placement" : call == Call::move ? "move" : "cancel");
    Trade leg = parked_leg("SL");
    std::atomic<int> place_throttles{call == Call::place ? 2 : 0};
    dhan_live->set_script([&](const OrderRequest& r) {
      if (r.order_type == "SL" && place_throttles > 0) {
        --place_throttles;
        return ScriptedAdapter::Answer::throttled;
      }
      return ScriptedAdapter::Answer::accept;
    });
    engine->set_sl_target(leg.id, 90.0, std::nullopt);
    EXPECT_EQ(place_throttles.load(), 0);
    auto stops = working(leg.id, "stop_loss");
    ASSERT_EQ(stops.size(), 1u) << "the stop is not parked";
    const std::string parked = stops[0].id;
    const auto places = dhan_live->count("place"), cancels = dhan_live->count("cancel");
    if (call == Call::move) {
      dhan_live->throttle_modifies = 2;
      engine->set_sl_target(leg.id, 94.0, std::nullopt);
      EXPECT_EQ(dhan_live->throttle_modifies.load(), 0);
      stops = working(leg.id, "stop_loss");
      ASSERT_EQ(stops.size(), 1u);
      EXPECT_EQ(stops[0].id, parked);
      EXPECT_DOUBLE_EQ(stops[0].trigger_price, 94.0);
      EXPECT_FALSE(stops[0].raw.contains("modifyError"));
      EXPECT_EQ(dhan_live->count("place"), places);
      EXPECT_EQ(dhan_live->count("cancel"), cancels);
    } else if (call == Call::cancel) {
      dhan_live->throttle_cancels = 2;
      engine->set_sl_target(leg.id, 0.0, std::nullopt);
      EXPECT_EQ(dhan_live->throttle_cancels.load(), 0);
      EXPECT_TRUE(working(leg.id, "stop_loss").empty()) << "the stop may still rest";
      EXPECT_EQ(ledger->get_order(parked)->status, "cancelled");
    }
    for (const auto& o : orders_of(leg.id, "stop_loss")) EXPECT_NE(o.status, "rejected") << o.message;
    EXPECT_EQ(resting_stops(), call == Call::cancel ? 0 : 1);
    dhan_live->set_script({});
    engine->set_terminal_mode("None");  // the next case starts with nothing parked
    ASSERT_EQ(resting_stops(), 0);
  }
}

// A trailing stop parked at the broker is moved on the leg's worker: the evaluation that trailed it
// never waits for the broker's answer, a move asked while one is out stacks no second call, and the
// latest level is the one that rests.
TEST_F(Protective, ATrailedStopIsMovedOffTheEvaluationAndTheLatestLevelWins) {
  Trade leg = parked_leg("SL");
  RuntimeControls rc;
  rc.sl = 10;
  rc.tsl = 5;  // the stop climbs 5 for every 5 points of profit
  engine->set_controls(leg.id, rc);
  ASSERT_EQ(working(leg.id, "stop_loss").size(), 1u);
  const auto places = dhan_live->count("place");
  dhan_live->round_trip_ms = 2500;  // a broker slow to answer
  for (const double price : {105.0, 110.0, 115.0}) {
    tick(*dhan_feed, "111", price);
    auto evaluation = std::async(std::launch::async, [&] { engine->_evaluate_trade_risk(*ledger->get_trade(leg.id)); });
    EXPECT_NE(evaluation.wait_for(std::chrono::milliseconds(2000)), std::future_status::timeout)
        << "the evaluation at " << price << " waited on the broker";
    evaluation.get();
  }
  EXPECT_EQ(ledger->get_trade(leg.id)->sl_price, std::optional<double>(105.0));
  ASSERT_TRUE(eventually(
      [&] {
        const auto stops = working(leg.id, "stop_loss");
        return stops.size() == 1 && stops[0].trigger_price == 105.0;
      },
      15000));
  dhan_live->round_trip_ms = 0;
  synced(leg.id);
  EXPECT_LE(dhan_live->count("modify"), 2u) << "a move stacked while one was out";
  EXPECT_EQ(dhan_live->count("cancel"), 0u);
  EXPECT_EQ(dhan_live->count("place"), places);
  EXPECT_EQ(resting_stops(), 1);
}

// The ledger's write lock held by another writer (a slow disk, workers committing their moves)
// until `release`.
class HeldLedger {
 public:
  explicit HeldLedger(Ledger& ledger) {
    thread_ = std::thread([&ledger, this] {
      std::lock_guard g(ledger.write_lock());
      held_.set_value();
      release_.get_future().wait();
    });
    held_.get_future().wait();
  }
  ~HeldLedger() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> held_, release_;
  std::thread thread_;
};

// A leg with a trailing stop (10 below, 5 up for every 5 of profit) whose first pass is done, the
// lane left off so the pass is the first to see a rise.
class PassLevels : public Protective {
 protected:
  Trade trailing_leg(const std::string& mode) {
    engine->fast_lane_enabled.store(false);
    Trade leg = parked_leg(mode);
    RuntimeControls rc;
    rc.sl = 10;
    rc.tsl = 5;
    engine->set_controls(leg.id, rc);
    engine->tick();  // the day's first pass does its own housekeeping
    EXPECT_EQ(ledger->get_trade(leg.id)->sl_price, std::optional<double>(95.0));  // filled at 105
    return leg;
  }
  // A pass at `price` while another writer holds the ledger; false when it waited on the ledger.
  bool pass_beside(HeldLedger& held, double price) {
    tick(*dhan_feed, "111", price);
    pass_ = std::async(std::launch::async, [&] { engine->tick(); });
    if (pass_.wait_for(std::chrono::seconds(5)) != std::future_status::timeout) return true;
    held.release();
    pass_.get();
    return false;
  }
  void start_lane() {
    engine->fast_lane_enabled.store(true);
    engine->_start_fast_lane();
  }
  std::future<void> pass_;
};

// The pass hands the levels it moves to the P&L writer: a ledger held by other commits never holds
// the pass, no evaluation writes from the leg without those levels, and a tick that came meanwhile
// is evaluated again once they are written, from them; the event and the move follow the commit.
TEST_F(PassLevels, APassThatTrailsAParkedStopNeverWaitsOnTheLedgerAndATickMeanwhileIsEvaluatedAfter) {
  const Trade leg = trailing_leg("SL");
  ASSERT_EQ(working(leg.id, "stop_loss").size(), 1u);
  std::atomic<int> trailed{0};
  engine->add_listener([&](const std::string& action, const std::string& id) {
    if (action == "risk_stop_trailed" && id == leg.id) ++trailed;
  });
  {
    HeldLedger held(*ledger);
    ASSERT_TRUE(pass_beside(held, 110.0)) << "the pass waited on the ledger";
    EXPECT_EQ(ledger->get_trade(leg.id)->sl_price, std::optional<double>(95.0));
    start_lane();
    const auto evaluated = engine->lane().evaluated();
    tick(*dhan_feed, "111", 120.0);
    EXPECT_TRUE(eventually([&] { return engine->lane().evaluated() > evaluated; }));
    EXPECT_EQ(trailed.load(), 0);
  }
  // The pass's 100 is written, then the lane's 110 from it at 120, and the stop rests at 110.
  ASSERT_TRUE(eventually([&] {
    const auto stops = working(leg.id, "stop_loss");
    return stops.size() == 1 && stops[0].trigger_price == 110.0;
  }));
  synced(leg.id);
  EXPECT_EQ(ledger->get_trade(leg.id)->sl_price, std::optional<double>(110.0));
  EXPECT_EQ(trailed.load(), 2);
  EXPECT_EQ(dhan_live->count("cancel"), 0u);
  EXPECT_EQ(resting_stops(), 1);
}

// While the levels the pass moved wait for their commit, a crossing of the stop as written still
// fires at once.
TEST_F(PassLevels, AStopCrossedWhileThePassLevelsWaitFiresAtOnce) {
  const Trade leg = trailing_leg("None");  // watched here, not parked
  {
    HeldLedger held(*ledger);
    ASSERT_TRUE(pass_beside(held, 110.0)) << "the pass waited on the ledger";
    start_lane();
    tick(*dhan_feed, "111", 94.0);  // below the stop written (95) and the one waiting (100)
    EXPECT_TRUE(eventually([&] { return engine->risk_exit_in_flight(leg.id); }));
  }
  ASSERT_TRUE(eventually([&] { return !engine->risk_exit_in_flight(leg.id); }));
  const auto exits = orders_of(leg.id, "exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(json_text(exits[0].raw.value("reason", Json())), "SL_HIT");
}

TEST_F(Protective, RefusedStopIsNotAskedAgainUntilTheUserRestatesIt) {
  struct Case {
    const char* name;
    bool refused_later;  // accepted, then reported rejected on a status read
  };
  for (const Case& c : {Case{"refused at once", false}, Case{"refused on a later read", true}}) {
    SCOPED_TRACE(c.name);
    Trade leg = parked_leg("SL");
    int refusals = 0;
    dhan_live->set_script([&](const OrderRequest& r) {
      if (r.order_type == "SL" && !c.refused_later && refusals++ == 0) return ScriptedAdapter::Answer::refuse;
      return ScriptedAdapter::Answer::accept;
    });
    engine->set_sl_target(leg.id, 90.0, std::nullopt);
    if (c.refused_later) {
      const auto stop = orders_of(leg.id, "stop_loss").at(0);
      dhan_live->set_status(*stop.broker_order_id, "rejected");
      engine->refresh_trade(*ledger->get_trade(leg.id));
    }
    ASSERT_EQ(orders_of(leg.id, "stop_loss").at(0).status, "rejected");
    const auto places = dhan_live->count("place");
    sync(leg.id);
    sync(leg.id);
    EXPECT_EQ(dhan_live->count("place"), places);
    EXPECT_FALSE(engine->_terminal_guard(*ledger->get_trade(leg.id), "sl"));  // watched here again

    engine->set_sl_target(leg.id, 90.0, std::nullopt);  // the same level, restated
    EXPECT_EQ(dhan_live->count("place"), places + 1);
    EXPECT_EQ(working(leg.id, "stop_loss").size(), 1u);
    dhan_live->set_script(nullptr);
    engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "None"; });
    sync(leg.id);
  }
}

TEST_F(Protective, StopCancelledInTheBrokerTerminalReturnsOnlyWhenTheStopMoves) {
  Trade leg = parked_leg("Both");
  engine->set_sl_target(leg.id, 90.0, 130.0);
  const auto stop = working(leg.id, "stop_loss").at(0);
  dhan_live->set_status(*stop.broker_order_id, "cancelled");
  engine->refresh_trade(*ledger->get_trade(leg.id));
  EXPECT_TRUE(json_truthy(ledger->get_order(stop.id)->raw.value("cancelledAtBroker", Json())));

  const auto places = dhan_live->count("place");
  engine->set_sl_target(leg.id, 90.0, 135.0);  // only the target moves
  EXPECT_TRUE(working(leg.id, "stop_loss").empty());
  EXPECT_EQ(working(leg.id, "target").size(), 1u);
  EXPECT_EQ(dhan_live->count("place"), places);  // the target moved in place

  engine->set_sl_target(leg.id, 92.0, 135.0);
  ASSERT_EQ(working(leg.id, "stop_loss").size(), 1u);
  EXPECT_DOUBLE_EQ(working(leg.id, "stop_loss")[0].trigger_price, 92.0);
}

// A move the rate limit holds past its short resends took nothing: the stop rests where it was, is
// neither refused nor cancelled and placed again, and the leg's next sync moves it.
TEST_F(Protective, AMoveTheRateLimitHoldsPastItsResendsIsMadeAtTheNextSync) {
  Trade leg = parked_leg("SL");
  engine->set_sl_target(leg.id, 90.0, std::nullopt);
  const std::string parked = working(leg.id, "stop_loss").at(0).id;
  const auto places = dhan_live->count("place"), cancels = dhan_live->count("cancel");
  dhan_live->throttle_modifies = static_cast<int>(THROTTLE_WAITS_S.size()) + 1;  // the move and every resend
  std::vector<ParkedRefusal> refused;
  engine->set_sl_target(leg.id, 94.0, std::nullopt, &refused);
  EXPECT_EQ(dhan_live->throttle_modifies.load(), 0);
  EXPECT_TRUE(refused.empty());
  auto stops = working(leg.id, "stop_loss");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].id, parked);
  EXPECT_DOUBLE_EQ(stops[0].trigger_price, 90.0);
  EXPECT_FALSE(stops[0].raw.contains("modifyError"));
  sync(leg.id);
  stops = working(leg.id, "stop_loss");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].id, parked);
  EXPECT_DOUBLE_EQ(stops[0].trigger_price, 94.0);
  EXPECT_EQ(dhan_live->count("place"), places);
  EXPECT_EQ(dhan_live->count("cancel"), cancels);
}

// A stop an older run asked to cancel carries that run's own mark and no time: the engine's cancel,
// once a read finds it carried out, is no cancel made in the broker's terminal, and the stop is
// parked again.
TEST_F(Protective, AnOlderRunsCancelMarkIsReadAsTheEnginesOwnCancel) {
  Trade leg = parked_leg("SL");
  engine->set_sl_target(leg.id, 90.0, std::nullopt);
  TradeOrder stop = working(leg.id, "stop_loss").at(0);
  stop.raw["cancelRequested"] = true;
  ledger->save_order(seed_key(), stop);
  dhan_live->cancel_order(*stop.broker_order_id);
  engine->refresh_trade(*ledger->get_trade(leg.id));
  const auto read = ledger->get_order(stop.id);
  EXPECT_EQ(read->status, "cancelled");
  EXPECT_FALSE(json_truthy(read->raw.value("cancelledAtBroker", Json())));
  sync(leg.id);
  ASSERT_EQ(working(leg.id, "stop_loss").size(), 1u) << "taken for a cancel the trader made at the broker";
  EXPECT_EQ(resting_stops(), 1);
}

TEST_F(Protective, UnconfirmedCancelLeavesTheStopWorkingAndWaitsFiveSeconds) {
  struct Case {
    const char* name;
    bool taken_later;  // the call is answered as taken, but the stop keeps resting for a while
  };
  for (const Case& c : {Case{"cancel call fails", false}, Case{"cancel taken, carried out later", true}}) {
    SCOPED_TRACE(c.name);
    Trade leg = parked_leg("SL");
    engine->set_sl_target(leg.id, 90.0, std::nullopt);
    dhan_live->can_modify = false;
    (c.taken_later ? dhan_live->cancel_later : dhan_live->cancel_fails) = true;
    const auto cancels = dhan_live->count("cancel");
    engine->set_sl_target(leg.id, 95.0, std::nullopt);
    auto stops = working(leg.id, "stop_loss");
    ASSERT_EQ(stops.size(), 1u);  // never two parked orders for one level
    EXPECT_DOUBLE_EQ(stops[0].trigger_price, 90.0);
    EXPECT_EQ(stops[0].message.rfind("cancel not confirmed: ", 0), 0u);
    EXPECT_TRUE(stops[0].raw.contains(CANCEL_ASKED_AT_KEY));
    EXPECT_EQ(dhan_live->count("cancel"), cancels + 1);
    EXPECT_EQ(resting_stops(), 1);

    // Within 5 s of the last ask nothing touches it, the trader's Exit included; from then on the
    // Exit asks again at once.
    clock.advance_s(2);
    sync(leg.id);
    EXPECT_EQ(dhan_live->count("cancel"), cancels + 1);
    expect_exit_held(leg.id);
    EXPECT_EQ(dhan_live->count("cancel"), cancels + 1) << "the Exit asked again within five seconds";
    clock.advance_s(CANCEL_ASK_AGAIN_S - 2);
    expect_exit_held(leg.id);
    EXPECT_EQ(dhan_live->count("cancel"), cancels + 2);

    clock.advance_s(6);  // five seconds after the exit's own unconfirmed cancel
    dhan_live->cancel_fails = false;
    dhan_live->carry_out_cancels();
    dhan_live->cancel_later = false;
    sync(leg.id);
    stops = working(leg.id, "stop_loss");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_DOUBLE_EQ(stops[0].trigger_price, 95.0);
    const auto all = orders_of(leg.id, "stop_loss");
    ASSERT_EQ(all.size(), 2u);
    // The engine asked for that cancel: it is no cancel made in the broker's terminal.
    for (const auto& o : all) EXPECT_FALSE(json_truthy(o.raw.value("cancelledAtBroker", Json())));
    EXPECT_EQ(resting_stops(), 1);

    dhan_live->can_modify = true;
    engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "None"; });
    sync(leg.id);
    EXPECT_EQ(resting_stops(), 0);
  }
}

// Until a read says the parked stop is off, no exit goes beside it; a stop that filled meanwhile
// is the exit, and nothing else is sent.
TEST_F(Protective, AnExitWaitsForAReadThatSaysTheParkedStopIsOff) {
  struct Case {
    const char* name;
    bool fills_first;
  };
  for (const Case& c : {Case{"cancel carried out later", false}, Case{"stop fills before the cancel", true}}) {
    SCOPED_TRACE(c.name);
    Trade leg = parked_leg("SL");
    engine->set_sl_target(leg.id, 90.0, std::nullopt);
    const TradeOrder stop = working(leg.id, "stop_loss").at(0);
    dhan_live->cancel_later = true;
    dhan_live->fill_at_once = true;  // an exit that goes out fills at once
    expect_exit_held(leg.id);
    EXPECT_TRUE(ledger->get_order(stop.id)->is_live_working());

    if (c.fills_first) dhan_live->fill(*stop.broker_order_id, 90.0);
    dhan_live->carry_out_cancels();
    dhan_live->cancel_later = false;
    const ExitResult r = engine->exit(leg.id);  // tried again
    EXPECT_EQ(r.already_terminal, c.fills_first);
    EXPECT_EQ(orders_of(leg.id, "exit").size(), c.fills_first ? 0u : 1u);
    const Trade after = *ledger->get_trade(leg.id);
    EXPECT_EQ(after.status, "closed");
    if (c.fills_first) {
      EXPECT_EQ(after.last_exit_reason, "TERMINAL_SL_HIT");
    }
    EXPECT_EQ(ledger->get_order(stop.id)->status, c.fills_first ? "complete" : "cancelled");
    EXPECT_EQ(broker_net(), 0);  // one sell for the one buy
    engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "None"; });
  }
}

// A parked stop whose placement answer was lost does not take the level over: the engine keeps
// watching it, and its exit goes once the stop is found and cancelled, or known never to have arrived.
TEST_F(Protective, AStopOfUnknownOutcomeLeavesTheLocalStopArmed) {
  struct Case {
    const char* name;
    ScriptedAdapter::Answer answer;
    double wait_s;  // before the exit can go
  };
  for (const Case& c : {Case{"answer lost, order at the broker", ScriptedAdapter::Answer::reached_no_reply, 0},
                        Case{"order never arrived", ScriptedAdapter::Answer::lost, UNKNOWN_ABSENT_AFTER_S + 1}}) {
    SCOPED_TRACE(c.name);
    Trade leg = parked_leg("SL");
    dhan_live->set_script(
        [&](const OrderRequest& r) { return r.order_type == "SL" ? c.answer : ScriptedAdapter::Answer::accept; });
    const double entry = *leg.entry_price;
    engine->set_sl_target(leg.id, entry - 10, std::nullopt);
    const TradeOrder stop = orders_of(leg.id, "stop_loss").at(0);
    ASSERT_TRUE(stop.is_live_working());
    ASSERT_FALSE(stop.broker_order_id);
    EXPECT_FALSE(engine->_terminal_guard(*ledger->get_trade(leg.id), "sl"));

    dhan_live->fill_at_once = true;
    tick(*dhan_feed, "111", entry - 11);
    auto evaluate = [&] {
      engine->_evaluate_trade_risk(*ledger->get_trade(leg.id));
      EXPECT_TRUE(eventually([&] { return !engine->risk_exit_in_flight(leg.id); }));
    };
    evaluate();
    if (c.wait_s > 0) {
      EXPECT_TRUE(orders_of(leg.id, "exit").empty());  // the stop may still be on its way
      clock.advance_s(c.wait_s);
      tick(*dhan_feed, "111", entry - 11);
      evaluate();
    }
    ASSERT_EQ(orders_of(leg.id, "exit").size(), 1u);
    EXPECT_EQ(ledger->get_trade(leg.id)->status, "closed");
    EXPECT_EQ(ledger->get_trade(leg.id)->last_exit_reason, "SL_HIT");
    EXPECT_FALSE(ledger->get_order(stop.id)->is_live_working());
    EXPECT_EQ(resting_stops(), 0);
    EXPECT_EQ(broker_net(), 0);
    dhan_live->set_script(nullptr);
    engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "None"; });
  }
}

// While added quantity of the leg waits on the broker, an evaluation does not wait with it; the
// next evaluation after it brings the parked stop in step with the new quantity.
TEST_F(Protective, AnEvaluationDoesNotWaitOnALegBusyAtTheBroker) {
  Trade leg = parked_leg("SL");
  engine->set_sl_target(leg.id, 90.0, std::nullopt);
  ASSERT_EQ(working(leg.id, "stop_loss").size(), 1u);
  std::mutex mu;
  std::condition_variable cv;
  bool in_broker = false, released = false;
  dhan_live->set_script([&](const OrderRequest& r) {
    if (r.direction == "buy") {  // the added quantity
      std::unique_lock g(mu);
      in_broker = true;
      cv.notify_all();
      cv.wait(g, [&] { return released; });
    }
    return ScriptedAdapter::Answer::accept;
  });
  auto release = [&] {
    std::lock_guard g(mu);
    released = true;
    cv.notify_all();
  };
  tick(*dhan_feed, "111", 100.0);
  auto add = std::async(std::launch::async, [&] { return engine->add_quantity(leg.id, 1); });
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return in_broker; }));
  }
  auto evaluation = std::async(std::launch::async, [&] { engine->_evaluate_trade_risk(*ledger->get_trade(leg.id)); });
  const bool waited = evaluation.wait_for(std::chrono::seconds(2)) != std::future_status::ready;
  release();
  EXPECT_FALSE(waited) << "the evaluation waited on the leg's broker call";
  evaluation.get();
  ASSERT_TRUE(add.get().added);
  synced(leg.id);

  const TradeOrder added = orders_of(leg.id, "entry").back();
  dhan_live->fill(*added.broker_order_id, 100.0);
  engine->refresh_order(*engine->account("Dhan:C1"), "live", added, true);
  ledger->recompute_trade_state(seed_key(), leg.id);
  ASSERT_EQ(ledger->get_trade(leg.id)->open_quantity, 150);
  evaluate(leg.id);
  const auto stops = working(leg.id, "stop_loss");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].quantity, 150);
  EXPECT_EQ(resting_stops(), 1);
}

// A parked stop no level wants any more is asked off until a read confirms it, five seconds apart
// however often the leg is evaluated meanwhile.
TEST_F(Protective, SettingTurnedOffKeepsCancellingFiveSecondsApartUntilTheBrokerConfirms) {
  Trade leg = parked_leg("SL");
  RuntimeControls rc;
  rc.sl = 10;
  engine->set_controls(leg.id, rc);
  ASSERT_EQ(working(leg.id, "stop_loss").size(), 1u);
  dhan_live->cancel_fails = true;
  const auto before = dhan_live->count("cancel");
  engine->set_terminal_mode("None");
  ASSERT_EQ(working(leg.id, "stop_loss").size(), 1u);  // may still rest: left live
  const auto cancels = dhan_live->count("cancel");
  EXPECT_EQ(cancels, before + 1);
  for (int i = 0; i < 8; ++i) {
    clock.advance_s(0.5);
    evaluate(leg.id);
  }
  EXPECT_EQ(dhan_live->count("cancel"), cancels) << "asked again within five seconds of the last ask";
  EXPECT_EQ(working(leg.id, "stop_loss").size(), 1u);
  clock.advance_s(1.5);
  evaluate(leg.id);
  EXPECT_EQ(dhan_live->count("cancel"), cancels + 1);
  dhan_live->cancel_fails = false;
  clock.advance_s(5.5);
  evaluate(leg.id);
  EXPECT_TRUE(working(leg.id, "stop_loss").empty());
  const auto settled = dhan_live->calls().size();
  evaluate(leg.id);
  EXPECT_EQ(dhan_live->calls().size(), settled);  // nothing parked, nothing more to ask the broker
}

TEST_F(Protective, ParkedFillSeenBeforeACancelIsSettled) {
  Trade leg = parked_leg("Both");
  engine->set_sl_target(leg.id, 90.0, 130.0);
  std::vector<std::string> events;
  engine->add_listener([&](const std::string& a, const std::string&) { events.push_back(a); });
  const auto target = working(leg.id, "target").at(0);
  const auto stop = working(leg.id, "stop_loss").at(0);
  dhan_live->fill(*target.broker_order_id, 130.0);

  const ExitResult r = engine->exit(leg.id);  // reads the target before cancelling it
  EXPECT_TRUE(r.already_terminal);
  EXPECT_TRUE(orders_of(leg.id, "exit").empty());
  const Trade after = *ledger->get_trade(leg.id);
  EXPECT_EQ(after.status, "closed");
  EXPECT_EQ(after.last_exit_reason, "TERMINAL_TARGET_HIT");
  EXPECT_EQ(json_text(ledger->get_order(target.id)->raw.value("reason", Json())), "TERMINAL_TARGET_HIT");
  EXPECT_EQ(ledger->get_order(stop.id)->status, "cancelled");
  EXPECT_EQ(std::count(events.begin(), events.end(), "terminal_exit"), 1);

  engine->_settle_terminal_fill(after, *ledger->get_order(target.id));  // seen again by another path
  EXPECT_EQ(std::count(events.begin(), events.end(), "terminal_exit"), 1);
}

TEST_F(Protective, PaperBookRestsBothOrdersInThePaperAdapter) {
  Trade leg = open_leg("paper");
  engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "Both"; });
  engine->set_sl_target(leg.id, 90.0, 110.0);
  const auto stop = working(leg.id, "stop_loss");
  const auto target = working(leg.id, "target");
  ASSERT_EQ(stop.size(), 1u);
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(stop[0].broker_order_id->rfind(PAPER_ID_PREFIX, 0), 0u);
  engine->set_sl_target(leg.id, 92.0, 110.0);
  ASSERT_EQ(working(leg.id, "stop_loss").size(), 1u);
  EXPECT_EQ(working(leg.id, "stop_loss")[0].id, stop[0].id);  // moved in place
  EXPECT_DOUBLE_EQ(working(leg.id, "stop_loss")[0].trigger_price, 92.0);

  tick(*dhan_feed, "111", 110.0);
  const ExitResult r = engine->exit(leg.id);  // the target's read fills it first
  EXPECT_TRUE(r.already_terminal);
  EXPECT_EQ(ledger->get_trade(leg.id)->last_exit_reason, "TERMINAL_TARGET_HIT");
  EXPECT_EQ(ledger->get_order(stop[0].id)->status, "cancelled");
  EXPECT_TRUE(orders_of(leg.id, "exit").empty());
}

TEST_F(Protective, ParkedStopFillIsNamedByWhatMovedIt) {
  Trade base = open_leg("live");
  struct Case {
    const char* name;
    double tsl;
    double t2c;
    bool at_cost;
    std::optional<double> tsl_stop_at;
    double level;
    const char* reason;
  };
  const double entry = *base.entry_price;
  for (const Case& c : {Case{"initial stop", 0, 0, false, std::nullopt, entry - 10, "TERMINAL_SL_HIT"},
                        Case{"trailed stop", 5, 0, false, entry - 5, entry - 5, "TSL_HIT"},
                        Case{"trailed past the initial stop", 5, 0, false, std::nullopt, entry - 2, "TSL_HIT"},
                        Case{"stop at cost", 0, 5, true, std::nullopt, entry, "T2C_HIT"}}) {
    SCOPED_TRACE(c.name);
    Trade leg = base;
    RuntimeControls rc;
    rc.sl = 10;
    rc.tsl = c.tsl;
    rc.t2c = c.t2c;
    leg.runtime_controls = rc.to_dict();
    leg.sl_at_cost = c.at_cost;
    if (c.tsl_stop_at) leg.raw["tslStopAt"] = *c.tsl_stop_at;
    TradeOrder stop;
    stop.purpose = "stop_loss";
    stop.raw["level"] = c.level;
    EXPECT_EQ(engine->_parked_stop_reason(leg, stop), c.reason);
  }
}

TEST_F(Protective, ATerminalChangeReturnsTheLegsItLeftOutOfStep) {
  const Trade a = parked_leg("None");
  dhan_live->fill_at_once = true;
  const Trade b = open_leg("live");
  dhan_live->fill_at_once = false;
  for (const auto& leg : {a, b}) engine->set_sl_target(leg.id, *leg.entry_price - 10, std::nullopt);
  // The broker refuses the first stop it is asked to park and takes the second.
  std::atomic<int> stops{0};
  dhan_live->set_script([&](const OrderRequest& r) {
    return r.order_type == "SL" && stops++ == 0 ? ScriptedAdapter::Answer::refuse : ScriptedAdapter::Answer::accept;
  });
  const auto refused = engine->set_terminal_mode("SL");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].kind, "sl");
  EXPECT_EQ(refused[0].message, "Broker refused the order: RMS margin");
  const std::string parked = refused[0].trade_id == a.id ? b.id : a.id;
  EXPECT_EQ(orders_of(refused[0].trade_id, "stop_loss").at(0).status, "rejected");
  ASSERT_EQ(working(parked, "stop_loss").size(), 1u);

  // Handing the stops back: the broker takes the cancel but has not carried it out.
  dhan_live->cancel_later = true;
  const auto left = engine->set_terminal_mode("None");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].trade_id, parked);
  EXPECT_EQ(left[0].kind, "sl");
  EXPECT_NE(left[0].message.find("cancel not confirmed"), std::string::npos) << left[0].message;

  // Carried out: the next change has nothing to report.
  dhan_live->carry_out_cancels();
  clock.advance_s(CANCEL_ASK_AGAIN_S + 1);
  EXPECT_TRUE(engine->set_terminal_mode("None").empty());
  EXPECT_TRUE(working(parked, "stop_loss").empty());
  dhan_live->set_script(nullptr);
}

// A level change whose parked order the broker refuses, or whose old order's cancel does not
// confirm, hands the refusal back to the caller instead of reading as done.
TEST_F(Protective, LevelChangesReturnTheParkedOrdersTheBrokerRefused) {
  enum class Op { set_level, set_controls, set_sl_target };
  for (const Op op : {Op::set_level, Op::set_controls, Op::set_sl_target}) {
    SCOPED_TRACE(static_cast<int>(op));
    const Trade leg = parked_leg("SL");
    dhan_live->set_script([](const OrderRequest& r) {
      return r.order_type == "SL" ? ScriptedAdapter::Answer::refuse : ScriptedAdapter::Answer::accept;
    });
    const double stop = *leg.entry_price - 10;
    std::vector<ParkedRefusal> refused;
    if (op == Op::set_level) {
      engine->set_level(leg.id, "sl", stop, &refused);
    } else if (op == Op::set_controls) {
      RuntimeControls c = leg.controls();
      c.sl = 10;
      c.sl_unit = "points";
      engine->set_controls(leg.id, c, &refused);
    } else {
      engine->set_sl_target(leg.id, stop, std::nullopt, &refused);
    }
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].trade_id, leg.id);
    EXPECT_EQ(refused[0].kind, "sl");
    EXPECT_EQ(refused[0].message, "Broker refused the order: RMS margin");
    // Taken: nothing to report.
    dhan_live->set_script(nullptr);
    refused.clear();
    engine->set_level(leg.id, "sl", stop - 1, &refused);
    EXPECT_TRUE(refused.empty()) << refused.at(0).message;
    ASSERT_EQ(working(leg.id, "stop_loss").size(), 1u);
    engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "None"; });
    sync(leg.id);
  }
}

TEST_F(Protective, LevelOperationsAndTheSetting) {
  EXPECT_THROW(engine->set_sl_target("nope", 90.0, std::nullopt), EngineError);
  EXPECT_THROW(engine->set_terminal_mode("stop"), EngineError);
  engine->set_terminal_mode(" both ");
  EXPECT_EQ(engine->settings().order_placing_in_terminal, "Both");
  EXPECT_EQ(engine->terminal_mode(), "both");
  EXPECT_TRUE(engine->terminal_owns("sl"));
  engine->set_terminal_mode("None");

  Trade leg = open_leg("live");
  const double entry = *leg.entry_price;
  tick(*dhan_feed, "111", entry - 1);
  try {
    engine->t2c_now(leg.id);
    ADD_FAILURE() << "no profit, yet the stop moved";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "Position should be in profit to trail SL to cost.");
  }
  tick(*dhan_feed, "111", entry + 5);
  engine->set_sl_target(leg.id, entry + 2, std::nullopt);
  EXPECT_DOUBLE_EQ(*engine->t2c_now(leg.id).sl_price, entry + 2);  // only tighter
  engine->set_sl_target(leg.id, entry - 10, std::nullopt);
  const Trade at_cost = engine->t2c_now(leg.id);
  EXPECT_DOUBLE_EQ(*at_cost.sl_price, entry);
  EXPECT_TRUE(at_cost.sl_at_cost);
  EXPECT_FALSE(at_cost.controls().t2c_now_at.empty());

  RuntimeControls rc;
  rc.sl = 10;
  rc.target = 20;
  const Trade reset = engine->set_controls(leg.id, rc);
  EXPECT_DOUBLE_EQ(*reset.sl_price, entry - 10);
  EXPECT_DOUBLE_EQ(*reset.target_price, entry + 20);
  EXPECT_FALSE(reset.sl_at_cost);
}

}  // namespace
}  // namespace velmora::testing_engine
