/*
 * Exercises the Dhan login from pasted text to finished request headers, against local fake
 * servers for the consent site and the trading API. The first tests check pure text helpers with
 * tables of input and expected result. The fixture tests then run the whole login: a pasted access
 * token or redirect address is used directly, while an empty one leads to the automated route
 * through consent and browser. Counters on both fakes and on the browser factory show which calls
 * were made and, just as important, which were not. A ConsentBudget handed in by the caller
 * carries the limits across repeated logins of one Connect.
 */
#include "base/selftest.h"
#include "brokers/dhan/consent.h"
#include "brokers/dhan/consent_login.h"
#include "brokers/dhan/data_plan.h"
#include "brokers/dhan/dhan_error.h"
#include "brokers/dhan/dhan_login.h"
#include "brokers/dhan/dhan_selftest.h"
#include "fakes/fake_dhan_auth.h"
#include "fakes/fake_dhan_trading.h"
#include "fakes/fake_http_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace velmora::brokers::dhan {
namespace {

using fakes::FakeDhanAuth;
using fakes::FakeDhanTrading;

// Turns a throwing call into its message so a test can compare wording in one line. A call that
// returns normally gives "no error", which makes a missing exception show up as a text mismatch.
// Something thrown that is not a std::exception passes through.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(DhanTokenText, ExtractTokenId) {
  // Bare text such as "abc" gives an empty id, which later lets the login treat it as an access
  // token. The parameter name must match whole, so xtokenId is skipped, and tokenId wins over
  // token_id even when it comes second. The value ends at & or white space and is percent-decoded,
  // so a%2Fb%3D becomes a/b=.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"   ", ""},
      {"  abc \n", "abc"},
      {"https://example.test/brokers/oauth/callback?tokenId=abc&state=1", "abc"},
      {"tokenId=abc", "abc"},
      {"see tokenId=abc please", "abc"},
      {"https://example.test/cb?foo=1&token_id=xyz", "xyz"},
      {"https://example.test/cb?token_id=first&tokenId=second", "second"},
      {"https://example.test/cb?xtokenId=zz&tokenId=q1", "q1"},
      {"https://example.test/cb?tokenId=a%2Fb%3D", "a/b="},
      {"https://example.test/cb?tokenId=&state=1", ""},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(extract_token_id(text), id) << text;
}

TEST(DhanTokenText, ClientIdFromToken) {
  // A token that cannot be read gives an empty id, not an exception: too few parts, a payload that
  // is not JSON, or JSON that is not an object. dhanClientId is preferred over sub and may be a
  // number, an empty one falls through to clientId, and the result is trimmed. Invalid UTF-8 in an
  // unrelated field must not lose the id.
  const std::pair<std::string, const char*> cases[] = {
      {"abc", ""},
      {"a.b", ""},
      {"x." + std::string("bm90IGpzb24") + ".sig", ""},  // "not json"
      {FakeDhanAuth::make_jwt(R"({"sub":" 1100000042 "})"), "1100000042"},
      {FakeDhanAuth::make_jwt(R"({"dhanClientId":1100000007,"sub":"other"})"), "1100000007"},
      {FakeDhanAuth::make_jwt(R"({"dhanClientId":"","clientId":"C9"})"), "C9"},
      {FakeDhanAuth::make_jwt(R"(["not","an","object"])"), ""},
      {FakeDhanAuth::make_jwt("{\"sub\":\"ok\",\"name\":\"\xff\xfe\"}"), "ok"},
      {FakeDhanAuth::make_jwt(R"({"iss":"dhan"})"), ""},
  };
  for (const auto& [token, id] : cases) EXPECT_EQ(client_id_from_token(token), id) << token;
}

TEST(DhanTokenText, HeadersCarryTheCardsClientId) {
  nlohmann::json expected = {{"Accept", "application/json"},
                             {"Content-Type", "application/json"},
                             {"access-token", "T"},
                             {"dhanClientId", "1100000001"},
                             {"ID", "1100000001"},
                             {"AccessToken", "T"},
                             {"Broker", "Dhan"}};
  EXPECT_EQ(headers_for("T", "1100000001"), expected);
}

TEST(DhanTokenText, ExplainLoginFailure) {
  // Each row pairs a raw failure with the sentence shown to the user. The page text decides which
  // step is named, so the same timeout yields the TOTP, the PIN or the page-loading sentence
  // depending on what follows it. A rejection keeps the broker's quoted words unless it speaks of
  // too many requests, and unknown text is passed on unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"session not created: This version of ChromeDriver only supports Chrome version 120",
       "The Dhan login needs Google Chrome, and it could not be started on this PC. Install Google Chrome, then press "
       "Connect again."},
      {"Dhan automated login was rejected by broker page: \"Too many requests. Please try again after 5 minutes.\"",
       "Dhan is blocking logins for a few minutes after too many attempts. Wait, then press Connect once."},
      {"Dhan automated login was rejected by broker page: \"Incorrect PIN entered.\"",
       "Dhan refused the login: \"Incorrect PIN entered.\""},
      {"Dhan automated login timed out waiting for callback -- page shows: \"Verify with TOTP Type the code\"",
       "Dhan's login stopped at the TOTP step. Check the TOTP key saved on this card, then press Connect again."},
      {"Dhan automated login timed out waiting for callback -- page shows: \"Enter PIN Type the PIN for your account\"",
       "Dhan's login stopped at the PIN step. Check the PIN saved on this card, then press Connect again."},
      {"Required broker login field was not found -- mobile number",
       "Dhan's login stopped at the mobile number step. Check the mobile number saved on this card, then press Connect "
       "again."},
      {"Dhan automated login timed out waiting for callback",
       "Dhan's login page did not finish loading. Check the internet connection and press Connect again."},
      {"something else entirely", "something else entirely"},
  };
  for (const auto& [failure, sentence] : cases) EXPECT_EQ(explain_login_failure(failure), sentence) << failure;
}

// Member order matters here: trading is built from auth_fake's access token, so auth_fake has to
// be declared first. The two fakes then agree on one token and one account.
struct ConsentFixture : ::testing::Test {
  FakeDhanAuth auth_fake;
  FakeDhanTrading trading{auth_fake.access_token(), "1100000001"};
  int browsers_started = 0;

  void SetUp() override {
    auth_fake.start();
    trading.start();
    // Seeds a recognisable plan, so a test can tell a login that recorded a new plan from one that
    // left the old value alone. DATA_PLAN is not a member of the fixture, so without this a value
    // from an earlier test could show through.
    DATA_PLAN.record("1100000001", "before");
  }

  DhanAuth auth() { return DhanAuth({}, auth_fake.origin()); }

  DhanLoginOptions options() {
    DhanLoginOptions o;
    o.auth_host = auth_fake.origin();
    o.api_host = trading.origin();
    // Counts each start and then fails it, so no test here opens a real browser. The "session not
    // created" text is what explain_login_failure turns into the Google Chrome sentence.
    o.consent.browser = [this]() -> std::unique_ptr<LoginBrowser> {
      ++browsers_started;
      throw std::runtime_error("session not created: no browser in this test");
    };
    // Removes the wait between browser attempts, which would otherwise slow the tests that go
    // through both of them.
    o.consent.timings.retry_wait_s = 0;
    return o;
  }

  // With the default empty AccessToken the login takes the automated route, which needs the
  // mobile, PIN and TOTP entries. A non-empty argument selects one of the pasted routes.
  LoginKwargs kwargs(std::string pasted = "") {
    return {{"Id", "1100000001"},     {"API", "app-1"},   {"Secret", "secret-1"},
            {"Mobile", "9876543210"}, {"mpin", "246810"}, {"TOTP", "JBSWY3DPEHPK3PXP"},
            {"AccessToken", pasted}};
  }

  // A token id as the consent site hands it out, in the address it redirects to.
  std::string redirect_address() {
    base::HttpSession session("test");
    base::HttpRequest request;
    request.url = auth_fake.origin() + "/login/authorize?consentAppId=c1";
    return session.perform(request).header("Location");
  }
};

TEST_F(ConsentFixture, ConsentCallsAndTheirRefusals) {
  DhanAuth a = auth();
  // The fake numbers its consents, and a fresh one starts at consent-1. That id has to come back
  // unchanged inside the login address.
  std::string consent = a.generate_consent("app-1", "secret-1", "1100000001");
  EXPECT_EQ(consent, "consent-1");
  EXPECT_EQ(a.consent_login_url(consent), auth_fake.origin() + "/login/consentApp-login?consentAppId=consent-1");

  EXPECT_EQ(error_of([&] { a.generate_consent("app-1", "wrong", "1100000001"); }),
            "Dhan refused the API KEY / API SECRET on this card: Invalid app_id or app_secret");
  // Secret and app are right here and only the client id differs, yet the sentence still points at
  // the API details, followed by the broker's own reason.
  EXPECT_EQ(error_of([&] { a.generate_consent("app-1", "secret-1", "99"); }),
            "Dhan refused the API KEY / API SECRET on this card: Client id does not match the app");
  auth_fake.set_consent_throttled(true);
  EXPECT_EQ(error_of([&] { a.generate_consent("app-1", "secret-1", "1100000001"); }), CONSENT_THROTTLED);

  // A path the fake does not serve gives a 404 without a usable message, so the error falls back
  // to the name of the call and the HTTP status.
  DhanAuth nowhere({}, auth_fake.origin() + "/nowhere");
  EXPECT_EQ(error_of([&] { nowhere.generate_consent("app-1", "secret-1", "1100000001"); }), "Dhan consent: HTTP 404");
  EXPECT_EQ(error_of([&] { nowhere.consume_consent("app-1", "secret-1", "t"); }), "Dhan token exchange: HTTP 404");

  // The token id is good for one exchange. The first consume returns the account's record, and the
  // same id sent again below is refused in the broker's words.
  std::string token_id = extract_token_id(redirect_address());
  ConsentRecord record = a.consume_consent("app-1", "secret-1", token_id);
  EXPECT_EQ(record.access_token, auth_fake.access_token());
  EXPECT_EQ(record.dhan_client_id, "1100000001");
  EXPECT_EQ(record.expiry, "2026-12-15T09:00:00.000");
  EXPECT_EQ(error_of([&] { a.consume_consent("app-1", "secret-1", token_id); }), "Invalid or used tokenId");

  // No reply at all is the transport's error, for the connect layer's retry rule.
  DhanAuth closed({}, "http://127.0.0.1:1");
  EXPECT_THROW(closed.generate_consent("app-1", "secret-1", "1100000001"), base::HttpError);
}

// Each consent counts against Dhan's limit: one whose answer was lost is not sent again, neither by
// the transport's fast-fail rule nor by the connect layer's retry of a login that got no reply.
TEST(DhanConsent, AConsentRequestThatMayHaveArrivedIsNeverSentAgain) {
  // The server accepts the request and then resets the connection, so the client cannot know
  // whether the consent was counted.
  fakes::FakeHttpServer site([](const fakes::FakeRequest&) {
    fakes::FakeReply r;
    r.reset = true;
    return r;
  });
  DhanAuth a({}, site.origin());
  // The type of the exception matters as much as its text: an HttpError would be taken by the
  // connect layer as a login it may repeat, so the lost answer has to surface as a DhanError.
  try {
    a.generate_consent("app-1", "secret-1", "1100000001");
    ADD_FAILURE() << "a consent without an answer";
  } catch (const base::HttpError& e) {
    ADD_FAILURE() << "a transport error lets the login be tried again: " << e.what();
  } catch (const DhanError& e) {
    EXPECT_STREQ(e.what(), CONSENT_UNANSWERED);
  }
  EXPECT_EQ(site.requests_to("/app/generate-consent"), 1);
}

TEST_F(ConsentFixture, PastedAccessTokenOfThisAccount) {
  ConsentBudget budget;
  // The spaces around the token stand for a sloppy paste. They must be gone from the headers,
  // which are compared with those of the bare token.
  nlohmann::json headers = dhan_login(kwargs("  " + auth_fake.access_token() + " "), budget, options());
  EXPECT_EQ(headers, headers_for(auth_fake.access_token(), "1100000001"));
  // The pasted token is proved by one funds read before the login succeeds. Neither a consent nor
  // a browser is spent on it.
  EXPECT_EQ(trading.count("GET", "/v2/fundlimit"), 1);
  EXPECT_EQ(DATA_PLAN.plan_of("1100000001"), "Active");
  EXPECT_EQ(auth_fake.generate_calls(), 0);
  EXPECT_EQ(browsers_started, 0);
}

TEST_F(ConsentFixture, PastedRedirectAddressIsExchanged) {
  ConsentBudget budget;
  nlohmann::json headers = dhan_login(kwargs(redirect_address()), budget, options());
  EXPECT_EQ(headers.value("access-token", ""), auth_fake.access_token());
  EXPECT_EQ(auth_fake.consume_calls(), 1);
  // The first trading call already carries the token obtained from the exchange, not the pasted
  // address.
  EXPECT_EQ(trading.requests().front().access_token, auth_fake.access_token());

  // A tokenId that cannot be read is never sent as an access token.
  EXPECT_THROW(dhan_login(kwargs("https://example.test/cb?tokenId=&x=1"), budget, options()), DhanError);
  // Still one, the read made by the first login. The unreadable address stopped before reaching
  // the trading API.
  EXPECT_EQ(trading.count("GET", "/v2/fundlimit"), 1);
}

TEST_F(ConsentFixture, PastedTextWithoutTokenIdIsTheAccessToken) {
  ConsentBudget budget;
  // No token id can be found in "abc", so it is tried as an access token and the trading fake
  // turns it down. This refusal comes back as a Fail entry in the reply instead of an exception,
  // and callers have to look for it.
  nlohmann::json reply = dhan_login(kwargs("abc"), budget, options());
  EXPECT_EQ(reply.value("Fail", ""), "Dhan token rejected: Dhan session is invalid or expired. Reconnect the broker.");
  ASSERT_EQ(trading.requests().size(), 1u);
  EXPECT_EQ(trading.requests()[0].access_token, "abc");
  EXPECT_EQ(auth_fake.consume_calls(), 0);
  EXPECT_EQ(DATA_PLAN.plan_of("1100000001"), "before");
}

TEST_F(ConsentFixture, TokenOfAnotherAccountIsRefusedBeforeAnyCall) {
  ConsentBudget budget;
  // The account is read from the token's own payload, so a mismatch with the card is found without
  // asking the broker.
  std::string other = FakeDhanAuth::make_jwt(R"({"dhanClientId":"1100000999"})");
  nlohmann::json reply = dhan_login(kwargs(other), budget, options());
  EXPECT_EQ(reply.value("Fail", ""),
            "These credentials belong to Dhan account 1100000999, but this card is for 1100000001. Use the API details "
            "of the account Velmora assigned you, or ask support to have 1100000999 added to your profile.");
  EXPECT_TRUE(trading.requests().empty());
  // An empty result means no objection. Case and surrounding spaces are ignored, and an unknown
  // account on either card or token side cannot prove a mismatch, as the empty second argument
  // shows.
  EXPECT_EQ(same_account("ab12", " AB12 "), "");
  EXPECT_EQ(same_account("ab12", ""), "");
}

TEST_F(ConsentFixture, UnreadableProfileKeepsTheLogin) {
  // Three failures are queued because a read is tried three times; with fewer, a retry would reach
  // the fake's normal profile and record a plan. Losing the profile costs only the plan, not the
  // login.
  trading.script("GET", "/v2/profile", {500, "{}"});
  trading.script("GET", "/v2/profile", {500, "{}"});
  trading.script("GET", "/v2/profile", {500, "{}"});
  ConsentBudget budget;
  DhanLoginOptions o = options();
  nlohmann::json headers = dhan_login(kwargs(auth_fake.access_token()), budget, o);
  EXPECT_FALSE(headers.contains("Fail"));
  EXPECT_EQ(DATA_PLAN.plan_of("1100000001"), "before");
}

TEST_F(ConsentFixture, AutomatedLoginChecksInputsAndThrottlingBeforeAnyBrowser) {
  struct Case {
    const char* mobile;
    const char* pin;
    const char* key;
    const char* sentence;
  };
  // Each row fills in one field more than the row before, which pins the order of the checks:
  // mobile, PIN, TOTP. Values made of spaces count as missing.
  const Case cases[] = {{" ", "", "", "Dhan auto-connect login mobile is required"},
                        {"9876543210", "", "", "Dhan account PIN is required"},
                        {"9876543210", "1234", "  ", "Dhan TOTP secret is required"}};
  for (const auto& c : cases) {
    LoginKwargs k = kwargs();
    k["Mobile"] = c.mobile;
    k["mpin"] = c.pin;
    k["TOTP"] = c.key;
    ConsentBudget budget;
    EXPECT_EQ(error_of([&] { dhan_login(k, budget, options()); }), c.sentence);
  }
  EXPECT_EQ(auth_fake.generate_calls(), 0);

  auth_fake.set_consent_throttled(true);
  ConsentBudget budget;
  EXPECT_EQ(error_of([&] { dhan_login(kwargs(), budget, options()); }), CONSENT_THROTTLED);
  EXPECT_EQ(browsers_started, 0);
  // A throttled consent ends the login before a browser attempt is charged, so the same budget
  // still has its attempts for a later try.
  EXPECT_EQ(budget.attempts_used(), 0);
}

TEST_F(ConsentFixture, ABrowserThatCannotStartIsWordedAfterTwoAttempts) {
  // One budget serves both logins below. Its limit of two browser attempts belongs to the Connect
  // as a whole, not to a single dhan_login call.
  ConsentBudget budget;
  EXPECT_EQ(error_of([&] { dhan_login(kwargs(), budget, options()); }),
            "The Dhan login needs Google Chrome, and it could not be started on this PC. Install Google Chrome, then "
            "press Connect again.");
  EXPECT_EQ(browsers_started, 2);
  // A whole-login retry of the same Connect gets no further consent and no further browser.
  int consents = auth_fake.generate_calls();
  // The count taken just above is compared again after this call, so the second login must fail on
  // the spent budget before asking for a consent.
  EXPECT_THROW(dhan_login(kwargs(), budget, options()), DhanError);
  EXPECT_EQ(browsers_started, 2);
  EXPECT_EQ(auth_fake.generate_calls(), consents);
  EXPECT_EQ(budget.codes_typed(), 0);
}

TEST(DhanTokenText, BrowserRunsHeadlessWithAFreshProfile) {
  auto args = consent_browser_arguments("/tmp/profile-x");
  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  EXPECT_TRUE(has("--headless=new"));
  EXPECT_TRUE(has("--no-proxy-server"));
  EXPECT_TRUE(has("--user-data-dir=/tmp/profile-x"));
  // Chrome refuses to run its sandbox as root, so the switch is expected exactly when the test
  // itself runs as root.
  EXPECT_EQ(has("--no-sandbox"), ::geteuid() == 0);
}

TEST(DhanSelftest, GroupReportsOk) {
  base::SelftestRegistry registry;
  register_dhan_selftest(registry);
  std::ostringstream out;
  registry.run(out);
  // The whole line is matched, with its leading spaces and line end, so a group that reports
  // anything but OK fails and the full output is printed.
  EXPECT_NE(out.str().find("  OK    dhan sdk\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace velmora::brokers::dhan
