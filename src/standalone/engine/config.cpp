/*
 * Builds a Config from the struct's defaults and overwrites an item only when the JSON holds a
 * value of the right type that passes that item's checks, so one bad item leaves the others alone.
 * Values sit two levels down, group then name, and item does that lookup for all the readers.
 */
#include "standalone/engine/config.h"

#include "standalone/engine/book_file.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <cmath>

namespace velmora::standalone {
using json = nlohmann::json;

bool isWin11() { return false; }

namespace {

// The pointer refers into root, so it is valid only while root lives unchanged.
const json* item(const json& root, const char* group, const char* name) {
  auto g = root.find(group);
  if (g == root.end() || !g->is_object()) return nullptr;
  auto i = g->find(name);
  return i == g->end() ? nullptr : &*i;
}

// Leaves out as it was unless the value is a JSON boolean; 1 or "true" does not count.
void read_bool(const json& root, const char* group, const char* name, bool& out) {
  if (const json* j = item(root, group, name); j && j->is_boolean()) out = j->get<bool>();
}

// Accepts "#" with six or eight hex digits. The length test comes first, so s[0] exists, and the
// cast is needed because isxdigit is undefined for negative char values.
bool is_colour(const std::string& s) {
  if (s.size() != 7 && s.size() != 9) return false;
  if (s[0] != '#') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

Config read_config(const std::filesystem::path& file) {
  Config c;
  c.micaEnabled = isWin11();
  json root;
  try {
    root = json::parse(read_file(file));
  } catch (...) {
    return c;  // missing or unreadable: every item at its default
  }
  if (!root.is_object()) return c;
  if (const json* j = item(root, KIT_CONFIG_GROUP, "ThemeColor"); j && j->is_string() && is_colour(j->get<std::string>())) {
    c.themeColor = j->get<std::string>();
  }
  if (const json* j = item(root, KIT_CONFIG_GROUP, "ThemeMode"); j && j->is_string()) {
    const auto mode = j->get<std::string>();
    // The match is exact: "dark" in lower case keeps the default.
    if (mode == "Light") c.themeMode = ThemeSetting::light;
    if (mode == "Dark") c.themeMode = ThemeSetting::dark;
    if (mode == "Auto") c.themeMode = ThemeSetting::follow_system;
  }
  read_bool(root, "MainWindow", "MicaEnabled", c.micaEnabled);
  if (const json* j = item(root, "MainWindow", "DpiScale")) {
    static constexpr std::array<double, 5> ALLOWED{1, 1.25, 1.5, 1.75, 2};
    if (j->is_string() && j->get<std::string>() == "Auto") {
      c.dpiScale.reset();
    } else if (j->is_number()) {
      // Exact comparison works because all five values have an exact binary form. A stored 1.3
      // matches none and leaves the scale unset, which means "Auto".
      for (double a : ALLOWED) {
        if (j->get<double>() == a) c.dpiScale = a;
      }
    }
  }
  read_bool(root, "MainWindow", "MinimizeToTray", c.minimizeToTray);
  read_bool(root, "Update", "CheckUpdateAtStartUp", c.checkUpdateAtStartUp);
  // 15.0 is not a JSON integer and is ignored. The range is checked in long long, before narrowing
  // to int, so a huge number cannot wrap into the allowed range.
  if (const json* j = item(root, "Material", "AcrylicBlurRadius"); j && j->is_number_integer()) {
    const auto v = j->get<long long>();
    if (v >= 0 && v <= 40) c.blurRadius = static_cast<int>(v);
  }
  read_bool(root, "Strategy", "AutoLogin", c.autoLogin);
  read_bool(root, "Strategy", "AutoTrade", c.autoTrade);
  if (const json* j = item(root, "Strategy", "TokenTime"); j && j->is_string()) c.tokenTime = j->get<std::string>();
  return c;
}

}  // namespace velmora::standalone
