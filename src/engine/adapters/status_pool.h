#pragma once

// The process-wide pool of status-read workers (threads "status-read-1" .. "status-read-8") that
// runs hedged status reads for every adapter of every tool, and the hedge itself: a read that has
// not answered within STATUS_HEDGE_AFTER_S is asked once more and the first success wins.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::engine::adapters {

inline constexpr double STATUS_HEDGE_AFTER_S = 1.0;
inline constexpr int STATUS_POOL_SIZE = 8;

class StatusPool {
 public:
  explicit StatusPool(int workers = STATUS_POOL_SIZE);
  // Finishes the queued reads and joins every worker.
  ~StatusPool();
  StatusPool(const StatusPool&) = delete;
  StatusPool& operator=(const StatusPool&) = delete;

  void submit(std::function<void()> task);
  int size() const { return static_cast<int>(threads_.size()); }

  // The one pool of the process.
  static StatusPool& shared();

 private:
  void run(int index);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Runs `read` on the pool; when it has not answered within `hedge_after_s`, calls `on_hedge` and
// runs it a second time. A success is the answer as soon as it comes; when both fail, the first
// failure is raised. A read still running when the other answered is left to finish on its worker
// (it must own everything it touches) and its result is dropped.
template <class T>
T hedged(StatusPool& pool, std::function<T()> read, const std::function<void()>& on_hedge,
         double hedge_after_s = STATUS_HEDGE_AFTER_S);

}  // namespace velmora::engine::adapters

#include "engine/adapters/status_pool_impl.h"
