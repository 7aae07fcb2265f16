// How many reads the engine's follow-up schedule sends Zerodha for the orders of one account, against
// the fake holding Kite's published limit of 10 requests a second on every endpoint but order
// placement. Kite answers past it with 429, and a follow-up read lost that way is a status the
// engine does not learn until the next one.
#include "brokers/zerodha/kite_hosts.h"
#include "engine/adapters/native_adapters.h"
#include "engine/engine_fixture.h"
#include "fakes/fake_kite.h"

#include <algorithm>

namespace velmora::testing_engine {
namespace {

constexpr int KITE_READS_PER_SECOND = 10;

// The most reads of `times` inside any one-second window.
int busiest_second(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  int most = 0;
  for (std::size_t i = 0, j = 0; j < times.size(); ++j) {
    while (times[j] - times[i] >= 1.0) ++i;
    most = std::max(most, static_cast<int>(j - i + 1));
  }
  return most;
}

class KiteFollowUps : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    kite.limit_reads(KITE_READS_PER_SECOND);
    const nlohmann::json headers = {{"Authorization", "token " + kite.api_key + ":" + kite.access_token},
                                    {"API", kite.api_key},
                                    {"AccessToken", kite.access_token}};
    auto adapter = std::make_shared<engine::adapters::ZerodhaAdapter>(headers, std::nullopt,
                                                                      brokers::zerodha::kite_hosts_at(kite.origin()));
    master = std::make_shared<ContractMaster>(
        "Zerodha", std::vector<Contract>{option("Zerodha", "9101", 24000, "CE"), option("Zerodha", "9102", 24000, "PE"),
                                         option("Zerodha", "9103", 24100, "CE")});
    feed = std::make_shared<FeedService>("Zerodha", [this] { return clock.epoch_s(); });
    engine->register_account(runtime("Zerodha:ZR1", "Zerodha", "ZR1", master, feed, adapter));
  }

  // Places one resting LIMIT buy per contract, back to back, and waits for every follow-up.
  std::vector<std::string> enter(const std::vector<Contract>& legs) {
    std::vector<std::string> ids;
    for (const auto& c : legs) {
      tick(*feed, c.token, 100.0);
      auto r = engine->place(intent(c, "buy", 1, "LIMIT", 99.5), {{"Zerodha:ZR1"}}, "live");
      EXPECT_TRUE(r.at(0).ok) << r.at(0).message;
      for (const auto& o : orders_of(r.at(0).trade->id, "entry"))
        if (o.broker_order_id) ids.push_back(*o.broker_order_id);
    }
    EXPECT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 30000));
    return ids;
  }

  fakes::FakeKite kite;
  std::shared_ptr<ContractMaster> master;
  std::shared_ptr<FeedService> feed;
};

TEST_F(KiteFollowUps, EntriesStayUnderTheRateLimit) {
  // One leg, then three legs entered back to back on the same account while the first is followed.
  const std::vector<Contract> legs = {option("Zerodha", "9101", 24000, "CE"), option("Zerodha", "9102", 24000, "PE"),
                                      option("Zerodha", "9103", 24100, "CE")};
  for (std::size_t n : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(n);
    const auto ids = enter({legs.begin(), legs.begin() + static_cast<std::ptrdiff_t>(n)});
    ASSERT_EQ(ids.size(), n);
    EXPECT_EQ(kite.throttled(), 0);
    EXPECT_LE(busiest_second(kite.read_times()), KITE_READS_PER_SECOND);
  }
  // Every entry's state came from a read: the fake rests them all.
  for (const auto& t : ledger->trades())
    for (const auto& o : orders_of(t.id, "entry")) EXPECT_EQ(o.status, "open") << o.id;
}

TEST_F(KiteFollowUps, AFillDuringTheFollowUpsIsSeen) {
  const Contract leg = option("Zerodha", "9101", 24000, "CE");
  tick(*feed, leg.token, 100.0);
  auto r = engine->place(intent(leg, "buy", 1, "LIMIT", 99.5), {{"Zerodha:ZR1"}}, "live");
  ASSERT_TRUE(r.at(0).ok) << r.at(0).message;
  const auto entry = orders_of(r.at(0).trade->id, "entry").at(0);
  ASSERT_TRUE(entry.broker_order_id);
  kite.set_history(*entry.broker_order_id,
                   nlohmann::json::array({{{"status", "OPEN"}},
                                          {{"status", "COMPLETE"}, {"filled_quantity", 75}, {"average_price", 99.5}}}));
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 30000));
  const auto read = orders_of(r.at(0).trade->id, "entry").at(0);
  EXPECT_EQ(read.status, "complete");
  EXPECT_EQ(read.filled_qty, 75);
  EXPECT_EQ(kite.throttled(), 0);
}

}  // namespace
}  // namespace velmora::testing_engine
