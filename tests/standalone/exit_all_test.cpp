// Exit All beside entries still waiting: a flip's re-entry already at the broker is cancelled (a fill
// read first is exited), every other waiting entry and every entry of unknown outcome is named, and
// what was exited is said beside them.

#include "entry_fixture.h"
#include "standalone/engine/alarms.h"
#include "standalone/engine/exits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace velmora::standalone::test {
namespace {

// The old trade of a flip (a bought NIFTY 23450 CE entered as a stop entry) and its re-entry, the
// 23450 PE bought above 112 (trigger 110), resting at the broker as order R1.
struct FlipWorld : EntryWorld {
  std::size_t old_index = 0;
  TradeRecord reentry;

  FlipWorld() {
    price("23450CE", 100);
    price("23450PE", 100);
    TradeRecord old = slice();
    old.order_type = "SL";
    old.ENTRY = Value::of(100.0);
    old_index = add(old);
    reentry = *flipped_record(old, {FlipKind::option, false, "Strike Prices", "", s().new_idx(), "10:16:00"});
    reentry.status = STATUS_PENDING;
    reentry.token = "23450PE";
    reentry.tradingsymbol = "NIFTY26MAR23450PE";
    reentry.order_price = 112;
    reentry.order_trigger = 110;
    reentry.data_dict = stops(20, 10);
  }
  std::size_t resting() {
    TradeRecord r = reentry;
    r.order_id = "R1";
    const std::size_t i = add(r);
    EXPECT_TRUE(engine->start_pending(i));
    return i;
  }
};

TEST(ExitAllTakesBack, AFlipsReEntryRestingAtTheBrokerIsCancelledOrItsFillExited) {
  enum class After { cancelled, filled_first, unconfirmed };
  struct Case {
    const char* name;
    After after;
    const char* message;
  };
  const Case cases[] = {
      {"cancel confirmed by a read", After::cancelled, MSG_EXITED_ALL},
      {"a fill read before the cancel", After::filled_first, MSG_EXITED_ALL},
      {"cancel not yet confirmed", After::unconfirmed,
       "Exited All; the entry of NIFTY 23450 PE is being cancelled - exited if it fills first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exit All's 5-s wait and the entry's watch run on one virtual clock: each step of the wait
    // waits until the watch has done what the case is about (the cancel read, the fill, or the
    // cancel sent), and an unconfirmed cancel, asked again 5 s after it went out, is not: the
    // entry's next look waits until what Exit All left has been read.
    std::promise<void> looked;
    const std::shared_future<void> look_on = looked.get_future().share();
    std::atomic<bool> cancel_out{false};
    FlipWorld w;
    struct Release {
      std::promise<void>& p;
      ~Release() { p.set_value(); }
    } release{looked};
    // Exit All names the entry it is cancelling before its first wait: a read of the cancel's outcome
    // holds back until then (a bounded hold), so a quick watch cannot settle the entry before it is named.
    std::atomic<bool> cancel_sent{false}, noted{false};
    w.broker->during([&, look_on](const Call& call) {
      if (call.kind == "query" && cancel_out) look_on.wait();
      if (call.kind == "query" && cancel_sent)
        for (int k = 0; k < 2000 && !noted; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (call.kind != "cancel") return;
      if (c.after != After::unconfirmed) cancel_sent = true;
      if (c.after == After::unconfirmed) cancel_out = true;
      if (c.after == After::cancelled) w.broker->script("query", Answer::cancelled());
      if (c.after == After::filled_first) {
        w.broker->script("query", Answer::filled(112.5));    // the entry's
        w.broker->otherwise("query", Answer::filled(99.0));  // its exit's
      }
    });
    const std::size_t i = w.resting();
    ASSERT_TRUE(w.eventually([&] { return !w.broker->calls("query").empty(); }));
    const auto exit_all_thread = std::this_thread::get_id();
    w.sleeper->set_on_sleep([&](std::chrono::milliseconds) {
      if (std::this_thread::get_id() != exit_all_thread) return;
      w.eventually([&] {
        switch (c.after) {
          case After::cancelled:
            return w.rec(i).status == STATUS_FINISHED;
          case After::filled_first:
            return w.rec(i).status != STATUS_PENDING;
          case After::unconfirmed:
            return cancel_out.load();
        }
        return true;
      });
    });
    std::string told;
    const std::string message = exit_all(w.s(), false, [&](const std::string& t) {
      told = t;
      noted = true;
    });
    w.sleeper->set_on_sleep(nullptr);
    EXPECT_EQ(told, "Exit All: cancelling the entry of NIFTY 23450 PE");
    EXPECT_EQ(message, c.message);
    EXPECT_TRUE(w.rec(w.old_index).sqf);
    const auto cancels = w.broker->calls("cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(arg_of(cancels[0], "OrderNO"), "R1");
    switch (c.after) {
      case After::cancelled:
        EXPECT_EQ(w.rec(i).status, STATUS_FINISHED);
        EXPECT_EQ(w.rec(i).EXIT_TYPE, "Cancelled");
        EXPECT_TRUE(w.broker->calls("place").empty());
        break;
      case After::filled_first:
        ASSERT_TRUE(w.eventually([&] { return w.rec(i).status == STATUS_FINISHED; })) << w.rec(i).status;
        EXPECT_EQ(w.rec(i).ENTRY, Value::of(112.5));
        EXPECT_EQ(w.rec(i).EXIT, Value::of(99.0));
        EXPECT_EQ(w.broker->calls("place").size(), 1u);  // its exit, once
        break;
      case After::unconfirmed:
        EXPECT_EQ(w.rec(i).status, STATUS_PENDING);
        EXPECT_TRUE(w.rec(i).cancel_pending);
        break;
    }
    EXPECT_NE(w.folder.log("orderlog.log").find("asked to cancel"), std::string::npos);
  }
}

// The other square-offs (Lock n Trail, the underlying's exit, the loss limits) take back a flip's
// re-entry resting at the broker as Exit All does: it is asked to cancel, once.
TEST(ExitAllTakesBack, EverySquareOffTakesBackAFlipsReEntry) {
  FlipWorld w;
  const std::size_t i = w.resting();
  w.s().sq_offer("Lock n Trail Exit");
  EXPECT_TRUE(w.rec(i).cancel_pending);
  EXPECT_NE(w.folder.log("orderlog.log").find("Lock n Trail Exit: flip re-entry"), std::string::npos);
  w.s().sq_offer("Lock n Trail Exit");
  EXPECT_EQ(count_of(w.folder.log("orderlog.log"), "asked to cancel"), 1u);
}

// The re-entry's order is out when Exit All comes: it is cancelled as soon as the broker has
// accepted it, and Exit All waits for that.
TEST(ExitAllTakesBack, AReEntryBeingSentIsCancelledOnceAccepted) {
  FlipWorld w;
  std::promise<void> answer;
  std::shared_future<void> go = answer.get_future().share();
  std::atomic<bool> in_call{false}, released{false}, waiting_told{false};
  const auto release = [&] {
    if (!released.exchange(true)) answer.set_value();
  };
  w.broker->during([&](const Call& c) {
    if (c.kind == "place" && !in_call.exchange(true)) go.wait();
    if (c.kind == "cancel") w.broker->script("query", Answer::cancelled());
  });
  w.broker->script("place", Answer::placed("R1"));
  w.sleeper->set_on_sleep([&](std::chrono::milliseconds) {
    if (waiting_told) release();
  });
  // Exit All's wait is counted in virtual steps: each takes a little real time too, so the
  // re-entry's answer, cancel and read (on a real thread, slow under a sanitizer) fit inside it.
  w.sleeper->set_real_pause(std::chrono::milliseconds(20));
  std::thread placing([&] { w.service->pending_slice(w.reentry, "SL", w.status()); });
  if (!w.eventually([&] { return in_call.load(); })) {
    release();
    placing.join();
    FAIL() << "the re-entry's order never reached the broker";
  }
  const std::string message = exit_all(w.s(), false, [&](const std::string&) { waiting_told = true; });
  release();
  placing.join();
  EXPECT_EQ(message, MSG_EXITED_ALL);
  ASSERT_EQ(w.book().size(), 2u);
  EXPECT_EQ(w.rec(1).EXIT_TYPE, "Cancelled");
  EXPECT_EQ(w.rec(1).order_id, "R1");
  ASSERT_EQ(w.broker->calls("cancel").size(), 1u);
  EXPECT_EQ(arg_of(w.broker->calls("cancel")[0], "OrderNO"), "R1");
  EXPECT_EQ(w.broker->calls("place").size(), 1u);
}

// What Exit All does not settle is named after what it did: an entry the trader placed is left
// waiting (said so), and a "Check Broker" row not yet marked checked is named for what it is.
TEST(ExitAllTakesBack, SaysWhatItExitedBesideWhatItLeaves) {
  struct Case {
    const char* name;
    bool open_trade;
    const char* waiting;  // the other record's state: "resting", "check", "checked" or "flip"
    const char* message;
  };
  const Case cases[] = {
      {"an unchecked Check Broker row", true, "check",
       "Exited All; the entry of NIFTY 23450 CE: its outcome is unknown: check the broker's order book; if it "
       "filled, it has no stop"},
      {"a checked one", true, "checked", MSG_EXITED_ALL},
      {"the trader's limit entry", true, "resting",
       "Exited All; the entry of NIFTY 23450 CE is still waiting - not "
       "cancelled"},
      {"only the trader's limit entry", false, "resting",
       "Exit All: the entry of NIFTY 23450 CE is still waiting - not cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryWorld w;
    TradeRecord other = w.slice();
    other.order_id = "L1";
    if (std::string(c.waiting) == "resting") {
      other.status = STATUS_PENDING;
      other.order_type = "LMT";
      other.order_price = 95;
    } else {
      other.status = STATUS_FINISHED;
      other.EXIT_TYPE = "Check Broker";
      other.broker_checked = std::string(c.waiting) == "checked";
    }
    const std::size_t i = w.add(other);
    if (c.open_trade) w.add(w.option());
    EXPECT_EQ(exit_all(w.s(), false), c.message);
    EXPECT_FALSE(w.rec(i).cancel_pending);
    EXPECT_TRUE(w.broker->calls().empty());
  }
}

}  // namespace
}  // namespace velmora::standalone::test
