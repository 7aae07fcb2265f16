#pragma once

#include <string>
#include <vector>

#include "marketdata/kotak_frames.h"
#include "marketdata/subscription_stream.h"

namespace velmora::marketdata {

// The segment code of an exchange (the web brokers' Kotak table), empty for none.
std::string_view kotak_segment(std::string_view exchange);

// Kotak Neo's stream: a JSON handshake whose answer names the price dividers, then binary packets.
class KotakConnector : public SubscriptionStream {
 public:
  static constexpr const char* FEED_HOST = "wss://mlhsm.kotaksecurities.com";

  // `domain`: the feed address must lie under it. `allow_plain`: ws/http addresses pass too (the
  // loopback sandbox and tests only).
  KotakConnector(const SessionHeaders& credentials, std::string domain, std::string default_feed = {},
                 bool allow_plain = false);
  ~KotakConnector() override;

  std::string connection_url() override;
  std::string handshake(long long now_ms) const;
  static std::vector<std::string> subscription_frames(bool add, const std::vector<FeedKey>& keys);
  const KotakDividers& dividers() const { return dividers_; }

 protected:
  void send_subscription(bool add, const std::vector<FeedKey>& keys) override;
  void on_socket_open() override;
  void on_message(std::string_view data, bool binary) override;

 private:
  std::string domain_, default_feed_;
  bool allow_plain_;
  KotakDividers dividers_ = KOTAK_DEFAULT_DIVIDERS;  // the connector's thread only
};

}  // namespace velmora::marketdata
