#include "standalone/ui/signal_bus.h"

namespace velmora::standalone::ui {

SignalBus& SignalBus::instance() {
  static SignalBus* bus = new SignalBus;  // lives as long as the process, like the windows using it
  return *bus;
}

}  // namespace velmora::standalone::ui
