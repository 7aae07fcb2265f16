// A read that shows part of a working entry filled is a position: those units are held at the
// broker with no stop, so the alarm names them until they have one, and every square-off cancels the
// rest and exits them. Whichever watch reads the entry, and at either broker whose older class reads
// a working order with its fill.

#include "entry_fixture.h"
#include "live_angel.h"
#include "live_dhan.h"
#include "standalone/engine/alarms.h"
#include "standalone/engine/book_file.h"
#include "standalone/engine/entry_rules.h"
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
    // The watch writes the held units, then raises its banner: both are waited for.
    ASSERT_TRUE(w.eventually([&] { return w.rec(i).held_qty == 25 && !w.banner().empty(); })) << w.rec(i).status;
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

namespace velmora::standalone::test {
namespace {
using Pass = TradeEngine::Pass;

// A limit entry of 75 resting at 95.
TradeRecord held_entry(EntryWorld& w) {
  TradeRecord r = w.slice();
  r.status = STATUS_PENDING;
  r.order_type = "LMT";
  r.order_price = 95;
  r.order_id = "L1";
  r.data_dict = EntryWorld::stops(20, 10);
  return r;
}

// Held units are valued like an open trade of them: the record's P&L, Home's figure and the loss
// limit all count them, their average kept in the book file.
TEST(PartFill, HeldUnitsArePricedInEveryTotalTheRulesCompare) {
  EntryWorld w;
  w.price("23450CE", 93.6);
  w.s().g.write([](ProcessData& d) { d.glob_exit = GlobalExit{NaN, -40, NaN, NaN, NaN}; });
  const std::size_t i = w.add(held_entry(w));
  w.broker->script("query", Answer::with(legacy::brokerapi::working_order_reply(100.5, 75)));
  TradeEngine::PendingWatch pw;
  pw.index = i;
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::go_on);
  EXPECT_EQ(w.rec(i).held_qty, 75);
  EXPECT_DOUBLE_EQ(w.rec(i).held_avg, 100.5);
  EXPECT_DOUBLE_EQ(w.rec(i).PNL, -517.5);
  EXPECT_NE(encode_book({w.rec(i)}).find("\"held_avg\":100.5"), std::string::npos);
  EXPECT_DOUBLE_EQ(decode_book(encode_book({w.rec(i)}))[0].held_avg, 100.5);
  w.s().main_pass();
  EXPECT_EQ(w.s().g.read([](const ProcessData& d) { return d.currentSum; }), std::optional<double>(-517.5));
  // The loss limit of 40 fires on them.
  EXPECT_EQ(w.s().g.read([](const ProcessData& d) { return d.Gmsg; }).rfind("!! Global SL Hit !!", 0), 0u);
  EXPECT_TRUE(w.rec(i).cancel_pending);
}

// Cancel Now on a part-filled entry while its order cannot be read: the cancel goes, and the 25 held
// units the last read counted go out with it as a trade of their own, exited at once. The read that
// later finds the order ended after those 25 sells nothing more.
TEST(PartFill, CancelNowWhileTheBookCannotBeReadExitsTheKnownHeldUnitsAtOnce) {
  EntryWorld w;
  w.price("23450CE", 100);
  TradeRecord r = held_entry(w);
  r.part_filled = true;
  r.held_qty = 25;
  r.held_avg = 100.5;
  r.cancel_pending = true;
  const std::size_t i = w.add(r);
  w.broker->script("query", Answer::sent());
  w.broker->otherwise("query", Answer::filled(99.0));  // the held units' exit
  TradeEngine::PendingWatch pw;
  pw.index = i;
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::failed);
  ASSERT_EQ(w.broker->calls("cancel").size(), 1u);
  ASSERT_EQ(w.s().dff.size(), 2u);
  const TradeRecord held = w.rec(1);
  EXPECT_EQ(held.QTY, 25);
  EXPECT_EQ(held.ENTRY, Value::of(100.5));
  EXPECT_TRUE(held.filled_before_cancel);
  ASSERT_TRUE(w.eventually([&] { return !w.broker->calls("place").empty(); }));
  EXPECT_EQ(arg_of(w.broker->calls("place")[0], "Quantity"), "25");
  EXPECT_EQ(arg_of(w.broker->calls("place")[0], "OrderSide"), "S");
  EXPECT_FALSE(w.rec(i).part_filled);
  EXPECT_EQ(w.rec(i).held_out, 25);
  EXPECT_EQ(w.rec(i).status, STATUS_PENDING);
  ASSERT_TRUE(w.eventually([&] { return w.rec(1).status == STATUS_FINISHED; }));
  EXPECT_EQ(w.rec(1).EXIT, Value::of(99.0));
  // The rest read cancelled after the same 25: the entry ends, nothing more is sold.
  w.broker->script(
      "query",
      Answer::with({{"stat", "Ok"}, {"status", "CANCELED"}, {"avgprc", 100.5}, {legacy::brokerapi::FILLED_KEY, 25}}));
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::ended);
  EXPECT_EQ(w.rec(i).status, STATUS_FINISHED);
  EXPECT_EQ(w.rec(i).EXIT_TYPE, "Cancelled");
  EXPECT_DOUBLE_EQ(w.rec(i).PNL, 0);
  EXPECT_EQ(w.broker->calls("place").size(), 1u);
  EXPECT_EQ(standing_alarm(w.s()), "");
}

// Where the broker gives no count, nothing promises that Exit All exits the held units.
TEST(PartFill, AnUncountedPartIsLeftToTheTraderNotPromisedToExitAll) {
  EntryWorld w;
  TradeRecord r = held_entry(w);
  r.part_filled = true;
  const std::size_t i = w.add(r);
  EXPECT_EQ(standing_alarm(w.s()),
            "!! PART FILLED - NIFTY 23450 CE part filled and held with no stop while the rest works, the broker gave "
            "no count - exit the filled units at the broker !!");
  w.s().dff.update(i, [](TradeRecord& x) { x.cancel_pending = x.sqf = true; });
  EXPECT_EQ(standing_alarm(w.s()).find("Exit All"), std::string::npos);
  EXPECT_NE(standing_alarm(w.s()).find("exit the filled units at the broker"), std::string::npos);
}

// The ticket's Exit (and so a flip) takes a part-filled entry newer than any open trade: its rest is
// cancelled and its held units exited; the flip re-enters at the market for the units held.
TEST(PartFill, ExitAndFlipActOnTheHeldUnits) {
  EntryWorld w;
  TradeRecord open = w.slice();
  open.ENTRY = Value::of(100.0);
  const std::size_t older = w.add(open);
  TradeRecord r = held_entry(w);
  r.part_filled = true;
  r.held_qty = 25;
  r.held_avg = 100.5;
  const std::size_t i = w.add(r);
  const ExitResult out = exit_newest(w.s());
  EXPECT_EQ(out.message, MSG_EXITED);
  ASSERT_TRUE(out.index);
  EXPECT_EQ(*out.index, i);
  EXPECT_TRUE(w.rec(i).cancel_pending);
  EXPECT_TRUE(w.rec(i).sqf);
  EXPECT_FALSE(w.rec(older).sqf);
  ASSERT_TRUE(out.flagged);
  const auto flipped = flipped_record(*out.flagged, FlipContext{FlipKind::side, false, "", "", "F1", "10:20:00"});
  ASSERT_TRUE(flipped);
  EXPECT_EQ(flipped->BUY_SELL, "SELL");
  EXPECT_EQ(flipped->QTY, 25);
  EXPECT_EQ(flipped->order_type, "");
  EXPECT_FALSE(flipped->part_filled);
  EXPECT_EQ(flipped->reentry_of, r.idx);
}

}  // namespace
}  // namespace velmora::standalone::test
