#pragma once

#include "standalone/engine/player.h"

#include <QObject>
#include <QString>

class QSoundEffect;

namespace velmora::standalone::ui {

// Plays one sound file on the GUI thread, whichever thread asks; a missing file stays silent.
class SoundPlayer : public QObject, public Player {
  Q_OBJECT
 public:
  explicit SoundPlayer(const QString& file, QObject* parent = nullptr);
  void play() override;

 private:
  QString file_;
  QSoundEffect* effect_ = nullptr;  // made on the first play
};

}  // namespace velmora::standalone::ui
