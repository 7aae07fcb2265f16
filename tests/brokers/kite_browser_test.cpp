// The Zerodha login's hidden-browser fallback in the installed Chromium: the HTTP login gets no
// request token, the browser fills the hosted two-stage page, and the token it captures is
// exchanged at the Kite fake, which accepts each token once.
#include "brokers/browser/hidden_login.h"
#include "brokers/zerodha/kite_login.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_kite.h"
#include "fakes/fake_login_page.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora::brokers::zerodha {
namespace {

using fakes::FakeKite;
using fakes::FakeLoginPage;

constexpr double T0 = 1'765'000'000.0;  // 20 seconds left in its TOTP window

// Chromium trusting the fake page's test certificate; callback.test stays unresolvable as the
// login makes it, so the redirect carrying the token reaches no server.
std::unique_ptr<browser::WebDriver> chromium(const browser::BrowserOptions& options) {
  browser::BrowserOptions o = options;
  o.args.push_back("--ignore-certificate-errors");
  return browser::launch_chrome(o);
}

struct KiteFallback : ::testing::Test {
  FakeKite kite;
  fakes::FakeHttpServer callback{[](const fakes::FakeRequest&) { return fakes::FakeReply{}; }};
  std::string callback_url = callback.origin_as("callback.test") + "/brokers/oauth/callback";
  FakeLoginPage site{callback_url, "unused"};
  double now = T0;
  std::vector<double> slept;
  base::TotpClock clock{[this] { return now; },
                        [this](double s) {
                          slept.push_back(s);
                          now += s;
                        }};
  std::vector<std::string> asked_for;  // start addresses the browser was given

  void SetUp() override {
    kite.set_clock([this] { return now; });
    kite.set_chain(FakeKite::Chain::foreign_hop);
    site.set_code_source([this] { return kite.issue_token(); });
  }
  KiteLoginOptions options() {
    KiteLoginOptions o;
    o.hosts = kite_hosts_at(kite.origin());
    o.callback_url = callback_url;
    o.totp_clock = &clock;
    o.hidden_login = [this](const browser::HiddenLogin& l) {
      asked_for.push_back(l.start_url);
      browser::HiddenLogin on_site = l;  // the hosted page lives on its own TLS origin
      on_site.start_url = site.two_stage_start(kite.api_key);
      on_site.launchers = {chromium};
      on_site.poll_s = 0.1;
      return browser::hidden_login_within(on_site, 60);
    };
    return o;
  }
  KiteCredentials creds() { return {kite.user, kite.password, kite.api_key, kite.secret, kite.totp_key}; }
};

TEST_F(KiteFallback, BrowserTokenIsExchangedAndNoCodeIsTypedTwice) {
  const std::string http_code = base::totp_code(kite.totp_key, now);
  nlohmann::json h = auto_login(creds(), options());
  EXPECT_EQ(h["AccessToken"], kite.access_token);
  EXPECT_EQ(h["Authorization"], "token " + kite.api_key + ":" + kite.access_token);
  ASSERT_EQ(asked_for.size(), 1u);
  EXPECT_EQ(asked_for[0], kite.origin() + "/connect/login?v=3&api_key=" + kite.api_key);

  // The HTTP login submitted the password and its code once; the page got each stage once.
  EXPECT_EQ(kite.password_posts(), 1);
  EXPECT_EQ(kite.twofa_posts(), 1);
  auto subs = site.submissions();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].fields["user_id"], kite.user);
  EXPECT_EQ(subs[0].fields["password"], kite.password);
  // The browser waited out the window of the code the HTTP login used and typed the next one.
  EXPECT_NE(subs[1].fields["twofa"], http_code);
  EXPECT_EQ(subs[1].fields["twofa"], base::totp_code(kite.totp_key, T0 + 20));
  EXPECT_EQ(slept.size(), 1u);

  // The captured token reached only the exchange.
  EXPECT_EQ(callback.requests(), 0);
  EXPECT_EQ(kite.recorder().count("POST", "/session/token"), 1);
}

TEST_F(KiteFallback, BrowserFailuresReachTheCallerAndNothingIsExchanged) {
  struct Case {
    FakeLoginPage::Mode mode;
    FakeKite::Chain chain;
    const char* error;
  } cases[] = {
      {FakeLoginPage::Mode::declined, FakeKite::Chain::no_token,
       "The broker declined authorization. Check the API app and its registered Redirect URL."},
      {FakeLoginPage::Mode::refuse, FakeKite::Chain::foreign_hop,
       "Zerodha refused login: Invalid username or password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    site.set_mode(c.mode);
    kite.set_chain(c.chain);
    now += 60;
    std::string error = "no error";
    try {
      auto_login(creds(), options());
    } catch (const browser::BrowserAuthError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(kite.recorder().count("POST", "/session/token"), 0);
    EXPECT_EQ(callback.requests(), 0);
  }
  EXPECT_EQ(kite.password_posts(), 2);  // once per login, never again in the browser's wake
}

}  // namespace
}  // namespace velmora::brokers::zerodha
