#pragma once

// A websocket client (plain or TLS) for the price feeds. The networking library stays inside
// ws_client.cpp.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::marketdata {

// A failure before the socket opened: resolving, connecting, TLS or the upgrade handshake.
struct WsConnectError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WsOptions {
  std::string url;  // ws://host[:port]/path?query or wss://...
  std::vector<std::pair<std::string, std::string>> headers;
  double ping_interval_s = 30.0;  // 0: no pings
  // A socket that stays up but falls silent (no frame, no pong, no ping of the server's) for this
  // long is closed as dropped. 0: two ping intervals (none when there are no pings of ours).
  double liveness_timeout_s = 0.0;
  std::string ping_payload = "ping";
  double connect_timeout_s = 15.0;
  std::string extra_ca_file;  // loaded besides the system store and the HTTP client's bundle
};

struct WsHandlers {
  std::function<void()> on_open;
  std::function<void(std::string_view data, bool binary)> on_message;
  std::function<void(const std::string& error)> on_error;
  std::function<void(int code, const std::string& reason)> on_close;
};

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and runs the socket on the calling thread until it ends or `close` is called. A
  // failure before the socket opened is thrown (a refused handshake names its HTTP status);
  // afterwards errors and the close arrive through the handlers (a silent socket past its liveness
  // deadline reports an error and a close 1006). Handler exceptions propagate.
  void run(const WsOptions& options, const WsHandlers& handlers);
  // Queues a text frame; any thread. Throws when the socket is not open.
  void send_text(std::string text);
  void send_binary(std::string data);
  // Ends `run` promptly; any thread, also before `run` started.
  void close();
  bool is_open() const;

 private:
  void send(std::string frame, bool binary);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The certificate bundle the HTTP client uses. Every TLS feed socket trusts the system store plus
// this bundle (a store lacking one issuer of a broker's chain must not refuse that broker for good).
std::string default_ca_bundle();

}  // namespace velmora::marketdata
