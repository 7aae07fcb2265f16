// A square-off keeps a bought leg as its account's hedge exactly while a sold leg of the account may
// still be short: its exit refused, unanswered or recorded as not placed. The leg is named with why,
// stays open with the square-off on it, and goes once the sold leg is out; a sold leg the broker holds
// none of keeps nothing.

#include "late_order_fixture.h"

#include <algorithm>
#include <future>

using namespace velmora::testing_engine;

namespace {

std::size_t sells_of(const ScriptedAdapter& a, const std::string& token) {
  std::size_t n = 0;
  for (const auto& o : a.orders()) n += o.request.direction == "sell" && o.request.contract.token == token;
  return n;
}

const ExitAllResult::Leg* answer_for(const ExitAllResult& all, const std::string& id) {
  const auto it = std::find_if(all.results.begin(), all.results.end(),
                               [&](const ExitAllResult::Leg& l) { return l.trade_id == id; });
  return it == all.results.end() ? nullptr : &*it;
}

std::string hedge_why(Ledger& ledger, const std::string& id) {
  const auto t = ledger.get_trade(id);
  return t && t->raw.contains(HEDGE_KEPT_KEY) ? t->raw[HEDGE_KEPT_KEY].value("why", "") : std::string();
}

}  // namespace

TEST_F(EngineFixture, ASquareOffKeepsTheHedgeOfASoldLegWhoseExitIsRefusedOrUnanswered) {
  struct Row {
    const char* name;
    ScriptedAdapter::Answer sold_exit;
    const char* why;
    const char* says;
    bool kill_switch = false;
  } rows[] = {
      {"refused", ScriptedAdapter::Answer::refuse, "refused", "whose exit the broker refused"},
      {"unanswered", ScriptedAdapter::Answer::held_up, "unanswered",
       "whose exit has no answer from the broker yet"},
      {"kill switch, refused", ScriptedAdapter::Answer::refuse, "refused", "whose exit the broker refused", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    engine->update_settings([](AppSettings& s) { s.kill_switch_date.clear(); });
    dhan_live->set_script([](const velmora::engine::OrderRequest&) { return ScriptedAdapter::Answer::accept; });
    const Trade sold = open_leg("live", 1, "sell");
    tick(*dhan_feed, "112", 50.0);
    auto placed = engine->place(intent(option("Dhan", "112", 24000, "PE")), {{"Dhan:C1"}}, "live");
    ASSERT_TRUE(placed.at(0).ok) << placed.at(0).message;
    const Trade bought = *placed.at(0).trade;
    const std::size_t sells_before = sells_of(*dhan_live, "112");

    // The sold leg's exit (a buy of 111) is refused, or its answer is lost and it is not at the broker yet.
    const auto sold_exit = row.sold_exit;
    dhan_live->set_script([sold_exit](const velmora::engine::OrderRequest& r) {
      return r.direction == "buy" && r.contract.token == "111" ? sold_exit : ScriptedAdapter::Answer::accept;
    });
    tick(*dhan_feed, "111", 100.0);
    const ExitAllResult all = row.kill_switch ? engine->activate_kill_switch().at("live") : engine->exit_all("live");
    const auto kept = std::find_if(all.results.begin(), all.results.end(),
                                   [&](const ExitAllResult::Leg& l) { return l.trade_id == bought.id; });
    ASSERT_NE(kept, all.results.end());
    EXPECT_FALSE(kept->ok);
    EXPECT_EQ(kept->hedge_of, sold.id);
    EXPECT_NE(kept->message.find(row.says), std::string::npos) << kept->message;
    EXPECT_NE(kept->message.find("kept open as the hedge of the sold leg " + sold.symbol), std::string::npos)
        << kept->message;
    EXPECT_EQ(sells_of(*dhan_live, "112"), sells_before) << "the hedge was sold while its sold leg stayed open";
    auto now = ledger->get_trade(bought.id);
    ASSERT_TRUE(now->raw.contains(HEDGE_KEPT_KEY));
    EXPECT_EQ(now->raw[HEDGE_KEPT_KEY].value("why", ""), row.why);
    EXPECT_EQ(now->raw[HEDGE_KEPT_KEY].value("soldLeg", ""), sold.id);

    // The leg's own step keeps it too, pass after pass, while the sold leg is open.
    for (int i = 0; i < 3; ++i) {
      engine->tick();
      eventually([&] { return engine->pending_followups() == 0; }, 2000);
    }
    EXPECT_EQ(sells_of(*dhan_live, "112"), sells_before);
    EXPECT_EQ(ledger->get_trade(bought.id)->status, "open");

    // Once the sold leg is out (the trader exits it; an unanswered exit is found filled), the hedge goes.
    dhan_live->set_script([](const velmora::engine::OrderRequest&) { return ScriptedAdapter::Answer::accept; });
    if (row.sold_exit == ScriptedAdapter::Answer::refuse) {
      ASSERT_TRUE(engine->exit(sold.id).ok);
    } else {
      dhan_live->land_held();  // it reaches the broker and fills; a later look finds it
    }
    EXPECT_TRUE(eventually([&] {
      if (row.sold_exit != ScriptedAdapter::Answer::refuse) {
        clock.advance_s(0.5);
        engine->reconcile_unconfirmed_orders();
      }
      engine->tick();
      return ledger->get_trade(sold.id)->status == "closed" && ledger->get_trade(bought.id)->status == "closed";
    }, 5000)) << ledger->get_trade(sold.id)->status << " / " << ledger->get_trade(bought.id)->status;
    EXPECT_EQ(sells_of(*dhan_live, "112"), sells_before + 1);
    EXPECT_FALSE(ledger->get_trade(bought.id)->raw.contains(HEDGE_KEPT_KEY));
  }
  engine->update_settings([](AppSettings& s) { s.kill_switch_date.clear(); });
}

// The sold leg's lost exit is recorded as not placed under its lock, and the leg's own step writes what
// it makes of that later: a step of the bought leg run between the two still keeps the hedge, whether
// the lookups or the trader gave the verdict. It goes once the sold leg is out.
TEST_F(LateOrderFixture, AHedgeIsKeptFromTheSoldExitsNotPlacedVerdictOn) {
  for (const bool trader_says : {false, true}) {
    SCOPED_TRACE(trader_says ? "the trader's word" : "the lookups' verdict");
    dhan_live->set_script(nullptr);
    const Trade sold = open_leg("live", 1, "sell");
    tick(*dhan_feed, "112", 50.0);
    auto placed = engine->place(intent(option("Dhan", "112", 24000, "PE")), {{"Dhan:C1"}}, "live");
    ASSERT_TRUE(placed.at(0).ok) << placed.at(0).message;
    const Trade bought = *placed.at(0).trade;
    const std::size_t sells_before = sells_of(*dhan_live, "112");
    dhan_live->set_script([](const OrderRequest& r) {
      return r.direction == "buy" && r.contract.token == "111" ? ScriptedAdapter::Answer::held_up
                                                               : ScriptedAdapter::Answer::accept;
    });
    tick(*dhan_feed, "111", 100.0);
    engine->exit_all("live");
    ASSERT_EQ(hedge_why(*ledger, bought.id), "unanswered");
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 6000));

    const auto sold_exits = orders_of(sold.id, "exit");
    ASSERT_EQ(sold_exits.size(), 1u);
    if (trader_says) {
      engine->mark_order_not_placed(sold_exits[0].id);
    } else {
      clock.advance_s(UNKNOWN_ABSENT_AFTER_S + 1);
      engine->reconcile_unconfirmed_orders();
    }
    ASSERT_TRUE(json_truthy(ledger->get_order(sold_exits[0].id)->raw.value(NOT_PLACED_VERDICT_KEY, Json())));
    ASSERT_FALSE(ledger->get_trade(sold.id)->raw.contains(EXIT_REFUSED_KEY)) << "the sold leg's step ran already";

    // The bought leg's step comes first, then the sold leg's, then the bought leg's again.
    auto& d = EngineAccess::d(*engine);
    for (const std::string& id : {bought.id, sold.id, bought.id}) {
      d.reconcile_leg(id);
      EXPECT_EQ(sells_of(*dhan_live, "112"), sells_before) << "the hedge was sold while its sold leg is short";
      EXPECT_EQ(ledger->get_trade(bought.id)->status, "open");
      EXPECT_EQ(hedge_why(*ledger, bought.id), "unanswered");
    }

    dhan_live->set_script(nullptr);
    ASSERT_TRUE(engine->exit(sold.id, std::nullopt, "MANUAL_EXIT", std::nullopt, /*confirmed=*/true).ok);
    EXPECT_TRUE(eventually([&] {
      engine->tick();
      return ledger->get_trade(sold.id)->status == "closed" && ledger->get_trade(bought.id)->status == "closed";
    }, 5000)) << ledger->get_trade(sold.id)->status << " / " << ledger->get_trade(bought.id)->status;
    EXPECT_EQ(sells_of(*dhan_live, "112"), sells_before + 1);
    EXPECT_EQ(hedge_why(*ledger, bought.id), "");
  }
}

// A bought leg whose entry filled while the square-off ran, kept as the hedge of a sold leg whose exit
// was refused, carries the square-off: once the trader takes the sold leg out it goes, and its alarm
// with it.
TEST_F(EngineFixture, AHedgeKeptWhileTheSquareOffRanGoesOnceItsSoldLegIsOut) {
  EngineAccess::d(*engine).exit_all_wait_s = 60.0;  // the bought leg's entry is waited for
  dhan_live->fill_at_once = true;
  const Trade sold = open_leg("live", 1, "sell");
  dhan_live->fill_at_once = false;
  tick(*dhan_feed, "112", 50.0);
  const auto placed = engine->place(intent(option("Dhan", "112", 24000, "PE")), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(placed.at(0).trade) << placed.at(0).message;
  const std::string bought = placed[0].trade->id;
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  ASSERT_EQ(ledger->get_trade(bought)->status, "opening");
  dhan_live->set_script([](const OrderRequest& r) {
    return r.direction == "buy" && r.contract.token == "111" ? ScriptedAdapter::Answer::refuse
                                                             : ScriptedAdapter::Answer::accept;
  });
  tick(*dhan_feed, "111", 100.0);

  auto all = std::async(std::launch::async, [&] { return engine->exit_all("live"); });
  ASSERT_TRUE(eventually([&] {
    const auto exits = orders_of(sold.id, "exit");
    return !exits.empty() && exits[0].status == "rejected";
  }, 5000));
  dhan_live->fill(*orders_of(bought, "entry").at(0).broker_order_id, 50.0);
  const ExitAllResult out = all.get();
  const auto* kept = answer_for(out, bought);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->hedge_of, sold.id);
  EXPECT_EQ(hedge_why(*ledger, bought), "refused");
  const std::size_t sells_before = sells_of(*dhan_live, "112");
  EXPECT_EQ(sells_before, 0u);

  dhan_live->set_script(nullptr);
  dhan_live->fill_at_once = true;
  ASSERT_TRUE(engine->exit(sold.id).ok);
  EXPECT_TRUE(eventually([&] {
    engine->tick();
    return ledger->get_trade(bought)->status == "closed";
  }, 5000)) << "the kept hedge stayed after its sold leg was out";
  EXPECT_EQ(sells_of(*dhan_live, "112"), 1u);
  EXPECT_EQ(hedge_why(*ledger, bought), "");
}

namespace {

// The broker's positions read by the position watch, over a fresh broker, ledger and engine per case.
class HedgeAtTheBroker : public LateOrderFixture {
 protected:
  void fresh() {
    engine.reset();
    ledger = std::make_unique<Ledger>(dir_ / ("run-" + std::to_string(++runs_) + ".db"), Ledger::ScopeFn{}, clock.fn());
    dhan_live = std::make_shared<ScriptedAdapter>("DhanScripted");
    dhan_live->clock = clock.fn();
    make_engine();
    listen();
  }
  void watch_read() {
    clock.advance_s(POSITION_WATCH_EVERY_S + 1);
    check_now();
  }
  int runs_ = 0;
};

}  // namespace

// A sold leg the broker holds none of (bought back at the broker, or squared off by it) is short
// nowhere: Exit All and the kill switch send nothing for it, say so, and keep no bought leg of its
// account as its hedge.
TEST_F(HedgeAtTheBroker, ASoldLegTheBrokerHoldsNoneOfKeepsNoHedge) {
  for (const bool kill_switch : {false, true}) {
    SCOPED_TRACE(kill_switch ? "kill switch" : "exit all");
    fresh();
    const Trade sold = open_leg("live", 1, "sell");
    tick(*dhan_feed, "112", 50.0);
    auto placed = engine->place(intent(option("Dhan", "112", 24000, "PE")), {{"Dhan:C1"}}, "live");
    ASSERT_TRUE(placed.at(0).ok) << placed.at(0).message;
    const std::string bought = placed[0].trade->id;
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    // The sold 75 was bought back at the broker: only the bought leg's contract is held there.
    dhan_live->set_positions({{"NFO", "112", "NIFTY26D2924000PE", "MIS", 75, 75}});
    watch_read();
    watch_read();
    ASSERT_EQ(check_of(sold.id), "found");
    const std::size_t buys_before = dhan_live->orders().size();

    tick(*dhan_feed, "111", 100.0);
    tick(*dhan_feed, "112", 50.0);
    const ExitAllResult out = kill_switch ? engine->activate_kill_switch().at("live") : engine->exit_all("live");
    const auto* said_sold = answer_for(out, sold.id);
    const auto* said_bought = answer_for(out, bought);
    ASSERT_TRUE(said_sold && said_bought);
    EXPECT_NE(said_sold->message.find("no exit was sent"), std::string::npos) << said_sold->message;
    EXPECT_TRUE(said_bought->hedge_of.empty()) << said_bought->message;
    EXPECT_EQ(said_bought->message.find("no answer"), std::string::npos) << said_bought->message;
    EXPECT_TRUE(said_bought->ok) << said_bought->message;
    EXPECT_EQ(ledger->get_trade(bought)->status, "closed");
    EXPECT_EQ(hedge_why(*ledger, bought), "");
    ASSERT_EQ(dhan_live->orders().size(), buys_before + 1) << "more went out than the bought leg's exit";
    EXPECT_EQ(dhan_live->orders().back().request.contract.token, "112");

    // Its step sends nothing for it pass after pass until a read shows some of it there, and says so once.
    for (int i = 0; i < 3; ++i) {
      clock.advance_s(EXIT_RETRY_SPACING_S + 1);
      tick(*dhan_feed, "111", 100.0);
      engine->tick();
      ASSERT_TRUE(eventually([&] { return settled(); }, 3000));
    }
    EXPECT_EQ(dhan_live->orders().size(), buys_before + 1);
    EXPECT_EQ(ledger->get_trade(sold.id)->status, "open");
    EXPECT_EQ(events_of("exit_limited", sold.id), 1);
  }
}

// An order id is no acceptance: the bought legs of Exit All go only once a read of the broker's book
// shows their sold leg's exit taken. One refused at that read, or still unread when the wait ends, keeps
// the hedge; the unread one lets it go once a read shows it taken. A resting exit taken lets it go.
TEST_F(HedgeAtTheBroker, TheHedgeGoesOnlyOnceAReadShowsTheSoldExitTaken) {
  struct Row {
    const char* name;
    ScriptedAdapter::Answer sold_exit;
    bool reads_fail;
    const char* why;  // the kept hedge's reason; none: the hedge goes with Exit All
  } rows[] = {
      {"taken at its first read", ScriptedAdapter::Answer::accept, false, ""},
      {"refused at its first read", ScriptedAdapter::Answer::refused_at_read, false, "refused"},
      {"unread when the wait ends", ScriptedAdapter::Answer::accept, true, "unanswered"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh();
    EngineAccess::d(*engine).first_read_wait_s = 1.0;
    const Trade sold = open_leg("live", 1, "sell");
    tick(*dhan_feed, "112", 50.0);
    auto placed = engine->place(intent(option("Dhan", "112", 24000, "PE")), {{"Dhan:C1"}}, "live");
    ASSERT_TRUE(placed.at(0).ok) << placed.at(0).message;
    const std::string bought = placed[0].trade->id;
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));

    // The sold leg's exit (a buy of 111) is given an id and rests, or is refused by the margin check.
    dhan_live->fill_at_once = false;
    dhan_live->status_fails = row.reads_fail;
    dhan_live->set_script([answer = row.sold_exit](const OrderRequest& r) {
      return r.direction == "buy" && r.contract.token == "111" ? answer : ScriptedAdapter::Answer::accept;
    });
    tick(*dhan_feed, "111", 100.0);
    const ExitAllResult out = engine->exit_all("live");
    const auto* said = answer_for(out, bought);
    ASSERT_NE(said, nullptr);
    EXPECT_EQ(hedge_why(*ledger, bought), row.why);
    if (std::string_view(row.why).empty()) {
      EXPECT_TRUE(said->hedge_of.empty()) << said->message;
      EXPECT_EQ(sells_of(*dhan_live, "112"), 1u) << "the hedge stayed while its sold leg's exit rests taken";
      continue;
    }
    EXPECT_EQ(said->hedge_of, sold.id);
    EXPECT_NE(said->message.find("the sold leg " + sold.symbol), std::string::npos) << said->message;
    EXPECT_EQ(ledger->get_trade(bought)->raw.value(HEDGE_KEPT_KEY, Json::object()).value("soldLeg", ""), sold.id);
    EXPECT_EQ(sells_of(*dhan_live, "112"), 0u) << "the hedge was sold while its sold leg may still be short";
    if (!row.reads_fail) continue;

    // A read shows the sold exit working: the kept hedge's step sends its exit.
    dhan_live->status_fails = false;
    EXPECT_TRUE(eventually([&] {
      engine->tick();
      return sells_of(*dhan_live, "112") == 1u;
    }, 5000));
    EXPECT_TRUE(eventually([&] { return hedge_why(*ledger, bought).empty(); }, 3000));
  }
}
