#pragma once

// Upstox's version 2 market-data feed: its socket address is handed out by an authorise call, and
// each address serves one connection, so every reconnection (10 seconds after an end) authorises
// afresh. Subscriptions are JSON sent as binary frames; prices come as protobuf messages.

#include "brokers/http_send.h"
#include "legacy/feeds/feed.h"
#include "legacy/feeds/feed_log.h"
#include "legacy/feeds/upstox_frames.h"

#include <nlohmann/json.hpp>

namespace velmora::legacy::fxp {

struct UpstoxFeedOptions {
  std::string rest_base;  // the REST base; the broker's (or the broker sandbox's) when empty
  brokers::HttpSend send;  // the authorise call; a connection of its own when empty
  std::string ca_file;     // extra trust anchors (loopback TLS)
  double reconnect_delay_s = 10.0;
  FeedLog* log = nullptr;  // feedlog() when none
};

// The subscription request of one instrument key in LTPC mode, with a fresh random guid.
std::string upstox_subscription(const std::string& instrument_key);

class upstox : public Base {
 public:
  // Authorises at once; a failure is thrown (after a notice on standard output).
  explicit upstox(const nlohmann::json& session, UpstoxFeedOptions options = {});
  ~upstox() override;

  // Does nothing with `run_thread` false.
  void start_websocket(Callbacks callbacks, bool run_thread = true) override;

 protected:
  marketdata::WsOptions next_connection() override;
  Frame subscription(const std::string& token, const std::string& exchange, const std::string& feedtype) override;
  void on_data(std::string_view data, bool binary) override;

 private:
  std::string authorize();

  base::HttpHeaders headers_;
  UpstoxFeedOptions options_;
  std::string address_;  // the next connection's, until used
  UpstoxV2Decoder decoder_;  // feed thread only
  LineGate gate_;
};

}  // namespace velmora::legacy::fxp
