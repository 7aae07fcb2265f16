#include "base/log.h"
#include "base/paths.h"
#include "base/totp.h"
#include "brokers/connect.h"
#include "fakes/env_guard.h"
#include "fakes/fake_alice_blue.h"
#include "fakes/fake_angel_one.h"
#include "legacy/brokerapi/alice_blue.h"
#include "legacy/brokerapi/angel_one.h"
#include "legacy/brokerapi/convention.h"
#include "legacy/brokerapi/logins.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora::legacy::brokerapi {
namespace {

using fakes::FakeReply;
using nlohmann::json;

constexpr double T0 = 1'765'000'000.0;  // 20 seconds left in its TOTP window

base::TotpClock fixed_clock(std::vector<double>* sleeps = nullptr) {
  return {[] { return T0; },
          [sleeps](double s) {
            if (sleeps) sleeps->push_back(s);
          }};
}

FakeReply raw(int status, std::string body, std::string type = "application/json") {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

FakeReply reset_reply() {
  FakeReply r;
  r.reset = true;
  return r;
}

// ---------------------------------------------------------------- Angel One

struct AngelFixture : ::testing::Test {
  fakes::FakeAngelOne fake;
  std::vector<double> sleeps;
  std::unique_ptr<AngelOne> client;
  brokers::LoginKwargs kwargs;
  json headers;

  void SetUp() override {
    fake.set_clock([] { return T0; });
    fake.start();
    AngelOneOptions o;
    o.host = fake.origin();
    o.totp_clock = fixed_clock();
    o.sleep = [this](double s) { sleeps.push_back(s); };
    client = std::make_unique<AngelOne>(o);
    const auto& a = fake.account();
    kwargs = {{"Id", a.client_code}, {"mpin", a.mpin}, {"TOTP", a.totp_key}, {"API", a.api_key}, {"Pass", "unused"}};
  }

  json login_ok() {
    json h = client->login(kwargs);
    EXPECT_TRUE(h.is_object() && h.contains("Authorization")) << h.dump();
    return h;
  }

  json last_body(const std::string& path) {
    auto reqs = fake.recorder().requests_to(path);
    return reqs.empty() ? json() : json::parse(reqs.back().body);
  }
};

TEST_F(AngelFixture, LoginSendsTheEightHeadersAndAnswersTheSessionMap) {
  json h = login_ok();
  const auto& a = fake.account();
  EXPECT_EQ(h["Authorization"], "Bearer " + a.jwt);
  EXPECT_EQ(h["ID"], "A111");
  EXPECT_EQ(h["x-client-code"], "A111");
  EXPECT_EQ(h["x-api-key"], a.api_key);
  EXPECT_EQ(h["X-PrivateKey"], a.api_key);
  EXPECT_EQ(h["x-feed-token"], a.feed_token);
  EXPECT_EQ(h["X-ClientPublicIP"], ANGEL_PUBLIC_IP);
  EXPECT_EQ(h.size(), 13u);

  auto req = fake.recorder().requests_to("/rest/auth/angelbroking/user/v1/loginByPassword").at(0);
  EXPECT_EQ(req.method, "POST");
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"},
                                                                             {"x-clientlocalip", "127.0.0.1"},
                                                                             {"x-macaddress", "00:00:00:00:00:00"},
                                                                             {"accept", "application/json"},
                                                                             {"x-privatekey", a.api_key},
                                                                             {"x-usertype", "USER"},
                                                                             {"x-sourceid", "WEB"}})
    EXPECT_EQ(req.header(name), value) << name;
  EXPECT_EQ(req.header("authorization"), "");
  json body = json::parse(req.body);
  EXPECT_EQ(body, (json{{"clientcode", "A111"}, {"password", a.mpin}, {"totp", base::totp_code(a.totp_key, T0)}}));
}

TEST_F(AngelFixture, LoginAnswerShapes) {
  struct Case {
    const char* name;
    brokers::LoginKwargs kw;
    std::optional<FakeReply> scripted;
    json expected;  // null: no session; a string: exact text expected to be contained
  };
  auto wrong_pin = kwargs;
  wrong_pin["mpin"] = "9999";
  auto missing = kwargs;
  missing.erase("TOTP");
  std::vector<Case> cases = {
      {"refused with message", wrong_pin, std::nullopt, json{{"Fail", "Invalid MPIN"}}},
      {"data without jwt, no message", kwargs, raw(200, R"({"status":false,"data":{"feedToken":"x"}})"),
       json{{"Fail", "Invalid Credentials"}}},
      {"data null", kwargs, raw(200, R"({"status":false,"message":"Invalid totp","errorcode":"AB1050","data":null})"),
       json{{"Fail", "Invalid totp"}}},
      {"missing argument", missing, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    if (c.scripted) fake.recorder().script("POST", "/rest/auth/angelbroking/user/v1/loginByPassword", *c.scripted);
    EXPECT_EQ(client->login(c.kw), c.expected) << c.name;
  }
  // Nothing was sent for the missing argument.
  EXPECT_EQ(fake.recorder().count("POST", "/rest/auth/angelbroking/user/v1/loginByPassword"), 3);

  fake.recorder().script("POST", "/rest/auth/angelbroking/user/v1/loginByPassword",
                         raw(502, "<html>bad gateway</html>", "text/html"));
  json text = client->login(kwargs);
  ASSERT_TRUE(text.is_string()) << text.dump();
  EXPECT_NE(text.get<std::string>().find("not JSON"), std::string::npos);

  // The PIN and the TOTP go once per attempt: a connection that died under them, even at once,
  // reaches Connect as no reply, and the transport never submits them a second time.
  const int before = fake.recorder().count("POST", "/rest/auth/angelbroking/user/v1/loginByPassword");
  fake.recorder().script("POST", "/rest/auth/angelbroking/user/v1/loginByPassword", reset_reply());
  EXPECT_THROW(client->login(kwargs), base::HttpError);
  EXPECT_EQ(fake.recorder().count("POST", "/rest/auth/angelbroking/user/v1/loginByPassword"), before + 1);
}

TEST_F(AngelFixture, OrdersCarryTheVocabularyAndReadTheReply) {
  json h = login_ok();
  Args order = {{"OrderSide", "S"},      {"Token", "50011"},    {"Exchange", "NFO"},        {"Quantity", "75"},
                {"Advance", "STOPLOSS"}, {"ProductType", "I"},  {"OrderType", "STOPLIMIT"}, {"Variety", "DAY"},
                {"Price", "99.50"},      {"Trigger", "100.00"}, {"DisclosedQTY", "0"},      {"Symbol", "NIFTY24000CE"},
                {"Tag", "vl-7"}};
  json placed = client->place_order(order, h);
  EXPECT_EQ(placed["stat"], "Ok");
  EXPECT_FALSE(placed["norenordno"].get<std::string>().empty());
  json body = last_body("/rest/secure/angelbroking/order/v1/placeOrder");
  EXPECT_EQ(body["variety"], "STOPLOSS");
  EXPECT_EQ(body["ordertype"], "STOPLOSS_LIMIT");
  EXPECT_EQ(body["producttype"], "INTRADAY");
  EXPECT_EQ(body["transactiontype"], "SELL");
  EXPECT_EQ(body["symboltoken"], "50011");
  EXPECT_EQ(body["triggerprice"], "100.00");
  EXPECT_EQ(body["orderTag"], "vl-7");
  // The whole session map travels as headers.
  auto req = fake.recorder().requests_to("/rest/secure/angelbroking/order/v1/placeOrder").back();
  EXPECT_EQ(req.header("x-feed-token"), fake.account().feed_token);

  // A refusal keeps the broker's fields; "data" null is a refusal too.
  fake.recorder().script("POST", "/rest/secure/angelbroking/order/v1/placeOrder",
                         raw(200, R"({"status":false,"message":"Order rejected","errorcode":"AB4008","data":null})"));
  json refused = client->place_order(order, h);
  EXPECT_EQ(refused["stat"], "Not Ok");
  EXPECT_EQ(refused["message"], "Order rejected");
  EXPECT_EQ(refused["errorcode"], "AB4008");

  // A 5xx page, a reset after the order was written, or an acceptance without an id tell nothing
  // of the order: raised as such, never read as "Not Ok", and the order is not sent again.
  fake.recorder().clear();
  fake.recorder().script("POST", "/rest/secure/angelbroking/order/v1/placeOrder", raw(500, "oops", "text/plain"));
  EXPECT_THROW(client->place_order(order, h), BrokerApiOutcomeUnknown);
  fake.recorder().script("POST", "/rest/secure/angelbroking/order/v1/placeOrder", reset_reply());
  EXPECT_THROW(client->place_order(order, h), BrokerApiOutcomeUnknown);
  fake.recorder().script("POST", "/rest/secure/angelbroking/order/v1/placeOrder",
                         raw(200, R"({"status":true,"message":"SUCCESS","data":{}})"));
  EXPECT_THROW(client->place_order(order, h), BrokerApiOutcomeUnknown);
  EXPECT_EQ(fake.recorder().count("POST", "/rest/secure/angelbroking/order/v1/placeOrder"), 3);

  // Modify: SUCCESS is Ok, another message Not Ok, no message an error.
  Args change = order;
  change["OrderNO"] = placed["norenordno"];
  EXPECT_EQ(client->modify_order(change, h)["stat"], "Ok");
  EXPECT_EQ(last_body("/rest/secure/angelbroking/order/v1/modifyOrder")["orderid"], placed["norenordno"]);
  change["OrderNO"] = "nope";
  json not_ok = client->modify_order(change, h);
  EXPECT_EQ(not_ok["stat"], "Not Ok");
  EXPECT_EQ(not_ok["status"], "Not Ok");
  fake.recorder().script("POST", "/rest/secure/angelbroking/order/v1/modifyOrder", raw(200, R"({"status":true})"));
  EXPECT_THROW(client->modify_order(change, h), BrokerApiError);

  json cancelled = client->cancel_order({{"OrderNO", placed["norenordno"]}, {"Advance", "REGULAR"}}, h);
  EXPECT_EQ(cancelled["message"], "SUCCESS");
  EXPECT_EQ(last_body("/rest/secure/angelbroking/order/v1/cancelOrder"),
            (json{{"orderid", placed["norenordno"]}, {"variety", "NORMAL"}}));
}

TEST_F(AngelFixture, SingleOrderReadIsBoundedAndMargins) {
  json h = login_ok();
  fake.set_book(json::array(
      {{{"orderid", "A-1"}, {"status", "cancelled"}, {"averageprice", 0}, {"price", "101.5"}, {"triggerprice", "0"}},
       {{"orderid", "A-2"}, {"status", "open"}},
       {{"orderid", "A-3"},
        {"status", "complete"},
        {"averageprice", "99.25"},
        {"price", "100"},
        {"triggerprice", "98"}}}));
  json done = client->single_order_history({{"OrderNO", "A-3"}}, h);
  EXPECT_EQ(done,
            (json{{"stat", "Ok"}, {"status", "COMPLETE"}, {"avgprc", 99.25}, {"price", 100.0}, {"trigger", 98.0}}));
  EXPECT_EQ(client->single_order_history({{"OrderNO", "A-1"}}, h)["status"], "CANCELED");
  EXPECT_EQ(client->single_order_history({{"OrderNO", "A-2"}}, h),
            (json{{"stat", "Not Ok"}, {"status", "Not Ok"}, {WORKING_KEY, true}}));

  // The rate-limit page is asked again once, after 1.2 s.
  sleeps.clear();
  fake.recorder().clear();
  fake.recorder().script("GET", "/rest/secure/angelbroking/order/v1/getOrderBook",
                         raw(403, "Access denied", "text/plain"));
  EXPECT_EQ(client->single_order_history({{"OrderNO", "A-3"}}, h)["stat"], "Ok");
  EXPECT_EQ(sleeps, (std::vector<double>{0.5, 1.2}));
  EXPECT_EQ(fake.recorder().count("GET", "/rest/secure/angelbroking/order/v1/getOrderBook"), 2);

  // An order never seen: five reads 1.2 s apart, then Not Ok.
  sleeps.clear();
  fake.recorder().clear();
  EXPECT_EQ(client->single_order_history({{"OrderNO", "missing"}}, h),
            (json{{"stat", "Not Ok"}, {"status", "Not Ok"}}));
  EXPECT_EQ(fake.recorder().count("GET", "/rest/secure/angelbroking/order/v1/getOrderBook"), ANGEL_ORDER_READ_TRIES);
  EXPECT_EQ(sleeps, (std::vector<double>{0.5, 1.2, 1.2, 1.2, 1.2}));

  // An account with nothing open uses no margin; what its positions block is used.
  EXPECT_EQ(client->margin(h), (json{{"margin_used", 0.0}, {"margin_avail", 250000.5}}));
  fake.set_margin_used([] { return 1200.25; });
  EXPECT_EQ(client->margin(h), (json{{"margin_used", 1200.25}, {"margin_avail", 248800.25}}));
  json wrong_key = h;
  wrong_key["x-api-key"] = "other";
  EXPECT_TRUE(client->margin(wrong_key).is_null());
}

// An order that part filled is read with what filled, whether the rest still works or has ended:
// those units are held at the broker. A complete one carries its count too.
TEST_F(AngelFixture, APartFilledOrderIsReadWithItsFill) {
  json h = login_ok();
  fake.set_book(json::array(
      {{{"orderid", "A-4"}, {"status", "open"}, {"quantity", "75"}, {"filledshares", "25"}, {"averageprice", 100.5}},
       {{"orderid", "A-5"},
        {"status", "cancelled"},
        {"quantity", "75"},
        {"filledshares", "25"},
        {"averageprice", "100.5"}},
       {{"orderid", "A-6"}, {"status", "complete"}, {"quantity", "75"}, {"filledshares", "75"}, {"averageprice", 101.25}}}));
  EXPECT_EQ(client->single_order_history({{"OrderNO", "A-4"}}, h),
            (json{{"stat", "Not Ok"}, {"status", "Not Ok"}, {WORKING_KEY, true}, {"avgprc", 100.5}, {FILLED_KEY, 25}}));
  const json ended = client->single_order_history({{"OrderNO", "A-5"}}, h);
  EXPECT_EQ(ended["status"], "CANCELED");
  EXPECT_EQ(ended["avgprc"], 100.5);
  EXPECT_EQ(ended.value(FILLED_KEY, 0), 25) << ended.dump();
  // A complete order is read with its count as well.
  const json complete = client->single_order_history({{"OrderNO", "A-6"}}, h);
  EXPECT_EQ(complete["status"], "COMPLETE");
  EXPECT_EQ(complete.value(FILLED_KEY, 0), 75) << complete.dump();
}

// ---------------------------------------------------------------- Alice Blue

struct AliceFixture : ::testing::Test {
  fakes::FakeAliceBlue fake;
  std::unique_ptr<AliceBlue> client;
  brokers::LoginKwargs kwargs;

  void SetUp() override {
    fake.set_clock([] { return T0; });
    fake.start();
    AliceBlueOptions o;
    o.login_host = fake.origin();
    o.order_host = fake.origin();
    o.totp_clock = fixed_clock();
    client = std::make_unique<AliceBlue>(o);
    const auto& a = fake.account();
    kwargs = {{"Id", a.user},    {"Pass", a.password}, {"TOTP", a.totp_key},
              {"API", a.vendor}, {"Secret", a.secret}, {"mpin", "unused"}};
  }
};

TEST_F(AliceFixture, ChainWithAuthorisationBuildsTheSession) {
  json h = client->login(kwargs);
  const auto& a = fake.account();
  ASSERT_TRUE(h.is_object() && !h.contains("Fail")) << h.dump();
  EXPECT_EQ(h, (json{{"X-SAS-Version", "2.0"},
                     {"User-Agent", "AliceBlue_V21.0.1"},
                     {"Authorization", "Bearer " + a.session},
                     {"Content-Type", "application/json"},
                     {"ID", a.user},
                     {"AccessToken", a.session},
                     {"susertoken", a.session},
                     {"t", "c"},
                     {"actid", a.user + "_API"},
                     {"uid", a.user + "_API"},
                     {"source", "API"}}));
  // The fake decrypted the password with the key it issued.
  EXPECT_EQ(fake.last_decrypted(), a.password);

  auto reqs = fake.recorder().requests();
  std::vector<std::string> paths;
  for (auto& r : reqs) paths.push_back(r.path());
  EXPECT_EQ(paths, (std::vector<std::string>{"/omk/auth/access/client/enckey", "/omk/auth/access/v1/pwd/validate",
                                             "/omk/auth/access/topt/verify", "/omk/auth/sso/vendor/authorize",
                                             "/open-api/od/v1/vendor/getUserDetails"}));
  const std::string authority = fake.origin().substr(std::string("http://").size());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i].header("authority"), authority);
    EXPECT_EQ(reqs[i].header("origin"), "https://" + authority);
    EXPECT_EQ(reqs[i].header("referer"), "https://" + authority + "/");
    EXPECT_EQ(reqs[i].header("sec-ch-ua"), R"("Google Chrome";v="117", "Not;A=Brand";v="8", "Chromium";v="117")");
    EXPECT_EQ(reqs[i].header("sec-ch-ua-platform"), R"("Windows")");
  }
  EXPECT_EQ(reqs[0].header("authorization"), "");
  EXPECT_EQ(reqs[3].header("authorization"), "Bearer  alice-access-token-5");  // two blanks
  EXPECT_EQ(reqs[4].header("authority"), "");
  json verify = json::parse(reqs[2].body);
  EXPECT_EQ(verify, (json{{"userId", a.user},
                          {"totp", base::totp_code(a.totp_key, T0)},
                          {"source", "API"},
                          {"deviceId", ""},
                          {"deviceNumber", ""},
                          {"vendor", a.vendor}}));
  json validate = json::parse(reqs[1].body);
  EXPECT_EQ(validate["source"], "API");
  EXPECT_NE(validate["userData"].get<std::string>(), a.password);
}

TEST_F(AliceFixture, AlreadyAuthorisedSkipsTheAuthorisation) {
  fake.set_authorized(true);
  json h = client->login(kwargs);
  EXPECT_EQ(h.value("susertoken", ""), fake.account().session) << h.dump();
  EXPECT_EQ(fake.recorder().count("POST", "/omk/auth/sso/vendor/authorize"), 0);
}

TEST_F(AliceFixture, RefusalsNameTheStepAndQuoteTheBroker) {
  struct Case {
    const char* name;
    brokers::LoginKwargs kw;
    std::string path;  // scripted step, or empty
    std::optional<FakeReply> reply;
    std::string expected;
  };
  auto bad_pass = kwargs;
  bad_pass["Pass"] = "wrong";
  auto bad_secret = kwargs;
  bad_secret["Secret"] = "wrong";
  auto bad_key = kwargs;
  bad_key["TOTP"] = "not base32!";
  std::vector<Case> cases = {
      {"password", bad_pass, "", std::nullopt,
       R"x(Alice Blue refused the login at the password: "Invalid password. 2 attempts left")x"},
      {"success without the member", kwargs, "/omk/auth/access/client/enckey",
       raw(200, R"({"status":"Ok","message":"Success","result":[{}]})"),
       R"x(Alice Blue refused the login at the user id: "unexpected reply (the reply has no encKey)")x"},
      {"member in the first result", kwargs, "/omk/auth/access/topt/verify",
       raw(200, R"({"status":"Not_Ok","result":[{"emsg":"Maximum limit reached"}]})"),
       R"x(Alice Blue refused the login at the TOTP: "Maximum limit reached")x"},
      {"not JSON", kwargs, "/omk/auth/access/client/enckey", raw(502, "  <html>Bad gateway</html> ", "text/html"),
       R"x(Alice Blue refused the login at the user id: "HTTP 502: <html>Bad gateway</html>")x"},
      {"checksum", bad_secret, "", std::nullopt,
       R"x(Alice Blue refused the login at the session (API KEY / API SECRET): "Invalid checksum")x"},
  };
  for (const auto& c : cases) {
    if (c.reply) fake.recorder().script("POST", c.path, *c.reply);
    json out = client->login(c.kw);
    EXPECT_EQ(out, (json{{"Fail", c.expected}})) << c.name;
  }
  json key = client->login(bad_key);
  ASSERT_TRUE(key.contains("Fail")) << key.dump();
  EXPECT_EQ(key["Fail"].get<std::string>().rfind("Alice Blue refused the login at the TOTP key on this card: ", 0), 0u);
  EXPECT_TRUE(brokers::alice_wants_new_totp(R"x(Alice Blue refused the login at the TOTP: "Invalid OTP")x"));

  auto missing = kwargs;
  missing.erase("mpin");
  EXPECT_TRUE(client->login(missing).is_null());
  fake.recorder().script("POST", "/omk/auth/access/client/enckey", reset_reply());
  fake.recorder().script("POST", "/omk/auth/access/client/enckey", reset_reply());
  EXPECT_THROW(client->login(kwargs), base::HttpError);
}

TEST_F(AliceFixture, OrdersAndMargin) {
  json h = client->login(kwargs);
  Args order = {{"OrderSide", "B"},
                {"Token", "43521"},
                {"Exchange", "NFO"},
                {"Quantity", "75"},
                {"Advance", "STOPLOSS"},
                {"ProductType", "I"},
                {"OrderType", "STOPLIMIT"},
                {"Variety", "DAY"},
                {"Price", "101.00"},
                {"Trigger", "100.50"},
                {"TrailingSL", ""},
                {"DisclosedQTY", "0"},
                {"Symbol", "NIFTY24000CE"},
                {"Stoploss", ""},
                {"Target", ""},
                {"Tag", "vl-1"}};
  json placed = client->place_order(order, h);
  EXPECT_EQ(placed["stat"], "Ok") << placed.dump();
  auto req = fake.recorder().requests_to("/open-api/od/v1/orders/placeorder").back();
  EXPECT_EQ(req.header("authorization"), "Bearer " + fake.account().session);
  json body = json::parse(req.body);
  ASSERT_TRUE(body.is_array() && body.size() == 1);
  EXPECT_EQ(body[0]["orderComplexity"], "REGULAR");
  EXPECT_EQ(body[0]["orderType"], "SL");
  EXPECT_EQ(body[0]["product"], "INTRADAY");
  EXPECT_EQ(body[0]["transactionType"], "BUY");
  EXPECT_EQ(body[0]["apiOrderSource"], "Kestrane");
  EXPECT_EQ(body[0]["slTriggerPrice"], "100.50");
  EXPECT_EQ(body[0]["instrumentId"], "43521");
  order["ProductType"] = "CNC";
  client->place_order(order, h);
  EXPECT_EQ(json::parse(fake.recorder().requests_to("/open-api/od/v1/orders/placeorder").back().body)[0]["product"],
            "MTF");

  fake.recorder().script(
      "POST", "/open-api/od/v1/orders/placeorder",
      raw(200, R"({"status":"Ok","message":"Success","result":[{"status":"Rejected","message":"RMS: margin"}]})"));
  EXPECT_EQ(client->place_order(order, h), (json{{"stat", "Not Ok"}, {"emsg", "Rejected RMS: margin"}}));
  fake.recorder().script("POST", "/open-api/od/v1/orders/placeorder",
                         raw(200, R"({"status":"Not_Ok","message":"Session expired","result":{}})"));
  EXPECT_EQ(client->place_order(order, h), (json{{"stat", "Not Ok"}, {"emsg", "Session expired"}}));
  // Taken without its id: the order may be live, so it is no "Not Ok".
  fake.recorder().script("POST", "/open-api/od/v1/orders/placeorder",
                         raw(200, R"({"status":"Ok","message":"Success","result":[{"requestTime":"14:02:11"}]})"));
  EXPECT_THROW(client->place_order(order, h), BrokerApiOutcomeUnknown);

  EXPECT_EQ(client->margin(h), (json{{"margin_used", 320.5}, {"margin_avail", 150000.75}}));
  EXPECT_EQ(fake.recorder().count("GET", "/rest/AliceBlueAPIService/api//limits/getRmsLimits"), 1);

  json history = client->single_order_history({{"OrderNO", "9"}}, h);
  EXPECT_EQ(history,
            (json{{"stat", "Ok"}, {"status", "CANCELED"}, {"avgprc", 0.0}, {"price", 98.5}, {"trigger", 98.5}}));
  EXPECT_EQ(client->cancel_order({{"OrderNO", "9"}}, h)["status"], "Ok");
}

// The broker's API versions name a record's state, filled count and average price differently: a
// part fill under any of its names is read, and so held, whichever the reply uses.
TEST_F(AliceFixture, AnOrderReadTakesTheFillUnderEveryNameTheBrokerGivesIt) {
  json h = client->login(kwargs);
  struct Case {
    const char* name;
    json record;
    std::string status;
    double avg;
    std::optional<long long> filled;  // none: no part held
  };
  const std::vector<Case> cases = {
      {"filledQuantity", {{"orderStatus", "open"}, {"filledQuantity", "25"}, {"averageTradedPrice", "100.5"}},
       "OPEN", 100.5, 25},
      {"fillShares", {{"orderStatus", "open"}, {"fillShares", 25}, {"avgPrice", 100.5}}, "OPEN", 100.5, 25},
      {"filledShares", {{"orderStatus", "cancelled"}, {"filledShares", "25"}, {"averagePrice", "100.5"}}, "CANCELED",
       100.5, 25},
      {"fillshares", {{"orderStatus", "open"}, {"fillshares", "1,500"}, {"avgprc", "100.5"}}, "OPEN", 100.5, 1500},
      {"tradedQty", {{"orderStatus", "open"}, {"tradedQty", 50}, {"avgPrice", "99.75"}}, "OPEN", 99.75, 50},
      {"filledQty, state under status", {{"status", "open"}, {"filledQty", "25"}, {"avgPrice", 100.5}}, "OPEN", 100.5,
       25},
      {"an empty first name", {{"orderStatus", "open"}, {"filledQuantity", ""}, {"fillShares", "25"}}, "OPEN", 0.0,
       25},
      {"nothing filled", {{"orderStatus", "open"}, {"fillShares", "0"}}, "OPEN", 0.0, std::nullopt},
      {"complete", {{"orderStatus", "complete"}, {"fillShares", "75"}, {"avgPrice", "101.25"}}, "COMPLETE", 101.25,
       75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.recorder().script("POST", "/open-api/od/v1/orders/history",
                           raw(200, json{{"status", "Ok"}, {"result", json::array({c.record})}}.dump()));
    const json read = client->single_order_history({{"OrderNO", "9"}}, h);
    EXPECT_EQ(read.value("status", ""), c.status) << read.dump();
    EXPECT_EQ(read.value("avgprc", -1.0), c.avg) << read.dump();
    if (c.filled) {
      EXPECT_EQ(read.value(FILLED_KEY, 0LL), *c.filled) << read.dump();
    } else {
      EXPECT_FALSE(read.contains(FILLED_KEY)) << read.dump();
    }
  }
}

// ---------------------------------------------------------------- Connect through the hook

TEST(OlderModuleLogins, ConnectUsesTheInstalledFactories) {
  fakes::FakeAngelOne fake;
  fake.start();
  fakes::EnvGuard sandbox("VL_BROKER_SANDBOX", fake.origin());
  platform_api::BrokerAccount account;
  account.broker = "AngelOne";
  account.client_id = "A111";
  const auto& a = fake.account();
  brokers::FieldValues values = {{"vc", a.api_key}, {"mpin", a.mpin}, {"dob", a.totp_key}};

  brokers::register_login("AngelOne", {});
  try {
    brokers::mint_token(account, values, false);
    ADD_FAILURE() << "no adapter should be installed";
  } catch (const brokers::ConnectError& e) {
    EXPECT_STREQ(e.what(), "No broker adapter for AngelOne.");
  }

  register_logins();
  auto session = brokers::mint_token(account, values, false);
  EXPECT_EQ(session->header("Authorization"), "Bearer " + a.jwt);

  values["vc"] = "someone-elses-key";
  try {
    brokers::mint_token(account, values, false);
    ADD_FAILURE() << "a wrong API key must fail the connect";
  } catch (const brokers::ConnectError& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid API Key"), std::string::npos) << e.what();
  }
}

// No password, PIN, TOTP key, token or session of the fakes reaches a log file.
TEST(OlderModuleLogins, LogsHoldNoSecret) {
  auto dir = std::filesystem::temp_directory_path() / ("vl-legacy-logs-" + std::to_string(::getpid()));
  fakes::EnvGuard data("VL_DATA_DIR", dir.string());
  base::close_loggers();
  {
    fakes::FakeAngelOne angel;
    angel.set_clock([] { return T0; });
    angel.start();
    AngelOneOptions ao;
    ao.host = angel.origin();
    ao.totp_clock = fixed_clock();
    AngelOne a1(ao);
    const auto& acc = angel.account();
    json h = a1.login({{"Id", acc.client_code}, {"mpin", acc.mpin}, {"TOTP", acc.totp_key}, {"API", acc.api_key}});
    a1.login({{"Id", acc.client_code}, {"mpin", "0000"}, {"TOTP", acc.totp_key}, {"API", acc.api_key}});
    a1.place_order({{"OrderSide", "B"}, {"OrderType", "LIMIT"}, {"ProductType", "I"}, {"Advance", "REGULAR"}}, h);

    fakes::FakeAliceBlue alice;
    alice.set_clock([] { return T0; });
    alice.start();
    AliceBlueOptions bo;
    bo.login_host = bo.order_host = alice.origin();
    bo.totp_clock = fixed_clock();
    AliceBlue ab(bo);
    const auto& b = alice.account();
    json hb = ab.login({{"Id", b.user},
                        {"Pass", b.password},
                        {"TOTP", b.totp_key},
                        {"API", b.vendor},
                        {"Secret", b.secret},
                        {"mpin", "x"}});
    ab.place_order({{"OrderSide", "B"}, {"OrderType", "LIMIT"}, {"ProductType", "I"}, {"Advance", "REGULAR"}}, hb);
    ab.login({{"Id", b.user},
              {"Pass", "wrong"},
              {"TOTP", b.totp_key},
              {"API", b.vendor},
              {"Secret", b.secret},
              {"mpin", "x"}});

    base::close_loggers();
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    ASSERT_NE(all.find("A1 login ok"), std::string::npos) << "the module wrote no log";
    ASSERT_NE(all.find("AliceBlue login ok"), std::string::npos);
    for (const std::string& secret : {acc.mpin, acc.api_key, acc.totp_key, acc.jwt, acc.feed_token, b.password,
                                      b.totp_key, b.secret, b.session, std::string("alice-access-token-5")})
      EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::legacy::brokerapi
