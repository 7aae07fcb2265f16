#pragma once

#include <QObject>
#include <QString>

namespace velmora::shell {

// Announcements between parts that hold no reference to each other. Emit from any thread; a
// receiver connected with a context object on the GUI thread runs on the GUI thread (queued).
// Connect a lambda with a context object, never without one: a context-free lambda runs on the
// emitting thread.
class SignalBus : public QObject {
  Q_OBJECT
 public:
  explicit SignalBus(QObject* parent = nullptr);

 Q_SIGNALS:
  // state: "connected", "error", "disconnected" or "dropped".
  void broker_status_changed(const QString& account_key, const QString& state, const QString& message);
  void logged_out();
  void session_expired(const QString& message);
  void shell_requested();
  // A tool's leg or its orders changed (`connect_leg_changes`): the shell's books read again.
  void legs_changed(const QString& app_type, const QString& trade_id);
};

// The one bus of the process. Lives for the whole process, on the application's thread.
SignalBus& signal_bus();

}  // namespace velmora::shell
