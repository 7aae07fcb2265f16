#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <string_view>

namespace velmora::base {

// The shell's non-secret settings in a plain JSON object file (state.json). The file is read once,
// at construction; every set rewrites the whole file from this object's in-memory copy, so with
// several stores over one file the last writer wins. GUI thread only: there is no lock.
class StateStore {
 public:
  explicit StateStore(std::filesystem::path path);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // The stored value, or `fallback` when the key is absent (null unless given).
  nlohmann::json get(std::string_view key) const;
  nlohmann::json get(std::string_view key, const nlohmann::json& fallback) const;

  // Stores the value and rewrites the file (indent 2, UTF-8). A write failure throws
  // std::runtime_error; the in-memory value is kept.
  void set(std::string_view key, const nlohmann::json& value);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<nlohmann::json> data_;
};

}  // namespace velmora::base
