#include "shell/day_keeper.h"

#include "base/india_day.h"

namespace velmora::shell {
namespace {

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

QDate india_date_of(const QDateTime& t) {
  const std::chrono::year_month_day d =
      base::india_date(base::UtcTime{std::chrono::milliseconds{t.toMSecsSinceEpoch()}});
  return QDate(static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
               static_cast<int>(static_cast<unsigned>(d.day())));
}

}  // namespace

DayKeeper::DayKeeper(const QDateTime& now, std::chrono::minutes remind_every)
    : started_at_(now), started_on_(india_date_of(now)), remind_every_(remind_every) {}

bool DayKeeper::stale(const QDateTime& now) const { return india_date_of(now) > started_on_; }

bool DayKeeper::should_prompt(const QDateTime& now) const {
  if (restarting || !stale(now)) return false;
  if (!last_prompt_at_) return true;
  return last_prompt_at_->secsTo(now) >= std::chrono::duration_cast<std::chrono::seconds>(remind_every_).count();
}

void DayKeeper::prompted(const QDateTime& now) { last_prompt_at_ = now; }

QString DayKeeper::reason(const QDateTime& now) const {
  const qint64 days = started_on_.daysTo(india_date_of(now));
  const QString since = days <= 1 ? QStringLiteral("yesterday")
                                  : QStringLiteral("%1 %2")
                                        .arg(started_on_.day(), 2, 10, QLatin1Char('0'))
                                        .arg(QLatin1String(MONTHS[started_on_.month() - 1]));
  return QStringLiteral("Velmora has been open since ") + since +
         QStringLiteral(
             ". Your broker sessions expired at midnight and today's trading day has not been started, "
             "so orders placed now would be refused by the broker.\n\n"
             "Restart to sign the brokers in for today.");
}

}  // namespace velmora::shell
