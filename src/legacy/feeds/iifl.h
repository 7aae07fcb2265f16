#pragma once

// IIFL's market-data feed: it logs in to the market-data API itself (its own app key and secret),
// subscribes by REST, and receives prices as Socket.IO events over a websocket. The socket address
// carries the market-data token, so it is never written anywhere.

#include "brokers/http_send.h"
#include "legacy/feeds/feed.h"
#include "legacy/feeds/feed_log.h"

#include <nlohmann/json.hpp>

namespace velmora::legacy::fxp {

struct IiflFeedOptions {
  std::string base;          // the market-data base; the broker's (or the broker sandbox's) when empty
  std::string socket_base;   // the Socket.IO server; the market-data base when empty
  brokers::HttpSend send;    // login and subscriptions; a connection of its own each when empty
  std::string ca_file;       // extra trust anchors (loopback TLS)
  FeedLog* log = nullptr;    // feedlog() when none
  double min_delay_s = 1.0;  // reconnection waits double from this up to max_delay_s
  double max_delay_s = 5.0;
};

// The code of an exchange segment (NSECM 1, NSEFO 2, NSECD 3, BSECM 11, BSEFO 12, MCXFO 51); throws
// std::invalid_argument for any other.
int iifl_segment(const std::string& segment);
// The subscription request of one instrument.
nlohmann::json iifl_subscription(const std::string& token, int segment, const std::string& feedtype);

class iifl : public Base {
 public:
  // With `params` holding api_key and api_secret the feed logs in at once (a refusal is thrown);
  // without them it has no socket address and cannot start.
  iifl(const nlohmann::json& headers, const nlohmann::json& params, IiflFeedOptions options = {});
  ~iifl() override;

  void start_websocket(Callbacks callbacks, bool run_thread = true) override;
  // By REST in the calling thread, connected or not; an unknown segment throws, a failed request
  // is noted on standard output and dropped.
  void subscribe_token(const std::string& token, const std::string& exchange,
                       const std::string& feedtype = "LTP") override;

  // The market-data session: {headers: {Content-type, authorization}, user_id}.
  const nlohmann::json& session() const { return session_; }

 protected:
  marketdata::WsOptions next_connection() override;
  Frame subscription(const std::string& token, const std::string& exchange, const std::string& feedtype) override;
  void on_data(std::string_view data, bool binary) override;
  void note_close(int code, const std::string& message) override;
  void note_error(const std::string& error) override;
  double reconnect_delay_s(bool delivered) override;

 private:
  IiflFeedOptions options_;
  nlohmann::json session_ = nlohmann::json::object();
  std::string address_;
  bool joined_ = false;      // feed thread only
  double next_delay_s_ = 0;  // feed thread only
  LineGate gate_;
};

}  // namespace velmora::legacy::fxp
