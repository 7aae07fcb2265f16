#pragma once

// Threads that outlive the call that started them: the egress re-check after a Connect and the feed
// renewal after a login. They are owned here, not detached, so that the program can ask them to
// stop and wait for them before main returns (they use shared sessions and loggers that static
// destruction takes away).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::brokers {

class BackgroundThreads {
 public:
  BackgroundThreads() = default;
  ~BackgroundThreads();  // stops and joins
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;

  // Runs fn on a new thread named `name` (15 characters kept); false, and nothing run, once
  // stopping. Finished threads are joined on the next start.
  bool start(std::string name, std::function<void()> fn);
  // Sets the stop flag the threads read at their waits and joins every thread. Later starts run nothing.
  void stop_and_join();
  bool stopping() const { return stopping_.load(); }
  // Reads true once stopping: a thread's calls give up on it (HttpRequest::abandon_when).
  const std::atomic<bool>* stop_flag() const { return &stopping_; }
  // Waits `seconds`, cut short by stop_and_join; false when stopping.
  bool pause(double seconds);
  // Threads started and not yet joined.
  int running();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked();

  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable stop_cv_;  // under mutex_
  std::vector<Entry> threads_;
};

// The program's background threads; main stops them before it returns.
BackgroundThreads& background_threads();

}  // namespace velmora::brokers
