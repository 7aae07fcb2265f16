#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "marketdata/feed_service.h"

using namespace velmora::marketdata;

namespace {

// A connector that records what the service asks of it.
class RecordingConnector : public FeedConnector {
 public:
  void set_callbacks(TickFn t, StateFn s) override {
    std::lock_guard lock(mu);
    on_tick = std::move(t);
    on_state = std::move(s);
  }
  void start() override { ++starts; }
  void stop() override { ++stops; }
  void subscribe(const std::vector<FeedKey>& keys) override {
    if (gate) gate();
    std::lock_guard lock(mu);
    calls.push_back({"sub", keys});
    for (const auto& k : keys) at_broker[k] = true;
  }
  void unsubscribe(const std::vector<FeedKey>& keys) override {
    std::lock_guard lock(mu);
    calls.push_back({"unsub", keys});
    for (const auto& k : keys) at_broker[k] = false;
  }
  void tick(const Tick& t) {
    TickFn f;
    {
      std::lock_guard lock(mu);
      f = on_tick;
    }
    if (f) f(t);
  }
  void state(bool up, const std::string& d) {
    StateFn f;
    {
      std::lock_guard lock(mu);
      f = on_state;
    }
    if (f) f(up, d);
  }

  std::function<void()> gate;  // runs before a subscribe is recorded; may block
  std::mutex mu;
  TickFn on_tick;
  StateFn on_state;
  std::atomic<int> starts{0}, stops{0};
  std::vector<std::pair<std::string, std::vector<FeedKey>>> calls;
  std::map<FeedKey, bool> at_broker;
};

Tick tick(double ltp, double ts, std::string token = "1") {
  Tick t;
  t.exchange = "NFO";
  t.token = std::move(token);
  t.ltp = ltp;
  t.ts = ts;
  return t;
}

}  // namespace

TEST(FeedService, ReferenceCountsAndReplay) {
  FeedService f("Dhan");
  auto c = std::make_shared<RecordingConnector>();
  f.attach(c);
  const FeedKey a{"NFO", "1"}, b{"NFO", "2"};
  f.subscribe({a, a});  // not connected: nothing goes out
  EXPECT_TRUE(c->calls.empty());
  c->state(true, "open");
  ASSERT_EQ(c->calls.size(), 1u);
  EXPECT_EQ(c->calls[0].second, std::vector<FeedKey>{a});
  f.subscribe({b});
  EXPECT_EQ(c->calls.back(), (std::pair<std::string, std::vector<FeedKey>>{"sub", {b}}));
  f.unsubscribe({a});  // one of two references: still subscribed
  EXPECT_EQ(c->calls.size(), 2u);
  f.unsubscribe({a});
  EXPECT_EQ(c->calls.back(), (std::pair<std::string, std::vector<FeedKey>>{"unsub", {a}}));
  EXPECT_EQ(f.subscribed(), std::vector<FeedKey>{b});
  f.unsubscribe({FeedKey{"NFO", "never"}});
  EXPECT_EQ(c->calls.back().second, std::vector<FeedKey>{FeedKey("NFO", "never")});
  // Every connected report replays the whole set.
  c->state(true, "open");
  EXPECT_EQ(c->calls.back(), (std::pair<std::string, std::vector<FeedKey>>{"sub", {b}}));
  EXPECT_TRUE(f.connected());
  EXPECT_EQ(f.detail(), "open");
  f.stop();
  EXPECT_FALSE(f.connected());
  EXPECT_EQ(f.detail(), "open");
  EXPECT_EQ(f.subscribed(), std::vector<FeedKey>{b});
}

TEST(FeedService, MergeLtpAndStaleness) {
  double now = 1000.0;
  FeedService f("Dhan", [&now] { return now; });
  Tick first = tick(100, 900);
  first.bid = 99;
  f.ingest(first);
  Tick second = tick(0, 939);
  second.ask = 101;
  f.ingest(second);
  auto s = f.snapshot("NFO", "1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ltp, 100);
  EXPECT_EQ(s->bid, 99);
  EXPECT_EQ(s->ask, 101);
  EXPECT_EQ(s->ts, 939);
  EXPECT_EQ(f.last_tick_at(), 939);
  EXPECT_FALSE(s->oi);

  EXPECT_EQ(f.ltp("NFO", "1", std::nullopt), 100);
  EXPECT_EQ(f.ltp("NFO", "1", 61.0), 100);
  EXPECT_EQ(f.ltp("NFO", "1", 60.0), std::nullopt);  // 61 seconds old
  EXPECT_EQ(f.ltp("NFO", "2", std::nullopt), std::nullopt);
  f.ingest(tick(0, 999, "3"));  // first tick without a price is stored as it came
  EXPECT_TRUE(f.snapshot("NFO", "3"));
  EXPECT_EQ(f.ltp("NFO", "3", std::nullopt), std::nullopt);

  Tick never = tick(5, 0);
  EXPECT_TRUE(never.is_stale(1e9, 0.0));
  EXPECT_FALSE(tick(5, 990).is_stale(STALE_AFTER_S, 1000.0));
  EXPECT_TRUE(tick(5, 900).is_stale(STALE_AFTER_S, 1000.0));
}

TEST(FeedService, ListenersAndAttach) {
  FeedService f("Dhan");
  auto old_c = std::make_shared<RecordingConnector>();
  f.attach(old_c);
  TickFn stale_tick = old_c->on_tick;  // a frame already in flight on the old socket
  StateFn stale_state = old_c->on_state;
  std::vector<std::string> seen;
  f.add_listener([&](const Tick& t) { seen.push_back("a" + t.token); });
  f.add_listener([](const Tick&) { throw std::runtime_error("boom"); });
  FeedService::ListenerId idc = f.add_listener([&](const Tick& t) { seen.push_back("c" + t.token); });
  old_c->tick(tick(10, 1, "1"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "c1"}));  // a failing listener does not stop the rest
  f.remove_listener(idc);
  f.remove_listener(12345);

  auto new_c = std::make_shared<RecordingConnector>();
  f.attach(new_c);
  EXPECT_FALSE(old_c->on_tick);  // muted
  stale_tick(tick(11, 2, "1"));
  stale_state(true, "late");
  EXPECT_EQ(f.snapshot("NFO", "1")->ltp, 10);
  EXPECT_FALSE(f.connected());
  new_c->tick(tick(12, 3, "1"));
  EXPECT_EQ(f.snapshot("NFO", "1")->ltp, 12);
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "c1", "a1"}));
  f.start();
  EXPECT_EQ(new_c->starts, 1);
  EXPECT_EQ(old_c->starts, 0);
}

// Whatever a listener captured may go once remove_listener returns: a call already under way is
// waited for, a tick holding an older copy of the list skips it, and a listener removing itself
// from inside its own call does not wait for that call.
TEST(FeedService, RemovingAListenerWaitsForItsCallAndEndsItsCalls) {
  FeedService f("Dhan");
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slow_calls{0}, later_calls{0};
  const auto slow = f.add_listener([&](const Tick&) {
    if (slow_calls++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  const auto later = f.add_listener([&](const Tick&) { ++later_calls; });
  std::thread ticking([&] { f.ingest(tick(10, 1, "1")); });
  entered.get_future().wait();  // the slow listener is running; the later one has not been reached

  // The later listener goes while the tick that copied the list is still under way: never called.
  f.remove_listener(later);
  auto removing = std::async(std::launch::async, [&] { f.remove_listener(slow); });
  const bool waited = removing.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
  release.set_value();
  ticking.join();
  removing.get();
  EXPECT_TRUE(waited);  // it returned only after the call under way ended
  EXPECT_EQ(later_calls.load(), 0);
  f.ingest(tick(11, 2, "1"));
  EXPECT_EQ(slow_calls.load(), 1);

  FeedService::ListenerId self = 0;
  int self_calls = 0;
  self = f.add_listener([&](const Tick&) {
    ++self_calls;
    f.remove_listener(self);
  });
  f.ingest(tick(12, 3, "1"));
  f.ingest(tick(13, 4, "1"));
  EXPECT_EQ(self_calls, 1);
}

// Subscribe/unsubscribe races from many threads must leave the broker agreeing with the counts.
TEST(FeedService, RacingCallsKeepBrokerInStep) {
  FeedService f("Dhan");
  auto c = std::make_shared<RecordingConnector>();
  f.attach(c);
  c->state(true, "open");
  const FeedKey k{"NFO", "77"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        f.subscribe({k});
        f.unsubscribe({k});
      }
    });
  f.subscribe({k});  // held throughout by this caller
  for (auto& t : threads) t.join();
  // The service's lock before the connector's, as the service itself takes them.
  EXPECT_EQ(f.subscribed(), std::vector<FeedKey>{k});
  std::lock_guard lock(c->mu);
  EXPECT_TRUE(c->at_broker[k]);
}

// A connector whose subscribe blocks (an HTTP subscribe) holds up only the caller it runs for; the
// others queue their calls, which still reach the connector in order.
TEST(FeedService, ABlockingSubscribeStallsNoOtherCaller) {
  FeedService f("Groww");
  auto c = std::make_shared<RecordingConnector>();
  f.attach(c);
  c->state(true, "open");
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> gated{0};
  c->gate = [&] {
    if (gated++ == 0) {
      entered.set_value();
      released.wait();
    }
  };
  const FeedKey a{"NFO", "1"}, b{"NFO", "2"};
  std::thread first([&] { f.subscribe({a}); });
  entered.get_future().wait();
  auto others = std::async(std::launch::async, [&] {
    f.subscribe({b});
    f.unsubscribe({a});
    return f.subscribed();
  });
  const bool returned = others.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  first.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(others.get(), std::vector<FeedKey>{b});
  std::lock_guard lock(c->mu);
  const std::vector<std::pair<std::string, std::vector<FeedKey>>> want{{"sub", {a}}, {"sub", {b}}, {"unsub", {a}}};
  EXPECT_EQ(c->calls, want);
}

TEST(LogFolding, SameStateLineForThreeMinutes) {
  LineFolder fold;
  std::vector<std::pair<int, int>> written;  // second, held count
  for (int s = 0; s < 180; ++s) {
    // Another text interleaved must not reset the fold of the first.
    fold.pass("feed Dhan: disconnected reconnecting", s + 0.5);
    Fold f = fold.pass("feed Dhan: connected open", s);
    if (f.write) written.emplace_back(s, f.held);
  }
  EXPECT_EQ(written, (std::vector<std::pair<int, int>>{{0, 0}, {60, 59}, {120, 59}}));
}

TEST(LogFolding, RepeatedErrorsAndAnotherText) {
  RepeatFolder fold;
  std::vector<std::pair<int, int>> written;
  for (int s = 0; s < 180; ++s) {
    Fold f = fold.pass("ws error timeout", s);
    if (f.write) written.emplace_back(s, f.held);
  }
  EXPECT_EQ(written, (std::vector<std::pair<int, int>>{{0, 0}, {60, 59}, {120, 59}}));
  Fold other = fold.pass("ws error refused", 181);
  EXPECT_TRUE(other.write);
  EXPECT_EQ(other.held, 0);
  Fold back = fold.pass("ws error timeout", 182);  // a new text for the folder: written, no count
  EXPECT_TRUE(back.write);
  EXPECT_EQ(back.held, 0);
}

#include <sstream>

#include "base/selftest.h"
#include "marketdata/selftest_loader.h"

TEST(MarketDataSelftest, GroupLoads) {
  velmora::base::SelftestRegistry registry;
  velmora::marketdata::register_selftest(registry);
  std::ostringstream out;
  registry.run(out);
  EXPECT_NE(out.str().find("  OK    market data"), std::string::npos) << out.str();
}
