#include "fakes/loopback_server.h"

#include <chrono>
#include <stdexcept>

#ifdef __linux__
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace velmora::fakes {

namespace {

// The server's workers wait up to their keep-alive timeout (seconds) on a connection the client
// left open, and `stop` joins them. Ending the read side of every connection accepted on the port
// wakes them at once; a request being answered still gets its response written.
void end_reads_on(int port) {
#ifdef __linux__
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    // A duplicate pins the socket checked here, even if its worker closes the number meanwhile.
    const int pinned = dup(static_cast<int>(fd));
    if (pinned < 0) continue;
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(pinned, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port && ntohl(local.sin_addr.s_addr) == INADDR_LOOPBACK &&
        getpeername(pinned, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0)
      shutdown(pinned, SHUT_RD);
    close(pinned);
  }
  closedir(dir);
#else
  (void)port;
#endif
}

}  // namespace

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
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void LoopbackServer::stop() {
  if (thread_.joinable()) {
    server_.stop();  // no new connection from here on
    end_reads_on(port_);
    thread_.join();
  }
}

std::string LoopbackServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace velmora::fakes
