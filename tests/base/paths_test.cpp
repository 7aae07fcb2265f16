#include "base/paths.h"
#include "support/test_paths.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include "fakes/env_guard.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace velmora::base;

using velmora::fakes::EnvGuard;

// A fresh temporary folder, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vl-paths-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(DataFolder, FollowsTheEnvironment) {
  TempDir tmp;
  const fs::path source_root = fs::path(velmora::test::data_dir()).parent_path().parent_path();
  struct Case {
    std::optional<std::string> env;
    fs::path expected;
  };
  const Case cases[] = {
      {(tmp.path / "a").string(), tmp.path / "a"},
      {"  " + (tmp.path / "b" / "c").string() + " \t", tmp.path / "b" / "c"},  // trimmed, parents made
      {std::nullopt, source_root / "data"},                                    // development run
      {"   ", source_root / "data"},
  };
  for (const auto& c : cases) {
    EnvGuard env("VL_DATA_DIR", c.env);
    EXPECT_EQ(data_dir(), c.expected) << c.env.value_or("<unset>");
    EXPECT_TRUE(fs::is_directory(c.expected));
  }
  EnvGuard env("VL_DATA_DIR", tmp.path.string());
  EXPECT_EQ(secrets_file(), tmp.path / "secrets.bin");
  EXPECT_EQ(state_file(), tmp.path / "state.json");
  EXPECT_EQ(logs_dir().parent_path(), tmp.path / "logs");
  EXPECT_TRUE(fs::is_directory(logs_dir()));
  EXPECT_EQ(resource_dir(), source_root / "resource");
}

TEST(PruneLogs, KeepsTheLastDaysAndTouchesNothingElse) {
  TempDir tmp;
  EnvGuard env("VL_DATA_DIR", tmp.path.string());
  EXPECT_TRUE(prune_logs(7, 2024y / September / 13).empty());  // no logs folder yet

  const fs::path logs = tmp.path / "logs";
  for (const char* name : {"2024-09-13", "2024-09-07", "2024-09-06", "2024-08-01", "2024-09-20", "2024-13-01",
                           "2024-02-30", "notes", "2024-9-01"}) {
    fs::create_directories(logs / name);
    std::ofstream(logs / name / "app.log") << "line\n";
  }
  std::ofstream(logs / "2024-09-01") << "a plain file named like a day\n";
  // A dated link to a folder outside: the link goes, the folder it points to stays.
  fs::create_directories(tmp.path / "elsewhere");
  std::ofstream(tmp.path / "elsewhere" / "keep.txt") << "keep\n";
  fs::create_directory_symlink(tmp.path / "elsewhere", logs / "2024-09-02");

  auto removed = prune_logs(7, 2024y / September / 13);
  EXPECT_EQ(removed, (std::vector<std::string>{"2024-08-01", "2024-09-02", "2024-09-06"}));
  for (const char* kept :
       {"2024-09-13", "2024-09-07", "2024-09-20", "2024-13-01", "2024-02-30", "notes", "2024-9-01"}) {
    EXPECT_TRUE(fs::exists(logs / kept / "app.log")) << kept;
  }
  EXPECT_TRUE(fs::is_regular_file(logs / "2024-09-01"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(logs / "2024-09-02")));
  EXPECT_TRUE(fs::exists(tmp.path / "elsewhere" / "keep.txt"));

  // Keeping 0 or 1 day keeps today only.
  EXPECT_EQ(prune_logs(0, 2024y / September / 13), (std::vector<std::string>{"2024-09-07"}));
  EXPECT_TRUE(fs::exists(logs / "2024-09-13"));
}

// Makes `dir`/wendrel.db whose rows live only in its write-ahead file: the writer copies the files
// while its log is still unfolded, then goes away (folding its own copy, not ours).
void make_legacy_ledger_with_rows_in_wal(const fs::path& dir, int rows) {
  TempDir scratch;
  const fs::path db = scratch.path / "wendrel.db";
  {
    SQLite::Database w(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    w.exec("PRAGMA journal_mode=WAL");
    w.exec("CREATE TABLE trades(id INTEGER PRIMARY KEY, symbol TEXT)");
    w.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    w.exec("PRAGMA wal_autocheckpoint=0");
    SQLite::Statement insert(w, "INSERT INTO trades(symbol) VALUES (?)");
    for (int i = 0; i < rows; ++i) {
      insert.bind(1, "NIFTY" + std::to_string(i));
      insert.exec();
      insert.reset();
    }
    fs::copy_file(db, dir / "wendrel.db");
    fs::copy_file(scratch.path / "wendrel.db-wal", dir / "wendrel.db-wal");
  }
  // Precondition: the database file alone holds none of the rows.
  TempDir only_file;
  fs::copy_file(dir / "wendrel.db", only_file.path / "check.db");
  SQLite::Database check((only_file.path / "check.db").string(), SQLite::OPEN_READONLY);
  ASSERT_EQ(check.execAndGet("SELECT count(*) FROM trades").getInt(), 0);
  ASSERT_GT(fs::file_size(dir / "wendrel.db-wal"), 0u);
}

int count_rows(const fs::path& db) {
  SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
  return d.execAndGet("SELECT count(*) FROM trades").getInt();
}

TEST(LedgerPath, MovesTheOlderLedgerWithTheRowsOfItsWriteAheadLog) {
  TempDir tmp;
  EnvGuard env("VL_DATA_DIR", tmp.path.string());
  make_legacy_ledger_with_rows_in_wal(tmp.path, 25);

  EXPECT_EQ(ledger_path(), tmp.path / "velmora.db");
  EXPECT_FALSE(fs::exists(tmp.path / "wendrel.db"));
  EXPECT_FALSE(fs::exists(tmp.path / "wendrel.db-wal"));
  EXPECT_FALSE(fs::exists(tmp.path / "wendrel.db-shm"));
  EXPECT_FALSE(fs::exists(tmp.path / "velmora.db-wal"));  // the rows are in the file itself
  EXPECT_EQ(count_rows(tmp.path / "velmora.db"), 25);
  EXPECT_EQ(ledger_path(), tmp.path / "velmora.db");
}

TEST(LedgerPath, LeavesBothFilesAloneWhenTheNewOneExists) {
  TempDir tmp;
  EnvGuard env("VL_DATA_DIR", tmp.path.string());
  std::ofstream(tmp.path / "velmora.db") << "current";
  std::ofstream(tmp.path / "wendrel.db") << "older";
  EXPECT_EQ(ledger_path(), tmp.path / "velmora.db");
  std::ifstream older(tmp.path / "wendrel.db");
  std::string text;
  older >> text;
  EXPECT_EQ(text, "older");
}

TEST(LedgerPath, CreatesNothingAndKeepsAnUnreadableOlderLedger) {
  TempDir tmp;
  EnvGuard env("VL_DATA_DIR", tmp.path.string());
  EXPECT_EQ(ledger_path(), tmp.path / "velmora.db");
  EXPECT_FALSE(fs::exists(tmp.path / "velmora.db"));
  EXPECT_FALSE(fs::exists(tmp.path / "wendrel.db"));

  std::ofstream(tmp.path / "wendrel.db") << std::string(4096, 'x');  // not a database
  EXPECT_EQ(ledger_path(), tmp.path / "wendrel.db");
  EXPECT_TRUE(fs::exists(tmp.path / "wendrel.db"));
  EXPECT_FALSE(fs::exists(tmp.path / "velmora.db"));
}

TEST(LedgerPath, ConcurrentCallersInThreadsAndProcessesMoveItOnce) {
  TempDir tmp;
  EnvGuard env("VL_DATA_DIR", tmp.path.string());
  make_legacy_ledger_with_rows_in_wal(tmp.path, 40);

  // Children and threads wait on one pipe so that they all call at once.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char c;
      ::close(go[1]);
      if (::read(go[0], &c, 1) != 1) ::_exit(3);
      ::_exit(ledger_path() == tmp.path / "velmora.db" ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::vector<fs::path> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      char c;
      if (::read(go[0], &c, 1) == 1) results[i] = ledger_path();
    });
  }
  ASSERT_EQ(::write(go[1], "1234567", 7), 7);
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (const auto& r : results) EXPECT_EQ(r, tmp.path / "velmora.db");
  EXPECT_FALSE(fs::exists(tmp.path / "wendrel.db"));
  EXPECT_EQ(count_rows(tmp.path / "velmora.db"), 40);
}

}  // namespace

TEST(PrivateTempDir, OwnerOnlyWithAnUnpredictableName) {
  const auto a = velmora::base::make_private_temp_dir("vl-browser-");
  const auto b = velmora::base::make_private_temp_dir("vl-browser-");
  EXPECT_NE(a, b);
  for (const auto& dir : {a, b}) {
    EXPECT_EQ(dir.parent_path(), std::filesystem::temp_directory_path());
    const std::string name = dir.filename().string();
    EXPECT_EQ(name.rfind("vl-browser-", 0), 0u) << name;
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::filesystem::remove(dir);
  }
}
