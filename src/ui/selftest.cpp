/*
 * Runs a list of named load checks without showing a window and turns the outcome into an exit
 * code. A group passes by returning and fails by throwing; run_groups catches the exception,
 * prints one line for the group and goes on, so a failure does not hide the ones after it. The
 * working directory and the Qt platform are set before the QApplication is built, and the groups
 * run while it exists because drawing icons to pixmaps needs it.
 */
#include "ui/selftest.h"

#include "base/app_info.h"
#include "base/paths.h"
#include "ui/kit/icons.h"

#include <QApplication>
#include <QImage>

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <typeinfo>

namespace velmora::ui {
namespace {

std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence free as the deleter. If it fails, the
  // raw name is used. The scope is cut off: std::runtime_error becomes "runtime_error".
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string full = status == 0 && name ? name.get() : type.name();
  const auto colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

[[noreturn]] void missing(const std::string& what) { throw ComponentMissing(what + " is not part of this build"); }

// The shell window draws every navigation item with the kit's SVG icons; a build without the SVG
// module shows blank items, so render each icon once.
void load_shell_ui() {
  // Casts each number from 0 to kit::Icon::menu, so the icons must be numbered without gaps; one
  // placed after menu is not drawn.
  for (int i = 0; i <= static_cast<int>(kit::Icon::menu); ++i) {
    const QImage img = kit::icon_pixmap(static_cast<kit::Icon>(i), 16, Qt::black).toImage();
    // A single pixel that is not fully transparent is enough. An empty image has no pixels and
    // fails too.
    bool painted = false;
    for (int y = 0; y < img.height() && !painted; ++y) {
      for (int x = 0; x < img.width() && !painted; ++x) painted = qAlpha(img.pixel(x, y)) > 0;
    }
    if (!painted) throw std::runtime_error("icon " + std::to_string(i) + " rendered empty");
  }
  missing("the main window");
}

}  // namespace

bool frozen() {
#ifdef VELMORA_PACKAGED
  return true;
#else
  return false;
#endif
}

std::vector<SelfTestGroup> selftest_groups() {
  return {
      {"shell ui", load_shell_ui},
      {"update + restart", [] { missing("the update finder and the restart scheduler"); }},
      {"market data", [] { missing("the market-data hub"); }},
      {"wendrel", [] { missing("the Wendrel launcher"); }},
      {"broker adapters", [] { missing("the connect layer"); }},
      {"dhan sdk", [] { missing("the Dhan client"); }},
      {"zerodha + shoonya", [] { missing("the hidden-browser authorisation"); }},
      {"web broker ports", [] { missing("the web-broker client"); }},
      {"pintrel", [] { missing("the Pintrel launcher"); }},
      {"pintrel screens", [] { missing("the Pintrel window"); }},
  };
}

int run_groups(const std::vector<SelfTestGroup>& groups, std::ostream& out) {
  int failures = 0;
  for (const SelfTestGroup& group : groups) {
    try {
      group.load();
      out << "  OK    " << group.name << "\n";
    } catch (const std::exception& e) {
      ++failures;
      // typeid on the reference gives the type actually thrown, not std::exception.
      out << "  FAIL  " << group.name << ": " << type_name(typeid(e)) << ": " << e.what() << "\n";
    } catch (...) {
      ++failures;
      out << "  FAIL  " << group.name << ": unknown: unknown error\n";
    }
    // Flushed per group, so the earlier results are already out if a later group crashes the
    // process.
    out.flush();
  }
  return failures;
}

int selftest(int argc, char** argv) {
  std::error_code ec;
  std::filesystem::current_path(base::data_dir(), ec);
  // No window is shown, so the test needs no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int failures = 0;
  {
    QApplication app(argc, argv);
    std::cout << APP_NAME << " " << APP_VERSION << " selftest  (frozen=" << (frozen() ? "True" : "False") << ")\n";
    failures = run_groups(selftest_groups(), std::cout);
  }
  if (failures == 0) {
    std::cout << "selftest: PASSED" << std::endl;
  } else {
    std::cout << "selftest: " << failures << " FAILED" << std::endl;
  }
  // Any number of failures gives 1, since an exit status may keep only its low byte and a count of
  // 256 would then read as 0.
  return failures == 0 ? 0 : 1;
}

}  // namespace velmora::ui
