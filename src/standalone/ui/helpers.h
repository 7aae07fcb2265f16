#pragma once

class QLayout;

namespace velmora::standalone::ui {

// Waits `milliseconds` while the calling thread keeps handling its events (a window keeps painting).
void QtSleep(int milliseconds);
// Empties a layout: its widgets are scheduled for deletion, nested layouts emptied depth first.
void clearLayout(QLayout* layout);

}  // namespace velmora::standalone::ui
