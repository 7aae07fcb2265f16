#include "base/activity_log.h"

#include "fakes/zone_guard.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::base::ActivityLog;
using velmora::base::ActivityRecord;
using velmora::base::severity_of;

namespace {

// India's noon of a fixed day (06:30 UTC): a test never straddles India's midnight, and the diary
// stamps it as 12:00:00 whatever the machine's zone.
std::chrono::system_clock::time_point local_noon(int year, int month, int day) {
  using namespace std::chrono;
  return time_point_cast<system_clock::duration>(sys_days{std::chrono::year{year} / month / day} + 6h + 30min);
}

class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vl-activity-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    now_ = local_noon(2026, 3, 10).time_since_epoch().count();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path db_path() const { return dir_ / "activity.db"; }
  ActivityLog::Clock clock() {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now_.load())); };
  }
  void advance(std::chrono::system_clock::duration by) { now_ += by.count(); }

  std::unique_ptr<ActivityLog> open(std::chrono::milliseconds interval = 1h) {
    return std::make_unique<ActivityLog>(db_path(), interval, clock());
  }
  int rows_in_file(const std::string& where = "1") const {
    SQLite::Database db(db_path(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM activity WHERE " + where).getInt();
  }

  static std::vector<std::string> messages(const std::vector<ActivityRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
  }

  fs::path dir_;
  std::atomic<std::chrono::system_clock::rep> now_{0};
};

TEST(ActivitySeverity, ReadOffTheFirstCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"\U0001F6A8 Order rejected by broker", "error"},
      {"\u26A0\uFE0F Stop-loss not placed", "warning"},
      {"\u26A0 Stop-loss not placed", "info"},  // bare warning sign, no emoji presentation
      {"Entry filled at 101.05", "info"},
      {" \U0001F6A8 a blank before the sign", "info"},
      {"", "info"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(severity_of(message), expected) << message;
}

TEST_F(ActivityLogTest, CoalescingKeyKeepsOneLinePerMinute) {
  auto diary = open();
  diary->record("wendrel", "feed stale", "action", std::nullopt, "app", "", "", "stale:NIFTY");
  advance(30s);
  diary->record("wendrel", "feed stale", "action", std::nullopt, "app", "", "", "stale:NIFTY");  // dropped
  diary->record("wendrel", "feed stale BANKNIFTY", "action", std::nullopt, "app", "", "", "stale:BANKNIFTY");
  advance(31s);  // 61 s after the first accepted line
  diary->record("wendrel", "feed stale", "action", std::nullopt, "app", "", "", "stale:NIFTY");
  advance(30s);  // 30 s after the last accepted one
  diary->record("wendrel", "feed stale", "action", std::nullopt, "app", "", "", "stale:NIFTY");  // dropped
  diary->record("wendrel", "no key");
  diary->record("wendrel", "no key");
  EXPECT_EQ(messages(diary->today()),
            (std::vector<std::string>{"no key", "no key", "feed stale", "feed stale BANKNIFTY", "feed stale"}));
}

TEST_F(ActivityLogTest, DailyCapBufferCeilingAndDayRoll) {
  auto diary = open();
  for (int i = 0; i < 3000; ++i) diary->record("wendrel", "line " + std::to_string(i));
  EXPECT_EQ(diary->flush(), 3000);
  for (int i = 3000; i < 5001; ++i) diary->record("wendrel", "line " + std::to_string(i));
  EXPECT_EQ(diary->flush(), 2000) << "the 5001st line of the day is dropped";
  diary->record("pintrel", "still full");
  EXPECT_EQ(diary->flush(), 0);

  // Next day, before the flush thread has run: the buffer still holds the day's backlog.
  advance(24h);
  for (int i = 0; i < 4000; ++i) diary->record("wendrel", "day two " + std::to_string(i));
  advance(24h);
  for (int i = 0; i < 1001; ++i) diary->record("wendrel", "day three " + std::to_string(i));
  EXPECT_EQ(diary->flush(), 5000) << "the buffer stops at its ceiling";
  diary->record("wendrel", "day three accepted again");
  EXPECT_EQ(diary->flush(), 1);

  EXPECT_EQ(diary->roll_day(), 9000) << "days one and two leave the file";
  EXPECT_EQ(rows_in_file(), 1001);

  // The roll forgets the day's count: a full day's worth is accepted again, then the cap holds.
  for (int i = 0; i < 5001; ++i) diary->record("wendrel", "more " + std::to_string(i));
  EXPECT_EQ(diary->flush(), 5000);
  diary->record("wendrel", "full");
  EXPECT_EQ(diary->flush(), 0);
  EXPECT_EQ(diary->roll_day(), 0) << "today's rows stay";
  diary->record("wendrel", "after roll");
  EXPECT_EQ(diary->flush(), 1);
}

TEST_F(ActivityLogTest, DayTurnsAtMidnightInIndiaWhateverTheMachineZone) {
  // 18:29 UTC is 23:59 in India; two minutes later India is on the next day while the machine's
  // date has not moved (UTC: 18:31, UTC-05:00: 13:31, New York: 13:31).
  for (const char* zone : {"UTC0", "XST5", "America/New_York"}) {
    velmora::fakes::ZoneGuard guard(zone);
    const fs::path file = dir_ / zone / "activity.db";
    fs::create_directories(file.parent_path());
    now_ = std::chrono::duration_cast<std::chrono::system_clock::duration>(
               (std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 18h + 29min).time_since_epoch())
               .count();
    ActivityLog diary(file, 1h, clock());
    const auto rows_of = [&](const char* day) {
      SQLite::Database db(file, SQLite::OPEN_READONLY);
      return db.execAndGet(std::string("SELECT count(*) FROM activity WHERE ist_day = '") + day + "'").getInt();
    };
    diary.record("wendrel", "evening line");
    ASSERT_EQ(diary.flush(), 1);
    EXPECT_EQ(rows_of("2026-12-14"), 1) << zone;
    // The line's time is India's 23:59 too, not the machine's.
    const auto evening = diary.today("wendrel");
    ASSERT_EQ(evening.size(), 1u) << zone;
    EXPECT_EQ(evening[0].at, "2026-12-14T23:59:00") << zone;
    advance(2min);
    EXPECT_TRUE(diary.today("wendrel").empty()) << zone;
    EXPECT_EQ(diary.roll_day(), 1) << zone;
    diary.record("wendrel", "first line of the day");
    ASSERT_EQ(diary.flush(), 1);
    EXPECT_EQ(rows_of("2026-12-15"), 1) << zone;
  }
}

TEST_F(ActivityLogTest, TodayFiltersByToolModeAndSeverity) {
  auto diary = open();
  const std::string tricky = "O'Neil \"quoted\"; DROP TABLE activity;--";
  diary->record("wendrel", "A live", "action", "live", "app", "AB12", "NIFTY25MAR22500CE");
  diary->record("wendrel", "B paper", "action", "paper");
  diary->record("wendrel", tricky);
  diary->record("pintrel", "D live", "action", "live");
  diary->record("platform", "Dhan 1100 connected", "broker", std::nullopt, "platform", "1100");
  diary->record("pintrel", "\U0001F6A8 F rejected", "automation", "paper");
  advance(24h);
  diary->record("wendrel", "tomorrow");
  advance(-24h);

  // No flush in between: today() sees its own lines.
  using S = std::vector<std::string>;
  EXPECT_EQ(messages(diary->today()),
            (S{"\U0001F6A8 F rejected", "Dhan 1100 connected", "D live", tricky, "B paper", "A live"}));
  EXPECT_EQ(messages(diary->today("wendrel")), (S{"Dhan 1100 connected", tricky, "B paper", "A live"}));
  EXPECT_EQ(messages(diary->today("pintrel")), (S{"\U0001F6A8 F rejected", "Dhan 1100 connected", "D live"}));
  EXPECT_EQ(messages(diary->today("wendrel", "live")), (S{"Dhan 1100 connected", tricky, "A live"}));
  EXPECT_EQ(messages(diary->today(std::nullopt, "paper")),
            (S{"\U0001F6A8 F rejected", "Dhan 1100 connected", tricky, "B paper"}));
  EXPECT_EQ(messages(diary->today(std::nullopt, std::nullopt, "error")), (S{"\U0001F6A8 F rejected"}));
  EXPECT_EQ(messages(diary->today(std::nullopt, std::nullopt, std::nullopt, 2)),
            (S{"\U0001F6A8 F rejected", "Dhan 1100 connected"}));

  const auto all = diary->today();
  const ActivityRecord& broker = all[1];
  EXPECT_TRUE(std::regex_match(broker.at, std::regex(R"(2026-03-10T12:00:00)"))) << broker.at;
  EXPECT_EQ(broker.app_type, "platform");
  EXPECT_EQ(broker.mode, std::nullopt);
  EXPECT_EQ(broker.scope, "platform");
  EXPECT_EQ(broker.category, "broker");
  EXPECT_EQ(broker.severity, "info");
  EXPECT_EQ(broker.client_id, "1100");
  EXPECT_EQ(broker.symbol, "");
  EXPECT_EQ(all[0].severity, "error");
  EXPECT_EQ(all[5].mode, "live");
  EXPECT_EQ(all[5].category, "action");
  EXPECT_EQ(all[5].scope, "app");
  EXPECT_EQ(all[5].symbol, "NIFTY25MAR22500CE");
  EXPECT_EQ(rows_in_file("ist_day = '2026-03-11'"), 1);
}

TEST_F(ActivityLogTest, ConstructionPurgesEarlierDaysAndSetsUpTheFile) {
  {
    auto yesterday = open();
    advance(-24h);
    for (int i = 0; i < 3; ++i) yesterday->record("wendrel", "old");
    advance(24h);
    yesterday->record("wendrel", "today's");
  }  // destruction writes what is buffered
  ASSERT_EQ(rows_in_file(), 4);

  auto diary = open();
  EXPECT_EQ(rows_in_file(), 1);
  EXPECT_EQ(messages(diary->today()), (std::vector<std::string>{"today's"}));

  SQLite::Database db(db_path(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'ix_activity_day'").getString(),
            "CREATE INDEX ix_activity_day ON activity (ist_day, app_type)");
}

TEST_F(ActivityLogTest, FlushThreadWritesEveryLineInRecordingOrder) {
  // The flush thread carries its name (set by the thread itself as it starts).
  auto named_threads = [] {
    int n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::string comm;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      n += comm == "activity-flush";
    }
    return n;
  };
  const int named_before = named_threads();
  auto diary = open(10ms);
  diary->start();
  diary->start();  // already running: nothing
  int named = 0;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    named = named_threads() - named_before;
    if (named != 0) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(named, 1);

  constexpr int THREADS = 4, LINES = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&diary, t] {
      for (int i = 0; i < LINES; ++i) diary->record("wendrel", std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rows_in_file() < THREADS * LINES && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rows_in_file(), THREADS * LINES) << "written by the flush thread, without a flush call";

  diary->record("wendrel", "last words");
  diary->stop();
  EXPECT_EQ(rows_in_file(), THREADS * LINES + 1) << "stop writes what is buffered";

  // Ids follow each writer's recording order.
  SQLite::Database db(db_path(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT message FROM activity ORDER BY id");
  std::vector<int> next(THREADS, 0);
  while (q.executeStep()) {
    const std::string m = q.getColumn(0).getString();
    if (m == "last words") continue;
    const int t = std::stoi(m.substr(0, m.find(':')));
    EXPECT_EQ(m, std::to_string(t) + ":" + std::to_string(next[t]++));
  }
}

// The flush thread holds a database connection of its own until it ends. SQLite removes the
// write-ahead file only when the last connection closes, so the file still being there after the
// diary is gone would mean its thread outlived it.
TEST_F(ActivityLogTest, DestroyingTheDiaryJoinsItsFlushThread) {
  const fs::path wal = dir_ / "activity.db-wal";
  for (const bool stopped_first : {false, true}) {
    SCOPED_TRACE(stopped_first ? "stopped, then destroyed" : "destroyed while running");
    auto diary = open(5ms);
    diary->start();
    diary->record("wendrel", "written by the flush thread");
    const int before = rows_in_file();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (rows_in_file() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(rows_in_file(), before + 1);
    ASSERT_TRUE(fs::exists(wal)) << "the flush thread's connection is open";
    diary->record("wendrel", "buffered at the end");
    if (stopped_first) diary->stop();
    diary.reset();
    EXPECT_FALSE(fs::exists(wal));
    EXPECT_EQ(rows_in_file(), before + 2);
  }
}

TEST_F(ActivityLogTest, FailedFlushDropsItsLinesAndNothingThrows) {
  auto diary = open();
  diary->record("wendrel", "one");
  diary->record("wendrel", "two");
  {
    SQLite::Database db(db_path(), SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE activity");
  }
  EXPECT_EQ(diary->flush(), 0);
  EXPECT_EQ(diary->flush(), 0) << "the failed lines are not kept for a retry";
  EXPECT_TRUE(diary->today().empty());
  EXPECT_EQ(diary->purge_old_days(), 0);
  diary->record("wendrel", "three");  // still never throws
}

TEST_F(ActivityLogTest, UnusablePathIsSwallowed) {
  fs::create_directories(db_path());  // a folder where the database should be
  auto diary = open();
  diary->record("wendrel", "lost");
  EXPECT_EQ(diary->flush(), 0);
  EXPECT_TRUE(diary->today().empty());
  EXPECT_EQ(diary->purge_old_days(), 0);
  // The rollover's own purge reports its failure: the shell logs it.
  EXPECT_THROW(diary->roll_day(), std::exception);
  diary->record("wendrel", "still lost, never thrown");
}

// The process diary lives as long as the process, so its folder is one per process and stays.
TEST(ProcessDiary, LivesInTheDataFolder) {
  static const fs::path dir = fs::temp_directory_path() / ("vl-process-diary-" + std::to_string(::getpid()));
  static int calls = 0;
  const char* old = std::getenv("VL_DATA_DIR");
  const std::string saved = old ? old : "";
  ::setenv("VL_DATA_DIR", dir.c_str(), 1);
  ActivityLog& diary = velmora::base::activity_log();
  if (old)
    ::setenv("VL_DATA_DIR", saved.c_str(), 1);
  else
    ::unsetenv("VL_DATA_DIR");

  EXPECT_EQ(&diary, &velmora::base::activity_log());
  const std::string line = "Dhan 1100 connected #" + std::to_string(++calls);
  diary.record("platform", line, "broker", std::nullopt, "platform", "1100");
  const auto seen = diary.today("wendrel");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().message, line);
  EXPECT_TRUE(fs::exists(dir / "activity.db"));
}

}  // namespace
