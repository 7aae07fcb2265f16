/*
 * One thread accepts loopback connections and gives each its own worker, which reads requests,
 * asks the handler for a reply and writes it until one side ends the connection. The accept
 * thread, the workers and the public counters share the open sockets, the request paths and the
 * stop flag under one mutex. The handler runs outside that mutex and on several workers at once,
 * so it has to guard its own state. Stopping raises the flag, shuts the sockets down, then joins
 * the accept thread before the workers.
 */
#include "fakes/fake_http_server.h"

#include "fakes/socket_util.h"
#include "fakes/test_tls.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::fakes {

// With no '?' the search gives npos and substr keeps the whole target; "/a?b=1" gives "/a".
std::string FakeRequest::path() const { return target.substr(0, target.find('?')); }

// The lookup is exact, so callers pass the name in lower case. An absent header and an empty one
// both come back as an empty string.
std::string FakeRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string{} : it->second;
}

struct FakeHttpServer::Impl {
  Handler handler;
  // Borrowed, not owned: workers read it at each handshake, so the CA has to outlive the server.
  const TestCa* tls = nullptr;
  Listener listener;
  std::thread acceptor;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::thread> workers;
  std::vector<int> open_fds;
  // One entry for each request read in full, added before the handler runs, so dropped and reset
  // requests count too.
  std::vector<std::string> paths;
  std::atomic<int> connections{0};

  // Returns true when the whole delay has passed and false as soon as the server stops. The
  // predicate also covers a stop that came before the wait began.
  bool wait_or_stop(double seconds) {
    std::unique_lock lock(mutex);
    return !cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping; });
  }

  void serve(int fd, int number) {
    Stream s(fd);
    if (tls && !s.accept_tls(tls->server_ctx())) {
      // The descriptor leaves the list before it is closed. Otherwise stop() could shut down a
      // number the system had already given to another socket.
      forget(fd);
      s.close();
      return;
    }
    ++connections;
    while (true) {
      FakeRequest req;
      if (!read_request(s, req)) break;
      req.connection = number;
      {
        std::lock_guard lock(mutex);
        paths.push_back(req.path());
      }
      FakeReply reply = handler(req);
      if (reply.delay_s > 0 && !wait_or_stop(reply.delay_s)) break;
      if (reply.reset) {
        forget(fd);
        s.reset();
        return;
      }
      if (reply.drop) break;
      // Without a length, or with a declared one, the client can't rely on finding where a next
      // reply would start, so the connection ends after this one. With 100 declared and 40 bytes
      // sent, the client sees the close while it still expects 60.
      const bool close_after = reply.omit_length || reply.declared_length >= 0;
      std::string head =
          "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type + "\r\n";
      if (!reply.omit_length) {
        const auto length =
            reply.declared_length >= 0 ? static_cast<std::size_t>(reply.declared_length) : reply.body.size();
        head += "Content-Length: " + std::to_string(length) + "\r\n";
      }
      if (close_after) head += "Connection: close\r\n";
      for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
      head += "\r\n";
      if (!s.write_all(head + reply.body)) break;
      if (close_after) break;
      // Only the header name is case-folded; the value has to be exactly "close" to end the
      // connection here.
      if (req.header("connection") == "close") break;
    }
    forget(fd);
    s.close();
  }

  // Returns false when the stream ends early or the request line lacks two spaces, and serve()
  // then closes the connection without a reply.
  static bool read_request(Stream& s, FakeRequest& req) {
    std::string head;
    if (!s.read_until(head, "\r\n\r\n")) return false;
    auto end = head.find("\r\n\r\n");
    std::string rest = head.substr(end + 4);
    head.resize(end);
    auto line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // A request with no header lines has no line break left in head, so the position starts at the
    // end and the loop is skipped.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        // For a value of spaces alone the search gives npos, and erase then clears the whole
        // string. A repeated header keeps its last value.
        value.erase(0, value.find_first_not_of(' '));
        req.headers[name] = value;
      }
      pos = next + 2;
    }
    size_t length = 0;
    if (auto cl = req.header("content-length"); !cl.empty()) length = std::stoul(cl);
    req.body = rest;
    if (req.body.size() < length && !s.read_exact(req.body, length - req.body.size())) return false;
    // Bytes past the body belong to the next request on this connection. With a length of 5 and 8
    // bytes read, the last 3 go back to the stream; this comes before the resize, which would
    // discard them.
    s.unread(req.body.substr(std::min(length, req.body.size())));
    req.body.resize(std::min(length, req.body.size()));
    return true;
  }

  void forget(int fd) {
    std::lock_guard lock(mutex);
    open_fds.erase(std::remove(open_fds.begin(), open_fds.end(), fd), open_fds.end());
  }

  void accept_loop() {
    int number = 0;
    while (true) {
      int fd = listener.accept();
      if (fd < 0) return;
      // The lock spans the check and the registration. A new connection is either listed before
      // stop() takes the lock, and so shut down and joined, or it sees the flag and is closed
      // here.
      std::lock_guard lock(mutex);
      if (stopping) {
        close_fd(fd);
        return;
      }
      open_fds.push_back(fd);
      workers.emplace_back([this, fd, n = ++number] { serve(fd, n); });
    }
  }
};

// Binding and listening come before the thread starts, so port() and origin() are usable once the
// constructor returns. The thread holds a raw pointer, which stays valid because the destructor
// joins it first.
FakeHttpServer::FakeHttpServer(Handler handler, const TestCa* tls) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->tls = tls;
  impl_->listener.bind_loopback();
  impl_->listener.listen();
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    for (int fd : impl_->open_fds) shutdown_fd(fd);
  }
  impl_->cv.notify_all();
  impl_->listener.shutdown();
  // Joined before the workers are collected, because this thread is the one that adds to their
  // list.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mutex);
    // The threads are moved out and joined without the lock: each worker needs the mutex in
    // forget() to finish, so joining under it would deadlock.
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  impl_->listener.close();
}

int FakeHttpServer::port() const { return impl_->listener.port(); }
std::string FakeHttpServer::origin() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}
std::string FakeHttpServer::origin_as(const std::string& host) const {
  return std::string(impl_->tls ? "https" : "http") + "://" + host + ":" + std::to_string(port());
}
int FakeHttpServer::connections() const { return impl_->connections; }
int FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->paths.size());
}
int FakeHttpServer::requests_to(const std::string& prefix) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(std::count_if(impl_->paths.begin(), impl_->paths.end(),
                                        [&](const std::string& p) { return p.rfind(prefix, 0) == 0; }));
}

}  // namespace velmora::fakes
