#include "platform/crash_handler.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

// Everything the handlers do is async-signal-safe apart from backtrace(), which is loaded once at
// install time so that it does not allocate inside a handler.
namespace velmora::platform {
namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int MAX_FRAMES = 64;

int g_fd = -1;
int g_dump_signal = 0;
std::atomic<int> g_dump_done{0};
std::atomic<bool> g_crashing{false};
alignas(16) char g_alt_stack[64 * 1024];

// Slots of process groups to kill on a crash: plain atomics, so the handler reads them safely.
constexpr int MAX_CRASH_GROUPS = 64;
std::atomic<int> g_crash_groups[MAX_CRASH_GROUPS];

void kill_crash_groups() {
  for (auto& slot : g_crash_groups) {
    const int group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void put(const char* s) {
  if (g_fd < 0) return;
  std::size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(g_fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

void put_number(long long v) {
  char buf[24];
  int i = sizeof buf - 1;
  buf[i] = '\0';
  bool negative = v < 0;
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 && i > 1);
  if (negative) buf[--i] = '-';
  put(buf + i);
}

void put_hex(std::uintptr_t v) {
  char buf[2 + 2 * sizeof v + 1];
  int i = sizeof buf - 1;
  buf[i] = '\0';
  do {
    buf[--i] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v != 0 && i > 2);
  buf[--i] = 'x';
  buf[--i] = '0';
  put(buf + i);
}

void put_two(unsigned v) {
  char buf[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), '\0'};
  put(buf);
}

// UTC time as YYYY-MM-DD HH:MM:SS (no locale or time zone files inside a handler).
void put_utc_now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long secs = ts.tv_sec;
  long long days = secs / 86400, rem = secs % 86400;
  // civil date from days since 1970-01-01
  long long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = static_cast<long long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  put_number(y);
  put("-");
  put_two(m);
  put("-");
  put_two(d);
  put(" ");
  put_two(static_cast<unsigned>(rem / 3600));
  put(":");
  put_two(static_cast<unsigned>(rem / 60 % 60));
  put(":");
  put_two(static_cast<unsigned>(rem % 60));
  put(" UTC");
}

void put_thread_name(long long tid) {
  char path[64] = "/proc/self/task/";
  char num[24];
  int i = sizeof num - 1;
  num[i] = '\0';
  do {
    num[--i] = static_cast<char>('0' + tid % 10);
    tid /= 10;
  } while (tid != 0 && i > 0);
  std::strcat(path, num + i);
  std::strcat(path, "/comm");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char name[32] = {};
  ssize_t n = ::read(fd, name, sizeof name - 1);
  ::close(fd);
  if (n <= 0) return;
  if (name[n - 1] == '\n') name[n - 1] = '\0';
  put(" \"");
  put(name);
  put("\"");
}

void put_stack() {
  void* frames[MAX_FRAMES];
  int n = ::backtrace(frames, MAX_FRAMES);
  if (g_fd >= 0) ::backtrace_symbols_fd(frames, n, g_fd);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return "signal";
  }
}

// Runs on another thread when the crashing thread asks it for its stack.
void on_dump_request(int) {
  int saved = errno;
  put_stack();
  g_dump_done.store(1);
  errno = saved;
}

// Asks each other thread in turn for its stack, waiting up to half a second for each.
void dump_other_threads(pid_t self) {
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buf + off);
      off += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] < '0' || name[0] > '9') continue;
      long long tid = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
      if (tid == self) continue;
      put("\n-- thread ");
      put_number(tid);
      put_thread_name(tid);
      put(" --\n");
      g_dump_done.store(0);
      if (::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(tid), g_dump_signal) != 0) {
        put("(gone)\n");
        continue;
      }
      struct timespec pause {
        0, 1'000'000
      };
      int waited = 0;
      while (g_dump_done.load() == 0 && waited < 500) {
        ::nanosleep(&pause, nullptr);
        ++waited;
      }
      if (g_dump_done.load() == 0) put("(no answer: the thread blocks signals or is stuck)\n");
    }
  }
  ::close(dir);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  if (g_crashing.exchange(true)) {
    // Another thread is already writing the report; it ends the process.
    for (;;) ::pause();
  }
  pid_t self = current_tid();
  put("\n==== fatal ");
  put(signal_name(sig));
  put(" (signal ");
  put_number(sig);
  put(") at ");
  put_utc_now();
  if (sig == SIGSEGV || sig == SIGBUS) {
    put(", address ");
    put_hex(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr));
  }
  put(" ====\n-- thread ");
  put_number(self);
  put_thread_name(self);
  put(" (crashed) --\n");
  put_stack();
  dump_other_threads(self);
  put("==== end of report ====\n");
  ::fsync(g_fd);
  kill_crash_groups();
  // The handler was reset on entry; the signal, blocked while we run, ends the process on return.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

bool install_crash_handler(const std::string& crash_log) {
  int fd = ::open(crash_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (g_fd >= 0) ::close(g_fd);
  g_fd = fd;

  // The first backtrace() loads the unwinder; do it now rather than inside a handler.
  void* warm[4];
  ::backtrace(warm, 4);

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, nullptr);  // lets this thread report a stack overflow

  g_dump_signal = SIGRTMIN + 4;
  struct sigaction dump {};
  dump.sa_handler = on_dump_request;
  dump.sa_flags = SA_RESTART;
  sigemptyset(&dump.sa_mask);
  ::sigaction(g_dump_signal, &dump, nullptr);

  struct sigaction fatal {};
  fatal.sa_sigaction = on_fatal_signal;
  fatal.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&fatal.sa_mask);
  for (int sig : FATAL_SIGNALS) ::sigaction(sig, &fatal, nullptr);
  return true;
}

void kill_on_crash(int process_group) {
  if (process_group <= 0) return;
  for (auto& slot : g_crash_groups) {
    int empty = 0;
    if (slot.compare_exchange_strong(empty, process_group)) return;
  }
}

void forget_on_crash(int process_group) {
  if (process_group <= 0) return;
  for (auto& slot : g_crash_groups) {
    int expected = process_group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

}  // namespace velmora::platform
