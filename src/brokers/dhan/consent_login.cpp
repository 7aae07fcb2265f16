/*
 * Signs in on Dhan's consent page with a driven browser and returns the access record.
 * automated_login checks the inputs, asks for a consent and passes its address to browser_login,
 * which runs attempts while the budget allows. Each attempt has its own browser and Attempt
 * object: it enters the mobile number and a first code, then polls for the token id, a refusal,
 * the PIN form or a new code. ConsentBudget is shared by the attempts, while the flags for what
 * was typed start afresh in each. Failures travel as text, and their wording picks the wait and
 * the client's message.
 */
#include "brokers/dhan/consent_login.h"

#include "base/log.h"
#include "brokers/dhan/dhan_error.h"
#include "brokers/dhan/text_util.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <regex>
#include <thread>

namespace velmora::brokers::dhan {
namespace {

using Clock = std::chrono::steady_clock;

void pause(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// An attempt that ended without a token id; its text is what the client may read.
const char* const BUDGET_SPENT =
    "Dhan's login was already tried twice in this Connect. Wait a minute, then press Connect once.";

// browser_login catches this as std::exception, together with errors from the browser, so both are
// retried in the same way.
class AttemptFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A gap is written only when another character follows, so both ends come out trimmed: "  Enter \n
// PIN " becomes "Enter PIN".
std::string collapse(std::string_view text) {
  std::string out;
  bool space = false;
  for (unsigned char c : text) {
    if (std::isspace(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += static_cast<char>(c);
  }
  return out;
}

std::string digits_of(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// Expects lower-case text. "forgot pin" alone is not enough; it counts only together with
// "continue".
bool is_pin_page(const std::string& page) {
  return contains(page, "enter pin") || contains(page, "pin for your account") ||
         (contains(page, "forgot pin") && contains(page, "continue"));
}

// A page that also shows a throttling notice is left out, since a fresh code would not help there.
bool is_invalid_totp_page(const std::string& page) {
  return contains(page, "invalid totp") && !contains(page, "too many requests") && !contains(page, "try again after");
}

// One sign-in try, good for a single run: the clock starts in the constructor and the flags are
// never reset. Browser, budget and settings are held by reference and must outlive it.
class Attempt {
 public:
  Attempt(LoginBrowser& browser, std::string_view mobile, std::string_view pin, std::string_view totp_key,
          ConsentBudget& budget, const ConsentEnv& env)
      : b_(browser),
        mobile_(trim(mobile)),
        pin_(pin),
        key_(upper(remove_blanks(totp_key))),
        budget_(budget),
        env_(env),
        start_(Clock::now()) {}

  std::string run(std::string_view consent_url) {
    const auto& t = env_.timings;
    VL_INFO("broker", "Dhan auto-login: opening the consent page");
    b_.open(std::string(consent_url));

    // The result is not needed: if the field never showed, fill_first below fails and ends the
    // attempt.
    wait_until(t.form_wait_s, 0.25, [&] { return first_visible(DHAN_MOBILE_SELECTORS).has_value(); });

    if (!fill_first(DHAN_MOBILE_SELECTORS, mobile_)) throw AttemptFailed("Required broker login field was not found");
    click_first(DHAN_MOBILE_SUBMIT_SELECTORS);
    // Running out of time here is not an error. first_totp and the loop still look for a code
    // field on whatever page is showing.
    double until = elapsed() + t.totp_page_wait_s;
    wait_until(until - elapsed(), 0.25,
               [&] { return visible_split_boxes() >= 6 || !first_visible(DHAN_MOBILE_SELECTORS).has_value(); });

    first_totp();

    double last_submission = elapsed();
    std::optional<double> last_pin;
    // The limit counts from the Attempt's construction, so the waits above use part of it. The
    // token id is looked for first in each pass, before a leftover notice can end the attempt.
    while (elapsed() < t.login_timeout_s) {
      if (auto token_id = capture_token_id()) {
        VL_INFO("broker", "Dhan auto-login: captured the callback");
        return *token_id;
      }
      std::string text = page_text();
      std::string page = lower(text);
      // Refusal notices are ignored until reject_after_s has passed since the last entry, which
      // gives the page time to react. An invalid-TOTP notice is also let through while the one
      // resubmission is unused, so the code branch below can type the next code.
      if (elapsed() - last_submission > t.reject_after_s &&
          !(is_invalid_totp_page(page) && !budget_.resubmission_used())) {
        for (auto fragment : REJECTED_FRAGMENTS) {
          size_t at = page.find(fragment);
          if (at == std::string::npos) continue;
          if (pin_submitted_ && is_pin_page(page)) budget_.note_pin_refused();
          // The position is found in the lower-case copy but used on the original, so lower() must
          // keep byte positions. The excerpt starts up to 60 characters before the notice and ends
          // 120 after its start: index 100 gives 40 to 220, index 20 gives 0 to 140.
          size_t index = utf8_length(std::string_view(text).substr(0, at));
          size_t from = index > 60 ? index - 60 : 0;
          throw AttemptFailed("Dhan automated login was rejected by broker page: \"" +
                              utf8_slice(text, from, index + 120 - from) + "\"");
        }
      }
      if (is_pin_page(page)) {
        // The PIN is typed once per attempt: a page still on its PIN form after that has refused it,
        // whether or not its notice is still showing (a toast goes after a moment).
        if (!pin_typed_ && (!last_pin || elapsed() - *last_pin >= t.pin_interval_s) && !shows_rejection(page)) {
          // Set before the entry is tried, so a PIN field that is not ready yet is tried again
          // only after pin_interval_s.
          last_pin = elapsed();
          if (fill_pin_if_visible()) {
            last_submission = elapsed();
            pin_submitted_ = true;
          }
        }
      } else {
        std::string code = current_code();
        // The code changes with the TOTP window, so comparing it with last_code_ stops the same
        // one being typed on every pass. The first entry is free and a later one needs the
        // resubmission. fill_first stands last because it types into the page.
        if (code != last_code_ && (!filled_ || !budget_.resubmission_used()) && budget_.code_left() &&
            fill_first(TOTP_IF_VISIBLE_SELECTORS, code)) {
          // Must be read before note_code sets filled_, or the first code would already spend the
          // resubmission.
          if (filled_) {
            budget_.use_resubmission();
            VL_INFO("broker", "Dhan auto-login: fresh TOTP submitted after the previous code was not accepted");
          }
          note_code(code);
          last_submission = elapsed();
        }
        // Tried on every pass off the PIN form; quiet keeps a failing click from filling the log.
        click_first(DHAN_AUTHORIZE_SELECTORS, true);
      }
      pause(0.15);
    }
    // One last look, as the callback may have come during the final pause.
    if (auto token_id = capture_token_id()) return *token_id;
    std::string text = page_text();
    // A PIN that went in and left the page on its PIN form: a second attempt would only type it again.
    if (pin_typed_ && is_pin_page(lower(text))) budget_.note_pin_refused();
    // explain_login_failure matches on this wording, and on the page excerpt to name the step that
    // stopped.
    std::string failure = "Dhan automated login timed out waiting for callback";
    if (!text.empty()) failure += " -- page shows: \"" + first_chars(text, 180) + "\"";
    throw AttemptFailed(failure);
  }

 private:
  // Lets a key saved in groups work: with upper(), "abcd efgh" becomes "ABCDEFGH".
  static std::string remove_blanks(std::string_view text) {
    std::string out;
    for (char c : text)
      if (!std::isspace(static_cast<unsigned char>(c))) out += c;
    return out;
  }

  static bool shows_rejection(const std::string& page) {
    for (auto fragment : REJECTED_FRAGMENTS)
      if (contains(page, fragment)) return true;
    return false;
  }

  double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  // The condition is tested before the deadline, so it runs at least once even when the time given
  // is zero or negative.
  template <typename Pred>
  bool wait_until(double seconds, double poll, Pred ready) {
    auto deadline = Clock::now() + std::chrono::duration<double>(std::max(0.0, seconds));
    while (true) {
      if (ready()) return true;
      if (Clock::now() >= deadline) return false;
      pause(poll);
    }
  }

  std::string current_code() const { return base::totp_code(key_, env_.totp.now()); }

  // Call once for each code that went in. It feeds the repeat check, the list scrub hides and the
  // budget's count.
  void note_code(const std::string& code) {
    filled_ = true;
    last_code_ = code;
    typed_.push_back(code);
    budget_.count_code();
  }

  // The page's text with white space collapsed and every typed secret taken out.
  std::string page_text() {
    std::string text;
    try {
      text = collapse(b_.body_text());
    } catch (const std::exception&) {
      // An unreadable page counts as empty: it shows no notice and no PIN form, and the next pass
      // reads it again.
      return {};
    }
    return scrub(text);
  }

  // Hides typed codes, the mobile number and the PIN before text reaches an error or the log. The
  // number is also hidden by its last ten digits, as a page may show it without the country code:
  // "+91 1234567890" also hides "1234567890".
  std::string scrub(std::string text) const {
    std::vector<std::string> secrets = typed_;
    secrets.push_back(mobile_);
    std::string mobile_digits = digits_of(mobile_);
    if (mobile_digits.size() >= 10) secrets.push_back(mobile_digits.substr(mobile_digits.size() - 10));
    secrets.push_back(trim(pin_));
    for (const auto& secret : secrets) {
      // Very short values would blank out unrelated text, and an empty one would match at every
      // position without end.
      if (secret.size() < 3) continue;
      // "[redacted]" is 10 characters long, so the search goes on just behind it.
      for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
        text.replace(at, secret.size(), "[redacted]");
    }
    return text;
  }

  // A lookup that throws counts as no match, because the page can change between two calls.
  std::vector<std::string> find(std::string_view selector) {
    try {
      return b_.find_all(std::string(selector));
    } catch (const std::exception&) {
      return {};
    }
  }

  bool displayed(const std::string& element) {
    try {
      return b_.is_displayed(element);
    } catch (const std::exception&) {
      return false;
    }
  }

  // Selector order is priority: a visible match of an earlier selector wins over any later one.
  template <size_t N>
  std::optional<std::string> first_visible(const std::array<std::string_view, N>& selectors) {
    for (auto selector : selectors)
      for (const auto& element : find(selector))
        if (displayed(element)) return element;
    return std::nullopt;
  }

  int visible_split_boxes() {
    int n = 0;
    for (const auto& element : find(SPLIT_CODE_BOXES))
      if (displayed(element)) ++n;
    return n;
  }

  // Clears the split boxes and types the digits one by one, as a person would.
  void type_into_boxes(const std::vector<std::string>& boxes, const std::string& digits) {
    try {
      b_.click(boxes.front());
    } catch (const std::exception&) {
      b_.script_click(boxes.front());
    }
    // Two more presses than boxes, so six boxes get eight; the first box is then clicked again,
    // ready for the first digit.
    for (size_t i = 0; i < boxes.size() + 2; ++i) b_.press_key("Backspace");
    try {
      b_.click(boxes.front());
    } catch (const std::exception&) {
      b_.script_click(boxes.front());
    }
    // Only the first box was clicked, so the page itself must move the focus along after each
    // digit.
    for (size_t i = 0; i < digits.size(); ++i) {
      if (i > 0) pause(0.08);
      b_.press_key(std::string(1, digits[i]));
    }
  }

  // Uses the split boxes when exactly six are visible and the text has six characters, otherwise
  // the first field that accepts the text. True means the text was entered, not that the page
  // accepted it.
  template <size_t N>
  bool fill_first(const std::array<std::string_view, N>& selectors, const std::string& text) {
    auto boxes = find(SPLIT_CODE_BOXES);
    std::vector<std::string> visible;
    for (const auto& element : boxes)
      if (displayed(element)) visible.push_back(element);
    // The page check keeps a six-digit code out of boxes that are asking for the PIN.
    if (visible.size() == 6 && text.size() == 6 && !is_pin_page(lower(page_text()))) {
      try {
        type_into_boxes(visible, text);
        return true;
      } catch (const std::exception& e) {
        VL_WARN("broker", "Dhan auto-login: typing into the code boxes failed: {}", e.what());
        // Some digits may already be in the boxes, so the plain fields are not tried after this.
        return false;
      }
    }
    for (auto selector : selectors) {
      auto matches = find(selector);
      if (matches.size() > 8) matches.resize(8);
      for (const auto& element : matches) {
        try {
          if (!b_.is_displayed(element)) continue;
          // Selecting the old content first makes the inserted text replace it instead of adding
          // to it.
          b_.focus_and_select(element);
          b_.insert_text(text);
          return true;
        } catch (const std::exception&) {
          continue;
        }
      }
    }
    return false;
  }

  // Looks at the first match of each selector only. A hidden or disabled one, or a click that
  // throws, moves on to the next selector.
  template <size_t N>
  bool click_first(const std::array<std::string_view, N>& selectors, bool quiet = false) {
    for (auto selector : selectors) {
      try {
        auto matches = b_.find_all(std::string(selector));
        if (matches.empty()) continue;
        const auto& element = matches.front();
        if (!b_.is_displayed(element) || !b_.is_enabled(element)) continue;
        b_.click(element);
        return true;
      } catch (const std::exception& e) {
        if (!quiet) VL_WARN("broker", "Dhan auto-login: click on {} failed: {}", selector, e.what());
      }
    }
    return false;
  }

  // Whether the page still shows the code in its field: then it has not acted on it yet.
  bool field_holds(const std::string& code) {
    auto boxes = find(SPLIT_CODE_BOXES);
    if (boxes.size() >= code.size()) {
      std::string joined;
      for (size_t i = 0; i < code.size(); ++i) {
        if (!displayed(boxes[i])) return false;  // a hidden box: the page has moved on
        try {
          joined += trim(b_.value_of(boxes[i]));
        } catch (const std::exception&) {
          return false;
        }
      }
      return joined == code;
    }
    for (auto selector : DHAN_TOTP_SELECTORS) {
      auto matches = find(selector);
      if (matches.empty()) continue;
      try {
        return b_.is_displayed(matches.front()) && b_.value_of(matches.front()) == code;
      } catch (const std::exception&) {
        return false;
      }
    }
    // No code field at all means the page has moved on, which first_totp takes as the code being
    // accepted for processing.
    return false;
  }

  // When no field takes the code, filled_ stays false, so the loop in run can still type a first
  // code without using the resubmission.
  void first_totp() {
    if (!budget_.code_left()) return;
    std::string code = current_code();
    bool filled = fill_first(DHAN_TOTP_SELECTORS, code);
    if (!filled) {
      pause(0.5);
      filled = fill_first(TOTP_IF_VISIBLE_SELECTORS, code);
    }
    if (!filled) return;
    note_code(code);
    // The submit button is clicked only if the code is still in its field after the wait; clicking
    // a form that sent itself could submit twice.
    bool taken = wait_until(env_.timings.autosubmit_wait_s, 0.2, [&] { return !field_holds(code); });
    if (taken) {
      VL_INFO("broker", "Dhan auto-login: the page took the TOTP on its own; form left untouched");
    } else {
      click_first(DHAN_TOTP_SUBMIT_SELECTORS);
      VL_INFO("broker", "Dhan auto-login: TOTP form clicked after the page ignored the code");
    }
  }

  // True only when the PIN was entered and the submit click went through. pin_typed_ can be set
  // even on false, and then run does not type the PIN again.
  bool fill_pin_if_visible() {
    std::string digits = digits_of(pin_);
    // Also protects the box branch below: with no digits and no boxes, 0 >= 0 would pass and
    // boxes.front() would have nothing to return.
    if (digits.empty()) {
      VL_WARN("broker", "Dhan auto-login: account PIN required but not configured");
      return false;
    }
    auto boxes = find(SPLIT_CODE_BOXES);
    try {
      if (boxes.size() >= digits.size()) {
        pin_typed_ = true;  // from the first key on, the page may have the PIN
        type_into_boxes(boxes, digits);
      } else if (!fill_first(DHAN_PIN_SELECTORS, digits)) {
        return false;  // no PIN field: nothing entered
      }
    } catch (const std::exception& e) {
      VL_WARN("broker", "Dhan auto-login: PIN entry failed: {}", e.what());
      return false;
    }
    pin_typed_ = true;
    pause(0.2);
    if (!click_first(DHAN_PIN_SUBMIT_SELECTORS)) return false;
    VL_INFO("broker", "Dhan auto-login: account PIN submitted");
    return true;
  }

  // Reads the address first, then the browser's network log, which can still hold a redirect the
  // page has already left. A driver error counts as nothing found, and run asks again on its next
  // pass.
  std::optional<std::string> capture_token_id() {
    try {
      std::string url = b_.current_url();
      if (contains(url, "tokenId=")) {
        std::string id = extract_token_id(url);
        if (!id.empty()) return id;
      }
      // Log messages are JSON text, so a value also ends at a quote or backslash.
      static const std::regex in_log(R"([?&](?:tokenId|token_id)=([^&"\\\s]+))");
      for (const auto& message : b_.performance_messages()) {
        std::smatch match;
        if (std::regex_search(message, match, in_log)) return percent_decode(match[1].str());
      }
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

  LoginBrowser& b_;
  std::string mobile_;
  std::string pin_;
  std::string key_;
  ConsentBudget& budget_;
  const ConsentEnv& env_;
  Clock::time_point start_;
  bool filled_ = false;
  // Set after a successful submit click only; the refusal check needs it before it blames the PIN
  // for a notice.
  bool pin_submitted_ = false;
  bool pin_typed_ = false;  // the PIN went into the page in this attempt; never typed again
  std::string last_code_;
  std::vector<std::string> typed_;
};

std::string run_attempt(std::string_view url, std::string_view mobile, std::string_view pin, std::string_view totp_key,
                        ConsentBudget& budget, const ConsentEnv& env) {
  if (!env.browser) throw AttemptFailed("session not created: no browser is available to this program");
  std::unique_ptr<LoginBrowser> browser = env.browser();
  // Declared after the browser and before the Attempt, so quit runs on every way out, once the
  // Attempt is gone and while the browser still exists. Exceptions are swallowed because one
  // leaving a destructor during unwinding would end the program.
  struct Quit {
    LoginBrowser& b;
    ~Quit() {
      try {
        b.quit();
      } catch (...) {
      }
    }
  } quit{*browser};
  Attempt attempt(*browser, mobile, pin, totp_key, budget, env);
  return attempt.run(url);
}

}  // namespace

std::vector<std::string> consent_browser_arguments(const std::string& profile_dir) {
  std::vector<std::string> args = {"--headless=new",
                                   "--disable-dev-shm-usage",
                                   "--window-size=1200,900",
                                   "--disable-gpu",
                                   "--no-proxy-server",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile_dir};
  // Chrome does not start as root with its sandbox on.
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  return args;
}

std::string browser_login(std::string_view consent_url, std::string_view mobile, std::string_view pin,
                          std::string_view totp_key, ConsentBudget& budget, const ConsentEnv& env) {
  if (!budget.attempt_left()) throw DhanError(BUDGET_SPENT);
  std::string last_failure;
  while (budget.attempt_left()) {
    // Counted before the run, so an attempt that throws is spent as well.
    budget.start_attempt();
    int n = budget.attempts_used();
    try {
      return run_attempt(consent_url, mobile, pin, totp_key, budget, env);
    } catch (const std::exception& e) {
      last_failure = e.what();
    }
    VL_ERROR("broker", "Dhan auto-login attempt {}/{} failed: {}", n, LOGIN_ATTEMPTS, last_failure);
    // Leaves before the waits below, which would only delay the final error.
    if (!budget.attempt_left()) break;
    // Throttling is tested first because a page may show both notices, and it needs its own wait.
    // For an invalid code the sleep runs one second past the window: with 12 seconds left it lasts
    // 13.
    std::string low = lower(last_failure);
    if (contains(low, "too many requests") || contains(low, "try again after")) {
      pause(env.timings.throttle_retry_wait_s);
    } else if (contains(low, "invalid totp")) {
      // Wait for the next window so the next attempt types a code the page has not seen.
      env.totp.sleep(base::seconds_left(env.totp) + 1.0);
    } else {
      pause(env.timings.retry_wait_s);
    }
  }
  throw DhanError(explain_login_failure(last_failure));
}

// The inputs and the budget are checked before generate_consent because Dhan limits how many
// consents an app may request. All attempts of one call share the same consent address.
ConsentRecord automated_login(const DhanAuth& auth, std::string_view app_id, std::string_view app_secret,
                              std::string_view client_id, std::string_view mobile, std::string_view pin,
                              std::string_view totp_key, ConsentBudget& budget, const ConsentEnv& env) {
  if (trim(mobile).empty()) throw DhanError("Dhan auto-connect login mobile is required");
  if (trim(pin).empty()) throw DhanError("Dhan account PIN is required");
  if (trim(totp_key).empty()) throw DhanError("Dhan TOTP secret is required");
  // A spent budget asks Dhan for no further consent either.
  if (!budget.attempt_left()) throw DhanError(BUDGET_SPENT);
  std::string consent = auth.generate_consent(app_id, app_secret, client_id);
  std::string token_id = browser_login(auth.consent_login_url(consent), mobile, pin, totp_key, budget, env);
  return auth.consume_consent(app_id, app_secret, token_id);
}

}  // namespace velmora::brokers::dhan
