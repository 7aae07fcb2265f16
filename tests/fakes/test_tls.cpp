/*
 * Builds a small certificate chain with OpenSSL: a self-signed CA, and a server certificate signed
 * by it. The TestCa constructor writes both certificates and the server key as PEM files in a
 * folder of its own and loads the server pair into an SSL context. The CA's private key is freed
 * once the server certificate is signed, so no more certificates can be issued from it. The
 * destructor frees the context and removes the folder.
 */
#include "fakes/test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace velmora::fakes {
namespace {

// The caller owns the key and frees it with EVP_PKEY_free().
EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("test key generation failed");
  return key;
}

// Builds an extension from OpenSSL's configuration syntax and appends it. X509_add_ext() stores a
// copy, so the one made here is freed.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test certificate extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is self-signed: its own name becomes the issuer name and its
// own key signs. The caller owns the result.
X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, so a clock slightly behind still accepts it, until seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    // Clients match the host they connect to against this list, so a fake reached under another
    // name needs that name added here.
    add_ext(cert, signer, NID_subject_alt_name, "DNS:localhost,DNS:broker.test,DNS:login.broker.test,IP:127.0.0.1");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  // The identifier is a hash of the certificate's public key, so the key must have been set by
  // now.
  add_ext(cert, signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers all the fields and extensions above; a change
  // after it would make the certificate fail verification.
  if (!X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256())) throw std::runtime_error("test signing failed");
  return cert;
}

void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (cert) PEM_write_X509(f, cert);
  // No cipher is given, so the key is written unencrypted and programs can load it without a
  // passphrase.
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

struct TestCa::Impl {
  std::filesystem::path dir;
  std::string ca_file, cert_file, key_file;
  SSL_CTX* ctx = nullptr;
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
  // Together with the process id this gives each object its own folder, even when test programs
  // run side by side.
  static std::atomic<int> counter{0};
  impl_->dir = std::filesystem::temp_directory_path() /
               ("vl-ca-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(impl_->dir);
  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "Velmora Test CA", nullptr, nullptr, 1, true);
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "127.0.0.1", ca, ca_key, 2, false);
  impl_->ca_file = (impl_->dir / "ca.pem").string();
  impl_->cert_file = (impl_->dir / "server.pem").string();
  impl_->key_file = (impl_->dir / "server.key").string();
  write_pem(impl_->ca_file, ca, nullptr);
  write_pem(impl_->cert_file, cert, nullptr);
  write_pem(impl_->key_file, nullptr, key);

  impl_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(impl_->ctx, cert);
  SSL_CTX_use_PrivateKey(impl_->ctx, key);
  // The context holds its own references to the certificate and key, so the local ones can go.
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
}

TestCa::~TestCa() {
  SSL_CTX_free(impl_->ctx);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(impl_->dir, ec);
}

const std::string& TestCa::ca_file() const { return impl_->ca_file; }
const std::string& TestCa::cert_file() const { return impl_->cert_file; }
const std::string& TestCa::key_file() const { return impl_->key_file; }
SSL_CTX* TestCa::server_ctx() const { return impl_->ctx; }

const TestCa& TestCa::shared() {
  // Made on first use, safely even from several threads, and destroyed at program exit, which also
  // removes its files.
  static TestCa ca;
  return ca;
}

}  // namespace velmora::fakes
