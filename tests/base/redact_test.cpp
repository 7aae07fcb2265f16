#include "base/redact.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using velmora::base::scrub;

struct ScrubCase {
  std::string in;
  std::string out;
};

TEST(Scrub, ReplacesSecretsAndLeavesTheRest) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  const ScrubCase cases[] = {
      {"", ""},
      {"nothing to see: here", "nothing to see: here"},
      // A printed header map: the bearer token goes, the key and its quotes stay.
      {"{'Authorization': 'Bearer " + jwt + "', 'Content-Type': 'application/json'}",
       "{'Authorization': ***redacted***, 'Content-Type': 'application/json'}"},
      {"Authorization: Bearer abc.def-ghi next", "Authorization: ***redacted*** next"},
      {"authorization=bearer    tok", "authorization=***redacted***"},
      // Values shorter than 4 are left alone.
      {"password=abc", "password=abc"},
      {"password=abcd", "password=***redacted***"},
      {"PASSWORD = Secret1 rest", "PASSWORD = ***redacted*** rest"},
      // Quoted values lose their quotes too; a key glued to other letters is no key.
      {"apikey: \"abcde\"", "apikey: ***redacted***"},
      {"myapikey: \"abcde\"", "myapikey: \"abcde\""},
      {"passwords=abcdef api_key_hint=abcdef", "passwords=abcdef api_key_hint=abcdef"},
      {"{\"password\": \"hunter22\", \"user\": \"bob\"}", "{\"password\": ***redacted***, \"user\": \"bob\"}"},
      {"\"totp\" : 123456,", "\"totp\" : ***redacted***,"},
      // A short quoted value is still a run of 4 unbroken characters with its quotes.
      {"password=\"ab\"", "password=***redacted***"},
      // A value ends at a blank, ",", ";", "}" or ")".
      {"session_id=abcd1234;path=/", "session_id=***redacted***;path=/"},
      {"f(pwd=abcd1234) {userdata:wxyz}", "f(pwd=***redacted***) {userdata:***redacted***}"},
      {"user=bob pwd=abcd1234 totp=123456", "user=bob pwd=***redacted*** totp=***redacted***"},
      {"api = ", "api = "},
      {"api-key=abcdef", "api-key=abcdef"},
      // Broker session fields.
      {"x-api-key: k3y-value", "x-api-key: ***redacted***"},
      {"X-PrivateKey=abcdef; x-feed-token='feedtok1'", "X-PrivateKey=***redacted***; x-feed-token=***redacted***"},
      {"jKey=abcd sid:efgh Auth=ijkl OAuthToken=mnop app_secret=qrst mpin=1234",
       "jKey=***redacted*** sid:***redacted*** Auth=***redacted*** OAuthToken=***redacted*** "
       "app_secret=***redacted*** mpin=***redacted***"},
      {"x-api: abcd", "x-api: ***redacted***"},
      // Signed tokens anywhere, whatever precedes them.
      {"token " + jwt + " end", "token ***redacted*** end"},
      {"t=" + jwt, "t=***redacted***"},
      {"eyJabc.defghijkl.mnopqrstu", "eyJabc.defghijkl.mnopqrstu"},
      // A key after a non-ASCII character is still a whole word.
      {"\u2192password=abcd", "\u2192password=***redacted***"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.in), c.out) << "input: " << c.in;
}

TEST(Scrub, TracesAndLongLinesAreScrubbedThroughout) {
  std::string trace =
      "Traceback (most recent call last):\n"
      "  File \"connect.py\", line 88, in login\n"
      "ValueError: bad reply {'access_token': 'tok-123456', 'status': 'ok'}\n";
  std::string out = scrub(trace);
  EXPECT_EQ(out.find("tok-123456"), std::string::npos);
  EXPECT_NE(out.find("'access_token': ***redacted***"), std::string::npos);

  std::string line;
  for (int i = 0; i < 200; ++i) line += "'X-Header-" + std::to_string(i) + "': 'value-" + std::to_string(i) + "', ";
  line += "'Authorization': 'Bearer secret-token-xyz'";
  out = scrub(line);
  EXPECT_EQ(out.find("secret-token-xyz"), std::string::npos);
  EXPECT_NE(out.find("'value-199'"), std::string::npos);
}

// The rules written as regular expressions, as a second opinion on random lines built from the
// pieces that matter (keys in any case, quotes, separators, stop characters, tokens).
std::string scrub_by_regex(const std::string& text) {
  static const std::regex token("eyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}");
  static const std::regex key_value(
      "([\"']?\\b(?:authorization|accesstoken|access_token|refreshtoken|refresh_token|usersession|user_session|"
      "susertoken|sessionid|session_id|api_secret|api_secrect|apisecret|api_key|apikey|appcode|app_code|password|"
      "passwd|pwd|totp|twofa|two_fa|checksum|authcode|auth_code|enckey|enc_key|userdata|user_data|vendor_key|"
      "vendorkey|api|secret|session|jkey|sid|auth|x-api-key|x-privatekey|x-feed-token|oauthtoken|app_secret|mpin)"
      "\\b[\"']?\\s*[:=]\\s*)([\"'][^\"']{4,}[\"']|bearer\\s+\\S+|[^\\s,;})]{4,})",
      std::regex::icase);
  std::string once = std::regex_replace(text, token, "***redacted***");
  return std::regex_replace(once, key_value, "$1***redacted***");
}

TEST(Scrub, AgreesWithTheRulesAsRegularExpressions) {
  const std::vector<std::string> pieces = {
      "password",    "PassWord",
      "pwd",         "api",
      "API_KEY",     "apikey",
      "x-api-key",   "X-PrivateKey",
      "session",     "sid",
      "token",       "user",
      "x",           "-",
      "_",           "key",
      "my",          "'",
      "\"",          "\"",
      ":",           "=",
      " ",           "  ",
      "\t",          ",",
      ";",           "}",
      ")",           "{",
      "(",           "Bearer",
      "bearer ",     "ab",
      "abcd",        "abcdefgh",
      "12",          "123456",
      ".",           "eyJ",
      "eyJabcdefgh", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmN",
      "abcdefgh.",   "\xc3\xa9",
      "\n",          "***"};
  std::mt19937 rng(20240913);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), count(1, 14);
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    for (std::size_t n = count(rng); n > 0; --n) line += pieces[pick(rng)];
    ASSERT_EQ(scrub(line), scrub_by_regex(line)) << "input: [" << line << "]";
  }
}

}  // namespace
