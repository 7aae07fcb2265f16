#include "ui/leg_notices.h"

#include "base/log.h"
#include "engine/account_marks.h"
#include "engine/activity.h"
#include "engine/ledger.h"
#include "engine/model.h"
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

namespace {
// " since 10:15 am", or nothing when the mark holds no readable time.
QString unreadable_since(const engine::UnreadablePositions& mark) {
  QDateTime since = QDateTime::fromString(q(mark.since), Qt::ISODateWithMs);
  if (!since.isValid()) since = QDateTime::fromString(q(mark.since), Qt::ISODate);
  return since.isValid() ? QStringLiteral(" since ") + clock(since) : QString();
}
}  // namespace

QString LegNotices::unreadable_text(const engine::UnreadablePositions& mark, const QString& account) {
  const QString when = unreadable_since(mark);
  return account + QStringLiteral(": the broker's positions could not be read") + when +
         (mark.error.empty() ? QString() : QStringLiteral(" (") + q(mark.error) + QLatin1Char(')')) +
         QStringLiteral(". Until they are read again no difference at the broker can be seen here: check the "
                        "positions at the broker.");
}

QString LegNotices::headline(const QString& title, const QString& about, const QString& advice) {
  if (about.isEmpty()) return {};
  return title + QStringLiteral(": ") + about + (advice.isEmpty() ? QString() : QStringLiteral(" · ") + advice);
}

namespace {
// The order that puts a leg's broker position right, on the line of an alarm whose words give it.
QString advice_of(const engine::Trade& leg, const std::string& message) {
  const QString fix = position_fix(leg);
  return !fix.isEmpty() && message.find(fix.toStdString()) != std::string::npos ? position_remedy(leg) : QString();
}
}  // namespace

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
  QString line;
  try {
    if (const auto trade = svc_.ledger().get_trade(leg.toStdString()))
      line = headline(title, leg_on(*trade), advice_of(*trade, message.toStdString()));
  } catch (const std::exception& e) {
    VL_WARN("app", "{}: reading leg {} failed: {}", svc_.app_type(), leg.toStdString(), e.what());
  }
  put(level, title, message, leg, false, line);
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
    const QString account = account_label(svc_, m.account_key);
    draw(id, {engine::Notice{"error", UNREADABLE_TITLE.toStdString(), unreadable_text(m, account).toStdString()}},
         account + unreadable_since(m), QStringLiteral("check the positions at the broker"));
  }
  for (const QString& id : unreadable_)
    if (!now.count(id)) drop_settled(id, {});
  unreadable_ = std::move(now);
}

void LegNotices::read(const QString& leg) {
  std::vector<engine::Notice> standing;
  std::optional<engine::Trade> trade;
  try {
    standing = svc_.standing_alarms(leg.toStdString());
    if (!standing.empty()) trade = svc_.ledger().get_trade(leg.toStdString());
  } catch (const std::exception& e) {
    VL_WARN("app", "{}: reading the alarms of {} failed: {}", svc_.app_type(), leg.toStdString(), e.what());
    return;
  }
  draw(leg, standing, trade);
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
    draw(id, runtime::DiscretionaryAppService::standing_alarms(leg, {}, false), leg);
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

void LegNotices::draw(const QString& leg, const std::vector<engine::Notice>& standing,
                      const std::optional<engine::Trade>& trade) {
  if (!trade) {
    draw(leg, standing, QString(), QString());
    return;
  }
  // Each alarm's advice from its own words: only one about the broker's position gives the order.
  for (const auto& n : standing) draw_one(leg, n, leg_on(*trade), advice_of(*trade, n.message));
  drop_settled(leg, standing);
}

void LegNotices::draw(const QString& leg, const std::vector<engine::Notice>& standing, const QString& about,
                      const QString& advice) {
  drop_settled(leg, standing);
  for (const auto& n : standing) draw_one(leg, n, about, advice);
}

void LegNotices::drop_settled(const QString& leg, const std::vector<engine::Notice>& standing) {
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
}

void LegNotices::draw_one(const QString& leg, const engine::Notice& n, const QString& about, const QString& advice) {
  const auto it = shown_.find({leg, q(n.title)});
  // On screen already, or closed by the trader: shown again only when it says something new.
  if (it != shown_.end() && it->second.alarm && it->second.message == q(n.message)) return;
  put(q(n.level), q(n.title), q(n.message), leg, true, headline(q(n.title), about, advice));
}

void LegNotices::put(const QString& level, const QString& title, const QString& message, const QString& leg,
                     bool alarm, const QString& line) {
  const auto key = std::make_pair(leg, title);
  if (const auto it = shown_.find(key); it != shown_.end()) {
    if (it->second.bar) it->second.bar->close_bar();
    shown_.erase(it);
  }
  kit::InfoBar* bar = show_(level, title, message);
  if (bar && !line.isEmpty()) bar->set_headline(line);
  shown_[key] = Shown{bar, message, alarm};
}

}  // namespace velmora::ui
