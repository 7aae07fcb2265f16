#include "entry_fixture.h"
#include "standalone/engine/exits.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velmora::standalone::test {
namespace {

using namespace std::chrono_literals;

TEST(EntryFill, PaperSliceFillsAtTheRoundedPriceWithLevelsAndAMonitor) {
  EntryWorld w(true);
  w.price("23450CE", 101.26);
  w.service->fill_slice(
      w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
  ASSERT_EQ(w.book().size(), 1u);
  const TradeRecord r = w.rec(0);
  EXPECT_DOUBLE_EQ(r.ENTRY.num(), 101.3);
  EXPECT_EQ(r.ENTRY_TIME, "10:15:00");  // the time of the click
  EXPECT_DOUBLE_EQ(r.Target, 121.3);
  EXPECT_DOUBLE_EQ(r.Stop_Loss, 91.3);
  EXPECT_EQ(r.status, STATUS_CURRENT);
  EXPECT_TRUE(w.engine->watched(0));
  EXPECT_TRUE(w.broker->calls().empty());
  EXPECT_EQ(w.said(), std::vector<std::string>{PROCEEDED_TEXT});
}

TEST(EntryFill, LiveOutcomes) {
  struct Case {
    const char* name;
    std::vector<Answer> place;
    std::vector<Answer> query;
    const char* status;
    const char* exit_type;
    bool monitored;
    const char* message;  // "" none
    bool banner;
  };
  const Case cases[] = {
      {"filled",
       {Answer::placed("E1")},
       {Answer::open(), Answer::filled(104.37)},
       STATUS_CURRENT,
       "",
       true,
       PROCEEDED_TEXT,
       false},
      {"refused at placing", {Answer::refused()}, {}, STATUS_REJECTED, "REJECTED", false, REJECTED_TEXT, false},
      {"cancelled",
       {Answer::placed("E1")},
       {Answer::cancelled()},
       STATUS_REJECTED,
       "REJECTED",
       false,
       REJECTED_TEXT,
       false},
      {"rejected",
       {Answer::placed("E1")},
       {Answer::rejected()},
       STATUS_REJECTED,
       "REJECTED",
       false,
       REJECTED_TEXT,
       false},
      {"cancelled part filled",
       {Answer::placed("E1")},
       {Answer::with({{"stat", "Ok"}, {"status", "CANCELED"}, {"avgprc", "101.5"}})},
       STATUS_FINISHED,
       "Check Broker",
       false,
       "",
       true},
      // Kept as sent and watched (Dhan cannot look it up: its banner stays up).
      {"lost reply", {Answer::sent()}, {}, STATUS_PENDING, "", false, "", true},
      {"ok without number", {Answer::no_number()}, {}, STATUS_PENDING, "", false, "", true},
      {"not sent", {Answer::unsent()}, {}, STATUS_FINISHED, "Cancelled", false, "", false},
  };
  for (const Case& c : cases) {
    EntryWorld w;
    w.price("23450CE", 100);
    for (const Answer& a : c.place) w.broker->script("place", a);
    for (const Answer& a : c.query) w.broker->script("query", a);
    w.service->fill_slice(
        w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
    ASSERT_EQ(w.book().size(), 1u) << c.name;  // every slice leaves a record
    const TradeRecord r = w.rec(0);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.EXIT_TYPE, c.exit_type) << c.name;
    EXPECT_EQ(w.engine->watched(0), c.monitored) << c.name;
    EXPECT_EQ(w.said().empty() ? "" : w.said().back(), std::string(c.message)) << c.name;
    if (c.banner) {
      EXPECT_TRUE(w.eventually([&] { return !w.banner().empty(); })) << c.name;
    } else {
      EXPECT_EQ(w.banner(), "") << c.name;
    }
    if (r.status == STATUS_PENDING) {
      // Kept as sent; its watch, already running and unable to look it up here, marks it as of
      // unknown outcome.
      EXPECT_TRUE(r.entry_state == ENTRY_SENDING || r.entry_state == ENTRY_UNKNOWN) << c.name << r.entry_state;
      EXPECT_TRUE(w.eventually([&] { return w.rec(0).entry_state == ENTRY_UNKNOWN; })) << c.name;
      EXPECT_EQ(r.data_dict, EntryWorld::stops(20, 10)) << c.name;
    }
    EXPECT_EQ(w.broker->calls("place").size(), 1u) << c.name;  // never placed twice
    const auto placed = w.broker->calls("place").front();
    EXPECT_EQ(arg_of(placed, "Price"), "105.0") << c.name;
    EXPECT_EQ(arg_of(placed, "OrderType"), "LIMIT") << c.name;
    EXPECT_EQ(arg_of(placed, "Tag"), "na") << c.name;
    if (std::string(c.name) == "filled") {
      EXPECT_DOUBLE_EQ(r.ENTRY.num(), 104.37);  // the average price, not rounded
      EXPECT_DOUBLE_EQ(r.Target, 124.4);
      EXPECT_EQ(w.broker->calls("query").size(), 2u);
    }
  }
}

TEST(EntryFill, AnUnconfirmedSliceWaitsAsALimitEntryAndFillsLater) {
  EntryWorld w;
  w.price("23450CE", 100);
  w.broker->script("place", Answer::placed("E7"));
  // A working order at the broker (an Alice Blue "open" reply at average price 0) is no trade.
  for (int i = 0; i < FILL_POLLS; ++i)
    w.broker->script("query", Answer::with({{"stat", "Ok"}, {"status", "open"}, {"avgprc", "0"}}));
  w.broker->otherwise("query", Answer::open());
  w.service->fill_slice(
      w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
  ASSERT_EQ(w.book().size(), 1u);
  TradeRecord r = w.rec(0);
  EXPECT_EQ(r.status, STATUS_PENDING);
  EXPECT_EQ(r.order_type, "LMT");
  EXPECT_EQ(r.order_id, "E7");
  EXPECT_DOUBLE_EQ(r.order_price, 105.0);
  EXPECT_EQ(r.data_dict, EntryWorld::stops(20, 10));
  EXPECT_TRUE(w.said().empty());
  // Its waiting monitor turns it into an open trade with its levels once the broker fills it.
  w.broker->otherwise("query", Answer::filled(103.0));
  ASSERT_TRUE(w.eventually([&] { return w.rec(0).status == STATUS_CURRENT; }));
  r = w.rec(0);
  EXPECT_DOUBLE_EQ(r.ENTRY.num(), 103.0);
  EXPECT_DOUBLE_EQ(r.Stop_Loss, 93.0);
  EXPECT_EQ(w.broker->calls("place").size(), 1u);
}

TEST(EntryFill, AnExitAskedWhileTheFillIsPolledExitsTheTradeItBecomes) {
  struct Case {
    const char* name;
    void (*ask)(Scalper& s, const std::string& idx);
  };
  const Case cases[] = {
      // The chain's E: the record found by its id, flagged for exit.
      {"exit flag",
       [](Scalper& s, const std::string& idx) {
         for (std::size_t i = 0; i < s.dff.size(); ++i)
           s.dff.update(i, [&](TradeRecord& r) { r.sqf = r.sqf || r.idx == idx; });
       }},
      // The ticket's E: the waiting exiter cancels a slice it finds waiting.
      {"waiting exiter", [](Scalper& s, const std::string& idx) { s.exiter("ce_buy", idx); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryWorld w;
    w.price("23450CE", 100);
    const TradeRecord slice = w.slice();
    w.broker->script("place", Answer::placed("E1"));
    w.broker->script("query", Answer::open());
    w.broker->script("query", Answer::filled(100.5));
    bool asked = false;
    w.broker->during([&](const Call& call) {
      if (call.kind != "query" || asked) return;
      asked = true;
      c.ask(w.s(), slice.idx);
    });
    w.service->fill_slice(
        slice, [] { return EntryWorld::stops(20, 10); }, {}, w.status());
    // A cancel is honoured at the next poll: the slice's watch sends it and reads the fill after.
    ASSERT_TRUE(w.eventually([&] { return w.rec(0).status == STATUS_CURRENT; }));
    const TradeRecord r = w.rec(0);
    EXPECT_TRUE(r.sqf);
    EXPECT_FALSE(r.cancel_pending);
    // Its monitor sends the exit.
    ASSERT_TRUE(w.eventually([&] { return w.broker->calls("place").size() == 2; }));
    EXPECT_EQ(arg_of(w.broker->calls("place")[1], "OrderSide"), "S");
  }
}

// The TradeBook's Cancel Now on a market entry whose fill is being polled is honoured at the next
// poll, not after the polls end: the cancel goes out, and the read after it ends the entry.
TEST(EntryFill, ACancelAskedWhileTheFillIsPolledGoesOutAtTheNextPoll) {
  EntryWorld w;
  w.price("23450CE", 100);
  w.broker->script("place", Answer::placed("E1"));
  w.broker->otherwise("query", Answer::working());
  int queries = 0;
  w.broker->during([&](const Call& call) {
    if (call.kind == "query" && ++queries == 2) w.s().dff.update(0, [](TradeRecord& r) { r.cancel_pending = true; });
    if (call.kind == "cancel") w.broker->otherwise("query", Answer::cancelled());
  });
  w.service->fill_slice(
      w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
  ASSERT_TRUE(w.eventually([&] { return w.rec(0).status == STATUS_FINISHED; }));
  EXPECT_EQ(w.rec(0).EXIT_TYPE, "Cancelled");
  EXPECT_EQ(w.broker->sequence().rfind("place query query cancel query", 0), 0u) << w.broker->sequence();
  EXPECT_EQ(arg_of(w.broker->calls("cancel").front(), "OrderNO"), "E1");
  EXPECT_EQ(w.player->plays, 0);  // a cancel handed on is no alarm
}

TEST(EntryFill, TheTicketIsReadAtTheFillAndItsEntryFieldsServeWhenUnreadable) {
  EntryWorld w(true);
  w.price("23450CE", 100);
  w.service->fill_slice(
      w.slice(),
      [] {
        throw BadField("sl holds abc");
        return EntryWorld::stops(1, 1);
      },
      EntryWorld::stops(30, 15), w.status());
  EXPECT_DOUBLE_EQ(w.rec(0).Target, 130);
  EXPECT_DOUBLE_EQ(w.rec(0).Stop_Loss, 85);
}

TEST(EntryPrices, SixReadsThenNone) {
  EntryWorld w(true);
  EXPECT_FALSE(w.service->wait_price("23450CE", "NIFTY"));
  EXPECT_EQ(w.subscribes.load(), PRICE_READS);
  EXPECT_EQ(w.sleeper->sleeps().size(), static_cast<std::size_t>(PRICE_READS - 1));
  w.price("23450CE", 99.5);
  EXPECT_DOUBLE_EQ(*w.service->wait_price("23450CE", "NIFTY"), 99.5);
}

TEST(EntryContracts, FoundByStrikeScriptOrFutureSymbol) {
  EntryWorld w(true);
  EXPECT_EQ(w.service->find_contract("NIFTY", 23500, "23500", "PE", false)->token, "23500PE");
  EXPECT_FALSE(w.service->find_contract("NIFTY", 23475, "23475", "PE", false));
  EXPECT_EQ(w.service->find_contract("NSE", NaN, "SBIN", "", false)->token, "3045");
  const auto fut = w.service->find_contract("NIFTY", NaN, "NIFTY26MARFUT", "", true);
  EXPECT_EQ(fut->token, "FUT1");
  EXPECT_EQ(fut->expiry, "2026-03-26");
  EXPECT_FALSE(w.service->find_contract("BANKNIFTY", 48000, "48000", "CE", false));
}

TEST(EntrySpan, LotsOrAReasonOrNothing) {
  EntryWorld w(true);
  const SpanPosition p{"NIFTY", "2026-03-26", "SELL", "CE", 23450, 75};
  w.span_reply = R"({"totalPositionMargin": 125000.0})";
  EXPECT_EQ(w.service->span_option_lots(p, 300000, "300000", w.status()), 2);
  EXPECT_EQ(w.service->span_option_lots(p, 100000, "100000", w.status()), 0);
  EXPECT_EQ(w.said().back(), "Margin 1Lot: 125000.0 >= 100000");
  const std::size_t shown = w.said().size();
  for (const char* bad : {"fail", "<html>", "{}", R"({"totalPositionMargin": 0})"}) {
    w.span_reply = bad;
    EXPECT_EQ(w.service->span_option_lots(p, 300000, "300000", w.status()), 0) << bad;
  }
  EXPECT_EQ(w.said().size(), shown);  // failures are logged, not shown
  w.span_reply = R"({"totalPositionMargin": 123456.78})";
  EXPECT_EQ(w.service->span_future_lots({"NIFTY", "2026-03-26", "BUY", "", 0, 75}, 300000, w.status()), 2);
  EXPECT_EQ(w.said().back(), "Margin 1 Lot: 123,456.78");
}

TEST(EntryPending, LiveSlicesRefusedAcceptedOrUnknown) {
  EntryWorld w;
  w.price("23450CE", 100);
  w.broker->script("place", Answer::refused());
  w.broker->script("place", Answer::placed("P2"));
  w.broker->script("place", Answer::sent());
  TradeRecord r = w.slice();
  r.status = STATUS_PENDING;
  r.order_type = "SL";
  r.order_price = 112;
  r.order_trigger = 110;
  r.data_dict = EntryWorld::stops(20, 10);
  for (int i = 0; i < 3; ++i) w.service->pending_slice(r, "SL", w.status());
  ASSERT_EQ(w.book().size(), 3u);
  EXPECT_EQ(w.rec(0).status, STATUS_REJECTED);
  EXPECT_EQ(w.rec(1).status, STATUS_PENDING);
  EXPECT_EQ(w.rec(1).order_id, "P2");
  EXPECT_EQ(w.rec(2).status, STATUS_PENDING);  // unknown: kept as sent and watched
  // Its watch, already running, may have marked it as of unknown outcome (no tag lookup here).
  const std::string state = w.rec(2).entry_state;
  EXPECT_TRUE(state == ENTRY_SENDING || state == ENTRY_UNKNOWN) << state;
  const auto placed = w.broker->calls("place");
  ASSERT_EQ(placed.size(), 3u);
  EXPECT_EQ(arg_of(placed[1], "OrderType"), "STOPLIMIT");
  EXPECT_EQ(arg_of(placed[1], "Advance"), "STOPLOSS");
  EXPECT_EQ(arg_of(placed[1], "Trigger"), "110.0");
  EXPECT_EQ(arg_of(placed[1], "Price"), "112.0");
  EXPECT_EQ(w.said(), (std::vector<std::string>{REJECTED_TEXT, PROCEEDED_TEXT}));
}

TEST(EntryFlip, ReEntersOnlyOnceTheOldTradeIsClosed) {
  EntryWorld w(true);
  w.price("23450PE", 80.04);
  TradeRecord old = w.slice();
  old.status = STATUS_CURRENT;
  const std::size_t old_index = w.add(old);
  TradeRecord fresh = *flipped_record(old, {FlipKind::option, false, "Strike Prices", "", "NEW", "10:16:00"});
  fresh.data_dict = EntryWorld::stops(20, 20);
  const auto start = w.clock->mono();
  // The old trade closes 5 s into the wait (the hook stays set: the new trade's monitor sleeps too).
  w.sleeper->on_sleep = [&w, start, old_index](std::chrono::milliseconds) {
    if (w.clock->mono() - start >= 5s) w.s().dff.update(old_index, [](TradeRecord& r) { r.status = STATUS_FINISHED; });
  };
  w.service->trade_placer(fresh, old_index, false, w.status(), w.s().square_offs());
  EXPECT_GE(w.clock->mono() - start, 5s);
  ASSERT_EQ(w.book().size(), 2u);
  const TradeRecord r = w.rec(1);
  EXPECT_EQ(r.CE_PE, "PE");
  EXPECT_EQ(r.token, "23450PE");
  EXPECT_DOUBLE_EQ(r.ENTRY.num(), 80.0);
  EXPECT_DOUBLE_EQ(r.Target, 100.0);
  EXPECT_TRUE(w.engine->watched(1));
}

TEST(EntryFlip, AnOldTradeThatStaysOpenCancelsTheFlipAfterAMinute) {
  EntryWorld w;
  w.price("23450PE", 80);
  TradeRecord old = w.slice();
  old.EXIT = Value::of("CAN/REJ");  // a dead exit keeps it "Current"
  const std::size_t old_index = w.add(old);
  TradeRecord fresh = *flipped_record(old, {FlipKind::option, false, "Strike Prices", "", "NEW", "t"});
  const auto started = w.clock->mono();
  w.service->trade_placer(fresh, old_index, false, w.status(), w.s().square_offs());
  EXPECT_GE(w.clock->mono() - started, FLIP_WAIT_LIMIT);
  EXPECT_LE(w.clock->mono() - started, FLIP_WAIT_LIMIT + 1s);
  EXPECT_EQ(w.said(), std::vector<std::string>{FLIP_CANCELLED_TEXT});
  EXPECT_EQ(w.book().size(), 1u);
  EXPECT_TRUE(w.broker->calls().empty());
}

TEST(EntryFlip, OneReEntryPerFlippedTradeAndNoneAcrossASquareOff) {
  struct Case {
    const char* name;
    int flips;                      // re-entries asked for the same old trade
    void (*meanwhile)(Scalper& s);  // while the re-entry waits for the old trade to close
    std::size_t trades;             // records in the book at the end
    const char* message;
  };
  const Case cases[] = {
      {"one flip", 1, [](Scalper&) {}, 2, PROCEEDED_TEXT},
      {"flip pressed twice", 2, [](Scalper&) {}, 2, PROCEEDED_TEXT},
      {"Exit All", 1, [](Scalper& s) { exit_all(s, false); }, 1, FLIP_SQUARED_OFF_TEXT},
      {"account-wide exit", 1, [](Scalper& s) { s.sq_offer("MTM Exit"); }, 1, FLIP_SQUARED_OFF_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryWorld w(true);
    w.price("23450PE", 80);
    const std::size_t old_index = w.add(w.slice());
    TradeRecord fresh = *flipped_record(w.rec(old_index), {FlipKind::option, false, "Strike Prices", "", "NEW", "t"});
    // Two seconds into the wait comes the square-off, at five the old trade is closed.
    const auto start = w.clock->mono();
    std::atomic<bool> squared{false}, done{false};
    w.sleeper->on_sleep = [&](std::chrono::milliseconds) {
      if (done) return;
      const auto waited = w.clock->mono() - start;
      if (waited >= 2s && !squared.exchange(true)) c.meanwhile(w.s());
      if (waited >= 5s) {
        w.s().dff.update(old_index, [](TradeRecord& r) { r.status = STATUS_FINISHED; });
        done = true;
      }
    };
    for (int i = 0; i < c.flips; ++i) {
      TradeRecord again = fresh;
      again.idx = w.s().new_idx();
      w.service->trade_placer(again, old_index, false, w.status(), w.s().square_offs());
    }
    EXPECT_EQ(w.book().size(), c.trades);
    EXPECT_EQ(w.said(), std::vector<std::string>{c.message});
    if (std::string(c.message) == FLIP_SQUARED_OFF_TEXT) {
      EXPECT_NE(w.folder.log("orderlog.log").find("flip re-entry cancelled by a square-off"), std::string::npos);
    }
  }
}

TEST(EntryFlip, AFlippedRecordStartsClean) {
  EntryWorld w(true);
  TradeRecord old = w.slice();
  old.sl_unknown = old.tr_unknown = old.exit_unknown = true;
  old.part_of = "123";
  old.order_id = "E9";
  old.entry_state = ENTRY_CONFIRMING;
  for (const FlipKind kind : {FlipKind::option, FlipKind::side}) {
    const TradeRecord r = *flipped_record(old, {kind, false, "Strike Prices", "", "NEW", "t"});
    EXPECT_FALSE(r.sl_unknown || r.tr_unknown || r.exit_unknown);
    EXPECT_EQ(r.part_of, "");
    EXPECT_EQ(r.order_id, "");
    EXPECT_EQ(r.entry_state, "");
  }
}

TEST(EntryFlip, ANewContractWithoutAPriceEndsWithTheMessage) {
  EntryWorld w(true);
  TradeRecord old = w.slice();
  old.status = STATUS_FINISHED;
  const std::size_t old_index = w.add(old);
  TradeRecord fresh = *flipped_record(old, {FlipKind::side, false, "Strike Prices", "", "NEW", "t"});
  w.service->trade_placer(fresh, old_index, true, w.status(), w.s().square_offs());
  EXPECT_EQ(w.said(), std::vector<std::string>{NO_PRICE_TEXT});
  EXPECT_EQ(w.book().size(), 1u);
}

// Flip Buy/Sell, then Exit All at once: the re-entry's worker starts only after Exit All has
// squared the book off and the old trade has closed. The count of the press drops it.
TEST(EntryFlip, AnExitAllBeforeTheReEntrysWorkerStartsLeavesTheBookFlat) {
  EntryWorld w(true);
  w.price("23450CE", 80);
  const std::size_t old_index = w.add(w.slice());
  const TradeRecord fresh = *flipped_record(w.rec(old_index), {FlipKind::side, false, "Strike Prices", "", "NEW", "t"});
  const std::uint64_t at_press = w.s().square_offs();
  EXPECT_EQ(exit_all(w.s(), false), MSG_EXITED_ALL);
  w.s().dff.update(old_index, [](TradeRecord& r) { r.status = STATUS_FINISHED; });
  // The worker, gated until now.
  w.service->trade_placer(fresh, old_index, false, w.status(), at_press);
  EXPECT_EQ(w.book().size(), 1u);
  EXPECT_TRUE(open_trades(w.s()).empty());
  EXPECT_EQ(w.said(), std::vector<std::string>{FLIP_SQUARED_OFF_TEXT});
}

}  // namespace
}  // namespace velmora::standalone::test

namespace velmora::standalone::test {
namespace {

// Exit All pressed while a live entry is on its way: it waits for the entry and exits what it
// opens; an entry still out when the wait ends is named, and exited once it fills. The book ends
// flat either way.
TEST(ExitAll, WaitsForALiveEntryOnItsWayAndExitsWhatItOpens) {
  for (const bool answered_in_time : {true, false}) {
    SCOPED_TRACE(answered_in_time ? "answered during the wait" : "answered after the wait");
    EntryWorld w;
    w.price("23450CE", 100);
    std::promise<void> answer;
    std::shared_future<void> go = answer.get_future().share();
    std::atomic<bool> in_call{false}, released{false};
    const auto release = [&] {
      if (!released.exchange(true)) answer.set_value();
    };
    w.broker->during([&](const Call& c) {
      if (c.kind != "place" || in_call.exchange(true)) return;
      go.wait();
    });
    w.broker->script("place", Answer::placed("E1"));
    w.broker->script("query", Answer::filled(100.5));
    w.broker->otherwise("query", Answer::filled(99.0));  // the exit's fill
    // The broker answers once Exit All has begun to wait (or only after it has given up).
    std::atomic<bool> waiting_told{false};
    w.sleeper->on_sleep = [&](std::chrono::milliseconds) {
      if (answered_in_time && waiting_told) release();
    };
    std::thread entry([&] {
      w.service->fill_slice(
          w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
    });
    if (!w.eventually([&] { return in_call.load(); })) {
      release();
      entry.join();
      FAIL() << "the entry's order never reached the broker";
    }
    std::string told;
    const std::string message = exit_all(w.s(), false, [&](const std::string& t) {
      told = t;
      waiting_told = true;
    });
    release();
    entry.join();
    EXPECT_EQ(told, "Exit All: waiting for the entry of NIFTY 23450 CE");
    EXPECT_EQ(message, answered_in_time
                           ? std::string(MSG_EXITED_ALL)
                           : "Exit All: the entry of NIFTY 23450 CE is still on its way - exited once filled");
    // What it opened is exited at once.
    EXPECT_TRUE(w.rec(0).sqf);
    ASSERT_TRUE(w.eventually([&] { return w.rec(0).status == STATUS_FINISHED; }));
    EXPECT_EQ(w.rec(0).EXIT, Value::of(99.0));
    EXPECT_TRUE(open_trades(w.s()).empty());
    EXPECT_EQ(w.broker->calls("place").size(), 2u);  // the entry and its exit, once each
  }
}

// Beside an entry whose outcome nothing can learn (its answer lost where the broker's book cannot be
// searched), Exit All exits what is open at once, promises that entry nothing and names it for what
// it is: it may have filled at the broker with no stop.
TEST(ExitAll, NamesAnEntryOfUnknownOutcomeForWhatItIsWithoutWaitingForIt) {
  EntryWorld w;
  w.price("23450CE", 100);
  w.broker->script("place", Answer::sent());
  w.service->fill_slice(
      w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
  ASSERT_TRUE(w.eventually([&] { return w.rec(0).entry_state == ENTRY_UNKNOWN; })) << w.rec(0).entry_state;
  const std::size_t open = w.add(w.option());
  std::atomic<int> waits{0};
  const auto self = std::this_thread::get_id();
  // The entry's watcher already sleeps on this sleeper.
  w.sleeper->set_on_sleep([&](std::chrono::milliseconds) {
    if (std::this_thread::get_id() == self) ++waits;
  });
  std::string told;
  const std::string message = exit_all(w.s(), false, [&](const std::string& t) { told = t; });
  EXPECT_EQ(message,
            "Exited All; the entry of NIFTY 23450 CE: its outcome is unknown: check the broker's order book; if it "
            "filled, it has no stop");
  EXPECT_EQ(told, "");
  EXPECT_EQ(waits.load(), 0);
  EXPECT_TRUE(w.rec(open).sqf);
  EXPECT_EQ(w.rec(0).status, STATUS_PENDING);
  EXPECT_FALSE(w.rec(0).sqf);
  EXPECT_EQ(w.broker->calls("place").size(), 1u);
}

TEST(EntryBuckets, AQuickExitOfAWaitingSliceCancelsIt) {
  EntryWorld w(true);
  TradeRecord waiting = w.slice();
  waiting.status = STATUS_PENDING;
  TradeRecord open = w.slice();
  const std::size_t a = w.add(waiting), b = w.add(open);
  w.s().g.write([&](ProcessData& d) { d.quick_en["ce_buy"] = {waiting.idx, open.idx}; });
  w.s().exiter("ce_buy", waiting.idx);
  w.s().exiter("ce_buy", open.idx);
  EXPECT_TRUE(w.rec(a).cancel_pending);
  EXPECT_EQ(w.rec(a).cancel_by, CANCEL_BY_E);  // a fill that beats it is exited under E's name
  EXPECT_FALSE(w.rec(a).sqf);
  EXPECT_TRUE(w.rec(b).sqf);
  EXPECT_FALSE(w.rec(b).cancel_pending);
  EXPECT_TRUE(w.s().g.read([](const ProcessData& d) { return d.quick_en.at("ce_buy").empty(); }));
}

}  // namespace
}  // namespace velmora::standalone::test
