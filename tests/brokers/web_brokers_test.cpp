/*
 * Tests the logins and order clients for Upstox, Groww, Firstock and Kotak Neo against fake
 * brokers, down to headers and bodies. login trades an account's credentials for a set of headers,
 * and a WebBrokerRest built from such headers places, changes, cancels and reads orders. The fakes
 * work from shared accounts and a shared book, so a test alters those to alter the replies, or
 * scripts a reply for one path. The recorded requests then show what was sent and how often, which
 * matters because a repeated order could trade twice and a local refusal must send nothing.
 */
#include "base/egress.h"
#include "base/log.h"
#include "base/selftest.h"
#include "base/totp.h"
#include "base/tunnel_transport.h"
#include "brokers/connect.h"
#include "brokers/web/web_login.h"
#include "brokers/web/web_rest.h"
#include "brokers/web/web_selftest.h"
#include "fakes/connect_proxy.h"
#include "fakes/env_guard.h"
#include "fakes/fake_web_brokers.h"
#include "fakes/test_tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <unistd.h>
#include <thread>

namespace velmora::brokers::web {
namespace {

using fakes::FakeReply;
using fakes::FakeWebBroker;
using nlohmann::json;

// Seconds since the epoch, fixed so that the fakes and the login compute the same TOTP code. It
// lies 10 seconds into a 30-second TOTP step (58,833,333 steps and 10 over), so 20 seconds of that
// code remain.
constexpr double T0 = 1'765'000'000.0;

FakeReply raw(int status, std::string body, std::string type = "application/json") {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

base::HttpResponse response(long status, std::string body) {
  base::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Turns an exception into its text, whatever std::exception it derives from, so broker and
// transport errors can be compared alike. The tables below rely on the exact "<no error>" for
// their passing rows.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// One fake per broker, its route table installed, and hosts pointing at it.
struct WebFixture : ::testing::Test {
  // The fakes hold these same objects, so a test changes what a broker accepts or serves, even
  // after SetUp, by writing through the pointers.
  std::shared_ptr<fakes::WebAccounts> accounts = std::make_shared<fakes::WebAccounts>();
  std::shared_ptr<fakes::WebBook> book = std::make_shared<fakes::WebBook>();
  std::function<double()> now = [] { return T0; };
  FakeWebBroker upstox, groww, firstock;
  WebHosts hosts;

  void SetUp() override {
    fakes::install_upstox(upstox, accounts, book, now);
    fakes::install_groww(groww, accounts, book, now);
    fakes::install_firstock(firstock, accounts, book, now);
    // Upstox has separate addresses for its API and its orders; one fake serves both.
    hosts.upstox_api = hosts.upstox_order = upstox.origin();
    hosts.groww_api = groww.origin();
    hosts.firstock_api = firstock.origin();
    // This fixture runs no Kotak fake. The .test names are reserved and lead nowhere, so a stray
    // Kotak call would fail and not reach a real server.
    hosts.kotak_trading = "https://unused.broker.test";
    hosts.kotak_domain = "broker.test";
  }

  WebLoginOptions options() {
    WebLoginOptions o;
    o.hosts = hosts;
    // The login reads the same fixed time as the fakes. The second function does nothing, so a
    // pause asked for through it costs no time.
    o.totp_clock = {now, [](double) {}};
    return o;
  }
  // Same key and same T0 as the login uses, so this is the code that must appear in the request.
  std::string code() const { return base::totp_code(accounts->totp_key, T0); }
  LoginKwargs upstox_kwargs() const {
    return {{"Id", accounts->upstox_user},
            {"API", accounts->upstox_api_key},
            {"mpin", accounts->upstox_pin},
            {"TOTP", accounts->totp_key}};
  }
  LoginKwargs groww_kwargs() const {
    return {{"Id", accounts->groww_ucc}, {"API", accounts->groww_api_token}, {"TOTP", accounts->totp_key}};
  }
  LoginKwargs firstock_kwargs() const {
    return {{"Id", accounts->firstock_user},
            {"Pass", accounts->firstock_password},
            {"Vendor", accounts->firstock_vendor},
            {"API", accounts->firstock_api_key},
            {"TOTP", accounts->totp_key}};
  }
  // The empty HttpSend leaves sending to the client's default; hosts is what steers the requests
  // to the fakes. A clock is passed when a test has to step past the cached order book.
  std::unique_ptr<WebBrokerRest> rest(const std::string& broker, json headers, std::function<double()> clock = {}) {
    return std::make_unique<WebBrokerRest>(broker, std::move(headers), HttpSend{}, hosts, std::move(clock));
  }
  // Gives null JSON when the path had no request, so the comparison fails with a readable message;
  // back() on an empty list would be undefined. A body that is not JSON, such as Kotak's form,
  // makes parse throw.
  json last_body(FakeWebBroker& fake, const std::string& path) {
    auto reqs = fake.recorder().requests_to(path);
    return reqs.empty() ? json() : json::parse(reqs.back().body);
  }
};

// ---------------------------------------------------------------- logins

TEST_F(WebFixture, UpstoxGrowwFirstockLogins) {
  // The extra parentheses around the expected value keep the commas inside its braces from
  // splitting the macro's arguments.
  EXPECT_EQ(login("Upstox", upstox_kwargs(), options()),
            (json{{"Authorization", "Bearer " + accounts->upstox_token}, {"Api-Version", "2.0"}}));
  // The API key travels as a header and the PIN and code in the body. The login then reads the
  // profile with the new token, and the headers it returns are the ones a client is built from.
  auto token_req = upstox.recorder().requests_to("/v2/totp-login/authorization/token").at(0);
  EXPECT_EQ(token_req.header("x-api-key"), accounts->upstox_api_key);
  EXPECT_EQ(token_req.header("accept"), "application/json");
  EXPECT_EQ(json::parse(token_req.body), (json{{"pin", accounts->upstox_pin}, {"totp", code()}}));
  EXPECT_EQ(upstox.recorder().requests_to("/v2/user/profile").at(0).header("api-version"), "2.0");

  // The token record at the top of the reply, and an id typed in another letter case.
  accounts->upstox_flat_reply = true;
  auto lower_id = upstox_kwargs();
  lower_id["Id"] = "up1234";
  EXPECT_EQ(login("Upstox", lower_id, options())["Authorization"], "Bearer " + accounts->upstox_token);

  // Groww sends its long-lived API token as the bearer and gets the access token back, so the two
  // bearer values checked here must differ in source: one from the credentials, one from the
  // reply.
  EXPECT_EQ(login("Groww", groww_kwargs(), options()),
            (json{{"Authorization", "Bearer " + accounts->groww_access}, {"X-API-VERSION", "1.0"}}));
  auto access = groww.recorder().requests_to("/v1/token/api/access").at(0);
  EXPECT_EQ(access.header("authorization"), "Bearer " + accounts->groww_api_token);
  EXPECT_EQ(json::parse(access.body), (json{{"key_type", "totp"}, {"totp", code()}}));

  EXPECT_EQ(login("Firstock", firstock_kwargs(), options()),
            (json{{"userId", accounts->firstock_user}, {"jkey", accounts->firstock_token}}));
  json fs = json::parse(firstock.recorder().requests_to("/V1/login").at(0).body);
  // The password leaves as 64 lower-case hex digits, that is 32 bytes of hash, and not as typed.
  // The test checks the form and leaves the value open.
  EXPECT_TRUE(std::regex_match(fs["password"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(fs["vendorCode"], accounts->firstock_vendor);
  EXPECT_EQ(fs["apiKey"], accounts->firstock_api_key);
  EXPECT_EQ(fs["TOTP"], code());
  // JSON keys are case-sensitive: Firstock gets "TOTP" where the other two get "totp", so the
  // lower-case key must be absent.
  EXPECT_FALSE(fs.contains("totp"));
}

TEST_F(WebFixture, LoginRefusals) {
  // The first two PINs break the six-digit rule, one by length and one by a letter. The third has
  // the right form but is wrong, so it takes the broker to refuse it.
  auto bad_pin = upstox_kwargs();
  bad_pin["mpin"] = "12345";
  auto letter_pin = upstox_kwargs();
  letter_pin["mpin"] = "12a456";
  auto wrong_pin = upstox_kwargs();
  wrong_pin["mpin"] = "000000";
  auto other_user = upstox_kwargs();
  // The credentials are valid but belong to another account than the id given, which shows once
  // the broker's reply names its user.
  other_user["Id"] = "UP9999";
  auto firstock_wrong = firstock_kwargs();
  firstock_wrong["Pass"] = "nope";
  struct Case {
    const char* broker;
    LoginKwargs kwargs;
    std::string expected;
  };
  const std::string different =
      "The broker authenticated a different account. Use the API details of the assigned client ID.";
  std::vector<Case> cases = {
      {"Upstox", bad_pin, "Enter your 6-digit Upstox PIN."},
      {"Upstox", letter_pin, "Enter your 6-digit Upstox PIN."},
      {"Upstox", wrong_pin, "Upstox: Invalid PIN (UDAPI100068)"},
      {"Upstox", other_user, different},
      {"Firstock", firstock_wrong, "Firstock: Invalid credentials (401)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { login(c.broker, c.kwargs, options()); }), c.expected) << c.broker;
  // The short PINs were refused before any call; the wrong one was sent once and not again.
  EXPECT_EQ(upstox.recorder().count("POST", "/v2/totp-login/authorization/token"), 2);
  // A different account is refused at the token reply, before the profile is read.
  EXPECT_EQ(upstox.recorder().count("GET", "/v2/user/profile"), 0);

  // The fake now answers without an active token. The login must stop there, which is why the user
  // detail is not read.
  accounts->groww_active = false;
  EXPECT_EQ(error_of([&] { login("Groww", groww_kwargs(), options()); }),
            "Groww returned no active token. Check the TOTP token and its TOTP Generator key.");
  EXPECT_EQ(groww.recorder().count("GET", "/v1/user/detail"), 0);
}

TEST(WebRules, SameClientKotakMobileAndDomains) {
  // Letter case and outer blanks are ignored. An empty id passes because there is nothing to
  // compare, so this call alone does not prove that the broker named the account.
  EXPECT_NO_THROW(same_client("AB12", " ab12 "));
  EXPECT_NO_THROW(same_client("AB12", ""));
  EXPECT_THROW(same_client("AB12", "AB13"), BrokerError);

  // Blanks, dashes and brackets are dropped, and ten bare digits get "+91" in front. A number
  // typed with 91 but no plus sign keeps that form: "919876543210 " loses just its blank.
  struct Mobile {
    const char* typed;
    const char* sent;
  } mobiles[] = {
      {"98765 43210", "+919876543210"},
      {"+91 98765-43210", "+919876543210"},
      {"(987) 654-3210", "+919876543210"},
      {"919876543210 ", "919876543210"},
  };
  for (const auto& m : mobiles) EXPECT_EQ(kotak_mobile(m.typed), m.sent) << m.typed;

  // The host must be a real subdomain under a listed scheme; its letter case, port, path and depth
  // do not matter. The bare domain fails, and so does a name that merely ends in the same letters
  // without the dot. In the "@" row the part before the sign is user information, so the host is
  // evil.net.
  struct Domain {
    const char* url;
    bool ok;
  } domains[] = {
      {"https://e21.kotaksecurities.com", true},
      {"https://E21.KotakSecurities.com:443/path", true},
      {"https://a.b.kotaksecurities.com/", true},
      {"http://e21.kotaksecurities.com", false},
      {"https://kotaksecurities.com", false},
      {"https://evil-kotaksecurities.com", false},
      {"https://kotaksecurities.com.evil.net", false},
      {"https://e21.kotaksecurities.com@evil.net", false},
      {"e21.kotaksecurities.com", false},
  };
  for (const auto& d : domains) EXPECT_EQ(host_in_domain(d.url, "kotaksecurities.com", {"https"}), d.ok) << d.url;
  // wss passes because this caller lists it; the table above allows https alone.
  EXPECT_TRUE(host_in_domain("wss://feed.kotaksecurities.com/apifeed", "kotaksecurities.com", {"https", "wss"}));
}

// Kotak's login over TLS as https://login.broker.test, reached through the loopback CONNECT proxy.
struct KotakFixture : ::testing::Test {
  std::shared_ptr<fakes::WebAccounts> accounts = std::make_shared<fakes::WebAccounts>();
  std::shared_ptr<fakes::WebBook> book = std::make_shared<fakes::WebBook>();
  // Built with the shared test CA so that it serves TLS, unlike the fakes of the other fixture.
  FakeWebBroker kotak{&fakes::TestCa::shared()};
  fakes::ConnectProxy proxy{"acct", "gateway-pass"};
  // Reads proxy, so it must stay declared below it: members initialise in declaration order.
  base::egress::ProxyRoute route{proxy.url(), proxy.endpoint()};
  std::string host;
  WebLoginOptions o;

  void SetUp() override {
    fakes::install_kotak(kotak, accounts, book, [] { return T0; });
    // The name is not looked up on this machine; the proxy is asked for it and leads to the fake,
    // so the port has to be the fake's own.
    host = "https://login.broker.test:" + std::to_string(kotak.port());
    // The slash is added on purpose: the login must return the address without it, or joined paths
    // would start with two.
    accounts->kotak_base_url = host + "/";
    o.hosts.kotak_trading = host;
    o.hosts.kotak_domain = "broker.test";
    base::TunnelOptions t;
    // The client checks the fake's certificate against this file; without it the TLS handshake
    // would fail, as no system store knows the test CA.
    t.ca_file = fakes::TestCa::shared().ca_file();
    o.send = tunnel_send(std::make_shared<base::TunnelTransport>(t));
    o.totp_clock = {[] { return T0; }, [](double) {}};
  }
  LoginKwargs kwargs() const {
    return {{"Id", accounts->kotak_ucc},
            {"API", accounts->kotak_consumer_key},
            {"Mobile", "98765 43210"},
            {"mpin", accounts->kotak_mpin},
            {"TOTP", accounts->totp_key}};
  }
};

TEST_F(KotakFixture, LoginThroughTheTunnelAndTheServerRule) {
  // The route applies while scope lives, so it has to span the login and the order calls. It
  // points at a fixture member, which outlives it.
  base::egress::routed scope(&route);
  accounts->kotak_feed_url = "wss://feed.broker.test/apifeed";
  json h = login("Kotak", kwargs(), o);
  // Keys with a leading underscore are notes for the client, not headers for the broker. The
  // _base_url check on the placed order, further down, shows that they stay out of the request.
  EXPECT_EQ(h, (json{{"Authorization", accounts->kotak_consumer_key},
                     {"Sid", "kotak-trade-sid"},
                     {"Auth", accounts->kotak_trade_token},
                     {"_base_url", host},
                     {"_user_id", accounts->kotak_ucc},
                     {"_feed_url", "wss://feed.broker.test/apifeed"}}));
  EXPECT_GE(proxy.tunnels(), 1);
  // The login takes two steps. The first proves the mobile number, client code and TOTP code and
  // yields a view session; the second sends that session's id and token as headers. The trade
  // token and id it brings end up in the returned headers, so a view value there would mean the
  // second step was skipped.
  auto first = kotak.recorder().requests_to("/login/1.0/tradeApiLogin").at(0);
  EXPECT_EQ(json::parse(first.body), (json{{"mobileNumber", "+919876543210"},
                                           {"ucc", accounts->kotak_ucc},
                                           {"totp", base::totp_code(accounts->totp_key, T0)}}));
  EXPECT_EQ(first.header("neo-fin-key"), "neotradeapi");
  auto second = kotak.recorder().requests_to("/login/1.0/tradeApiValidate").at(0);
  EXPECT_EQ(second.header("sid"), "kotak-view-sid");
  EXPECT_EQ(second.header("auth"), "kotak-view-token");

  // The session's trading server serves the order client, over the same tunnel.
  WebBrokerRest client("Kotak", h, o.send, o.hosts);
  EXPECT_EQ(client.base(), host);
  // For the order book, Kotak's 5203 answer means that there are no orders yet, so book() gives an
  // empty list. checked() on its own raises the same code as an error.
  book->kotak_empty_5203 = true;
  EXPECT_EQ(client.book(), json::array());
  std::string id = client.place({"NFO", "NIFTY24000CE", "BUY", "LIMIT", "NRML", 50, 101.5, 0, "t"});
  EXPECT_FALSE(id.empty());
  auto placed = kotak.recorder().requests_to("/quick/order/rule/ms/place").at(0);
  EXPECT_EQ(placed.header("content-type"), "application/x-www-form-urlencoded");
  // Numbers travel as text, with a decimal part on prices: 101.5 is "101.5" and the unset trigger
  // "0.0". NFO becomes "nse_fo", BUY "B" and LIMIT "L". The tag "t" has no place in this body.
  EXPECT_EQ(fakes::kotak_jdata(placed), (json{{"am", "NO"},
                                              {"dq", "0"},
                                              {"es", "nse_fo"},
                                              {"mp", "0"},
                                              {"pc", "NRML"},
                                              {"pr", "101.5"},
                                              {"pt", "L"},
                                              {"qt", "50"},
                                              {"rt", "DAY"},
                                              {"tp", "0.0"},
                                              {"ts", "NIFTY24000CE"},
                                              {"tt", "B"},
                                              {"os", "NEOTRADEAPI"}}));
  EXPECT_EQ(placed.body.find(' '), std::string::npos);  // compact JSON, no blanks
  EXPECT_EQ(placed.header("_base_url"), "");

  // In turn: a plain http address, the bare domain, a look-alike without the dot, and a foreign
  // domain. The server address comes from the broker's reply, and later orders would go there with
  // the trade token, so the login must fail.
  for (const char* bad :
       {"http://login.broker.test", "https://broker.test", "https://evil-broker.test", "https://login.other.test"}) {
    accounts->kotak_base_url = bad;
    EXPECT_EQ(error_of([&] { login("Kotak", kwargs(), o); }), "Kotak Neo returned an unexpected trading server.")
        << bad;
  }
}

// Kotak's login and order calls through the tunnel leave none of its secrets, nor the tunnel's
// password, in the logs: a login, one naming a foreign stream host, a refused MPIN, an order.
TEST_F(KotakFixture, LogsHoldNoSecret) {
  // The process id in the name keeps test runs at the same time out of one another's directory.
  auto dir = std::filesystem::temp_directory_path() / ("vl-kotak-logs-" + std::to_string(::getpid()));
  fakes::EnvGuard data("VL_DATA_DIR", dir.string());
  // Closed after the data directory has changed, so that log files opened by earlier tests are not
  // written on.
  base::close_loggers();
  {
    base::egress::routed scope(&route);
    json h = login("Kotak", kwargs(), o);
    // A foreign stream host does not fail the login, which would end this test with an exception.
    // It is noted in the log instead, and the check below looks for that line.
    accounts->kotak_feed_url = "wss://evil-feed.test/apifeed";
    login("Kotak", kwargs(), o);
    auto wrong = kwargs();
    wrong["mpin"] = "000000";
    EXPECT_NE(error_of([&] { login("Kotak", wrong, o); }), "no error");
    WebBrokerRest client("Kotak", h, o.send, o.hosts);
    client.place({"NFO", "NIFTY24000CE", "BUY", "LIMIT", "NRML", 50, 101.5, 0, "t"});
  }
  // Closed before reading, so that lines still held in a buffer are on disk when the files are
  // searched.
  base::close_loggers();
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  // Guards the searches that follow: in an empty log no secret would be found and they would pass
  // without proving a thing.
  ASSERT_NE(all.find("Kotak Neo named a market-data server outside its domain"), std::string::npos)
      << "nothing was logged";
  // Covers what was typed, what the broker returned and the proxy's password. The TOTP code can be
  // searched for because the login ran at the fixed T0.
  for (const std::string& secret :
       {accounts->kotak_consumer_key, accounts->kotak_mpin, accounts->kotak_trade_token, accounts->totp_key,
        std::string("kotak-view-token"), std::string("kotak-trade-sid"), std::string("kotak-view-sid"),
        std::string("gateway-pass"), base::totp_code(accounts->totp_key, T0)})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- the reply reader

TEST(WebRules, CheckedPrecedence) {
  struct Case {
    long status;
    const char* body;
    const char* expected;  // empty: passes
  };
  // A filled error member refuses the reply even beside status "ok", while an empty errors list
  // and a null error count as none. For the words, displayMessage wins over message and errMsg
  // over emsg; for the code, the inner E1 wins over the outer E2. An error status without a reason
  // still gives a sentence, and an array passes with 200 but not with 502.
  Case cases[] = {
      {200, R"({"status":"success","data":{}})", ""},
      {200, R"([1,2])", ""},
      {200, R"({"status":"error","errors":[{"errorCode":"UDAPI1","message":"Bad order"}]})",
       "Upstox: Bad order (UDAPI1)"},
      {200, R"({"stat":"Not_Ok","emsg":"x","errMsg":"Session gone","stCode":1004})", "Upstox: Session gone (1004)"},
      {200, R"({"status":"ok","error":"plain words"})", "Upstox: plain words"},
      {200, R"({"error":{"displayMessage":"Shown","message":"hidden","code":"E1"},"code":"E2"})", "Upstox: Shown (E1)"},
      {401, R"({"message":"Unauthorized"})", "Upstox: Unauthorized"},
      {500, R"({})", "Upstox: Request refused"},
      {502, R"([])", "Upstox returned HTTP 502."},
      {502, "<html>", "Upstox returned HTTP 502 without JSON."},
      {200, R"({"status":"FAILED","remark":"Price out of range","name":"x"})", "Upstox: Price out of range"},
      {200, R"({"status":"success","errors":[],"error":null})", ""},
  };
  for (const auto& c : cases) {
    std::string got = error_of([&] { checked(response(c.status, c.body), "Upstox"); });
    EXPECT_EQ(got, *c.expected ? c.expected : "<no error>") << c.body;
  }
  EXPECT_EQ(error_of([] { checked(response(200, R"({"stat":"Not_Ok","emsg":"No Data","stCode":5203})"), "Kotak"); }),
            "Kotak Neo: No Data (5203)");

  // number() takes the first key that holds something: null a and blank b are passed over, and c
  // reads as 123456.5 with its commas dropped. A filled but unreadable value ends the search, so d
  // gives nullopt and c is not tried.
  json row = {{"a", nullptr}, {"b", ""}, {"c", "1,23,456.5"}, {"d", "x"}, {"e", 7}};
  EXPECT_EQ(number(row, {"a", "b", "c"}), 123456.5);
  EXPECT_EQ(number(row, {"e", "c"}), 7.0);
  EXPECT_EQ(number(row, {"d", "c"}), std::nullopt);
  EXPECT_EQ(number(row, {"missing"}), std::nullopt);
  // Whole prices keep a ".0", and the text has enough digits to read back as the same double,
  // which is why 0.1 + 0.2 is not tidied to 0.3.
  EXPECT_EQ(price_text(101.5), "101.5");
  EXPECT_EQ(price_text(100), "100.0");
  EXPECT_EQ(price_text(0.1 + 0.2), "0.30000000000000004");
}

// ---------------------------------------------------------------- orders

TEST_F(WebFixture, PlacementBodies) {
  auto up = rest("Upstox", {{"Authorization", "Bearer " + accounts->upstox_token}, {"Api-Version", "2.0"}});
  // The fields are positional: exchange, instrument, side, type, product, quantity, price,
  // trigger, tag. Upstox takes an instrument token in second place. The side is put in capitals,
  // MIS becomes "I", and the tag of 50 letters is cut to 40.
  EXPECT_EQ(up->place({"NFO", "NSE_FO|43521", "sell", "SL-M", "MIS", 75, 0, 99.5, std::string(50, 't')}), "25011");
  json body = last_body(upstox, "/v3/order/place");
  EXPECT_EQ(body, (json{{"instrument_token", "NSE_FO|43521"},
                        {"quantity", 75},
                        {"product", "I"},
                        {"validity", "DAY"},
                        {"price", 0},
                        {"tag", std::string(40, 't')},
                        {"order_type", "SL-M"},
                        {"transaction_type", "SELL"},
                        {"disclosed_quantity", 0},
                        {"trigger_price", 99.5},
                        {"is_amo", false},
                        {"slice", false},
                        {"market_protection", -1}}));
  auto req = upstox.recorder().requests_to("/v3/order/place").at(0);
  EXPECT_EQ(req.header("api-version"), "2.0");

  // One placement that comes back as two orders cannot be followed under a single id. The orders
  // may be live, so the error sends the user to the order book and does not invite a retry.
  upstox.recorder().script("POST", "/v3/order/place",
                           raw(200, R"({"status":"success","data":{"order_ids":["1","2"]}})"));
  EXPECT_EQ(error_of([&] {
              up->place({"NFO", "k", "BUY", "LIMIT", "NRML", 1, 10, 0, ""});
            }),
            "Upstox returned no single order ID; check the broker order book before trying again.");

  auto gw = rest("Groww", {{"Authorization", "Bearer " + accounts->groww_access}, {"X-API-VERSION", "1.0"}});
  // BFO is split into exchange BSE and segment FNO, and SL-M is spelled SL_M. Prices are numbers
  // here, not text as for Kotak and Firstock.
  EXPECT_EQ(gw->place({"BFO", "SENSEX24X80000CE", "buy", "SL-M", "NRML", 20, 0, 250.25, "x"}), "GMK1");
  json g = last_body(groww, "/v1/order/create");
  // The reference is made by the client and cannot be foretold, so its form is checked, 20 hex
  // digits, and it is taken out before the exact comparison.
  EXPECT_TRUE(std::regex_match(g["order_reference_id"].get<std::string>(), std::regex("[0-9a-f]{20}")));
  g.erase("order_reference_id");
  EXPECT_EQ(g, (json{{"trading_symbol", "SENSEX24X80000CE"},
                     {"quantity", 20},
                     {"price", 0.0},
                     {"trigger_price", 250.25},
                     {"validity", "DAY"},
                     {"exchange", "BSE"},
                     {"segment", "FNO"},
                     {"product", "NRML"},
                     {"order_type", "SL_M"},
                     {"transaction_type", "BUY"}}));
  // The same client with a share order: NSE becomes segment CASH, and a LIMIT order carries no
  // trigger value, where the SL-M above had 250.25.
  gw->place({"NSE", "RELIANCE", "BUY", "LIMIT", "CNC", 1, 2500.5, 0, ""});
  g = last_body(groww, "/v1/order/create");
  EXPECT_EQ(g["segment"], "CASH");
  EXPECT_EQ(g["product"], "CNC");
  EXPECT_TRUE(g["trigger_price"].is_null());
  // The envelope says SUCCESS and even names an order id, yet the order itself failed. The client
  // has to read order_status as well, or it would report a dead order as placed.
  groww.recorder().script(
      "POST", "/v1/order/create",
      raw(200,
          R"({"status":"SUCCESS","payload":{"groww_order_id":"G9","order_status":"Failed","remark":"Insufficient funds"}})"));
  EXPECT_EQ(error_of([&] {
              gw->place({"NSE", "RELIANCE", "BUY", "LIMIT", "CNC", 1, 2500.5, 0, ""});
            }),
            "Groww rejected the order: Insufficient funds");

  auto fs = rest("Firstock", {{"userId", accounts->firstock_user}, {"jkey", accounts->firstock_token}});
  // Firstock gets the stop-market order as a stop-limit one: the zero price takes the trigger's
  // 98.5. SELL becomes "S", NRML "M", the quantity is text and the tag of 40 letters is cut to 30.
  EXPECT_EQ(fs->place({"NFO", "NIFTY24000PE", "SELL", "SL-M", "NRML", 75, 0, 98.5, std::string(40, 'r')}), "FS1");
  json f = last_body(firstock, "/V1/placeOrder");
  EXPECT_EQ(f, (json{{"userId", accounts->firstock_user},
                     {"jKey", accounts->firstock_token},
                     {"exchange", "NFO"},
                     {"tradingSymbol", "NIFTY24000PE"},
                     {"transactionType", "S"},
                     {"product", "M"},
                     {"priceType", "SL-LMT"},
                     {"retention", "DAY"},
                     {"quantity", "75"},
                     {"price", "98.5"},
                     {"triggerPrice", "98.5"},
                     {"remarks", std::string(30, 'r')}}));
  // Firstock's session token belongs in the body, as jKey; the session's own entries must not be
  // copied into the request headers.
  EXPECT_EQ(firstock.recorder().requests_to("/V1/placeOrder").at(0).header("jkey"), "");
}

TEST_F(WebFixture, LocalRefusalsSendNothing) {
  auto up = rest("Upstox", {{"Authorization", "Bearer x"}});
  auto gw = rest("Groww", {{"Authorization", "Bearer x"}});
  auto fs = rest("Firstock", {{"userId", accounts->firstock_user}, {"jkey", accounts->firstock_token}});
  const std::string terms = "A positive quantity and buffered LIMIT or stop-limit price are required.";
  struct Case {
    // A borrowed pointer: the unique_ptrs above own the clients and live until the end of the
    // test.
    WebBrokerRest* client;
    WebOrder order;
    std::string expected;
  };
  // MARKET is refused although it has a price, since a limit or stop price is demanded of orders
  // here. The SL row has a good price but a zero trigger, so it gets the sentence about the
  // trigger instead. The MCX rows are sound orders that these two brokers are not offered for.
  std::vector<Case> cases = {
      {up.get(), {"NFO", "k", "BUY", "LIMIT", "MIS", 0, 10, 0, ""}, terms},
      {up.get(), {"NFO", "k", "BUY", "LIMIT", "MIS", 1, 0, 0, ""}, terms},
      {up.get(), {"NFO", "k", "BUY", "MARKET", "MIS", 1, 10, 0, ""}, terms},
      {up.get(), {"NFO", "k", "BUY", "SL", "MIS", 1, 10, 0, ""}, "A stop-limit order needs a positive trigger price."},
      {gw.get(),
       {"MCX", "CRUDEOIL", "BUY", "LIMIT", "NRML", 1, 10, 0, ""},
       "Groww does not support MCX through its API here."},
      {fs.get(),
       {"MCX", "CRUDEOIL", "BUY", "LIMIT", "NRML", 1, 10, 0, ""},
       "Firstock does not support MCX through its API here."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { c.client->place(c.order); }), c.expected);
  EXPECT_EQ(error_of([&] {
              up->modify("1", {"SL", 1, 10, 0});
            }),
            "A modify needs a positive limit price and a valid stop trigger.");
  EXPECT_EQ(error_of([&] { gw->cancel("unknown"); }),
            "Groww order segment is unknown; refusing to change the order blindly.");
  EXPECT_EQ(error_of([&] {
              fs->modify("FS404", {"LIMIT", 1, 10, 0});
            }),
            "Firstock order is not on the book; refusing to modify blindly.");
  // Upstox must have seen no request at all. Groww and Firstock may have read their books to look
  // for the order, so for them just the order-changing calls are counted.
  EXPECT_EQ(upstox.recorder().requests().size(), 0u);
  EXPECT_EQ(groww.recorder().count("POST", "/v1/order/cancel"), 0);
  EXPECT_EQ(firstock.recorder().count("POST", "/V1/modifyOrder"), 0);
  EXPECT_EQ(firstock.recorder().count("POST", "/V1/placeOrder"), 0);
}

TEST_F(WebFixture, ModifyAndCancelForms) {
  auto up = rest("Upstox", {{"Authorization", "Bearer " + accounts->upstox_token}});
  // The fields are type, quantity, price and trigger. Unlike Firstock's form below, the price
  // given goes out beside the trigger, 101.25 and 100, and SL-M keeps its name.
  up->modify("U1", {"SL-M", 75, 101.25, 100});
  EXPECT_EQ(last_body(upstox, "/v3/order/modify"), (json{{"order_id", "U1"},
                                                         {"quantity", 75},
                                                         {"validity", "DAY"},
                                                         {"price", 101.25},
                                                         {"order_type", "SL-M"},
                                                         {"trigger_price", 100.0},
                                                         {"disclosed_quantity", 0},
                                                         {"market_protection", -1}}));
  up->cancel("U1");
  EXPECT_EQ(upstox.recorder().requests_to("/v3/order/cancel").at(0).target, "/v3/order/cancel?order_id=U1");

  auto gw = rest("Groww", {{"Authorization", "Bearer " + accounts->groww_access}, {"X-API-VERSION", "1.0"}});
  // This client places the order itself, so it can know from NFO that the segment is FNO when it
  // later modifies it.
  std::string id = gw->place({"NFO", "NIFTY24000CE", "BUY", "LIMIT", "MIS", 75, 10, 0, ""});
  gw->modify(id, {"SL", 75, 12, 11.5});
  EXPECT_EQ(last_body(groww, "/v1/order/modify"), (json{{"groww_order_id", id},
                                                        {"segment", "FNO"},
                                                        {"quantity", 75},
                                                        {"price", 12.0},
                                                        {"order_type", "SL"},
                                                        {"trigger_price", 11.5}}));
  // An order placed elsewhere: its segment comes from the book.
  {
    // The lock has a block of its own so that it is released before the cancel. Holding it through
    // the call could block the fake when it serves the book.
    std::lock_guard lock(book->mutex);
    book->groww["CASH"].push_back({{"groww_order_id", "G-CASH"}, {"order_status", "OPEN"}});
  }
  gw->cancel("G-CASH");
  EXPECT_EQ(last_body(groww, "/v1/order/cancel"), (json{{"groww_order_id", "G-CASH"}, {"segment", "CASH"}}));

  {
    std::lock_guard lock(book->mutex);
    book->rows = json::array({{{"orderNumber", "FS7"}, {"tradingSymbol", "NIFTY24000CE"}, {"status", "OPEN"}}});
  }
  auto fs = rest("Firstock", {{"userId", accounts->firstock_user}, {"jkey", accounts->firstock_token}});
  // The symbol is taken from the book row, as the caller gives just the order number. The row has
  // no product and "I" is sent, and the zero price takes the trigger's 97.
  fs->modify("FS7", {"SL-M", 75, 0, 97});
  EXPECT_EQ(last_body(firstock, "/V1/modifyOrder"), (json{{"userId", accounts->firstock_user},
                                                          {"jKey", accounts->firstock_token},
                                                          {"orderNumber", "FS7"},
                                                          {"tradingSymbol", "NIFTY24000CE"},
                                                          {"product", "I"},
                                                          {"priceType", "SL-LMT"},
                                                          {"retention", "DAY"},
                                                          {"quantity", "75"},
                                                          {"price", "97.0"},
                                                          {"triggerPrice", "97.0"}}));
}

TEST_F(WebFixture, OrderDroppedAfterWritingIsNotResent) {
  auto up = rest("Upstox", {{"Authorization", "Bearer " + accounts->upstox_token}});
  // The fake drops the connection instead of answering, so the client cannot know whether the
  // order was taken.
  FakeReply reset;
  reset.reset = true;
  upstox.recorder().script("POST", "/v3/order/place", reset);
  try {
    up->place({"NFO", "k", "BUY", "LIMIT", "MIS", 1, 10, 0, ""});
    ADD_FAILURE() << "a reset placement must fail";
  } catch (const BrokerTransportError& e) {
    // The request had left, so the outcome is open. Sending it again could place a second order,
    // and the count of 1 below shows that this was not done.
    EXPECT_TRUE(e.cause().request_sent());
    EXPECT_NE(std::string(e.what()).find("It may still have reached Upstox"), std::string::npos) << e.what();
  }
  EXPECT_EQ(upstox.recorder().count("POST", "/v3/order/place"), 1);
}

// ---------------------------------------------------------------- book and status

TEST_F(WebFixture, BookReadsAndStates) {
  // A 5203 answer is an empty book for Firstock ("no data") but an error for Upstox.
  auto fs = rest("Firstock", {{"userId", accounts->firstock_user}, {"jkey", accounts->firstock_token}});
  EXPECT_EQ(fs->book(), json::array());
  upstox.recorder().script("GET", "/v2/order/retrieve-all",
                           raw(200, R"({"status":"error","errors":[{"errorCode":"5203","message":"No data"}]})"));
  auto up = rest("Upstox", {{"Authorization", "Bearer " + accounts->upstox_token}});
  EXPECT_EQ(error_of([&] { up->book(); }), "Upstox: No data (5203)");

  // Groww reads pages of 100 per segment until a short page.
  {
    std::lock_guard lock(book->mutex);
    // 150 orders make one full page of 100 and a short one of 50, which ends the reading. The
    // short CASH page adds the third request.
    for (int i = 0; i < 150; ++i)
      book->groww["FNO"].push_back({{"groww_order_id", "F" + std::to_string(i)}, {"order_status", "OPEN"}});
    // The filled quantity outweighs the word here: EXECUTED with 10 of 50 filled is still open,
    // and CANCELLED with 50 of 50 is complete. FULLCXL sits at row 120, so it is found only if the
    // second page is read, and its numbers come as text.
    book->groww["FNO"][3] = {
        {"groww_order_id", "PART"}, {"order_status", "EXECUTED"}, {"filled_quantity", 10}, {"quantity", 50}};
    book->groww["FNO"][120] = {{"groww_order_id", "FULLCXL"},
                               {"order_status", "CANCELLED"},
                               {"filled_quantity", "50"},
                               {"quantity", 50},
                               {"average_fill_price", "101.5"}};
  }
  auto gw = rest("Groww", {{"Authorization", "Bearer " + accounts->groww_access}, {"X-API-VERSION", "1.0"}});
  EXPECT_EQ(gw->book().size(), 150u);
  EXPECT_EQ(groww.recorder().count("GET", "/v1/order/list"), 3);  // CASH 0; FNO 0 and 1
  EXPECT_EQ(gw->status("PART").status, "open");
  auto full = gw->status("FULLCXL");
  EXPECT_EQ(full.status, "complete");
  EXPECT_EQ(full.filled, 50);
  EXPECT_EQ(full.avg_price, 101.5);
  // An order that is not in the book is reported and not thrown. Its state stays "sent", so a
  // caller has to look at not_found to tell the two apart.
  auto missing = gw->status("nope");
  EXPECT_TRUE(missing.not_found);
  EXPECT_EQ(missing.status, "sent");
  EXPECT_EQ(missing.message, "Order not visible yet on broker order book");

  // Letter case and underscores do not matter. An open order with 75 of 75 filled counts as
  // complete, but 0 of 0 is no fill. For Upstox a cancelled order stays cancelled even when it is
  // filled, unlike Groww's row above. The last row has a numeric id and its state under "stat",
  // and must still match "1".
  struct Case {
    json row;
    const char* state;
  } cases[] = {
      {{{"order_id", "1"}, {"status", "COMPLETE"}}, "complete"},
      {{{"order_id", "1"}, {"status", "delivery_awaited"}}, "complete"},
      {{{"order_id", "1"}, {"status", "rejected"}, {"status_message", "RMS"}}, "rejected"},
      {{{"order_id", "1"}, {"status", "Lapsed"}}, "cancelled"},
      {{{"order_id", "1"}, {"status", "cancelled after market order"}}, "cancelled"},
      {{{"order_id", "1"}, {"status", "Cancelled_After_Market_Order"}}, "cancelled"},
      {{{"order_id", "1"}, {"status", "open"}, {"filled_quantity", 75}, {"quantity", 75}}, "complete"},
      {{{"order_id", "1"}, {"status", "cancelled"}, {"filled_quantity", 75}, {"quantity", 75}}, "cancelled"},
      {{{"order_id", "1"}, {"status", "open"}, {"filled_quantity", 0}, {"quantity", 0}}, "open"},
      {{{"order_id", 1}, {"stat", "trigger pending"}}, "open"},
  };
  double t = 100;
  // The clock reads t by reference, so raising t ages the cached book. Without that step a case
  // would be judged by the row of the case before.
  auto clocked = rest("Upstox", {{"Authorization", "Bearer " + accounts->upstox_token}}, [&t] { return t; });
  for (const auto& c : cases) {
    {
      std::lock_guard lock(book->mutex);
      book->rows = json::array({c.row});
    }
    t += 2;  // past the shared book's 1.5 s
    EXPECT_EQ(clocked->status("1").status, c.state) << c.row.dump();
  }
  // "--" in the reason field is the broker's blank, not a message for an open order.
  for (const char* reason : {"--", " -- "}) {
    {
      std::lock_guard lock(book->mutex);
      book->rows = json::array({{{"order_id", "1"}, {"status", "open"}, {"status_message", reason}}});
    }
    t += 2;
    const auto s = clocked->status("1");
    EXPECT_EQ(s.status, "open");
    EXPECT_EQ(s.message, "") << reason;
  }
}

TEST_F(WebFixture, ConcurrentReadersShareOneFetchAndPlacementsNeverWait) {
  auto up = rest("Upstox", {{"Authorization", "Bearer " + accounts->upstox_token}});
  {
    std::lock_guard lock(book->mutex);
    book->rows = json::array({{{"order_id", "7"}, {"status", "open"}}});
  }
  // The fetch stays open for 0.4 s, long enough for the readers to join it. A thread that starts
  // later finds the rows in the cache, so the count of one fetch holds in both cases.
  upstox.set_book_delay(0.4);
  std::vector<std::thread> readers;
  // Atomic because the reader threads add to it at the same time.
  std::atomic<int> open{0};
  for (int i = 0; i < 50; ++i)
    readers.emplace_back([&] {
      if (up->status("7").status == "open") ++open;
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(open.load(), 50);
  EXPECT_EQ(upstox.recorder().count("GET", "/v2/order/retrieve-all"), 1);

  // A placement while a slow fetch runs: it goes out and returns before the fetch ends, and the
  // fetch's rows (which may predate it) are not kept.
  upstox.recorder().clear();
  up->place({"NFO", "k", "BUY", "LIMIT", "MIS", 1, 10, 0, ""});  // drops the cache
  std::atomic<bool> fetch_done{false};
  std::thread slow([&] {
    up->book();
    fetch_done = true;
  });
  // Waits until the fake has seen the fetch, so that the placement surely falls inside it and not
  // before it.
  while (upstox.recorder().count("GET", "/v2/order/retrieve-all") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  up->place({"NFO", "k", "BUY", "LIMIT", "MIS", 1, 10, 0, ""});
  // The fetch is still running although the placement has returned, so the placement did not queue
  // behind it.
  EXPECT_FALSE(fetch_done.load());
  slow.join();
  upstox.set_book_delay(0);
  up->book();
  // One is the slow fetch and the other this last read. A count of 1 would mean that rows from
  // before the placement had been served from the cache.
  EXPECT_EQ(upstox.recorder().count("GET", "/v2/order/retrieve-all"), 2);
}

TEST_F(WebFixture, PositionsAndMargins) {
  auto up = rest("Upstox", {{"Authorization", "Bearer " + accounts->upstox_token}});
  // The first row has no exchange, so NFO must come from the NSE_FO prefix of its token, and "D"
  // becomes NRML. The second names its exchange, spells the symbol key differently and gives the
  // quantity as text.
  upstox.recorder().script(
      "GET", "/v2/portfolio/short-term-positions",
      raw(200,
          R"({"status":"success","data":[{"instrument_token":"NSE_FO|43521","trading_symbol":"NIFTY24000CE","product":"D","quantity":-75},
                                                {"instrument_token":"NCD_FO|9","exchange":"CDS","tradingsymbol":"USDINR","product":"I","quantity":"1"}]})"));
  auto p = up->positions();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].exchange, "NFO");
  EXPECT_EQ(p[0].product, "NRML");
  EXPECT_EQ(p[0].quantity, -75);
  EXPECT_EQ(p[1].exchange, "CDS");
  EXPECT_EQ(p[1].symbol, "USDINR");
  // The row has no symbol. The whole read fails, because a shorter list would make an open
  // position look closed.
  upstox.recorder().script(
      "GET", "/v2/portfolio/short-term-positions",
      raw(200, R"({"status":"success","data":[{"instrument_token":"NSE_FO|1","product":"D","quantity":1}]})"));
  EXPECT_EQ(error_of([&] { up->positions(); }), "Incomplete Upstox position snapshot.");
  EXPECT_EQ(up->margins(), std::make_pair(std::optional<double>(1100.0), std::optional<double>(200.25)));

  auto gw = rest("Groww", {{"Authorization", "Bearer " + accounts->groww_access}, {"X-API-VERSION", "1.0"}});
  auto g = gw->positions();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].exchange, "NSE");
  // BFO is the joined form of exchange BSE and segment FNO, the reverse of what a placement does.
  EXPECT_EQ(g[1].exchange, "BFO");
  EXPECT_EQ(g[1].token, "");
  EXPECT_EQ(gw->margins(), std::make_pair(std::optional<double>(5000.5), std::optional<double>(100.0)));

  auto fs = rest("Firstock", {{"userId", accounts->firstock_user}, {"jkey", accounts->firstock_token}});
  EXPECT_EQ(fs->positions().at(0).quantity, -75);
  EXPECT_EQ(fs->margins(), std::make_pair(std::optional<double>(1150.5), std::optional<double>(100.0)));
}

TEST(KotakRest, PositionsMarginsAndModifyAck) {
  auto accounts = std::make_shared<fakes::WebAccounts>();
  auto book = std::make_shared<fakes::WebBook>();
  FakeWebBroker kotak;
  fakes::install_kotak(kotak, accounts, book, [] { return T0; });
  // Written by hand in the form a login returns, so no login runs here. The slash at the end of
  // _base_url must be dropped again by the client.
  json headers = {{"Authorization", accounts->kotak_consumer_key},
                  {"Sid", "kotak-trade-sid"},
                  {"Auth", accounts->kotak_trade_token},
                  {"_base_url", kotak.origin() + "/"},
                  {"_user_id", "KT777"}};
  WebBrokerRest client("Kotak", headers);
  EXPECT_EQ(client.base(), kotak.origin());
  auto p = client.positions();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].exchange, "NFO");
  // A position that nets to zero is still listed, with quantity 0.
  EXPECT_EQ(p[0].quantity, 0);  // 50 + 25 - 0 - 75
  EXPECT_EQ(client.margins(), std::make_pair(std::optional<double>(123456.75), std::optional<double>(321.5)));
  EXPECT_EQ(fakes::kotak_jdata(kotak.recorder().requests_to("/quick/user/limits").at(0)),
            (json{{"seg", "ALL"}, {"exch", "ALL"}, {"prod", "ALL"}}));
  client.modify("55", {"SL", 25, 10.5, 10});
  EXPECT_EQ(fakes::kotak_jdata(kotak.recorder().requests_to("/quick/order/vr/modify").at(0)),
            (json{{"no", "55"},
                  {"mp", "0"},
                  {"dq", "0"},
                  {"vd", "DAY"},
                  {"pr", "10.5"},
                  {"pt", "SL"},
                  {"am", "NO"},
                  {"tp", "10.0"},
                  {"qt", "25"},
                  {"os", "NEOTRADEAPI"}}));
  // The answer says Ok but names no order, and that is not enough to count as an acknowledgement.
  kotak.recorder().script("POST", "/quick/order/vr/modify", raw(200, R"({"stat":"Ok"})"));
  EXPECT_EQ(error_of([&] {
              client.modify("55", {"LIMIT", 25, 10.5, 0});
            }),
            "Kotak Neo did not acknowledge the modify.");
  client.cancel("55");
  EXPECT_EQ(fakes::kotak_jdata(kotak.recorder().requests_to("/quick/order/cancel").at(0)),
            (json{{"on", "55"}, {"am", "NO"}}));
  // The fill and average price are read from Kotak's own field names, and the price arrives as
  // text.
  book->rows =
      json::array({{{"nOrdNo", "55"}, {"ordSt", "complete"}, {"fldQty", 25}, {"avgPrc", "10.25"}, {"qty", 25}}});
  EXPECT_EQ(client.status("55").avg_price, 10.25);
}

// Connect's dispatch reaches the web login (hosts from the sandbox setting).
TEST_F(WebFixture, ConnectDispatchesToTheWebLogin) {
  fakes::EnvGuard sandbox("VL_BROKER_SANDBOX", groww.origin());
  // Connect uses the current code of the real clock; so does the fake for this test.
  auto real = std::make_shared<fakes::WebAccounts>(*accounts);
  FakeWebBroker live;
  fakes::install_groww(live, real, book, [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  });
  // Takes over from the address set above, so the connect call reaches the fake that runs on the
  // real clock.
  fakes::EnvGuard live_sandbox("VL_BROKER_SANDBOX", live.origin());
  platform_api::BrokerAccount account;
  account.broker = "Groww";
  account.client_id = real->groww_ucc;
  // These are the form's field names: "vc" carries the API token and "dob" the TOTP key, and both
  // are renamed on the way to the login.
  FieldValues values = {{"vc", real->groww_api_token}, {"dob", real->totp_key}};
  auto session = mint_token(account, values, false);
  EXPECT_EQ(session->header("Authorization"), "Bearer " + real->groww_access);
  real->groww_active = false;
  EXPECT_EQ(error_of([&] { mint_token(account, values, false); }),
            "Groww returned no active token. Check the TOTP token and its TOTP Generator key.");
  // One call for the login that worked and one for the refusal.
  EXPECT_EQ(live.recorder().count("POST", "/v1/token/api/access"), 2);  // a refusal is not re-sent
}

}  // namespace
}  // namespace velmora::brokers::web

namespace velmora::brokers::web {
namespace {

TEST(WebSelftest, WebBrokerPortsLoadWithoutANetwork) {
  base::SelftestRegistry registry;
  register_web_selftest(registry);
  std::ostringstream out;
  registry.run(out);
  // The search includes the OK mark, so a check that fails and one that was not registered both
  // show up, with the whole output printed.
  EXPECT_NE(out.str().find("  OK    web broker ports"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace velmora::brokers::web

namespace velmora::brokers::web {
namespace {

// No password, PIN, TOTP key or token of the fakes reaches a log file, refusals included.
TEST_F(WebFixture, LogsHoldNoSecret) {
  auto dir = std::filesystem::temp_directory_path() / ("vl-web-logs-" + std::to_string(::getpid()));
  fakes::EnvGuard data("VL_DATA_DIR", dir.string());
  // The order counts: the directory is set first, then the open loggers are closed, so that new
  // lines go to the new place.
  base::close_loggers();
  login("Upstox", upstox_kwargs(), options());
  login("Groww", groww_kwargs(), options());
  login("Firstock", firstock_kwargs(), options());
  auto wrong = firstock_kwargs();
  wrong["Pass"] = "x";
  // The text is not needed; the call is here so that a refused login also leaves its lines in the
  // log.
  error_of([&] { login("Firstock", wrong, options()); });
  // The broker's own message quotes an access token. The client must take it out before the
  // message becomes an error or a log line, which the check on refusal and the search below cover.
  upstox.recorder().script(
      "POST", "/v3/order/place",
      raw(200, R"({"status":"error","errors":[{"message":"token upstox-access-token-1 expired"}]})"));
  auto up = rest("Upstox", {{"Authorization", "Bearer " + accounts->upstox_token}});
  std::string refusal = error_of([&] { up->place({"NFO", "k", "BUY", "LIMIT", "MIS", 1, 10, 0, ""}); });
  EXPECT_EQ(refusal.find(accounts->upstox_token), std::string::npos) << refusal;
  base::close_loggers();

  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  // Proves that the files hold this test's lines, so the searches below do not pass on an empty
  // log.
  ASSERT_NE(all.find("Upstox login ok"), std::string::npos) << "nothing was logged";
  // Holds what was typed, what the brokers returned and the code computed for T0. Firstock's
  // password must be absent although one login with it succeeded and another with a wrong one
  // failed.
  for (const std::string& secret :
       {accounts->upstox_pin, accounts->upstox_api_key, accounts->upstox_token, accounts->totp_key,
        accounts->groww_api_token, accounts->groww_access, accounts->firstock_password, accounts->firstock_token,
        accounts->firstock_api_key, code()})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::brokers::web
