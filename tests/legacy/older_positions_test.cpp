#include "fakes/env_guard.h"
#include "fakes/fake_alice_blue.h"
#include "fakes/fake_angel_one.h"
#include "fakes/fake_noren.h"
#include "legacy/brokerapi/alice_blue.h"
#include "legacy/brokerapi/convention.h"
#include "legacy/brokerapi/finvasia.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace velmora::legacy::brokerapi {
namespace {

using nlohmann::json;

// One broker's position book in its own field names: another token, the token with too small a
// net, the token short 75, and a row without a net quantity.
json book(const char* token_key, const char* net_key) {
  return json::array({{{token_key, "43521"}, {net_key, "-75"}, {"row", "other"}},
                      {{token_key, "52111"}, {net_key, "25"}, {"row", "small"}},
                      {{token_key, "52111"}, {"row", "no net"}},
                      {{token_key, "52111"}, {net_key, "-75"}, {"row", "short"}}});
}

// The matched row's tag, or the whole answer when it is no row.
std::string tag(const json& answer) { return answer.is_object() ? answer.value("row", answer.dump()) : answer.dump(); }

struct Case {
  const char* name;
  std::function<void(const json& rows)> set_book;   // the book the fake answers with
  std::function<void(const std::string&)> set_raw;  // a raw answer for the next read
  std::function<json(const Args&)> read;
  json empty_answer;  // what the broker sends for an empty book
};

TEST(PositionsLegacyBrokers, FirstRowOfTheTokenWithEnoughNetQuantity) {
  fakes::FakeAngelOne angel;
  angel.start();
  fakes::FakeAliceBlue alice;
  alice.start();
  fakes::FakeNoren noren;

  // Angel One through the convention's adapter, on the sandbox address.
  fakes::EnvGuard sandbox("VL_BROKER_SANDBOX", angel.origin());
  auto angel_class = make_older_broker("AngelOne");
  const json angel_session = {{"Authorization", "Bearer " + angel.account().jwt},
                              {"X-PrivateKey", angel.account().api_key}};
  AliceBlueOptions ao;
  ao.login_host = alice.origin();
  ao.order_host = alice.origin();
  AliceBlue alice_class(ao);
  const json alice_session = {{"Authorization", "Bearer " + alice.account().session}, {"ID", "AB1234"}};
  FinvasiaOptions fo;
  fo.scalper_root = noren.root_v4();
  Finvasia finvasia_class(fo);
  const json noren_session = {{"Id", "FA12345"},
                              {"actid", "FA12345A"},
                              {"OAuthHeaders", {{"Authorization", "Bearer " + noren.access_token}}}};

  const std::string angel_path = "/rest/secure/angelbroking/order/v1/getPosition";
  const std::string alice_path = "/rest/AliceBlueAPIService/api/positionAndHoldings/positionBook";
  const std::vector<Case> cases = {
      {"AngelOne", [&](const json& rows) { angel.set_positions(rows); },
       [&](const std::string& body) { angel.recorder().script("GET", angel_path, fakes::json_reply(body)); },
       [&](const Args& a) { return angel_class->get_positions(a, angel_session); },
       json{{"status", true}, {"message", "SUCCESS"}, {"data", nullptr}}},
      {"AliceBlue", [&](const json& rows) { alice.set_positions(rows); },
       [&](const std::string& body) { alice.recorder().script("POST", alice_path, fakes::json_reply(body)); },
       [&](const Args& a) { return alice_class.get_positions(a, alice_session); },
       json{{"stat", "Not_Ok"}, {"emsg", "No Data"}}},
      {"Finvasia", [&](const json& rows) { noren.positions = rows; },
       [&](const std::string& body) {
         noren.recorder().script("POST", "/v4/NorenWClientAPI/PositionBook", fakes::json_reply(body));
       },
       [&](const Args& a) { return finvasia_class.get_positions(a, noren_session); },
       json{{"stat", "Not_Ok"}, {"emsg", "no data"}}},
  };
  const std::map<std::string, std::pair<const char*, const char*>> fields = {
      {"AngelOne", {"symboltoken", "netqty"}}, {"AliceBlue", {"Token", "Netqty"}}, {"Finvasia", {"token", "netqty"}}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [token_key, net_key] = fields.at(c.name);
    c.set_book(book(token_key, net_key));
    // Either sign counts; the net must reach qty; a row without a net never matches.
    EXPECT_EQ(tag(c.read({{"token", "52111"}, {"qty", "50"}})), "short");
    EXPECT_EQ(tag(c.read({{"token", " 52111 "}, {"qty", "75"}})), "short");
    EXPECT_EQ(tag(c.read({{"token", "52111"}, {"qty", "0"}})), "small");
    EXPECT_TRUE(c.read({{"token", "52111"}, {"qty", "76"}}).is_null());
    EXPECT_TRUE(c.read({{"token", "99999"}, {"qty", "1"}}).is_null());
    EXPECT_TRUE(c.read({{"token", ""}, {"qty", "0"}}).is_null());
    // An empty book is no position; an answer that is not JSON is an error.
    c.set_raw(c.empty_answer.dump());
    EXPECT_TRUE(c.read({{"token", "52111"}, {"qty", "1"}}).is_null());
    c.set_raw("<html>bad gateway</html>");
    EXPECT_THROW(c.read({{"token", "52111"}, {"qty", "1"}}), BrokerApiError);
  }

  // What went out: the session headers, and each broker's request.
  auto angel_req = angel.recorder().requests_to(angel_path).at(0);
  EXPECT_EQ(angel_req.method, "GET");
  auto alice_req = alice.recorder().requests_to(alice_path).at(0);
  EXPECT_EQ(alice_req.header("authorization"), "Bearer " + alice.account().session);
  EXPECT_EQ(json::parse(alice_req.body), (json{{"ret", "NET"}}));
  auto noren_call = noren.calls_to("PositionBook").at(0);
  EXPECT_EQ(noren_call.jdata, (json{{"uid", "FA12345"}, {"actid", "FA12345A"}}));
  EXPECT_EQ(noren_call.authorization, "Bearer " + noren.access_token);
}

struct BookCase {
  const char* name;
  std::function<json(const json& session)> read;
  json session;
  json bad_session;  // refused by the fake's own session check
  const char* id_key;
  const char* refusal;  // the words of that refusal
  std::function<void(const std::string&)> set_raw;
};

// The day's order book as each broker sends it: the fake's own empty-book answer, the rows of the
// orders placed through the class, a refused session, and a reply that is not JSON.
TEST(TradeBookLegacyBrokers, OrderRowsEmptyBookAndRefusals) {
  fakes::FakeAngelOne angel;
  angel.start();
  fakes::FakeAliceBlue alice;
  alice.start();
  fakes::FakeNoren noren;

  fakes::EnvGuard sandbox("VL_BROKER_SANDBOX", angel.origin());
  auto angel_class = make_older_broker("AngelOne");
  AliceBlueOptions ao;
  ao.login_host = alice.origin();
  ao.order_host = alice.origin();
  AliceBlue alice_class(ao);
  FinvasiaOptions fo;
  fo.scalper_root = noren.root_v4();
  Finvasia finvasia_class(fo);

  const std::string angel_book = "/rest/secure/angelbroking/order/v1/getOrderBook";
  const std::vector<BookCase> cases = {
      {"AngelOne", [&](const json& h) { return angel_class->get_trade_book(h); },
       json{{"Authorization", "Bearer " + angel.account().jwt}, {"X-PrivateKey", angel.account().api_key}},
       json{{"Authorization", "Bearer expired"}, {"X-PrivateKey", angel.account().api_key}}, "orderid",
       "Invalid Token (AG8001)",
       [&](const std::string& body) { angel.recorder().script("GET", angel_book, fakes::json_reply(body)); }},
      {"AliceBlue", [&](const json& h) { return alice_class.get_trade_book(h); },
       json{{"Authorization", "Bearer " + alice.account().session}, {"ID", "AB1234"}},
       json{{"Authorization", "Bearer expired"}, {"ID", "AB1234"}}, "brokerOrderId", "Unauthorized access",
       [&](const std::string& body) {
         alice.recorder().script("GET", "/open-api/od/v1/orders/book", fakes::json_reply(body));
       }},
      {"Finvasia", [&](const json& h) { return finvasia_class.get_trade_book(h); },
       json{{"Id", "FA12345"}, {"OAuthHeaders", {{"Authorization", "Bearer " + noren.access_token}}}},
       json{{"Id", "FA12345"}, {"OAuthHeaders", {{"Authorization", "Bearer expired"}}}}, "norenordno",
       "Session Expired :  Invalid Session Key",
       [&](const std::string& body) {
         noren.recorder().script("POST", "/v4/NorenWClientAPI/OrderBook", fakes::json_reply(body));
       }},
  };
  const Args order = {{"OrderSide", "B"},     {"Token", "52111"},     {"Exchange", "NFO"},
                      {"Symbol", "NIFTY25APR23000CE"}, {"Quantity", "75"}, {"OrderType", "LIMIT"},
                      {"ProductType", "I"},   {"Advance", "REGULAR"}, {"Variety", "DAY"},
                      {"Price", "100.5"},     {"Trigger", "0"},       {"DisclosedQTY", "0"},
                      {"Tag", "na"},          {"Amo", "NO"}};
  auto ids = [](const json& rows, const char* key) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.value(key, std::string()));
    return out;
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json empty = c.read(c.session);
    EXPECT_EQ(empty, json::array());

    std::vector<std::string> placed;
    for (int i = 0; i < 2; ++i) {
      const json reply = std::string(c.name) == "AngelOne" ? angel_class->place_order(order, c.session)
                         : std::string(c.name) == "AliceBlue" ? alice_class.place_order(order, c.session)
                                                              : finvasia_class.place_order(order, c.session);
      ASSERT_EQ(reply.value("stat", ""), "Ok") << reply.dump();
      placed.push_back(reply.value("norenordno", ""));
    }
    const json rows = c.read(c.session);
    ASSERT_TRUE(rows.is_array()) << rows.dump();
    auto got = ids(rows, c.id_key);
    std::sort(got.begin(), got.end());
    std::sort(placed.begin(), placed.end());
    EXPECT_EQ(got, placed);

    // A refusal is never an empty book.
    EXPECT_EQ(c.read(c.bad_session), (json{{"stat", "Not Ok"}, {"emsg", c.refusal}}));
    c.set_raw("<html>bad gateway</html>");
    EXPECT_THROW(c.read(c.session), BrokerApiError);
  }

  // Angel One answers an empty book with `data` null; any other `data` is not a book.
  cases[0].set_raw(R"({"status":true,"message":"SUCCESS","data":null})");
  EXPECT_EQ(cases[0].read(cases[0].session), json::array());
  cases[0].set_raw(R"({"status":true,"message":"SUCCESS","data":{"orderid":"1"}})");
  EXPECT_THROW(cases[0].read(cases[0].session), BrokerApiError);

  // What went out: a GET with the session for the two REST brokers, the user id for Noren.
  EXPECT_EQ(angel.recorder().requests_to(angel_book).at(0).method, "GET");
  const auto alice_req = alice.recorder().requests_to("/open-api/od/v1/orders/book").at(0);
  EXPECT_EQ(alice_req.method, "GET");
  EXPECT_EQ(alice_req.header("authorization"), "Bearer " + alice.account().session);
  const auto noren_call = noren.calls_to("OrderBook").at(0);
  EXPECT_EQ(noren_call.jdata, (json{{"uid", "FA12345"}}));
  EXPECT_EQ(noren_call.authorization, "Bearer " + noren.access_token);

  // Alice Blue's open API documents neither a logout nor a quote read.
  auto alice_key = make_older_broker("AliceBlue");
  for (const char* what : {"logout", "get_quotes"}) {
    try {
      if (std::string(what) == "logout")
        alice_key->logout(json::object());
      else
        alice_key->get_quotes({{"exchange", "NFO"}, {"token", "52111"}}, json::object());
      ADD_FAILURE() << what << " did not throw";
    } catch (const BrokerApiError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("AliceBlue has no ") + what);
    }
  }
}

// Quote reads and logouts of Angel One and Shoonya through the convention's adapter.
TEST(QuotesLegacyBrokers, LastPriceRefusalsMissingArgumentsAndLogout) {
  fakes::FakeAngelOne angel;
  angel.start();
  angel.set_quote("52111", 245.5);
  fakes::FakeNoren noren;
  noren.quotes["NFO|52111"] = "245.50";

  fakes::EnvGuard sandbox("VL_BROKER_SANDBOX", angel.origin());
  auto angel_class = make_older_broker("AngelOne");
  FinvasiaOptions fo;
  fo.scalper_root = noren.root_v4();
  Finvasia finvasia_class(fo);

  struct QuoteCase {
    const char* name;
    std::function<json(const Args&, const json&)> quote;
    std::function<json(const json&)> logout;
    json session, bad_session;
    std::string price_key;
    json price;
    std::string refusal;
    std::function<void(const std::string&)> set_raw;  // the next quote read's raw answer
    std::function<int()> quote_requests;
  };
  const std::string ltp_path = "/rest/secure/angelbroking/order/v1/getLtpData";
  const std::vector<QuoteCase> cases = {
      {"AngelOne", [&](const Args& a, const json& h) { return angel_class->get_quotes(a, h); },
       [&](const json& h) { return angel_class->logout(h); },
       json{{"Authorization", "Bearer " + angel.account().jwt},
            {"X-PrivateKey", angel.account().api_key},
            {"ID", angel.account().client_code}},
       json{{"Authorization", "Bearer expired"}, {"X-PrivateKey", angel.account().api_key}, {"ID", "A111"}}, "ltp",
       245.5, "Invalid Token (AG8001)",
       [&](const std::string& body) { angel.recorder().script("POST", ltp_path, fakes::json_reply(body)); },
       [&] { return static_cast<int>(angel.recorder().requests_to(ltp_path).size()); }},
      {"Finvasia", [&](const Args& a, const json& h) { return finvasia_class.get_quotes(a, h); },
       [&](const json& h) { return finvasia_class.logout(h); },
       json{{"Id", "FA12345"}, {"OAuthHeaders", {{"Authorization", "Bearer " + noren.access_token}}}},
       json{{"Id", "FA12345"}, {"OAuthHeaders", {{"Authorization", "Bearer expired"}}}}, "lp", "245.50",
       "Session Expired :  Invalid Session Key",
       [&](const std::string& body) {
         noren.recorder().script("POST", "/v4/NorenWClientAPI/GetQuotes", fakes::json_reply(body));
       },
       [&] { return static_cast<int>(noren.calls_to("GetQuotes").size()); }},
  };
  const Args wanted = {{"exchange", "NFO"}, {"symbol", "NIFTY25APR23000CE"}, {"token", "52111"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json quote = c.quote(wanted, c.session);
    ASSERT_TRUE(quote.is_object()) << quote.dump();
    EXPECT_EQ(quote.value(c.price_key, json()), c.price);
    EXPECT_EQ(c.quote(wanted, c.bad_session), (json{{"stat", "Not Ok"}, {"emsg", c.refusal}}));
    // An instrument the broker does not know is a refusal too, never an empty quote.
    const json unknown = c.quote({{"exchange", "NFO"}, {"token", "99999"}}, c.session);
    EXPECT_EQ(unknown.value("stat", ""), "Not Ok") << unknown.dump();
    c.set_raw("<html>bad gateway</html>");
    EXPECT_THROW(c.quote(wanted, c.session), BrokerApiError);

    // Nothing goes out without a session, an exchange or a token.
    const int sent = c.quote_requests();
    EXPECT_TRUE(c.quote(wanted, json::object()).is_null());
    EXPECT_TRUE(c.quote({{"exchange", "NFO"}, {"symbol", "NIFTY25APR23000CE"}}, c.session).is_null());
    EXPECT_TRUE(c.quote({{"token", "52111"}}, c.session).is_null());
    EXPECT_EQ(c.quote_requests(), sent);
  }

  // What went out: Angel One's instrument by exchange, symbol and token; Shoonya's user, exchange
  // and token.
  EXPECT_EQ(json::parse(angel.recorder().requests_to(ltp_path).at(0).body),
            (json{{"exchange", "NFO"}, {"tradingsymbol", "NIFTY25APR23000CE"}, {"symboltoken", "52111"}}));
  EXPECT_EQ(noren.calls_to("GetQuotes").at(0).jdata, (json{{"uid", "FA12345"}, {"exch", "NFO"}, {"token", "52111"}}));

  // Logouts name the account and hand back the broker's reply.
  EXPECT_EQ(cases[0].logout(cases[0].session).value("message", ""), "SUCCESS");
  EXPECT_EQ(json::parse(angel.recorder().requests_to("/rest/secure/angelbroking/user/v1/logout").at(0).body),
            (json{{"clientcode", "A111"}}));
  EXPECT_EQ(cases[0].logout(cases[0].bad_session).value("errorcode", ""), "AG8001");
  EXPECT_EQ(cases[1].logout(cases[1].session).value("stat", ""), "Ok");
  EXPECT_EQ(noren.calls_to("Logout").at(0).jdata, (json{{"uid", "FA12345"}}));
  EXPECT_EQ(noren.calls_to("Logout").at(0).authorization, "Bearer " + noren.access_token);
}

}  // namespace
}  // namespace velmora::legacy::brokerapi
