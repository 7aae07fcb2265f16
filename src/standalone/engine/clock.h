#pragma once

// Time as the scalper sees it: wall time for the trading day and the record times, a monotonic
// clock for intervals, and a pause that stopping cuts short. Tests inject virtual ones.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace velmora::standalone {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall() const = 0;
  virtual std::chrono::steady_clock::time_point mono() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point mono() const override { return std::chrono::steady_clock::now(); }
};

// The trading day is India's whatever the machine's zone: dates and times at UTC+05:30.
std::string india_date(std::chrono::system_clock::time_point t);      // YYYY-MM-DD
std::string india_time(std::chrono::system_clock::time_point t);      // HH:MM:SS
std::string india_hhmmss(std::chrono::system_clock::time_point t);    // HHMMSS
std::string india_date_time(std::chrono::system_clock::time_point t); // YYYY-MM-DD HH:MM:SS

// The end of MCX's evening session on the India day of `t`, as time since that day's midnight:
// 23:55 while the US keeps standard time (winter), 23:30 while it keeps daylight time (from the
// second Sunday of March to the first Sunday of November), as the exchange follows those markets.
std::chrono::minutes mcx_close(std::chrono::system_clock::time_point t);

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits `d`; false when the wait was cut short by `interrupt` (then and ever after).
  virtual bool sleep_for(std::chrono::milliseconds d) = 0;
  virtual void interrupt() = 0;
  virtual bool interrupted() const = 0;
};

class RealSleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds d) override;
  void interrupt() override;
  bool interrupted() const override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace velmora::standalone
