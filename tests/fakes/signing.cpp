/*
 * Makes a throwaway EC key and uses it to sign files for the installer check. The signed bytes are
 * the header from platform::signed_header() followed by the file's contents, so a signature holds
 * for one version and one file together. The key lives as long as the signer, and public_pem()
 * gives the half that verifies it.
 */
#include "fakes/signing.h"

#include "platform/installer_verify.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace velmora::fakes {

struct TestSigner::Impl {
  EVP_PKEY* key = nullptr;
};

TestSigner::TestSigner() : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!impl_->key) throw std::runtime_error("test key generation failed");
}

TestSigner::~TestSigner() { EVP_PKEY_free(impl_->key); }

std::string TestSigner::public_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, impl_->key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

void TestSigner::sign(const std::filesystem::path& file, const std::string& version) const {
  std::ifstream in(file, std::ios::binary);
  const std::string body = platform::signed_header(version) +
                           std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, impl_->key);
  EVP_DigestSignUpdate(ctx, body.data(), body.size());
  // With a null buffer this only reports the largest possible size; the second call signs and sets
  // `len` to the real one. A P-256 signature may get 72 bytes here and use 70, so `len` bytes are
  // written, not sig.size().
  EVP_DigestSignFinal(ctx, nullptr, &len);
  std::vector<unsigned char> sig(len);
  EVP_DigestSignFinal(ctx, sig.data(), &len);
  EVP_MD_CTX_free(ctx);
  std::filesystem::path out_path = file;
  out_path += ".sig";
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(sig.data()), static_cast<std::streamsize>(len));
}

}  // namespace velmora::fakes
