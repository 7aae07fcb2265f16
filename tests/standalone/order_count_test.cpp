// A trade's units are counted from its orders' fills: each order's fill is booked once by its number,
// an exit sells only what is held, and every order stays on a record. Each path where two counts
// used to disagree, with the broker's answers that showed it.

#include "engine_fixture.h"
#include "standalone/engine/alarms.h"
#include "standalone/engine/book_file.h"
#include "standalone/engine/exits.h"
#include "standalone/engine/order_modifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

namespace velmora::standalone::test {
namespace {
using Pass = TradeEngine::Pass;

Answer dead(double avg, int filled) {
  return Answer::with(
      {{"stat", "Ok"}, {"status", "CANCELED"}, {"avgprc", avg}, {legacy::brokerapi::FILLED_KEY, filled}});
}
Answer working(double avg, int filled) {
  return Answer::with({{"stat", "Ok"},
                       {"status", "OPEN"},
                       {"avgprc", avg},
                       {"price", 105.0},
                       {"trigger", 90.0},
                       {legacy::brokerapi::FILLED_KEY, filled}});
}
Answer complete(double avg, int filled) {
  return Answer::with(
      {{"stat", "Ok"}, {"status", "COMPLETE"}, {"avgprc", avg}, {legacy::brokerapi::FILLED_KEY, filled}});
}

// The live trade of `qty` with its resting stop S1 and target T1 at 105.
std::size_t resting(EngineWorld& w, std::int64_t qty, bool exit_asked) {
  TradeRecord r = w.option();
  r.QTY = qty;
  r.sl_order = "S1";
  r.tr_order = "T1";
  r.Target = 105;
  r.sqf = exit_asked;
  r.orders = {{"S1", ROLE_STOP, "", 0, 0, 0, 0, false}, {"T1", ROLE_TARGET, "", 0, 0, 0, 0, false}};
  return w.add(r);
}

struct Row {
  const char* name;
  std::function<void(EngineWorld&)> run;  // the record, the broker's answers and the path driven
  std::optional<std::vector<std::string>> sizes;  // Quantity of every modify and place, in order
  std::int64_t sold;                              // units the book counts sold by exits (-1: not checked)
  std::int64_t open;                              // units the book holds open (-1: not checked)
  const char* alarm;  // the standing alarm holds these words ("": none stands; null: not checked)
  bool every_order_kept = true;                   // every order number the broker saw is on a record
};

TEST(OrderCount, EachOrdersFillIsBookedOnceAndEveryExitSellsOnlyWhatIsHeld) {
  const Row rows[] = {
      {"a taken cancel of a target that sold 75 of 150 unread: the stop's exit waits for the target's read",
       [](EngineWorld& w) {
         const std::size_t i = resting(w, 150, true);
         w.broker->script("query", Answer::unsent());  // the target, its cancel taken
         w.broker->script("query", Answer::open());    // the stop
         auto watch = w.watch(i);
         EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
         EXPECT_TRUE(w.broker->calls("modify").empty());
         EXPECT_NE(standing_alarm(w.s()).find("up to 150 units open: the target's cancel was taken, its fill is not read "
                                              "yet - Pintrel exits them once read"),
                   std::string::npos)
             << standing_alarm(w.s());
         // Read again a second later, with no second cancel (the broker took the first): the read
         // shows the 75 it sold.
         w.clock->advance(TARGET_READ_AGAIN);
         w.broker->script("query", dead(105, 75));
         w.broker->script("query", Answer::filled(96.0));
         EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended);
         EXPECT_EQ(w.broker->calls("cancel").size(), 1u);
       },
       std::vector<std::string>{"75"},
       150,
       0,
       ""},
      {"a taken cancel read with the target still working after 20 sold: those 20 are booked, the stop sells 30",
       [](EngineWorld& w) {
         const std::size_t i = resting(w, 50, true);
         w.broker->script("query", working(105, 20));
         w.broker->script("query", Answer::open());
         auto watch = w.watch(i);
         EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
         EXPECT_TRUE(w.broker->calls("modify").empty());
         w.clock->advance(TARGET_READ_AGAIN);
         w.broker->script("query", dead(105, 20));
         w.broker->script("query", Answer::filled(96.0));
         EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended);
         EXPECT_EQ(w.broker->calls("cancel").size(), 1u);
       },
       std::vector<std::string>{"30"},
       50,
       0,
       ""},
      {"a resting target read part filled: the stop at the broker covers only what is held",
       [](EngineWorld& w) {
         const std::size_t i = resting(w, 50, false);
         w.broker->script("query", working(0, 0));     // the stop
         w.broker->script("query", working(105, 20));  // the target
         w.engine->sl_checker(i);
         EXPECT_EQ(arg_of(w.broker->calls("modify").at(0), "OrderNO"), "S1");
       },
       std::vector<std::string>{"30"},
       20,
       30,
       ""},
      {"a resting stop read 75 of 150 sold: booked once, the target covers only what is held, its fill leaves no short",
       [](EngineWorld& w) {
         const std::size_t i = resting(w, 150, false);
         for (int read = 0; read < 2; ++read) {  // read again, as at a restart
           w.broker->script("query", working(89.5, 75));  // the stop
           w.broker->script("query", working(0, 0));      // the target
           w.engine->sl_checker(i);
         }
         const auto modifies = w.broker->calls("modify");
         ASSERT_EQ(modifies.size(), 1u);
         EXPECT_EQ(arg_of(modifies[0], "OrderNO"), "T1");
         // The target sells the 75 held; the stop's cancel reads the 75 it sold before.
         w.s().dff.update(i, [](TradeRecord& r) { r.sqf = true; });
         w.broker->script("cancel", Answer::refused());
         w.broker->script("query", complete(105.0, 75));
         w.broker->script("query", dead(89.5, 75));
         auto watch = w.watch(i);
         EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended);
         EXPECT_EQ(w.rec(i).opposite_qty, 0);
       },
       std::vector<std::string>{"75"},
       150,
       0,
       ""},
      {"a trader's move of a stop that sold 75 of 150 sends the order's whole size: 75 sold and 75 held",
       [](EngineWorld& w) {
         const std::size_t i = resting(w, 150, false);
         w.broker->script("query", working(89.5, 75));
         w.engine->sl_checker(i);
         w.s().g.write([](ProcessData& d) { d.terminal_setting = "Both"; });
         w.s().dff.update(i, [](TradeRecord& r) { r.Stop_Loss = 95; });
         EXPECT_EQ(order_modifier(w.s(), *w.engine, nullptr, i, "sl_order", ModifierMember::edit_window).kind,
                   ModifyOutcome::Kind::modified);
         const auto modifies = w.broker->calls("modify");
         ASSERT_FALSE(modifies.empty());
         EXPECT_EQ(arg_of(modifies.back(), "OrderNO"), "S1");
       },
       std::vector<std::string>{"75", "150"},
       75,
       75,
       ""},
      {"a dead stop's part read twice (its fresh exit refused between): booked once",
       [](EngineWorld& w) {
         TradeRecord r = w.option();
         r.sl_order = "S1";
         r.sqf = true;
         const std::size_t i = w.add(r);
         w.broker->script("modify", Answer::refused());
         w.broker->script("query", dead(96, 20));
         w.broker->script("place", Answer::refused());
         w.broker->script("query", dead(96, 20));
         auto watch = w.watch(i);
         w.engine->monitor_pass(watch);
       },
       std::vector<std::string>{"50", "30"},
       20,
       30,
       "30 units open with no stop, its exit order cancelled after 20 of 50 sold - Pintrel exits them at the stop: "
       "do not exit them at the broker"},
      {"the rest of an entry whose held units went out is priced at its own average",
       [](EngineWorld& w) {
         TradeRecord r = w.option();
         r.status = STATUS_PENDING;
         r.QTY = 75;
         r.order_type = "LMT";
         r.order_price = 101;
         r.order_id = "L1";
         r.held_out = 25;
         r.orders = {{"L1", ROLE_ENTRY, "OPEN", 25, 100.5, 25, 100.5, false}};
         const std::size_t i = w.add(r);
         w.broker->script("query", complete(101.0, 75));
         TradeEngine::PendingWatch pw;
         pw.index = i;
         EXPECT_EQ(w.engine->pending_pass(pw), Pass::ended);
         const TradeRecord after = w.rec(i);
         EXPECT_EQ(after.QTY, 50);
         EXPECT_EQ(after.ENTRY, Value::of(101.25));
       },
       std::nullopt,
       0,
       50,
       ""},
      {"an entry read part filled keeps that read through failed reads, and Cancel Now's cancel goes at once",
       [](EngineWorld& w) {
         TradeRecord r = w.option();
         r.status = STATUS_PENDING;
         r.QTY = 75;
         r.order_type = "LMT";
         r.order_price = 101;
         r.order_id = "L1";
         r.entry_state = ENTRY_CONFIRMING;
         const std::size_t i = w.add(r);
         w.broker->script("query", working(100.5, 25));
         w.broker->script("query", Answer::unsent());
         TradeEngine::PendingWatch pw;
         pw.index = i;
         w.engine->pending_pass(pw);
         w.engine->pending_pass(pw);
         EXPECT_FALSE(w.rec(i).book_unread);
         EXPECT_EQ(standing_alarm(w.s()).rfind("!! PART FILLED - NIFTY 22500 CE 25 of 75 units filled", 0), 0u)
             << standing_alarm(w.s());
         w.s().dff.update(i, [](TradeRecord& rec) { rec.cancel_pending = true; });
         w.broker->script("query", Answer::unsent());
         w.engine->pending_pass(pw);
         const auto cancels = w.broker->calls("cancel");
         ASSERT_EQ(cancels.size(), 1u);
         EXPECT_EQ(arg_of(cancels[0], "OrderNO"), "L1");
       },
       std::nullopt,
       -1,
       -1,
       nullptr,
       false},
      {"a target read filled after the stop closed the trade: an opposite position named with its count",
       [](EngineWorld& w) {
         const std::size_t i = resting(w, 50, true);
         w.broker->script("query", Answer::open());          // the target, its cancel taken
         w.broker->script("query", Answer::filled(89.5));    // the stop
         auto watch = w.watch(i);
         EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
         EXPECT_EQ(w.rec(i).status, STATUS_FINISHED);
         w.clock->advance(HOLD_AFTER_FAILED_EXIT);
         w.broker->script("cancel", Answer::refused());
         w.broker->script("query", complete(105.0, 50));
         EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended);
         EXPECT_EQ(w.rec(i).opposite_qty, 50);
       },
       std::vector<std::string>{},
       50,
       0,
       "short 50 NIFTY 22500 CE at the broker: no trade holds them - check the position"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineWorld w(false, "None");
    w.price("T1", 101.23);
    row.run(w);
    if (row.sizes) {
      std::vector<std::string> sizes;
      for (const Call& c : w.broker->calls())
        if (c.kind == "modify" || c.kind == "place") sizes.push_back(arg_of(c, "Quantity"));
      EXPECT_EQ(sizes, *row.sizes);
    }
    const auto book = w.s().dff.snapshot();
    std::int64_t sold = 0, open = 0;
    std::set<std::string> kept;
    for (const TradeRecord& r : book) {
      if (r.status == STATUS_FINISHED && r.EXIT.is_number()) sold += r.QTY;
      if (r.status == STATUS_CURRENT || r.status == STATUS_PENDING) open += r.QTY;
      for (const OrderRead& o : r.orders) kept.insert(o.no);
    }
    if (row.sold >= 0) {
      EXPECT_EQ(sold, row.sold);
    }
    if (row.open >= 0) {
      EXPECT_EQ(open, row.open);
    }
    const std::string alarm = standing_alarm(w.s());
    if (row.alarm != nullptr && *row.alarm) {
      EXPECT_NE(alarm.find(row.alarm), std::string::npos) << alarm;
    } else if (row.alarm != nullptr) {
      EXPECT_EQ(alarm, "");
    }
    // A cancel the broker took is never called unconfirmed, and no unit is left to the trader.
    for (const std::string& said : {alarm, w.banner()}) {
      EXPECT_EQ(said.find("CANCEL NOT CONFIRMED"), std::string::npos) << said;
      EXPECT_EQ(said.find("exit manually"), std::string::npos) << said;
    }
    if (row.every_order_kept) {
      for (const Call& c : w.broker->calls())
        if (auto no = arg_of(c, "OrderNO"); no != "<none>") {
          EXPECT_EQ(kept.count(no), 1u) << no;
        }
    }
  }
}

// The order list goes to the book file and back; a book written before the list reads as it did.
TEST(OrderCount, TheBookFileCarriesEachTradesOrders) {
  TradeRecord r;
  r.idx = "1";
  r.status = STATUS_CURRENT;
  r.opposite_qty = 75;
  r.orders = {{"S1", ROLE_STOP, "OPEN", 0, 0, 0, 0, false}, {"T1", ROLE_TARGET, "CANCELED", 20, 105.25, 20, 105.25, true}};
  const auto back = decode_book(encode_book({r}));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].orders, r.orders);
  EXPECT_EQ(back[0].opposite_qty, 75);
  EXPECT_TRUE(back[0].wrong_kind.empty());
  const auto older = decode_book(R"([{"idx":"2","status":"Current","QTY":50,"sl_order":"S1"}])");
  ASSERT_EQ(older.size(), 1u);
  EXPECT_TRUE(older[0].orders.empty());
  EXPECT_TRUE(older[0].wrong_kind.empty());
  EXPECT_EQ(encode_book(older).find("orders"), std::string::npos);
}

// The ticket's Exit on an entry part filled names its own press, not Exit All, as the one that
// asked the cancel (its held units are exited under that name).
TEST(OrderCount, TheTicketsExitOfHeldUnitsNamesThePress) {
  EngineWorld w(false, "None");
  TradeRecord r = w.option();
  r.status = STATUS_PENDING;
  r.QTY = 75;
  r.order_id = "L1";
  r.part_filled = true;
  r.held_qty = 25;
  const std::size_t i = w.add(r);
  EXPECT_EQ(exit_newest(w.s()).message, MSG_EXITED);
  EXPECT_EQ(w.rec(i).cancel_by, CANCEL_BY_EXIT);
  EXPECT_TRUE(w.rec(i).cancel_pending);
}

}  // namespace
}  // namespace velmora::standalone::test
