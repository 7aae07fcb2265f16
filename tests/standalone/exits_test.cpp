// The Home ticket's exits and global exit settings over the bare ticket form.

#include "standalone/engine/exits.h"
#include "exits_fixture.h"
#include "standalone/ui/exits.h"

#include <QTimer>

#include <functional>

namespace velmora::standalone::test {
namespace {

bool sqf(EngineWorld& w, std::size_t i) { return w.rec(i).sqf; }

TEST(TicketExits, ExitFlagsNewestOpenTradeOneAtATime) {
  ExitsWorld w;
  ui::TicketExits exits(w.form, w.s(), w.flip_fn());
  exits.exited(10);
  EXPECT_EQ(w.form.processLabel->text(), "No Position Exists");

  const auto older = w.open("A");
  const auto newer = w.open("B");
  TradeRecord closed = w.option();
  closed.status = STATUS_FINISHED;
  w.add(closed);
  w.s().g.write([](ProcessData& d) { d.refresh = 5; });

  exits.exited(10);
  EXPECT_TRUE(sqf(w, newer));
  EXPECT_FALSE(sqf(w, older));
  EXPECT_EQ(w.form.processLabel->text(), "Exiting");
  EXPECT_EQ(w.s().g.read([](const ProcessData& d) { return d.refresh; }), 0);
  // A second press while that exit runs (a double click) takes nothing.
  exits.exited(10);
  EXPECT_FALSE(sqf(w, older));
  // The monitor closes it; the next Exit takes the older trade.
  w.s().dff.update(newer, [](TradeRecord& r) { r.status = STATUS_FINISHED; });
  ASSERT_TRUE(w.pump_until([&] { return !exits.exiting(10); }));
  EXPECT_EQ(w.form.processLabel->text(), "Exited");
  exits.exited(10);
  EXPECT_TRUE(sqf(w, older));
  EXPECT_EQ(w.form.processLabel->text(), "Exiting");
  w.s().dff.update(older, [](TradeRecord& r) { r.status = STATUS_FINISHED; });
  ASSERT_TRUE(w.pump_until([&] { return !exits.exiting(10); }));
  exits.exited(10);
  EXPECT_EQ(w.form.processLabel->text(), "All Trades Exited");
  EXPECT_TRUE(w.flips.empty());
  EXPECT_EQ(count_of(w.folder.log("orderlog.log"), "clicked exit"), 4u);
}

// An exit that ended without a fill clears its request and leaves the trade open: Exit takes
// presses again at once.
TEST(TicketExits, ADeadExitFreesTheExitButton) {
  ExitsWorld w;
  ui::TicketExits exits(w.form, w.s(), w.flip_fn());
  const auto i = w.open("A");
  exits.exited(10);
  EXPECT_TRUE(exits.exiting(10));
  w.s().dff.update(i, [](TradeRecord& r) {
    r.sqf = false;
    r.EXIT = Value::of("CAN/REJ");
  });
  ASSERT_TRUE(w.pump_until([&] { return !exits.exiting(10); }));
  exits.exited(10);
  EXPECT_TRUE(sqf(w, i));
}

// "Exited" is said once the trade has closed: not while its exit is still out at the broker (a
// modify held there), nor after an exit that died and left the trade open.
TEST(TicketExits, ExitedIsSaidOnlyOnceTheTradeHasClosed) {
  struct Case {
    const char* name;
    std::function<void(TradeRecord&)> then;  // what the monitor makes of the exit
    const char* line;
  };
  const Case cases[] = {
      {"closed", [](TradeRecord& r) { r.status = STATUS_FINISHED; }, "Exited"},
      {"died",
       [](TradeRecord& r) {
         r.sqf = false;
         r.EXIT = Value::of("CAN/REJ");
       },
       "Exiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExitsWorld w;
    ui::TicketExits exits(w.form, w.s(), w.flip_fn());
    const auto i = w.open("A");
    exits.exited(10);
    // The trade is still open, its exit out at the broker.
    EXPECT_EQ(w.form.processLabel->text(), "Exiting");
    w.s().dff.update(i, c.then);
    ASSERT_TRUE(w.pump_until([&] { return !exits.exiting(10); }));
    EXPECT_EQ(w.form.processLabel->text(), c.line);
  }
}

TEST(TicketExits, ExitOfATradeWithAnExitUnderWayOrAFailedOne) {
  struct Case {
    const char* exit_type;
    const char* exit;
    const char* message;
  };
  for (const Case c : {Case{"", "", "Exiting"}, Case{"SL Hit", "", "No Position Exists"},
                       // A dead exit left the trade open: it is exited afresh.
                       Case{"SL Hit", "CAN/REJ", "Exiting"}}) {
    ExitsWorld w;
    ui::TicketExits exits(w.form, w.s(), w.flip_fn());
    TradeRecord r = w.option();
    r.EXIT_TYPE = c.exit_type;
    r.EXIT = Value::of(c.exit);
    r.checkbox = true;
    const auto i = w.add(r);
    exits.exited(10);
    EXPECT_EQ(w.form.processLabel->text(), c.message) << c.exit;
    EXPECT_TRUE(w.rec(i).sqf);
    EXPECT_FALSE(w.rec(i).checkbox);
  }
}

TEST(TicketExits, FlipsHandTheFlaggedTradeToTheReEntry) {
  ExitsWorld w;
  ui::TicketExits exits(w.form, w.s(), w.flip_fn());
  TradeRecord fut = w.option();
  fut.CE_PE = "";
  fut.STRIKE = Value::of("NIFTY26MARFUT");
  const auto f = w.add(fut);
  exits.exited(2);  // a future has no other option type: exit only
  EXPECT_TRUE(w.rec(f).sqf);
  EXPECT_TRUE(w.flips.empty());
  w.s().dff.update(f, [](TradeRecord& r) { r.status = STATUS_FINISHED; });
  ASSERT_TRUE(w.pump_until([&] { return !exits.exiting(2); }));

  const auto ce = w.open("C");
  exits.exited(2);
  ASSERT_EQ(w.flips.size(), 1u);
  EXPECT_EQ(w.flips[0], std::make_tuple(w.rec(ce).idx, true, false));
  EXPECT_TRUE(w.rec(ce).sqf);
  w.s().dff.update(ce, [](TradeRecord& r) { r.status = STATUS_FINISHED; });
  const auto sell = w.open("D", "SELL");
  exits.exited(1);
  ASSERT_EQ(w.flips.size(), 2u);
  EXPECT_EQ(w.flips[1], std::make_tuple(w.rec(sell).idx, false, false));
}

TEST(TicketExits, TrailNowLooksAtTheNewestOpenTradeOnly) {
  ExitsWorld w;
  ui::TicketExits exits(w.form, w.s(), w.flip_fn());
  w.form.processLabel->setText("before");
  exits.trail_now();  // no open trade: nothing happens
  EXPECT_EQ(w.form.processLabel->text(), "before");
  const auto older = w.open("A", "BUY", 500);
  const auto newer = w.open("B", "BUY", -0.5);
  exits.trail_now();
  EXPECT_EQ(w.form.processLabel->text(), "Position should be in profit to trail SL to cost");
  EXPECT_EQ(w.rec(older).trail_now, Value::of_flag(false));
  EXPECT_EQ(w.rec(newer).trail_now, Value::of_flag(false));
  w.s().dff.update(newer, [](TradeRecord& r) { r.PNL = 0; });
  exits.trail_now();
  EXPECT_EQ(w.form.processLabel->text(), "");
  EXPECT_EQ(w.rec(newer).trail_now, Value::of_flag(true));
}

TEST(TicketExits, UpdateMessagesAndArmedRecords) {
  struct Case {
    const char* name;
    GlobalFields f;
    const char* message;
    std::function<void(const ProcessData&)> check;
  };
  auto glob = [](std::string P, std::string L, std::string X, std::string Y) {
    GlobalFields f;
    f.glob = true;
    f.P = std::move(P);
    f.L = std::move(L);
    f.X = std::move(X);
    f.Y = std::move(Y);
    return f;
  };
  auto under = [](std::string sym, std::string H, std::string L) {
    GlobalFields f;
    f.under = true;
    f.under_symbol = std::move(sym);
    f.H = std::move(H);
    f.UL = std::move(L);
    return f;
  };
  auto trail = [](std::string a, std::string b, std::string c, std::string d) {
    GlobalFields f;
    f.trail = true;
    f.first_lock = std::move(a);
    f.first_profit = std::move(b);
    f.sec_lock = std::move(c);
    f.sec_profit = std::move(d);
    return f;
  };
  GlobalFields both = glob("9000", "", "", "");
  both.under = true;
  both.under_symbol = "NIFTY";
  both.H = "22400";
  const std::vector<Case> cases{
      {"plain loss", glob("", "2000", "1000", ""), "Exit Condition(s) Updated",
       [](const ProcessData& d) {
         ASSERT_TRUE(d.glob_exit);
         EXPECT_TRUE(std::isnan(d.glob_exit->profit));
         EXPECT_EQ(d.glob_exit->loss, -2000);
         EXPECT_TRUE(std::isnan(d.glob_exit->x));
         EXPECT_TRUE(std::isnan(d.glob_exit->tr_trail));
       }},
      {"trailing", glob("9000", "2000", "1000", "500"), "Exit Condition(s) Updated",
       [](const ProcessData& d) {
         ASSERT_TRUE(d.glob_exit);
         EXPECT_EQ(d.glob_exit->profit, 9000);
         EXPECT_EQ(d.glob_exit->x, 1000);
         EXPECT_EQ(d.glob_exit->y, -500);
         EXPECT_EQ(d.glob_exit->tr_trail, 1000);
       }},
      {"P not above", glob("1500", "", "", ""), "Enter Value > 1500.00 in P",
       [](const ProcessData& d) { EXPECT_FALSE(d.glob_exit); }},
      {"trail without L", glob("", "", "100", ""), "For Trail Need L",
       [](const ProcessData& d) { EXPECT_FALSE(d.glob_exit); }},
      {"text in P", glob("abc", "", "", ""), "Enter a number in P", nullptr},
      {"global armed, underlying refused", both, "Entered Value < 22500.0 in H",
       [](const ProcessData& d) {
         EXPECT_TRUE(d.glob_exit);
         EXPECT_FALSE(d.under_exit);
       }},
      {"underlying L above", under("NIFTY", "", "22600"), " Entered Value > 22500.0 in L", nullptr},
      {"underlying unknown", under("XYZ", "23000", ""), "Choose Symbol", nullptr},
      {"underlying armed", under("NIFTY", "23000", "22000"), "Exit Condition(s) Updated",
       [](const ProcessData& d) {
         ASSERT_TRUE(d.under_exit);
         EXPECT_EQ(d.under_exit->symbol, "nf_price");
         EXPECT_EQ(d.under_exit->ROOT, "NIFTY");
         EXPECT_EQ(d.under_exit->profit, 23000);
         EXPECT_EQ(d.under_exit->loss, 22000);
       }},
      {"trail empty", trail("", "", "", ""), "Please Enter Some Values.", nullptr},
      {"reach below lock", trail("100", "200", "", ""), "Profit Reach >= Lock Min Profit.", nullptr},
      {"lock only", trail("", "200", "", ""), "Profit Reach cannot be 0", nullptr},
      {"reach only", trail("300", "", "", ""), "Lock Min cannot be 0.", nullptr},
      {"increase only", trail("", "", "50", ""), "Trail Min cannot 0.", nullptr},
      {"trail by only", trail("", "", "", "20"), "Inc. Profit cannot be 0.", nullptr},
      {"increase below trail", trail("", "", "10", "20"), "Inc. Profit >= Trail Min Profit.", nullptr},
      {"both stages", trail("3000", "1000", "500", "200"), "Exit Condition(s) Updated",
       [](const ProcessData& d) {
         ASSERT_TRUE(d.trail_exit);
         EXPECT_EQ(d.trail_exit->first_lock, 3000);
         EXPECT_EQ(d.trail_exit->first_profit, 1000);
         EXPECT_TRUE(d.trail_exit->first_done);
         EXPECT_EQ(d.trail_exit->sec_lock, 500);
         EXPECT_EQ(d.trail_exit->sec_profit, 200);
         EXPECT_EQ(d.trail_exit->curr_pnl, 3000);
       }},
  };
  for (const Case& c : cases) {
    ExitsWorld w;
    w.s().g.write([](ProcessData& d) {
      d.currentSum = 1000;
      d.finSum = 500;
      d.nf_price = Spot{true, 22500, false};
      // A refused section is emptied, whatever an earlier Update armed.
      d.under_exit = UnderExit{1, 2, "nf_price", "NIFTY"};
    });
    EXPECT_EQ(update_exit(w.s(), c.f), c.message) << c.name;
    if (c.check) w.s().g.read([&](const ProcessData& d) { c.check(d); });
  }
}

TEST(TicketExits, LossMustLieBelowTheDayPnl) {
  ExitsWorld w;
  w.s().g.write([](ProcessData& d) {
    d.currentSum = -2500;
    d.finSum.reset();
  });
  GlobalFields f;
  f.glob = true;
  f.L = "2000";
  EXPECT_EQ(update_exit(w.s(), f), "Enter Value > 2500.00 in L");
  f.L = "3000";
  EXPECT_EQ(update_exit(w.s(), f), "Exit Condition(s) Updated");
}

// A refusal names the day's P&L to the paisa, whatever sum of floating figures made it.
TEST(TicketExits, ARefusalNamesTheDaysPnlToThePaisa) {
  struct Case {
    double day;
    const char *P, *L, *message;
  };
  const Case cases[] = {
      {86.30000000000001, "50", "", "Enter Value > 86.30 in P"},
      {0.1 + 0.2, "0.3", "", "Enter Value > 0.30 in P"},
      {-1234.5, "", "1000", "Enter Value > 1234.50 in L"},
      {-0.004, "", "0", "Enter Value > 0.00 in L"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ExitsWorld w;
    w.s().g.write([&](ProcessData& d) {
      d.currentSum = c.day;
      d.finSum.reset();
    });
    GlobalFields f;
    f.glob = true;
    f.P = c.P;
    f.L = c.L;
    EXPECT_EQ(update_exit(w.s(), f), c.message);
  }
}

TEST(TicketExits, SectionTogglesAndUpdateThroughTheForm) {
  ExitsWorld w;
  ui::TicketExits exits(w.form, w.s(), w.flip_fn());
  w.form.glob->setChecked(true);
  exits.glob_en_dis();
  EXPECT_TRUE(w.form.updateButton->isEnabled());
  EXPECT_TRUE(w.form.loss->isEnabled());
  w.form.loss->setText("2000");
  exits.update_exit();
  EXPECT_EQ(w.form.processLabel->text(), "Exit Condition(s) Updated");
  // Unticking empties and disables the fields but leaves the armed exit in place.
  w.form.glob->setChecked(false);
  exits.glob_en_dis();
  EXPECT_FALSE(w.form.loss->isEnabled());
  EXPECT_EQ(w.form.loss->text(), "");
  EXPECT_FALSE(w.form.updateButton->isEnabled());
  EXPECT_TRUE(w.s().g.read([](const ProcessData& d) { return d.glob_exit && d.glob_exit->loss == -2000; }));
  w.form.under_exit->setChecked(true);
  exits.under_en_dis();
  EXPECT_TRUE(w.form.under_symbol->isEnabled());
  EXPECT_TRUE(w.form.updateButton->isEnabled());
}

TEST(TicketExits, ExitAllWithAngelOneRunsOnAWorkerASecondApart) {
  ExitsWorld w(false, "SL", "AngelOne");
  // Each virtual second also takes 250 ms of real time, so the GUI thread can be watched meanwhile:
  // the two paced seconds leave room for about ten ticks, so four still come on a slow, loaded run.
  w.sleeper->real_pause = std::chrono::milliseconds(250);
  ui::TicketExits exits(w.form, w.s(), w.flip_fn());
  const auto a = w.open("A");
  TradeRecord done = w.option();
  done.status = STATUS_FINISHED;
  const auto c = w.add(done);
  const auto b = w.open("B");
  const auto d = w.open("D");
  w.s().g.write([](ProcessData& p) { p.trail_exit = LockTrail{}; });

  int ticks = 0;
  QTimer timer;
  timer.setInterval(50);
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start();
  exits.stopped();
  // A second Exit All while the first runs does nothing.
  EXPECT_FALSE(ui::start_exit_all(w.s(), &exits, [](const QString&) { ADD_FAILURE() << "second exit all ran"; }));
  ASSERT_TRUE(w.pump_until([&] { return w.form.processLabel->text() == "Exited All"; }));
  EXPECT_GE(ticks, 4);  // the GUI thread kept running while the flags went out
  for (auto i : {a, b, d}) EXPECT_TRUE(sqf(w, i));
  EXPECT_FALSE(sqf(w, c));
  std::size_t seconds = 0;
  for (auto s : w.sleeper->sleeps())
    if (s == std::chrono::seconds(1)) ++seconds;
  EXPECT_EQ(seconds, 2u);
  EXPECT_FALSE(w.s().g.read([](const ProcessData& p) { return p.trail_exit.has_value(); }));
  w.form.processLabel->clear();
  exits.stopped();
  ASSERT_TRUE(w.pump_until([&] { return !w.form.processLabel->text().isEmpty(); }));
  EXPECT_EQ(w.form.processLabel->text(), "Exited All");  // the same trades, flagged again
}

TEST(TicketExits, ExitAllWithoutOpenTradesAndWithoutPacing) {
  ExitsWorld w;
  ui::TicketExits exits(w.form, w.s(), w.flip_fn());
  exits.stopped();
  ASSERT_TRUE(w.pump_until([&] { return !w.form.processLabel->text().startsWith("Order"); }));
  EXPECT_EQ(w.form.processLabel->text(), "No Position Exists");
  w.open("A");
  w.open("B");
  EXPECT_EQ(exit_all(w.s(), false), "Exited All");
  EXPECT_TRUE(w.sleeper->sleeps().empty());
}

TEST(TicketExits, QuickExitTakesTheNewestIdOfItsBucket) {
  ExitsWorld w;
  ui::TicketExits exits(w.form, w.s(), w.flip_fn());
  const auto a = w.open("A");
  const auto b = w.open("B");
  w.s().g.write([&](ProcessData& d) { d.quick_en["ce_buy"] = {w.rec(a).idx, w.rec(b).idx}; });
  QObject button;
  button.setProperty("ID", "ce_buy");
  exits.opt_quick_exit(&button);  // the exiter flags the trade on its thread, as the ticket's E
  ASSERT_TRUE(w.eventually([&] { return sqf(w, b); }));
  EXPECT_FALSE(sqf(w, a));
  EXPECT_TRUE(w.eventually(
      [&] { return w.s().g.read([](const ProcessData& d) { return d.quick_en.at("ce_buy").size(); }) == 1u; }));
  button.setProperty("ID", "pe_sell");
  exits.opt_quick_exit(&button);
  button.setProperty("ID", "nothing");
  exits.opt_quick_exit(&button);
  EXPECT_FALSE(sqf(w, a));
  EXPECT_EQ(count_of(w.folder.log("scalper_error.log"), "quick exit: no entry in bucket"), 2u);
  // A second press of the same E while its exit runs leaves the older entry alone; once the
  // trade has closed, the next press takes it.
  button.setProperty("ID", "ce_buy");
  exits.opt_quick_exit(&button);
  EXPECT_FALSE(sqf(w, a));
  w.s().dff.update(b, [](TradeRecord& r) { r.status = STATUS_FINISHED; });
  ASSERT_TRUE(w.pump_until([&] {
    exits.opt_quick_exit(&button);
    return sqf(w, a);
  }));
}

// An entry whose look-up in the broker's book failed for now may still have filled: its E is taken
// (marked for its cancel once a read finds it), never refused as of unknown outcome. One that no
// read can learn is refused with its reason.
TEST(TicketExits, AQuickExitOfAnEntryWhoseBookIsUnreadIsTaken) {
  for (const bool unread : {true, false}) {
    SCOPED_TRACE(unread ? "book unread" : "outcome unknown");
    ExitsWorld w;
    ui::TicketExits exits(w.form, w.s(), w.flip_fn());
    const auto a = w.open("A");
    w.s().dff.update(a, [&](TradeRecord& r) {
      r.status = STATUS_PENDING;
      r.entry_state = unread ? ENTRY_SENDING : ENTRY_UNKNOWN;
      r.book_unread = unread;
    });
    w.s().g.write([&](ProcessData& d) { d.quick_en["ce_buy"] = {w.rec(a).idx}; });
    exits.quick_exit("ce_buy");
    if (unread) {
      EXPECT_TRUE(w.eventually([&] { return w.rec(a).cancel_pending; }));
    } else {
      EXPECT_TRUE(w.form.processLabel->text().contains("unknown")) << w.form.processLabel->text().toStdString();
      w.s().stop();
      EXPECT_FALSE(w.rec(a).cancel_pending);
      EXPECT_FALSE(w.rec(a).sqf);
    }
  }
}

// The scalping X buttons: one press exits the newest entry of its bucket, a second press while that
// exit runs does nothing.
TEST(TicketExits, AScalpingXTakesNoSecondPressWhileItsExitRuns) {
  ExitsWorld w(true);
  ui::TicketExits exits(w.form, w.s(), w.flip_fn());
  const auto a = w.open("A");
  const auto b = w.open("B");
  w.s().g.write([&](ProcessData& d) { d.quick_en["pe_sell"] = {w.rec(a).idx, w.rec(b).idx}; });
  exits.quick_exit("pe_sell");
  ASSERT_TRUE(w.eventually([&] { return sqf(w, b); }));
  exits.quick_exit("pe_sell");
  w.s().stop();  // every exiter started has ended
  EXPECT_FALSE(sqf(w, a));
}

}  // namespace
}  // namespace velmora::standalone::test
