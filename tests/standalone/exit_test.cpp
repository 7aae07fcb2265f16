#include "engine_fixture.h"
#include "standalone/engine/alarms.h"
#include "standalone/engine/book_file.h"

namespace velmora::standalone::test {
namespace {
using namespace std::chrono_literals;
using Pass = TradeEngine::Pass;

// Every banner of an exit keeps the units the program's: none tells the trader to exit them too.
constexpr const char* REFUSED =
    "!! EXIT FAILED - NIFTY 22500 CE STILL OPEN - Pintrel asks again: do not exit them at the broker !!";
constexpr const char* DEAD =
    "!! EXIT FAILED - NIFTY 22500 CE STILL OPEN - Pintrel exits them at the stop: do not exit them at the broker !!";
constexpr const char* NOT_CONFIRMED =
    "!! EXIT NOT CONFIRMED - NIFTY 22500 CE its fill is not read yet - Pintrel asks again: do not exit them at the "
    "broker !!";
constexpr const char* NO_PRICE =
    "!! EXIT WAITS - NIFTY 22500 CE no price yet: Pintrel exits them once priced - do not exit them at the broker !!";
constexpr const char* CANCEL_T1 =
    "!! CANCEL NOT CONFIRMED - NIFTY 22500 CE order T1 may still be working - check the broker !!";
constexpr const char* UNKNOWN = "!! ORDER STATUS UNKNOWN - NIFTY 22500 CE check the broker's order book !!";

TEST(ExitRoutine, EachPathWithItsCallsAndLogLines) {
  struct Case {
    const char* name;
    const char* sl_order;
    const char* tr_order;
    std::vector<std::pair<const char*, Answer>> script;
    const char* calls;
    const char* status;
    Value exit;
    const char* orderlog;  // a line the order log must hold
    const char* banner;
  };
  const Case cases[] = {
      {"both orders, target read as cancelled after its cancel, the stop's change refused: it had filled",
       "S1",
       "T1",
       {{"query", Answer::cancelled()}, {"modify", Answer::refused()}, {"query", Answer::filled(95.0)}},
       "cancel query modify query",
       STATUS_FINISHED,
       Value::of(95.0),
       "sl_order EXITF2 order filled",
       ""},
      {"both orders, the target's cancel fails and it is still open, the stop filled: closed from the stop's fill",
       "S1",
       "T1",
       {{"cancel", Answer::unsent()}, {"query", Answer::open()}, {"query", Answer::filled(95.0)}},
       "cancel query query",
       STATUS_FINISHED,
       Value::of(95.0),
       "EXITF cancel of T1 not confirmed - user alerted",
       CANCEL_T1},
      {"both orders, target filled: the stop is cancelled, never sold",
       "S1",
       "T1",
       {{"query", Answer::filled(101.3)}, {"query", Answer::cancelled()}},
       "cancel query cancel query",
       STATUS_FINISHED,
       Value::of(101.3),
       "EXITF sl order filled",
       ""},
      {"both orders, the target's cancel refused and not read as cancelled: the stop is left alone",
       "S1",
       "T1",
       {{"cancel", Answer::refused()}, {"query", Answer::open()}, {"query", Answer::open()}},
       "cancel query query",
       STATUS_CURRENT,
       Value::of(""),
       "EXITF cancel of T1 not confirmed - user alerted",
       CANCEL_T1},
      {"both orders, the target's cancel taken but not read ended: the stop's exit waits for the target's read",
       "S1",
       "T1",
       {{"query", Answer::open()}, {"query", Answer::open()}},
       "cancel query query",
       STATUS_CURRENT,
       Value::of(""),
       "EXITF cancel of T1 taken, its fill not read yet - the exit waits for the read",
       ""},
      {"both orders, neither filled: the stop becomes the exit",
       "S1",
       "T1",
       {{"query", Answer::cancelled()}, {"query", Answer::filled(96.0)}},
       "cancel query modify query",
       STATUS_FINISHED,
       Value::of(96.0),
       "sl_order EXITF2 order filled",
       ""},
      {"resting stop cancelled at the broker: its change refused, a fresh order chased three times",
       "S1",
       "",
       {{"modify", Answer::refused()}, {"query", Answer::cancelled()}},
       "modify query place query modify query modify query modify query",
       STATUS_CURRENT,
       Value::of(""),
       "EXITF2 exit not confirmed - user alerted",
       NOT_CONFIRMED},
      {"no resting order, both placements refused",
       "",
       "",
       {{"place", Answer::refused()}, {"place", Answer::unsent()}},
       "place place",
       STATUS_CURRENT,
       Value::of(""),
       "EXITF exit FAILED - refused, position still open, user alerted",
       REFUSED},
      {"fresh order filled on the second ask",
       "",
       "",
       {{"query", Answer::open()}, {"query", Answer::filled(96.2)}},
       "place query modify query",
       STATUS_FINISHED,
       Value::of(96.2),
       "EXITF sl order filled",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w(false);
    w.price("T1", 101.23);
    TradeRecord r = w.option();
    r.sl_order = c.sl_order;
    r.tr_order = c.tr_order;
    const std::size_t i = w.add(r);
    for (const auto& [kind, answer] : c.script) w.broker->script(kind, answer);
    auto watch = w.watch(i);
    w.engine->exit_func(watch, "STOPLOSS");
    EXPECT_EQ(w.broker->sequence(), c.calls);
    const TradeRecord after = w.rec(i);
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.EXIT, c.exit);
    EXPECT_NE(w.folder.log("orderlog.log").find(c.orderlog), std::string::npos);
    EXPECT_EQ(w.banner(), c.banner);
    EXPECT_EQ(w.player->plays, std::string(c.banner).empty() ? 0 : 1);
    // A trade left open by an unconfirmed cancel keeps its exit asked for: it is read again later;
    // one closed from a known fill keeps the target's cancel to try again.
    if (std::string(c.banner) == CANCEL_T1) {
      EXPECT_TRUE(after.sqf);
      EXPECT_EQ(after.cancel_unconfirmed, after.status == STATUS_FINISHED ? "T1" : "");
    }
    if (after.status == STATUS_FINISHED) {
      EXPECT_EQ(after.EXIT_TYPE, "STOPLOSS");
      EXPECT_DOUBLE_EQ(after.PNL, trade_pnl(after, after.EXIT.num(), 1));
    }
    // Every exit order is a sell limit off 101.23 for the whole quantity.
    for (const Call& call : w.broker->calls()) {
      if (call.kind != "place" && call.kind != "modify") continue;
      EXPECT_EQ(arg_of(call, "OrderType"), "LIMIT");
      EXPECT_EQ(arg_of(call, "Price"), "96.1");
      EXPECT_EQ(arg_of(call, "Quantity"), "50");
      EXPECT_EQ(arg_of(call, "Tag"), "na");
    }
  }
  // The fresh order's attempts are named in the exit log.
  EngineWorld w(false);
  w.price("T1", 101.23);
  const std::size_t i = w.add(w.option());
  w.broker->script("place", Answer::refused());
  auto watch = w.watch(i);
  w.engine->exit_func(watch, "STOPLOSS");
  EXPECT_NE(w.folder.log("exit_func.log").find("Exception placing exit order (attempt 1/2)"), std::string::npos);
  EXPECT_EQ(w.broker->calls("place").size(), 2u);
}

TEST(ExitRoutine, AnUnknownOutcomePlacesNothingMore) {
  EngineWorld w(false);
  w.price("T1", 101.23);
  TradeRecord r = w.option();
  r.sqf = true;
  const std::size_t i = w.add(r);
  auto watch = w.watch(i);
  w.broker->script("place", Answer::sent());
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
  EXPECT_EQ(w.broker->sequence(), "place");
  EXPECT_EQ(w.banner(), UNKNOWN);
  EXPECT_EQ(w.rec(i).status, STATUS_CURRENT);
  EXPECT_TRUE(w.rec(i).sqf);
  EXPECT_NE(w.folder.log("scalper_error.log").find("exit order for NIFTY26MAR22500CE (50 units"), std::string::npos);
  // Held a while, then asked again: the trade stays watched and nothing is sent.
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
  w.clock->advance(5s);
  w.clear_banner();
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
  EXPECT_EQ(w.broker->sequence(), "place");
  EXPECT_EQ(w.banner(), UNKNOWN);
  // After a restart the record still tells its new monitor: nothing is sent either.
  EXPECT_TRUE(w.rec(i).exit_unknown);
  auto after_restart = w.watch(i);
  w.clear_banner();
  EXPECT_EQ(w.engine->monitor_pass(after_restart), Pass::go_on);
  EXPECT_EQ(w.broker->sequence(), "place");
  EXPECT_EQ(w.banner(), UNKNOWN);
}

TEST(ExitRoutine, ADeadExitLeavesTheTradeWatched) {
  EngineWorld w(false);
  w.price("T1", 101.23);
  TradeRecord r = w.option();
  r.sl_order = "S1";
  r.sqf = true;
  const std::size_t i = w.add(r);
  auto watch = w.watch(i);
  w.broker->script("query", Answer::open());
  w.broker->script("query", Answer::rejected());
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
  const TradeRecord after = w.rec(i);
  EXPECT_EQ(after.EXIT, Value::of("CAN/REJ"));
  EXPECT_EQ(after.status, STATUS_CURRENT);
  EXPECT_FALSE(after.sqf);
  EXPECT_EQ(w.banner(), DEAD);
  EXPECT_NE(w.folder.log("orderlog.log").find("sl_order EXITF2 rejected or cancelled"), std::string::npos);
  // Levels wait a while after it; a user's request does not.
  w.price("T1", 80);
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
  EXPECT_EQ(w.broker->sequence(), "modify query modify query");
  w.broker->script("modify", Answer::refused());
  w.broker->script("query", Answer::rejected());
  w.broker->script("query", Answer::filled(76.0));
  w.s().dff.update(i, [](TradeRecord& rec) { rec.sqf = true; });
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended);
  EXPECT_EQ(w.broker->sequence(), "modify query modify query modify query place query");
  EXPECT_EQ(w.rec(i).EXIT, Value::of(76.0));
}

// While the broker's order book cannot be read, the exit still goes at once: the resting stop is
// changed into the exit (or, beside a target, the target's cancel goes) before any read, and the
// reads after it tell what became of them. Beside a target whose cancel was taken, the stop waits:
// the target may have sold units no read has shown, and the stop would sell them a second time.
TEST(ExitRoutine, TheExitGoesOutBeforeAnyReadWhileTheBookCannotBeRead) {
  struct Case {
    const char* name;
    const char* broker;
    const char* tr_order;
    const char* first;  // the first call and the order it names
    const char* order;
    const char* banner;
  };
  const Case cases[] = {
      {"stop only, Dhan", "Dhan", "", "modify", "S1", NOT_CONFIRMED},
      {"stop only, Angel One", "AngelOne", "", "modify", "S1", NOT_CONFIRMED},
      {"stop and target, Dhan", "Dhan", "T1", "cancel", "T1", ""},
      {"stop and target, Angel One", "AngelOne", "T1", "cancel", "T1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w(false, "SL", c.broker);
    w.price("T1", 101.23);
    TradeRecord r = w.option();
    r.sl_order = "S1";
    r.tr_order = c.tr_order;
    r.sqf = true;
    const std::size_t i = w.add(r);
    w.broker->otherwise("query", Answer::sent());
    auto watch = w.watch(i);
    w.engine->monitor_pass(watch);
    const std::vector<Call> calls = w.broker->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().kind, c.first) << w.broker->sequence();
    EXPECT_EQ(arg_of(calls.front(), "OrderNO"), c.order);
    const auto modifies = w.broker->calls("modify");
    if (*c.tr_order) {
      EXPECT_TRUE(modifies.empty()) << w.broker->sequence();
      EXPECT_NE(standing_alarm(w.s()).find("up to 50 units open: the target's cancel was taken, its fill is not read "
                                           "yet - Pintrel exits them once read"),
                std::string::npos)
          << standing_alarm(w.s());
    } else {
      ASSERT_FALSE(modifies.empty()) << w.broker->sequence();
      EXPECT_EQ(arg_of(modifies.front(), "OrderNO"), "S1");
      EXPECT_EQ(arg_of(modifies.front(), "Price"), "96.1");
    }
    // Nothing read, nothing confirmed: the trade stays open, its exit asked, and the trader is told.
    EXPECT_EQ(w.rec(i).status, STATUS_CURRENT);
    EXPECT_TRUE(w.rec(i).sqf);
    EXPECT_EQ(w.banner(), c.banner);
  }
}

TEST(ExitRoutine, AfterAGiveUpTheNextExitFindsTheSameOrdersFill) {
  EngineWorld w(false);
  w.price("T1", 101.23);
  TradeRecord r = w.option();
  r.sqf = true;
  const std::size_t i = w.add(r);
  auto watch = w.watch(i);
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);  // placed, open four times: given up
  EXPECT_EQ(w.banner(), NOT_CONFIRMED);
  EXPECT_EQ(w.rec(i).sl_order, "N1");
  EXPECT_TRUE(w.rec(i).sqf);
  const std::size_t calls = w.broker->calls().size();
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);  // the kept request waits
  EXPECT_EQ(w.broker->calls().size(), calls);
  w.clock->advance(5s);
  w.broker->script("query", Answer::filled(95.5));
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended);
  EXPECT_EQ(w.broker->calls("place").size(), 1u);
  EXPECT_EQ(w.broker->calls().back().kind, "query");
  EXPECT_EQ(arg_of(w.broker->calls().back(), "OrderNO"), "N1");
  EXPECT_EQ(w.rec(i).EXIT, Value::of(95.5));
  EXPECT_EQ(w.player->plays, 1);
}

// A trade restored at start-up has no price until the feed's first one: an exit asked of it waits
// for that price (no "exit failed" the trader could act on by hand), and is given up only once
// the wait has passed.
TEST(ExitRoutine, NoPriceGivesUpOnlyAfterTheFirstPriceWait) {
  EngineWorld w(false);
  TradeRecord r = w.option();
  r.sqf = true;
  const std::size_t i = w.add(r);
  auto watch = w.watch(i);
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::failed);
  EXPECT_EQ(w.banner(), "");
  EXPECT_TRUE(w.rec(i).sqf);
  w.clock->advance(FIRST_PRICE_WAIT);
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
  EXPECT_TRUE(w.broker->calls().empty());
  EXPECT_EQ(w.banner(), NO_PRICE);
  EXPECT_EQ(w.rec(i).status, STATUS_CURRENT);
}

TEST(ExitRoutine, TheRestArmsOnlyOnceThePartIsFinished) {
  EngineWorld w(false);
  w.price("T1", 101.23);
  TradeRecord r = w.option();
  r.QTY = 125;
  r.sl_order = "S1";
  r.half_exit = true;
  const std::size_t i = w.add(r);
  auto watch = w.watch(i);
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);  // the part's exit is not confirmed
  ASSERT_EQ(w.s().dff.size(), 2u);
  const auto mods = w.broker->calls("modify");
  ASSERT_FALSE(mods.empty());
  EXPECT_EQ(arg_of(mods[0], "OrderNO"), "S1");
  EXPECT_EQ(arg_of(mods[0], "Quantity"), "50");
  EXPECT_EQ(w.rec(i).QTY, 50);
  EXPECT_EQ(w.rec(1).QTY, 75);
  EXPECT_TRUE(w.rec(1).sl_order.empty());
  EXPECT_TRUE(w.engine->watched(1));
  // The rest's monitor runs meanwhile but places no resting order over the open part, nor does
  // a monitor given the rest after a restart.
  w.clock->advance(5s);
  auto after_restart = w.watch(1);
  EXPECT_EQ(w.engine->monitor_pass(after_restart), Pass::go_on);
  EXPECT_TRUE(w.broker->calls("place").empty());
  EXPECT_FALSE(w.rec(1).sl_check);
  w.broker->otherwise("query", Answer::filled(96.0));
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended);
  EXPECT_EQ(w.rec(i).status, STATUS_FINISHED);
  EXPECT_EQ(w.rec(i).EXIT_TYPE, "Half Exit Clicked");
  ASSERT_TRUE(w.eventually([&] { return !w.broker->calls("place").empty(); }));
  const Call stop = w.broker->calls("place").front();
  EXPECT_EQ(arg_of(stop, "OrderType"), "STOPLIMIT");
  EXPECT_EQ(arg_of(stop, "Quantity"), "75");
  EXPECT_TRUE(w.eventually([&] { return w.rec(1).sl_order == "N1"; }));
}

TEST(ExitRoutine, ABookSavedDuringASplitsExitHoldsEveryOpenUnit) {
  struct Case {
    const char* name;
    bool half;
    std::int64_t partial_qty;
  };
  for (const Case c : {Case{"half exit", true, 0}, Case{"partial exit of 25", false, 25}}) {
    SCOPED_TRACE(c.name);
    EngineWorld w(false);
    w.price("T1", 101.23);
    TradeRecord r = w.option();
    r.QTY = 125;
    r.half_exit = c.half;
    r.partial_exit = !c.half;
    r.partial_qty = c.partial_qty;
    const std::size_t i = w.add(r);
    std::vector<TradeRecord> saved;
    w.broker->during([&](const Call&) {
      if (saved.empty()) saved = w.s().dff.snapshot();
    });
    auto watch = w.watch(i);
    w.engine->monitor_pass(watch);
    ASSERT_FALSE(saved.empty());
    std::int64_t open_units = 0;
    for (const TradeRecord& rec : saved) {
      if (rec.status == STATUS_CURRENT) open_units += rec.QTY;
    }
    EXPECT_EQ(open_units, 125);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1].part_of, saved[0].idx);
  }
}

// An exit's fill is known while the cancel of the other resting order is not confirmed: the trade
// closes from that fill at once (exit price, P&L, Finished); the banner names the other order,
// whose cancel is tried again after each hold, across a restart too, until a read confirms it.
// Nothing is ever placed or modified.
TEST(ExitRoutine, AKnownFillClosesTheTradeWhileTheOtherOrdersCancelIsTriedAgain) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Answer>> script;
    const char* calls;
    double exit;
    const char* other;
  };
  const Case cases[] = {
      {"stop filled while the target's cancel is refused",
       {{"cancel", Answer::refused()}, {"query", Answer::open()}, {"query", Answer::filled(89.5)}},
       "cancel query query",
       89.5,
       "T1"},
      {"target filled before its cancel, the stop's cancel not confirmed",
       {{"cancel", Answer::with({{"stat", "Ok"}})},
        {"query", Answer::filled(101.3)},
        {"cancel", Answer::sent()},
        {"query", Answer::open()}},
       "cancel query cancel query",
       101.3,
       "S1"},
  };
  for (const Case& c : cases) {
    for (const bool restarted : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (restarted ? ", retried after a restart" : ""));
      EngineWorld w(false);
      w.s().g.write([](ProcessData& d) { d.dff_restore_done = true; });
      w.price("T1", 89);
      TradeRecord r = w.option();
      r.sl_order = "S1";
      r.tr_order = "T1";
      r.Target = 101.3;
      r.sqf = true;
      const std::size_t i = w.add(r);
      auto watch = w.watch(i);
      for (const auto& [kind, answer] : c.script) w.broker->script(kind, answer);
      EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
      EXPECT_EQ(w.broker->sequence(), c.calls);
      TradeRecord after = w.rec(i);
      EXPECT_EQ(after.status, STATUS_FINISHED);
      EXPECT_EQ(after.EXIT, Value::of(c.exit));
      EXPECT_DOUBLE_EQ(after.PNL, trade_pnl(after, c.exit, 1));
      EXPECT_EQ(after.cancel_unconfirmed, c.other);
      EXPECT_EQ(w.banner(), std::string("!! CANCEL NOT CONFIRMED - NIFTY 22500 CE order ") + c.other +
                                " may still be working - check the broker !!");
      w.clear_banner();
      w.broker->script("query", Answer::cancelled());
      if (restarted) {
        w.s().save_dff();
        const std::string book = read_file(w.s().book_path());
        EngineWorld again(false);
        again.price("T1", 89);
        again.broker->script("query", Answer::cancelled());
        for (TradeRecord& rec : decode_book(book)) again.add(std::move(rec));
        again.s().restore(again.engine->restore_hooks([](const std::string&, const std::string&) {}));
        ASSERT_TRUE(again.eventually([&] { return again.rec(i).cancel_unconfirmed.empty(); }));
        EXPECT_EQ(again.broker->sequence(), "cancel query");
        EXPECT_EQ(arg_of(again.broker->calls("cancel").front(), "OrderNO"), c.other);
        EXPECT_EQ(again.rec(i).status, STATUS_FINISHED);
        EXPECT_EQ(again.rec(i).EXIT, Value::of(c.exit));
        continue;
      }
      // Held: nothing is asked. Then the cancel is sent again and confirmed by the read after it.
      const std::size_t calls = w.broker->calls().size();
      EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
      EXPECT_EQ(w.broker->calls().size(), calls);
      w.clock->advance(HOLD_AFTER_FAILED_EXIT);
      EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended);
      EXPECT_EQ(w.broker->sequence(), std::string(c.calls) + " cancel query");
      EXPECT_EQ(arg_of(w.broker->calls("cancel").back(), "OrderNO"), c.other);
      after = w.rec(i);
      EXPECT_EQ(after.cancel_unconfirmed, "");
      EXPECT_EQ(after.status, STATUS_FINISHED);
      EXPECT_EQ(after.EXIT, Value::of(c.exit));
      EXPECT_EQ(w.banner(), "");
      EXPECT_NE(w.folder.log("orderlog.log").find(std::string("EXITF cancel of ") + c.other + " confirmed"),
                std::string::npos);
      EXPECT_TRUE(w.broker->calls("place").empty());
      EXPECT_TRUE(w.broker->calls("modify").empty());
    }
  }
}

TEST(ExitRoutine, TheBrokersPriceIsKeptToThePaisa) {
  struct Case {
    const char* side;
    double entry, fill, exit, pnl;
  };
  for (const Case c : {Case{"BUY", 189.8, 192.85, 192.85, 228.75}, Case{"SELL", 192.85, 189.8, 189.8, 228.75},
                       Case{"BUY", 100, 100.123, 100.12, 9}}) {
    SCOPED_TRACE(c.fill);
    EngineWorld w(false);
    w.price("T1", c.fill);
    TradeRecord r = w.option(c.side);
    r.QTY = 75;
    r.ENTRY = Value::of(c.entry);
    r.sl_order = "S1";
    const std::size_t i = w.add(r);
    w.broker->script("query", Answer::filled(c.fill));
    auto watch = w.watch(i);
    w.engine->exit_func(watch, "STOPLOSS");
    EXPECT_EQ(w.rec(i).EXIT, Value::of(c.exit));
    EXPECT_DOUBLE_EQ(w.rec(i).PNL, c.pnl);
  }
}

TEST(ExitRoutine, AnExitOrderThatDiedAfterAPartFilledIsNotSentAgain) {
  EngineWorld w(false);
  w.price("T1", 101.23);
  TradeRecord r = w.option();
  r.sl_order = "X1";
  r.sqf = true;
  const std::size_t i = w.add(r);
  // The broker refuses to change an order that has ended; the read after tells how it ended.
  w.broker->script("modify", Answer::refused());
  w.broker->script("query", Answer::with({{"stat", "Ok"}, {"status", "CANCELED"}, {"avgprc", "96.1"}}));
  auto watch = w.watch(i);
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
  EXPECT_EQ(w.broker->sequence(), "modify query");
  EXPECT_EQ(w.rec(i).status, STATUS_CURRENT);
  EXPECT_TRUE(w.rec(i).exit_unknown);
  EXPECT_EQ(w.banner(), UNKNOWN);
}

TEST(RestingOrderCheck, TakesTheBrokersLevelsOrTheFill) {
  struct Case {
    const char* broker;
    Answer sl, tr;
    double stop, target;
    bool sqf;
    const char* reason;
    const char* exit_log;
    bool sl_exit = false;  // the stop's place holds a plain exit order
  };
  using nlohmann::json;
  const Answer dead_exit = Answer::with({{"stat", "Ok"}, {"status", "CANCELLED"}, {"avgprc", 0}, {"trigger", 0}});
  const Answer sl_open = Answer::with({{"stat", "Ok"}, {"status", "OPEN"}, {"avgprc", 0}, {"trigger", 88.0}});
  const Answer tr_open = Answer::with({{"stat", "Ok"}, {"status", "OPEN"}, {"avgprc", 0}, {"price", 131.0}});
  const Answer unreadable = Answer::with({{"stat", "Ok"}, {"status", "OPEN"}, {"trigger", "abc"}, {"price", ""}});
  const Case cases[] = {
      {"Dhan", sl_open, tr_open, 88, 131, false, "", ""},
      {"AngelOne", sl_open, tr_open, 88, 131, false, "", ""},
      {"AliceBlue", sl_open, tr_open, 90, 131, false, "", ""},
      {"Dhan", Answer::filled(89.5), tr_open, 90, 130, true, "STOPLOSS", ""},
      {"Dhan", sl_open, Answer::filled(130.5), 88, 130, true, "TARGET", ""},
      {"Dhan", unreadable, unreadable, 90, 130, false, "", "Unable to replace Target."},
      {"Dhan", unreadable, unreadable, 90, 130, false, "", "Unable to replace SL."},
      {"Dhan", dead_exit, tr_open, 90, 131, false, "", "Unable to replace SL."},
      {"Dhan", sl_open, tr_open, 90, 131, false, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.broker) + " " + c.exit_log + c.reason + (c.sl_exit ? " exit order" : ""));
    EngineWorld w(false, "Both", c.broker);
    TradeRecord r = w.option();
    r.sl_order = "S1";
    r.sl_exit = c.sl_exit;
    r.tr_order = "T1";
    r.Target = 130;
    const std::size_t i = w.add(r);
    w.broker->script("query", c.sl);
    w.broker->script("query", c.tr);
    w.engine->sl_checker(i);
    const TradeRecord after = w.rec(i);
    EXPECT_DOUBLE_EQ(after.Stop_Loss, c.stop);
    EXPECT_DOUBLE_EQ(after.Target, c.target);
    EXPECT_EQ(after.sqf, c.sqf);
    EXPECT_EQ(after.EXIT_TYPE, c.reason);
    if (*c.exit_log) {
      EXPECT_NE(w.folder.log("exit_func.log").find(c.exit_log), std::string::npos);
    }
    const auto sleeps = w.sleeper->sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2000ms), std::string(c.broker) == "AngelOne" ? 2 : 0);
  }
  // A failing query is asked again two seconds later until a pass completes.
  EngineWorld w(false);
  TradeRecord r = w.option();
  r.sl_order = "S1";
  const std::size_t i = w.add(r);
  w.broker->script("query", Answer::unsent());
  w.broker->script("query", Answer::with(nlohmann::json::array()));
  w.broker->script("query", Answer::filled(89.0));
  w.engine->sl_checker(i);
  EXPECT_EQ(w.broker->sequence(), "query query query");
  EXPECT_TRUE(w.rec(i).sqf);
  EXPECT_EQ(count_of(w.folder.log("scalper_error.log"), "SLCHECKER failed"), 2u);
}

}  // namespace
}  // namespace velmora::standalone::test

namespace velmora::standalone::test {
namespace {
using namespace std::chrono_literals;

TEST(ExitRoutine, AnExitWaitsForAChangeOfTheRestingOrdersInProgress) {
  EngineWorld w(false);
  w.price("T1", 101.23);
  TradeRecord r = w.option();
  r.sl_order = "S1";
  const std::size_t i = w.add(r);
  w.broker->otherwise("modify", Answer::refused());  // the stop has filled
  w.broker->otherwise("query", Answer::filled(96.0));
  std::unique_lock change(w.engine->order_lock(i));  // a window moving the stop
  ASSERT_TRUE(w.engine->start_monitor(i));
  w.s().dff.update(i, [](TradeRecord& rec) { rec.sqf = true; });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(w.broker->calls().empty());
  change.unlock();
  ASSERT_TRUE(w.eventually([&] { return w.rec(i).status == STATUS_FINISHED; }));
  EXPECT_EQ(w.broker->sequence(), "modify query");
}

}  // namespace
}  // namespace velmora::standalone::test

namespace velmora::standalone::test {
namespace {
using namespace std::chrono_literals;
using Pass = TradeEngine::Pass;

// A target that sold 20 of the 50 before its cancel: those 20 close as their own slice at the
// target's price, and the stop, changed into the exit, sells only the 30 still held.
TEST(ExitRoutine, ATargetThatPartFilledBeforeItsCancelLeavesTheStopOnlyWhatIsHeld) {
  EngineWorld w(false);
  w.price("T1", 101.23);
  TradeRecord r = w.option();
  r.sl_order = "S1";
  r.tr_order = "T1";
  r.Target = 105;
  const std::size_t i = w.add(r);
  w.broker->script(
      "query",
      Answer::with({{"stat", "Ok"}, {"status", "CANCELED"}, {"avgprc", 105.0}, {legacy::brokerapi::FILLED_KEY, 20}}));
  w.broker->script("query", Answer::filled(96.0));
  auto watch = w.watch(i);
  w.engine->exit_func(watch, "STOPLOSS");
  EXPECT_EQ(w.broker->sequence(), "cancel query modify query");
  ASSERT_EQ(w.broker->calls("modify").size(), 1u);
  EXPECT_EQ(arg_of(w.broker->calls("modify")[0], "OrderNO"), "S1");
  EXPECT_EQ(arg_of(w.broker->calls("modify")[0], "Quantity"), "30");
  const auto book = w.s().dff.snapshot();
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ(book[0].QTY, 30);
  EXPECT_EQ(book[0].status, STATUS_FINISHED);
  EXPECT_EQ(book[0].EXIT, Value::of(96.0));
  EXPECT_DOUBLE_EQ(book[0].PNL, -120);
  EXPECT_EQ(book[1].QTY, 20);
  EXPECT_EQ(book[1].status, STATUS_FINISHED);
  EXPECT_EQ(book[1].EXIT, Value::of(105.0));
  EXPECT_EQ(book[1].EXIT_TYPE, "TARGET");
  EXPECT_DOUBLE_EQ(book[1].PNL, 100);
  EXPECT_TRUE(book[1].sl_order.empty() && book[1].tr_order.empty());
  EXPECT_EQ(w.banner(), "");
}

// An exit order read dead after part of it sold: the sold units are booked, and what is left stands
// on the alarm line, with no stop, until it is exited. One dead with nothing sold is named so too.
TEST(ExitRoutine, AnExitOrderReadDeadCountsWhatSoldAndNamesWhatIsLeft) {
  struct Case {
    const char* name;
    nlohmann::json dead;
    std::size_t records;
    std::int64_t left;
    const char* alarm;
  };
  const Case cases[] = {
      {"30 of 50 sold",
       {{"stat", "Ok"}, {"status", "CANCELED"}, {"avgprc", 96.0}, {legacy::brokerapi::FILLED_KEY, 30}},
       2,
       20,
       "!! POSITION OPEN - NIFTY 22500 CE 20 units open with no stop, its exit order cancelled after 30 of 50 sold - "
       "Pintrel exits them at the stop: do not exit them at the broker !!"},
      {"nothing sold",
       {{"stat", "Ok"}, {"status", "REJECTED"}, {"avgprc", 0}},
       1,
       50,
       "!! POSITION OPEN - NIFTY 22500 CE 50 units open with no stop, its exit order rejected - Pintrel exits them at "
       "the stop: do not exit them at the broker !!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w(false);
    w.price("T1", 101.23);
    const std::size_t i = w.add(w.option());
    w.broker->script("query", Answer::with(c.dead));
    auto watch = w.watch(i);
    w.engine->exit_func(watch, "STOPLOSS");
    EXPECT_EQ(w.broker->sequence(), "place query");
    const auto book = w.s().dff.snapshot();
    ASSERT_EQ(book.size(), c.records);
    EXPECT_EQ(book[0].status, STATUS_CURRENT);
    EXPECT_EQ(book[0].QTY, c.left);
    if (c.records == 2) {
      EXPECT_EQ(book[1].QTY, 30);
      EXPECT_EQ(book[1].EXIT, Value::of(96.0));
      EXPECT_EQ(book[1].EXIT_TYPE, "STOPLOSS");
      EXPECT_DOUBLE_EQ(book[1].PNL, -120);
    }
    EXPECT_EQ(standing_alarm(w.s()), c.alarm);
    // It stands past the banner's hold, until the rest is exited.
    w.clock->advance(HOLD_AFTER_FAILED_EXIT);
    EXPECT_EQ(standing_alarm(w.s()), c.alarm);
    w.broker->script("query", Answer::filled(95.0));
    w.engine->exit_func(watch, "Exit");
    EXPECT_EQ(w.rec(i).status, STATUS_FINISHED);
    EXPECT_EQ(arg_of(w.broker->calls("place").back(), "Quantity"), std::to_string(c.left));
    EXPECT_EQ(standing_alarm(w.s()), "");
  }
}

// Each broker's own words for a cancel it took.
TEST(ExitRoutine, ACancelIsTakenOnlyOnTheBrokersWordOfSuccess) {
  const std::pair<nlohmann::json, bool> cases[] = {
      {{{"stat", "Ok"}}, true},
      {{{"stat", "Not Ok"}, {"emsg", "order not found"}}, false},
      {{{"status", true}, {"message", "SUCCESS"}, {"errorcode", ""}, {"data", {{"orderid", "T1"}}}}, true},
      {{{"status", false}, {"message", "Order not found"}, {"errorcode", "AB4008"}}, false},
      {{{"status", "Ok"}, {"message", "Success"}}, true},
      {{{"status", "Not_Ok"}, {"message", "Order already cancelled"}}, false},
      {nullptr, false},
  };
  for (const auto& [reply, taken] : cases) EXPECT_EQ(cancel_taken(reply), taken) << reply.dump();
}

// The broker took the target's cancel: no alarm says the target may still work; the stop's exit
// waits for the target's read a second later, and sells the whole trade once it shows nothing sold.
TEST(ExitRoutine, ATakenCancelLetsTheStopExitOnceTheTargetIsReadEnded) {
  EngineWorld w(false);
  w.price("T1", 101.23);
  TradeRecord r = w.option();
  r.sl_order = "S1";
  r.tr_order = "T1";
  r.Target = 105;
  r.sqf = true;
  const std::size_t i = w.add(r);
  w.broker->script("query", Answer::open());  // the target, its cancel taken
  w.broker->script("query", Answer::open());  // the stop
  auto watch = w.watch(i);
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
  EXPECT_EQ(w.broker->sequence(), "cancel query query");
  EXPECT_EQ(w.rec(i).status, STATUS_CURRENT);
  EXPECT_EQ(w.banner(), "");
  EXPECT_EQ(standing_alarm(w.s()).find("may still be working"), std::string::npos) << standing_alarm(w.s());
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);  // waits for the read
  EXPECT_EQ(w.broker->sequence(), "cancel query query");
  // A second later the target is read again; the cancel the broker took is not sent again.
  w.clock->advance(TARGET_READ_AGAIN);
  w.broker->script("query", Answer::cancelled());
  w.broker->script("query", Answer::filled(96.0));
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended);
  EXPECT_EQ(w.broker->sequence(), "cancel query query query modify query");
  EXPECT_EQ(arg_of(w.broker->calls("modify").at(0), "Quantity"), "50");
  EXPECT_EQ(w.rec(i).status, STATUS_FINISHED);
  EXPECT_EQ(w.rec(i).EXIT, Value::of(96.0));
  EXPECT_EQ(w.banner(), "");
  EXPECT_EQ(standing_alarm(w.s()), "");
}

// A target whose taken cancel still reads working is only read each second; a while later its
// cancel is asked again, and the stop is never changed into an exit meanwhile.
TEST(ExitRoutine, ATakenCancelStillWorkingAWhileLaterIsAskedAgain) {
  EngineWorld w(false);
  w.price("T1", 101.23);
  TradeRecord r = w.option();
  r.sl_order = "S1";
  r.tr_order = "T1";
  r.Target = 105;
  r.sqf = true;
  const std::size_t i = w.add(r);
  auto watch = w.watch(i);  // every read shows both orders working
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
  for (auto waited = TARGET_READ_AGAIN; waited < ENTRY_CANCEL_ASK_AGAIN; waited += TARGET_READ_AGAIN) {
    w.clock->advance(TARGET_READ_AGAIN);
    EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
  }
  EXPECT_EQ(w.broker->calls("cancel").size(), 1u) << w.broker->sequence();
  w.clock->advance(TARGET_READ_AGAIN);
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
  EXPECT_EQ(w.broker->calls("cancel").size(), 2u) << w.broker->sequence();
  EXPECT_TRUE(w.broker->calls("modify").empty());
  EXPECT_EQ(w.rec(i).status, STATUS_CURRENT);
}

}  // namespace
}  // namespace velmora::standalone::test
