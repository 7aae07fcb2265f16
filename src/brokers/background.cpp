#include "brokers/background.h"

#include "base/log.h"

#include <pthread.h>

#include <chrono>

namespace velmora::brokers {

BackgroundThreads::~BackgroundThreads() { stop_and_join(); }

void BackgroundThreads::reap_locked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

bool BackgroundThreads::start(std::string name, std::function<void()> fn) {
  std::lock_guard guard(mutex_);
  if (stopping_.load()) {
    VL_INFO("app", "{}: not started, the program is stopping", name);
    return false;
  }
  reap_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([name = std::move(name), fn = std::move(fn), done] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());  // the kernel keeps 15 characters
    try {
      fn();
    } catch (const std::exception& e) {
      VL_WARN("app", "{}: {}", name, e.what());
    } catch (...) {
      VL_WARN("app", "{}: failed", name);
    }
    done->store(true);
  });
  threads_.push_back({std::move(thread), std::move(done)});
  return true;
}

bool BackgroundThreads::pause(double seconds) {
  std::unique_lock guard(mutex_);
  return !stop_cv_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return stopping_.load(); });
}

void BackgroundThreads::stop_and_join() {
  std::vector<Entry> threads;
  {
    std::lock_guard guard(mutex_);
    stopping_.store(true);
    threads.swap(threads_);
  }
  stop_cv_.notify_all();
  for (auto& entry : threads)
    if (entry.thread.joinable()) entry.thread.join();
}

int BackgroundThreads::running() {
  std::lock_guard guard(mutex_);
  reap_locked();
  return static_cast<int>(threads_.size());
}

BackgroundThreads& background_threads() {
  // Never destroyed: main stops it explicitly, and a thread still asking for it during static
  // destruction must find it.
  static auto* threads = new BackgroundThreads();
  return *threads;
}

}  // namespace velmora::brokers
