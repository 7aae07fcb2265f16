#pragma once

// The tool's short sounds after an accepted order action (entry, exit, modify). One player per
// event, made on its first successful play and reused; a sound never blocks the GUI thread and a
// sound that cannot play never affects the action (a log line, then silence).

#include <QString>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSoundEffect;

namespace velmora::ui::pintrel {

// Event to file name. Uncompressed WAV only: the player decodes nothing else.
const std::map<std::string, std::string>& SOUNDS();
// The shipped `resource` folder, where the standalone scalper finds its alert too.
std::filesystem::path SOUND_DIR();

class Sounds {
 public:
  explicit Sounds(bool enabled = true, std::optional<std::filesystem::path> directory = std::nullopt);
  ~Sounds();
  Sounds(const Sounds&) = delete;
  Sounds& operator=(const Sounds&) = delete;

  // GUI thread only. True when a sound was started; never throws.
  bool play(const std::string& event);

  bool enabled;
  std::filesystem::path dir;
  // Every event asked for, in order, sounded or not.
  std::vector<std::string> played;

 private:
  std::map<std::string, std::unique_ptr<QSoundEffect>> players_;
};

}  // namespace velmora::ui::pintrel
