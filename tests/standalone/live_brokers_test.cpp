// One live trade against each older broker class on its loopback fake: armed with a resting stop,
// the stop crossed, the exit taken through that order, its fill read back.

#include "engine_fixture.h"
#include "fakes/fake_alice_blue.h"
#include "fakes/fake_angel_one.h"
#include "fakes/fake_market.h"
#include "legacy/brokerapi/alice_blue.h"
#include "legacy/brokerapi/angel_one.h"
#include "live_angel.h"

namespace velmora::standalone::test {
namespace {
using Pass = TradeEngine::Pass;

TEST(LiveBrokers, AngelOneStopFillsThroughTheRestingOrder) {
  EngineWorld w(false, "SL", "AngelOne");
  LiveAngel live("T1", 100.0);
  auto& price = live.price;
  auto& market = live.market;
  auto& fake = live.fake;
  w.engine->set_broker(live.broker, live.headers);

  w.price("T1", 100);
  const std::size_t i = w.add(w.option("BUY", false));
  auto watch = w.watch(i);
  ASSERT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
  const std::string stop = w.rec(i).sl_order;
  ASSERT_FALSE(stop.empty());
  ASSERT_EQ(market->orders().size(), 1u);
  EXPECT_EQ(market->orders()[0].status, "trigger pending");
  EXPECT_EQ(market->orders()[0].trigger, 90);

  price->store(89.5);
  w.price("T1", 89.5);
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended);
  const TradeRecord r = w.rec(i);
  EXPECT_EQ(r.status, STATUS_FINISHED);
  EXPECT_EQ(r.EXIT, Value::of(89.5));
  EXPECT_EQ(r.EXIT_TYPE, "STOPLOSS");
  EXPECT_DOUBLE_EQ(r.PNL, -525);
  // The resting stop was the exit: no second order went out.
  ASSERT_EQ(market->orders().size(), 1u);
  EXPECT_EQ(market->orders()[0].status, "complete");
  EXPECT_EQ(market->positions().at(0).quantity, -50);
  EXPECT_EQ(fake.recorder().count("POST", "/rest/secure/angelbroking/order/v1/placeOrder"), 1);
}

// Angel One changes or cancels an order only under the variety it was placed with: an exit asked
// of a trade turns its resting stop into the exit under the stop's own variety, and a resting
// target is cancelled under its own.
TEST(LiveBrokers, AngelOneExitsThroughTheRestingOrdersUnderTheirOwnVariety) {
  struct Case {
    const char* name;
    const char* terminal;
    bool half;
    long long exited;  // units the stop order exits
  };
  for (const Case c : {Case{"exit", "SL", false, 50}, Case{"half exit", "SL", true, 25},
                       Case{"exit with a target resting", "Both", false, 50}}) {
    SCOPED_TRACE(c.name);
    EngineWorld w(false, c.terminal, "AngelOne");
    LiveAngel live("T1", 100.0);
    live.fake.set_strict_variety(true);
    w.engine->set_broker(live.broker, live.headers);
    w.price("T1", 100);
    TradeRecord t = w.option("BUY", false);
    t.Target = 120;
    const std::size_t i = w.add(t);
    auto watch = w.watch(i);
    ASSERT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
    const std::string stop = w.rec(i).sl_order;
    ASSERT_FALSE(stop.empty());
    const std::string target = w.rec(i).tr_order;
    ASSERT_EQ(target.empty(), std::string(c.terminal) == "SL");

    w.s().dff.update(i, [&](TradeRecord& r) { (c.half ? r.half_exit : r.sqf) = true; });
    w.engine->monitor_pass(watch);
    const TradeRecord r = w.rec(i);
    EXPECT_EQ(r.status, STATUS_FINISHED) << w.banner();
    EXPECT_EQ(r.QTY, c.exited);
    for (const auto& o : live.market->orders()) {
      if (o.id == stop) {
        EXPECT_EQ(o.status, "complete");
        EXPECT_EQ(o.type, "LIMIT");
        EXPECT_EQ(o.quantity, c.exited);
      } else if (o.id == target) {
        EXPECT_EQ(o.status, "cancelled");
      }
    }
    long long held = 0;
    for (const auto& p : live.market->positions()) held += p.quantity;
    EXPECT_EQ(held, -c.exited);
    EXPECT_EQ(w.banner(), "");
  }
}

TEST(LiveBrokers, AliceBlueStopFillsThroughTheRestingOrder) {
  EngineWorld w(false, "SL", "AliceBlue");
  fakes::FakeAliceBlue fake;
  fake.start();
  legacy::brokerapi::AliceBlueOptions o;
  o.login_host = o.order_host = fake.origin();
  w.engine->set_broker(alice_blue_broker(std::make_shared<legacy::brokerapi::AliceBlue>(o)),
                       {{"Authorization", "Bearer " + fake.account().session}});

  w.price("T1", 100);
  const std::size_t i = w.add(w.option("BUY", false));
  auto watch = w.watch(i);
  ASSERT_EQ(w.engine->monitor_pass(watch), Pass::go_on);
  const std::string stop = w.rec(i).sl_order;
  ASSERT_FALSE(stop.empty());
  const auto placed = fake.recorder().requests_to("/open-api/od/v1/orders/placeorder");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_NE(placed[0].body.find("\"slTriggerPrice\":\"90.0\""), std::string::npos) << placed[0].body;
  // The resting-order check reads the order once; Alice Blue's trigger is not taken over.
  ASSERT_TRUE(w.eventually([&] { return fake.recorder().count("POST", "/open-api/od/v1/orders/history") == 1; }));
  EXPECT_DOUBLE_EQ(w.rec(i).Stop_Loss, 90);

  // The stop triggers at the broker and fills at 89.40.
  fake.recorder().script("POST", "/open-api/od/v1/orders/history",
                         fakes::json_reply(nlohmann::json{{"status", "Ok"},
                                                          {"message", "Success"},
                                                          {"result",
                                                           {{{"brokerOrderId", stop},
                                                             {"orderStatus", "complete"},
                                                             {"averageTradedPrice", "89.40"},
                                                             {"slTriggerPrice", "90.0"}}}}}
                                               .dump()));
  w.price("T1", 89.5);
  EXPECT_EQ(w.engine->monitor_pass(watch), Pass::ended);
  const TradeRecord r = w.rec(i);
  EXPECT_EQ(r.status, STATUS_FINISHED);
  EXPECT_EQ(r.EXIT, Value::of(89.4));
  EXPECT_EQ(r.EXIT_TYPE, "STOPLOSS");
  // No second order: the exit's one change of the stop went first, and the read after found it filled.
  EXPECT_EQ(fake.recorder().count("POST", "/open-api/od/v1/orders/placeorder"), 1);
  EXPECT_EQ(fake.recorder().count("POST", "/open-api/od/v1/orders/modify"), 1);
}

}  // namespace
}  // namespace velmora::standalone::test

namespace velmora::standalone::test {
namespace {

// Alice Blue's read of an entry that filled 25 of 75 while the rest works carries the count it is
// given: those 25 are held, which every square-off then sells.
TEST(LiveBrokers, AliceBlueReadOfAPartFilledEntryCountsTheHeldUnits) {
  EngineWorld w(false, "SL", "AliceBlue");
  fakes::FakeAliceBlue fake;
  fake.start();
  legacy::brokerapi::AliceBlueOptions o;
  o.login_host = o.order_host = fake.origin();
  w.engine->set_broker(alice_blue_broker(std::make_shared<legacy::brokerapi::AliceBlue>(o)),
                       {{"Authorization", "Bearer " + fake.account().session}});
  w.price("T1", 100);
  TradeRecord r = w.option("BUY", false);
  r.status = STATUS_PENDING;
  r.QTY = 75;
  r.order_type = "LMT";
  r.order_price = 101;
  r.order_id = "E1";
  const std::size_t i = w.add(r);
  fake.recorder().script("POST", "/open-api/od/v1/orders/history",
                         fakes::json_reply(nlohmann::json{{"status", "Ok"},
                                                          {"message", "Success"},
                                                          {"result",
                                                           {{{"brokerOrderId", "E1"},
                                                             {"orderStatus", "open"},
                                                             {"quantity", "75"},
                                                             {"filledQuantity", "25"},
                                                             {"averageTradedPrice", "100.50"}}}}}
                                               .dump()));
  TradeEngine::PendingWatch pw;
  pw.index = i;
  EXPECT_EQ(w.engine->pending_pass(pw), Pass::go_on);
  EXPECT_TRUE(w.rec(i).part_filled);
  EXPECT_EQ(w.rec(i).held_qty, 25);
}

}  // namespace
}  // namespace velmora::standalone::test
