#pragma once

// Installers run only after this check, and it fails closed. An installer X comes with a detached
// signature X.sig: the raw output of `openssl dgst -sha256 -sign <private key> -out X.sig X` with an
// RSA or EC key. The public key is fixed in the build (VELMORA_INSTALLER_PUBLIC_KEY, a PEM file);
// a build without one accepts no installer at all.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace velmora::platform {

// The text is a finished sentence for the update dialog.
class VerifyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InstallerVerifier {
 public:
  virtual ~InstallerVerifier() = default;
  // Returns when the installer is genuine; throws VerifyError otherwise.
  virtual void verify(const std::filesystem::path& installer) const = 0;
};

// The detached signature's path: the installer's with ".sig" appended.
std::filesystem::path signature_path(const std::filesystem::path& installer);

// Checks signatures against this PEM public key; an empty or unreadable key refuses everything.
std::unique_ptr<InstallerVerifier> signature_verifier(std::string public_key_pem);
// The check with the key built into this program.
std::unique_ptr<InstallerVerifier> build_installer_verifier();

}  // namespace velmora::platform
