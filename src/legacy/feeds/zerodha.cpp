/*
 * Builds the ticker's address once from the session and passes the LTP packets of binary messages
 * on as ticks. Subscriptions are JSON text frames made by kite_mode_request, which checks the
 * tokens before anything is built for sending.
 */
#include "legacy/feeds/zerodha.h"

#include "base/text.h"
#include "legacy/brokerapi/brokerapi.h"
#include "legacy/feeds/frames.h"
#include "marketdata/stream_util.h"

#include <charconv>
#include <stdexcept>

namespace velmora::legacy::fxp {

std::string kite_mode_request(const std::vector<std::string>& tokens, const std::string& feedtype) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& token : tokens) {
    const std::string t = base::trim(token);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // The whole trimmed text must be digits and fit in 32 bits: "12a" stops early, "-1" does not
    // parse as unsigned, and 4294967296 parses but is one too large. One bad token rejects the
    // whole list.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || value > 0xFFFFFFFFu)
      throw std::invalid_argument("Zerodha feed: the token \"" + token + "\" is not an instrument token");
    list.push_back(value);
  }
  nlohmann::json v = nlohmann::json::array();
  v.push_back(feedtype == "LTP" ? "ltp" : "");
  v.push_back(std::move(list));
  return nlohmann::json{{"a", "mode"}, {"v", std::move(v)}}.dump();
}

zerodha::zerodha(const nlohmann::json& session, ZerodhaFeedOptions options)
    : Base(Policy{false, 0.0, true, "", true, true}), ca_file_(std::move(options.ca_file)) {
  std::string base = options.ws_url.empty() ? marketdata::feed_origin("wss://ws.kite.trade") : options.ws_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Encoding keeps characters such as & or + in the key or token from changing the query's
  // structure.
  url_ = base + "/?api_key=" + base::percent_encode(brokerapi::text_of(session, "API")) +
         "&access_token=" + base::percent_encode(brokerapi::text_of(session, "AccessToken"));
}

zerodha::~zerodha() { stop_and_join(); }

marketdata::WsOptions zerodha::next_connection() {
  marketdata::WsOptions o;
  o.url = url_;
  o.ping_interval_s = 2.5;
  o.ping_payload = "";
  o.extra_ca_file = ca_file_;
  return o;
}

Base::Frame zerodha::subscription(const std::string& token, const std::string&, const std::string& feedtype) {
  return {kite_mode_request({token}, feedtype), false};
}

void zerodha::subscribe_tokens(const std::vector<std::string>& tokens, const std::string& feedtype) {
  // Each token goes through subscribe_token by itself. The exchange is fixed at NFO, but the frame
  // built by subscription does not use it.
  for (const auto& token : tokens) subscribe_token(token, "NFO", feedtype);
}

void zerodha::on_data(std::string_view data, bool binary) {
  // Text frames are not prices and are skipped.
  if (!binary) return;
  kite_ltp(data, [this](const IntTick& t) { emit(LtpTick{std::to_string(t.token), t.ltp}); });
}

}  // namespace velmora::legacy::fxp
