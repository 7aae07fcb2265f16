/*
 * Checks how the program copes with escaping exceptions and how it starts up. The first two tests
 * run inside this process and rely on the Application object made by the test main, which reports
 * an exception and lets the event loop continue. The last two launch the built velmora binary
 * through a shell with its own VL_DATA_DIR, and judge it by the files it leaves or by its exit
 * status.
 */
#include "shell/application.h"
#include "support/test_paths.h"

#include "base/log.h"
#include "base/paths.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, so a missing log shows up as a failed search
// for the expected text.
std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "vl-app-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Counts the event before throwing, so seen proves delivery even though the handler never returns
// normally.
class Thrower : public QObject {
 public:
  int seen = 0;
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) {
      ++seen;
      throw std::logic_error("secret=abcd1234 in the handler");
    }
    return QObject::event(e);
  }
};

class UnhandledException : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    // The value is copied because setenv may invalidate the pointer from getenv. Unset and empty
    // are both kept as empty, and TearDown unsets the variable for either.
    if (const char* old = std::getenv("VL_DATA_DIR")) old_ = old;
    ::setenv("VL_DATA_DIR", dir_.c_str(), 1);
    // Loggers opened by an earlier test would otherwise still belong to that test's folder.
    velmora::base::close_loggers();
  }
  void TearDown() override {
    velmora::base::close_loggers();
    if (old_.empty())
      ::unsetenv("VL_DATA_DIR");
    else
      ::setenv("VL_DATA_DIR", old_.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string old_;
};

TEST_F(UnhandledException, FromATimerIsLoggedAndTheLoopGoesOn) {
  ASSERT_NE(dynamic_cast<velmora::shell::Application*>(QCoreApplication::instance()), nullptr);
  bool later_ran = false;
  QTimer::singleShot(0, [] { throw std::runtime_error("refresh failed, password=hunter22"); });
  // Due after the throwing timer, so it can only run if the loop survived the exception.
  QTimer::singleShot(5, [&] { later_ran = true; });
  ::testing::internal::CaptureStderr();
  QDeadlineTimer deadline(5000);
  while (!later_ran && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(later_ran);

  // The exception type and message must come through with only the password value masked, and the
  // same text is expected in stderr, app.log and error.log.
  const std::string report =
      "unhandled exception (the app may keep running):\nstd::runtime_error: refresh failed, "
      "password=***redacted***\n";
  EXPECT_NE(err.find(report), std::string::npos) << err;
  std::string app_log = read_all(velmora::base::logs_dir() / "app.log");
  EXPECT_NE(app_log.find(" - ERROR - [velmora.app report_unhandled:"), std::string::npos) << app_log;
  EXPECT_NE(app_log.find("] - " + report), std::string::npos) << app_log;
  EXPECT_EQ(app_log.find("hunter22"), std::string::npos);
  EXPECT_EQ(err.find("hunter22"), std::string::npos);
  EXPECT_NE(read_all(velmora::base::logs_dir() / "error.log").find(report), std::string::npos);
}

TEST_F(UnhandledException, FromAnEventHandlerLeavesTheReceiverUsable) {
  Thrower target;
  QEvent first(QEvent::User), second(QEvent::User);
  ::testing::internal::CaptureStderr();
  // sendEvent delivers at once and takes no ownership, so stack events are fine. The handler threw
  // instead of returning, so false is the answer given in its place.
  EXPECT_FALSE(QCoreApplication::sendEvent(&target, &first));
  EXPECT_FALSE(QCoreApplication::sendEvent(&target, &second));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(target.seen, 2);
  EXPECT_NE(err.find("std::logic_error: secret=***redacted*** in the handler"), std::string::npos) << err;
}

// The program without --selftest: working folder, first app line, pruning, crash log, installation line.
TEST(ProgramStart, PreparesTheDataFolderAndLogs) {
  const fs::path bin = fs::path(velmora::test::bin_dir()) / "velmora";
  ASSERT_TRUE(fs::exists(bin)) << "build the velmora program first";
  fs::path data = make_temp_dir();
  fs::create_directories(data / "logs" / "2020-01-01");
  fs::create_directories(data / "logs" / "2020-01-02");
  // The program stays up with its sign-in window; stop it once start-up has logged its last line.
  std::string cmd = "VL_DATA_DIR='" + data.string() + "' QT_QPA_PLATFORM=offscreen '" + bin.string() +
                    "' 2>/dev/null & pid=$!; for i in $(seq 1 200); do grep -qs 'installation win-' '" + data.string() +
                    "'/logs/*/app.log && break; sleep 0.05; done; kill $pid; wait $pid; exit 0";
  // The shell polls up to 200 times, 0.05 seconds apart, so about ten seconds plus the cost of
  // grep. It then kills the program and waits for it, so the logs are complete when read. The
  // closing exit 0 means this status says nothing about the program itself.
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));

  // The child's today is ours unless the test straddles midnight.
  fs::path today;
  // Pruning should leave a single folder, so whichever entry comes last is the child's.
  for (const auto& entry : fs::directory_iterator(data / "logs")) today = entry.path();
  EXPECT_FALSE(fs::exists(data / "logs" / "2020-01-01"));
  EXPECT_FALSE(fs::exists(data / "logs" / "2020-01-02"));
  std::string app_log = read_all(today / "app.log");
  // Position 23 ties the match to the very first line, right after its 23-character prefix.
  EXPECT_EQ(app_log.find(" - INFO - [velmora.app get_logger:"), 23u) << app_log;
  auto first_end = app_log.find('\n');
  // 25 is the length of the expected text; a version string of another length needs both numbers
  // changed.
  EXPECT_EQ(app_log.substr(first_end - 25, 25), "Working | Velmora v3.2.80");
  EXPECT_NE(app_log.find("] - logs: kept the last 7 days, removed 2 older folder(s)\n"), std::string::npos);
  EXPECT_NE(app_log.find("] - installation win-"), std::string::npos) << app_log;
  EXPECT_TRUE(fs::exists(today / "crash.log"));
  fs::remove_all(data);
}

TEST(ProgramStart, StopsWhenTheDataFolderCannotBeMade) {
  const fs::path bin = fs::path(velmora::test::bin_dir()) / "velmora";
  for (const char* args : {"", " --selftest"}) {
    // Folders can't be created under /proc, even by root, so start-up has to fail whoever runs the
    // test.
    std::string cmd = "VL_DATA_DIR=/proc/velmora-nowhere QT_QPA_PLATFORM=offscreen '" + bin.string() + "'" + args +
                      " >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << args;
    EXPECT_EQ(WEXITSTATUS(status), 1) << args;
  }
}

}  // namespace
