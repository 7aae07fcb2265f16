// The older calling convention's Zerodha and Dhan classes against the loopback Kite and Dhan fakes.

#include "base/http_session.h"
#include "brokers/dhan/rest.h"
#include "fakes/fake_dhan_trading.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_kite.h"
#include "fakes/fake_market.h"
#include "fakes/fake_noren.h"
#include "legacy/brokerapi/brokerapi_log.h"
#include "legacy/brokerapi/convention.h"
#include "legacy/brokerapi/dhan.h"
#include "legacy/brokerapi/zerodha.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora::legacy::brokerapi {
namespace {

using fakes::FakeReply;
using nlohmann::json;

// Both the fake Kite and the client's TOTP clock read this one fixed second, so the code the
// client computes falls in the same time step as the one the fake expects, whatever the real time
// of the run.
constexpr double T0 = 1'765'000'000.0;

// The file is opened anew on each call, so a check sees what was written up to that moment; an
// absent or empty file gives an empty text.
std::string module_log() {
  std::ifstream in(loggerx());
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(LegacyBrokers, EveryBrokerKeyBuildsItsClass) {
  for (std::string_view key : older_broker_keys()) EXPECT_NE(make_older_broker(key), nullptr) << key;
  // The temporary owner lives until the end of the whole expression, so the cast pointer is
  // compared while its object still exists. A null here means the key built some other class.
  EXPECT_NE(dynamic_cast<Zerodha*>(make_older_broker("Zerodha").get()), nullptr);
  EXPECT_NE(dynamic_cast<Dhan*>(make_older_broker("Dhan").get()), nullptr);
  // A misspelt key must throw and not come back as a null broker, which a caller might only notice
  // at its first order.
  EXPECT_THROW(make_older_broker("Zerodah"), BrokerApiError);
  // A call a class does not offer is an error, never a silent nothing.
  EXPECT_THROW(make_older_broker("Dhan")->get_quotes({}, json::object()), BrokerApiError);
}

// ---------------------------------------------------------------- Zerodha

struct KiteLegacyBrokers : ::testing::Test {
  // Declared before the client, so it is destroyed after it: members go in reverse order, and the
  // server outlives the object that talks to it.
  fakes::FakeKite kite;
  std::unique_ptr<Zerodha> client;
  brokers::LoginKwargs kwargs;

  void SetUp() override {
    kite.set_clock([] { return T0; });
    ZerodhaOptions o;
    // The connect, web and API hosts all point at one loopback server, so a single recorder sees
    // every step of the login and each later order call.
    o.connect_host = o.web_host = o.api_host = kite.origin();
    // The first callable is the time, the second does nothing with the seconds it is given, so a
    // wait taken through it costs the test no time.
    o.totp_clock = {[] { return T0; }, [](double) {}};
    client = std::make_unique<Zerodha>(o);
    // The keys that this login does not need are present with empty texts. Present but empty and
    // absent are different cases, as MissingKeysPromptButEmptyTextsGoOnToTheBroker shows.
    kwargs = {{"Id", kite.user},     {"Pass", kite.password}, {"TOTP", kite.totp_key},
              {"API", kite.api_key}, {"Secret", kite.secret}, {"mpin", ""},
              {"con_sec", ""},       {"trade_pass", ""},      {"Mobile", ""},
              {"AccessToken", ""}};
  }

  // Reads the fixture's kwargs at the moment of the call, so a test can change an entry first and
  // then log in with it.
  json login() { return client->login(kwargs); }
  FakeReply reply_of(const json& body) { return fakes::json_reply(body.dump()); }
};

// The session is one flat JSON object holding request headers and account values side by side. The
// later calls are handed it as an argument, so a key renamed here would break them too.
TEST_F(KiteLegacyBrokers, LoginReadsTheTokenFromTheFinishRedirectAndBuildsTheFlatSession) {
  const json session = login();
  EXPECT_EQ(session["Authorization"], "token " + kite.api_key + ":" + kite.access_token);
  EXPECT_EQ(session["X-Kite-Version"], "3");
  EXPECT_EQ(session["User-Agent"], KITE_LIBRARY_AGENT);
  EXPECT_EQ(session["ID"], kite.user);
  EXPECT_EQ(session["API"], kite.api_key);
  EXPECT_EQ(session["AccessToken"], kite.access_token);
  // Exactly one exchange of request token for access token: a second POST would mean the login
  // repeated a step.
  EXPECT_EQ(kite.recorder().count("POST", "/session/token"), 1);
  // Neither the session nor the credentials reach the module log.
  const std::string text = module_log();
  EXPECT_EQ(text.find(kite.access_token), std::string::npos);
  EXPECT_EQ(text.find(kite.password), std::string::npos);
}

// The login must take the request token out of the Location header itself and not follow the
// redirect. The second server stands at the redirect's address only to count requests, and the
// count must stay 0.
TEST_F(KiteLegacyBrokers, FinishRedirectToTheRegisteredHostSendsItNothing) {
  int redirect_hits = 0;
  fakes::FakeHttpServer registered([&](const fakes::FakeRequest&) {
    ++redirect_hits;
    return fakes::json_reply("{}");
  });
  // The app's registered address answers on loopback; a token with more text after a blank.
  FakeReply hop;
  hop.status = 302;
  // "%20tail" decodes to a blank and more text, so the value read is the issued token, a blank,
  // then "tail". Only the part before the blank is what the fake issued.
  hop.headers.emplace_back("Location",
                           registered.origin() + "/cb?status=success&request_token=" + kite.issue_token() + "%20tail");
  // Scripted before login() runs, so that this redirect takes the place of the fake's own answer
  // to the finish step.
  kite.recorder().script("GET", "/connect/finish", hop);
  const json session = login();
  EXPECT_EQ(session["AccessToken"], kite.access_token);  // the token was cut at its blank
  EXPECT_EQ(redirect_hits, 0);
}

TEST(LegacyBrokers, KiteRequestTokenIsTheFirstOneCutAtItsFirstBlank) {
  // The plus sign decodes to a blank, so the first value reads "abc def" and is cut to "abc"; the
  // second request_token, "zz", is ignored.
  EXPECT_EQ(kite_request_token("https://x.test/cb?a=1&request_token=abc+def&request_token=zz"), "abc");
  // Percent escapes are decoded as well: "r%2D1" becomes "r-1".
  EXPECT_EQ(kite_request_token("https://x.test/cb?request_token=r%2D1"), "r-1");
  // The parameter name must match whole. "token" is not "request_token", and an address without
  // the latter gives an empty string, not an error.
  EXPECT_EQ(kite_request_token("https://x.test/cb?token=abc"), "");
}

TEST_F(KiteLegacyBrokers, MissingKeysPromptButEmptyTextsGoOnToTheBroker) {
  // Each pass works on its own copy with a single key erased, so the prompt must name exactly that
  // key. The result is a null JSON value, not an exception.
  for (const char* key : {"Id", "Pass", "Secret", "TOTP", "API"}) {
    auto partial = kwargs;
    partial.erase(key);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(client->login(partial).is_null());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("Please provide ") + key + "\n");
  }
  // After five incomplete logins no password has been posted: the check for missing keys comes
  // before any credentials leave.
  EXPECT_EQ(kite.password_posts(), 0);
  // An empty text counts as given, so it is posted and the count rises from 0 to 1. The broker's
  // refusal then arrives as an exception, unlike the null for a missing key.
  kwargs["Pass"] = "";
  EXPECT_THROW(login(), BrokerApiError);  // refused at the broker
  EXPECT_EQ(kite.password_posts(), 1);
}

TEST_F(KiteLegacyBrokers, OrderCallsFollowTheConvention) {
  const json session = login();
  // The arguments are all texts in the convention's own words. In the form that is sent, side "B"
  // becomes BUY, type "STOPLIMIT" becomes SL and product "I" becomes MIS.
  Args order = {{"OrderSide", "B"},
                {"Symbol", "NIFTY26DEC24000CE"},
                {"Token", "12345602"},
                {"Exchange", "NFO"},
                {"OrderType", "STOPLIMIT"},
                {"ProductType", "I"},
                {"Advance", "STOPLOSS"},
                {"Variety", "DAY"},
                {"Price", "101.5"},
                {"Trigger", "101"},
                {"Quantity", "75"},
                {"DisclosedQTY", "0"},
                {"Tag", "avw"}};
  const json placed = client->place_order(order, session);
  ASSERT_EQ(placed["stat"], "Ok");
  const std::string id = placed["norenordno"];
  auto sent = kite.recorder().requests_to("/orders/regular").back();
  EXPECT_EQ(fakes::form_field(sent.body, "variety"), "regular");
  EXPECT_EQ(fakes::form_field(sent.body, "transaction_type"), "BUY");
  EXPECT_EQ(fakes::form_field(sent.body, "order_type"), "SL");
  EXPECT_EQ(fakes::form_field(sent.body, "product"), "MIS");
  EXPECT_EQ(fakes::form_field(sent.body, "disclosed_quantity"), "0");  // a 0 is a value
  EXPECT_EQ(sent.body.find("Stoploss"), std::string::npos);
  EXPECT_EQ(sent.header("authorization"), "token " + kite.api_key + ":" + kite.access_token);

  // The number returned by the placement goes into the path of the PUT. The order's variety is in
  // that path too, so the body must not repeat it, even though the arguments hold a "Variety".
  Args change = {{"OrderNO", id},        {"OrderType", "LIMIT"}, {"Price", "102"},
                 {"Advance", "REGULAR"}, {"Quantity", "75"},     {"Variety", "DAY"}};
  EXPECT_EQ(client->modify_order(change, session)["stat"], "Ok");
  sent = kite.recorder().requests_to("/orders/regular/" + id).back();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(fakes::form_field(sent.body, "order_type"), "LIMIT");
  EXPECT_EQ(sent.body.find("variety"), std::string::npos) << sent.body;
  EXPECT_EQ(client->cancel_order({{"OrderNO", id}}, session)["stat"], "Ok");

  // A refusal carries nothing but the verdict.
  kite.recorder().script("POST", "/orders/regular", reply_of({{"status", "error"}, {"message", "Insufficient funds"}}));
  // The whole object is compared, so adding the broker's message "Insufficient funds" to the reply
  // would fail here.
  EXPECT_EQ(client->place_order(order, session), json({{"stat", "Not Ok"}}));
  // A gateway's 5xx, JSON or not, may follow an order the broker took: an unknown outcome, sent once.
  const int posts = kite.recorder().count("POST", "/orders/regular");
  // This body has the same shape as the plain refusal above; only the status 503 differs. The
  // status must therefore decide: reading the body alone would report "Not Ok" for an order that
  // may be live.
  kite.recorder().script("POST", "/orders/regular",
                         fakes::json_reply(R"({"status":"error","message":"Service unavailable"})", 503));
  EXPECT_THROW(client->place_order(order, session), BrokerApiOutcomeUnknown);
  // Exactly one more POST than before. A retry after an unknown outcome could place the order
  // twice.
  EXPECT_EQ(kite.recorder().count("POST", "/orders/regular"), posts + 1);
  // A reply that is not JSON is an error naming the call.
  kite.recorder().script("POST", "/orders/regular", fakes::typed_reply(502, "<html>bad gateway</html>", "text/html"));
  // Written as try and catch because the text of the error is checked as well as its type;
  // ADD_FAILURE catches the case where nothing is thrown.
  try {
    client->place_order(order, session);
    ADD_FAILURE() << "no error";
  } catch (const BrokerApiError& e) {
    EXPECT_NE(std::string(e.what()).find("Zerodha place"), std::string::npos) << e.what();
  }
}

TEST_F(KiteLegacyBrokers, OrderHistoryReportsTheLastRowWithCancelledSpeltTheConventionsWay) {
  const json session = login();
  // Only CANCELLED changes, losing one L; the other words pass through as the broker wrote them,
  // including the blank in "TRIGGER PENDING".
  const std::vector<std::pair<std::string, std::string>> table = {{"CANCELLED", "CANCELED"},
                                                                  {"COMPLETE", "COMPLETE"},
                                                                  {"REJECTED", "REJECTED"},
                                                                  {"OPEN", "OPEN"},
                                                                  {"TRIGGER PENDING", "TRIGGER PENDING"}};
  for (const auto& [broker_word, expected] : table) {
    // The history has two rows and the first is always OPEN without prices. Reading the first row
    // instead of the last would give the wrong status and no prices.
    kite.set_history(
        "9001",
        json::array(
            {{{"status", "OPEN"}},
             {{"status", broker_word}, {"average_price", 101.25}, {"trigger_price", 100.5}, {"price", 101.5}}}));
    const json read = client->single_order_history({{"OrderNO", "9001"}}, session);
    EXPECT_EQ(read["stat"], "Ok") << broker_word;
    EXPECT_EQ(read["status"], expected) << broker_word;
    EXPECT_EQ(read["avgprc"], 101.25);
    EXPECT_EQ(read["trigger"], 100.5);
    EXPECT_EQ(read["price"], 101.5);
  }
  // An order number without a history is answered, not thrown: both stat and status read "Not Ok".
  const json missing = client->single_order_history({{"OrderNO", "404"}}, session);
  EXPECT_EQ(missing["stat"], "Not Ok");
  EXPECT_EQ(missing["status"], "Not Ok");
}

TEST_F(KiteLegacyBrokers, ReadsPositionsQuotesMarginAndLogout) {
  const json session = login();
  // The day rows carry bought and sold units separately, and the net is bought less sold: 0 - 50 =
  // -50 for the first token.
  kite.positions = {{"status", "success"},
                    {"data",
                     {{"day",
                       {{{"instrument_token", 12345602}, {"buy_quantity", 0}, {"sell_quantity", 50}},
                        {{"instrument_token", 12345858}, {"buy_quantity", 75}, {"sell_quantity", 0}}}}}}};
  // The quantity is compared with the size of the position without its sign, so "50" fits a net of
  // -50 while "51" finds nothing. A token that is not among the rows gives null even for quantity
  // 0.
  const json row = client->get_positions({{"token", "12345602"}, {"qty", "50"}}, session);
  EXPECT_EQ(row["netqty"], -50);
  EXPECT_TRUE(client->get_positions({{"token", "12345602"}, {"qty", "51"}}, session).is_null());
  EXPECT_TRUE(client->get_positions({{"token", "999"}, {"qty", "0"}}, session).is_null());

  const json funds = client->margin(session);
  EXPECT_EQ(funds["margin_used"], 500.0);
  EXPECT_EQ(funds["margin_avail"], 99500.5);
  // A refused margin read gives null, so a caller must test for it before using the two figures.
  kite.margins = {{"status", "error"}, {"message", "down"}};
  EXPECT_TRUE(client->margin(session).is_null());

  // The request count is taken first to prove that a missing symbol or an empty session ends the
  // quote call locally with null.
  const auto before = kite.recorder().requests().size();
  EXPECT_TRUE(client->get_quotes({{"exchange", "NFO"}}, session).is_null());
  EXPECT_TRUE(client->get_quotes({{"exchange", "NFO"}, {"symbol", "X"}}, json::object()).is_null());
  EXPECT_EQ(kite.recorder().requests().size(), before);  // nothing was sent

  client->logout(session);
  auto out = kite.recorder().requests_to("/session/token").back();
  EXPECT_EQ(out.method, "DELETE");
  // The key and the access token travel in the query of the DELETE, so a log line holding the full
  // target would reveal the token; the last check of the test guards against that.
  EXPECT_EQ(out.target, "/session/token?api_key=" + kite.api_key + "&access_token=" + kite.access_token);
  EXPECT_EQ(module_log().find(kite.access_token), std::string::npos);
}

// ---------------------------------------------------------------- Dhan

constexpr std::int64_t EPOCH_MS = 1'765'000'000'123;

// Models the worst case for an order: the fake has the request on record, but the client cannot
// tell whether it was taken. Scripted for a single POST by the tests that use it.
fakes::DhanAnswer dropped() {
  fakes::DhanAnswer a;
  a.reset = true;  // the request arrives, the answer never comes
  return a;
}

// Dhan needs no login step here: the session is written by hand with the token and client id, and
// each test passes it to every call.
struct DhanLegacyBrokers : ::testing::Test {
  fakes::FakeDhanTrading fake;
  std::unique_ptr<Dhan> client;
  json session;

  void SetUp() override {
    fake.start();
    DhanOptions o;
    o.api_host = fake.origin();
    o.send = one_request_send();
    // Starts from the real clock and replaces two parts. Sleeping returns at once, and the fixed
    // milliseconds make the generated correlation ids predictable, so a test can compute the id
    // that the client will send.
    auto clock = brokers::dhan::DhanRest::system_clock();
    clock.sleep = [](double) {};
    clock.epoch_ms = [] { return EPOCH_MS; };
    o.clock = clock;
    client = std::make_unique<Dhan>(o);
    session = {{"access-token", "dhan-token"}, {"dhanClientId", "1100000001"}, {"Broker", "Dhan"}};
  }

  // A buy of 75 units that is valid as it stands; tests overwrite single entries to reach their
  // case. All values are texts, as the convention passes them.
  Args order(std::string type, std::string price, std::string product = "I") {
    return {{"OrderSide", "B"},  {"Symbol", "NIFTY"},      {"Token", "52175"}, {"Exchange", "NFO"},
            {"OrderType", type}, {"ProductType", product}, {"Price", price},   {"Trigger", "0"},
            {"Quantity", "75"},  {"Advance", "REGULAR"},   {"Variety", "DAY"}};
  }
  // Takes the newest request whatever its method, so it must be called straight after the
  // placement and before any read.
  json last_post() { return json::parse(fake.requests().back().body); }
};

TEST_F(DhanLegacyBrokers, PlacementTranslatesTypesAndProducts) {
  // A side that is neither B nor S is refused before anything leaves.
  for (const char* side : {"", "SELL", "b", "X"}) {
    auto args = order("LIMIT", "99");
    args["OrderSide"] = side;
    EXPECT_EQ(client->place_order(args, session), json({{"stat", "Not Ok"}, {"message", DHAN_UNKNOWN_SIDE}})) << side;
  }
  EXPECT_EQ(fake.count("POST", "/v2/orders"), 0);
  // A market order without a price never leaves.
  EXPECT_EQ(client->place_order(order("MARKET", ""), session),
            json({{"stat", "Not Ok"}, {"message", DHAN_MARKET_NEEDS_PRICE}}));
  EXPECT_EQ(fake.count("POST", "/v2/orders"), 0);

  struct Case {
    std::string type, price, product, sent_type, sent_product;
  };
  // A MARKET order goes out as a LIMIT at the given price, which is why that price is required.
  // Unknown words fall back: type "ODD" to LIMIT and product "X" to INTRADAY.
  const std::vector<Case> cases = {{"MARKET", "101.5", "I", "LIMIT", "INTRADAY"},
                                   {"STOPLIMIT", "99", "I", "STOP_LOSS", "INTRADAY"},
                                   {"LIMIT", "99", "M", "LIMIT", "MARGIN"},
                                   {"ODD", "99", "X", "LIMIT", "INTRADAY"}};
  for (const auto& c : cases) {
    auto args = order(c.type, c.price, c.product);
    args["OrderSide"] = "S";
    const json placed = client->place_order(args, session);
    EXPECT_EQ(placed["stat"], "Ok") << c.type;
    EXPECT_FALSE(placed.value("norenordno", "").empty());
    const json body = last_post();
    EXPECT_EQ(body["orderType"], c.sent_type) << c.type;
    EXPECT_EQ(body["productType"], c.sent_product) << c.type;
    // Price and quantity arrive as texts but must leave as JSON numbers: "101.5" as 101.5 and "75"
    // as 75.
    EXPECT_EQ(body["price"], std::stod(c.price)) << c.type;
    EXPECT_EQ(body["transactionType"], "SELL");
    EXPECT_EQ(body["quantity"], 75);
  }
}

TEST_F(DhanLegacyBrokers, LostPlacementAnswerIsFoundByItsCorrelationIdWithoutASecondPost) {
  // The same function with the same symbol and fixed time gives the id the client will generate,
  // so the book can be prepared with it beforehand.
  const std::string correlation = brokers::dhan::correlation_id("NIFTY", EPOCH_MS);
  fake.script("POST", "/v2/orders", dropped());
  fake.set_book(json::array({{{"orderId", "5200000777"}, {"correlationId", correlation}, {"orderStatus", "PENDING"}}}));
  // With the answer lost, the client reads the order book, finds the row with its own correlation
  // id and reports that row's number as if the answer had come.
  EXPECT_EQ(client->place_order(order("LIMIT", "99"), session), json({{"stat", "Ok"}, {"norenordno", "5200000777"}}));
  EXPECT_EQ(fake.count("POST", "/v2/orders"), 1);
}

// An order sent under the caller's own id is found in the book by it, with its state; an id Dhan
// would not take is not sent, and the client's own goes instead.
TEST_F(DhanLegacyBrokers, AnOrderSentUnderTheCallersIdIsFoundByIt) {
  struct Case {
    std::string given, sent;
  };
  const std::string generated = brokers::dhan::correlation_id("NIFTY", EPOCH_MS);
  // Ids of 14 and 21 characters are sent as given. A missing id, one with a blank and one of 26
  // letters are each replaced by the generated id, and the order is still placed.
  for (const Case& c :
       {Case{"na123456789012", "na123456789012"}, Case{"na1773895500123456789", "na1773895500123456789"},
        Case{"", generated}, Case{"has space", generated}, Case{std::string(26, 'a'), generated}}) {
    auto args = order("LIMIT", "99");
    if (!c.given.empty()) args["CorrelationId"] = c.given;
    ASSERT_EQ(client->place_order(args, session)["stat"], "Ok") << c.given;
    EXPECT_EQ(last_post()["correlationId"], c.sent) << c.given;
  }

  fake.set_book(json::array({{{"orderId", "11"}, {"correlationId", "na1"}, {"orderStatus", "PENDING"}},
                             {{"orderId", "12"},
                              {"correlationId", "na2"},
                              {"orderStatus", "TRADED"},
                              {"quantity", 75},
                              {"filledQty", 75},
                              {"averageTradedPrice", 99.05},
                              {"exchangeTime", "2026-03-19 10:15:02"}},
                             {{"orderId", "13"}, {"correlationId", "na3"}, {"orderStatus", "REJECTED"}},
                             {{"orderId", "14"}, {"correlationId", "na4"}, {"orderStatus", "CANCELLED"}}}));
  // An empty optional means that no order was found, which is a normal result and not an error.
  struct Found {
    const char* id;
    std::optional<json> reply;
  };
  // PENDING reads as OPEN, TRADED as COMPLETE and CANCELLED as CANCELED. The average price is 0.0
  // when the row has none, and filltime appears only for the row that carries a time. An empty id
  // finds nothing.
  const Found found[] = {
      {"na1", json{{"stat", "Ok"}, {"norenordno", "11"}, {"status", "OPEN"}, {"avgprc", 0.0}}},
      {"na2", json{{"stat", "Ok"},
                   {"norenordno", "12"},
                   {"status", "COMPLETE"},
                   {"avgprc", 99.05},
                   {"filltime", "2026-03-19 10:15:02"}}},
      {"na3", json{{"stat", "Ok"}, {"norenordno", "13"}, {"status", "REJECTED"}, {"avgprc", 0.0}}},
      {"na4", json{{"stat", "Ok"}, {"norenordno", "14"}, {"status", "CANCELED"}, {"avgprc", 0.0}}},
      {"na5", std::nullopt},
      {"", std::nullopt},
  };
  for (const Found& f : found) EXPECT_EQ(client->order_by_correlation(f.id, 0, session), f.reply) << f.id;
}

// A look-up takes only an order that can be the one sent at that time (Dhan's clock may run a little
// behind the sender's): an older order under the same id is another's, and a book that leaves open
// which order is this one fails the look-up rather than guess.
TEST_F(DhanLegacyBrokers, ALookUpByCorrelationIdTakesOnlyTheOrderSentThen) {
  // EPOCH_MS is 11:16:40 in India on 2025-12-06.
  const auto row = [](const char* id, const char* created) {
    json r{{"orderId", id}, {"correlationId", "na1"}, {"orderStatus", "PENDING"}};
    if (*created) r["createTime"] = created;
    return r;
  };
  const json older = row("41", "2025-12-06 10:00:00");
  struct Case {
    const char* name;
    json book;
    const char* found;  // the order number, "" for none, "throws" when the look-up fails
  };
  // Against a sending at 11:16:40, a row from 11:15:41 is still taken as clock drift, but one from
  // 10:00:00 is not. The older order alone throws and does not count as "none", since the id is on
  // the book. Two fitting rows, at 11:16:41 and 11:17:00, throw as well.
  const Case cases[] = {
      {"only an older order under the id", json::array({older}), "throws"},
      {"an older one beside this one", json::array({older, row("42", "2025-12-06 11:16:41")}), "42"},
      {"Dhan's clock a minute behind", json::array({row("43", "2025-12-06 11:15:41")}), "43"},
      {"no time on the row", json::array({row("44", "")}), "44"},
      {"two orders after the sending",
       json::array({row("45", "2025-12-06 11:16:41"), row("46", "2025-12-06 11:17:00")}), "throws"},
      {"none under the id", json::array(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_book(c.book);
    if (std::string(c.found) == "throws") {
      EXPECT_ANY_THROW(client->order_by_correlation("na1", EPOCH_MS, session));
      continue;
    }
    const auto found = client->order_by_correlation("na1", EPOCH_MS, session);
    EXPECT_EQ(found ? found->value("norenordno", "") : "", c.found);
  }
  // A lost placement answer is never settled by another order that took the same id earlier.
  fake.script("POST", "/v2/orders", dropped());
  auto args = order("LIMIT", "99");
  args["CorrelationId"] = "na1";
  fake.set_book(json::array({older}));
  // Order 41 has the right id but was created over an hour before the sending. Taking it would
  // report someone else's order as this placement, so the transport error is passed on instead.
  EXPECT_THROW(client->place_order(args, session), base::HttpError);
  EXPECT_EQ(fake.count("POST", "/v2/orders"), 1);
}

TEST_F(DhanLegacyBrokers, LostPlacementAnswerNotOnTheBookIsAnUnknownOutcomeNeverARefusal) {
  fake.script("POST", "/v2/orders", dropped());
  try {
    client->place_order(order("LIMIT", "99"), session);
    ADD_FAILURE() << "a lost answer must not read as a refusal";
  } catch (const base::HttpError& e) {
    // request_sent() is how a caller tells this from a failure before sending: true means the
    // order may be live, so it must not simply be placed again.
    EXPECT_TRUE(e.request_sent());
    EXPECT_NE(std::string(e.what()).find("check your Dhan order book"), std::string::npos) << e.what();
  }
  EXPECT_EQ(fake.count("POST", "/v2/orders"), 1);
}

TEST_F(DhanLegacyBrokers, StatusReadsCancelModifyAndTheirRefusals) {
  fake.set_book(json::array(
      {{{"orderId", "1"}, {"orderStatus", "PENDING"}, {"quantity", 75}, {"price", 99.0}},
       {{"orderId", "2"}, {"orderStatus", "CANCELLED"}, {"quantity", 75}, {"price", 98.5}, {"triggerPrice", 98.0}},
       {{"orderId", "3"},
        {"orderStatus", "TRADED"},
        {"quantity", 75},
        {"filledQty", 75},
        {"averageTradedPrice", 99.05},
        {"price", 99.1}}}));
  // Still working: "Not Ok" as the convention has it, marked as found on the book.
  const json pending = client->single_order_history({{"OrderNO", "1"}}, session);
  EXPECT_EQ(pending["stat"], "Not Ok");
  EXPECT_EQ(pending["status"], "Not Ok");
  // The default false makes a missing marker fail the check. The marker is what separates a
  // working order from an unknown one, as both say "Not Ok".
  EXPECT_EQ(pending.value(WORKING_KEY, false), true) << pending.dump();
  const json cancelled = client->single_order_history({{"OrderNO", "2"}}, session);
  EXPECT_EQ(cancelled["stat"], "Ok");
  EXPECT_EQ(cancelled["status"], "CANCELED");
  EXPECT_EQ(cancelled["trigger"], 98.0);
  const json filled = client->single_order_history({{"OrderNO", "3"}}, session);
  EXPECT_EQ(filled["status"], "COMPLETE");
  EXPECT_EQ(filled["avgprc"], 99.05);
  EXPECT_EQ(filled["price"], 99.1);
  // Compared as a whole object, so the reply for an unknown order must not carry the working
  // marker.
  EXPECT_EQ(client->single_order_history({{"OrderNO", "404"}}, session),
            json({{"stat", "Not Ok"}, {"status", "Not Ok"}}));

  EXPECT_EQ(client->cancel_order({{"OrderNO", "1"}}, session), json({{"stat", "Ok"}}));
  // Only a price is given, without type or quantity, and the order is not on the book to supply
  // them. Order 77 in the modify test below gives all three and is sent although it was never
  // placed.
  const json blind = client->modify_order({{"OrderNO", "404"}, {"Price", "100"}}, session);
  EXPECT_EQ(blind["stat"], "Not Ok");
  EXPECT_EQ(blind["status"], "Not Ok");
  EXPECT_EQ(blind["message"], "Order is not on the Dhan order book; not modifying blind.");
  // The body is empty JSON, so the message cannot come from it; the status 401 alone must produce
  // the fixed session text.
  fakes::DhanAnswer expired;
  expired.status = 401;
  expired.body = "{}";
  fake.script("DELETE", "/v2/orders/1", expired);
  EXPECT_EQ(client->cancel_order({{"OrderNO", "1"}}, session)["message"], brokers::dhan::SESSION_INVALID);
}

// An order that part filled is read with what filled, whether the rest still works or has ended:
// those units are held at the broker.
TEST_F(DhanLegacyBrokers, APartFilledOrderIsReadWithItsFill) {
  // Both orders filled 25 of 75 units at 100.5; they differ only in whether the remaining 50 still
  // work.
  fake.set_book(json::array({{{"orderId", "4"},
                              {"orderStatus", "PART_TRADED"},
                              {"quantity", 75},
                              {"filledQty", 25},
                              {"averageTradedPrice", 100.5},
                              {"price", 101.0}},
                             {{"orderId", "5"},
                              {"orderStatus", "CANCELLED"},
                              {"quantity", 75},
                              {"filledQty", 25},
                              {"averageTradedPrice", 100.5},
                              {"price", 101.0}}}));
  const json working = client->single_order_history({{"OrderNO", "4"}}, session);
  EXPECT_EQ(working["stat"], "Not Ok");
  EXPECT_EQ(working.value(WORKING_KEY, false), true) << working.dump();
  EXPECT_EQ(working["avgprc"], 100.5);
  EXPECT_EQ(working.value(FILLED_KEY, 0), 25) << working.dump();
  const json ended = client->single_order_history({{"OrderNO", "5"}}, session);
  EXPECT_EQ(ended["status"], "CANCELED");
  // "CANCELED" alone would suggest that nothing is held. The filled count of 25 tells the caller
  // about the units it still has to manage.
  EXPECT_EQ(ended.value(FILLED_KEY, 0), 25) << ended.dump();
}

// A half exit turns the full-size resting stop into a limit order for half the quantity, and the
// remainder is re-armed at its own size: the position must never close whole or turn around.
TEST_F(DhanLegacyBrokers, ModifySendsTheGivenTypeAndQuantityOnce) {
  // Every instrument trades at 100. So a buy limit at 101 fills at once, a sell stop with trigger
  // 90 rests, and a sell limit at 99 fills.
  auto market = std::make_shared<fakes::FakeMarket>(
      [](const std::string&, const std::string&) -> std::optional<double> { return 100.0; });
  fake.set_market(market);
  Args entry = order("LIMIT", "101");
  entry["Quantity"] = "150";
  ASSERT_EQ(client->place_order(entry, session)["stat"], "Ok");
  Args stop = order("STOPLIMIT", "89");
  stop["OrderSide"] = "S";
  stop["Trigger"] = "90";
  stop["Quantity"] = "150";
  const std::string stop_no = client->place_order(stop, session).value("norenordno", "");
  ASSERT_FALSE(stop_no.empty());
  // A quantity of "0" accepts a position of any size, and a null row is read as flat.
  auto net = [&] {
    const json row = client->get_positions({{"token", "52175"}, {"qty", "0"}}, session);
    return row.is_null() ? 0LL : row["netqty"].get<long long>();
  };
  ASSERT_EQ(net(), 150);

  struct Case {
    const char* name;
    Args change;
    json sent;  // orderType, quantity, price, triggerPrice of the PUT
    long long net_after;
  };
  // The order of the cases matters because both change the same resting stop. The first keeps it
  // resting at trigger 95, so the net stays 150; the second turns it into a limit at 99 that sells
  // 75, leaving 150 - 75 = 75.
  const std::vector<Case> cases = {
      {"remainder re-armed as a stop",
       {{"OrderType", "STOPLIMIT"}, {"Quantity", "75"}, {"Price", "94"}, {"Trigger", "95"}},
       {"STOP_LOSS", 75, 94.0, 95.0},
       150},
      {"half exit through the resting stop",
       {{"OrderType", "LIMIT"}, {"Quantity", "75"}, {"Price", "99"}, {"Trigger", "0"}},
       {"LIMIT", 75, 99.0, 0.0},
       75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args change = c.change;
    change["OrderNO"] = stop_no;
    const int puts = fake.count("PUT", "/v2/orders/" + stop_no);
    EXPECT_EQ(client->modify_order(change, session), json({{"stat", "Ok"}}));
    EXPECT_EQ(fake.count("PUT", "/v2/orders/" + stop_no), puts + 1);
    // Read before net() is called, since that sends a request of its own and the newest one would
    // no longer be the PUT.
    const json body = json::parse(fake.requests().back().body);
    EXPECT_EQ(json::array({body["orderType"], body["quantity"], body["price"], body["triggerPrice"]}), c.sent);
    EXPECT_EQ(net(), c.net_after);
  }

  // An order change is never sent twice, not even after a rate-limit answer.
  fakes::DhanAnswer busy;
  // The broker's own text is handed back as the message, and the count of one PUT shows that the
  // client did not wait and try again.
  busy.status = 429;
  busy.body = R"({"errorType":"Rate_Limit","errorMessage":"Too many requests"})";
  fake.script("PUT", "/v2/orders/77", busy);
  const json refused =
      client->modify_order({{"OrderNO", "77"}, {"OrderType", "LIMIT"}, {"Quantity", "75"}, {"Price", "99"}}, session);
  EXPECT_EQ(refused["stat"], "Not Ok");
  EXPECT_EQ(refused["message"], "Too many requests");
  EXPECT_EQ(fake.count("PUT", "/v2/orders/77"), 1);

  // A market intent needs a price, as for a placement; nothing is sent.
  const json no_price =
      client->modify_order({{"OrderNO", stop_no}, {"OrderType", "MARKET"}, {"Quantity", "75"}}, session);
  EXPECT_EQ(no_price["message"], DHAN_MARKET_NEEDS_PRICE);
  // Equals the number of changes sent by the loop, so the refused market change added none.
  EXPECT_EQ(fake.count("PUT", "/v2/orders/" + stop_no), static_cast<int>(cases.size()));
}

TEST_F(DhanLegacyBrokers, PositionsMarginAndTheClientOfEachToken) {
  fake.set_positions(
      json::array({{{"securityId", "52175"}, {"netQty", -50}}, {{"securityId", "52176"}, {"netQty", 10}}}));
  EXPECT_EQ(client->get_positions({{"token", "52175"}, {"qty", "50"}}, session)["netqty"], -50);
  EXPECT_TRUE(client->get_positions({{"token", "52176"}, {"qty", "11"}}, session).is_null());
  // The misspelt key is how Dhan's API names the available balance; correcting it here would leave
  // margin_avail without its source.
  fake.set_funds({{"availabelBalance", 1234.5}, {"utilizedAmount", 100.0}});
  EXPECT_EQ(client->margin(session), json({{"margin_used", 100.0}, {"margin_avail", 1234.5}}));

  // The fallback keys name the same token and client; a new token builds a new client.
  const json fallback = {{"AccessToken", "dhan-token"}, {"ID", "1100000001"}};
  // The client object belongs to a token, not to a session object: two sessions written with
  // different keys but the same token and id get the same one.
  auto first = client->_client(session);
  EXPECT_EQ(client->_client(fallback), first);
  auto other = client->_client({{"access-token", "token-2"}, {"dhanClientId", "1100000001"}});
  EXPECT_NE(other, first);
  // Going back to the first token must not return the client of the second; the test does not ask
  // whether the earlier object is reused or a new one built.
  EXPECT_NE(client->_client(session), other);
  // Follows the switch between tokens, to prove on the wire that the request carries this
  // session's token and not "token-2".
  client->margin(fallback);
  EXPECT_EQ(fake.requests().back().access_token, "dhan-token");
  EXPECT_EQ(fake.requests().back().client_id, "1100000001");
}

}  // namespace
}  // namespace velmora::legacy::brokerapi
