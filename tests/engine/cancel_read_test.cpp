// A cancel is answered by what the read after it shows: an order found complete filled before the
// cancel could take it, whether the cancel call was taken or failed, or the fill was read before.

#include "engine_fixture.h"

using namespace velmora::testing_engine;

namespace {

class CancelRead : public EngineFixture {
 protected:
  // A live entry resting at the broker (a LIMIT buy below the market); its leg's id.
  std::string resting_entry() {
    tick(*dhan_feed, "111", 100.0);
    const auto placed =
        engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "LIMIT", 90), {{"Dhan:C1"}}, "live");
    EXPECT_TRUE(placed.at(0).ok) << placed[0].message;
    EXPECT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    return placed[0].trade->id;
  }
};

}  // namespace

TEST_F(CancelRead, ACancelAnswersWhatTheReadAfterItShows) {
  struct Row {
    const char* name;
    bool fills_first;   // the broker fills the entry before the cancel arrives (not read yet)
    bool cancel_fails;  // the cancel call itself fails
    bool read_first;    // the fill was read before the press, so nothing is left working
    bool ok;
    bool filled;
    const char* status;  // the entry's stored status after
  } rows[] = {
      {"cancel taken, the read shows it cancelled", false, false, false, true, false, "cancelled"},
      {"cancel taken, the read shows it filled", true, false, false, false, true, "complete"},
      {"cancel failed, the read shows it filled", true, true, false, false, true, "complete"},
      {"the fill was read before the press", true, false, true, false, true, "complete"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dhan_live->fill_at_once = false;
    dhan_live->cancel_fails = false;
    const std::string id = resting_entry();
    if (row.fills_first) dhan_live->fill(*orders_of(id, "entry").at(0).broker_order_id, 90.0);
    dhan_live->cancel_fails = row.cancel_fails;
    if (row.read_first) {
      engine->_refresh_trade_orders(*ledger->get_trade(id), true);
      ASSERT_EQ(orders_of(id, "entry").at(0).status, "complete");
    }

    const CancelResult r = engine->cancel(id);
    EXPECT_EQ(r.ok, row.ok) << r.message;
    EXPECT_EQ(r.filled, row.filled);
    EXPECT_EQ(r.already_terminal, row.filled);
    if (row.filled) {
      EXPECT_EQ(r.message, "The order had already filled.");
    }
    EXPECT_EQ(orders_of(id, "entry").at(0).status, row.status);
    EXPECT_EQ(ledger->get_trade(id)->status, row.filled ? "open" : "cancelled");
    if (row.filled) {
      dhan_live->cancel_fails = false;
      dhan_live->fill_at_once = true;
      ASSERT_TRUE(engine->exit(id).ok);
    }
  }
}

// A cancel the broker takes and carries out later, or an order that fills under it: the read that
// ends the order ends its "cancel not confirmed" words, whichever way it ended.
TEST_F(CancelRead, AReadThatEndsAnOrderEndsItsCancelNotConfirmedWords) {
  for (const bool fills : {false, true}) {
    SCOPED_TRACE(fills ? "it filled" : "the cancel landed");
    dhan_live->fill_at_once = false;
    dhan_live->cancel_later = true;
    const std::string id = resting_entry();
    EXPECT_FALSE(engine->cancel(id).ok);
    TradeOrder entry = orders_of(id, "entry").at(0);
    ASSERT_TRUE(entry.is_live_working());
    ASSERT_EQ(entry.message.rfind("cancel not confirmed", 0), 0u) << entry.message;
    if (fills) dhan_live->fill(*entry.broker_order_id, 90.0);
    dhan_live->carry_out_cancels();
    dhan_live->cancel_later = false;
    engine->_refresh_trade_orders(*ledger->get_trade(id), true);
    entry = orders_of(id, "entry").at(0);
    EXPECT_EQ(entry.status, fills ? "complete" : "cancelled");
    EXPECT_EQ(entry.message.find("cancel not confirmed"), std::string::npos) << entry.message;
    if (fills) {
      dhan_live->fill_at_once = true;
      ASSERT_TRUE(engine->exit(id).ok);
    }
  }
}
