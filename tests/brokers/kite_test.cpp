#include "base/http_session.h"
#include "brokers/zerodha/kite_login.h"
#include "brokers/zerodha/kite_rest.h"
#include "fakes/fake_kite.h"
#include "fakes/fake_noren.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::brokers::zerodha {
namespace {

using fakes::FakeKite;
using nlohmann::json;

constexpr double T0 = 1'765'000'000.0;  // 20 seconds left in its TOTP window

struct Kite : ::testing::Test {
  FakeKite fake;
  double now = T0;  // moved on between logins: the fake refuses a code it has seen
  base::TotpClock clock{[this] { return now; }, [this](double s) { now += s; }};
  std::vector<browser::HiddenLogin> hidden;
  std::string browser_token;  // what the stand-in browser captures; empty: it fails

  void SetUp() override {
    fake.set_clock([this] { return now; });
  }
  KiteLoginOptions options() {
    KiteLoginOptions o;
    o.hosts = kite_hosts_at(fake.origin());
    o.callback_url = "https://platform.test/api/brokers/oauth/callback";
    o.totp_clock = &clock;
    o.hidden_login = [this](const browser::HiddenLogin& l) {
      hidden.push_back(l);
      if (browser_token.empty()) throw browser::BrowserAuthError("Zerodha refused login: Invalid TOTP");
      return browser_token;
    };
    return o;
  }
  KiteCredentials creds() { return {fake.user, fake.password, fake.api_key, fake.secret, fake.totp_key}; }
  template <class F>
  std::string error_of(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  json session_headers() {
    return {{"X-Kite-Version", "3"},
            {"Authorization", "token " + fake.api_key + ":" + fake.access_token},
            {"ID", fake.user},
            {"API", fake.api_key},
            {"AccessToken", fake.access_token}};
  }
};

TEST_F(Kite, HttpLoginFollowsTheFinishChainToTheToken) {
  for (auto chain : {FakeKite::Chain::token_at_hop3, FakeKite::Chain::lower_case}) {
    fake.set_chain(chain);
    fake.recorder().clear();
    now += 30;
    std::vector<std::string> typed;
    json h = login(creds(), options(), nullptr, &typed);
    EXPECT_EQ(h, session_headers());
    EXPECT_EQ(typed, std::vector<std::string>{base::totp_code(fake.totp_key, now)});
    EXPECT_EQ(fake.recorder().count("GET", "/connect/finish"), 1);
    EXPECT_EQ(fake.recorder().count("GET", "/connect/finish/2"), 1);
    EXPECT_EQ(fake.recorder().count("GET", "/connect/finish/3"), 1);
    auto finish = fake.recorder().requests_to("/connect/finish").at(0);
    EXPECT_NE(finish.target.find("sess_id="), std::string::npos);  // the connect query came along
    EXPECT_NE(finish.header("cookie").find("kf_session="), std::string::npos);
    auto twofa = fake.recorder().requests_to("/api/twofa").at(0);
    EXPECT_EQ(fakes::form_field(twofa.body, "twofa_type"), "totp");
    EXPECT_EQ(fakes::form_field(twofa.body, "skip_session"), "false");
  }
  EXPECT_TRUE(hidden.empty());
}

TEST_F(Kite, ChainWithoutATokenRequestsNoForeignHost) {
  for (auto chain : {FakeKite::Chain::foreign_hop, FakeKite::Chain::no_token}) {
    fake.set_chain(chain);
    now += 30;
    EXPECT_EQ(error_of([&] { login(creds(), options()); }),
              "Zerodha logged you in but sent no request token -- check the API KEY, and that the Kite Connect app is "
              "active with a Redirect URL registered.");
  }
  EXPECT_EQ(fake.recorder().count("POST", "/session/token"), 0);
}

TEST_F(Kite, FallsBackToTheBrowserOnlyWithoutAToken) {
  fake.set_chain(FakeKite::Chain::foreign_hop);
  browser_token = fake.issue_token();
  json h = auto_login(creds(), options());
  EXPECT_EQ(h["AccessToken"], fake.access_token);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].broker, "Zerodha");
  EXPECT_EQ(hidden[0].start_url, fake.origin() + "/connect/login?v=3&api_key=" + fake.api_key);
  EXPECT_EQ(hidden[0].code_param, "request_token");
  EXPECT_EQ(hidden[0].callback_url, "https://platform.test/api/brokers/oauth/callback");
  ASSERT_NE(hidden[0].used_codes, nullptr);
  EXPECT_EQ(fake.password_posts(), 1);
  EXPECT_EQ(fake.twofa_posts(), 1);

  // A token, then a failure: reported, nothing submitted again.
  hidden.clear();
  fake.set_chain(FakeKite::Chain::token_at_hop3);
  fake.reply_user = "ZZ9999";
  now += 30;
  EXPECT_EQ(error_of([&] { auto_login(creds(), options()); }),
            "Zerodha authenticated a different account. Use the assigned client ID's API app.");
  EXPECT_TRUE(hidden.empty());
  EXPECT_EQ(fake.password_posts(), 2);
}

TEST_F(Kite, RefusedCredentialsAreNeverSubmittedAgain) {
  KiteCredentials bad_password = creds();
  bad_password.password = "wrong";
  EXPECT_EQ(error_of([&] { auto_login(bad_password, options()); }),
            "Zerodha refused the login at the password: \"Invalid `user_id` or `password`.\"");
  EXPECT_EQ(fake.password_posts(), 1);
  EXPECT_EQ(fake.twofa_posts(), 0);

  KiteCredentials bad_totp = creds();
  bad_totp.totp_key = "JBSWY3DPEHPK3PXP";
  EXPECT_EQ(error_of([&] { auto_login(bad_totp, options()); }),
            "Zerodha refused the login at the TOTP: \"Invalid TOTP\"");
  EXPECT_EQ(fake.twofa_posts(), 1);
  EXPECT_TRUE(hidden.empty());

  // The fake refuses a reused code, and the login never types one twice.
  now += 30;
  std::vector<std::string> typed = {base::totp_code(fake.totp_key, now)};
  EXPECT_EQ(login(creds(), options(), nullptr, &typed)["AccessToken"], fake.access_token);
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_NE(typed[1], typed[0]);
}

// A password or TOTP whose answer did not read may have counted at the broker: the attempt ends
// with one submission, and no browser types the credential again.
TEST_F(Kite, AnUnreadableAnswerToACredentialEndsTheAttempt) {
  struct Case {
    const char* path;
    fakes::FakeReply reply;
    const char* sentence;
  } cases[] = {
      {"/api/login", fakes::typed_reply(502, "<html>bad gateway</html>", "text/html"),
       "Zerodha did not answer the login at the password (HTTP 502 with no JSON). Wait a minute, then press Connect "
       "once."},
      {"/api/twofa", fakes::typed_reply(200, "{\"status\":", "application/json"),
       "Zerodha did not answer the login at the TOTP (HTTP 200 with no JSON). Wait a minute, then press Connect "
       "once."},
  };
  browser_token = fake.issue_token();  // a browser would succeed: it must not be tried
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fake.recorder().clear();
    fake.recorder().script("POST", c.path, c.reply);
    now += 30;
    EXPECT_EQ(error_of([&] { auto_login(creds(), options()); }), c.sentence);
    EXPECT_EQ(fake.recorder().count("POST", c.path), 1);
    EXPECT_TRUE(hidden.empty());
  }
}

TEST_F(Kite, BlankInputsAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string KiteCredentials::*field;
    const char* label;
  } cases[] = {{&KiteCredentials::user, "User ID"},
               {&KiteCredentials::password, "Password"},
               {&KiteCredentials::api_key, "API KEY"},
               {&KiteCredentials::secret, "API SECRET"},
               {&KiteCredentials::totp_key, "TOTP"}};
  for (const auto& c : cases) {
    KiteCredentials k = creds();
    k.*(c.field) = "  ";
    EXPECT_EQ(error_of([&] { auto_login(k, options()); }), std::string("Please fill: ") + c.label);
  }
  EXPECT_TRUE(fake.recorder().requests().empty());
  EXPECT_TRUE(hidden.empty());
}

TEST_F(Kite, LoginKwargsAndConnectSessionRefusalFallsBack) {
  fake.recorder().script("GET", "/api/connect/session", fakes::json_reply(R"({"status":"error","message":"x"})", 400));
  browser_token = fake.issue_token();
  json h = login_kwargs({{"Id", fake.user},
                         {"Pass", fake.password},
                         {"API", fake.api_key},
                         {"Secret", fake.secret},
                         {"TOTP", fake.totp_key}},
                        options());
  EXPECT_EQ(h["ID"], fake.user);
  EXPECT_EQ(hidden.size(), 1u);
  EXPECT_EQ(fake.password_posts(), 0);
}

TEST_F(Kite, OrderBodies) {
  KiteRest rest(session_headers(), {}, kite_hosts_at(fake.origin()));
  struct Case {
    const char* type;
    const char* tag;
    const char* sent_tag;
    const char* price;    // empty: not sent
    const char* trigger;  // empty: not sent
  } cases[] = {
      {"LIMIT", "wendrel_entry-leg-2-of-many", "wendrelentryleg2ofma", "101.50", ""},
      {"SL", "__--", "Velmora", "101.50", "100.00"},
      {"SL-M", "", "Velmora", "", "100.00"},
      {"MARKET", "Pintrel", "Pintrel", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    KiteOrder o{"NFO", "NIFTY26DEC24000CE", "buy", c.type, "BO", 75, 101.5, 100, c.tag};
    std::string id = rest.place(o);
    EXPECT_FALSE(id.empty());
    auto req = fake.recorder().requests_to("/orders/regular").back();
    EXPECT_EQ(req.header("x-kite-version"), "3");
    EXPECT_EQ(fakes::form_field(req.body, "transaction_type"), "BUY");
    EXPECT_EQ(fakes::form_field(req.body, "product"), "MIS");
    EXPECT_EQ(fakes::form_field(req.body, "quantity"), "75");
    EXPECT_EQ(fakes::form_field(req.body, "validity"), "DAY");
    EXPECT_EQ(fakes::form_field(req.body, "tag"), c.sent_tag);
    EXPECT_EQ(fakes::form_field(req.body, "price"), c.price);
    EXPECT_EQ(fakes::form_field(req.body, "trigger_price"), c.trigger);
    rest.modify(id, {c.type, 150, 99, 98.25});
    auto put = fake.recorder().requests().back();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(fakes::form_field(put.body, "quantity"), "150");
    EXPECT_EQ(fakes::form_field(put.body, "order_type"), c.type);
    rest.cancel(id);
    EXPECT_EQ(fake.recorder().requests().back().method, "DELETE");
  }
  // Rebuilt from API and AccessToken when the map's own value is not a token header.
  json h = session_headers();
  h["Authorization"] = "Bearer nonsense";
  EXPECT_EQ(KiteRest(h).authorization(), "token " + fake.api_key + ":" + fake.access_token);
}

TEST_F(Kite, StatusReadsTheLastHistoryEntry) {
  KiteRest rest(session_headers(), {}, kite_hosts_at(fake.origin()));
  fake.set_history(
      "9",
      json::array(
          {{{"status", "OPEN"}},
           {{"status", "TRIGGER PENDING"}},
           {{"status", "COMPLETE"}, {"filled_quantity", 75}, {"average_price", 101.35}, {"status_message", nullptr}}}));
  KiteStatus s = rest.status("9");
  EXPECT_EQ(s.status, "complete");
  EXPECT_EQ(s.filled, 75);
  EXPECT_DOUBLE_EQ(s.avg_price, 101.35);
  fake.set_history("10", json::array());
  EXPECT_TRUE(rest.status("10").not_found);

  struct Case {
    int http;
    const char* body;
    const char* outcome;  // "not found" or the error raised
  } cases[] = {
      {400, R"({"status":"error","message":"Invalid `order_id`.","error_type":"InputException"})", "not found"},
      {400, R"({"status":"error","message":"Order not found.","error_type":"InputException"})", "not found"},
      {403, R"({"status":"error","message":"Invalid `api_key` or `access_token`.","error_type":"TokenException"})",
       "Invalid `api_key` or `access_token`."},
      {200, R"({"status":"error","message":"Session invalid","error_type":"TokenException"})", "Session invalid"},
      {403, R"({"status":"error","message":"Invalid session"})", "Invalid session"},
      {500, R"({"status":"error","message":"Gateway busy","error_type":"NetworkException"})", "Gateway busy"},
      {502, "<html>bad gateway</html>", "Zerodha answered HTTP 502 with no JSON: \"<html>bad gateway</html>\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.recorder().script("GET", "/orders/11", fakes::json_reply(c.body, c.http));
    if (std::string(c.outcome) == "not found") {
      KiteStatus nf = rest.status("11");
      EXPECT_TRUE(nf.not_found);
      EXPECT_EQ(nf.status, "sent");
    } else {
      EXPECT_EQ(error_of([&] { rest.status("11"); }), c.outcome);
    }
  }
  struct Word {
    const char* word;
    const char* state;
  } words[] = {{"COMPLETE", "complete"},
               {"rejected", "rejected"},
               {"CANCELED", "cancelled"},
               {"CANCELLED", "cancelled"},
               {"OPEN PENDING", "open"},
               {"VALIDATION PENDING", "open"},
               {"PUT ORDER REQ RECEIVED", "open"},
               {"MODIFY PENDING", "open"},
               {"MODIFY VALIDATION PENDING", "open"},
               {" MODIFIED ", "open"},
               {"AMO REQ RECEIVED", "open"},
               {"TRIGGER PENDING", "open"},
               {"CANCEL PENDING", "open"},
               {"NOT MODIFIED", "open"},
               {"NOT CANCELLED", "open"},
               {"A STATE ADDED LATER", "open"},
               {"", "sent"},
               {"  ", "sent"}};
  for (const auto& w : words) EXPECT_EQ(kite_state(w.word), w.state) << w.word;
}

TEST_F(Kite, StatusReadsShareOneBookRead) {
  KiteRest rest(session_headers(), {}, kite_hosts_at(fake.origin()));
  rest.share_book_for(30.0);  // every read below falls inside one window
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back("77" + std::to_string(i));
    fake.set_history(ids.back(), json::array({{{"status", "OPEN"}},
                                              {{"status", i % 2 ? "COMPLETE" : "OPEN"},
                                               {"filled_quantity", i % 2 ? 75 : 0},
                                               {"average_price", i % 2 ? 101.5 : 0}}}));
  }
  // Readers arriving while the book is under way wait for it rather than read again.
  fake.recorder().clear();
  std::vector<KiteStatus> seen(ids.size());
  {
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < ids.size(); ++i) readers.emplace_back([&, i] { seen[i] = rest.status(ids[i]); });
    for (auto& t : readers) t.join();
  }
  EXPECT_EQ(fake.recorder().count("GET", "/orders"), 1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(seen[i].status, i % 2 ? "complete" : "open") << ids[i];
    EXPECT_EQ(seen[i].filled, i % 2 ? 75 : 0) << ids[i];
    EXPECT_EQ(fake.recorder().count("GET", "/orders/" + ids[i]), 0) << ids[i];
  }

  // An order change through the client makes the next read take a new book, which holds it.
  const std::string placed = rest.place({"NFO", "NIFTY26DEC24000CE", "BUY", "LIMIT", "MIS", 75, 10.5});
  EXPECT_EQ(rest.status(placed).status, "open");
  EXPECT_EQ(fake.recorder().count("GET", "/orders"), 2);
  rest.cancel(placed);
  rest.status(placed);
  EXPECT_EQ(fake.recorder().count("GET", "/orders"), 3);
  // So does one whose answer was lost: it may have reached the broker.
  fakes::FakeReply reset;
  reset.reset = true;
  fake.recorder().script("PUT", "/orders/regular/" + placed, reset);
  EXPECT_THROW(rest.modify(placed, {"LIMIT", 75, 11, 0}), KiteOutcomeUnknown);
  rest.status(placed);
  EXPECT_EQ(fake.recorder().count("GET", "/orders"), 4);

  // Missing from the book: the order's own history decides, not found included.
  KiteStatus missing = rest.status("4040");
  EXPECT_TRUE(missing.not_found);
  EXPECT_EQ(missing.message, "Order not found.");
  EXPECT_EQ(fake.recorder().count("GET", "/orders/4040"), 1);
}

TEST_F(Kite, BookReadFailuresAreNotReadAsMissingOrders) {
  KiteRest rest(session_headers(), {}, kite_hosts_at(fake.origin()));
  fake.set_history("9", json::array({{{"status", "COMPLETE"}, {"filled_quantity", 75}, {"average_price", 101.35}}}));
  struct Case {
    int http;
    const char* body;
    const char* outcome;  // the error raised, else the state read from the order's history
  } cases[] = {
      {403, R"({"status":"error","message":"Incorrect `api_key` or `access_token`.","error_type":"TokenException"})",
       "Incorrect `api_key` or `access_token`."},
      {429, R"({"status":"error","message":"Too many requests","error_type":"NetworkException"})", "complete"},
      {200, R"({"status":"success","data":{"not":"a list"}})", "complete"},
      {502, "<html>bad gateway</html>", "complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.recorder().clear();
    fake.recorder().script("GET", "/orders", fakes::json_reply(c.body, c.http));
    const std::string outcome = error_of([&] { EXPECT_EQ(rest.status("9").status, c.outcome); });
    if (outcome != "no error") {
      EXPECT_EQ(outcome, c.outcome);
    }
    EXPECT_EQ(fake.recorder().count("GET", "/orders/9"), outcome == "no error" ? 1 : 0);
  }
}

TEST_F(Kite, MarginsPositionsAndAResetOrderIsNotResent) {
  KiteRest rest(session_headers(), {}, kite_hosts_at(fake.origin()));
  auto [net, used] = rest.margins();
  EXPECT_EQ(net, 99500.5);
  EXPECT_EQ(used, 500.0);
  fake.margins = {{"status", "success"}, {"data", {{"equity", json::object()}}}};
  auto [none1, none2] = rest.margins();
  EXPECT_EQ(none1, std::nullopt);
  EXPECT_EQ(none2, std::nullopt);
  EXPECT_TRUE(rest._call("GET", "/portfolio/positions")["data"]["net"].is_array());

  fakes::FakeReply reset;
  reset.reset = true;
  fake.recorder().script("POST", "/orders/regular", reset);
  const int before = fake.recorder().count("POST", "/orders/regular");
  EXPECT_THROW(rest.place({"NFO", "X", "BUY", "LIMIT", "MIS", 75, 1}), KiteOutcomeUnknown);
  EXPECT_EQ(fake.recorder().count("POST", "/orders/regular"), before + 1);

  KiteRest dead(json{{"API", fake.api_key}, {"AccessToken", "expired"}}, {}, kite_hosts_at(fake.origin()));
  EXPECT_EQ(error_of([&] { dead.status("9"); }), "Incorrect `api_key` or `access_token`.");
}

}  // namespace
}  // namespace velmora::brokers::zerodha

// The demo Zerodha account (ZR1234, no static IP) connects against the sandbox's HTTP login chain.
#include "brokers/connect.h"
#include "fakes/env_guard.h"
#include "fakes/fake_platform.h"
#include "fakes/sandbox_broker.h"
#include "fakes/sandbox_feed.h"
#include "platform_api/desktop.h"

#include <httplib.h>

namespace velmora {
namespace {

std::chrono::year_month_day india_today() {
  return std::chrono::year_month_day{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() + std::chrono::minutes(330))};
}

// The nearest expiry's NIFTY option at `strike` in the sandbox's Zerodha file: its symbol and contract.
std::pair<std::string, fakes::SandboxContract> listed_nifty(double strike, const std::string& kind) {
  std::optional<std::pair<std::uint32_t, fakes::SandboxContract>> best;
  for (const auto& [token, c] : fakes::sandbox_kite_contracts(india_today()))
    if (c.underlying == "NIFTY" && c.kind == kind && c.strike == strike &&
        (!best || std::chrono::sys_days{c.expiry} < std::chrono::sys_days{best->second.expiry}))
      best = {token, c};
  if (!best) throw std::runtime_error("the sandbox lists no such NIFTY option");
  const std::string file = fakes::sandbox_kite_instruments(india_today());
  const std::string row = "\n" + std::to_string(best->first) + ",";
  const auto at = file.find(row);
  if (at == std::string::npos) throw std::runtime_error("the option is not in the file");
  const auto symbol_at = file.find(',', at + row.size()) + 1;
  return {file.substr(symbol_at, file.find(',', symbol_at) - symbol_at), best->second};
}

struct SandboxZerodha : ::testing::Test {
  fakes::SandboxBroker broker;
  fakes::FakePlatform platform;
  std::unique_ptr<fakes::EnvGuard> sandbox;
  std::shared_ptr<platform_api::DesktopClient> client;
  platform_api::BrokerAccount account;

  void SetUp() override {
    broker.start();
    platform.set_static_ip_proxy("127.0.0.1", broker.proxy().port());
    platform.start();
    sandbox = std::make_unique<fakes::EnvGuard>("VL_BROKER_SANDBOX", broker.origin());
    client = std::make_shared<platform_api::DesktopClient>(platform.api_base());
    auto signed_in = client->login(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
    for (const auto& a : signed_in.broker_accounts)
      if (a.client_id == "ZR1234") account = a;
  }
  brokers::BrokerSessionStore::SessionPtr connect_demo() {
    brokers::ConnectContext context;
    context.client = client;
    auto& kite = broker.kite();
    brokers::FieldValues values = {
        {"pass", kite.password}, {"vc", kite.api_key}, {"apiHash", kite.secret}, {"dob", kite.totp_key}};
    return brokers::connect_account(context, account, values);
  }
};

TEST_F(SandboxZerodha, DemoAccountConnectsAndTrades) {
  ASSERT_EQ(account.broker, "Zerodha");
  ASSERT_FALSE(account.static_ip.issued());
  auto session = connect_demo();
  ASSERT_TRUE(session);
  auto& kite = broker.kite();
  EXPECT_EQ(session->header("Authorization"), "token " + kite.api_key + ":" + kite.access_token);
  EXPECT_EQ(kite.password_posts(), 1);

  brokers::zerodha::KiteRest rest(session->headers);
  const auto [symbol, contract] = listed_nifty(24000, "CE");
  // Far under the market: it rests.
  std::string id = rest.place({"NFO", symbol, "BUY", "LIMIT", "MIS", 75, 0.05});
  EXPECT_EQ(rest.status(id).status, "open");
  rest.cancel(id);
  EXPECT_EQ(nlohmann::json(rest._call("GET", "/orders/" + id)["data"]).back().value("status", ""), "CANCELLED");
  // A contract the sandbox does not list is refused, as an expired one is.
  try {
    rest.place({"NFO", "NIFTY20JAN24000CE", "BUY", "LIMIT", "MIS", 75, 10.5});
    ADD_FAILURE() << "an unlisted symbol was taken";
  } catch (const brokers::zerodha::KiteError& e) {
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
  }
  httplib::Client http(broker.origin());
  auto file = http.Get("/instruments");
  ASSERT_TRUE(file);
  // The sandbox's own contracts, the same as its other demo brokers list.
  EXPECT_EQ(file->body, fakes::sandbox_kite_instruments(india_today()));
}

// Zerodha's orders trade on the sandbox's simulated market, as the other demo brokers' do: a
// marketable buy fills at the market's price, the position shows, and margin available falls by
// the premium.
TEST_F(SandboxZerodha, ABuyFillsAtTheSimulatedPriceAndBlocksItsPremium) {
  auto session = connect_demo();
  ASSERT_TRUE(session);
  brokers::zerodha::KiteRest rest(session->headers);
  const auto [before, used_before] = rest.margins();
  ASSERT_TRUE(before);

  const auto [symbol, contract] = listed_nifty(24000, "PE");
  const double market = broker.feed().last_price(contract.id).value_or(0);
  ASSERT_GT(market, 1.0);
  const std::string id = rest.place({"NFO", symbol, "BUY", "LIMIT", "NRML", 150, market * 1.2});
  const auto fill = rest.status(id);
  EXPECT_EQ(fill.status, "complete");
  EXPECT_EQ(fill.filled, 150);
  EXPECT_NEAR(fill.avg_price, market, market * 0.02);
  EXPECT_LT(fill.avg_price, market * 1.1);  // the market's price, not the limit

  const nlohmann::json positions = rest._call("GET", "/portfolio/positions")["data"]["net"];
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].value("tradingsymbol", ""), symbol);
  EXPECT_EQ(positions[0].value("quantity", 0), 150);

  const auto [after, used_after] = rest.margins();
  ASSERT_TRUE(after);
  const double premium = 150 * fill.avg_price;
  EXPECT_NEAR(*before - *after, premium, premium * 0.1);
  ASSERT_TRUE(used_before && used_after);
  EXPECT_NEAR(*used_after - *used_before, premium, premium * 0.1);
}

}  // namespace
}  // namespace velmora
