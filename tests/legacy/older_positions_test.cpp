#include "fakes/env_guard.h"
#include "fakes/fake_alice_blue.h"
#include "fakes/fake_angel_one.h"
#include "fakes/fake_noren.h"
#include "legacy/brokerapi/alice_blue.h"
#include "legacy/brokerapi/convention.h"
#include "legacy/brokerapi/finvasia.h"

#include <gtest/gtest.h>

#include <functional>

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

}  // namespace
}  // namespace velmora::legacy::brokerapi
