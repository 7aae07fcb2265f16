#pragma once

// Blocking loopback sockets for the fakes: a listener (bound first, listening when asked, so a
// test can make connects fail with "refused" until it starts it) and a stream with optional TLS.

#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace velmora::fakes {

void close_fd(int fd);
void shutdown_fd(int fd);
// A TCP connection to 127.0.0.1:port, or -1.
int connect_loopback(int port);

class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  void bind_loopback();  // 127.0.0.1 and a free port; connects are refused until listen()
  void listen();
  int accept();  // -1 once shut down
  int port() const { return port_; }
  void shutdown();
  void close();

 private:
  int fd_ = -1;
  int port_ = -1;
};

class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  bool accept_tls(SSL_CTX* ctx);
  // Appends what arrives to `out` until it contains the marker.
  bool read_until(std::string& out, std::string_view marker);
  bool read_exact(std::string& out, size_t count);
  // Bytes read ahead that belong to the next request.
  void unread(std::string bytes) { pending_ = std::move(bytes) + pending_; }
  // Up to `cap` bytes; 0 at end, -1 on error.
  long read_some(char* buf, size_t cap);
  bool write_all(std::string_view data);
  void close();
  void reset();  // abortive close (RST)
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

}  // namespace velmora::fakes
