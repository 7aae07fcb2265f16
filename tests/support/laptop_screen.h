#pragma once
// The tool windows are drawn on the screen a trader's laptop has: 1366 x 768, with no window manager
// (its whole area is available). Offscreen only: a real display keeps its own screen.

#include "support/test_paths.h"

#include <QByteArray>
#include <QtGlobal>

namespace velmora::test {

inline void draw_on_a_laptop_screen() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (!platform.isEmpty() && platform != "offscreen") return;
  qputenv("QT_QPA_PLATFORM",
          QByteArray("offscreen:configfile=") + QByteArray(data_dir()) + QByteArray("/offscreen_1366x768.json"));
}

}  // namespace velmora::test
