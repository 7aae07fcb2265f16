// The rule of a leg, which the one-second pass brings every leg with anything still working at the
// broker to: never more live exit than position; no entry rest works while its leg is being exited;
// a cancel is asked again until a read settles it; a refused exit is told; a retry of the square-off
// time never waits in the pass nor undoes what the trader began since.

#include "late_order_fixture.h"

#include "engine/activity.h"
#include "engine/runtime_engine_impl.h"
#include "fakes/ledger_seed.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

namespace velmora::testing_engine {
namespace {

using Answer = ScriptedAdapter::Answer;

constexpr const char* SYMBOL = "NIFTY26D2924000CE";

std::vector<ScriptedAdapter::BrokerOrder> resting(const ScriptedAdapter& a, const std::string& side) {
  std::vector<ScriptedAdapter::BrokerOrder> out;
  for (auto& o : a.orders())
    if (o.request.direction == side && o.status == "open") out.push_back(o);
  return out;
}

std::size_t placed_of(const ScriptedAdapter& a, const std::string& side) {
  std::size_t n = 0;
  for (auto& o : a.orders()) n += o.request.direction == side;
  return n;
}

class Reconcile : public LateOrderFixture {
 protected:
  void SetUp() override {
    LateOrderFixture::SetUp();
    listen();
  }

  // One pass, and the work it handed to the workers.
  void pass() {
    engine->tick();
    ASSERT_TRUE(eventually([&] { return settled(); }, 8000));
  }

  // Passes, a second apart on the engine's clock, until `done` holds (at most `seconds`).
  template <class F>
  bool passes_until(F done, int seconds = 20) {
    for (int s = 0; s < seconds; ++s) {
      if (done()) return true;
      clock.advance_s(1.0);
      tick(*dhan_feed, "111", market);
      engine->tick();
      eventually([&] { return settled(); }, 8000);
    }
    return done();
  }

  // A live buy entry of two lots at 99 of which one lot has filled and been read; the rest works.
  std::pair<std::string, std::string> part_filled_entry() {
    dhan_live->fill_at_once = false;
    tick(*dhan_feed, "111", 100.0);
    const auto placed =
        engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 2, "LIMIT", 99), {{"Dhan:C1"}}, "live");
    EXPECT_TRUE(placed.at(0).ok) << placed[0].message;
    const std::string id = placed[0].trade->id;
    const std::string entry = *orders_of(id, "entry").at(0).broker_order_id;
    dhan_live->fill(entry, 99.0, 75);
    engine->_refresh_trade_orders(*ledger->get_trade(id), true);
    EXPECT_EQ(ledger->get_trade(id)->open_quantity, 75);
    EXPECT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    return {id, entry};
  }

  // An open live leg of `lots`, bought at once on Dhan, at a market of 100; the broker moves no order (a worked
  // exit is cancelled and replaced).
  Trade filled_leg(std::int64_t lots = 1) {
    dhan_live->fill_at_once = true;
    dhan_live->can_modify = false;
    const Trade leg = open_leg("live", lots);
    EXPECT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    market = 100.0;
    tick(*dhan_feed, "111", market);
    return leg;
  }

  // The same, its Exit priced from 100 resting at the broker.
  Trade leg_with_resting_exit() {
    const Trade leg = filled_leg();
    dhan_live->fill_at_once = false;
    EXPECT_TRUE(engine->exit(leg.id).ok);
    EXPECT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    return leg;
  }

  // The last price each pass sees.
  double market = 100.0;
};

}  // namespace

// The trader's exit of a lot was lost on its way and recorded as not placed; the trader confirmed a
// second exit, which filled and closed the leg. The lost exit lands later and rests at the broker,
// where its fill would leave the account short a lot. It is cancelled at once and named in the diary;
// a cancel the broker does not carry out is asked again; only a fill that beats the cancel is raised
// as a double, with the order that puts it right.
TEST_F(Reconcile, AnExitBeyondThePositionIsCancelledAtOnce) {
  struct Row {
    const char* name;
    bool cancel_lost;    // the first cancel is taken but never carried out
    bool fills_first;    // the late exit fills before the cancel asked again reaches it
    bool status_read;    // the pass's status read finds that fill before the cancel's own read
    const char* state;   // what the diary names
  } rows[] = {
      {"cancelled at once", false, false, false, "cancelled"},
      {"its cancel is carried out only when asked again", true, false, false, "cancelled"},
      {"it fills before the cancel asked again", true, true, false, "filled"},
      {"it fills, and the pass's status read finds it first", true, true, true, "filled"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dhan_live = std::make_shared<ScriptedAdapter>("DhanScripted");
    dhan_live->clock = clock.fn();
    make_engine();
    listen();
    const std::string id = open_leg().id;
    dhan_live->fill_at_once = false;  // the lost exit rests when it lands
    lose_until_verdict([&] { engine->exit(id); });
    dhan_live->fill_at_once = true;
    ASSERT_TRUE(engine->exit(id, std::nullopt, "MANUAL_EXIT", std::nullopt, true).ok);
    ASSERT_EQ(ledger->get_trade(id)->status, "closed");
    ASSERT_EQ(net_at_broker(*dhan_live), 0);

    dhan_live->cancel_later = row.cancel_lost;
    const auto landed = dhan_live->land_held();
    ASSERT_EQ(landed.size(), 1u);
    const std::string late = landed[0];
    check_at(POSITION_CHECK_AFTER_S[0] + 1);  // the check takes the late exit back
    ASSERT_EQ(events_of("late_order_found", id), 1);
    ASSERT_TRUE(eventually([&] { return settled(); }, 8000));
    dhan_live->cancel_later = false;  // the lost cancel is never carried out; the next one is
    if (row.cancel_lost) {
      EXPECT_EQ(at_broker(*dhan_live, late)->status, "open");
      EXPECT_NE(ledger->get_trade(id)->status, "closed") << "a leg with an order still working is not finished";
      const auto cancels = dhan_live->count("cancel");
      pass();  // too soon to ask again
      EXPECT_EQ(dhan_live->count("cancel"), cancels);
      if (row.fills_first) dhan_live->fill(late, 96.0);
      if (row.status_read) {
        engine->_refresh_trade_orders(*ledger->get_trade(id), true);
        ASSERT_TRUE(eventually([&] { return settled(); }, 8000));
      }
      clock.advance_s(CANCEL_ASK_AGAIN_S);
      pass();
      if (!row.fills_first) {
        EXPECT_EQ(dhan_live->count("cancel"), cancels + 1);
      }
    }
    ASSERT_TRUE(passes_until([&] { return at_broker(*dhan_live, late)->status != "open"; }));
    if (row.fills_first) check_now();  // the positions read its raise asks for advises from the broker
    const Trade leg = *ledger->get_trade(id);
    EXPECT_GE(events_of("surplus_exit", id), 1);
    EXPECT_EQ(json_text(leg.raw.value(SURPLUS_EXIT_KEY, Json()).value("state", Json())), row.state);
    const auto line = describe("surplus_exit", &leg);
    ASSERT_TRUE(line);
    EXPECT_NE(line->sentence.find("SELL 75"), std::string::npos) << line->sentence;
    if (row.fills_first) {
      EXPECT_EQ(net_at_broker(*dhan_live), -75);
      EXPECT_GE(events_of("position_differs", id), 1);
      EXPECT_EQ(json_text(leg.raw.value("positionCorrection", Json())), std::string("BUY 75 ") + SYMBOL);
      EXPECT_NE(line->sentence.find(std::string("BUY 75 ") + SYMBOL + " at the broker puts it right"),
                std::string::npos)
          << line->sentence;
    } else {
      EXPECT_EQ(at_broker(*dhan_live, late)->status, "cancelled");
      EXPECT_EQ(net_at_broker(*dhan_live), 0);
      EXPECT_EQ(leg.status, "closed");
      EXPECT_NE(line->sentence.find("cancelled at the broker"), std::string::npos) << line->sentence;
      EXPECT_EQ(events_of("position_differs", id), 0);
    }
  }
}

// A part-filled entry whose leg is exited: its rest is cancelled, settled by a read, and a fill of it
// found meanwhile is exited with the leg, whichever path exits it. The leg reads finished only once
// nothing of it works.
TEST_F(Reconcile, NoEntryRestWorksWhileItsLegIsExited) {
  struct Row {
    const char* name;
    const char* how;     // exit_all, square_off_time, exit
    bool cancel_late;    // the broker takes the rest's cancel but carries it out only when asked again
    bool rest_fills;     // the rest fills before that
  } rows[] = {
      {"Exit All, the rest fills before its late cancel", "exit_all", true, true},
      {"Exit All, the late cancel is asked again", "exit_all", true, false},
      {"the square-off time", "square_off_time", false, false},
      {"the trader's Exit", "exit", false, false},
      {"the trader's Exit, the rest fills before its late cancel", "exit", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    engine->update_settings([](AppSettings& s) {
      s.auto_exit_state = Json::object();
      s.global_settings.auto_exit_time.clear();
    });
    const auto [id, entry] = part_filled_entry();
    dhan_live->fill_at_once = true;  // exits fill at once
    dhan_live->cancel_later = row.cancel_late;
    tick(*dhan_feed, "111", 100.0);
    const std::string how = row.how;
    if (how == "exit_all") {
      engine->exit_all("live");
    } else if (how == "square_off_time") {
      engine->update_settings([](AppSettings& s) { s.global_settings.auto_exit_time = "11:00"; });
      engine->_evaluate_auto_exit_time();
    } else {
      ASSERT_TRUE(engine->exit(id).ok);
    }
    if (row.cancel_late) {
      dhan_live->cancel_later = false;  // taken, never carried out
      ASSERT_EQ(at_broker(*dhan_live, entry)->status, "open");
      EXPECT_EQ(ledger->get_trade(id)->status, "closing") << "the leg's rest still works at the broker";
      if (row.rest_fills) dhan_live->fill(entry, 99.0);
    }
    ASSERT_TRUE(passes_until([&] {
      return at_broker(*dhan_live, entry)->status != "open" && net_at_broker(*dhan_live) == 0 &&
             ledger->get_trade(id)->status == "closed";
    })) << "the broker holds " << net_at_broker(*dhan_live) << ", the entry is " << at_broker(*dhan_live, entry)->status
        << ", the leg " << ledger->get_trade(id)->status;
    EXPECT_EQ(at_broker(*dhan_live, entry)->status, row.rest_fills ? "complete" : "cancelled");
    EXPECT_EQ(resting(*dhan_live, "sell").size(), 0u);
  }
}

// A worked exit's cancel that fails on its way, or that the broker takes and never carries out, is
// asked again no sooner than five seconds after the last, until a read settles it; then the one
// replacement goes out.
TEST_F(Reconcile, ACancelNotConfirmedIsAskedAgainUntilAReadSettlesIt) {
  struct Row {
    const char* name;
    bool call_fails;  // else: taken, never carried out
  } rows[] = {{"the cancel fails on its way", true}, {"the cancel is taken and never carried out", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Trade leg = leg_with_resting_exit();
    const auto first = resting(*dhan_live, "sell");
    ASSERT_EQ(first.size(), 1u);
    const auto sells = placed_of(*dhan_live, "sell");
    dhan_live->cancel_fails = row.call_fails;
    dhan_live->cancel_later = !row.call_fails;
    // The market gaps through the limit: the work cancels the exit to replace it.
    tick(*dhan_feed, "111", 80.0);
    clock.advance_s(1.0);
    engine->_refresh_trade_orders(*ledger->get_trade(leg.id), true);
    ASSERT_TRUE(eventually([&] { return settled(); }, 8000));
    const auto asked = dhan_live->count("cancel");
    ASSERT_GE(asked, 1u);
    dhan_live->cancel_fails = false;
    dhan_live->cancel_later = false;
    ASSERT_EQ(at_broker(*dhan_live, first[0].id)->status, "open");
    for (int s = 1; s < static_cast<int>(CANCEL_ASK_AGAIN_S); ++s) {
      clock.advance_s(1.0);
      tick(*dhan_feed, "111", 80.0);
      pass();
    }
    EXPECT_EQ(dhan_live->count("cancel"), asked) << "asked again within five seconds";
    EXPECT_EQ(placed_of(*dhan_live, "sell"), sells);
    ASSERT_TRUE(passes_until([&] { return at_broker(*dhan_live, first[0].id)->status == "cancelled"; }, 3));
    EXPECT_EQ(dhan_live->count("cancel"), asked + 1);
    ASSERT_TRUE(passes_until([&] { return resting(*dhan_live, "sell").size() == 1u; }, 3));
    EXPECT_EQ(placed_of(*dhan_live, "sell"), sells + 1);
    const auto now_resting = resting(*dhan_live, "sell");
    EXPECT_DOUBLE_EQ(now_resting.at(0).request.price, 76.0);
    ASSERT_TRUE(dhan_live->trade_if_open(now_resting[0].id, 76.0));
    ASSERT_TRUE(eventually([&] {
      engine->_refresh_trade_orders(*ledger->get_trade(leg.id), true);
      return ledger->get_trade(leg.id)->status == "closed";
    }));
  }
}

// Exit All over a resting part exit whose cancel the broker takes and does not carry out: that cancel
// is asked again no sooner than five seconds after the last ask, whichever step comes back to it, and a
// restart in between does not ask it sooner.
TEST_F(Reconcile, APartExitsCancelIsAskedAgainFiveSecondsApartAlsoAcrossARestart) {
  const Trade leg = filled_leg(3);
  dhan_live->fill_at_once = false;
  ASSERT_TRUE(engine->exit_lots(leg.id, 1).ok);
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  dhan_live->cancel_later = true;
  auto cancels = [&] { return dhan_live->count("cancel"); };
  const auto before = cancels();
  const ExitAllResult out = engine->exit_all("live");
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_FALSE(out.results[0].ok) << "named while the part's cancel is not confirmed";
  ASSERT_EQ(cancels(), before + 1);
  // Quiet for five seconds, then asked once; a restart 0.6 s after that ask waits as long.
  auto seconds = [&](double step, int n) {
    for (int s = 0; s < n; ++s) {
      clock.advance_s(step);
      pass();
    }
  };
  seconds(1.0, static_cast<int>(CANCEL_ASK_AGAIN_S) - 1);
  EXPECT_EQ(cancels(), before + 1) << "asked again within five seconds";
  seconds(1.0, 1);
  EXPECT_EQ(cancels(), before + 2);
  clock.advance_s(0.6);
  make_engine();
  listen();
  ASSERT_TRUE(eventually([&] { return settled(); }, 8000));
  seconds(1.0, static_cast<int>(CANCEL_ASK_AGAIN_S) - 1);
  EXPECT_EQ(cancels(), before + 2) << "asked again within five seconds of the last, across a restart";
  seconds(1.0, 1);
  EXPECT_EQ(cancels(), before + 3);
  // Carried out at last: what rests for the leg fills, and the leg ends out.
  dhan_live->cancel_later = false;
  dhan_live->carry_out_cancels();
  dhan_live->fill_at_once = true;
  ASSERT_TRUE(passes_until([&] {
    for (const auto& o : resting(*dhan_live, "sell")) dhan_live->fill(o.id, 100.0);
    return ledger->get_trade(leg.id)->status == "closed";
  }));
  EXPECT_EQ(net_at_broker(*dhan_live), 0);
}

// A worked exit's replacement the broker refuses leaves the leg open with nothing working: that is
// told with the broker's words and stands on the leg; nothing is sent again on its own; an exit the
// trader sends settles it.
TEST_F(Reconcile, ARefusedReplacementIsToldAndStands) {
  const Trade leg = leg_with_resting_exit();
  std::atomic<bool> refuse{true};
  dhan_live->set_script([&](const OrderRequest& r) {
    return refuse.load() && r.direction == "sell" ? Answer::refuse : Answer::accept;
  });
  const auto sells = placed_of(*dhan_live, "sell");
  market = 80.0;
  ASSERT_TRUE(passes_until([&] { return events_of("exit_refused", leg.id) > 0; }, 5));
  EXPECT_EQ(placed_of(*dhan_live, "sell"), sells) << "a refused order reached the book";
  const std::size_t tries = orders_of(leg.id, "exit").size();
  Trade told = *ledger->get_trade(leg.id);
  EXPECT_TRUE(told.is_open());
  EXPECT_TRUE(resting(*dhan_live, "sell").empty());
  const auto notice = notice_for("exit_refused", &told);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->title, "Exit refused");
  EXPECT_EQ(notice->level, "error");
  EXPECT_NE(notice->message.find("(Broker refused the order: RMS margin)"), std::string::npos) << notice->message;
  // Passes later: nothing re-sent, the alarm stands.
  for (int s = 0; s < 8; ++s) {
    tick(*dhan_feed, "111", 80.0 - s);
    clock.advance_s(1.0);
    pass();
  }
  EXPECT_EQ(orders_of(leg.id, "exit").size(), tries);
  EXPECT_EQ(events_of("exit_refused", leg.id), 1);
  EXPECT_TRUE(ledger->get_trade(leg.id)->raw.contains(EXIT_REFUSED_KEY));
  // The trader's exit goes out: the danger is over.
  refuse = false;
  dhan_live->fill_at_once = true;
  ASSERT_TRUE(engine->exit(leg.id).ok);
  told = *ledger->get_trade(leg.id);
  EXPECT_EQ(told.status, "closed");
  EXPECT_FALSE(told.raw.contains(EXIT_REFUSED_KEY));
}

// A broker that answers its rate limit for longer than the short resends: the exit's call lets go of
// the leg (the trader's Cancel of it returns while the broker still throttles), nothing is refused,
// and once the broker takes orders again the step sends the exit: the leg ends out with one exit, or,
// for a part exit, holds the rest with the part exited once.
TEST_F(Reconcile, ARateLimitLongerThanTheResendsLeavesTheExitToTheStep) {
  struct Row {
    const char* name;
    bool worked;        // the throttle meets a worked exit's replacement, not the Exit itself
    std::int64_t lots;  // of the leg
    std::int64_t part;  // the quantity the trader exits; 0: all of it
  } rows[] = {{"the Exit", false, 1, 0}, {"the worked exit's replacement", true, 1, 0}, {"a part exit", false, 2, 75}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Trade leg = row.worked ? leg_with_resting_exit() : filled_leg(row.lots);
    const std::int64_t rest = row.part > 0 ? leg.open_quantity - row.part : 0;
    const auto sells = placed_of(*dhan_live, "sell");
    std::atomic<bool> throttling{true};
    std::atomic<int> throttled{0};
    dhan_live->set_script([&](const OrderRequest& r) {
      if (r.direction != "sell" || !throttling) return Answer::accept;
      ++throttled;
      return Answer::throttled;
    });
    std::future<ExitResult> exited;
    if (row.worked) {
      market = 80.0;  // gaps through the resting exit's limit: cancelled and replaced
      tick(*dhan_feed, "111", market);
      clock.advance_s(1.0);
      engine->tick();
    } else {
      exited = std::async(std::launch::async,
                          [&] { return row.part > 0 ? engine->exit(leg.id, row.part) : engine->exit(leg.id); });
    }
    ASSERT_TRUE(eventually([&] { return throttled.load() > 0; }, 8000));
    auto cancelled = std::async(std::launch::async, [&] {
      try {
        engine->cancel(leg.id);
      } catch (const std::exception&) {
      }
    });
    const bool let_go =
        eventually([&] { return cancelled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 6000);
    dhan_live->fill_at_once = true;
    throttling = false;  // only now, whatever happened above, does the broker take orders again
    cancelled.wait();
    EXPECT_TRUE(let_go) << "the leg was held for as long as the broker throttled";
    if (exited.valid()) {
      EXPECT_EQ(exited.get().message, THROTTLE_HELD);  // no refusal: it goes again
    }
    ASSERT_TRUE(eventually([&] { return settled(); }, 8000));
    EXPECT_TRUE(ledger->get_trade(leg.id)->is_open());
    EXPECT_EQ(events_of("exit_refused", leg.id), 0);
    EXPECT_FALSE(ledger->get_trade(leg.id)->raw.contains(EXIT_REFUSED_KEY));

    ASSERT_TRUE(passes_until([&] {
      const auto now = ledger->get_trade(leg.id);
      return rest > 0 ? now->open_quantity == rest : now->status == "closed";
    }));
    passes_until([] { return false; }, 8);  // the step's later passes send nothing more
    EXPECT_EQ(placed_of(*dhan_live, "sell"), sells + 1) << "one exit reached the broker";
    EXPECT_EQ(net_at_broker(*dhan_live), rest);
    EXPECT_EQ(ledger->get_trade(leg.id)->open_quantity, rest);
    EXPECT_TRUE(resting(*dhan_live, "sell").empty());
    EXPECT_EQ(events_of("exit_refused", leg.id), 0);
    dhan_live->set_script(nullptr);
  }
}

// A part exit the rate limit still holds when the trader asks a second part: the second press takes
// the waiting part with it, so both parts leave, once each.
TEST_F(Reconcile, APartExitPressedWhileAnotherWaitsOutTheRateLimitTakesItAlong) {
  const Trade leg = filled_leg(3);
  const auto sells = placed_of(*dhan_live, "sell");
  std::atomic<bool> throttling{true};
  dhan_live->set_script([&](const OrderRequest& r) {
    return r.direction == "sell" && throttling ? Answer::throttled : Answer::accept;
  });
  EXPECT_EQ(engine->exit(leg.id, 75).message, THROTTLE_HELD);
  throttling = false;
  dhan_live->fill_at_once = true;
  const ExitResult second = engine->exit(leg.id, 75);  // before the first one's retry is due
  EXPECT_TRUE(second.ok) << second.message;
  ASSERT_TRUE(passes_until([&] { return ledger->get_trade(leg.id)->open_quantity == 75; }));
  clock.advance_s(10.0);                   // past the first one's retry time
  passes_until([] { return false; }, 8);  // the step's later passes send nothing more
  EXPECT_EQ(placed_of(*dhan_live, "sell"), sells + 1);
  EXPECT_EQ(net_at_broker(*dhan_live), 75);
  EXPECT_EQ(ledger->get_trade(leg.id)->open_quantity, 75);
  dhan_live->set_script(nullptr);
}

// A worked exit an older run asked to cancel, its row carrying that run's mark and the price to
// replace it from: a cancel still unconfirmed is asked again at once, one read off is replaced once
// from that price, and one whose replacement that run had sent is left alone.
TEST_F(Reconcile, AnOlderRunsWorkedExitCancelIsReadFromItsRow) {
  struct Row {
    const char* name;
    bool read_off;  // the broker carried the cancel out while the older run was down
    bool replaced;  // the older run had sent the replacement
    std::size_t cancels, new_exits;
  } rows[] = {
      {"its cancel still unconfirmed", false, false, 1, 1},
      {"read off since", true, false, 0, 1},
      {"its replacement already sent", true, true, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Trade leg = leg_with_resting_exit();
    TradeOrder exit = orders_of(leg.id, "exit").at(0);
    exit.raw["workCancel"] = 90.0;
    if (row.replaced) exit.raw["workCancelSettled"] = true;
    ledger->save_order(seed_key(), exit);
    if (row.read_off) dhan_live->cancel_order(*exit.broker_order_id);
    const auto cancels = dhan_live->count("cancel");
    const auto sells = placed_of(*dhan_live, "sell");
    passes_until([&] { return placed_of(*dhan_live, "sell") > sells; }, 8);
    for (int s = 0; s < 3; ++s) {
      clock.advance_s(1.0);
      pass();
    }
    EXPECT_EQ(dhan_live->count("cancel"), cancels + row.cancels);
    EXPECT_EQ(placed_of(*dhan_live, "sell"), sells + row.new_exits);
    EXPECT_EQ(at_broker(*dhan_live, *exit.broker_order_id)->status, "cancelled");
    const auto now_resting = resting(*dhan_live, "sell");
    ASSERT_EQ(now_resting.size(), row.new_exits);
    if (row.new_exits == 0) continue;
    EXPECT_LT(now_resting[0].request.price, 90.0) << "priced from the market, not from the older run's price";
    dhan_live->fill_at_once = true;
    ASSERT_TRUE(dhan_live->trade_if_open(now_resting[0].id, now_resting[0].request.price));
    ASSERT_TRUE(eventually([&] {
      engine->_refresh_trade_orders(*ledger->get_trade(leg.id), true);
      return ledger->get_trade(leg.id)->status == "closed";
    }));
  }
}

// The square-off time's look at a leg it could not take out runs on a worker: the caller goes on while
// the broker holds that exit, and the look ends no shift the trader began since on another leg.
TEST_F(Reconcile, ASquareOffRetryNeitherWaitsInThePassNorEndsALaterShift) {
  const std::string id = open_leg().id;
  std::mutex mu;
  std::condition_variable cv;
  bool refuse = true, hold = false, held = false;
  dhan_live->set_script([&](const OrderRequest& r) {
    std::unique_lock g(mu);
    if (r.direction != "sell") return Answer::accept;
    if (hold) {
      held = true;
      cv.notify_all();
      cv.wait(g, [&] { return !hold; });
    }
    return refuse ? Answer::refuse : Answer::accept;
  });
  engine->update_settings([](AppSettings& s) { s.global_settings.auto_exit_time = "11:00"; });
  tick(*dhan_feed, "111", 95.0);
  engine->_evaluate_auto_exit_time();
  ASSERT_TRUE(ledger->get_trade(id)->is_open());
  // After it, the trader opens a leg and begins shifting it.
  const std::string later = open_leg().id;
  auto& d = EngineAccess::d(*engine);
  {
    std::lock_guard g(d.moving_mu);
    d.moving.insert(later);
    d.moving_books[later] = {"live", "Dhan:C1"};
  }
  {
    std::lock_guard g(mu);
    refuse = false;
    hold = true;
  }
  clock.advance_s(AUTO_EXIT_RETRY_WAITS_S[0]);
  tick(*dhan_feed, "111", 95.0);
  auto pass_run = std::async(std::launch::async, [&] { engine->_evaluate_auto_exit_time(); });
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return held; })) << "the retry never went out";
  }
  const bool returned = pass_run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard g(mu);
    hold = false;
  }
  cv.notify_all();
  EXPECT_TRUE(returned) << "the square-off time waited on the broker's answer";
  pass_run.get();
  ASSERT_TRUE(eventually([&] { return ledger->get_trade(id)->status == "closed"; }, 8000));
  EXPECT_EQ(ledger->get_trade(id)->last_exit_reason, "AUTO_EXIT_TIME");
  EXPECT_FALSE(d.movement_ended(later)) << "the retry ended a shift the trader began after the square-off";
  {
    std::lock_guard g(d.moving_mu);
    d.moving.erase(later);
    d.moving_books.erase(later);
  }
  dhan_live->set_script(nullptr);
  engine->update_settings([](AppSettings& s) { s.global_settings.auto_exit_time.clear(); });
}

// Cancel on a working entry with a part fill cancels the rest at the broker, counted only when a read
// confirms it: otherwise it says plainly that nothing is cancelled yet and the rest still works, asks
// again, and the diary's "cancelled" line comes only with the cancel that happened.
TEST_F(Reconcile, CancelOfAPartFilledEntryCancelsTheRest) {
  struct Row {
    const char* name;
    bool cancel_late;  // taken, carried out only when asked again
    bool rest_filled;  // the rest filled at the broker before the press (not read)
  } rows[] = {
      {"the rest is cancelled", false, false},
      {"the rest's cancel is carried out only when asked again", true, false},
      {"the rest had filled", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [id, entry] = part_filled_entry();
    if (row.rest_filled) dhan_live->fill(entry, 99.0);
    dhan_live->cancel_later = row.cancel_late;
    const int cancelled_before = events_of("cancelled", id);
    const CancelResult r = engine->cancel(id);
    dhan_live->cancel_later = false;
    if (row.rest_filled) {
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.filled);
      EXPECT_TRUE(r.already_terminal);
      EXPECT_EQ(r.filled_quantity, 150);
      EXPECT_EQ(r.message, "The order had already filled.");
      EXPECT_EQ(events_of("cancelled", id), cancelled_before);
    } else if (row.cancel_late) {
      EXPECT_FALSE(r.ok);
      EXPECT_FALSE(r.filled);
      EXPECT_TRUE(r.rest_working);
      EXPECT_EQ(r.filled_quantity, 75);
      EXPECT_NE(r.message.find("Nothing is cancelled yet"), std::string::npos) << r.message;
      EXPECT_NE(r.message.find("still works"), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find("filled before"), std::string::npos) << r.message;
      EXPECT_EQ(events_of("cancelled", id), cancelled_before) << "a cancel that did not happen was told";
      EXPECT_EQ(at_broker(*dhan_live, entry)->status, "open");
      ASSERT_TRUE(passes_until([&] { return at_broker(*dhan_live, entry)->status == "cancelled"; }, 8));
      EXPECT_TRUE(eventually([&] { return events_of("cancelled", id) == cancelled_before + 1; }));
    } else {
      EXPECT_TRUE(r.ok) << r.message;
      EXPECT_FALSE(r.filled);
      EXPECT_FALSE(r.rest_working);
      EXPECT_EQ(r.filled_quantity, 75);
      EXPECT_EQ(at_broker(*dhan_live, entry)->status, "cancelled");
      EXPECT_EQ(events_of("cancelled", id), cancelled_before + 1);
    }
    const Trade leg = *ledger->get_trade(id);
    EXPECT_EQ(leg.status, "open");
    EXPECT_EQ(leg.open_quantity, row.rest_filled ? 150 : 75);
    dhan_live->fill_at_once = true;
    tick(*dhan_feed, "111", 100.0);
    ASSERT_TRUE(engine->exit(id).ok);
    ASSERT_EQ(ledger->get_trade(id)->status, "closed");
  }
}

}  // namespace velmora::testing_engine
