#include "base/redact.h"

#include <array>
#include <cstring>

namespace velmora::base {
namespace {

// Secret-looking keys, lower case. The first 35 are the long-standing list; the rest are session
// fields of the brokers added since (header names with hyphens included).
constexpr std::string_view KEYS[] = {
    "authorization", "accesstoken", "access_token", "refreshtoken", "refresh_token", "usersession",
    "user_session",  "susertoken",  "sessionid",    "session_id",   "api_secret",    "api_secrect",
    "apisecret",     "api_key",     "apikey",       "appcode",      "app_code",      "password",
    "passwd",        "pwd",         "totp",         "twofa",        "two_fa",        "checksum",
    "authcode",      "auth_code",   "enckey",       "enc_key",      "userdata",      "user_data",
    "vendor_key",    "vendorkey",   "api",          "secret",       "session",
    // broker session fields
    "jkey", "sid", "auth", "x-api-key", "x-privatekey", "x-feed-token", "oauthtoken", "app_secret", "mpin",
};

constexpr std::size_t MAX_KEY = 16;

// Character classes over bytes. Bytes of multi-byte UTF-8 characters count as non-word, so a key right
// after a non-ASCII character is still taken as a whole word (more scrubbing, never less).
struct Classes {
  std::array<bool, 256> word{}, space{}, b64{}, value_stop{};
  std::array<unsigned char, 256> lower{};
  // keys bucketed by length
  std::array<std::array<std::string_view, 8>, MAX_KEY + 1> by_len{};
  std::array<std::size_t, MAX_KEY + 1> count{};
  std::array<bool, 256> key_first{};
};

constexpr Classes make_classes() {
  Classes k{};
  for (int c = 0; c < 256; ++c) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    k.word[c] = alpha || digit || c == '_';
    k.b64[c] = alpha || digit || c == '_' || c == '-';
    k.space[c] = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    k.value_stop[c] = k.space[c] || c == ',' || c == ';' || c == '}' || c == ')';
    k.lower[c] = static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  }
  for (std::string_view key : KEYS) {
    k.by_len[key.size()][k.count[key.size()]++] = key;
    auto first = static_cast<unsigned char>(key[0]);
    k.key_first[first] = true;
    k.key_first[first - 32] = true;  // keys start with a letter
  }
  return k;
}

constexpr Classes K = make_classes();

inline unsigned char at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool is_key(std::string_view s) {
  if (s.size() > MAX_KEY) return false;
  const auto& bucket = K.by_len[s.size()];
  for (std::size_t k = 0; k < K.count[s.size()]; ++k) {
    std::string_view key = bucket[k];
    std::size_t i = 0;
    while (i < s.size() && K.lower[static_cast<unsigned char>(s[i])] == static_cast<unsigned char>(key[i])) ++i;
    if (i == s.size()) return true;
  }
  return false;
}

// Length of the signed token starting at `i` ("eyJ" already seen), or 0.
std::size_t token_at(std::string_view s, std::size_t i) {
  std::size_t n = s.size();
  std::size_t j = i + 3;
  for (int part = 0; part < 3; ++part) {
    std::size_t start = j;
    while (j < n && K.b64[at(s, j)]) ++j;
    if (j - start < 8) return 0;
    if (part < 2) {
      if (j >= n || s[j] != '.') return 0;
      ++j;
    }
  }
  return j - i;
}

// End of the secret value starting at `v`, or npos when what follows is not a value.
std::size_t value_end(std::string_view s, std::size_t v) {
  std::size_t n = s.size();
  if (v >= n) return std::string_view::npos;
  unsigned char c = at(s, v);
  if (c == '"' || c == '\'') {
    std::size_t j = v + 1;
    while (j < n && s[j] != '"' && s[j] != '\'') ++j;
    if (j < n && j - v - 1 >= 4) return j + 1;
  }
  if (v + 6 < n && K.lower[c] == 'b' && K.lower[at(s, v + 1)] == 'e' && K.lower[at(s, v + 2)] == 'a' &&
      K.lower[at(s, v + 3)] == 'r' && K.lower[at(s, v + 4)] == 'e' && K.lower[at(s, v + 5)] == 'r' &&
      K.space[at(s, v + 6)]) {
    std::size_t j = v + 6;
    while (j < n && K.space[at(s, j)]) ++j;
    std::size_t start = j;
    while (j < n && !K.space[at(s, j)]) ++j;
    if (j > start) return j;
  }
  std::size_t j = v;
  while (j < n && !K.value_stop[at(s, j)]) ++j;
  if (j - v >= 4) return j;
  return std::string_view::npos;
}

// After a key ending at `e`: optional closing quote, blanks, ':' or '=', blanks. Returns where the value
// starts, or npos.
std::size_t after_separator(std::string_view s, std::size_t e) {
  std::size_t n = s.size();
  std::size_t j = e;
  if (j < n && (s[j] == '"' || s[j] == '\'')) ++j;
  while (j < n && K.space[at(s, j)]) ++j;
  if (j >= n || (s[j] != ':' && s[j] != '=')) return std::string_view::npos;
  ++j;
  while (j < n && K.space[at(s, j)]) ++j;
  return j;
}

// Pass 1: signed tokens. Returns false (and leaves `out` alone) when the text holds none.
bool scrub_tokens(std::string_view s, std::string& out) {
  std::size_t pos = s.find("eyJ");
  if (pos == std::string_view::npos) return false;
  bool any = false;
  std::size_t last = 0;
  while (pos != std::string_view::npos) {
    std::size_t len = token_at(s, pos);
    if (len == 0) {
      pos = s.find("eyJ", pos + 1);
      continue;
    }
    if (!any) out.reserve(s.size());
    any = true;
    out.append(s.substr(last, pos - last));
    out.append(REDACTED);
    last = pos + len;
    pos = s.find("eyJ", last);
  }
  if (any) out.append(s.substr(last));
  return any;
}

// Pass 2: values after secret-looking keys.
void scrub_values(std::string_view s, std::string& out) {
  std::size_t n = s.size();
  if (std::memchr(s.data(), ':', n) == nullptr && std::memchr(s.data(), '=', n) == nullptr) {
    out.append(s);
    return;
  }
  std::size_t last = 0;
  std::size_t i = 0;
  while (i < n) {
    // to the next word start
    while (i < n && !K.word[at(s, i)]) ++i;
    if (i >= n) break;
    std::size_t p = i;
    while (i < n && K.word[at(s, i)]) ++i;
    if (!K.key_first[at(s, p)]) continue;
    // The plain word, then hyphenated header names built on it ("x-api-key").
    std::size_t e = i;
    std::size_t value_at = std::string_view::npos;
    for (int seg = 0; seg < 3; ++seg) {
      if (e - p <= MAX_KEY && is_key(s.substr(p, e - p))) {
        std::size_t v = after_separator(s, e);
        if (v != std::string_view::npos) {
          std::size_t ve = value_end(s, v);
          if (ve != std::string_view::npos) {
            out.append(s.substr(last, v - last));
            out.append(REDACTED);
            last = ve;
            value_at = ve;
            break;
          }
        }
      }
      if (e + 1 >= n || s[e] != '-' || !K.word[at(s, e + 1)]) break;
      ++e;
      while (e < n && K.word[at(s, e)]) ++e;
    }
    if (value_at != std::string_view::npos) i = value_at;
  }
  out.append(s.substr(last));
}

}  // namespace

void scrub_append(std::string_view text, std::string& out) {
  if (text.empty()) return;
  std::string tokens_done;
  if (scrub_tokens(text, tokens_done)) {
    scrub_values(tokens_done, out);
  } else {
    scrub_values(text, out);
  }
}

std::string scrub(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  scrub_append(text, out);
  return out;
}

}  // namespace velmora::base
