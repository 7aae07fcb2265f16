#pragma once

#include <memory>
#include <string>
#include <vector>

#include "brokers/http_send.h"
#include "brokers/web/web_hosts.h"
#include "marketdata/subscription_stream.h"
#include "marketdata/upstox_frames.h"

namespace velmora::marketdata {

// Upstox's market-data feed, version 3: an address authorised per attempt over REST, JSON
// subscriptions sent as binary frames, protobuf FeedResponse messages.
class UpstoxConnector : public SubscriptionStream {
 public:
  static constexpr const char* DOMAIN = "upstox.com";

  // `domain`: the authorised address must lie under it (the sandbox's host under VL_BROKER_SANDBOX).
  // `allow_plain`: a ws address passes too (the loopback sandbox and tests only).
  UpstoxConnector(const SessionHeaders& credentials, std::string domain = default_domain(),
                  brokers::web::WebHosts hosts = brokers::web::default_web_hosts(), brokers::HttpSend send = {},
                  bool allow_plain = false);
  ~UpstoxConnector() override;
  static std::string default_domain();

  std::string connection_url() override;
  static std::vector<std::string> subscription_frames(bool add, const std::vector<FeedKey>& keys);
  // The exchange of an instrument key's prefix, empty when the stream does not read it.
  static std::string_view exchange_of(std::string_view instrument_key);

  using Decoder = UpstoxDecoder;

 protected:
  void send_subscription(bool add, const std::vector<FeedKey>& keys) override;
  void on_socket_open() override;
  void on_message(std::string_view data, bool binary) override;

 private:
  std::string domain_;
  brokers::web::WebHosts hosts_;
  brokers::HttpSend send_;
  bool allow_plain_;
  Decoder decoder_;  // the connector's thread only
  RepeatFolder bad_message_fold_;
};

}  // namespace velmora::marketdata
