// A read that shows part of a working entry filled is a position: those units are held at the
// broker with no stop, so the alarm names them until they have one, and every square-off cancels the
// rest and exits them. Whichever watch reads the entry, and at either broker whose older class reads
// a working order with its fill.

#include "entry_fixture.h"
#include "live_angel.h"
#include "live_dhan.h"
#include "standalone/engine/alarms.h"
#include "standalone/engine/exits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

namespace velmora::standalone::test {
namespace {
using Pass = TradeEngine::Pass;

constexpr const char* HELD_ALARM =
    "!! PART FILLED - NIFTY 23450 CE 25 of 75 units filled and held with no stop while the rest works - Exit All "
    "exits them and cancels the rest !!";
// Once a square-off has asked for the rest's cancel and the held units' exit.
const std::string EXITING_WORDS =
    "25 of 75 units filled and held with no stop: Pintrel cancels the rest, then exits them - do not exit them at the "
    "broker";
const std::string EXITING_NOTE = "the entry of NIFTY 23450 CE: " + EXITING_WORDS;

// The older classes' read of an entry of 75 that filled 25 at 100.5 and still works.
Answer part_working() { return Answer::with(legacy::brokerapi::working_order_reply(100.5, 25)); }

// Each watch that reads a live entry's order, driven until the entry is no longer waiting.
struct Watch {
  const char* name;
  std::function<std::size_t(EntryWorld&)> run;
};

std::vector<Watch> watches() {
  return {
      {"the market entry's own polls",
       [](EntryWorld& w) {
         w.service->fill_slice(
             w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
         return std::size_t{0};
       }},
      {"the watch of a limit entry resting at the broker",
       [](EntryWorld& w) {
         TradeRecord r = w.slice();
         r.status = STATUS_PENDING;
         r.order_type = "LMT";
         r.order_price = 105;
         r.order_id = "E1";
         r.data_dict = EntryWorld::stops(20, 10);
         const std::size_t i = w.add(r);
         TradeEngine::PendingWatch pw;
         pw.index = i;
         for (int pass = 0; pass < 4 && w.engine->pending_pass(pw) == Pass::go_on; ++pass) {
         }
         return i;
       }},
      {"the polls of an underlying level's entry",
       [](EntryWorld& w) {
         TradeRecord r = w.slice();
         r.status = STATUS_UNDERLYING;
         r.order_price = 23500;
         r.data_dict = EntryWorld::stops(20, 10);
         const std::size_t i = w.add(r);
         TradeEngine::PendingWatch pw;
         pw.index = i;
         EXPECT_EQ(w.engine->under_pass(pw), Pass::go_on);  // below the level
         w.s().g.write([](ProcessData& d) { d.nf_price.price = 23500.05; });
         w.engine->under_pass(pw);
         return i;
       }},
  };
}

// While the rest works, the held units are named by the alarm (announced once); once the whole
// order fills, the trade arms its stop and the alarm goes.
TEST(PartFill, AWorkingReadThatShowsAFillNamesTheHeldUnitsUntilTheTradeHasItsStop) {
  for (const Watch& watch : watches()) {
    SCOPED_TRACE(watch.name);
    EntryWorld w;
    w.price("23450CE", 100);
    w.s().g.write([](ProcessData& d) { d.nf_price = {true, 23460, false}; });
    w.broker->script("place", Answer::placed("E1"));
    w.broker->script("query", part_working());
    w.broker->script("query", part_working());
    w.broker->otherwise("query", Answer::filled(100.5));
    // The alarm standing at the second read, while the rest still works.
    std::atomic<int> reads{0};
    std::string alarm_then;
    int held_then = 0;
    w.broker->during([&](const Call& c) {
      if (c.kind != "query" || ++reads != 2) return;
      alarm_then = standing_alarm(w.s());
      for (const TradeRecord& r : w.book()) held_then += static_cast<int>(r.held_qty);
    });
    const std::size_t i = watch.run(w);
    ASSERT_TRUE(w.eventually([&] { return w.rec(i).status == STATUS_CURRENT; })) << w.rec(i).status;
    EXPECT_EQ(alarm_then, HELD_ALARM);
    EXPECT_EQ(held_then, 25);
    const TradeRecord r = w.rec(i);
    EXPECT_EQ(r.QTY, 75);
    EXPECT_EQ(r.ENTRY, Value::of(100.5));
    EXPECT_FALSE(r.part_filled);
    EXPECT_EQ(standing_alarm(w.s()), "");
    EXPECT_EQ(count_of(w.folder.log("orderlog.log"), "part filled 25 of 75"), 1u);
  }
}

// The trade a square-off's cancel leaves: the rest cancelled after 25 filled, those 25 are the trade
// and are exited under the square-off's reason; an entry whose part the read cannot count is named
// for the trader to check.
TEST(PartFill, TheRestCancelledAfterAPartFilledLeavesATradeOfTheFilledUnitsExitedAtOnce) {
  struct Case {
    const char* name;
    nlohmann::json dead;
    std::int64_t qty;   // the trade's units; 0: closed as "Check Broker"
    std::size_t exits;  // exit orders sent
  };
  const Case cases[] = {
      {"counted and priced",
       {{"stat", "Ok"}, {"status", "CANCELED"}, {"avgprc", 100.5}, {legacy::brokerapi::FILLED_KEY, 25}},
       25,
       1},
      {"priced only", {{"stat", "Ok"}, {"status", "CANCELED"}, {"avgprc", 100.5}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryWorld w;
    w.price("23450CE", 100);
    w.s().g.write([](ProcessData& d) { d.glob_exit = GlobalExit{NaN, -1000, NaN, NaN, NaN}; });
    TradeRecord r = w.slice();
    r.status = STATUS_PENDING;
    r.order_type = "LMT";
    r.order_price = 95;
    r.order_id = "L1";
    r.part_filled = true;
    r.held_qty = 25;
    r.data_dict = EntryWorld::stops(20, 10);
    const std::size_t i = w.add(r);
    TradeRecord open = w.slice();
    open.ENTRY = Value::of(100.0);
    open.PNL = -1500;
    open.QTY = 50;
    w.add(open);
    EXPECT_EQ(standing_alarm(w.s()), HELD_ALARM);
    // The loss limit fires: the rest is asked to cancel and the held units to exit.
    w.s().main_pass();
    EXPECT_EQ(w.s().g.read([](const ProcessData& d) { return d.Gmsg; }), "!! Global SL Hit !!; " + EXITING_NOTE);
    EXPECT_EQ(standing_alarm(w.s()), "!! PART FILLED - NIFTY 23450 CE " + EXITING_WORDS + " !!");
    w.broker->script("query", part_working());
    w.broker->script("query", Answer::with(c.dead));
    w.broker->otherwise("query", Answer::filled(99.0));  // the held units' exit
    ASSERT_TRUE(w.engine->start_pending(i));
    ASSERT_TRUE(w.eventually([&] { return w.rec(i).status == STATUS_FINISHED; })) << w.rec(i).status;
    const TradeRecord after = w.rec(i);
    ASSERT_FALSE(w.broker->calls("cancel").empty());
    EXPECT_EQ(arg_of(w.broker->calls("cancel")[0], "OrderNO"), "L1");
    const auto placed = w.broker->calls("place");
    ASSERT_EQ(placed.size(), c.exits);
    if (c.qty == 0) {
      EXPECT_EQ(after.EXIT_TYPE, "Check Broker");
      EXPECT_NE(standing_alarm(w.s()), "");
      continue;
    }
    EXPECT_EQ(after.QTY, c.qty);
    EXPECT_EQ(after.ENTRY, Value::of(100.5));
    EXPECT_EQ(after.EXIT, Value::of(99.0));
    EXPECT_EQ(after.EXIT_TYPE, "Global SL Hit");
    EXPECT_EQ(after.cancel_by, "Global SL Hit");
    EXPECT_EQ(arg_of(placed[0], "OrderSide"), "S");
    EXPECT_EQ(arg_of(placed[0], "Quantity"), "25");
    EXPECT_EQ(standing_alarm(w.s()), "");
  }
}

// At Dhan and at Angel One, on their loopback brokers: an entry of 75 resting at 95 has filled 25 at
// 100.5. Its watch reads the part from the broker's own words; Exit All cancels the rest and sells
// the 25, and the broker's position ends flat.
TEST(PartFill, ExitAllCancelsTheRestAndExitsTheHeldUnitsAtEachBroker) {
  struct Broker {
    const char* name;
    std::function<std::shared_ptr<fakes::FakeMarket>(EngineWorld&)> sign_in;
    const char* product;
    const char* variety;
  };
  std::unique_ptr<LiveDhan> dhan;
  std::unique_ptr<LiveAngel> angel;
  const Broker brokers[] = {
      {"Dhan",
       [&](EngineWorld& w) {
         dhan = std::make_unique<LiveDhan>("23450CE", 100.0);
         w.engine->set_broker(dhan->broker, dhan->headers);
         return dhan->market;
       },
       "INTRADAY", ""},
      {"AngelOne",
       [&](EngineWorld& w) {
         angel = std::make_unique<LiveAngel>("23450CE", 100.0);
         w.engine->set_broker(angel->broker, angel->headers);
         return angel->market;
       },
       "INTRADAY", "NORMAL"},
  };
  for (const Broker& b : brokers) {
    SCOPED_TRACE(b.name);
    EntryWorld w;
    w.s().set_account(b.name, "C1", false);
    w.price("23450CE", 100);
    const auto market = b.sign_in(w);
    fakes::FakeMarket::Order resting;
    resting.id = "P1";
    resting.tag = "na";
    resting.exchange = "NFO";
    resting.token = "23450CE";
    resting.symbol = "NIFTY26MAR23450CE";
    resting.side = "BUY";
    resting.type = "LIMIT";
    resting.product = b.product;
    resting.variety = b.variety;
    resting.quantity = 75;
    resting.price = 95;
    resting.filled = 25;
    resting.avg_price = 100.5;
    market->restore({resting});
    TradeRecord r = w.slice();
    r.status = STATUS_PENDING;
    r.order_type = "LMT";
    r.order_price = 95;
    r.order_id = "P1";
    r.data_dict = EntryWorld::stops(20, 10);
    const std::size_t i = w.add(r);
    ASSERT_TRUE(w.engine->start_pending(i));
    ASSERT_TRUE(w.eventually([&] { return w.rec(i).held_qty == 25; })) << w.rec(i).status;
    EXPECT_EQ(standing_alarm(w.s()), HELD_ALARM);
    EXPECT_EQ(w.banner(), HELD_ALARM);

    EXPECT_EQ(exit_all(w.s(), false), "Exit All: " + EXITING_NOTE);
    ASSERT_TRUE(w.eventually([&] { return w.rec(i).status == STATUS_FINISHED; })) << w.rec(i).status;
    const TradeRecord after = w.rec(i);
    EXPECT_EQ(after.QTY, 25);
    EXPECT_EQ(after.ENTRY, Value::of(100.5));
    EXPECT_EQ(market->order("P1")->status, "cancelled");
    EXPECT_EQ(after.cancel_by, CANCEL_BY_EXIT_ALL);
    long long held = 0;
    for (const auto& p : market->positions()) held += p.quantity;
    EXPECT_EQ(held, 0);
    EXPECT_EQ(standing_alarm(w.s()), "");
  }
}

}  // namespace
}  // namespace velmora::standalone::test
