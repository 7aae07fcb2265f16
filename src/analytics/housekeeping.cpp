#include "analytics/housekeeping.h"

#include "engine/model.h"

#include <pthread.h>

#include <exception>
#include <utility>

namespace velmora::analytics {

Housekeeping::Housekeeping(AnalyticsStore& store, std::string app_type, engine::Clock clock, LogFn log)
    : store_(store), app_type_(std::move(app_type)), clock_(std::move(clock)), log_(std::move(log)) {}

Housekeeping::~Housekeeping() { join(); }

void Housekeeping::log(base::LogLevel level, const std::string& message, const std::string& trace) {
  if (log_) {
    log_(level, message, trace);
    return;
  }
  base::log_line("engine", level, __func__, __LINE__, message, trace);
}

int Housekeeping::run_once() {
  try {
    const std::string today = engine::iso_local_date(engine::clock_now(clock_));
    store_.roll_up(app_type_, DETAIL_RETENTION_DAYS, today);
    const int pruned = store_.prune_detail(app_type_, DETAIL_RETENTION_DAYS, today);
    if (pruned > 0) {
      log(base::LogLevel::info, "analytics: rolled up and pruned " + std::to_string(pruned) + " trade row(s) past " +
                                    std::to_string(DETAIL_RETENTION_DAYS) +
                                    " days; the daily stats keep the history");
    }
    return pruned;
  } catch (const std::exception& e) {
    log(base::LogLevel::error, "analytics housekeeping failed", e.what());
  } catch (...) {
    log(base::LogLevel::error, "analytics housekeeping failed", "unknown error");
  }
  return 0;
}

void Housekeeping::start() {
  std::lock_guard g(mu_);
  // Runs that have ended are joined here, so the list holds only the ones still going.
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
  auto& run = runs_.emplace_back();
  runs_started_.fetch_add(1);
  run.thread = std::thread([this, &run] {
    pthread_setname_np(pthread_self(), "analytics-house");  // the kernel keeps 15 characters
    run_once();
    run.done.store(true);
  });
}

void Housekeeping::join() {
  std::list<Run> runs;
  {
    std::lock_guard g(mu_);
    runs.splice(runs.end(), runs_);
  }
  for (auto& r : runs) r.thread.join();
}

}  // namespace velmora::analytics
