/*
 * Wraps blocking IPv4 loopback sockets for fake servers and their clients. A Listener binds, then
 * listens, then hands out accepted descriptors, which a Stream takes over and closes. Stream reads
 * drain the pushed-back bytes first and then go to TLS or the bare socket, depending on whether
 * accept_tls() was called.
 */
#include "fakes/socket_util.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace velmora::fakes {
namespace {

// TLS writes go through write(2), which raises SIGPIPE on a connection the client already reset;
// the fakes report that as a failed write instead.
void ignore_sigpipe() {
  // The signal setting belongs to the whole process, so it is made once however many listeners are
  // bound.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Wakes a thread blocked on the socket but leaves the descriptor open, so its number cannot be
// reused while that thread still holds it.
void shutdown_fd(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Sends small writes at once instead of holding them back to be merged with later ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Listener::~Listener() { close(); }

// Port 0 lets the kernel pick a free port, which getsockname() then reads back. If a step throws,
// fd_ still holds the socket and the destructor closes it.
void Listener::bind_loopback() {
  ignore_sigpipe();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

void Listener::listen() {
  if (::listen(fd_, 64) != 0) throw std::runtime_error("listen failed");
}

int Listener::accept() {
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

void Listener::shutdown() { shutdown_fd(fd_); }

void Listener::close() {
  close_fd(fd_);
  fd_ = -1;
}

Stream::~Stream() { close(); }

// On failure ssl_ stays set and close() frees it. The SSL object does not own the descriptor,
// which is why close() releases both.
bool Stream::accept_tls(SSL_CTX* ctx) {
  ssl_ = SSL_new(ctx);
  SSL_set_fd(ssl_, fd_);
  return SSL_accept(ssl_) == 1;
}

long Stream::read_some(char* buf, size_t cap) {
  if (!pending_.empty()) {
    // Pushed-back bytes are returned without touching the socket, so a call may give fewer than
    // `cap`: 10 pending bytes and a cap of 4096 return 10.
    size_t n = std::min(cap, pending_.size());
    std::memcpy(buf, pending_.data(), n);
    pending_.erase(0, n);
    return static_cast<long>(n);
  }
  if (ssl_) {
    int n = SSL_read(ssl_, buf, static_cast<int>(cap));
    if (n > 0) return n;
    // Only a proper TLS close counts as the end of the stream; a connection cut without one is
    // reported as an error.
    return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  return ::recv(fd_, buf, cap, 0);
}

// May read past the marker, and the surplus stays in `out` for the caller to pass to unread(). The
// whole of `out` is searched each time, so a marker split over two reads is found.
bool Stream::read_until(std::string& out, std::string_view marker) {
  char buf[4096];
  while (out.find(marker) == std::string::npos) {
    long n = read_some(buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool Stream::read_exact(std::string& out, size_t count) {
  char buf[4096];
  // Never asks for more than is still due: 10000 bytes are read in pieces of at most 4096, 4096
  // and 1808. On failure `out` keeps what had arrived.
  while (count > 0) {
    long n = read_some(buf, std::min(count, sizeof buf));
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool Stream::write_all(std::string_view data) {
  while (!data.empty()) {
    long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                  : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Stream::close() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  close_fd(fd_);
  fd_ = -1;
}

void Stream::reset() {
  // Linger on with a zero timeout makes the close drop unsent data and send RST instead of the
  // normal FIN.
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close();
}

}  // namespace velmora::fakes
