#pragma once

// Shoonya's touchline feed: built from the Finvasia login's session; it authorises every opening
// with the OAuth access token (else the session token).

#include "legacy/feeds/touchline_feed.h"

#include <nlohmann/json.hpp>

namespace velmora::legacy::fxp {

class finvasia : public TouchlineFeed {
 public:
  explicit finvasia(const nlohmann::json& session, TouchlineOptions options = {});
  ~finvasia() override;

 protected:
  std::optional<Frame> greeting() override;
  void note_open() override;
  std::string_view ack_type() const override { return "ak"; }
  std::string_view ack_words() const override { return "auth ACK"; }

 private:
  std::string user_;
  std::string access_token_;
};

}  // namespace velmora::legacy::fxp
