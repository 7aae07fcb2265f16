// The rule of a leg over a restart and over every order of it: what a leg is being exited for is
// stored on the leg with the first order or cancel it causes, and a restart carries it out (a leg a
// fill reopened while the program was down is exited, its intent standing); a parked stop or target
// left working on a leg with no position is cancelled, asked again until a read settles it; Exit
// All judges every leg of its scope on its own.

#include "kill_restart_fixture.h"

#include <condition_variable>
#include <future>

namespace velmora::testing_engine {

// Exit All over part-filled entries whose cancels the broker carries out late, the program killed at
// chosen moments inside it; while it is down the broker carries out the cancels, or a rest fills and
// reopens its leg. After the restart every leg is out (one whose exit is recorded as not placed by the
// trader's confirmed Exit) and the broker holds nothing.
TEST_F(ExitIntentRestart, ExitAllKilledAtAnyMomentEndsWithEveryLegOut) {
  struct Row {
    const char* name;
    Killable::Point kill;
    bool kill_after_press;  // killed once Exit All has answered (the cancels still not carried out)
    bool rest_fills_while_down;
    bool cancels_carried_out_while_down;
  } rows[] = {
      {"before the first cancel reaches the broker", {"cancel", 1, false}, false, false, false},
      {"as the second leg's rest cancel is taken", {"cancel", 2, true}, false, false, false},
      {"before the second exit reaches the broker", {"place", 2, false}, false, false, false},
      {"as the broker takes the third exit", {"place", 3, true}, false, false, false},
      {"after the press, a rest fills while down", {}, true, true, false},
      {"after the press, the cancels are carried out while down", {}, true, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_run(std::to_string(&row - rows));
    const auto legs = part_filled_entries(3);
    book_->fill_at_once = true;  // exits fill at once
    book_->cancel_later = true;  // cancels are taken and carried out only when the test says
    killable_->arm(row.kill);
    tick(*dhan_feed, "111", 100.0);
    engine->exit_all("live");
    if (row.kill_after_press) killable_->kill_now();
    ASSERT_TRUE(killable_->dead());
    // While down.
    if (row.rest_fills_while_down) book_->fill(legs[0].second, 99.0);
    if (row.cancels_carried_out_while_down) book_->carry_out_cancels();
    book_->cancel_later = false;
    restart();
    // The broker's positions follow its fills (nothing set by hand).
    // An exit whose answer the kill lost (or that never reached the broker) is looked for there once
    // the wait for a request still on its way has passed.
    clock.advance_s(UNKNOWN_ABSENT_AFTER_S + 1);
    engine->reconcile_unconfirmed_orders();
    answer_not_placed(legs);
    ASSERT_TRUE(passes_until([&] { return all_out(legs); })) << describe_legs(legs);
    for (const auto& [id, entry] : legs) EXPECT_FALSE(ledger->get_trade(id)->raw.contains(EXIT_INTENT_KEY));
  }
}

// The trader's Exit of a part-filled leg: the exit fills, the rest's cancel is taken and not carried
// out, and the program is killed. The rest fills while it is down and reopens the leg: the restart
// reads that fill and exits it, the intent standing.
TEST_F(ExitIntentRestart, ARestThatFillsWhileDownAfterATradersExitIsExited) {
  const auto legs = part_filled_entries(1);
  const auto& [id, entry] = legs[0];
  book_->fill_at_once = true;
  book_->cancel_later = true;
  tick(*dhan_feed, "111", 100.0);
  ASSERT_TRUE(engine->exit(id).ok);
  // The step cancels the rest; the broker takes the cancel and does not carry it out.
  ASSERT_TRUE(passes_until([&] { return book_->count("cancel") >= 1; }, 3));
  EXPECT_EQ(ledger->get_trade(id)->status, "closing");
  const auto intent = EngineAccess::d(*engine).intent_of(*ledger->get_trade(id));
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->reason, "MANUAL_EXIT");
  EXPECT_TRUE(intent->exit_sent);
  EXPECT_EQ(intent->held, 75);
  killable_->kill_now();
  book_->cancel_later = false;
  book_->fill(entry, 99.0);  // the rest fills while the program is down
  ASSERT_EQ(net_at_broker(*book_), 75);
  restart();
  ASSERT_TRUE(passes_until([&] { return all_out(legs); })) << describe_legs(legs);
  EXPECT_EQ(ledger->get_trade(id)->last_exit_reason, "MANUAL_EXIT");
}

// The trader's Exit of a part-filled leg rests; the rest's cancel is taken and carried out late. The
// exit fills, then the rest fills under its cancel and reopens the leg with nothing working. After a
// restart the exit fills between the position check's order reads and its positions read, so the leg
// reads as differing from the broker when the rest fills. At no pass is the leg left holding a
// position with no exit working, no intent and no difference raised; it ends out.
TEST_F(ExitIntentRestart, ALegReopenedUnderItsRestsLateCancelIsExited) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "in the restart's first second" : "without a restart");
    fresh_run(restarted ? "reopened-restart" : "reopened");
    const auto legs = part_filled_entries(1);
    const auto& [id, entry] = legs[0];
    book_->cancel_later = true;
    tick(*dhan_feed, "111", 100.0);
    ASSERT_TRUE(engine->exit(id).ok);
    ASSERT_TRUE(passes_until([&] { return book_->count("cancel") >= 1; }, 3));
    const auto exits = orders_of(id, "exit");
    ASSERT_EQ(exits.size(), 1u);
    const std::string exit_id = *exits[0].broker_order_id;
    ASSERT_EQ(at_broker(*book_, exit_id)->status, "open");
    const auto exit_fills = [&] { book_->trade_if_open(exit_id, 100.0); };
    if (restarted) {
      killable_->kill_now();
      restart();
      ASSERT_TRUE(eventually([&] { return settled(); }, 8000));
      book_->set_on_positions(exit_fills);
      check_now();
      book_->set_on_positions(nullptr);
      ASSERT_EQ(ledger->get_trade(id)->last_status_error, POSITION_DIFFERS) << describe_legs(legs);
    } else {
      exit_fills();
      engine->_refresh_trade_orders(*ledger->get_trade(id), true);
      ASSERT_EQ(ledger->get_trade(id)->open_quantity, 0) << describe_legs(legs);
    }
    book_->fill(entry, 99.0);  // under its cancel
    ASSERT_EQ(net_at_broker(*book_), 75);
    engine->_refresh_trade_orders(*ledger->get_trade(id), true);  // the pass's next read of the leg
    ASSERT_EQ(ledger->get_trade(id)->open_quantity, 75) << describe_legs(legs);
    book_->fill_at_once = true;
    // Open with nothing to close it and nothing said.
    const auto left_open = [&] {
      const auto t = ledger->get_trade(id);
      bool exit_works = false;
      for (const auto& o : ledger->orders_for(id)) exit_works |= is_exit_order(o) && o.is_live_working();
      return t->status == "open" && t->open_quantity > 0 && !exit_works && !t->raw.contains(EXIT_INTENT_KEY) &&
             !t->verification_pending();
    };
    // The position check that finds the broker agreeing comes every 15 s.
    bool ever_left_open = false;
    EXPECT_TRUE(passes_until(
        [&] {
          ever_left_open |= left_open();
          return all_out(legs);
        },
        45))
        << describe_legs(legs);
    EXPECT_FALSE(ever_left_open) << describe_legs(legs);
    EXPECT_EQ(ledger->get_trade(id)->last_exit_reason, "MANUAL_EXIT");
  }
}

// When one of a parked pair fills, the other's cancel is asked again until a read settles it, no
// sooner than five seconds after the last: a leg with no position keeps nothing working, and reads
// closing, not closed, while the other may still work.
TEST_F(ExitIntentRestart, TheOtherOfAParkedPairIsCancelledUntilAReadSettlesIt) {
  struct Row {
    const char* name;
    bool call_fails;  // else: taken, never carried out
  } rows[] = {{"the sibling's cancel fails on its way", true}, {"it is taken and never carried out", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    book_->fill_at_once = true;
    const std::string id = [&] {
      tick(*dhan_feed, "111", 100.0);
      auto r = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
      EXPECT_TRUE(r.at(0).ok) << r.at(0).message;
      return r.at(0).trade->id;
    }();
    book_->fill_at_once = false;
    engine->update_settings([&](AppSettings& s) { s.order_placing_in_terminal = "Both"; });
    engine->set_sl_target(id, 90.0, 120.0);
    const auto stop = orders_of(id, "stop_loss").at(0);
    const auto target = orders_of(id, "target").at(0);
    ASSERT_EQ(at_broker(*book_, *stop.broker_order_id)->status, "open");
    (row.call_fails ? book_->cancel_fails : book_->cancel_later) = true;
    const auto cancels = book_->count("cancel");
    book_->fill(*target.broker_order_id, 120.0);
    engine->_refresh_trade_orders(*ledger->get_trade(id), false);
    ASSERT_TRUE(eventually([&] { return book_->count("cancel") == cancels + 1; }));
    ASSERT_TRUE(eventually([&] { return settled(); }, 8000));
    EXPECT_EQ(at_broker(*book_, *stop.broker_order_id)->status, "open");
    EXPECT_EQ(ledger->get_trade(id)->status, "closing") << "closed while its stop may still work";
    book_->cancel_fails = false;
    book_->cancel_later = false;
    // Within five seconds of the last ask nothing touches it.
    for (int s = 1; s < static_cast<int>(CANCEL_ASK_AGAIN_S); ++s) {
      clock.advance_s(1.0);
      tick(*dhan_feed, "111", 100.0);
      engine->tick();
      ASSERT_TRUE(eventually([&] { return settled(); }, 8000));
    }
    EXPECT_EQ(book_->count("cancel"), cancels + 1) << "asked again within five seconds";
    EXPECT_EQ(ledger->get_trade(id)->status, "closing");
    ASSERT_TRUE(passes_until([&] { return at_broker(*book_, *stop.broker_order_id)->status == "cancelled"; }, 4));
    EXPECT_EQ(book_->count("cancel"), cancels + 2);
    ASSERT_TRUE(passes_until([&] { return !ledger->get_order(stop.id)->is_live_working(); }, 3));
    EXPECT_EQ(ledger->get_order(stop.id)->status, "cancelled");
    EXPECT_EQ(ledger->get_trade(id)->status, "closed");
    EXPECT_FALSE(json_truthy(ledger->get_order(stop.id)->raw.value("cancelledAtBroker", Json())))
        << "the engine's own cancel taken for one made in the broker's terminal";
    EXPECT_EQ(ledger->get_trade(id)->last_exit_reason, "TERMINAL_TARGET_HIT");
    EXPECT_EQ(net_at_broker(*book_) % 75, 0);
    engine->update_settings([&](AppSettings& s) { s.order_placing_in_terminal = "None"; });
  }
}

// A parked stop whose cancel was not carried out when the program stopped, on a leg its target
// closed: the restart asks the cancel again.
TEST_F(ExitIntentRestart, AParkedOrderLeftWorkingOnAClosedLegIsCancelledAfterARestart) {
  book_->fill_at_once = true;
  tick(*dhan_feed, "111", 100.0);
  auto r = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(r.at(0).ok) << r.at(0).message;
  const std::string id = r.at(0).trade->id;
  book_->fill_at_once = false;
  engine->update_settings([&](AppSettings& s) { s.order_placing_in_terminal = "Both"; });
  engine->set_sl_target(id, 90.0, 120.0);
  const auto stop = orders_of(id, "stop_loss").at(0);
  const auto target = orders_of(id, "target").at(0);
  book_->cancel_later = true;
  book_->fill(*target.broker_order_id, 120.0);
  engine->_refresh_trade_orders(*ledger->get_trade(id), false);
  ASSERT_TRUE(eventually([&] { return book_->count("cancel") >= 1 && settled(); }, 8000));
  ASSERT_EQ(ledger->get_trade(id)->status, "closing");
  killable_->kill_now();
  book_->cancel_later = false;
  restart();
  ASSERT_TRUE(passes_until([&] { return at_broker(*book_, *stop.broker_order_id)->status == "cancelled"; }, 10));
  ASSERT_TRUE(passes_until([&] { return !ledger->get_order(stop.id)->is_live_working(); }, 3));
  EXPECT_EQ(ledger->get_trade(id)->status, "closed");
  EXPECT_EQ(net_at_broker(*book_), 0);
}

// Exit All judges each leg of its scope on its own: a leg its last read found unfilled, whose fill
// another path reads before Exit All ends, is exited, not left neither exited nor named.
TEST_F(ExitIntentRestart, ExitAllExitsALegWhoseFillAnotherPathReadsDuringItsLastReads) {
  auto& d = EngineAccess::d(*engine);
  d.exit_all_wait_s = 0.0;
  book_->fill_at_once = false;
  tick(*dhan_feed, "111", 100.0);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto r = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
    ASSERT_TRUE(r.at(0).ok) << r.at(0).message;
    ids.push_back(r.at(0).trade->id);
  }
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  // Exit All reads the legs in the ledger's order (never opened: the earlier written first).
  const std::string early = ids[0], late = ids[1];
  const std::string early_entry = *orders_of(early, "entry").at(0).broker_order_id;
  const std::string late_entry = *orders_of(late, "entry").at(0).broker_order_id;
  std::atomic<int> late_reads{0};
  killable_->set_on_status([&](const std::string& broker_id) {
    if (broker_id != late_entry || ++late_reads != 2) return;
    // Exit All's last reads: `early` was read unfilled a moment ago; its fill is read now by another path.
    book_->fill(early_entry, 100.0);
    std::async(std::launch::async, [&] { engine->_refresh_trade_orders(*ledger->get_trade(early), true); }).get();
  });
  const ExitAllResult all = engine->exit_all("live");
  killable_->set_on_status(nullptr);
  ASSERT_GE(late_reads.load(), 2) << "the reads did not come in the order this test arranges";
  ASSERT_TRUE(ledger->get_trade(early)->is_open() || ledger->get_trade(early)->status == "closed");
  const auto it = std::find_if(all.results.begin(), all.results.end(),
                               [&](const ExitAllResult::Leg& l) { return l.trade_id == early; });
  ASSERT_NE(it, all.results.end()) << "a leg of the scope neither exited nor named";
  EXPECT_TRUE(it->ok) << it->message;
  std::int64_t exiting = 0;
  for (const auto& o : orders_of(early))
    if ((o.purpose == "exit") && o.is_live_working()) exiting += o.quantity;
  EXPECT_EQ(exiting, 75) << "one exit for the whole leg works";
  // The leg still unfilled is named.
  const auto named = std::find_if(all.results.begin(), all.results.end(),
                                  [&](const ExitAllResult::Leg& l) { return l.trade_id == late; });
  ASSERT_NE(named, all.results.end());
  EXPECT_NE(named->message.find("has not filled"), std::string::npos) << named->message;
  // Tidy: the rest of the book settles.
  book_->fill_at_once = true;
  book_->fill(late_entry, 100.0);
  for (const auto& o : book_->orders())
    if (o.status == "open" && o.request.direction == "sell") book_->fill(o.id, 100.0);
  engine->_refresh_trade_orders(*ledger->get_trade(early), true);
  engine->_refresh_trade_orders(*ledger->get_trade(late), true);
  ASSERT_TRUE(engine->exit(late).ok);
}

// The square-off time exits the legs open at the press first: an entry still on its way holds none
// of their exits.
TEST_F(ExitIntentRestart, TheSquareOffTimeExitsOpenLegsBeforeWaitingForEntriesOnTheirWay) {
  book_->fill_at_once = true;
  tick(*dhan_feed, "111", 100.0);
  auto r = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(r.at(0).ok) << r.at(0).message;
  const std::string open_id = r.at(0).trade->id;
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  auto& d = EngineAccess::d(*engine);
  d.exit_all_wait_s = 3.0;
  // An entry held up inside its send until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, go = false;
  killable_->set_on_place([&](const OrderRequest& q) {
    if (q.direction != "buy") return;
    std::unique_lock g(mu);
    reached = true;
    cv.notify_all();
    cv.wait(g, [&] { return go; });
  });
  auto entry = std::async(std::launch::async, [&] {
    return engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
  });
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return reached; }));
  }
  engine->update_settings([](AppSettings& s) { s.global_settings.auto_exit_time = "11:00"; });
  auto square_off = std::async(std::launch::async, [&] { engine->_evaluate_auto_exit_time(); });
  // The open leg's exit goes out while the entry is still on its way.
  const bool exited_first = eventually([&] { return ledger->get_trade(open_id)->status == "closed"; }, 2000);
  {
    std::lock_guard g(mu);
    go = true;
  }
  cv.notify_all();
  const auto placed = entry.get();
  square_off.get();
  killable_->set_on_place(nullptr);
  EXPECT_TRUE(exited_first) << "the square-off time held the open leg's exit for an entry on its way";
  ASSERT_TRUE(placed.at(0).trade);
  // The entry that landed while it waited is exited too.
  EXPECT_TRUE(eventually([&] { return ledger->get_trade(placed[0].trade->id)->status == "closed"; }, 5000));
  engine->update_settings([](AppSettings& s) { s.global_settings.auto_exit_time.clear(); });
}

}  // namespace velmora::testing_engine

namespace velmora::testing_engine {

// The trader's Exit of a leg with a parked stop and target: its intent is committed before the first
// cancel, and the program is killed before that cancel reaches the broker, before the exit does, or
// as the broker takes the exit. The restart sends what is missing (an exit recorded as not placed
// waits for the trader's word), and the broker holds exactly one exit of the leg.
TEST_F(ExitIntentRestart, AnExitKilledBetweenItsIntentAndItsSendGoesOutOnceAfterTheRestart) {
  struct Row {
    const char* name;
    Killable::Point kill;
  } rows[] = {
      {"before the parked stop's cancel reaches the broker", {"cancel", 1, false}},
      {"before the exit reaches the broker", {"place", 1, false}},
      {"as the broker takes the exit, its answer lost", {"place", 1, true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_run("parked-" + std::to_string(&row - rows));
    const auto leg = bought_leg();
    const std::string id = leg.first, entry = leg.second;
    book_->fill_at_once = false;  // the stop and target rest
    engine->update_settings([&](AppSettings& s) { s.order_placing_in_terminal = "Both"; });
    engine->set_sl_target(id, 90.0, 120.0);
    ASSERT_EQ(at_broker(*book_, *orders_of(id, "stop_loss").at(0).broker_order_id)->status, "open");
    book_->fill_at_once = true;  // the exit fills
    const std::size_t sells_before = book_->count("place");
    killable_->arm(row.kill);
    try {
      engine->exit(id);
    } catch (const std::exception&) {
      // The killed run's own answer counts for nothing.
    }
    ASSERT_TRUE(killable_->dead());
    restart();
    clock.advance_s(UNKNOWN_ABSENT_AFTER_S + 1);
    engine->reconcile_unconfirmed_orders();
    const std::vector<std::pair<std::string, std::string>> legs = {{id, entry}};
    answer_not_placed(legs);
    ASSERT_TRUE(passes_until([&] { return all_out(legs); })) << describe_legs(legs);
    EXPECT_EQ(book_->count("place"), sells_before + 1) << "the broker took more than one exit of the leg";
    for (const auto& o : orders_of(id, "exit")) EXPECT_EQ(json_text(o.raw.value("reason", Json())), "MANUAL_EXIT");
  }
}

// What the engine counts toward its next try of a refused exit is on the leg: a risk exit refused
// before a restart waits out its wait after it, and the square-off time that could not take a leg
// out before a restart tries it again after its wait.
TEST_F(ExitIntentRestart, ARefusedExitsNextTryKeepsItsTimeOverARestart) {
  struct Row {
    const char* name;
    double wait_s;
    std::function<void(const std::string&)> fire;
  };
  const std::vector<Row> rows = {
      {"a crossed stop", RISK_EXIT_RETRY_WAITS_S[0], [this](const std::string& id) { cross_stop(id); }},
      {"the square-off time", AUTO_EXIT_RETRY_WAITS_S[0],
       [this](const std::string&) {
         engine->update_settings([](AppSettings& s) { s.global_settings.auto_exit_time = "11:00"; });
         tick(*dhan_feed, "111", 85.0);
         engine->_evaluate_auto_exit_time();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_run("refused-" + std::to_string(&row - rows.data()));
    const auto leg = bought_leg();
    const std::string id = leg.first, entry = leg.second;
    book_->set_script([](const OrderRequest& o) { return o.direction == "sell" ? Answer::refuse : Answer::accept; });
    row.fire(id);
    ASSERT_EQ(orders_of(id, "exit").size(), 1u);
    ASSERT_EQ(orders_of(id, "exit").at(0).status, "rejected");
    killable_->kill_now();
    book_->set_script(nullptr);  // the broker takes exits from here on
    restart();
    engine->_verify_restored_positions("Dhan:C1");  // the broker holds what the ledger does
    ASSERT_FALSE(ledger->get_trade(id)->verification_pending());
    // Before its wait is out, the crossing and the passes send nothing.
    tick(*dhan_feed, "111", 85.0);
    engine->_evaluate_trade_risk(*ledger->get_trade(id));
    engine->tick();
    ASSERT_TRUE(eventually([&] { return settled() && !engine->risk_exit_in_flight(id); }, 8000));
    EXPECT_EQ(orders_of(id, "exit").size(), 1u) << "tried again before its wait";
    clock.advance_s(row.wait_s);
    const std::vector<std::pair<std::string, std::string>> legs = {{id, entry}};
    ASSERT_TRUE(passes_until([&] {
      tick(*dhan_feed, "111", 85.0);
      engine->_evaluate_trade_risk(*ledger->get_trade(id));
      return eventually([&] { return !engine->risk_exit_in_flight(id); }) && all_out(legs);
    }, 5)) << describe_legs(legs);
    EXPECT_EQ(orders_of(id, "exit").size(), 2u);
  }
}

}  // namespace velmora::testing_engine
