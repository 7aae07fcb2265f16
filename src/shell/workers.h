#pragma once

// Blocking calls of the screens run here: one new thread per call, and exactly one of on_done /
// on_fail comes back on the calling (GUI) thread. Keep the returned handle only to ask `alive`,
// `settled` or to wait a bounded time for the call's end.
//
//   auto handle = run_in_thread(this, [](std::string id) { return fetch(id); },
//                               [this](Reply r) { show(r); },
//                               [this](const QString& error) { toast(error); }, account_id);
//
// The threads are the program's own (std::thread), never a Qt object: each is joined by the thread
// that started it, as soon as it has ended (at the next start, count or wait) and at the latest by
// wait_for_calls, so nothing of a call is left to an object tree's teardown. When the parent is
// destroyed first, the call still runs to its end on its own and neither callback is delivered.
// What the call reaches (a service, its ledger and diary) must outlive it: whoever frees those
// waits for the calls first (wait_for_calls), as the program does when its event loop ends and a
// test does before it frees its world.

#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace velmora::shell {

namespace detail {

struct CallTrack;

// A call's thread emits `ended` once, queued to the calling thread; the outcome travels beside it
// (never as the signal's argument, which Qt's uninstrumented code would hand across). It lives on
// the calling thread and is deleted there once the call's thread is joined.
class CallSignals : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void ended();
};

}  // namespace detail

// Names one call. Copies name the same call; a default or cleared handle names none.
class WorkerHandle {
 public:
  WorkerHandle() = default;
  explicit WorkerHandle(std::shared_ptr<detail::CallTrack> track) : track_(std::move(track)) {}
  // Forgets the call (which runs on to its end regardless).
  void clear() noexcept { track_.reset(); }
  const std::shared_ptr<detail::CallTrack>& track() const noexcept { return track_; }

 private:
  std::shared_ptr<detail::CallTrack> track_;
};

// True while the handle's call runs; false once it has ended, or for an empty handle.
bool alive(const WorkerHandle& handle) noexcept;

// True once the call has ended and its callback has run on the calling thread, or will never run
// (its parent is gone); also true for an empty handle.
bool settled(const WorkerHandle& handle) noexcept;

// Waits until the call has ended or the deadline passes; true when it has ended. Only on a
// shutdown path: a call may wait on a broker.
bool wait(const WorkerHandle& handle, QDeadlineTimer deadline);

// Calls started from this thread that have not ended yet (their parents may be gone).
std::size_t calls_running();
// Blocks until every call started from this thread has ended and its thread is joined, so the call
// let go of what it held. Only where the event loop no longer runs or a test's world ends: a call
// may wait on a broker, so the GUI never waits here while it serves the trader.
void wait_for_calls();

namespace test_seam {
// Runs on each call's thread just before the call; a test holds or delays calls with it to force
// the order of events it checks. Empty: none.
void set_before_call(std::function<void()> hook);
}  // namespace test_seam

namespace detail {

// Starts `call` on a new thread; `deliver_done` / `deliver_fail` run on the
// calling thread unless the parent is gone by then.
WorkerHandle start_worker(QObject* parent, std::function<void()> call, std::function<void()> deliver_done,
                          std::function<void(const QString&)> deliver_fail);

}  // namespace detail

// Runs fn(args...) on a new thread (the arguments are moved into the call). on_done gets fn's
// result (no argument when fn returns void); on_fail gets the error's text, or the exception's type
// name when the text is empty. The calling thread must run an event loop (the GUI thread does). A
// callback that throws is logged and the program goes on.
template <class Fn, class OnDone, class OnFail, class... Args>
WorkerHandle run_in_thread(QObject* parent, Fn fn, OnDone on_done, OnFail on_fail, Args... args) {
  using Result = std::invoke_result_t<Fn&, Args&&...>;
  struct State {
    Fn fn;
    std::tuple<Args...> args;
    OnDone on_done;
    OnFail on_fail;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  };
  auto state = std::make_shared<State>(
      State{std::move(fn), std::tuple<Args...>(std::move(args)...), std::move(on_done), std::move(on_fail)});
  auto call = [state] {
    auto invoke = [&state](auto&... args) -> Result { return std::invoke(state->fn, std::move(args)...); };
    if constexpr (std::is_void_v<Result>) {
      std::apply(invoke, state->args);
    } else {
      state->result.emplace(std::apply(invoke, state->args));
    }
  };
  auto deliver_done = [state] {
    if constexpr (std::is_void_v<Result>) {
      state->on_done();
    } else {
      state->on_done(std::move(*state->result));
    }
  };
  auto deliver_fail = [state](const QString& text) { state->on_fail(text); };
  return detail::start_worker(parent, std::move(call), std::move(deliver_done), std::move(deliver_fail));
}

}  // namespace velmora::shell
