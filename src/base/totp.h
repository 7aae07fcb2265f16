#pragma once

// Time-based one-time codes (six digits, SHA-1, 30-second windows from the Unix epoch).
// The clock and the sleeper are injectable so tests can stand at any second of a window.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {

inline constexpr int STEP_S = 30;
inline constexpr double MIN_LEFT_S = 10.0;

struct TotpClock {
  std::function<double()> now;        // seconds since the Unix epoch, wall clock
  std::function<void(double)> sleep;  // blocks for the given seconds
};
// The machine's wall clock and a real sleep.
const TotpClock& system_totp_clock();

class TotpKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strict base32 (A-Z, 2-7): upper case only, "=" padding optional (restored when missing).
// None when the text is not valid base32.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);
std::string base32_encode(const std::vector<std::uint8_t>& bytes, bool pad = true);

// The code of the window holding unix_time. Blanks are removed and the key upper-cased first.
// Throws TotpKeyError for a key that is not base32.
std::string totp_code(std::string_view key, double unix_time);
// Whether a code can be made from the key (after removing blanks and upper-casing).
bool totp_key_usable(std::string_view key);

// Seconds left in the current window, in (0, 30].
double seconds_left(const TotpClock& clock = system_totp_clock());

// The current code when at least min_left seconds remain, else the next window's code after a
// wait of the rest of this window plus 0.05 s, so a slow tunnel never carries an expiring code.
std::string fresh_code(std::string_view key, double min_left = MIN_LEFT_S,
                       const TotpClock& clock = system_totp_clock());

// Browser logins: a code with at least min_left seconds left that is not in `used`; otherwise the
// next window's after the rest of this one plus 0.2 s. The code is appended to `used`.
std::string unused_fresh_code(std::string_view key, std::vector<std::string>& used, double min_left = 5.0,
                              const TotpClock& clock = system_totp_clock());

}  // namespace velmora::base
