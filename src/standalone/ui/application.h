#pragma once

// The standalone program's Qt application. An exception escaping an event handler on the GUI
// thread is logged as uncaught and opens the "Something went wrong" box; the program runs on.

#include "standalone/engine/config.h"

#include <QApplication>

#include <filesystem>
#include <functional>
#include <string>

namespace velmora::standalone::ui {

inline constexpr const char* ERROR_BOX_TITLE = "Something went wrong";
inline constexpr const char* ERROR_BOX_TEXT =
    "An error occurred but the app is still running.\nPlease screenshot this (click 'Show Details') and send it to "
    "support.";

// Before the application object exists: a DpiScale other than "Auto" turns the automatic
// high-DPI scaling off and fixes the scale factor at 1.0.
void apply_dpi_setting(const Config& config);

class Application : public QApplication {
  Q_OBJECT
 public:
  // `log_uncaught` receives the trace of every exception that escaped an event handler.
  Application(int& argc, char** argv, std::function<void(const std::string& trace)> log_uncaught);

  bool notify(QObject* receiver, QEvent* event) override;

  // What notify does with an exception, for a handler that catches its own: Qt's libraries are
  // built without exception support, so an exception thrown through them skips their clean-up.
  static void report_uncaught(const std::string& trace);

  // Applies the configuration's theme mode and accent colour.
  static void apply_config(const Config& config);
  // Keeps the theme chosen in the window for the next start: the kit's theme item of the
  // configuration file, the file's other items as they were. False when it could not be written.
  static bool save_theme(const std::filesystem::path& config_file, bool dark);

 private:
  void report(const std::string& trace);
  std::function<void(const std::string&)> log_uncaught_;
};

// The modal warning box with the trace as its details.
void show_error_box(const std::string& trace);

}  // namespace velmora::standalone::ui
