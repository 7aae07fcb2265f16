// The position watch against a scripted broker: each live account with legs today is read on the
// status pool every 30 s and soon after a leg of it ends, one positions read a round; a difference the
// legs do not explain is raised after two reads with nothing in flight, on the legs that explain it,
// with advice that only takes off what the broker holds, and goes when the broker agrees. A second
// exit that fills on a flat leg is raised by the read that finds it, and a sibling's late exit is taken
// in before a leg's check judges the contract.

#include "late_order_fixture.h"

#include "engine/account_marks.h"
#include "fakes/ledger_seed.h"
#include "engine/activity.h"
#include "engine/runtime_engine_impl.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing_engine {
namespace {

using Answer = ScriptedAdapter::Answer;

constexpr const char* SYMBOL = "NIFTY26D2924000CE";

class PositionWatch : public LateOrderFixture {
 protected:
  void SetUp() override {
    LateOrderFixture::SetUp();
    listen();
  }

  // One watch round: the clock moves past the watch's period and the pass schedules what is due.
  void watch_read() {
    clock.advance_s(POSITION_WATCH_EVERY_S + 1);
    check_now();
  }
  // The broker's positions of the Dhan contract 24000 CE (and, when given, of the put beside it).
  void broker_holds(std::int64_t call, std::optional<std::int64_t> put = std::nullopt) {
    std::vector<NetPosition> rows;
    if (call != 0) rows.push_back({"NFO", "111", SYMBOL, "MIS", call, call});
    if (put) rows.push_back({"NFO", "112", "NIFTY26D2924000PE", "MIS", *put, *put});
    dhan_live->set_positions(rows);
  }
  std::string advice(const std::string& id) {
    return json_text(ledger->get_trade(id)->raw.value("positionCorrection", Json()));
  }
  // A fresh broker, ledger and engine: what one case leaves is not the next one's.
  void fresh() {
    engine.reset();
    ledger = std::make_unique<Ledger>(dir_ / ("run-" + std::to_string(++runs_) + ".db"), Ledger::ScopeFn{}, clock.fn());
    dhan_live = std::make_shared<ScriptedAdapter>("DhanScripted");
    dhan_live->clock = clock.fn();
    make_engine();
    listen();
  }
  int runs_ = 0;
};

// Per path: what the broker holds beside a leg, read by the watch three times (and across a restart
// where the row says so). Raised once, after the second read, with the order that puts it right, and
// gone once the broker agrees; never raised while an order may still explain it.
TEST_F(PositionWatch, ADifferenceIsRaisedAfterTwoReadsWithNothingInFlightAndGoesWhenTheBrokerAgrees) {
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the leg, and what the broker holds beside it
    bool raised;
    std::string advice;
    std::int64_t agreed;  // what the broker holds once the difference is put right
    bool restart = false;
  };
  const std::vector<Case> cases = {
      {"the broker agrees",
       [&] { return open_leg().id; }, false, "", 0},
      {"an exit filled at the broker, not read here yet",
       [&] {
         const std::string id = open_leg().id;
         dhan_live->fill_at_once = false;
         EXPECT_TRUE(engine->exit(id).ok);
         dhan_live->fill(*orders_of(id, "exit").at(0).broker_order_id, 100.0);
         broker_holds(0);
         return id;
       },
       false, "", 0},
      {"an exit resting unfilled at the broker, which is flat already",
       [&] {
         const std::string id = open_leg().id;
         dhan_live->fill_at_once = false;
         EXPECT_TRUE(engine->exit(id).ok);
         broker_holds(0);
         return id;
       },
       true, "", 75},
      {"an exit still working, across a restart",
       [&] {
         const std::string id = open_leg().id;
         dhan_live->fill_at_once = false;
         EXPECT_TRUE(engine->exit(id).ok);
         return id;
       },
       false, "", 0, true},
      {"a contract never traded today",
       [&] {
         const std::string id = open_leg().id;
         broker_holds(75, -75);
         return id;
       },
       false, "", 0},
      {"the broker holds more than the open leg",
       [&] {
         const std::string id = open_leg().id;
         broker_holds(150);
         return id;
       },
       true, std::string("SELL 75 ") + SYMBOL, 75},
      {"the broker holds nothing of an open leg (no order opens a position there)",
       [&] {
         const std::string id = open_leg().id;
         broker_holds(0);
         return id;
       },
       true, "", 75},
      {"the broker still holds a closed leg",
       [&] {
         const std::string id = open_leg().id;
         EXPECT_TRUE(engine->exit(id).ok);
         EXPECT_EQ(ledger->get_trade(id)->status, "closed");
         broker_holds(75);
         return id;
       },
       true, std::string("SELL 75 ") + SYMBOL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::string id = c.make();
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    watch_read();
    EXPECT_EQ(events_of("position_differs", id), 0) << "raised on one read";
    if (c.restart) {
      make_engine();
      listen();
    }
    watch_read();
    watch_read();
    EXPECT_EQ(events_of("position_differs", id), c.raised ? 1 : 0);
    EXPECT_EQ(check_of(id) == "found", c.raised);
    if (!c.raised) continue;
    EXPECT_EQ(advice(id), c.advice);
    const Trade raised = *ledger->get_trade(id);
    const auto notice = notice_for("position_differs", &raised);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Position differs at the broker");
    // Put right at the broker: the mark goes, and does not come back.
    broker_holds(c.agreed);
    watch_read();
    watch_read();
    const Trade leg = *ledger->get_trade(id);
    EXPECT_NE(check_of(id), "found");
    EXPECT_EQ(advice(id), "");
    EXPECT_NE(leg.last_status_error, POSITION_DIFFERS);
    EXPECT_FALSE(leg.raw.contains("position_verification")) << leg.raw.dump();
    EXPECT_EQ(events_of("position_differs", id), 1);
  }
}

// One positions read a round, every 30 s while the account has legs today and a couple of seconds
// after one of its legs ends; an account without legs today is never read.
TEST_F(PositionWatch, ReadsEachAccountWithLegsTodayOnItsPeriodAndSoonAfterALegEnds) {
  const auto dhan_reads = std::make_shared<std::atomic<int>>(0);
  const auto zerodha_reads = std::make_shared<std::atomic<int>>(0);
  dhan_live->set_on_positions([dhan_reads] { ++*dhan_reads; });
  zerodha_live->set_on_positions([zerodha_reads] { ++*zerodha_reads; });
  const std::string id = open_leg().id;
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  check_now();
  const int first = dhan_reads->load();
  EXPECT_EQ(first, 1);
  for (int s = 0; s < 10; ++s) {  // the pass runs every second; the watch reads on its period
    clock.advance_s(1);
    check_now();
  }
  EXPECT_EQ(dhan_reads->load(), first);
  ASSERT_TRUE(engine->exit(id).ok);
  ASSERT_EQ(ledger->get_trade(id)->status, "closed");
  clock.advance_s(1);
  check_now();  // the end is seen; the read follows it shortly, not 30 s on
  EXPECT_EQ(dhan_reads->load(), first);
  clock.advance_s(POSITION_WATCH_AFTER_END_S);
  check_now();
  EXPECT_EQ(dhan_reads->load(), first + 1);
  watch_read();
  EXPECT_EQ(dhan_reads->load(), first + 2);
  EXPECT_EQ(zerodha_reads->load(), 0);
}

// A second exit fills on a leg already out: the read that finds it raises the difference at once,
// with the order that puts it right. Once the trader has put it right at the broker it goes, and no
// later read, the watch's included, raises it again, nor a restart.
TEST_F(PositionWatch, ASecondExitFilledOnAFlatLegIsRaisedByTheReadThatFindsIt) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> second;  // leaves the second exit resting; its order id
  };
  const std::vector<Case> cases = {
      {"the parked stop fills, then the target under a cancel the broker took and did not carry out",
       [&](const std::string& id) {
         dhan_live->fill_at_once = false;
         engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "Both"; });
         engine->set_sl_target(id, 90.0, 130.0);
         const auto stop = orders_of(id, "stop_loss").at(0);
         const auto target = orders_of(id, "target").at(0);
         dhan_live->cancel_later = true;
         dhan_live->fill(*stop.broker_order_id, 90.0);
         engine->_refresh_trade_orders(*ledger->get_trade(id), true);
         EXPECT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
         EXPECT_EQ(ledger->get_trade(id)->open_quantity, 0);
         return *target.broker_order_id;
       }},
      {"a manual exit recorded while the program's exit rests",
       [&](const std::string& id) {
         dhan_live->fill_at_once = false;
         EXPECT_TRUE(engine->exit(id).ok);
         const auto exit = orders_of(id, "exit").at(0);
         dhan_live->cancel_later = true;
         engine->record_manual_exit(id, 99.0);
         EXPECT_EQ(ledger->get_trade(id)->open_quantity, 0);
         return *exit.broker_order_id;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "None"; });
    const std::string id = open_leg().id;
    const std::string second = c.second(id);
    ASSERT_TRUE(dhan_live->trade_if_open(second, 130.0)) << "the second exit was off before it filled";
    EXPECT_EQ(events_of("position_differs", id), 0);
    engine->_refresh_trade_orders(*ledger->get_trade(id), true);
    EXPECT_EQ(events_of("position_differs", id), 1);
    EXPECT_EQ(check_of(id), "found");
    EXPECT_EQ(advice(id), "") << "advised before a positions read";
    // The watch counts the raised double: nothing more is raised while the broker shows it (the
    // trader's own exit was made at the broker too). The read advises from what it finds.
    dhan_live->cancel_later = false;
    dhan_live->carry_out_cancels();
    broker_holds(-75);
    watch_read();
    EXPECT_EQ(advice(id), std::string("BUY 75 ") + SYMBOL);
    watch_read();
    EXPECT_EQ(events_of("position_differs", id), 1);
    EXPECT_EQ(check_of(id), "found");
    // Put right at the broker.
    broker_holds(0);
    watch_read();
    watch_read();
    EXPECT_NE(check_of(id), "found");
    EXPECT_EQ(advice(id), "");
    make_engine();
    listen();
    watch_read();
    watch_read();
    EXPECT_NE(check_of(id), "found") << "raised again after a restart";
    EXPECT_EQ(events_of("position_differs", id), 1);
  }
}

// Leg A went out over a doubt; leg B beside it had its exit recorded as not placed, which then landed
// and filled, so the broker is flat while B still reads open. A's check takes B's late exit in before
// it judges the contract: nothing is raised on A, and B closes.
TEST_F(PositionWatch, ASiblingsLateExitIsTakenInBeforeALegsCheckJudgesTheContract) {
  const std::string a = open_leg().id;
  dhan_live->set_script([](const OrderRequest&) { return Answer::lost; });
  engine->exit(a);
  dhan_live->set_script(nullptr);
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  clock.advance_s(UNKNOWN_ABSENT_AFTER_S + 1);
  engine->reconcile_unconfirmed_orders();
  ASSERT_EQ(orders_of(a, "exit").at(0).status, "rejected");
  check_now();
  ASSERT_TRUE(engine->exit(a, std::nullopt, "MANUAL_EXIT", std::nullopt, true).ok);
  ASSERT_EQ(ledger->get_trade(a)->status, "closed");
  const std::string b = open_leg().id;
  lose_until_verdict([&] { engine->exit(b); });
  ASSERT_EQ(ledger->get_trade(b)->status, "open");
  check_now();
  ASSERT_EQ(dhan_live->land_held().size(), 1u);
  ASSERT_EQ(net_at_broker(*dhan_live), 0);
  // B's own check is not due for a while; A's (over its doubt) runs at every verification.
  {
    auto& d = EngineAccess::d(*engine);
    std::lock_guard g(d.accounts_mu);
    d.position_checks.at(b).due = clock.now() + std::chrono::hours(1);
  }
  for (int i = 0; i < 2; ++i) {
    clock.advance_s(VERIFY_EVERY_S + 1);
    check_now();
  }
  EXPECT_EQ(events_of("position_differs", a), 0);
  EXPECT_NE(check_of(a), "found");
  EXPECT_EQ(advice(a), "");
  EXPECT_EQ(ledger->get_trade(b)->status, "closed");
  EXPECT_EQ(events_of("position_differs", b), 0);
}

// A raise marks and advises only: the leg stays open to its stop, its exits and the book's rules. An
// exit of it sends no more than the broker's latest read holds the leg's way, and says so.
TEST_F(PositionWatch, ARaisedLegKeepsItsExitsAndAnExitNeverOpensAPositionAtTheBroker) {
  struct Case {
    const char* name;
    std::int64_t lots;
    std::int64_t broker;
    std::int64_t sent;  // what the exit sends
    bool unreadable = false;  // the positions cannot be read since the raise
  };
  for (const auto& c : std::vector<Case>{{"the broker holds more than the leg", 1, 150, 75},
                                         {"the broker holds part of the leg", 2, 75, 75},
                                         {"the broker holds nothing of the leg", 1, 0, 0},
                                         {"the broker holds the other way", 1, -75, 0},
                                         {"the last good read holds part, the reads fail since", 2, 75, 75, true},
                                         {"the last good read holds nothing, the reads fail since", 1, 0, 0, true}}) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::string id = open_leg("live", c.lots).id;
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    broker_holds(c.broker);
    watch_read();
    watch_read();
    ASSERT_EQ(check_of(id), "found");
    const Trade raised = *ledger->get_trade(id);
    EXPECT_FALSE(raised.verification_pending()) << raised.raw.dump();
    EXPECT_TRUE(raised.is_open());
    if (c.unreadable) {
      // However old, the last good read stands; the exit says the reads fail since.
      dhan_live->positions_fail = true;
      watch_read();
      watch_read();
    }
    const auto sends = dhan_live->orders().size();
    const ExitResult r = engine->exit(id);
    EXPECT_EQ(dhan_live->orders().size(), sends + (c.sent > 0 ? 1 : 0));
    if (c.sent > 0) {
      EXPECT_EQ(dhan_live->orders().back().request.quantity, c.sent);
    }
    const std::int64_t asked = 75 * c.lots;
    if (c.sent < asked) {
      EXPECT_EQ(r.ok, c.sent > 0) << r.message;
      EXPECT_NE(r.message.find(c.sent > 0 ? "the exit sent " + std::to_string(c.sent) + " of " + std::to_string(asked)
                                          : std::string("no exit was sent")),
                std::string::npos)
          << r.message;
      EXPECT_EQ(events_of("exit_limited", id), 1);
      const Trade after = *ledger->get_trade(id);
      const auto line = describe("exit_limited", &after);
      ASSERT_TRUE(line);
      EXPECT_NE(line->sentence.find("would open a position"), std::string::npos) << line->sentence;
      EXPECT_EQ(r.message.find("cannot be read since") != std::string::npos, c.unreadable) << r.message;
      EXPECT_EQ(line->sentence.find("its last good read, at ") != std::string::npos, c.unreadable) << line->sentence;
      // What is sent is gone from the room until the next read: a second press sends nothing more.
      const auto before = dhan_live->orders().size();
      engine->exit(id);
      EXPECT_EQ(dhan_live->orders().size(), before);
    } else {
      EXPECT_TRUE(r.ok) << r.message;
      EXPECT_EQ(events_of("exit_limited", id), 0);
    }
  }
}

// At a start, restored legs are released once the broker's net equals the contract legs' net,
// whichever way each leg went, 0 included; not while they differ.
TEST_F(PositionWatch, RestoredLegsBothWaysAreReleasedWhenTheNetsAgree) {
  struct Case {
    const char* name;
    std::int64_t bought_lots, sold_lots;
    std::optional<std::int64_t> broker;  // set, or the broker's fills as they are
    bool released;
  };
  for (const auto& c : std::vector<Case>{{"bought and sold alike, the broker flat", 1, 1, std::nullopt, true},
                                         {"two bought, one sold", 2, 1, std::nullopt, true},
                                         {"bought and sold alike, the broker long", 1, 1, 75, false}}) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::string bought = open_leg("live", c.bought_lots, "buy").id;
    const std::string sold = open_leg("live", c.sold_lots, "sell").id;
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    if (c.broker) broker_holds(*c.broker);
    make_engine();
    listen();
    ASSERT_TRUE(ledger->get_trade(bought)->verification_pending());
    clock.advance_s(VERIFY_EVERY_S + 1);
    check_now();
    EXPECT_EQ(!ledger->get_trade(bought)->verification_pending(), c.released);
    EXPECT_EQ(!ledger->get_trade(sold)->verification_pending(), c.released);
  }
}

// A closed leg whose check finds the broker holding what no leg explains is raised itself; the
// contract is never left to a check that names nobody.
TEST_F(PositionWatch, AClosedLegsOwnCheckRaisesItselfWhenNoOtherLegExplains) {
  const std::string a = open_leg().id;
  lose_until_verdict([&] { engine->exit(a); });
  ASSERT_TRUE(engine->exit(a, std::nullopt, "MANUAL_EXIT", std::nullopt, true).ok);
  ASSERT_EQ(ledger->get_trade(a)->status, "closed");
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  // Bought behind the program's back: the leg's late sell would not explain it.
  broker_holds(75);
  for (int i = 0; i < 3; ++i) {
    clock.advance_s(VERIFY_EVERY_S + 1);
    check_now();
  }
  EXPECT_EQ(check_of(a), "found");
  EXPECT_EQ(events_of("position_differs", a), 1);
  EXPECT_EQ(advice(a), std::string("SELL 75 ") + SYMBOL);
  // Its alarm holds the current order only.
  broker_holds(150);
  watch_read();
  EXPECT_EQ(advice(a), std::string("SELL 150 ") + SYMBOL);
  const Trade leg = *ledger->get_trade(a);
  const auto notice = notice_for("position_differs", &leg);
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->message.find("SELL 150 "), std::string::npos) << notice->message;
  EXPECT_EQ(notice->message.find("SELL 75 "), std::string::npos) << notice->message;
}

// A check the other tool's leg has running, as the ledger records it, keeps the watch from raising the
// gap it is about to take in on this tool's leg, but only while that tool runs it: a check left in the
// ledger by a tool that has closed (or one whose schedule ended long ago) blinds nothing.
TEST_F(PositionWatch, TheOtherToolsCheckInTheLedgerKeepsTheWatchOffThisToolsLegOnlyWhileItRuns) {
  struct Case {
    const char* name;
    std::optional<double> alive_s_ago;  // the other tool's last mark; none: never
    double check_since_s_ago;
    bool raised;
  };
  for (const auto& c : std::vector<Case>{{"the other tool runs", 0.0, 30.0, false},
                                         {"the other tool has closed", std::nullopt, 30.0, true},
                                         {"the other tool's last mark is old", 600.0, 30.0, true},
                                         {"its check's schedule ended long ago", 0.0, 7200.0, true}}) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::string mine = open_leg().id;
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    const auto ms = [&](double s_ago) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count() -
             static_cast<std::int64_t>(s_ago * 1000);
    };
    Trade other = *ledger->get_trade(mine);
    other.id = "other-tool-leg";
    other.app_type = "pintrel";
    other.raw[POSITION_CHECK_KEY] = "watch";
    other.raw[POSITION_CHECK_SINCE_KEY] = ms(c.check_since_s_ago);
    ledger->save_trade(seed_key(), other);
    if (c.alive_s_ago) mark_tool_alive(*ledger, "pintrel", ms(*c.alive_s_ago));
    broker_holds(75);  // the other tool's late exit has landed; its leg still reads open
    for (int i = 0; i < 3; ++i) watch_read();
    EXPECT_EQ(events_of("position_differs", mine), c.raised ? 1 : 0);
    EXPECT_EQ(check_of(mine) == "found", c.raised);
  }
}

// The contract's one advice follows the latest read whichever tool's leg carries it: the other tool's
// raised leg, its tool closed, is brought up to date by this tool's read.
TEST_F(PositionWatch, TheContractsAdviceFollowsTheLatestReadWhicheverToolsLegCarriesIt) {
  const std::string mine = open_leg().id;
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  Trade other = *ledger->get_trade(mine);
  other.id = "other-tool-leg";
  other.app_type = "pintrel";
  other.raw[POSITION_CHECK_KEY] = "found";
  other.raw[POSITION_CORRECTION_KEY] = std::string("SELL 75 ") + SYMBOL;
  other.raw[POSITION_BROKER_NET_KEY] = 225;
  ledger->save_trade(seed_key(), other);
  broker_holds(300);  // the legs here 150
  watch_read();
  EXPECT_EQ(advice("other-tool-leg"), std::string("SELL 150 ") + SYMBOL);
  EXPECT_EQ(advice(mine), "");
  const Trade carried = *ledger->get_trade("other-tool-leg");
  EXPECT_EQ(json_number(carried.raw.value(POSITION_BROKER_NET_KEY, Json())), 300);
}

// One put-right order per contract, from the broker's latest read: two raised legs do not each ask it,
// the contract's 30-s read brings it up to date, and a read that no longer shows the difference
// withdraws it and takes the marks down.
TEST_F(PositionWatch, OneAdvicePerContractFollowsEveryRead) {
  const std::string a = open_leg().id;
  const std::string b = open_leg().id;
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  auto asked = [&] {
    std::vector<std::string> out;
    for (const auto& id : {a, b})
      if (!advice(id).empty()) out.push_back(advice(id));
    return out;
  };
  broker_holds(225);
  watch_read();
  watch_read();
  ASSERT_EQ(check_of(a), "found");
  ASSERT_EQ(check_of(b), "found");
  EXPECT_EQ(asked(), std::vector<std::string>{std::string("SELL 75 ") + SYMBOL});
  broker_holds(300);
  watch_read();
  EXPECT_EQ(asked(), std::vector<std::string>{std::string("SELL 150 ") + SYMBOL});
  broker_holds(150);
  watch_read();
  EXPECT_TRUE(asked().empty());
  EXPECT_NE(check_of(a), "found");
  EXPECT_NE(check_of(b), "found");
}

// Two failed positions rounds in a row put a standing mark on the account, with the time of the first;
// the next good read takes it down. Each change is told to the screens.
TEST_F(PositionWatch, AnAccountWhosePositionsCannotBeReadIsMarkedUntilTheNextGoodRead) {
  open_leg();
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  watch_read();
  dhan_live->positions_fail = true;
  watch_read();
  const std::string first = EngineAccess::d(*engine).now_text();
  EXPECT_TRUE(unreadable_positions(*ledger).empty()) << "marked after one failed round";
  watch_read();
  auto marks = unreadable_positions(*ledger);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].account_key, "Dhan:C1");
  EXPECT_EQ(marks[0].since, first);
  EXPECT_EQ(events_of("positions_unreadable", ""), 1);
  watch_read();
  EXPECT_EQ(events_of("positions_unreadable", ""), 1);
  dhan_live->positions_fail = false;
  watch_read();
  EXPECT_TRUE(unreadable_positions(*ledger).empty());
  EXPECT_EQ(events_of("positions_readable", ""), 1);
}

// Two bought legs of 75 where the broker holds 75, both raised: one room for the contract, spent by
// the first exit to go (filled or not), so each leg's Exit in turn, or Exit All, sells 75 there.
TEST_F(PositionWatch, TwoRaisedLegsWhereTheBrokerHoldsOneSellItOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string&, const std::string&)> exit;
  };
  const std::vector<Case> cases = {{"each leg's Exit in turn",
                                    [&](const std::string& a, const std::string& b) {
                                      engine->exit(a);
                                      engine->exit(b);
                                    }},
                                   {"Exit All", [&](const std::string&, const std::string&) { engine->exit_all("live"); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::string a = open_leg().id;
    const std::string b = open_leg().id;
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    broker_holds(75);
    watch_read();
    watch_read();
    ASSERT_EQ(check_of(a), "found");
    ASSERT_EQ(check_of(b), "found");
    c.exit(a, b);
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0 && EngineAccess::steps_idle(*engine); }, 8000));
    EXPECT_EQ(net_at_broker(*dhan_live), 75) << "what the legs' exits sold beside their 150 bought";
    EXPECT_GE(events_of("exit_limited", a) + events_of("exit_limited", b), 1);
  }
}

// The alarm's figures are the latest read's, rebuilt at every read like the advice; a raise leaves the
// leg's last status line as it was (a refusal written meanwhile stands).
TEST_F(PositionWatch, TheAlarmFollowsEveryReadAndARaiseKeepsTheLegsLastStatusLine) {
  const std::string id = open_leg().id;
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  const std::string refusal = "Broker refused the order: RMS margin";
  ledger->update_trade(seed_key(), id, [&](Trade& t) { t.last_status_error = refusal; });
  broker_holds(150);
  watch_read();
  watch_read();
  ASSERT_EQ(check_of(id), "found");
  EXPECT_EQ(ledger->get_trade(id)->last_status_error, refusal);
  auto alarm = [&] {
    const Trade leg = *ledger->get_trade(id);
    const auto n = notice_for("position_differs", &leg);
    return n ? n->message : std::string();
  };
  EXPECT_NE(alarm().find(std::string("The broker holds 150 of ") + SYMBOL + " at its latest read, the legs here 75"),
            std::string::npos)
      << alarm();
  EXPECT_NE(alarm().find(std::string("SELL 75 ") + SYMBOL), std::string::npos) << alarm();
  broker_holds(0);
  watch_read();
  EXPECT_NE(alarm().find(std::string("The broker holds 0 of ") + SYMBOL), std::string::npos) << alarm();
  EXPECT_EQ(alarm().find("150"), std::string::npos) << alarm();
  EXPECT_EQ(alarm().find("SELL"), std::string::npos) << alarm();
  EXPECT_EQ(ledger->get_trade(id)->last_status_error, refusal);
}

// A "cannot be read" mark another tool left on an account goes at this tool's next good read of it;
// while another tool reads it fine, this tool's own failed reads put none up.
TEST_F(PositionWatch, AnyGoodReadOfAnAccountTakesEveryToolsUnreadableMarkDown) {
  open_leg();
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  mark_positions_unreadable(*ledger, "pintrel", "Dhan:C1", "2026-12-15T10:00:00.000", "timeout");
  ASSERT_EQ(unreadable_positions(*ledger).size(), 1u);
  watch_read();
  EXPECT_TRUE(unreadable_positions(*ledger).empty());
  EXPECT_EQ(events_of("positions_readable", ""), 1);
  dhan_live->positions_fail = true;
  const auto now_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  };
  for (int i = 0; i < 3; ++i) {
    stamp_positions_read(*ledger, "Dhan:C1", now_ms());  // the other tool reads it fine
    watch_read();
  }
  EXPECT_TRUE(unreadable_positions(*ledger).empty());
  watch_read();  // nobody has read it for a minute
  ASSERT_EQ(unreadable_positions(*ledger).size(), 1u);
  EXPECT_EQ(unreadable_positions(*ledger)[0].app_type, "wendrel");
}

// One account's slow broker delays no other account's round: Dhan's positions hang while Zerodha's
// round, scheduled beside it, runs and ends.
TEST_F(PositionWatch, ASlowBrokerDelaysNoOtherAccountsRound) {
  tick(*zerodha_feed, "9001", 100.0);
  const auto placed = engine->place(intent(option("Zerodha", "9001", 24000, "PE")), {{"Zerodha:Z9"}}, "live");
  ASSERT_TRUE(placed.at(0).ok) << placed.at(0).message;
  open_leg();
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  check_now();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  dhan_live->set_on_positions([released] { released.wait_for(std::chrono::seconds(20)); });
  const auto zerodha_reads = std::make_shared<std::atomic<int>>(0);
  zerodha_live->set_on_positions([zerodha_reads] { ++*zerodha_reads; });
  clock.advance_s(POSITION_WATCH_EVERY_S + 1);
  engine->_schedule_position_verification();
  auto& d = EngineAccess::d(*engine);
  auto round_of = [&](const std::string& key) {
    std::lock_guard g(d.accounts_mu);
    return d.verifying.count(key) > 0;
  };
  EXPECT_TRUE(eventually([&] { return !round_of("Zerodha:Z9"); }, 5000)) << "Zerodha's round waited for Dhan's";
  EXPECT_EQ(zerodha_reads->load(), 1);
  EXPECT_TRUE(round_of("Dhan:C1"));
  release->set_value();
  EXPECT_TRUE(eventually([&] { return !round_of("Dhan:C1"); }, 5000));
}

// The advice never asks for an order that opens, adds to or turns a position the broker holds.
TEST(PositionAdvice, OnlyTakesOffWhatTheBrokerHolds) {
  struct Row {
    std::int64_t correction;
    std::optional<std::int64_t> broker;
    std::int64_t advice;
  };
  for (const auto& r : std::vector<Row>{{75, -75, 75},
                                        {150, -75, 75},
                                        {75, 0, 0},
                                        {75, 75, 0},
                                        {-75, 150, -75},
                                        {-150, 75, -75},
                                        {-75, -75, 0},
                                        {75, std::nullopt, 75}}) {
    SCOPED_TRACE(std::to_string(r.correction) + " at " + (r.broker ? std::to_string(*r.broker) : "unknown"));
    EXPECT_EQ(advice_from_broker(r.correction, r.broker), r.advice);
  }
}

}  // namespace
}  // namespace velmora::testing_engine
