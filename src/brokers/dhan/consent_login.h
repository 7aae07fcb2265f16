#pragma once

// The browser-driven consent login: mobile number, TOTP, PIN and Authorize on Dhan's consent page in
// a headless browser, under a strict budget of TOTP codes so that a refused login can never
// escalate into the broker blocking the account.

#include "base/totp.h"
#include "brokers/dhan/consent.h"
#include "brokers/dhan/login_browser.h"

#include <array>
#include <string>
#include <string_view>

namespace velmora::brokers::dhan {

inline constexpr double LOGIN_TIMEOUT_S = 45.0;
inline constexpr int LOGIN_ATTEMPTS = 2;
inline constexpr double DHAN_TOTP_AUTOSUBMIT_WAIT_S = 10.0;
inline constexpr double THROTTLE_RETRY_WAIT_S = 60.0;
inline constexpr int TOTP_PERIOD_S = 30;
inline constexpr double FORM_WAIT_S = 10.0;
inline constexpr double TOTP_PAGE_WAIT_S = 15.0;
inline constexpr double PAGE_LOAD_TIMEOUT_S = 30.0;
// Codes typed in one Connect: the first of each attempt and one fresh code after a refused one.
inline constexpr int MAX_TOTP_CODES = 3;

inline constexpr std::string_view SPLIT_CODE_BOXES = "input[autocomplete='one-time-code']";

inline constexpr std::array<std::string_view, 8> DHAN_MOBILE_SELECTORS = {
    "input[name*='mobile' i]",        "input[name*='phone' i]",
    "input[id*='mobile' i]",          "input[id*='phone' i]",
    "input[placeholder*='mobile' i]", "input[placeholder*='phone' i]",
    "input[placeholder*='number' i]", "input[type='tel']"};
inline constexpr std::array<std::string_view, 4> DHAN_MOBILE_SUBMIT_SELECTORS = {
    "button[type='submit']", "input[type='submit']", "//button[contains(., 'Proceed')]",
    "//button[contains(., 'Continue')]"};
inline constexpr std::array<std::string_view, 6> DHAN_TOTP_SELECTORS = {
    "input[name='totp']", "input[name='otp']",          "input[id*='totp' i]",
    "input[id*='otp' i]", "input[inputmode='numeric']", "input[type='tel']"};
inline constexpr std::array<std::string_view, 11> TOTP_IF_VISIBLE_SELECTORS = {"#new_login_otp",
                                                                               "input[name='totp']",
                                                                               "input[name='otp']",
                                                                               "input[name='pin']",
                                                                               "input[id*='totp' i]",
                                                                               "input[id*='otp' i]",
                                                                               "input[placeholder*='totp' i]",
                                                                               "input[placeholder*='otp' i]",
                                                                               "input[inputmode='numeric']",
                                                                               "input[type='number']",
                                                                               "input[type='tel']"};
inline constexpr std::array<std::string_view, 6> DHAN_TOTP_SUBMIT_SELECTORS = {"button[type='submit']",
                                                                               "input[type='submit']",
                                                                               "//button[contains(., 'Proceed')]",
                                                                               "//button[contains(., 'Verify')]",
                                                                               "//button[contains(., 'Submit')]",
                                                                               "//button[contains(., 'Continue')]"};
inline constexpr std::array<std::string_view, 5> DHAN_PIN_SELECTORS = {"input[name*='pin' i]", "input[id*='pin' i]",
                                                                       "input[placeholder*='pin' i]",
                                                                       "input[type='password']", "input[type='tel']"};
inline constexpr std::array<std::string_view, 4> DHAN_PIN_SUBMIT_SELECTORS = {
    "button#pinconfirm", "button[type='submit']", "//button[contains(., 'Continue')]",
    "//button[contains(., 'Proceed')]"};
inline constexpr std::array<std::string_view, 5> DHAN_AUTHORIZE_SELECTORS = {
    "//button[contains(., 'Authorize')]", "//button[contains(., 'Allow')]", "//button[contains(., 'Approve')]",
    "input[type='submit'][value*='Authorize' i]", "input[type='button'][value*='Authorize' i]"};
inline constexpr std::array<std::string_view, 6> REJECTED_FRAGMENTS = {
    "failed", "invalid", "incorrect", "blocked", "too many requests", "try again after"};

// The TOTP budget of one Connect. The connect layer creates it once per Connect and hands the same
// budget to every whole-login retry, so retries above the login never multiply it.
class ConsentBudget {
 public:
  int attempts_used() const { return attempts_; }
  int codes_typed() const { return codes_; }
  bool resubmission_used() const { return resubmitted_; }
  // The page refused the PIN: it is never typed again in this Connect.
  bool pin_refused() const { return pin_refused_; }
  bool attempt_left() const { return attempts_ < LOGIN_ATTEMPTS && !pin_refused_; }
  bool code_left() const { return codes_ < MAX_TOTP_CODES; }

  void start_attempt() { ++attempts_; }
  void count_code() { ++codes_; }
  void use_resubmission() { resubmitted_ = true; }
  void note_pin_refused() { pin_refused_ = true; }

 private:
  int attempts_ = 0;
  int codes_ = 0;
  bool resubmitted_ = false;
  bool pin_refused_ = false;
};

// The waits of a login run; tests shorten them, the program uses the defaults.
struct ConsentTimings {
  double login_timeout_s = LOGIN_TIMEOUT_S;
  double autosubmit_wait_s = DHAN_TOTP_AUTOSUBMIT_WAIT_S;
  double reject_after_s = 10.0;  // rejection words count only this long after a submission
  double throttle_retry_wait_s = THROTTLE_RETRY_WAIT_S;
  double retry_wait_s = 1.5;
  double form_wait_s = FORM_WAIT_S;
  double totp_page_wait_s = TOTP_PAGE_WAIT_S;
  double pin_interval_s = 1.5;
};

struct ConsentEnv {
  LoginBrowserFactory browser;  // required for the automated login
  ConsentTimings timings;
  base::TotpClock totp = base::system_totp_clock();  // codes and TOTP windows
};

// Captures the token id on the consent page; two attempts at most per budget.
std::string browser_login(std::string_view consent_url, std::string_view mobile, std::string_view pin,
                          std::string_view totp_key, ConsentBudget& budget, const ConsentEnv& env);

// Consent, browser sign-in and token exchange. Blank mobile, PIN or TOTP key are refused before any
// network call.
ConsentRecord automated_login(const DhanAuth& auth, std::string_view app_id, std::string_view app_secret,
                              std::string_view client_id, std::string_view mobile, std::string_view pin,
                              std::string_view totp_key, ConsentBudget& budget, const ConsentEnv& env);

}  // namespace velmora::brokers::dhan
