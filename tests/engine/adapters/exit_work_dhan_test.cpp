// Twenty worked exits on one Dhan account, over the real adapter against the loopback broker: the
// reads and order calls they make stay inside Dhan's published limits, and one book read serves
// the legs that need it at one moment.

#include "brokers/call_budget.h"
#include "engine/adapters/native_adapters.h"
#include "engine/runtime_engine_impl.h"
#include "fakes/connect_proxy.h"
#include "fakes/fake_dhan_trading.h"
#include "fakes/fake_market.h"

#include "../engine_fixture.h"

#include <algorithm>
#include <map>

namespace velmora::testing_engine {
namespace {

class ExitWorkOverDhan : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    market = std::make_shared<fakes::FakeMarket>(
        [this](const std::string&, const std::string&) -> std::optional<double> { return exchange_price.load(); });
    dhan.set_market(market);
    dhan.start();
    std::string origin = dhan.origin();
    origin.replace(origin.find("127.0.0.1"), 9, "broker.test");  // reached through the tunnel only
    adapter = std::make_shared<engine::adapters::DhanAdapter>(
        nlohmann::json{{"access-token", "dhan-token"}, {"dhanClientId", "1100000001"}}, route, origin);
    make_engine(false);
    engine->register_account(runtime("Dhan:C1", "Dhan", "C1", dhan_master, dhan_feed, adapter));
  }

  void settle() {
    ASSERT_TRUE(eventually([&] { return EngineAccess::steps_idle(*engine); }, 20000));
  }

  // The most requests matching `pick` that arrived within any one second.
  static int busiest_second(const std::vector<fakes::DhanRecorded>& calls,
                            const std::function<bool(const fakes::DhanRecorded&)>& pick) {
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const auto& c : calls)
      if (pick(c)) at.push_back(c.at);
    std::sort(at.begin(), at.end());
    int most = 0;
    std::size_t from = 0;
    for (std::size_t i = 0; i < at.size(); ++i) {
      while (at[i] - at[from] >= std::chrono::seconds(1)) ++from;
      most = std::max(most, static_cast<int>(i - from + 1));
    }
    return most;
  }

  std::atomic<double> exchange_price{100.0};
  std::shared_ptr<fakes::FakeMarket> market;
  fakes::FakeDhanTrading dhan;
  fakes::ConnectProxy proxy{"acct", "gateway-pass"};
  base::egress::ProxyRoute route{proxy.url(), proxy.endpoint()};
  std::shared_ptr<engine::adapters::DhanAdapter> adapter;
};

TEST_F(ExitWorkOverDhan, TwentyWorkedLegsStayInsideTheBrokersLimits) {
  constexpr int LEGS = 20;
  tick(*dhan_feed, "111", 100.0);
  std::vector<std::string> ids;
  for (int i = 0; i < LEGS; ++i) {
    auto r = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
    ASSERT_EQ(r.size(), 1u);
    ASSERT_TRUE(r[0].trade) << r[0].message;
    ids.push_back(r[0].trade->id);
  }
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& id : ids) {
          engine->_refresh_trade_orders(*ledger->get_trade(id), true);
          if (ledger->get_trade(id)->status != "open") return false;
        }
        return engine->pending_followups() == 0;
      },
      20000));

  // Every leg's Exit rests: nobody at the exchange buys at its limit.
  exchange_price = 50.0;
  for (const auto& id : ids) {
    const ExitResult r = engine->exit(id);
    ASSERT_TRUE(r.ok) << r.message;
  }
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 20000));

  // The option gaps and keeps falling; every leg's exit is worked, second after second.
  dhan.clear_requests();
  constexpr int ROUNDS = 6;
  double price = 80.0;
  for (int round = 0; round < ROUNDS; ++round) {
    clock.advance_s(1.0);
    tick(*dhan_feed, "111", price);
    for (const auto& id : ids) engine->_refresh_trade_orders(*ledger->get_trade(id), true);
    settle();
    price -= 3.0;
  }
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 20000));
  const auto calls = dhan.requests();

  // Each leg has one exit working, moved from where it was sent.
  for (const auto& id : ids) {
    std::size_t live = 0;
    for (const auto& o : orders_of(id))
      if ((o.purpose == "exit" || o.purpose == "partial_exit") && o.is_live_working()) {
        ++live;
        EXPECT_LT(o.price, 95.0) << "an exit was never worked";
      }
    EXPECT_EQ(live, 1u) << id;
  }
  std::size_t resting_sells = 0;
  for (const auto& o : market->orders()) resting_sells += o.side == "SELL" && o.status == "open";
  EXPECT_EQ(resting_sells, static_cast<std::size_t>(LEGS));

  const auto limits = brokers::published_limits("Dhan");
  auto is_read = [](const fakes::DhanRecorded& c) { return c.method == "GET"; };
  auto is_order_call = [](const fakes::DhanRecorded& c) {
    return c.method != "GET" && c.path.rfind("/v2/orders", 0) == 0;
  };
  EXPECT_LE(busiest_second(calls, is_read), limits.reads_per_second);
  EXPECT_LE(busiest_second(calls, is_order_call), limits.orders_per_second);
  std::map<std::string, int> modifies;
  for (const auto& c : calls)
    if (c.method == "PUT") ++modifies[c.path];
  for (const auto& [path, n] : modifies) EXPECT_LE(n, limits.modifies_per_order) << path;

  // One fresh book read serves the legs that need it at one moment: fewer book reads than the
  // steps that changed an order, and one for each round's look at the legs.
  const auto order_calls = static_cast<int>(std::count_if(calls.begin(), calls.end(), is_order_call));
  const int book_reads = static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const fakes::DhanRecorded& c) {
    return c.method == "GET" && c.path == "/v2/orders";
  }));
  EXPECT_GE(order_calls, LEGS) << "the exits were not worked";
  EXPECT_LE(book_reads, order_calls + ROUNDS);
}

}  // namespace
}  // namespace velmora::testing_engine
