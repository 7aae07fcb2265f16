#pragma once

#include <string>

#include "marketdata/connector.h"

namespace velmora::marketdata {

// Dhan's live market feed: authorisation in the address, JSON subscriptions in batches of 100,
// binary packets. Opens no socket while the account is known to lack a market-data plan.
class DhanConnector : public Connector {
 public:
  static constexpr const char* FEED_HOST = "wss://api-feed.dhan.co";
  static constexpr std::size_t BATCH = 100;
  // FEED_HOST, or the broker sandbox's origin as a ws:// address when VL_BROKER_SANDBOX is set.
  static std::string feed_host();

  explicit DhanConnector(const SessionHeaders& headers, std::string feed_host = FEED_HOST);
  ~DhanConnector() override;

  void subscribe(const std::vector<FeedKey>& keys) override;
  void unsubscribe(const std::vector<FeedKey>& keys) override;

  const std::string& client_id() const { return client_id_; }
  // The JSON batches for one request code, at most 100 instruments each.
  static std::vector<std::string> batches(int request_code, const std::vector<FeedKey>& keys);

 protected:
  std::string refused_hint() const override;
  bool refused_for_plan() const override;
  std::string connection_url() override;
  std::string error_text(const std::string& error) const override;
  void on_open() override;
  void on_message(std::string_view data, bool binary) override;
  void run() override;

 private:
  std::string feed_host_;
  std::string access_token_;
  std::string client_id_;
};

}  // namespace velmora::marketdata
