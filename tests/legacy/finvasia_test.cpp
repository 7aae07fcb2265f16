/*
 * Drives the Finvasia login and order calls against a local fake of the broker's API. In most
 * login tests a stub stands in for the hidden browser login: it records what it was asked for and
 * returns a code, which the login then exchanges at GenAcsTok for the session headers. The
 * Chromium tests put a real browser on a fake login page instead, while the exchange still goes to
 * the same fake API. The order test at the end skips the login and passes in a session built by
 * hand.
 */
#include "legacy/brokerapi/finvasia.h"
#include "base/digest.h"
#include "base/log.h"
#include "brokers/browser/hidden_login.h"
#include "fakes/env_guard.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_login_page.h"
#include "fakes/fake_noren.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora::legacy::brokerapi {
namespace {

using nlohmann::json;
namespace browser = brokers::browser;

using ::velmora::base::sha256_hex;

// gtest builds a new fixture for each test, so codes, recorded calls and scripted replies do not
// carry over. The stub made in options() captures this fixture, so a Finvasia built from it must
// not outlive the test.
struct FinvasiaLogin : ::testing::Test {
  fakes::FakeNoren fake;
  std::vector<browser::HiddenLogin> hidden;  // what the hidden login was asked to do
  // The stub reads this when a login runs, not when options() is called. SetUp registers only the
  // starting value with the fake; a test that wants another code exchanged has to register it too.
  std::string code = "AUTH-CODE-1";

  FinvasiaOptions options() {
    FinvasiaOptions o;
    // The order matters: the first root serves the ordinary login, the second the one with an IPv6
    // StaticIP.
    o.hosts = {fake.root_v4(), fake.root_v6()};
    o.callback_url = "https://platform.test/api/brokers/oauth/callback";
    o.hidden_login = [this](const browser::HiddenLogin& l) {
      hidden.push_back(l);
      return code;
    };
    return o;
  }
  // The blanks around the values are deliberate: Id, API, Secret and TOTP have to come out
  // trimmed, Pass must not. The extra mpin key must do no harm.
  brokers::LoginKwargs kwargs() {
    return {{"Id", " FA12345 "},
            {"Pass", " pw with blanks "},
            {"API", " FA12345_U "},
            {"Secret", " noren-secret-code "},
            {"TOTP", " JBSWY3DPEHPK3PXP "},
            {"StaticIP", ""},
            {"mpin", "ignored"}};
  }
  // Turns the outcome into text, so that a login that unexpectedly succeeds fails the comparison
  // with "no error". It catches any std::exception, so callers check the wording and not the type.
  std::string error_of(Finvasia& f, const brokers::LoginKwargs& kw) {
    try {
      f.login(kw);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  void SetUp() override { fake.accept_code(code); }
};

TEST_F(FinvasiaLogin, CodeExchangedForTheSessionHeaders) {
  Finvasia f(options());
  json h = f.login(kwargs());
  // This has to be an ASSERT, since hidden[0] is read next.
  ASSERT_EQ(hidden.size(), 1u);
  const auto& l = hidden[0];
  EXPECT_EQ(l.broker, "Shoonya");
  EXPECT_EQ(l.start_url, fake.origin() + "/v4/OAuthlogin/authorize/oauth?client_id=FA12345_U");
  EXPECT_EQ(l.callback_url, "https://platform.test/api/brokers/oauth/callback");
  EXPECT_EQ(l.code_param, "code");
  EXPECT_EQ(l.user, "FA12345");
  EXPECT_EQ(l.password, " pw with blanks ");  // the password is used as typed
  EXPECT_EQ(l.totp_key, "JBSWY3DPEHPK3PXP");
  EXPECT_TRUE(l.factory);

  auto ex = fake.calls_to("GenAcsTok");
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].root, "v4");
  // The checksum is the SHA-256 of API, Secret and code joined without separators, here
  // "FA12345_Unoren-secret-codeAUTH-CODE-1". It uses the trimmed values, and uid is the Id, not
  // the API name.
  EXPECT_EQ(ex[0].jdata,
            (json{{"code", code}, {"checksum", sha256_hex("FA12345_Unoren-secret-code" + code)}, {"uid", "FA12345"}}));
  // The two tokens are different ones: AccessToken takes the reply's susertoken, OAuthToken its
  // access_token. Comparing the whole object also catches a key that is added or lost.
  EXPECT_EQ(
      h,
      (json{{"AccessToken", fake.susertoken},
            {"Id", "FA12345"},
            {"actid", "FA12345"},
            {"OAuthToken", fake.access_token},
            {"OAuthHeaders",
             {{"Authorization", "Bearer " + fake.access_token}, {"Content-Type", "application/json; charset=utf-8"}}},
            {"_base_url", fake.root_v4()}}));
  // The code is the broker's once: a second exchange of it is refused.
  EXPECT_EQ(error_of(f, kwargs()), "Invalid code");
  EXPECT_EQ(fake.exchanges_refused(), 1);
}

TEST_F(FinvasiaLogin, IPv6StaticAddressUsesTheIPv6RootThroughout) {
  Finvasia f(options());
  auto kw = kwargs();
  kw["StaticIP"] = "2001:db8::42";
  json h = f.login(kw);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // login page, the exchange and the returned _base_url have to move to v6 together.
  EXPECT_EQ(hidden.at(0).start_url.rfind(fake.origin() + "/v6/OAuthlogin/", 0), 0u);
  EXPECT_EQ(fake.calls_to("GenAcsTok").at(0).root, "v6");
  EXPECT_EQ(h["_base_url"], fake.root_v6());
}

TEST_F(FinvasiaLogin, ClientIdIsPercentEncodedInTheLoginAddress) {
  // Letters, digits and "_.~-" stay as they are; the second id shows "/", "&" and a blank becoming
  // %2F, %26 and %20, not "+". The API path of the root is replaced, not extended.
  EXPECT_EQ(finvasia_login_url("https://h.test/NorenWClientAPI/", "FA1_U.x~-"),
            "https://h.test/OAuthlogin/authorize/oauth?client_id=FA1_U.x~-");
  EXPECT_EQ(finvasia_login_url("https://h.test/NorenWClientAPI/", "FA1/U&x y"),
            "https://h.test/OAuthlogin/authorize/oauth?client_id=FA1%2FU%26x%20y");
}

TEST_F(FinvasiaLogin, MissingArgumentsAreNamedInOrder) {
  Finvasia f(options());
  // Each round removes one key and, except in its own round, blanks TOTP as well. With Secret
  // removed, for instance, two arguments are unusable and the message still has to be "Please
  // provide Secret".
  for (const char* key : {"Id", "Pass", "Secret", "API", "TOTP"}) {
    auto kw = kwargs();
    kw.erase(key);
    if (std::string(key) != "TOTP") kw["TOTP"] = "";  // a later blank is not reported first
    EXPECT_EQ(error_of(f, kw), std::string("Please provide ") + key);
  }
  // The arguments are checked before any hidden login starts, so a card with a gap costs no
  // attempt at the broker.
  EXPECT_TRUE(hidden.empty());
}

// The replies differ in how they fail: the broker's emsg is preferred, then its stat, then the raw
// reply. The lower-case uid in the first case must not count as another user, whereas FA99999
// must.
TEST_F(FinvasiaLogin, ExchangeReplies) {
  struct Case {
    const char* name;
    fakes::FakeReply reply;
    const char* sentence;  // empty: accepted
  } cases[] = {
      {"no stat but a token", fakes::json_reply(R"({"access_token":"tok-2","uid":"fa12345"})"), ""},
      {"refused", fakes::json_reply(R"({"stat":"Not_Ok","emsg":"Invalid checksum"})"), "Invalid checksum"},
      {"refused without words", fakes::json_reply(R"({"stat":"Not_Ok"})"), "Not_Ok"},
      {"no token", fakes::json_reply(R"({"stat":"Ok"})"), "Shoonya token exchange failed: {\"stat\":\"Ok\"}"},
      {"another user", fakes::json_reply(R"({"stat":"Ok","access_token":"t","USERID":"FA99999"})"),
       "Shoonya authenticated a different account. Use the assigned client ID's API app."},
      {"not json", fakes::typed_reply(502, "<html>gateway</html>", "text/html"),
       "Shoonya token exchange returned no JSON (HTTP 502)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted reply takes the place of the fake's own answer, so every round can use the same
    // code without it being refused as spent.
    fake.recorder().script("POST", "/v4/NorenWClientAPI/GenAcsTok", c.reply);
    Finvasia f(options());
    if (*c.sentence) {
      EXPECT_EQ(error_of(f, kwargs()), c.sentence);
    } else {
      json h = f.login(kwargs());
      EXPECT_EQ(h["OAuthToken"], "tok-2");
      // This reply has no susertoken, so the access token has to fill both fields.
      EXPECT_EQ(h["AccessToken"], "tok-2");
    }
  }
}

TEST_F(FinvasiaLogin, NoCodeAndHiddenLoginFailures) {
  // An empty string from the hidden login means that it ended without a code; the login has to
  // stop there with a sentence of its own.
  code = "";
  Finvasia f(options());
  EXPECT_EQ(error_of(f, kwargs()),
            "Could not get Shoonya auth code (check login page / TOTP / static IP whitelisting)");
  FinvasiaOptions o = options();
  // A BrowserAuthError already carries a sentence fit for the user, so its text must come through
  // unchanged.
  o.hidden_login = [](const browser::HiddenLogin&) -> std::string {
    throw browser::BrowserAuthError("Shoonya refused login: Invalid password");
  };
  Finvasia g(o);
  EXPECT_EQ(error_of(g, kwargs()), "Shoonya refused login: Invalid password");
  EXPECT_TRUE(fake.calls_to("GenAcsTok").empty());
}

TEST_F(FinvasiaLogin, NoBrowserGivesTheCardItsInstallSentence) {
  FinvasiaOptions o = options();
  o.hidden_login = {};  // the real hidden login, with this class's factory
  std::vector<std::string> tried;
  // Makes a browser entry whose factory notes its name, checks the options it was given and then
  // fails to start. The name is captured by value because the factory runs after this lambda has
  // returned.
  auto missing = [&tried](std::string name) {
    return std::make_pair(
        name, browser::BrowserFactory([&tried, name](
                                          const browser::BrowserOptions& opts) -> std::unique_ptr<browser::WebDriver> {
          tried.push_back(name);
          EXPECT_NE(std::find(opts.args.begin(), opts.args.end(), "--headless=new"), opts.args.end());
          EXPECT_NE(std::find(opts.args.begin(), opts.args.end(), "--no-proxy-server"), opts.args.end());
          // Chromium does not start as root with its sandbox on, so the flag is expected for root
          // and for no other user.
          EXPECT_EQ(std::find(opts.args.begin(), opts.args.end(), "--no-sandbox") != opts.args.end(), ::geteuid() == 0);
          EXPECT_TRUE(opts.performance_log);
          throw browser::BrowserStartError(name + " is not installed");
        }));
  };
  o.browsers = {missing("Chrome"), missing("Edge")};
  Finvasia f(o);
  // A browser that fails to start leads on to the next one; after the last, a single sentence
  // replaces the separate "is not installed" messages.
  EXPECT_EQ(error_of(f, kwargs()),
            "Shoonya login needs Chrome or Edge. Install or update one and press Connect again.");
  EXPECT_EQ(tried, (std::vector<std::string>{"Chrome", "Edge"}));
}

// The installed Chromium on the fake hosted page: the code it captures is exchanged at GenAcsTok.
TEST_F(FinvasiaLogin, EndToEndInChromium) {
  // This server exists to be counted: a request here would mean that the browser had followed the
  // redirect, code included.
  fakes::FakeHttpServer callback{[](const fakes::FakeRequest&) { return fakes::FakeReply{}; }};
  const std::string callback_url = callback.origin_as("callback.test") + "/brokers/oauth/callback";
  fakes::FakeLoginPage site{callback_url, code};
  FinvasiaOptions o = options();
  o.callback_url = callback_url;
  o.browsers = {{"Chrome", [](const browser::BrowserOptions& opts) {
                   browser::BrowserOptions b = opts;
                   b.args.push_back("--ignore-certificate-errors");
                   auto rules = std::find_if(b.args.begin(), b.args.end(), [](const std::string& a) {
                     return a.rfind("--host-resolver-rules=", 0) == 0;
                   });
                   // The callback name has no real address. Adding the mapping to the existing
                   // rules, and not passing the flag a second time, keeps the rules already set by
                   // the login.
                   if (rules != b.args.end()) *rules += ", MAP callback.test 127.0.0.1";
                   return browser::launch_chrome(b);
                 }}};
  std::string asked_for;
  o.hidden_login = [&](const browser::HiddenLogin& l) {
    asked_for = l.start_url;
    // Only the start address and the polling change; the factory in the copy is still the one the
    // login made from o.browsers. The address originally asked for is kept for the check below.
    browser::HiddenLogin on_site = l;  // the fake page lives on its own TLS origin
    on_site.start_url = site.one_form_start("FA12345_U");
    on_site.poll_s = 0.1;
    return browser::hidden_login_within(on_site, 40);
  };
  Finvasia f(o);
  json h = f.login(kwargs());
  EXPECT_EQ(asked_for, fake.origin() + "/v4/OAuthlogin/authorize/oauth?client_id=FA12345_U");
  EXPECT_EQ(h["OAuthToken"], fake.access_token);
  EXPECT_EQ(callback.requests(), 0);  // the code never reached a server but the exchange
  auto subs = site.submissions();
  ASSERT_FALSE(subs.empty());
  EXPECT_TRUE(std::any_of(subs[0].fields.begin(), subs[0].fields.end(),
                          [](const auto& field) { return field.second == "FA12345"; }));
}

// The Shoonya pages the hidden login must read, in Chromium through the whole login: the card's
// sentence, the login form submitted once, and GenAcsTok reached only with a code. One test per page:
// a browser's start is most of a case's time, so each case keeps its own time limit.
struct ShoonyaPage {
  // Also used as the test's name, where gtest takes only letters, digits and underscores, and as
  // part of the case's code.
  const char* name;
  fakes::FakeLoginPage::Mode mode;
  // A stall ends here. The clock starts before the page loads: a machine running the whole suite
  // in parallel needs most of this for the browser to load and submit the form.
  double limit_s;
  std::string sentence;  // empty: the code is exchanged
  std::size_t submissions;
};
// gtest finds this by argument-dependent lookup; without it a failing case would be shown as raw
// bytes.
void PrintTo(const ShoonyaPage& page, std::ostream* out) { *out << page.name; }

// Shared by the two stall cases. It stands above the instantiation because objects in one source
// file are initialised from top to bottom.
const std::string SHOONYA_STALLED =
    "Shoonya did not accept the login, and it was not sent again. Check the saved Password and TOTP Generator on "
    "this card (and that the user is not blocked or its password expired on the broker), then press Connect once.";

struct ShoonyaPagesInChromium : FinvasiaLogin, ::testing::WithParamInterface<ShoonyaPage> {};

TEST_P(ShoonyaPagesInChromium, Page) {
  const ShoonyaPage& c = GetParam();
  fakes::FakeHttpServer callback{[](const fakes::FakeRequest&) { return fakes::FakeReply{}; }};
  const std::string callback_url = callback.origin_as("callback.test") + "/brokers/oauth/callback";
  fakes::FakeLoginPage site{callback_url, code};
  site.set_mode(c.mode);
  // Each case has a code of its own, such as "AUTH-HiddenUnblock", so a successful exchange proves
  // that the code came from the page and not from the fixture's stub.
  const std::string fresh = std::string("AUTH-") + c.name;
  fake.accept_code(fresh);
  site.set_code_source([fresh] { return fresh; });
  FinvasiaOptions o = options();
  o.callback_url = callback_url;
  o.hidden_login = [&](const browser::HiddenLogin& l) {
    browser::HiddenLogin on_site = l;  // the hosted page lives on its own TLS origin
    on_site.start_url = site.one_form_start("FA12345_U");
    on_site.poll_s = 0.1;
    // Replaces the factory that came with the request but keeps its options, adding only the flag
    // the page's own certificate needs.
    on_site.factory = [](const browser::BrowserOptions& opts) {
      browser::BrowserOptions b = opts;
      b.args.push_back("--ignore-certificate-errors");
      return browser::launch_chrome(b);
    };
    return browser::hidden_login_within(on_site, c.limit_s);
  };
  Finvasia f(o);
  if (c.sentence.empty()) {
    EXPECT_EQ(f.login(kwargs())["OAuthToken"], fake.access_token);
    ASSERT_EQ(fake.calls_to("GenAcsTok").size(), 1u);
    EXPECT_EQ(fake.calls_to("GenAcsTok").back().jdata["code"], fresh);
  } else {
    EXPECT_EQ(error_of(f, kwargs()), c.sentence);
    EXPECT_EQ(fake.calls_to("GenAcsTok").size(), 0u);
  }
  const auto subs = site.submissions();
  // The count is asserted before subs[0] is read. The first submission has to be the login form in
  // every case, whatever follows it.
  ASSERT_EQ(subs.size(), c.submissions);
  EXPECT_EQ(subs[0].path, "/s/login");
  EXPECT_EQ(subs[0].fields.at("uid"), "FA12345");
  EXPECT_EQ(callback.requests(), 0);
}

using Mode = fakes::FakeLoginPage::Mode;
// Cases that end in a sentence allow one submission, so a refused or stalled login is not sent
// again. The two that succeed expect a second submission after the login form.
INSTANTIATE_TEST_SUITE_P(
    FinvasiaLogin, ShoonyaPagesInChromium,
    ::testing::Values(
        ShoonyaPage{"Refused", Mode::refuse, 40, "Shoonya refused login: Invalid Password entered: [redacted]", 1},
        ShoonyaPage{"Blocked", Mode::blocked, 40,
                    "Shoonya has blocked user FA12345 after wrong login attempts. Unblock it on Shoonya (Forgot "
                    "Password / Unblock User, with PAN and date of birth), check the saved Password and TOTP "
                    "Generator on this card, then press Connect once.",
                    1},
        ShoonyaPage{"TwoGoAheads", Mode::two_go_aheads, 25, SHOONYA_STALLED, 1},
        ShoonyaPage{"GoAheadAndInput", Mode::go_ahead_and_input, 25, SHOONYA_STALLED, 1},
        ShoonyaPage{"OneGoAheadAmongOthers", Mode::one_go_ahead_among_others, 40, "", 2},
        ShoonyaPage{"HiddenUnblock", Mode::hidden_unblock, 40, "", 2}),
    [](const ::testing::TestParamInfo<ShoonyaPage>& info) { return std::string(info.param.name); });

TEST(FinvasiaScalper, OperationsOnTheFixedRoot) {
  fakes::FakeNoren fake;
  FinvasiaOptions o;
  o.scalper_root = fake.root_v4();
  Finvasia f(o);
  // The session has no _base_url, and the options set no hosts: the order calls have to go to
  // scalper_root.
  json session = {{"Id", "FA12345"}, {"OAuthHeaders", {{"Authorization", "Bearer " + fake.access_token}}}};
  const Args order = {{"OrderSide", "B"},   {"ProductType", "I"}, {"OrderType", "LIMIT"}, {"Exchange", "NSE"},
                      {"Symbol", "M&M-EQ"}, {"Quantity", "1"},    {"DisclosedQTY", "0"},  {"Price", "100"},
                      {"Trigger", "0"},     {"Variety", "DAY"},   {"Tag", "t"},           {"Amo", "NO"}};
  json placed = f.place_order(order, session);
  // The order number is needed by the history and modify calls below, so the test stops here
  // without one and shows the reply.
  ASSERT_TRUE(placed.contains("norenordno")) << placed.dump();
  json v = fake.calls_to("PlaceOrder").at(0).jdata;
  EXPECT_EQ(v["tsym"], "M&M-EQ");
  EXPECT_EQ(v["actid"], "FA12345");
  EXPECT_EQ(v["trantype"], "B");
  EXPECT_EQ(v["prd"], "I");
  EXPECT_EQ(v["prctyp"], "LMT");
  json row = f.single_order_history({{"OrderNO", placed["norenordno"].get<std::string>()}}, session);
  EXPECT_EQ(row["price"], "100");
  // The symbol has a blank here, so that both replacements show: "&" becomes %26 and the blank
  // "+". PlaceOrder above sent its "&" unencoded. Trigger is left out on purpose, and trgprc must
  // then be absent and not sent empty.
  f.modify_order({{"OrderNO", placed["norenordno"].get<std::string>()},
                  {"Exchange", "NSE"},
                  {"Symbol", "M&M EQ"},
                  {"OrderType", "LIMIT"},
                  {"Price", "101"},
                  {"Quantity", "1"}},
                 session);
  json m = fake.calls_to("ModifyOrder").at(0).jdata;
  EXPECT_EQ(m["tsym"], "M%26M+EQ");  // the older client's own encoding of the symbol
  EXPECT_FALSE(m.contains("trgprc"));
  // A refused order does not throw: it comes back as a status of "Not Ok", with a blank where the
  // broker's stat has an underscore. An unknown order number gives the same.
  fake.recorder().script("POST", "/v4/NorenWClientAPI/PlaceOrder",
                         fakes::json_reply(R"({"stat":"Not_Ok","emsg":"no margin"})"));
  EXPECT_EQ(f.place_order(order, session)["status"], "Not Ok");
  EXPECT_EQ(f.single_order_history({{"OrderNO", "none"}}, session)["status"], "Not Ok");
  json margin = f.margin(session);
  // Reading a double throws if the JSON value is a string, so this also checks that the margins
  // are returned as numbers.
  EXPECT_DOUBLE_EQ(margin["margin_avail"].get<double>(), 125000.5);
  EXPECT_DOUBLE_EQ(margin["margin_used"].get<double>(), 2000);
}

}  // namespace
}  // namespace velmora::legacy::brokerapi
