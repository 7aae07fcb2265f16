#include "standalone/ui/helpers.h"

#include <QEventLoop>
#include <QLabel>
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

namespace {

constexpr const char* STANDING_NAME = "standing_line";

// What stands on a label, kept as the label's child.
class Standing final : public QObject {
 public:
  Standing(QLabel* line, QString t, std::function<bool()> h) : QObject(line), text(std::move(t)), holds(std::move(h)) {
    setObjectName(QString::fromLatin1(STANDING_NAME));
  }
  const QString text;
  const std::function<bool()> holds;
};

Standing* standing_of(const QLabel* line) {
  if (line == nullptr) return nullptr;
  auto* s = dynamic_cast<Standing*>(
      line->findChild<QObject*>(QString::fromLatin1(STANDING_NAME), Qt::FindDirectChildrenOnly));
  // A line written since over it stands no more.
  return s && s->text == line->text() ? s : nullptr;
}

}  // namespace

void show_standing(QLabel* line, const QString& text, std::function<bool()> holds) {
  if (line == nullptr) return;
  delete line->findChild<QObject*>(QString::fromLatin1(STANDING_NAME), Qt::FindDirectChildrenOnly);
  new Standing(line, text, std::move(holds));
  line->setText(text);
}

bool standing_holds(const QLabel* line) {
  const Standing* s = standing_of(line);
  return s && (!s->holds || s->holds());
}

void show_late(QLabel* line, const QString& text) {
  if (line == nullptr || standing_of(line)) return;
  line->setText(text);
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
