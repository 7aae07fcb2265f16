#include "shell/support_bundle.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace velmora::shell;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::time_t at(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_isdst = -1;
  return std::mktime(&tm);
}

struct Unzipped {
  std::vector<std::string> names;
  std::map<std::string, std::string> bodies;
};

Unzipped unzip(const fs::path& path) {
  Unzipped out;
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!z) throw std::runtime_error("not a zip: " + path.string());
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::string body(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, body.data(), st.size);
    zip_fclose(f);
    out.names.push_back(st.name);
    out.bodies[st.name] = std::move(body);
  }
  zip_close(z);
  return out;
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("bundle_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    data_ = root_ / "data";
    home_ = root_ / "home";
    fs::create_directories(data_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(root_); }

  BundleOptions options() const { return {data_, home_, at(2026, 12, 14, 15, 7)}; }
  fs::path build(std::optional<fs::path> dest = std::nullopt) {
    return build_bundle(std::move(dest), 7, year{2026} / December / 14, options());
  }

  // A WAL database whose rows live only in its write-ahead log while the returned connection is
  // open (the last connection to close would fold them into the file).
  std::unique_ptr<SQLite::Database> ledger_with_rows(const fs::path& db, int rows) {
    auto d = std::make_unique<SQLite::Database>(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    d->exec("PRAGMA journal_mode=WAL");
    d->exec("PRAGMA wal_autocheckpoint=0");
    d->exec("CREATE TABLE IF NOT EXISTS t (n INTEGER)");
    for (int i = 0; i < rows; ++i) d->exec("INSERT INTO t VALUES (" + std::to_string(i) + ")");
    return d;
  }

  fs::path root_, data_, home_;
};

std::int64_t rows_in(const std::string& db_bytes, const fs::path& scratch) {
  write(scratch, db_bytes);
  SQLite::Database d(scratch.string());
  EXPECT_EQ(d.execAndGet("PRAGMA integrity_check").getString(), "ok");
  return d.execAndGet("SELECT COUNT(*) FROM t").getInt64();
}

}  // namespace

TEST(Bundle, ExcludedNames) {
  for (const char* name : {"secrets.bin", "SECRETS.TMP", "state.p", "x.TMP", "cache.pickle", "a.Pickle"}) {
    EXPECT_TRUE(excluded_from_bundle(name)) << name;
  }
  for (const char* name : {"app.log", "secrets.bin.log", "notes.py", "velmora.db"}) {
    EXPECT_FALSE(excluded_from_bundle(name)) << name;
  }
}

TEST_F(BundleTest, EntriesInOrderWithoutSecretsOrOldDays) {
  write(data_ / "logs" / "2026-12-14" / "app.log", "today");
  write(data_ / "logs" / "2026-12-14" / "api.log", "api");
  write(data_ / "logs" / "2026-12-14" / "sub" / "deep.log", "deep");
  for (const char* name : {"secrets.bin", "secrets.tmp", "cache.p", "x.TMP", "state.pickle"}) {
    write(data_ / "logs" / "2026-12-14" / name, "secret");
  }
  write(data_ / "logs" / "2026-12-08" / "app.log", "six days ago");
  write(data_ / "logs" / "2026-12-07" / "app.log", "seven days ago");  // the eighth day back
  write(data_ / "logs" / "notes" / "x.log", "not a day");
  write(data_ / "2026-12-13" / "old.log", "older layout");
  write(data_ / "2026-12-13" / "old.txt", "not a log");
  write(data_ / "secrets.bin", "secret");
  fs::create_symlink(data_ / "secrets.bin", data_ / "logs" / "2026-12-14" / "link.log");
  const auto open_ledger = ledger_with_rows(data_ / "velmora.db", 5);
  ASSERT_GT(fs::file_size(data_ / "velmora.db-wal"), 0u);
  {
    SQLite::Database a((data_ / "activity.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    a.exec("CREATE TABLE t (n INTEGER)");
  }

  fs::create_directories(root_ / "out");
  const fs::path zip = build(root_ / "out");
  EXPECT_EQ(zip, root_ / "out" / "Velmora-logs-3.2.80-2026-12-14_1507.zip");
  const Unzipped u = unzip(zip);
  EXPECT_EQ(u.names,
            (std::vector<std::string>{"MANIFEST.txt", "logs/2026-12-08/app.log", "logs/2026-12-14/api.log",
                                      "logs/2026-12-14/app.log", "logs/2026-12-14/sub/deep.log",
                                      "logs-before-3.2.12/2026-12-13/old.log", "data/velmora.db", "data/activity.db"}));
  EXPECT_EQ(u.bodies.at("logs/2026-12-14/app.log"), "today");
  // The ledger's rows still in its write-ahead log are in the copy.
  EXPECT_EQ(rows_in(u.bodies.at("data/velmora.db"), root_ / "check.db"), 5);

  const std::string& m = u.bodies.at("MANIFEST.txt");
  std::vector<std::string> lines;
  for (std::size_t b = 0, e; (e = m.find('\n', b)) != std::string::npos; b = e + 1) lines.push_back(m.substr(b, e - b));
  ASSERT_EQ(lines.size(), 10u) << m;
  EXPECT_EQ(lines[0], "Velmora support bundle");
  EXPECT_EQ(lines[1], "version   : 3.2.80");
  EXPECT_EQ(lines[2], "created   : 2026-12-14T15:07:00");
  EXPECT_EQ(lines[3].rfind("windows   : Linux ", 0), 0u);
  EXPECT_EQ(lines[4].rfind("qt        : 6.", 0), 0u);
  EXPECT_EQ(lines[5], "data dir  : " + data_.string());
  EXPECT_EQ(lines[6], "log days  : 7");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "Contents: application logs, the trade ledger and the activity log.");
  EXPECT_EQ(lines[9], "NOT included: stored broker credentials (secrets.bin) \u2014 deliberately.");
}

TEST_F(BundleTest, DestinationDesktopElseHomeAndSameMinuteReplaces) {
  write(data_ / "logs" / "2026-12-14" / "app.log", "first");
  const fs::path in_home = build();
  EXPECT_EQ(in_home.parent_path(), home_);
  fs::create_directories(home_ / "Desktop");
  const fs::path first = build();
  EXPECT_EQ(first.parent_path(), home_ / "Desktop");
  write(data_ / "logs" / "2026-12-14" / "app.log", "second");
  EXPECT_EQ(build(), first);
  EXPECT_EQ(unzip(first).bodies.at("logs/2026-12-14/app.log"), "second");
  // Nowhere to write: the caller hears of it.
  EXPECT_THROW(build(root_ / "missing" / "folder"), std::runtime_error);
}

TEST_F(BundleTest, UnreadableFilesAreSkipped) {
  write(data_ / "logs" / "2026-12-14" / "app.log", "ok");
  write(data_ / "wendrel.db", "this is not a database");
  fs::create_directories(data_ / "logs" / "2026-12-14" / "locked");
  if (::geteuid() != 0) {  // root reads anything
    write(data_ / "logs" / "2026-12-14" / "held.log", "x");
    fs::permissions(data_ / "logs" / "2026-12-14" / "held.log", fs::perms::none);
  }
  const Unzipped u = unzip(build(root_));
  EXPECT_EQ(u.names, (std::vector<std::string>{"MANIFEST.txt", "logs/2026-12-14/app.log"}));
}

TEST_F(BundleTest, LedgerWrittenDuringTheBundleOpensWithItsCommittedRows) {
  ledger_with_rows(data_ / "velmora.db", 1000).reset();
  write(data_ / "logs" / "2026-12-14" / "app.log", std::string(1 << 20, 'x'));
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> committed{1000};
  std::thread writer([&] {
    SQLite::Database d((data_ / "velmora.db").string(), SQLite::OPEN_READWRITE);
    d.exec("PRAGMA busy_timeout=10000");
    while (!stop) {
      SQLite::Transaction tx(d);
      for (int i = 0; i < 50; ++i) d.exec("INSERT INTO t VALUES (1)");
      tx.commit();
      committed += 50;
    }
  });
  while (committed < 3000) std::this_thread::yield();
  const std::int64_t before = committed;
  const fs::path zip = build(root_);
  const std::int64_t after = committed;
  stop = true;
  writer.join();
  const std::int64_t rows = rows_in(unzip(zip).bodies.at("data/velmora.db"), root_ / "check.db");
  EXPECT_GE(rows, before);
  EXPECT_LE(rows, after);
  EXPECT_EQ(rows % 50, 0);  // whole transactions only
}
