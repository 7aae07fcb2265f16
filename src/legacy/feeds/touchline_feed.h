#pragma once

// What the Alice Blue and Shoonya feeds share: the touchline protocol of their market-data sockets
// (a JSON message per frame, "t" naming its type, subscriptions by "exchange|token"), the ping
// every 3 seconds, reconnection from 0.1 seconds backing off, and their lines in feed.log.

#include "legacy/feeds/feed.h"
#include "legacy/feeds/feed_log.h"
#include "legacy/feeds/frames.h"

#include <functional>
#include <string>

namespace velmora::legacy::fxp {

struct TouchlineOptions {
  std::string ws_url;   // the socket; the broker's (or the broker sandbox's) when empty
  std::string ca_file;  // extra trust anchors of the socket (loopback TLS)
  double reconnect_delay_s = 0.1;
  FeedLog* log = nullptr;         // feedlog() when none
  std::function<double()> clock;  // steady seconds, for the flow report and the log gate
};

class TouchlineFeed : public Base {
 protected:
  TouchlineFeed(std::string name, TouchlineOptions options, bool flow_reports);

  marketdata::WsOptions next_connection() override;
  Frame subscription(const std::string& token, const std::string& exchange, const std::string& feedtype) override;
  void on_data(std::string_view data, bool binary) override;
  void note_close(int code, const std::string& message) override;
  void note_error(const std::string& error) override;
  // The acknowledgement type of the handshake ("ck" or "ak") and its log words.
  virtual std::string_view ack_type() const = 0;
  virtual std::string_view ack_words() const = 0;

  FeedLog& log() { return *options_.log; }
  const std::string name_;  // "AliceBlue" or "Finvasia", as its lines begin
  TouchlineOptions options_;

 private:
  const bool flow_reports_;
  TouchlineDecoder decoder_;  // feed thread only
  LineGate gate_;
  bool first_logged_ = false;
  long flow_count_ = 0;
  double flow_since_ = 0;
};

}  // namespace velmora::legacy::fxp
