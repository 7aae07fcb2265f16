#include "standalone/ui/sound_player.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QSoundEffect>
#include <QUrl>

namespace velmora::standalone::ui {

SoundPlayer::SoundPlayer(const QString& file, QObject* parent) : QObject(parent), file_(file) {}

void SoundPlayer::play() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!QFileInfo::exists(file_)) return;
        if (effect_ == nullptr) {
          effect_ = new QSoundEffect(this);
          effect_->setSource(QUrl::fromLocalFile(file_));
        }
        effect_->play();
      },
      Qt::QueuedConnection);
}

}  // namespace velmora::standalone::ui
