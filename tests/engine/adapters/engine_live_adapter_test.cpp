// The engine over a real live adapter: an entry whose POST reached the broker but whose answer
// was lost is kept as sent with its outcome unknown, never recorded as rejected, and is sent once.

#include "engine/adapters/native_adapters.h"
#include "fakes/connect_proxy.h"
#include "fakes/fake_dhan_trading.h"

#include "../engine_fixture.h"

namespace velmora::testing_engine {
namespace {

class EngineOverDhan : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    dhan.start();
    std::string origin = dhan.origin();
    origin.replace(origin.find("127.0.0.1"), 9, "broker.test");  // reached through the tunnel only
    adapter = std::make_shared<engine::adapters::DhanAdapter>(
        nlohmann::json{{"access-token", "dhan-token"}, {"dhanClientId", "1100000001"}}, route, origin);
    make_engine(false);
    engine->register_account(runtime("Dhan:C1", "Dhan", "C1", dhan_master, dhan_feed, adapter));
  }
  fakes::FakeDhanTrading dhan;
  fakes::ConnectProxy proxy{"acct", "gateway-pass"};
  base::egress::ProxyRoute route{proxy.url(), proxy.endpoint()};
  std::shared_ptr<engine::adapters::DhanAdapter> adapter;
};

TEST_F(EngineOverDhan, ALostAnswerIsUnconfirmedNotRejected) {
  struct Case {
    std::string name;
    fakes::DhanAnswer answer;
    std::string status;
    bool unknown;
  } cases[] = {
      {"reset after the POST", {200, "", true}, "sent", true},
      {"refused", {400, R"({"errorCode":"DH-906","errorMessage":"Invalid price"})"}, "rejected", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dhan.clear_requests();
    dhan.script("POST", "/v2/orders", c.answer);
    tick(*dhan_feed, "111", 100.0);
    auto r = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
    ASSERT_EQ(r.size(), 1u);
    ASSERT_TRUE(r[0].trade);
    const auto orders = orders_of(r[0].trade->id, "entry");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].status, c.status) << orders[0].message;
    EXPECT_EQ(json_truthy(orders[0].raw.value("outcome_unknown", Json())), c.unknown);
    if (c.unknown) {
      EXPECT_FALSE(orders[0].broker_order_id && orders[0].broker_order_id->rfind("failed-", 0) == 0);
    }
    EXPECT_EQ(dhan.count("POST", "/v2/orders"), 1);  // never sent again
  }
  EXPECT_GE(proxy.tunnels(), 1);
}

}  // namespace
}  // namespace velmora::testing_engine
