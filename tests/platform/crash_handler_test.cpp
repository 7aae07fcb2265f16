#include "platform/crash_handler.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A real invalid write; the address is read at run time so the compiler cannot drop the store.
// Not instrumented: in a sanitizer build the fault must reach the handler under test.
[[gnu::noinline, gnu::no_sanitize("undefined")]] void crash_now() {
  volatile std::uintptr_t address = 0;
  *reinterpret_cast<volatile int*>(address) = 1;
}

// Runs `body` in a child that installs the handler; returns the child's wait status.
template <class Body>
int run_child(const fs::path& log, Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!velmora::platform::install_crash_handler(log.string())) ::_exit(90);
    body();
    ::_exit(91);  // not reached when the body crashes
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

class CrashHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vl-crash-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(CrashHandler, WritesTheStacksOfTheCrashingAndOtherThreads) {
  const fs::path log = dir_ / "crash.log";
  std::ofstream(log) << "earlier line\n";
  int status = run_child(log, [] {
    std::thread sleeper([] {
      ::pthread_setname_np(::pthread_self(), "feed-sleeper");
      std::this_thread::sleep_for(std::chrono::seconds(30));
    });
    sleeper.detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    crash_now();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status << read_all(log);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);  // the process still dies of its signal

  std::string text = read_all(log);
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);  // appended
  EXPECT_NE(text.find("==== fatal SIGSEGV (signal 11) at "), std::string::npos) << text;
  EXPECT_NE(text.find("(crashed) --\n"), std::string::npos);
  EXPECT_NE(text.find("\"feed-sleeper\" --\n"), std::string::npos) << text;
  EXPECT_NE(text.find("==== end of report ====\n"), std::string::npos);
  // Stack frames under both threads: the sleeper's ends in the C library's sleep.
  auto sleeper = text.find("\"feed-sleeper\" --\n");
  auto after = text.substr(sleeper);
  EXPECT_NE(after.find("libc.so"), std::string::npos) << after;
  auto crashed = text.substr(text.find("(crashed) --\n"));
  EXPECT_NE(crashed.find("[0x"), std::string::npos);
}

TEST_F(CrashHandler, ReportsAnAbort) {
  const fs::path log = dir_ / "crash.log";
  int status = run_child(log, [] { std::abort(); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_NE(read_all(log).find("==== fatal SIGABRT (signal 6)"), std::string::npos);
}

TEST_F(CrashHandler, RefusesAFolderItCannotWriteIn) {
  EXPECT_FALSE(velmora::platform::install_crash_handler((dir_ / "missing" / "crash.log").string()));
}

}  // namespace
