#pragma once

// The older price feeds (package fxp): one class per broker, each delivering ticks of {token, ltp}
// and nothing else. `Feed` is the contract every feed offers; `Base` is what the websocket feeds
// share: the connection's own thread, the open flag, the send lock and the recorded subscriptions,
// which go out again at every opening after the feed's connect or authorise message.

#include "marketdata/ws_client.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::legacy::fxp {

inline constexpr const char* VERSION = "1.0.0";
// How long a subscription made while the socket is closed waits for the next opening.
inline constexpr double SUBSCRIBE_WAIT_S = 5.0;
// The longest wait between two connection attempts; the wait doubles from the feed's first delay.
inline constexpr double MAX_RECONNECT_DELAY_S = 30.0;

// The feeds by name, in the package's order.
const std::vector<std::string_view>& brokers();

struct LtpTick {
  std::string token;  // the instrument's identifier as the feed names it (an integer's digits, or a key)
  double ltp = 0.0;
  bool operator==(const LtpTick&) const = default;
};

// All optional; every callback runs on the feed's own thread.
struct Callbacks {
  std::function<void(const LtpTick&)> on_ltp;
  std::function<void()> on_open;
  std::function<void(const std::string& code, const std::string& message)> on_close;
  std::function<void(const std::string& error)> on_error;
};

class Feed {
 public:
  virtual ~Feed() = default;
  // Stores the callbacks and starts the connection: on a thread of the feed's own (returning at
  // once), or with `run_thread` false on the calling thread until the connection ends for good.
  virtual void start_websocket(Callbacks callbacks, bool run_thread = true) = 0;
  // Asks for the token's prices. A token on an exchange the feed does not know throws.
  virtual void subscribe_token(const std::string& token, const std::string& exchange,
                               const std::string& feedtype = "LTP") = 0;
  // Ends the connection and joins the feed's thread.
  virtual void close_websocket() = 0;
};

class Base : public Feed {
 public:
  ~Base() override;
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;

  void start_websocket(Callbacks callbacks, bool run_thread = true) override;
  // Records the subscription and sends it now when the socket is open; otherwise it goes out at the
  // next opening, which this waits for at most SUBSCRIBE_WAIT_S (not at all once closed).
  void subscribe_token(const std::string& token, const std::string& exchange,
                       const std::string& feedtype = "LTP") override;
  void close_websocket() override;

  bool is_open() const;
  // Times the socket opened.
  int openings() const;
  // Connection attempts made (refused ones included).
  int attempts() const;
  // Overrides the socket's liveness deadline (tests use a short one); 0 keeps the feed's own.
  void set_liveness_timeout_s(double seconds) { liveness_timeout_s_ = seconds; }

 protected:
  struct Frame {
    Frame() = default;
    Frame(std::string d, bool b, std::string k = {}) : data(std::move(d)), binary(b), key(std::move(k)) {}
    std::string data;
    bool binary = false;
    std::string key;  // what makes two subscriptions the same; the data when empty
  };
  struct Policy {
    bool reconnect = true;  // connect again after an end, until closed
    double reconnect_delay_s = 0.1;
    bool report_close = true;    // call on_close when a connection ends
    std::string error_prefix;    // put before every error given to on_error
    bool open_at_socket = true;  // call on_open when the socket opens (else the feed calls report_open)
    bool report_errors = true;   // give socket errors to on_error (else the feed reports its own)
  };

  explicit Base(Policy policy);
  // Every derived destructor calls this first: the thread calls the derived class's hooks.
  void stop_and_join();

  // The socket of the next connection (the address, headers, pings). A throw counts as a failed
  // connection.
  virtual marketdata::WsOptions next_connection() = 0;
  // The message sent first at every opening (connect or authorise), if any.
  virtual std::optional<Frame> greeting() { return std::nullopt; }
  // The subscription message of one token; throws for an exchange the feed does not know.
  virtual Frame subscription(const std::string& token, const std::string& exchange, const std::string& feedtype) = 0;
  // One frame received; ticks go through emit().
  virtual void on_data(std::string_view data, bool binary) = 0;
  // Lifecycle notes for the feeds that write them (feed thread).
  virtual void note_open() {}
  virtual void note_close(int /*code*/, const std::string& /*message*/) {}
  virtual void note_error(const std::string& /*error*/) {}
  // The wait before the next connection: from the first delay it doubles up to
  // MAX_RECONNECT_DELAY_S, and starts over once a connection delivered a frame.
  virtual double reconnect_delay_s(bool delivered);

  void emit(const LtpTick& tick);
  // For feeds with a handshake of their own above the socket.
  void report_open();
  void report_close(const std::string& code, const std::string& message);
  void report_error(const std::string& error);
  // Sends on the open socket under the send lock; false when it is not open.
  bool send_now(const Frame& frame);

 private:
  void run_loop();
  void opened();
  void ended(int code, const std::string& message);
  void failed(const std::string& error);
  void send_locked(const Frame& frame);

  const Policy policy_;
  Callbacks callbacks_;  // written before the thread starts, read only on it

  mutable std::mutex mutex_;  // the fields below; also the send lock
  std::condition_variable cv_;
  std::shared_ptr<marketdata::WsClient> client_;
  bool open_ = false;
  bool stop_ = false;
  bool running_ = false;
  int openings_ = 0;
  int attempts_ = 0;
  std::vector<Frame> subscriptions_;
  std::atomic<double> liveness_timeout_s_{0.0};
  // The feed thread's: the next wait, whether this connection delivered a frame, and whether the
  // feed is known down (a failure is reported once per change of state, not per attempt).
  double next_delay_s_ = 0;
  bool delivered_ = false;
  bool down_reported_ = false;
  std::thread thread_;
};

}  // namespace velmora::legacy::fxp
