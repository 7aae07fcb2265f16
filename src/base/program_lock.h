#pragma once

// One program per data folder. A program takes its folder's lock before it opens anything there
// (logs, stores, the ledger, book files) and holds it for the life of the process; a second copy on
// the same folder waits a while for it (the first may be closing, or restarting itself for a new
// day) and is then refused, having written nothing there.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::base {

// How long a start waits for a copy on its folder that is closing.
inline constexpr std::chrono::milliseconds PROGRAM_LOCK_WAIT{30000};

// The refusal: its text names the program and the folder.
class FolderInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An exclusive lock (flock) on `.<program>.lock` in a folder, released when this goes or the process
// ends. Its descriptor is closed on exec, so a program the holder starts does not inherit the lock.
class ProgramLock {
 public:
  ProgramLock(ProgramLock&& other) noexcept;
  ProgramLock& operator=(ProgramLock&& other) noexcept;
  ProgramLock(const ProgramLock&) = delete;
  ProgramLock& operator=(const ProgramLock&) = delete;
  ~ProgramLock();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend ProgramLock lock_program_folder(const std::filesystem::path&, std::string_view, std::chrono::milliseconds);
  ProgramLock(int fd, std::filesystem::path folder) : fd_(fd), folder_(std::move(folder)) {}
  int fd_ = -1;
  std::filesystem::path folder_;
};

// Takes `program`'s lock on `folder`, trying again while another process (or another holder in this
// one) has it, until `wait` has passed. Throws FolderInUse then, and std::runtime_error when the lock
// file cannot be opened; the folder must exist.
ProgramLock lock_program_folder(const std::filesystem::path& folder, std::string_view program,
                                std::chrono::milliseconds wait = PROGRAM_LOCK_WAIT);

}  // namespace velmora::base
