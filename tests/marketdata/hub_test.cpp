/*
 * Exercises the hub that keeps one feed per account, mostly with connectors driven by hand instead
 * of sockets. The hub is given a builder for a broker's contract master and a factory for
 * connectors; the tests keep each connector made, fire ticks and states through it and read its
 * counters. A feed object outlasts its connector: a new token, or a renewal after a pause, puts a
 * new connector under the same feed, while a drop makes the next feed a new object. Some tests use
 * the real connectors or the hub's own factory instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "brokers/broker_session.h"
#include "fakes/fake_http_server.h"
#include "fakes/ws_fake.h"
#include "marketdata/connector_factory.h"
#include "marketdata/market_data_hub.h"
#include "marketdata/noren_connector.h"
#include "marketdata/subscription_stream.h"
#include "stream_test_util.h"

using namespace velmora::marketdata;
using velmora::brokers::BrokerSession;

namespace {

// A connector that opens no connection: it counts starts and stops, collects subscribed keys, and
// reports a tick or state only when a test calls for it. Callbacks and keys are written under mu
// and the counters are atomic, since a hub may be used from several threads.
class FakeConnector : public FeedConnector {
 public:
  explicit FakeConnector(SessionHeaders h) : headers(std::move(h)) {}
  void set_callbacks(TickFn t, StateFn s) override {
    std::lock_guard lock(mu);
    on_tick = std::move(t);
    on_state = std::move(s);
  }
  void start() override { ++starts; }
  void stop() override { ++stops; }
  void subscribe(const std::vector<FeedKey>& keys) override {
    std::lock_guard lock(mu);
    // Keys are appended without removing repeats, so a key subscribed twice shows up as two
    // entries.
    subscribed.insert(subscribed.end(), keys.begin(), keys.end());
  }
  void unsubscribe(const std::vector<FeedKey>&) override {}
  void tick(double ltp) {
    // The callback is copied under the lock and called after it is released. The mutex is not
    // recursive, so a callback that came back into subscribe() or set_callbacks() would otherwise
    // deadlock.
    TickFn f;
    {
      std::lock_guard lock(mu);
      f = on_tick;
    }
    Tick t;
    t.exchange = "NFO";
    t.token = "1";
    t.ltp = ltp;
    t.ts = 1;
    if (f) f(t);
  }
  void state(bool up) {
    StateFn f;
    {
      std::lock_guard lock(mu);
      f = on_state;
    }
    if (f) f(up, "open");
  }
  SessionHeaders headers;
  std::mutex mu;
  TickFn on_tick;
  StateFn on_state;
  std::atomic<int> starts{0}, stops{0};
  std::vector<FeedKey> subscribed;
};

// Connectors in the order they were made: index 0 is the first, index 1 its replacement. The
// shared pointers keep an old connector alive after the hub has let go of it, so a test can still
// fire its callbacks.
struct Made {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeConnector>> list;
  std::shared_ptr<FakeConnector> at(std::size_t i) {
    std::lock_guard lock(mu);
    return list.at(i);
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return list.size();
  }
};

// The returned factory holds a reference to made, which must therefore outlive the hub; the tests
// declare it first.
MarketDataHub::ConnectorFactory factory_into(Made& made) {
  return [&made](const std::string&, const SessionHeaders& h, std::shared_ptr<const ContractMaster>) {
    auto c = std::make_shared<FakeConnector>(h);
    std::lock_guard lock(made.mu);
    made.list.push_back(c);
    return std::shared_ptr<FeedConnector>(c);
  };
}

// Returns a master without contracts and touches no file. The counter is optional, and where given
// it must outlive the hub.
MarketDataHub::MasterBuilder empty_masters(std::atomic<int>* builds = nullptr) {
  return [builds](const std::string& broker, const std::filesystem::path&, bool) {
    if (builds) ++*builds;
    return std::make_shared<const ContractMaster>(broker, std::vector<Contract>{});
  };
}

BrokerSession session(const std::string& broker, const std::string& client, nlohmann::json headers) {
  return BrokerSession::make(broker, client, std::move(headers));
}

}  // namespace

TEST(MarketDataHub, SameSessionSameFeedNewTokenMovesIt) {
  Made made;
  MarketDataHub hub(std::filesystem::temp_directory_path(), empty_masters(), factory_into(made));
  const auto s1 = session("Dhan", "C1", {{"access-token", "t1"}, {"dhanClientId", "C1"}});
  auto f1 = hub.ensure_feed(s1);
  // The same session again must give back the running feed: still one connector, started once.
  auto f2 = hub.ensure_feed(s1);
  EXPECT_EQ(f1, f2);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made.at(0)->starts, 1);
  EXPECT_EQ(hub.feed(s1.account_key), f1);

  std::vector<double> heard;
  // The listener is attached to the feed, not to a connector, so it has to survive the swap below
  // without being added again.
  f1->add_listener([&](const Tick& t) { heard.push_back(t.ltp); });
  made.at(0)->state(true);
  f1->subscribe({{"NFO", "1"}});
  auto old_c = made.at(0);

  const auto s2 = session("Dhan", "C1", {{"access-token", "t2"}, {"dhanClientId", "C1"}});
  hub.renew_feed(s2);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(hub.feed(s1.account_key), f1);  // same object on the new connector
  EXPECT_GE(old_c->stops, 1);
  EXPECT_EQ(made.at(1)->headers.at("access-token"), "t2");
  // Only the 7 may be heard: had the old connector still been wired to the feed, the list would be
  // {5, 7}.
  old_c->tick(5);  // late frame of the old socket
  made.at(1)->state(true);
  made.at(1)->tick(7);
  EXPECT_EQ(heard, std::vector<double>{7});
  // The key was subscribed before the renewal; the feed must pass it to the new connector by
  // itself, and exactly once.
  EXPECT_EQ(made.at(1)->subscribed, std::vector<FeedKey>{FeedKey("NFO", "1")});
}

TEST(MarketDataHub, PauseRenewAndDrop) {
  Made made;
  MarketDataHub hub(std::filesystem::temp_directory_path(), empty_masters(), factory_into(made));
  const auto s = session("Dhan", "C2", {{"access-token", "t"}});
  hub.renew_feed(s);  // no tool took the account up: nothing
  EXPECT_EQ(made.size(), 0u);
  EXPECT_EQ(hub.feed(s.account_key), nullptr);

  auto f = hub.ensure_feed(s);
  hub.pause_feed(s.account_key);
  // A second pause must have no effect, hence exactly one stop below.
  hub.pause_feed(s.account_key);
  EXPECT_EQ(made.at(0)->stops, 1);
  EXPECT_TRUE(hub.is_paused(s.account_key));
  hub.renew_feed(s);  // same headers, but paused: re-opened
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made.at(1)->starts, 1);
  EXPECT_FALSE(hub.is_paused(s.account_key));
  EXPECT_EQ(hub.feed(s.account_key), f);

  // An account that was never taken up: the call must simply return.
  hub.drop_feed("Dhan:nobody");
  hub.drop_feed(s.account_key);
  EXPECT_EQ(hub.feed(s.account_key), nullptr);
  EXPECT_GE(made.at(1)->stops, 1);
  auto again = hub.ensure_feed(s);
  // f still holds the old feed, so its address can't be reused and different pointers do mean
  // different objects.
  EXPECT_NE(again, f);  // a dropped account gets a new object
}

TEST(MarketDataHub, KotakUserIdAndRememberedHeaders) {
  Made made;
  std::atomic<int> builds{0};
  MarketDataHub hub(std::filesystem::temp_directory_path(), empty_masters(&builds), factory_into(made));
  const auto s = session("Kotak", "K1", {{"Sid", "s"}, {"Auth", "a"}});
  hub.ensure_feed(s);
  ASSERT_EQ(made.size(), 1u);
  // The session's headers hold no such entry; it is added from the client id on the way to the
  // connector.
  EXPECT_EQ(made.at(0)->headers.at("_user_id"), "K1");
  EXPECT_EQ(builds, 1);
  EXPECT_TRUE(hub.has_master("Kotak"));
  // The note given to the connector is not part of what the hub compares against.
  hub.ensure_feed(s);
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(builds, 1);
  // The flag forces a new build even though a master is already held, so the count goes from 1 to
  // 2.
  hub.master("Kotak", true);
  EXPECT_EQ(builds, 2);
}

TEST(MarketDataHub, BrokersWithoutAConnectorAreRefused) {
  // No factory is passed, so the hub falls back on its own, which is the one that throws.
  MarketDataHub hub(std::filesystem::temp_directory_path(), empty_masters());
  try {
    hub.ensure_feed(session("Sharekhan", "Z1", {{"API", "k"}}));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no feed connector for Sharekhan");
  }
  // The failed call must not leave a half-made feed behind.
  EXPECT_EQ(hub.feed("Sharekhan:Z1"), nullptr);
}

TEST(MarketDataHub, PauseNeverWaitsOnAnotherAccountsDownload) {
  Made made;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, building = false;
  // Stands in for a slow download: it reports through building that it was entered, then sleeps
  // until release is set.
  MarketDataHub::MasterBuilder blocking = [&](const std::string& broker, const std::filesystem::path&, bool) {
    std::unique_lock lock(mu);
    building = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::make_shared<const ContractMaster>(broker, std::vector<Contract>{});
  };
  MarketDataHub hub(std::filesystem::temp_directory_path(), blocking, factory_into(made));
  const auto dhan = session("Dhan", "D1", {{"access-token", "t"}});
  // release is still false and is only set later on this same thread, so this feed has to come up
  // without the builder; otherwise the test would hang here.
  hub.ensure_feed(dhan);

  auto slow = std::async(std::launch::async, [&] {
    return hub.ensure_feed(session("Upstox", "U1", {{"Authorization", "b"}}));
  });
  {
    std::unique_lock lock(mu);
    // Waits until the other thread is inside the builder. Without this the quick calls might run
    // before the download began and prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return building; }));
  }
  // The download is still blocked; these return on their own.
  auto quick = std::async(std::launch::async, [&] {
    hub.pause_feed(dhan.account_key);
    // Besides the pause, nothing of the unfinished account may be visible yet: neither its master
    // nor its feed.
    return hub.is_paused(dhan.account_key) && !hub.has_master("Upstox") && hub.feed("Upstox:U1") == nullptr;
  });
  ASSERT_EQ(quick.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(quick.get());
  {
    // Set under the mutex the builder waits with, so the change can't slip in between its check of
    // release and its going to sleep, where the wake-up would be lost.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(slow.get(), nullptr);
  EXPECT_TRUE(hub.has_master("Upstox"));
}

TEST(MarketDataHub, AliceBlueSocketSessionBeforeTheFeed) {
  std::mutex mu;
  std::vector<velmora::fakes::FakeRequest> seen;
  // The handler runs apart from the test's own thread, so seen is shared and is locked on both
  // sides.
  velmora::fakes::FakeHttpServer api([&](const velmora::fakes::FakeRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    return velmora::fakes::FakeReply{200, R"({"stat":"Ok"})", "application/json", {}};
  });
  velmora::fakes::WsFake ws;
  std::vector<std::shared_ptr<AliceBlueConnector>> made;
  auto factory = [&](const std::string&, const SessionHeaders& h, std::shared_ptr<const ContractMaster>) {
    // The second session's API host is closed: the request fails and the feed starts anyway.
    auto c = std::make_shared<AliceBlueConnector>(h, ws.url(""), made.empty() ? api.origin() : "http://127.0.0.1:1");
    // Added after the host was chosen, so made.empty() holds for the first session only.
    made.push_back(c);
    return std::shared_ptr<FeedConnector>(c);
  };
  MarketDataHub hub(std::filesystem::temp_directory_path(), empty_masters(), factory);
  auto feed = hub.ensure_feed(
      session("AliceBlue", "AB7", {{"ID", "AB7"}, {"susertoken", "t1"}, {"Authorization", "Bearer x"}}));
  {
    std::lock_guard lock(mu);
    // Checked without waiting: the request has to be complete by the time ensure_feed returns.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path(), "/open-api/od/v1/profile/createWsSess");
    // Compared as parsed JSON, so the order of members and blanks don't matter.
    EXPECT_EQ(nlohmann::json::parse(seen[0].body), nlohmann::json::parse(R"({"source":"API","userId":"AB7"})"));
    EXPECT_EQ(seen[0].header("authorization"), "Bearer x");
  }
  // The changed token calls for a second connector, which gets the closed host.
  hub.ensure_feed(session("AliceBlue", "AB7", {{"ID", "AB7"}, {"susertoken", "t2"}}));
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(test::wait_until([&] { return made[1]->running(); }));
  // Stops the feeds while the fake servers are still up.
  hub.stop_all();
}

TEST(MarketDataHub, StreamsGetTheMasterAndEveryBrokerHasAConnector) {
  auto master = std::make_shared<const ContractMaster>("Kotak", std::vector<Contract>{});
  // The cast gives null if the connector made is not a SubscriptionStream, which the next line
  // reports.
  auto kotak = std::dynamic_pointer_cast<SubscriptionStream>(make_connector("Kotak", {{"Sid", "s"}}, master));
  ASSERT_NE(kotak, nullptr);
  // Compares pointers: the stream must hold this very master, not an equal copy.
  EXPECT_EQ(kotak->master(), master);
  for (const char* broker :
       {"Dhan", "AliceBlue", "Finvasia", "AngelOne", "Zerodha", "Firstock", "Kotak", "Upstox", "Groww"})
    EXPECT_NE(make_connector(broker, {}), nullptr) << broker;
  try {
    make_connector("Nobody", {});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no feed connector for Nobody");
  }

  // The hub's own factory hands the master to the stream it makes.
  MarketDataHub hub(std::filesystem::temp_directory_path(), empty_masters());
  auto feed = hub.ensure_feed(session("Kotak", "K1", {{"Sid", "s"}, {"_feed_url", "wss://evil.example/x"}}));
  // Nothing here asked for the master directly, so ensure_feed must have built it on the way.
  EXPECT_TRUE(hub.has_master("Kotak"));
  hub.stop_all();
}
