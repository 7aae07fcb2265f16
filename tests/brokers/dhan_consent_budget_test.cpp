// The consent login's attempt loop against an in-process model of the consent page, with short
// waits and a fast TOTP clock, so that every way of failing can be walked in seconds. The same
// flow runs end to end in Chromium in dhan_consent_browser_test.cpp.
#include "brokers/dhan/consent_login.h"
#include "brokers/dhan/dhan_error.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

namespace velmora::brokers::dhan {
namespace {

// The switches a test sets and the records the pages write. It outlives the pages, so codes, PINs
// and counts from both attempts of a login add up in one place.
struct Site {
  bool accept_codes = true;
  bool autosubmit = true;
  bool throttle = false;
  std::string pin = "246810";
  double toast_s = 0;  // > 0: the PIN refusal is a toast that goes after this long
  std::vector<std::string> codes;
  std::vector<std::string> pins;
  int browsers = 0;
  int quits = 0;
};

// A small state machine behind the browser interface: mobile leads to totp or throttle, totp to
// pin, pin to authorize, and authorize to done. Elements are plain strings such as "b0" or "pin",
// which find_all hands out and the other methods take back.
class ModelPage : public LoginBrowser {
 public:
  explicit ModelPage(Site& site) : site_(site) { ++site_.browsers; }

  void open(const std::string&) override { state_ = State::mobile; }
  // The token id appears in the address only in the done state, so a login that returns "tid-7"
  // must have passed every step before it.
  std::string current_url() override {
    return state_ == State::done ? "https://example.test/cb?tokenId=tid-7&state=ok" : "https://example.test/login";
  }
  // Selectors are compared as whole strings, and an unknown one finds nothing, as on a page
  // without that element. A selector changed in the login flow has to be changed here too.
  std::vector<std::string> find_all(const std::string& s) override {
    switch (state_) {
      case State::mobile:
        if (s == "input[name*='mobile' i]" || s == "input[type='tel']") return {"mobile"};
        if (s == "button[type='submit']") return {"submit"};
        break;
      case State::totp:
        if (s == SPLIT_CODE_BOXES || s == "input[inputmode='numeric']") return {"b0", "b1", "b2", "b3", "b4", "b5"};
        if (s == "button[type='submit']") return {"submit"};
        break;
      case State::pin:
        if (s == "input[name*='pin' i]" || s == "input[type='password']") return {"pin"};
        if (s == "button#pinconfirm" || s == "button[type='submit']") return {"submit"};
        break;
      case State::authorize:
        if (s == "//button[contains(., 'Authorize')]") return {"authorize"};
        break;
      default:
        break;
    }
    return {};
  }
  bool is_displayed(const std::string&) override { return true; }
  bool is_enabled(const std::string&) override { return true; }
  std::string value_of(const std::string& e) override {
    // The digit in the handle is the index, so "b3" reads boxes_[3]. "pin" has three characters
    // and falls through to the next line.
    if (e.size() == 2 && e[0] == 'b') return boxes_[e[1] - '0'];
    return e == "pin" ? pin_ : "";
  }
  void click(const std::string& e) override {
    // Returns before focus_ is changed, so a click on the button leaves the focus where it was.
    if (e == "submit") return submit();
    if (e == "authorize") state_ = State::done;
    focus_ = e;
  }
  void script_click(const std::string& e) override { click(e); }
  void focus_and_select(const std::string& e) override { focus_ = e; }
  void press_key(const std::string& key) override {
    if (focus_.size() != 2 || focus_[0] != 'b') return;
    int i = focus_[1] - '0';
    if (key == "Backspace") {
      // Backspace in an empty box clears the one before it: with the focus on an empty b3, b2 is
      // emptied and takes the focus. In b0 it stays put.
      if (boxes_[i].empty() && i > 0) --i;
      boxes_[i].clear();
      focus_ = "b" + std::to_string(i);
      return;
    }
    boxes_[i] = key;
    if (i < 5) focus_ = "b" + std::to_string(i + 1);
    // With autosubmit on, the key that fills the last empty box sends the code at once. Otherwise
    // the full boxes wait for a click on submit.
    bool full = true;
    for (const auto& b : boxes_) full = full && b.size() == 1;
    if (full && site_.autosubmit) submit();
  }
  void insert_text(const std::string& text) override {
    // Only the PIN field keeps inserted text, replacing what it held. A mobile number is dropped,
    // and the mobile form moves on whatever was typed.
    if (focus_ == "pin") pin_ = text;
  }
  std::string body_text() override {
    switch (state_) {
      case State::mobile:
        return "Login to Dhan Enter your mobile number";
      // The refusal echoes what was typed, as careless pages do.
      case State::totp:
        // codes.back() is read only when invalid_ is set, which happens after a code was stored,
        // so the list is never empty here.
        return "Verify with TOTP " + (invalid_ ? "Invalid TOTP " + site_.codes.back() + " for 9876543210." : "");
      case State::pin: {
        // With toast_s at 0 the notice stays for good. With 0.3 it is left out of the text once
        // more than 0.3 seconds have passed since the refusal.
        const bool gone = site_.toast_s > 0 &&
                          std::chrono::steady_clock::now() - notice_at_ > std::chrono::duration<double>(site_.toast_s);
        return "Enter PIN " + (gone ? std::string() : notice_) + " Forgot PIN? Continue";
      }
      case State::authorize:
        return "Allow access Authorize";
      case State::throttle:
        return "Too many requests. Please try again after 5 minutes.";
      case State::done:
        return "Done";
    }
    return {};
  }
  // No network messages are offered, which leaves the address as the source of the token id.
  std::vector<std::string> performance_messages() override { return {}; }
  void quit() override { ++site_.quits; }

 private:
  enum class State { mobile, totp, pin, authorize, throttle, done };

  void submit() {
    if (state_ == State::mobile) {
      state_ = site_.throttle ? State::throttle : State::totp;
    } else if (state_ == State::totp) {
      std::string code;
      // Joins the boxes into one string and empties them, so a second code needs six new keys
      // before it is sent. The focus is not moved back and stays on b5 after an automatic submit.
      for (auto& b : boxes_) code += b, b.clear();
      site_.codes.push_back(code);
      invalid_ = !site_.accept_codes;
      if (!invalid_) state_ = State::pin;
    } else if (state_ == State::pin) {
      site_.pins.push_back(pin_);
      // A wrong PIN keeps the page on the same form with the refused text still in the field; only
      // the notice and its time change.
      if (pin_ == site_.pin)
        state_ = State::authorize;
      else
        notice_ = "Incorrect PIN entered.", notice_at_ = std::chrono::steady_clock::now();
    }
  }

  // A reference, so the Site has to outlive every page made from it.
  Site& site_;
  State state_ = State::mobile;
  std::array<std::string, 6> boxes_;
  std::string focus_;
  std::string pin_;
  std::string notice_;
  std::chrono::steady_clock::time_point notice_at_;
  bool invalid_ = false;
};

// TOTP windows pass ten times faster than the wall clock.
base::TotpClock fast_totp() {
  // The origin is taken once per call and copied into the clock, so each fixture starts from the
  // same reading and gains ten seconds for each real one.
  auto origin = std::chrono::steady_clock::now();
  return {[origin] {
            double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
            return 1'765'000'000.0 + real * 10.0;
          },
          [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s / 10.0)); }};
}

// The budget belongs to the fixture and not to a login() call, so a second login in the same test
// meets the attempts already used.
struct BudgetFixture : ::testing::Test {
  Site site;
  ConsentBudget budget;
  ConsentEnv env;

  void SetUp() override {
    // Each call makes a new page in the mobile state, while the Site behind it stays the same.
    // That is how site.browsers counts the attempts.
    env.browser = [this] { return std::make_unique<ModelPage>(site); };
    env.totp = fast_totp();
    env.timings.login_timeout_s = 6;
    env.timings.autosubmit_wait_s = 0.5;
    env.timings.reject_after_s = 1.0;
    env.timings.throttle_retry_wait_s = 0.8;
    env.timings.retry_wait_s = 0.1;
    env.timings.form_wait_s = 1;
    env.timings.totp_page_wait_s = 1;
    env.timings.pin_interval_s = 0.3;
  }

  // Turns a DhanError into text with the prefix "error: ", so a test can compare a token id or a
  // failure in the same way. Other exceptions pass through and fail the test.
  std::string login(std::string pin = "246810") {
    try {
      return browser_login("https://example.test/login", "9876543210", pin, "JBSWY3DPEHPK3PXP", budget, env);
    } catch (const DhanError& e) {
      return std::string("error: ") + e.what();
    }
  }
};

TEST_F(BudgetFixture, AcceptedCodeAndPinGiveTheTokenId) {
  EXPECT_EQ(login(), "tid-7");
  EXPECT_EQ(site.codes.size(), 1u);
  EXPECT_EQ(site.pins, std::vector<std::string>{"246810"});
  EXPECT_EQ(site.quits, 1);
  EXPECT_EQ(budget.attempts_used(), 1);
}

TEST_F(BudgetFixture, RefusedCodesStopAtThree) {
  site.accept_codes = false;
  std::string result = login();
  EXPECT_EQ(result.rfind("error: Dhan refused the login: ", 0), 0u) << result;
  // First code, one fresh code after the refusal, and the second attempt's first code.
  ASSERT_EQ(site.codes.size(), 3u);
  EXPECT_NE(site.codes[0], site.codes[1]);
  EXPECT_NE(site.codes[1], site.codes[2]);
  EXPECT_EQ(budget.codes_typed(), 3);
  EXPECT_TRUE(budget.resubmission_used());
  EXPECT_EQ(site.browsers, 2);
  EXPECT_EQ(site.quits, 2);
  // Neither the typed code nor the mobile number reaches the client's sentence.
  for (const auto& code : site.codes) EXPECT_EQ(result.find(code), std::string::npos);
  EXPECT_EQ(result.find("9876543210"), std::string::npos);
  // The model page puts the code and the mobile number into its refusal, so this text can only
  // appear if both were replaced before the error was raised.
  EXPECT_NE(result.find("Invalid TOTP [redacted] for [redacted]"), std::string::npos) << result;

  // Nothing more in this Connect, whatever retries above ask.
  EXPECT_EQ(login().rfind("error: Dhan's login was already tried twice", 0), 0u);
  EXPECT_EQ(site.codes.size(), 3u);
  EXPECT_EQ(site.browsers, 2);
}

TEST_F(BudgetFixture, ThrottlePageWaitsAndTypesNothing) {
  site.throttle = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(login(),
            "error: Dhan is blocking logins for a few minutes after too many attempts. Wait, then press "
            "Connect once.");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Two attempts each wait out reject_after_s, with one pause between them: 2 * 1.0 + 0.8 gives at
  // least 2.8 real seconds.
  EXPECT_GE(took, 2 * env.timings.reject_after_s + env.timings.throttle_retry_wait_s);
  EXPECT_TRUE(site.codes.empty());
  EXPECT_EQ(site.browsers, 2);
}

TEST_F(BudgetFixture, PinWithoutDigitsIsNeverSubmitted) {
  env.timings.login_timeout_s = 2.5;
  // The value holds no digit, so nothing is sent on the PIN form, and both attempts end there with
  // their codes accepted.
  EXPECT_EQ(login("****"),
            "error: Dhan's login stopped at the PIN step. Check the PIN saved on this card, then press "
            "Connect again.");
  EXPECT_TRUE(site.pins.empty());
  EXPECT_EQ(site.codes.size(), 2u);  // one first code per attempt, both accepted
}

TEST_F(BudgetFixture, WrongPinIsRejectedWithThePagesWords) {
  EXPECT_EQ(login("111111"),
            "error: Dhan refused the login: \"Enter PIN Incorrect PIN entered. Forgot PIN? Continue\"");
  // A refused PIN is typed once: no second entry and no second attempt.
  EXPECT_EQ(site.pins.size(), 1u);
  EXPECT_EQ(site.codes.size(), 1u);
  EXPECT_EQ(site.browsers, 1);
}

// The refusal is a toast that is gone before the rejection words count: the page is back on its
// PIN form, and still the PIN is not typed again, nor a second browser started.
TEST_F(BudgetFixture, WrongPinUnderAPassingNoticeIsTypedOnce) {
  // Shorter than reject_after_s, which is 1.0, so the notice has gone before its words could be
  // taken as a rejection. The error is therefore the one for a stop at the PIN step.
  site.toast_s = 0.3;
  env.timings.login_timeout_s = 3;
  EXPECT_EQ(login("111111"),
            "error: Dhan's login stopped at the PIN step. Check the PIN saved on this card, then press "
            "Connect again.");
  EXPECT_EQ(site.pins.size(), 1u);
  EXPECT_EQ(site.browsers, 1);
  // The budget remembers the refusal after the page has stopped showing it.
  EXPECT_TRUE(budget.pin_refused());
}

TEST_F(BudgetFixture, APageThatIgnoresTheCodeGetsItsButtonClicked) {
  // The sixth key no longer sends the code, so reaching the token id takes a click on submit. One
  // stored code shows that it was sent once.
  site.autosubmit = false;
  EXPECT_EQ(login(), "tid-7");
  EXPECT_EQ(site.codes.size(), 1u);
}

}  // namespace
}  // namespace velmora::brokers::dhan
