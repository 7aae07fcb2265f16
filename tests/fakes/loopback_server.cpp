#include "fakes/loopback_server.h"

#include <chrono>
#include <stdexcept>

namespace velmora::fakes {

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
    server_.stop();
    thread_.join();
  }
}

std::string LoopbackServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace velmora::fakes
