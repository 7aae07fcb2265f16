/*
 * Encrypts a message under a passphrase into Base64 text that carries its own salt. A fresh salt
 * and the passphrase give key and IV, and the ciphertext is written behind a 16-byte header of
 * marker and salt. A failed OpenSSL step throws std::runtime_error.
 */
#include "legacy/brokerapi/crypto_js_aes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace velmora::legacy::brokerapi {
namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string base64(const std::vector<unsigned char>& bytes) {
  // The extra byte holds the NUL that EVP_EncodeBlock appends: 32 bytes need 44 characters plus 1,
  // and the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string CryptoJsAES::encrypt(std::string_view message, std::string_view passphrase) {
  unsigned char salt[8];
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("the system random source failed");

  unsigned char key[32];
  unsigned char iv[16];
  // EVP_BytesToKey with MD5 and one iteration: the derivation the "Salted__" format expects.
  if (EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), salt, reinterpret_cast<const unsigned char*>(passphrase.data()),
                     static_cast<int>(passphrase.size()), 1, key, iv) != 32)
    throw std::runtime_error("key derivation failed");

  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  // Header, message and at most one block of padding. A 20-byte message fills 48 of these 52
  // bytes, and the resize below cuts the rest.
  std::vector<unsigned char> out(16 + message.size() + 16);
  std::memcpy(out.data(), "Salted__", 8);
  std::memcpy(out.data() + 8, salt, 8);
  int len1 = 0, len2 = 0;
  // The null test has to come first, as it short-circuits the calls that use ctx.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + 16, &len1, reinterpret_cast<const unsigned char*>(message.data()),
                        static_cast<int>(message.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + 16 + len1, &len2) != 1)
    throw std::runtime_error("AES encryption failed");
  out.resize(16 + static_cast<size_t>(len1 + len2));
  OPENSSL_cleanse(key, sizeof key);
  return base64(out);
}

}  // namespace velmora::legacy::brokerapi
