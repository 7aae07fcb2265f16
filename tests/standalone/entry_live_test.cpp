// Entries against loopback servers: a live market entry through the older Angel One class (the
// marketable limit fills at the market's price, the fill is read back, the trade's monitor arms
// its resting stop at the broker) and the SPAN margin from the sandbox's calculator.

#include "entry_fixture.h"
#include "live_angel.h"
#include "fakes/env_guard.h"
#include "fakes/fake_http_server.h"
#include "fakes/sandbox_span.h"
#include "fakes/test_tls.h"
#include "fakes/fake_angel_one.h"
#include "fakes/fake_market.h"
#include "legacy/brokerapi/angel_one.h"

namespace velmora::standalone::test {
namespace {

TEST(LiveEntry, AngelOneFillsAndArmsItsRestingStop) {
  EntryWorld w;
  w.s().g.write([](ProcessData& d) { d.terminal_setting = "SL"; });
  LiveAngel live("23450CE", 100.0);
  auto& market = live.market;
  auto& fake = live.fake;
  EntryDeps d = w.deps();
  d.broker = live.broker;
  d.headers = live.headers;
  w.engine->set_broker(d.broker, d.headers);
  EntryService service(w.s(), *w.engine, d);

  w.price("23450CE", 100);
  service.fill_slice(w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
  ASSERT_EQ(w.book().size(), 1u);
  const TradeRecord r = w.rec(0);
  EXPECT_EQ(r.status, STATUS_CURRENT);
  EXPECT_DOUBLE_EQ(r.ENTRY.num(), 100.0);
  EXPECT_DOUBLE_EQ(r.Stop_Loss, 90.0);
  EXPECT_EQ(w.said(), std::vector<std::string>{PROCEEDED_TEXT});
  ASSERT_FALSE(market->orders().empty());
  EXPECT_EQ(market->orders()[0].status, "complete");
  EXPECT_EQ(market->positions().at(0).quantity, 75);
  // The trade lists its entry order with the fill read, booked once.
  ASSERT_EQ(r.orders.size(), 1u);
  EXPECT_EQ(r.orders[0].no, market->orders()[0].id);
  EXPECT_EQ(r.orders[0].no, r.order_id);
  EXPECT_EQ(r.orders[0].role, ROLE_ENTRY);
  EXPECT_EQ(r.orders[0].filled, 75);
  EXPECT_DOUBLE_EQ(r.orders[0].avg, 100.0);
  EXPECT_EQ(r.orders[0].booked, 75);

  // The monitor's first live pass places the stop, which rests at the broker.
  ASSERT_TRUE(w.eventually([&] { return !w.rec(0).sl_order.empty(); }));
  ASSERT_EQ(market->orders().size(), 2u);
  EXPECT_EQ(market->orders()[1].status, "trigger pending");
  EXPECT_EQ(market->orders()[1].trigger, 90);
  EXPECT_EQ(fake.recorder().count("POST", "/rest/secure/angelbroking/order/v1/placeOrder"), 2);
  service.close();
}

}  // namespace
}  // namespace velmora::standalone::test

namespace velmora::standalone::test {
namespace {

// The sandbox's SPAN calculator on loopback TLS, reached through the broker sandbox override.
TEST(LiveEntry, SpanMarginFromTheSandboxCalculatorOverVerifiedTls) {
  std::mutex mu;
  std::vector<std::string> paths;
  fakes::FakeHttpServer calculator(
      [&](const fakes::FakeRequest& r) {
        {
          std::lock_guard lock(mu);
          paths.push_back(r.method + " " + r.path());
        }
        const auto [status, body] = fakes::sandbox_span_reply(r.body);
        fakes::FakeReply reply;
        reply.status = status;
        reply.body = body;
        return reply;
      },
      &fakes::TestCa::shared());
  fakes::EnvGuard env("VL_BROKER_SANDBOX", calculator.origin());
  EntryWorld w;
  const SpanPosition sell{"NIFTY", "2026-03-26", "SELL", "CE", 23450, 75};

  EntryDeps d = w.deps();
  d.span = span_over_https(fakes::TestCa::shared().ca_file());
  EntryService trusted(w.s(), *w.engine, d);
  EXPECT_EQ(trusted.span_option_lots(sell, 3 * fakes::SANDBOX_SPAN_MARGIN + 1, "375001", w.status()), 3);
  EXPECT_EQ(trusted.span_option_lots(sell, 1000, "1000", w.status()), 0);
  EXPECT_EQ(w.said().back(), "Margin 1Lot: 125000.0 >= 1000");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(paths, (std::vector<std::string>{"POST /margin-calculator/SPAN", "POST /margin-calculator/SPAN"}));
  }

  // Without the test authority the certificate is refused: no figure, nothing shown.
  d.span = span_over_https();
  EntryService untrusted(w.s(), *w.engine, d);
  const std::size_t shown = w.said().size();
  EXPECT_EQ(untrusted.span_option_lots(sell, 1e9, "1000000000", w.status()), 0);
  EXPECT_EQ(w.said().size(), shown);
  std::lock_guard lock(mu);
  EXPECT_EQ(paths.size(), 2u);
}

}  // namespace
}  // namespace velmora::standalone::test
