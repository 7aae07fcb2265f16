#include "standalone/engine/startup.h"

#include "base/paths.h"
#include "base/text.h"
#include "standalone/engine/clock.h"
#include "standalone/engine/logs.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <system_error>

namespace velmora::standalone {
namespace fs = std::filesystem;

fs::path working_folder() {
  try {
    return base::data_dir();
  } catch (...) {
  }
  std::string root = base::env_text("APPDATA");
  if (root.empty()) root = base::env_text("HOME");
  if (!root.empty()) {
    std::error_code ec;
    fs::path dir = fs::path(root) / "Pintrel";
    fs::create_directories(dir, ec);
    if (!ec && fs::is_directory(dir, ec)) return dir;
  }
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  return ec ? fs::path(".") : here;
}

fs::path log_folder(const fs::path& folder) {
  try {
    return base::logs_dir();
  } catch (...) {
  }
  fs::path dir = folder / "logs" / india_date(std::chrono::system_clock::now());
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

namespace {

[[noreturn]] void log_and_abort() {
  std::string trace = "terminate called without an exception";
  if (std::current_exception()) {
    try {
      std::rethrow_exception(std::current_exception());
    } catch (...) {
      trace = describe_current_exception();
    }
  }
  VL_ERROR_TRACE(MAINLOG, trace, "UNCAUGHT EXCEPTION {}", india_date_time(std::chrono::system_clock::now()));
  base::close_loggers();
  std::abort();
}

}  // namespace

Config begin_process(const fs::path& folder) {
  Config config = read_config(folder / "resource" / "config.json");
  open_logs(log_folder(folder));
  std::set_terminate(log_and_abort);
  VL_INFO(ORDERLOG, "started");
  return config;
}

std::chrono::milliseconds after_restore_wait(const std::string& broker) {
  return broker == "AngelOne" ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(0);
}

}  // namespace velmora::standalone
