#include "marketdata/noren_connector.h"
#include "base/digest.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/http_session.h"
#include "base/log.h"
#include "marketdata/stream_util.h"

namespace velmora::marketdata {

namespace {

using ::velmora::base::sha256_hex;

}  // namespace

AliceBlueConnector::AliceBlueConnector(std::string class_name, const SessionHeaders& headers, std::string ack_type)
    : Connector(std::move(class_name)), headers_(headers), ack_type_(std::move(ack_type)) {
  ping_interval = 3.0;
  ping_payload = R"({"t":"h"})";
}

AliceBlueConnector::AliceBlueConnector(const SessionHeaders& headers, std::string feed, std::string api)
    : AliceBlueConnector("AliceBlueConnector", headers, "ck") {
  url = (feed.empty() ? feed_origin(FEED_HOST) : feed) + "/NorenWS/";
  api_origin_ = api.empty() ? rest_origin(OPEN_API_HOST) : std::move(api);
  user_id_ = first_header(headers, {"ID"});
  secret_ = first_header(headers, {"susertoken", "AccessToken"});
  socket_token_ = sha256_hex(sha256_hex(secret_));
}

AliceBlueConnector::~AliceBlueConnector() { stop_and_join(); }

long AliceBlueConnector::create_ws_session() {
  base::HttpSession http("velmora-feed");
  http.set_takes_route(false);
  base::HttpRequest req;
  req.method = "POST";
  req.url = api_origin_ + WS_SESSION_PATH;
  for (const auto& [k, v] : headers_) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = nlohmann::json{{"source", "API"}, {"userId", user_id_}}.dump();
  req.connect_timeout = req.reply_timeout = std::chrono::milliseconds(15'000);
  const auto res = http.perform(req);
  VL_INFO("feed", "AliceBlue feed: createWsSess HTTP {}", res.status);
  return res.status;
}

std::string AliceBlueConnector::connect_message() const {
  return nlohmann::json{{"t", "c"},
                        {"uid", user_id_ + "_API"},
                        {"actid", user_id_ + "__API"},
                        {"susertoken", socket_token_},
                        {"source", "API"}}
      .dump();
}

std::string AliceBlueConnector::error_text(const std::string& error) const {
  std::string out = error;
  replace_all(out, secret_, "[redacted]");
  replace_all(out, socket_token_, "[redacted]");
  return strip_addresses(out);
}

void AliceBlueConnector::on_open() { send(connect_message()); }

void AliceBlueConnector::on_message(std::string_view data, bool binary) {
  if (binary) return;
  switch (decoder_.decode(data, epoch_now(), scratch_)) {
    case NorenDecoder::Result::malformed:
      throw std::runtime_error("a feed frame that is not JSON");  // the base logs it, folded
    case NorenDecoder::Result::tick:
      emit_tick(scratch_);
      return;
    case NorenDecoder::Result::other:
      break;
  }
  if (decoder_.type() != ack_type_) return;
  if (decoder_.status() == "OK")
    emit_state(true, "");
  else
    emit_state(false, "auth rejected: " + error_text(std::string(data)));
}

std::string AliceBlueConnector::subscription(bool add, const std::vector<FeedKey>& keys) {
  if (keys.empty()) return {};
  std::string k;
  for (const auto& [exchange, token] : keys) {
    if (!k.empty()) k += '#';
    k += exchange + "|" + token;
  }
  return nlohmann::json{{"t", add ? "t" : "u"}, {"k", k}}.dump();
}

void AliceBlueConnector::subscribe(const std::vector<FeedKey>& keys) {
  if (!keys.empty()) send(subscription(true, keys));
}

void AliceBlueConnector::unsubscribe(const std::vector<FeedKey>& keys) {
  if (!keys.empty()) send(subscription(false, keys));
}

FinvasiaConnector::FinvasiaConnector(const SessionHeaders& headers, std::string feed)
    : AliceBlueConnector("FinvasiaConnector", headers, "ak") {
  url = (feed.empty() ? feed_origin(FEED_HOST) : feed) + "/NorenWSAPI/";
  user_id_ = first_header(headers, {"Id", "ID"});
  account_id_ = first_header(headers, {"actid"});
  if (account_id_.empty()) account_id_ = user_id_;
  access_token_ = first_header(headers, {"OAuthToken"});
  secret_ = access_token_;
}

FinvasiaConnector::~FinvasiaConnector() { stop_and_join(); }

std::string FinvasiaConnector::connect_message() const {
  return nlohmann::json{
      {"t", "a"}, {"uid", user_id_}, {"actid", account_id_}, {"accesstoken", access_token_}, {"source", "API"}}
      .dump();
}

}  // namespace velmora::marketdata
