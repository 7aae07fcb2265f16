#pragma once

// The scalper's configuration items, read once from resource/config.json of the working folder
// and never written. A missing file, a file that is not JSON, a missing item or a value outside
// an item's allowed values leaves that item at its default.

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::standalone {

// The group under which our widget kit keeps its own items (theme colour and mode).
inline constexpr const char* KIT_CONFIG_GROUP = "Kit";

enum class ThemeSetting { light, dark, follow_system };

struct Config {
  std::string themeColor = "#3355ea";
  ThemeSetting themeMode = ThemeSetting::follow_system;
  bool micaEnabled = false;              // only Windows 11 has the backdrop; never here
  std::optional<double> dpiScale;        // none = "Auto"
  bool minimizeToTray = true;
  bool checkUpdateAtStartUp = true;
  int blurRadius = 15;
  bool autoLogin = false;
  bool autoTrade = false;
  std::string tokenTime = "09:20";
};

// Windows 11 (build 22000 or later). Always false on this platform.
bool isWin11();

Config read_config(const std::filesystem::path& file);

}  // namespace velmora::standalone
