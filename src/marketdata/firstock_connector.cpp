/*
 * Turns JSON stream messages into ticks and builds the subscription frames sent the other way. The
 * credentials travel in the connection address; on_message then acts on the authentication answer
 * and reads other objects as market data. Live messages and parse_message go through the same
 * ticks_of, so both decode alike.
 */
#include "marketdata/firstock_connector.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "marketdata/stream_util.h"

namespace velmora::marketdata {

namespace {

std::optional<double> num(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return number_of(it->get_ref<const std::string&>());
  return std::nullopt;
}

// Prices arrive as integers or strings in hundredths: 12345 becomes 123.45. An absent value stays
// absent and does not become 0.
std::optional<double> hundredths(const nlohmann::json& j, const char* name) {
  auto v = num(j, name);
  if (v) *v /= 100.0;
  return v;
}

// The first level of a side; an empty list or a 0 price is an empty side (0), an absent list none.
std::optional<double> first_price(const nlohmann::json& j, const char* side) {
  auto it = j.find(side);
  if (it == j.end() || !it->is_array()) return std::nullopt;
  // 0 and absent differ downstream: FeedService::ingest overwrites its stored side with a 0 but
  // keeps the old one when the side is absent.
  if (it->empty()) return 0.0;
  if (!(*it)[0].is_object()) return std::nullopt;
  return hundredths((*it)[0], "price");
}

void ticks_of(const nlohmann::json& j, double received_at, std::vector<Tick>& out) {
  for (const auto& [name, value] : j.items()) {
    const auto colon = name.find(':');
    // Skips control members such as "status", so a message without instruments yields no ticks.
    if (colon == std::string::npos || !value.is_object()) continue;
    Tick t;
    // Split at the first colon: "NSE:26000" gives exchange "NSE" and token "26000".
    t.exchange = name.substr(0, colon);
    t.token = name.substr(colon + 1);
    // A missing last price becomes 0, which FeedService::ingest ignores for a known instrument.
    t.ltp = hundredths(value, "i_last_traded_price").value_or(0.0);
    t.bid = first_price(value, "best_buy");
    t.ask = first_price(value, "best_sell");
    t.oi = num(value, "i_open_interest");
    t.volume = num(value, "i_volume_traded_today");
    t.open = hundredths(value, "i_open_price");
    t.high = hundredths(value, "i_high_price");
    t.low = hundredths(value, "i_low_price");
    t.prev_close = hundredths(value, "i_closing_price");
    t.ts = received_at;
    out.push_back(std::move(t));
  }
}

}  // namespace

FirstockConnector::FirstockConnector(const SessionHeaders& credentials, std::string feed)
    : SubscriptionStream("FirstockConnector", credentials),
      origin_(feed.empty() ? feed_origin(FEED_HOST) : std::move(feed)) {}

// Joined here because origin_ and this class's overrides are gone once the base destructor runs.
FirstockConnector::~FirstockConnector() { stop_and_join(); }

std::string FirstockConnector::connection_url() {
  return origin_ + "/V2/ws?userId=" + base::percent_encode(first_header(credentials_, {"userId"})) +
         "&jKey=" + base::percent_encode(first_header(credentials_, {"jkey"})) + "&source=developer-api";
}

std::vector<Tick> FirstockConnector::parse_message(std::string_view json, double received_at) {
  std::vector<Tick> out;
  // With exceptions off, malformed text gives a discarded value, which is no object and so yields
  // no ticks.
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_object()) ticks_of(j, received_at, out);
  return out;
}

std::vector<std::string> FirstockConnector::subscription_frames(bool add, const std::vector<FeedKey>& keys) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < keys.size(); i += SUBSCRIPTION_BATCH) {
    std::string tokens;
    // The min keeps the last, shorter batch in range; no keys give no frames.
    for (std::size_t k = i; k < std::min(keys.size(), i + SUBSCRIPTION_BATCH); ++k) {
      if (!tokens.empty()) tokens += '|';
      tokens += keys[k].first + ":" + keys[k].second;
    }
    out.push_back(nlohmann::json{{"action", add ? "subscribe" : "unsubscribe"}, {"tokens", tokens}}.dump());
  }
  return out;
}

void FirstockConnector::send_subscription(bool add, const std::vector<FeedKey>& keys) {
  for (const auto& f : subscription_frames(add, keys)) send_body(f);
}

void FirstockConnector::on_message(std::string_view data, bool binary) {
  if (binary) return;
  const auto j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_object()) return;
  const auto status = j.find("status");
  if (status != j.end() && status->is_string()) {
    const auto message = j.find("message");
    const std::string text = message != j.end() && message->is_string() ? base::lower(message->get<std::string>()) : "";
    // Matched in lower case on the stem, so "Authenticated" and "authentication" both count. Any
    // other success message falls through to the tick reading.
    if (*status == "success" && text.find("authenticat") != std::string::npos) {
      accept();
      return;
    }
    if (*status == "failed") {
      emit_state(false, "Firstock feed authentication refused. Press Connect again.");
      close_socket();
      return;
    }
  }
  std::vector<Tick> ticks;
  ticks_of(j, epoch_now(), ticks);
  if (ticks.empty()) return;
  // Fetched once per message, so its ticks are all filtered against the same set.
  const auto wanted = wanted_now();
  for (const auto& t : ticks) emit_filtered(t, *wanted);
}

}  // namespace velmora::marketdata
