#pragma once

#include <QApplication>

#include <string>

namespace velmora::shell {

// The program's Qt application, named "Velmora". An exception escaping an event handler (a slot, a
// timer callback) on the GUI thread is logged with its trace at error in the app log, printed to
// standard error (both scrubbed), and the event loop carries on.
class Application : public QApplication {
  Q_OBJECT

 public:
  Application(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;

  // Logs and prints the report of an exception that escaped an event handler.
  static void report_unhandled(const std::string& trace);
};

}  // namespace velmora::shell
