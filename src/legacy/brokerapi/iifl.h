#pragma once

// The older module's IIFL class over the broker's interactive trading API (session, orders, order
// status, positions, balance). Its market-data login belongs to the IIFL feed.

#include "brokers/http_send.h"
#include "legacy/brokerapi/convention.h"

#include <string>

namespace velmora::legacy::brokerapi {

struct IiflOptions {
  std::string base;        // the interactive REST base; the broker's (or the sandbox's) when empty
  brokers::HttpSend send;  // a connection of its own per call when empty
  double timeout_s = 15.0;
};

class IIFL : public OlderBroker {
 public:
  explicit IIFL(IiflOptions options = {});

  // {headers: {Content-type, authorization}, user_id}; null after a notice when Pass or TOTP is absent.
  nlohmann::json login(const brokers::LoginKwargs& kwargs) override;
  nlohmann::json place_order(const Args& args, const nlohmann::json& headers) override;
  // The broker's reply unchanged.
  nlohmann::json modify_order(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json cancel_order(const Args& args, const nlohmann::json& headers) override;
  // Every failure is logged and gives null.
  nlohmann::json single_order_history(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json get_positions(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json margin(const nlohmann::json& headers) override;

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& session,
                      const nlohmann::json* body, bool changes_order, std::string_view name, bool log = true);

  IiflOptions options_;
};

// A convention value as JSON: a number when the text reads as one, else the text.
nlohmann::json number_or_text(const std::string& text);

}  // namespace velmora::legacy::brokerapi
