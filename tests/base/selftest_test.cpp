#include "base/selftest.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velmora::base;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Selftest, WalksEveryGroupInOrderAndCountsFailures) {
  SelftestRegistry registry;
  registry.add("market data", [] {});
  registry.add("wendrel", [] {});
  registry.add("wendrel", [] { throw std::runtime_error("launcher missing"); });
  std::ostringstream out;
  EXPECT_EQ(registry.run(out), 9);
  auto lines = split_lines(out.str());
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "  FAIL  shell ui: NotBuilt: no component of this group is built into this program");
  EXPECT_EQ(lines[2], "  OK    market data");
  EXPECT_EQ(lines[3], "  FAIL  wendrel: runtime_error: launcher missing");
  EXPECT_EQ(lines[9].rfind("  FAIL  pintrel screens: NotBuilt: ", 0), 0u);
  EXPECT_EQ(selftest_verdict(9), "selftest: 9 FAILED");
  EXPECT_THROW(registry.add("no such group", [] {}), std::invalid_argument);
}

TEST(Selftest, PassesWhenEveryGroupLoads) {
  SelftestRegistry registry;
  for (auto group : SELFTEST_GROUPS) registry.add(group, [] {});
  std::ostringstream out;
  EXPECT_EQ(registry.run(out), 0);
  auto lines = split_lines(out.str());
  ASSERT_EQ(lines.size(), 10u);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "  OK    " + std::string(SELFTEST_GROUPS[i]));
  EXPECT_EQ(selftest_verdict(0), "selftest: PASSED");
  EXPECT_EQ(selftest_header(), "Velmora 3.2.80 selftest  (frozen=False)");
}

// The real program: --selftest after other arguments, one line per group, a verdict that matches the
// lines and an exit code that matches the verdict.
TEST(Selftest, TheProgramReportsEveryGroup) {
  const fs::path bin = fs::path(velmora::test::bin_dir()) / "velmora";
  ASSERT_TRUE(fs::exists(bin)) << "build the velmora program first";
  std::string tmpl = (fs::temp_directory_path() / "vl-selftest-XXXXXX").string();
  fs::path data = ::mkdtemp(tmpl.data());
  std::string cmd = "VL_DATA_DIR='" + data.string() + "' QT_QPA_PLATFORM=offscreen '" + bin.string() +
                    "' --verbose --selftest 2>/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  int status = ::pclose(pipe);
  fs::remove_all(data);

  auto lines = split_lines(output);
  ASSERT_EQ(lines.size(), 12u) << output;
  EXPECT_EQ(lines[0], "Velmora 3.2.80 selftest  (frozen=False)");
  int failed = 0;
  for (std::size_t i = 0; i < SELFTEST_GROUPS.size(); ++i) {
    const std::string& line = lines[i + 1];
    std::string name(SELFTEST_GROUPS[i]);
    bool ok = line == "  OK    " + name;
    bool fail = line.rfind("  FAIL  " + name + ": ", 0) == 0;
    EXPECT_TRUE(ok || fail) << line;
    failed += fail;
  }
  EXPECT_EQ(lines[11], selftest_verdict(failed));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), failed == 0 ? 0 : 1);
}

}  // namespace
