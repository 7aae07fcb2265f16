// Exit All answers for every leg of its scope at its end: each leg is out, has one exit working
// for its whole open quantity, or is named with why. A fill read while it runs is exited at once,
// and the rest of an entry it exits is cancelled first.

#include "engine_fixture.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

using namespace velmora::testing_engine;

namespace {

// The sells the broker holds for one token, and how much of them still rests.
struct Sells {
  std::size_t count = 0;
  std::int64_t resting = 0;
  std::int64_t filled = 0;
};

Sells sells_of(const ScriptedAdapter& a, const std::string& token) {
  Sells out;
  for (const auto& o : a.orders()) {
    if (o.request.direction != "sell" || o.request.contract.token != token) continue;
    ++out.count;
    if (o.status == "open") out.resting += o.request.quantity - o.filled;
    out.filled += o.filled;
  }
  return out;
}

const ExitAllResult::Leg* answer_for(const ExitAllResult& all, const std::string& id) {
  const auto it = std::find_if(all.results.begin(), all.results.end(),
                               [&](const ExitAllResult::Leg& l) { return l.trade_id == id; });
  return it == all.results.end() ? nullptr : &*it;
}

// Holds the broker's next sell inside its call until the test lets it go.
struct SellGate {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false;
  bool open = false;
  ScriptedAdapter::Answer pass(const velmora::engine::OrderRequest& r) {
    std::unique_lock g(mu);
    if (r.direction == "sell" && !open) {
      reached = true;
      cv.notify_all();
      cv.wait(g, [&] { return open; });
    }
    return ScriptedAdapter::Answer::accept;
  }
  bool wait_reached() {
    std::unique_lock g(mu);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return reached; });
  }
  void release() {
    std::lock_guard g(mu);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

// While Exit All's exit of one leg is out, another leg's entry fill is read (by the pass, say):
// that leg is exited too, whether its entry was priced by the market or by the trader.
TEST_F(EngineFixture, ExitAllExitsALegWhoseFillIsReadWhileItRuns) {
  struct Row {
    const char* name;
    const char* type;
    double price;
  } rows[] = {{"market-priced entry", "MARKET", 0}, {"entry the trader priced", "LIMIT", 100}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dhan_live->fill_at_once = true;
    const Trade first = open_leg("live");
    zerodha_live->fill_at_once = false;
    tick(*zerodha_feed, "9001", 100.0);
    const auto placed = engine->place(intent(option("Zerodha", "9001", 24000, "PE"), "buy", 1, row.type, row.price),
                                      {{"Zerodha:Z9"}}, "live");
    ASSERT_TRUE(placed.at(0).trade) << placed[0].message;
    const std::string later = placed[0].trade->id;
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    ASSERT_EQ(ledger->get_trade(later)->status, "opening");
    zerodha_live->fill_at_once = true;  // its exit fills at once
    const std::size_t sold_before = sells_of(*zerodha_live, "9001").count;

    SellGate gate;
    dhan_live->set_script([&](const OrderRequest& r) { return gate.pass(r); });
    auto all = std::async(std::launch::async, [&] { return engine->exit_all("live"); });
    ASSERT_TRUE(gate.wait_reached());
    // The first leg's exit is at the broker: now the second leg's fill is read.
    zerodha_live->fill(*orders_of(later, "entry").at(0).broker_order_id, 100.0);
    engine->_refresh_trade_orders(*ledger->get_trade(later), true);
    ASSERT_EQ(ledger->get_trade(later)->status, "open");
    gate.release();
    const ExitAllResult out = all.get();
    dhan_live->set_script(nullptr);

    for (const std::string& id : {first.id, later}) {
      const auto* said = answer_for(out, id);
      ASSERT_NE(said, nullptr) << "Exit All said nothing of a leg of its scope";
      EXPECT_TRUE(said->ok) << said->message;
      EXPECT_EQ(ledger->get_trade(id)->status, "closed");
    }
    EXPECT_EQ(sells_of(*zerodha_live, "9001").count, sold_before + 1);
  }
}

// An entry that fills while Exit All still waits for another one is exited as its fill is read,
// not when the wait for the other ends.
TEST_F(EngineFixture, ExitAllExitsAFillWithoutWaitingForOtherEntries) {
  EngineAccess::d(*engine).exit_all_wait_s = 60.0;  // the other entry is waited for long
  dhan_live->fill_at_once = false;
  tick(*dhan_feed, "111", 100.0);
  tick(*dhan_feed, "112", 100.0);
  const auto call = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
  const auto put = engine->place(intent(option("Dhan", "112", 24000, "PE")), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(call.at(0).trade && put.at(0).trade);
  const std::string filling = call[0].trade->id, resting = put[0].trade->id;
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  dhan_live->fill_at_once = true;  // exits fill at once

  auto all = std::async(std::launch::async, [&] { return engine->exit_all("live"); });
  dhan_live->fill(*orders_of(filling, "entry").at(0).broker_order_id, 100.0);
  // Its exit reaches the broker while the other entry still rests and is waited for.
  EXPECT_TRUE(eventually([&] { return sells_of(*dhan_live, "111").count == 1; }, 5000))
      << "the filled leg's exit waited for the other entry";
  EXPECT_EQ(sells_of(*dhan_live, "112").count, 0u);
  dhan_live->fill(*orders_of(resting, "entry").at(0).broker_order_id, 100.0);
  const ExitAllResult out = all.get();
  for (const std::string& id : {filling, resting}) {
    const auto* said = answer_for(out, id);
    ASSERT_NE(said, nullptr);
    EXPECT_TRUE(said->ok) << said->message;
    EXPECT_EQ(ledger->get_trade(id)->status, "closed");
  }
}

// A part exit resting when Exit All comes covers only part of the leg: it is cancelled, confirmed
// off and replaced by one exit for all of it, or the leg is named while its cancel is not confirmed.
TEST_F(EngineFixture, ExitAllCoversTheWholeLegWhenAPartExitRests) {
  struct Row {
    const char* name;
    bool cancel_later;  // the broker takes the cancel but does not carry it out
  } rows[] = {{"part exit cancelled and replaced", false}, {"part exit's cancel not carried out", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dhan_live->fill_at_once = true;
    dhan_live->cancel_later = false;
    const Trade leg = open_leg("live", 3);
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    dhan_live->fill_at_once = false;
    tick(*dhan_feed, "111", 100.0);
    const Sells before = sells_of(*dhan_live, "111");
    const ExitResult part = engine->exit_lots(leg.id, 1);
    ASSERT_TRUE(part.ok) << part.message;
    ASSERT_EQ(sells_of(*dhan_live, "111").resting, 75);

    dhan_live->cancel_later = row.cancel_later;
    const ExitAllResult out = engine->exit_all("live");
    const auto* said = answer_for(out, leg.id);
    ASSERT_NE(said, nullptr);
    const Sells after = sells_of(*dhan_live, "111");
    if (!row.cancel_later) {
      EXPECT_TRUE(said->ok) << said->message;
      EXPECT_EQ(after.resting, 3 * 75) << "the exits at work do not cover the open quantity";
      EXPECT_EQ(after.count - before.count, 2u);
      ASSERT_EQ(orders_of(leg.id, "partial_exit").size(), 1u);
      EXPECT_EQ(orders_of(leg.id, "partial_exit")[0].status, "cancelled");
    } else {
      EXPECT_FALSE(said->ok);
      EXPECT_NE(said->message.find("An exit of 75 of the 225 open rests at the broker and its cancel is not confirmed"),
                std::string::npos)
          << said->message;
      EXPECT_EQ(after.count, before.count + 1);  // nothing more went out
    }
    // Whatever rests fills; the leg ends out either way once the trader exits the rest.
    dhan_live->cancel_later = false;
    dhan_live->carry_out_cancels();
    for (const auto& o : dhan_live->orders())
      if (o.status == "open") dhan_live->fill(o.id, 100.0);
    dhan_live->fill_at_once = true;
    ASSERT_TRUE(eventually([&] {
      const auto t = engine->_refresh_trade_orders(*ledger->get_trade(leg.id), true);
      if (t && t->is_open() && engine->exits_running(leg.id) == 0 && !engine->_has_pending_exit(*t))
        engine->exit(leg.id);
      return ledger->get_trade(leg.id)->status == "closed";
    }));
  }
}

// The rest of a part-filled entry is cancelled, confirmed by a read, before Exit All or the kill
// switch exits the leg, so nothing opens it again; a rest that filled first is exited with the leg.
TEST_F(EngineFixture, TheRestOfAPartFilledEntryIsCancelledBeforeTheSquareOff) {
  struct Row {
    const char* name;
    bool kill_switch;
    bool rest_fills_first;  // at the broker, before the square-off reads it
    bool cancel_later;      // the cancel is taken but not carried out
  } rows[] = {
      {"exit all", false, false, false},
      {"exit all, the rest filled first", false, true, false},
      {"kill switch", true, false, false},
      {"kill switch, the rest filled first", true, true, false},
      {"exit all, the cancel not carried out", false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    engine->update_settings([](AppSettings& s) { s.kill_switch_date.clear(); });
    dhan_live->fill_at_once = false;
    dhan_live->cancel_later = false;
    tick(*dhan_feed, "111", 100.0);
    const auto placed =
        engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 2, "LIMIT", 99), {{"Dhan:C1"}}, "live");
    ASSERT_TRUE(placed.at(0).ok) << placed[0].message;
    const std::string id = placed[0].trade->id;
    const std::string entry = *orders_of(id, "entry").at(0).broker_order_id;
    dhan_live->fill(entry, 99.0, 75);  // one lot of two
    engine->_refresh_trade_orders(*ledger->get_trade(id), true);
    ASSERT_EQ(ledger->get_trade(id)->status, "open");
    ASSERT_EQ(ledger->get_trade(id)->open_quantity, 75);
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    if (row.rest_fills_first) dhan_live->fill(entry, 99.0);
    const Sells before = sells_of(*dhan_live, "111");
    dhan_live->fill_at_once = true;  // exits fill at once
    dhan_live->cancel_later = row.cancel_later;
    tick(*dhan_feed, "111", 100.0);

    const ExitAllResult out = row.kill_switch ? engine->activate_kill_switch().at("live") : engine->exit_all("live");
    const auto* said = answer_for(out, id);
    ASSERT_NE(said, nullptr);
    const auto at_broker = [&] {
      for (const auto& o : dhan_live->orders())
        if (o.id == entry) return o;
      return ScriptedAdapter::BrokerOrder{};
    }();
    const std::int64_t bought = at_broker.filled;
    EXPECT_EQ(bought, row.rest_fills_first ? 150 : 75);
    EXPECT_EQ(sells_of(*dhan_live, "111").filled - before.filled, bought) << "what was bought is not all sold";
    if (row.cancel_later) {
      EXPECT_FALSE(said->ok);
      EXPECT_NE(said->message.find("The rest of its entry may still rest at the broker"), std::string::npos)
          << said->message;
      EXPECT_EQ(at_broker.status, "open");
      dhan_live->cancel_later = false;
      dhan_live->carry_out_cancels();
      engine->_refresh_trade_orders(*ledger->get_trade(id), true);
    } else {
      EXPECT_TRUE(said->ok) << said->message;
      EXPECT_EQ(at_broker.status, row.rest_fills_first ? "complete" : "cancelled");
    }
    EXPECT_EQ(ledger->get_trade(id)->status, "closed");
  }
  engine->update_settings([](AppSettings& s) { s.kill_switch_date.clear(); });
}
