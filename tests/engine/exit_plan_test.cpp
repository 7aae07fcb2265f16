// The exit plan walked row by row: every kind of intent meets everything that can become of its exits,
// and the program is killed and started again at each. After the restart the step sends what the
// plan's row says, and the intent ends as it says, never silently while the leg holds a position.

#include "kill_restart_fixture.h"

#include <cctype>

namespace velmora::testing_engine {
namespace {

const char* reason_of(ExitKind k) {
  switch (k) {
    case ExitKind::trader_exit:
      return "MANUAL_EXIT";
    case ExitKind::part_exit:
      return "PARTIAL_EXIT";
    case ExitKind::exit_all:
      return "EXIT_ALL";
    case ExitKind::kill_switch:
      return "KILL_SWITCH";
    case ExitKind::square_off_time:
      return "AUTO_EXIT_TIME";
    case ExitKind::stop:
      return "SL_HIT";
    case ExitKind::target:
      return "TARGET_HIT";
    case ExitKind::book_rule:
      return "GLOBAL_LOSS_HIT";
  }
  return "";
}

class ExitPlanRows : public ExitIntentRestart {
 protected:
  // A live leg of `lots` lots bought at 100 (LIMIT 99 when some rest), `filled` of them filled and read.
  std::pair<std::string, std::string> leg_of(int lots, int filled) {
    book_->fill_at_once = false;
    tick(*dhan_feed, "111", 100.0);
    const auto placed =
        engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", lots, "LIMIT", 99), {{"Dhan:C1"}}, "live");
    EXPECT_TRUE(placed.at(0).ok) << placed[0].message;
    const std::string id = placed[0].trade->id;
    const std::string entry = *orders_of(id, "entry").at(0).broker_order_id;
    book_->fill(entry, 99.0, 75 * filled);
    engine->_refresh_trade_orders(*ledger->get_trade(id), true);
    EXPECT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    EXPECT_EQ(ledger->get_trade(id)->open_quantity, 75 * filled);
    return {id, entry};
  }

  // The press of kind `k`: the whole leg, or one lot of it for a part exit. The square-off time then
  // counts its answer on the intent, as it does after its square-off.
  void press(const std::string& id, ExitKind k) {
    tick(*dhan_feed, "111", 100.0);
    const bool part = k == ExitKind::part_exit;
    ExitResult r;
    try {
      r = engine->exit(id, part ? std::optional<std::int64_t>(75) : std::nullopt, reason_of(k));
    } catch (const std::exception& ex) {
      r.message = ex.what();
    }
    if (k == ExitKind::square_off_time && !killable_->dead()) {
      auto& d = EngineAccess::d(*engine);
      d.note_auto_exit(id, d.today(), d.now_text(), !r.ok && !r.in_flight, r.message);
    }
  }

  void fill_resting_sells() {
    for (const auto& o : book_->orders())
      if (o.request.direction == "sell" && o.status == "open") book_->fill(o.id, 100.0);
  }

  std::optional<ExitIntent> intent_on(const std::string& id) {
    return EngineAccess::d(*engine).intent_of(*ledger->get_trade(id));
  }
};

// The rows of one kind, a test of their own each.
class ExitPlanKind : public ExitPlanRows, public ::testing::WithParamInterface<std::size_t> {};

}  // namespace

TEST_P(ExitPlanKind, EveryRowHoldsOverARestart) {
  const std::size_t k = GetParam();
  {
    for (std::size_t h = 0; h < HAPPENINGS; ++h) {
      const auto kind = static_cast<ExitKind>(k);
      const auto what = static_cast<Happened>(h);
      const PlanRow row = plan_row(kind, what);
      SCOPED_TRACE(std::string(kind_name(kind)) + " x " + std::string(happened_name(what)));
      fresh_run("row-" + std::to_string(k) + "-" + std::to_string(h));
      const bool part = kind == ExitKind::part_exit;
      const bool grows = what == Happened::entry_grew;
      const auto [id, entry] = leg_of(grows ? 3 : 2, 2);
      // What the broker holds of the leg once the exits sent before the kill have done what they did.
      std::int64_t before = 150;
      switch (what) {
        case Happened::sent:
          break;  // the exit rests until the test fills it after the restart
        case Happened::chunk_held:
          book_->set_script(
              [](const OrderRequest& o) { return o.direction == "sell" ? Answer::throttled : Answer::accept; });
          press(id, kind);
          break;
        case Happened::refused:
          book_->set_script(
              [](const OrderRequest& o) { return o.direction == "sell" ? Answer::refuse : Answer::accept; });
          press(id, kind);
          break;
        case Happened::cancelled_at_broker:
          press(id, kind);
          for (const auto& o : book_->orders())
            if (o.request.direction == "sell" && o.status == "open") book_->set_status(o.id, "cancelled");
          break;
        case Happened::not_placed:
        case Happened::found_late: {
          book_->set_script(
              [](const OrderRequest& o) { return o.direction == "sell" ? Answer::held_up : Answer::accept; });
          press(id, kind);
          book_->set_script(nullptr);
          ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
          clock.advance_s(UNKNOWN_ABSENT_AFTER_S + 1);
          engine->reconcile_unconfirmed_orders();
          if (what == Happened::found_late) {
            book_->land_held();
            fill_resting_sells();
            check_now();  // the verdict's own check finds the exit and takes it back
            before = part ? 75 : 0;
          }
          break;
        }
        case Happened::entry_grew:
          book_->fill_at_once = true;  // the exit fills
          book_->cancel_later = true;  // the rest's cancel is taken and not carried out
          press(id, kind);
          passes_until([&] { return false; }, 2);
          before = part ? 150 : 75;  // once the rest fills while the program is down
          break;
        case Happened::restart:
          engine->update_settings([&](AppSettings& s) { s.order_placing_in_terminal = "Both"; });
          engine->set_sl_target(id, 90.0, 120.0);
          ASSERT_EQ(resting_at_broker(*book_), 2u);
          killable_->arm({"cancel", 1, false});  // killed as the parked stop's cancel leaves
          press(id, kind);
          break;
      }
      if (what == Happened::sent) press(id, kind);
      if (!killable_->dead()) killable_->kill_now();
      book_->set_script(nullptr);
      book_->cancel_later = false;
      if (grows) book_->fill(entry, 99.0);
      restart();
      if (!grows) engine->_verify_restored_positions("Dhan:C1");  // the broker holds what the ledger does
      // The stop and target are parked again only for what the leg holds once its exit went.
      if (what == Happened::restart)
        engine->update_settings([&](AppSettings& s) { s.order_placing_in_terminal = "None"; });
      if (what == Happened::sent) {
        // Nothing more goes beside an exit at work, and the intent stands while it works.
        passes_until([] { return false; }, 3);
        EXPECT_EQ(net_at_broker(*book_), 150);
        ASSERT_TRUE(intent_on(id)) << describe_legs({{id, entry}});
        fill_resting_sells();
        engine->_refresh_trade_orders(*ledger->get_trade(id), true);
        before = part ? 75 : 0;
      }
      book_->fill_at_once = true;
      std::int64_t after = before;
      if (row.send == PlanSend::rest || row.send == PlanSend::rest_at_retry) after = 0;
      if (row.send == PlanSend::owed || row.send == PlanSend::owed_at_retry) after = 75;
      const auto done = [&] {
        const auto t = ledger->get_trade(id);
        return net_at_broker(*book_) == after && t->open_quantity == after && !t->raw.contains(EXIT_INTENT_KEY) &&
               resting_at_broker(*book_) == 0;
      };
      EXPECT_TRUE(passes_until(done, 20)) << describe_legs({{id, entry}});
      passes_until([] { return false; }, 3);  // and nothing more after it
      EXPECT_EQ(net_at_broker(*book_), after) << describe_legs({{id, entry}});
      const auto leg = ledger->get_trade(id);
      EXPECT_FALSE(leg->raw.contains(EXIT_INTENT_KEY));
      if (row.end == PlanEnd::raised && what != Happened::refused) {
        EXPECT_TRUE(leg->raw.contains(EXIT_REFUSED_KEY)) << "the leg does not say why nothing was sent";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ExitPlanKind, ::testing::Range<std::size_t>(0, EXIT_KINDS),
                         [](const ::testing::TestParamInfo<std::size_t>& i) {
                           std::string name(kind_name(static_cast<ExitKind>(i.param)));
                           std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
                           return name;
                         });

}  // namespace velmora::testing_engine

namespace velmora::testing_engine {

// Exit over the freeze limit goes as 1,800 + 75; the rate limit holds the 1,800 past its resends while
// the 75 fills. The held chunk keeps its own retry time over the 75's save and a restart, and goes
// again then: the leg ends out, the broker holding nothing.
TEST_F(ExitPlanRows, AChunkTheRateLimitHeldGoesAgainAtItsRetryTime) {
  const auto [id, entry] = leg_of(25, 25);
  book_->fill_at_once = true;
  book_->set_script([](const OrderRequest& o) {
    return o.direction == "sell" && o.quantity == 1800 ? Answer::throttled : Answer::accept;
  });
  press(id, ExitKind::trader_exit);
  ASSERT_EQ(ledger->get_trade(id)->open_quantity, 1800) << describe_legs({{id, entry}});
  const auto held = intent_on(id);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->next_retry()) << "the held chunk's retry time was lost";
  killable_->kill_now();
  book_->set_script(nullptr);
  restart();
  engine->_verify_restored_positions("Dhan:C1");
  EXPECT_TRUE(passes_until([&] { return ledger->get_trade(id)->status == "closed"; }, 20))
      << describe_legs({{id, entry}});
  passes_until([] { return false; }, 4);
  EXPECT_EQ(net_at_broker(*book_), 0);
  EXPECT_FALSE(ledger->get_trade(id)->raw.contains(EXIT_INTENT_KEY));
}

// A part exit rests when Exit All is pressed, and the program is killed before Exit All reaches the
// leg (as it sends the exit of a sold leg, which goes first): the press superseded the part in its one
// commit, so the restart exits what the part leaves beside it, and the leg ends out.
TEST_F(ExitPlanRows, ExitAllSupersedesAPartExitAtWorkInItsCommit) {
  const auto [id, entry] = leg_of(2, 2);
  press(id, ExitKind::part_exit);  // rests
  ASSERT_EQ(resting_at_broker(*book_), 1u);
  book_->fill_at_once = true;
  tick(*dhan_feed, "112", 100.0);
  const auto sold = engine->place(intent(option("Dhan", "112", 24000, "PE"), "sell"), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(sold.at(0).ok) << sold[0].message;
  book_->fill_at_once = false;
  killable_->arm({"place", 1, false});
  try {
    engine->exit_all("live");
  } catch (const std::exception&) {
  }
  ASSERT_TRUE(killable_->dead());
  restart();
  engine->_verify_restored_positions("Dhan:C1");
  book_->fill_at_once = true;
  // The exits at work stand for all the leg holds (the part kept, the rest beside it), then it is out.
  const auto covered = [&] {
    std::int64_t n = 0;
    for (const auto& o : ledger->orders_for(id))
      if (is_exit_order(o) && o.is_live_working()) n += rest_of(o);
    return n;
  };
  EXPECT_TRUE(passes_until([&] { return covered() == ledger->get_trade(id)->open_quantity; }))
      << describe_legs({{id, entry}});
  EXPECT_EQ(ledger->get_trade(id)->open_quantity, 75) << "more than the part exit's room was sent";
  fill_resting_sells();
  EXPECT_TRUE(eventually([&] {
    engine->_refresh_trade_orders(*ledger->get_trade(id), true);
    return ledger->get_trade(id)->status == "closed";
  })) << describe_legs({{id, entry}});
}

// A stop crossing while a part exit rests takes the whole leg: the part gives way to one exit for all.
TEST_F(ExitPlanRows, AStopCrossingWhileAPartRestsTakesTheWholeLeg) {
  const auto [id, entry] = leg_of(2, 2);
  press(id, ExitKind::part_exit);  // rests
  ASSERT_EQ(resting_at_broker(*book_), 1u);
  book_->fill_at_once = true;
  cross_stop(id);
  EXPECT_TRUE(passes_until([&] { return ledger->get_trade(id)->status == "closed"; }, 5))
      << describe_legs({{id, entry}});
  EXPECT_EQ(net_at_broker(*book_), 0);
  EXPECT_EQ(resting_at_broker(*book_), 0u);
}

}  // namespace velmora::testing_engine

namespace velmora::testing_engine {

// The parked stop fills and is read; the target's cancel is taken (the broker keeps it working), the
// program is killed, and the target fills while it is down. The first read after the restart finds a second
// exit of a flat leg and raises it with the order that puts it right; once put right at the broker,
// neither the next reads nor another restart raise it again.
TEST_F(ExitPlanRows, ASecondExitThatFillsWhileTheProgramIsDownIsRaisedAtTheFirstReadAfterARestart) {
  const auto [id, entry] = leg_of(1, 1);
  engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "Both"; });
  engine->set_sl_target(id, 90.0, 120.0);
  ASSERT_EQ(resting_at_broker(*book_), 2u);
  std::string target;
  for (const auto& o : ledger->orders_for(id))
    if (o.purpose == "target") target = *o.broker_order_id;
  std::string stop;
  for (const auto& o : ledger->orders_for(id))
    if (o.purpose == "stop_loss") stop = *o.broker_order_id;
  book_->cancel_later = true;
  book_->fill(stop, 90.0);
  engine->_refresh_trade_orders(*ledger->get_trade(id), true);
  ASSERT_TRUE(passes_until([&] { return ledger->get_trade(id)->open_quantity == 0; }, 5))
      << describe_legs({{id, entry}});
  killable_->kill_now();
  ASSERT_TRUE(book_->trade_if_open(target, 120.0));
  ASSERT_EQ(net_at_broker(*book_), -75);
  book_->cancel_later = false;
  restart();
  engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "None"; });
  EXPECT_TRUE(passes_until([&] { return check_of(id) == "found"; }, 5)) << describe_legs({{id, entry}});
  EXPECT_EQ(events_of("position_differs", id), 1);
  EXPECT_EQ(json_text(ledger->get_trade(id)->raw.value("positionCorrection", Json())),
            "BUY 75 NIFTY26D2924000CE");
  // Put right at the broker.
  book_->set_positions({});
  auto watch_rounds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock.advance_s(POSITION_WATCH_EVERY_S + 1);
      check_now();
    }
  };
  watch_rounds(2);
  EXPECT_NE(check_of(id), "found");
  const int raised = events_of("position_differs", id);
  make_engine();
  listen();
  passes_until([] { return false; }, 3);
  watch_rounds(2);
  EXPECT_NE(check_of(id), "found") << "raised again after a restart";
  EXPECT_EQ(events_of("position_differs", id), raised);
}

}  // namespace velmora::testing_engine
