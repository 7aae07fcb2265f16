#include "base/log.h"

#include "base/paths.h"
#include "fakes/zone_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velmora::base;

std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Points the data folder at a fresh temporary folder and starts every test with no logger open.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("VL_DATA_DIR")) old_ = old;
    dir_ = fs::temp_directory_path() / ("vl-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    ::setenv("VL_DATA_DIR", dir_.c_str(), 1);
    close_loggers();
    set_log_rotate_bytes(LOG_ROTATE_BYTES);
  }
  void TearDown() override {
    close_loggers();
    set_log_rotate_bytes(LOG_ROTATE_BYTES);
    if (old_.empty())
      ::unsetenv("VL_DATA_DIR");
    else
      ::setenv("VL_DATA_DIR", old_.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path log(const std::string& name) { return logs_dir() / name; }

  fs::path dir_;
  std::string old_;
};

TEST_F(LogTest, LineFormatAndTheFirstAppLine) {
  get_logger("app");
  get_logger("app");
  VL_WARN("app", "disk at {}%", 93);
  auto lines = read_lines(log("app.log"));
  ASSERT_EQ(lines.size(), 2u);
  const std::regex first(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - \[velmora\.app get_logger:\d+\] - Working \| Velmora v3\.2\.80)");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  const std::regex second(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - WARNING - \[velmora\.app TestBody:\d+\] - disk at 93%)");
  EXPECT_TRUE(std::regex_match(lines[1], second)) << lines[1];
}

// The stamps are India's wall time whatever the machine's zone, so a log read beside the Logs
// view or a broker's order book lines up with them.
TEST_F(LogTest, StampsAreIndiasTimeOnAnyMachineZone) {
  const auto india_stamp = [](std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at) + 5 * 3600 + 30 * 60;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(text);
  };
  for (const char* zone : {"America/New_York", "UTC0", "XST5", "IST-5:30", "NZST-12"}) {
    velmora::fakes::ZoneGuard guard(zone);
    close_loggers();
    fs::remove_all(dir_);
    const auto before = std::chrono::system_clock::now();
    VL_INFO("orders", "stamped in {}", zone);
    VL_ERROR("orders", "error copy in {}", zone);
    const auto after = std::chrono::system_clock::now();
    close_loggers();
    for (const char* file : {"orders.log", "error.log"}) {
      const auto lines = read_lines(log(file));
      ASSERT_FALSE(lines.empty()) << zone << " " << file;
      for (const auto& line : lines) {
        const std::string stamp = line.substr(0, 19);
        EXPECT_TRUE(stamp == india_stamp(before) || stamp == india_stamp(after)) << zone << ": " << line;
      }
    }
  }
}

TEST_F(LogTest, GetLoggerTwiceWritesEachLineOnce) {
  get_logger("orders");
  get_logger("orders");
  VL_INFO("orders", "placed {}", "ORD-1");
  auto lines = read_lines(log("orders.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("placed ORD-1"), std::string::npos);
}

TEST_F(LogTest, ErrorsAreCopiedToTheErrorLog) {
  VL_INFO("broker", "connected");
  VL_WARN("broker", "slow reply");
  VL_ERROR("broker", "order refused: {}", "margin");
  VL_ERROR("feed", "stream dropped");
  auto broker = read_lines(log("broker.log"));
  auto errors = read_lines(log("error.log"));
  ASSERT_EQ(broker.size(), 3u);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], broker[2]);
  EXPECT_NE(errors[0].find(" - ERROR - [velmora.broker TestBody:"), std::string::npos);
  EXPECT_NE(errors[1].find("[velmora.feed TestBody:"), std::string::npos);
}

TEST_F(LogTest, TheFormattedLineAndTheTraceAreScrubbed) {
  const std::string pw = "hunter22";
  VL_INFO("api", "login with password={}", pw);
  VL_INFO("api", "{}={}", "totp", "123456");  // the key itself comes from an argument
  VL_ERROR_TRACE("api", "Traceback:\n  in refresh\nValueError: refresh_token=abcd1234efgh\n", "refresh of {} failed",
                 "AB123");
  std::string api = read_all(log("api.log"));
  std::string errors = read_all(log("error.log"));
  for (const std::string* text : {&api, &errors}) {
    EXPECT_EQ(text->find("hunter22"), std::string::npos);
    EXPECT_EQ(text->find("abcd1234efgh"), std::string::npos);
  }
  EXPECT_EQ(api.find("123456"), std::string::npos);
  EXPECT_NE(api.find("login with password=***redacted***\n"), std::string::npos);
  EXPECT_NE(api.find("totp=***redacted***\n"), std::string::npos);
  EXPECT_NE(
      errors.find("] - refresh of AB123 failed\nTraceback:\n  in refresh\nValueError: refresh_token=***redacted***\n"),
      std::string::npos)
      << errors;
}

TEST_F(LogTest, RotationKeepsThreeBackupsUnderTheLimit) {
  set_log_rotate_bytes(400);
  for (int i = 0; i < 60; ++i) VL_INFO("metrics", "sample {:03}", i);
  ASSERT_TRUE(fs::exists(log("metrics.log")));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(fs::exists(log("metrics.log." + std::to_string(i)))) << i;
  EXPECT_FALSE(fs::exists(log("metrics.log.4")));
  int previous = -1;
  // Oldest backup to the current file: every file under the limit and the samples in sequence.
  for (std::string name : {"metrics.log.3", "metrics.log.2", "metrics.log.1", "metrics.log"}) {
    EXPECT_LT(fs::file_size(log(name)), 400u) << name;
    for (const auto& line : read_lines(log(name))) {
      int n = std::stoi(line.substr(line.rfind(' ') + 1));
      if (previous >= 0) {
        EXPECT_EQ(n, previous + 1) << name;
      }
      previous = n;
    }
  }
  EXPECT_EQ(previous, 59);
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) VL_INFO("engine", "thread {} line {} {}", t, i, std::string(50, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = read_lines(log("engine.log"));
  ASSERT_EQ(lines.size(), 800u);
  const std::regex shape(R"(.* - INFO - \[velmora\.engine operator\(\):\d+\] - thread \d line \d+ x{50})");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, shape)) << line;
}

TEST_F(LogTest, AnExtraFileLogIsScrubbedAndKeepsItsOwnFormat) {
  const fs::path file = logs_dir() / "brokerapi.log";
  open_file_log("brokerapi", file.string());
  VL_INFO("brokerapi", "headers {}", "{'Authorization': 'Bearer abcdefgh'}");
  VL_ERROR("brokerapi", "login failed");
  auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  const std::regex shape(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - \[TestBody:\d+\] - headers \{'Authorization': \*\*\*redacted\*\*\*\})");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  EXPECT_FALSE(fs::exists(log("error.log")));
}

}  // namespace
