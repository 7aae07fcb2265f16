#pragma once

// Protecting data for the current OS user: what one user protects on this machine only that user
// can unprotect. The store of secrets sits on top of this.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::platform {

class ProtectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // The protected form of `plain`, bound to `entropy`: unprotecting needs the same entropy.
  // Throws ProtectError.
  virtual std::string protect(std::string_view plain, std::string_view entropy = {}) = 0;
  // Throws ProtectError when the blob is damaged, was protected by another user or with other entropy.
  virtual std::string unprotect(std::string_view blob, std::string_view entropy = {}) = 0;
};

// The protector of the user running this process (shared by every caller).
std::shared_ptr<DataProtector> user_data_protector();

}  // namespace velmora::platform
