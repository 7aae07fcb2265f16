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
