// An order answer that tells nothing of the order (a gateway page, a 5xx, a connection reset once
// the request was written, an "accepted" reply without exactly one order id) is never a refusal:
// every broker's adapter answers "may have reached", and the order went out exactly once.

#include "eight_brokers.h"

#include "adapter_fixture.h"
#include "brokers/throttled.h"

namespace velmora::testing_adapters {
namespace {

using fakes::LostAnswer;
using testing_brokers::EIGHT_BROKERS;

// Each broker's own refusal of a placement: body and HTTP status.
const std::map<std::string, std::pair<std::string, int>> REFUSALS = {
    {"Zerodha", {R"({"status":"error","message":"Insufficient funds","error_type":"MarginException"})", 400}},
    {"Finvasia", {R"({"stat":"Not_Ok","emsg":"Insufficient funds"})", 200}},
    {"Upstox", {R"({"status":"error","errors":[{"errorCode":"UDAPI1","message":"Insufficient funds"}]})", 400}},
    {"Kotak", {R"({"stat":"Not_Ok","emsg":"Insufficient funds","stCode":1009})", 200}},
    {"Groww", {R"({"status":"FAILURE","error":{"code":"GA0","message":"Insufficient funds"}})", 200}},
    {"Firstock", {R"({"status":"failed","name":"REQUEST_FAILED","error":{"message":"Insufficient funds"}})", 200}},
    {"AngelOne", {R"({"status":false,"message":"Insufficient funds","errorcode":"AB4008","data":null})", 200}},
    {"AliceBlue", {R"({"status":"Not_Ok","message":"Insufficient funds","result":[]})", 200}},
};

TEST_F(AdapterFixture, AnAnswerThatTellsNothingMayHaveReachedTheBroker) {
  testing_brokers::EightBrokers brokers;
  for (const auto& broker : EIGHT_BROKERS) {
    auto adapter = brokers.adapter(broker);
    for (const LostAnswer kind : fakes::LOST_ANSWERS) {
      SCOPED_TRACE(broker + ", " + fakes::to_string(kind));
      const int before = brokers.placements(broker);
      brokers.lose_next_order_answer(broker, kind);
      const auto out = adapter->place_order(limit_buy(nifty_option(broker), 75, 100));
      EXPECT_FALSE(out.ok);
      EXPECT_TRUE(out.may_have_reached) << out.message;
      EXPECT_FALSE(out.broker_order_id);
      EXPECT_EQ(brokers.placements(broker), before + 1);  // never sent again
    }
    // The same broker's refusal and acceptance keep their reading.
    SCOPED_TRACE(broker);
    brokers.refuse_next_order(broker, REFUSALS.at(broker).first, REFUSALS.at(broker).second);
    const auto refused = adapter->place_order(limit_buy(nifty_option(broker), 75, 100));
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.may_have_reached);
    EXPECT_NE(refused.message.find("Insufficient funds"), std::string::npos) << refused.message;
    const auto placed = adapter->place_order(limit_buy(nifty_option(broker), 75, 100));
    EXPECT_TRUE(placed.ok) << placed.message;
    EXPECT_FALSE(placed.may_have_reached);
  }
}

}  // namespace
}  // namespace velmora::testing_adapters

namespace velmora::testing_adapters {
namespace {

// Every broker's rate-limit answer (HTTP 429, with its own words or a gateway's page) is a
// throttle: the broker took nothing, so the engine may send the order again; never an unknown
// outcome that would leave the order looked for, never a plain refusal.
TEST_F(AdapterFixture, ARateLimitAnswerIsAThrottleForEveryBroker) {
  testing_brokers::EightBrokers brokers;
  for (const auto& broker : EIGHT_BROKERS) {
    auto adapter = brokers.adapter(broker);
    for (const std::string& body :
         {std::string(R"({"status":"error","message":"Too many requests","error_type":"NetworkException"})"),
          std::string("<html><body>429 Too Many Requests</body></html>")}) {
      SCOPED_TRACE(broker + ", " + body);
      const int before = brokers.placements(broker);
      brokers.refuse_next_order(broker, body, brokers::THROTTLE_STATUS);
      const auto out = adapter->place_order(limit_buy(nifty_option(broker), 75, 100));
      EXPECT_FALSE(out.ok);
      EXPECT_TRUE(out.throttled) << out.message;
      EXPECT_FALSE(out.may_have_reached) << out.message;
      EXPECT_EQ(brokers.placements(broker), before + 1);  // the adapter itself never sends it again
    }
  }
}

}  // namespace
}  // namespace velmora::testing_adapters
