/*
 * Logs two records into a data directory of the test's own, then reads the module's file back to
 * check its place, line format and scrubbing.
 */
#include "legacy/brokerapi/brokerapi_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace velmora::legacy::brokerapi {
namespace {

TEST(BrokerApiLog, OwnFileFormatWithoutLoggerNameAndScrubbed) {
  auto dir = std::filesystem::temp_directory_path() / ("vl-bapi-" + std::to_string(::getpid()));
  ::setenv("VL_DATA_DIR", dir.c_str(), 1);
  BAPI_INFO("headers {}", R"({"Authorization": "Bearer abcdefghijkl", "x": 1})");
  BAPI_ERROR("login refused");
  // The loggers are closed before the file is read, so the checks do not depend on when a record
  // is flushed.
  base::close_loggers();
  std::filesystem::path path = loggerx();
  EXPECT_EQ(path.filename(), "brokerapi.log");
  EXPECT_EQ(path.parent_path().parent_path(), dir / "logs");
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  EXPECT_EQ(text.find("abcdefghijkl"), std::string::npos) << text;
  EXPECT_NE(text.find("***redacted***"), std::string::npos) << text;
  // Inside a gtest body the function name is TestBody; the pattern leaves the time and line number
  // open.
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ERROR - \[TestBody:\d+\] - login refused)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  // Errors of this module stay in its own file.
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "error.log"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::legacy::brokerapi
