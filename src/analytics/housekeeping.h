#pragma once

// A tool's analytics housekeeping: roll its closed trades up into the daily table, then prune the
// detail past the retention window. The tool service owns one and starts a run at every start of its
// tick loop; each run is one short thread named "analytics-housekeeping", joined by `join` or at
// destruction, so no run outlives the store it works on.

#include "analytics/store.h"
#include "base/log.h"
#include "engine/clock.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::analytics {

class Housekeeping {
 public:
  using LogFn = std::function<void(base::LogLevel level, const std::string& message, const std::string& trace)>;

  // `clock` gives today's date (none: the system clock); `log` receives the lines (none: the engine log).
  Housekeeping(AnalyticsStore& store, std::string app_type, engine::Clock clock = {}, LogFn log = {});
  ~Housekeeping();
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

  // One roll-up and prune on the calling thread; returns the trades pruned. A failure is logged with
  // its trace and goes no further (0).
  int run_once();

  // Starts one run on a thread of its own and returns at once.
  void start();
  // Waits for every run started so far.
  void join();
  int runs_started() const { return runs_started_.load(); }

 private:
  struct Run {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void log(base::LogLevel level, const std::string& message, const std::string& trace = {});

  AnalyticsStore& store_;
  const std::string app_type_;
  engine::Clock clock_;
  LogFn log_;
  std::mutex mu_;
  std::list<Run> runs_;
  std::atomic<int> runs_started_{0};
};

}  // namespace velmora::analytics
