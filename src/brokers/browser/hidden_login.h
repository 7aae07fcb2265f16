#pragma once

// Fills a broker's hosted OAuth login in a hidden browser, one stage at a time and each stage at
// most once, and captures the one-use authorisation code from the redirect to our callback address
// without ever loading it (the callback is blocked in the browser, the code read from its request
// log), so no server consumes the code first. The browser goes direct, never through a tunnel.

#include "base/totp.h"
#include "brokers/browser/webdriver.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::brokers::browser {

inline constexpr double HIDDEN_TIMEOUT_S = 75.0;
inline constexpr double POLL_S = 0.25;

// The attempt failed; the text is the client's sentence.
class BrowserAuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No authorisation and no refusal in time.
class BrowserAuthTimeout : public BrowserAuthError {
 public:
  BrowserAuthTimeout(const std::string& text, bool submitted) : BrowserAuthError(text), submitted_(submitted) {}
  // Whether a credential stage (login, password or totp) had been submitted.
  bool submitted() const { return submitted_; }

 private:
  bool submitted_;
};

using BrowserFactory = std::function<std::unique_ptr<WebDriver>(const BrowserOptions&)>;

// The hidden, proxy-less browser options (performance log on, pages not waited for). The
// callback's host name is made unresolvable in this browser, so the redirect carrying the code is
// logged but can never reach a server (the DevTools URL block does not stop top-level navigations).
BrowserOptions hidden_chrome_options(const std::string& callback_url = {});
// Chrome (here: the installed Chromium) and Edge through their drivers.
std::unique_ptr<WebDriver> launch_chrome(const BrowserOptions& options);
std::unique_ptr<WebDriver> launch_edge(const BrowserOptions& options);

struct HiddenLogin {
  std::string broker;  // "Shoonya" or "Zerodha", as shown
  std::string start_url;
  std::string callback_url;
  std::string code_param;  // "code" or "request_token"
  std::string user;
  std::string password;
  std::string totp_key;
  // The caller's own browser, called once with the Chrome options; none: Chrome, then Edge.
  BrowserFactory factory;
  // Codes already used in this login; grows with every code this attempt submits.
  std::vector<std::string>* used_codes = nullptr;
  // Logs the time-out line to the broker log.
  bool log = true;

  // The fallback chain when no factory is given (tests replace it).
  std::vector<BrowserFactory> launchers;
  const base::TotpClock* totp_clock = nullptr;
  double poll_s = POLL_S;
};

// The authorisation code within HIDDEN_TIMEOUT_S; BrowserAuthError otherwise.
std::string hidden_login(const HiddenLogin& login);
// The same with a time limit; a stall raises BrowserAuthTimeout.
std::string authorization_code(const HiddenLogin& login, double time_limit_s);
// hidden_login with any time limit (the time-out is turned into the client's sentence).
std::string hidden_login_within(const HiddenLogin& login, double time_limit_s);

}  // namespace velmora::brokers::browser
