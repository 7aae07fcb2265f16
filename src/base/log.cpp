/*
 * Turns a message into a line in its concern's own file, with errors copied to a shared error.log.
 * log_line scrubs the text, asks logger_for for the concern's spdlog logger, creating it on first
 * use, and the logger hands the line to RotatingFileSink, which formats it with LineFormatter and
 * writes it. The loggers and the shared error sink live in one Registry, whose mutex guards their
 * creation and removal. open_file_log has to run before the concern's first line, since it leaves
 * an existing logger alone. When no logger can be had, the scrubbed text goes to standard error.
 */
#include "base/log.h"

#include "base/app_info.h"
#include "base/india_day.h"
#include "base/paths.h"
#include "base/redact.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace velmora::base {
namespace fs = std::filesystem;
namespace {

constexpr long long INDIA_OFFSET_S = std::chrono::duration_cast<std::chrono::seconds>(INDIA_UTC_OFFSET).count();

// "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - [name func:line] - message", the time India's (UTC+05:30) on
// any machine clock, as every other time the program shows or writes.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool with_name) : with_name_(with_name) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    auto since = msg.time.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    // The date text is rebuilt only when the second changes; lines within the same second reuse
    // stamp_. This changes members without a lock of its own and relies on the sink's mutex, under
    // which sink_it_ runs.
    if (secs.count() != cached_second_) {
      // With the offset added first, gmtime_r yields India's wall time and the machine's zone
      // plays no part.
      std::time_t t = static_cast<std::time_t>(secs.count() + INDIA_OFFSET_S);
      std::tm tm{};
      gmtime_r(&t, &tm);
      std::strftime(stamp_, sizeof stamp_, "%Y-%m-%d %H:%M:%S", &tm);
      cached_second_ = secs.count();
    }
    auto millis = static_cast<int>(duration_cast<milliseconds>(since - secs).count());
    const char* level = "INFO";
    switch (msg.level) {
      case spdlog::level::warn:
        level = "WARNING";
        break;
      case spdlog::level::err:
        level = "ERROR";
        break;
      case spdlog::level::critical:
        level = "CRITICAL";
        break;
      case spdlog::level::debug:
      case spdlog::level::trace:
        level = "DEBUG";
        break;
      default:
        break;
    }
    const char* func = msg.source.funcname ? msg.source.funcname : "";
    if (with_name_) {
      fmt::format_to(std::back_inserter(dest), "{},{:03} - {} - [{} {}:{}] - ", stamp_, millis, level, msg.logger_name,
                     func, msg.source.line);
    } else {
      fmt::format_to(std::back_inserter(dest), "{},{:03} - {} - [{}:{}] - ", stamp_, millis, level, func,
                     msg.source.line);
    }
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(with_name_); }

 private:
  bool with_name_;
  long long cached_second_ = -1;
  char stamp_[32] = {};
};

// Appending file sink that rolls over like the common size-rotating handler: when a line would
// bring the file to `max_bytes` or more, file -> file.1 -> file.2 ... (at most `backups`), then a
// fresh file. max_bytes 0 never rotates. Every line is flushed: a crash must not eat the last lines.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(fs::path file, std::uint64_t max_bytes, int backups)
      : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {
    open();
  }
  ~RotatingFileSink() override {
    if (out_) std::fclose(out_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // With a limit of 5000000 and 4999950 bytes in the file, a 50-byte line rotates first. An
    // empty file is never rotated, so a line larger than the limit is still written, whole.
    if (max_bytes_ > 0 && size_ > 0 && size_ + line.size() >= max_bytes_) rotate();
    // rotate can leave out_ null when its reopening fails; open tries again and throws if it fails
    // too.
    if (!out_) open();
    if (!out_) return;
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    size_ += line.size();
  }
  void flush_() override {
    if (out_) std::fflush(out_);
  }

 private:
  void open() {
    out_ = std::fopen(file_.c_str(), "ab");
    if (!out_) throw std::system_error(errno, std::generic_category(), "cannot open " + file_.string());
    std::error_code ec;
    // Bytes left by earlier runs count towards the limit.
    auto size = fs::file_size(file_, ec);
    size_ = ec ? 0 : size;
  }

  void rotate() {
    std::fclose(out_);
    // Cleared at once: should a step below throw, the destructor must not close it again.
    out_ = nullptr;
    std::error_code ec;
    auto numbered = [&](int i) { return fs::path(file_.string() + "." + std::to_string(i)); };
    if (backups_ > 0) {
      fs::remove(numbered(backups_), ec);
      // From the highest number down, so each move lands on a free name: with 3 backups .3 is
      // deleted, .2 becomes .3, .1 becomes .2, and the file becomes .1.
      for (int i = backups_ - 1; i >= 1; --i) {
        if (fs::exists(numbered(i), ec)) fs::rename(numbered(i), numbered(i + 1), ec);
      }
      fs::rename(file_, numbered(1), ec);
    } else {
      fs::resize_file(file_, 0, ec);
    }
    out_ = std::fopen(file_.c_str(), "ab");
    size_ = 0;
  }

  fs::path file_;
  std::uint64_t max_bytes_;
  int backups_;
  std::FILE* out_ = nullptr;
  std::uint64_t size_ = 0;
};

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::warning:
      return spdlog::level::warn;
    case LogLevel::error:
      return spdlog::level::err;
    default:
      return spdlog::level::info;
  }
}

struct Registry {
  std::mutex mutex;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<RotatingFileSink> error_sink;
  // Atomic because set_log_rotate_bytes stores it without taking the mutex.
  std::atomic<std::uint64_t> rotate_bytes{LOG_ROTATE_BYTES};
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every static that may still log at exit
  return *r;
}

// Call with the registry mutex held: it creates r.error_sink on first need and shares it with
// later loggers. The folder and the rotation size are read here and stay with the sinks until
// close_loggers drops them.
std::shared_ptr<spdlog::logger> make_concern_logger(Registry& r, std::string_view concern) {
  fs::path folder = logs_dir();
  std::uint64_t max_bytes = r.rotate_bytes.load();
  if (!r.error_sink) {
    r.error_sink = std::make_shared<RotatingFileSink>(folder / "error.log", max_bytes, LOG_BACKUPS);
    r.error_sink->set_formatter(std::make_unique<LineFormatter>(true));
    // The sink's own level lets only errors and critical lines into error.log; the concern's file
    // gets everything from info up.
    r.error_sink->set_level(spdlog::level::err);
  }
  auto file_sink = std::make_shared<RotatingFileSink>(folder / (std::string(concern) + ".log"), max_bytes, LOG_BACKUPS);
  file_sink->set_formatter(std::make_unique<LineFormatter>(true));
  spdlog::sinks_init_list sinks{file_sink, r.error_sink};
  auto logger = std::make_shared<spdlog::logger>("velmora." + std::string(concern), sinks);
  logger->set_level(spdlog::level::info);
  return logger;
}

// The concern's logger, created on first use. Throws when its file cannot be opened.
std::shared_ptr<spdlog::logger> logger_for(std::string_view concern) {
  Registry& r = registry();
  // Held through creation, so two threads asking at once cannot open the same file twice with
  // separate sizes.
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(concern); it != r.loggers.end()) return it->second;
  auto logger = make_concern_logger(r, concern);
  r.loggers.emplace(std::string(concern), logger);
  // Sent straight to the logger, because log_line would lock this mutex a second time.
  if (concern == "app") {
    // Written under the registry lock so that no other line can precede it.
    logger->log(spdlog::source_loc{"", __LINE__, "get_logger"}, spdlog::level::info,
                fmt::format("Working | {} v{}", APP_NAME, APP_VERSION));
  }
  return logger;
}

void write_stderr(std::string_view text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace

void log_line(std::string_view concern, LogLevel level, const char* func, int line, std::string_view message,
              std::string_view trace) noexcept {
  std::string text;
  try {
    scrub_append(message, text);
    while (!trace.empty() && (trace.back() == '\n' || trace.back() == '\r')) trace.remove_suffix(1);
    if (!trace.empty()) {
      text.push_back('\n');
      scrub_append(trace, text);
    }
  } catch (...) {
    // If scrubbing fails, the whole text is replaced rather than written unscrubbed.
    text.assign(REDACTED);
  }
  try {
    auto logger = logger_for(concern);
    logger->log(spdlog::source_loc{"", line, func}, to_spdlog(level), text);
  } catch (...) {
    // No log file (data folder not writable): standard error is all there is.
    write_stderr(text);
  }
}

void get_logger(std::string_view concern) {
  try {
    logger_for(concern);
  } catch (const std::exception& e) {
    write_stderr(std::string("logging: cannot open the log of ") + std::string(concern) + ": " + e.what());
  }
}

void open_file_log(std::string_view concern, std::string_view file) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.loggers.count(concern)) return;
  auto sink = std::make_shared<RotatingFileSink>(fs::path(file), 0, 0);
  sink->set_formatter(std::make_unique<LineFormatter>(false));
  auto logger = std::make_shared<spdlog::logger>(std::string(file), std::move(sink));
  logger->set_level(spdlog::level::info);
  r.loggers.emplace(std::string(concern), std::move(logger));
}

void close_loggers() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [name, logger] : r.loggers) logger->flush();
  // Files close once the last owner lets go; a thread still holding a logger keeps its file open
  // until then.
  r.loggers.clear();
  r.error_sink.reset();
}

// Existing sinks keep their size, error.log included.
void set_log_rotate_bytes(std::uint64_t max_bytes) { registry().rotate_bytes = max_bytes; }

}  // namespace velmora::base
