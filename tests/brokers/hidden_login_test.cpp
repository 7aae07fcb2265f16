#include "brokers/browser/hidden_login.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_login_page.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora::brokers::browser {
namespace {

using fakes::FakeLoginPage;
constexpr const char* KEY = "JBSWY3DPEHPK3PXP";

// The installed Chromium, trusting the fake site's test certificate, with callback.test pointing
// at the loopback callback server, after whatever rule the login itself gives that host.
std::unique_ptr<WebDriver> chromium(const BrowserOptions& options) {
  BrowserOptions o = options;
  o.args.push_back("--ignore-certificate-errors");
  auto rules = std::find_if(o.args.begin(), o.args.end(),
                            [](const std::string& a) { return a.rfind("--host-resolver-rules=", 0) == 0; });
  if (rules != o.args.end()) {
    *rules += ", MAP callback.test 127.0.0.1";
  } else {
    o.args.push_back("--host-resolver-rules=MAP callback.test 127.0.0.1");
  }
  return launch_chrome(o);
}

std::unique_ptr<WebDriver> no_browser(const BrowserOptions&) { throw BrowserStartError("not installed"); }

struct LoginSite : ::testing::Test {
  fakes::FakeHttpServer callback{[](const fakes::FakeRequest&) { return fakes::FakeReply{}; }};
  std::string callback_url = callback.origin_as("callback.test") + "/brokers/oauth/callback";
  FakeLoginPage site{callback_url, "AUTH-123"};
  std::vector<std::string> used;

  HiddenLogin shoonya() {
    HiddenLogin l;
    l.broker = "Shoonya";
    l.start_url = site.one_form_start("FA12345_U");
    l.callback_url = callback_url;
    l.code_param = "code";
    l.user = "FA12345";
    l.password = "Pw-Secret-9";
    l.totp_key = "jbsw y3dp ehpk 3pxp";
    l.used_codes = &used;
    l.launchers = {chromium};
    l.poll_s = 0.1;
    return l;
  }
  HiddenLogin zerodha() {
    HiddenLogin l = shoonya();
    l.broker = "Zerodha";
    l.start_url = site.two_stage_start("kiteapikey1");
    l.code_param = "request_token";
    l.user = "ZX1234";
    return l;
  }
  std::string error_of(const HiddenLogin& l, double limit) {
    try {
      hidden_login_within(l, limit);
    } catch (const BrowserAuthError& e) {
      return e.what();
    }
    return "no error";
  }
};

TEST_F(LoginSite, OneFormLoginAndConsentCaptureTheCodeWithoutLoadingTheCallback) {
  HiddenLogin l = shoonya();
  l.launchers = {no_browser, chromium};  // Chrome missing, Edge present
  EXPECT_EQ(hidden_login_within(l, 30), "AUTH-123");
  EXPECT_EQ(callback.requests(), 0);
  auto subs = site.submissions();
  ASSERT_EQ(subs.size(), 2u);  // the login form once, the consent once
  EXPECT_EQ(subs[0].fields["uid"], "FA12345");
  EXPECT_EQ(subs[0].fields["pwd"], "Pw-Secret-9");
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(subs[0].fields["otp"], used[0]);
  EXPECT_EQ(subs[1].path, "/s/consent");
}

TEST_F(LoginSite, RefusalIsReportedWithSecretsRemoved) {
  site.set_mode(FakeLoginPage::Mode::refuse);
  // The page shows the password with its white space collapsed; it is removed either way.
  for (const char* password : {"Pw-Secret-9", "  Pw  Secret 9 "}) {
    SCOPED_TRACE(password);
    HiddenLogin l = shoonya();
    l.password = password;
    used.clear();  // a Connect of its own: this window's code is not taken yet
    EXPECT_EQ(error_of(l, 30), "Shoonya refused login: Invalid Password entered: [redacted]");
  }
  EXPECT_EQ(site.submissions().size(), 2u);  // once per attempt
}

TEST_F(LoginSite, BlockedUserEndsTheAttempt) {
  site.set_mode(FakeLoginPage::Mode::blocked);
  EXPECT_EQ(error_of(shoonya(), 30).rfind("Shoonya has blocked user FA12345 after wrong login attempts.", 0), 0u);
  EXPECT_EQ(site.submissions().size(), 1u);
}

TEST_F(LoginSite, TwoGoAheadButtonsAreNeverClicked) {
  site.set_mode(FakeLoginPage::Mode::two_go_aheads);
  EXPECT_EQ(error_of(shoonya(), 4),
            "Shoonya did not accept the login, and it was not sent again. Check the saved Password and TOTP Generator "
            "on this card (and that the user is not blocked or its password expired on the broker), then press "
            "Connect once.");
  EXPECT_EQ(site.submissions().size(), 1u);
}

TEST_F(LoginSite, TwoStageLoginWaitsForTheUserBoxToGoAndSkipsAUsedCode) {
  site.set_mode(FakeLoginPage::Mode::totp_box_early);
  // Second 27 of a window, and the HTTP login already used this window's code.
  double now = 1800000000.0 + 27;
  std::vector<double> slept;
  base::TotpClock clock{[&] { return now; },
                        [&](double s) {
                          slept.push_back(s);
                          now += s;
                        }};
  used = {base::totp_code(KEY, now)};
  HiddenLogin l = zerodha();
  l.totp_clock = &clock;
  EXPECT_EQ(hidden_login_within(l, 30), "AUTH-123");
  auto subs = site.submissions();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].fields.count("twofa"), 0u);  // nothing typed into the early TOTP box
  EXPECT_EQ(subs[1].fields["twofa"], base::totp_code(KEY, 1800000000.0 + 30));
  EXPECT_EQ(used.size(), 2u);
  EXPECT_EQ(slept.size(), 1u);
  EXPECT_EQ(callback.requests(), 0);
}

TEST_F(LoginSite, DeclinedAuthorisation) {
  site.set_mode(FakeLoginPage::Mode::declined);
  EXPECT_EQ(error_of(zerodha(), 30),
            "The broker declined authorization. Check the API app and its registered Redirect URL.");
}

TEST_F(LoginSite, PageThatNeverChangesSubmitsNothing) {
  HiddenLogin l = zerodha();
  l.start_url = site.still_start();
  EXPECT_EQ(error_of(l, 3),
            "Zerodha's login page did not load or changed, so nothing was submitted. Press Connect again; if it "
            "repeats, send the logs.");
  EXPECT_TRUE(site.submissions().empty());
}

TEST(HiddenLoginBrowser, NoBrowserAtAll) {
  HiddenLogin l;
  l.broker = "Zerodha";
  l.launchers = {no_browser, no_browser};
  try {
    hidden_login(l);
    FAIL();
  } catch (const BrowserAuthError& e) {
    EXPECT_STREQ(e.what(), "Zerodha login needs Chrome or Edge. Install or update one and press Connect again.");
  }
  l.launchers.clear();
  l.factory = no_browser;  // the caller's own browser failing with a driver error
  EXPECT_THROW(hidden_login(l), BrowserAuthError);
  l.factory = [](const BrowserOptions&) -> std::unique_ptr<WebDriver> { throw std::logic_error("caller bug"); };
  EXPECT_THROW(hidden_login(l), std::logic_error);
}

TEST(HiddenLoginBrowser, OptionsAreHiddenAndProxyless) {
  BrowserOptions o = hidden_chrome_options("https://platform.example/api/brokers/oauth/callback");
  EXPECT_NE(std::find(o.args.begin(), o.args.end(), "--host-resolver-rules=MAP platform.example ~NOTFOUND"),
            o.args.end());
  EXPECT_TRUE(o.performance_log);
  EXPECT_EQ(o.page_load_strategy, "none");
  for (const char* arg :
       {"--no-proxy-server", "--headless=new", "--window-position=-2400,-2400", "--window-size=1100,850"})
    EXPECT_NE(std::find(o.args.begin(), o.args.end(), arg), o.args.end()) << arg;
}

}  // namespace
}  // namespace velmora::brokers::browser
