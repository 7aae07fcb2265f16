// The live adapters tell the account's call budget what each call is: with the program's share of
// order calls spent on entries, an exit and a cancel still reach the broker at once, while an
// entry and a modify are refused before anything is sent, in a sentence saying when it frees.

#include "brokers/call_budget.h"
#include "brokers/dhan/rest.h"
#include "brokers/zerodha/kite_rest.h"
#include "engine/adapters/native_adapters.h"
#include "fakes/fake_dhan_trading.h"
#include "fakes/fake_kite.h"

#include "adapter_fixture.h"

namespace velmora::testing_adapters {
namespace {

using brokers::CallBudget;
using engine::OrderRequest;
using nlohmann::json;
using Time = std::chrono::steady_clock::time_point;

// A budget on a clock the test holds, with the entries' share of the minute spent.
std::shared_ptr<CallBudget> spent_budget(const std::string& broker, Time& now) {
  auto budget = std::make_shared<CallBudget>(
      brokers::budgeted_limits(broker), CallBudget::Clock{[&now] { return now; }, [&now](auto d) { now += d; }}, broker);
  const int per_minute = budget->limits().orders_per_minute;
  for (int i = 0; i < per_minute - per_minute / 10; ++i) budget->acquire(CallBudget::Kind::entry);
  now += std::chrono::seconds(1);
  return budget;
}

OrderRequest sell_to_close(const marketdata::Contract& c) {
  OrderRequest r = limit_buy(c, 75, 100);
  r.direction = "sell";
  r.exit = true;
  return r;
}

TEST_F(AdapterFixture, DhanTellsTheBudgetWhichCallsAreExits) {
  fakes::FakeDhanTrading dhan;
  dhan.start();
  engine::adapters::DhanAdapter adapter(json{{"access-token", "dhan-token"}, {"dhanClientId", "1100000001"}}, route,
                                        via_tunnel(dhan.origin()));
  Time now{};
  adapter.rest().set_budget(spent_budget("Dhan", now));
  const Time spent = now;

  const auto entry = adapter.place_order(limit_buy(nifty_option("Dhan"), 75, 100));
  EXPECT_FALSE(entry.ok);
  EXPECT_FALSE(entry.may_have_reached);
  EXPECT_NE(entry.message.find("order calls a minute on this Dhan account is spent; it frees in"), std::string::npos)
      << entry.message;
  EXPECT_EQ(dhan.count("POST", "/v2/orders"), 0);

  const auto exit = adapter.place_order(sell_to_close(nifty_option("Dhan")));
  ASSERT_TRUE(exit.ok) << exit.message;
  EXPECT_EQ(dhan.count("POST", "/v2/orders"), 1);

  // A resting entry's move waits its turn (refused here); an exit's or a stop's move goes as an exit.
  EXPECT_THROW(adapter.modify_order(*exit.broker_order_id, limit_buy(nifty_option("Dhan"), 75, 100)),
               brokers::CallBudgetRefused);
  EXPECT_EQ(dhan.count("PUT", "/v2/orders/" + *exit.broker_order_id), 0);
  EXPECT_NO_THROW(adapter.modify_order(*exit.broker_order_id, sell_to_close(nifty_option("Dhan"))));
  EXPECT_EQ(dhan.count("PUT", "/v2/orders/" + *exit.broker_order_id), 1);
  EXPECT_NO_THROW(adapter.cancel_order(*exit.broker_order_id));
  EXPECT_EQ(dhan.count("DELETE", "/v2/orders/" + *exit.broker_order_id), 1);
  EXPECT_LT(now - spent, std::chrono::seconds(1)) << "held by the budget";
}

TEST_F(AdapterFixture, ZerodhaTellsTheBudgetWhichCallsAreExits) {
  fakes::FakeKite kite;
  const json headers = {{"Authorization", "token " + kite.api_key + ":" + kite.access_token}};
  engine::adapters::ZerodhaAdapter adapter(headers, route, brokers::zerodha::kite_hosts_at(via_tunnel(kite.origin())));
  Time now{};
  adapter.rest().set_budget(spent_budget("Zerodha", now));
  const int before = kite.order_counter();

  const auto entry = adapter.place_order(limit_buy(nifty_option("Zerodha"), 75, 100));
  EXPECT_FALSE(entry.ok);
  EXPECT_NE(entry.message.find("on this Zerodha account is spent"), std::string::npos) << entry.message;
  EXPECT_EQ(kite.order_counter(), before);

  const auto exit = adapter.place_order(sell_to_close(nifty_option("Zerodha")));
  ASSERT_TRUE(exit.ok) << exit.message;
  EXPECT_NE(kite.order_counter(), before);

  EXPECT_THROW(adapter.modify_order(*exit.broker_order_id, limit_buy(nifty_option("Zerodha"), 75, 100)),
               brokers::CallBudgetRefused);
  EXPECT_NO_THROW(adapter.modify_order(*exit.broker_order_id, sell_to_close(nifty_option("Zerodha"))));
}

}  // namespace
}  // namespace velmora::testing_adapters
