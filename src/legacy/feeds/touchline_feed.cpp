/*
 * Turns touchline messages into ticks and keeps the log lines that go with them, leaving the
 * acknowledgement's type and wording to subclasses. Each text frame goes through decoder_, whose
 * result decides between a tick, silence, an acknowledgement line and a rate-limited error.
 */
#include "legacy/feeds/touchline_feed.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora::legacy::fxp {

TouchlineFeed::TouchlineFeed(std::string name, TouchlineOptions options, bool flow_reports)
    : Base(Policy{true, options.reconnect_delay_s, true, "", true, true}),
      name_(std::move(name)),
      options_(std::move(options)),
      flow_reports_(flow_reports) {
  // log() dereferences this pointer and on_data calls the clock unchecked, so both must be filled
  // before any frame arrives.
  if (!options_.log) options_.log = &feedlog();
  if (!options_.clock) options_.clock = steady_seconds;
}

marketdata::WsOptions TouchlineFeed::next_connection() {
  marketdata::WsOptions o;
  o.url = options_.ws_url;
  o.ping_interval_s = 3.0;
  o.ping_payload = R"({"t":"h"})";
  o.extra_ca_file = options_.ca_file;
  return o;
}

Base::Frame TouchlineFeed::subscription(const std::string& token, const std::string& exchange, const std::string&) {
  // Exchange NSE and token 22 give the key "NSE|22".
  return {nlohmann::json{{"t", "t"}, {"k", exchange + "|" + token}}.dump(), false};
}

void TouchlineFeed::on_data(std::string_view data, bool binary) {
  if (binary) return;
  IntTick t;
  const auto result = decoder_.decode(data, t);
  if (result == TouchlineDecoder::Result::tick) {
    const double now = options_.clock();
    if (!first_logged_) {
      first_logged_ = true;
      log().info(fmt::format("{} FEED: FIRST TICK received tk={} lp={}", name_, t.token, t.ltp));
      // The first tick starts the flow window, so the first report does not count time spent
      // waiting for data.
      flow_since_ = now;
    }
    if (flow_reports_) {
      ++flow_count_;
      // Checked only when a tick arrives, so a silent feed writes no flow line. With a window
      // begun at 100.0, a tick at 115.2 reports 15 seconds, the fraction cut off, and starts a new
      // window.
      if (now - flow_since_ >= 15.0) {
        log().info(fmt::format("{} FEED: flowing {} ticks/{}s (last tk={} lp={})", name_, flow_count_,
                               static_cast<long>(now - flow_since_), t.token, t.ltp));
        flow_count_ = 0;
        flow_since_ = now;
      }
    }
    emit(LtpTick{std::to_string(t.token), t.ltp});
    return;
  }
  if (result == TouchlineDecoder::Result::partial) return;
  if (result == TouchlineDecoder::Result::other) {
    if (decoder_.type() == ack_type()) log().info(fmt::format("{} FEED: {} {}", name_, ack_words(), data));
    return;
  }
  // A malformed frame or a touchline without a usable token or price: no tick, a line a minute.
  if (gate_.allow(options_.clock())) {
    const char* why = result == TouchlineDecoder::Result::malformed ? "not a JSON object" : "no usable tk or lp";
    // Dumping the raw frame as a JSON string escapes quotes and line breaks, which keeps it on one
    // log line; the replace handler stops invalid UTF-8 from throwing.
    log().error(
        fmt::format("{} FEED: data error {} raw={}", name_, why,
                    nlohmann::json(std::string(data)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
}

void TouchlineFeed::note_close(int code, const std::string& message) {
  log().info(fmt::format("{} FEED: ws CLOSED code={} msg={}", name_, code, message));
}

void TouchlineFeed::note_error(const std::string& error) {
  log().error(fmt::format("{} FEED: ws ERROR {}", name_, error));
}

}  // namespace velmora::legacy::fxp
