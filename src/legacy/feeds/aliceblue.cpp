/*
 * Connects the touchline feed to the AliceBlue socket. Construction opens a websocket session over
 * REST, and starting the feed tries this again if it failed. The base class then runs the
 * connection and takes its handshake frame from here, built from the user id and hashed token
 * derived once at construction.
 */
#include "legacy/feeds/aliceblue.h"

#include "base/digest.h"
#include "brokers/connect.h"
#include "legacy/brokerapi/alice_blue.h"
#include "legacy/brokerapi/brokerapi.h"
#include "legacy/brokerapi/older_http.h"
#include "legacy/brokerapi/session_headers.h"
#include "marketdata/stream_util.h"

#include <fmt/format.h>

namespace velmora::legacy::fxp {

// The second hash runs over the hexadecimal text of the first, not over its raw 32 bytes; hashing
// the bytes would give a different token.
std::string alice_socket_token(const std::string& session_token) {
  return base::sha256_hex(base::sha256_hex(session_token));
}

namespace {

AliceBlueFeedOptions with_defaults(AliceBlueFeedOptions o) {
  if (o.ws_url.empty()) o.ws_url = marketdata::feed_origin("wss://ws1.aliceblueonline.com") + "/NorenWS/";
  if (o.rest_base.empty()) o.rest_base = brokers::broker_origin(brokerapi::ALICE_ORDER_HOST);
  o.rest_base = brokerapi::strip_slashes(o.rest_base);
  if (!o.send) o.send = brokerapi::one_request_send(o.ca_file);
  return o;
}

}  // namespace

aliceblue::aliceblue(const nlohmann::json& session, AliceBlueFeedOptions options)
    : aliceblue(session, with_defaults(std::move(options)), 0) {}

// The unnamed int only tells this constructor from the public one. Delegating lets the defaults be
// filled in before the base class, which is initialised first, receives the options.
aliceblue::aliceblue(const nlohmann::json& session, AliceBlueFeedOptions options, int)
    : TouchlineFeed("AliceBlue", options, true),
      session_(session),
      user_(brokerapi::text_of(session, "ID")),
      socket_token_(alice_socket_token(brokerapi::text_of(session, "susertoken"))),
      rest_base_(options.rest_base),
      send_(options.send) {
  open_session();
}

// Stops here, while this class's members and overrides still exist; in the base destructor they
// would already be gone.
aliceblue::~aliceblue() { stop_and_join(); }

void aliceblue::open_session() {
  brokerapi::OlderCall call;
  call.method = "POST";
  call.url = rest_base_ + "/open-api/od/v1/profile/createWsSess";
  call.headers = brokerapi::request_headers(session_);
  call.body = nlohmann::json{{"source", "API"}, {"userId", user_}}.dump();
  call.timeout_s = 15.0;
  // An exception is logged and not passed on, so construction still succeeds; session_opened_ then
  // stays false, which makes start_websocket try again.
  try {
    base::HttpResponse reply = brokerapi::perform(send_, call);
    session_opened_ = true;
    log().info(fmt::format("AliceBlue FEED: createWsSess status={} body={}", reply.status, reply.body.substr(0, 200)));
  } catch (const std::exception& e) {
    log().error(fmt::format("AliceBlue FEED: ws_login error {}", e.what()));
  }
}

// A second failure does not hold up the start: the socket is started either way.
void aliceblue::start_websocket(Callbacks callbacks, bool run_thread) {
  if (!session_opened_) open_session();
  TouchlineFeed::start_websocket(std::move(callbacks), run_thread);
}

// The socket receives the double hash in place of the session token itself.
std::optional<Base::Frame> aliceblue::greeting() {
  return Frame{nlohmann::json{{"t", "c"},
                              {"uid", user_ + "_API"},
                              {"actid", user_ + "__API"},
                              {"susertoken", socket_token_},
                              {"source", "API"}}
                   .dump(),
               false};
}

void aliceblue::note_open() {
  log().info(fmt::format("AliceBlue FEED: ws OPEN, sending 'c' handshake uid={}_API", user_));
}

}  // namespace velmora::legacy::fxp
