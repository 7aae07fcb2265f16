/*
 * Keeps one websocket connection alive and replays its subscriptions after each reconnect.
 * run_loop builds a client per attempt and blocks in its run(), whose handlers lead to opened(),
 * on_data(), failed() and ended(); between attempts it sleeps for a growing delay. Callers on
 * other threads meet the loop through mutex_, which guards the state flags and also serialises
 * sends, while cv_ wakes both the sleeping loop and waiting subscribers. User callbacks are called
 * without the mutex held, so they may call back into the feed.
 */
#include "legacy/feeds/feed.h"

#include <algorithm>
#include <chrono>
#include <iostream>

namespace velmora::legacy::fxp {

const std::vector<std::string_view>& brokers() {
  static const std::vector<std::string_view> names = {"iifl", "upstox", "angelone", "aliceblue", "zerodha", "finvasia"};
  return names;
}

Base::Base(Policy policy) : policy_(std::move(policy)), next_delay_s_(policy_.reconnect_delay_s) {}

Base::~Base() { stop_and_join(); }

void Base::stop_and_join() {
  // The copied pointer keeps the client alive if run_loop resets client_ meanwhile. close() comes
  // after the lock is released because handlers such as ended() need the same mutex.
  std::shared_ptr<marketdata::WsClient> client;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    open_ = false;
    client = client_;
  }
  cv_.notify_all();
  if (client) client->close();
  // A callback closing its own feed cannot wait for itself; the destructor's later call joins.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Base::start_websocket(Callbacks callbacks, bool run_thread) {
  {
    std::unique_lock lock(mutex_);
    if (running_) return;  // started once; a second start while running changes nothing
  }
  // The join must happen outside the lock, since the ending thread takes mutex_ once more to clear
  // running_. It also makes replacing callbacks_ below free of a race with that thread.
  if (thread_.joinable()) thread_.join();  // an earlier run that has ended
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    stop_ = false;
  }
  callbacks_ = std::move(callbacks);
  if (run_thread)
    thread_ = std::thread([this] { run_loop(); });
  else
    run_loop();
}

void Base::close_websocket() { stop_and_join(); }

bool Base::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

int Base::openings() const {
  std::lock_guard lock(mutex_);
  return openings_;
}

int Base::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

// With a first delay of 0.1 the waits run 0.1, 0.2, 0.4 and so on to 25.6, then stay at 30. The
// 0.001 floor lets a zero delay grow too: 0, 0.002, 0.004. A connection that opens but delivers no
// frame does not reset the wait.
double Base::reconnect_delay_s(bool delivered) {
  if (delivered) next_delay_s_ = policy_.reconnect_delay_s;
  const double delay = next_delay_s_;
  next_delay_s_ = std::min(MAX_RECONNECT_DELAY_S, std::max(next_delay_s_, 0.001) * 2);
  return delay;
}

// The caller must hold mutex_.
void Base::send_locked(const Frame& frame) {
  if (!client_ || !open_) return;
  try {
    if (frame.binary)
      client_->send_binary(frame.data);
    else
      client_->send_text(frame.data);
  } catch (const std::exception&) {
    // The socket closed under the send: the next opening sends the recorded subscriptions again.
  }
}

void Base::subscribe_token(const std::string& token, const std::string& exchange, const std::string& feedtype) {
  Frame frame = subscription(token, exchange, feedtype);  // an unknown exchange throws here
  std::unique_lock lock(mutex_);
  const std::string& key = frame.key.empty() ? frame.data : frame.key;
  bool known = false;
  for (const auto& f : subscriptions_) known = known || (f.key.empty() ? f.data : f.key) == key;
  // A repeat is not recorded twice, but on an open socket it is still sent again.
  if (!known) subscriptions_.push_back(frame);
  if (open_) {
    send_locked(frame);
    return;
  }
  if (stop_ || !running_) return;
  // Comparing the opening count instead of open_ means that an opening which closes again before
  // this thread wakes still ends the wait.
  const int seen = openings_;
  cv_.wait_for(lock, std::chrono::duration<double>(SUBSCRIBE_WAIT_S),
               [&] { return openings_ != seen || stop_ || !running_; });
}

void Base::emit(const LtpTick& tick) {
  if (!callbacks_.on_ltp) return;
  try {
    callbacks_.on_ltp(tick);
  } catch (const std::exception& e) {
    std::cout << "feed on_ltp error: " << e.what() << std::endl;
  }
}

void Base::opened() {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    // Setting the flag, greeting and replaying under one lock keeps a concurrent subscribe_token
    // from getting ahead of the greeting. mutex_ is not recursive, so greeting() must not call
    // is_open() or send_now().
    open_ = true;
    if (auto hello = greeting()) send_locked(*hello);
    for (const auto& f : subscriptions_) send_locked(f);
    ++openings_;
  }
  down_reported_ = false;
  cv_.notify_all();
  note_open();
  if (policy_.open_at_socket) report_open();
}

void Base::report_open() {
  if (!callbacks_.on_open) return;
  try {
    callbacks_.on_open();
  } catch (const std::exception& e) {
    std::cout << "feed on_open error: " << e.what() << std::endl;
  }
}

void Base::report_close(const std::string& code, const std::string& message) {
  if (!callbacks_.on_close) return;
  try {
    callbacks_.on_close(code, message);
  } catch (const std::exception& e) {
    std::cout << "feed on_close error: " << e.what() << std::endl;
  }
}

void Base::report_error(const std::string& error) {
  if (!callbacks_.on_error) return;
  try {
    callbacks_.on_error(error);
  } catch (const std::exception& e) {
    std::cout << "feed on_error error: " << e.what() << std::endl;
  }
}

// True means the socket was marked open, not that the frame arrived, as send_locked swallows send
// errors. Such frames are not recorded for replay.
bool Base::send_now(const Frame& frame) {
  std::lock_guard lock(mutex_);
  if (!client_ || !open_) return false;
  send_locked(frame);
  return true;
}

void Base::ended(int code, const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  note_close(code, message);
  if (policy_.report_close) report_close(std::to_string(code), message);
}

void Base::failed(const std::string& error) {
  // A server that keeps refusing is one line, not one per attempt.
  if (down_reported_) return;
  down_reported_ = true;
  note_error(error);
  if (policy_.report_errors) report_error(policy_.error_prefix + error);
}

void Base::run_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
    }
    delivered_ = false;
    try {
      marketdata::WsOptions options = next_connection();
      if (const double s = liveness_timeout_s_.load(); s > 0) options.liveness_timeout_s = s;
      auto client = std::make_shared<marketdata::WsClient>();
      {
        std::lock_guard lock(mutex_);
        // stop_and_join sets stop_ and reads client_ under this same lock, so either the stop is
        // seen here or the new client is seen there and closed.
        if (stop_) break;
        client_ = client;
        ++attempts_;
      }
      marketdata::WsHandlers handlers;
      handlers.on_open = [this] { opened(); };
      handlers.on_message = [this](std::string_view data, bool binary) {
        delivered_ = true;
        try {
          on_data(data, binary);
        } catch (const std::exception& e) {
          std::cout << "feed frame dropped: " << e.what() << std::endl;
        }
      };
      handlers.on_error = [this](const std::string& error) { failed(error); };
      handlers.on_close = [this](int code, const std::string& reason) { ended(code, reason); };
      client->run(options, handlers);
    } catch (const std::exception& e) {
      failed(e.what());
    }
    {
      std::lock_guard lock(mutex_);
      client_.reset();
      open_ = false;
    }
    if (!policy_.reconnect) break;
    const double delay_s = reconnect_delay_s(delivered_);
    std::unique_lock lock(mutex_);
    // Closing the feed sets stop_ and notifies, which cuts this wait short.
    if (cv_.wait_for(lock, std::chrono::duration<double>(delay_s), [this] { return stop_; })) break;
  }
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    open_ = false;
  }
  // Frees subscribers still waiting for an opening that will not come.
  cv_.notify_all();
}

}  // namespace velmora::legacy::fxp
