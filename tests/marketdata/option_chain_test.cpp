#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "marketdata/chain_fixture.h"
#include "marketdata/option_chain.h"

using namespace velmora::marketdata;
using namespace velmora::marketdata::test;

namespace {

struct ChainTest : ::testing::Test {
  std::shared_ptr<const ContractMaster> master = chain_master();
  std::shared_ptr<FeedService> feed = std::make_shared<FeedService>("Dhan");
  std::shared_ptr<RecordingConnector> conn = std::make_shared<RecordingConnector>();
  std::atomic<double> mono{1'000.0};
  double wall = 1'800'000'000.0;
  std::unique_ptr<OptionChain> chain;

  void SetUp() override {
    feed->attach(conn);
    conn->connect();
    chain = std::make_unique<OptionChain>(master, feed, [this] { return mono.load(); });
  }
  void TearDown() override { chain.reset(); }

  void spot(double ltp) { feed->ingest(price_tick(SPOT_KEY, ltp, wall)); }
  void option(const std::string& token, double ltp) { feed->ingest(price_tick({"NFO", token}, ltp, wall)); }

  static std::vector<double> strikes(const ChainView& v) {
    std::vector<double> out;
    for (const auto& r : v.rows) out.push_back(r.strike);
    return out;
  }
  static std::vector<double> flagged(const ChainView& v) {
    std::vector<double> out;
    for (const auto& r : v.rows)
      if (r.is_atm) out.push_back(r.strike);
    return out;
  }
  // The keys the chain should hold: its window's both sides and the reference.
  std::set<FeedKey> expected_keys(const ChainView& v) const {
    std::set<FeedKey> out;
    for (const auto& r : v.rows) {
      if (r.ce) out.insert({r.ce->contract->exchange, r.ce->contract->token});
      if (r.pe) out.insert({r.pe->contract->exchange, r.pe->contract->token});
    }
    if (auto ref = chain->reference()) out.insert({ref->exchange, ref->token});
    return out;
  }
  std::set<FeedKey> feed_keys() const {
    auto v = feed->subscribed();
    return {v.begin(), v.end()};
  }
};

std::vector<double> range(double from, double to) {
  std::vector<double> out;
  for (double k = from; k <= to; k += 50) out.push_back(k);
  return out;
}

}  // namespace

TEST_F(ChainTest, AtTheMoneyRoundsHalvesToTheEvenMultiple) {
  chain->select("NIFTY", chain_expiry());
  EXPECT_EQ(chain->step(), 50.0);
  const std::pair<double, double> cases[] = {{25'025, 25'000}, {25'075, 25'100}, {25'024.95, 25'000}, {25'026, 25'050}};
  for (auto [price, atm] : cases) {
    spot(price);
    EXPECT_EQ(chain->live_atm(), atm) << price;
  }
}

TEST_F(ChainTest, GuessedMiddleStrikeThenFirstRealPriceRebuildsAtOnce) {
  chain->select("NIFTY", chain_expiry());
  auto v = chain->view();
  // No price yet: the 21st of 40 strikes, guessed.
  EXPECT_EQ(v.atm, 25'000.0);
  EXPECT_FALSE(v.reference);
  EXPECT_TRUE(v.reference_stale);
  EXPECT_EQ(strikes(v), range(24'500, 25'500));
  EXPECT_EQ(flagged(v), std::vector<double>{25'000});
  EXPECT_EQ(v.lot_size, 75);
  EXPECT_EQ(conn->broker_keys(), expected_keys(v));
  EXPECT_EQ(conn->broker_keys().size(), 43u);
  conn->take_calls();

  mono += 1;  // well within the throttle
  spot(25'420);
  v = chain->view();
  EXPECT_EQ(v.atm, 25'400.0);
  EXPECT_EQ(v.reference, 25'420.0);
  EXPECT_EQ(strikes(v), range(24'900, 25'900));
  // Only the differences went out: 8 strikes left (16 keys), 8 came (16 keys).
  auto calls = conn->take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].first);
  EXPECT_EQ(calls[0].second.size(), 16u);
  EXPECT_TRUE(calls[1].first);
  EXPECT_EQ(calls[1].second.size(), 16u);
  EXPECT_EQ(conn->broker_keys(), expected_keys(v));
}

TEST_F(ChainTest, RebuildsAreThrottledTo15Seconds) {
  spot(25'000);
  chain->select("NIFTY", chain_expiry());
  ASSERT_EQ(chain->view().atm, 25'000.0);
  conn->take_calls();

  mono += 10;
  spot(25'050);
  auto v = chain->view();
  EXPECT_EQ(v.atm, 25'000.0);
  EXPECT_EQ(strikes(v), range(24'500, 25'500));
  EXPECT_TRUE(conn->take_calls().empty());

  mono += 5;
  v = chain->view();
  EXPECT_EQ(v.atm, 25'050.0);
  EXPECT_EQ(strikes(v), range(24'550, 25'550));
  const auto calls = conn->take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].second, (std::vector<FeedKey>{{"NFO", "c24500"}, {"NFO", "p24500"}}));
  EXPECT_EQ(calls[1].second, (std::vector<FeedKey>{{"NFO", "c25550"}, {"NFO", "p25550"}}));

  // A forced rebuild ignores the throttle.
  mono += 1;
  spot(25'200);
  chain->set_reference(chain->reference());
  EXPECT_EQ(chain->view().atm, 25'200.0);
}

TEST_F(ChainTest, WindowIsClippedAtTheLadderEnds) {
  spot(24'000);
  chain->select("NIFTY", chain_expiry());
  auto v = chain->view();
  EXPECT_EQ(strikes(v), range(24'000, 24'500));
  EXPECT_EQ(flagged(v), std::vector<double>{24'000});

  // Below the ladder: the lowest strike is the nearest and is flagged.
  spot(23'000);
  chain->select("NIFTY", chain_expiry(), 3);
  v = chain->view();
  EXPECT_EQ(chain->each_side(), 3);
  EXPECT_EQ(v.atm, 23'000.0);
  EXPECT_EQ(strikes(v), range(24'000, 24'150));
  EXPECT_EQ(flagged(v), std::vector<double>{24'000});
  EXPECT_EQ(conn->broker_keys(), expected_keys(v));
}

TEST(ChainFlag, LockedStrikeBetweenListedStrikesFlagsTheNearerOne) {
  struct Case {
    std::set<int> skip;
    double spot;
    double flagged;
  };
  const Case cases[] = {
      {{25'050}, 25'050, 25'000},          // halfway: the lower
      {{25'050, 25'100}, 25'100, 25'150},  // 25,150 is nearer than 25,000
      {{25'050, 25'100}, 25'050, 25'000},
  };
  for (const auto& c : cases) {
    auto feed = std::make_shared<FeedService>("Dhan");
    OptionChain chain(chain_master(c.skip), feed);
    feed->ingest(price_tick(SPOT_KEY, c.spot, epoch_now()));
    chain.select("NIFTY", chain_expiry(), 2);
    const auto v = chain.view();
    ASSERT_EQ(v.atm, c.spot);
    int n = 0;
    for (const auto& r : v.rows)
      if (r.is_atm) {
        ++n;
        EXPECT_EQ(r.strike, c.flagged) << c.spot;
      }
    EXPECT_EQ(n, 1);
  }
}

TEST_F(ChainTest, SelectTwiceThenCloseLeavesNothingSubscribed) {
  spot(25'000);
  chain->select("NIFTY", chain_expiry());
  chain->select("NIFTY", chain_expiry());
  EXPECT_EQ(feed_keys(), expected_keys(chain->view()));
  // The reference is held exactly once: one release drops it.
  chain->close();
  EXPECT_TRUE(feed->subscribed().empty());
  EXPECT_TRUE(conn->broker_keys().empty());
  EXPECT_FALSE(chain->reference());
}

TEST_F(ChainTest, ReferenceSwapHoldsOneSubscriptionAndReleasesTheLock) {
  spot(25'000);
  chain->select("NIFTY", chain_expiry());
  const Contract* fut = chain->contract(0, "fut");
  ASSERT_NE(fut, nullptr);
  EXPECT_EQ(fut->token, "fut");
  feed->ingest(price_tick({"NFO", "fut"}, 25'310, wall));
  chain->set_reference(*fut);
  const auto v = chain->view();
  EXPECT_EQ(v.atm, 25'300.0);
  EXPECT_EQ(v.reference, 25'310.0);
  EXPECT_EQ(conn->broker_keys().count(SPOT_KEY), 0u);
  EXPECT_EQ(feed_keys(), expected_keys(v));
  chain->set_reference(std::nullopt);
  EXPECT_EQ(conn->broker_keys().count({"NFO", "fut"}), 0u);
}

TEST_F(ChainTest, ChainWithoutExpiry) {
  chain->select("NIFTY", std::nullopt);
  EXPECT_EQ(chain->step(), 50.0);
  EXPECT_TRUE(chain->ladder().empty());
  EXPECT_TRUE(chain->view().rows.empty());
  const Contract* fut = chain->contract(0, "FUT");
  ASSERT_NE(fut, nullptr);
  EXPECT_EQ(fut->token, "fut");
  EXPECT_EQ(chain->contract(25'000, "CE"), nullptr);
  EXPECT_EQ(chain->contract(0, "EQ"), nullptr);
  // Only the reference is held.
  EXPECT_EQ(feed_keys(), (std::set<FeedKey>{SPOT_KEY}));
}

TEST_F(ChainTest, QuotesCarryGreeksOnlyWithAPrice) {
  spot(25'000);
  chain->select("NIFTY", chain_expiry());
  option("c25000", 210.5);
  option("p25000", 0.0);  // a frame without a price
  const SysTime now = std::chrono::sys_days(chain_expiry()) - std::chrono::days(30);
  const auto v = chain->view(now);
  EXPECT_EQ(v.expiry, chain_expiry());
  EXPECT_FALSE(v.reference_stale);
  const ChainRow* atm = nullptr;
  for (const auto& r : v.rows)
    if (r.strike == 25'000) atm = &r;
  ASSERT_NE(atm, nullptr);
  ASSERT_TRUE(atm->ce && atm->pe);
  EXPECT_EQ(atm->ce->ltp(), 210.5);
  ASSERT_TRUE(atm->ce->greeks);
  const auto direct = greeks(210.5, 25'000, 25'000, chain_expiry(), true, now);
  ASSERT_TRUE(direct);
  EXPECT_DOUBLE_EQ(atm->ce->greeks->iv, direct->iv);
  EXPECT_GT(atm->ce->greeks->delta, 0.5);
  EXPECT_TRUE(atm->pe->tick);
  EXPECT_FALSE(atm->pe->ltp());
  EXPECT_FALSE(atm->pe->greeks);
  EXPECT_FALSE(atm->pe->stale(wall));
  EXPECT_TRUE(atm->pe->stale(wall + 61));
  // An unquoted side has no tick and counts as stale.
  EXPECT_FALSE(v.rows.front().ce->tick);
  EXPECT_TRUE(v.rows.front().ce->stale());
}

// Two threads select and view while a third ingests ticks; afterwards the feed holds exactly the
// chain's subscriptions, and a close returns every one.
TEST_F(ChainTest, ConcurrentSelectViewAndIngest) {
  spot(25'000);
  chain->select("NIFTY", chain_expiry());
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    double price = 24'600;
    int n = 0;
    while (!stop.load()) {
      price = price >= 25'400 ? 24'600 : price + 37;
      feed->ingest(price_tick(SPOT_KEY, price, wall));
      feed->ingest(price_tick({"NFO", "c" + std::to_string(24'000 + 50 * (n++ % 40))}, 100, wall));
    }
  });
  auto worker = [&](int seed) {
    for (int i = 0; i < 300; ++i) {
      if ((i + seed) % 7 == 0) chain->select("NIFTY", chain_expiry(), 2 + (i + seed) % 9);
      if ((i + seed) % 11 == 0) chain->set_reference(i % 2 ? *chain->contract(0, "FUT") : *master->reference("NIFTY"));
      mono += 1;
      (void)chain->view();
    }
  };
  std::thread a(worker, 0), b(worker, 5);
  a.join();
  b.join();
  stop = true;
  ticker.join();
  const auto v = chain->view();
  EXPECT_EQ(feed_keys(), expected_keys(v));
  EXPECT_EQ(conn->broker_keys(), expected_keys(v));
  chain->close();
  EXPECT_TRUE(feed->subscribed().empty());
  EXPECT_TRUE(conn->broker_keys().empty());
}
