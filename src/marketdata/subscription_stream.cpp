#include "marketdata/subscription_stream.h"

#include <regex>

#include "marketdata/stream_util.h"

namespace velmora::marketdata {

SubscriptionStream::SubscriptionStream(std::string class_name, const SessionHeaders& credentials)
    : Connector(std::move(class_name)),
      credentials_(credentials),
      wanted_snapshot_(std::make_shared<const FeedKeySet>()) {}

void SubscriptionStream::set_master(std::shared_ptr<const ContractMaster> master) {
  std::lock_guard lock(send_mu_);
  master_ = std::move(master);
}

std::shared_ptr<const ContractMaster> SubscriptionStream::master() const {
  std::lock_guard lock(send_mu_);
  return master_;
}

std::string SubscriptionStream::error_text(const std::string& error) const {
  static const std::regex feed_address(R"(wss?://[^\s'"<>]*)", std::regex::icase);
  std::string out = std::regex_replace(error, feed_address, "[broker feed URL]");
  for (const char* name : {"Authorization", "Auth", "Sid", "jkey"}) {
    auto it = credentials_.find(name);
    if (it != credentials_.end()) replace_all(out, it->second, "[redacted]");
  }
  return out;
}

FeedKeySet SubscriptionStream::sent_keys() const {
  std::lock_guard lock(send_mu_);
  return sent_;
}

std::shared_ptr<const FeedKeySet> SubscriptionStream::wanted_now() const {
  std::lock_guard lock(snapshot_mu_);
  return wanted_snapshot_;
}

void SubscriptionStream::publish_wanted_locked() {
  auto next = std::make_shared<const FeedKeySet>(wanted_);
  std::lock_guard lock(snapshot_mu_);
  wanted_snapshot_ = std::move(next);
}

void SubscriptionStream::send_pending_locked() {
  if (!ready()) return;
  std::vector<FeedKey> pending;
  for (const auto& k : wanted_)
    if (!sent_.count(k)) pending.push_back(k);  // the set is sorted already
  if (pending.empty()) return;
  send_subscription(true, pending);
  sent_.insert(pending.begin(), pending.end());
}

void SubscriptionStream::subscribe(const std::vector<FeedKey>& keys) {
  std::lock_guard lock(send_mu_);
  const std::size_t before = wanted_.size();
  wanted_.insert(keys.begin(), keys.end());
  if (wanted_.size() != before) publish_wanted_locked();
  send_pending_locked();
}

void SubscriptionStream::unsubscribe(const std::vector<FeedKey>& keys) {
  std::lock_guard lock(send_mu_);
  FeedKeySet gone;
  for (const auto& k : keys)
    if (sent_.count(k)) gone.insert(k);
  for (const auto& k : keys) wanted_.erase(k);
  publish_wanted_locked();
  if (ready() && !gone.empty()) send_subscription(false, std::vector<FeedKey>(gone.begin(), gone.end()));
  for (const auto& k : gone) sent_.erase(k);
}

void SubscriptionStream::on_open() {
  {
    std::lock_guard lock(send_mu_);
    ready_ = false;
    wanted_.clear();
    sent_.clear();
    publish_wanted_locked();
  }
  on_socket_open();
}

void SubscriptionStream::accept() {
  ready_ = true;
  emit_state(true, "streaming prices");
  std::lock_guard lock(send_mu_);
  send_pending_locked();
}

void SubscriptionStream::send_body(const std::string& body, bool binary) {
  if (binary)
    send_binary(body);
  else
    send(body);
}

void SubscriptionStream::emit_filtered(const Tick& tick, const FeedKeySet& wanted) {
  if (!ready() || stopping() || !(tick.ltp > 0)) return;
  if (wanted.find(std::pair<std::string_view, std::string_view>(tick.exchange, tick.token)) == wanted.end()) return;
  emit_tick(tick);
}

}  // namespace velmora::marketdata
