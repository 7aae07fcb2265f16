#include "fakes/connect_proxy.h"

#include "fakes/socket_util.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::fakes {
namespace {

std::string percent(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string base64_decode(const std::string& in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

struct ConnectProxy::Impl {
  std::string user, password;
  Listener listener;
  std::thread acceptor;
  bool started = false;
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  Mode mode = Mode::ok;
  std::vector<std::thread> workers;
  std::vector<int> open_fds;
  int connects = 0, tunnels = 0;
  std::string last_credential;
  std::vector<std::string> targets;

  void track(int fd) {
    std::lock_guard lock(mutex);
    open_fds.push_back(fd);
  }
  void forget(int fd) {
    std::lock_guard lock(mutex);
    open_fds.erase(std::remove(open_fds.begin(), open_fds.end(), fd), open_fds.end());
  }

  void serve(int fd) {
    Stream client(fd);
    std::string head;
    int upstream = -1;
    Mode m;
    if (!client.read_until(head, "\r\n\r\n")) goto done;
    {
      auto end = head.find("\r\n\r\n");
      std::string extra = head.substr(end + 4);
      std::string first = head.substr(0, head.find("\r\n"));
      std::string credential;
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (auto p = lower.find("\r\nproxy-authorization: basic "); p != std::string::npos) {
        auto start = p + std::string("\r\nproxy-authorization: basic ").size();
        credential = base64_decode(head.substr(start, head.find("\r\n", start) - start));
      }
      if (first.rfind("CONNECT ", 0) != 0) {
        client.write_all("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
        goto done;
      }
      std::string target = first.substr(8, first.find(' ', 8) - 8);
      {
        std::lock_guard lock(mutex);
        ++connects;
        last_credential = credential;
        targets.push_back(target);
        m = mode;
      }
      if (!user.empty() && credential != user + ":" + password) {
        client.write_all(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"gw\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
        goto done;
      }
      if (m == Mode::bad_gateway) {
        client.write_all("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        goto done;
      }
      auto colon = target.rfind(':');
      int port = std::atoi(target.substr(colon + 1).c_str());
      if (m == Mode::ok) {
        // Every target host lives on this machine: the gateway resolves names, not the client.
        upstream = connect_loopback(port);
        if (upstream < 0) {
          client.write_all("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
          goto done;
        }
        track(upstream);
      }
      client.write_all("HTTP/1.1 200 Connection established\r\n\r\n");
      {
        std::lock_guard lock(mutex);
        ++tunnels;
      }
      if (m == Mode::drop_after_connect) goto done;
      if (m == Mode::stall_after_connect) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return stopping; });
        goto done;
      }
      if (!extra.empty()) ::send(upstream, extra.data(), extra.size(), MSG_NOSIGNAL);
      relay(fd, upstream);
    }
  done:
    if (upstream >= 0) {
      forget(upstream);
      close_fd(upstream);
    }
    forget(fd);
    client.close();
  }

  static void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    while (::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        long n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  void accept_loop() {
    while (true) {
      int fd = listener.accept();
      if (fd < 0) return;
      std::lock_guard lock(mutex);
      if (stopping) {
        close_fd(fd);
        return;
      }
      open_fds.push_back(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }
};

ConnectProxy::ConnectProxy(std::string user, std::string password, bool start_now) : impl_(std::make_shared<Impl>()) {
  impl_->user = std::move(user);
  impl_->password = std::move(password);
  impl_->listener.bind_loopback();
  if (start_now) start();
}

ConnectProxy::~ConnectProxy() { stop(); }

void ConnectProxy::start() {
  if (impl_->started) return;
  impl_->started = true;
  impl_->listener.listen();
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

void ConnectProxy::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    for (int fd : impl_->open_fds) shutdown_fd(fd);
  }
  impl_->cv.notify_all();
  impl_->listener.shutdown();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  impl_->listener.close();
}

void ConnectProxy::set_mode(Mode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = mode;
}

int ConnectProxy::port() const { return impl_->listener.port(); }
std::string ConnectProxy::endpoint() const { return "127.0.0.1:" + std::to_string(port()); }
std::string ConnectProxy::url() const {
  if (impl_->user.empty()) return "http://" + endpoint();
  return url_with(impl_->user, impl_->password);
}
std::string ConnectProxy::url_with(const std::string& user, const std::string& password) const {
  return "http://" + percent(user) + ":" + percent(password) + "@" + endpoint();
}
int ConnectProxy::connects() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connects;
}
int ConnectProxy::tunnels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tunnels;
}
std::string ConnectProxy::last_credential() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_credential;
}
std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

}  // namespace velmora::fakes
