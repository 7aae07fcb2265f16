/*
 * Decides whether an announcement is due and records it once shown. announcement_due builds a key
 * from the text and the India date and looks for it in the stored list; the caller hands that key
 * to remember_announcement, which appends it and trims the list.
 */
#include "ui/announcements.h"

#include "base/state_store.h"
#include "platform_api/models.h"

#include <QCryptographicHash>
#include <QTimeZone>

#include <nlohmann/json.hpp>

namespace velmora::ui {

QString announcement_key(const QString& text, const QDateTime& now) {
  const QByteArray digest = QCryptographicHash::hash(text.trimmed().toUtf8(), QCryptographicHash::Sha256);
  // The day turns at midnight in India: 20:00 UTC on 1 March is 01:30 on 2 March there, so the
  // same text gets a new key.
  const QDate india_day = now.toTimeZone(QTimeZone(5 * 3600 + 30 * 60)).date();
  return QString::fromLatin1(digest.toHex().left(16)) + QLatin1Char('@') + india_day.toString(Qt::ISODate);
}

QStringList announcements_seen(const base::StateStore& state) {
  QStringList out;
  const nlohmann::json seen = state.get("announcements_seen", nlohmann::json::array());
  // A stored value of the wrong shape counts as nothing seen, and entries that are not strings are
  // skipped.
  if (!seen.is_array()) return out;
  for (const auto& k : seen) {
    if (k.is_string()) out.append(QString::fromStdString(k.get<std::string>()));
  }
  return out;
}

std::optional<QString> announcement_due(const platform_api::Announcement& announcement, const base::StateStore& state,
                                        const QDateTime& now) {
  const QString text = QString::fromStdString(announcement.message);
  if (!announcement.display || text.trimmed().isEmpty()) return std::nullopt;
  QString key = announcement_key(text, now);
  if (announcements_seen(state).contains(key)) return std::nullopt;
  return key;
}

void remember_announcement(base::StateStore& state, const QString& key) {
  QStringList seen = announcements_seen(state);
  // New keys go last, so trimming from the front drops the oldest.
  seen.append(key);
  while (seen.size() > ANNOUNCEMENTS_REMEMBERED) seen.removeFirst();
  nlohmann::json out = nlohmann::json::array();
  for (const QString& k : seen) out.push_back(k.toStdString());
  try {
    state.set("announcements_seen", out);
  } catch (const std::exception&) {
    // Only means the announcement may show again.
  }
}

}  // namespace velmora::ui
