/*
 * Obtains a socket address over HTTP, spends it on one connection and decodes the binary messages
 * that follow into ticks. The constructor fetches the first address, so bad credentials show up
 * before any thread starts; next_connection uses that one and fetches another for each later
 * connection. address_ is the link between the two: an empty string means that a new call is due.
 */
#include "legacy/feeds/upstox.h"

#include "brokers/connect.h"
#include "legacy/brokerapi/brokerapi.h"
#include "legacy/brokerapi/older_http.h"
#include "legacy/brokerapi/session_headers.h"

#include <fmt/format.h>

#include <iostream>
#include <random>

namespace velmora::legacy::fxp {
namespace {

std::string random_uuid() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng(), lo = rng();
  // The masks fix the version and variant bits and leave the rest random. A third group of f123
  // becomes 4123, and a fourth group of f234 becomes b234, since its first digit must be 8, 9, a
  // or b.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x4000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                     lo & 0xFFFFFFFFFFFFULL);
}

}  // namespace

std::string upstox_subscription(const std::string& instrument_key) {
  nlohmann::json request = {{"guid", random_uuid()},
                            {"method", "sub"},
                            {"data", {{"mode", "ltpc"}, {"instrumentKeys", nlohmann::json::array({instrument_key})}}}};
  return request.dump();
}

upstox::upstox(const nlohmann::json& session, UpstoxFeedOptions options)
    : Base(Policy{true, options.reconnect_delay_s, false, "Unexpected error: ", true, true}),
      headers_(brokerapi::request_headers(session.is_object() ? session.value("headers", nlohmann::json::object())
                                                              : nlohmann::json::object())),
      options_(std::move(options)) {
  if (options_.rest_base.empty()) options_.rest_base = brokers::broker_origin("https://api.upstox.com");
  options_.rest_base = brokerapi::strip_slashes(options_.rest_base);
  if (!options_.send) options_.send = brokerapi::one_request_send(options_.ca_file);
  if (!options_.log) options_.log = &feedlog();
  try {
    // Needs headers_ and the defaults set above: the base address, the sender and the log.
    address_ = authorize();
  } catch (const std::exception& e) {
    std::cout << "An unexpected error in endpoint_generator: " << e.what() << std::endl;
    throw;
  }
}

// Stops the feed here, while this class's overrides and members still exist; by the time the base
// destructor runs they are gone.
upstox::~upstox() { stop_and_join(); }

std::string upstox::authorize() {
  brokerapi::OlderCall call;
  call.url = options_.rest_base + "/v2/feed/market-data-feed/authorize";
  call.headers = headers_;
  call.timeout_s = 15.0;
  base::HttpResponse reply = brokerapi::perform(options_.send, call);
  // The reply holds a single-use socket address with its code: it is never printed or logged.
  nlohmann::json body = brokerapi::parse_reply(reply.body, "Upstox feed authorise");
  const nlohmann::json data = body.is_object() ? body.value("data", nlohmann::json::object()) : nlohmann::json();
  std::string address = brokerapi::text_of(data, "authorized_redirect_uri");
  // The error carries the HTTP status but not the reply's body.
  if (address.empty())
    throw brokerapi::BrokerApiError("Upstox feed authorise: HTTP " + std::to_string(reply.status) +
                                    " without a socket address");
  return address;
}

void upstox::start_websocket(Callbacks callbacks, bool run_thread) {
  if (!run_thread) return;
  Base::start_websocket(std::move(callbacks), true);
}

marketdata::WsOptions upstox::next_connection() {
  // A failure here is thrown to the caller, and address_ stays empty, so the next attempt
  // authorises again.
  if (address_.empty()) address_ = authorize();
  marketdata::WsOptions o;
  o.url = std::move(address_);
  // A moved-from string has no guaranteed content; clearing it makes sure that the used address is
  // not offered twice.
  address_.clear();
  o.ping_interval_s = 20.0;
  o.ping_payload = "";
  o.extra_ca_file = options_.ca_file;
  return o;
}

Base::Frame upstox::subscription(const std::string& token, const std::string&, const std::string&) {
  return {upstox_subscription(token), true, token};
}

void upstox::on_data(std::string_view data, bool binary) {
  if (!binary) return;
  // The gate is asked only after a failed decode, so good messages do not use up its allowance.
  // The key is copied into the tick because it refers to the decoder's reused message.
  if (!decoder_.decode(data, [this](std::string_view key, double ltp) { emit(LtpTick{std::string(key), ltp}); }) &&
      gate_.allow(steady_seconds()))
    options_.log->error(fmt::format("Upstox FEED: a message of {} bytes could not be decoded", data.size()));
}

}  // namespace velmora::legacy::fxp
