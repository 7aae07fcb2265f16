#include "base/activity_log.h"

#include "base/india_day.h"
#include "base/log.h"
#include "base/paths.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace velmora::base {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::string_view ALARM_LIGHT = "\xF0\x9F\x9A\xA8";            // U+1F6A8
constexpr std::string_view WARNING_EMOJI = "\xE2\x9A\xA0\xEF\xB8\x8F";  // U+26A0 U+FE0F
constexpr int BUSY_TIMEOUT_MS = 10'000;

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS activity ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "at TEXT NOT NULL, "
    "ist_day TEXT NOT NULL, "
    "app_type TEXT NOT NULL, "
    "mode TEXT, "
    "scope TEXT NOT NULL, "
    "category TEXT NOT NULL, "
    "severity TEXT NOT NULL, "
    "message TEXT NOT NULL, "
    "client_id TEXT, "
    "symbol TEXT)";
constexpr const char* CREATE_INDEX = "CREATE INDEX IF NOT EXISTS ix_activity_day ON activity (ist_day, app_type)";
constexpr const char* INSERT_ROW =
    "INSERT INTO activity (at, ist_day, app_type, mode, scope, category, severity, message, client_id, symbol) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

struct Stamp {
  std::string at;   // YYYY-MM-DDTHH:MM:SS, India's wall time
  std::string day;  // YYYY-MM-DD, India's
};

// India's wall time to the second, whatever the machine's zone. Cached per thread: lines come in
// bursts within one second.
const Stamp& stamp_of(system_clock::time_point now) {
  thread_local std::time_t cached_second = -1;
  thread_local Stamp cached;
  const std::time_t second = system_clock::to_time_t(now);
  if (second != cached_second) {
    const auto at = std::chrono::time_point_cast<Micros>(system_clock::from_time_t(second));
    cached.at = format_local_iso(to_india(at));
    cached.day = india_day(at);
    cached_second = second;
  }
  return cached;
}

// One connection per thread and diary, closed when its thread ends or its diary is gone.
struct ThreadConnection {
  std::weak_ptr<void> owner;
  std::unique_ptr<SQLite::Database> db;
};
thread_local std::unordered_map<std::uint64_t, ThreadConnection> t_connections;

std::atomic<std::uint64_t> next_diary_id{1};

}  // namespace

std::string_view severity_of(std::string_view message) {
  if (message.starts_with(ALARM_LIGHT)) return "error";
  if (message.starts_with(WARNING_EMOJI)) return "warning";
  return "info";
}

struct ActivityLog::Impl {
  struct Row {
    std::string at, day, app_type;
    std::optional<std::string> mode;
    std::string scope, category;
    const char* severity;  // one of three literals
    std::string message, client_id, symbol;
  };

  fs::path path;
  std::chrono::milliseconds interval;
  Clock clock;
  const std::uint64_t id = next_diary_id++;
  const std::shared_ptr<void> token = std::make_shared<int>(0);

  // The one lock: buffer, day counts, coalescing times, the flushing flag and the stop flag.
  std::mutex mu;
  std::condition_variable flush_done;  // a flush in progress has finished
  std::condition_variable wake;        // the flush thread should look at the stop flag
  std::vector<Row> buffer;
  std::map<std::string, int, std::less<>> accepted_per_day;
  std::map<std::string, system_clock::time_point, std::less<>> coalesce_times;
  bool flushing = false;
  bool stopping = false;
  std::thread flusher;

  std::string today_text() { return stamp_of(clock()).day; }

  SQLite::Database& connection() {
    std::erase_if(t_connections, [](const auto& entry) { return entry.second.owner.expired(); });
    auto it = t_connections.find(id);
    if (it == t_connections.end()) {
      auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
      db->exec("PRAGMA journal_mode=WAL");
      it = t_connections.emplace(id, ThreadConnection{token, std::move(db)}).first;
    }
    return *it->second.db;
  }

  void close_this_threads_connection() { t_connections.erase(id); }

  void run_flush_thread() {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "activity-flush");
#endif
    std::unique_lock lock(mu);
    while (!stopping) {
      wake.wait_for(lock, interval, [this] { return stopping; });
      if (stopping) break;
      lock.unlock();
      flush();
      lock.lock();
    }
    lock.unlock();
    close_this_threads_connection();
  }

  int flush() noexcept {
    std::vector<Row> rows;
    {
      // One flush at a time, so ids follow recording order and a reader that flushes first also
      // waits for the lines another flush is still writing.
      std::unique_lock lock(mu);
      flush_done.wait(lock, [this] { return !flushing; });
      rows.swap(buffer);
      if (rows.empty()) return 0;
      flushing = true;
    }
    int written = 0;
    SQLite::Database* db = nullptr;
    try {
      db = &connection();
      SQLite::Transaction tx(*db);
      SQLite::Statement insert(*db, INSERT_ROW);
      for (const Row& row : rows) {
        insert.bindNoCopy(1, row.at);
        insert.bindNoCopy(2, row.day);
        insert.bindNoCopy(3, row.app_type);
        if (row.mode)
          insert.bindNoCopy(4, *row.mode);
        else
          insert.bind(4);
        insert.bindNoCopy(5, row.scope);
        insert.bindNoCopy(6, row.category);
        insert.bindNoCopy(7, row.severity);
        insert.bindNoCopy(8, row.message);
        insert.bindNoCopy(9, row.client_id);
        insert.bindNoCopy(10, row.symbol);
        insert.exec();
        insert.reset();
      }
      tx.commit();
      written = static_cast<int>(rows.size());
    } catch (const std::exception& e) {
      VL_ERROR_TRACE("app", e.what(), "activity flush failed; the lines were dropped");
    } catch (...) {
      VL_ERROR("app", "activity flush failed; the lines were dropped");
    }
    if (written > 0 && db != nullptr) {
      // Passive: never waits for a reader, simply skipped when it cannot run. Keeps the day's rows
      // in activity.db itself for a tool that copies only that file.
      sqlite3_wal_checkpoint_v2(db->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    {
      std::lock_guard lock(mu);
      flushing = false;
    }
    flush_done.notify_all();
    return written;
  }

  // Throws when the rows cannot be deleted.
  int purge_or_throw() {
    SQLite::Statement purge(connection(), "DELETE FROM activity WHERE ist_day < ?");
    purge.bind(1, today_text());
    return purge.exec();
  }

  int purge_old_days() noexcept {
    try {
      return purge_or_throw();
    } catch (const std::exception& e) {
      VL_WARN("app", "activity purge failed: {}", e.what());
      return 0;
    } catch (...) {
      return 0;
    }
  }
};

ActivityLog::ActivityLog(fs::path db_path, std::chrono::milliseconds flush_interval, Clock clock)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(db_path);
  impl_->interval = flush_interval;
  impl_->clock = clock ? std::move(clock) : Clock([] { return system_clock::now(); });
  try {
    SQLite::Database& db = impl_->connection();
    db.exec(CREATE_TABLE);
    db.exec(CREATE_INDEX);
  } catch (const std::exception& e) {
    VL_ERROR_TRACE("app", e.what(), "activity diary could not be prepared at {}", impl_->path.string());
    return;
  }
  impl_->purge_old_days();
}

ActivityLog::~ActivityLog() {
  stop();
  impl_->close_this_threads_connection();
}

void ActivityLog::record(std::string_view app_type, std::string_view message, std::string_view category,
                         std::optional<std::string_view> mode, std::string_view scope, std::string_view client_id,
                         std::string_view symbol, std::string_view coalesce_key) noexcept {
  try {
    const auto now = impl_->clock();
    const Stamp& stamp = stamp_of(now);
    Impl::Row row{stamp.at,
                  stamp.day,
                  std::string(app_type),
                  mode ? std::optional<std::string>(std::string(*mode)) : std::nullopt,
                  std::string(scope),
                  std::string(category),
                  severity_of(message).data(),
                  std::string(message),
                  std::string(client_id),
                  std::string(symbol)};

    std::lock_guard lock(impl_->mu);
    if (!coalesce_key.empty()) {
      auto it = impl_->coalesce_times.find(coalesce_key);
      if (it == impl_->coalesce_times.end()) {
        impl_->coalesce_times.emplace(std::string(coalesce_key), now);
      } else if (now - it->second < std::chrono::seconds(COALESCE_SECONDS)) {
        return;
      } else {
        it->second = now;
      }
    }
    auto day = impl_->accepted_per_day.find(row.day);
    if (day == impl_->accepted_per_day.end()) day = impl_->accepted_per_day.emplace(row.day, 0).first;
    if (day->second >= DAILY_CAP || impl_->buffer.size() >= BUFFER_CEILING) return;
    ++day->second;
    impl_->buffer.push_back(std::move(row));
  } catch (...) {
    // A line that cannot be recorded is simply missing.
  }
}

int ActivityLog::flush() noexcept { return impl_->flush(); }

void ActivityLog::start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->flusher.joinable()) return;
  impl_->stopping = false;
  impl_->flusher = std::thread([impl = impl_.get()] { impl->run_flush_thread(); });
}

void ActivityLog::stop() {
  std::thread flusher;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // The flush thread cannot join itself: it only sees the flag and ends, and the handle stays for
    // the next stop() from elsewhere (the destructor at the latest) to join.
    if (impl_->flusher.get_id() != std::this_thread::get_id()) flusher.swap(impl_->flusher);
  }
  impl_->wake.notify_all();
  if (flusher.joinable()) flusher.join();
  impl_->flush();
}

std::vector<ActivityRecord> ActivityLog::today(std::optional<std::string_view> app_type,
                                               std::optional<std::string_view> mode,
                                               std::optional<std::string_view> severity, int limit) noexcept {
  std::vector<ActivityRecord> out;
  impl_->flush();
  try {
    // Fixed fragments only; every value is bound.
    std::string sql =
        "SELECT at, app_type, mode, scope, category, severity, message, client_id, symbol "
        "FROM activity WHERE ist_day = ?";
    if (app_type) sql += " AND (app_type = ? OR scope = 'platform')";
    if (mode) sql += " AND (mode = ? OR mode IS NULL)";
    if (severity) sql += " AND severity = ?";
    sql += " ORDER BY id DESC LIMIT ?";

    SQLite::Statement query(impl_->connection(), sql);
    int n = 0;
    query.bind(++n, impl_->today_text());
    if (app_type) query.bind(++n, std::string(*app_type));
    if (mode) query.bind(++n, std::string(*mode));
    if (severity) query.bind(++n, std::string(*severity));
    query.bind(++n, limit);
    auto text = [&](int col) {
      return query.getColumn(col).isNull() ? std::string() : query.getColumn(col).getString();
    };
    while (query.executeStep()) {
      ActivityRecord rec;
      rec.at = text(0);
      rec.app_type = text(1);
      if (!query.getColumn(2).isNull()) rec.mode = query.getColumn(2).getString();
      rec.scope = text(3);
      rec.category = text(4);
      rec.severity = text(5);
      rec.message = text(6);
      rec.client_id = text(7);
      rec.symbol = text(8);
      out.push_back(std::move(rec));
    }
  } catch (const std::exception& e) {
    VL_WARN("app", "activity read failed: {}", e.what());
    out.clear();
  } catch (...) {
    out.clear();
  }
  return out;
}

int ActivityLog::roll_day() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->accepted_per_day.clear();
    impl_->coalesce_times.clear();
  }
  // The rollover's caller reports a failed clean-up itself, so it is not swallowed here.
  return impl_->purge_or_throw();
}

int ActivityLog::purge_old_days() noexcept { return impl_->purge_old_days(); }

ActivityLog& activity_log() {
  // Never destroyed: the flush thread may still be writing while the process ends; an owner calls
  // stop() for a final flush.
  static ActivityLog* const diary = [] {
    auto* made = new ActivityLog(data_dir() / "activity.db");
    made->start();
    return made;
  }();
  return *diary;
}

}  // namespace velmora::base
