#include "base/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <thread>

namespace velmora::base {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string cleaned_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (unsigned char c : key) {
    if (std::isspace(c)) continue;
    out.push_back(static_cast<char>(std::toupper(c)));
  }
  return out;
}

std::string code_for_counter(const std::vector<std::uint8_t>& secret, std::uint64_t counter) {
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), msg, sizeof msg, mac, &mac_len);
  int offset = mac[mac_len - 1] & 0x0f;
  std::uint32_t bin = (std::uint32_t(mac[offset] & 0x7f) << 24) | (std::uint32_t(mac[offset + 1]) << 16) |
                      (std::uint32_t(mac[offset + 2]) << 8) | std::uint32_t(mac[offset + 3]);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", bin % 1000000u);
  return buf;
}

std::vector<std::uint8_t> secret_of(std::string_view key) {
  auto bytes = base32_decode(cleaned_key(key));
  if (!bytes || bytes->empty()) throw TotpKeyError("the TOTP key is not valid base32");
  return *bytes;
}

}  // namespace

const TotpClock& system_totp_clock() {
  static const TotpClock clock{[] {
                                 using namespace std::chrono;
                                 return duration<double>(system_clock::now().time_since_epoch()).count();
                               },
                               [](double s) {
                                 if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
                               }};
  return clock;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  std::string s(text);
  while (!s.empty() && s.back() == '=') s.pop_back();
  // Valid unpadded lengths leave 0, 2, 4, 5 or 7 characters over a multiple of 8.
  switch (s.size() % 8) {
    case 1:
    case 3:
    case 6:
      return std::nullopt;
    default:
      break;
  }
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : s) {
    auto pos = ALPHABET.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

std::string base32_encode(const std::vector<std::uint8_t>& bytes, bool pad) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(ALPHABET[(buffer >> bits) & 0x1f]);
    }
  }
  if (bits > 0) out.push_back(ALPHABET[(buffer << (5 - bits)) & 0x1f]);
  if (pad)
    while (out.size() % 8) out.push_back('=');
  return out;
}

std::string totp_code(std::string_view key, double unix_time) {
  auto secret = secret_of(key);
  return code_for_counter(secret, static_cast<std::uint64_t>(std::floor(unix_time / STEP_S)));
}

bool totp_key_usable(std::string_view key) {
  auto bytes = base32_decode(cleaned_key(key));
  return bytes && !bytes->empty();
}

double seconds_left(const TotpClock& clock) {
  double now = clock.now();
  return STEP_S - std::fmod(now, double(STEP_S));
}

std::string fresh_code(std::string_view key, double min_left, const TotpClock& clock) {
  auto secret = secret_of(key);  // a bad key fails before any wait
  double left = seconds_left(clock);
  if (left < min_left) clock.sleep(left + 0.05);
  return code_for_counter(secret, static_cast<std::uint64_t>(std::floor(clock.now() / STEP_S)));
}

std::string unused_fresh_code(std::string_view key, std::vector<std::string>& used, double min_left,
                              const TotpClock& clock) {
  auto secret = secret_of(key);
  auto counter = [&] { return static_cast<std::uint64_t>(std::floor(clock.now() / STEP_S)); };
  std::string code = code_for_counter(secret, counter());
  bool repeated = std::find(used.begin(), used.end(), code) != used.end();
  if (repeated || seconds_left(clock) < min_left) {
    clock.sleep(seconds_left(clock) + 0.2);
    code = code_for_counter(secret, counter());
  }
  used.push_back(code);
  return code;
}

}  // namespace velmora::base
