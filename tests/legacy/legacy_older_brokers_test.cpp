// The older IIFL, Upstox and Kotak Neo classes against their loopback fakes; the Upstox login
// drives headless Chromium through the fake's authorisation dialog.

#include "base/http_session.h"
#include "brokers/browser/webdriver.h"
#include "fakes/fake_iifl.h"
#include "fakes/fake_kotak_neo.h"
#include "fakes/fake_noren.h"
#include "fakes/fake_upstox.h"
#include "legacy/brokerapi/iifl.h"
#include "legacy/brokerapi/kotakneo.h"
#include "legacy/brokerapi/upstox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace velmora::legacy::brokerapi {
namespace {

using fakes::FakeReply;
using nlohmann::json;

// One stop-limit sell that all three brokers' tests place. Each value is a string, so a check for
// the number 43210 or 99.5 also covers the conversion. DisclosedQTY is non-zero so that a test can
// tell a forwarded quantity from a fixed 0.
const Args ORDER = {{"OrderSide", "S"},
                    {"Symbol", "NIFTY26DEC24000CE"},
                    {"Token", "43210"},
                    {"Exchange", "NSEFO"},
                    {"OrderType", "STOPLIMIT"},
                    {"ProductType", "M"},
                    {"Advance", "STOPLOSS"},
                    {"Variety", "DAY"},
                    {"Price", "99.5"},
                    {"Trigger", "100"},
                    {"Quantity", "75"},
                    {"DisclosedQTY", "25"},
                    {"Amo", "NO"},
                    {"Tag", "avw"}};

// ---------------------------------------------------------------- IIFL

struct IiflLegacyBrokers : ::testing::Test {
  // Declared before the client, so it is destroyed after it and the server outlives whatever calls
  // it.
  fakes::FakeIifl fake;
  std::unique_ptr<IIFL> client;
  json session;
  // The login runs before each test body, so the fake's recorder is not empty when a test starts.
  // The tests therefore look requests up by path.
  void SetUp() override {
    client = std::make_unique<IIFL>(IiflOptions{fake.origin(), {}, 5.0});
    // The argument names are generic: for this broker Pass carries the app key and TOTP carries
    // the secret.
    session = client->login({{"Id", "IIFL01"}, {"Pass", fake.app_key}, {"TOTP", fake.secret}, {"API", ""}});
  }
};

TEST_F(IiflLegacyBrokers, LoginPromptsAndSession) {
  EXPECT_EQ(session, json({{"headers", {{"Content-type", "application/json"}, {"authorization", fake.token}}},
                           {"user_id", "IIFL01"}}));
  // A missing argument is not an exception: login prints a prompt and returns null. Without Pass
  // it asks for the key, without TOTP for the secret. Wrong credentials, checked last, do throw.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(client->login({{"TOTP", "x"}}).is_null());
  EXPECT_TRUE(client->login({{"Pass", "x"}}).is_null());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Please provide Api Key\nPlease provide Api Secret\n");
  EXPECT_THROW(client->login({{"Pass", "wrong"}, {"TOTP", fake.secret}}), BrokerApiError);
}

// Placing reduces the broker's reply to stat and norenordno, while modifying hands the reply back
// as it came, so callers have to read the two results differently.
TEST_F(IiflLegacyBrokers, OrdersGoThroughTheVocabularyAndModifyAnswersTheBrokersReply) {
  const json placed = client->place_order(ORDER, session);
  EXPECT_EQ(placed, json({{"stat", "Ok"}, {"norenordno", "1001"}}));
  // back() picks the newest request on this path. The lookup goes by path alone, so it also finds
  // targets that carry a query string.
  json sent = json::parse(fake.recorder().requests_to("/interactive/orders").back().body);
  EXPECT_EQ(sent["orderSide"], "SELL");
  EXPECT_EQ(sent["orderType"], "StopLimit");
  EXPECT_EQ(sent["productType"], "NRML");
  EXPECT_EQ(sent["disclosedQuantity"], 0);  // never the caller's
  EXPECT_EQ(sent["limitPrice"], 99.5);
  EXPECT_EQ(sent["exchangeInstrumentID"], 43210);

  // ORDER is shared and const, so the order number goes into a copy.
  Args change = ORDER;
  change["OrderNO"] = "1001";
  const json modified = client->modify_order(change, session);
  EXPECT_FALSE(modified.contains("stat"));  // the broker's reply, untouched
  EXPECT_EQ(modified["type"], "success");
  // Modify uses the same path as placing, so the method is what shows that this is the new
  // request.
  auto put = fake.recorder().requests_to("/interactive/orders").back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/interactive/orders?clientID=IIFL01");
  // Unlike placing, which sends 0, a modify passes on the caller's disclosed quantity of 25.
  EXPECT_EQ(json::parse(put.body)["modifiedDisclosedQuantity"], 25);

  // A scripted reply is used up by one request. A 400 is a definite refusal, so the caller gets
  // "Not Ok" and the broker's description is dropped.
  fake.recorder().script("POST", "/interactive/orders",
                         fakes::json_reply(R"({"type":"error","description":"RMS rejected"})", 400));
  EXPECT_EQ(client->place_order(ORDER, session), json({{"stat", "Not Ok"}}));
}

TEST_F(IiflLegacyBrokers, StatusTableAndReads) {
  // The first three words are translated; "New" stands for a state with no translation, which
  // comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"Cancelled", "CANCELED"}, {"Rejected", "REJECTED"}, {"Filled", "COMPLETE"}, {"New", "New"}};
  for (const auto& [broker_word, expected] : table) {
    // The history has two rows, and only the second has the word under test and the prices. A read
    // that took the first row would report "New" and fail for the other three words.
    fake.set_history(json::array({{{"OrderStatus", "New"}},
                                  {{"OrderStatus", broker_word},
                                   {"OrderAverageTradedPrice", "99.75"},
                                   {"OrderPrice", 99.5},
                                   {"OrderStopPrice", 100}}}));
    const json read = client->single_order_history({{"OrderNO", "1001"}}, session);
    EXPECT_EQ(read["stat"], "Ok") << broker_word;
    EXPECT_EQ(read["status"], expected) << broker_word;
    // Values keep the type the broker used: the average price stays a string and the trigger a
    // number.
    EXPECT_EQ(read["avgprc"], "99.75");
    EXPECT_EQ(read["trigger"], 100);
  }
  // An order without history is reported as "Not Ok" in both fields, so a caller that reads only
  // the status sees it too.
  fake.set_history(json::array());
  EXPECT_EQ(client->single_order_history({{"OrderNO", "1001"}}, session),
            json({{"stat", "Not Ok"}, {"status", "Not Ok"}}));
  // A page that is not JSON gives null on this read, where a 5xx on an order call throws instead.
  fake.recorder().script("GET", "/interactive/orders", fakes::typed_reply(502, "bad gateway", "text/html"));
  EXPECT_TRUE(client->single_order_history({{"OrderNO", "1001"}}, session).is_null());

  // The quantity is compared with the net without its sign. Asked for 75, the first row with 25 is
  // passed over and the second with -75 is found; asked for 76, neither row will do and the result
  // is null.
  fake.positions["result"]["positionList"] =
      json::array({{{"Token", "43210"}, {"Netqty", "-25"}}, {{"Token", "43210"}, {"Netqty", "-75"}}});
  EXPECT_EQ(client->get_positions({{"token", "43210"}, {"qty", "75"}}, session)["Netqty"], "-75");
  EXPECT_TRUE(client->get_positions({{"token", "43210"}, {"qty", "76"}}, session).is_null());
  EXPECT_EQ(client->margin(session), json({{"margin_used", 1500.5}, {"margin_avail", 98500.0}}));
  fake.balance = {{"type", "error"}};
  EXPECT_TRUE(client->margin(session).is_null());
}

// ---------------------------------------------------------------- Kotak Neo

struct KotakLegacyBrokers : ::testing::Test {
  fakes::FakeKotakNeo fake;
  // Waits are only recorded, so the retry tests take no real time. The client's sleep callback
  // writes here through this fixture, so the vector is declared before the client and outlives it.
  std::vector<double> sleeps;
  std::unique_ptr<Kotakneo> client;
  brokers::LoginKwargs kwargs;
  void SetUp() override {
    KotakNeoOptions o;
    // One fake plays both hosts, so the token request and the gateway calls land in the same
    // recorder.
    o.token_host = o.gateway_host = fake.origin();
    o.sleep = [this](double s) { sleeps.push_back(s); };
    client = std::make_unique<Kotakneo>(o);
    // The names do not match their contents here either: TOTP carries the mobile number, API the
    // API password and Pass the API user. A test may change this map, since each test gets a fresh
    // fixture.
    kwargs = {{"Id", "K1"},
              {"mpin", fake.mpin},
              {"TOTP", fake.mobile},
              {"API", fake.api_password},
              {"Secret", fake.consumer_key},
              {"con_sec", fake.consumer_secret},
              {"trade_pass", fake.trade_password},
              {"Pass", fake.api_user}};
  }
  // Builds a reply that drops the connection instead of answering, which the client must tell
  // apart from an HTTP refusal.
  FakeReply reset() {
    FakeReply r;
    r.reset = true;
    return r;
  }
};

TEST_F(KotakLegacyBrokers, LoginRetriesConnectionResetsOnlyWithGrowingWaits) {
  // Four resets are queued, so attempts one to four fail and the fifth gets the fake's normal
  // answer, after waits of 1, 2, 3 and 4 s.
  for (int i = 0; i < 4; ++i) fake.recorder().script("POST", "/login/1.0/login/v2/validate", reset());
  const json session = client->login(kwargs);
  EXPECT_EQ(sleeps, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(session["sId"], fake.server_id);
  EXPECT_EQ(session["headers"]["Sid"], fake.sid);
  EXPECT_EQ(session["headers"]["Auth"], fake.session_token);
  EXPECT_EQ(session["headers"]["Authorization"], "Bearer " + fake.access_token);
  EXPECT_EQ(session["headers"]["neo-fin-key"], "neotradeapi");
  // The MPIN step named the user of the first token.
  EXPECT_EQ(json::parse(fake.recorder().requests_to("/login/1.0/login/otp/generate").back().body)["userId"],
            fake.user_id);

  // The record is cleared because it adds up across logins. Five resets use up all the attempts: a
  // sixth would have met the normal answer and succeeded. The fifth failure is still followed by
  // its 5 s wait.
  sleeps.clear();
  for (int i = 0; i < 5; ++i) fake.recorder().script("POST", "/oauth2/token", reset());
  EXPECT_EQ(client->login(kwargs), json({{"Fail", "Fail_Kotak"}}));
  EXPECT_EQ(sleeps, (std::vector<double>{1, 2, 3, 4, 5}));

  sleeps.clear();
  kwargs["API"] = "wrong";
  EXPECT_TRUE(client->login(kwargs).is_null());  // a refused grant: at once, no retry
  EXPECT_TRUE(sleeps.empty());

  // API is still wrong at this point and would also give null, so the printed prompt is what
  // proves that the missing secret was noticed.
  kwargs.erase("con_sec");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(client->login(kwargs).is_null());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Please provide Consumer Secret\n");
}

TEST_F(KotakLegacyBrokers, QuickCallsCarryJdataAndTheServerId) {
  const json session = client->login(kwargs);
  const json placed = client->place_order(ORDER, session);
  EXPECT_EQ(placed["norenordno"], "240101000001");
  // The server id from the login travels in the query string, so an order call needs the session
  // that login returned.
  auto sent = fake.recorder().requests_to("/Orders/2.0/quick/order/rule/ms/place").back();
  EXPECT_EQ(sent.target, "/Orders/2.0/quick/order/rule/ms/place?sId=" + fake.server_id);
  // The order is a JSON text inside the form field jData, so the body is decoded twice. Prices and
  // quantities stay strings in it, and the caller's disclosed 25 is sent as "0".
  const json jdata = json::parse(fakes::form_field(sent.body, "jData"));
  EXPECT_EQ(jdata["tt"], "S");
  EXPECT_EQ(jdata["pt"], "SL");
  EXPECT_EQ(jdata["pc"], "NRML");
  EXPECT_EQ(jdata["pr"], "99.5");
  EXPECT_EQ(jdata["dq"], "0");

  // A reply set this way stays in force until it is replaced, unlike a scripted one. The 500 is a
  // field in the body, which counts as a refusal; an HTTP 5xx status is an unknown outcome.
  fake.set_reply("order/rule/ms/place", {{"stCode", 500}});
  EXPECT_EQ(client->place_order(ORDER, session), json({{"stat", "Not Ok"}}));

  for (const auto& [state, expected] : std::vector<std::pair<std::string, std::string>>{
           {"cancelled", "CANCELED"}, {"complete", "COMPLETE"}, {"open", "OPEN"}}) {
    fake.set_reply(
        "order/history",
        {{"stat", "Ok"}, {"data", {{{"ordSt", state}, {"avgPrc", "99.80"}, {"prc", "99.5"}, {"trgPrc", "100"}}}}});
    const json read = client->single_order_history({{"OrderNO", "1"}}, session);
    EXPECT_EQ(read["status"], expected);
    // This class converts the price: the broker's "99.80" becomes the number 99.8, where the IIFL
    // class leaves a string.
    EXPECT_EQ(read["avgprc"], 99.8);
  }
  // An "Ok" reply with no rows throws here, while the IIFL class answers an empty history with
  // "Not Ok".
  fake.set_reply("order/history", {{"stat", "Ok"}, {"data", json::array()}});
  EXPECT_THROW(client->single_order_history({{"OrderNO", "1"}}, session), BrokerApiError);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(client->single_order_history({}, session).is_null());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Please provide order no\n");

  // A row bought and sold out is skipped; no qualifying row gives the whole reply.
  const json rows = {{"stat", "Ok"},
                     {"data",
                      {{{"tok", "43210"}, {"flBuyQty", "75"}, {"flSellQty", "75"}},
                       {{"tok", "43210"}, {"flBuyQty", "75"}, {"flSellQty", "0"}, {"row", 2}}}}};
  fake.set_reply("user/positions", rows);
  // The net is bought minus sold: 75 - 75 = 0 rules out the first row, and 75 - 0 = 75 meets the
  // quantity asked for in the second.
  EXPECT_EQ(client->get_positions({{"token", "43210"}, {"qty", "75"}}, session)["row"], 2);
  EXPECT_EQ(client->get_positions({{"token", "999"}, {"qty", "75"}}, session), rows);

  fake.set_reply("user/limits", {{"stat", "Ok"}, {"MarginUsed", "120.5"}, {"Net", "5000"}});
  EXPECT_EQ(client->margin(session), json({{"margin_used", 120.5}, {"margin_avail", 5000.0}}));
  fake.set_reply("order/vr/modify", {{"stCode", 200}});
  EXPECT_THROW(client->modify_order(ORDER, session), BrokerApiError);
}

// ---------------------------------------------------------------- Upstox

struct UpstoxLegacyBrokers : ::testing::Test {
  fakes::FakeUpstox fake;
  // Guards sleeps, which the sleep callback appends to and slept() reads.
  std::mutex mutex;
  std::vector<double> sleeps;
  std::unique_ptr<Upstox> client;
  // A ready session of the same shape as the one login returns, so the order tests need no
  // browser.
  json session = {{"headers", {{"Authorization", "Bearer upstox-access-token"}, {"Accept", "application/json"}}}};
  void SetUp() override {
    UpstoxOptions o;
    o.base = fake.origin();
    o.redirect = fake.redirect();
    // The time the calls would spend is recorded; a short real wait lets the browser move on.
    o.sleep = [this](double s) {
      {
        // The lock covers only the append. Held through the wait below, it would block slept() and
        // other waits for that time.
        std::lock_guard lock(mutex);
        sleeps.push_back(s);
      }
      // A requested wait of 1 s takes 0.1 s, and one of 0.05 s takes its full length.
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(s, 0.1)));
    };
    client = std::make_unique<Upstox>(o);
  }
  // Adds up the time the client asked for, not the time that passed, over everything since the
  // fixture was built.
  double slept() {
    std::lock_guard lock(mutex);
    double sum = 0;
    for (double s : sleeps) sum += s;
    return sum;
  }
};

TEST_F(UpstoxLegacyBrokers, DialogAddressAndCodeReading) {
  EXPECT_EQ(client->dialog_url("key 1"), fake.origin() +
                                             "/v2/login/authorization/dialog?response_type=code&client_id=key 1"
                                             "&redirect_uri=" +
                                             fake.redirect());
  EXPECT_EQ(upstox_code("http://127.0.0.1/getCode?code=abc"), "abc");
  // The text "code=" first occurs inside the value of x. Reading from the first match would give
  // "1&code=abc" instead of "abc".
  EXPECT_EQ(upstox_code("http://127.0.0.1/getCode?x=code=1&code=abc"), "abc");
  // An address without a code gives an empty string, not an exception.
  EXPECT_EQ(upstox_code("http://127.0.0.1/getCode"), "");
}

// Runs the whole chain: the browser fills in the dialog, the redirect brings back a code, and the
// client exchanges that code for the access token. It needs a browser that can start on the test
// machine.
TEST_F(UpstoxLegacyBrokers, BrowserLoginThroughTheDialog) {
  const json got = client->login({{"Id", fake.mobile},
                                  {"TOTP", fake.totp_key},
                                  {"Pass", fake.pin},
                                  {"API", fake.api_key},
                                  {"Secret", fake.secret}});
  // A failed login stops the test here and prints the reply, before the later checks fail for the
  // same reason.
  ASSERT_FALSE(got.contains("Fail")) << got.dump();
  EXPECT_EQ(got,
            json({{"headers", {{"Authorization", "Bearer " + fake.access_token}, {"Accept", "application/json"}}}}));
  auto submitted = fake.recorder().requests_to("/dialog/submit");
  // Must be an ASSERT, because the next lines index the first element.
  ASSERT_EQ(submitted.size(), 1u);
  // The dialog submits its fields in the query string, so the part after the question mark is read
  // as a form. Without one, npos + 1 wraps to 0 and the whole target is searched.
  EXPECT_EQ(fakes::form_field(submitted[0].target.substr(submitted[0].target.find('?') + 1), "pin"), fake.pin);
  EXPECT_EQ(fakes::form_field(submitted[0].target.substr(submitted[0].target.find('?') + 1), "mobile"), fake.mobile);

  EXPECT_EQ(fake.recorder().count("POST", "/v2/login/authorization/token"), 1);
}

TEST_F(UpstoxLegacyBrokers, NoBrowserGivesTheClassesOneRefusal) {
  UpstoxOptions o;
  o.base = fake.origin();
  o.redirect = fake.redirect();
  int tried = 0;
  // Stands for a machine where the browser cannot start, and counts how often it is asked.
  auto fails = [&tried](const brokers::browser::BrowserOptions&) -> std::unique_ptr<brokers::browser::WebDriver> {
    ++tried;
    throw brokers::browser::BrowserStartError("not installed");
  };
  o.browsers = {{"Chrome", fails}, {"Edge", fails}};
  Upstox without_browser(o);
  // A browser that fails to start makes login go on to the next in the list. Once both have
  // failed, the exception stays inside and the caller gets the fixed Fail reply.
  EXPECT_EQ(without_browser.login({{"Id", fake.mobile}, {"API", fake.api_key}}), json({{"Fail", "Fail_Upstox"}}));
  EXPECT_EQ(tried, 2);
  // Without a browser there is no code, so nothing is sent to the token endpoint.
  EXPECT_EQ(fake.recorder().count("POST", "/v2/login/authorization/token"), 0);
}

TEST_F(UpstoxLegacyBrokers, TriggerPendingReadEndsWithinItsLimit) {
  // With a single state set, each read sees the same answer, so only the client's own limit can
  // end the loop.
  fake.set_states({"trigger pending"});
  const json read = client->single_order_history({{"OrderNO", "1"}}, session);
  EXPECT_EQ(read["stat"], "Ok");
  EXPECT_EQ(read["status"], "TRIGGER PENDING");
  // The pause before the call, then re-reads 1 s apart for at most 10 s.
  EXPECT_LE(slept(), 2.0 + 10.0);
  // One first read plus ten re-reads, 1 s apart, makes 11.
  EXPECT_EQ(fake.detail_reads(), 11);

  // The first two states are passing ones, so the client reads on until "cancelled" and reports
  // that. A single read would have returned the first state.
  fake.set_states({"put order req received", "validation pending", "cancelled"});
  const json cancelled = client->single_order_history({{"OrderNO", "1"}}, session);
  EXPECT_EQ(cancelled["status"], "CANCELED");
  EXPECT_EQ(cancelled["trigger"], 100.0);
}

TEST_F(UpstoxLegacyBrokers, OrderCallsPauseAndTranslate) {
  const json placed = client->place_order(ORDER, session);
  EXPECT_EQ(placed["stat"], "Ok");
  EXPECT_EQ(placed["norenordno"], "250101000001");
  const json sent = json::parse(fake.recorder().requests_to("/v2/order/place").back().body);
  // The shared words are translated for this broker: M becomes D, STOPLIMIT becomes SL, and the
  // "NO" of Amo becomes the boolean false.
  EXPECT_EQ(sent["product"], "D");
  EXPECT_EQ(sent["order_type"], "SL");
  EXPECT_EQ(sent["is_amo"], false);
  // Checked before the cancel, since slept() is a running total and any pause in a later call
  // would be added to it.
  EXPECT_EQ(slept(), 2.0);
  EXPECT_EQ(client->cancel_order({{"OrderNO", "250101000001"}}, session)["stat"], "Ok");
  EXPECT_EQ(client->margin(session), json({{"margin_used", 250.5}, {"margin_avail", 10000.0}}));
  fake.funds = {{"status", "error"}};
  EXPECT_TRUE(client->margin(session).is_null());
  // A short position: the caller asks for 75 without a sign, and the row found reports its net as
  // -75 in netqty.
  fake.positions = {{"status", "success"},
                    {"data",
                     {{{"instrument_token", "NSE_FO|43210"},
                       {"quantity", -75},
                       {"day_buy_quantity", 0},
                       {"day_sell_quantity", 75}}}}};
  EXPECT_EQ(client->get_positions({{"token", "NSE_FO|43210"}, {"qty", "75"}}, session)["netqty"], -75);
}

// The broker's position rows carry the net as `quantity` and the day's trading as day and
// overnight fields; there is no buy_quantity or sell_quantity to subtract.
TEST_F(UpstoxLegacyBrokers, PositionsReadTheNetFromTheBrokersRowFields) {
  // A consistent row to start from: overnight 0 + bought 15 - sold 0 equals its quantity of 15.
  // The cases below change only what they test.
  const json documented = {{"exchange", "NFO"},          {"product", "D"},
                           {"instrument_token", "NSE_FO|52618"}, {"trading_symbol", "NIFTY24JUN23500CE"},
                           {"quantity", 15},              {"overnight_quantity", 0},
                           {"day_buy_quantity", 15},      {"day_sell_quantity", 0},
                           {"day_buy_price", 101.5},      {"average_price", 101.5}};
  // Returns a changed copy of the row. A null removes the key, which is how a case says that the
  // broker left the field out.
  const auto row = [&](json changes) {
    json r = documented;
    for (auto& [k, v] : changes.items()) {
      if (v.is_null())
        r.erase(k);
      else
        r[k] = v;
    }
    return r;
  };
  struct Case {
    const char* what;
    json row;
    const char* qty;
    json net;  // null: no position found
  };
  // A row matches when its net without the sign is at least the quantity asked for: 15 covers 10
  // but not 30. The result still carries the full net of 15. Without a quantity field the net is
  // 30 + 0 - 45 = -15. The last case keeps only the overnight 0, so its net is 0 and not even 1 is
  // covered.
  const Case cases[] = {
      {"a bought row", documented, "15", 15},
      {"a sold row", row({{"quantity", -15}, {"day_buy_quantity", 0}, {"day_sell_quantity", 15}}), "15", -15},
      {"a part of the row asked for", documented, "10", 15},
      {"more asked for than held", documented, "30", nullptr},
      {"a row squared off", row({{"quantity", 0}, {"day_sell_quantity", 15}}), "15", nullptr},
      {"no quantity: overnight plus the day's trading",
       row({{"quantity", nullptr}, {"overnight_quantity", 30}, {"day_buy_quantity", 0}, {"day_sell_quantity", 45}}),
       "15", -15},
      {"no quantity fields at all", row({{"quantity", nullptr}, {"day_buy_quantity", nullptr},
                                        {"day_sell_quantity", nullptr}}), "1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first row belongs to another instrument and holds 75, enough for each case. Matching on
    // quantity alone would return it, and the null cases and the token check would fail.
    fake.positions = {{"status", "success"},
                      {"data", {{{"instrument_token", "NSE_FO|99999"}, {"quantity", 75}}, c.row}}};
    const json found = client->get_positions({{"token", "NSE_FO|52618"}, {"qty", c.qty}}, session);
    if (c.net.is_null()) {
      EXPECT_TRUE(found.is_null()) << found.dump();
    } else {
      // Stops before the lookups below, which would throw on a const null value.
      ASSERT_TRUE(found.is_object()) << found.dump();
      EXPECT_EQ(found["netqty"], c.net);
      EXPECT_EQ(found["instrument_token"], "NSE_FO|52618");
    }
  }
}

// ---------------------------------------------------------------- a gateway's 5xx on an order call

// A 5xx page from a gateway in front of the broker may follow an order the broker took: it is an
// unknown outcome, never "Not Ok", whatever JSON it carries, and the order leaves once.
TEST(OlderBrokersGateway, FiveHundredsOnOrderCallsAreUnknownOutcomes) {
  // The body carries the refusal words of the brokers' own replies, so a client that read it
  // before looking at the status would answer "Not Ok".
  const FakeReply gateway =
      fakes::json_reply(R"({"status":"error","type":"error","stat":"Not Ok","message":"Bad gateway"})", 502);
  {
    fakes::FakeIifl fake;
    IIFL client(IiflOptions{fake.origin(), {}, 5.0});
    const json session = client.login({{"Id", "IIFL01"}, {"Pass", fake.app_key}, {"TOTP", fake.secret}, {"API", ""}});
    fake.recorder().script("POST", "/interactive/orders", gateway);
    EXPECT_THROW(client.place_order(ORDER, session), BrokerApiOutcomeUnknown);
    // Only one 502 is scripted, so a resend would meet the fake's normal reply and no exception
    // would be thrown. A second POST could also place the order twice.
    EXPECT_EQ(fake.recorder().count("POST", "/interactive/orders"), 1);
  }
  {
    fakes::FakeKotakNeo fake;
    KotakNeoOptions o;
    o.token_host = o.gateway_host = fake.origin();
    // Waits do nothing here, so pauses in the client cannot slow the test.
    o.sleep = [](double) {};
    Kotakneo client(o);
    // A real login is needed, because the order call takes the server id from the session.
    const json session = client.login({{"Id", "K1"},
                                       {"mpin", fake.mpin},
                                       {"TOTP", fake.mobile},
                                       {"API", fake.api_password},
                                       {"Secret", fake.consumer_key},
                                       {"con_sec", fake.consumer_secret},
                                       {"trade_pass", fake.trade_password},
                                       {"Pass", fake.api_user}});
    fake.recorder().script("POST", "/Orders/2.0/quick/order/rule/ms/place", gateway);
    EXPECT_THROW(client.place_order(ORDER, session), BrokerApiOutcomeUnknown);
    EXPECT_EQ(fake.recorder().count("POST", "/Orders/2.0/quick/order/rule/ms/place"), 1);
  }
  {
    fakes::FakeUpstox fake;
    UpstoxOptions o;
    o.base = fake.origin();
    o.sleep = [](double) {};
    Upstox client(o);
    // A handmade session is enough for an order call, so this part needs neither a browser nor a
    // redirect address.
    const json session = {{"headers", {{"Authorization", "Bearer upstox-access-token"}}}};
    fake.recorder().script("POST", "/v2/order/place", gateway);
    EXPECT_THROW(client.place_order(ORDER, session), BrokerApiOutcomeUnknown);
    EXPECT_EQ(fake.recorder().count("POST", "/v2/order/place"), 1);
  }
}

}  // namespace
}  // namespace velmora::legacy::brokerapi
