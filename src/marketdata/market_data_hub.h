#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "marketdata/connector.h"
#include "marketdata/contract_master.h"
#include "marketdata/feed_service.h"

namespace velmora::brokers {
struct BrokerSession;
}

namespace velmora::marketdata {

// The one owner of market data in a signed-in shell: a contract master per broker and a feed per
// connected account that a tool took up, shared by every tool. A feed keeps its identity for the
// account's whole life and is moved onto a new connector when the session changes.
class MarketDataHub {
 public:
  using MasterBuilder = std::function<std::shared_ptr<const ContractMaster>(
      const std::string& broker, const std::filesystem::path& data_folder, bool force)>;
  // Makes the connector of a session; `master` is the broker's master for the brokers whose
  // stream needs it, else null.
  using ConnectorFactory = std::function<std::shared_ptr<FeedConnector>(
      const std::string& broker, const SessionHeaders& headers, std::shared_ptr<const ContractMaster> master)>;

  // `feed_clock` stamps the feeds' freshness checks (epoch seconds); empty: the system clock.
  explicit MarketDataHub(std::optional<std::filesystem::path> data_folder = std::nullopt, MasterBuilder builder = {},
                         ConnectorFactory factory = {}, FeedService::Clock feed_clock = {});
  ~MarketDataHub();
  MarketDataHub(const MarketDataHub&) = delete;
  MarketDataHub& operator=(const MarketDataHub&) = delete;

  // The held master unless `force`; otherwise built (outside every lock) and stored. Blocking.
  std::shared_ptr<const ContractMaster> master(const std::string& broker, bool force = false);
  bool has_master(const std::string& broker) const;
  std::shared_ptr<FeedService> feed(const std::string& account_key) const;
  // Starts the account's feed, or moves it onto this session. Calls for one account run one at a
  // time; other accounts and the quick calls never wait on it. Blocking.
  std::shared_ptr<FeedService> ensure_feed(const brokers::BrokerSession& session);
  // After a Connect: ensure_feed when the account already has a feed, else nothing.
  void renew_feed(const brokers::BrokerSession& session);
  // A Disconnect: stops the feed and marks it paused; the object and its state stay.
  void pause_feed(const std::string& account_key);
  bool is_paused(const std::string& account_key) const;
  // Stops the feed and forgets it. Called on the feed's own connector thread (a listener) the feed
  // is parked, and destroyed, joining that thread, by a later call from elsewhere or by stop_all.
  void drop_feed(const std::string& account_key);
  void stop_all();

 private:
  std::shared_ptr<std::mutex> account_lock(const std::string& account_key);
  // Destroys the parked feeds whose connector thread is not the caller's.
  void release_dropped();

  const std::filesystem::path data_folder_;
  MasterBuilder builder_;
  ConnectorFactory factory_;
  FeedService::Clock feed_clock_;

  // The maps' own short lock: never held over a download, a connector call or a log line.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const ContractMaster>> masters_;
  std::map<std::string, std::shared_ptr<FeedService>> feeds_;
  std::map<std::string, std::string> headers_;  // the session headers (JSON text) each feed runs on
  std::set<std::string> paused_;
  std::map<std::string, std::uint64_t> pause_seq_;
  std::map<std::string, std::shared_ptr<std::mutex>> account_locks_;
  std::vector<std::shared_ptr<FeedService>> dropped_;  // dropped on their own connector thread
};

// Session headers as text for the connectors: texts unchanged, other values in their JSON text.
SessionHeaders session_headers_text(const std::string& headers_json);

}  // namespace velmora::marketdata
