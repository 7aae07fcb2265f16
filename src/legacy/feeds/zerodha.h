#pragma once

// Zerodha's ticker in LTP mode: one connection, never reopened after it ends; binary messages of
// several packets, of which the 8-byte LTP packets give ticks. Its address holds the access token,
// so it is never written anywhere.

#include "legacy/feeds/feed.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace velmora::legacy::fxp {

struct ZerodhaFeedOptions {
  std::string ws_url;   // the ticker without its query; the broker's (or the broker sandbox's) when empty
  std::string ca_file;  // extra trust anchors of the socket (loopback TLS)
};

// The mode request for the tokens; throws std::invalid_argument for a token that is not an integer.
std::string kite_mode_request(const std::vector<std::string>& tokens, const std::string& feedtype);

class zerodha : public Base {
 public:
  explicit zerodha(const nlohmann::json& session, ZerodhaFeedOptions options = {});
  ~zerodha() override;

  // Several tokens in one mode request.
  void subscribe_tokens(const std::vector<std::string>& tokens, const std::string& feedtype = "LTP");

 protected:
  marketdata::WsOptions next_connection() override;
  Frame subscription(const std::string& token, const std::string& exchange, const std::string& feedtype) override;
  void on_data(std::string_view data, bool binary) override;

 private:
  std::string url_;
  std::string ca_file_;
};

}  // namespace velmora::legacy::fxp
