#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "marketdata/fold_log.h"
#include "marketdata/tick.h"

namespace velmora::marketdata {

using TickFn = std::function<void(const Tick&)>;
using StateFn = std::function<void(bool connected, const std::string& detail)>;

// What a feed service needs of a connector: replaceable callbacks, start/stop and subscriptions.
class FeedConnector {
 public:
  virtual ~FeedConnector() = default;
  // Replaces both callbacks; safe while the connector's thread is delivering.
  virtual void set_callbacks(TickFn on_tick, StateFn on_state) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void subscribe(const std::vector<FeedKey>& keys) = 0;
  virtual void unsubscribe(const std::vector<FeedKey>& keys) = 0;
  // Whether the caller runs on the connector's own thread. An owner never drops its last
  // reference there (the connector's destructor joins that thread): it parks the connector and
  // drops it later from another thread.
  virtual bool on_own_thread() const { return false; }
};

struct FeedKeyHash {
  using is_transparent = void;
  std::size_t operator()(const FeedKey& k) const noexcept { return mix(k.first, k.second); }
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& k) const noexcept {
    return mix(k.first, k.second);
  }
  static std::size_t mix(std::string_view a, std::string_view b) noexcept {
    const std::size_t h = std::hash<std::string_view>{}(a);
    return h ^ (std::hash<std::string_view>{}(b) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

struct FeedKeyEq {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return std::string_view(a.first) == std::string_view(b.first) &&
           std::string_view(a.second) == std::string_view(b.second);
  }
};

// One broker account's live price table: the latest merged tick per instrument, reference-counted
// subscriptions, listeners and the connection state. The connector's thread writes; any thread reads.
class FeedService {
 public:
  using Listener = std::function<void(const Tick&)>;
  using ListenerId = std::uint64_t;
  using Clock = std::function<double()>;

  explicit FeedService(std::string broker, Clock clock = {});
  ~FeedService();
  FeedService(const FeedService&) = delete;
  FeedService& operator=(const FeedService&) = delete;

  const std::string& broker() const { return broker_; }

  // Mutes the previous connector (its late frames never reach the table) and wires the new one.
  void attach(std::shared_ptr<FeedConnector> connector);
  void start();
  // Stops the connector; ticks, subscriptions and the detail stay.
  void stop();

  ListenerId add_listener(Listener fn);
  // Once this returns the listener is never called again and no call of it is still running, so
  // whatever it captured may go. Called from inside that listener it does not wait for itself.
  void remove_listener(ListenerId id);

  void subscribe(const std::vector<FeedKey>& keys);
  void unsubscribe(const std::vector<FeedKey>& keys);
  std::vector<FeedKey> subscribed() const;

  std::optional<Tick> snapshot(std::string_view exchange, std::string_view token) const;
  // The last price when there is one above 0 that is not older than `max_age_s` (when given).
  // The limit is not defaulted on purpose: callers say whether they accept an old price.
  std::optional<double> ltp(std::string_view exchange, std::string_view token, std::optional<double> max_age_s) const;

  // Whether the caller runs on the current connector's own thread (a listener), where the feed
  // must not be destroyed: its destructor joins that thread.
  bool on_connector_thread() const;

  bool connected() const { return connected_.load(std::memory_order_acquire); }
  std::string detail() const;
  double last_tick_at() const { return last_tick_at_.load(std::memory_order_acquire); }

  // The connector's callbacks; public so a connector-less caller (a poller, a test) can feed it.
  void ingest(const Tick& tick);
  void on_state(bool connected, const std::string& detail);

 private:
  struct ListenerSlot;
  using ListenerList = std::vector<std::shared_ptr<ListenerSlot>>;
  using Table = std::unordered_map<FeedKey, Tick, FeedKeyHash, FeedKeyEq>;

  struct Call {
    bool subscribe = false;
    std::vector<FeedKey> keys;
    std::uint64_t generation = 0;
  };
  // Queues a connector call; sub_mu_ must be held, so the queue has the order of the count changes.
  void queue_call(bool subscribe, std::vector<FeedKey> keys);
  // Makes the queued calls, in order, unless another thread is already making them. Called with
  // sub_mu_ released: a connector call may block (an HTTP subscribe) without stalling the others.
  void deliver_calls();
  void handle_state(bool connected, const std::string& detail);
  // Drops a replaced connector, joining its thread; one replaced on its own thread is parked in
  // retired_ instead. Never with sub_mu_ held.
  void let_go(std::shared_ptr<FeedConnector> c);
  // Drops the parked connectors whose thread is not the caller's, joining each.
  void join_retired();

  const std::string broker_;
  Clock clock_;

  // Table, listeners, detail and the log folds: short critical sections, never held over a call out.
  mutable std::mutex mu_;
  Table table_;
  std::shared_ptr<const ListenerList> listeners_;
  ListenerId next_listener_ = 1;
  std::string detail_;
  LineFolder state_fold_;
  LineFolder listener_fold_;

  // Reference counts and the connector; never held over a call into the connector.
  mutable std::recursive_mutex sub_mu_;
  std::unordered_map<FeedKey, int, FeedKeyHash, FeedKeyEq> counts_;
  std::shared_ptr<FeedConnector> connector_;
  std::vector<std::shared_ptr<FeedConnector>> retired_;  // stopped, their threads not yet joined
  std::atomic<std::uint64_t> generation_{0};

  // Connector calls waiting to be made, in the order their counts changed. One thread at a time
  // makes them, so calls for one key reach the broker in that order. Taken after sub_mu_, never
  // held over a call out.
  std::mutex call_mu_;
  std::deque<Call> calls_;
  bool delivering_ = false;

  std::atomic<bool> connected_{false};
  std::atomic<double> last_tick_at_{0.0};
};

}  // namespace velmora::marketdata
