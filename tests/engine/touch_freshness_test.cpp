// A resting exit is worked only from a touch as fresh as the tick that carried it, or from a trade
// through its limit: ticks without depth never make an old bid look new.

#include "engine_fixture.h"

#include "engine/fresh_price.h"
#include "engine/runtime_engine_impl.h"

#include <optional>
#include <vector>

using namespace velmora::testing_engine;

namespace {

std::vector<ScriptedAdapter::BrokerOrder> resting_sells(const ScriptedAdapter& a) {
  std::vector<ScriptedAdapter::BrokerOrder> out;
  for (auto& o : a.orders())
    if (o.request.direction == "sell" && o.status == "open") out.push_back(o);
  return out;
}

class TouchFreshness : public EngineFixture {
 protected:
  // One tick, received `age_s` seconds ago; a none side is not carried by it.
  void quote(double ltp, std::optional<double> bid, std::optional<double> ask, double age_s = 0.0) {
    velmora::marketdata::Tick t;
    t.exchange = "NFO";
    t.token = "111";
    t.ltp = ltp;
    t.bid = bid;
    t.ask = ask;
    t.ts = clock.epoch_s() - age_s;
    dhan_feed->ingest(t);
  }

  void second(const std::string& id) {
    clock.advance_s(1.0);
    engine->_refresh_trade_orders(*ledger->get_trade(id), true);
    ASSERT_TRUE(eventually([&] { return EngineAccess::steps_idle(*engine); }));
  }
};

}  // namespace

TEST_F(TouchFreshness, AnExitMovesOnlyOnAFreshTouchOrATradeThroughIt) {
  struct Row {
    const char* name;
    double bid_age_s;                  // the one depth tick: bid 80, ask 101, this old
    std::optional<double> later_bid;   // what each later second's tick carries as the bid
    double later_ltp;                  // and as its last price
    double ends_at;                    // the exit's limit (placed at 95) after ten seconds
  } rows[] = {
      {"a bid ten minutes old under trades at 100 that carry no depth", 600, std::nullopt, 100, 95},
      {"a bid seen now, then an empty bid, under trades at 100", 0, 0.0, 100, 95},
      {"a fresh bid below the limit every second", 0, 80.0, 100, 76},
      {"an old bid, and the last trade through the limit", 600, std::nullopt, 80, 76},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dhan_feed = std::make_shared<FeedService>("Dhan", [this] { return clock.epoch_s(); });
    make_engine();
    dhan_live->fill_at_once = true;
    const Trade leg = open_leg("live", 1, "buy");
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    dhan_live->fill_at_once = false;
    quote(100.0, 80.0, 101.0, row.bid_age_s);
    quote(100.0, std::nullopt, std::nullopt);
    const ExitResult r = engine->exit(leg.id);
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    const auto first = resting_sells(*dhan_live);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_DOUBLE_EQ(first[0].request.price, 95.0);
    for (int s = 0; s < 10; ++s) {
      quote(row.later_ltp, row.later_bid, row.later_bid ? std::optional(101.0) : std::nullopt);
      second(leg.id);
    }
    const auto last = resting_sells(*dhan_live);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_DOUBLE_EQ(last[0].request.price, row.ends_at);
    ASSERT_TRUE(dhan_live->trade_if_open(last[0].id, last[0].request.price));
    ASSERT_TRUE(eventually(
        [&] {
          engine->_refresh_trade_orders(*ledger->get_trade(leg.id), true);
          return ledger->get_trade(leg.id)->status == "closed";
        },
        8000));
  }
}

// The rule itself: each side is judged by its own stamp, and an empty side is no price.
TEST(FreshTouch, EachSideIsJudgedByItsOwnStamp) {
  using velmora::engine::Touch;
  struct Source : velmora::engine::LastPriceSource {
    Touch t;
    std::optional<double> ltp(std::string_view, std::string_view, std::optional<double>) const override {
      return 100.0;
    }
    Touch touch(std::string_view, std::string_view) const override { return t; }
  } source;
  velmora::marketdata::Contract c;
  c.exchange = "NFO";
  c.token = "1";
  const auto now = india_time(2026, 12, 15, 11, 0);  // in session: 60 seconds at most
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  const auto night = india_time(2026, 12, 15, 23, 59);  // out of session: any age
  const double night_s = std::chrono::duration<double>(night.time_since_epoch()).count();
  struct Row {
    const char* name;
    Touch given;
    velmora::engine::TimePoint at;
    std::optional<double> bid, ask;
  } rows[] = {
      {"both fresh", {80.0, 81.0, now_s - 1, now_s - 59}, now, 80.0, 81.0},
      {"a stale bid beside a fresh ask", {80.0, 81.0, now_s - 61, now_s - 1}, now, std::nullopt, 81.0},
      {"an empty bid", {0.0, 81.0, now_s, now_s}, now, std::nullopt, 81.0},
      {"a side never stamped", {80.0, 81.0, 0.0, now_s}, now, std::nullopt, 81.0},
      {"out of session any age counts", {80.0, 81.0, night_s - 3600, night_s - 3600}, night, 80.0, 81.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    source.t = row.given;
    const Touch got = velmora::engine::fresh_touch(source, c, velmora::engine::MarketSessions{}, row.at);
    EXPECT_EQ(got.bid, row.bid);
    EXPECT_EQ(got.ask, row.ask);
  }
}
