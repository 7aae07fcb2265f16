#pragma once

// A certificate authority made at test time and a server certificate it signed for 127.0.0.1,
// localhost and the made-up hosts broker.test and login.broker.test (reached through the fake gateway), so loopback fakes speak real TLS that the client verifies against ca_file().

#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace velmora::fakes {

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // PEM file of the CA certificate (removed with the object).
  const std::string& ca_file() const;
  // PEM files of the server certificate and key (for programs that load files).
  const std::string& cert_file() const;
  const std::string& key_file() const;
  // A server context holding the signed certificate; owned by this object.
  SSL_CTX* server_ctx() const;

  // One CA for the whole test program.
  static const TestCa& shared();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::fakes
