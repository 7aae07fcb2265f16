/*
 * Checks that an announcement comes up once per text per India calendar day. announcement_due
 * returns a key when there is something to show, remember_announcement files that key in the state
 * store, and the next call for the same text and day then comes back empty. The store sits on a
 * file in a temporary directory, so a second store can be opened over it.
 */
#include "ui/announcements.h"

#include "base/state_store.h"
#include "platform_api/models.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace velmora;

namespace {

QDateTime utc(int day, int h, int m) { return QDateTime(QDate(2026, 10, day), QTime(h, m), QTimeZone::utc()); }

}  // namespace

TEST(Announcements, KeyIsDigestAndIndiaDate) {
  const QString expected_digest = QString::fromLatin1(
      QCryptographicHash::hash(QByteArray("Markets close early"), QCryptographicHash::Sha256).toHex().left(16));
  // 18:29 UTC is 23:59 in India; 18:30 UTC is already the next India day.
  EXPECT_EQ(ui::announcement_key("  Markets close early \n", utc(5, 18, 29)), expected_digest + "@2026-10-05");
  EXPECT_EQ(ui::announcement_key("Markets close early", utc(5, 18, 30)), expected_digest + "@2026-10-06");
}

TEST(Announcements, ShownOncePerTextPerIndiaDay) {
  QTemporaryDir dir;
  base::StateStore state(dir.filePath("state.json").toStdString());
  platform_api::Announcement a{"Markets close early", true};
  // With the flag false, or with a text of spaces alone, nothing is due even while the store is
  // still empty.
  EXPECT_FALSE(ui::announcement_due({"Markets close early", false}, state, utc(5, 9, 0)));
  EXPECT_FALSE(ui::announcement_due({"   ", true}, state, utc(5, 9, 0)));

  auto key = ui::announcement_due(a, state, utc(5, 9, 0));
  ASSERT_TRUE(key);
  ui::remember_announcement(state, *key);
  EXPECT_FALSE(ui::announcement_due(a, state, utc(5, 12, 0)));
  EXPECT_FALSE(ui::announcement_due({" Markets close early  ", true}, state, utc(5, 12, 0)));
  // A fresh store over the same file (a new sign-in) still knows it.
  base::StateStore again(dir.filePath("state.json").toStdString());
  EXPECT_FALSE(ui::announcement_due(a, again, utc(5, 13, 0)));
  // 03:00 UTC on the 6th is 08:30 in India on the 6th, so the date half of the key has changed.
  EXPECT_TRUE(ui::announcement_due(a, again, utc(6, 3, 0)));
  EXPECT_TRUE(ui::announcement_due({"Markets close at 3", true}, again, utc(5, 13, 0)));
}

TEST(Announcements, OnlyTheLastThirtyKeysStay) {
  QTemporaryDir dir;
  base::StateStore state(dir.filePath("state.json").toStdString());
  // k0 to k30 is one key over the limit, so the oldest, k0, drops out and the rest keep their
  // order.
  for (int i = 0; i < 31; ++i) ui::remember_announcement(state, QStringLiteral("k%1").arg(i));
  const QStringList seen = ui::announcements_seen(state);
  ASSERT_EQ(seen.size(), 30);
  EXPECT_EQ(seen.first(), "k1");
  EXPECT_EQ(seen.last(), "k30");
}
