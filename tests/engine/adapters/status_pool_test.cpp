#include "engine/adapters/status_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace velmora::engine::adapters {
namespace {

using namespace std::chrono_literals;

TEST(StatusPool, EightNamedWorkersServeEveryAdapter) {
  StatusPool& pool = StatusPool::shared();
  EXPECT_EQ(&pool, &StatusPool::shared());
  ASSERT_EQ(pool.size(), 8);
  // Eight reads that each wait for all eight to have started: only eight workers at once can end them.
  std::mutex m;
  std::condition_variable cv;
  int started = 0, finished = 0;
  std::set<std::string> names;
  for (int i = 0; i < 8; ++i)
    pool.submit([&] {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::unique_lock lock(m);
      names.insert(name);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return started == 8; });
      ++finished;
      cv.notify_all();
    });
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return finished == 8; }));
  EXPECT_EQ(names.size(), 8u);
  for (const auto& n : names) EXPECT_EQ(n.rfind("status-read-", 0), 0u) << n;
}

TEST(StatusPool, HedgeAnswersWithTheFirstSuccessOrTheFirstFailure) {
  StatusPool pool(4);
  struct Case {
    std::string name;
    std::chrono::milliseconds first_takes, second_takes;
    bool first_fails, second_fails;
    int hedges;          // log lines asked for
    std::string answer;  // the value, or the failure's text
  } cases[] = {
      {"quick answer", 0ms, 0ms, false, false, 0, "read-1"},
      {"quick failure is the answer", 0ms, 0ms, true, false, 0, "fail-1"},
      {"slow first, second wins", 600ms, 0ms, false, false, 1, "read-2"},
      {"slow first fails, second wins", 600ms, 0ms, true, false, 1, "read-2"},
      {"second fails, first still answers", 300ms, 0ms, false, true, 1, "read-1"},
      {"both fail: the first failure", 300ms, 0ms, true, true, 1, "fail-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = std::make_shared<std::atomic<int>>(0);
    int hedges = 0;
    std::string got;
    try {
      got = hedged<std::string>(
          pool,
          [c, calls]() -> std::string {
            const int n = ++*calls;
            std::this_thread::sleep_for(n == 1 ? c.first_takes : c.second_takes);
            if (n == 1 ? c.first_fails : c.second_fails) throw std::runtime_error("fail-" + std::to_string(n));
            return "read-" + std::to_string(n);
          },
          [&] { ++hedges; }, 0.1);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.answer);
    EXPECT_EQ(hedges, c.hedges);
  }
}

}  // namespace
}  // namespace velmora::engine::adapters
