/*
 * Connects to the smart-stream socket with four credentials taken from the session headers, sends
 * grouped subscription requests and turns binary frames into ticks. subscribe and unsubscribe
 * share one builder and differ only in the action it writes.
 */
#include "marketdata/angel_connector.h"

#include <nlohmann/json.hpp>

#include "marketdata/angel_frames.h"
#include "marketdata/stream_util.h"

namespace velmora::marketdata {

AngelOneConnector::AngelOneConnector(const SessionHeaders& h, std::string feed) : Connector("AngelOneConnector") {
  url = (feed.empty() ? feed_origin(FEED_HOST) : feed) + "/smart-stream";
  ping_interval = 30.0;
  ping_payload = "ping";
  authorization_ = first_header(h, {"Authorization"});
  // The prefix is removed here and put back in headers(), so it appears once whether or not the
  // session's value had it.
  replace_all(authorization_, "Bearer ", "");
  api_key_ = first_header(h, {"x-api-key", "X-PrivateKey"});
  client_code_ = first_header(h, {"x-client-code", "ID"});
  feed_token_ = first_header(h, {"x-feed-token"});
}

AngelOneConnector::~AngelOneConnector() { stop_and_join(); }

std::vector<std::pair<std::string, std::string>> AngelOneConnector::headers() const {
  return {{"Authorization", "Bearer " + authorization_},
          {"x-api-key", api_key_},
          {"x-client-code", client_code_},
          {"x-feed-token", feed_token_}};
}

std::string AngelOneConnector::error_text(const std::string& error) const {
  std::string out = error;
  // Both tokens are blanked out before the text is passed on, since an error may quote the
  // request's headers.
  replace_all(out, authorization_, "[redacted]");
  replace_all(out, feed_token_, "[redacted]");
  return strip_addresses(out);
}

void AngelOneConnector::on_open() { emit_state(true, "open"); }

void AngelOneConnector::on_message(std::string_view data, bool binary) {
  if (!binary) return;
  // scratch_ is reused from frame to frame and is emitted only when the parse succeeds.
  if (parse_angel_frame(data, epoch_now(), scratch_)) emit_tick(scratch_);
}

std::string AngelOneConnector::subscription(bool add, const std::vector<FeedKey>& keys) {
  nlohmann::json groups = nlohmann::json::array();
  std::vector<int> order;
  for (const auto& [exchange, token] : keys) {
    const int type = angel_exchange_type(exchange);
    // Type 0 marks an exchange without a code here; its keys are left out and the others still go.
    if (type == 0) continue;
    std::size_t i = 0;
    while (i < order.size() && order[i] != type) ++i;
    // order and groups grow together, so order[i] is the type of groups[i]. Types 1, 2, 1 with
    // tokens a, b, c give two groups, holding a and c, then b.
    if (i == order.size()) {
      order.push_back(type);
      groups.push_back({{"exchangeType", type}, {"tokens", nlohmann::json::array()}});
    }
    groups[i]["tokens"].push_back(token);
  }
  // An empty string tells subscribe and unsubscribe that there is nothing to send.
  if (groups.empty()) return {};
  return nlohmann::json{{"correlationID", "velmora"},
                        {"action", add ? 1 : 0},
                        {"params", {{"mode", ANGEL_MODE}, {"tokenList", std::move(groups)}}}}
      .dump();
}

void AngelOneConnector::subscribe(const std::vector<FeedKey>& keys) {
  const std::string m = subscription(true, keys);
  if (!m.empty()) send(m);
}

void AngelOneConnector::unsubscribe(const std::vector<FeedKey>& keys) {
  const std::string m = subscription(false, keys);
  if (!m.empty()) send(m);
}

}  // namespace velmora::marketdata
