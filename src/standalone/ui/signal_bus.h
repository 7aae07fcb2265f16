#pragma once

#include <QObject>
#include <QString>

namespace velmora::standalone::ui {

// The one application-wide bus of the standalone windows; emitted on the GUI thread only.
class SignalBus : public QObject {
  Q_OBJECT
 public:
  static SignalBus& instance();

 Q_SIGNALS:
  void symbol_updte(const QString& symbol);
  void updateTradeBook();

 private:
  SignalBus() = default;
};

inline SignalBus& signalBus() { return SignalBus::instance(); }

}  // namespace velmora::standalone::ui
