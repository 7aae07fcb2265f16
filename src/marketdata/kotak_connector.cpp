#include "marketdata/kotak_connector.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "brokers/web/web_rest.h"
#include "marketdata/stream_util.h"

namespace velmora::marketdata {

namespace {

constexpr const char* UNEXPECTED_SERVER = "Kotak Neo returned an unexpected market-data server.";

int code_of(const nlohmann::json& j) {
  auto it = j.find("message_code");
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int>();
  if (it->is_string()) {
    const auto v = number_of(it->get_ref<const std::string&>());
    return v ? static_cast<int>(*v) : 0;
  }
  return 0;
}

}  // namespace

std::string_view kotak_segment(std::string_view exchange) {
  const auto& table = brokers::web::KOTAK_SEGMENTS();
  auto it = table.find(exchange);
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

KotakConnector::KotakConnector(const SessionHeaders& credentials, std::string domain, std::string default_feed,
                               bool allow_plain)
    : SubscriptionStream("KotakConnector", credentials),
      domain_(std::move(domain)),
      default_feed_(default_feed.empty() ? feed_origin(FEED_HOST) + "/apifeed" : std::move(default_feed)),
      allow_plain_(allow_plain) {}

KotakConnector::~KotakConnector() { stop_and_join(); }

std::string KotakConnector::connection_url() {
  std::string address = first_header(credentials_, {"_feed_url"});
  if (address.empty()) address = default_feed_;
  const std::string scheme = scheme_of(address);
  const bool secure = scheme == "https" || scheme == "wss";
  const bool plain = allow_plain_ && (scheme == "http" || scheme == "ws");
  if ((!secure && !plain) || !host_under(host_of(address), domain_)) throw std::runtime_error(UNEXPECTED_SERVER);
  return (secure ? "wss" : "ws") + address.substr(scheme.size());
}

std::string KotakConnector::handshake(long long now_ms) const {
  nlohmann::ordered_json j = {{"user", first_header(credentials_, {"_user_id"})},
                              {"auth", first_header(credentials_, {"Sid"})},
                              {"format", "native_batch"},
                              {"source", "NEOTRADEAPI"},
                              {"platform", "Web"},
                              {"version", "1.2.3"},
                              {"sdk_version", 2},
                              {"sdk_date", "2026-11-05"},
                              {"conn_req_time", now_ms},
                              {"sessionValidation", false}};
  return j.dump();
}

void KotakConnector::on_socket_open() {
  dividers_ = KOTAK_DEFAULT_DIVIDERS;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  send_body(handshake(static_cast<long long>(ms)));
}

std::vector<std::string> KotakConnector::subscription_frames(bool add, const std::vector<FeedKey>& keys) {
  std::vector<FeedKey> scrips, indices;
  for (const auto& k : keys) (kotak_index_name(k.first, k.second).empty() ? scrips : indices).push_back(k);
  std::vector<std::string> out;
  auto batches = [&](const std::vector<FeedKey>& list, bool index) {
    for (std::size_t i = 0; i < list.size(); i += SUBSCRIPTION_BATCH) {
      std::string tokens;
      for (std::size_t k = i; k < std::min(list.size(), i + SUBSCRIPTION_BATCH); ++k) {
        if (!tokens.empty()) tokens += ',';
        tokens += std::string(kotak_segment(list[k].first)) + "|" +
                  (index ? std::string(kotak_index_name(list[k].first, list[k].second)) : list[k].second);
      }
      nlohmann::ordered_json j = {
          {"event", std::string(add ? "subscribe" : "unsubscribe") + (index ? "Indices" : "Scrips")},
          {"inputtoken", tokens},
          {"ack_symbol", true}};
      out.push_back(j.dump());
    }
  };
  batches(scrips, false);
  batches(indices, true);
  return out;
}

void KotakConnector::send_subscription(bool add, const std::vector<FeedKey>& keys) {
  for (const auto& f : subscription_frames(add, keys)) send_body(f);
}

void KotakConnector::on_message(std::string_view data, bool binary) {
  if (binary) {
    const auto wanted = wanted_now();
    parse_kotak_packets(data, dividers_, epoch_now(), [&](const Tick& t) { emit_filtered(t, *wanted); });
    return;
  }
  const auto j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_object()) return;
  const int code = code_of(j);
  if (code == 1117 || code == 1119) {
    const auto f = j.find("format");
    const std::string format = f != j.end() && f->is_string() ? f->get<std::string>() : "";
    if (!format.empty() && format != "native_batch") {
      const std::string label = format == "native_fallback" ? "native_fallback" : "unknown";
      emit_state(false, "Kotak feed returned an unsupported format (" + label + ", code " + std::to_string(code) +
                            "). Press Connect again.");
      close_socket();
      return;
    }
    const auto ex = j.find("exchanges");
    if (ex != j.end() && ex->is_object())
      for (const auto& [segment, value] : ex->items()) {
        if (!value.is_object()) continue;
        double divider = 100.0;
        if (auto d = value.find("divider"); d != value.end()) {
          std::optional<double> v;
          if (d->is_number())
            v = d->get<double>();
          else if (d->is_string())
            v = number_of(d->get_ref<const std::string&>());
          if (v && *v > 0) divider = *v;
        }
        for (int id = 0; id < static_cast<int>(dividers_.size()); ++id) {
          const auto exchange = kotak_exchange(id);
          if (!exchange.empty() && kotak_segment(exchange) == segment)
            dividers_[static_cast<std::size_t>(id)] = divider;
        }
      }
    if (!ready()) accept();
    return;
  }
  if (code == 1120) {
    emit_state(false, "Kotak feed authentication refused. Press Connect again.");
    close_socket();
  }
}

}  // namespace velmora::marketdata
