#pragma once

// The Linux stand-in for per-user data protection: AES-256-GCM under a random 32-byte key kept in
// a 0600 file in the user's configuration folder, outside the data folder, so that a copied data
// folder or support bundle never carries the key. The entropy is bound in as associated data.

#include "platform/data_protector.h"

#include <array>
#include <filesystem>

namespace velmora::platform {

using ProtectKey = std::array<unsigned char, 32>;

// Blob: "VLP1", a 12-byte nonce, the ciphertext, a 16-byte tag.
class AesGcmProtector : public DataProtector {
 public:
  explicit AesGcmProtector(const ProtectKey& key) : key_(key) {}
  std::string protect(std::string_view plain, std::string_view entropy = {}) override;
  std::string unprotect(std::string_view blob, std::string_view entropy = {}) override;

 private:
  ProtectKey key_;
};

// $XDG_CONFIG_HOME/velmora/protect.key, else ~/.config/velmora/protect.key.
std::filesystem::path user_key_path();

// Reads the key file, creating it once (0600, folder 0700) when missing; a second process racing to
// create it adopts the first one's key. Throws ProtectError for a file that is not a 32-byte key.
ProtectKey load_or_create_key(const std::filesystem::path& path);

}  // namespace velmora::platform
