/*
 * Keeps the program running when an event handler throws, and carries the scaling and theme
 * settings between the configuration and Qt. Exceptions caught by `notify` or handed to
 * `report_uncaught` end in `report`, which calls the log callback and then opens the error box.
 * `apply_dpi_setting` has to run before an `Application` is constructed, because Qt reads those
 * environment variables as it starts. `apply_config` sets the theme from a configuration, while
 * `save_theme` writes the chosen mode back to its file.
 */
#include "standalone/ui/application.h"

#include "base/log.h"
#include "base/redact.h"
#include "standalone/engine/book_file.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/tables.h"
#include "ui/kit/kit_theme.h"

#include <nlohmann/json.hpp>

#include <QColor>
#include <QMessageBox>

#include <cstdlib>
#include <fstream>

namespace velmora::standalone::ui {
namespace kit = velmora::ui::kit;

void apply_dpi_setting(const Config& config) {
  if (!config.dpiScale) return;
  ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  ::setenv("QT_SCALE_FACTOR", "1", 1);
}

Application::Application(int& argc, char** argv, std::function<void(const std::string&)> log_uncaught)
    : QApplication(argc, argv), log_uncaught_(std::move(log_uncaught)) {
  setApplicationName(QString::fromUtf8(PINTREL_NAME));
  setApplicationVersion(QString::fromUtf8(PINTREL_VERSION));
  setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    report(describe_current_exception());
  }
  // Reached only after an exception: the event then counts as not handled.
  return false;
}

void Application::report_uncaught(const std::string& trace) {
  if (auto* app = qobject_cast<Application*>(QCoreApplication::instance())) {
    app->report(trace);
    return;
  }
  // With no `Application` instance there is no log callback to call, so the box alone tells of the
  // error.
  try {
    show_error_box(trace);
  } catch (...) {
    // As in report: the program keeps running.
  }
}

void Application::report(const std::string& trace) {
  try {
    // Logged first, because the box blocks in `exec` until it is dismissed; if the callback
    // throws, the box is not opened.
    if (log_uncaught_) log_uncaught_(trace);
    show_error_box(trace);
  } catch (...) {
    // A failure while reporting is ignored: the program keeps running.
  }
}

void show_error_box(const std::string& trace) {
  QMessageBox box(QMessageBox::Warning, QString::fromUtf8(ERROR_BOX_TITLE), QString::fromUtf8(ERROR_BOX_TEXT));
  box.setDetailedText(QString::fromStdString(base::scrub(trace)));
  box.exec();
}

void Application::apply_config(const Config& config) {
  switch (config.themeMode) {
    case ThemeSetting::light:
      kit::theme().set_mode(kit::ThemeMode::light);
      break;
    case ThemeSetting::dark:
      kit::theme().set_mode(kit::ThemeMode::dark);
      break;
    case ThemeSetting::follow_system:
      kit::theme().set_mode(kit::ThemeMode::follow_system);
      break;
  }
  kit::theme().set_accent(QColor(QString::fromStdString(config.themeColor)));
}

bool Application::save_theme(const std::filesystem::path& config_file, bool dark) {
  namespace fs = std::filesystem;
  try {
    nlohmann::json root = nlohmann::json::object();
    // A file that cannot be opened, such as on a first start, leaves the empty object, and the
    // write below creates it.
    if (std::ifstream in(config_file); in) {
      try {
        root = nlohmann::json::parse(in);
      } catch (const nlohmann::json::exception&) {
        root = nlohmann::json::object();  // an unreadable file starts afresh
      }
    }
    if (!root.is_object()) root = nlohmann::json::object();
    // `[]` on a missing key inserts a null, which is not an object, so a missing group and one of
    // the wrong type are both replaced here.
    if (!root[KIT_CONFIG_GROUP].is_object()) root[KIT_CONFIG_GROUP] = nlohmann::json::object();
    root[KIT_CONFIG_GROUP]["ThemeMode"] = dark ? "Dark" : "Light";
    fs::create_directories(config_file.parent_path());
    // Written beside, flushed to disk and renamed over: a crash mid-write never leaves half a file.
    write_file_atomically(config_file, root.dump(4));
    return true;
  } catch (const std::exception& e) {
    VL_ERROR(MAINLOG, "theme not kept in {}: {}", config_file.string(), e.what());
    return false;
  }
}

}  // namespace velmora::standalone::ui
