#include "shell/signal_bus.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

using velmora::shell::signal_bus;

namespace {

TEST(SignalBus, SignalsFromAWorkerThreadRunOnTheGuiThread) {
  QObject receiver;  // lives on the GUI thread, like start-up's handlers
  QThread* gui = QThread::currentThread();
  ASSERT_EQ(gui, QCoreApplication::instance()->thread());

  QString expired_message;
  QThread* expired_thread = nullptr;
  QStringList broker_args;
  QThread* broker_thread = nullptr;
  int logged_out = 0, shell_requested = 0;
  QObject::connect(&signal_bus(), &velmora::shell::SignalBus::session_expired, &receiver, [&](const QString& message) {
    expired_message = message;
    expired_thread = QThread::currentThread();
  });
  QObject::connect(&signal_bus(), &velmora::shell::SignalBus::broker_status_changed, &receiver,
                   [&](const QString& key, const QString& state, const QString& message) {
                     broker_args = {key, state, message};
                     broker_thread = QThread::currentThread();
                   });
  QObject::connect(&signal_bus(), &velmora::shell::SignalBus::logged_out, &receiver, [&] { ++logged_out; });
  QObject::connect(&signal_bus(), &velmora::shell::SignalBus::shell_requested, &receiver, [&] { ++shell_requested; });

  std::thread worker([] {
    Q_EMIT signal_bus().session_expired("Session expired. Please sign in again.");
    Q_EMIT signal_bus().broker_status_changed("dhan:1100", "dropped", "egress changed");
    Q_EMIT signal_bus().logged_out();
    Q_EMIT signal_bus().shell_requested();
  });
  worker.join();
  // Queued, not run on the emitting thread.
  EXPECT_EQ(expired_thread, nullptr);

  ASSERT_TRUE(QTest::qWaitFor([&] { return shell_requested == 1; }, 5000));
  EXPECT_EQ(expired_message, "Session expired. Please sign in again.");
  EXPECT_EQ(expired_thread, gui);
  EXPECT_EQ(broker_args, (QStringList{"dhan:1100", "dropped", "egress changed"}));
  EXPECT_EQ(broker_thread, gui);
  EXPECT_EQ(logged_out, 1);
  EXPECT_EQ(&signal_bus(), &signal_bus());
}

}  // namespace
