#include "engine/work_pool.h"

#include "base/log.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

namespace velmora::engine {

namespace {
void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }
thread_local const WorkPool* current_pool = nullptr;
}  // namespace

bool WorkPool::on_worker() const { return current_pool == this; }

WorkPool::WorkPool(std::string prefix, int workers, int max_workers, std::chrono::milliseconds idle_end)
    : prefix_(std::move(prefix)),
      core_(workers < 1 ? 1 : workers),
      max_(std::max(core_, max_workers)),
      idle_end_(idle_end) {
  std::lock_guard g(mu_);
  threads_.reserve(static_cast<std::size_t>(core_));
  for (int i = 0; i < core_; ++i) start_locked(true);
}

WorkPool::~WorkPool() { shutdown(); }

int WorkPool::size() const {
  std::lock_guard g(mu_);
  return running_;
}

void WorkPool::start_locked(bool core) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ++running_;
  threads_.push_back(Worker{std::thread([this, core, finished, name = prefix_ + "-" + std::to_string(started_++)] {
                              name_thread(name);
                              current_pool = this;
                              run(core);
                              finished->store(true);
                            }),
                            finished});
}

void WorkPool::reap_locked() {
  std::erase_if(threads_, [](Worker& w) {
    if (!w.finished->load()) return false;
    w.thread.join();  // its loop has returned: the join is immediate
    return true;
  });
}

bool WorkPool::post(std::function<void()> task) {
  {
    std::lock_guard g(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    // Every worker busy (or already spoken for by an earlier task): one more, within the limit.
    if (static_cast<int>(queue_.size()) > idle_ && running_ < max_) {
      reap_locked();
      start_locked(false);
    }
  }
  wake_.notify_one();
  return true;
}

void WorkPool::run(bool core) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock g(mu_);
      ++idle_;
      bool ended = false;
      if (core) {
        wake_.wait(g, [&] { return stopping_ || !queue_.empty(); });
      } else {
        ended = !wake_.wait_for(g, idle_end_, [&] { return stopping_ || !queue_.empty(); });
      }
      --idle_;
      if (stopping_ || ended) {
        --running_;
        return;
      }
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
  std::vector<Worker> all;
  {
    std::lock_guard g(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    all.swap(threads_);
  }
  wake_.notify_all();
  for (auto& w : all)
    if (w.thread.joinable()) w.thread.join();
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
