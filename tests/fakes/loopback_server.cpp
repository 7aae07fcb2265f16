#include "fakes/loopback_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace velmora::fakes {

namespace {

int millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// Waits up to `ms` for `fd` to be ready for `events`; with a `wake` descriptor, also ends once that
// is readable. True when `fd` is ready (or closed or failed: the next call on it tells).
bool ready(int fd, short events, int wake, int ms) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  int n;
  do n = ::poll(fds, wake >= 0 ? 2 : 1, ms);
  while (n < 0 && errno == EINTR);
  return n > 0 && fds[0].revents != 0;
}

// One connection's socket, used by its worker only. Reads are buffered (the library reads a
// request's head a byte at a time) and give up once the server stops; writes go on, so a request
// being answered still gets its response.
class Connection final : public httplib::Stream {
 public:
  Connection(int sock, int wake, int read_ms, int write_ms)
      : sock_(sock), wake_(wake), read_ms_(read_ms), write_ms_(write_ms) {}

  // Whether a request starts within `ms`; false once the server stops.
  bool request_within(int ms) const { return begin_ < end_ || ready(sock_, POLLIN, wake_, ms); }

  bool is_readable() const override { return request_within(read_ms_); }
  bool is_writable() const override { return ready(sock_, POLLOUT, -1, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!is_readable()) return -1;
      if (size >= sizeof buffer_) return receive(ptr, size);
      const ssize_t n = receive(buffer_, sizeof buffer_);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  ssize_t receive(char* into, size_t size) {
    ssize_t n;
    do n = ::recv(sock_, into, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* any = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(sock_, any, &len) : ::getsockname(sock_, any, &len)) != 0) return;
    char host[NI_MAXHOST];
    if (::getnameinfo(any, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) ip = host;
    port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port
                                            : reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  }

  int sock_, wake_, read_ms_, write_ms_;
  char buffer_[4096];
  size_t begin_ = 0, end_ = 0;
};

}  // namespace

bool LoopbackServer::Http::process_and_close_socket(socket_t sock) {
  bool served = false;
  {
    Connection connection(sock, wake, millis(read_timeout_sec_, read_timeout_usec_),
                          millis(write_timeout_sec_, write_timeout_usec_));
    // A client may leave its connection open for the next request: the wait for it ends at the
    // keep-alive timeout, or at once when the server stops.
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      if (!connection.request_within(millis(keep_alive_timeout_sec_, 0))) break;
      bool closed = false;
      served = process_request(connection, left == 1, closed, [](httplib::Request&) {});
      if (!served || closed) break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

LoopbackServer::LoopbackServer() = default;

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start(int port) {
  if (port > 0) {
    if (!server_.bind_to_port("127.0.0.1", port))
      throw std::runtime_error("loopback server: cannot bind port " + std::to_string(port));
    port_ = port;
  } else {
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind");
  server_.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server_.wake < 0) throw std::runtime_error("loopback server: no eventfd");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void LoopbackServer::stop() {
  if (!thread_.joinable()) return;
  server_.stop();  // no new connection from here on
  // Wakes the workers waiting on connections their clients left open; the listening thread joins them.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(server_.wake, &one, sizeof one);
  thread_.join();
  ::close(server_.wake);
  server_.wake = -1;
}

std::string LoopbackServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace velmora::fakes
