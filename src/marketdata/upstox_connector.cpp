#include "marketdata/upstox_connector.h"

#include <google/protobuf/arena.h>

#include <random>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "brokers/connect.h"
#include "brokers/web/web_rest.h"
#include "marketdata/stream_util.h"
#include "upstox_feed.pb.h"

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

template <class M>
void read_common(const M& m, Tick& t) {
  if constexpr (requires { m.oi(); }) {
    t.oi = m.oi();
    t.volume = static_cast<double>(m.vtt());
  }
  if constexpr (requires { m.marketlevel(); }) {
    if (m.has_marketlevel() && m.marketlevel().bidaskquote_size() > 0) {
      const auto& q = m.marketlevel().bidaskquote(0);
      t.bid = q.bidp();
      t.ask = q.askp();
    }
  }
  if constexpr (requires { m.marketohlc(); }) {
    for (const auto& bar : m.marketohlc().ohlc())
      if (bar.interval() == "1d") {
        t.open = bar.open();
        t.high = bar.high();
        t.low = bar.low();
      }
  }
  t.ltp = m.ltpc().ltp();
  t.prev_close = m.ltpc().cp();
}

}  // namespace

struct UpstoxConnector::Decoder::Impl {
  google::protobuf::Arena arena;
  Tick tick;
};

UpstoxConnector::Decoder::Decoder() : impl_(std::make_unique<Impl>()) {}
UpstoxConnector::Decoder::~Decoder() = default;

bool UpstoxConnector::Decoder::decode(std::string_view message, double received_at,
                                      const std::function<void(const Tick&)>& on_tick) {
  // One arena for every message: after the first few its blocks are reused, not allocated.
  impl_->arena.Reset();
  auto* response = google::protobuf::Arena::CreateMessage<velmora::upstox::FeedResponse>(&impl_->arena);
  if (message.size() > static_cast<std::size_t>(INT32_MAX) ||
      !response->ParseFromArray(message.data(), static_cast<int>(message.size())))
    return false;
  Tick& t = impl_->tick;
  for (const auto& [key, feed] : response->feeds()) {
    const std::string_view exchange = exchange_of(key);
    if (exchange.empty()) continue;
    t.exchange.assign(exchange);
    t.token.assign(key);
    t.ltp = 0;
    t.bid = t.ask = t.oi = t.volume = t.prev_close = t.open = t.high = t.low = std::nullopt;
    t.ts = received_at;
    switch (feed.FeedUnion_case()) {
      case velmora::upstox::Feed::kFullFeed:
        if (feed.fullfeed().has_marketff())
          read_common(feed.fullfeed().marketff(), t);
        else if (feed.fullfeed().has_indexff())
          read_common(feed.fullfeed().indexff(), t);
        else
          continue;
        break;
      case velmora::upstox::Feed::kFirstLevelWithGreeks:
        read_common(feed.firstlevelwithgreeks(), t);
        break;
      case velmora::upstox::Feed::kLtpc:
        t.ltp = feed.ltpc().ltp();
        t.prev_close = feed.ltpc().cp();
        break;
      default:
        continue;
    }
    on_tick(t);
  }
  return true;
}

std::string UpstoxConnector::default_domain() {
  if (auto sandbox = brokers::broker_sandbox()) return host_of(*sandbox);
  return DOMAIN;
}

UpstoxConnector::UpstoxConnector(const SessionHeaders& credentials, std::string domain, brokers::web::WebHosts hosts,
                                 brokers::HttpSend send)
    : SubscriptionStream("UpstoxConnector", credentials),
      domain_(std::move(domain)),
      hosts_(std::move(hosts)),
      send_(std::move(send)) {}

UpstoxConnector::~UpstoxConnector() { stop_and_join(); }

std::string_view UpstoxConnector::exchange_of(std::string_view key) {
  const std::string_view prefix = key.substr(0, key.find('|'));
  if (prefix == "NSE_EQ" || prefix == "NSE_INDEX") return "NSE";
  if (prefix == "BSE_EQ" || prefix == "BSE_INDEX") return "BSE";
  if (prefix == "NSE_FO") return "NFO";
  if (prefix == "BSE_FO") return "BFO";
  if (prefix == "MCX_FO") return "MCX";
  return {};
}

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
  if (scheme_of(address) != "wss" || !host_under(host_of(address), domain_))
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
