#pragma once

// Dhan's app-consent token flow: ask the authentication host for a consent, let the client sign in
// on the consent page, and exchange the one-use token id that page hands back for an access token.
// Also the small readers of pasted text and tokens, and the session's header map.

#include "brokers/dhan/dhan_http.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace velmora::brokers::dhan {

inline constexpr std::string_view DHAN_AUTH_HOST = "https://auth.dhan.co";
inline constexpr double CONSENT_HTTP_TIMEOUT_S = 20.0;

inline constexpr const char* CONSENT_THROTTLED =
    "Dhan is throttling logins for this app (CONSENT_LIMIT_EXCEED). Wait a few minutes and try once more.";

inline constexpr const char* CONSENT_UNANSWERED =
    "Dhan did not answer the login request. Wait a minute, then press Connect once.";

// The token exchange's result. `expiry` is kept as the broker wrote it; the session ends at the
// next local midnight whatever it says.
struct ConsentRecord {
  std::string access_token;
  std::string expiry;
  std::string dhan_client_id;
};

// The authentication host's two calls. Transport failures are raised as base::HttpError, since a
// login that got no reply may be asked again; refusals as DhanError. A consent request that may
// have reached Dhan is never asked again: its lost answer is a DhanError too.
class DhanAuth {
 public:
  explicit DhanAuth(HttpSend send = {}, std::string auth_host = std::string(DHAN_AUTH_HOST));

  std::string generate_consent(std::string_view app_id, std::string_view app_secret, std::string_view client_id) const;
  std::string consent_login_url(std::string_view consent_app_id) const;
  ConsentRecord consume_consent(std::string_view app_id, std::string_view app_secret, std::string_view token_id) const;

  const std::string& auth_host() const { return host_; }

 private:
  HttpSend send_;
  std::string host_;
};

// The token id in pasted text: empty for blank text; the `tokenId` (else `token_id`) query value of
// text that holds either key; any other text trimmed, as a bare id.
std::string extract_token_id(std::string_view text);
// True when pasted text names a token id rather than being an access token itself.
bool holds_token_id(std::string_view text);

// The Dhan client id a token's payload names, or empty. The signature is not checked: the claim
// only lets us refuse a token of another account early; the broker refuses it on every call anyway.
std::string client_id_from_token(std::string_view access_token);

// The header map of the day's BrokerSession.
nlohmann::json headers_for(std::string_view access_token, std::string_view client_id);

// The client's sentence for a browser login that failed twice.
std::string explain_login_failure(std::string_view failure);

}  // namespace velmora::brokers::dhan
