// The differences watch reads on a worker, one read at a time, only when its owner gives it a read,
// and hands the legs back on the GUI thread.

#include "shell/differences_watch.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace velmora::shell {
namespace {

TEST(DifferencesWatch, ReadsOnAWorkerOneAtATimeAndShowsOnTheGuiThread) {
  QObject owner;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> reads{0};
  std::atomic<bool> on_gui{false};
  bool due = true;
  std::vector<std::vector<engine::Trade>> shown;
  QThread* shown_on = nullptr;
  auto* watch = new DifferencesWatch(
      [&]() -> DifferencesWatch::Read {
        if (!due) return {};
        return [&, open] {
          ++reads;
          on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
          open.wait();
          engine::Trade leg;
          leg.id = "leg-1";
          return std::vector<engine::Trade>{leg};
        };
      },
      [&](const std::vector<engine::Trade>& legs) {
        shown.push_back(legs);
        shown_on = QThread::currentThread();
      },
      &owner);
  watch->timer()->setInterval(10);

  watch->read_now();
  ASSERT_TRUE(QTest::qWaitFor([&] { return reads.load() == 1; }, 5000));
  QTest::qWait(50);  // the timer's turns come while the read is out
  watch->read_now();
  EXPECT_EQ(reads.load(), 1);
  EXPECT_TRUE(watch->reading());
  EXPECT_FALSE(on_gui.load());
  gate.set_value();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.empty(); }, 5000));
  EXPECT_EQ(shown_on, QCoreApplication::instance()->thread());
  ASSERT_EQ(shown[0].size(), 1u);
  EXPECT_EQ(shown[0][0].id, "leg-1");

  // The owner gives no read (Home off screen): none runs however many turns pass.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !watch->reading(); }, 5000));
  due = false;
  const int before = reads.load();
  QTest::qWait(60);
  EXPECT_EQ(reads.load(), before);
  wait_for_calls();
}

}  // namespace
}  // namespace velmora::shell
