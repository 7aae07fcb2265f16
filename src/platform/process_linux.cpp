#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace velmora::platform {
namespace fs = std::filesystem;
namespace {

std::string error_text(int err) { return std::strerror(err); }

// A bare name is looked up on PATH here, before the fork: the child may only make
// async-signal-safe calls.
fs::path resolve(const fs::path& program) {
  const std::string name = program.string();
  if (name.empty()) throw SpawnError("no program to start");
  if (name.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw SpawnError(name + " was not found");
}

}  // namespace

void spawn_detached(const fs::path& program, const std::vector<std::string>& args, const fs::path& workdir,
                    int delay_s) {
  const fs::path exe = resolve(program);
  if (::access(exe.c_str(), X_OK) != 0) throw SpawnError(exe.string() + " cannot be started: " + error_text(errno));
  std::vector<std::string> all{exe.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string wd = workdir.string();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw SpawnError("cannot start " + exe.string() + ": " + error_text(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw SpawnError("cannot start " + exe.string() + ": " + error_text(err));
  }
  if (child == 0) {
    // The middle process only makes the grandchild an orphan of init, so nobody here has to reap it.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::close(report[0]);
    if (delay_s > 0) {
      timespec left{delay_s, 0};
      while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
      }
    }
    int err = 0;
    if (!wd.empty() && ::chdir(wd.c_str()) != 0) {
      err = errno;
    } else {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
      }
      // Nothing of ours (sockets, the ledger, log files) is inherited but the report pipe, which
      // closes itself on exec.
      if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(argv[0], argv.data());
      err = errno;
    }
    [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got = 0;
  if (delay_s <= 0) {
    // With no delay, wait for the exec: end of file means it went through.
    while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
  }
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw SpawnError("cannot start " + exe.string());
  if (got == static_cast<ssize_t>(sizeof err))
    throw SpawnError(exe.string() + " could not be started: " + error_text(err));
}

fs::path current_executable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

std::string windows_restart_script(int delay_s) {
  const int pings = (delay_s > 1 ? delay_s : 1) + 1;
  return "@echo off\r\nping -n " + std::to_string(pings) + " 127.0.0.1 >nul\r\nstart \"\" /d %1 %2 %3 %4\r\n";
}

}  // namespace velmora::platform
