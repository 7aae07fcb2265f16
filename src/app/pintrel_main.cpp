// The pintrel program: the standalone scalper, started on its own.
#include "base/paths.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/startup.h"
#include "standalone/engine/tables.h"
#include "standalone/ui/application.h"
#include "standalone/ui/style.h"

#include <QIcon>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace velmora::standalone;

  const fs::path folder = working_folder();
  Config config;
  try {
    config = begin_process(folder);
  } catch (const std::exception& e) {
    // Without its logs the program would trade blind.
    std::fprintf(stderr, "%s cannot open its logs in %s: %s\n", PINTREL_NAME, folder.c_str(), e.what());
    return 1;
  }
  Scalper scalper(folder, std::make_shared<SystemClock>(), std::make_shared<RealSleeper>());
  ui::apply_dpi_setting(config);  // before the application object
  const std::string alert = (velmora::base::resource_dir() / "alert.wav").string();
  scalper.g.write([&](ProcessData& d) { d.Folder = alert; });

  ui::Application app(argc, argv, [&scalper](const std::string& trace) { scalper.log_uncaught(trace); });
  ui::register_resources();
  ui::Application::apply_config(config);
  QApplication::setWindowIcon(QIcon(ui::APP_ICON));
  scalper.start_background();

  // The sign-in window opens here once it exists; without a completed sign-in the process ends.
  if (!scalper.g.read([](const ProcessData& d) { return d.Login; })) {
    scalper.stop();
    return 0;
  }
  scalper.after_sign_in(Scalper::RestoreHooks{});
  const int code = QApplication::exec();
  scalper.stop();
  return code;
}
