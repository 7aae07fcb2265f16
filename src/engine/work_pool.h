#pragma once

// The engine's own threads: fixed pools of named workers and one timer thread that hands due tasks
// to a pool. Every thread is owned and joined by `shutdown` (also run by the destructor); tasks
// still queued then are dropped, so their futures report a broken promise.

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
  WorkPool(std::string name_prefix, int workers);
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
  int size() const { return static_cast<int>(threads_.size()); }
  // True on one of this pool's workers: waiting there for another task of the pool could deadlock.
  bool on_worker() const;

 private:
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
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
