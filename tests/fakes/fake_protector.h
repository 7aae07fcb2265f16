#pragma once

// A data protector tied to a made-up user id: what one "user" protects another cannot unprotect.
// Same cipher as the real protector, with the key derived from the id instead of a key file.

#include "platform/data_protector_linux.h"

#include <openssl/sha.h>

#include <memory>
#include <string>

namespace velmora::fakes {

inline std::shared_ptr<platform::DataProtector> protector_for_user(const std::string& user_id) {
  platform::ProtectKey key{};
  std::string seed = "velmora-test-user:" + user_id;
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), key.data());
  return std::make_shared<platform::AesGcmProtector>(key);
}

}  // namespace velmora::fakes
