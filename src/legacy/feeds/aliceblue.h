#pragma once

// Alice Blue's touchline feed. Its constructor opens the socket session on the order REST base with
// the whole login session as headers; the socket then connects with a handshake whose token is the
// double SHA-256 of the session token.

#include "brokers/http_send.h"
#include "legacy/feeds/touchline_feed.h"

#include <nlohmann/json.hpp>

namespace velmora::legacy::fxp {

inline constexpr const char* ALICE_FEED_SOCKET = "wss://ws1.aliceblueonline.com/NorenWS/";

struct AliceBlueFeedOptions : TouchlineOptions {
  std::string rest_base;   // the order REST base; the Alice Blue class's (or the sandbox's) when empty
  brokers::HttpSend send;  // the socket-session request; a connection of its own when empty
};

// Hex SHA-256 of the hex SHA-256 of the session token.
std::string alice_socket_token(const std::string& session_token);

class aliceblue : public TouchlineFeed {
 public:
  explicit aliceblue(const nlohmann::json& session, AliceBlueFeedOptions options = {});
  ~aliceblue() override;

  void start_websocket(Callbacks callbacks, bool run_thread = true) override;
  bool session_opened() const { return session_opened_; }

 protected:
  std::optional<Frame> greeting() override;
  void note_open() override;
  std::string_view ack_type() const override { return "ck"; }
  std::string_view ack_words() const override { return "connect ACK"; }

 private:
  aliceblue(const nlohmann::json& session, AliceBlueFeedOptions options, int);
  void open_session();

  nlohmann::json session_;
  std::string user_;
  std::string socket_token_;
  std::string rest_base_;
  brokers::HttpSend send_;
  bool session_opened_ = false;
};

}  // namespace velmora::legacy::fxp
