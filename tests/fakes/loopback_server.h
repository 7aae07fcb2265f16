#pragma once

// An HTTP server on 127.0.0.1 and a free port, listening on its own thread for the life of the
// object. Register handlers on server() before start().

#include <httplib.h>

#include <string>
#include <thread>

namespace velmora::fakes {

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  // Binds (to `port`, or any free port when 0) and starts listening; returns once requests are
  // accepted. Throws std::runtime_error when the port cannot be bound.
  void start(int port = 0);
  // Stops listening and ends the connections clients left open, then joins the server's thread.
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;

 private:
  // The library's server, each connection served by its worker alone: its socket is read, written
  // and closed on that one thread, and stop() wakes a worker waiting on it through a descriptor of
  // the server's own.
  class Http : public httplib::Server {
   public:
    int wake = -1;  // readable once stop() begins; set before the listening thread starts

   private:
    bool process_and_close_socket(socket_t sock) override;
  };

  Http server_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace velmora::fakes
