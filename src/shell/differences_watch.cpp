#include "shell/differences_watch.h"

#include "base/log.h"

#include <QTimer>

namespace velmora::shell {

DifferencesWatch::DifferencesWatch(Prepare prepare, Show show, QObject* parent)
    : QObject(parent), prepare_(std::move(prepare)), show_(std::move(show)), timer_(new QTimer(this)) {
  timer_->setInterval(READ_MS);
  connect(timer_, &QTimer::timeout, this, &DifferencesWatch::read_now);
  timer_->start();
}

void DifferencesWatch::read_now() {
  if (alive(worker_)) return;
  Read read = prepare_();
  if (!read) return;
  worker_ = run_in_thread(
      this, std::move(read), [this](const std::vector<engine::Trade>& legs) { show_(legs); },
      [](const QString& message) {
        VL_WARN("app", "reading the position differences failed: {}", message.toStdString());
      });
}

}  // namespace velmora::shell
