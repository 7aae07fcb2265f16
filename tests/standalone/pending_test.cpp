#include "engine_fixture.h"
#include "live_angel.h"
#include "standalone/engine/alarms.h"
#include "standalone/engine/exits.h"

#include <functional>

namespace velmora::standalone::test {
namespace {
// An entry whose order may hold units no trade covers.
constexpr const char* UNKNOWN_ENTRY_ALARM =
    "!! ORDER STATUS UNKNOWN - NIFTY 22500 CE its outcome is unknown: check the broker's order book; if it filled, it "
    "has no stop !!";
using namespace std::chrono_literals;
using Pass = TradeEngine::Pass;

TradeRecord waiting(EngineWorld& w, const char* side, const char* type, double price, double trigger,
                    bool pend_check = false) {
  TradeRecord r = w.option(side, false);
  r.status = STATUS_PENDING;
  r.ENTRY = Value::of("");
  r.Stop_Loss = NaN;
  r.StopLossPrice = NaN;
  r.order_type = type;
  r.order_price = price;
  r.order_trigger = trigger;
  r.pend_check = pend_check;
  r.order_id = "E1";
  r.data_dict = {{"sl", Value::of(20.0)}, {"sl_type", Value::of("PTS")}, {"target", Value::of("")}};
  return r;
}

TEST(PendingEntries, PaperFillsOfTheExamples) {
  struct Case {
    const char* name;
    const char* side;
    const char* type;
    double price, trigger;
    bool pend_check;
    std::vector<double> prices;  // one per pass; the last one fills
    double entry;
  };
  const Case cases[] = {
      {"buy limit", "BUY", "LMT", 100, NaN, false, {104, 100.5, 100}, 100},
      {"buy stop-limit arms and fills in one pass", "BUY", "SL", 112, 110, false, {105, 110}, 110},
      {"buy stop-limit armed earlier", "BUY", "SL", 112, 110, false, {105, 113, 112}, 110},
      {"sell stop-limit beyond its limit", "SELL", "SL", 95, 97, true, {93, 94.9, 95}, 97},
      {"sell limit", "SELL", "LMT", 120, NaN, false, {110, 120.5}, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w(true);
    const std::size_t i = w.add(waiting(w, c.side, c.type, c.price, c.trigger, c.pend_check));
    TradeEngine::PendingWatch pw;
    pw.index = i;
    for (std::size_t n = 0; n < c.prices.size(); ++n) {
      w.price("T1", c.prices[n]);
      const Pass r = w.engine->pending_pass(pw);
      EXPECT_EQ(r, n + 1 == c.prices.size() ? Pass::ended : Pass::go_on) << c.prices[n];
    }
    const TradeRecord r = w.rec(i);
    EXPECT_EQ(r.status, STATUS_CURRENT);
    EXPECT_EQ(r.ENTRY, Value::of(c.entry));
    EXPECT_DOUBLE_EQ(r.Stop_Loss, c.side == std::string("BUY") ? c.entry - 20 : c.entry + 20);
    EXPECT_TRUE(w.eventually([&] { return w.rec(i).sl_check; }));  // handed to a trade monitor
  }
  // A cancel and a fill in one pass: the fill wins; a cancel alone ends the entry.
  EngineWorld w(true);
  TradeRecord both = waiting(w, "BUY", "LMT", 100, NaN);
  both.cancel_pending = true;
  const std::size_t i = w.add(both);
  TradeEngine::PendingWatch pw;
  pw.index = i;
  w.price("T1", 99);
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::ended);
  EXPECT_EQ(w.rec(i).ENTRY, Value::of(100.0));
  TradeRecord alone = waiting(w, "BUY", "LMT", 90, NaN);
  alone.token = "T2";
  alone.cancel_pending = true;
  TradeEngine::PendingWatch cw;
  cw.index = w.add(alone);
  w.price("T2", 99);
  EXPECT_EQ(w.engine->pending_pass(cw), Pass::ended);
  EXPECT_EQ(w.rec(cw.index).status, STATUS_FINISHED);
  EXPECT_EQ(w.rec(cw.index).EXIT_TYPE, "Cancelled");
  EXPECT_NE(w.folder.log("orderlog.log").find("entry order cancelled"), std::string::npos);
}

TEST(PendingEntries, LiveFillsOnlyOnAConfirmedFill) {
  EngineWorld w(false, "None");
  w.price("T1", 101);
  const std::size_t i = w.add(waiting(w, "BUY", "LMT", 100, NaN));
  TradeEngine::PendingWatch pw;
  pw.index = i;
  w.broker->script("query", Answer::open());
  w.broker->script("query", Answer::with({{"stat", "Ok"}, {"status", "COMPLETE"}, {"avgprc", ""}}));
  w.broker->script("query", Answer::sent());
  w.broker->script("query", Answer::filled(99.96));
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::go_on);
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::go_on);
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::failed);
  EXPECT_EQ(w.rec(i).status, STATUS_PENDING);
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::ended);
  EXPECT_EQ(w.rec(i).ENTRY, Value::of(99.96));  // the broker's average, to the paisa
  EXPECT_EQ(w.rec(i).status, STATUS_CURRENT);
  EXPECT_NE(w.folder.log("orderlog.log").find("entry order filled E1"), std::string::npos);

  // A cancel request goes out once and counts only once a later read shows the order ended.
  EngineWorld c(false);
  c.price("T1", 101);
  TradeRecord r = waiting(c, "SELL", "LMT", 105, NaN);
  r.cancel_pending = true;
  TradeEngine::PendingWatch cw;
  cw.index = c.add(r);
  EXPECT_EQ(c.engine->pending_pass(cw), Pass::go_on);
  EXPECT_TRUE(c.rec(cw.index).cancel_pending);
  c.broker->script("query", Answer::open());
  EXPECT_EQ(c.engine->pending_pass(cw), Pass::go_on);
  EXPECT_TRUE(c.rec(cw.index).cancel_pending);
  c.broker->script("query", Answer::cancelled());
  EXPECT_EQ(c.engine->pending_pass(cw), Pass::ended);
  EXPECT_EQ(c.broker->sequence(), "cancel query query query");
  const Call cancel = c.broker->calls("cancel").front();
  EXPECT_EQ((std::tuple{arg_of(cancel, "OrderNO"), arg_of(cancel, "Price"), arg_of(cancel, "OrderSide")}),
            (std::tuple<std::string, std::string, std::string>{"E1", "105.0", "S"}));
  EXPECT_EQ(c.rec(cw.index).EXIT_TYPE, "Cancelled");
}

// A sell limit entry resting at 105 whose cancel the trader has asked for, and its watch.
TradeEngine::PendingWatch cancelling_entry(EngineWorld& w) {
  w.price("T1", 101);
  TradeRecord r = waiting(w, "SELL", "LMT", 105, NaN);
  r.cancel_pending = true;
  TradeEngine::PendingWatch pw;
  pw.index = w.add(r);
  return pw;
}

// A cancel the broker refuses is asked again at the next look; one it takes but does not carry out
// is asked again once it has had a while, until a read shows the order ended.
TEST(PendingEntries, AnEntrysCancelIsAskedAgainUntilAReadEndsTheOrder) {
  EngineWorld w(false);
  TradeEngine::PendingWatch pw = cancelling_entry(w);
  w.broker->script("cancel", Answer::refused());
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::go_on);
  w.broker->script("query", Answer::open());
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::go_on);  // refused: asked again at once
  EXPECT_EQ(w.broker->calls("cancel").size(), 2u);
  w.broker->script("query", Answer::open());
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::go_on);  // taken: the broker is given its while
  EXPECT_EQ(w.broker->calls("cancel").size(), 2u);
  w.clock->advance(ENTRY_CANCEL_ASK_AGAIN);
  w.broker->script("query", Answer::open());
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::go_on);
  EXPECT_EQ(w.broker->calls("cancel").size(), 3u);
  w.broker->script("query", Answer::cancelled());
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::ended);
  EXPECT_EQ(w.rec(pw.index).EXIT_TYPE, "Cancelled");
  EXPECT_EQ(w.broker->calls("cancel").size(), 3u);
}

// A fill read after the cancel went out means the cancel came too late: the trade it became is
// exited at once.
TEST(PendingEntries, AFillReadAfterTheCancelIsExitedAtOnce) {
  EngineWorld w(false);
  TradeEngine::PendingWatch pw = cancelling_entry(w);
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::go_on);
  w.broker->script("query", Answer::filled(105.0));
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::ended);
  EXPECT_EQ(w.broker->sequence(), "cancel query query");
  const TradeRecord after = w.rec(pw.index);
  EXPECT_EQ(after.status, STATUS_CURRENT);
  EXPECT_EQ(after.ENTRY, Value::of(105.0));
  EXPECT_TRUE(after.sqf);
  EXPECT_FALSE(after.cancel_pending);
  // The trade it became says so once exited; its stored exit type stays the exit request's.
  EXPECT_TRUE(after.filled_before_cancel);
}

// A cancel asked of a resting entry goes out at the watch's next pass, before its read: a read that
// fails (or, at Angel One, takes its retries) never holds it back.
TEST(PendingEntries, ACancelGoesOutBeforeTheReadEvenWhileReadsFail) {
  for (const char* brokr : {"Dhan", "AngelOne"}) {
    SCOPED_TRACE(brokr);
    EngineWorld w(false, "SL", brokr);
    TradeEngine::PendingWatch pw = cancelling_entry(w);
    w.broker->otherwise("query", Answer::sent());
    EXPECT_EQ(w.engine->pending_pass(pw), Pass::failed);
    EXPECT_EQ(w.broker->sequence(), "cancel query");
    EXPECT_EQ(arg_of(w.broker->calls("cancel").front(), "OrderNO"), "E1");
    // Once a read answers, it ends the entry.
    w.broker->otherwise("query", Answer::cancelled());
    EXPECT_EQ(w.engine->pending_pass(pw), Pass::ended);
    EXPECT_EQ(w.rec(pw.index).EXIT_TYPE, "Cancelled");
    EXPECT_EQ(w.broker->calls("cancel").size(), 1u);
  }
}

// Angel One cancels an order only under the variety it was placed with: a waiting stop-limit entry
// is cancelled as the stop-loss order it is.
TEST(PendingEntries, AWaitingStopEntryIsCancelledAtAngelOneUnderItsOwnVariety) {
  EngineWorld w(false, "None", "AngelOne");
  LiveAngel live("T1", 100.0);
  live.fake.set_strict_variety(true);
  w.engine->set_broker(live.broker, live.headers);
  w.price("T1", 100);
  const Placement pl = place_once(*live.broker,
                                  Args{{"OrderSide", "B"},
                                       {"Symbol", "NIFTY26MAR22500CE"},
                                       {"Token", "T1"},
                                       {"Exchange", "NFO"},
                                       {"OrderType", "STOPLIMIT"},
                                       {"ProductType", "I"},
                                       {"Variety", "DAY"},
                                       {"Advance", "STOPLOSS"},
                                       {"Price", "111.0"},
                                       {"Trigger", "110.0"},
                                       {"Quantity", "50"},
                                       {"DisclosedQTY", "0"},
                                       {"Amo", "NO"},
                                       {"Tag", "na"}},
                                  live.headers);
  ASSERT_EQ(pl.outcome, Placed::accepted);
  TradeRecord r = waiting(w, "BUY", "SL", 111, 110);
  r.order_id = pl.order_no;
  r.cancel_pending = true;
  TradeEngine::PendingWatch pw;
  pw.index = w.add(r);
  // The cancel goes before the read, which then finds the order cancelled.
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::ended);
  EXPECT_EQ(w.rec(pw.index).EXIT_TYPE, "Cancelled");
  ASSERT_EQ(live.market->orders().size(), 1u);
  EXPECT_EQ(live.market->orders()[0].status, "cancelled");
}

TEST(PendingEntries, AnEntryEndedAfterAPartFilledIsNeverBookedCancelled) {
  for (const char* status : {"CANCELED", "REJECTED"}) {
    SCOPED_TRACE(status);
    EngineWorld w(false, "None");
    w.price("T1", 101);
    TradeEngine::PendingWatch pw;
    pw.index = w.add(waiting(w, "BUY", "LMT", 100, NaN));
    w.broker->script("query", Answer::with({{"stat", "Ok"}, {"status", status}, {"avgprc", "100.05"}}));
    EXPECT_EQ(w.engine->pending_pass(pw), Pass::ended);
    const TradeRecord r = w.rec(pw.index);
    EXPECT_EQ(r.status, STATUS_FINISHED);
    EXPECT_EQ(r.EXIT_TYPE, "Check Broker");
    EXPECT_EQ(w.banner(), UNKNOWN_ENTRY_ALARM);
    EXPECT_NE(w.folder.log("scalper_error.log").find("after a part filled"), std::string::npos);
    // Units may be held with no stop: the alarm stands past the banner, and Exit All and the close
    // name the entry, until the trader marks it checked.
    EXPECT_EQ(standing_alarm(w.s()), w.banner());
    EXPECT_EQ(unknown_entry_names(w.s()), std::vector<std::string>{"NIFTY 22500 CE"});
  }
}

TEST(PendingEntries, LiveWaitingEntriesKeepTheirPace) {
  // Twenty live entries whose broker fails every query: each asks at most once a second.
  EngineWorld w(false);
  w.broker->otherwise("query", Answer::unsent());
  w.price("T1", 101);
  std::vector<std::size_t> entries;
  for (int n = 0; n < 20; ++n) {
    TradeRecord r = waiting(w, "BUY", "LMT", 90, NaN);
    r.order_id = "E" + std::to_string(n);
    entries.push_back(w.add(r));
  }
  for (std::size_t i : entries) ASSERT_TRUE(w.engine->start_pending(i));
  ASSERT_TRUE(w.eventually([&] { return w.broker->calls("query").size() >= 200; }));
  w.s().stop();
  const auto sleeps = w.sleeper->sleeps();
  const auto queries = w.broker->calls("query").size();
  // Every failed query is followed by a one-second pause of its own monitor.
  EXPECT_GE(static_cast<std::size_t>(std::count(sleeps.begin(), sleeps.end(), 1000ms)) + 20, queries);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 500ms), 0);

  // An answering broker is asked every half second.
  EngineWorld a(false);
  a.price("T1", 101);
  for (int n = 0; n < 20; ++n) {
    TradeRecord r = waiting(a, "BUY", "LMT", 90, NaN);
    r.order_id = "E" + std::to_string(n);
    ASSERT_TRUE(a.engine->start_pending(a.add(r)));
  }
  ASSERT_TRUE(a.eventually([&] { return a.broker->calls("query").size() >= 200; }));
  a.s().stop();
  const auto half = a.sleeper->sleeps();
  EXPECT_EQ(std::count(half.begin(), half.end(), 500ms), static_cast<long>(half.size()));
  EXPECT_GE(half.size() + 20, a.broker->calls("query").size());
}

TEST(PendingEntries, UnderlyingLevels) {
  EngineWorld w(true);
  w.s().g.write([](ProcessData& d) { d.bnf_price = Spot{true, 48000.0, false}; });
  TradeRecord r = waiting(w, "BUY", "", 48000, NaN);
  r.status = STATUS_UNDERLYING;
  r.under_sym = "bnf_price";
  const std::size_t i = w.add(r);
  w.price("T1", 101.26);
  TradeEngine::PendingWatch pw;
  pw.index = i;
  EXPECT_EQ(w.engine->under_pass(pw), Pass::go_on);  // at the level: waits for a rise above it
  EXPECT_EQ(w.rec(i).LTP, 101.26);
  w.s().g.write([](ProcessData& d) { d.bnf_price.price = 48000.05; });
  EXPECT_EQ(w.engine->under_pass(pw), Pass::ended);
  EXPECT_EQ(w.rec(i).ENTRY, Value::of(101.3));
  EXPECT_EQ(w.rec(i).status, STATUS_CURRENT);

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Answer>> script;
    const char* status;
    const char* exit_type;
    const char* calls;
  };
  const auto after_unknown = [](const char* status) { return std::string(status) == STATUS_UNDERLYING; };
  std::vector<std::pair<const char*, Answer>> ten_open;
  for (int n = 0; n < 10; ++n) ten_open.emplace_back("query", Answer::open());
  const Case cases[] = {
      {"confirmed",
       {{"query", Answer::open()}, {"query", Answer::filled(106.4)}},
       STATUS_CURRENT,
       "",
       "place query query"},
      {"refused", {{"place", Answer::refused()}}, STATUS_REJECTED, "REJECTED", "place"},
      {"rejected", {{"query", Answer::rejected()}}, STATUS_REJECTED, "REJECTED", "place query"},
      {"unknown: kept as sent, its banner up, never placed again",
       {{"place", Answer::sent()}},
       STATUS_UNDERLYING,
       "",
       "place"},
      {"never confirmed", ten_open, STATUS_PENDING, "",
       "place query query query query query query query query query query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld l(false, "None");
    l.s().g.write([](ProcessData& d) { d.bnf_price = Spot{true, 48100.0, false}; });
    TradeRecord u = waiting(l, "BUY", "", 48000, NaN);
    u.status = STATUS_UNDERLYING;
    u.under_sym = "bnf_price";
    const std::size_t j = l.add(u);
    l.price("T1", 101.26);
    for (const auto& [kind, answer] : c.script) l.broker->script(kind, answer);
    TradeEngine::PendingWatch uw;
    uw.index = j;
    EXPECT_EQ(l.engine->under_pass(uw), Pass::go_on);
    l.s().g.write([](ProcessData& d) { d.bnf_price.price = 47999.95; });
    const bool unknown = after_unknown(c.status);
    EXPECT_EQ(l.engine->under_pass(uw), unknown ? Pass::go_on : Pass::ended);
    if (unknown) {
      EXPECT_EQ(l.rec(j).entry_state, ENTRY_SENDING);
      EXPECT_EQ(l.engine->under_pass(uw), Pass::go_on);
      EXPECT_EQ(l.banner(), UNKNOWN_ENTRY_ALARM);
    }
    EXPECT_EQ(l.broker->sequence(), c.calls);
    const TradeRecord after = l.rec(j);
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.EXIT_TYPE, c.exit_type);
    EXPECT_EQ(arg_of(l.broker->calls("place").front(), "Price"), "106.4");
    if (after.status == STATUS_PENDING) {
      EXPECT_EQ((std::tuple{after.order_type, after.order_id, after.order_price}),
                (std::tuple<std::string, std::string, double>{"LMT", "N1", 106.4}));
    }
    if (after.status == STATUS_CURRENT) {
      EXPECT_EQ(after.ENTRY, Value::of(106.4));
    }
  }
}

// An underlying-level entry taken back (Cancel Now, Exit All, a square-off) is never sent, also on
// the pass whose underlying crosses its level, nor waits for a price to end: it ends "Cancelled".
TEST(PendingEntries, AnUnderlyingEntryTakenBackIsNeverSentOnThePassThatCrossesItsLevel) {
  struct Case {
    const char* name;
    std::function<void(Scalper&, std::size_t)> take_back;
  };
  const Case cases[] = {
      {"Cancel Now",
       [](Scalper& s, std::size_t i) { s.dff.update(i, [](TradeRecord& r) { r.cancel_pending = true; }); }},
      {"Exit All", [](Scalper& s, std::size_t) { exit_all(s, false); }},
      {"a square-off", [](Scalper& s, std::size_t) { s.sq_offer("Global SL Hit"); }},
  };
  for (const bool paper : {true, false}) {
    for (const Case& c : cases) {
      for (const bool priced : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (paper ? ", paper" : ", live") + (priced ? "" : ", no price yet"));
        EngineWorld w(paper, "None");
        if (priced) w.s().g.write([](ProcessData& d) { d.bnf_price = Spot{true, 48100.0, false}; });
        TradeRecord r = waiting(w, "BUY", "", 48000, NaN);
        r.status = STATUS_UNDERLYING;
        r.under_sym = "bnf_price";
        r.order_id.clear();
        r.reentry_of = "1773900000000000000";  // a flip's re-entry: what every square-off takes back
        const std::size_t i = w.add(r);
        w.price("T1", 101.26);
        TradeEngine::PendingWatch pw;
        pw.index = i;
        if (priced) {
          ASSERT_EQ(w.engine->under_pass(pw), Pass::go_on);  // above the level: waits for a fall
        }
        c.take_back(w.s(), i);
        ASSERT_TRUE(w.rec(i).cancel_pending);
        if (priced) w.s().g.write([](ProcessData& d) { d.bnf_price.price = 47999.95; });  // crossed
        EXPECT_EQ(w.engine->under_pass(pw), Pass::ended);
        const TradeRecord after = w.rec(i);
        EXPECT_EQ((std::tuple{after.status, after.EXIT_TYPE, after.ENTRY}),
                  (std::tuple{std::string(STATUS_FINISHED), std::string("Cancelled"), Value::of("")}));
        EXPECT_EQ(w.broker->sequence(), "");
      }
    }
  }
}

}  // namespace
}  // namespace velmora::standalone::test
