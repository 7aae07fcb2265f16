#include "shell/support_bundle.h"

#include "base/app_info.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/os_info.h"

#include <sqlite3.h>
#include <zip.h>

#include <QtGlobal>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace velmora::shell {
namespace fs = std::filesystem;

namespace {

constexpr const char* DATABASES[] = {"velmora.db", "wendrel.db", "activity.db"};
constexpr int DB_BUSY_TIMEOUT_MS = 10'000;

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string format_tm(const std::tm& tm, const char* format) {
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string day_text(std::chrono::year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::string line(std::string label, const std::string& value) {
  label.resize(std::max<std::size_t>(label.size(), 10), ' ');
  return label + ": " + value;
}

// A folder in the temporary area for the snapshots, removed with everything in it.
class Staging {
 public:
  Staging() {
    std::string pattern = (fs::temp_directory_path() / "velmora-bundle-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("Could not prepare the bundle: no temporary folder.");
    dir_ = pattern;
  }
  ~Staging() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path next() { return dir_ / std::to_string(count_++); }

 private:
  fs::path dir_;
  int count_ = 0;
};

// A consistent copy of a database through SQLite's backup API: whatever the write-ahead log holds
// is folded in, and a tool writing at the same time is never disturbed.
void backup_database(const fs::path& source, const fs::path& copy) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  auto close_all = [&] {
    sqlite3_close_v2(src);
    sqlite3_close_v2(dst);
  };
  if (sqlite3_open_v2(source.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    const std::string why = src ? sqlite3_errmsg(src) : "cannot open";
    close_all();
    throw std::runtime_error(why);
  }
  sqlite3_busy_timeout(src, DB_BUSY_TIMEOUT_MS);
  if (sqlite3_open_v2(copy.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    const std::string why = dst ? sqlite3_errmsg(dst) : "cannot create the copy";
    close_all();
    throw std::runtime_error(why);
  }
  sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
  if (!backup) {
    const std::string why = sqlite3_errmsg(dst);
    close_all();
    throw std::runtime_error(why);
  }
  int rc = SQLITE_OK;
  do {
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(backup);
  const std::string why = rc == SQLITE_DONE ? std::string() : sqlite3_errstr(rc);
  // The copy travels alone: no write-ahead log beside it.
  if (rc == SQLITE_DONE) sqlite3_exec(dst, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  close_all();
  if (!why.empty()) throw std::runtime_error(why);
}

class Archive {
 public:
  Archive(const fs::path& path, Staging& staging) : path_(path), staging_(staging) {
    int error = 0;
    zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip_) {
      zip_error_t e;
      zip_error_init_with_code(&e, error);
      const std::string why = zip_error_strerror(&e);
      zip_error_fini(&e);
      throw std::runtime_error("Could not create " + path.string() + ": " + why);
    }
  }
  ~Archive() {
    if (zip_) zip_discard(zip_);
  }

  void add_text(const std::string& entry, std::string text) {
    texts_.push_back(std::move(text));
    const std::string& kept = texts_.back();
    zip_source_t* src = zip_source_buffer(zip_, kept.data(), kept.size(), 0);
    if (!src) throw std::runtime_error(zip_strerror(zip_));
    add(entry, src);
  }

  // Takes a snapshot of the file now, so the archive holds what was there at this moment even if
  // a log keeps growing. False (logged) when it could not be read.
  bool add_file(const std::string& entry, const fs::path& file) {
    const fs::path snap = staging_.next();
    std::error_code ec;
    fs::copy_file(file, snap, fs::copy_options::overwrite_existing, ec);
    if (ec) return skip(file, ec.message());
    return add_snapshot(entry, snap);
  }

  bool add_database(const std::string& entry, const fs::path& db) {
    const fs::path snap = staging_.next();
    try {
      backup_database(db, snap);
    } catch (const std::exception& e) {
      return skip(db, e.what());
    }
    return add_snapshot(entry, snap);
  }

  // Writes the archive (replacing a bundle of the same name); throws when it cannot.
  void close() {
    if (zip_close(zip_) != 0) {
      const std::string why = zip_strerror(zip_);
      throw std::runtime_error("Could not write " + path_.string() + ": " + why);
    }
    zip_ = nullptr;
  }

  int added() const { return added_; }
  int skipped() const { return skipped_; }

 private:
  bool add_snapshot(const std::string& entry, const fs::path& snap) {
    zip_source_t* src = zip_source_file(zip_, snap.c_str(), 0, -1);
    if (!src) return skip(snap, zip_strerror(zip_));
    add(entry, src);
    ++added_;
    return true;
  }

  void add(const std::string& entry, zip_source_t* src) {
    const zip_int64_t index = zip_file_add(zip_, entry.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(src);
      throw std::runtime_error("Could not add " + entry + " to the bundle: " + zip_strerror(zip_));
    }
    zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }

  bool skip(const fs::path& file, const std::string& why) {
    VL_INFO("app", "support bundle: skipped {}: {}", file.filename().string(), why);
    ++skipped_;
    return false;
  }

  fs::path path_;
  Staging& staging_;
  zip_t* zip_ = nullptr;
  std::vector<std::string> texts_;  // libzip reads buffers only at close
  int added_ = 0;
  int skipped_ = 0;
};

// Regular files at any depth, by path relative to `root`, in path order. Links are never followed.
std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    out.push_back(fs::relative(it->path(), root, ec));
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.generic_string() < b.generic_string(); });
  return out;
}

std::vector<fs::path> day_folders(const fs::path& root, const std::set<std::string>& wanted) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec) && it->is_directory(ec) && wanted.count(it->path().filename().string())) {
      out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

fs::path choose_destination(const std::optional<fs::path>& given, const fs::path& home) {
  if (given) return *given;
  std::error_code ec;
  if (fs::is_directory(home / "Desktop", ec)) return home / "Desktop";
  return home;
}

}  // namespace

bool excluded_from_bundle(std::string_view file_name) {
  const std::string name = base::lower(file_name);
  if (name == "secrets.bin" || name == "secrets.tmp") return true;
  for (std::string_view suffix : {".p", ".tmp", ".pickle"}) {
    if (name.size() >= suffix.size() && name.ends_with(suffix)) return true;
  }
  return false;
}

fs::path build_bundle(std::optional<fs::path> destination, int days, std::optional<std::chrono::year_month_day> today,
                      const BundleOptions& options) {
  const fs::path data = options.data_dir.empty() ? base::data_dir() : options.data_dir;
  fs::path home = options.home;
  if (home.empty()) home = base::env_text("HOME");
  if (home.empty()) home = data;
  const std::time_t now = options.now.value_or(std::time(nullptr));
  const std::tm local = local_tm(now);
  const std::chrono::year_month_day first = today.value_or(std::chrono::year{local.tm_year + 1900} /
                                                           std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)} /
                                                           std::chrono::day{static_cast<unsigned>(local.tm_mday)});
  std::set<std::string> wanted;
  for (int i = 0; i < std::max(1, days); ++i) {
    wanted.insert(day_text(std::chrono::year_month_day{std::chrono::sys_days{first} - std::chrono::days{i}}));
  }

  const fs::path path = choose_destination(destination, home) /
                        ("Velmora-logs-" + std::string(APP_VERSION) + "-" + format_tm(local, "%Y-%m-%d_%H%M") + ".zip");
  Staging staging;
  Archive zip(path, staging);

  const std::string manifest = std::string(APP_NAME) + " support bundle\n" + line("version", APP_VERSION) + "\n" +
                               line("created", format_tm(local, "%Y-%m-%dT%H:%M:%S")) + "\n" +
                               line("windows", platform::os_description()) + "\n" + line("qt", QT_VERSION_STR) + "\n" +
                               line("data dir", data.string()) + "\n" + line("log days", std::to_string(days)) +
                               "\n\n" + "Contents: application logs, the trade ledger and the activity log.\n" +
                               "NOT included: stored broker credentials (secrets.bin) \u2014 deliberately.\n";
  zip.add_text("MANIFEST.txt", manifest);

  for (const fs::path& folder : day_folders(data / "logs", wanted)) {
    const std::string day = folder.filename().string();
    for (const fs::path& rel : files_under(folder)) {
      if (excluded_from_bundle(rel.filename().string())) continue;
      zip.add_file("logs/" + day + "/" + rel.generic_string(), folder / rel);
    }
  }
  for (const fs::path& folder : day_folders(data, wanted)) {
    const std::string day = folder.filename().string();
    std::vector<fs::path> logs;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink(ec) && it->is_regular_file(ec) && it->path().extension() == ".log")
        logs.push_back(it->path());
    }
    std::sort(logs.begin(), logs.end());
    for (const fs::path& log : logs) zip.add_file("logs-before-3.2.12/" + day + "/" + log.filename().string(), log);
  }
  for (const char* name : DATABASES) {
    std::error_code ec;
    if (fs::is_regular_file(data / name, ec)) zip.add_database(std::string("data/") + name, data / name);
  }

  zip.close();
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  VL_INFO("app", "support bundle: {} ({} files, {} skipped, {} KB)", path.filename().string(), zip.added(),
          zip.skipped(), ec ? 0 : size / 1024);
  return path;
}

}  // namespace velmora::shell
