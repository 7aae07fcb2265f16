/*
 * Checks that protected data opens only with the key and entropy that sealed it, and that the key
 * file is created once, kept private and found under the user's config folder. Tests that touch
 * keys work in their own temporary folder, while the path test edits the process environment and
 * puts it back at the end.
 */
#include "platform/data_protector_linux.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

using namespace velmora::platform;
namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vl-protect-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(DataProtector, RoundTripBoundToKeyAndEntropy) {
  TempDir dir;
  // Neither parent folder exists yet, so the loader must create it; separate paths give the two
  // protectors different keys.
  AesGcmProtector mine(load_or_create_key(dir.path() / "a" / "protect.key"));
  AesGcmProtector theirs(load_or_create_key(dir.path() / "b" / "protect.key"));
  const std::string secret = R"({"password":"s3cret-value"})";
  std::string blob = mine.protect(secret, "entropy-x");
  EXPECT_EQ(blob.find("s3cret-value"), std::string::npos);
  EXPECT_NE(mine.protect(secret, "entropy-x"), blob);  // a fresh nonce every time
  EXPECT_EQ(mine.unprotect(blob, "entropy-x"), secret);
  EXPECT_THROW(mine.unprotect(blob, "entropy-y"), ProtectError);
  EXPECT_THROW(theirs.unprotect(blob, "entropy-x"), ProtectError);
  std::string tampered = blob;
  // Flipping one bit is enough, because GCM authenticates the whole ciphertext.
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_THROW(mine.unprotect(tampered, "entropy-x"), ProtectError);
  EXPECT_THROW(mine.unprotect("VLP1short", "entropy-x"), ProtectError);
}

TEST(DataProtector, KeyFileIsPrivateMadeOnceAndNeverReplaced) {
  TempDir dir;
  fs::path key_path = dir.path() / "velmora" / "protect.key";
  ProtectKey first = load_or_create_key(key_path);
  EXPECT_EQ(load_or_create_key(key_path), first);
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // The mask drops the file type bits that stat also puts in st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A damaged key is refused, never silently replaced (that would orphan everything it protected).
  { std::ofstream(key_path, std::ios::trunc) << "short"; }
  EXPECT_THROW(load_or_create_key(key_path), ProtectError);
  // Still the five bytes of "short", so the refusal left the file untouched.
  EXPECT_EQ(fs::file_size(key_path), 5u);
}

TEST(DataProtector, KeyLivesInTheUserConfigFolder) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg-x", 1);
  EXPECT_EQ(user_key_path(), fs::path("/tmp/cfg-x/velmora/protect.key"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(user_key_path(), fs::path(std::getenv("HOME")) / ".config/velmora/protect.key");
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

}  // namespace
