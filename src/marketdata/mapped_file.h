#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace velmora::marketdata {

// A whole file, read-only, mapped into memory: no copy through a growing string, and the pages
// belong to the file cache rather than the heap. Files that cannot be mapped are read once into
// a buffer of their size.
class MappedFile {
 public:
  // Throws std::runtime_error "could not read <path>: <reason>".
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace velmora::marketdata
