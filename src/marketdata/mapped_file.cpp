#include "marketdata/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace velmora::marketdata {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, int err) {
  throw std::runtime_error("could not read " + path.string() + ": " + std::strerror(err));
}

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(path, errno);
  if (!S_ISREG(st.st_mode)) fail(path, EINVAL);
  size_ = static_cast<std::size_t>(st.st_size);
  if (size_ == 0) return;
  // Populated at once: the parsers read every page, and one fault per page costs more than the read.
  void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (p != MAP_FAILED) {
    data_ = static_cast<const char*>(p);
    mapped_ = true;
    return;
  }
  // Not mappable (some special file systems): one read of the known size.
  std::unique_ptr<char[]> buf(new char[size_]);
  std::size_t got = 0;
  while (got < size_) {
    const ssize_t n = ::read(fd, buf.get() + got, size_ - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(path, errno);
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  size_ = got;
  data_ = buf.release();
}

MappedFile::~MappedFile() {
  if (mapped_)
    ::munmap(const_cast<char*>(data_), size_);
  else
    delete[] data_;
}

}  // namespace velmora::marketdata
