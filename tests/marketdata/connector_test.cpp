#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "brokers/broker_session.h"
#include "fakes/ws_fake.h"
#include "marketdata/connector.h"
#include "marketdata/feed_service.h"
#include "marketdata/market_data_hub.h"

using namespace velmora::marketdata;
using velmora::fakes::WsFake;

namespace {

template <typename Pred>
bool wait_until(Pred pred, double seconds = 5.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class TestConnector : public Connector {
 public:
  TestConnector() : Connector("TestConnector") {
    set_clock([this] { return clock.load(); });
    set_callbacks({}, [this](bool up, const std::string& d) {
      std::lock_guard lock(mu);
      states.emplace_back(up, d);
    });
  }
  ~TestConnector() override { stop_and_join(); }

  // Records the waits; `on_sleep` may change the server between attempts.
  void record_sleeps(std::size_t stop_after, std::function<void(std::size_t)> on_sleep = {}) {
    set_sleeper([this, stop_after, on_sleep](double s) {
      std::size_t n;
      {
        std::lock_guard lock(mu);
        sleeps.push_back(s);
        n = sleeps.size();
      }
      if (on_sleep) on_sleep(n);
      if (n >= stop_after) stop();
    });
  }

  std::vector<std::string> log_lines(const std::string& part) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : logs)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  std::string last_detail() {
    std::lock_guard lock(mu);
    return states.empty() ? std::string() : states.back().second;
  }
  std::vector<double> recorded_sleeps() {
    std::lock_guard lock(mu);
    return sleeps;
  }

  using Connector::send;
  std::mutex mu;
  std::vector<double> sleeps;
  std::vector<std::string> logs;
  std::vector<std::pair<bool, std::string>> states;
  std::vector<std::pair<std::string, bool>> messages;
  std::atomic<double> clock{1000.0};
  std::function<void()> open_hook;
  std::function<std::string()> url_hook;

 protected:
  std::vector<std::pair<std::string, std::string>> headers() const override { return {{"X-Feed-Test", "yes"}}; }
  std::string connection_url() override { return url_hook ? url_hook() : url; }
  void on_open() override {
    emit_state(true, "open");
    if (open_hook) open_hook();
  }
  void on_message(std::string_view data, bool binary) override {
    std::lock_guard lock(mu);
    messages.emplace_back(std::string(data), binary);
  }
  void write_log(Level, const std::string& line, const std::string&) override {
    std::lock_guard lock(mu);
    logs.push_back(line);
  }
};

}  // namespace

TEST(Connector, PlainFailuresDoubleUpToTheCap) {
  WsFake fake;
  fake.set_mode(WsFake::Mode::refuse, 500);
  TestConnector c;
  c.url = fake.url();
  c.record_sleeps(7);
  c.start();
  ASSERT_TRUE(wait_until([&] { return !c.running(); }));
  EXPECT_EQ(c.recorded_sleeps(), (std::vector<double>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(c.last_detail(), "Handshake status 500 Internal Server Error");
  // Identical errors inside a minute are written once.
  EXPECT_EQ(c.log_lines("TestConnector: ws error Handshake status 500").size(), 1u);
}

TEST(Connector, ThrottlingSlowsTheRetries) {
  WsFake fake;
  fake.set_mode(WsFake::Mode::refuse, 429);
  TestConnector c;
  c.url = fake.url();
  c.record_sleeps(8, [&](std::size_t n) {
    if (n == 5) fake.set_mode(WsFake::Mode::refuse, 500);
  });
  c.start();
  ASSERT_TRUE(wait_until([&] { return !c.running(); }));
  EXPECT_EQ(c.recorded_sleeps(), (std::vector<double>{60, 120, 240, 300, 300, 300, 30, 30}));
}

TEST(Connector, HealthyDropResetsTheBackoff) {
  WsFake fake;
  fake.set_mode(WsFake::Mode::refuse, 500);
  TestConnector c;
  c.url = fake.url();
  c.open_hook = [&] {
    c.clock = c.clock + 6.0;  // the socket stays up six seconds
    wait_until([&] { return fake.open_sessions() == 1; });
    fake.close_clients();
  };
  c.record_sleeps(4,
                  [&](std::size_t n) { fake.set_mode(n == 1 ? WsFake::Mode::stay_open : WsFake::Mode::refuse, 500); });
  c.start();
  ASSERT_TRUE(wait_until([&] { return !c.running(); }));
  EXPECT_EQ(c.recorded_sleeps(), (std::vector<double>{1, 1, 1, 2}));
  std::lock_guard lock(c.mu);
  const std::vector<std::pair<bool, std::string>> want_tail{
      {true, "open"}, {false, "closed 1001 "}, {false, "reconnecting"}};
  auto it = std::search(c.states.begin(), c.states.end(), want_tail.begin(), want_tail.end());
  EXPECT_NE(it, c.states.end());
}

TEST(Connector, SocketsClosedAtOnceGiveTheHintOnce) {
  WsFake fake;
  fake.set_mode(WsFake::Mode::accept_and_close);
  TestConnector c;
  c.url = fake.url();
  c.record_sleeps(4);
  c.start();
  ASSERT_TRUE(wait_until([&] { return !c.running(); }));
  EXPECT_EQ(fake.handshakes(), 4);
  const auto hints = c.log_lines("accepted and closed");
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0],
            "TestConnector: the server accepted and closed 3 sockets in a row. The broker is refusing this session "
            "for the feed.");
  EXPECT_EQ(c.last_detail(), "closed 1000 ");
}

TEST(Connector, ForbiddenMeansNoPlanAndStopEndsTheWait) {
  WsFake fake;
  fake.set_mode(WsFake::Mode::refuse, 403);
  TestConnector c;
  c.url = fake.url();
  c.forbidden_means_no_plan = true;
  c.start();
  ASSERT_TRUE(wait_until([&] { return c.last_detail() == "The broker is refusing this session for the feed."; }));
  const auto lines = c.log_lines("ws error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "TestConnector: ws error Handshake status 403 Forbidden -- The broker is refusing this session for the feed.");
  const auto t0 = std::chrono::steady_clock::now();
  c.stop();
  ASSERT_TRUE(wait_until([&] { return !c.running(); }, 2.0));
  c.stop_and_join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(fake.handshakes(), 1);
}

TEST(Connector, OpenSocketHeadersFramesPingsAndSend) {
  WsFake fake;
  fake.set_greeting({std::string("\x02\x00\x10", 3)});
  TestConnector c;
  c.url = fake.url("/feed?token=abc");
  c.ping_interval = 0.05;
  c.ping_payload = "hello";
  c.start();
  c.start();  // a second start runs no second thread
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(c.mu);
    return !c.messages.empty();
  }));
  EXPECT_EQ(fake.handshakes(), 1);
  EXPECT_EQ(fake.last_target(), "/feed?token=abc");
  EXPECT_EQ(fake.last_header("X-Feed-Test"), "yes");
  {
    std::lock_guard lock(c.mu);
    EXPECT_EQ(c.messages[0], (std::pair<std::string, bool>{std::string("\x02\x00\x10", 3), true}));
  }
  c.send("{\"sub\":1}");
  ASSERT_TRUE(wait_until([&] { return !fake.texts().empty() && !fake.ping_payloads().empty(); }));
  EXPECT_EQ(fake.texts()[0], "{\"sub\":1}");
  EXPECT_EQ(fake.ping_payloads()[0], "hello");
  c.stop_and_join();
  EXPECT_FALSE(c.running());
}

TEST(Connector, SilentSocketIsDroppedAndReconnectedWhileAnsweredPingsKeepItUp) {
  // A server that accepts and then never answers: past two ping intervals the socket is given up.
  WsFake silent;
  silent.set_mode(WsFake::Mode::stall);
  TestConnector c;
  c.url = silent.url();
  c.ping_interval = 0.05;
  c.record_sleeps(2);
  c.start();
  ASSERT_TRUE(wait_until([&] { return !c.running(); }));
  EXPECT_EQ(silent.handshakes(), 2);
  {
    std::lock_guard lock(c.mu);
    const auto closed = std::find_if(c.states.begin(), c.states.end(), [](const auto& s) {
      return !s.first && s.second.find("closed 1006 the feed was silent") != std::string::npos;
    });
    EXPECT_NE(closed, c.states.end());
  }
  EXPECT_EQ(c.log_lines("ws error the feed was silent").size(), 1u);

  // A server that answers the pings keeps the socket well past the deadline.
  WsFake answering;
  TestConnector kept;
  kept.url = answering.url();
  kept.ping_interval = 0.05;
  kept.start();
  ASSERT_TRUE(wait_until([&] { return answering.ping_payloads().size() >= 8; }));
  EXPECT_EQ(answering.handshakes(), 1);
  EXPECT_EQ(kept.last_detail(), "open");
}

TEST(Connector, TlsVerifiesThePeer) {
  WsFake fake(true);
  {
    TestConnector trusted;
    trusted.url = fake.url();
    trusted.extra_ca_file = fake.ca_file();
    trusted.start();
    // TLS handshakes take seconds in a sanitizer build on a busy machine.
    EXPECT_TRUE(wait_until([&] { return trusted.last_detail() == "open"; }, 30.0));
  }
  TestConnector untrusted;
  untrusted.url = fake.url();
  untrusted.record_sleeps(1);
  untrusted.start();
  ASSERT_TRUE(wait_until([&] { return !untrusted.running(); }, 30.0));
  EXPECT_NE(untrusted.last_detail().find("TLS handshake failed"), std::string::npos) << untrusted.last_detail();
}

namespace {

// Hands each frame on as a tick, then goes on using itself, as a real connector's parser does.
// Records the thread it is destroyed on: its destructor joins its own thread, so that must be
// another one.
class TickingConnector : public Connector {
 public:
  explicit TickingConnector(std::atomic<std::thread::id>* destroyed_on)
      : Connector("TickingConnector"), destroyed_on_(destroyed_on) {}
  ~TickingConnector() override {
    destroyed_on_->store(std::this_thread::get_id());
    stop_and_join();
  }
  std::atomic<int> frames{0};

 protected:
  void on_message(std::string_view, bool) override {
    Tick t;
    t.exchange = "NFO";
    t.token = "1";
    t.ltp = 100;
    t.ts = 1;
    emit_tick(t);
    ++frames;
  }
  void write_log(Level, const std::string&, const std::string&) override {}

 private:
  std::atomic<std::thread::id>* destroyed_on_;
};

class IdleConnector : public FeedConnector {
 public:
  void set_callbacks(TickFn, StateFn) override {}
  void start() override {}
  void stop() override {}
  void subscribe(const std::vector<FeedKey>&) override {}
  void unsubscribe(const std::vector<FeedKey>&) override {}
};

}  // namespace

// A listener runs on the connector's own thread, which cannot join itself: whatever it lets go of
// there stays parked, and the owner's destruction on another thread joins the thread.
TEST(Connector, LetGoOnItsOwnThreadIsJoinedByTheOwner) {
  enum class Via { hub_drop_feed, feed_replaces_connector };
  for (const Via via : {Via::hub_drop_feed, Via::feed_replaces_connector}) {
    SCOPED_TRACE(via == Via::hub_drop_feed ? "hub drops the feed" : "feed replaces its connector");
    WsFake fake;
    std::atomic<std::thread::id> destroyed_on{};
    TickingConnector* made = nullptr;
    auto hub = std::make_unique<MarketDataHub>(
        std::filesystem::temp_directory_path(),
        [](const std::string& broker, const std::filesystem::path&, bool) {
          return std::make_shared<const ContractMaster>(broker, std::vector<Contract>{});
        },
        [&](const std::string&, const SessionHeaders&, std::shared_ptr<const ContractMaster>) {
          auto c = std::make_shared<TickingConnector>(&destroyed_on);
          c->url = fake.url();
          made = c.get();
          return std::shared_ptr<FeedConnector>(c);
        });
    const auto session = velmora::brokers::BrokerSession::make("Dhan", "D1", {{"access-token", "t"}});
    std::shared_ptr<FeedService> feed = hub->ensure_feed(session);
    ASSERT_NE(made, nullptr);

    std::atomic<bool> let_go{false};
    std::atomic<std::thread::id> listener_on{};
    feed->add_listener([&, raw = feed.get()](const Tick&) {
      if (let_go.exchange(true)) return;
      listener_on = std::this_thread::get_id();
      if (via == Via::hub_drop_feed)
        hub->drop_feed(session.account_key);
      else
        raw->attach(std::make_shared<IdleConnector>());
    });
    if (via == Via::hub_drop_feed) feed.reset();  // the hub holds the only reference
    ASSERT_TRUE(wait_until([&] { return fake.open_sessions() == 1; }));
    fake.send_binary(std::string("\x02\x00\x10", 3));
    ASSERT_TRUE(wait_until([&] { return let_go.load(); }));
    ASSERT_TRUE(wait_until([&] { return !made->running(); })) << "stopped when let go";
    EXPECT_EQ(destroyed_on.load(), std::thread::id()) << "parked, not destroyed on its own thread";

    feed.reset();
    hub.reset();
    EXPECT_EQ(destroyed_on.load(), std::this_thread::get_id());
    EXPECT_NE(listener_on.load(), std::this_thread::get_id());
  }
}

TEST(Connector, AddressesNeverReachTheDetail) {
  EXPECT_EQ(strip_addresses("GET wss://feed.example/ws?token=SECRET&x=1 failed"), "GET <address> failed");
  EXPECT_EQ(strip_addresses("bad request ?token=SECRET"), "bad request ");
  TestConnector c;
  c.url_hook = []() -> std::string { throw std::runtime_error("cannot open wss://h/p?token=SECRET"); };
  c.record_sleeps(1);
  c.start();
  ASSERT_TRUE(wait_until([&] { return !c.running(); }));
  EXPECT_EQ(c.last_detail(), "cannot open <address>");
  EXPECT_EQ(c.log_lines("SECRET").size(), 0u);
  EXPECT_EQ(c.log_lines("run_forever raised").size(), 1u);
}
