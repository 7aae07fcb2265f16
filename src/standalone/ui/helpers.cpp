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

std::shared_ptr<void> InFlight::hold() {
  if (busy_->exchange(true)) return nullptr;
  // The flag is shared: a job that outlives the control still finds it.
  return std::shared_ptr<void>(new char(0), [busy = busy_](char* p) {
    delete p;
    busy->store(false);
  });
}

void detach_children(QObject* owner) {
  if (owner == nullptr) return;
  for (QObject* child : owner->findChildren<QObject*>()) {
    QObject::disconnect(child, nullptr, owner, nullptr);
    child->removeEventFilter(owner);
  }
}

}  // namespace velmora::standalone::ui
