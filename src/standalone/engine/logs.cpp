#include "standalone/engine/logs.h"

#include "standalone/engine/tables.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <typeinfo>

namespace velmora::standalone {

namespace {

// The lines' stamps come from the C library's local time. The program's times are India's on any
// machine clock, and its log folder is named by India's date: its local time is made India's too
// (a fixed zone, needing no zone files).
void keep_india_local_time() {
  static constexpr const char* INDIA = "IST-5:30";
  if (const char* tz = std::getenv("TZ"); tz && std::strcmp(tz, INDIA) == 0) return;
  ::setenv("TZ", INDIA, 1);
  ::tzset();
}

}  // namespace

void open_logs(const std::filesystem::path& folder) {
  keep_india_local_time();
  const std::pair<const char*, const char*> files[] = {
      {LOGGERE, "exit_func.log"}, {MAINLOG, "scalper_error.log"}, {ORDERLOG, "orderlog.log"}};
  for (const auto& [concern, name] : files) {
    base::open_file_log(concern, (folder / name).string());
    VL_INFO(concern, "Working | {} v{}", PINTREL_NAME, PINTREL_VERSION);
  }
}

std::string describe_current_exception() {
  std::string type = "unknown exception";
  if (const std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status), std::free);
    type = status == 0 && name ? name.get() : t->name();
  }
  try {
    throw;
  } catch (const std::exception& e) {
    return type + ": " + e.what();
  } catch (...) {
    return type;
  }
}

}  // namespace velmora::standalone
