/*
 * Plays the short wav for a named order event. Sounds::play() looks the event up in SOUNDS(),
 * checks that the file exists, then starts the player it keeps for that event, so later plays
 * reuse the loaded file.
 */
#include "ui/pintrel/sounds.h"

#include "base/log.h"
#include "base/paths.h"

#include <QSoundEffect>
#include <QUrl>

#include <exception>

namespace velmora::ui::pintrel {

namespace fs = std::filesystem;

const std::map<std::string, std::string>& SOUNDS() {
  static const std::map<std::string, std::string> table = {
      {"entry", "entry.wav"}, {"exit", "exit.wav"}, {"modify", "modify.wav"}, {"alert", "alert.wav"}};
  return table;
}

fs::path SOUND_DIR() { return base::resource_dir(); }

Sounds::Sounds(bool enabled_, std::optional<fs::path> directory)
    : enabled(enabled_), dir(directory ? *directory : SOUND_DIR()) {}

Sounds::~Sounds() = default;

// Returns false, without touching a player, when sounds are off, the event has no table entry or
// the file is missing; the event is recorded first in each case.
bool Sounds::play(const std::string& event) {
  played.push_back(event);
  if (!enabled) return false;
  const auto it = SOUNDS().find(event);
  if (it == SOUNDS().end()) return false;
  std::error_code ec;
  const fs::path file = dir / it->second;
  if (!fs::exists(file, ec)) return false;
  try {
    auto& player = players_[event];
    if (!player) {
      player = std::make_unique<QSoundEffect>();
      player->setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    }
    // A player in error (no decoder, no audio device) would start nothing while saying it did.
    if (player->status() == QSoundEffect::Error) {
      players_.erase(event);
      throw std::runtime_error("the sound player reports an error");
    }
    player->play();
    return true;
  } catch (const std::exception& e) {
    VL_INFO("app", "\"{}\" could not be played; continuing silently ({})", event, e.what());
    // Dropped so the next play of this event builds a fresh player.
    players_.erase(event);
    return false;
  }
}

}  // namespace velmora::ui::pintrel
