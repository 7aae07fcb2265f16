#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "marketdata/feed_service.h"
#include "marketdata/fold_log.h"

namespace velmora::marketdata {

class WsClient;

inline constexpr double RECONNECT_AFTER_DROP_S = 1.0;
inline constexpr double MAX_RECONNECT_BACKOFF_S = 30.0;
inline constexpr double MIN_HEALTHY_SESSION_S = 5.0;
inline constexpr double THROTTLED_BACKOFF_S = 60.0;
inline constexpr double THROTTLED_MAX_BACKOFF_S = 300.0;
inline constexpr double NO_PLAN_BACKOFF_S = 300.0;
inline constexpr const char* NO_PLAN_MARK = "market-data plan";
inline constexpr int HUNG_UP_BEFORE_HINT = 3;

// Session headers as the broker login produced them (texts; other JSON values in their text form).
using SessionHeaders = std::map<std::string, std::string>;

// Removes addresses and query strings (which may carry an access token) from an error text.
std::string strip_addresses(std::string_view text);

// Base of every price-feed connector: one websocket on a thread of its own that connects, runs,
// reconnects with back-off, reports every change of state and hands on every tick.
class Connector : public FeedConnector {
 public:
  enum class Level { info, warning, error };

  explicit Connector(std::string class_name);
  ~Connector() override;  // stops and waits for the thread

  void set_callbacks(TickFn on_tick, StateFn on_state) override;
  // Starts the thread unless it is alive.
  void start() override;
  // Sets the stop flag, ends any wait and closes the socket; does not wait for the thread.
  void stop() override;
  void subscribe(const std::vector<FeedKey>&) override {}
  void unsubscribe(const std::vector<FeedKey>&) override {}
  bool on_own_thread() const override;

  // Sends a text frame on the open socket; nothing without one. Any thread.
  void send(const std::string& text);
  void send_binary(const std::string& data);

  // Stops and waits for the thread. Every subclass calls it in its destructor, so that the thread
  // never runs a handler of a half-destroyed object.
  void stop_and_join();

  const std::string& class_name() const { return class_name_; }
  bool running() const;

  // Seams for tests: a monotonic clock and a sleeper used for the reconnect waits instead of the
  // interruptible wait (a sleeper returning means the wait is over).
  void set_clock(std::function<double()> now) { now_ = std::move(now); }
  void set_sleeper(std::function<void(double)> sleeper) { sleeper_ = std::move(sleeper); }

  // Per class settings.
  std::string url;
  double ping_interval = 30.0;
  std::string ping_payload = "ping";
  bool forbidden_means_no_plan = false;
  std::string extra_ca_file;

 protected:
  virtual std::string refused_hint() const;
  virtual bool refused_for_plan() const;
  virtual std::vector<std::pair<std::string, std::string>> headers() const { return {}; }
  virtual std::string connection_url() { return url; }
  virtual std::string error_text(const std::string& error) const { return error; }
  virtual void on_open() {}
  virtual void on_message(std::string_view data, bool binary) {
    (void)data;
    (void)binary;
  }
  // The connection loop; a subclass may wrap it.
  virtual void run();
  virtual void write_log(Level level, const std::string& line, const std::string& trace = {});

  // Closes the current socket, if any; the loop then reconnects as after any close.
  void close_socket();
  void emit_tick(const Tick& tick);
  void emit_state(bool connected, const std::string& detail);
  // The callbacks as they are now, loaded once per message.
  std::shared_ptr<const std::pair<TickFn, StateFn>> callbacks() const;
  // Waits `seconds` (a sleeper, or until stop); true when the stop flag is set.
  bool wait_or_stop(double seconds);
  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  const std::string& last_error() const { return last_error_; }
  double now() const;

 private:
  void record_error(const std::string& raw);

  const std::string class_name_;
  mutable std::mutex mu_;  // callbacks, the socket pointer, the thread handle, the stop wait
  std::condition_variable stop_cv_;
  std::shared_ptr<const std::pair<TickFn, StateFn>> callbacks_;
  std::shared_ptr<WsClient> ws_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> alive_{false};
  std::function<double()> now_;
  std::function<void(double)> sleeper_;

  // Run state, owned by the connector's thread.
  bool attempt_opened_ = false;
  std::string last_error_;
  RepeatFolder error_fold_;
  int short_lived_ = 0;
};

}  // namespace velmora::marketdata
