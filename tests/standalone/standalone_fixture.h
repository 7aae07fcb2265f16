#pragma once

// Virtual time, a temporary data folder with the three logs, and small readers for the tests of
// the standalone scalper.

#include "base/log.h"
#include "base/paths.h"
#include "standalone/engine/clock.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::standalone::test {

// The GUI thread's uncaught-exception hook of the test program's application object.
std::function<void(const std::string&)>& gui_uncaught_hook();

class VirtualClock final : public Clock {
 public:
  // 2026-03-10 10:15:00 in India (04:45 UTC).
  static std::chrono::system_clock::time_point default_start() {
    using namespace std::chrono;
    return sys_days{year{2026} / 3 / 10} + hours(4) + minutes(45);
  }
  explicit VirtualClock(std::chrono::system_clock::time_point start = default_start()) : wall_(start) {}

  std::chrono::system_clock::time_point wall() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point mono() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    mono_ += d;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_{};
};

// Every pause moves the virtual clock on at once; `real_pause` lets threads interleave.
class VirtualSleeper final : public Sleeper {
 public:
  explicit VirtualSleeper(VirtualClock& clock) : clock_(clock) {}

  bool sleep_for(std::chrono::milliseconds d) override {
    std::function<void(std::chrono::milliseconds)> hook;
    std::chrono::milliseconds pause{};
    {
      std::lock_guard lock(mu_);
      if (stop_) return false;
      sleeps_.push_back(d);
      hook = on_sleep;
      pause = real_pause;
    }
    clock_.advance(d);
    if (hook) hook(d);
    std::unique_lock lock(mu_);
    if (pause.count() > 0) cv_.wait_for(lock, pause, [this] { return stop_; });
    return !stop_;
  }
  void interrupt() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  bool interrupted() const override {
    std::lock_guard lock(mu_);
    return stop_;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  std::chrono::milliseconds slept() const {
    std::chrono::milliseconds total{};
    for (auto d : sleeps()) total += d;
    return total;
  }

  // Set before the sleeper is shared with threads, or through the setters once it is.
  std::function<void(std::chrono::milliseconds)> on_sleep;
  void set_on_sleep(std::function<void(std::chrono::milliseconds)> hook) {
    std::lock_guard lock(mu_);
    on_sleep = std::move(hook);
  }
  void set_real_pause(std::chrono::milliseconds pause) {
    std::lock_guard lock(mu_);
    real_pause = pause;
  }
  std::chrono::milliseconds real_pause{0};

 private:
  VirtualClock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// A fresh data folder per test (VL_DATA_DIR) with the three logs open in it.
class DataFolder {
 public:
  DataFolder() {
    base::close_loggers();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("vl-standalone-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("VL_DATA_DIR", dir_.c_str(), 1);
  }
  ~DataFolder() {
    base::close_loggers();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return dir_; }
  void open_logs() const { standalone::open_logs(base::logs_dir()); }
  std::string log(const char* file) const {
    std::ifstream in(base::logs_dir() / file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path dir_;
};

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// A scalper on virtual time over a fresh data folder, its logs open.
struct ScalperWorld {
  DataFolder folder;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<VirtualSleeper> sleeper = std::make_shared<VirtualSleeper>(*clock);
  std::vector<int> terminated;
  std::unique_ptr<Scalper> scalper;

  ScalperWorld() {
    folder.open_logs();
    scalper = std::make_unique<Scalper>(folder.path(), clock, sleeper, [this](int s) { terminated.push_back(s); });
  }
  ~ScalperWorld() {
    if (scalper) scalper->stop();
  }
  Scalper& s() { return *scalper; }

  TradeRecord trade(const std::string& token, const std::string& side, const std::string& status, double pnl = 0) {
    TradeRecord r;
    r.idx = s().new_idx();
    r.SYMBOL = "NIFTY";
    r.token = token;
    r.BUY_SELL = side;
    r.status = status;
    r.PNL = pnl;
    r.QTY = 25;
    r.date = s().today();
    return r;
  }
  void price(const std::string& token, double p) { s().last_ltp.set(token, p, s().mono_ns()); }
};

}  // namespace velmora::standalone::test
