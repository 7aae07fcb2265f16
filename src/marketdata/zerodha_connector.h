#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "marketdata/connector.h"
#include "marketdata/kite_frames.h"

namespace velmora::marketdata {

// The Kite ticker: key and token in the address, JSON control frames, big-endian binary packets in
// full mode. A handshake refused with 403 means the app has no market-data plan.
class ZerodhaConnector : public Connector {
 public:
  static constexpr const char* FEED_HOST = "wss://ws.kite.trade";

  explicit ZerodhaConnector(const SessionHeaders& headers, std::string feed_origin = {});
  ~ZerodhaConnector() override;

  void subscribe(const std::vector<FeedKey>& keys) override;
  void unsubscribe(const std::vector<FeedKey>& keys) override;

  // The frames for a list of keys (subscribing remembers each token's exchange).
  std::vector<std::string> subscription_frames(const std::vector<FeedKey>& keys);
  static std::string unsubscription_frame(const std::vector<FeedKey>& keys);
  std::shared_ptr<const KiteExchangeMap> exchanges() const;
  std::string connection_url() override;
  std::string refused_hint() const override;

 protected:
  std::string error_text(const std::string& error) const override;
  void on_open() override;
  void on_message(std::string_view data, bool binary) override;

 private:
  std::string origin_, api_key_, access_token_;
  // Copy-on-write: a message reads one snapshot, never waiting behind a send.
  mutable std::mutex map_mu_;
  std::shared_ptr<const KiteExchangeMap> exchanges_;
};

}  // namespace velmora::marketdata
