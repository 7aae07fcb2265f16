#pragma once

// An HTTP CONNECT proxy on 127.0.0.1 standing in for a static-IP gateway (every target host name
// is taken to be this machine, so tests can address "broker.test"): Basic proxy
// authentication, a record of the credential and targets it saw, and the gateway failures the
// transport must tell apart (407, 502, a tunnel that stalls or drops before the TLS handshake).

#include <memory>
#include <string>
#include <vector>

namespace velmora::fakes {

class ConnectProxy {
 public:
  enum class Mode {
    ok,
    bad_gateway,          // answers CONNECT with 502
    stall_after_connect,  // answers 200, then neither forwards nor closes
    drop_after_connect,   // answers 200, then closes (the TLS handshake inside fails)
  };

  // With a user name, CONNECT needs that Basic credential (else 407). With start_now false the
  // port is reserved but connects are refused until start().
  explicit ConnectProxy(std::string user = {}, std::string password = {}, bool start_now = true);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  void start();
  void stop();
  void set_mode(Mode mode);
  int port() const;
  // "http://user:password@127.0.0.1:<port>" (parts percent-encoded), or without credential.
  std::string url() const;
  std::string url_with(const std::string& user, const std::string& password) const;
  std::string endpoint() const;  // "127.0.0.1:<port>"

  int connects() const;                 // CONNECT requests received
  int tunnels() const;                  // CONNECT requests answered with 200
  std::string last_credential() const;  // "user:password" decoded from the last request, or empty
  std::vector<std::string> targets() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::fakes
