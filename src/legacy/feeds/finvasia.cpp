/*
 * Supplies the address and the login message for a touchline feed whose connection handling lives
 * in its base classes. The credentials are read from the session once, at construction, and reused
 * at every opening, so a new login needs a new object.
 */
#include "legacy/feeds/finvasia.h"

#include "legacy/brokerapi/brokerapi.h"
#include "marketdata/stream_util.h"

#include <fmt/format.h>

namespace velmora::legacy::fxp {
namespace {

TouchlineOptions with_defaults(TouchlineOptions o) {
  if (o.ws_url.empty()) o.ws_url = marketdata::feed_origin("wss://api.shoonya.com") + "/NorenWSAPI/";
  return o;
}

}  // namespace

finvasia::finvasia(const nlohmann::json& session, TouchlineOptions options)
    : TouchlineFeed("Finvasia", with_defaults(std::move(options)), false),
      user_(brokerapi::text_of(session, "Id")),
      access_token_(brokerapi::text_of(session, "OAuthToken")) {
  if (access_token_.empty()) access_token_ = brokerapi::text_of(session, "AccessToken");
}

finvasia::~finvasia() { stop_and_join(); }

// The user id fills both uid and actid. Base calls this with its mutex held and sends the result
// ahead of the recorded subscriptions.
std::optional<Base::Frame> finvasia::greeting() {
  return Frame{nlohmann::json{{"t", "a"},
                              {"uid", user_},
                              {"actid", user_},
                              {"accesstoken", access_token_},
                              {"source", "API"}}
                   .dump(),
               false};
}

// Runs after the greeting was handed to the socket, and logs the user id but not the token.
void finvasia::note_open() { log().info(fmt::format("Finvasia FEED: ws OPEN, sending OAuth auth uid={}", user_)); }

}  // namespace velmora::legacy::fxp
