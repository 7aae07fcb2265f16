#pragma once

#include <string>
#include <vector>

#include "marketdata/connector.h"

namespace velmora::marketdata {

// Angel One's SmartAPI stream in snap-quote mode: handshake headers, JSON subscriptions grouped by
// exchange type, binary frames.
class AngelOneConnector : public Connector {
 public:
  static constexpr const char* FEED_HOST = "wss://smartapisocket.angelone.in";

  explicit AngelOneConnector(const SessionHeaders& headers, std::string feed_origin = {});
  ~AngelOneConnector() override;

  void subscribe(const std::vector<FeedKey>& keys) override;
  void unsubscribe(const std::vector<FeedKey>& keys) override;

  // The one JSON frame for a list of keys; empty when none has an exchange type.
  static std::string subscription(bool add, const std::vector<FeedKey>& keys);
  std::vector<std::pair<std::string, std::string>> headers() const override;

 protected:
  std::string error_text(const std::string& error) const override;
  void on_open() override;
  void on_message(std::string_view data, bool binary) override;

 private:
  std::string authorization_, api_key_, client_code_, feed_token_;
  Tick scratch_;  // reused per frame; the connector's thread only
};

}  // namespace velmora::marketdata
