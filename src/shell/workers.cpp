#include "shell/workers.h"

#include "base/log.h"

#include <QThread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <typeinfo>
#include <vector>

#if defined(__GNUC__)
#include <cxxabi.h>
#include <cstdlib>
#endif

namespace velmora::shell {
namespace {

// A readable class name without its namespaces ("runtime_error", "PlatformError").
QString type_name(const std::type_info* type) {
  if (type == nullptr) return QStringLiteral("exception");
  std::string name = type->name();
#if defined(__GNUC__)
  int status = 0;
  if (char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status)) {
    if (status == 0) name = plain;
    std::free(plain);
  }
#endif
  if (name.find('<') == std::string::npos) {
    if (auto cut = name.rfind("::"); cut != std::string::npos) name.erase(0, cut + 2);
  }
  return QString::fromStdString(name);
}

const std::type_info* current_exception_type() {
#if defined(__GNUC__)
  return abi::__cxa_current_exception_type();
#else
  return nullptr;
#endif
}

}  // namespace

namespace detail {

// What a call's thread and the thread that started it share, all under `mu`.
//
// The call's thread posts its result through Qt, whose own locking ThreadSanitizer cannot see. So
// the receiving side never touches what the post made before it has seen, under `mu`, that the
// call's thread is past the post: the delivery waits for that before it runs, and a relay going
// without its delivery either stops the post from being made or waits until it has been made.
// The wait is only for the end of a post, never for the call.
struct CallTrack {
  std::mutex mu;
  std::condition_variable ended_cv;
  bool running = true;
  bool posting = false;     // the call's thread has begun posting its result
  std::optional<QString> error;  // the call's failure, set before the post
  bool relay_gone = false;  // the callback has run, or never will

  void wait_until_ended(std::unique_lock<std::mutex>& lock) {
    ended_cv.wait(lock, [this] { return !running; });
  }
};

}  // namespace detail

namespace {

using detail::CallSignals;
using detail::CallTrack;

// Lives on the calling thread, as a child of the parent when there is one, and is the context of
// the two deliveries: they die with it. It goes after its delivery, or with the parent.
class Relay : public QObject {
 public:
  Relay(QObject* parent, std::shared_ptr<CallTrack> track) : QObject(parent), track_(std::move(track)) {}
  ~Relay() override {
    std::unique_lock lock(track_->mu);
    track_->relay_gone = true;
    if (track_->posting) track_->wait_until_ended(lock);
  }

 private:
  std::shared_ptr<CallTrack> track_;
};

struct Started {
  std::thread thread;
  std::shared_ptr<CallTrack> track;
  std::unique_ptr<CallSignals> signals;  // emitted from the call's thread, so deleted only after the join
};

bool has_ended(CallTrack& track) {
  std::lock_guard lock(track.mu);
  return !track.running;
}

// The calls started from one thread. Only that thread starts, joins or forgets them.
struct Registry {
  std::vector<Started> calls;

  // Joins the calls that have ended and been delivered (all of them when `every`); such a join
  // only waits for the thread to return. A call whose delivery is still to come (or running: a
  // delivery may start the next call) keeps its signals until then.
  void join(bool every) {
    std::vector<Started> done;
    for (auto it = calls.begin(); it != calls.end();) {
      if (every || settled(WorkerHandle(it->track))) {
        done.push_back(std::move(*it));
        it = calls.erase(it);
      } else {
        ++it;
      }
    }
    for (Started& call : done)
      if (call.thread.joinable()) call.thread.join();
  }

  // A call still out when its starting thread ends is waited for: no thread outlives what it reaches.
  ~Registry() { join(true); }
};

thread_local Registry started_here;

std::mutex seam_mu;
std::function<void()> before_call;

// The body of a call's thread.
void run_call(std::function<void()> call, CallSignals* signals, const std::shared_ptr<CallTrack>& track) {
  QString error;
  bool ok = false;
  try {
    std::function<void()> hook;
    {
      std::lock_guard lock(seam_mu);
      hook = before_call;
    }
    if (hook) hook();
    call();
    ok = true;
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
    if (error.isEmpty()) error = type_name(&typeid(e));
  } catch (...) {
    error = type_name(current_exception_type());
  }
  call = nullptr;  // what the call captured is let go here, on its own thread
  bool post = false;
  {
    std::lock_guard lock(track->mu);
    if (!ok) track->error = std::move(error);
    post = track->posting = !track->relay_gone;
  }
  if (post) Q_EMIT signals->ended();
  {
    std::lock_guard lock(track->mu);
    track->running = false;
  }
  track->ended_cv.notify_all();
}

}  // namespace

bool alive(const WorkerHandle& handle) noexcept {
  const auto& track = handle.track();
  return track && !has_ended(*track);
}

bool settled(const WorkerHandle& handle) noexcept {
  const auto& track = handle.track();
  if (!track) return true;
  std::lock_guard lock(track->mu);
  return track->relay_gone && !track->running;
}

bool wait(const WorkerHandle& handle, QDeadlineTimer deadline) {
  const auto& track = handle.track();
  if (!track) return true;
  std::unique_lock lock(track->mu);
  const auto ended = [&] { return !track->running; };
  if (deadline.isForever()) {
    track->ended_cv.wait(lock, ended);
    return true;
  }
  return track->ended_cv.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0)),
                                  ended);
}

std::size_t calls_running() {
  started_here.join(false);
  return static_cast<std::size_t>(std::count_if(started_here.calls.begin(), started_here.calls.end(),
                                                [](const Started& c) { return !has_ended(*c.track); }));
}

void wait_for_calls() { started_here.join(true); }

namespace test_seam {
void set_before_call(std::function<void()> hook) {
  std::lock_guard lock(seam_mu);
  before_call = std::move(hook);
}
}  // namespace test_seam

namespace detail {

WorkerHandle start_worker(QObject* parent, std::function<void()> call, std::function<void()> deliver_done,
                          std::function<void(const QString&)> deliver_fail) {
  // A parent on another thread cannot own objects made here; the call then simply has no owner.
  if (parent != nullptr && parent->thread() != QThread::currentThread()) parent = nullptr;
  started_here.join(false);

  auto track = std::make_shared<CallTrack>();
  auto signals = std::make_unique<CallSignals>();
  auto* relay = new Relay(parent, track);

  // A throwing callback is an error on the GUI thread: log it and carry on.
  auto guarded = [](auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      VL_ERROR_TRACE("app", e.what(), "worker callback failed");
    } catch (...) {
      VL_ERROR("app", "worker callback failed");
    }
  };
  // The delivery first waits for the call's thread to be past its post (see CallTrack), so what it
  // reads was written before; then the relay goes, and the handle settles.
  QObject::connect(
      signals.get(), &CallSignals::ended, relay,
      [guarded, relay = QPointer<Relay>(relay), track, deliver_done = std::move(deliver_done),
       deliver_fail = std::move(deliver_fail)] {
        std::optional<QString> error;
        {
          std::unique_lock lock(track->mu);
          track->wait_until_ended(lock);
          error = std::move(track->error);
        }
        if (error) {
          guarded([&] { deliver_fail(*error); });
        } else {
          guarded(deliver_done);
        }
        if (relay) relay->deleteLater();  // a callback may have closed the parent, and the relay with it
      },
      Qt::QueuedConnection);

  Started started{{}, track, std::move(signals)};
  try {
    started.thread = std::thread(run_call, std::move(call), started.signals.get(), track);
  } catch (...) {
    delete relay;
    throw;
  }
  started_here.calls.push_back(std::move(started));
  return WorkerHandle(std::move(track));
}

}  // namespace detail
}  // namespace velmora::shell
