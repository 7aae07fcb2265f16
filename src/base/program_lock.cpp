/*
 * Takes an exclusive flock on a per-program file in a folder, retrying until a deadline, and
 * returns an object owning the open descriptor. That descriptor is the lock: moving the object
 * passes it on, and destroying the object closes it. A descriptor of -1 marks an object that holds
 * nothing.
 */
#include "base/program_lock.h"

#include "base/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace velmora::base {
namespace fs = std::filesystem;

ProgramLock::ProgramLock(ProgramLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

ProgramLock& ProgramLock::operator=(ProgramLock&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far; otherwise its descriptor would leak and that folder would
    // stay locked.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

ProgramLock::~ProgramLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

ProgramLock lock_program_folder(const fs::path& folder, std::string_view program, std::chrono::milliseconds wait) {
  const fs::path file = folder / ("." + lower(std::string(program)) + ".lock");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error("cannot open " + file.string() + " to lock the data folder: " + std::strerror(errno));
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return ProgramLock(fd, folder);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      throw std::runtime_error("cannot lock the data folder " + folder.string() + ": " + std::strerror(err));
    }
    // Tested after the attempt, so a wait of 0 still tries once. A wait of 120 ms tries at about
    // 0, 50, 100 and 150 ms before refusing.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd);
  throw FolderInUse(std::string(program) + " is already running on the data folder " + folder.string() +
                    ". Only one copy may use a data folder at a time: switch to the copy that is open, or close it "
                    "and start again.");
}

}  // namespace velmora::base
