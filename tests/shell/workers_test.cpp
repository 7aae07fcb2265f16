#include "shell/workers.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using velmora::shell::alive;
using velmora::shell::calls_running;
using velmora::shell::run_in_thread;
using velmora::shell::settled;
using velmora::shell::wait_for_calls;
using velmora::shell::WorkerHandle;

namespace {

struct Outcome {
  int done = 0;
  int failed = 0;
  QString error;
  QThread* thread = nullptr;
};

struct QuietError : std::exception {
  const char* what() const noexcept override { return ""; }
};

// Waits until the call has ended and its delivery has run or been dropped, so "exactly once" also
// covers late deliveries.
bool settles(const WorkerHandle& handle) {
  return QTest::qWaitFor([&] { return settled(handle); }, 5000);
}

TEST(Workers, DoneCarriesTheResultToTheCallingThread) {
  QObject parent;
  Outcome out;
  std::string result;
  std::thread::id ran_on;
  auto handle = run_in_thread(
      &parent,
      [&ran_on](std::string name, int n) {
        ran_on = std::this_thread::get_id();
        return name + ":" + std::to_string(n);
      },
      [&](std::string value) {
        ++out.done;
        result = std::move(value);
        out.thread = QThread::currentThread();
      },
      [&](const QString& error) { ++out.failed, out.error = error; }, std::string("dhan"), 7);
  ASSERT_TRUE(settles(handle));
  EXPECT_EQ(out.done, 1);
  EXPECT_EQ(out.failed, 0);
  EXPECT_EQ(result, "dhan:7");
  EXPECT_EQ(out.thread, QThread::currentThread());
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(parent.children().isEmpty()) << "the relay must be gone";
}

TEST(Workers, MoveOnlyArgumentsAndAThrowingCallbackAreFine) {
  int seen = 0;
  auto handle = run_in_thread(
      nullptr, [](std::unique_ptr<int> value) { return *value * 2; },
      [&](int doubled) {
        seen = doubled;
        throw std::runtime_error("callback bug");  // logged; the event loop goes on
      },
      [](const QString&) {}, std::make_unique<int>(21));
  ASSERT_TRUE(settles(handle));
  EXPECT_EQ(seen, 42);
}

TEST(Workers, VoidCallStillDeliversDone) {
  QObject parent;
  Outcome out;
  std::atomic<bool> ran{false};
  auto handle = run_in_thread(
      &parent, [&ran] { ran = true; }, [&] { ++out.done; }, [&](const QString&) { ++out.failed; });
  ASSERT_TRUE(settles(handle));
  EXPECT_TRUE(ran);
  EXPECT_EQ(out.done, 1);
  EXPECT_EQ(out.failed, 0);
}

TEST(Workers, FailureGivesTheTextOrTheTypeName) {
  struct Case {
    std::function<int()> fn;
    QString expected;
  };
  const Case cases[] = {
      {[]() -> int { throw std::runtime_error("Broker refused the login."); }, "Broker refused the login."},
      {[]() -> int { throw std::runtime_error(""); }, "runtime_error"},
      {[]() -> int { throw QuietError(); }, "QuietError"},
      {[]() -> int { throw 42; }, "int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.toStdString());
    QObject parent;
    Outcome out;
    auto handle = run_in_thread(
        &parent, c.fn, [&](int) { ++out.done; },
        [&](const QString& error) {
          ++out.failed;
          out.error = error;
          out.thread = QThread::currentThread();
        });
    ASSERT_TRUE(settles(handle));
    EXPECT_EQ(out.done, 0);
    EXPECT_EQ(out.failed, 1);
    EXPECT_EQ(out.error, c.expected);
    EXPECT_EQ(out.thread, QThread::currentThread());
  }
}

TEST(Workers, AliveFollowsTheThreadAndIsSafeAfterDeletion) {
  std::atomic<bool> release{false};
  int done = 0;
  auto handle = run_in_thread(
      nullptr,
      [&release] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      [&] { ++done; }, [](const QString&) {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return alive(handle); }, 5000));
  release = true;
  ASSERT_TRUE(settles(handle));
  EXPECT_FALSE(alive(handle));
  EXPECT_FALSE(alive(WorkerHandle()));
  EXPECT_EQ(done, 1);
}

// The call's thread is the program's own: nothing of it hangs in the parent's object tree, where
// the parent's teardown would free what the thread made without any join ordering the two.
// A bounded wait gives up at its deadline while the call runs and returns at once when it ended.
TEST(Workers, TheCallsThreadIsNoChildOfTheParentAndABoundedWaitKeepsItsDeadline) {
  QObject parent;
  std::atomic<bool> release{false};
  auto handle = run_in_thread(
      &parent,
      [&release] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      [] {}, [](const QString&) {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return alive(handle); }, 5000));
  EXPECT_TRUE(parent.findChildren<QThread*>().isEmpty());
  EXPECT_FALSE(velmora::shell::wait(handle, QDeadlineTimer(30)));
  EXPECT_TRUE(alive(handle));
  release = true;
  EXPECT_TRUE(velmora::shell::wait(handle, QDeadlineTimer(QDeadlineTimer::Forever)));
  EXPECT_FALSE(alive(handle));
  ASSERT_TRUE(settles(handle));
  EXPECT_TRUE(velmora::shell::wait(WorkerHandle(), QDeadlineTimer(0)));
}

TEST(Workers, ParentDestroyedMidCallNeitherCrashesNorDelivers) {
  // A plain object and a closing window.
  const std::function<std::unique_ptr<QObject>()> parents[] = {
      [] { return std::make_unique<QObject>(); },
      [] {
        auto window = std::make_unique<QWidget>();
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->show();
        return std::unique_ptr<QObject>(std::move(window));
      },
  };
  for (const auto& make_parent : parents) {
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    int delivered = 0;
    auto parent = make_parent();
    WorkerHandle handle = run_in_thread(
        parent.get(),
        [&] {
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          finished = true;
          return 1;
        },
        [&](int) { ++delivered; }, [&](const QString&) { ++delivered; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return alive(handle); }, 5000));
    parent.reset();
    EXPECT_TRUE(alive(handle)) << "the call runs on without its parent";
    release = true;
    ASSERT_TRUE(settles(handle));
    EXPECT_TRUE(finished);
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered, 0);
  }
}

// A window closed by the result it was waiting for (its callback deletes the parent) takes the
// relay with it mid-delivery; the call still settles, delivered once.
TEST(Workers, ACallbackThatDeletesTheParentIsDeliveredOnceAndSettles) {
  auto* parent = new QObject;
  int delivered = 0;
  auto handle = run_in_thread(
      parent, [] { return 7; },
      [&](int) {
        ++delivered;
        delete parent;
      },
      [&](const QString&) { ++delivered; });
  ASSERT_TRUE(settles(handle));
  QCoreApplication::processEvents();
  EXPECT_EQ(delivered, 1);
}

// Whoever frees what the calls reach waits for them first: a call may outlive its parent, never
// that wait. Once it returns, every call has ended, and one whose parent is gone has also let go of
// what it captured.
TEST(Workers, WaitingForCallsReturnsOnlyOnceEachHasEnded) {
  enum class Parent { kept, destroyed, none };
  for (const Parent kind : {Parent::kept, Parent::destroyed, Parent::none}) {
    SCOPED_TRACE(kind == Parent::kept ? "kept" : kind == Parent::destroyed ? "destroyed" : "none");
    std::atomic<bool> release{false};
    std::atomic<bool> ended{false};
    auto reached = std::make_shared<int>(0);  // what the call writes to
    const std::weak_ptr<int> watch = reached;
    auto parent = std::make_unique<QObject>();
    WorkerHandle handle = run_in_thread(
        kind == Parent::none ? nullptr : parent.get(),
        [&release, &ended, reached] {
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          ++*reached;
          ended = true;
        },
        [] {}, [](const QString&) {});
    reached.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return alive(handle); }, 5000));
    if (kind == Parent::destroyed) parent.reset();
    EXPECT_EQ(calls_running(), 1u);
    std::thread opener([&release] { release = true; });
    wait_for_calls();
    EXPECT_TRUE(ended) << "the wait returned while the call still ran";
    opener.join();
    EXPECT_EQ(calls_running(), 0u);
    if (kind == Parent::destroyed) {
      EXPECT_TRUE(watch.expired()) << "the ended call still holds what it reached";
    }
    parent.reset();
    ASSERT_TRUE(settles(handle));
    QCoreApplication::processEvents();
    EXPECT_TRUE(watch.expired());
  }
}

TEST(Workers, ManyCallsEachDeliverExactlyOnce) {
  QObject parent;
  constexpr int CALLS = 20;
  int done = 0, failed = 0;
  QList<WorkerHandle> handles;
  for (int i = 0; i < CALLS; ++i) {
    handles << run_in_thread(
        &parent,
        [](int n) {
          if (n % 2) throw std::runtime_error("odd");
          return n;
        },
        [&](int) { ++done; }, [&](const QString&) { ++failed; }, i);
  }
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return std::all_of(handles.begin(), handles.end(), [](const WorkerHandle& h) { return settled(h); }); },
      10000));
  QCoreApplication::processEvents();
  EXPECT_EQ(done, CALLS / 2);
  EXPECT_EQ(failed, CALLS / 2);
}

}  // namespace
