#pragma once

// Base of the streams on which nothing may be subscribed before the broker accepted the socket
// (Firstock, Upstox, Kotak Neo): the acceptance gate, the wanted and sent keys, the tick filter
// and the redaction of errors.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "marketdata/connector.h"

namespace velmora::marketdata {

class ContractMaster;

// Orders keys by exchange, then token, and finds them by views (no copy per tick).
struct FeedKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const std::string_view ae(a.first), be(b.first);
    if (ae != be) return ae < be;
    return std::string_view(a.second) < std::string_view(b.second);
  }
};
using FeedKeySet = std::set<FeedKey, FeedKeyLess>;

inline constexpr std::size_t SUBSCRIPTION_BATCH = 100;

class SubscriptionStream : public Connector {
 public:
  SubscriptionStream(std::string class_name, const SessionHeaders& credentials);

  void subscribe(const std::vector<FeedKey>& keys) override;
  void unsubscribe(const std::vector<FeedKey>& keys) override;

  void set_master(std::shared_ptr<const ContractMaster> master);
  std::shared_ptr<const ContractMaster> master() const;
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  FeedKeySet sent_keys() const;
  std::string error_text(const std::string& error) const override;

 protected:
  // The broker's subscription frames for keys in sorted order (adding or removing), sent with
  // `send_body`. Called under the send lock.
  virtual void send_subscription(bool add, const std::vector<FeedKey>& keys) = 0;
  // After the base reset the sets on a new socket.
  virtual void on_socket_open() {}

  void on_open() final;
  // The broker accepted the socket: ready, "streaming prices", pending keys sent.
  void accept();
  void send_body(const std::string& body, bool binary = false);
  // The wanted keys as they are now; load once per message.
  std::shared_ptr<const FeedKeySet> wanted_now() const;
  // Hands a tick on when ready, wanted, priced and not stopping.
  void emit_filtered(const Tick& tick, const FeedKeySet& wanted);

  const SessionHeaders credentials_;

 private:
  void send_pending_locked();
  void publish_wanted_locked();

  mutable std::mutex send_mu_;  // the sets and the frames that change them
  FeedKeySet wanted_, sent_;
  mutable std::mutex snapshot_mu_;  // short: the snapshot pointer only
  std::shared_ptr<const FeedKeySet> wanted_snapshot_;
  std::shared_ptr<const ContractMaster> master_;
  std::atomic<bool> ready_{false};
};

}  // namespace velmora::marketdata
