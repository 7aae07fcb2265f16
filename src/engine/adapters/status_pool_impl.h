#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace velmora::engine::adapters {

template <class T>
T hedged(StatusPool& pool, std::function<T()> read, const std::function<void()>& on_hedge, double hedge_after_s) {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    int finished = 0;
    std::optional<T> answer;
    std::exception_ptr first_error;
  };
  auto state = std::make_shared<State>();
  auto task = [state, read] {
    std::optional<T> ok;
    std::exception_ptr error;
    try {
      ok = read();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard g(state->mutex);
    if (ok && !state->answer) state->answer = std::move(ok);
    if (error && !state->first_error) state->first_error = error;
    ++state->finished;
    state->cv.notify_all();
  };
  pool.submit(task);
  std::unique_lock lock(state->mutex);
  const bool answered =
      state->cv.wait_for(lock, std::chrono::duration<double>(hedge_after_s), [&] { return state->finished > 0; });
  int launched = 1;
  if (!answered) {
    lock.unlock();
    if (on_hedge) on_hedge();
    pool.submit(task);
    launched = 2;
    lock.lock();
  }
  state->cv.wait(lock, [&] { return state->answer.has_value() || state->finished >= launched; });
  if (state->answer) return *state->answer;
  std::rethrow_exception(state->first_error);
}

}  // namespace velmora::engine::adapters
