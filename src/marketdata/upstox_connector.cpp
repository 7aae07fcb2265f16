#include "marketdata/upstox_connector.h"

#include <random>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "brokers/connect.h"
#include "brokers/web/web_rest.h"
#include "marketdata/stream_util.h"
#include "marketdata/upstox_frames.h"

namespace velmora::marketdata {

namespace {

constexpr const char* UNEXPECTED_SERVER = "Upstox returned an unexpected market-data server.";

std::string guid() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(32, '0');
  for (auto& c : out) c = HEX[rng() & 15];
  return out;
}

}  // namespace

std::string UpstoxConnector::default_domain() {
  if (auto sandbox = brokers::broker_sandbox()) return host_of(*sandbox);
  return DOMAIN;
}

UpstoxConnector::UpstoxConnector(const SessionHeaders& credentials, std::string domain, brokers::web::WebHosts hosts,
                                 brokers::HttpSend send, bool allow_plain)
    : SubscriptionStream("UpstoxConnector", credentials),
      domain_(std::move(domain)),
      hosts_(std::move(hosts)),
      send_(std::move(send)),
      allow_plain_(allow_plain) {}

UpstoxConnector::~UpstoxConnector() { stop_and_join(); }

std::string_view UpstoxConnector::exchange_of(std::string_view key) { return upstox_exchange(key); }

std::string UpstoxConnector::connection_url() {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [k, v] : credentials_) headers[k] = v;
  std::string address;
  {
    // Its HTTP session ends with this block.
    brokers::web::WebBrokerRest rest("Upstox", headers, send_, hosts_);
    const auto reply = rest.request("GET", "/v3/feed/market-data-feed/authorize");
    const auto data = reply.find("data");
    if (data != reply.end() && data->is_object()) {
      const auto uri = data->find("authorized_redirect_uri");
      if (uri != data->end() && uri->is_string()) address = uri->get<std::string>();
    }
  }
  const std::string scheme = scheme_of(address);
  if ((scheme != "wss" && !(allow_plain_ && scheme == "ws")) || !host_under(host_of(address), domain_))
    throw std::runtime_error(UNEXPECTED_SERVER);
  return address;
}

void UpstoxConnector::on_socket_open() { accept(); }

std::vector<std::string> UpstoxConnector::subscription_frames(bool add, const std::vector<FeedKey>& keys) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < keys.size(); i += SUBSCRIPTION_BATCH) {
    nlohmann::json tokens = nlohmann::json::array();
    for (std::size_t k = i; k < std::min(keys.size(), i + SUBSCRIPTION_BATCH); ++k) tokens.push_back(keys[k].second);
    out.push_back(nlohmann::json{{"guid", guid()},
                                 {"method", add ? "sub" : "unsub"},
                                 {"data", {{"mode", "full"}, {"instrumentKeys", std::move(tokens)}}}}
                      .dump());
  }
  return out;
}

void UpstoxConnector::send_subscription(bool add, const std::vector<FeedKey>& keys) {
  for (const auto& f : subscription_frames(add, keys)) send_body(f, true);
}

void UpstoxConnector::on_message(std::string_view data, bool binary) {
  if (!binary) return;
  const auto wanted = wanted_now();
  if (decoder_.decode(data, epoch_now(), [&](const Tick& t) { emit_filtered(t, *wanted); })) return;
  const std::string line = "UpstoxConnector: a feed message could not be decoded";
  const Fold f = bad_message_fold_.pass(line, now());
  if (f.write) write_log(Level::error, f.held ? line + " (+" + std::to_string(f.held) + " identical since)" : line);
}

}  // namespace velmora::marketdata
