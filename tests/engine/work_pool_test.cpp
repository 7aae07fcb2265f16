#include "engine/pnl_writer.h"
#include "engine/work_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace velmora::engine;
using namespace std::chrono_literals;

namespace {

// Tasks that each stay until `n` of them run at once (or give up), noting how many ran together.
struct Crowd {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int peak = 0;

  void stay(int n, std::chrono::milliseconds patience) {
    std::unique_lock lk(mu);
    peak = std::max(peak, ++running);
    cv.notify_all();
    cv.wait_for(lk, patience, [&] { return peak >= n; });
    --running;
  }
};

bool eventually(const std::function<bool()>& f) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

}  // namespace

TEST(WorkPool, GrowsWhileTasksWaitUpToItsLimitAndShrinksBackWhenIdle) {
  struct Case {
    int core, max, tasks, peak;
    std::chrono::milliseconds patience;
  };
  for (const Case c : {Case{2, 25, 25, 25, 5s}, Case{3, 5, 5, 5, 5s},
                       Case{2, 4, 6, 4, 300ms},    // the limit holds
                       Case{2, 0, 4, 2, 300ms}}) {  // a fixed pool never grows
    SCOPED_TRACE(testing::Message() << c.core << " core, up to " << c.max << ", " << c.tasks << " tasks");
    WorkPool pool("t", c.core, c.max, 50ms);
    Crowd crowd;
    std::atomic<int> done{0};
    for (int i = 0; i < c.tasks; ++i)
      ASSERT_TRUE(pool.post([&] {
        crowd.stay(c.tasks, c.patience);
        ++done;
      }));
    ASSERT_TRUE(eventually([&] { return done.load() == c.tasks; }));
    EXPECT_EQ(crowd.peak, c.peak);
    EXPECT_TRUE(eventually([&] { return pool.size() == c.core; }));  // extra workers end when idle
    std::atomic<bool> again{false};
    ASSERT_TRUE(pool.post([&] { again = true; }));
    EXPECT_TRUE(eventually([&] { return again.load(); }));
  }
}

TEST(WorkPool, ShutdownJoinsEveryWorkerAndDropsWhatWaits) {
  WorkPool pool("t", 1, 3, 10s);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> started{0}, ran{0};
  for (int i = 0; i < 3; ++i)
    pool.post([&] {
      ++started;
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open; });
      ++ran;
    });
  ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
  EXPECT_EQ(pool.size(), 3);
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 2; ++i) waiting.push_back(pool.submit([&] { ++ran; }));  // at the limit: they queue
  // The gate opens while shutdown waits for the running tasks: the queued ones never start.
  std::thread opener([&] {
    std::this_thread::sleep_for(300ms);
    std::lock_guard g(mu);
    open = true;
    cv.notify_all();
  });
  pool.shutdown();
  opener.join();
  EXPECT_EQ(pool.size(), 0);
  EXPECT_EQ(ran.load(), 3);
  for (auto& f : waiting) EXPECT_THROW(f.get(), std::future_error);
  EXPECT_FALSE(pool.post([&] { ++ran; }));
}

// Batches posted while the writer is busy wait and merge, a leg's latest P&L winning; what is
// queued at shutdown is written, and a batch posted after it is written by the caller.
TEST(PnlWriter, MergesWhileBusyAndLosesNothingAtShutdown) {
  using Batch = std::vector<PnlWriter::Write>;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool first_in = false;
  std::vector<Batch> seen;
  std::vector<std::thread::id> on;
  PnlWriter writer([&](const Batch& b) {
    std::unique_lock lk(mu);
    seen.push_back(b);
    on.push_back(std::this_thread::get_id());
    first_in = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  writer.post({{"A", 1.0, 1}});
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return first_in; }));
  }
  writer.post({{"A", 2.0, 2}, {"B", 5.0, 1}});
  writer.post({{"A", 3.0, 3}});
  writer.post({});
  {
    std::lock_guard g(mu);
    release = true;
    cv.notify_all();
  }
  writer.flush();
  {
    std::lock_guard g(mu);
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen[1].size(), 2u);
    EXPECT_EQ(seen[1][0].trade_id, "A");
    EXPECT_DOUBLE_EQ(seen[1][0].unrealized, 3.0);
    EXPECT_EQ(seen[1][0].version, 3u);
    EXPECT_EQ(seen[1][1].trade_id, "B");
    EXPECT_NE(on[1], std::this_thread::get_id());
  }
  writer.post({{"C", 7.0, 1}});
  writer.shutdown();
  writer.post({{"D", 8.0, 1}});
  std::lock_guard g(mu);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].at(0).trade_id, "C");
  EXPECT_EQ(seen[3].at(0).trade_id, "D");
  EXPECT_EQ(on[3], std::this_thread::get_id());
}
