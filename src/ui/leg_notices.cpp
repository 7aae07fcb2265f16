#include "ui/leg_notices.h"

#include "base/log.h"
#include "runtime/discretionary_app_service.h"
#include "ui/kit/notices.h"

#include <QTimer>

#include <algorithm>

namespace velmora::ui {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

LegNotices::LegNotices(runtime::DiscretionaryAppService& svc, Show show, QObject* parent)
    : QObject(parent), svc_(svc), show_(std::move(show)), soon_(new QTimer(this)) {
  // Events come in bursts: each leg is read once the burst is in.
  soon_->setSingleShot(true);
  soon_->setInterval(0);
  connect(soon_, &QTimer::timeout, this, &LegNotices::read_due);
  // Raised on the engine's threads: queued onto the GUI thread, in the order raised.
  connect(&svc_, &runtime::DiscretionaryAppService::changed, this, &LegNotices::on_changed, Qt::QueuedConnection);
  connect(&svc_, &runtime::DiscretionaryAppService::notice, this, &LegNotices::news, Qt::QueuedConnection);
}

void LegNotices::start() {
  std::vector<engine::Trade> legs;
  try {
    legs = svc_.legs_to_watch();
  } catch (const std::exception& e) {
    VL_WARN("app", "{}: reading the legs' alarms failed: {}", svc_.app_type(), e.what());
    return;
  }
  for (const auto& leg : legs) {
    if (leg.app_type != svc_.app_type()) foreign_.insert(q(leg.id));
    read(q(leg.id));
  }
}

void LegNotices::news(const QString& level, const QString& title, const QString& message, const QString& leg) {
  if (leg.isEmpty()) {
    show_(level, title, message);
    return;
  }
  put(level, title, message, leg, false);
}

void LegNotices::on_changed(const QString& action, const QString& trade_id) {
  if (!trade_id.isEmpty()) {
    due_.insert(trade_id);
  } else if (action == QLatin1String("tick") && !foreign_.empty()) {
    // Another tool's engine settles its legs' differences: no event of theirs comes here.
    due_.insert(foreign_.begin(), foreign_.end());
  } else {
    return;
  }
  soon_->start();
}

void LegNotices::read_due() {
  for (const QString& leg : std::exchange(due_, {})) read(leg);
}

void LegNotices::read(const QString& leg) {
  std::vector<engine::Notice> standing;
  try {
    standing = svc_.standing_alarms(leg.toStdString());
  } catch (const std::exception& e) {
    VL_WARN("app", "{}: reading the alarms of {} failed: {}", svc_.app_type(), leg.toStdString(), e.what());
    return;
  }
  // An alarm whose mark is cleared goes.
  for (auto it = shown_.lower_bound({leg, QString()}); it != shown_.end() && it->first.first == leg;) {
    const QString& title = it->first.second;
    const bool stands =
        std::any_of(standing.begin(), standing.end(), [&](const auto& n) { return q(n.title) == title; });
    if (!it->second.alarm || stands) {
      ++it;
      continue;
    }
    if (it->second.bar) it->second.bar->close_bar();
    it = shown_.erase(it);
  }
  if (standing.empty()) foreign_.erase(leg);
  for (const auto& n : standing) {
    const auto it = shown_.find({leg, q(n.title)});
    // On screen already, or closed by the trader: shown again only when it says something new.
    if (it != shown_.end() && it->second.alarm && it->second.message == q(n.message)) continue;
    put(q(n.level), q(n.title), q(n.message), leg, true);
  }
}

void LegNotices::put(const QString& level, const QString& title, const QString& message, const QString& leg,
                     bool alarm) {
  const auto key = std::make_pair(leg, title);
  if (const auto it = shown_.find(key); it != shown_.end()) {
    if (it->second.bar) it->second.bar->close_bar();
    shown_.erase(it);
  }
  kit::InfoBar* bar = show_(level, title, message);
  shown_[key] = Shown{bar, message, alarm};
}

}  // namespace velmora::ui
