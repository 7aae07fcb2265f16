#pragma once

// Installers run only after this check, and it fails closed. An installer X offered as version V
// comes with a detached signature X.sig over the line "Velmora installer V" and a line break followed
// by the file's bytes: the raw output of `openssl dgst -sha256 -sign <private key>` of that text,
// with an RSA or EC key. Signing the version too means an older signed installer cannot be offered
// as a newer one. The public key is fixed in the build (VELMORA_INSTALLER_PUBLIC_KEY, a PEM file);
// a build without one accepts no installer at all.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::platform {

// The text is a finished sentence for the update dialog.
class VerifyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InstallerVerifier {
 public:
  virtual ~InstallerVerifier() = default;
  // Returns when the installer is genuine and signed as `version`; throws VerifyError otherwise.
  virtual void verify(const std::filesystem::path& installer, std::string_view version) const = 0;
};

// The text signed ahead of the installer's bytes.
std::string signed_header(std::string_view version);

// The detached signature's path: the installer's with ".sig" appended.
std::filesystem::path signature_path(const std::filesystem::path& installer);

// Checks signatures against this PEM public key; an empty or unreadable key refuses everything.
std::unique_ptr<InstallerVerifier> signature_verifier(std::string public_key_pem);
// Whether this program was built with a key to check installers with.
bool has_installer_key();
// The check with the key built into this program.
std::unique_ptr<InstallerVerifier> build_installer_verifier();

}  // namespace velmora::platform
