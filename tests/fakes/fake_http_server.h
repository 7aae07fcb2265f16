#pragma once

// A small HTTP/1.1 server on 127.0.0.1 (plain or TLS with the test CA) whose handler decides each
// reply, including the failures a broker gateway produces: a slow reply, a connection closed or
// reset after the request arrived. It counts connections (TLS handshakes) and requests.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::fakes {

class TestCa;

struct FakeRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  int connection = 0;  // 1-based number of the connection it came on
  std::string path() const;
  std::string header(const std::string& lower_name) const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  double delay_s = 0;  // wait before answering (ends early when the server stops)
  bool drop = false;   // close the connection without answering
  bool reset = false;  // reset the connection without answering
  // Body framing for download tests: no Content-Length at all (the body ends when the connection
  // closes), or a declared length other than the body's (a short body). Either closes afterwards.
  bool omit_length = false;
  long long declared_length = -1;
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;
  // Starts listening at once; tls null means plain HTTP.
  explicit FakeHttpServer(Handler handler, const TestCa* tls = nullptr);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  // "https://127.0.0.1:<port>" or "http://..."
  std::string origin() const;
  // The same with another host name (one the fake gateway maps to this machine).
  std::string origin_as(const std::string& host) const;
  int connections() const;  // accepted (and, with TLS, handshaken) connections
  int requests() const;
  // Requests whose path starts with the prefix.
  int requests_to(const std::string& path_prefix) const;
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::fakes
