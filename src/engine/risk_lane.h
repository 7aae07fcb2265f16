#pragma once

// The tick-driven side of risk evaluation: feeds queue the ids of legs whose instrument ticked;
// worker threads evaluate them at once. A leg waits at most once (the evaluation reads the latest
// price when it runs, so a repeat adds nothing). A worker takes its share of the waiting legs (at
// most 16) under one lock and evaluates them oldest first; the share's rest goes back to the head
// of the queue when the worker leaves for a broker call or the lane stops. The lane knows nothing
// of legs; the engine's per-leg lock keeps two evaluations of one leg apart.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::engine {

inline constexpr int DEFAULT_WORKERS = 3;

class RiskLane {
 public:
  using Evaluate = std::function<void(const std::string& trade_id)>;
  // Run first on every thread the lane starts, before it serves: what a thread would otherwise set
  // up on its first evaluation or broker call (a database connection) is ready before a tick needs it.
  using ThreadStart = std::function<void()>;

  // Nothing starts here. Fewer than one worker means one.
  explicit RiskLane(Evaluate evaluate, int workers = DEFAULT_WORKERS, std::string name = "risk",
                    ThreadStart on_thread_start = {});
  ~RiskLane();
  RiskLane(const RiskLane&) = delete;
  RiskLane& operator=(const RiskLane&) = delete;

  void start();
  // Wakes every worker and waits up to `wait_s` for each; ids still waiting stay queued. A worker
  // busy past the wait finishes its evaluation on its own and then ends; it stays owned by the lane
  // and is joined by a later start, stop or `join`.
  void stop(double wait_s = 2.0);
  // Stops and waits, without a limit, for every worker ever started; the destructor does this, so
  // no worker outlives the lane or what its evaluation touches.
  void join();
  bool running() const;

  // Queues a leg; cheap enough for a feed's thread: a lock, a set look-up and, when a worker sleeps,
  // a wake-up.
  void submit(const std::string& trade_id);
  // Queues every leg of one tick under one lock, waking no more sleeping workers than legs queued.
  void submit_all(const std::vector<std::string>& trade_ids);
  // Evaluates everything waiting on the calling thread, oldest first; returns how many.
  std::size_t drain_once();
  // Runs `fn` (a broker call) on the calling worker while the lane keeps its number of workers
  // free for evaluations: when none is left, a stand-in takes over. The lane keeps one stand-in
  // started and parked, so the call is not held up by starting a thread; while another worker sleeps
  // with nothing queued, not by waking one either: the next submit wakes the stand-in. A worker that
  // finds itself spare and idle parks in its place or, with one parked already, ends (owned and
  // joined like every worker). On any other thread `fn` just runs.
  void run_away(const std::function<void()>& fn);

  std::uint64_t submitted() const;
  std::uint64_t coalesced() const;
  std::uint64_t evaluated() const;
  int workers() const { return workers_; }
  const std::string& name() const { return name_; }

  struct State;  // opaque; shared with the worker threads

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;  // set as the worker's loop returns
  };
  // Joins the workers whose loop has returned; the caller holds `threads_mu_`.
  void reap_finished();
  void spawn_locked(std::uint64_t generation, int index, bool parked);

  std::shared_ptr<State> state_;  // shared with the worker threads, which may outlive a timed-out stop
  std::mutex threads_mu_;
  std::vector<Worker> threads_;
  int workers_;
  std::string name_;
};

}  // namespace velmora::engine
