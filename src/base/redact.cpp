#include "base/redact.h"

#include <array>
#include <cstring>

namespace velmora::base {
namespace {

// Secret-looking keys, lower case. The first 35 are the long-standing list; the rest are session
// fields of the brokers added since (header names with hyphens included).
constexpr std::string_view KEYS[] = {
    "authorization",
    "accesstoken",
    "access_token",
    "refreshtoken",
    "refresh_token",
    "usersession",
    "user_session",
    "susertoken",
    "sessionid",
    "session_id",
    "api_secret",
    "api_secrect",
    "apisecret",
    "api_key",
    "apikey",
    "appcode",
    "app_code",
    "password",
    "passwd",
    "pwd",
    "totp",
    "twofa",
    "two_fa",
    "checksum",
    "authcode",
    "auth_code",
    "enckey",
    "enc_key",
    "userdata",
    "user_data",
    "vendor_key",
    "vendorkey",
    "api",
    "secret",
    "session",
    // broker session fields
    "jkey",
    "sid",
    "auth",
    "x-api-key",
    "x-privatekey",
    "x-feed-token",
    "oauthtoken",
    "app_secret",
    "mpin",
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

// Next "eyJ" at or after `from`. Searches for the rare 'J' and looks back, which is much faster than
// stopping at every 'e'.
std::size_t find_token_start(std::string_view s, std::size_t from) {
  std::size_t i = from + 2;
  while (i < s.size()) {
    const void* hit = std::memchr(s.data() + i, 'J', s.size() - i);
    if (!hit) return std::string_view::npos;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    if (s[i - 1] == 'y' && s[i - 2] == 'e') return i - 2;
    ++i;
  }
  return std::string_view::npos;
}

// Pass 1: signed tokens. Returns false (and leaves `out` alone) when the text holds none.
bool scrub_tokens(std::string_view s, std::string& out) {
  std::size_t pos = find_token_start(s, 0);
  if (pos == std::string_view::npos) return false;
  bool any = false;
  std::size_t last = 0;
  while (pos != std::string_view::npos) {
    std::size_t len = token_at(s, pos);
    if (len == 0) {
      pos = find_token_start(s, pos + 1);
      continue;
    }
    if (!any) out.reserve(s.size());
    any = true;
    out.append(s.substr(last, pos - last));
    out.append(REDACTED);
    last = pos + len;
    pos = find_token_start(s, last);
  }
  if (any) out.append(s.substr(last));
  return any;
}

// Next ':' or '=' at or after `from`, keeping one cursor per character so that each is searched with
// memchr only once over the line.
class Separators {
 public:
  explicit Separators(std::string_view s) : s_(s), colon_(find(':', 0)), equals_(find('=', 0)) {}
  std::size_t next(std::size_t from) {
    if (colon_ < from) colon_ = find(':', from);
    if (equals_ < from) equals_ = find('=', from);
    return colon_ < equals_ ? colon_ : equals_;
  }

 private:
  std::size_t find(char c, std::size_t from) const {
    if (from >= s_.size()) return std::string_view::npos;
    const void* hit = std::memchr(s_.data() + from, c, s_.size() - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data()) : std::string_view::npos;
  }
  std::string_view s_;
  std::size_t colon_, equals_;
};

// Where the key that ends just before separator `sep` starts, or npos. A key is a whole word (or a
// hyphenated header name), optionally followed by a quote, then blanks. Nothing before `floor` (the end
// of the last replaced value) can take part. The leftmost key wins, as a left-to-right scan would find.
std::size_t key_before(std::string_view s, std::size_t sep, std::size_t floor) {
  std::size_t e = sep;
  while (e > floor && K.space[at(s, e - 1)]) --e;
  if (e > floor && (s[e - 1] == '"' || s[e - 1] == '\'')) --e;
  std::size_t b = e;
  while (b > floor && K.word[at(s, b - 1)]) --b;
  if (b == e) return std::string_view::npos;
  // Candidate starts: this word, then up to two hyphen-joined words before it.
  std::size_t starts[3] = {b, std::string_view::npos, std::string_view::npos};
  for (int k = 1; k < 3; ++k) {
    std::size_t c = starts[k - 1];
    if (c < floor + 2 || s[c - 1] != '-' || !K.word[at(s, c - 2)]) break;
    c -= 1;
    while (c > floor && K.word[at(s, c - 1)]) --c;
    starts[k] = c;
  }
  for (int k = 2; k >= 0; --k) {
    std::size_t c = starts[k];
    if (c == std::string_view::npos || e - c > MAX_KEY) continue;
    if (c > 0 && K.word[at(s, c - 1)]) continue;  // not a whole word
    if (K.key_first[at(s, c)] && is_key(s.substr(c, e - c))) return c;
  }
  return std::string_view::npos;
}

// Pass 2: values after secret-looking keys. Driven by the separators, which are far rarer than words.
void scrub_values(std::string_view s, std::string& out) {
  std::size_t last = 0;
  std::size_t pos = 0;
  Separators separators(s);
  for (;;) {
    std::size_t sep = separators.next(pos);
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
    if (key_before(s, sep, last) == std::string_view::npos) continue;
    std::size_t v = sep + 1;
    while (v < s.size() && K.space[at(s, v)]) ++v;
    std::size_t ve = value_end(s, v);
    if (ve == std::string_view::npos) continue;
    out.append(s.substr(last, v - last));
    out.append(REDACTED);
    last = ve;
    pos = ve;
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
