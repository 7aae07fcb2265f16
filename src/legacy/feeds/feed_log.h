#pragma once

// feed.log of the older feeds: in the working folder's dated folder (YYYY-MM-DD, the trading day),
// written only when that folder exists at the first line of the process; rotated at 5,000,000 bytes
// with two backups. Every line is scrubbed of secrets; a write never throws.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

namespace velmora::legacy::fxp {

inline constexpr std::uint64_t FEED_LOG_BYTES = 5'000'000;
inline constexpr int FEED_LOG_BACKUPS = 2;

class FeedLog {
 public:
  // feed.log in `folder` when the folder exists now; otherwise every line is discarded for good.
  explicit FeedLog(std::filesystem::path folder, std::uint64_t max_bytes = FEED_LOG_BYTES,
                   int backups = FEED_LOG_BACKUPS);
  void info(std::string_view message) noexcept;
  void error(std::string_view message) noexcept;
  bool enabled() const { return enabled_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  void write(std::string_view level, std::string_view message) noexcept;
  void rotate();

  std::filesystem::path file_;
  std::uint64_t max_bytes_;
  int backups_;
  bool enabled_ = false;
  std::mutex mutex_;
  std::ofstream out_;
  std::uint64_t size_ = 0;
};

// The process's feed log, made at its first use from the working folder and today's date.
FeedLog& feedlog();
// The trading day's date as YYYY-MM-DD.
std::string feed_log_day();

// Lets one line through per `interval_s` (a malformed-frame note must not flood the log).
class LineGate {
 public:
  explicit LineGate(double interval_s = 60.0) : interval_s_(interval_s) {}
  bool allow(double now_s) {
    if (last_s_ >= 0 && now_s - last_s_ < interval_s_) return false;
    last_s_ = now_s;
    return true;
  }

 private:
  double interval_s_;
  double last_s_ = -1;
};

// Steady seconds, for gates and flow reports.
double steady_seconds();

}  // namespace velmora::legacy::fxp
