#pragma once

// The Noren websocket protocol of Alice Blue and Shoonya (Finvasia): a JSON connect message, an
// acknowledgement, "#"-joined touchline subscriptions and "tk"/"tf" touchline frames.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marketdata/connector.h"
#include "marketdata/noren_frames.h"

namespace velmora::marketdata {

class AliceBlueConnector : public Connector {
 public:
  static constexpr const char* FEED_HOST = "wss://ws1.aliceblueonline.com";
  static constexpr const char* OPEN_API_HOST = "https://ant.aliceblueonline.com";
  static constexpr const char* WS_SESSION_PATH = "/open-api/od/v1/profile/createWsSess";

  // `feed_origin` and `api_origin` default to the broker's hosts (or the sandbox's).
  explicit AliceBlueConnector(const SessionHeaders& headers, std::string feed_origin = {}, std::string api_origin = {});
  ~AliceBlueConnector() override;

  // Asks the broker for a socket session; it will not authorise the socket without one. Throws on
  // a transport failure; any status is logged and returned.
  virtual long create_ws_session();

  void subscribe(const std::vector<FeedKey>& keys) override;
  void unsubscribe(const std::vector<FeedKey>& keys) override;

  // The JSON subscription frame for these keys; empty for none.
  static std::string subscription(bool add, const std::vector<FeedKey>& keys);
  // The connect message sent when the socket opens.
  virtual std::string connect_message() const;
  const std::string& socket_token() const { return socket_token_; }

 protected:
  AliceBlueConnector(std::string class_name, const SessionHeaders& headers, std::string ack_type);
  std::string error_text(const std::string& error) const override;
  void on_open() override;
  void on_message(std::string_view data, bool binary) override;

  SessionHeaders headers_;
  std::string user_id_;
  std::string ack_type_;
  std::string secret_;    // the session value redacted from error texts
  NorenDecoder decoder_;  // the connector's thread only
  Tick scratch_;

 private:
  std::string socket_token_;
  std::string api_origin_;
};

class FinvasiaConnector : public AliceBlueConnector {
 public:
  static constexpr const char* FEED_HOST = "wss://api.shoonya.com";

  explicit FinvasiaConnector(const SessionHeaders& headers, std::string feed_origin = {});
  ~FinvasiaConnector() override;

  long create_ws_session() override { return 0; }
  std::string connect_message() const override;

 private:
  std::string account_id_;
  std::string access_token_;
};

}  // namespace velmora::marketdata
