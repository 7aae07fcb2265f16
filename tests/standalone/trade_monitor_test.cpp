/*
 * Drives the engine's trade monitor one pass at a time and checks the trade record, the broker
 * calls and the logs it leaves. A test builds an EngineWorld, live or paper by its first argument,
 * adds a record, takes a watch on its index and hands that watch to monitor_pass. The pass answers
 * go_on while the trade stays open, ended once the watched record is closed, and failed when it
 * could not do its work. Prices, clock and broker answers come from the world, so a test must set
 * the price before a pass that is meant to succeed. Where the engine runs a monitor of its own,
 * the test waits with eventually instead.
 */
#include "engine_fixture.h"

namespace velmora::standalone::test {
namespace {
using namespace std::chrono_literals;
using Pass = TradeEngine::Pass;

TEST(TradeMonitor, ArmingPerTerminalSetting) {
  struct Case {
    const char* terminal;
    double stop, limit, target;
    std::vector<std::string> orders;  // "type side price trigger advance tag"
    // NaN means the level must still be unset after arming.
    double stop_after, target_after;
  };
  // Levels go out on a tenth and not below 0.1: a target of 101.26 becomes 101.3 and 0.02 becomes
  // 0.1. A stop of -2 or 0 becomes a trigger of 0.1 with its limit at 0.05, still under the
  // trigger. The rounded level is also written back to the record. With "None" nothing is placed
  // and the levels stay as they were.
  const Case cases[] = {
      {"SL", 90, 89, NaN, {"STOPLIMIT S 89.0 90.0 STOPLOSS avw"}, 90, NaN},
      {"SL", -2, -3, NaN, {"STOPLIMIT S 0.05 0.1 STOPLOSS avw"}, 0.1, NaN},
      {"SL", 0, 0, NaN, {"STOPLIMIT S 0.05 0.1 STOPLOSS avw"}, 0.1, NaN},
      {"Target", 90, 89, 101.26, {"LIMIT S 101.3 0 REGULAR avw"}, 90, 101.3},
      {"Target", 90, 89, 0.02, {"LIMIT S 0.1 0 REGULAR avw"}, 90, 0.1},
      {"Both", 90, 89, 120, {"STOPLIMIT S 89.0 90.0 STOPLOSS avw", "LIMIT S 120.0 0 REGULAR avw"}, 90, 120},
      {"None", 90, 89, 120, {}, 90, 120},
      {"SL", NaN, NaN, NaN, {}, NaN, NaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.terminal) + " stop " + std::to_string(c.stop));
    EngineWorld w(false, c.terminal);
    w.price("T1", 100);
    TradeRecord r = w.option("BUY", false);
    r.Stop_Loss = c.stop;
    r.StopLossPrice = c.limit;
    r.Target = c.target;
    const std::size_t i = w.add(r);
    auto watch = w.watch(i);
    EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
    std::vector<std::string> orders;
    // Each placement is flattened into one string in the field order of the cases, so the single
    // comparison below checks content, count and sequence, the stop before the target under
    // "Both".
    for (const Call& call : w.broker->calls("place")) {
      orders.push_back(arg_of(call, "OrderType") + " " + arg_of(call, "OrderSide") + " " + arg_of(call, "Price") + " " +
                       arg_of(call, "Trigger") + " " + arg_of(call, "Advance") + " " + arg_of(call, "Tag"));
      EXPECT_EQ(arg_of(call, "Quantity"), "50");
      EXPECT_EQ(arg_of(call, "ProductType"), "I");
      EXPECT_EQ(arg_of(call, "Symbol"), "NIFTY26MAR22500CE");
    }
    EXPECT_EQ(orders, c.orders);
    const TradeRecord after = w.rec(i);
    // Holds for the rows that place nothing too: arming counts as done even when there was nothing
    // to send.
    EXPECT_TRUE(after.sl_check);
    EXPECT_EQ(after.ExitSide, "S");
    // NaN compares unequal to itself, so whether the level is set is checked first and its value
    // only when it is.
    EXPECT_EQ(std::isnan(after.Stop_Loss), std::isnan(c.stop_after));
    if (!std::isnan(c.stop_after)) {
      EXPECT_DOUBLE_EQ(after.Stop_Loss, c.stop_after);
    }
    if (!std::isnan(c.target_after)) {
      EXPECT_DOUBLE_EQ(after.Target, c.target_after);
    }
    // rfind with position 0 is a starts-with test. Under "Target" the only order is a LIMIT, and
    // its number must not land in sl_order, where later steps would take it for the stop.
    EXPECT_EQ(after.sl_order.empty(), c.orders.empty() || c.orders[0].rfind("STOPLIMIT", 0) != 0);
    // A second pass places nothing more.
    const auto placed = w.broker->calls("place").size();
    w.engine->monitor_pass(watch);
    EXPECT_EQ(w.broker->calls("place").size(), placed);
  }
}

TEST(TradeMonitor, ArmingRetriesOnlyWhatSurelyWasNotSent) {
  {
    EngineWorld w(false, "Both");
    w.price("T1", 100);
    TradeRecord r = w.option("BUY", false);
    r.Target = 120;
    const std::size_t i = w.add(r);
    auto watch = w.watch(i);
    // Scripted answers are used up in order: the stop gets S1, the target is reported unsent, and
    // the retry falls through to the fixture's own numbering, N1.
    w.broker->script("place", Answer::placed("S1"));
    w.broker->script("place", Answer::unsent());
    EXPECT_EQ(w.engine->monitor_pass(watch), Pass::failed);
    // Arming stays open after the failure while S1 is kept, so the next pass sends just the
    // missing target.
    EXPECT_FALSE(w.rec(i).sl_check);
    EXPECT_NE(w.folder.log("scalper_error.log").find("Exception occurred Target Error"), std::string::npos);
    EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
    const auto places = w.broker->calls("place");
    ASSERT_EQ(places.size(), 3u);  // the stop once, the target twice
    EXPECT_EQ(arg_of(places[2], "OrderType"), "LIMIT");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::pair{w.rec(i).sl_order, w.rec(i).tr_order}), (std::pair<std::string, std::string>{"S1", "N1"}));
  }

  // A stop whose placement may have arrived is never placed again; the user is told.
  for (Answer lost : {Answer::sent(), Answer::no_number()}) {
    EngineWorld u(false, "SL");
    u.price("T1", 100);
    const std::size_t j = u.add(u.option("BUY", false));
    auto uw = u.watch(j);
    u.broker->script("place", lost);
    // The lost answer gives go_on, not failed: a failed pass would be an invitation to arm again
    // and could leave two stops at the broker.
    EXPECT_EQ(u.engine->monitor_pass(uw), Pass::go_on);
    EXPECT_EQ(u.engine->monitor_pass(uw), Pass::go_on);
    EXPECT_EQ(u.broker->calls("place").size(), 1u);
    // Without an order number there is nothing to store, so an empty sl_order here does not mean
    // that no stop exists.
    EXPECT_TRUE(u.rec(j).sl_order.empty());
    EXPECT_EQ(u.banner(), "!! ORDER STATUS UNKNOWN - NIFTY 22500 CE check the broker's order book !!");
    EXPECT_NE(u.folder.log("scalper_error.log").find("may exist at the broker"), std::string::npos);
    EXPECT_EQ(u.folder.log("orderlog.log").find("sl order placed"), std::string::npos);
  }

  // A refused stop or target leaves no "placed" line in the order log; an accepted one does.
  {
    EngineWorld v(false, "Both");
    v.price("T1", 100);
    TradeRecord r = v.option("BUY", false);
    r.Target = 120;
    const std::size_t k = v.add(r);
    auto vw = v.watch(k);
    v.broker->script("place", Answer::refused());
    v.broker->script("place", Answer::placed("T7"));
    // A refusal is a definite answer, unlike an unsent order: the pass does not fail, and the
    // target still goes out after the refused stop.
    EXPECT_EQ(v.engine->monitor_pass(vw), Pass::go_on);
    const std::string log = v.folder.log("orderlog.log");
    EXPECT_EQ(log.find("sl order placed"), std::string::npos) << log;
    EXPECT_NE(log.find("target order placed T7"), std::string::npos) << log;
  }
}

TEST(TradeMonitor, PaperExitsFillAtTheLastPrice) {
  struct Case {
    const char* name;
    void (*set)(TradeRecord&);
    double p;
    // Empty marks the lock row, which needs two prices and takes its own branch below.
    const char* reason;
  };
  // The default record enters at 100 with its stop at 90, so 89.96 fires the stop. At 100.04 no
  // level is hit and only the request closes the trade: sqf keeps an EXIT_TYPE already set, while
  // update_clicked replaces it with update_msg.
  const Case cases[] = {
      {"stop", [](TradeRecord&) {}, 89.96, "STOPLOSS"},
      {"request keeps the reason", [](TradeRecord& r) { r.sqf = true, r.EXIT_TYPE = "TARGET"; }, 100.04, "TARGET"},
      {"global exit writes its own",
       [](TradeRecord& r) { r.update_clicked = true, r.update_msg = "Global SL Hit", r.EXIT_TYPE = "TARGET"; }, 100.04,
       "Global SL Hit"},
      {"lock", [](TradeRecord& r) { r.trail_exit = LockTrail{NaN, NaN, 100, 50, 0, false, 0}; }, 103, ""},
  };
  for (const Case& c : cases) {
    EngineWorld w(true);
    // The lambda runs at once, so the record is complete before it enters the book.
    const std::size_t i = w.add([&] {
      TradeRecord r = w.option();
      c.set(r);
      return r;
    }());
    auto watch = w.watch(i);
    w.price("T1", c.p);
    if (std::string(c.reason).empty()) {
      // P&L 150 locks 50; back to 50 closes.
      EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on) << c.name;
      // The first lock pair is NaN, so only the step of 100 locking 50 counts. At 103 the 50 units
      // make 150, one full step; at 101 they make 50, which equals the locked amount and is enough
      // to close.
      w.price("T1", 101);
      EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended) << c.name;
      EXPECT_EQ(w.rec(i).EXIT_TYPE, "LOCK & TRAIL HIT");
      continue;
    }
    EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended) << c.name;
    const TradeRecord r = w.rec(i);
    EXPECT_EQ(r.status, STATUS_FINISHED) << c.name;
    EXPECT_EQ(r.EXIT_TYPE, c.reason) << c.name;
    EXPECT_EQ(r.EXIT, Value::of(hd_round(c.p))) << c.name;
    // The P&L is taken from the rounded exit price, the same one the record shows, not from the
    // raw last price.
    EXPECT_DOUBLE_EQ(r.PNL, trade_pnl(r, hd_round(c.p), 1)) << c.name;
    // Set on the stop and global exits as well, though their cases never asked for it.
    EXPECT_TRUE(r.sqf);
    EXPECT_TRUE(w.broker->calls().empty()) << c.name;
  }
}

TEST(TradeMonitor, StalePricesFireNoLevelButServeRequests) {
  EngineWorld w(true);
  const std::size_t i = w.add(w.option());
  auto watch = w.watch(i);
  // Under the stop of 90, so only the stale mark set next keeps the trade open.
  w.price("T1", 85);
  w.s().last_ltp.mark_all_stale();
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
  EXPECT_EQ(w.rec(i).status, STATUS_CURRENT);
  // A requested exit does not wait for a fresh price: it fills at the stale 85 and leaves a line
  // in the error log.
  w.s().dff.update(i, [](TradeRecord& r) { r.sqf = true; });
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended);
  EXPECT_EQ(w.rec(i).EXIT, Value::of(85.0));
  EXPECT_NE(w.folder.log("scalper_error.log").find("stale price"), std::string::npos);
}

// The monitor reads the underlying's spot without g's mutex: each write of g must reach it, an
// MCX price the main loop adds later included.
TEST(TradeMonitor, UnderlyingExitsFollowEveryWriteOfTheSpot) {
  struct Case {
    const char* key;
    void (*set)(ProcessData&, Spot);
  };
  // nf_price is a plain member, while GOLD has no entry in the map until the first write creates
  // it, after the watch was taken.
  const Case cases[] = {
      {"nf_price", [](ProcessData& d, Spot s) { d.nf_price = s; }},
      {"GOLD_price", [](ProcessData& d, Spot s) { d.mcx_price["GOLD"] = s; }},
  };
  for (const Case& c : cases) {
    EngineWorld w(true);
    const std::size_t i = w.add([&] {
      TradeRecord r = w.option();
      r.under_sym = c.key;
      r.UN_SL = 22400;
      return r;
    }());
    auto watch = w.watch(i);
    w.price("T1", 100);
    // An MCX spot the main loop has not priced yet only holds back the underlying's rows.
    EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on) << c.key;
    w.s().g.write([&](ProcessData& d) { c.set(d, Spot{true, 22450, false}); });
    EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on) << c.key;
    // 22390 is already through the underlying stop of 22400; the next write differs only in the
    // stale flag, so that flag alone decides.
    w.s().g.write([&](ProcessData& d) { c.set(d, Spot{true, 22390, true}); });
    EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on) << c.key << ": a stale spot fires nothing";
    w.s().g.write([&](ProcessData& d) { c.set(d, Spot{true, 22390, false}); });
    EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended) << c.key;
    EXPECT_EQ(w.rec(i).EXIT_TYPE, "UNDERLYING EXIT") << c.key;
  }
}

TEST(TradeMonitor, HalfExitsSplitTheTrade) {
  struct Case {
    std::int64_t lots, closed, left;
  };
  // Half is counted in whole lots of 25, rounded down but at least one: 5 lots close 2 and leave
  // 3, and a single lot closes entirely.
  for (const Case c : {Case{5, 2, 3}, Case{3, 1, 2}, Case{2, 1, 1}, Case{1, 1, 0}}) {
    EngineWorld w(true);
    w.price("T1", 104);
    TradeRecord r = w.option();
    r.QTY = c.lots * 25;
    r.half_exit = true;
    r.trail_exit = LockTrail{2000, 1000, 500, 400, 0, true, 2000};
    const std::size_t i = w.add(r);
    auto watch = w.watch(i);
    // The watched record becomes the closed part, so its monitor ends; what is left is added to
    // the book as a new record.
    EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended) << c.lots;
    const TradeRecord part = w.rec(i);
    EXPECT_EQ(part.QTY, c.closed * 25) << c.lots;
    EXPECT_EQ(part.status, STATUS_FINISHED);
    EXPECT_EQ(part.EXIT_TYPE, "Half Exit Clicked");
    // Entry 100 and price 104 give 4 points on the closed units only: 2 lots make 4 x 50 = 200.
    EXPECT_DOUBLE_EQ(part.PNL, 4.0 * c.closed * 25);
    ASSERT_EQ(w.s().dff.size(), c.left ? 2u : 1u) << c.lots;
    if (!c.left) continue;
    const TradeRecord rest = w.rec(1);
    EXPECT_EQ(rest.QTY, c.left * 25);
    EXPECT_EQ(rest.status, STATUS_CURRENT);
    // A flag carried over would make the remainder split again on its own first pass.
    EXPECT_FALSE(rest.half_exit);
    EXPECT_NE(rest.idx, part.idx);
    EXPECT_EQ(rest.trail_exit->first_lock, 2000);                  // the levels carry over
    EXPECT_TRUE(w.eventually([&] { return w.rec(1).sl_check; }));  // its own monitor arms it
  }
}

TEST(TradeMonitor, AnUnpricedUnderlyingStopsNoExitOrSplit) {
  struct Case {
    const char* name;
    void (*ask)(TradeRecord&);
    std::int64_t exited;
  };
  const Case cases[] = {
      {"stop hit", [](TradeRecord&) {}, 100},
      {"exit clicked", [](TradeRecord& r) { r.sqf = true; }, 100},
      {"half exit", [](TradeRecord& r) { r.half_exit = true; }, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w(true);
    TradeRecord r = w.option();
    r.QTY = 100;
    r.under_sym = "SILVER_price";  // no MCX spot was ever priced
    // With this level set the pass has an underlying rule to weigh but no spot to weigh it
    // against; that must not hold back the trade's own stop or a request.
    r.UN_SL = 70000;
    c.ask(r);
    const std::size_t i = w.add(r);
    // 89 is under the stop of 90; at 100 no level is hit, so the other two rows close by their
    // request alone.
    w.price("T1", std::string(c.name) == "stop hit" ? 89 : 100);
    auto watch = w.watch(i);
    EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended);
    EXPECT_EQ(w.rec(i).status, STATUS_FINISHED);
    EXPECT_EQ(w.rec(i).QTY, c.exited);
    EXPECT_EQ(w.s().dff.size(), c.exited == 100 ? 1u : 2u);
  }
}

TEST(TradeMonitor, APartialExitBelowOneUnitExitsNothing) {
  // Subtracting -25 from 125 would leave 150 units, more than the trade ever held.
  for (const std::int64_t part : {std::int64_t{0}, std::int64_t{-25}}) {
    SCOPED_TRACE(part);
    EngineWorld w(false);
    w.price("T1", 100);
    TradeRecord r = w.option();
    r.QTY = 125;
    r.partial_exit = true;
    r.partial_qty = part;
    const std::size_t i = w.add(r);
    auto watch = w.watch(i);
    EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
    EXPECT_EQ(w.broker->sequence(), "");
    const TradeRecord after = w.rec(i);
    EXPECT_EQ(after.status, STATUS_CURRENT);
    EXPECT_EQ(after.QTY, 125);
    EXPECT_FALSE(after.sqf);
    // The request is dropped rather than kept, so it is not taken up again on later passes.
    EXPECT_FALSE(after.partial_exit);
    EXPECT_EQ(w.s().dff.size(), 1u);
  }
}

TEST(TradeMonitor, FailingPassesAreLoggedOnceAMinute) {
  EngineWorld w(true);
  const std::size_t i = w.add(w.option());
  auto watch = w.watch(i);
  // Fifty passes 400 ms apart span 20 seconds, inside one minute: the first is logged and the
  // other 49 are only counted. The 60 seconds added below let the next failure through, carrying
  // that count.
  for (int n = 0; n < 50; ++n) {
    EXPECT_EQ(w.engine->monitor_pass(watch), Pass::failed);
    w.clock->advance(400ms);
  }
  EXPECT_EQ(count_of(w.folder.log("scalper_error.log"), "no price for token T1"), 1u);
  w.clock->advance(60s);
  w.engine->monitor_pass(watch);
  const std::string log = w.folder.log("scalper_error.log");
  EXPECT_EQ(count_of(log, "no price for token T1"), 2u);
  EXPECT_NE(log.find("and 49 more time(s)"), std::string::npos);

  // A record with text where a number belongs: its levels stay unset and its passes fail.
  EngineWorld k(true);
  k.price("T1", 50);
  TradeRecord bad = k.option();
  bad.Stop_Loss = NaN;
  bad.wrong_kind = {"Stop Loss"};
  const std::size_t b = k.add(bad);
  auto bw = k.watch(b);
  // Failing is deliberate: going on would treat the unreadable stop as a trade without one, and
  // nobody would be told.
  EXPECT_EQ(k.engine->monitor_pass(bw), Pass::failed);
  EXPECT_EQ(k.rec(b).status, STATUS_CURRENT);
  EXPECT_NE(k.folder.log("scalper_error.log").find("wrong kind: Stop Loss"), std::string::npos);
}

TEST(TradeMonitor, OneMonitorPerRecordAndFlagsFromOtherThreads) {
  EngineWorld w(true);
  w.price("T1", 100);
  const std::size_t i = w.add(w.option());
  ASSERT_TRUE(w.engine->start_monitor(i));
  EXPECT_FALSE(w.engine->start_monitor(i));
  EXPECT_TRUE(w.engine->watched(i));
  std::thread window([&] { w.s().dff.update(i, [](TradeRecord& r) { r.sqf = true; }); });
  window.join();
  // The monitor runs on a thread of its own, so join only proves that the flag was written, not
  // that it was acted on.
  ASSERT_TRUE(w.eventually([&] { return w.rec(i).status == STATUS_FINISHED; }));
  EXPECT_EQ(w.rec(i).EXIT_TYPE, "Exit Clicked");
  // The watch's release and the sound may come after the status changes, so they get a wait of
  // their own.
  EXPECT_TRUE(w.eventually([&] { return !w.engine->watched(i) && w.player->plays == 1; }));
}

TEST(TradeMonitor, TrailAndMoveToCostCarryTheStopToTheBroker) {
  EngineWorld w(false);
  TradeRecord r = w.option();
  // A stop already resting at the broker, so the trail has to modify S1 and not place another
  // order.
  r.sl_order = "S1";
  r.x = 10;
  r.y = 5;
  r.tslType = "PTS";
  r.TargetTrail = 110;
  const std::size_t i = w.add(r);
  auto watch = w.watch(i);
  // Reaches TargetTrail, 10 points over the entry: the stop rises by y, from 90 to 95.
  w.price("T1", 110);
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
  auto mods = w.broker->calls("modify");
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(arg_of(mods[0], "OrderNO"), "S1");
  EXPECT_EQ(arg_of(mods[0], "OrderType"), "STOPLIMIT");
  EXPECT_EQ(arg_of(mods[0], "Trigger"), "95.0");
  EXPECT_EQ(arg_of(mods[0], "Price"), "94.0");
  EXPECT_EQ(arg_of(mods[0], "Tag"), "avw");

  // Trail Now on a trade without a stop places one resting stop at cost, whatever the setting.
  EngineWorld n(false, "None");
  TradeRecord t = n.option();
  t.Stop_Loss = NaN;
  t.StopLossPrice = NaN;
  t.trail_now = Value::of_flag(true);
  const std::size_t j = n.add(t);
  auto nw = n.watch(j);
  // Above the entry of 100, so a stop at cost lies under the market and does not trigger at once.
  n.price("T1", 104);
  EXPECT_EQ(n.engine->monitor_pass(nw), Pass::go_on);
  n.s().dff.update(j, [](TradeRecord& rec) { rec.trail_now = Value::of_flag(true); });
  EXPECT_EQ(n.engine->monitor_pass(nw), Pass::go_on);
  auto places = n.broker->calls("place");
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(arg_of(places[0], "Trigger"), "100.0");
  EXPECT_EQ(arg_of(places[0], "Price"), "90.0");
  EXPECT_EQ(n.rec(j).sl_order, "N1");
  EXPECT_EQ(n.broker->calls("modify").size(), 1u);  // the second press moves that order
}

// An exit order held in the stop's place takes no trigger, and while an exit's answer is lost no
// stop at cost is placed: either would sell a second time.
TEST(TradeMonitor, NoStopGoesOutOverAnExitOrderOrAnExitInDoubt) {
  struct Case {
    const char* name;
    void (*setup)(TradeRecord&);
  };
  const Case cases[] = {
      {"trail over an exit order",
       [](TradeRecord& r) {
         r.sl_order = "E1";
         // Marks E1 as an exit order; sl_order alone would read as an ordinary stop.
         r.sl_exit = true;
         r.x = 10;
         r.y = 5;
         r.tslType = "PTS";
         r.TargetTrail = 110;
       }},
      {"move to cost with an exit in doubt",
       [](TradeRecord& r) {
         r.Stop_Loss = NaN;
         r.StopLossPrice = NaN;
         r.trail_now = Value::of_flag(true);
         r.exit_unknown = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w(false);
    TradeRecord r = w.option();
    c.setup(r);
    const std::size_t i = w.add(r);
    auto watch = w.watch(i);
    // At 110 both moves would otherwise be due: the trail has reached its trigger, and the stop at
    // cost has room under the price.
    w.price("T1", 110);
    EXPECT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
    EXPECT_TRUE(w.broker->calls().empty()) << w.broker->sequence();
    // r is the copy made before the pass: E1 must still be held in the first case, and no number
    // may have appeared in the second.
    EXPECT_EQ(w.rec(i).sl_order, r.sl_order);
  }
}

}  // namespace
}  // namespace velmora::standalone::test
