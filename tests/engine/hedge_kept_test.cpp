// A square-off keeps a bought leg as its account's hedge while a sold leg's exit is refused or
// unanswered: the leg is named with why, stays open, and goes once the sold leg is out.

#include "engine_fixture.h"

#include <algorithm>

using namespace velmora::testing_engine;

namespace {

std::size_t sells_of(const ScriptedAdapter& a, const std::string& token) {
  std::size_t n = 0;
  for (const auto& o : a.orders()) n += o.request.direction == "sell" && o.request.contract.token == token;
  return n;
}

}  // namespace

TEST_F(EngineFixture, ASquareOffKeepsTheHedgeOfASoldLegWhoseExitIsRefusedOrUnanswered) {
  struct Row {
    const char* name;
    ScriptedAdapter::Answer sold_exit;
    const char* why;
    const char* says;
  } rows[] = {
      {"refused", ScriptedAdapter::Answer::refuse, "refused", "whose exit the broker refused"},
      {"unanswered", ScriptedAdapter::Answer::held_up, "unanswered",
       "whose exit has no answer from the broker yet"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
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
    const ExitAllResult all = engine->exit_all("live");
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
}
