#include "shell/application.h"

#include "base/app_info.h"
#include "base/log.h"
#include "base/redact.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace velmora::shell {
namespace {

constexpr const char* UNHANDLED = "unhandled exception (the app may keep running):";

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? out.get() : name;
}

}  // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QString::fromUtf8(APP_NAME));
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    // A C++ exception carries no stack of its throw point: its type and text are the trace.
    report_unhandled(demangle(typeid(e).name()) + ": " + e.what());
  } catch (...) {
    std::type_info* type = abi::__cxa_current_exception_type();
    report_unhandled((type ? demangle(type->name()) : std::string("unknown")) + ": (no text)");
  }
  return false;
}

void Application::report_unhandled(const std::string& trace) {
  VL_ERROR_TRACE("app", trace, "{}", UNHANDLED);
  std::string text = std::string(UNHANDLED) + "\n" + base::scrub(trace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace velmora::shell
