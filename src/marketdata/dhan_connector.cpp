/*
 * Runs one websocket connection to a market feed, from its address through subscriptions to
 * delivered ticks. The constructor takes the token and client id from the session headers, and
 * connection_url puts both into the address. run holds back while the plan check refuses the
 * client, then hands over to the base class loop. Binary messages go through parse_dhan_frames,
 * which calls the tick callback packet by packet.
 */
#include "marketdata/dhan_connector.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "brokers/connect.h"
#include "brokers/dhan/data_plan.h"
#include "marketdata/dhan_frames.h"

namespace velmora::marketdata {

namespace {

using base::percent_encode;

// A first header that is present but empty falls through to the second name; with neither, the
// result is an empty string.
std::string header(const SessionHeaders& h, const char* first, const char* second) {
  auto it = h.find(first);
  if (it != h.end() && !it->second.empty()) return it->second;
  it = h.find(second);
  return it == h.end() ? std::string() : it->second;
}

}  // namespace

DhanConnector::DhanConnector(const SessionHeaders& headers, std::string feed_host)
    : Connector("DhanConnector"),
      feed_host_(std::move(feed_host)),
      access_token_(header(headers, "access-token", "AccessToken")),
      client_id_(header(headers, "dhanClientId", "ID")) {
  ping_interval = 10.0;
  ping_payload.clear();
}

// Joined here rather than in the base destructor, because run and the other overrides use this
// class's strings, which are destroyed before the base part.
DhanConnector::~DhanConnector() { stop_and_join(); }

std::string DhanConnector::feed_host() {
  // Only an http or https origin is rewritten; an address already in websocket form is returned
  // unchanged.
  std::string host = brokers::broker_origin(FEED_HOST);
  if (host.rfind("http://", 0) == 0) return "ws://" + host.substr(7) + "/";
  if (host.rfind("https://", 0) == 0) return "wss://" + host.substr(8) + "/";
  return host;
}

std::string DhanConnector::refused_hint() const {
  return std::string("No prices from Dhan: the account has no ") + NO_PLAN_MARK +
         " (Dhan's Data API subscription; orders are unaffected). Buy it, then press Connect again.";
}

bool DhanConnector::refused_for_plan() const { return brokers::dhan::DATA_PLAN.refuses(client_id_); }

std::string DhanConnector::connection_url() {
  return feed_host_ + "?version=2&token=" + percent_encode(access_token_) + "&clientId=" + percent_encode(client_id_) +
         "&authType=2";
}

std::string DhanConnector::error_text(const std::string& error) const {
  std::string out = error;
  // An empty token must be skipped: find would match it at position 0 every time and the loop
  // would not end.
  if (!access_token_.empty())
    for (auto pos = out.find(access_token_); pos != std::string::npos; pos = out.find(access_token_))
      out.replace(pos, access_token_.size(), "***");
  return out;
}

void DhanConnector::run() {
  // The plan is checked again after each wait, so a changed answer lets the connection start
  // without a new object. A true result from wait_or_stop ends the run.
  while (refused_for_plan()) {
    emit_state(false, refused_hint());
    if (wait_or_stop(NO_PLAN_BACKOFF_S)) return;
  }
  if (stopping()) return;
  Connector::run();
}

void DhanConnector::on_open() { emit_state(true, "open"); }

void DhanConnector::on_message(std::string_view data, bool binary) {
  if (!binary) return;
  const auto cb = callbacks();  // once per message, not per packet
  parse_dhan_frames(
      data, epoch_now(),
      [&cb](const Tick& t) {
        if (cb->first) cb->first(t);
      },
      [](int code) { VL_ERROR("feed", "Dhan feed: server disconnect {} ({})", code, dhan_disconnect_reason(code)); });
}

std::vector<std::string> DhanConnector::batches(int request_code, const std::vector<FeedKey>& keys) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < keys.size(); i += BATCH) {
    // With 250 keys the batches cover 0-99, 100-199 and 200-249, and the last InstrumentCount is
    // 50. No keys give no messages.
    const std::size_t end = std::min(keys.size(), i + BATCH);
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t k = i; k < end; ++k)
      list.push_back({{"ExchangeSegment", std::string(dhan_segment_of(keys[k].first, keys[k].second))},
                      {"SecurityId", keys[k].second}});
    nlohmann::json msg = {
        {"RequestCode", request_code}, {"InstrumentCount", end - i}, {"InstrumentList", std::move(list)}};
    out.push_back(msg.dump());
  }
  return out;
}

void DhanConnector::subscribe(const std::vector<FeedKey>& keys) {
  if (keys.empty()) return;
  std::vector<FeedKey> index, others;
  // Index keys are requested with DHAN_QUOTE and the rest with DHAN_FULL, so a mixed list goes out
  // as separate messages.
  for (const auto& k : keys) (dhan_segment_of(k.first, k.second) == "IDX_I" ? index : others).push_back(k);
  for (const auto& m : batches(DHAN_QUOTE, index)) send(m);
  for (const auto& m : batches(DHAN_FULL, others)) send(m);
}

void DhanConnector::unsubscribe(const std::vector<FeedKey>& keys) {
  for (const auto& m : batches(DHAN_UNSUB, keys)) send(m);
}

}  // namespace velmora::marketdata
