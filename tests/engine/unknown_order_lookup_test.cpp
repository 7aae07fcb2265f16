// An order whose answer was lost is watched until its outcome is known: its follow-ups go on past a
// step that fails, and a lookup that could not ask the broker at all is not counted.

#include "book_check.h"
#include "engine_fixture.h"

#include "engine/runtime_engine_impl.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

using namespace velmora::testing_engine;
using Answer = ScriptedAdapter::Answer;

namespace {

TEST_F(EngineFixture, ALookupWithoutASessionIsNotCountedAndTheNextOneFindsTheOrder) {
  dhan_live->set_script([](const OrderRequest&) { return Answer::held_up; });
  tick(*dhan_feed, "111", 100.0);
  auto r = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(r[0].ok) << r[0].message;
  const std::string id = r[0].trade->id;
  // The follow-ups looked once and found nothing yet; the next lookup is due after its wait.
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 20000));
  ASSERT_FALSE(orders_of(id).at(0).broker_order_id);
  clock.advance_s(LOOKUP_FIRST_WAIT_S + 1);

  // The session is gone when that lookup comes round: the broker is not asked.
  const auto rt = EngineAccess::d(*engine).account("Dhan:C1");
  ASSERT_TRUE(rt);
  rt->set_live_adapter(nullptr);
  engine->reconcile_unconfirmed_orders();
  EXPECT_FALSE(orders_of(id).at(0).broker_order_id);

  // Back with the order now in the broker's book: the lookup runs at once, without another wait.
  rt->set_live_adapter(dhan_live);
  ASSERT_EQ(dhan_live->land_held().size(), 1u);
  engine->reconcile_unconfirmed_orders();
  const auto o = orders_of(id).at(0);
  ASSERT_TRUE(o.broker_order_id);
  EXPECT_EQ(o.broker_order_id->rfind("B", 0), 0u) << *o.broker_order_id;
  EXPECT_FALSE(o.raw.contains("outcome_unknown"));
  EXPECT_EQ(dhan_live->placed(), 1u);
}

// The exit's answer is lost and its row does not read when the first follow-up step comes: that
// step fails. The follow-ups go on, and once the row reads again the exit is found at the broker.
TEST_F(EngineFixture, AFollowUpStepThatFailsRunsAgainUntilTheExitIsFound) {
  const Trade leg = open_leg("live");
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 20000));
  tick(*dhan_feed, "111", 110.0);
  dhan_live->set_script([](const OrderRequest&) { return Answer::reached_no_reply; });

  // Spoilt as the exit is acknowledged, before its follow-ups are scheduled. The engine outlives
  // this body: the listener owns what it keeps.
  struct Spoilt {
    std::mutex mu;
    std::string order_id, json;
  };
  auto spoilt = std::make_shared<Spoilt>();
  Ledger* store = ledger.get();
  engine->add_listener([spoilt, store, id = leg.id](const std::string& action, const std::string& trade_id) {
    std::lock_guard g(spoilt->mu);
    if (action != "exit_ack" || trade_id != id || !spoilt->order_id.empty()) return;
    SQLite::Statement st(store->conn(), "SELECT id, json FROM orders WHERE trade_id = ? AND id <> ?");
    st.bind(1, id);
    st.bind(2, store->orders_for(id).at(0).id);  // the entry
    if (!st.executeStep()) return;
    spoilt->order_id = st.getColumn(0).getString();
    spoilt->json = st.getColumn(1).getString();
    SQLite::Statement spoil(store->conn(), "UPDATE orders SET json = 'not a document' WHERE id = ?");
    spoil.bind(1, spoilt->order_id);
    spoil.exec();
  });
  ASSERT_TRUE(engine->exit(leg.id).ok);
  {
    std::lock_guard g(spoilt->mu);
    ASSERT_FALSE(spoilt->order_id.empty());
  }
  // The first step fails at once. Were the follow-ups to end there, none would be left; they wait
  // to run again instead (the bound only gives a failing engine time to show it).
  eventually([&] { return engine->pending_followups() == 0; }, 1500);
  EXPECT_GT(engine->pending_followups(), 0u) << "a failed step ended the follow-ups of an exit whose answer was lost";

  {
    std::lock_guard g(spoilt->mu);
    SQLite::Statement mend(ledger->conn(), "UPDATE orders SET json = ? WHERE id = ?");
    mend.bind(1, spoilt->json);
    mend.bind(2, spoilt->order_id);
    mend.exec();
  }
  EXPECT_TRUE(eventually([&] { return ledger->get_trade(leg.id)->status == "closed"; }, 10000));
  const auto exit_row = ledger->get_order(spoilt->order_id);
  ASSERT_TRUE(exit_row);
  EXPECT_TRUE(exit_row->broker_order_id && exit_row->broker_order_id->rfind("B", 0) == 0);
  EXPECT_EQ(dhan_live->placed(), 2u);
}

}  // namespace
