#pragma once

#include <string>
#include <vector>

#include "marketdata/subscription_stream.h"

namespace velmora::marketdata {

// Firstock's JSON stream: the credentials in the address, an authentication answer, then
// per-instrument members keyed "EXCHANGE:token".
class FirstockConnector : public SubscriptionStream {
 public:
  static constexpr const char* FEED_HOST = "wss://socket.firstock.in";

  explicit FirstockConnector(const SessionHeaders& credentials, std::string feed_origin = {});
  ~FirstockConnector() override;

  std::string connection_url() override;
  // The ticks of one message (none for a control message).
  static std::vector<Tick> parse_message(std::string_view json, double received_at);
  static std::vector<std::string> subscription_frames(bool add, const std::vector<FeedKey>& keys);

 protected:
  void send_subscription(bool add, const std::vector<FeedKey>& keys) override;
  void on_message(std::string_view data, bool binary) override;

 private:
  std::string origin_;
};

}  // namespace velmora::marketdata
