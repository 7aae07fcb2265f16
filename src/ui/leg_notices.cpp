#include "ui/leg_notices.h"

#include "base/log.h"
#include "engine/account_marks.h"
#include "engine/activity.h"
#include "runtime/discretionary_app_service.h"
#include "shell/differences_watch.h"
#include "ui/kit/notices.h"
#include "ui/screen.h"

#include <QDateTime>

#include <QTimer>

#include <algorithm>

namespace velmora::ui {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
// Where an account's alarm is kept among the legs' (no leg id starts so).
const QString ACCOUNT_KEY = QStringLiteral("account:");
}  // namespace

const QString LegNotices::UNREADABLE_TITLE = QStringLiteral("Positions cannot be read");

QString LegNotices::unreadable_text(const engine::UnreadablePositions& mark, const QString& account) {
  QDateTime since = QDateTime::fromString(q(mark.since), Qt::ISODateWithMs);
  if (!since.isValid()) since = QDateTime::fromString(q(mark.since), Qt::ISODate);
  const QString when = since.isValid() ? QStringLiteral(" since ") + clock(since) : QString();
  return account + QStringLiteral(": the broker's positions could not be read") + when +
         (mark.error.empty() ? QString() : QStringLiteral(" (") + q(mark.error) + QLatin1Char(')')) +
         QStringLiteral(". Until they are read again no difference at the broker can be seen here: check the "
                        "positions at the broker.");
}

LegNotices::LegNotices(std::shared_ptr<runtime::DiscretionaryAppService> svc, Show show, QObject* parent)
    : QObject(parent), owner_(std::move(svc)), svc_(*owner_), show_(std::move(show)), soon_(new QTimer(this)) {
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
  }
  for (const auto& leg : legs) read(q(leg.id));
  read_accounts();
  if (watch_) return;
  // The read holds the service while it runs.
  watch_ = new shell::DifferencesWatch(
      [svc = owner_]() -> shell::DifferencesWatch::Read { return [svc] { return svc->position_differences(); }; },
      [this](const std::vector<engine::Trade>& legs) { differences(legs); }, this);
  watch_->read_now();
}

void LegNotices::news(const QString& level, const QString& title, const QString& message, const QString& leg) {
  if (leg.isEmpty()) {
    show_(level, title, message);
    return;
  }
  put(level, title, message, leg, false);
}

void LegNotices::on_changed(const QString& action, const QString& trade_id) {
  if (action == QLatin1String("positions_unreadable") || action == QLatin1String("positions_readable")) {
    accounts_due_ = true;
    soon_->start();
    return;
  }
  if (trade_id.isEmpty()) return;
  due_.insert(trade_id);
  soon_->start();
}

void LegNotices::read_due() {
  for (const QString& leg : std::exchange(due_, {})) read(leg);
  if (std::exchange(accounts_due_, false)) read_accounts();
}

void LegNotices::read_accounts() {
  std::vector<engine::UnreadablePositions> marks;
  try {
    marks = engine::unreadable_positions(svc_.ledger());
  } catch (const std::exception& e) {
    VL_WARN("app", "{}: reading the accounts' marks failed: {}", svc_.app_type(), e.what());
    return;
  }
  std::set<QString> now;
  for (const auto& m : marks) {
    const QString id = ACCOUNT_KEY + q(m.account_key);
    now.insert(id);
    draw(id, {engine::Notice{"error", UNREADABLE_TITLE.toStdString(),
                             unreadable_text(m, account_label(svc_, m.account_key)).toStdString()}});
  }
  for (const QString& id : unreadable_)
    if (!now.count(id)) draw(id, {});
  unreadable_ = std::move(now);
}

void LegNotices::read(const QString& leg) {
  std::vector<engine::Notice> standing;
  try {
    standing = svc_.standing_alarms(leg.toStdString());
  } catch (const std::exception& e) {
    VL_WARN("app", "{}: reading the alarms of {} failed: {}", svc_.app_type(), leg.toStdString(), e.what());
    return;
  }
  draw(leg, standing);
}

void LegNotices::differences(const std::vector<engine::Trade>& legs) {
  std::set<QString> differ;
  for (const auto& leg : legs) {
    const QString id = q(leg.id);
    differ.insert(id);
    // This tool's own leg is read whole, its orders' alarms with it (one of an earlier day is no leg
    // the start read).
    if (leg.app_type == svc_.app_type()) {
      due_.insert(id);
      continue;
    }
    draw(id, runtime::DiscretionaryAppService::standing_alarms(leg, {}, false));
  }
  // A leg that differed at the last read and differs no more: another tool's goes, this tool's is
  // read again.
  for (const QString& id : differing_) {
    if (differ.count(id)) continue;
    const auto it = shown_.lower_bound({id, QString()});
    if (it == shown_.end() || it->first.first != id) continue;
    due_.insert(id);
  }
  differing_ = std::move(differ);
  // The accounts' marks are read at the same pace: one raised by the other tool shows too.
  accounts_due_ = true;
  soon_->start();
}

void LegNotices::draw(const QString& leg, const std::vector<engine::Notice>& standing) {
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
