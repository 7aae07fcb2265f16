#include "engine/work_pool.h"

#include "base/log.h"

#include <pthread.h>

#include <exception>

namespace velmora::engine {

namespace {
void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }
thread_local const WorkPool* current_pool = nullptr;
}  // namespace

bool WorkPool::on_worker() const { return current_pool == this; }

WorkPool::WorkPool(std::string prefix, int workers) {
  if (workers < 1) workers = 1;
  threads_.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i)
    threads_.emplace_back([this, name = prefix + "-" + std::to_string(i)] {
      name_thread(name);
      current_pool = this;
      run();
    });
}

WorkPool::~WorkPool() { shutdown(); }

bool WorkPool::post(std::function<void()> task) {
  {
    std::lock_guard g(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void WorkPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock g(mu_);
      wake_.wait(g, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      VL_ERROR("engine", "engine task failed: {}", e.what());
    } catch (...) {
      VL_ERROR("engine", "engine task failed");
    }
  }
}

void WorkPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard g(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // Dropped outside the lock: a packaged task's destructor wakes its waiter.
  dropped.clear();
}

TimerQueue::TimerQueue(std::string name, WorkPool& target) : target_(target) {
  thread_ = std::thread([this, name = std::move(name)] {
    name_thread(name);
    run();
  });
}

TimerQueue::~TimerQueue() { shutdown(); }

void TimerQueue::after(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard g(mu_);
    if (stopping_) return;
    due_.emplace(Steady::now() + delay, std::move(task));
  }
  wake_.notify_one();
}

std::size_t TimerQueue::pending() const {
  std::lock_guard g(mu_);
  return due_.size();
}

void TimerQueue::run() {
  std::unique_lock g(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      wake_.wait(g);
      continue;
    }
    const auto first = due_.begin()->first;
    if (Steady::now() < first) {
      wake_.wait_until(g, first);
      continue;
    }
    auto task = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    g.unlock();
    target_.post(std::move(task));
    g.lock();
  }
}

void TimerQueue::shutdown() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard g(mu_);
  due_.clear();
}

}  // namespace velmora::engine
