// Every square-off (Exit All, the loss limit, the day target, the underlying's exit, Lock n Trail)
// does the same to every state of a trade: it exits what is open, exits at once what an entry on its
// way opens, takes back a flip's re-entry and names what it leaves. A market entry whose fill cannot
// be read is of unknown outcome, and an unread entry's look-up outlives a cancel or exit asked of it.

#include "entry_fixture.h"
#include "standalone/engine/alarms.h"
#include "standalone/engine/exits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace velmora::standalone::test {
namespace {

constexpr const char* UNREAD_ALARM =
    "!! ORDER STATUS UNKNOWN - NIFTY 23450 CE its outcome is not known yet: the broker cannot be read - if it "
    "filled, it has no stop !!";
constexpr const char* UNKNOWN_NOTE =
    "the entry of NIFTY 23450 CE: its outcome is unknown: check the broker's order book; if it filled, it has no stop";
// An unread entry whose exit is on its record is the program's to exit, never the trader's at the broker.
constexpr const char* EXITED_ONCE_READ_NOTE =
    "the entry of NIFTY 23450 CE: its fill is not read yet: Pintrel exits it once the fill is read - do not exit it "
    "at the broker";
constexpr const char* EXITED_ONCE_READ_ALARM =
    "!! ORDER STATUS UNKNOWN - NIFTY 23450 CE its fill is not read yet: Pintrel exits it once the fill is read - do "
    "not exit it at the broker !!";

// Units a read showed filled are a position: the square-off cancels the rest and exits them.
constexpr const char* PART_FILLED_NOTE =
    "the entry of NIFTY 23450 CE: 25 of 75 units filled and held with no stop: Pintrel cancels the rest, then exits "
    "them - do not exit them at the broker";

// One square-off as the trader meets it: armed and fired by the main loop (or pressed), with the
// line it leaves on the ticket.
struct Kind {
  const char* name;
  const char* reason;  // the exit's reason on what it flags; empty for Exit All's own flag
  double open_pnl;     // the open trade's P&L that fires it
  std::function<void(EntryWorld&)> arm;
  std::function<std::string(EntryWorld&)> fire;
  const char* head;
};

std::string banner_of(EntryWorld& w, bool ProcessData::*shown, std::string ProcessData::*text) {
  w.s().main_pass();
  return w.s().g.read([&](const ProcessData& d) { return d.*shown ? d.*text : std::string("<not shown>"); });
}

std::vector<Kind> kinds() {
  return {
      {"Exit All", "", 0, [](EntryWorld&) {}, [](EntryWorld& w) { return exit_all(w.s(), false); }, "Exited All"},
      {"loss limit", "Global SL Hit", -1500,
       [](EntryWorld& w) {
         w.s().g.write([](ProcessData& d) { d.glob_exit = GlobalExit{NaN, -1000, NaN, NaN, NaN}; });
       },
       [](EntryWorld& w) { return banner_of(w, &ProcessData::Gdo, &ProcessData::Gmsg); }, "!! Global SL Hit !!"},
      {"day target", "Global TGT Hit", 1500,
       [](EntryWorld& w) { w.s().g.write([](ProcessData& d) {
                             d.glob_exit = GlobalExit{1000, NaN, NaN, NaN, NaN};
                           }); },
       [](EntryWorld& w) { return banner_of(w, &ProcessData::Gdo, &ProcessData::Gmsg); }, "!! Global Target Hit !!"},
      {"underlying's exit", "Underlying Exit", 0,
       [](EntryWorld& w) {
         w.s().g.write([](ProcessData& d) {
           d.nft = "26000";
           d.under_exit = UnderExit{NaN, 22500, "nf_price", "NIFTY"};
         });
         w.price("26000", 22437);
       },
       [](EntryWorld& w) { return banner_of(w, &ProcessData::Udo, &ProcessData::Umsg); }, "!! Underlying Level Hit !!"},
      {"Lock n Trail", "Lock n Trail Exit", 400,
       [](EntryWorld& w) {
         w.s().g.write([](ProcessData& d) { d.trail_exit = LockTrail{NaN, NaN, 1000, 500, 500, false, 1000}; });
       },
       [](EntryWorld& w) { return banner_of(w, &ProcessData::Tdo, &ProcessData::Tmsg); },
       "!! Lock n Trail Profit Hit 500.0!!"},
  };
}

// The record beside the open trade, in each state a trade can be in while a square-off fires.
struct State {
  const char* name;
  std::function<void(TradeRecord&, const std::string& open_idx)> make;  // none: the open trade alone
  enum Ask { nothing, exit, cancel, cancel_and_exit } ask;
  const char* note;  // what the square-off says of it; none: nothing
};

std::vector<State> states() {
  const auto waiting = [](TradeRecord& r) {
    r.status = STATUS_PENDING;
    r.order_type = "LMT";
    r.order_price = 95;
  };
  return {
      {"the open trade alone", nullptr, State::nothing, nullptr},
      {"a market entry on its way",
       [=](TradeRecord& r, const std::string&) {
         waiting(r);
         r.market_entry = true;
         r.order_id = "E1";
         r.entry_state = ENTRY_CONFIRMING;
       },
       State::exit, "the entry of NIFTY 23450 CE is still on its way - exited once filled"},
      {"a market entry whose fill cannot be read",
       [=](TradeRecord& r, const std::string&) {
         waiting(r);
         r.market_entry = true;
         r.order_id = "E1";
         r.entry_state = ENTRY_CONFIRMING;
         r.book_unread = true;
       },
       State::exit, EXITED_ONCE_READ_NOTE},
      {"the trader's limit entry",
       [=](TradeRecord& r, const std::string&) {
         waiting(r);
         r.order_id = "L1";
       },
       State::nothing, "the entry of NIFTY 23450 CE is still waiting - not cancelled"},
      {"an underlying-level entry",
       [](TradeRecord& r, const std::string&) {
         r.status = STATUS_UNDERLYING;
         r.order_price = 22400;
       },
       State::nothing, "the entry of NIFTY 23450 CE is still waiting - not cancelled"},
      {"a flip's re-entry resting at the broker",
       [=](TradeRecord& r, const std::string& open_idx) {
         waiting(r);
         r.order_id = "R1";
         r.reentry_of = open_idx;
       },
       State::cancel, "the entry of NIFTY 23450 CE is being cancelled - exited if it fills first"},
      {"a limit entry part filled while the rest works",
       [=](TradeRecord& r, const std::string&) {
         waiting(r);
         r.order_id = "L1";
         r.part_filled = true;
         r.held_qty = 25;
       },
       State::cancel_and_exit, PART_FILLED_NOTE},
      {"a flip's re-entry part filled while the rest works",
       [=](TradeRecord& r, const std::string& open_idx) {
         waiting(r);
         r.order_id = "R1";
         r.reentry_of = open_idx;
         r.part_filled = true;
         r.held_qty = 25;
       },
       State::cancel_and_exit, PART_FILLED_NOTE},
      {"an entry nothing can look up",
       [=](TradeRecord& r, const std::string&) {
         waiting(r);
         r.entry_state = ENTRY_UNKNOWN;
       },
       State::nothing, UNKNOWN_NOTE},
      {"an unchecked Check Broker row",
       [](TradeRecord& r, const std::string&) {
         r.status = STATUS_FINISHED;
         r.EXIT_TYPE = "Check Broker";
       },
       State::nothing, UNKNOWN_NOTE},
  };
}

bool exit_asked(const TradeRecord& r, const Kind& k) {
  return *k.reason == '\0' ? r.sqf : r.update_clicked && r.update_msg == k.reason;
}

TEST(SquareOff, EveryKindDoesToEveryStateWhatExitAllDoes) {
  for (const Kind& k : kinds()) {
    for (const State& st : states()) {
      SCOPED_TRACE(std::string(k.name) + " over " + st.name);
      EntryWorld w;
      w.price("23450CE", 100);
      TradeRecord open = w.slice();
      open.ENTRY = Value::of(100.0);
      open.PNL = k.open_pnl;
      const std::size_t trade = w.add(open);
      std::optional<std::size_t> other;
      if (st.make) {
        TradeRecord r = w.slice();
        st.make(r, open.idx);
        other = w.add(r);
      }
      k.arm(w);
      const std::string said = k.fire(w);
      EXPECT_EQ(said, st.note ? std::string(k.head) + "; " + st.note : std::string(k.head));
      EXPECT_TRUE(exit_asked(w.rec(trade), k));
      if (!other) continue;
      const TradeRecord r = w.rec(*other);
      EXPECT_EQ(exit_asked(r, k), st.ask == State::exit || st.ask == State::cancel_and_exit);
      EXPECT_EQ(r.cancel_pending, st.ask == State::cancel || st.ask == State::cancel_and_exit);
      // A fill that beats the cancel is exited under this square-off's name.
      if (r.cancel_pending) {
        EXPECT_EQ(r.cancel_by, *k.reason == '\0' ? std::string(CANCEL_BY_EXIT_ALL) : k.reason);
      }
      if (st.ask == State::nothing) {
        EXPECT_FALSE(r.sqf || r.update_clicked);
      }
      EXPECT_TRUE(w.broker->calls().empty());
    }
  }
}

// The loss limit fires while a market entry's order is at the broker: the trade its fill opens is
// exited at once, under the limit's reason.
TEST(SquareOff, WhatAnEntryOnItsWayOpensWhenTheLossLimitFiresIsExitedAtOnce) {
  EntryWorld w;
  w.price("23450CE", 100);
  TradeRecord open = w.slice();
  open.ENTRY = Value::of(100.0);
  open.PNL = -1500;
  w.add(open);
  w.s().g.write([](ProcessData& d) { d.glob_exit = GlobalExit{NaN, -1000, NaN, NaN, NaN}; });
  std::promise<void> answer;
  std::shared_future<void> go = answer.get_future().share();
  std::atomic<bool> in_call{false}, released{false};
  const auto release = [&] {
    if (!released.exchange(true)) answer.set_value();
  };
  w.broker->during([&](const Call& c) {
    if (c.kind == "place" && !in_call.exchange(true)) go.wait();
  });
  w.broker->script("place", Answer::placed("E1"));
  w.broker->script("query", Answer::filled(100.5));
  w.broker->otherwise("query", Answer::filled(99.0));  // its exit's
  std::thread entry([&] {
    w.service->fill_slice(
        w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
  });
  if (!w.eventually([&] { return in_call.load(); })) {
    release();
    entry.join();
    FAIL() << "the entry's order never reached the broker";
  }
  w.s().main_pass();
  release();
  entry.join();
  EXPECT_EQ(w.s().g.read([](const ProcessData& d) { return d.Gmsg; }),
            "!! Global SL Hit !!; the entry of NIFTY 23450 CE is still on its way - exited once filled");
  ASSERT_TRUE(w.eventually([&] { return w.rec(1).status == STATUS_FINISHED; })) << w.rec(1).status;
  EXPECT_EQ(w.rec(1).ENTRY, Value::of(100.5));
  EXPECT_EQ(w.rec(1).EXIT, Value::of(99.0));
  EXPECT_EQ(w.rec(1).EXIT_TYPE, "Global SL Hit");
  EXPECT_EQ(w.broker->calls("place").size(), 2u);  // the entry and its exit, once each
}

// The older Dhan client answers a failed read with "Not Ok": a market entry whose ten fill polls all
// fail is an entry of unknown outcome from the first of them (the standing alarm, counted unknown,
// never a waiting limit entry), Exit All marks it, and the fill read once the broker answers again
// is exited at once.
TEST(UnreadFill, AMarketEntryWhoseFillCannotBeReadIsOfUnknownOutcome) {
  EntryWorld w;
  w.price("23450CE", 100);
  w.broker->script("place", Answer::placed("E1"));
  w.broker->otherwise("query", Answer::with({{"stat", "Not Ok"}, {"emsg", "Unable to fetch order"}}));
  std::atomic<int> queries{0};
  std::string alarm_at_second_read;
  w.broker->during([&](const Call& c) {
    if (c.kind == "query" && ++queries == 2) alarm_at_second_read = standing_alarm(w.s());
  });
  w.service->fill_slice(
      w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
  EXPECT_EQ(alarm_at_second_read, UNREAD_ALARM);
  const TradeRecord r = w.rec(0);
  EXPECT_EQ(r.status, STATUS_PENDING);
  EXPECT_EQ(r.order_id, "E1");
  EXPECT_EQ(r.entry_state, ENTRY_CONFIRMING);
  EXPECT_TRUE(r.book_unread);
  EXPECT_TRUE(entry_outcome_unknown(r));
  EXPECT_FALSE(entry_still_waiting(r));  // Home counts it "+1 unknown", never "+1 waiting"
  EXPECT_EQ(standing_alarm(w.s()), UNREAD_ALARM);
  EXPECT_EQ(w.banner(), UNREAD_ALARM);

  EXPECT_EQ(exit_all(w.s(), false), std::string("Exit All: ") + EXITED_ONCE_READ_NOTE);
  EXPECT_TRUE(w.rec(0).sqf);
  EXPECT_EQ(standing_alarm(w.s()), EXITED_ONCE_READ_ALARM);

  w.broker->otherwise("query", Answer::filled(100.5));
  ASSERT_TRUE(w.eventually([&] { return w.rec(0).status == STATUS_FINISHED; })) << w.rec(0).status;
  EXPECT_EQ(w.rec(0).ENTRY, Value::of(100.5));
  EXPECT_EQ(w.rec(0).EXIT, Value::of(100.5));
  EXPECT_EQ(standing_alarm(w.s()), "");
  EXPECT_EQ(w.broker->calls("place").size(), 2u);  // the entry and its exit, once each
}

// An entry of unknown outcome whose look-up fails for want of a signed-in broker, marked by the
// TradeBook's Cancel Now, a quick exit or Exit All: it is looked up again once the broker is back,
// and the fill found is exited, never given up as "Check Broker".
TEST(UnreadFill, AnUnreadEntryMarkedForCancelOrExitIsLookedUpOnceTheBrokerIsBack) {
  struct Case {
    const char* name;
    std::function<void(EntryWorld&)> mark;
  };
  const Case cases[] = {
      {"Cancel Now", [](EntryWorld& w) { w.s().dff.update(0, [](TradeRecord& r) { r.cancel_pending = true; }); }},
      {"quick exit",
       [](EntryWorld& w) {
         const std::string idx = w.rec(0).idx;
         w.s().g.write([&](ProcessData& d) { d.quick_en["ce_buy"] = {idx}; });
         w.s().exiter("ce_buy", idx);
       }},
      {"Exit All",
       [](EntryWorld& w) { EXPECT_EQ(exit_all(w.s(), false), std::string("Exit All: ") + EXITED_ONCE_READ_NOTE); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryWorld w;
    w.price("23450CE", 100);
    w.broker->tag_reads = true;
    w.engine->set_broker(nullptr, {});
    TradeRecord r = w.slice();
    r.status = STATUS_PENDING;
    r.order_type = "LMT";
    r.order_price = 105;
    r.market_entry = true;
    r.entry_state = ENTRY_UNKNOWN;
    r.order_tag = "na" + r.idx;
    r.order_sent_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(w.clock->wall().time_since_epoch()).count();
    r.book_unread = true;
    r.data_dict = EntryWorld::stops(20, 10);
    w.add(r);
    std::atomic<int> passes{0};
    const auto self = std::this_thread::get_id();
    w.sleeper->set_on_sleep([&](std::chrono::milliseconds) {
      if (std::this_thread::get_id() != self) ++passes;
    });
    ASSERT_TRUE(w.engine->start_pending(0));
    ASSERT_TRUE(w.eventually([&] { return passes.load() >= 2; }));
    EXPECT_EQ(w.banner(), UNREAD_ALARM);
    c.mark(w);
    const int marked_at = passes.load();
    ASSERT_TRUE(w.eventually([&] { return passes.load() >= marked_at + 3; }));
    EXPECT_EQ(w.rec(0).status, STATUS_PENDING);
    EXPECT_EQ(standing_alarm(w.s()), EXITED_ONCE_READ_ALARM);

    // The broker signs in again; its book holds the entry, filled.
    w.broker->script("tag",
                     Answer::with({{"stat", "Ok"}, {"norenordno", "E9"}, {"status", "COMPLETE"}, {"avgprc", 101}}));
    w.broker->otherwise("query", Answer::filled(101.0));
    w.engine->set_broker(w.broker, {{"Authorization", "Bearer t"}});
    ASSERT_TRUE(w.eventually([&] { return w.rec(0).status == STATUS_FINISHED; })) << w.rec(0).status;
    EXPECT_EQ(w.rec(0).order_id, "E9");
    EXPECT_EQ(w.rec(0).ENTRY, Value::of(101.0));
    EXPECT_EQ(w.rec(0).EXIT, Value::of(101.0));
    EXPECT_NE(w.rec(0).EXIT_TYPE, "Check Broker");
    EXPECT_EQ(w.broker->calls("place").size(), 1u);  // its exit; the entry never again
    EXPECT_EQ(standing_alarm(w.s()), "");
  }
}

}  // namespace
}  // namespace velmora::standalone::test
