// What the position watch reads and when: its rounds run on a worker of their own, apart from the
// workers that read fills and orders; an order's fill and the leg it changes land in one commit, so
// no reader finds one without the other; a difference counts only when two reads agree over the same
// working orders and fills; and orders still working widen what the broker may hold without
// blinding the watch to a position outside every outcome they could make.

#include "late_order_fixture.h"

#include "engine/ledger_commits.h"
#include "engine/runtime_engine_impl.h"

#include <pthread.h>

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
};

// Every positions round runs on the watch's own worker: none takes a worker that reads fills.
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
  for (const auto& n : *names) EXPECT_EQ(n, "disc-watch-0");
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

// A leg of 75 with its stop and target parked at the broker can end between 0 and 75 whichever fills:
// the broker at 0 is inside that, and nothing is raised; at 150 it is outside, and the second read over
// the same orders raises it.
TEST_F(WatchReads, ABrokerOutsideWhatTheWorkingOrdersCouldMakeIsRaisedWhileTheyRest) {
  for (const std::int64_t broker : {0, 150}) {
    SCOPED_TRACE(broker);
    engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "Both"; });
    const std::string id = open_leg().id;
    dhan_live->fill_at_once = false;
    engine->set_sl_target(id, 90.0, 130.0);
    settle();
    ASSERT_TRUE(orders_of(id, "stop_loss").at(0).is_live_working());
    ASSERT_TRUE(orders_of(id, "target").at(0).is_live_working());
    broker_holds(broker);
    watch_read();
    EXPECT_EQ(events_of("position_differs", id), 0) << "raised on one read";
    watch_read();
    EXPECT_EQ(events_of("position_differs", id), broker == 150 ? 1 : 0);
    EXPECT_EQ(check_of(id) == "found", broker == 150);
    if (broker != 0) continue;
    // Out of the way of the next case: flat here and at the broker.
    dhan_live->fill_at_once = true;
    engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "None"; });
    ASSERT_TRUE(engine->exit(id, std::nullopt, "MANUAL_EXIT", std::nullopt, true).ok);
    settle();
    ASSERT_EQ(ledger->get_trade(id)->status, "closed");
    broker_holds(0);
    watch_read();
  }
}

}  // namespace
}  // namespace velmora::testing_engine
