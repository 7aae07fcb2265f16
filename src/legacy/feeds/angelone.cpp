/*
 * Turns a login session into a websocket feed of last prices on top of the connection loop in
 * Base. That loop asks for socket options before each attempt and for one JSON request per token,
 * which it keeps and sends again after a reconnect. Binary packets that come back are decoded by
 * angel_ltp and leave as ticks through emit().
 */
#include "legacy/feeds/angelone.h"

#include "legacy/brokerapi/session_headers.h"
#include "legacy/feeds/frames.h"
#include "marketdata/angel_frames.h"
#include "marketdata/stream_util.h"

#include <fmt/format.h>

#include <stdexcept>

namespace velmora::legacy::fxp {

// With an exchange of type 1, token 2885 gives "tokenList":[{"exchangeType":1,"tokens":["2885"]}].
// The frame carries no key, so Base compares this whole text to spot a repeated subscription.
std::string angel_subscription(const std::string& token, const std::string& exchange) {
  const int type = marketdata::angel_exchange_type(exchange);
  if (type == 0) throw std::invalid_argument("Angel One feed: unknown exchange \"" + exchange + "\"");
  nlohmann::ordered_json group = nlohmann::ordered_json::object();
  group["exchangeType"] = type;
  group["tokens"] = nlohmann::ordered_json::array({token});
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["correlationID"] = "abcde12345";
  message["action"] = 1;
  message["params"]["mode"] = 1;
  message["params"]["tokenList"] = nlohmann::ordered_json::array({group});
  return message.dump();
}

// Base is initialised before options_, so the delay is read before options is moved from. The body
// leaves log non-null, which on_data relies on.
angelone::angelone(const nlohmann::json& session, AngelOneFeedOptions options)
    : Base(Policy{true, options.reconnect_delay_s, true, "", true, true}),
      headers_(brokerapi::request_headers(session)),
      options_(std::move(options)) {
  if (options_.ws_url.empty())
    options_.ws_url = marketdata::feed_origin("wss://smartapisocket.angelone.in") + "/smart-stream";
  if (!options_.log) options_.log = &feedlog();
}

angelone::~angelone() { stop_and_join(); }

marketdata::WsOptions angelone::next_connection() {
  marketdata::WsOptions o;
  o.url = options_.ws_url;
  o.headers = headers_;
  o.ping_interval_s = 30.0;
  o.ping_payload = "ping";
  o.extra_ca_file = options_.ca_file;
  return o;
}

Base::Frame angelone::subscription(const std::string& token, const std::string& exchange, const std::string&) {
  return {angel_subscription(token, exchange), false};
}

void angelone::on_data(std::string_view data, bool binary) {
  if (!binary || data.size() != ANGEL_LTP_PACKET) return;  // other modes and the text pong
  if (auto t = angel_ltp(data, scratch_)) {
    // The token has passed through an integer, so leading zeros are gone: "00123" is emitted as
    // "123".
    emit(LtpTick{std::to_string(t->token), t->ltp});
  } else if (gate_.allow(steady_seconds())) {
    options_.log->error("AngelOne FEED: an LTP packet without a readable token was dropped");
  }
}

}  // namespace velmora::legacy::fxp
