#pragma once

// The engine's own threads: pools of named workers and one timer thread that hands due tasks to a
// pool. A pool keeps its core workers and, when a task finds every worker busy, starts another up
// to its limit; such a worker ends after a while without work. Every thread is owned and joined
// (an ended one by the next post, all by `shutdown`, also run by the destructor); tasks still
// queued at shutdown are dropped, so their futures report a broken promise.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::engine {

class WorkPool {
 public:
  // `max_workers` below `workers`: a fixed pool.
  WorkPool(std::string name_prefix, int workers, int max_workers = 0,
           std::chrono::milliseconds idle_end = std::chrono::seconds(30));
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues a task; false after shutdown (the task is dropped).
  bool post(std::function<void()> task);

  template <class F>
  auto submit(F f) -> std::future<decltype(f())> {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut;
  }

  void shutdown();
  // Workers running now.
  int size() const;
  // True on one of this pool's workers: waiting there for another task of the pool could deadlock.
  bool on_worker() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void run(bool core);
  void start_locked(bool core);
  void reap_locked();

  std::string prefix_;
  int core_;
  int max_;
  std::chrono::milliseconds idle_end_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  int idle_ = 0;     // workers waiting for a task
  int running_ = 0;  // workers whose loop has not returned
  int started_ = 0;  // for the names
  std::vector<Worker> threads_;
};

// Runs each task on `target` once its time has come. Nothing here sleeps in a pool worker.
class TimerQueue {
 public:
  using Steady = std::chrono::steady_clock;

  TimerQueue(std::string name, WorkPool& target);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  void after(std::chrono::milliseconds delay, std::function<void()> task);
  std::size_t pending() const;
  void shutdown();

 private:
  void run();

  WorkPool& target_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::multimap<Steady::time_point, std::function<void()>> due_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmora::engine
