#pragma once

// The diary of the day: short finished sentences shown on each tool's Logs page. Recording only
// appends to memory; a background thread writes batches to activity.db. Every fault is swallowed,
// so the worst a fault can cost is a missing line.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {

inline constexpr std::size_t BUFFER_CEILING = 5000;  // lines waiting to be written
inline constexpr int DAILY_CAP = 5000;               // lines accepted per day by one process
inline constexpr int COALESCE_SECONDS = 60;
inline constexpr std::chrono::milliseconds ACTIVITY_FLUSH_INTERVAL{2000};

// One line of the diary as today() returns it.
struct ActivityRecord {
  std::string at;                   // India's wall time, YYYY-MM-DDTHH:MM:SS
  std::string app_type;             // "wendrel", "pintrel" or "platform"
  std::optional<std::string> mode;  // "live", "paper", or none for a line of no book
  std::string scope;                // "app" or "platform"
  std::string category;
  std::string severity;  // "error", "warning" or "info"
  std::string message;
  std::string client_id;
  std::string symbol;
};

// "error" for a message that begins with the alarm light (U+1F6A8), "warning" for the warning sign
// in emoji presentation (U+26A0 U+FE0F), "info" otherwise (the bare warning sign included).
std::string_view severity_of(std::string_view message);

class ActivityLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Creates the table when absent and drops the rows of earlier days. The flush thread is not
  // started here (see start). `clock` defaults to the system clock.
  explicit ActivityLog(std::filesystem::path db_path,
                       std::chrono::milliseconds flush_interval = ACTIVITY_FLUSH_INTERVAL, Clock clock = {});
  ~ActivityLog();  // stops the flush thread and writes what is buffered
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // Queues one line and returns at once; any thread; never blocks on the database, never throws.
  // mode: "live", "paper" or none; scope: "app" or "platform". Lines with the same non-empty
  // coalesce_key collapse to one per COALESCE_SECONDS.
  void record(std::string_view app_type, std::string_view message, std::string_view category = "action",
              std::optional<std::string_view> mode = std::nullopt, std::string_view scope = "app",
              std::string_view client_id = {}, std::string_view symbol = {},
              std::string_view coalesce_key = {}) noexcept;

  // Writes the buffer; the number of lines written (0 when a write failed: those lines are lost).
  int flush() noexcept;

  void start();  // the flush thread "activity-flush"; nothing when it runs
  void stop();   // ends the flush thread and writes what is buffered

  // Today's lines, newest first. With an app type: that tool's lines and every platform-scope line;
  // with a mode: that mode's lines and lines of no mode; with a severity: only that severity.
  std::vector<ActivityRecord> today(std::optional<std::string_view> app_type = std::nullopt,
                                    std::optional<std::string_view> mode = std::nullopt,
                                    std::optional<std::string_view> severity = std::nullopt, int limit = 500) noexcept;

  // At a calendar rollover: forget the day counts and the coalescing times, then purge. Unlike
  // purge_old_days, a purge that fails throws (the day counts are forgotten all the same).
  int roll_day();
  // Deletes the rows dated before today; the number removed, 0 on any failure.
  int purge_old_days() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The one diary of the process, over activity.db in the data folder, its flush thread running.
ActivityLog& activity_log();

}  // namespace velmora::base
