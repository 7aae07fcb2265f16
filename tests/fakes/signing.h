#pragma once

// A signing key made at test time (EC P-256) for installer signatures: sign() writes the detached
// signature beside the file, as `openssl dgst -sha256 -sign` would.

#include <filesystem>
#include <memory>
#include <string>

namespace velmora::fakes {

class TestSigner {
 public:
  TestSigner();
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // The public key as PEM text.
  std::string public_pem() const;
  // Writes `file` + ".sig": the signature of the installer header for `version` and the file.
  void sign(const std::filesystem::path& file, const std::string& version) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::fakes
