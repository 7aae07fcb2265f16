#include "marketdata/market_data_hub.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/paths.h"
#include "brokers/broker_session.h"
#include "marketdata/build_master.h"
#include "marketdata/connector_factory.h"
#include "marketdata/noren_connector.h"

namespace velmora::marketdata {

namespace {

bool needs_master(const std::string& broker) {
  return broker == "Upstox" || broker == "Kotak" || broker == "Groww" || broker == "Firstock";
}

}  // namespace

SessionHeaders session_headers_text(const std::string& headers_json) {
  SessionHeaders out;
  const auto j = nlohmann::json::parse(headers_json, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    if (v.is_null()) continue;
    out[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  return out;
}

MarketDataHub::MarketDataHub(std::optional<std::filesystem::path> data_folder, MasterBuilder builder,
                             ConnectorFactory factory, FeedService::Clock feed_clock)
    : data_folder_(data_folder ? *data_folder : base::data_dir()),
      builder_(builder ? std::move(builder)
                       : MasterBuilder([](const std::string& broker, const std::filesystem::path& folder, bool force) {
                           return build_master(broker, folder, force);
                         })),
      factory_(factory ? std::move(factory)
                       : ConnectorFactory(
                             [](const std::string& broker, const SessionHeaders& headers,
                                std::shared_ptr<const ContractMaster> master) -> std::shared_ptr<FeedConnector> {
                               return make_connector(broker, headers, std::move(master));
                             })),
      feed_clock_(std::move(feed_clock)) {}

MarketDataHub::~MarketDataHub() { stop_all(); }

std::shared_ptr<std::mutex> MarketDataHub::account_lock(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& m = account_locks_[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

std::shared_ptr<const ContractMaster> MarketDataHub::master(const std::string& broker, bool force) {
  if (!force) {
    std::lock_guard lock(mu_);
    auto it = masters_.find(broker);
    if (it != masters_.end()) return it->second;
  }
  // Two first calls at once may both build; the later result is kept.
  auto built = builder_(broker, data_folder_, force);
  std::lock_guard lock(mu_);
  masters_[broker] = built;
  return built;
}

bool MarketDataHub::has_master(const std::string& broker) const {
  std::lock_guard lock(mu_);
  return masters_.count(broker) > 0;
}

std::shared_ptr<FeedService> MarketDataHub::feed(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = feeds_.find(key);
  return it == feeds_.end() ? nullptr : it->second;
}

bool MarketDataHub::is_paused(const std::string& key) const {
  std::lock_guard lock(mu_);
  return paused_.count(key) > 0;
}

std::shared_ptr<FeedService> MarketDataHub::ensure_feed(const brokers::BrokerSession& session) {
  const std::string key = session.account_key;
  const std::string headers_json = session.headers.dump();
  auto account = account_lock(key);
  std::lock_guard serial(*account);

  std::shared_ptr<FeedService> held;
  std::uint64_t pause_seq = 0;
  {
    std::lock_guard lock(mu_);
    auto it = feeds_.find(key);
    if (it != feeds_.end()) held = it->second;
    pause_seq = pause_seq_[key];
    auto h = headers_.find(key);
    if (held && !paused_.count(key) && h != headers_.end() && h->second == headers_json) return held;
  }

  // The connector gets a copy; the remembered headers stay the session's own.
  SessionHeaders conn_headers = session_headers_text(headers_json);
  if (session.broker == "Kotak" && conn_headers["_user_id"].empty()) conn_headers["_user_id"] = session.client_id;
  std::shared_ptr<const ContractMaster> m;
  if (needs_master(session.broker)) m = master(session.broker);
  std::shared_ptr<FeedConnector> connector = factory_(session.broker, conn_headers, m);
  // Alice Blue authorises the socket only after this request; a failure never stops the feed.
  if (auto alice = std::dynamic_pointer_cast<AliceBlueConnector>(connector)) {
    try {
      alice->create_ws_session();
    } catch (const std::exception& e) {
      VL_WARN("feed", "AliceBlue createWsSess failed: {}", strip_addresses(e.what()));
    }
  }

  std::shared_ptr<FeedService> feed = held;
  if (!feed) {
    feed = std::make_shared<FeedService>(session.broker, feed_clock_);
    std::lock_guard lock(mu_);
    feeds_[key] = feed;
  } else {
    feed->stop();
  }
  feed->attach(std::move(connector));

  bool paused_meanwhile = false;
  {
    std::lock_guard lock(mu_);
    headers_[key] = headers_json;
    // A Disconnect that arrived while this ran wins: the feed stays paused.
    paused_meanwhile = pause_seq_[key] != pause_seq;
    if (paused_meanwhile)
      paused_.insert(key);
    else
      paused_.erase(key);
  }
  if (paused_meanwhile) {
    VL_INFO("feed", "feed for {} left paused (broker disconnected meanwhile)", key);
    return feed;
  }
  feed->start();
  VL_INFO("feed", "feed {} for {}", held ? "re-opened on the new session" : "started", key);
  return feed;
}

void MarketDataHub::renew_feed(const brokers::BrokerSession& session) {
  if (!feed(session.account_key)) return;
  ensure_feed(session);
}

void MarketDataHub::pause_feed(const std::string& key) {
  std::shared_ptr<FeedService> f;
  {
    std::lock_guard lock(mu_);
    ++pause_seq_[key];
    auto it = feeds_.find(key);
    if (it == feeds_.end() || paused_.count(key)) return;
    paused_.insert(key);
    f = it->second;
  }
  f->stop();
  VL_INFO("feed", "feed closed for {} (broker disconnected)", key);
}

void MarketDataHub::drop_feed(const std::string& key) {
  auto account = account_lock(key);
  std::lock_guard serial(*account);
  std::shared_ptr<FeedService> f;
  {
    std::lock_guard lock(mu_);
    auto it = feeds_.find(key);
    if (it == feeds_.end()) return;
    f = std::move(it->second);
    feeds_.erase(it);
    headers_.erase(key);
    paused_.erase(key);
  }
  f->stop();
  VL_INFO("feed", "feed stopped for {}", key);
  if (f->on_connector_thread()) {
    std::lock_guard lock(mu_);
    dropped_.push_back(std::move(f));
    return;
  }
  f.reset();
  release_dropped();
}

void MarketDataHub::release_dropped() {
  std::vector<std::shared_ptr<FeedService>> done, kept;
  {
    std::lock_guard lock(mu_);
    if (dropped_.empty()) return;
    done.swap(dropped_);
  }
  for (auto& f : done)
    if (f->on_connector_thread()) kept.push_back(std::move(f));
  if (!kept.empty()) {
    std::lock_guard lock(mu_);
    for (auto& f : kept) dropped_.push_back(std::move(f));
  }
  done.clear();  // outside the lock: each joins its connector's thread
}

void MarketDataHub::stop_all() {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, f] : feeds_) keys.push_back(k);
  }
  for (const auto& k : keys) drop_feed(k);
  release_dropped();
}

}  // namespace velmora::marketdata
