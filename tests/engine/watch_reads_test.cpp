// What the position watch reads and when: its rounds run on workers of their own, apart from the
// workers that read fills and orders; an order's fill and the leg it changes land in one commit, so
// no reader finds one without the other; a difference counts only when two reads agree over the same
// working orders, fills and broker position; and an order still working widens what the broker may
// hold only while its fill may lag the read: the broker's own book of a resting order explains exactly
// what it filled. A raised leg's parked stop and target are cut to what the broker holds of it.

#include "late_order_fixture.h"

#include "engine/activity.h"
#include "engine/ledger_commits.h"
#include "engine/runtime_engine_impl.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing_engine {
namespace {

constexpr const char* SYMBOL = "NIFTY26D2924000CE";

class WatchReads : public LateOrderFixture {
 protected:
  void SetUp() override {
    LateOrderFixture::SetUp();
    listen();
  }
  void watch_read() {
    clock.advance_s(POSITION_WATCH_EVERY_S + 1);
    check_now();
  }
  void broker_holds(std::int64_t call) {
    std::vector<NetPosition> rows;
    if (call != 0) rows.push_back({"NFO", "111", SYMBOL, "MIS", call, call});
    dhan_live->set_positions(rows);
  }
  void settle() { ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000)); }
  // A fresh broker, ledger and engine: what one case leaves is not the next one's.
  void fresh() {
    engine.reset();
    ledger = std::make_unique<Ledger>(dir_ / ("run-" + std::to_string(++runs_) + ".db"), Ledger::ScopeFn{}, clock.fn());
    dhan_live = std::make_shared<ScriptedAdapter>("DhanScripted");
    dhan_live->clock = clock.fn();
    make_engine();
    listen();
  }
  int runs_ = 0;
};

// Every positions round runs on the watch's own workers: none takes a worker that reads fills.
TEST_F(WatchReads, PositionsRoundsRunOnTheWatchsOwnWorker) {
  auto mu = std::make_shared<std::mutex>();
  auto names = std::make_shared<std::vector<std::string>>();
  dhan_live->set_on_positions([mu, names] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard g(*mu);
    names->emplace_back(name);
  });
  open_leg();
  settle();
  watch_read();
  watch_read();
  std::lock_guard g(*mu);
  ASSERT_GE(names->size(), 2u);
  for (const auto& n : *names) EXPECT_EQ(n.rfind("disc-watch-", 0), 0u) << n;
}

// A reader of the ledger, woken at every commit while the writer waits for it, never finds an order's
// fill without the leg quantity it changed: not an entry's, not a resting exit's read as filled.
TEST_F(WatchReads, AReaderNeverFindsAFillWithoutTheLegItChanged) {
  dhan_live->fill_at_once = false;
  const std::string id = open_leg().id;
  ASSERT_EQ(ledger->get_trade(id)->status, "opening");

  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t asked = 0, answered = 0;
  bool stop = false;
  std::vector<std::string> torn;
  std::thread reader([&] {
    std::unique_lock g(mu);
    while (true) {
      cv.wait(g, [&] { return stop || answered < asked; });
      if (stop) return;
      g.unlock();
      const auto leg = ledger->get_trade(id);
      const auto orders = ledger->orders_for(id);
      g.lock();
      for (const auto& o : orders) {
        if (o.status != "complete" || o.filled_qty <= 0) continue;
        if (o.purpose == "entry" && leg->open_quantity == 0 && leg->status == "opening")
          torn.push_back("entry complete, leg opening");
        if (o.purpose != "entry" && leg->open_quantity > 0)
          torn.push_back("exit complete, leg holds " + std::to_string(leg->open_quantity));
      }
      answered = asked;
      cv.notify_all();
    }
  });
  const int listener = add_commit_listener(*ledger, [&](const std::vector<LedgerChange>&) {
    std::unique_lock g(mu);
    const auto mine = ++asked;
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(2), [&] { return answered >= mine || stop; });
  });

  const auto entry = orders_of(id, "entry").at(0);
  dhan_live->fill(*entry.broker_order_id, 100.0);
  engine->_refresh_trade_orders(*ledger->get_trade(id), true);
  settle();
  ASSERT_EQ(ledger->get_trade(id)->open_quantity, 75);
  ASSERT_TRUE(engine->exit(id).ok);
  settle();
  const auto exit = orders_of(id, "exit").at(0);
  ASSERT_TRUE(exit.is_live_working());
  dhan_live->fill(*exit.broker_order_id, 101.0);
  engine->_refresh_trade_orders(*ledger->get_trade(id), true);
  settle();
  EXPECT_EQ(ledger->get_trade(id)->status, "closed");

  remove_commit_listener(*ledger, listener);
  {
    std::lock_guard g(mu);
    stop = true;
    EXPECT_GT(asked, 0u);
  }
  cv.notify_all();
  reader.join();
  EXPECT_TRUE(torn.empty()) << torn.front();
}

// Read 1 finds the broker still holding a leg whose exit the ledger already has; read 2, after another
// leg's entry filled, finds the broker without that fill yet. Each is a difference over a different set
// of fills: neither is raised, and the next read agrees.
TEST_F(WatchReads, ADifferenceStraddlingAFillIsNeverRaised) {
  const std::string a = open_leg().id;
  settle();
  broker_holds(75);
  watch_read();
  ASSERT_TRUE(engine->exit(a).ok);
  ASSERT_EQ(ledger->get_trade(a)->status, "closed");
  watch_read();  // the broker 75, the legs 0
  const std::string b = open_leg().id;
  settle();
  broker_holds(0);
  watch_read();  // the broker 0, the legs 75: over the entry's fill the first read did not have
  broker_holds(75);
  watch_read();
  watch_read();
  EXPECT_EQ(events_of("position_differs", a), 0);
  EXPECT_EQ(events_of("position_differs", b), 0);
  EXPECT_NE(check_of(b), "found");
}

// A bought leg with its stop and target resting at the broker, the broker's own book showing them
// unfilled: the broker at 0, short 75 or long 150 beside it is raised on the second agreeing read.
// A stop the broker filled that this program has not read yet may explain 0: nothing is raised. Once
// raised, the stop and target are cut to what the broker holds of the leg (cancelled at 0), the alarm
// says so, and the trader's later move of the stop respects it.
TEST_F(WatchReads, ABrokerBesideRestingOrdersIsRaisedOnTheSecondAgreeingReadAndTheirSizeCutToIt) {
  struct Case {
    const char* name;
    std::int64_t lots;
    std::int64_t broker;
    bool stop_filled_unread;
    bool raised;
    std::int64_t parked;  // what the stop and target stand for once raised (0: cancelled)
  };
  for (const auto& c : std::vector<Case>{{"the broker flat", 1, 0, false, true, 0},
                                         {"the broker short 75", 1, -75, false, true, 0},
                                         {"the broker long 150", 1, 150, false, true, 75},
                                         {"the broker holds half of a leg of 150", 2, 75, false, true, 75},
                                         {"the stop filled at the broker, not read here yet", 1, 0, true, false, 75}}) {
    SCOPED_TRACE(c.name);
    fresh();
    engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "Both"; });
    const std::string id = open_leg("live", c.lots).id;
    dhan_live->fill_at_once = false;
    engine->set_sl_target(id, 90.0, 130.0);
    settle();
    const auto stop = orders_of(id, "stop_loss").at(0);
    ASSERT_TRUE(stop.is_live_working());
    ASSERT_TRUE(orders_of(id, "target").at(0).is_live_working());
    if (c.stop_filled_unread) dhan_live->fill(*stop.broker_order_id, 90.0);
    broker_holds(c.broker);
    watch_read();
    EXPECT_EQ(events_of("position_differs", id), 0) << "raised on one read";
    watch_read();
    watch_read();
    EXPECT_EQ(events_of("position_differs", id), c.raised ? 1 : 0);
    EXPECT_EQ(check_of(id) == "found", c.raised);
    if (!c.raised) continue;
    // What rests at the broker for the leg's stop and target.
    auto resting = [&] {
      std::int64_t most = 0;
      for (const auto& o : dhan_live->orders())
        if (o.status == "open" && o.request.direction == "sell") most = std::max(most, o.request.quantity - o.filled);
      return most;
    };
    ASSERT_TRUE(eventually([&] { return resting() == c.parked && EngineAccess::steps_idle(*engine); }, 5000))
        << resting();
    const Trade leg = *ledger->get_trade(id);
    const auto alarm = notice_for("position_differs", &leg);
    ASSERT_TRUE(alarm);
    const bool cut = c.parked < 75 * c.lots;
    EXPECT_EQ(alarm->message.find(c.parked == 0 ? "The stop and target were cancelled: the broker holds none of this leg"
                                                : "The stop and target were cut to 75") != std::string::npos,
              cut)
        << alarm->message;
    // The trader moves the stop: it stays within what the broker holds.
    engine->set_sl_target(id, 95.0, 130.0);
    ASSERT_TRUE(eventually([&] { return EngineAccess::steps_idle(*engine); }, 5000));
    EXPECT_EQ(resting(), c.parked);
    std::int64_t placed_most = 0;
    for (const auto& o : dhan_live->orders())
      if (o.request.direction == "sell" && o.status == "open") placed_most = std::max(placed_most, o.request.quantity);
    EXPECT_LE(placed_most, c.parked);
  }
}

}  // namespace
}  // namespace velmora::testing_engine
