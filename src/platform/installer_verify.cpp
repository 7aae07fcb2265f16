/*
 * Checks a detached signature over a version line followed by an installer's bytes, using OpenSSL
 * with SHA-256. verify loads the key, then the signature, then feeds the header and the file into
 * one digest; it returns only when each step has succeeded and otherwise throws VerifyError.
 * signed_header and signature_path fix the text and the file name that the signing side has to
 * match exactly.
 */
#include "platform/installer_verify.h"

#include "velmora_installer_key.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

namespace velmora::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t MAX_SIGNATURE_BYTES = 16 * 1024;
constexpr std::size_t READ_CHUNK_BYTES = 256 * 1024;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class SignatureVerifier : public InstallerVerifier {
 public:
  explicit SignatureVerifier(std::string pem) : pem_(std::move(pem)) {}

  void verify(const fs::path& installer, std::string_view version) const override {
    // A key of nothing but whitespace counts as none, the same test has_installer_key makes.
    if (pem_.find_first_not_of(" \t\r\n") == std::string::npos) {
      throw VerifyError(
          "This build has no key to check installers with, so the update was not installed. "
          "Download the new version from the website instead.");
    }
    // The BIO reads pem_ in place rather than copying it; it can be freed once the key is parsed,
    // because the key stands on its own.
    BIO* bio = BIO_new_mem_buf(pem_.data(), static_cast<int>(pem_.size()));
    std::unique_ptr<EVP_PKEY, KeyFree> key(bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr);
    BIO_free(bio);
    if (!key) throw VerifyError("The installer could not be checked: this build's signing key is unreadable.");

    std::ifstream sig_in(signature_path(installer), std::ios::binary);
    if (!sig_in) throw VerifyError("The installer is not signed, so it was not started.");
    std::vector<unsigned char> signature((std::istreambuf_iterator<char>(sig_in)), std::istreambuf_iterator<char>());
    if (signature.empty() || signature.size() > MAX_SIGNATURE_BYTES) {
      throw VerifyError("The installer's signature is damaged, so it was not started.");
    }

    std::ifstream in(installer, std::ios::binary);
    if (!in) throw VerifyError("The installer could not be read, so it was not started.");
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
      throw VerifyError("The installer could not be checked with this build's key, so it was not started.");
    }
    // The header must go in before the file. Version "1.2" gives 22 bytes with the line break;
    // offering the same file as "1.3" changes the digest and fails.
    const std::string header = signed_header(version);
    if (EVP_DigestVerifyUpdate(ctx.get(), header.data(), header.size()) != 1) {
      throw VerifyError("The installer could not be checked, so it was not started.");
    }
    // Reading by chunks keeps memory use independent of the installer's size.
    std::vector<char> buffer(READ_CHUNK_BYTES);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // The last read usually comes up short and sets the fail bit, yet its bytes still count: 600
      // KiB arrives as 256, 256 and 88.
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got > 0 && EVP_DigestVerifyUpdate(ctx.get(), buffer.data(), got) != 1) {
        throw VerifyError("The installer could not be checked, so it was not started.");
      }
    }
    // The loop also ends on a read error; only end of file shows that the whole installer was
    // hashed.
    if (!in.eof()) throw VerifyError("The installer could not be read, so it was not started.");
    // A mismatch gives 0 and other errors may be negative, so anything but 1 is refused.
    if (EVP_DigestVerifyFinal(ctx.get(), signature.data(), signature.size()) != 1) {
      throw VerifyError(
          "The installer's signature does not match, so it was not started. It may have been "
          "damaged or changed on the way, or be another version than the one offered.");
    }
  }

 private:
  std::string pem_;
};

}  // namespace

std::string signed_header(std::string_view version) {
  return "Velmora installer " + std::string(version) + "\n";
}

fs::path signature_path(const fs::path& installer) {
  fs::path sig = installer;
  // Appends without a separator and keeps the extension: setup.exe becomes setup.exe.sig.
  sig += ".sig";
  return sig;
}

std::unique_ptr<InstallerVerifier> signature_verifier(std::string public_key_pem) {
  return std::make_unique<SignatureVerifier>(std::move(public_key_pem));
}

// Tells only that key text is present; whether it parses comes out in verify.
bool has_installer_key() {
  return std::string_view(VELMORA_INSTALLER_KEY_PEM).find_first_not_of(" \t\r\n") != std::string_view::npos;
}

std::unique_ptr<InstallerVerifier> build_installer_verifier() { return signature_verifier(VELMORA_INSTALLER_KEY_PEM); }

}  // namespace velmora::platform
