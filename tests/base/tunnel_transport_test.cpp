#include "base/tunnel_transport.h"
#include "base/egress.h"
#include "fakes/connect_proxy.h"
#include "fakes/fake_http_server.h"
#include "fakes/test_tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmora::base {
namespace {

using fakes::ConnectProxy;
using fakes::FakeHttpServer;
using fakes::FakeReply;
using fakes::FakeRequest;
using fakes::TestCa;

// A broker over TLS behind the fake gateway. Status reads answer at once; "/orders" may hang or
// drop; the Nth request of a path may be reset.
struct Broker {
  std::atomic<double> order_delay{0};
  std::atomic<double> status_delay{0};
  std::atomic<bool> order_drop{false};
  std::atomic<int> reset_nth_status{0}, reset_nth_order{0};
  std::atomic<int> statuses{0}, orders{0};
  FakeHttpServer server{[this](const FakeRequest& r) {
                          FakeReply reply;
                          if (r.path() == "/orders" || r.path() == "/api/login") {
                            int n = ++orders;
                            reply.delay_s = order_delay;
                            reply.drop = order_drop;
                            reply.reset = n == reset_nth_order;
                            reply.body = R"({"status":"ok"})";
                          } else {
                            int n = ++statuses;
                            reply.delay_s = status_delay;
                            reply.reset = n == reset_nth_status;
                            reply.body = R"({"status":"COMPLETE"})";
                          }
                          return reply;
                        },
                        &TestCa::shared()};
  std::string url(const std::string& path) const { return server.origin_as("broker.test") + path; }
};

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

HttpRequest post(const std::string& url) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = R"({"qty":75})";
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

TunnelOptions options_with(std::vector<double>* waits) {
  TunnelOptions o;
  o.ca_file = TestCa::shared().ca_file();
  o.sleep = [waits](double s) { waits->push_back(s); };
  return o;
}

struct Tunnelled : ::testing::Test {
  Broker broker;
  ConnectProxy proxy{"acct", "p@ss:word"};
  egress::ProxyRoute route{proxy.url(), proxy.endpoint()};
  std::vector<double> waits;
};

TEST(TunnelRules, OrderChangingCalls) {
  struct Case {
    const char* method;
    const char* url;
    bool mutating;
  } cases[] = {
      {"POST", "https://b.example/api/orders", true},
      {"GET", "https://b.example/api/orders", false},
      {"POST", "https://b.example/api/orderbook", false},
      {"POST", "https://b.example/api/order/history", false},
      {"POST", "https://b.example/rest/PlaceOrder", true},
      {"POST", "https://b.example/rest/ModifyOrder?x=1", true},
      {"POST", "https://b.example/api/Limits", false},
      {"DELETE", "https://b.example/session/token", true},
      {"PUT", "https://b.example/anything", true},
      {"POST", "https://b.example/api/margin", false},
      {"POST", "https://b.example/v1/order/create", true},
      {"POST", "https://auth.example/app/generate-consent?client_id=1", true},  // spends a consent
      {"GET", "https://auth.example/app/consumeApp-consent?tokenId=t", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_mutating(c.method, c.url), c.mutating) << c.method << " " << c.url;
}

// Login steps that submit a credential go once, like orders; reads by POST and plain GETs may be
// asked again after a connection that died at once.
TEST(TunnelRules, CredentialStepsAreSentOnce) {
  struct Case {
    const char* method;
    const char* url;
    bool once;
  } cases[] = {
      {"POST", "https://b.example/rest/auth/angelbroking/user/v1/loginByPassword", true},
      {"POST", "https://b.example/omk/auth/access/v1/pwd/validate", true},
      {"POST", "https://b.example/omk/auth/access/topt/verify", true},
      {"POST", "https://b.example/omk/auth/sso/vendor/authorize", true},
      {"POST", "https://b.example/open-api/od/v1/vendor/getUserDetails", true},
      {"POST", "https://b.example/v2/totp-login/authorization/token", true},
      {"POST", "https://b.example/login/1.0/tradeApiValidate", true},
      {"POST", "https://b.example/v1/token/api/access", true},
      {"POST", "https://b.example/api/twofa", true},
      {"POST", "https://b.example/NorenWClientAPI/GenAcsTok", true},
      {"POST", "https://b.example/api/orders", true},
      {"GET", "https://b.example/connect/login?api_key=k", false},
      {"POST", "https://b.example/NorenWClientAPI/SingleOrdHist", false},
      {"POST", "https://b.example/V1/orderBook", false},
      {"POST", "https://b.example/api/margin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sends_once(c.method, c.url), c.once) << c.method << " " << c.url;
}

TEST(TunnelRules, TimeBudgets) {
  auto eq = [](TimeBudget b, double c, double r) { return b.connect_s == c && b.read_s == r; };
  EXPECT_TRUE(eq(time_budget("POST", "https://b/orders", std::nullopt), 6, ORDER_REPLY_WAIT_S));
  EXPECT_EQ(ORDER_REPLY_WAIT_S, 60.0);
  EXPECT_TRUE(eq(time_budget("POST", "https://b/margin", std::nullopt), 6, 8));
  EXPECT_TRUE(eq(time_budget("GET", "https://b/x", CallTimeout::single(3)), 3, 3));
  EXPECT_TRUE(eq(time_budget("GET", "https://b/x", CallTimeout::single(30)), 6, 30));
  EXPECT_TRUE(eq(time_budget("GET", "https://b/x", CallTimeout::pair(2, 40)), 2, 40));
  EXPECT_TRUE(eq(time_budget("POST", "https://b/orders", CallTimeout::single(3), TimeBudget{20, 20}), 20, 20));
}

TEST_F(Tunnelled, PooledTunnelIsReusedAndRetiredAfterAQuietMinute) {
  double now = 1000;
  TunnelOptions o = options_with(&waits);
  o.clock = [&] { return now; };
  TunnelTransport t(o);
  egress::routed scope(&route);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.send(get(broker.url("/status"))).status, 200);
  EXPECT_EQ(broker.server.connections(), 1);  // one TLS handshake for three calls
  EXPECT_EQ(proxy.tunnels(), 1);
  now += 59;
  t.send(get(broker.url("/status")));
  EXPECT_EQ(t.retirements(), 0);
  now += 61;
  t.send(get(broker.url("/status")));
  EXPECT_EQ(t.retirements(), 1);
  EXPECT_EQ(broker.server.connections(), 2);
  EXPECT_EQ(proxy.tunnels(), 2);

  // A call starting while another is in flight never retires the pools.
  broker.status_delay = 0.4;
  std::thread slow([&] {
    egress::routed s(&route);
    t.send(get(broker.url("/status")));
  });
  while (broker.statuses < 6) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  now += 120;
  broker.status_delay = 0;
  t.send(get(broker.url("/status")));
  slow.join();
  EXPECT_EQ(t.retirements(), 1);
}

TEST_F(Tunnelled, RefusedConnectsAreReopenedAfterWaitsThenGiveUp) {
  ConnectProxy late("acct", "pw", /*start_now=*/false);
  egress::ProxyRoute r{late.url(), late.endpoint()};
  TunnelOptions o = options_with(&waits);
  o.sleep = [&](double s) {
    waits.push_back(s);
    if (waits.size() == 2) late.start();  // the gateway comes up before the second re-open
  };
  TunnelTransport t(o);
  egress::routed scope(&r);
  EXPECT_EQ(t.send(post(broker.url("/orders"))).status, 200);
  EXPECT_EQ(waits, (std::vector<double>{0.3, 1.0}));
  EXPECT_EQ(broker.orders, 1);

  ConnectProxy never("acct", "pw", false);
  egress::ProxyRoute rn{never.url(), never.endpoint()};
  egress::routed scope2(&rn);
  waits.clear();
  TunnelTransport t2(options_with(&waits));
  try {
    t2.send(post(broker.url("/orders")));
    FAIL() << "expected a transport error";
  } catch (const HttpError& e) {
    EXPECT_TRUE(never_reached_broker(e));
    EXPECT_EQ(describe_failure("Dhan", e).rfind("Your static IP connection could not reach Dhan, so this order was "
                                                "NOT sent. Please place it again. (",
                                                0),
              0u);
  }
  EXPECT_EQ(waits, (std::vector<double>{0.3, 1.0}));
  EXPECT_EQ(broker.orders, 1);
}

TEST_F(Tunnelled, RefusedCredentialIsNotReopened) {
  egress::ProxyRoute wrong{proxy.url_with("acct", "old"), proxy.endpoint()};
  TunnelTransport t(options_with(&waits));
  egress::routed scope(&wrong);
  try {
    t.send(post(broker.url("/orders")));
    FAIL() << "expected a transport error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.proxy_status(), 407);
    EXPECT_TRUE(never_reached_broker(e));
    std::string text = describe_failure("Alice Blue", e);
    EXPECT_NE(text.find("NOT sent"), std::string::npos);
    EXPECT_EQ(text.find("old"), std::string::npos);
  }
  EXPECT_EQ(proxy.connects(), 1);
  EXPECT_TRUE(waits.empty());
}

TEST_F(Tunnelled, StalledOrDroppedTunnelHandshakeIsReopened) {
  egress::routed scope(&route);
  proxy.set_mode(ConnectProxy::Mode::stall_after_connect);
  TunnelTransport t(options_with(&waits));
  try {
    t.send(get(broker.url("/status")), CallTimeout::pair(0.3, 1));
    FAIL() << "expected a transport error";
  } catch (const HttpError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Static IP tunnel was not ready in time (TLS handshake): ", 0), 0u)
        << e.what();
    EXPECT_TRUE(never_reached_broker(e));
  }
  EXPECT_EQ(proxy.tunnels(), 3);
  EXPECT_EQ(waits, (std::vector<double>{0.3, 1.0}));

  // A login session re-opens once.
  proxy.set_mode(ConnectProxy::Mode::drop_after_connect);
  waits.clear();
  TunnelOptions o = options_with(&waits);
  auto login = login_session(o);
  try {
    login->send(post(broker.url("/orders")));
    FAIL() << "expected a transport error";
  } catch (const HttpError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Static IP tunnel dropped during the TLS handshake: ", 0), 0u) << e.what();
    EXPECT_TRUE(never_reached_broker(e));
  }
  EXPECT_EQ(proxy.tunnels(), 5);
  EXPECT_EQ(waits, (std::vector<double>{0.3}));
  EXPECT_EQ(broker.orders, 0);
}

TEST_F(Tunnelled, SlowOrderEndsAtItsLimitAndIsNeverResent) {
  broker.order_delay = 3;
  TunnelOptions o = options_with(&waits);
  o.order_reply_wait_s = 0.5;
  TunnelTransport t(o);
  egress::routed scope(&route);
  auto started = std::chrono::steady_clock::now();
  try {
    t.send(post(broker.url("/orders")));
    FAIL() << "expected a transport error";
  } catch (const HttpError& e) {
    EXPECT_TRUE(e.request_sent());
    EXPECT_FALSE(never_reached_broker(e));
    EXPECT_EQ(describe_failure("Zerodha", e)
                  .rfind("Zerodha did not confirm this order: Zerodha did not answer in time over the static IP "
                         "connection. It may still have reached Zerodha "
                         "-- check your Zerodha order book before placing it again. (",
                         0),
              0u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(broker.orders, 1);
  EXPECT_TRUE(waits.empty());
}

TEST_F(Tunnelled, OrderLostOnAReusedTunnelIsNotResentByTheHttpLayer) {
  TunnelTransport t(options_with(&waits));
  egress::routed scope(&route);
  t.send(get(broker.url("/status")));  // the tunnel is now pooled
  broker.order_drop = true;
  EXPECT_THROW(t.send(post(broker.url("/orders")), CallTimeout::pair(5, 5)), HttpError);
  EXPECT_EQ(broker.orders, 1);
}

TEST_F(Tunnelled, ReadOnADeadPooledConnectionIsRebuiltOnceButAnOrderIsNot) {
  TunnelOptions o = options_with(&waits);
  o.fast_fail_s = 5.0;  // a loaded test machine can take longer than 50 ms to see the reset
  TunnelTransport t(o);
  egress::routed scope(&route);
  t.send(get(broker.url("/status")));
  broker.reset_nth_status = 2;
  EXPECT_EQ(t.send(get(broker.url("/status"))).status, 200);
  EXPECT_EQ(t.rebuilds(), 1);
  EXPECT_EQ(broker.statuses, 3);

  t.send(post(broker.url("/orders")));
  broker.reset_nth_order = 2;
  EXPECT_THROW(t.send(post(broker.url("/orders"))), HttpError);
  EXPECT_EQ(broker.orders, 2);
  EXPECT_EQ(t.rebuilds(), 1);

  // A password on the same dead connection is submitted once too.
  broker.reset_nth_order = 3;
  EXPECT_THROW(t.send(post(broker.url("/api/login"))), HttpError);
  EXPECT_EQ(broker.orders, 3);
  EXPECT_EQ(t.rebuilds(), 1);
}

TEST_F(Tunnelled, ClearingThePoolsNeverCutsACallInProgress) {
  TunnelTransport t(options_with(&waits));
  egress::routed scope(&route);
  t.send(get(broker.url("/status")));
  broker.status_delay = 0.4;
  std::thread slow([&] {
    egress::routed s(&route);
    EXPECT_EQ(t.send(get(broker.url("/status"))).status, 200);
  });
  while (broker.statuses < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  t.session().close_idle_connections();
  slow.join();
  broker.status_delay = 0;
  EXPECT_EQ(t.send(get(broker.url("/status"))).status, 200);
  EXPECT_EQ(broker.server.connections(), 2);  // the used connection was closed once handed back
}

// An account without a static IP sends directly: a lost answer or an unreachable broker is told as
// its own connection's, never as a static IP connection it does not have.
TEST_F(Tunnelled, ADirectOrderIsToldByItsOwnConnection) {
  broker.order_delay = 3;
  TunnelOptions o = options_with(&waits);
  o.order_reply_wait_s = 0.5;
  TunnelTransport t(o);
  try {
    t.send(post(broker.server.origin() + "/orders"));  // no route: straight to the broker
    FAIL() << "expected a transport error";
  } catch (const HttpError& e) {
    EXPECT_FALSE(e.tunnelled());
    EXPECT_EQ(describe_failure("Zerodha", e)
                  .rfind("Zerodha did not confirm this order: Zerodha did not answer in time over the connection. "
                         "It may still have reached Zerodha -- check your Zerodha order book before placing it again. (",
                         0),
              0u)
        << describe_failure("Zerodha", e);
  }
  EXPECT_EQ(broker.orders, 1);  // sent once

  const HttpError refused(HttpError::Kind::connect, "Connection refused", 7, false, 0);
  EXPECT_EQ(describe_failure("Zerodha", refused)
                .rfind("Your connection could not reach Zerodha, so this order was NOT sent. Please place it again. (",
                       0),
            0u);
  const HttpError tunnel_refused(HttpError::Kind::connect, "Connection refused", 7, false, 0, true);
  EXPECT_EQ(describe_failure("Dhan", tunnel_refused).rfind("Your static IP connection could not reach Dhan, ", 0), 0u);
}

TEST(TunnelRules, ErrorTextsCarryNoProxyCredential) {
  HttpError e(HttpError::Kind::proxy, "proxy http://acct:hunter22@10.0.0.5:3128 refused", 56, false, 502);
  std::string text = describe_failure("Dhan", e);
  EXPECT_EQ(text.find("hunter22"), std::string::npos);
  EXPECT_NE(text.find("http://<redacted>@10.0.0.5:3128"), std::string::npos);
  EXPECT_NE(text.find("NOT sent"), std::string::npos);
}

}  // namespace
}  // namespace velmora::base
