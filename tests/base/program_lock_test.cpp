#include "base/program_lock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace velmora::base;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vl-lock-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// A second copy, here or in another process, while the first holds the folder: refused with the folder
// named; another program's lock on the same folder is its own. The lock goes with its holder.
TEST(ProgramLock, ASecondHolderIsRefusedNamingTheFolder) {
  TempDir dir;
  std::optional<ProgramLock> first = lock_program_folder(dir.path, "Velmora", 0ms);
  try {
    (void)lock_program_folder(dir.path, "Velmora", 100ms);
    FAIL() << "a second holder took the lock";
  } catch (const FolderInUse& e) {
    EXPECT_NE(std::string(e.what()).find("Velmora is already running on the data folder " + dir.path.string()),
              std::string::npos)
        << e.what();
  }
  EXPECT_NO_THROW((void)lock_program_folder(dir.path, "Pintrel", 0ms));

  // Another process is refused as well.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 3;
    try {
      (void)lock_program_folder(dir.path, "Velmora", 100ms);
      code = 0;
    } catch (const FolderInUse&) {
      code = 1;
    } catch (...) {
    }
    std::_Exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "another process took a held folder";

  first.reset();
  EXPECT_NO_THROW((void)lock_program_folder(dir.path, "Velmora", 0ms));
}

// A start while the first copy is closing waits, and takes the folder once that copy has gone.
TEST(ProgramLock, AWaitingStartGetsTheFolderOnceTheFirstEnds) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    ::close(ready[0]);
    try {
      auto held = lock_program_folder(dir.path, "Velmora", 0ms);
      (void)!::write(ready[1], "x", 1);
      ::usleep(400 * 1000);  // closing
    } catch (...) {
      std::_Exit(2);
    }
    std::_Exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const auto t0 = steady_clock::now();
  std::optional<ProgramLock> second;
  EXPECT_NO_THROW(second.emplace(lock_program_folder(dir.path, "Velmora", 10s)));
  const auto waited = steady_clock::now() - t0;
  EXPECT_GE(waited, 200ms) << "the folder was taken while its first copy still held it";
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
