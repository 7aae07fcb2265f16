#pragma once

// Password encryption for the one broker login step that wants the OpenSSL "Salted__" format:
// MD5-derived key and IV (one iteration), AES-256-CBC, PKCS#7, Base64 with padding.

#include <string>
#include <string_view>

namespace velmora::legacy::brokerapi {

struct CryptoJsAES {
  // Base64 (ASCII) of "Salted__" + 8 random salt bytes + ciphertext. Never throws for any input;
  // an empty message encrypts to one block of padding.
  static std::string encrypt(std::string_view message, std::string_view passphrase);
};

}  // namespace velmora::legacy::brokerapi
