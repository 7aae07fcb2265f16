/*
 * Adapts the generic connector to the Kite ticker: it builds the login address from session
 * headers, turns feed keys into JSON control frames and passes binary frames to the Kite parser.
 * Subscribing also records which exchange each numeric token belongs to, and the parser is given
 * that map along with each binary frame. The map is shared between both paths, so it is replaced
 * as a whole under a lock and never edited in place.
 */
#include "marketdata/zerodha_connector.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "marketdata/stream_util.h"

namespace velmora::marketdata {

namespace {

// Accepts decimal digits that fit 32 bits: "408065" passes, while an empty string, "12a" and
// "4294967296" give nullopt. Callers skip such keys.
std::optional<std::uint32_t> token_number(const std::string& token) {
  if (token.empty()) return std::nullopt;
  for (char c : token)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return v;
}

}  // namespace

ZerodhaConnector::ZerodhaConnector(const SessionHeaders& h, std::string feed)
    : Connector("ZerodhaConnector"),
      origin_(feed.empty() ? feed_origin(FEED_HOST) : std::move(feed)),
      exchanges_(std::make_shared<const KiteExchangeMap>()) {
  forbidden_means_no_plan = true;
  api_key_ = first_header(h, {"API"});
  access_token_ = first_header(h, {"AccessToken"});
  const std::string auth = first_header(h, {"Authorization"});
  // The combined header is used when either separate one is missing, and then replaces both:
  // "token k:t" gives key "k" and token "t", split at the first colon.
  if ((api_key_.empty() || access_token_.empty()) && auth.rfind("token ", 0) == 0) {
    const std::string rest = auth.substr(6);
    const auto colon = rest.find(':');
    if (colon != std::string::npos) {
      api_key_ = rest.substr(0, colon);
      access_token_ = rest.substr(colon + 1);
    }
  }
}

// Called here because the base destructor runs only after this class's map and mutex are gone.
ZerodhaConnector::~ZerodhaConnector() { stop_and_join(); }

std::string ZerodhaConnector::connection_url() {
  // Encoding keeps characters such as "&" or "=" in either value from breaking up the query.
  return origin_ + "?api_key=" + base::percent_encode(api_key_) +
         "&access_token=" + base::percent_encode(access_token_);
}

std::string ZerodhaConnector::refused_hint() const {
  return std::string("No prices from Zerodha: the Kite Connect app has no ") + NO_PLAN_MARK +
         " (Kite's paid Connect plan). Buy the plan, or if it is active, press Connect again -- a newer login on the "
         "same API key replaces this session.";
}

std::string ZerodhaConnector::error_text(const std::string& error) const {
  std::string out = error;
  replace_all(out, access_token_, "[redacted]");
  return strip_addresses(out);
}

void ZerodhaConnector::on_open() { emit_state(true, "open"); }

std::shared_ptr<const KiteExchangeMap> ZerodhaConnector::exchanges() const {
  std::lock_guard lock(map_mu_);
  return exchanges_;
}

void ZerodhaConnector::on_message(std::string_view data, bool binary) {
  if (!binary) {
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // is ignored.
    const auto j = nlohmann::json::parse(data, nullptr, false);
    if (j.is_object() && j.value("type", "") == "error") {
      const auto d = j.find("data");
      const std::string text = d == j.end() ? std::string() : d->is_string() ? d->get<std::string>() : d->dump();
      write_log(Level::error, "Zerodha feed: " + error_text(text));
    }
    return;
  }
  const auto map = exchanges();
  const auto cb = callbacks();
  parse_kite_frame(data, *map, epoch_now(), [&cb](const Tick& t) {
    if (cb->first) cb->first(t);
  });
}

// Token 5633 gives a subscribe frame with [5633], then a mode frame with ["full",[5633]]. With no
// usable token the list is empty and the map untouched.
std::vector<std::string> ZerodhaConnector::subscription_frames(const std::vector<FeedKey>& keys) {
  nlohmann::json tokens = nlohmann::json::array();
  std::vector<std::pair<std::uint32_t, std::string>> learned;
  for (const auto& [exchange, token] : keys)
    if (auto v = token_number(token)) {
      tokens.push_back(*v);
      learned.emplace_back(*v, exchange);
    }
  if (tokens.empty()) return {};
  {
    std::lock_guard lock(map_mu_);
    // A copy is changed and swapped in, because a message being parsed may still hold the old map.
    // If a token repeats, its last exchange stays.
    auto next = std::make_shared<KiteExchangeMap>(*exchanges_);
    for (auto& [v, exchange] : learned) (*next)[v] = exchange;
    exchanges_ = std::move(next);
  }
  return {nlohmann::json{{"a", "subscribe"}, {"v", tokens}}.dump(),
          nlohmann::json{{"a", "mode"}, {"v", {"full", tokens}}}.dump()};
}

// An empty result means there is nothing to send. Map entries of dropped tokens are kept.
std::string ZerodhaConnector::unsubscription_frame(const std::vector<FeedKey>& keys) {
  nlohmann::json tokens = nlohmann::json::array();
  for (const auto& k : keys)
    if (auto v = token_number(k.second)) tokens.push_back(*v);
  if (tokens.empty()) return {};
  return nlohmann::json{{"a", "unsubscribe"}, {"v", tokens}}.dump();
}

void ZerodhaConnector::subscribe(const std::vector<FeedKey>& keys) {
  for (const auto& f : subscription_frames(keys)) send(f);
}

void ZerodhaConnector::unsubscribe(const std::vector<FeedKey>& keys) {
  const std::string f = unsubscription_frame(keys);
  if (!f.empty()) send(f);
}

}  // namespace velmora::marketdata
