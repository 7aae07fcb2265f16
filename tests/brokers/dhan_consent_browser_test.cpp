// The consent login end to end: headless Chromium on the loopback consent site, the token
// exchange, the token's proof and the data plan.
#include "brokers/dhan/chrome_login_browser.h"
#include "brokers/dhan/consent_login.h"
#include "brokers/dhan/data_plan.h"
#include "brokers/dhan/dhan_error.h"
#include "brokers/dhan/dhan_login.h"
#include "fakes/fake_dhan_auth.h"
#include "fakes/fake_dhan_trading.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

namespace velmora::brokers::dhan {
namespace {

using fakes::FakeDhanAuth;
using fakes::FakeDhanTrading;

constexpr const char* DRIVER = "/usr/bin/chromedriver";
constexpr const char* CHROMIUM = "/usr/bin/chromium";

// Every test gets its own fixture object, so the budget starts unused and its attempt count can
// still be read after a login that throws.
struct BrowserFixture : ::testing::Test {
  FakeDhanAuth auth_fake;
  // Built from the token of auth_fake, which must stay declared above it because members are
  // initialised in declaration order.
  FakeDhanTrading trading{auth_fake.access_token(), "1100000001"};
  ConsentBudget budget;
  DhanLoginOptions options;

  // A skip here leaves before either fake is started, and the test body does not run, so a machine
  // lacking one of the binaries reports a skip and not a failure.
  void SetUp() override {
    if (!std::filesystem::exists(DRIVER) || !std::filesystem::exists(CHROMIUM))
      GTEST_SKIP() << "headless Chromium is not installed";
    auth_fake.start();
    trading.start();
    options.auth_host = auth_fake.origin();
    options.api_host = trading.origin();
    // DATA_PLAN lives outside the fixture, so a value from an earlier test could still be in it.
    // With "before" recorded first, a later "Active" has to come from the login under test.
    DATA_PLAN.record("1100000001", "before");
    options.consent.browser = chrome_login_browser({DRIVER, CHROMIUM});
  }

  // Short waits and TOTP windows ten times faster, shared with the site that checks the codes.
  void fast() {
    auto origin = std::chrono::steady_clock::now();
    auto now = [origin] {
      double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
      return 1'765'000'000.0 + real * 10.0;
    };
    // The site and the login get copies of one clock with one origin, so they agree on the current
    // TOTP window. After 3 real seconds both read 30 seconds more.
    auth_fake.set_clock(now);
    // The sleep shrinks by the same factor as the clock grows: asked for 30 seconds it sleeps 3,
    // and the clock has then moved on by 30.
    options.consent.totp = {now,
                            [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s / 10.0)); }};
    auto& t = options.consent.timings;
    t.login_timeout_s = 35;
    t.autosubmit_wait_s = 1;
    t.reject_after_s = 1.5;
    t.throttle_retry_wait_s = 1;
    t.retry_wait_s = 0.2;
  }

  nlohmann::json login() {
    LoginKwargs kwargs = {{"Id", "1100000001"},     {"API", "app-1"},   {"Secret", "secret-1"},
                          {"Mobile", "9876543210"}, {"mpin", "246810"}, {"TOTP", "JBSWY3DPEHPK3PXP"},
                          {"AccessToken", ""}};
    return dhan_login(kwargs, budget, options);
  }
};

TEST_F(BrowserFixture, ConsentLoginEndToEnd) {
  nlohmann::json headers = login();
  EXPECT_EQ(headers, headers_for(auth_fake.access_token(), "1100000001"));
  EXPECT_EQ(auth_fake.codes_received().size(), 1u);
  EXPECT_EQ(auth_fake.pins_received(), std::vector<std::string>{"246810"});
  EXPECT_EQ(auth_fake.generate_calls(), 1);
  EXPECT_EQ(auth_fake.consume_calls(), 1);
  EXPECT_EQ(trading.count("GET", "/v2/fundlimit"), 1);
  EXPECT_EQ(DATA_PLAN.plan_of("1100000001"), "Active");
  EXPECT_EQ(budget.attempts_used(), 1);
}

TEST_F(BrowserFixture, RefusedCodesNeverPassThree) {
  fast();
  auth_fake.set_code_check(FakeDhanAuth::CodeCheck::refuse_all);
  try {
    login();
    // FAIL returns from the test body, so the counts below are checked only after the login has
    // thrown.
    FAIL() << "a refused code must fail the login";
  } catch (const DhanError& e) {
    std::string text = e.what();
    // rfind with position 0 can match only at the start, which makes this a prefix check; the
    // page's own words may follow.
    EXPECT_EQ(text.rfind("Dhan refused the login: ", 0), 0u) << text;
    for (const auto& code : auth_fake.codes_received()) EXPECT_EQ(text.find(code), std::string::npos);
    EXPECT_EQ(text.find("9876543210"), std::string::npos);
  }
  auto codes = auth_fake.codes_received();
  // Fatal on purpose, because the lines below index three entries.
  ASSERT_EQ(codes.size(), 3u);
  // A refused code must not be typed again in the next try, even when both fall close together.
  EXPECT_NE(codes[0], codes[1]);
  EXPECT_NE(codes[1], codes[2]);
  EXPECT_TRUE(auth_fake.pins_received().empty());
  EXPECT_EQ(auth_fake.consume_calls(), 0);
}

TEST_F(BrowserFixture, ThrottlePageIsWordedAndTypesNoCode) {
  fast();
  auth_fake.set_page_throttled(true);
  try {
    login();
    FAIL() << "a throttled login must fail";
  } catch (const DhanError& e) {
    EXPECT_STREQ(e.what(),
                 "Dhan is blocking logins for a few minutes after too many attempts. Wait, then press Connect once.");
  }
  EXPECT_TRUE(auth_fake.codes_received().empty());
  // Both attempts are spent on the throttle page, though neither gets as far as a code.
  EXPECT_EQ(budget.attempts_used(), 2);
}

TEST_F(BrowserFixture, APageThatWaitsForItsButtonStillSignsIn) {
  auth_fake.set_autosubmit(false);
  // Runs on the real clock, since fast() is not called; only the wait before the button is used is
  // set here.
  options.consent.timings.autosubmit_wait_s = 1;
  nlohmann::json headers = login();
  EXPECT_FALSE(headers.contains("Fail"));
  EXPECT_EQ(auth_fake.codes_received().size(), 1u);
}

}  // namespace
}  // namespace velmora::brokers::dhan
