#include "engine/adapters/status_pool.h"

#include "base/egress.h"
#include "base/log.h"

#include <pthread.h>

namespace velmora::engine::adapters {

StatusPool::StatusPool(int workers) {
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { run(i + 1); });
}

StatusPool::~StatusPool() {
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void StatusPool::submit(std::function<void()> task) {
  {
    std::lock_guard g(mutex_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

StatusPool& StatusPool::shared() {
  // What a read still finishing while the process exits may touch is set up first, so that it
  // outlives the pool: the broker logger, and the pattern that takes credentials out of an
  // error's address.
  static StatusPool& pool = []() -> StatusPool& {
    base::get_logger("broker");
    (void)base::egress::redact("");
    static StatusPool p;
    return p;
  }();
  return pool;
}

void StatusPool::run(int index) {
  const std::string name = "status-read-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.c_str());
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A read reports through its own state; nothing may end a worker.
    }
  }
}

}  // namespace velmora::engine::adapters
