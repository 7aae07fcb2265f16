#include "shell/signal_bus.h"

#include <QCoreApplication>
#include <QThread>

namespace velmora::shell {

SignalBus::SignalBus(QObject* parent) : QObject(parent) {}

SignalBus& signal_bus() {
  // Never destroyed: emitters on worker threads may outlive any orderly teardown.
  static SignalBus* const bus = [] {
    auto* made = new SignalBus;
    if (auto* app = QCoreApplication::instance(); app && made->thread() != app->thread())
      made->moveToThread(app->thread());
    return made;
  }();
  return *bus;
}

}  // namespace velmora::shell
