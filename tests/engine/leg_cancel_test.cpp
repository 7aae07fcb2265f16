// A cancel of a leg's orders is stored on them before any broker call and asked by the leg's step: a
// run that ends inside the press that wanted it finishes it after the restart, no sooner than five
// seconds after the last ask. Whether an exit works is read one way by every path.

#include "kill_restart_fixture.h"

#include "fakes/ledger_seed.h"

namespace velmora::testing_engine {

// The trader's Cancel of a part-filled entry's rest and a manual exit record's cancel of a resting
// exit, the run killed inside the press: before its first read reaches the broker, or as the broker
// takes the cancel (carrying it out only later). After the restart the step asks the cancel (again no
// sooner than five seconds after the last ask) until the order is off, and sends nothing else.
TEST_F(ExitIntentRestart, ACancelWantedByAPressKilledInsideItIsAskedByTheStepAfterTheRestart) {
  enum class Press { trader_cancel, manual_exit };
  struct Row {
    const char* name;
    Press press;
    Killable::Point kill;
  } rows[] = {
      {"the trader's Cancel, killed at its first read", Press::trader_cancel, {"status", 1, false}},
      {"the trader's Cancel, killed as the broker takes it", Press::trader_cancel, {"cancel", 1, true}},
      {"a manual exit record, killed at its first read", Press::manual_exit, {"status", 1, false}},
      {"a manual exit record, killed as the broker takes it", Press::manual_exit, {"cancel", 1, true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_run(std::to_string(&row - rows));
    const auto legs = part_filled_entries(1);
    const auto& [id, entry] = legs[0];
    TradeOrder wanted_order = orders_of(id, "entry").at(0);  // the order the press wants off
    if (row.press == Press::manual_exit) {
      // The rest fills, and the trader's exit rests at the broker unfilled.
      book_->fill(entry, 99.0);
      engine->_refresh_trade_orders(*ledger->get_trade(id), true);
      ASSERT_TRUE(engine->exit(id).ok);
      wanted_order = orders_of(id, "exit").at(0);
      ASSERT_EQ(at_broker(*book_, *wanted_order.broker_order_id)->status, "open");
    }
    const std::string wanted = *wanted_order.broker_order_id;
    ASSERT_TRUE(eventually([&] { return settled() && engine->pending_followups() == 0; }, 8000));
    const auto placed = book_->count("place");
    const bool taken = row.kill.after;
    book_->cancel_later = taken;
    killable_->arm(row.kill);
    try {
      if (row.press == Press::trader_cancel)
        engine->cancel(id);
      else
        engine->record_manual_exit(id, 101.0);
    } catch (const std::exception&) {
      // The killed run's answer is no one's.
    }
    ASSERT_TRUE(killable_->dead());
    restart();
    ASSERT_EQ(at_broker(*book_, wanted)->status, "open");
    const std::size_t asked = taken ? 1 : 0;
    ASSERT_EQ(book_->count("cancel"), asked);
    if (taken) {
      // Within five seconds of the ask the killed run made, nothing asks it again.
      for (int s = 1; s < static_cast<int>(CANCEL_ASK_AGAIN_S); ++s) {
        clock.advance_s(1.0);
        engine->tick();
        ASSERT_TRUE(eventually([&] { return settled() && engine->pending_followups() == 0; }, 8000));
      }
      EXPECT_EQ(book_->count("cancel"), asked) << "asked again within five seconds across the restart";
      book_->cancel_later = false;
    }
    ASSERT_TRUE(passes_until([&] { return at_broker(*book_, wanted)->status == "cancelled"; }, 10))
        << describe_legs(legs);
    EXPECT_EQ(book_->count("cancel"), asked + 1);
    ASSERT_TRUE(passes_until([&] { return !ledger->get_order(wanted_order.id)->is_live_working(); }, 3));
    EXPECT_EQ(book_->count("place"), placed) << "the step sent an order the press never asked for";
    EXPECT_FALSE(ledger->get_trade(id)->raw.contains(EXIT_INTENT_KEY));
    if (row.press == Press::trader_cancel) {
      EXPECT_EQ(ledger->get_trade(id)->open_quantity, 75);
    } else {
      // The trader's word still stands to be recorded, and nothing of ours works against it.
      EXPECT_TRUE(engine->record_manual_exit(id, 101.0).value("ok", false));
      EXPECT_EQ(ledger->get_trade(id)->status, "closed");
    }
  }
}

// Exit All over a part-filled entry, killed as the broker takes the rest's cancel (carrying it out
// only later): after the restart the cancel is asked again no sooner than five seconds after the
// killed run's ask, and the leg ends out.
TEST_F(ExitIntentRestart, ARestCancelOfExitAllKilledBeforeItsAnswerIsAskedAgainAfterFiveSeconds) {
  const auto legs = part_filled_entries(1);
  book_->fill_at_once = true;
  book_->cancel_later = true;
  killable_->arm({"cancel", 1, true});
  engine->exit_all("live");
  ASSERT_TRUE(killable_->dead());
  restart();
  ASSERT_EQ(book_->count("cancel"), 1u);
  for (int s = 1; s < static_cast<int>(CANCEL_ASK_AGAIN_S); ++s) {
    clock.advance_s(1.0);
    tick(*dhan_feed, "111", 100.0);
    engine->tick();
    ASSERT_TRUE(eventually([&] { return settled() && engine->pending_followups() == 0; }, 8000));
  }
  EXPECT_EQ(book_->count("cancel"), 1u) << "asked again within five seconds across the restart";
  book_->cancel_later = false;
  ASSERT_TRUE(passes_until([&] { return all_out(legs); }, 10)) << describe_legs(legs);
  EXPECT_EQ(book_->count("cancel"), 2u);
}

// A leg whose only working order is an exit resting in the paper book (a run before this one left it
// there): that exit works for every path, so a second Exit neither reads the leg out nor sends a second
// exit, and a shift waits for it.
TEST_F(EngineFixture, AnExitRestingInThePaperBookIsAnExitAtWork) {
  const Trade leg = open_leg("paper");
  TradeOrder o = orders_of(leg.id, "entry").at(0);
  o.id = new_id();
  o.broker_order_id = std::string(PAPER_ID_PREFIX) + "resting";
  o.purpose = "exit";
  o.direction = "sell";
  o.order_type = "LIMIT";
  o.price = 150.0;  // far above the market: it rests
  o.status = "open";
  o.filled_qty = 0;
  o.raw["reason"] = "MANUAL_EXIT";
  ledger->save_order(seed_key(), o);
  make_engine();  // the paper book takes the resting exit back
  tick(*dhan_feed, "111", 100.0);
  const ExitResult again = engine->exit(leg.id);
  EXPECT_FALSE(again.already_terminal) << "the leg read out while its exit rests";
  EXPECT_TRUE(again.in_flight);
  EXPECT_EQ(orders_of(leg.id, "exit").size(), 1u);
  EXPECT_TRUE(engine->_has_pending_exit(*ledger->get_trade(leg.id)));
  EXPECT_EQ(ledger->get_order(o.id)->status, "open");
  EXPECT_EQ(ledger->get_trade(leg.id)->status, "open");
}

}  // namespace velmora::testing_engine
