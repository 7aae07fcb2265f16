// The exit plan walked row by row: every kind of intent meets everything that can become of its exits,
// and the program is killed and started again at each. After the restart the step sends what the
// plan's row says, and the intent ends as it says, never silently while the leg holds a position.

#include "kill_restart_fixture.h"
#include "engine/exit_plan.h"
#include "engine/leg_orders.h"
#include "base/paths.h"

#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>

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
      // What the restarted run sends fills at once. Set before it starts: the step its start posts for
      // the stored intent may run only once the restored leg is verified, and send then.
      book_->fill_at_once = true;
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
      // A refusal stands on the leg in the broker's words, unless the rule that fired it sends it again.
      if (row.end == PlanEnd::raised && (what != Happened::refused || !rule_sends_again(kind))) {
        EXPECT_TRUE(leg->raw.contains(EXIT_REFUSED_KEY)) << "the leg does not say why nothing was sent";
      }
      // A not-placed verdict is no refusal: the log never says a broker refused it.
      if (what == Happened::not_placed) {
        std::ifstream in(velmora::base::logs_dir() / "engine.log");
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(log.find("of trade " + short8(id) + " was refused by the broker"), std::string::npos);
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
// leg (as it sends the exit of a sold leg, which goes first; the broker takes that exit, its answer
// lost): the press superseded the part in its one commit, so once the sold leg's exit is found the
// restart exits what the part leaves beside it, and the leg ends out.
TEST_F(ExitPlanRows, ExitAllSupersedesAPartExitAtWorkInItsCommit) {
  const auto [id, entry] = leg_of(2, 2);
  press(id, ExitKind::part_exit);  // rests
  ASSERT_EQ(resting_at_broker(*book_), 1u);
  book_->fill_at_once = true;
  tick(*dhan_feed, "112", 100.0);
  const auto sold = engine->place(intent(option("Dhan", "112", 24000, "PE"), "sell"), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(sold.at(0).ok) << sold[0].message;
  book_->fill_at_once = false;
  killable_->arm({"place", 1, true});
  try {
    engine->exit_all("live");
  } catch (const std::exception&) {
  }
  ASSERT_TRUE(killable_->dead());
  // Set before the restart: its start may send the rest's exit as soon as the leg is verified.
  book_->fill_at_once = true;
  restart();
  engine->_verify_restored_positions("Dhan:C1");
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

// A whole exit over a part keeps of the part's chunks only those still at work: a refused chunk of
// the part, or one the rate limit held, is not what became of the whole exit.
TEST(ExitIntentPress, AWholeExitOverAPartKeepsOnlyThePartsChunksAtWork) {
  ExitIntent part = ExitIntent{}.pressed("PARTIAL_EXIT", 150, 150, 75, "2026-12-15T10:00:00.000", {});
  part.exit_sent = true;
  part.chunks = {{"refused", 25, std::nullopt},
                 {"held", 25, TimePoint{} + std::chrono::hours(1)},
                 {"resting", 25, std::nullopt}};
  TradeOrder refused, resting;
  refused.id = "refused", refused.purpose = "partial_exit", refused.status = "rejected";
  resting.id = "resting", resting.purpose = "partial_exit", resting.status = "open";
  const std::vector<TradeOrder> orders{refused, resting};
  ASSERT_EQ(what_happened(part, orders, 150), Happened::refused);
  const ExitIntent whole = part.pressed("EXIT_ALL", 150, 150, 0, "2026-12-15T10:01:00.000", exits_at_work(orders));
  ASSERT_EQ(whole.chunks.size(), 1u);
  EXPECT_EQ(whole.chunks[0].order_id, "resting");
  EXPECT_FALSE(whole.next_retry());
  EXPECT_EQ(what_happened(whole, orders, 150), Happened::restart);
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
namespace {

// Exit orders of the book's legs in the order they reached the broker, from the `from`-th placement:
// "buy" for a sold leg's exit, "sell" for a bought leg's.
std::vector<std::string> sides_placed(const ScriptedAdapter& book, std::size_t from) {
  std::vector<std::string> out;
  const auto orders = book.orders();
  std::size_t n = 0;
  for (const auto& call : book.calls()) {
    if (call.rfind("place ", 0) != 0 || n++ < from) continue;
    const std::string cid = call.substr(6);
    for (const auto& o : orders)
      if (o.client_order_id == cid) out.push_back(o.request.direction);
  }
  return out;
}

// Whether every sold leg's exit reached the broker before any bought leg's.
bool sold_first(const std::vector<std::string>& sides) {
  const auto first_sell = std::find(sides.begin(), sides.end(), "sell");
  return std::find(first_sell, sides.end(), "buy") == sides.end();
}

}  // namespace

// A kill-switch or book-rule exit the broker refuses: the leg carries the broker's words as its
// standing alarm, nothing says it is tried again, and nothing is sent again, over a restart too.
TEST_F(ExitPlanRows, ARefusedKillSwitchOrBookRuleExitStandsInTheBrokersWords) {
  struct Row {
    const char* name;
    std::function<void(RuntimeEngine&)> fire;
  } rows[] = {
      {"the kill switch", [](RuntimeEngine& e) { e.activate_kill_switch(); }},
      {"the loss cap",
       [this](RuntimeEngine& e) {
         e.update_settings([](AppSettings& s) {
           s.global_settings.mtm_enabled = true;
           s.global_settings.mtm_loss = 500;
         });
         tick(*dhan_feed, "111", 90.0);  // 750 down on 75
         e.tick();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_run(std::string("refused-") + (&row == rows ? "kill" : "cap"));
    const auto [id, entry] = bought_leg();
    book_->set_script([](const OrderRequest& o) { return o.direction == "sell" ? Answer::refuse : Answer::accept; });
    row.fire(*engine);
    ASSERT_TRUE(eventually([&] { return settled() && !engine->risk_exit_in_flight(id); }, 8000));
    passes_until([&] { return !ledger->get_trade(id)->raw.contains(EXIT_INTENT_KEY); }, 5);
    const auto told = [&] {
      const auto leg = ledger->get_trade(id);
      EXPECT_EQ(leg->open_quantity, 75);
      const Json mark = leg->raw.value(EXIT_REFUSED_KEY, Json::object());
      EXPECT_EQ(json_text(mark.value("message", Json())), "Broker refused the order: RMS margin") << leg->raw.dump();
      EXPECT_FALSE(leg->raw.contains("riskExitRefusal")) << "an alarm promises a retry no code makes";
      EXPECT_FALSE(leg->raw.contains(EXIT_INTENT_KEY));
      EXPECT_EQ(orders_of(id, "exit").size(), 1u) << "the refused exit was sent again";
    };
    told();
    EXPECT_EQ(events_of("risk_exit_refused", id), 0);
    killable_->kill_now();
    restart();
    engine->_verify_restored_positions("Dhan:C1");
    passes_until([] { return false; }, 12);
    told();
    EXPECT_EQ(net_at_broker(*book_), 75);
  }
}

// An entry rests when the kill switch goes on; the broker takes its cancel and does not carry it out,
// and the entry fills under it (while the program runs, or while it is down). What the switch asked of
// the leg stood on it before the cancel, so its step exits the fill.
TEST_F(ExitPlanRows, AnEntryThatFillsUnderTheKillSwitchsCancelIsExited) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "filled while down" : "filled while running");
    fresh_run(restarted ? "kill-fill-down" : "kill-fill");
    book_->fill_at_once = false;
    tick(*dhan_feed, "111", 100.0);
    const auto placed =
        engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "LIMIT", 99), {{"Dhan:C1"}}, "live");
    ASSERT_TRUE(placed.at(0).ok) << placed[0].message;
    const std::string id = placed[0].trade->id;
    const std::string entry = *orders_of(id, "entry").at(0).broker_order_id;
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    book_->cancel_later = true;
    engine->activate_kill_switch();
    ASSERT_EQ(ledger->get_trade(id)->status, "opening");
    ASSERT_TRUE(ledger->get_trade(id)->raw.contains(EXIT_INTENT_KEY)) << "the switch's ask was not stored on the leg";
    if (restarted) killable_->kill_now();
    book_->fill(entry, 99.0);  // beats the cancel
    book_->cancel_later = false;
    book_->fill_at_once = true;
    if (restarted) restart();
    EXPECT_TRUE(passes_until([&] { return ledger->get_trade(id)->status == "closed"; }, 10))
        << describe_legs({{id, entry}});
    EXPECT_EQ(net_at_broker(*book_), 0);
    EXPECT_EQ(ledger->get_trade(id)->last_exit_reason, "KILL_SWITCH");
  }
}

// A stop, target, book-rule or kill-switch exit the broker cancels each time (a limit outside the day's
// band): sent again after a growing wait, the leg named from the second cancel in a row while it stands
// bare, and after the last wait the intent is raised: nothing more goes, and the leg says why. The
// program is killed and started again after the second cancel.
TEST_F(ExitPlanRows, AnExitTheBrokerCancelsEachTimeIsNamedThenRaised) {
  for (const ExitKind kind : {ExitKind::stop, ExitKind::target, ExitKind::book_rule, ExitKind::kill_switch}) {
    SCOPED_TRACE(std::string(kind_name(kind)));
    fresh_run(std::string("cancelled-") + std::to_string(static_cast<int>(kind)));
    const auto [id, entry] = leg_of(1, 1);
    std::vector<TimePoint> sent_at;
    std::size_t seen = 0;
    // The broker cancels every exit it takes: each pass finds it cancelled.
    const auto exchange_cancels = [&] {
      const auto exits = orders_of(id, "exit");
      for (; seen < exits.size(); ++seen) sent_at.push_back(clock.now());
      for (const auto& o : book_->orders())
        if (o.request.direction == "sell" && o.status == "open") book_->set_status(o.id, "cancelled");
    };
    press(id, kind);
    exchange_cancels();
    const auto named = [&] { return ledger->get_trade(id)->raw.contains(EXIT_CANCELLED_KEY); };
    ASSERT_TRUE(passes_until([&] {
      exchange_cancels();
      return named();
    }, 30)) << describe_legs({{id, entry}});
    EXPECT_EQ(orders_of(id, "exit").size(), 2u) << "named only at the second cancel in a row";
    EXPECT_TRUE(EngineAccess::d(*engine).intent_of(*ledger->get_trade(id)));
    killable_->kill_now();
    restart();
    engine->_verify_restored_positions("Dhan:C1");
    const auto raised = [&] {
      const auto t = ledger->get_trade(id);
      return t->raw.contains(EXIT_REFUSED_KEY) && !t->raw.contains(EXIT_INTENT_KEY);
    };
    EXPECT_TRUE(passes_until([&] {
      exchange_cancels();
      return raised();
    }, 120)) << describe_legs({{id, entry}});
    passes_until([&] {
      exchange_cancels();
      return false;
    }, 60);
    EXPECT_EQ(orders_of(id, "exit").size(), EXIT_CANCELLED_RETRY_WAITS_S.size() + 1) << describe_legs({{id, entry}});
    const auto leg = ledger->get_trade(id);
    EXPECT_FALSE(leg->raw.contains(EXIT_CANCELLED_KEY)) << "two alarms for one exit";
    EXPECT_EQ(leg->open_quantity, 75);
    // Each wait longer than the one before.
    for (std::size_t i = 2; i < sent_at.size(); ++i)
      EXPECT_GT(sent_at[i] - sent_at[i - 1], sent_at[i - 1] - sent_at[i - 2]) << "the wait did not grow at " << i;
  }
}

// Exit All over two sold and two bought legs: every sold leg's exit reaches the broker before any bought
// leg's, while the pass runs beside the square-off (it hands every leg carrying the press to its step)
// and after a restart that finds the square-off stored with nothing of it sent.
TEST_F(ExitPlanRows, ExitAllSendsEveryAccountsSoldLegsFirstWhateverPathSends) {
  struct Row {
    const char* name;
    const char* reason;
    bool restarted;
  } rows[] = {{"Exit All with the pass beside it", "EXIT_ALL", false},
              {"the kill switch with the pass beside it", "KILL_SWITCH", false},
              {"Exit All stored, killed before its first exit", "EXIT_ALL", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_run(std::string("order-") + std::to_string(&row - rows));
    std::vector<std::string> ids;
    for (const char* side : {"buy", "sell", "buy", "sell"}) {
      const bool sold = std::string_view(side) == "sell";
      tick(*dhan_feed, sold ? "112" : "111", 100.0);
      const auto r = engine->place(intent(option("Dhan", sold ? "112" : "111", 24000, sold ? "PE" : "CE"), side),
                                   {{"Dhan:C1"}}, "live");
      ASSERT_TRUE(r.at(0).ok) << r.at(0).message;
      ids.push_back(r.at(0).trade->id);
    }
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    const std::size_t entries = book_->placed();
    if (row.restarted) {
      EngineAccess::d(*engine).note_exit_intents(ids, row.reason, false);
      killable_->kill_now();
      restart();
      engine->_verify_restored_positions("Dhan:C1");
      // The sold legs' steps are held up behind their locks for the first pass: the bought legs' steps
      // run first and send nothing.
      auto& d = EngineAccess::d(*engine);
      std::unique_lock first(d.leg_lock_of(ids[1])), second(d.leg_lock_of(ids[3]));
      clock.advance_s(1.0);
      engine->tick();
      eventually([&] { return book_->placed() > entries; }, 1000);
    } else {
      // As the first exit leaves, the pass runs and hands every leg carrying the press to its step.
      std::atomic<bool> once{false};
      killable_->set_on_place([&](const OrderRequest&) {
        if (once.exchange(true)) return;
        clock.advance_s(1.0);
        engine->tick();
        eventually([&] { return settled(); }, 1500);
      });
      if (std::string_view(row.reason) == "KILL_SWITCH")
        engine->activate_kill_switch();
      else
        engine->exit_all("live");
      killable_->set_on_place(nullptr);
    }
    EXPECT_TRUE(passes_until([&] {
      for (const auto& id : ids)
        if (ledger->get_trade(id)->status != "closed") return false;
      return true;
    }, 10));
    const auto sides = sides_placed(*book_, entries);
    EXPECT_EQ(sides.size(), 4u);
    std::string order;
    for (const auto& side : sides) order += side + " ";
    EXPECT_TRUE(sold_first(sides)) << order;
  }
}

// An exit whose answer is lost; the entry's rest fills under its late cancel, so the leg holds 150 with
// 75 of it under a doubtful exit. What it holds beyond that exit goes at once (safe even if the exit
// lands), and at the "not placed" verdict the trader is asked about the doubtful 75 alone, the alarm
// saying so. The doubtful exit landing after all leaves the broker flat, never short.
TEST_F(ExitPlanRows, TheGrownPartOfALegGoesBesideADoubtfulExit) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "the rest fills while down" : "the rest fills while running");
    fresh_run(restarted ? "grown-down" : "grown");
    const auto [id, entry] = leg_of(2, 1);
    book_->set_script([](const OrderRequest& o) { return o.direction == "sell" ? Answer::held_up : Answer::accept; });
    book_->cancel_later = true;
    press(id, ExitKind::trader_exit);
    book_->set_script(nullptr);
    ASSERT_TRUE(passes_until([&] { return book_->count("cancel") >= 1; }, 3)) << describe_legs({{id, entry}});
    if (restarted) killable_->kill_now();
    book_->fill(entry, 99.0);  // the rest fills under its cancel: 150 held
    book_->cancel_later = false;
    book_->fill_at_once = true;
    if (restarted) restart();
    EXPECT_TRUE(passes_until([&] { return net_at_broker(*book_) == 75; }, 8)) << describe_legs({{id, entry}});
    // The doubtful exit is recorded as not placed; the trader is asked about its 75 alone.
    clock.advance_s(UNKNOWN_ABSENT_AFTER_S + 1);
    engine->reconcile_unconfirmed_orders();
    passes_until([&] { return !ledger->get_trade(id)->raw.contains(EXIT_INTENT_KEY); }, 5);
    const auto leg = ledger->get_trade(id);
    EXPECT_EQ(leg->open_quantity, 75) << describe_legs({{id, entry}});
    const std::string said = json_text(leg->raw.value(EXIT_REFUSED_KEY, Json::object()).value("message", Json()));
    EXPECT_NE(said.find("75 of the position is not covered by an exit"), std::string::npos) << said;
    EXPECT_EQ(net_at_broker(*book_), 75);
    // It lands after all and fills: the broker is flat.
    for (const auto& landed : book_->land_held()) book_->fill(landed, 100.0);
    EXPECT_EQ(net_at_broker(*book_), 0);
    // The engine takes it back at its next looks; the leg ends out.
    EXPECT_TRUE(passes_until(
        [&] {
          check_now();
          return ledger->get_trade(id)->status == "closed";
        },
        30))
        << describe_legs({{id, entry}});
  }
}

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
  // Advised from the broker's next read.
  EXPECT_TRUE(passes_until(
      [&] {
        return json_text(ledger->get_trade(id)->raw.value("positionCorrection", Json())) ==
               "BUY 75 NIFTY26D2924000CE";
      },
      5));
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
