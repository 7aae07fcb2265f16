#pragma once

// Angel One's stream in LTP mode: the login's session as the handshake's headers, one JSON
// subscription per token, 51-byte binary LTP packets back.

#include "legacy/feeds/feed.h"
#include "legacy/feeds/feed_log.h"

#include <nlohmann/json.hpp>

#include "marketdata/tick.h"

namespace velmora::legacy::fxp {

struct AngelOneFeedOptions {
  std::string ws_url;   // the stream; the broker's (or the broker sandbox's) when empty
  std::string ca_file;  // extra trust anchors of the socket (loopback TLS)
  double reconnect_delay_s = 0.1;
  FeedLog* log = nullptr;  // feedlog() when none
};

// The subscription of one token in LTP mode; throws std::invalid_argument for an unknown exchange.
std::string angel_subscription(const std::string& token, const std::string& exchange);

class angelone : public Base {
 public:
  explicit angelone(const nlohmann::json& session, AngelOneFeedOptions options = {});
  ~angelone() override;

 protected:
  marketdata::WsOptions next_connection() override;
  Frame subscription(const std::string& token, const std::string& exchange, const std::string& feedtype) override;
  void on_data(std::string_view data, bool binary) override;

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
  AngelOneFeedOptions options_;
  marketdata::Tick scratch_;  // feed thread only
  LineGate gate_;
};

}  // namespace velmora::legacy::fxp
