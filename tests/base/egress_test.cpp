#include "base/egress.h"
#include "base/http_session.h"
#include "fakes/connect_proxy.h"
#include "fakes/echo_server.h"
#include "fakes/fake_http_server.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

namespace velmora::base::egress {
namespace {

using fakes::ConnectProxy;
using fakes::EchoServer;

fakes::FakeReply ok_reply(const fakes::FakeRequest&) {
  fakes::FakeReply r;
  r.body = "{}";
  return r;
}

ProxyRoute route_via(const ConnectProxy& p) { return {p.url(), p.endpoint()}; }

TEST(Routing, ScopesNestAndRestore) {
  ProxyRoute a{"http://ua:pa@10.0.0.1:3128", "10.0.0.1:3128"};
  ProxyRoute b{"http://ub:pb@10.0.0.2:3128", "10.0.0.2:3128"};
  EXPECT_FALSE(current_route());
  {
    routed outer(&a);
    EXPECT_EQ(current_route(), a.url);
    {
      routed none(nullptr);  // no credential: the outer route stays
      EXPECT_EQ(current_route(), a.url);
      routed inner(&b);
      EXPECT_EQ(current_route(), b.url);
    }
    EXPECT_EQ(current_route(), a.url);
    try {
      routed inner(&b);
      throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(current_route(), a.url);
  }
  EXPECT_FALSE(current_route());
}

TEST(Routing, ProxyChoiceOfARequest) {
  ProxyRoute a{"http://ua:pa@10.0.0.1:3128", "10.0.0.1:3128"};
  EXPECT_FALSE(route_proxy_for("https://api.broker.example/orders", true));  // no route
  routed scope(&a);
  struct Case {
    const char* url;
    bool takes;
    bool routed;
  } cases[] = {
      {"https://api.broker.example/orders", true, true},
      {"https://api.broker.example/orders", false, false},  // the platform client's session
      {"wss://WS1.AliceBlueOnline.com/NorenWS", true, false},
      {"https://api-feed.dhan.co/", true, false},
      {"https://x.api-feed.dhan.co/", true, true},  // whole names only
      {"http://127.0.0.1:8080/x", true, false},
      {"http://localhost/x", true, false},
      {"http://[::1]:9000/x", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(route_proxy_for(c.url, c.takes).has_value(), c.routed) << c.url;
  EXPECT_EQ(*route_proxy_for("https://api.broker.example/x", true), a.url);
}

// Two threads under different routes call the same host at once: each leaves through its own
// tunnel, and one scope ending leaves the other thread's route alone.
TEST(Routing, ThreadsKeepTheirOwnRoutes) {
  fakes::FakeHttpServer broker(ok_reply);
  ConnectProxy pa("ua", "pa"), pb("ub", "pb");
  ProxyRoute ra = route_via(pa), rb = route_via(pb);
  HttpSession http("test");
  std::string url = broker.origin_as("broker.test") + "/status";
  std::barrier sync(2);
  auto call = [&] {
    HttpRequest r;
    r.url = url;
    EXPECT_EQ(http.perform(r).status, 200);
  };
  std::thread ta([&] {
    routed scope(&ra);
    sync.arrive_and_wait();
    call();
    sync.arrive_and_wait();  // A's scope ends here...
  });
  std::thread tb([&] {
    routed scope(&rb);
    sync.arrive_and_wait();
    call();
    sync.arrive_and_wait();
    sync.arrive_and_wait();  // ...and B still calls through B afterwards
    call();
  });
  ta.join();
  pa.stop();  // B's last call can only succeed through B's own tunnel
  sync.arrive_and_drop();
  tb.join();
  EXPECT_EQ(pa.tunnels(), 1);
  EXPECT_GE(pb.tunnels(), 1);
  EXPECT_EQ(pa.last_credential(), "ua:pa");
  EXPECT_EQ(pb.last_credential(), "ub:pb");
  EXPECT_EQ(broker.requests(), 3);
}

TEST(Routing, LoopbackGoesDirectOwnProxyIsKeptAndPlatformSessionNeverRoutes) {
  fakes::FakeHttpServer local(ok_reply);
  ConnectProxy route_proxy("u", "p"), own_proxy;
  ProxyRoute r = route_via(route_proxy);
  HttpSession http("test");
  routed scope(&r);

  HttpRequest direct;
  direct.url = local.origin() + "/x";
  EXPECT_EQ(http.perform(direct).status, 200);
  EXPECT_EQ(route_proxy.connects(), 0);

  HttpRequest own;
  own.url = local.origin_as("broker.test") + "/x";
  own.proxy = own_proxy.url();
  EXPECT_EQ(http.perform(own).status, 200);
  EXPECT_EQ(own_proxy.tunnels(), 1);
  EXPECT_EQ(route_proxy.connects(), 0);

  HttpSession platform("platform");
  platform.set_takes_route(false);
  HttpRequest p;
  p.url = local.origin_as("broker.test") + "/x";  // only the gateway could resolve this name
  EXPECT_THROW(platform.perform(p), HttpError);
  EXPECT_EQ(route_proxy.connects(), 0);
}

TEST(Egress, AddressTexts) {
  EXPECT_TRUE(is_ipv6(" 2001:db8::1 "));
  EXPECT_FALSE(is_ipv6("203.0.113.7"));
  EXPECT_FALSE(is_ipv6("not an address"));
  EXPECT_EQ(normalise_address("2001:0db8:0:0:0:0:0:1"), normalise_address("2001:db8::1"));
  EXPECT_EQ(normalise_address(" Host.Example "), "host.example");
  EXPECT_EQ(egress_check_urls("2001:db8::1").size(), 2u);
  EXPECT_NE(egress_check_urls("2001:db8::1"), egress_check_urls("203.0.113.7"));
  EXPECT_EQ(egress_check_urls(""), egress_check_urls("203.0.113.7"));
  EXPECT_EQ(egress_check_url("203.0.113.7"), egress_check_urls("203.0.113.7").front());
  EXPECT_NE(egress_check_urls("203.0.113.7").front().find("format=json"), std::string::npos);
}

TEST(Egress, RedactRemovesUrlCredentials) {
  EXPECT_EQ(redact("Failed via http://alice:s3cr%40t@10.1.2.3:3128 and https://bob:x@h/p"),
            "Failed via http://<redacted>@10.1.2.3:3128 and https://<redacted>@h/p");
  EXPECT_EQ(redact("http://10.1.2.3:3128/no-user"), "http://10.1.2.3:3128/no-user");
}

struct EchoPair {
  EchoServer json{EchoServer::Form::json, "203.0.113.7"};
  EchoServer text{EchoServer::Form::text, "203.0.113.7"};
  std::vector<std::string> urls() const { return {json.url(), text.url()}; }
};

TEST(Egress, ObservedThroughTheTunnelAndBadAnswersFallThrough) {
  EchoPair echo;
  ConnectProxy proxy("user", "pass");
  ProxyRoute r = route_via(proxy);
  EgressEnv env{nullptr, echo.urls(), {}};
  EXPECT_EQ(observed_egress(&r, "", 5, env), "203.0.113.7");
  EXPECT_EQ(proxy.last_credential(), "user:pass");
  EXPECT_EQ(echo.text.requests(), 0);

  // An error page, a JSON answer without "ip", or text that is no address: the next service.
  for (auto [status, body] : {std::pair{500, std::string("198.51.100.1")}, std::pair{200, std::string("{\"addr\":1}")},
                              std::pair{200, std::string("{\"ip\":\"\"}")}, std::pair{200, std::string("<html>")}}) {
    echo.json.set_raw(status, body);
    EXPECT_EQ(observed_egress(&r, "", 5, env), "203.0.113.7") << body;
  }
  echo.text.set_raw(502, "<html>Bad gateway</html>");
  try {
    observed_egress(&r, "", 5, env);
    FAIL() << "expected EgressUnanswered";
  } catch (const EgressUnanswered& e) {
    EXPECT_EQ(std::string(e.what()).rfind("no echo host answered (2 checks): 127.0.0.1: HTTP 502", 0), 0u) << e.what();
  }
}

TEST(Egress, RefusedCredentialIsProxyAuthErrorAfterOneRequest) {
  EchoPair echo;
  ConnectProxy proxy("user", "right");
  ProxyRoute wrong{proxy.url_with("user", "wrong"), proxy.endpoint()};
  std::vector<double> waits;
  EgressEnv env{nullptr, echo.urls(), [&](double s) { waits.push_back(s); }};
  EXPECT_THROW(verify_egress(wrong, "203.0.113.7", {}, env), ProxyAuthError);
  EXPECT_EQ(proxy.connects(), 1);
  EXPECT_TRUE(waits.empty());
}

TEST(Egress, VerifyMatchesMismatchesAndFailsClosed) {
  EchoPair echo;
  ConnectProxy proxy("u", "p");
  ProxyRoute r = route_via(proxy);
  EgressEnv env{nullptr, echo.urls(), [](double) {}};
  EXPECT_EQ(verify_egress(r, "203.0.113.7", {}, env), "203.0.113.7");
  EXPECT_EQ(verify_egress(r, "", {}, env), "203.0.113.7");  // nothing expected: any answer

  echo.json.set_address("2001:0db8:0:0:0:0:0:1");
  EXPECT_EQ(verify_egress(r, "2001:db8::1", {}, env), "2001:0db8:0:0:0:0:0:1");

  echo.json.set_address("198.51.100.9");
  try {
    verify_egress(r, "203.0.113.7", {}, env);
    FAIL() << "expected EgressMismatch";
  } catch (const EgressMismatch& e) {
    EXPECT_STREQ(e.what(),
                 "Traffic is leaving from 198.51.100.9, not your assigned static IP 203.0.113.7. Orders are blocked "
                 "until this matches \u2014 check the proxy port for this account.");
  }
}

TEST(Egress, SixUnansweredTriesAlternateAndWait) {
  EchoPair echo;
  echo.json.set_raw(503, "busy");
  echo.text.set_raw(200, "");
  ConnectProxy proxy("u", "p");
  ProxyRoute r = route_via(proxy);
  std::vector<double> waits;
  std::vector<std::pair<int, int>> progress;
  EgressEnv env{nullptr, echo.urls(), [&](double s) { waits.push_back(s); }};
  auto got = verify_egress(
      r, "203.0.113.7", [&](int n, int total) { progress.emplace_back(n, total); }, env);
  EXPECT_FALSE(got);
  EXPECT_EQ(waits, (std::vector<double>{2, 4, 8, 15, 15}));
  EXPECT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress.front(), std::make_pair(2, 6));
  EXPECT_EQ(progress.back(), std::make_pair(6, 6));
  EXPECT_EQ(echo.json.requests(), 3);
  EXPECT_EQ(echo.text.requests(), 3);

  // An answer on the fourth try (the second service) ends the loop there.
  echo.text.set_address("203.0.113.7");
  echo.text.set_raw(0, "");
  echo.text.set_address("203.0.113.7");
  waits.clear();
  EXPECT_EQ(verify_egress(r, "203.0.113.7", {}, env), "203.0.113.7");
  EXPECT_EQ(waits, (std::vector<double>{2}));
}

}  // namespace
}  // namespace velmora::base::egress
