#pragma once

// A loopback websocket server for the feed tests: it can refuse the upgrade with an HTTP status,
// accept and close at once, or stay open; it records what clients send and the pings they make,
// answers what they send through a reply hook, and sends binary or text frames to the connected
// clients. Routes give a request path (and query) behaviour of its own, so that one server can
// stand for several brokers' sockets.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::fakes {

class WsFake {
 public:
  // `stall` accepts and then never reads: no frame, and no pong to a client's pings.
  enum class Mode { stay_open, accept_and_close, refuse, stall };

  // What the server answers to one frame a client sent: frames back to that client (text or
  // binary), and whether to close its socket afterwards.
  struct Answer {
    std::vector<std::pair<std::string, bool>> frames;  // frame, binary
    bool close = false;
  };
  // Called on the server's thread for every frame received, with the upgrade's request target.
  using Reply = std::function<Answer(const std::string& frame, bool binary, const std::string& target)>;

  // The upgrade request's headers, names in lower case.
  using Headers = std::map<std::string, std::string>;
  // Decides an upgrade: 0 accepts it, anything else is the HTTP status it is refused with.
  using Admit = std::function<int(const std::string& target, const Headers& headers)>;

  // What the upgrades of one route get instead of the server-wide behaviour.
  struct Route {
    Mode mode = Mode::stay_open;
    int refuse_status = 403;
    std::vector<std::pair<std::string, bool>> greeting;  // frames sent on open: frame, binary
    Reply reply;
    Admit admit;
  };

  // With `tls` the server speaks wss with a self-signed certificate made at start; its PEM file
  // is `ca_file()`.
  explicit WsFake(bool tls = false);
  ~WsFake();
  WsFake(const WsFake&) = delete;
  WsFake& operator=(const WsFake&) = delete;

  int port() const;
  // "ws://127.0.0.1:<port><path>" (wss for a TLS server).
  std::string url(const std::string& path = "/") const;
  std::string ca_file() const;

  void set_mode(Mode mode, int refuse_status = 403);
  // Frames sent to every client right after it opened (also to later clients).
  void set_greeting(std::vector<std::string> binary_frames);
  void set_reply(Reply reply);
  // `pattern` is a path, optionally followed by "?" and query conditions joined by "&", each a
  // parameter's name ("/?api_key": the parameter is present) or name=value. An upgrade takes the
  // route of its exact path whose conditions all hold, the one with the most conditions first;
  // an upgrade that matches none gets the server-wide behaviour.
  void set_route(const std::string& pattern, Route route);
  // Sends to every open client, or with a route pattern only to the clients that took that route.
  void send_binary(const std::string& frame, const std::string& route = {});
  void send_text(const std::string& frame, const std::string& route = {});
  void close_clients();

  int handshakes() const;                             // upgrade requests seen (refused ones included)
  int open_sessions() const;                          // sessions now open
  int open_sessions(const std::string& route) const;  // of one route pattern ("": of no route)
  std::vector<std::string> texts() const;             // text frames received, in order
  std::vector<std::string> binaries() const;          // binary frames received, in order
  std::vector<std::string> ping_payloads() const;
  std::string last_target() const;  // request target of the last upgrade
  std::string last_header(const std::string& name) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::fakes
