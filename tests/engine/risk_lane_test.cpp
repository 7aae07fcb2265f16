#include "engine/risk_lane.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace velmora::engine;
using namespace std::chrono_literals;

namespace {

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::vector<std::string> threads;

  void operator()(const std::string& id) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard g(mu);
    seen.push_back(id);
    threads.push_back(name);
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return seen.size() >= n; });
  }
};

}  // namespace

TEST(RiskLane, CoalescesAndKeepsArrivalOrder) {
  Recorder rec;
  RiskLane lane([&](const std::string& id) { rec(id); }, 1, "risk-wendrel");
  lane.submit("A");
  lane.submit("A");
  lane.submit("A");
  EXPECT_EQ(lane.submitted(), 3u);
  EXPECT_EQ(lane.coalesced(), 2u);
  lane.submit("B");
  lane.submit("A");
  lane.submit("C");
  lane.submit("");  // ignored
  EXPECT_EQ(lane.submitted(), 6u);
  lane.start();
  ASSERT_TRUE(rec.wait_for(3));
  lane.stop();
  EXPECT_EQ(rec.seen, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(rec.threads.front(), "risk-wendrel-0");
  EXPECT_EQ(lane.evaluated(), 3u);
}

// A tick's legs are queued under one lock: repeats coalesce, and sleeping workers are woken for
// them at once (an idle worker otherwise looks again only after half a second).
TEST(RiskLane, ATicksLegsQueuedTogetherWakeTheSleepingWorkers) {
  Recorder rec;
  RiskLane lane([&](const std::string& id) { rec(id); }, 3, "risk-wendrel");
  lane.start();
  std::size_t seen = 0;
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(30ms);  // every worker asleep again
    const std::string r = std::to_string(round);
    const auto t0 = std::chrono::steady_clock::now();
    lane.submit_all({"a" + r, "b" + r, "a" + r, "", "c" + r});
    seen += 3;
    {
      std::unique_lock lk(rec.mu);
      ASSERT_TRUE(rec.cv.wait_for(lk, 5s, [&] { return rec.seen.size() >= seen; }));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms) << "round " << round;
  }
  EXPECT_EQ(lane.submitted(), 20u);
  EXPECT_EQ(lane.coalesced(), 5u);
  lane.stop();
  std::lock_guard g(rec.mu);
  EXPECT_EQ(rec.seen.size(), 15u);
}

TEST(RiskLane, FailingEvaluationDoesNotStopTheWorker) {
  Recorder rec;
  RiskLane lane([&](const std::string& id) {
    if (id == "bad") throw std::runtime_error("boom");
    rec(id);
  });
  lane.start();
  lane.submit("bad");
  lane.submit("good");
  ASSERT_TRUE(rec.wait_for(1));
  lane.stop();
  EXPECT_EQ(rec.seen, std::vector<std::string>{"good"});
  EXPECT_EQ(lane.evaluated(), 2u);
}

TEST(RiskLane, DrainOnceOnAStoppedLane) {
  Recorder rec;
  RiskLane lane([&](const std::string& id) { rec(id); }, 0);
  EXPECT_EQ(lane.workers(), 1);
  EXPECT_EQ(lane.drain_once(), 0u);
  lane.submit("X");
  lane.submit("Y");
  EXPECT_EQ(lane.drain_once(), 2u);
  EXPECT_EQ(rec.seen, (std::vector<std::string>{"X", "Y"}));
  EXPECT_FALSE(lane.running());
  lane.stop();  // stopping a stopped lane does nothing
}

TEST(RiskLane, StartTwiceStopIsPromptAndQueuedIdsWait) {
  std::atomic<int> calls{0};
  RiskLane lane([&](const std::string&) { ++calls; }, 3, "risk-t");
  lane.start();
  lane.start();
  EXPECT_TRUE(lane.running());
  const auto t0 = std::chrono::steady_clock::now();
  lane.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);  // idle workers leave at once, not after 2 s
  EXPECT_FALSE(lane.running());
  lane.submit("later");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 0);  // waits for a start
  EXPECT_EQ(lane.drain_once(), 1u);
}

TEST(RiskLane, TickDuringEvaluationQueuesTheLegAgain) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> runs{0};
  RiskLane lane(
      [&](const std::string&) {
        ++runs;
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
      },
      1);
  lane.start();
  lane.submit("L");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return entered; }));
  }
  lane.submit("L");  // not waiting any more: queued again
  EXPECT_EQ(lane.coalesced(), 0u);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 500 && runs.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  lane.stop();
  EXPECT_EQ(runs.load(), 2);
}

TEST(RiskLane, StopWaitsOnlyAsLongAsAsked) {
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  RiskLane lane(
      [&](const std::string&) {
        started = true;
        while (!release) std::this_thread::sleep_for(5ms);
        finished = true;
      },
      1);
  lane.start();
  lane.submit("slow");
  while (!started) std::this_thread::sleep_for(1ms);
  const auto t0 = std::chrono::steady_clock::now();
  lane.stop(0.1);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 90ms);
  EXPECT_LT(waited, 1s);
  EXPECT_FALSE(lane.running());
  EXPECT_FALSE(finished);  // the stop gave up waiting; the evaluation goes on
  // The busy worker is still the lane's: joining it waits for its evaluation to end.
  release = true;
  lane.join();
  EXPECT_TRUE(finished);
}

TEST(RiskLane, RestartAfterATimedOutStopServesTheNewWorkersAndJoinsTheOld) {
  std::atomic<bool> release{false};
  std::atomic<int> seen{0};
  RiskLane lane(
      [&](const std::string& id) {
        if (id == "slow")
          while (!release) std::this_thread::sleep_for(2ms);
        ++seen;
      },
      1);
  lane.start();
  lane.submit("slow");
  while (lane.evaluated() == 0) std::this_thread::sleep_for(1ms);
  lane.stop(0.01);
  lane.start();  // a new generation while the old worker is still busy
  lane.submit("fast");
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (seen.load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(seen.load(), 1);  // the new worker served "fast" while "slow" still runs
  release = true;
  lane.join();
  EXPECT_EQ(seen.load(), 2);
  EXPECT_FALSE(lane.running());
}

// A worker away in a broker call leaves the lane its number of workers: the legs waiting meanwhile
// are evaluated by a stand-in. Off the lane's workers the call just runs.
TEST(RiskLane, AWorkerAwayAtABrokerLeavesTheOthersEvaluating) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Recorder rec;
  RiskLane* lane_ptr = nullptr;
  RiskLane lane(
      [&](const std::string& id) {
        if (id == "crossing") {
          lane_ptr->run_away([&] {
            std::unique_lock lk(mu);
            cv.wait_for(lk, 10s, [&] { return release; });
          });
        }
        rec(id);
      },
      1);
  lane_ptr = &lane;
  bool ran_here = false;
  lane.run_away([&] { ran_here = true; });
  EXPECT_TRUE(ran_here);
  lane.start();
  lane.submit("crossing");
  while (lane.evaluated() == 0) std::this_thread::sleep_for(1ms);
  lane.submit("a");
  lane.submit("b");
  ASSERT_TRUE(rec.wait_for(2));  // served while the only worker is still away
  {
    std::lock_guard g(rec.mu);
    EXPECT_EQ(rec.seen, (std::vector<std::string>{"a", "b"}));
  }
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(rec.wait_for(3));
  lane.submit("c");
  ASSERT_TRUE(rec.wait_for(4));
  lane.join();  // every worker, the stand-in included, is joined
  EXPECT_FALSE(lane.running());
}

// The stand-in for a worker away at a broker is started with the lane and waits parked: repeated
// broker calls reuse the same threads, each set up once, and never start one on the way to the call.
TEST(RiskLane, BrokerCallsReuseTheParkedStandInInsteadOfStartingThreads) {
  std::atomic<int> started{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::set<std::thread::id> evaluated_on;
  Recorder rec;
  RiskLane* lane_ptr = nullptr;
  RiskLane lane(
      [&](const std::string& id) {
        {
          std::lock_guard g(mu);
          evaluated_on.insert(std::this_thread::get_id());
        }
        if (id.rfind("crossing", 0) == 0) {
          lane_ptr->run_away([&] {
            std::unique_lock lk(mu);
            cv.wait_for(lk, 10s, [&] { return release; });
          });
        }
        rec(id);
      },
      1, "risk", [&] { ++started; });
  lane_ptr = &lane;
  lane.start();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (started.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started.load(), 2);  // the worker and its parked stand-in, each set up as it starts

  std::size_t seen = 0;
  for (int round = 0; round < 3; ++round) {
    {
      std::lock_guard g(mu);
      release = false;
    }
    lane.submit("crossing-" + std::to_string(round));
    lane.submit("tick-" + std::to_string(round));
    seen += 1;
    ASSERT_TRUE(rec.wait_for(seen));  // the tick is served while the worker is still away
    {
      std::lock_guard g(rec.mu);
      EXPECT_EQ(rec.seen.back(), "tick-" + std::to_string(round));
    }
    {
      std::lock_guard g(mu);
      release = true;
    }
    cv.notify_all();
    seen += 1;
    ASSERT_TRUE(rec.wait_for(seen));
  }
  EXPECT_EQ(started.load(), 2);  // no thread was started for any of the three calls
  {
    std::lock_guard g(mu);
    EXPECT_LE(evaluated_on.size(), 2u);
  }
  lane.join();
  EXPECT_FALSE(lane.running());
}

// A broker call made while another worker sleeps with nothing queued leaves the stand-in parked;
// the ids queued next wake it, so they are served even when the sleeping worker is kept busy.
TEST(RiskLane, AStandInLeftParkedByABrokerCallIsWokenByTheNextIds) {
  std::atomic<int> started{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Recorder rec;
  RiskLane* lane_ptr = nullptr;
  auto hold = [&] {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return release; });
  };
  RiskLane lane(
      [&](const std::string& id) {
        if (id == "crossing") lane_ptr->run_away(hold);
        if (id == "slow") hold();
        rec(id);
      },
      2, "risk", [&] { ++started; });
  lane_ptr = &lane;
  lane.start();
  std::this_thread::sleep_for(50ms);  // both workers asleep: the crossing's call wakes no stand-in
  lane.submit("crossing");
  while (lane.evaluated() < 1) std::this_thread::sleep_for(1ms);
  lane.submit("slow");
  while (lane.evaluated() < 2) std::this_thread::sleep_for(1ms);
  lane.submit("tick");
  ASSERT_TRUE(rec.wait_for(1));  // served with one worker away and the other busy
  {
    std::lock_guard g(rec.mu);
    EXPECT_EQ(rec.seen, std::vector<std::string>{"tick"});
  }
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(rec.wait_for(3));
  lane.submit("after");
  ASSERT_TRUE(rec.wait_for(4));
  EXPECT_EQ(started.load(), 3);  // two workers and the stand-in: no thread started for the call
  lane.join();
  EXPECT_FALSE(lane.running());
}

// A worker takes the waiting legs in shares; what is left of its share when it leaves for a broker
// call, or when the lane stops, goes back to the head of the queue in its order.
TEST(RiskLane, AShareNotEvaluatedYetIsGivenBack) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto hold = [&] {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return release; });
  };
  auto let_go = [&] {
    {
      std::lock_guard g(mu);
      release = true;
    }
    cv.notify_all();
  };
  {
    SCOPED_TRACE("a broker call");
    Recorder rec;
    RiskLane* lane_ptr = nullptr;
    RiskLane lane(
        [&](const std::string& id) {
          if (id == "crossing") {
            lane_ptr->submit("a");  // a tick for a leg of the share: queued again, behind
            lane_ptr->run_away(hold);
          }
          rec(id);
        },
        1);
    lane_ptr = &lane;
    lane.start();
    std::this_thread::sleep_for(50ms);  // the worker asleep: it takes all four at once
    lane.submit_all({"crossing", "a", "b", "c"});
    ASSERT_TRUE(rec.wait_for(3));  // evaluated while the call is out
    {
      std::lock_guard g(rec.mu);
      EXPECT_EQ(rec.seen, (std::vector<std::string>{"b", "c", "a"}));
    }
    let_go();
    ASSERT_TRUE(rec.wait_for(4));
    lane.join();
    EXPECT_EQ(lane.evaluated(), 4u);
    EXPECT_EQ(lane.submitted(), 5u);
    EXPECT_EQ(lane.coalesced(), 1u);  // the leg given back while it waited again
  }
  {
    SCOPED_TRACE("a stop");
    release = false;
    Recorder rec;
    RiskLane lane(
        [&](const std::string& id) {
          if (id == "x") hold();
          rec(id);
        },
        1);
    lane.start();
    std::this_thread::sleep_for(50ms);
    lane.submit_all({"x", "y", "z"});
    while (lane.evaluated() == 0) std::this_thread::sleep_for(1ms);
    auto stopping = std::async(std::launch::async, [&] { lane.stop(5.0); });
    while (lane.running()) std::this_thread::sleep_for(1ms);
    let_go();
    stopping.get();
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_EQ(lane.drain_once(), 2u);  // the rest waited in the queue
    std::lock_guard g(rec.mu);
    EXPECT_EQ(rec.seen, (std::vector<std::string>{"x", "y", "z"}));
  }
  {
    SCOPED_TRACE("a new start");
    release = false;
    Recorder rec;
    RiskLane lane(
        [&](const std::string& id) {
          if (id == "x") hold();
          rec(id);
        },
        1);
    lane.start();
    std::this_thread::sleep_for(50ms);
    lane.submit_all({"x", "y", "z"});
    while (lane.evaluated() == 0) std::this_thread::sleep_for(1ms);
    lane.stop(0.0);  // the worker stays busy past the stop
    lane.start();
    std::this_thread::sleep_for(10ms);  // the new worker asleep, for half a second at most
    const auto t0 = std::chrono::steady_clock::now();
    let_go();
    ASSERT_TRUE(rec.wait_for(3));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);  // woken for the rest, not at its timeout
    lane.join();
    std::lock_guard g(rec.mu);
    EXPECT_EQ(rec.seen, (std::vector<std::string>{"x", "y", "z"}));
  }
}
