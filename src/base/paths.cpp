/*
 * Decides where the program keeps its data, logs, secrets, state and resources, and looks after
 * what lies there. data_dir picks the root for all but the resources and the temporary folders,
 * and it and logs_dir create their folders, so asking for a path can touch the disk. ledger_path
 * also moves an older ledger to its new name: under a lock against other threads and processes it
 * folds the write-ahead log into the file, then renames it, and goes on with the old file if a
 * step fails. prune_logs deletes old day folders by name.
 */
#include "base/paths.h"

#include "base/india_day.h"
#include "base/text.h"

#include "base/app_info.h"
#include "base/log.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <ctime>
#include <mutex>
#include <string>

#ifndef VELMORA_PACKAGED
#define VELMORA_PACKAGED 0
#endif

namespace velmora::base {
namespace fs = std::filesystem;
namespace {

// "YYYY-MM-DD" naming a real calendar day.
std::optional<std::chrono::year_month_day> parse_date(const std::string& s) {
  // Shape and digits are checked first, so std::stoi only sees digits and cannot throw.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  std::chrono::year_month_day d{std::chrono::year{std::stoi(s.substr(0, 4))},
                                std::chrono::month{static_cast<unsigned>(std::stoi(s.substr(5, 2)))},
                                std::chrono::day{static_cast<unsigned>(std::stoi(s.substr(8, 2)))}};
  if (!d.ok()) return std::nullopt;
  return d;
}

// An exclusive flock on a file in the data folder: serialises the ledger move between processes
// (and between threads, each of which opens its own descriptor).
class FolderLock {
 public:
  explicit FolderLock(const fs::path& file) {
    // O_CLOEXEC keeps the descriptor, and the lock with it, from passing to a program started
    // meanwhile.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    // A signal can interrupt the wait; that is no failure, so it waits again.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens the older ledger (never creating it), switches it to write-ahead logging and folds every
// committed write of its log back into the file. Returns an empty text on success, else the reason.
std::string fold_write_ahead_log(const fs::path& db_file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::string error;
  auto fail = [&](const char* what) {
    // Without a handle there is no message to ask for, so the code's generic text serves.
    error = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  };
  if (rc != SQLITE_OK) {
    fail("open");
  } else {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &st, nullptr) != SQLITE_OK ||
        sqlite3_step(st) != SQLITE_ROW) {
      fail("journal mode");
    } else if (std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal") != 0) {
      error = "journal mode: the file stays out of write-ahead logging";
    }
    sqlite3_finalize(st);
    st = nullptr;
    if (error.empty()) {
      if (sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &st, nullptr) != SQLITE_OK ||
          sqlite3_step(st) != SQLITE_ROW) {
        fail("checkpoint");
      } else if (sqlite3_column_int(st, 0) != 0) {
        // The first column is 1 when a reader or writer blocked the checkpoint; some writes may
        // then still sit only in the log.
        error = "checkpoint: the ledger is busy in another program";
      }
      sqlite3_finalize(st);
    }
  }
  if (sqlite3_close(db) != SQLITE_OK && error.empty()) error = "close: the ledger is still in use";
  return error;
}

// rename() that never replaces an existing target.
bool rename_no_replace(const fs::path& from, const fs::path& to, int& err) {
  // The kernel checks and renames in one step, so a ledger appearing meanwhile cannot be
  // overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  err = errno;
  if (err != EINVAL && err != ENOSYS) return false;
  // File systems without the flag: a hard link fails when the target exists.
  if (::link(from.c_str(), to.c_str()) != 0) {
    err = errno;
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

}  // namespace

bool packaged_run() { return VELMORA_PACKAGED != 0; }

fs::path data_dir() {
  fs::path dir;
  // First match wins: the override, the source tree for unpackaged runs, APPDATA, HOME, and last
  // the current folder.
  if (std::string over = env_text("VL_DATA_DIR"); !over.empty()) {
    dir = over;
  } else if (!packaged_run()) {
    dir = fs::path(VELMORA_SOURCE_DIR) / "data";
  } else if (std::string appdata = env_text("APPDATA"); !appdata.empty()) {
    dir = fs::path(appdata) / APP_NAME;
  } else {
    std::string home = env_text("HOME");
    dir = fs::path(home.empty() ? "." : home) / APP_NAME;
  }
  fs::create_directories(dir);
  return dir;
}

fs::path logs_dir() {
  fs::path dir = data_dir() / "logs" / day_text(india_today());
  fs::create_directories(dir);
  return dir;
}

fs::path secrets_file() { return data_dir() / "secrets.bin"; }

fs::path state_file() { return data_dir() / "state.json"; }

fs::path resource_dir() {
  if (!packaged_run()) return fs::path(VELMORA_SOURCE_DIR) / "resource";
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : exe.parent_path()) / "resource";
}

fs::path ledger_path() {
  const fs::path dir = data_dir();
  const fs::path current = dir / LEDGER_FILE;
  const fs::path legacy = dir / LEGACY_LEDGER_FILE;
  std::error_code ec;
  // Usual case, settled without a lock: the ledger already has its new name, or there is no older
  // one to move.
  if (fs::exists(current, ec) || !fs::exists(legacy, ec)) return current;

  static std::mutex in_process;
  std::lock_guard guard(in_process);
  FolderLock lock(dir / ".ledger-move.lock");
  // Another thread or process may have moved it while we waited.
  if (fs::exists(current, ec) || !fs::exists(legacy, ec)) return current;
  // Falls back to the old file, unless it has vanished in the meantime.
  auto keep_old = [&](const std::string& why) {
    VL_WARN("app", "ledger: keeping {} ({})", LEGACY_LEDGER_FILE, why);
    return fs::exists(legacy, ec) ? legacy : current;
  };
  if (!lock.held()) return keep_old("cannot lock the data folder");
  // Must come before the rename: SQLite finds the log by the ledger's name, so committed writes
  // still in it would be lost to the renamed file.
  if (std::string why = fold_write_ahead_log(legacy); !why.empty()) return keep_old(why);
  int err = 0;
  if (!rename_no_replace(legacy, current, err)) {
    if (err == EEXIST) return current;
    return keep_old(std::string("rename: ") + std::strerror(err));
  }
  // Side files carry the old ledger's name and would otherwise stay behind.
  fs::remove(fs::path(legacy.string() + "-wal"), ec);
  fs::remove(fs::path(legacy.string() + "-shm"), ec);
  VL_INFO("app", "ledger: moved {} to {}", LEGACY_LEDGER_FILE, LEDGER_FILE);
  return current;
}

std::vector<std::string> prune_logs(int days_to_keep, std::optional<std::chrono::year_month_day> today) {
  using namespace std::chrono;
  std::vector<std::string> removed;
  const year_month_day day = today.value_or(india_today());
  // Today counts as one of the days: with 7 days on 2024-05-10 the cutoff is 2024-05-04, so 05-04
  // stays and 05-03 goes. Zero or less is treated as 1.
  const sys_days cutoff = sys_days(day) - days(std::max(1, days_to_keep) - 1);
  const fs::path logs = data_dir() / "logs";
  std::error_code ec;
  if (!fs::is_directory(logs, ec)) return removed;
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code entry_ec;
    bool link = it->is_symlink(entry_ec);
    if (!fs::is_directory(path, entry_ec)) continue;  // follows a link: a link to a folder counts as one
    auto date = parse_date(path.filename().string());
    // Folders whose name is no date are left alone, as are future dates.
    if (!date || sys_days(*date) >= cutoff || *date == day) continue;
    std::error_code rm;
    // A link goes by itself; what it points to is never touched.
    if (link) {
      fs::remove(path, rm);
    } else {
      fs::remove_all(path, rm);
    }
    if (!rm) removed.push_back(path.filename().string());
  }
  // Year-first names sort by date.
  std::sort(removed.begin(), removed.end());
  return removed;
}

fs::path make_private_temp_dir(const std::string& prefix) {
  // mkdtemp writes random characters over the six X in this very string and creates the folder for
  // the owner only.
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a private temporary folder: " + std::string(std::strerror(errno)));
  return fs::path(pattern);
}

}  // namespace velmora::base
