#include "standalone/ui/helpers.h"

#include <QEventLoop>
#include <QLayout>
#include <QTimer>
#include <QWidget>

namespace velmora::standalone::ui {

void QtSleep(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

void clearLayout(QLayout* layout) {
  if (layout == nullptr) return;
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    if (QLayout* inner = item->layout()) clearLayout(inner);
    delete item;
  }
}

}  // namespace velmora::standalone::ui
