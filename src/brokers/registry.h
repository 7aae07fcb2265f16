#pragma once

// Which credential boxes each supported broker's card shows, where each value is stored and
// under which keyword it reaches the broker's login. A broker is supported exactly when it is here.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::brokers {

struct Field {
  std::string label;
  std::string key;  // key in the secret store's credentials section and in the card's value map
  std::string arg;  // keyword of the broker's login
  bool secret = false;
  bool from_platform = false;
  std::string hint;
};

using FieldValues = std::map<std::string, std::string>;
using LoginKwargs = std::map<std::string, std::string>;

inline constexpr std::string_view REDIRECT_PATH = "/brokers/oauth/callback";

// The broker keys in their display order.
const std::vector<std::string>& supported_brokers();
const std::vector<Field>& fields_for(std::string_view broker);
bool is_supported(std::string_view broker);
// Display name ("Shoonya" for Finvasia); the broker text itself when it has none.
std::string broker_name(std::string_view broker);
// How every screen, alarm and notice names an account: the broker's display name and the client id
// ("Angel One A111"); the account key when neither is known.
std::string account_label(std::string_view broker, std::string_view client_id, std::string_view key);

// api_base (or the given base) + "/brokers/oauth/callback", or empty for a broker without one.
std::string redirect_url(std::string_view broker);
std::string redirect_url(std::string_view broker, std::string_view api_base);
std::string redirect_hint(std::string_view broker);

// Removes U+200B, U+200C, U+200D, U+2060, U+FEFF and U+00A0, then surrounding white space.
std::string clean_value(std::string_view value);

LoginKwargs build_login_kwargs(std::string_view broker, const FieldValues& values, std::string_view platform_client_id);

// Lenient rewrite of a TOTP key: decoded 5 bits a character, re-encoded without padding.
std::string canonical_totp_key(std::string_view key);
// The client's sentence when the key cannot make a code, else empty.
std::string totp_key_problem(std::string_view key, std::string_view broker = {});
// Labels of required boxes left empty, in box order.
std::vector<std::string> missing_fields(std::string_view broker, const FieldValues& values);

}  // namespace velmora::brokers
