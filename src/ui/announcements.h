#pragma once

// The platform's announcement shows at most once per text per India calendar day: each text shown
// leaves a key in state.json's announcements_seen (the last ANNOUNCEMENTS_REMEMBERED stay).

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmora::base {
class StateStore;
}
namespace velmora::platform_api {
struct Announcement;
}

namespace velmora::ui {

inline constexpr int ANNOUNCEMENTS_REMEMBERED = 30;

// First 16 hex digits of the SHA-256 of the trimmed text, "@", the date at UTC+05:30 of `now`.
QString announcement_key(const QString& text, const QDateTime& now);

QStringList announcements_seen(const base::StateStore& state);
// The key to show under, or none when the announcement is not flagged, empty, or seen today.
std::optional<QString> announcement_due(const platform_api::Announcement& announcement, const base::StateStore& state,
                                        const QDateTime& now);
// Appends the key and writes back the last ANNOUNCEMENTS_REMEMBERED; a failure to write is ignored.
void remember_announcement(base::StateStore& state, const QString& key);

}  // namespace velmora::ui
