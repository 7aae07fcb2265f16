// The static-IP check: refusals before any traffic, the proof through a loopback proxy, the
// failure messages, and a proved proxy that never reaches the process environment.

#include "standalone_fixture.h"

#include "base/http_session.h"
#include "base/text.h"
#include "fakes/connect_proxy.h"
#include "fakes/fake_http_server.h"
#include "fakes/test_tls.h"
#include "scripted_broker.h"
#include "standalone/engine/static_ip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

extern char** environ;

namespace velmora::standalone::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(StaticIpRules, RefusalsBeforeAnyTraffic) {
  struct Case {
    const char* broker;
    const char* ip;
    const char* port;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"AngelOne", "", "50100", "Please Enter IP Address"},
      {"AngelOne", "1.2.3.4", "", "Please Enter Proxy Port"},
      {"AngelOne", "1.2.3", "50100", "Invalid IP Address"},
      {"AngelOne", "proxy.example", "50100", "Invalid IP Address"},
      {"AngelOne", "2001:db8::5", "40001", "AngelOne: use an IPv4 proxy (IPv6 unsupported)"},
      {"AliceBlue", "2001:db8::5", "50100", "IPv6 needs its own port from your list (not 50100)"},
      {"AliceBlue", "2001:db8::5", "40001", std::nullopt},
      {"Dhan", "2001:db8::5", "40001", std::nullopt},
      {"AngelOne", "1.2.3.4", "abc", std::nullopt},  // any other port text is accepted
  };
  for (const auto& c : cases) EXPECT_EQ(static_ip_refusal(c.broker, c.ip, c.port), c.refusal) << c.ip << " " << c.port;

  Deployment d;
  d.proxy_user = "user";
  d.proxy_password = "p@ss";
  d.proxy_ipv6_gateway = "198.51.100.9";
  auto v4 = build_proxy_url(d, " 1.2. 3.4 ", " 50100 ");
  EXPECT_EQ(v4.url, "http://user:p%40ss@1.2.3.4:50100");
  EXPECT_EQ(v4.family, 4);
  auto v6 = build_proxy_url(d, "2001:db8::5", "40001");
  EXPECT_EQ(v6.endpoint, "198.51.100.9:40001");
  EXPECT_EQ(v6.family, 6);
  EXPECT_THROW(build_proxy_url(d, "nope", "1"), std::invalid_argument);

  EXPECT_TRUE(older_static_ip_record(json{{"Host", "x"}}));
  EXPECT_TRUE(older_static_ip_record(json{{"IP", "1.2.3.4"}, {"Port", "33335"}}));
  EXPECT_FALSE(older_static_ip_record(json{{"IP", "1.2.3.4"}, {"Port", "50100"}, {"Family", 4}}));
}

TEST(StaticIpRules, FailureReasons) {
  using K = base::HttpError::Kind;
  struct Case {
    std::exception_ptr error;
    const char* reason;
  };
  auto err = [](auto e) { return std::make_exception_ptr(e); };
  const std::vector<Case> cases = {
      {err(base::HttpError(K::proxy, "CONNECT tunnel failed", 56, false, 407)), "Proxy rejected (407)"},
      {err(std::runtime_error("Proxy Authentication Required")), "Proxy rejected (407)"},
      {err(base::HttpError(K::timeout, "Operation too slow", 28, false, 0)), "Proxy timed out"},
      {err(base::HttpError(K::connect, "Couldn't connect to server", 7, false, 0)), "Proxy blocked"},
      {err(base::HttpError(K::receive, "Connection reset by peer", 56, true, 0)), "Proxy blocked"},
      {err(std::runtime_error("RemoteDisconnected('closed')")), "Proxy blocked"},
      {err(base::HttpError(K::tls, "SSL certificate problem", 60, false, 0)), "Static IP Failed"},
      {err(std::runtime_error("the echo service answered HTTP 200 without an address")), "Static IP Failed"},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(proxy_failure_reason(e).rfind(c.reason, 0), 0u) << e.what() << " -> " << proxy_failure_reason(e);
    }
  }
}

// An echo service over TLS answering the machine's own address on the first connection (the direct
// call) and the proxy's exit on later ones, unless `same` is set.
struct Echo {
  std::atomic<bool> same{false};
  std::atomic<bool> no_ip{false};
  fakes::FakeHttpServer server{[this](const fakes::FakeRequest& r) {
                                 fakes::FakeReply reply;
                                 if (no_ip) reply.body = R"({"address":"x"})";
                                 else
                                   reply.body = json{{"ip", r.connection == 1 || same ? "198.51.100.1" : "203.0.113.10"}}.dump();
                                 return reply;
                               },
                               &fakes::TestCa::shared()};
};

struct ProxyWorld {
  ScalperWorld w;
  Echo echo;
  fakes::ConnectProxy proxy{"puser", "ppass"};
  base::HttpSession session{"test"};
  Deployment d;
  ProxyWorld() {
    session.set_ca_file(fakes::TestCa::shared().ca_file());
    session.set_takes_route(false);
    d.proxy_user = "puser";
    d.proxy_password = "ppass";
    d.proxy_ipv6_gateway = "127.0.0.1";
    d.echo_v4 = echo.server.origin() + "/?format=json";
    d.echo_dual = echo.server.origin() + "/dual?format=json";
  }
  StaticIpResult check(const std::string& broker, const std::string& ip) {
    return check_static_ip(d, session, broker, ip, std::to_string(proxy.port()), {2000ms, 2000ms});
  }
};

std::string environment_text() {
  std::string out;
  for (char** e = environ; *e != nullptr; ++e) out += std::string(*e) + "\n";
  return out;
}

TEST(StaticIpCheck, AProvedProxyRoutesBrokerCallsAndStaysOutOfTheEnvironment) {
  ProxyWorld p;
  StaticIpResult r = p.check("AngelOne", " 127.0.0.1 ");
  ASSERT_TRUE(r.ok) << r.message << "\n" << p.w.folder.log("scalper_error.log");
  EXPECT_EQ(r.message, STATIC_IP_WORKING);
  EXPECT_EQ(r.record, (json{{"IP", "127.0.0.1"}, {"Port", std::to_string(p.proxy.port())}, {"Family", 4}}));
  EXPECT_EQ(p.proxy.tunnels(), 1);
  EXPECT_EQ(p.proxy.last_credential(), "puser:ppass");

  // Nothing of the proxy in this process's environment or a started child's.
  const std::string env = environment_text();
  for (const char* word : {"ppass", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"})
    EXPECT_EQ(env.find(word), std::string::npos) << word;
  std::string child;
  if (FILE* f = ::popen("env", "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) child += buf;
    ::pclose(f);
  }
  ASSERT_FALSE(child.empty());
  EXPECT_EQ(child.find("ppass"), std::string::npos);
  EXPECT_EQ(base::lower(child).find("_proxy="), std::string::npos);

  // Broker calls run inside the route; the caller's thread is left as it was.
  std::optional<std::string> seen, seen_looking_up;
  struct Probe final : LegacyBroker {
    std::optional<std::string>* seen;
    std::optional<std::string>* seen_looking_up;
    std::string name() const override { return "AngelOne"; }
    json login(const Args&) override { return *seen = base::egress::current_route(), json(); }
    json place_order(const Args&, const json&) override { return *seen = base::egress::current_route(), json(); }
    json modify_order(const Args&, const json&) override { return {}; }
    json cancel_order(const Args&, const json&) override { return {}; }
    json single_order_history(const Args&, const json&) override { return {}; }
    json margin(const json&) override { return {}; }
    bool finds_by_tag() const override { return true; }
    std::string tag_of(const std::string& idx) const override { return "own" + idx; }
    std::optional<json> order_by_tag(const std::string&, std::int64_t, const json&) override {
      *seen_looking_up = base::egress::current_route();
      return std::nullopt;
    }
  };
  auto probe = std::make_shared<Probe>();
  probe->seen = &seen;
  probe->seen_looking_up = &seen_looking_up;
  const auto routed = routed_broker(probe, *r.route);
  routed->place_order({}, json::object());
  EXPECT_EQ(seen, r.route->url);
  // The order book is searched by tag through the same route.
  EXPECT_TRUE(routed->finds_by_tag());
  routed->order_by_tag("na1", 0, json::object());
  EXPECT_EQ(seen_looking_up, r.route->url);
  // Its orders carry the tags the broker itself makes, which its look-ups match.
  EXPECT_EQ(routed->tag_of("17"), "own17");
  EXPECT_FALSE(base::egress::current_route());
}

TEST(StaticIpCheck, FailuresAndAnUnchangedAddress) {
  {
    ProxyWorld p;
    p.echo.same = true;
    EXPECT_EQ(p.check("AngelOne", "127.0.0.1").message, STATIC_IP_UNCHANGED);
  }
  {
    ProxyWorld p;
    p.d.proxy_password = "wrong";
    StaticIpResult r = p.check("AliceBlue", "127.0.0.1");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Proxy rejected (407) \u2014 check the Port matches this IP");
    const std::string errors = p.w.folder.log("scalper_error.log");
    EXPECT_NE(errors.find("Static Verify Failed [AliceBlue] ip=127.0.0.1 port="), std::string::npos) << errors;
    EXPECT_NE(errors.find("family=v4"), std::string::npos);
    EXPECT_EQ(errors.find("wrong"), std::string::npos) << "the proxy's credential is never logged";
  }
  {
    ProxyWorld p;
    p.proxy.set_mode(fakes::ConnectProxy::Mode::stall_after_connect);
    EXPECT_EQ(p.check("Dhan", "2001:db8::5").message, "Proxy timed out \u2014 port blocked by your network/firewall");
  }
  {
    ProxyWorld p;
    p.echo.no_ip = true;
    EXPECT_EQ(p.check("AngelOne", "127.0.0.1").message, "Static IP Failed \u2014 check the IP/Port and your network");
  }
  {
    ProxyWorld p;
    StaticIpResult r = p.check("AngelOne", "2001:db8::5");
    EXPECT_EQ(r.message, "AngelOne: use an IPv4 proxy (IPv6 unsupported)");
    EXPECT_EQ(p.echo.server.requests(), 0);
  }
}

}  // namespace
}  // namespace velmora::standalone::test
