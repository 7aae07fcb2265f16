// The older Dhan and Angel One classes answer a read of an order still working at the broker with
// "Not Ok" and `working`: that read found the order. Whichever watch reads it, the entry is on its
// way or resting and named so; only a read that fails, or misses the order, leaves it unknown.

#include "entry_fixture.h"
#include "live_angel.h"
#include "standalone/engine/alarms.h"
#include "standalone/engine/exits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace velmora::standalone::test {
namespace {
using Pass = TradeEngine::Pass;

// A live market entry of NIFTY 23450 CE waiting at the broker as a limit at 105, in `state`.
TradeRecord on_its_way(EntryWorld& w, const char* state) {
  TradeRecord r = w.slice();
  r.status = STATUS_PENDING;
  r.order_type = "LMT";
  r.order_price = 105;
  r.market_entry = true;
  r.order_id = "E1";
  r.entry_state = state;
  r.data_dict = EntryWorld::stops(20, 10);
  return r;
}

// Each watch that reads an entry's fill, driven until its broker shows the fill.
struct Watch {
  const char* name;
  std::function<std::size_t(EntryWorld&)> run;
  std::size_t places;  // entry orders it sends
};

std::vector<Watch> watches() {
  return {
      {"the market entry's own polls",
       [](EntryWorld& w) {
         w.service->fill_slice(
             w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
         return std::size_t{0};
       },
       1},
      {"the watch of an entry on its way",
       [](EntryWorld& w) {
         const std::size_t i = w.add(on_its_way(w, ENTRY_CONFIRMING));
         TradeEngine::PendingWatch pw;
         pw.index = i;
         for (int pass = 0; pass < 3 && w.engine->pending_pass(pw) == Pass::go_on; ++pass) {
         }
         return i;
       },
       0},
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
         EXPECT_EQ(w.engine->under_pass(pw), Pass::ended);
         return i;
       },
       1},
  };
}

TEST(WorkingReads, AnEntryTheBrokerShowsWorkingIsOnItsWayNeverOfUnknownOutcome) {
  for (const Watch& watch : watches()) {
    SCOPED_TRACE(watch.name);
    EntryWorld w;
    w.price("23450CE", 100);
    w.s().g.write([](ProcessData& d) { d.nf_price = {true, 23460, false}; });
    w.broker->script("place", Answer::placed("E1"));
    w.broker->script("query", Answer::working());
    w.broker->script("query", Answer::working());
    w.broker->otherwise("query", Answer::filled(100.5));
    // What each read of the working order left in the book, and the alarm standing then.
    std::atomic<int> reads{0};
    std::string seen;
    w.broker->during([&](const Call& c) {
      if (c.kind != "query" || ++reads > 3) return;
      for (const TradeRecord& r : w.book())
        if (r.book_unread || entry_outcome_unknown(r)) seen += "unknown at read " + std::to_string(reads.load()) + "; ";
      if (const std::string alarm = standing_alarm(w.s()); !alarm.empty()) seen += alarm + "; ";
    });
    const std::size_t i = watch.run(w);
    ASSERT_TRUE(w.eventually([&] { return w.rec(i).status == STATUS_CURRENT; })) << w.rec(i).status;
    EXPECT_EQ(seen, "");
    EXPECT_EQ(w.banner(), "");
    EXPECT_EQ(w.rec(i).ENTRY, Value::of(100.5));
    EXPECT_GE(reads.load(), 3);
    EXPECT_EQ(w.broker->calls("place").size(), watch.places);
  }
}

// A marketable entry the price ran past rests at the broker once its polls end: a limit entry
// resting there, named so by Exit All, with no alarm; a read that fails still marks it unknown.
TEST(WorkingReads, AMarketEntryThePriceRanPastRestsAsAWaitingEntry) {
  struct Case {
    const char* name;
    Answer read;
    bool unknown;
    const char* exit_all;
  };
  const Case cases[] = {
      {"read working", Answer::working(), false,
       "Exit All: the entry of NIFTY 23450 CE is still waiting - not cancelled"},
      {"a failed read", Answer::with({{"stat", "Not Ok"}, {"status", "Not Ok"}}), true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryWorld w;
    w.price("23450CE", 100);
    w.broker->script("place", Answer::placed("E1"));
    w.broker->otherwise("query", c.read);
    w.service->fill_slice(
        w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
    const TradeRecord r = w.rec(0);
    EXPECT_EQ(r.status, STATUS_PENDING);
    EXPECT_EQ(r.order_id, "E1");
    EXPECT_EQ(entry_outcome_unknown(r), c.unknown);
    EXPECT_EQ(entry_resting(r), !c.unknown);
    EXPECT_EQ(standing_alarm(w.s()).empty(), !c.unknown);
    EXPECT_EQ(w.banner().empty(), !c.unknown);
    if (c.exit_all) {
      EXPECT_EQ(exit_all(w.s(), false), c.exit_all);
    }
  }
}

// A market entry whose fill polls cannot read it, then whose watch cannot either: one entry, one
// announcement (its log line, banner and sound), whichever watch failed first; the standing alarm
// keeps it in view after.
TEST(WorkingReads, AnUnreadEntryIsAnnouncedOnceWhicheverWatchReadsIt) {
  EntryWorld w;
  w.price("23450CE", 100);
  w.broker->script("place", Answer::placed("E1"));
  w.broker->otherwise("query", Answer::with({{"stat", "Not Ok"}, {"status", "Not Ok"}}));
  w.service->fill_slice(
      w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
  const int after_polls = w.player->plays.load();
  // The polls' end rings once more by itself ("not confirmed"); the announcement rang before it.
  EXPECT_EQ(after_polls, 2);
  ASSERT_EQ(w.broker->calls("query").size(), static_cast<std::size_t>(FILL_POLLS));
  // Its pending watch reads on and fails too.
  ASSERT_TRUE(w.eventually([&] { return w.broker->calls("query").size() >= FILL_POLLS + 4; }));
  EXPECT_EQ(count_of(w.folder.log("orderlog.log"), "cannot be looked up - user alerted"), 1u);
  EXPECT_EQ(w.player->plays.load(), after_polls);
  EXPECT_TRUE(entry_unread(w.rec(0)));
  EXPECT_NE(standing_alarm(w.s()), "");
}

// Angel One's session reader: an order its book holds working is found; one it does not hold is not.
TEST(WorkingReads, AngelOnesBookReadFindsAWorkingOrder) {
  LiveAngel live("23450CE", 120.0);
  const nlohmann::json placed = live.broker->place_order({{"OrderSide", "B"},
                                                          {"Symbol", "NIFTY26MAR23450CE"},
                                                          {"Token", "23450CE"},
                                                          {"Exchange", "NFO"},
                                                          {"OrderType", "LIMIT"},
                                                          {"ProductType", "I"},
                                                          {"Variety", "DAY"},
                                                          {"Advance", "REGULAR"},
                                                          {"Price", "105"},
                                                          {"Trigger", "0"},
                                                          {"Quantity", "75"},
                                                          {"Tag", "na"}},
                                                         live.headers);
  ASSERT_EQ(placed.value("stat", ""), "Ok") << placed.dump();
  ASSERT_EQ(live.market->orders().at(0).status, "open");
  const nlohmann::json resting =
      live.broker->single_order_history({{"OrderNO", placed.value("norenordno", "")}}, live.headers);
  EXPECT_TRUE(order_found(resting)) << resting.dump();
  EXPECT_FALSE(confirmed_fill(resting));
  EXPECT_FALSE(order_found(live.broker->single_order_history({{"OrderNO", "missing"}}, live.headers)));
}

}  // namespace
}  // namespace velmora::standalone::test
