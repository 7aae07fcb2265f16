/*
 * Encrypts and decrypts strings with AES-256-GCM under a per-user key file, and hands out one
 * shared protector for the process. user_data_protector finds the key path, loads or creates the
 * key there and wraps it in an AesGcmProtector, which keeps its own copy. protect and unprotect
 * must agree on the blob layout and on the associated data, so a change to one needs the same
 * change in the other. Failures of OpenSSL or of the key file come out as ProtectError.
 */
#include "platform/data_protector_linux.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::platform {
namespace {

// All offsets come from these sizes, so changing one makes existing blobs unreadable. Empty text
// gives 4 + 12 + 16 = 32 bytes, the shortest blob unprotect accepts.
constexpr std::string_view MAGIC = "VLP1";
constexpr size_t NONCE_BYTES = 12;
constexpr size_t TAG_BYTES = 16;
// Domain separation, so a blob from another use of the same key never unprotects here.
constexpr std::string_view AAD_PREFIX = "velmora-protect-v1";

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The zero byte separates the fixed prefix from the entropy, which may hold any bytes. Entropy
// "ab" gives 18 + 1 + 2 = 21 bytes.
std::string associated_data(std::string_view entropy) {
  std::string aad(AAD_PREFIX);
  aad.push_back('\0');
  aad.append(entropy);
  return aad;
}

// Reads errno at the moment of the call, so no other system call may come between the failure and
// this.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string AesGcmProtector::protect(std::string_view plain, std::string_view entropy) {
  unsigned char nonce[NONCE_BYTES];
  // GCM breaks down if a nonce repeats under one key, so each call draws a new one; protecting the
  // same text twice gives different blobs.
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw ProtectError("protect: no random nonce");
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  std::string aad = associated_data(entropy);
  std::string out(MAGIC);
  out.append(reinterpret_cast<const char*>(nonce), NONCE_BYTES);
  size_t body_at = out.size();
  // GCM ciphertext is as long as the text. For 10 bytes, body_at is 16, the ciphertext fills 16 to
  // 25, the tag 26 to 41, and the blob has 42. The body pointer is taken after this resize because
  // resizing can move the storage.
  out.resize(body_at + plain.size() + TAG_BYTES);
  auto* body = reinterpret_cast<unsigned char*>(out.data() + body_at);
  int len = 0;
  // The order is fixed: cipher, nonce length, key and nonce, associated data (null output), text,
  // final, and only then is there a tag to fetch. The chain stops at the first failure, a null
  // context included.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, body + plain.size()) == 1;
  if (!ok) throw ProtectError("protect: encryption failed");
  return out;
}

std::string AesGcmProtector::unprotect(std::string_view blob, std::string_view entropy) {
  // The length test also keeps the unsigned subtraction below from wrapping on a short blob.
  if (blob.size() < MAGIC.size() + NONCE_BYTES + TAG_BYTES || blob.substr(0, MAGIC.size()) != MAGIC)
    throw ProtectError("unprotect: not a protected blob");
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + MAGIC.size());
  std::string_view cipher =
      blob.substr(MAGIC.size() + NONCE_BYTES, blob.size() - MAGIC.size() - NONCE_BYTES - TAG_BYTES);
  // Copied because the control call that sets the tag takes a non-const pointer.
  std::string tag(blob.substr(blob.size() - TAG_BYTES));
  std::string aad = associated_data(entropy);
  std::string plain(cipher.size(), '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The final call compares the tag. Until it succeeds the decrypted bytes are unauthenticated, so
  // they are returned only after the whole chain has passed.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  // A different key, different entropy and altered bytes all show up as the same tag mismatch, so
  // one message covers them.
  if (!ok) throw ProtectError("unprotect: this user cannot read the data");
  return plain;
}

std::filesystem::path user_key_path() {
  std::filesystem::path base;
  // A relative value is ignored: "/cfg" gives /cfg/velmora/protect.key, while "cfg" falls through
  // to HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    throw ProtectError("protect: no configuration folder (HOME is not set)");
  }
  return base / "velmora" / "protect.key";
}

namespace {

// Only a missing file gives nullopt and so leads to a new key. Anything else throws, because
// replacing an existing key would make the blobs under it unreadable. A symbolic link as the last
// path part is refused too.
std::optional<ProtectKey> read_key(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw ProtectError(errno_text("protect: cannot open the key file"));
  }
  struct stat st {};
  ProtectKey key{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(key.size()) &&
            ::read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fd);
  if (!ok) throw ProtectError("protect: the key file is damaged (" + path.string() + ")");
  return key;
}

}  // namespace

ProtectKey load_or_create_key(const std::filesystem::path& path) {
  if (auto key = read_key(path)) return *key;
  std::error_code ec;
  // The error is not looked at here: without the folder, opening the temporary file below fails
  // and reports it.
  std::filesystem::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);
  ProtectKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw ProtectError("protect: no random key");
  // Write a private temporary file, then link it into place: link fails when another process won the
  // race, and then its key is the one.
  std::string tmp = path.string() + ".new-" + std::to_string(::getpid());
  // The process id keeps two processes off each other's temporary file; truncation clears one left
  // behind under the same id.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw ProtectError(errno_text("protect: cannot create the key file"));
  // The mode passed to open applies only to a new file, so fchmod sets it on a leftover as well.
  // The sync comes before the link so that the final name does not appear ahead of the key's
  // bytes.
  bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                 ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    throw ProtectError(errno_text("protect: cannot write the key file"));
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  // Saved because the unlink that follows may change errno.
  int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (link_errno == EEXIST) {
      // Our own key is dropped here, so both processes encrypt under the same one. If the file has
      // vanished again, control falls through to the error.
      if (auto theirs = read_key(path)) return *theirs;
    }
    errno = link_errno;
    throw ProtectError(errno_text("protect: cannot place the key file"));
  }
  return key;
}

std::shared_ptr<DataProtector> user_data_protector() {
  static std::mutex mutex;
  static std::shared_ptr<DataProtector> protector;
  static std::filesystem::path loaded_from;
  // Held across key creation too: threads share a process id, and so would share the temporary
  // file name.
  std::lock_guard guard(mutex);
  // The key of the configuration folder in force now: one that moved (tests give each run its own)
  // is read again rather than served from the old folder.
  std::filesystem::path path = user_key_path();
  if (!protector || path != loaded_from) {
    // loaded_from changes only after this succeeds, so a throw leaves the earlier pair intact.
    // Callers holding the previous pointer keep using the previous key.
    protector = std::make_shared<AesGcmProtector>(load_or_create_key(path));
    loaded_from = std::move(path);
  }
  return protector;
}

}  // namespace velmora::platform
