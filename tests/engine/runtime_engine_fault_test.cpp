// Fault injection: lost answers, hangs, a failed save after the broker took the order, a restart
// between send and save, races of the kill switch and Exit All with risk exits and placements,
// and a seeded soak. Each checks that no order went out twice and the ledger matches the broker.

#include "engine_fixture.h"
#include "late_order_fixture.h"

#include "engine/activity.h"
#include "engine/runtime_engine_impl.h"
#include "fakes/ledger_seed.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

// The engine's bookkeeping (`EngineAccess`) is opened by the fixture's book checker.

using namespace velmora::testing_engine;
using Answer = ScriptedAdapter::Answer;

namespace {

// Every broker order is in the ledger exactly once under its broker id and our client id, every
// ledger row with a real broker id is at the broker, and no client id reached the broker twice.
void expect_ledger_matches_broker(Ledger& ledger, const ScriptedAdapter& broker, const std::string& account) {
  std::map<std::string, TradeOrder> by_broker_id;
  Ledger::TradeQuery q;
  q.limit = 5000;
  for (const auto& t : ledger.trades(q)) {
    if (t.account_key != account || t.mode != "live") continue;
    for (const auto& o : ledger.orders_for(t.id)) {
      EXPECT_FALSE(o.is_live_working() && !o.broker_order_id) << "unresolved order " << o.to_dict().dump();
      if (!o.broker_order_id || is_synthetic_order_id(*o.broker_order_id)) continue;
      EXPECT_TRUE(by_broker_id.emplace(*o.broker_order_id, o).second) << "two rows for " << *o.broker_order_id;
    }
  }
  std::set<std::string> client_ids;
  for (const auto& b : broker.orders()) {
    EXPECT_TRUE(client_ids.insert(b.client_order_id).second) << "client id sent twice: " << b.client_order_id;
    auto it = by_broker_id.find(b.id);
    if (it == by_broker_id.end()) {
      ADD_FAILURE() << "broker order " << b.id << " is not in the ledger";
      continue;
    }
    EXPECT_EQ(it->second.raw.value("client_order_id", ""), b.client_order_id);
    EXPECT_EQ(it->second.quantity, b.request.quantity);
    by_broker_id.erase(it);
  }
  for (const auto& [id, o] : by_broker_id)
    ADD_FAILURE() << "ledger row " << o.id << " names " << id << " unknown to the broker";
}

// No leg sold more than it bought at the broker (or the other way round for a sold leg).
void expect_no_double_exit(Ledger& ledger, const ScriptedAdapter& broker) {
  std::map<std::string, std::string> trade_of;  // broker id -> trade id
  std::map<std::string, std::string> direction_of;
  Ledger::TradeQuery q;
  q.limit = 5000;
  for (const auto& t : ledger.trades(q)) {
    direction_of[t.id] = t.direction;
    for (const auto& o : ledger.orders_for(t.id))
      if (o.broker_order_id) trade_of[*o.broker_order_id] = t.id;
  }
  std::map<std::string, std::int64_t> net;
  for (const auto& b : broker.orders()) {
    const std::string& leg = trade_of[b.id];
    const bool same_side = b.request.direction == direction_of[leg];
    net[leg] += same_side ? b.filled : -b.filled;
  }
  for (const auto& [leg, qty] : net) {
    if (qty >= 0) continue;
    // The leg's orders beside the broker's, to tell how it came about.
    std::map<std::string, ScriptedAdapter::BrokerOrder> at;
    for (const auto& b : broker.orders()) at[b.id] = b;
    std::string rows;
    for (const auto& o : ledger.orders_for(leg)) {
      const std::string bid = o.broker_order_id.value_or("");
      rows += "\n  " + o.purpose + " " + o.direction + " " + std::to_string(o.quantity) + " " + o.status + " " + bid +
              (at.count(bid) ? " at the broker " + at[bid].status + " " + std::to_string(at[bid].filled) : "");
    }
    ADD_FAILURE() << "leg " << leg << " was closed more than it was opened (" << qty << ")" << rows;
  }
}

// Every leg holds at the broker what the ledger says it holds: its filled orders on its side, less
// those on the other side, make its open quantity (none for a leg that is not open).
void expect_legs_match_broker(Ledger& ledger, const ScriptedAdapter& broker, const std::string& account) {
  std::map<std::string, ScriptedAdapter::BrokerOrder> at_broker;
  for (const auto& b : broker.orders()) at_broker.emplace(b.id, b);
  Ledger::TradeQuery q;
  q.limit = 5000;
  for (const auto& t : ledger.trades(q)) {
    if (t.account_key != account || t.mode != "live") continue;
    std::int64_t net = 0;
    for (const auto& o : ledger.orders_for(t.id)) {
      if (!o.broker_order_id) continue;
      auto it = at_broker.find(*o.broker_order_id);
      if (it == at_broker.end()) continue;
      net += it->second.request.direction == t.direction ? it->second.filled : -it->second.filled;
    }
    std::string rows;  // the leg's orders beside the broker's, to tell how a difference came about
    for (const auto& o : ledger.orders_for(t.id)) {
      const std::string bid = o.broker_order_id.value_or("");
      auto it = at_broker.find(bid);
      rows += "\n  " + o.purpose + " " + o.direction + " " + std::to_string(o.quantity) + " " + o.status + " " + bid +
              (it != at_broker.end() ? " at the broker " + it->second.status + " " + std::to_string(it->second.filled)
                                     : "");
    }
    EXPECT_EQ(net, t.is_open() ? t.open_quantity : 0) << "leg " << t.id << " " << t.symbol << " " << t.status << " "
                                                      << t.raw.value("position_check", Json()).dump() << rows;
  }
}

}  // namespace

TEST_F(EngineFixture, AnswerLostAfterTheOrderArrivedIsFoundNotResent) {
  for (bool by_client_id : {true, false}) {
    dhan_live->takes_client_ids = by_client_id;
    std::atomic<int> calls{0};
    dhan_live->set_script(
        [&](const OrderRequest&) { return calls++ == 0 ? Answer::reached_no_reply : Answer::accept; });
    tick(*dhan_feed, "111", 100.0);
    const auto before = dhan_live->placed();
    auto r = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
    ASSERT_TRUE(r[0].ok) << r[0].message;  // not refused: its outcome is open
    const std::string id = r[0].trade->id;
    EXPECT_TRUE(eventually([&] { return ledger->get_trade(id)->status == "open"; })) << by_client_id;
    auto o = orders_of(id).at(0);
    EXPECT_TRUE(o.broker_order_id && o.broker_order_id->rfind("B", 0) == 0);
    EXPECT_FALSE(o.raw.contains("outcome_unknown"));
    EXPECT_EQ(dhan_live->placed(), before + 1);
  }
  expect_ledger_matches_broker(*ledger, *dhan_live, "Dhan:C1");
}

TEST_F(EngineFixture, AHangPastTheWaitIsTreatedAsMaybeSent) {
  dhan_live->hang_ms = 150;
  std::atomic<int> calls{0};
  dhan_live->set_script([&](const OrderRequest&) { return calls++ == 0 ? Answer::hang : Answer::accept; });
  Trade leg = open_leg("live");
  // The entry's answer was lost: its follow-up finds it at the broker, and only then is the leg open.
  // An exit pressed before that has no position to close.
  ASSERT_TRUE(eventually([&] { return ledger->get_trade(leg.id)->status == "open"; }, 8000));
  EXPECT_EQ(dhan_live->placed(), 1u);
  // The exit hangs instead: the leg stays open with its exit pending, and no second exit goes out.
  calls = 0;
  tick(*dhan_feed, "111", 110.0);
  dhan_live->set_script([&](const OrderRequest&) { return calls++ == 0 ? Answer::hang : Answer::accept; });
  auto r = engine->exit(leg.id);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.already_terminal);
  // Found by its follow-ups; on a loaded machine their steps and saves may take seconds each.
  const bool closed = eventually([&] { return ledger->get_trade(leg.id)->status == "closed"; }, 20000);
  std::string exit_rows;
  for (const auto& o : orders_of(leg.id, "exit"))
    exit_rows += " " + o.status + " '" + o.broker_order_id.value_or("") + "' " + o.message;
  EXPECT_TRUE(closed) << "follow-ups pending " << engine->pending_followups() << "; exit" << exit_rows;
  auto again = engine->exit(leg.id);
  EXPECT_TRUE(again.already_terminal);
  EXPECT_EQ(dhan_live->placed(), 2u);
  expect_ledger_matches_broker(*ledger, *dhan_live, "Dhan:C1");
}

TEST_F(EngineFixture, AnOrderThatNeverArrivedIsRecordedNotPlacedOnlyAfterTheWait) {
  dhan_live->set_script([](const OrderRequest&) { return Answer::lost; });
  tick(*dhan_feed, "111", 100.0);
  auto r = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
  const std::string id = r[0].trade->id;
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 6000));
  auto o = orders_of(id).at(0);
  EXPECT_EQ(o.status, "sent");
  EXPECT_FALSE(o.broker_order_id);
  EXPECT_EQ(ledger->get_trade(id)->status, "opening");
  // Nothing is said about it before the broker had time to list it; no second order either.
  auto c = engine->cancel(id);
  EXPECT_FALSE(c.ok);
  clock.advance_s(UNKNOWN_ABSENT_AFTER_S + 1);
  engine->reconcile_unconfirmed_orders();
  o = orders_of(id).at(0);
  EXPECT_EQ(o.status, "rejected");
  EXPECT_EQ(o.message,
            "The broker still had no record of this order 30 seconds after it was due to go out, so it is recorded as "
            "not placed.");
  EXPECT_EQ(ledger->get_trade(id)->status, "rejected");
  EXPECT_EQ(dhan_live->placed(), 1u);
  EXPECT_TRUE(dhan_live->orders().empty());
}

// A lost exit recorded as not placed has its leg checked against the broker's positions. The
// positions are compared with the contract's orders read after them: another leg's resting exit
// that the broker filled before the check is no difference. A difference the orders do not explain
// stops the leg only when the next check, with the positions read anew, finds it as well.
TEST_F(EngineFixture, APositionCheckReadsTheContractsOrdersAndRaisesOnlyADifferenceSeenTwice) {
  for (const bool real_difference : {false, true}) {
    SCOPED_TRACE(real_difference ? "a position the legs do not explain" : "another leg's fill not yet read");
    dhan_live->set_script(nullptr);
    dhan_live->fill_at_once = true;
    const std::string kept = open_leg().id;
    const std::string other = open_leg().id;
    // The other leg's exit rests at the broker; the kept leg's exit never arrives.
    dhan_live->fill_at_once = false;
    ASSERT_TRUE(engine->exit(other).ok);
    dhan_live->set_script([](const OrderRequest&) { return Answer::lost; });
    engine->exit(kept);
    dhan_live->set_script(nullptr);
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 6000));
    const auto resting = orders_of(other, "exit").at(0);
    ASSERT_TRUE(resting.broker_order_id && resting.is_live_working());
    // The broker trades the other exit; nothing here has read it yet.
    ASSERT_TRUE(dhan_live->trade_if_open(*resting.broker_order_id, 100.0));
    if (real_difference) {
      const auto c = option("Dhan", "111", 24000, "CE");
      dhan_live->set_positions({NetPosition{"NFO", "111", c.trading_symbol, "INTRADAY", 0, std::nullopt}});
    }
    clock.advance_s(UNKNOWN_ABSENT_AFTER_S + 1);
    engine->reconcile_unconfirmed_orders();
    ASSERT_EQ(orders_of(kept, "exit").at(0).status, "rejected");
    auto check_of = [&] { return json_text(ledger->get_trade(kept)->raw.value("position_check", Json())); };
    ASSERT_EQ(check_of(), "due");
    engine->_schedule_position_verification();
    ASSERT_TRUE(eventually([&] { return check_of() != "due"; })) << check_of();
    EXPECT_EQ(check_of(), real_difference ? "recheck" : "watch");
    EXPECT_TRUE(ledger->get_trade(kept)->is_open());  // still the trader's to exit
    if (real_difference) {
      // The first check has ended (it may still be checking another leg after writing this one's).
      auto& d = EngineAccess::d(*engine);
      ASSERT_TRUE(eventually([&] {
        std::lock_guard g(d.accounts_mu);
        return d.verifying.empty();
      }));
      clock.advance_s(VERIFY_EVERY_S + 1);
      engine->_schedule_position_verification();
      ASSERT_TRUE(eventually([&] { return check_of() == "found"; })) << check_of();
      // Marked and advised only: the leg stays open to its exits and rules.
      const auto t = ledger->get_trade(kept);
      EXPECT_TRUE(t->is_open());
      EXPECT_NE(t->last_status_error, POSITION_DIFFERS);
    }
    EXPECT_EQ(ledger->get_trade(other)->status, "closed");
  }
}

// An entry or an exit held up past its "not placed" verdict that lands before the verdict's own
// check or after it is found by its client id at a later check and taken back: the leg ends as the
// broker holds it, with one order each, and the leg keeps being watched through its schedule.
TEST_F(LateOrderFixture, AnOrderLandingAfterItsNotPlacedVerdictIsTakenBackAtALaterCheck) {
  struct Case {
    const char* name;
    bool exit;
    bool lands_before_first_check;
  };
  for (const Case c : {Case{"entry, lands before the first check", false, true},
                       Case{"entry, lands after the first check", false, false},
                       Case{"exit, lands before the first check", true, true},
                       Case{"exit, lands after the first check", true, false}}) {
    SCOPED_TRACE(c.name);
    std::string id;
    if (c.exit) {
      id = open_leg().id;
      lose_until_verdict([&] { engine->exit(id); });
      ASSERT_EQ(orders_of(id, "exit").at(0).status, "rejected");
      ASSERT_EQ(ledger->get_trade(id)->status, "open");
    } else {
      tick(*dhan_feed, "111", 100.0);
      lose_until_verdict([&] {
        id = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live").at(0).trade->id;
      });
      ASSERT_EQ(ledger->get_trade(id)->status, "rejected");
    }
    const auto placed = dhan_live->placed();
    ASSERT_EQ(check_of(id), "due");
    if (c.lands_before_first_check) {
      ASSERT_EQ(dhan_live->land_held().size(), 1u);
    }
    check_now();
    if (!c.lands_before_first_check) {
      // The broker and the ledger agree a second after the verdict: that settles nothing.
      EXPECT_EQ(check_of(id), "watch");
      EXPECT_EQ(ledger->get_trade(id)->status, c.exit ? "open" : "rejected");
      ASSERT_EQ(dhan_live->land_held().size(), 1u);
      check_at(POSITION_CHECK_AFTER_S[0] + 1);
    }
    const auto leg = ledger->get_trade(id);
    EXPECT_EQ(leg->status, c.exit ? "closed" : "open");
    EXPECT_EQ(check_of(id), "watch");
    EXPECT_TRUE(leg->last_status_error.empty()) << leg->last_status_error;
    const auto adopted = orders_of(id, c.exit ? "exit" : "entry").at(0);
    EXPECT_TRUE(json_truthy(adopted.raw.value("adopted_after_not_placed", Json())));
    EXPECT_EQ(adopted.status, "complete");
    EXPECT_EQ(dhan_live->placed(), placed);
    // The rest of the schedule agrees too; the last word waits for the program's next start.
    for (const double s : POSITION_CHECK_AFTER_S) check_at(s + 1);
    EXPECT_EQ(check_of(id), "at_start");
    expect_legs_match_broker(*ledger, *dhan_live, "Dhan:C1");
    expect_no_double_exit(*ledger, *dhan_live);
    expect_ledger_matches_broker(*ledger, *dhan_live, "Dhan:C1");
    if (!c.exit) {
      ASSERT_TRUE(engine->exit(id).ok);  // the adopted entry is the trader's to exit at once
    }
  }
}

// After an exit's "not placed" verdict the trader's Exit is refused until confirmed; the confirmed
// exit fills, then the first one lands. The check that adopts the late exit sees the double in the
// leg's own orders and raises it at once, with a notice, instead of clearing it in silence.
TEST_F(LateOrderFixture, AnAdoptedLateExitIsComparedAgainAndTheDoubleExitRaised) {
  std::vector<std::string> events;
  std::mutex events_mu;
  engine->add_listener([&](const std::string& action, const std::string&) {
    std::lock_guard g(events_mu);
    events.push_back(action);
  });
  const std::string id = open_leg().id;
  lose_until_verdict([&] { engine->exit(id); });
  check_now();
  ASSERT_EQ(check_of(id), "watch");
  const ExitResult held = engine->exit(id);
  EXPECT_FALSE(held.ok) << "an exit went out unconfirmed while the leg's check looks for its earlier exit";
  EXPECT_TRUE(held.needs_confirmation);
  EXPECT_NE(held.doubtful_order.find("SELL"), std::string::npos) << held.doubtful_order;
  EXPECT_EQ(held.message, POSITION_CHECK_PENDING_EXIT);
  EXPECT_EQ(dhan_live->placed(), 2u);
  ASSERT_TRUE(engine->exit(id, std::nullopt, "MANUAL_EXIT", std::nullopt, true).ok);
  ASSERT_TRUE(eventually([&] { return ledger->get_trade(id)->status == "closed"; }));
  ASSERT_EQ(dhan_live->land_held().size(), 1u);
  check_at(POSITION_CHECK_AFTER_S[0] + 1);
  EXPECT_TRUE(json_truthy(orders_of(id, "exit").at(0).raw.value("adopted_after_not_placed", Json())));
  EXPECT_EQ(check_of(id), "found");
  check_at(POSITION_CHECK_AFTER_S[0] + 1 + VERIFY_EVERY_S + 1);
  EXPECT_EQ(check_of(id), "found");
  const auto leg = ledger->get_trade(id);
  EXPECT_EQ(leg->status, "closed");
  const std::string cause = json_text(leg->raw.value(POSITION_DIFFERENCE_KEY, Json()));
  EXPECT_EQ(cause,
            "An exit of this leg recorded as not placed reached the broker after all, beside the exit that closed "
            "it: the broker holds a position in NIFTY26D2924000CE that the legs here do not.");
  // The alarm names the contract's current advice beside it.
  const auto notice = notice_for("position_differs", &*leg);
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->message.ends_with(cause + " BUY 75 NIFTY26D2924000CE at the broker puts it right."))
      << notice->message;
  std::lock_guard g(events_mu);
  EXPECT_EQ(std::count(events.begin(), events.end(), "position_differs"), 1);
}

// A raised difference stands however long after its schedule and across a restart, compared again
// until the broker's position agrees; then its mark (and the screens' alarm) goes.
TEST_F(LateOrderFixture, ARaisedDifferenceStandsUntilTheBrokerAgrees) {
  const std::string id = open_leg().id;
  lose_until_verdict([&] { engine->exit(id); });
  check_now();
  ASSERT_TRUE(engine->exit(id, std::nullopt, "MANUAL_EXIT", std::nullopt, true).ok);
  ASSERT_TRUE(eventually([&] { return ledger->get_trade(id)->status == "closed"; }));
  ASSERT_EQ(dhan_live->land_held().size(), 1u);
  check_at(POSITION_CHECK_AFTER_S[0] + 1);
  ASSERT_EQ(check_of(id), "found");
  check_at(POSITION_CHECK_AFTER_S.back() + 120);
  EXPECT_EQ(check_of(id), "found");
  make_engine();
  check_at(POSITION_CHECK_AFTER_S.back() + 240);
  EXPECT_EQ(check_of(id), "found") << "the double is still at the broker";
  dhan_live->set_positions({});  // the trader put it right there
  check_at(POSITION_CHECK_AFTER_S.back() + 360);
  EXPECT_NE(check_of(id), "found");
}

// The schedule's last check is made at the program's next start, from what the ledger kept: an
// entry that landed after every timed check is taken back then; with nothing landed the check ends.
TEST_F(LateOrderFixture, TheProgramsNextStartChecksALegWhoseTimedChecksAgreed) {
  for (const bool lands : {true, false}) {
    SCOPED_TRACE(lands ? "the entry landed late" : "nothing landed");
    make_engine();
    tick(*dhan_feed, "111", 100.0);
    std::string id;
    lose_until_verdict(
        [&] { id = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live").at(0).trade->id; });
    check_now();
    for (const double s : POSITION_CHECK_AFTER_S) check_at(s + 1);
    ASSERT_EQ(check_of(id), "at_start");
    if (lands) {
      ASSERT_EQ(dhan_live->land_held().size(), 1u);
    }
    clock.advance_s(600);
    check_now();
    EXPECT_EQ(ledger->get_trade(id)->status, "rejected");  // not before the next start
    make_engine();
    check_now();
    EXPECT_EQ(ledger->get_trade(id)->status, lands ? "open" : "rejected");
    EXPECT_EQ(check_of(id), "clear");
    expect_legs_match_broker(*ledger, *dhan_live, "Dhan:C1");
    if (lands) {
      ASSERT_TRUE(engine->exit(id).ok);
    }
  }
}

TEST_F(EngineFixture, AnAdapterThatCannotLookTellsTheUserAndCanBeResolvedByHand) {
  struct Blind : ScriptedAdapter {
    LookupResult find_order(const OrderLookup& q) override { return BrokerAdapter::find_order(q); }
  };
  auto blind = std::make_shared<Blind>();
  blind->clock = clock.fn();
  blind->set_script([](const OrderRequest&) { return Answer::lost; });
  engine->register_account(runtime("Dhan:C1", "Dhan", "C1", dhan_master, dhan_feed, blind));
  std::atomic<int> unconfirmed{0};
  engine->add_listener([&](const std::string& a, const std::string&) { unconfirmed += a == "order_unconfirmed"; });
  tick(*dhan_feed, "111", 100.0);
  auto r = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
  const std::string id = r[0].trade->id;
  ASSERT_TRUE(eventually([&] { return unconfirmed.load() == 1; }));
  auto o = orders_of(id).at(0);
  EXPECT_NE(o.message.find("Check Dhan's order book"), std::string::npos) << o.message;
  EXPECT_EQ(o.status, "sent");
  auto t = engine->mark_order_not_placed(o.id);
  EXPECT_EQ(t.status, "rejected");
  EXPECT_EQ(blind->placed(), 1u);
  EXPECT_THROW(engine->mark_order_not_placed(o.id), EngineError);
}

// While an order is on its way, its saved row has no broker id yet: neither the unconfirmed-order
// pass nor the user may take it for an order whose answer was lost.
TEST_F(EngineFixture, AnOrderBeingSentIsNeitherLookedUpNorMarkedNotPlaced) {
  std::mutex mu;
  std::condition_variable cv;
  bool in_send = false, release = false;
  dhan_live->set_script([&](const OrderRequest&) {
    std::unique_lock g(mu);
    in_send = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
    return Answer::accept;
  });
  tick(*dhan_feed, "111", 100.0);
  std::vector<PlaceResult> r;
  std::thread placing([&] { r = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live"); });
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return in_send; }));
  }
  const auto rows = ledger->orders_today("wendrel", "live");
  ASSERT_EQ(rows.size(), 1u);
  const TradeOrder saved = rows[0].second;
  EXPECT_FALSE(saved.broker_order_id);
  engine->reconcile_unconfirmed_orders();
  // Run apart: marking it must not wait for the send (which holds the leg) either.
  auto marking = std::async(std::launch::async, [&] { engine->mark_order_not_placed(saved.id); });
  const bool answered = marking.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  placing.join();
  EXPECT_TRUE(answered);
  EXPECT_THROW(marking.get(), EngineError);
  ASSERT_TRUE(r.at(0).ok) << r[0].message;
  const TradeOrder o = orders_of(r[0].trade->id).at(0);
  EXPECT_TRUE(o.broker_order_id && o.broker_order_id->rfind("B", 0) == 0);
  EXPECT_NE(o.status, "rejected");
  EXPECT_TRUE(o.message.empty()) << o.message;
  EXPECT_EQ(dhan_live->placed(), 1u);
  expect_ledger_matches_broker(*ledger, *dhan_live, "Dhan:C1");
}

TEST_F(EngineFixture, ASaveThatFailsAfterTheBrokerTookTheOrderNeverRejectsOrResends) {
  tick(*dhan_feed, "111", 100.0);
  ledger->conn().exec(
      "CREATE TRIGGER fail_save BEFORE UPDATE ON orders WHEN NEW.broker_order_id IS NOT NULL AND "
      "OLD.broker_order_id IS NULL BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  auto r = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(r[0].ok) << r[0].message;
  const std::string id = r[0].trade->id;
  EXPECT_EQ(ledger->get_trade(id)->status, "opening");
  EXPECT_EQ(orders_of(id).at(0).status, "created");  // the row as it was saved before the send
  engine->reconcile_unconfirmed_orders();            // still failing: kept in memory, not looked up
  ledger->conn().exec("DROP TRIGGER fail_save");
  engine->reconcile_unconfirmed_orders();
  auto o = orders_of(id).at(0);
  EXPECT_EQ(o.status, "complete");
  EXPECT_TRUE(o.broker_order_id);
  EXPECT_EQ(ledger->get_trade(id)->status, "open");
  EXPECT_EQ(dhan_live->placed(), 1u);
  expect_ledger_matches_broker(*ledger, *dhan_live, "Dhan:C1");
}

TEST_F(EngineFixture, ARestartBetweenSendAndSaveFindsTheOrderByItsClientId) {
  // What a crash leaves: the leg and its order saved before the send, and the order at the broker.
  tick(*dhan_feed, "111", 100.0);
  Trade t;
  t.id = new_id();
  t.app_type = "wendrel";
  t.account_key = "Dhan:C1";
  t.broker = "Dhan";
  t.client_id = "C1";
  t.mode = "live";
  t.symbol = "NIFTY26D2924000CE";
  t.exchange = "NFO";
  t.token = "111";
  t.direction = "buy";
  t.quantity = 75;
  t.product_type = "MIS";
  t.opened_at = iso_local(clock.now());
  t.raw = {
      {"lot_size", 75}, {"underlying", "NIFTY"}, {"expiry", "2026-12-29"}, {"strike", 24000}, {"option_type", "CE"}};
  ledger->save_trade(seed_key(), t);
  TradeOrder o;
  o.id = new_id();
  o.trade_id = t.id;
  o.account_key = t.account_key;
  o.symbol = t.symbol;
  o.exchange = "NFO";
  o.token = "111";
  o.direction = "buy";
  o.quantity = 75;
  o.order_type = "LIMIT";
  o.product_type = "MIS";
  o.price = 105;
  o.purpose = "entry";
  o.status = "created";
  o.placed_at = t.opened_at;
  o.raw = {{"client_order_id", "vlcrashtest0001"}, {"lot_size", 75}};
  ledger->save_order(seed_key(), o);
  OrderRequest sent;
  sent.contract = option("Dhan", "111", 24000, "CE");
  sent.direction = "buy";
  sent.quantity = 75;
  sent.order_type = "LIMIT";
  sent.price = 105;
  sent.client_order_id = "vlcrashtest0001";
  dhan_live->place_order(sent);

  make_engine();  // the restart
  EXPECT_TRUE(eventually([&] { return ledger->get_order(o.id)->broker_order_id.has_value(); }));
  EXPECT_TRUE(eventually([&] { return ledger->get_trade(t.id)->status == "open"; }));
  EXPECT_EQ(dhan_live->placed(), 1u);
  expect_ledger_matches_broker(*ledger, *dhan_live, "Dhan:C1");
}

TEST_F(EngineFixture, KillSwitchAndExitAllRaceRiskExitsAndAPlacementInItsPriceWait) {
  std::vector<Trade> legs;
  for (int i = 0; i < 4; ++i) legs.push_back(open_leg("live", 1, i % 2 ? "buy" : "sell"));
  dhan_live->round_trip_ms = 10;
  tick(*dhan_feed, "111", 100.0);
  // A placement on the put, which has no price yet: it waits for one.
  std::optional<std::vector<PlaceResult>> waiting;
  std::thread placer([&] {
    auto i = intent(option("Dhan", "112", 24000, "PE"));
    i.settle_wait_s = 5.0;  // longer than the sweep takes, even on a loaded machine
    waiting = engine->place(i, {{"Dhan:C1"}}, "live");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread risk([&] {
    for (const auto& t : legs) {
      try {
        engine->exit(t.id, std::nullopt, "SL_HIT");
      } catch (const EngineError&) {
      }
    }
  });
  std::thread all([&] { engine->exit_all("live"); });
  engine->activate_kill_switch();
  tick(*dhan_feed, "112", 80.0);  // the price arrives after the switch
  placer.join();
  risk.join();
  all.join();
  ASSERT_TRUE(waiting);
  EXPECT_FALSE((*waiting)[0].ok);
  EXPECT_EQ((*waiting)[0].message, "Kill switch is active for Wendrel today.");
  for (const auto& b : dhan_live->orders()) EXPECT_NE(b.request.contract.token, "112");
  for (const auto& t : legs) EXPECT_EQ(ledger->get_trade(t.id)->status, "closed");
  EXPECT_EQ(dhan_live->orders().size(), 8u);  // four entries, four exits
  expect_ledger_matches_broker(*ledger, *dhan_live, "Dhan:C1");
  expect_no_double_exit(*ledger, *dhan_live);
}

TEST_F(EngineFixture, SeededSoakKeepsTheLedgerAndTheBrokerInStep) {
  std::mt19937 script_rng(20261215);
  std::mutex rng_mu;
  dhan_live->round_trip_ms = 2;
  dhan_live->hang_ms = 20;
  dhan_live->set_script([&](const OrderRequest&) {
    std::lock_guard g(rng_mu);
    const int roll = static_cast<int>(script_rng() % 100);
    dhan_live->fill_at_once = roll % 3 != 0;
    if (roll < 60) return Answer::accept;
    if (roll < 70) return Answer::refuse;
    if (roll < 80) return Answer::reached_no_reply;
    if (roll < 90) return Answer::lost;
    return Answer::hang;
  });
  tick(*dhan_feed, "111", 100.0);
  tick(*dhan_feed, "112", 80.0);
  std::mutex ids_mu;
  std::vector<std::string> ids;
  std::atomic<bool> stop{false};
  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    while (!stop.load()) {
      const int action = static_cast<int>(rng() % 10);
      std::string pick;
      {
        std::lock_guard g(ids_mu);
        if (!ids.empty()) pick = ids[rng() % ids.size()];
      }
      try {
        if (action < 4 || pick.empty()) {
          const bool put = rng() % 2;
          auto i = intent(option("Dhan", put ? "112" : "111", 24000, put ? "PE" : "CE"), rng() % 2 ? "buy" : "sell",
                          1 + static_cast<int>(rng() % 3), rng() % 3 ? "MARKET" : "LIMIT", 95);
          auto r = engine->place(i, {{"Dhan:C1"}}, "live");
          if (r[0].trade) {
            std::lock_guard g(ids_mu);
            ids.push_back(r[0].trade->id);
          }
        } else if (action < 7) {
          engine->exit(pick, std::nullopt, rng() % 2 ? "MANUAL_EXIT" : "SL_HIT");
        } else if (action < 8) {
          engine->cancel(pick);
        } else if (action < 9) {
          engine->add_quantity(pick, 1);
        } else {
          engine->exit_all("live");
        }
      } catch (const EngineError&) {
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned s = 1; s <= 4; ++s) threads.emplace_back(worker, s * 7919);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  engine->activate_kill_switch();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 20000));
  clock.advance_s(UNKNOWN_ABSENT_AFTER_S + 1);
  engine->reconcile_unconfirmed_orders();
  EXPECT_GT(ids.size(), 5u);
  expect_ledger_matches_broker(*ledger, *dhan_live, "Dhan:C1");
  expect_no_double_exit(*ledger, *dhan_live);
}

namespace {

// A chain for the movements: 23800..24200 every 50 on both sides, Dhan's tokens "C<strike>" and
// "P<strike>", with the movements' waits cut short.
class SoakTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    std::vector<Contract> chain;
    for (int k = 23800; k <= 24200; k += 50)
      for (const char* right : {"CE", "PE"}) {
        tokens.push_back(std::string(1, right[0]) + std::to_string(k));
        chain.push_back(option("Dhan", tokens.back(), k, right));
      }
    dhan_master = std::make_shared<ContractMaster>("Dhan", chain);
    make_engine();
    auto& d = velmora::engine::EngineAccess::d(*engine);
    d.roll_poll_s = 0.02;
    d.roll_fill_wait_s = 0.12;
  }
  void price_all(double p) {
    for (const auto& t : tokens) tick(*dhan_feed, t, p);
  }
  std::vector<std::string> tokens;
};

}  // namespace

// One driver, its actions drawn from the seed, beside the engine's own threads (follow-ups, the
// fast lane's risk exits): entries (some cut in chunks), exits, cancels, added quantity, levels,
// terminal mode changes, shifts, flips, Exit All, price moves, fills at the broker and the pass.
// The broker's answers come from the seed too: taken, refused, lost after it arrived, lost before,
// hung, a cancel taken but carried out later, and a chunked order's first chunk resting while the
// second is refused. At the end nothing was sent twice and every leg matches the broker.
TEST_F(SoakTest, SeededSoakWithMovementsAndTerminalModesKeepsTheLedgerAndTheBrokerInStep) {
  constexpr int STEPS = 100;
  for (const unsigned seed : {20261215u, 77u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 script_rng(seed ^ 0x5eedU);
    std::mutex market_mu;  // taken inside the broker's lock by the script: never held across a call into it
    double market = 100.0;
    std::map<std::string, int> answered;
    dhan_live->round_trip_ms = 1;
    dhan_live->hang_ms = 15;
    dhan_live->cancel_later = true;
    dhan_live->set_script([&](const OrderRequest& r) {
      std::lock_guard g(market_mu);
      const int roll = static_cast<int>(script_rng() % 100);
      // Only an order the market can trade fills on arrival, and not always: a stop waits for its
      // trigger, a limit away from the price rests.
      const bool buy = r.direction == "buy";
      const bool marketable =
          r.order_type == "MARKET" || (r.order_type == "LIMIT" && (buy ? r.price >= market : r.price <= market));
      dhan_live->fill_at_once = marketable && roll % 3 != 0;
      auto answer = [&](const char* what, Answer a) {
        ++answered[what];
        return a;
      };
      // A chunked order: the first chunk rests, the second is refused half the time.
      if (r.quantity == 1800) {
        dhan_live->fill_at_once = false;
        return answer("first chunk rests", Answer::accept);
      }
      if (r.quantity == 450 && roll < 50) return answer("second chunk refused", Answer::refuse);
      if (roll < 55) return answer("taken", Answer::accept);
      if (roll < 65) return answer("refused", Answer::refuse);
      if (roll < 77) return answer("arrived, answer lost", Answer::reached_no_reply);
      if (roll < 85) return answer("never arrived, answer lost", Answer::lost);
      if (roll < 90) return answer("hung", Answer::hang);
      return answer("taken", Answer::accept);
    });
    // The script reads this round's locals: it goes before they do, however the round ends.
    struct Unscript {
      ScriptedAdapter& broker;
      ~Unscript() { broker.set_script(nullptr); }
    } unscript{*dhan_live};
    price_all(100.0);
    engine->set_terminal_mode("Both");
    std::mt19937 rng(seed);
    std::vector<std::string> ids;
    std::map<std::string, int> done;
    auto pick = [&] { return ids.empty() ? std::string() : ids[rng() % ids.size()]; };
    // Movements and levels mostly meet an open leg, so they get past their refusals.
    auto pick_open = [&](const std::string& fallback) {
      std::vector<std::string> open;
      for (const auto& t : ledger->open_trades("wendrel", std::string("live")))
        if (t.is_open()) open.push_back(t.id);
      return open.empty() || rng() % 4 == 0 ? fallback : open[rng() % open.size()];
    };
    // The broker's orders, each with its leg and purpose as the ledger has them under our client
    // id (known before the send, so also for an order whose answer was lost).
    struct Seen {
      ScriptedAdapter::BrokerOrder order;
      std::string leg, purpose;
      bool working_in_ledger = false;
      bool parked() const { return purpose == "stop_loss" || purpose == "target"; }
    };
    auto broker_view = [&] {
      std::map<std::string, TradeOrder> by_client_id;
      Ledger::TradeQuery q;
      q.limit = 5000;
      for (const auto& t : ledger->trades(q))
        for (const auto& o : ledger->orders_for(t.id)) by_client_id[o.raw.value("client_order_id", "")] = o;
      std::vector<Seen> out;
      for (const auto& b : dhan_live->orders()) {
        Seen v{b, "", "", false};
        if (auto it = by_client_id.find(b.client_order_id); it != by_client_id.end()) {
          v.leg = it->second.trade_id;
          v.purpose = it->second.purpose;
          v.working_in_ledger = it->second.is_live_working();
        }
        out.push_back(std::move(v));
      }
      return out;
    };
    // A parked order the broker filled while the ledger still has it working.
    auto unseen_parked_fill = [&] {
      for (const auto& v : broker_view())
        if (v.parked() && v.order.filled > 0 && v.working_in_ledger) return true;
      return false;
    };
    for (int step = 0; step < STEPS; ++step) {
      // Each step draws from its own seed, so what one step met never shifts the steps after it.
      rng.seed(seed * 7919u + static_cast<unsigned>(step));
      const int action = static_cast<int>(rng() % 100);
      std::string leg = pick();
      if (action >= 30 && action < 56) leg = pick_open(leg);
      try {
        if (action < 16 || leg.empty()) {
          const int strike = 23900 + 50 * static_cast<int>(rng() % 5);
          const bool put = rng() % 2;
          const std::int64_t lots = rng() % 8 == 0 ? 30 : 1 + static_cast<std::int64_t>(rng() % 3);
          auto i = intent(option("Dhan", (put ? "P" : "C") + std::to_string(strike), strike, put ? "PE" : "CE"),
                          rng() % 2 ? "buy" : "sell", lots, rng() % 3 ? "MARKET" : "LIMIT", 95);
          i.settle_wait_s = 0.02;
          ++done["entry"];
          auto r = engine->place(i, {{"Dhan:C1"}}, "live");
          if (r[0].trade) ids.push_back(r[0].trade->id);
        } else if (action < 24) {
          ++done["exit"];
          if (rng() % 3 == 0)
            engine->half_exit(leg);
          else
            engine->exit(leg, std::nullopt, rng() % 2 ? "MANUAL_EXIT" : "SL_HIT");
        } else if (action < 27) {
          ++done["cancel"];
          engine->cancel(leg);
        } else if (action < 30) {
          ++done["add"];
          engine->add_quantity(leg, 1);
        } else if (action < 42) {
          ++done["levels"];
          const auto t = ledger->get_trade(leg);
          const double below = 85 + static_cast<double>(rng() % 10), above = 110 + static_cast<double>(rng() % 10);
          if (t && t->direction == "sell")
            engine->set_sl_target(leg, above, below);
          else
            engine->set_sl_target(leg, below, above);
        } else if (action < 47) {
          static const char* modes[] = {"SL", "Target", "Both", "Both", "None"};
          ++done["terminal mode"];
          engine->set_terminal_mode(modes[rng() % 5]);
        } else if (action < 56) {
          const bool shift = action < 52;
          ++done[shift ? "shift" : "flip"];
          const auto r = shift ? engine->roll(leg, rng() % 2 ? "up" : "down", 1)
                               : engine->flip(leg, rng() % 2 ? "side" : "option");
          if (r.trade) ids.push_back(r.trade->id);
          if (r.ok) ++done["moved"];
        } else if (action < 58) {
          ++done["exit all"];
          engine->exit_all("live");
        } else if (action < 66) {
          // The market moves on only once the engine has seen a parked order it traded: the
          // engine reads within a second, far quicker than a price runs from a stop to a target.
          if (unseen_parked_fill()) {
            ++done["price held"];
          } else {
            const double p = 100.0 + static_cast<double>(static_cast<int>(rng() % 21) - 10);
            {
              std::lock_guard g(market_mu);
              market = p;
            }
            price_all(p);
            ++done["price move"];
          }
        } else if (action < 76) {
          // The market trades a resting order: an entry, an exit or one parked order of a leg,
          // which puts the price at that order's level; its sibling does not trade as well.
          const auto view = broker_view();
          std::vector<const ScriptedAdapter::BrokerOrder*> can;
          for (const auto& v : view) {
            if (v.order.status != "open") continue;
            bool sibling_traded = false;
            for (const auto& w : view)
              sibling_traded |= v.parked() && w.parked() && w.leg == v.leg && w.order.filled > 0;
            if (!sibling_traded) can.push_back(&v.order);
          }
          if (!can.empty()) {
            const auto& b = *can[rng() % can.size()];
            const double level = b.request.order_type.starts_with("SL") ? b.request.trigger_price : b.request.price;
            double p = level;
            {
              std::lock_guard g(market_mu);
              if (level > 0) market = level;
              p = market;
            }
            dhan_live->trade_if_open(b.id, p);
            price_all(p);
          }
          ++done["fill at broker"];
        } else if (action < 80) {
          dhan_live->carry_out_cancels();
          ++done["cancels carried out"];
        } else if (action < 83) {
          dhan_live->cancel_later = !dhan_live->cancel_later.load();
        } else if (action < 92) {
          engine->tick();
          ++done["pass"];
        } else {
          clock.advance_s(3 + static_cast<double>(rng() % 18));
          double p = 100.0;
          {
            std::lock_guard g(market_mu);
            p = market;
          }
          price_all(p);
        }
      } catch (const EngineError&) {
        ++done["refused by the engine"];
      }
    }
    // The day ends: the broker carries out the cancels it took and cancels what still rests, and
    // no answer is lost from here on.
    dhan_live->set_script(nullptr);
    dhan_live->cancel_later = false;
    dhan_live->carry_out_cancels();
    for (const auto& b : dhan_live->orders())
      if (b.status == "open") dhan_live->set_status(b.id, "cancelled");
    // Every lost answer is settled by its lookups (found, or absent past the wait), so the
    // follow-ups of those orders end too.
    for (const double wait : {UNKNOWN_ABSENT_AFTER_S + 1, 45.0, 135.0, 405.0}) {
      clock.advance_s(wait);
      engine->reconcile_unconfirmed_orders();
    }
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 20000));
    engine->reconcile_unconfirmed_orders();
    // Each working order read once more, as the pass would.
    auto rt = engine->account("Dhan:C1");
    Ledger::TradeQuery q;
    q.limit = 5000;
    for (const auto& t : ledger->trades(q)) {
      for (const auto& o : ledger->orders_for(t.id))
        if (o.is_live_working() && o.broker_order_id) engine->refresh_order(*rt, "live", o, true);
      ledger->recompute_trade_state(seed_key(), t.id);
    }
    std::string figures;
    {
      Ledger::TradeQuery q2;
      q2.limit = 5000;
      for (const auto& t : ledger->trades(q2))
        for (const auto& o : ledger->orders_for(t.id))
          if (o.purpose == "stop_loss" || o.purpose == "target") ++done["parked " + o.status];
    }
    for (const auto& [what, n] : done) figures += what + " " + std::to_string(n) + ", ";
    for (const auto& [what, n] : answered) figures += what + " " + std::to_string(n) + ", ";
    std::printf("soak seed %u: %zu broker orders in all; %s\n", seed, dhan_live->orders().size(), figures.c_str());
    // The seed drew movements and mode changes (how many moved depends on the answers and timing).
    EXPECT_GT(done["shift"] + done["flip"], 5);
    EXPECT_GT(done["terminal mode"], 1);
    EXPECT_GT(answered["arrived, answer lost"], 0);
    expect_ledger_matches_broker(*ledger, *dhan_live, "Dhan:C1");
    expect_no_double_exit(*ledger, *dhan_live);
    expect_legs_match_broker(*ledger, *dhan_live, "Dhan:C1");
  }
}
