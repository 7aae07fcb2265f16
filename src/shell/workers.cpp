#include "shell/workers.h"

#include "base/log.h"

#include <exception>
#include <mutex>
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

// Lives on the calling thread as a child of the parent, made just before the thread so the parent
// destroys it first. It is the context of the two deliveries (they die with it), and on its way out
// it takes the thread away from the parent: a running QThread must never be destroyed.
class Relay : public QObject {
 public:
  Relay(QObject* parent, QThread* thread) : QObject(parent), thread_(thread) {}
  // The thread's own finished -> deleteLater connection then disposes of it.
  ~Relay() override {
    if (thread_) thread_->setParent(nullptr);
  }
  void set_thread(QThread* thread) { thread_ = thread; }

 private:
  QPointer<QThread> thread_;
};

// The threads of the calls started from this thread. A QThread lives on the thread that started
// it and is deleted there (deleteLater), so an entry can only vanish while this thread runs events.
thread_local std::vector<QPointer<QThread>> started_here;

void forget_ended() {
  std::erase_if(started_here, [](const QPointer<QThread>& t) { return t.isNull() || t->isFinished(); });
}

std::mutex seam_mu;
std::function<void()> before_call;

}  // namespace

Worker::Worker(std::function<void()> call) : call_(std::move(call)) {}

void Worker::run() {
  QString error;
  bool ok = false;
  try {
    std::function<void()> hook;
    {
      std::lock_guard lock(seam_mu);
      hook = before_call;
    }
    if (hook) hook();
    call_();
    ok = true;
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
    if (error.isEmpty()) error = type_name(&typeid(e));
  } catch (...) {
    error = type_name(current_exception_type());
  }
  if (ok) {
    Q_EMIT done();
  } else {
    Q_EMIT failed(error);
  }
  thread()->quit();
}

bool alive(const WorkerHandle& handle) noexcept {
  try {
    return !handle.isNull() && handle->isRunning();
  } catch (...) {
    return false;
  }
}

std::size_t calls_running() {
  forget_ended();
  return started_here.size();
}

void wait_for_calls() {
  // A finished thread has also deleted its worker, and with it the call and what it captured.
  for (const QPointer<QThread>& t : started_here)
    if (t) t->wait();
  forget_ended();
}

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

  auto* relay = new Relay(parent, nullptr);
  auto* thread = new QThread(parent);
  relay->set_thread(thread);
  auto* worker = new Worker(std::move(call));
  worker->moveToThread(thread);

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
  QObject::connect(thread, &QThread::started, worker, &Worker::run);
  QObject::connect(
      worker, &Worker::done, relay, [guarded, deliver_done = std::move(deliver_done)] { guarded(deliver_done); },
      Qt::QueuedConnection);
  QObject::connect(
      worker, &Worker::failed, relay,
      [guarded, deliver_fail = std::move(deliver_fail)](const QString& text) { guarded([&] { deliver_fail(text); }); },
      Qt::QueuedConnection);
  // Runs on the worker thread as it ends; its deferred deletion happens before the thread exits.
  QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
  // Queued to the calling thread, behind the delivery posted just before.
  QObject::connect(thread, &QThread::finished, relay, &QObject::deleteLater);
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  forget_ended();
  started_here.emplace_back(thread);
  thread->start();
  return WorkerHandle(thread);
}

}  // namespace detail
}  // namespace velmora::shell
