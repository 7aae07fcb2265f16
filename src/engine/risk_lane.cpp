#include "engine/risk_lane.h"

#include "base/log.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora::engine {

struct RiskLane::State {
  Evaluate evaluate;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable done;
  // Each waiting id is stored once, in the set; the arrival order points at the set's nodes, which
  // stay where they are when the set rehashes.
  std::unordered_set<std::string> waiting;
  std::deque<const std::string*> order;
  bool running = false;
  std::uint64_t generation = 0;  // a worker of an earlier start never serves a later one
  // The generation while it runs, 0 once stopped: read between the legs of a worker's share.
  std::atomic<std::uint64_t> serving{0};
  int alive = 0;                 // workers of the current generation still running
  int away = 0;                  // of them, those in a broker call (`run_away`)
  int sleeping = 0;              // of them, those waiting for an id: only they need waking
  int target = 1;                // workers kept free for evaluations
  // Parked stand-ins of the current generation, and how many of them a broker call has called up
  // (counted in `alive` from that moment).
  int parked = 0;
  int called_up = 0;
  // Of those called up, the ones not woken yet: with a worker asleep and nothing queued, a broker
  // call leaves the wake to the next submit (a wake costs the caller tens of microseconds on some
  // machines, and the call is on its way to an order). Never more than `called_up`.
  int unwoken = 0;
  std::condition_variable unpark;
  RiskLane::ThreadStart on_thread_start;
  std::atomic<std::uint64_t> submitted{0}, coalesced{0}, evaluated{0};

  // A called-up stand-in has taken its place: it no longer needs waking.
  void claim_called_up() {
    --called_up;
    unwoken = std::min(unwoken, called_up);
  }

  // Stand-ins to wake now that ids were queued; the caller holds `mu`.
  int take_unwoken() { return std::exchange(unwoken, 0); }

  // Puts ids taken but not evaluated back at the head of the queue, in their order; one queued again
  // meanwhile stays where it is, and counts as a repeat. The caller holds `mu`.
  void give_back(std::vector<std::string>& ids, std::size_t from) {
    for (std::size_t i = ids.size(); i-- > from;) {
      const auto [it, added] = waiting.insert(std::move(ids[i]));
      if (added)
        order.push_front(&*it);
      else
        coalesced.fetch_add(1, std::memory_order_relaxed);
    }
    ids.resize(std::min(from, ids.size()));
  }

  // Takes the oldest id out of the queue; the caller holds `mu` and has checked it is not empty.
  std::string take_oldest() {
    const std::string* oldest = order.front();
    order.pop_front();
    auto node = waiting.extract(*oldest);
    return std::move(node.value());
  }

  void run_one(const std::string& id) {
    evaluated.fetch_add(1, std::memory_order_relaxed);
    try {
      evaluate(id);
    } catch (const std::exception& e) {
      VL_ERROR_TRACE("engine", e.what(), "risk lane: evaluating {} failed", id);
    } catch (...) {
      VL_ERROR_TRACE("engine", "unknown exception", "risk lane: evaluating {} failed", id);
    }
  }
};

namespace {

thread_local const RiskLane::State* current_lane = nullptr;

// The ids a worker took in one go, and the one it is evaluating.
struct Share {
  std::vector<std::string> ids;
  std::size_t at = 0;
};
thread_local Share* current_share = nullptr;

// A worker takes at most this many waiting ids at once.
constexpr std::size_t MAX_SHARE = 16;

// At most this many idle stand-ins wait parked; a spare worker beyond them ends.
constexpr int PARKED_STAND_INS = 1;

void worker_loop(std::shared_ptr<RiskLane::State> st, std::uint64_t generation, bool parked) {
  auto& s = *st;
  current_lane = st.get();
  Share share;
  current_share = &share;
  struct Unset {
    ~Unset() { current_share = nullptr; }
  } unset;
  if (s.on_thread_start) {
    try {
      s.on_thread_start();
    } catch (const std::exception& e) {
      VL_WARN("engine", "risk lane: thread set-up failed: {}", e.what());
    }
  }
  for (;;) {
    {
      std::unique_lock lk(s.mu);
      for (;;) {
        if (!s.running || s.generation != generation) {
          if (s.generation == generation) {
            // A parked thread that was called up meanwhile leaves as the worker it was counted as.
            if (!parked) {
              --s.alive;
            } else if (s.called_up > 0) {
              s.claim_called_up();
              --s.alive;
            } else {
              --s.parked;
            }
          }
          s.done.notify_all();
          return;
        }
        if (parked) {
          if (s.called_up > 0) {
            s.claim_called_up();
            parked = false;
            continue;
          }
          s.unpark.wait(lk);
          continue;
        }
        if (!s.order.empty()) break;
        // One worker too many once an away worker came back: it parks or ends, counted out in the
        // same step, so two idle workers never both decide to leave.
        if (s.alive - s.away > s.target) {
          --s.alive;
          if (s.parked < PARKED_STAND_INS) {
            ++s.parked;
            parked = true;
            continue;
          }
          s.done.notify_all();
          return;
        }
        ++s.sleeping;
        s.wake.wait_for(lk, std::chrono::milliseconds(500));
        --s.sleeping;
      }
      // Its share of what waits, taken under one lock rather than one lock per leg, which the
      // workers and the feed's thread would otherwise contend for on every leg. Out of the waiting
      // set before the evaluations start: a tick during them queues a leg again.
      const auto free_workers = static_cast<std::size_t>(std::max(1, s.alive - s.away));
      const std::size_t n = std::min(MAX_SHARE, (s.order.size() + free_workers - 1) / free_workers);
      share.ids.clear();
      share.at = 0;
      for (std::size_t i = 0; i < n; ++i) share.ids.push_back(s.take_oldest());
    }
    for (; share.at < share.ids.size(); ++share.at) {
      if (share.at > 0 && s.serving.load(std::memory_order_acquire) != generation) {
        // Stopped or started again: the rest waits for the lane's current workers, one of which
        // may be asleep after a new start.
        bool wake = false;
        {
          std::lock_guard lk(s.mu);
          s.give_back(share.ids, share.at);
          wake = s.running && s.sleeping > 0;
        }
        if (wake) s.wake.notify_one();
        break;
      }
      s.run_one(share.ids[share.at]);
    }
  }
}

}  // namespace

RiskLane::RiskLane(Evaluate evaluate, int workers, std::string name, ThreadStart on_thread_start)
    : state_(std::make_shared<State>()), workers_(workers < 1 ? 1 : workers), name_(std::move(name)) {
  state_->evaluate = std::move(evaluate);
  state_->target = workers_;
  state_->on_thread_start = std::move(on_thread_start);
}

RiskLane::~RiskLane() {
  stop();
  join();
}

void RiskLane::start() {
  std::uint64_t generation;
  {
    std::lock_guard lk(state_->mu);
    if (state_->running) return;
    state_->running = true;
    generation = ++state_->generation;
    state_->serving.store(generation, std::memory_order_release);
    state_->alive = workers_;
    state_->parked = PARKED_STAND_INS;
    state_->called_up = 0;
  }
  std::lock_guard g(threads_mu_);
  reap_finished();
  for (int i = 0; i < workers_; ++i) spawn_locked(generation, i, false);
  for (int i = 0; i < PARKED_STAND_INS; ++i) spawn_locked(generation, workers_ + i, true);
  VL_INFO("engine", "risk lane: {} worker(s) started", workers_);
}

void RiskLane::spawn_locked(std::uint64_t generation, int index, bool parked) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Worker{std::thread(
                                [st = state_, generation, finished, parked](std::string thread_name) {
                                  // Linux keeps 15 characters of a thread's name.
                                  pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
                                  worker_loop(st, generation, parked);
                                  finished->store(true);
                                },
                                name_ + "-" + std::to_string(index)),
                            finished});
}

void RiskLane::run_away(const std::function<void()>& fn) {
  if (current_lane != state_.get()) {
    fn();
    return;
  }
  bool unpark = false;
  int wake = 0;
  {
    // Under the threads' lock, so a `join` that took the list already saw the lane stopped and no
    // stand-in starts behind it.
    std::lock_guard g(threads_mu_);
    reap_finished();
    std::lock_guard lk(state_->mu);
    // The legs of this worker's share not evaluated yet do not wait for the call.
    bool returned = false;
    if (current_share && current_share->at + 1 < current_share->ids.size()) {
      state_->give_back(current_share->ids, current_share->at + 1);
      returned = true;
    }
    // The lane's other workers that are here and awake (a stand-in called up but not woken yet is
    // not): an awake one looks at the queue again before it sleeps.
    const int awake = state_->alive - state_->away - 1 - state_->sleeping - state_->unwoken;
    ++state_->away;
    bool standing_in = false;
    if (state_->running && state_->alive - state_->away < state_->target) {
      try {
        if (state_->parked > 0) {
          --state_->parked;
          ++state_->called_up;
          standing_in = true;
          // With nothing waiting and a worker asleep, the next ids wake the stand-in: a wake-up
          // would cost this call tens of microseconds on some machines.
          if (state_->sleeping > 0 && state_->order.empty())
            ++state_->unwoken;
          else
            unpark = true;
        } else {
          spawn_locked(state_->generation, state_->alive + state_->parked, false);
          standing_in = true;
        }
        ++state_->alive;
      } catch (const std::exception& e) {
        // The call still goes out; the lane is one worker short until it returns.
        VL_WARN("engine", "risk lane: no stand-in worker: {}", e.what());
      }
    }
    // Legs given back with no stand-in coming and no worker awake: a sleeping one takes them.
    if (returned && !standing_in && awake <= 0 && state_->sleeping > 0) wake = 1;
  }
  // Woken with the lane's lock free, so the stand-in does not wake only to wait for it.
  for (int i = 0; i < wake; ++i) state_->wake.notify_one();
  if (unpark) state_->unpark.notify_one();
  struct Back {
    State& s;
    ~Back() {
      std::lock_guard lk(s.mu);
      --s.away;
    }
  } back{*state_};
  fn();
}

void RiskLane::stop(double wait_s) {
  {
    std::unique_lock lk(state_->mu);
    if (!state_->running) return;
    state_->running = false;
    state_->serving.store(0, std::memory_order_release);
    state_->wake.notify_all();
    state_->unpark.notify_all();
    const std::uint64_t generation = state_->generation;
    state_->done.wait_for(lk, std::chrono::duration<double>(wait_s),
                          [&] { return state_->alive == 0 || state_->generation != generation; });
  }
  std::lock_guard g(threads_mu_);
  reap_finished();
}

void RiskLane::reap_finished() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished->load()) {
      it->thread.join();  // its loop has returned: the join is immediate
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void RiskLane::join() {
  stop(0.0);
  std::vector<Worker> all;
  {
    std::lock_guard g(threads_mu_);
    all.swap(threads_);
  }
  for (auto& w : all) w.thread.join();
}

bool RiskLane::running() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

void RiskLane::submit(const std::string& trade_id) {
  if (trade_id.empty()) return;
  bool wake = false;
  int unpark = 0;
  {
    std::lock_guard lk(state_->mu);
    state_->submitted.fetch_add(1, std::memory_order_relaxed);
    const auto [it, added] = state_->waiting.insert(trade_id);
    if (!added) {
      state_->coalesced.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    state_->order.push_back(&*it);
    // A worker awake looks at the queue again before it sleeps: only a sleeping one needs the call.
    wake = state_->sleeping > 0;
    unpark = state_->take_unwoken();
  }
  if (wake) state_->wake.notify_one();
  for (int i = 0; i < unpark; ++i) state_->unpark.notify_one();
}

void RiskLane::submit_all(const std::vector<std::string>& trade_ids) {
  int queued = 0, sleeping = 0, unpark = 0;
  {
    std::lock_guard lk(state_->mu);
    for (const auto& id : trade_ids) {
      if (id.empty()) continue;
      state_->submitted.fetch_add(1, std::memory_order_relaxed);
      const auto [it, added] = state_->waiting.insert(id);
      if (!added) {
        state_->coalesced.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      state_->order.push_back(&*it);
      ++queued;
    }
    sleeping = state_->sleeping;
    if (queued > 0) unpark = state_->take_unwoken();
  }
  for (int i = 0; i < std::min(queued, sleeping); ++i) state_->wake.notify_one();
  for (int i = 0; i < unpark; ++i) state_->unpark.notify_one();
}

std::size_t RiskLane::drain_once() {
  std::size_t n = 0;
  for (;;) {
    std::string id;
    {
      std::lock_guard lk(state_->mu);
      if (state_->order.empty()) break;
      id = state_->take_oldest();
    }
    state_->run_one(id);
    ++n;
  }
  return n;
}

std::uint64_t RiskLane::submitted() const { return state_->submitted.load(); }
std::uint64_t RiskLane::coalesced() const { return state_->coalesced.load(); }
std::uint64_t RiskLane::evaluated() const { return state_->evaluated.load(); }

}  // namespace velmora::engine
