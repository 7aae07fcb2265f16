/*
 * Obtains a Dhan access token in three steps: request a consent id, build the sign-in address for
 * it, and exchange the token id from that page. Each step needs the result of the one before, and
 * DhanAuth itself keeps just the sender and the host. A reply counts as refused when the expected
 * field is blank; the HTTP status is quoted only when the body gives no JSON. The other functions
 * work on text alone: they pull ids out of pasted addresses and tokens, build the session headers
 * and word login failures for the client.
 */
#include "brokers/dhan/consent.h"

#include "base/http_json.h"
#include "base/tunnel_transport.h"
#include "brokers/dhan/dhan_error.h"
#include "brokers/dhan/text_util.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>

namespace velmora::brokers::dhan {
namespace {

// A value of blanks counts as missing, so an errorMessage of " " falls through to message. The
// chosen value is returned untrimmed; callers trim it where that matters.
std::string first_non_empty(const nlohmann::json& reply, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    std::string value = member_text(reply, key);
    if (!trim(value).empty()) return value;
  }
  return {};
}

// The refusal text of a reply: errorMessage, else message, else the whole reply, cut to 200 characters.
std::string refusal_text(const nlohmann::json& reply, const std::string& body) {
  std::string text = first_non_empty(reply, {"errorMessage", "message"});
  return first_chars(text.empty() ? body : text, 200);
}

// Both calls carry the app's credentials as headers, not in the address. The limit of 20.0 s
// becomes 20000 ms and is set separately for connecting and for the reply.
base::HttpRequest auth_request(std::string method, std::string url, std::string_view app_id,
                               std::string_view app_secret) {
  base::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {
      {"app_id", std::string(app_id)}, {"app_secret", std::string(app_secret)}, {"Accept", "application/json"}};
  auto limit = std::chrono::milliseconds(static_cast<long long>(CONSENT_HTTP_TIMEOUT_S * 1000));
  request.connect_timeout = limit;
  request.reply_timeout = limit;
  return request;
}

// Accepts both the URL-safe and the standard alphabet, stops at the first '=' and gives nullopt
// for any other character. Six bits arrive per character and a byte leaves once eight are waiting:
// for "TW", 19 and 22 make 1238 with 12 bits held, so 1238 >> 4 = 77 goes out and 4 bits stay.
std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text) {
  std::vector<unsigned char> out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-' || c == '+')
      v = 62;
    else if (c == '_' || c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    // Old bits may shift off the top of the buffer; that is harmless, since at most 12 low bits
    // are still in use.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
    }
  }
  // One character over a multiple of four carries no whole byte: not base64.
  if (text.size() % 4 == 1) return std::nullopt;
  return out;
}

// Keeps a key from matching inside a longer name: in "?mytokenId=5" the letter before "tokenId"
// rules the match out.
bool is_key_start(std::string_view text, size_t at) {
  if (at == 0) return true;
  char c = text[at - 1];
  return c == '?' || c == '&' || c == '#' || c == ';' || c == '/' || std::isspace(static_cast<unsigned char>(c)) ||
         c == '"' || c == '\'';
}

// The first value of `key` written as a query parameter anywhere in the text.
std::optional<std::string> query_value(std::string_view text, std::string_view key) {
  std::string needle = std::string(key) + "=";
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    if (!is_key_start(text, at)) continue;
    size_t begin = at + needle.size();
    size_t end = begin;
    // The quote and backslash stops let a value be read out of quoted or escaped text as well as a
    // plain address. From "?a=1&tokenId=ab%2Fc#x" the slice is "ab%2Fc", decoded to "ab/c".
    while (end < text.size()) {
      char c = text[end];
      if (c == '&' || c == '#' || c == '"' || c == '\'' || c == '\\' || std::isspace(static_cast<unsigned char>(c)))
        break;
      ++end;
    }
    return percent_decode(text.substr(begin, end - begin));
  }
  return std::nullopt;
}

}  // namespace

// An empty sender is replaced by the login tunnel's. Trailing slashes are dropped because the
// paths added later begin with one.
DhanAuth::DhanAuth(HttpSend send, std::string auth_host)
    : send_(send ? std::move(send) : login_tunnel_send()), host_(std::move(auth_host)) {
  while (!host_.empty() && host_.back() == '/') host_.pop_back();
}

std::string DhanAuth::generate_consent(std::string_view app_id, std::string_view app_secret,
                                       std::string_view client_id) const {
  auto request = auth_request("POST", host_ + "/app/generate-consent?client_id=" + percent_encode(trim(client_id)),
                              app_id, app_secret);
  base::HttpResponse response;
  try {
    response = send_(request);
  } catch (const base::HttpError& e) {
    // A request that may have reached Dhan already counts against the consent limit: not a
    // failure the login may simply try again.
    if (base::never_reached_broker(e)) throw;
    throw DhanError(CONSENT_UNANSWERED);
  }
  auto reply = base::parse_json_body(response);
  if (!reply) throw DhanError("Dhan consent: HTTP " + std::to_string(response.status));
  // Tested before the missing id, or a reached limit would be reported as a refused API key.
  if (member_text(*reply, "errorCode") == "CONSENT_LIMIT_EXCEED") throw DhanError(CONSENT_THROTTLED);
  std::string consent = trim(member_text(*reply, "consentAppId"));
  if (consent.empty())
    throw DhanError("Dhan refused the API KEY / API SECRET on this card: " + refusal_text(*reply, response.body));
  return consent;
}

std::string DhanAuth::consent_login_url(std::string_view consent_app_id) const {
  return host_ + "/login/consentApp-login?consentAppId=" + percent_encode(consent_app_id);
}

// Unlike generate_consent, a transport error passes through unchanged here. The token id is
// encoded again because extract_token_id returns it decoded.
ConsentRecord DhanAuth::consume_consent(std::string_view app_id, std::string_view app_secret,
                                        std::string_view token_id) const {
  auto request =
      auth_request("GET", host_ + "/app/consumeApp-consent?tokenId=" + percent_encode(token_id), app_id, app_secret);
  base::HttpResponse response = send_(request);
  auto reply = base::parse_json_body(response);
  if (!reply) throw DhanError("Dhan token exchange: HTTP " + std::to_string(response.status));
  ConsentRecord record;
  record.access_token = trim(first_non_empty(*reply, {"accessToken", "access_token"}));
  // Without a token, the broker's own words become the whole error.
  if (record.access_token.empty()) throw DhanError(refusal_text(*reply, response.body));
  record.expiry = member_text(*reply, "expiryTime");
  record.dhan_client_id = trim(member_text(*reply, "dhanClientId"));
  return record;
}

bool holds_token_id(std::string_view text) { return contains(text, "tokenId=") || contains(text, "token_id="); }

std::string extract_token_id(std::string_view text) {
  std::string cleaned = trim(text);
  if (cleaned.empty()) return {};
  if (!holds_token_id(cleaned)) return cleaned;
  if (auto value = query_value(cleaned, "tokenId")) return trim(*value);
  if (auto value = query_value(cleaned, "token_id")) return trim(*value);
  // Reached when the key appears but not as a parameter, as in "mytokenId=5". Returning the text
  // as a bare id would send a wrong token to the exchange.
  return {};
}

// Reads the part after the first dot, up to the second dot or the end of the text. Every failure
// on the way, from a missing dot to a bad payload, gives an empty string, so empty means unknown
// rather than wrong.
std::string client_id_from_token(std::string_view access_token) {
  std::string token = trim(access_token);
  size_t first_dot = token.find('.');
  if (first_dot == std::string::npos) return {};
  size_t second_dot = token.find('.', first_dot + 1);
  std::string_view payload = std::string_view(token).substr(
      first_dot + 1, second_dot == std::string::npos ? std::string::npos : second_dot - first_dot - 1);
  auto bytes = base64url_decode(payload);
  if (!bytes || bytes->empty()) return {};
  // Broken UTF-8 is repaired first, and the parser is told not to throw; bad JSON comes back as a
  // discarded value.
  auto claims = nlohmann::json::parse(utf8_repaired(std::string(bytes->begin(), bytes->end())), nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return {};
  // The order is a preference: the general "sub" claim is used only when the three names before it
  // are blank.
  for (auto key : {"dhanClientId", "dhan_client_id", "clientId", "sub"}) {
    std::string value = trim(member_text(claims, key));
    if (!value.empty()) return value;
  }
  return {};
}

// The JSON library turns a list of string-led pairs into an object. Token and id are each stored
// under two names.
nlohmann::json headers_for(std::string_view access_token, std::string_view client_id) {
  std::string token(access_token), id(client_id);
  return {{"Accept", "application/json"},
          {"Content-Type", "application/json"},
          {"access-token", token},
          {"dhanClientId", id},
          {"ID", id},
          {"AccessToken", token},
          {"Broker", "Dhan"}};
}

// Matching is done on a lower-case copy, and the order of the groups matters. A refusal can quote
// page text that says "too many requests", so throttling is tested before the general refusal.
std::string explain_login_failure(std::string_view failure) {
  std::string text(failure);
  std::string low = lower(text);
  auto any = [&](std::initializer_list<std::string_view> parts) {
    for (auto part : parts)
      if (contains(low, part)) return true;
    return false;
  };
  if (any({"unable to obtain driver", "cannot find chrome", "no chrome binary", "chrome not reachable",
           "session not created", "chromedriver"}))
    return "The Dhan login needs Google Chrome, and it could not be started on this PC. Install Google Chrome, "
           "then press Connect again.";
  if (any({"too many requests", "try again after"}))
    return "Dhan is blocking logins for a few minutes after too many attempts. Wait, then press Connect once.";
  if (contains(low, "rejected by broker page")) {
    // Cuts our own prefix at the first colon and keeps the quoted page text after it.
    size_t colon = text.find(':');
    return "Dhan refused the login: " + trim(colon == std::string::npos ? text : text.substr(colon + 1));
  }
  if (any({"timed out waiting for callback", "required broker login field"})) {
    struct Step {
      std::initializer_list<std::string_view> markers;
      const char* step;
      const char* field;
    };
    static const std::array<Step, 3> steps = {{{{"verify with totp"}, "TOTP", "TOTP key"},
                                               {{"enter pin", "pin for your account"}, "PIN", "PIN"},
                                               {{"mobile number"}, "mobile number", "mobile number"}}};
    // The failure text ends with a page excerpt, and the first marker found in it names the step.
    // An excerpt with "Enter PIN" gives the PIN sentence, unless "verify with totp" is there too.
    for (const auto& step : steps)
      for (auto marker : step.markers)
        if (contains(low, marker))
          return std::string("Dhan's login stopped at the ") + step.step + " step. Check the " + step.field +
                 " saved on this card, then press Connect again.";
    return "Dhan's login page did not finish loading. Check the internet connection and press Connect again.";
  }
  return text;
}

}  // namespace velmora::brokers::dhan
