// Exits of a leg with an earlier order recorded as not placed that may still land: the engine's own
// exits go out (after one more lookup of that order), the trader's own Exit asks first, a double is
// raised at the next check with the order that puts it right, a late find is told; refusals that
// pass never give a stop up, and a square-off that could not act is tried again.

#include "late_order_fixture.h"

#include "engine/activity.h"
#include "engine/ledger_commits.h"
#include "engine/runtime_engine_impl.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::testing_engine {
namespace {

using Answer = ScriptedAdapter::Answer;

constexpr const char* SYMBOL = "NIFTY26D2924000CE";

class ExitDoubt : public LateOrderFixture {
 protected:
  void SetUp() override {
    LateOrderFixture::SetUp();
    listen();
  }

  // A bought lot with a 10-point stop whose first exit was lost on its way and recorded as not
  // placed; the verdict's own check has run and agreed.
  std::string leg_with_lost_exit(bool lost_exit_fills = true) {
    const std::string id = open_leg().id;
    RuntimeControls rc;
    rc.sl = 10;
    engine->set_controls(id, rc);
    dhan_live->fill_at_once = lost_exit_fills;
    lose_until_verdict([&] { engine->exit(id); });
    dhan_live->fill_at_once = true;
    EXPECT_EQ(orders_of(id, "exit").at(0).status, "rejected");
    check_now();
    EXPECT_EQ(check_of(id), "watch");
    return id;
  }

  // An open leg the square-off time fires on while the broker refuses every sell (until
  // `refuse_sells` is cleared); its id.
  std::atomic<bool> refuse_sells{true};
  std::string squared_off_under_refusal() {
    const std::string id = open_leg().id;
    dhan_live->set_script([this](const OrderRequest& r) {
      return refuse_sells.load() && r.direction == "sell" ? Answer::refuse : Answer::accept;
    });
    engine->update_settings([](AppSettings& s) { s.global_settings.auto_exit_time = "11:00"; });
    tick(*dhan_feed, "111", 95.0);
    engine->_evaluate_auto_exit_time();
    return id;
  }

  // The price crosses the leg's stop and the risk evaluation runs, as the pass would.
  void cross_stop(const std::string& id) {
    tick(*dhan_feed, "111", 85.0);
    engine->_evaluate_trade_risk(*ledger->get_trade(id));
    ASSERT_TRUE(eventually([&] { return !engine->risk_exit_in_flight(id); }));
  }

};

// Every exit the engine makes of its own (and a square-off told to ask nothing) goes out on a leg
// whose earlier exit is in doubt. When that exit lands too, the next check (at a time off the
// verdict's schedule) raises the double once, naming the contract and the order that puts it right.
TEST_F(ExitDoubt, AnAutomaticExitIsNeverHeldAndADoubleIsRaisedAtTheNextCheck) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> fire;
  };
  const std::vector<Case> cases = {
      {"a crossed stop", [this](const std::string& id) { cross_stop(id); }},
      {"the square-off time",
       [this](const std::string&) {
         engine->update_settings([](AppSettings& s) { s.global_settings.auto_exit_time = "11:00"; });
         tick(*dhan_feed, "111", 95.0);
         engine->_evaluate_auto_exit_time();
       }},
      {"Exit All that asks no question",
       [this](const std::string&) {
         tick(*dhan_feed, "111", 95.0);
         engine->exit_all("live", std::nullopt, "EXIT_ALL", std::nullopt, false);
       }},
      {"the kill switch (last: it locks the tool for the day)",
       [this](const std::string&) {
         tick(*dhan_feed, "111", 95.0);
         engine->activate_kill_switch();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A broker of its own per case: the double an earlier case left there is not this one's.
    dhan_live = std::make_shared<ScriptedAdapter>("DhanScripted");
    dhan_live->clock = clock.fn();
    make_engine();
    listen();
    engine->update_settings([](AppSettings& s) { s.global_settings.auto_exit_time.clear(); });
    const std::string id = leg_with_lost_exit();
    check_at(POSITION_CHECK_AFTER_S[0] + 1);  // the schedule's next check is at 60 s now
    const auto placed = dhan_live->placed();
    c.fire(id);
    EXPECT_EQ(dhan_live->placed(), placed + 1) << "no exit went out for a leg held by its check";
    ASSERT_TRUE(eventually([&] { return ledger->get_trade(id)->status == "closed"; }));
    // The first exit lands after all: the broker is now short a lot.
    ASSERT_EQ(dhan_live->land_held().size(), 1u);
    check_at(POSITION_CHECK_AFTER_S[0] + 1 + VERIFY_EVERY_S + 1);
    EXPECT_EQ(check_of(id), "found");
    EXPECT_EQ(events_of("position_differs", id), 1);
    const Trade leg = *ledger->get_trade(id);
    EXPECT_EQ(json_text(leg.raw.value("positionCorrection", Json())), std::string("BUY 75 ") + SYMBOL);
    const auto notice = notice_for("position_differs", &leg);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Position differs at the broker");
    EXPECT_NE(notice->message.find(std::string("BUY 75 ") + SYMBOL + " at the broker puts it right"),
              std::string::npos)
        << notice->message;
    // Later checks raise it no more.
    check_at(POSITION_CHECK_AFTER_S[1] + 1);
    EXPECT_EQ(events_of("position_differs", id), 1);
  }
}

// A double raised stands while the broker's position differs, its advice following that position;
// once the trader has put it right there it goes, and no later check raises it again, nor a restart.
TEST_F(ExitDoubt, ADoublePutRightAtTheBrokerIsNeverRaisedAgain) {
  const std::string id = leg_with_lost_exit();
  double at = POSITION_CHECK_AFTER_S[0] + 1;
  check_at(at);
  cross_stop(id);
  ASSERT_TRUE(eventually([&] { return ledger->get_trade(id)->status == "closed"; }));
  ASSERT_EQ(dhan_live->land_held().size(), 1u);
  check_at(at += VERIFY_EVERY_S + 1);
  ASSERT_EQ(check_of(id), "found");
  // A standing difference is compared again every minute.
  auto next_check = [&] { check_at(at += STANDING_DIFFERENCE_RECHECK_S + 1); };
  ASSERT_EQ(events_of("position_differs", id), 1);
  auto advice = [&] { return json_text(ledger->get_trade(id)->raw.value("positionCorrection", Json())); };
  EXPECT_EQ(advice(), std::string("BUY 75 ") + SYMBOL);
  // The trader sells another lot there by mistake: the advice is the broker's position now.
  auto rows = dhan_live->net_positions();
  ASSERT_EQ(rows.size(), 1u);
  rows[0].quantity = rows[0].platform_quantity.emplace(-150);
  dhan_live->set_positions(rows);
  next_check();
  EXPECT_EQ(check_of(id), "found");
  EXPECT_EQ(advice(), std::string("BUY 150 ") + SYMBOL);
  // Bought back at the broker: the two agree and the difference goes.
  dhan_live->set_positions({});
  next_check();
  EXPECT_NE(check_of(id), "found");
  EXPECT_EQ(advice(), "");
  EXPECT_EQ(ledger->get_trade(id)->last_status_error, "");
  // Every later check of the schedule, and the one at the next start, finds nothing to raise.
  for (const double s : POSITION_CHECK_AFTER_S) {
    if (s <= at) continue;
    check_at(at = s + 1);
    EXPECT_NE(check_of(id), "found") << "at " << s << " s";
  }
  EXPECT_EQ(events_of("position_differs", id), 1);
  make_engine();
  listen();
  check_now();
  EXPECT_NE(check_of(id), "found") << "raised again after a restart";
  EXPECT_EQ(events_of("position_differs", id), 1);
  EXPECT_EQ(advice(), "");
}

// Just before the stop's exit goes out the lost exit is looked up again: found (filled, or resting
// at the broker), it is taken back as the leg's exit and nothing more is sent.
TEST_F(ExitDoubt, TheLookupBeforeAnAutomaticExitFindsTheLostExitAndSendsNothing) {
  for (const bool filled : {true, false}) {
    SCOPED_TRACE(filled ? "the lost exit filled" : "the lost exit rests");
    const std::string id = leg_with_lost_exit(filled);
    ASSERT_EQ(dhan_live->land_held().size(), 1u);
    const auto placed = dhan_live->placed();
    cross_stop(id);
    EXPECT_EQ(dhan_live->placed(), placed);
    const auto exits = orders_of(id, "exit");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_TRUE(json_truthy(exits[0].raw.value("adopted_after_not_placed", Json())));
    EXPECT_EQ(ledger->get_trade(id)->status, filled ? "closed" : "open");
    EXPECT_EQ(events_of("late_order_found", id), 1);
    if (!filled) {
      // Resting, it is the leg's exit at work: once it fills the leg is out.
      ASSERT_TRUE(exits[0].broker_order_id);
      ASSERT_TRUE(dhan_live->trade_if_open(*exits[0].broker_order_id, 85.0));
      engine->_refresh_trade_orders(*ledger->get_trade(id), true);
      EXPECT_EQ(ledger->get_trade(id)->status, "closed");
      EXPECT_EQ(dhan_live->placed(), placed);
    }
  }
}

// The trader's own exits of such a leg ask first (naming the doubtful order) and send nothing until
// confirmed; the engine's own reasons go out at once. Whatever goes out is watched closely after.
TEST_F(ExitDoubt, OnlyTheTradersOwnExitAsksFirst) {
  {
    SCOPED_TRACE("the trader's own");
    const std::string id = leg_with_lost_exit();
    const auto placed = dhan_live->placed();
    tick(*dhan_feed, "111", 95.0);
    const std::vector<std::function<ExitResult()>> asks = {
        [&] { return engine->exit(id); },
        [&] { return engine->half_exit(id); },
        [&] { return engine->exit_lots(id, 1); },
        [&] { return engine->exit(id, std::nullopt, "EXIT_ALL"); },
    };
    for (std::size_t i = 0; i < asks.size(); ++i) {
      SCOPED_TRACE(i);
      const ExitResult r = asks[i]();
      EXPECT_TRUE(r.needs_confirmation);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.message, POSITION_CHECK_PENDING_EXIT);
      EXPECT_NE(r.doubtful_order.find(std::string("SELL 75 ") + SYMBOL + " (exit)"), std::string::npos)
          << r.doubtful_order;
    }
    EXPECT_EQ(dhan_live->placed(), placed);
    ASSERT_TRUE(engine->exit(id, std::nullopt, "MANUAL_EXIT", std::nullopt, true).ok);
    EXPECT_EQ(dhan_live->placed(), placed + 1);
    EXPECT_TRUE(json_truthy(ledger->get_trade(id)->raw.value(EXIT_OVER_DOUBT_KEY, Json())));
  }
  for (const char* reason :
       {"SL_HIT", "TARGET_HIT", "GLOBAL_LOSS_HIT", "AUTO_EXIT_TIME", "KILL_SWITCH", "AUTOMATION_EXIT"}) {
    SCOPED_TRACE(reason);
    const std::string id = leg_with_lost_exit();
    const auto placed = dhan_live->placed();
    tick(*dhan_feed, "111", 95.0);
    const ExitResult r = engine->exit(id, std::nullopt, reason);
    EXPECT_FALSE(r.needs_confirmation);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(dhan_live->placed(), placed + 1);
    EXPECT_TRUE(json_truthy(ledger->get_trade(id)->raw.value(EXIT_OVER_DOUBT_KEY, Json())));
  }
}

// A shift or a flip takes the leg out by the trader's own exit, so on such a leg it asks first too:
// nothing is sent and the answer names the order in doubt. Confirmed, it goes through: the exit,
// then the re-entry.
struct Movement {
  const char* name;
  std::function<RollResult(RuntimeEngine&, const std::string&, bool)> run;
  const char* to_token;
  const char* to_symbol;
  const char* direction;
};

class MovementDoubt : public ExitDoubt {
 protected:
  void SetUp() override {
    ExitDoubt::SetUp();
    // A strike up (both sides, as a chain lists it) for the shift, the put of the same strike for the
    // CE/PE flip.
    dhan_master = std::make_shared<ContractMaster>(
        "Dhan", std::vector<Contract>{option("Dhan", "111", 24000, "CE"), option("Dhan", "112", 24000, "PE"),
                                      option("Dhan", "113", 24050, "CE"), option("Dhan", "114", 24050, "PE")});
    make_engine();
    listen();
    EngineAccess::d(*engine).roll_poll_s = 0.05;
  }
};

class HeldMovement : public MovementDoubt, public ::testing::WithParamInterface<Movement> {};

TEST_P(HeldMovement, AsksFirstAndGoesThroughOnceConfirmed) {
  const Movement& m = GetParam();
  const std::string id = leg_with_lost_exit();
  tick(*dhan_feed, "111", 95.0);
  tick(*dhan_feed, m.to_token, 60.0);
  const auto placed = dhan_live->placed();

  const RollResult held = m.run(*engine, id, false);
  EXPECT_TRUE(held.needs_confirmation);
  EXPECT_FALSE(held.ok);
  EXPECT_EQ(held.stage, "exit_not_placed");
  EXPECT_NE(held.doubtful_order.find(std::string("SELL 75 ") + SYMBOL + " (exit)"), std::string::npos)
      << held.doubtful_order;
  ASSERT_TRUE(held.trade);
  EXPECT_EQ(held.trade->id, id);
  EXPECT_EQ(dhan_live->placed(), placed) << "something went out before the trader's word";
  EXPECT_TRUE(ledger->get_trade(id)->is_open());
  EXPECT_FALSE(ledger->get_trade(id)->raw.contains("rollState"));

  tick(*dhan_feed, m.to_token, 60.0);
  const RollResult done = m.run(*engine, id, true);
  ASSERT_TRUE(done.ok) << done.stage << ": " << done.message;
  EXPECT_FALSE(done.needs_confirmation);
  EXPECT_EQ(dhan_live->placed(), placed + 2);  // the exit, then the re-entry
  EXPECT_EQ(ledger->get_trade(id)->status, "closed");
  EXPECT_TRUE(json_truthy(ledger->get_trade(id)->raw.value(EXIT_OVER_DOUBT_KEY, Json())));
  ASSERT_TRUE(done.trade);
  const auto entered = ledger->get_trade(done.trade->id);
  ASSERT_TRUE(entered);
  EXPECT_NE(entered->id, id);
  EXPECT_EQ(entered->symbol, m.to_symbol);
  EXPECT_EQ(entered->direction, m.direction);
}

INSTANTIATE_TEST_SUITE_P(
    ExitDoubt, HeldMovement,
    ::testing::Values(
        Movement{"shift",
                 [](RuntimeEngine& e, const std::string& id, bool confirmed) {
                   return e.roll(id, "up", 1, 0.0, std::nullopt, 0.0, std::nullopt, std::nullopt, 0.0, confirmed);
                 },
                 "113", "NIFTY26D2924050CE", "buy"},
        Movement{"flip_side",
                 [](RuntimeEngine& e, const std::string& id, bool confirmed) {
                   return e.flip(id, "side", 0.0, confirmed);
                 },
                 "111", SYMBOL, "sell"},
        Movement{"flip_option",
                 [](RuntimeEngine& e, const std::string& id, bool confirmed) {
                   return e.flip(id, "option", 0.0, confirmed);
                 },
                 "112", "NIFTY26D2924000PE", "buy"}),
    [](const ::testing::TestParamInfo<Movement>& info) { return std::string(info.param.name); });

// A shift of many legs asks nothing: a held leg sends nothing and its line says it was held for
// the trader's word, naming the order in doubt.
TEST_F(MovementDoubt, ABulkShiftNamesAHeldLegAndSendsNothingForIt) {
  const std::string id = leg_with_lost_exit();
  tick(*dhan_feed, "111", 95.0);
  tick(*dhan_feed, "113", 60.0);
  const auto placed = dhan_live->placed();
  const Json out = engine->bulk_roll("live", "CE", "up", 1);
  EXPECT_EQ(dhan_live->placed(), placed);
  ASSERT_EQ(out.at("results").size(), 1u);
  const Json& line = out["results"][0];
  EXPECT_EQ(line.value("tradeId", ""), id);
  EXPECT_FALSE(line.value("ok", true));
  EXPECT_EQ(line.value("stage", ""), "exit_not_placed");
  const std::string message = line.value("message", "");
  EXPECT_EQ(message.rfind("Held for your word, no exit sent", 0), 0u) << message;
  EXPECT_NE(message.find(std::string("SELL 75 ") + SYMBOL + " (exit)"), std::string::npos) << message;
  EXPECT_TRUE(ledger->get_trade(id)->is_open());
}

// A broker refusal that says nothing of the order itself (a throttle) never gives the stop up: it is
// tried past the waits of a lasting refusal until it goes, which a lasting one is not.
TEST_F(ExitDoubt, APassingRefusalIsTriedPastTheGiveUpCount) {
  struct Throttled : ScriptedAdapter {
    using ScriptedAdapter::ScriptedAdapter;
    std::atomic<int> refuse{0};  // how many more sells to refuse
    std::string why;
    std::string last_why;  // the last refusal's words, when they differ
    PlaceOutcome place_order(const OrderRequest& r) noexcept override {
      if (r.direction == "sell" && refuse.load() > 0) {
        const bool last = --refuse == 0;
        sells_refused++;
        return {false, std::nullopt, "rejected", last && !last_why.empty() ? last_why : why};
      }
      return ScriptedAdapter::place_order(r);
    }
    std::atomic<int> sells_refused{0};
  };
  struct Case {
    const char* why;
    bool passing;
    const char* last_why;  // the passing refusals end in one that may last, which alone gives nothing up
  };
  for (const Case c : {Case{"Too many requests: rate limit exceeded, try again later", true, ""},
                       Case{"Broker refused the order: RMS margin", false, ""},
                       Case{"Too many requests: rate limit exceeded, try again later", true,
                            "Broker refused the order: RMS margin"}}) {
    SCOPED_TRACE(std::string(c.why) + " / " + c.last_why);
    auto broker = std::make_shared<Throttled>("Throttled");
    broker->clock = clock.fn();
    broker->why = c.why;
    broker->last_why = c.last_why;
    dhan_live = broker;
    make_engine();
    listen();
    const std::string id = open_leg().id;
    RuntimeControls rc;
    rc.sl = 10;
    engine->set_controls(id, rc);
    constexpr int REFUSALS = 8;  // twice the attempts a lasting refusal gets
    broker->refuse = REFUSALS;
    for (int i = 0; i < REFUSALS + 1; ++i) {
      cross_stop(id);
      clock.advance_s(RISK_EXIT_RETRY_WAITS_S.back() + 1);
    }
    if (c.passing) {
      EXPECT_EQ(broker->sells_refused.load(), REFUSALS);
      EXPECT_EQ(events_of("risk_exit_stopped", id), 0);
      EXPECT_EQ(ledger->get_trade(id)->status, "closed");
      // Told while the waits grew; the tries after them are not told again each time.
      EXPECT_EQ(events_of("risk_exit_refused", id),
                static_cast<int>(RISK_EXIT_RETRY_WAITS_S.size()) + (*c.last_why ? 1 : 0));
    } else {
      EXPECT_EQ(broker->sells_refused.load(), static_cast<int>(RISK_EXIT_RETRY_WAITS_S.size()) + 1);
      EXPECT_EQ(events_of("risk_exit_stopped", id), 1);
      EXPECT_EQ(ledger->get_trade(id)->status, "open");
    }
  }
}

// A square-off time that could not take a leg out is tried again on the following passes until the
// leg is out; the trader is told of the first refusal at once, in a notice that stays (an error).
TEST_F(ExitDoubt, ASquareOffThatCouldNotActIsTriedAgainUntilTheLegIsOut) {
  const std::string id = squared_off_under_refusal();
  EXPECT_TRUE(ledger->get_trade(id)->is_open());
  EXPECT_EQ(events_of("auto_exit_failed", id), 1);
  const Trade told = *ledger->get_trade(id);
  const auto notice = notice_for("auto_exit_failed", &told);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->level, "error");
  EXPECT_NE(notice->message.find("(Broker refused the order: RMS margin)"), std::string::npos) << notice->message;
  EXPECT_NE(notice->message.find("tried again until the position is out"), std::string::npos) << notice->message;
  // Refused twice more on the waits, then taken.
  std::size_t sells = orders_of(id, "exit").size();
  for (const double wait : {AUTO_EXIT_RETRY_WAITS_S[0], AUTO_EXIT_RETRY_WAITS_S[1]}) {
    clock.advance_s(wait - 1);
    tick(*dhan_feed, "111", 95.0);
    engine->_evaluate_auto_exit_time();
    EXPECT_EQ(orders_of(id, "exit").size(), sells);  // not before its wait
    clock.advance_s(1);
    tick(*dhan_feed, "111", 95.0);
    engine->_evaluate_auto_exit_time();  // the look runs on a worker
    ++sells;
    EXPECT_TRUE(eventually([&] { return orders_of(id, "exit").size() == sells; }));
    auto& d = EngineAccess::d(*engine);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard g(d.intent_mu);
      return d.reconcile_posted.empty();
    }));
  }
  EXPECT_EQ(events_of("auto_exit_failed", id), 1);
  refuse_sells = false;
  clock.advance_s(AUTO_EXIT_RETRY_WAITS_S[2]);
  tick(*dhan_feed, "111", 95.0);
  engine->_evaluate_auto_exit_time();
  EXPECT_TRUE(eventually([&] { return ledger->get_trade(id)->status == "closed"; }));
  EXPECT_EQ(ledger->get_trade(id)->last_exit_reason, "AUTO_EXIT_TIME");
  // Out: no more tries.
  const auto placed = dhan_live->placed();
  clock.advance_s(AUTO_EXIT_RETRY_WAITS_S.back() + 1);
  engine->_evaluate_auto_exit_time();
  EXPECT_EQ(dhan_live->placed(), placed);
}

// The square-off time owes a leg it could not take out until the leg is out: a trader's own exit the
// broker refuses meanwhile ends none of its looks.
TEST_F(ExitDoubt, ATradersRefusedExitLeavesTheSquareOffTimesLooksStanding) {
  const std::string id = squared_off_under_refusal();
  ASSERT_TRUE(ledger->get_trade(id)->is_open());
  EXPECT_FALSE(engine->exit(id, std::nullopt, "MANUAL_EXIT", std::nullopt, true).ok);
  refuse_sells = false;
  clock.advance_s(AUTO_EXIT_RETRY_WAITS_S[0]);
  tick(*dhan_feed, "111", 95.0);
  engine->tick();
  // The leg reads closed from its exit's fill a moment before the send's reason is written on it.
  EXPECT_TRUE(eventually([&] {
    const auto t = ledger->get_trade(id);
    return t->status == "closed" && t->last_exit_reason == "AUTO_EXIT_TIME";
  })) << ledger->get_trade(id)->status << " " << ledger->get_trade(id)->last_exit_reason;
}

// The verdict is written under the leg's lock: a stop crossing the moment its row is committed
// decides only after the verdict and its check's mark are both in, so it looks the order up again
// (it has landed meanwhile) and sends no second exit.
TEST_F(ExitDoubt, TheVerdictAndAStopCrossingAreOrdered) {
  const std::string id = open_leg().id;
  RuntimeControls rc;
  rc.sl = 10;
  engine->set_controls(id, rc);
  dhan_live->set_script([](const OrderRequest&) { return Answer::held_up; });
  engine->exit(id);
  dhan_live->set_script(nullptr);
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 6000));
  clock.advance_s(UNKNOWN_ABSENT_AFTER_S + 1);
  tick(*dhan_feed, "111", 85.0);
  std::thread stop;
  std::atomic<bool> crossed{false};
  const int listener = add_commit_listener(*ledger, [&](const std::vector<LedgerChange>& changes) {
    for (const auto& ch : changes)
      if (ch.kind == LedgerChange::Kind::order && ch.order.trade_id == id &&
          json_truthy(ch.order.raw.value(NOT_PLACED_VERDICT_KEY, Json())) && !crossed.exchange(true)) {
        // The order arrives at the broker just after its verdict, and the stop crosses then.
        dhan_live->land_held();
        stop = std::thread([&] { engine->exit(id, std::nullopt, "SL_HIT"); });
      }
  });
  const auto placed = dhan_live->placed();
  engine->reconcile_unconfirmed_orders();
  remove_commit_listener(*ledger, listener);
  ASSERT_TRUE(crossed.load()) << "no verdict was written";
  stop.join();
  EXPECT_EQ(dhan_live->placed(), placed) << "a second exit went out beside the one that landed";
  const auto exits = orders_of(id, "exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_TRUE(json_truthy(exits[0].raw.value("adopted_after_not_placed", Json())));
  EXPECT_EQ(ledger->get_trade(id)->status, "closed");
}

// Any order taken back after its verdict is told in the diary and by a notice that says what the
// leg now is, in place of the earlier advice.
TEST_F(ExitDoubt, ALateFindIsToldWithWhatTheLegNowIs) {
  const std::string head = " recorded as not placed reached the broker after all; ";
  struct Case {
    const char* name;
    bool entry;
    bool fills;
    std::function<std::string(const Trade&)> says;
  };
  const std::vector<Case> cases = {
      {"an entry", true, true,
       [&](const Trade& t) { return "an order" + head + "the leg is open at " + format_amount(*t.entry_price) + "."; }},
      // Resting unfilled, it holds nothing: no price to be open at.
      {"an entry that rests", true, false,
       [&](const Trade&) {
         return "an order" + head + "it rests there unfilled, so the leg holds nothing until it fills.";
       }},
      {"an exit that filled", false, true,
       [&](const Trade& t) { return "an exit" + head + "the leg is closed at " + format_amount(*t.exit_price) + "."; }},
      {"an exit that rests", false, false,
       [&](const Trade&) { return "an exit" + head + "it rests there as the leg's exit, and the leg is open until it fills."; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    if (c.entry) {
      tick(*dhan_feed, "111", 100.0);
      dhan_live->fill_at_once = c.fills;
      lose_until_verdict([&] {
        id = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live").at(0).trade->id;
      });
      dhan_live->fill_at_once = true;
    } else {
      id = open_leg().id;
      dhan_live->fill_at_once = c.fills;
      lose_until_verdict([&] { engine->exit(id); });
      dhan_live->fill_at_once = true;
    }
    check_now();
    ASSERT_EQ(events_of("late_order_found", id), 0);
    ASSERT_EQ(dhan_live->land_held().size(), 1u);
    check_at(POSITION_CHECK_AFTER_S[0] + 1);
    EXPECT_EQ(events_of("late_order_found", id), 1);
    const Trade leg = *ledger->get_trade(id);
    if (c.fills) {
      ASSERT_TRUE(leg.entry_price);
    }
    if (c.fills && !c.entry) {
      ASSERT_TRUE(leg.exit_price);
    }
    const std::string says = c.says(leg);
    const auto line = describe("late_order_found", &leg);
    ASSERT_TRUE(line);
    EXPECT_NE(line->sentence.find(says), std::string::npos) << line->sentence;
    const auto notice = notice_for("late_order_found", &leg);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Order reached the broker");
    EXPECT_EQ(notice->level, "warning");
    EXPECT_NE(notice->message.find(says), std::string::npos) << notice->message;
  }
}

// An exit recorded as not placed, and the leg raised for a difference at the broker before that exit
// lands: the raise does not end the search. The exit is looked up at the rest of the verdict's
// schedule, taken back when found and told, and the leg follows it out of the difference.
TEST_F(ExitDoubt, AnExitFoundAfterItsLegWasRaisedIsTakenBackAndTheLegFollows) {
  for (const bool fills : {true, false}) {
    SCOPED_TRACE(fills ? "the late exit filled" : "the late exit rests");
    // A broker of its own per case: the positions set in one are not the other's.
    dhan_live = std::make_shared<ScriptedAdapter>("DhanScripted");
    dhan_live->clock = clock.fn();
    make_engine();
    listen();
    const std::string id = open_leg().id;
    const auto bought = dhan_live->net_positions();
    ASSERT_EQ(bought.size(), 1u);
    dhan_live->fill_at_once = fills;
    lose_until_verdict([&] { engine->exit(id); });
    dhan_live->fill_at_once = true;
    ASSERT_EQ(orders_of(id, "exit").at(0).status, "rejected");
    // The broker's positions show no lot, its order book not yet the exit: two checks raise the leg.
    dhan_live->set_positions({});
    check_now();
    check_at(VERIFY_EVERY_S + 1);
    ASSERT_EQ(check_of(id), "found");
    ASSERT_EQ(events_of("position_differs", id), 1);
    ASSERT_FALSE(ledger->get_trade(id)->verification_pending()) << "a raise holds the leg";
    ASSERT_EQ(events_of("late_order_found", id), 0);
    // The exit lands at last; a resting one leaves the lot at the broker.
    ASSERT_EQ(dhan_live->land_held().size(), 1u);
    if (!fills) dhan_live->set_positions(bought);
    check_at(POSITION_CHECK_AFTER_S[1] + 1);
    EXPECT_EQ(events_of("late_order_found", id), 1);
    const auto exits = orders_of(id, "exit");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_TRUE(json_truthy(exits[0].raw.value("adopted_after_not_placed", Json())));
    ASSERT_TRUE(exits[0].broker_order_id);
    const Trade leg = *ledger->get_trade(id);
    EXPECT_EQ(leg.status, fills ? "closed" : "open");
    // The correction raised before would open a position now: it is gone.
    EXPECT_FALSE(leg.raw.contains("positionCorrection"));
    if (fills) {
      ASSERT_TRUE(leg.exit_price);
    }
    const std::string says = fills ? "the leg is closed at " + format_amount(*leg.exit_price) + "."
                                   : std::string("it rests there as the leg's exit, and the leg is open until it fills.");
    const auto line = describe("late_order_found", &leg);
    ASSERT_TRUE(line);
    EXPECT_NE(line->sentence.find(says), std::string::npos) << line->sentence;
    const auto notice = notice_for("late_order_found", &leg);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Order reached the broker");
    if (!fills) {
      // The broker and the leg agree again: the verification clears the difference, and the exit at
      // work there takes the leg out when it fills.
      check_at(POSITION_CHECK_AFTER_S[1] + 1 + VERIFY_EVERY_S + 1);
      EXPECT_FALSE(ledger->get_trade(id)->verification_pending());
      ASSERT_TRUE(dhan_live->trade_if_open(*exits[0].broker_order_id, 95.0));
      engine->_refresh_trade_orders(*ledger->get_trade(id), true);
      EXPECT_EQ(ledger->get_trade(id)->status, "closed");
    }
    EXPECT_EQ(events_of("position_differs", id), 1);
    EXPECT_EQ(events_of("late_order_found", id), 1);
  }
}

// A restart while the raised leg's schedule lasts does not end the search either.
TEST_F(ExitDoubt, ARaisedLegGoesOnLookingForItsExitAfterARestart) {
  const std::string id = open_leg().id;
  lose_until_verdict([&] { engine->exit(id); });
  dhan_live->set_positions({});
  check_now();
  check_at(VERIFY_EVERY_S + 1);
  ASSERT_EQ(check_of(id), "found");
  make_engine();
  listen();
  ASSERT_EQ(dhan_live->land_held().size(), 1u);
  check_at(POSITION_CHECK_AFTER_S[0] + VERIFY_EVERY_S + 2);
  EXPECT_EQ(events_of("late_order_found", id), 1);
  EXPECT_EQ(ledger->get_trade(id)->status, "closed");
}

}  // namespace
}  // namespace velmora::testing_engine
