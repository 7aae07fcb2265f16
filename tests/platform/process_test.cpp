/*
 * Starts real child processes and judges them by the files they leave behind, since a detached
 * child returns no result to the caller. The fixture gives each test an empty folder that serves
 * as the child's working folder, and a polling helper waits for the expected file to appear. The
 * restart script is compared as text only and is not run.
 */
#include "platform/process.h"
#include "platform/os_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace velmora::platform;
namespace fs = std::filesystem;

namespace {

bool wait_for_file(const fs::path& p, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches a file that appeared during the final sleep.
  return fs::exists(p);
}

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps parallel runs apart; leftovers from a reused id are removed
    // below.
    dir_ = fs::temp_directory_path() / ("spawn_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

TEST(RestartScript, WindowsScriptIsFixedAscii) {
  EXPECT_EQ(windows_restart_script(4), "@echo off\r\nping -n 5 127.0.0.1 >nul\r\nstart \"\" /d %1 %2 %3 %4\r\n");
  // A delay of 0 still gives two pings, the same as a delay of 1 would under the n + 1 pattern
  // seen with 4 and 10.
  EXPECT_EQ(windows_restart_script(0), "@echo off\r\nping -n 2 127.0.0.1 >nul\r\nstart \"\" /d %1 %2 %3 %4\r\n");
  // The first line is 11 characters with its line ending, so 30 stops just before the address's
  // last digit.
  EXPECT_EQ(windows_restart_script(10).substr(0, 30), "@echo off\r\nping -n 11 127.0.0.");
}

TEST_F(SpawnTest, ArgumentsTravelAsAVectorInTheWorkingFolder) {
  // A file name a shell would expand if it ever saw one: it must arrive literally.
  const std::string odd = "a b;$(touch pwned)*'\"";
  spawn_detached("touch", {odd}, dir_);
  ASSERT_TRUE(wait_for_file(dir_ / odd, std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(SpawnTest, DelayedStartComesAfterTheCallReturns) {
  spawn_detached("/usr/bin/touch", {(dir_ / "late").string()}, dir_, 1);
  // Holds only if this check runs within the one second delay.
  EXPECT_FALSE(fs::exists(dir_ / "late"));  // still waiting its second
  EXPECT_TRUE(wait_for_file(dir_ / "late", std::chrono::seconds(10)));
}

TEST_F(SpawnTest, MissingProgramsAreReported) {
  EXPECT_THROW(spawn_detached(dir_ / "absent", {}, dir_), SpawnError);
  // Throws despite the delay, so the program is looked up before the wait begins.
  EXPECT_THROW(spawn_detached("velmora-no-such-program", {}, dir_, 4), SpawnError);
  std::ofstream(dir_ / "not-exec") << "#!/bin/sh\n";
  // A file made by ofstream has no execute permission.
  EXPECT_THROW(spawn_detached(dir_ / "not-exec", {}, dir_), SpawnError);
  // Executable but not a program the kernel can run: only a start without delay can tell.
  std::ofstream(dir_ / "junk") << "\x7f"
                                  "ELF junk";
  fs::permissions(dir_ / "junk", fs::perms::owner_all);
  EXPECT_THROW(spawn_detached(dir_ / "junk", {}, dir_), SpawnError);
}

TEST(OsInfo, NamesTheSystem) { EXPECT_EQ(os_description().rfind("Linux ", 0), 0u); }

TEST(CurrentExecutable, IsThisTestProgram) { EXPECT_EQ(current_executable().filename(), "test_platform"); }
