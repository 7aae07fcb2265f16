#include "standalone_fixture.h"

#include <set>
#include <thread>

namespace velmora::standalone::test {
namespace {
using namespace std::chrono_literals;

// Index spot tokens as a broker login sets them.
void set_index_tokens(Scalper& s) {
  s.g.write([](ProcessData& d) {
    d.nft = "26000";
    d.bnft = "26009";
    d.fnft = "26037";
    d.mdcpnft = "26074";
    d.sensex = "1";
    d.bankex = "12";
  });
}

void price_all_indices(ScalperWorld& w) {
  w.price("26000", 22437.2);
  w.price("26009", 48210.0);
  w.price("26037", 21010.0);
  w.price("26074", 12012.5);
  w.price("1", 73020.0);
  w.price("12", 51049.0);
}

TEST(MainLoop, SpotsAndAtmsRoundHalvesToEven) {
  struct Case {
    double nifty;
    const char* atm;
  };
  for (const Case c : {Case{22525, "22500"}, Case{22526, "22550"}, Case{22575, "22600"}, Case{22437.2, "22450"}}) {
    ScalperWorld w;
    set_index_tokens(w.s());
    price_all_indices(w);
    w.price("26000", c.nifty);
    w.s().main_pass();
    w.s().g.read([&](const ProcessData& d) {
      EXPECT_EQ(d.atmN, c.atm) << c.nifty;
      EXPECT_DOUBLE_EQ(d.nf_price.price, c.nifty);
      EXPECT_EQ(d.atmMN, "12000");  // 480.5 steps go to 480
    });
  }
}

TEST(MainLoop, ASpotWithoutAUsablePriceHoldsBackOnlyItsOwnAtm) {
  for (double bad : {NaN, 0.0, -5.0}) {
    ScalperWorld w;
    set_index_tokens(w.s());
    w.s().g.write([](ProcessData& d) {
      d.MCXIndices = {{"GOLD", "900"}, {"ZINC", "901"}};
      d.MCX_Range = {{"GOLD", 100}, {"ZINC", 2.5}};
    });
    price_all_indices(w);
    w.price("900", 72040);
    w.price("901", 245.9);
    w.s().main_pass();
    w.s().g.read([](const ProcessData& d) {
      EXPECT_EQ(d.atmBE, "51000");
      EXPECT_EQ(d.mcx_atm.at("GOLD"), "72000");
      EXPECT_EQ(d.mcx_atm.at("ZINC"), "245.0");
    });
    // FINNIFTY loses its price: only its ATM stays; the later indices and MCX move on.
    w.price("26037", bad);
    w.price("26000", 22526);
    w.price("26009", 48290);
    w.price("12", 52049.0);
    w.price("900", 73040);
    w.s().main_pass();
    w.s().g.read([](const ProcessData& d) {
      EXPECT_EQ(d.atmN, "22550");
      EXPECT_EQ(d.atmBN, "48300");
      EXPECT_FALSE(d.fnnf_price.has);
      EXPECT_EQ(d.atmFN, "21000");
      EXPECT_EQ(d.atmBE, "52000");
      EXPECT_EQ(d.mcx_atm.at("GOLD"), "73000");
      EXPECT_DOUBLE_EQ(d.mcx_price.at("GOLD").price, 73040);
    });
    // A commodity without a strike step still gets its price: its trades' underlying rows work.
    w.s().g.write([](ProcessData& d) {
      d.MCXIndices.emplace_back("SILVER", "902");
      d.MCX_Range.erase("SILVER");
    });
    w.price("902", 91000);
    w.s().main_pass();
    w.s().g.read([](const ProcessData& d) {
      EXPECT_DOUBLE_EQ(d.mcx_price.at("SILVER").price, 91000);
      EXPECT_EQ(d.mcx_atm.count("SILVER"), 0u);
    });
  }
}

TEST(MainLoop, SumsSplitOpenAndBookedPnl) {
  ScalperWorld w;
  w.s().main_pass();
  w.s().g.read([](const ProcessData& d) {
    EXPECT_EQ(d.open_order, 0);
    EXPECT_EQ(d.currentSum, 0.0);
    EXPECT_EQ(d.finSum, 0.0);
  });
  w.s().dff.append(w.trade("1", "BUY", STATUS_CURRENT, 100.125));
  w.s().dff.append(w.trade("2", "SELL", STATUS_FINISHED, -40.5));
  w.s().dff.append(w.trade("3", "BUY", STATUS_PENDING, 0));
  w.s().dff.append(w.trade("4", "BUY", STATUS_REJECTED, 0));
  w.price("1", 10);
  w.s().main_pass();
  w.s().g.read([](const ProcessData& d) {
    EXPECT_EQ(d.open_order, 1);
    EXPECT_DOUBLE_EQ(d.total_pnl, 59.625);
    EXPECT_DOUBLE_EQ(*d.currentSum, 100.12);
    EXPECT_DOUBLE_EQ(*d.finSum, -40.5);
  });
}

TEST(GlobalExitChecks, TargetStopAndTrailing) {
  struct Case {
    const char* name;
    GlobalExit armed;
    double open, booked;
    std::optional<std::string> message;
    double loss_after, trail_after;
  };
  const GlobalExit target{5000, NaN, NaN, NaN, NaN};
  const GlobalExit trailing{NaN, -2000, 1000, -500, 1000};
  const Case cases[] = {
      {"just below target", target, 4000, 999.99, std::nullopt, NaN, NaN},
      {"target exactly", target, 4000, 1000.00, "Global TGT Hit", NaN, NaN},
      {"both reached", GlobalExit{5000, 6000, NaN, NaN, NaN}, 5000, 0, "Global SL Hit", 6000, NaN},
      {"day loss", GlobalExit{NaN, -2000, NaN, NaN, NaN}, -500, -1500, "Global SL Hit", -2000, NaN},
      {"first trail step", trailing, 1000, 0, std::nullopt, -1500, 2000},
      {"below the step", trailing, 999, 0, std::nullopt, -2000, 1000},
      // While trailing only the open P&L counts against the stop.
      {"booked loss ignored while trailing", trailing, 0, -5000, std::nullopt, -2000, 1000},
      {"open loss while trailing", trailing, -2000, 0, "Global SL Hit", -2000, 1000},
  };
  for (const Case& c : cases) {
    const GlobalCheck out = global_exit_checks(c.open, c.booked, c.armed);
    EXPECT_EQ(out.message, c.message) << c.name;
    if (!std::isnan(c.loss_after)) {
      EXPECT_DOUBLE_EQ(out.exit.loss, c.loss_after) << c.name;
    }
    if (!std::isnan(c.trail_after)) {
      EXPECT_DOUBLE_EQ(out.exit.tr_trail, c.trail_after) << c.name;
    }
  }
  // One step per check: 1000 -> (-1500, 2000) -> (-1000, 3000).
  GlobalCheck step = global_exit_checks(2500, 0, trailing);
  step = global_exit_checks(2500, 0, step.exit);
  EXPECT_DOUBLE_EQ(step.exit.loss, -1000);
  EXPECT_DOUBLE_EQ(step.exit.tr_trail, 3000);
  EXPECT_FALSE(global_exit_checks(std::nullopt, std::nullopt, target).message);
}

// Four open trades, sells and buys mixed, priced.
void open_book(ScalperWorld& w, double pnl_each) {
  w.s().dff.append(w.trade("11", "BUY", STATUS_CURRENT, pnl_each));
  w.s().dff.append(w.trade("12", "SELL", STATUS_CURRENT, pnl_each));
  w.s().dff.append(w.trade("13", "BUY", STATUS_CURRENT, pnl_each));
  w.s().dff.append(w.trade("14", "SELL", STATUS_CURRENT, pnl_each));
  w.s().dff.append(w.trade("15", "BUY", STATUS_FINISHED, 0));
  for (const char* t : {"11", "12", "13", "14", "15"}) w.price(t, 100);
}

std::vector<std::string> flagged(Scalper& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.dff.size(); ++i) {
    s.dff.read(i, [&](const TradeRecord& r) {
      if (r.update_clicked) out.push_back(r.token + ":" + r.update_msg);
    });
  }
  return out;
}

TEST(MainLoop, GlobalTargetAsksSellsToExitASecondBeforeBuys) {
  ScalperWorld w;
  open_book(w, 1249.9975);  // open P&L 4999.99
  w.s().g.write([](ProcessData& d) { d.glob_exit = GlobalExit{5000, NaN, NaN, NaN, NaN}; });
  w.s().main_pass();
  EXPECT_TRUE(flagged(w.s()).empty());
  EXPECT_TRUE(w.s().g.read([](const ProcessData& d) { return d.glob_exit.has_value() && !d.Gdo; }));

  w.s().dff.update(0, [](TradeRecord& r) { r.PNL = 1250.0025; });
  std::vector<std::string> at_gap;
  w.sleeper->on_sleep = [&](std::chrono::milliseconds d) {
    if (d == 1s) at_gap = flagged(w.s());
  };
  w.s().main_pass();
  EXPECT_EQ(at_gap, (std::vector<std::string>{"12:Global TGT Hit", "14:Global TGT Hit"}));
  EXPECT_EQ(flagged(w.s()), (std::vector<std::string>{"11:Global TGT Hit", "12:Global TGT Hit", "13:Global TGT Hit",
                                                      "14:Global TGT Hit"}));
  w.s().g.read([](const ProcessData& d) {
    EXPECT_TRUE(d.Gdo);
    EXPECT_EQ(d.Gmsg, "!! Global Target Hit !!");
    EXPECT_FALSE(d.glob_exit);
  });
  EXPECT_EQ(count_of(w.folder.log("scalper_error.log"), "SQ Offer Global TGT Hit"), 4u);
}

TEST(MainLoop, LockAndTrailExamples) {
  struct Step {
    double open;
    double locked;  // total_exit_value after the pass; -1 when it fired
  };
  struct Case {
    const char* name;
    LockTrail armed;
    std::vector<Step> steps;
    const char* banner;
  };
  const Case cases[] = {
      {"second stage only",
       LockTrail{NaN, NaN, 1000, 500, 0, false, 0},
       {{1001, 500}, {2001, 1000}, {1500, 1000}, {1000, -1}},
       "!! Lock n Trail Profit Hit 1000.0!!"},
      {"both stages",
       LockTrail{1000, 500, 200, 100, 0, true, 1000},
       {{900, 0}, {1100, 500}, {1250, 600}, {600, -1}},
       "!! Lock n Trail Profit Hit 600.0!!"},
      // A jump over several steps is caught up one step per pass.
      {"jump", LockTrail{NaN, NaN, 1000, 500, 0, false, 0}, {{3500, 500}, {3500, 1000}, {3500, 1500}}, nullptr},
      {"negative open P&L still fires once something is locked",
       LockTrail{NaN, NaN, 1000, 500, 0, false, 0},
       {{1001, 500}, {-200, -1}},
       "!! Lock n Trail Profit Hit 500.0!!"},
  };
  for (const Case& c : cases) {
    ScalperWorld w;
    w.s().dff.append(w.trade("11", "BUY", STATUS_CURRENT, 0));
    w.price("11", 100);
    w.s().g.write([&](ProcessData& d) { d.trail_exit = c.armed; });
    for (const Step& st : c.steps) {
      w.s().dff.update(0, [&](TradeRecord& r) { r.PNL = st.open; });
      w.s().main_pass();
      w.s().g.read([&](const ProcessData& d) {
        if (st.locked < 0) {
          EXPECT_FALSE(d.trail_exit) << c.name << " at " << st.open;
          EXPECT_TRUE(d.Tdo) << c.name;
          EXPECT_EQ(d.Tmsg, c.banner) << c.name;
        } else {
          ASSERT_TRUE(d.trail_exit) << c.name << " at " << st.open;
          EXPECT_DOUBLE_EQ(d.trail_exit->total_exit_value, st.locked) << c.name << " at " << st.open;
          EXPECT_FALSE(d.Tdo) << c.name;
        }
      });
    }
    if (c.banner) {
      EXPECT_EQ(flagged(w.s()), (std::vector<std::string>{"11:Lock n Trail Exit"})) << c.name;
    }
  }
}

TEST(MainLoop, UnderlyingExitFiresAtItsLevelsAndWaitsWithoutAPrice) {
  ScalperWorld w;
  set_index_tokens(w.s());
  price_all_indices(w);
  open_book(w, 10);
  w.s().g.write([](ProcessData& d) { d.under_exit = UnderExit{48500, NaN, "bnf_price", "BANKNIFTY"}; });
  w.s().main_pass();
  EXPECT_TRUE(flagged(w.s()).empty());
  w.price("26009", 48500);
  w.s().main_pass();
  w.s().g.read([](const ProcessData& d) {
    EXPECT_TRUE(d.Udo);
    EXPECT_EQ(d.Umsg, "!! Underlying Level Hit !!");
    EXPECT_FALSE(d.under_exit);
  });
  EXPECT_EQ(flagged(w.s()).size(), 4u);
}

TEST(MainLoop, AnUnpricedUnderlyingSkipsOnlyItsOwnExit) {
  ScalperWorld w;
  open_book(w, 300);  // open P&L 1200
  w.s().g.write([](ProcessData& d) {
    d.under_exit = UnderExit{NaN, 40000, "bnf_price", "BANKNIFTY"};  // no BANKNIFTY price at all
    d.trail_exit = LockTrail{1000, 500, NaN, NaN, 0, true, 1000};
  });
  w.s().main_pass();
  w.s().dff.update(0, [](TradeRecord& r) { r.PNL = -700; });  // open P&L 200: below the lock
  w.s().main_pass();
  w.s().main_pass();
  w.s().g.read([](const ProcessData& d) {
    EXPECT_TRUE(d.Tdo);
    EXPECT_TRUE(d.under_exit) << "still armed for when a price comes";
    EXPECT_FALSE(d.Udo);
  });
  EXPECT_EQ(flagged(w.s()).size(), 4u);
  // Logged once a minute, not once a pass.
  EXPECT_EQ(count_of(w.folder.log("scalper_error.log"), "underlying exit waits: no fresh price for bnf_price"), 1u);
}

TEST(MainLoop, NoGlobalExitFiresOnAStalePrice) {
  ScalperWorld w;
  set_index_tokens(w.s());
  price_all_indices(w);
  open_book(w, 2000);  // open P&L 8000
  w.s().g.write([](ProcessData& d) {
    d.glob_exit = GlobalExit{5000, NaN, NaN, NaN, NaN};
    d.under_exit = UnderExit{40000, NaN, "bnf_price", "BANKNIFTY"};
  });
  w.s().last_ltp.mark_all_stale();  // the feed dropped
  w.s().main_pass();
  EXPECT_TRUE(flagged(w.s()).empty());
  w.s().g.read([](const ProcessData& d) {
    EXPECT_TRUE(d.glob_exit);
    EXPECT_TRUE(d.under_exit);
    EXPECT_TRUE(d.bnf_price.stale);
  });
  // Fresh prices for the open trades: the MTM exit fires; the underlying's price is still stale.
  for (const char* t : {"11", "12", "13", "14"}) w.price(t, 101);
  w.s().main_pass();
  w.s().g.read([](const ProcessData& d) {
    EXPECT_TRUE(d.Gdo);
    EXPECT_TRUE(d.under_exit);
  });
  w.price("26009", 48210);
  w.s().main_pass();
  EXPECT_FALSE(w.s().g.read([](const ProcessData& d) { return d.under_exit.has_value(); }));
}

TEST(MainLoop, RunsOnItsThreadUntilStopped) {
  ScalperWorld w;
  w.sleeper->real_pause = 1ms;
  w.s().set_account("Dhan", "C1", true);
  w.s().getDFF();
  w.s().start_background();
  const auto until = std::chrono::steady_clock::now() + 5s;
  // The book is written in the pass before the loop's first pause: wait for both, or a stop in between
  // would end the loop before it paused.
  while ((!std::filesystem::exists(w.folder.path() / "Dhan_C1_paper.json") || w.sleeper->sleeps().empty()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  w.s().stop();
  EXPECT_TRUE(std::filesystem::exists(w.folder.path() / "Dhan_C1_paper.json"));
  EXPECT_EQ(w.s().GSTRIKE.get(GS_RELATIVE)->at("NIFTY").size(), 61u);
  const auto sleeps = w.sleeper->sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.front(), MAIN_LOOP_PAUSE);
  EXPECT_FALSE(w.s().spawn([] {})) << "nothing starts once stopping has begun";
}

TEST(Exiter, WaitsForTheTradeFlagsItOnceAndGivesUpAfterAMinute) {
  ScalperWorld w;
  w.sleeper->real_pause = 1ms;
  w.s().g.write([](ProcessData& d) { d.quick_en["ce_buy"] = {"A", "B"}; });
  TradeRecord r = w.trade("11", "BUY", STATUS_CURRENT);
  r.idx = "A";
  w.s().dff.append(w.trade("10", "BUY", STATUS_CURRENT));
  // The trade reaches the book once both workers have looked for it and found nothing.
  std::atomic<int> pauses{0};
  std::atomic<std::size_t> at{0};
  w.sleeper->on_sleep = [&](std::chrono::milliseconds) {
    if (++pauses == 2) at = w.s().dff.append(r);
  };
  // Two presses for an entry still on its way.
  ASSERT_TRUE(w.s().start_exiter("ce_buy", "A"));
  ASSERT_TRUE(w.s().start_exiter("ce_buy", "A"));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (w.s().g.read([](const ProcessData& d) { return d.quick_en.at("ce_buy").size(); }) != 1 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(pauses.load(), 2);
  EXPECT_TRUE(w.s().dff.read(at.load(), [](const TradeRecord& t) { return t.sqf; }));
  EXPECT_FALSE(w.s().dff.read(0, [](const TradeRecord& t) { return t.sqf; }));
  EXPECT_EQ(w.s().g.read([](const ProcessData& d) { return d.quick_en.at("ce_buy"); }), std::vector<std::string>{"B"});

  // An id that never becomes a trade: dropped after a minute of virtual time.
  w.s().exiter("ce_buy", "B");
  EXPECT_TRUE(w.s().g.read([](const ProcessData& d) { return d.quick_en.at("ce_buy").empty(); }));
  EXPECT_NE(w.folder.log("orderlog.log").find("exiter gave up on B"), std::string::npos);
  const auto sleeps = w.sleeper->sleeps();
  EXPECT_GE(sleeps.size(), 60u);
}

}  // namespace
}  // namespace velmora::standalone::test

namespace velmora::standalone::test {
namespace {
using namespace std::chrono_literals;

// Polls `done` for up to ten seconds of real time.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A gate the bodies wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> arrived{0};
  void wait() {
    ++arrived;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(Threads, SparesWaitAheadOfNeedAndEveryBodyRunsAtOnce) {
  ScalperWorld w;
  ASSERT_TRUE(w.s().spawn([] {}));
  ASSERT_TRUE(eventually([&] { return w.s().waiting_threads() >= SPARE_THREADS; }))
      << "spares are started after the first body, not when the next one comes";

  // Long bodies (monitors) beyond the spares: none waits for another to end.
  Gate gate;
  std::mutex ids_mu;
  std::set<std::thread::id> ids;
  const int n = static_cast<int>(MAX_WAITING_THREADS + SPARE_THREADS) + 4;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(w.s().spawn([&] {
      {
        std::lock_guard lock(ids_mu);
        ids.insert(std::this_thread::get_id());
      }
      gate.wait();
    }));
  }
  EXPECT_TRUE(eventually([&] { return gate.arrived.load() == n; })) << gate.arrived.load() << " of " << n << " started";
  {
    std::lock_guard lock(ids_mu);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(n)) << "each running body has a thread of its own";
  }
  gate.release();

  // Freed threads wait for the next bodies; beyond the cap they end.
  EXPECT_TRUE(eventually([&] { return w.s().waiting_threads() == MAX_WAITING_THREADS; }))
      << w.s().waiting_threads() << " waiting";
}

TEST(Threads, StopRunsEveryBodyTakenAndJoinsThem) {
  ScalperWorld w;
  std::atomic<int> ran{0};
  std::atomic<int> saw_stop{0};
  // Quick bodies queued faster than spares can start, and bodies parked in the sleeper.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(w.s().spawn([&] { ++ran; }));
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(w.s().spawn([&] {
      while (w.s().sleeper().sleep_for(1s)) std::this_thread::sleep_for(1ms);
      ++saw_stop;
    }));
  }
  w.s().stop();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(saw_stop.load(), 6);
  EXPECT_FALSE(w.s().spawn([&] { ++ran; }));
  EXPECT_EQ(w.s().waiting_threads(), 0u);
  w.s().stop();  // again: nothing left to join
}

}  // namespace
}  // namespace velmora::standalone::test
