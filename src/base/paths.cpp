#include "base/paths.h"

#include "base/app_info.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>

namespace velmora::base {
namespace fs = std::filesystem;
namespace {

std::string trimmed_env(const char* name) {
  const char* raw = std::getenv(name);
  std::string value = raw ? raw : "";
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  value.erase(value.begin(), std::find_if(value.begin(), value.end(), not_space));
  value.erase(std::find_if(value.rbegin(), value.rend(), not_space).base(), value.end());
  return value;
}

std::string local_date_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

fs::path data_dir() {
  fs::path dir;
  if (std::string over = trimmed_env("VL_DATA_DIR"); !over.empty()) {
    dir = over;
  } else if (std::string appdata = trimmed_env("APPDATA"); !appdata.empty()) {
    dir = fs::path(appdata) / APP_NAME;
  } else {
    std::string home = trimmed_env("HOME");
    dir = fs::path(home.empty() ? "." : home) / APP_NAME;
  }
  fs::create_directories(dir);
  return dir;
}

fs::path logs_dir() {
  fs::path dir = data_dir() / "logs" / local_date_text();
  fs::create_directories(dir);
  return dir;
}

}  // namespace velmora::base
