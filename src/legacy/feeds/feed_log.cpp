/*
 * Appends timestamped lines to a size-limited log file that sits in a folder named after the day.
 * The constructor decides once whether logging is on, and write() then formats, scrubs and appends
 * each line, calling rotate() first when the line would pass the limit. The process-wide instance
 * picks its folder at first use and keeps it, even past midnight.
 */
#include "legacy/feeds/feed_log.h"

#include "base/redact.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace velmora::legacy::fxp {
namespace {

namespace chr = std::chrono;

// India's wall time, whatever this machine's zone.
chr::sys_time<chr::milliseconds> india_now() {
  // Adds 5 h 30 min to UTC, so 20:00 UTC on 1 March is stamped 01:30 on 2 March.
  return chr::floor<chr::milliseconds>(chr::system_clock::now()) + chr::minutes(330);
}

std::string stamp() {
  const auto now = india_now();
  const auto day = chr::floor<chr::days>(now);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{now - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld,%03ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()), static_cast<long>(hms.subseconds().count()));
  return buf;
}

}  // namespace

// The stamp starts with YYYY-MM-DD, which is exactly ten characters.
std::string feed_log_day() { return stamp().substr(0, 10); }

double steady_seconds() { return chr::duration<double>(chr::steady_clock::now().time_since_epoch()).count(); }

FeedLog::FeedLog(std::filesystem::path folder, std::uint64_t max_bytes, int backups)
    : file_(folder / "feed.log"), max_bytes_(max_bytes), backups_(backups) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return;
  out_.open(file_, std::ios::binary | std::ios::app);
  if (!out_) return;
  // Starting from the existing length makes the limit hold across restarts that append to the same
  // file.
  size_ = std::filesystem::file_size(file_, ec);
  if (ec) size_ = 0;
  enabled_ = true;
}

void FeedLog::info(std::string_view message) noexcept { write("INFO", message); }
void FeedLog::error(std::string_view message) noexcept { write("ERROR", message); }

void FeedLog::rotate() {
  out_.close();
  std::error_code ec;
  auto numbered = [this](int n) { return std::filesystem::path(file_.string() + "." + std::to_string(n)); };
  std::filesystem::remove(numbered(backups_), ec);
  for (int n = backups_ - 1; n >= 1; --n)
    if (std::filesystem::exists(numbered(n), ec)) std::filesystem::rename(numbered(n), numbered(n + 1), ec);
  if (backups_ > 0)
    std::filesystem::rename(file_, numbered(1), ec);
  else
    std::filesystem::remove(file_, ec);
  out_.open(file_, std::ios::binary | std::ios::trunc);
  size_ = 0;
}

void FeedLog::write(std::string_view level, std::string_view message) noexcept {
  if (!enabled_) return;
  try {
    std::string line = stamp() + " - " + std::string(level) + " - " + base::scrub(message) + "\n";
    std::lock_guard lock(mutex_);
    // With a limit of 5,000,000, a 60-byte line rotates at size 4,999,950 but not at 4,999,940. An
    // empty file is never rotated, so an oversized line is still written whole.
    if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
    if (!out_) return;
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
    size_ += line.size();
  } catch (...) {
    // Logging never breaks a feed's thread.
  }
}

FeedLog& feedlog() {
  static FeedLog log = [] {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    return FeedLog(here / feed_log_day());
  }();
  return log;
}

}  // namespace velmora::legacy::fxp
