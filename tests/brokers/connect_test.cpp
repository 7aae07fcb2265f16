#include "brokers/connect.h"

#include "base/egress.h"
#include "base/http_session.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/secret_store.h"
#include "fakes/connect_proxy.h"
#include "fakes/echo_server.h"
#include "fakes/env_guard.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_platform.h"
#include "fakes/sandbox_broker.h"
#include "fakes/zone_guard.h"
#include "platform_api/desktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace velmora::brokers {
namespace {

using base::HttpError;
using fakes::ConnectProxy;
using fakes::EchoServer;
using fakes::FakePlatform;
using nlohmann::json;
using platform_api::BrokerAccount;
using platform_api::ProxyCredential;

constexpr const char* ADDRESS = "203.0.113.10";
constexpr const char* MISMATCH =
    "Traffic is leaving from 198.51.100.9, not your assigned static IP 203.0.113.10. Orders are blocked until this "
    "matches \u2014 check the proxy port for this account.";

HttpError no_reply(const std::string& text = "Operation timed out after 20000 milliseconds") {
  return HttpError(HttpError::Kind::timeout, text, 28, false, 0);
}

// A broker login played from a script: each try takes the next step; it records what it was handed
// and the route its thread was under.
struct ScriptedLogin {
  std::mutex mu;
  std::deque<std::function<json()>> steps;
  std::vector<LoginKwargs> kwargs;
  std::vector<std::optional<std::string>> routes;
  int made = 0;  // login functions made (once per Connect)

  void then(std::function<json()> step) {
    std::lock_guard g(mu);
    steps.push_back(std::move(step));
  }
  void then_ok() {
    then([] { return json{{"access-token", "T"}, {"dhanClientId", "1100001"}}; });
  }
  int tries() {
    std::lock_guard g(mu);
    return static_cast<int>(kwargs.size());
  }
  LoginEntry entry(int retries) {
    return {[this](const LoginCall&) -> LoginFn {
              ++made;
              return [this](const LoginKwargs& kw) {
                std::function<json()> step;
                {
                  std::lock_guard g(mu);
                  kwargs.push_back(kw);
                  routes.push_back(base::egress::current_route());
                  if (steps.empty()) throw std::runtime_error("unscripted login try");
                  step = std::move(steps.front());
                  steps.pop_front();
                }
                return step();
              };
            },
            retries};
  }
};

json issued(int proxy_port, const std::string& user, const std::string& password, bool with_proxy = true,
            const std::string& address = ADDRESS) {
  json state = {{"state", "issued"}, {"static_ip", address}, {"proxy_port", proxy_port}};
  if (with_proxy) {
    state["proxy"] = {{"host", "127.0.0.1"}, {"port", proxy_port}, {"username", user}, {"password", password}};
  }
  return state;
}

// The shell's side of a Connect: the context's memory maps, the store, the feed and the bus.
struct ConnectFixture : ::testing::Test {
  FakePlatform platform;
  ConnectProxy proxy{"gw-user", "gw-pass"};
  EchoServer echo_json{EchoServer::Form::json, ADDRESS};
  EchoServer echo_text{EchoServer::Form::text, ADDRESS};
  std::shared_ptr<platform_api::DesktopClient> client;
  std::filesystem::path dir;
  ConnectContext context;
  std::mutex mu;
  std::map<std::string, ProxyCredential> proxies;
  std::map<std::string, std::optional<std::string>> egress_notes;
  std::vector<std::string> paused;
  std::vector<std::vector<std::string>> statuses;

  ScriptedLogin dhan, angel, zerodha, alice, finvasia;
  LoginTable table;
  std::vector<double> login_waits, egress_waits;
  ConnectOptions options;
  std::promise<std::string> recheck_done;

  void SetUp() override {
    platform.start();
    client = std::make_shared<platform_api::DesktopClient>(platform.api_base());
    client->login(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
    dir = std::filesystem::temp_directory_path() / ("vl-connect-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    context.client = client;
    context.sessions = std::make_shared<BrokerSessionStore>(std::make_shared<base::SecretStore>(dir / "secrets.bin"));
    context.set_proxy = [this](const std::string& k, std::optional<ProxyCredential> c) {
      std::lock_guard g(mu);
      if (c)
        proxies[k] = *c;
      else
        proxies.erase(k);
    };
    context.proxy = [this](const std::string& k) -> std::optional<ProxyCredential> {
      std::lock_guard g(mu);
      auto it = proxies.find(k);
      return it == proxies.end() ? std::nullopt : std::optional(it->second);
    };
    context.set_egress = [this](const std::string& k, std::optional<std::string> a) {
      std::lock_guard g(mu);
      egress_notes[k] = a;
    };
    context.remove_egress = [this](const std::string& k) {
      std::lock_guard g(mu);
      egress_notes.erase(k);
    };
    context.pause_feed = [this](const std::string& k) {
      std::lock_guard g(mu);
      paused.push_back(k);
    };
    context.status_changed = [this](const std::string& k, const std::string& s, const std::string& m) {
      std::lock_guard g(mu);
      statuses.push_back({k, s, m});
    };

    table = {{"Dhan", dhan.entry(LOGIN_NETWORK_RETRIES)},
             {"AngelOne", angel.entry(LOGIN_NETWORK_RETRIES)},
             {"AliceBlue", alice.entry(LOGIN_NETWORK_RETRIES)},
             {"Zerodha", zerodha.entry(0)},
             {"Finvasia", finvasia.entry(0)}};
    options.logins = &table;
    options.sleep = [this](double s) { login_waits.push_back(s); };
    options.egress.urls = {echo_json.url(), echo_text.url()};
    options.egress.sleep = [this](double s) { egress_waits.push_back(s); };
    options.on_recheck_done = [this](const std::string& outcome) { recheck_done.set_value(outcome); };
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  BrokerAccount account(const std::string& id) {
    for (const auto& a : client->bootstrap().broker_accounts) {
      if (a.platform_id == id) return a;
    }
    throw std::runtime_error("no account " + id);
  }
  BrokerAccount dhan_account() { return account("101"); }
  BrokerAccount plain(const std::string& broker, const std::string& id) {
    BrokerAccount a = account("102");  // an account without a static IP
    a.broker = broker;
    a.client_id = id;
    return a;
  }
  void platform_answers(const std::string& id, const json& state) {
    platform.script_json("/desktop/broker-accounts/" + id + "/static-ip", 200, state);
  }
  FieldValues dhan_values() {
    return {{"id", "1100001"},        {"vc", "app-1"},    {"apiHash", "secret-1"},
            {"mobile", "9876543210"}, {"mpin", "246810"}, {"dob", "JBSWY3DPEHPK3PXP"}};
  }
  FieldValues values_for(const std::string& broker) {
    FieldValues v;
    for (const auto& f : fields_for(broker)) v[f.key] = f.key == "dob" ? "JBSWY3DPEHPK3PXP" : "x-" + f.key;
    return v;
  }
  std::string error_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  std::string wait_recheck() {
    auto f = recheck_done.get_future();
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "timed out";
    return f.get();
  }
};

TEST_F(ConnectFixture, TunnelledLoginAfterProvenEgress) {
  platform_answers("101", issued(proxy.port(), "gw-user", "gw-pass"));
  dhan.then_ok();
  BrokerAccount a = dhan_account();
  std::vector<std::string> progress;
  auto session = connect_account(
      context, a, dhan_values(), [&](const std::string& t) { progress.push_back(t); }, options);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->account_key, "Dhan:1100001");
  EXPECT_EQ(session->header("access-token"), "T");
  EXPECT_EQ(egress_notes["Dhan:1100001"], std::optional<std::string>(ADDRESS));
  ASSERT_EQ(dhan.routes.size(), 1u);
  EXPECT_EQ(dhan.routes[0], proxy.url());  // the login left through the account's tunnel
  EXPECT_EQ(proxy.last_credential(), "gw-user:gw-pass");
  EXPECT_FALSE(progress.empty());
  EXPECT_FALSE(connecting("Dhan:1100001"));
  EXPECT_FALSE(base::egress::current_route());  // the route ended with the login
}

// The broker log is read in India's time: the token's end (midnight in India) is logged as 00:00 on a
// machine whose clock runs on UTC, never as the machine's 18:30.
TEST_F(ConnectFixture, TheLoggedTokenEndIsIndiasMidnightOnAnyMachineClock) {
  fakes::EnvGuard data_dir("VL_DATA_DIR", dir.string());
  base::close_loggers();
  const fakes::ZoneGuard zone("UTC0");
  options.now = [] {
    return std::chrono::local_days(std::chrono::year(2026) / 12 / 16) + std::chrono::hours(10);  // 15:30 in India
  };
  platform_answers("101", issued(proxy.port(), "gw-user", "gw-pass"));
  dhan.then_ok();
  BrokerAccount a = dhan_account();
  ASSERT_TRUE(connect_account(context, a, dhan_values(), [](const std::string&) {}, options));
  base::close_loggers();  // flushes
  std::ifstream in(base::logs_dir() / "broker.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("connect Dhan:1100001: token OK, valid till 2026-12-17 00:00"), std::string::npos)
      << log.str();
}

// Each row: what the platform and the echo services answer, what the Connect must end with.
TEST_F(ConnectFixture, EgressOutcomesBeforeAnyLogin) {
  struct Case {
    const char* name;
    std::vector<json> platform;  // successive static-IP answers
    std::string echo;            // the address the echo services see
    std::string error;           // expected text; empty for success
    int logins;
    std::string credential_seen;  // the last credential at the proxy
  };
  const std::string refused_prefix = "Dhan account 1100001 was not connected: ";
  std::vector<Case> cases = {
      {"mismatch", {issued(proxy.port(), "gw-user", "gw-pass")}, "198.51.100.9", MISMATCH, 0, "gw-user:gw-pass"},
      {"407 then a new credential",
       {issued(proxy.port(), "gw-user", "stale"), issued(proxy.port(), "gw-user", "gw-pass")},
       ADDRESS,
       "",
       1,
       ""},
      {"407 and no new credential",
       {issued(proxy.port(), "gw-user", "stale"), issued(proxy.port(), "", "", false)},
       ADDRESS,
       "The static IP proxy rejected our credentials and no new one was issued.",
       0,
       "gw-user:stale"},
      {"issued without a credential",
       {issued(proxy.port(), "", "", false), issued(proxy.port(), "", "", false)},
       ADDRESS,
       refused_prefix + "no proxy credential was issued for its static IP",
       0,
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(mu);
      proxies.clear();
    }
    for (const auto& answer : c.platform) platform_answers("101", answer);
    echo_json.set_address(c.echo);
    echo_text.set_address(c.echo);
    int before = dhan.tries();
    if (c.error.empty()) dhan.then_ok();
    BrokerAccount a = dhan_account();
    std::string got = error_of([&] { connect_account(context, a, dhan_values(), {}, options); });
    if (c.error.empty()) {
      EXPECT_EQ(got, "no error");
      EXPECT_EQ(dhan.routes.back(), proxy.url());  // through the new credential
    } else {
      EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
      EXPECT_EQ(got.find("stale"), std::string::npos);
      EXPECT_EQ(got.find("gw-pass"), std::string::npos);
    }
    EXPECT_EQ(dhan.tries() - before, c.logins);
    if (!c.credential_seen.empty()) {
      EXPECT_EQ(proxy.last_credential(), c.credential_seen);
    }
  }
  // Never a login from this machine's own connection for an issued account.
  for (const auto& r : dhan.routes) EXPECT_TRUE(r.has_value());
}

// A re-fetch of the credential that also brings a new address: the egress is proven against the
// new one, on both re-fetch paths (no credential held; a 407 from the tunnel).
TEST_F(ConnectFixture, ARefetchThatMovesTheAddressIsProvenAgainstTheNewOne) {
  const std::string moved = "203.0.113.77";
  echo_json.set_address(moved);
  echo_text.set_address(moved);
  struct Case {
    const char* name;
    json first, second;
  };
  for (const Case& c : {Case{"no credential held", issued(proxy.port(), "", "", false),
                             issued(proxy.port(), "gw-user", "gw-pass", true, moved)},
                        Case{"407 from the tunnel", issued(proxy.port(), "gw-user", "stale"),
                             issued(proxy.port(), "gw-user", "gw-pass", true, moved)}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(mu);
      proxies.clear();
    }
    platform_answers("101", c.first);
    platform_answers("101", c.second);
    dhan.then_ok();
    BrokerAccount a = dhan_account();
    EXPECT_EQ(error_of([&] { connect_account(context, a, dhan_values(), {}, options); }), "no error");
    EXPECT_EQ(a.static_ip.static_ip, std::optional<std::string>(moved));
    std::lock_guard g(mu);
    EXPECT_EQ(egress_notes["Dhan:1100001"], std::optional<std::string>(moved));
  }
}

// The re-check after an unanswered egress check is owned: it holds the session store weakly (a
// sign-out lets it go) and stops, joined, when its owner stops.
TEST_F(ConnectFixture, BackgroundRecheckHoldsTheStoreWeaklyAndStopsWithItsOwner) {
  platform_answers("101", issued(proxy.port(), "gw-user", "gw-pass"));
  echo_json.set_raw(503, "busy");
  echo_text.set_raw(503, "busy");
  std::promise<void> in_recheck;
  std::atomic<int> waits{0};
  options.egress.sleep = [&](double) {
    if (++waits == 6) in_recheck.set_value();  // the connect's own five waits are over
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  BackgroundThreads threads;
  options.threads = &threads;
  dhan.then_ok();
  BrokerAccount a = dhan_account();
  auto session = connect_account(context, a, dhan_values(), {}, options);
  ASSERT_TRUE(session);
  ASSERT_EQ(in_recheck.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(threads.running(), 1);

  std::weak_ptr<BrokerSessionStore> store = context.sessions;
  context.sessions.reset();  // signed out: the context and its store go
  EXPECT_TRUE(store.expired());

  threads.stop_and_join();
  EXPECT_EQ(threads.running(), 0);
  EXPECT_EQ(wait_recheck(), "stopped");
  EXPECT_FALSE(threads.start("late", [] {}));
}

// A re-check inside a call the static IP connection never answers ends with its owner at once:
// the program's close does not wait out the call's limit.
TEST_F(ConnectFixture, BackgroundRecheckInASilentCallStopsAtOnce) {
  platform_answers("101", issued(proxy.port(), "gw-user", "gw-pass"));
  echo_json.set_raw(503, "busy");
  echo_text.set_raw(503, "busy");
  std::promise<void> in_recheck;
  std::atomic<int> waits{0};
  options.egress.sleep = [&](double) {
    if (++waits == 6) {
      // The re-check's next call gets no answer within its limit.
      echo_json.set_delay(60);
      echo_text.set_delay(60);
      in_recheck.set_value();
    }
  };
  BackgroundThreads threads;
  options.threads = &threads;
  dhan.then_ok();
  BrokerAccount a = dhan_account();
  ASSERT_TRUE(connect_account(context, a, dhan_values(), {}, options));
  ASSERT_EQ(in_recheck.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the re-check's call is in the silence
  const auto t0 = std::chrono::steady_clock::now();
  threads.stop_and_join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(wait_recheck(), "stopped");
}

TEST_F(ConnectFixture, FailedRefreshOfAnIssuedAccountFailsClosed) {
  platform.script_json("/desktop/broker-accounts/101/static-ip", 500, json{{"message", "down"}});
  BrokerAccount a = dhan_account();
  std::string got = error_of([&] { connect_account(context, a, dhan_values(), {}, options); });
  EXPECT_EQ(got.rfind("Dhan account 1100001 was not connected: its static IP details could not be read", 0), 0u) << got;
  EXPECT_EQ(dhan.tries(), 0);
  EXPECT_EQ(proxy.connects(), 0);
}

TEST_F(ConnectFixture, SixUnansweredChecksThenBackgroundMismatchDropsTheStoredSession) {
  platform_answers("101", issued(proxy.port(), "gw-user", "gw-pass"));
  echo_json.set_raw(503, "busy");
  echo_text.set_raw(200, "");
  // The re-check's first wait: the tunnel now shows another address.
  options.egress.sleep = [this](double s) {
    egress_waits.push_back(s);
    if (egress_waits.size() == 6) {
      echo_json.set_raw(0, "");
      echo_text.set_raw(0, "");
      echo_json.set_address("198.51.100.9");
      echo_text.set_address("198.51.100.9");
    }
  };
  options.recheck_sleep = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
  dhan.then_ok();
  BrokerAccount a = dhan_account();
  auto session = connect_account(context, a, dhan_values(), {}, options);
  ASSERT_TRUE(session);
  EXPECT_EQ(dhan.routes.at(0), proxy.url());
  {
    std::lock_guard g(mu);
    ASSERT_TRUE(egress_notes.count("Dhan:1100001"));
  }
  context.sessions->put(session);  // what the card does on the GUI thread

  EXPECT_EQ(wait_recheck(), "dropped");
  EXPECT_FALSE(context.sessions->get("Dhan:1100001"));
  std::lock_guard g(mu);
  EXPECT_FALSE(egress_notes.count("Dhan:1100001"));
  EXPECT_EQ(paused, std::vector<std::string>{"Dhan:1100001"});
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0], (std::vector<std::string>{"Dhan:1100001", "dropped", MISMATCH}));
}

TEST_F(ConnectFixture, OlderRecheckFindingANewerSessionDoesNothing) {
  platform_answers("101", issued(proxy.port(), "gw-user", "gw-pass"));
  echo_json.set_raw(503, "busy");
  echo_text.set_raw(503, "busy");
  std::promise<void> newer_stored;
  auto newer_ready = newer_stored.get_future().share();
  options.egress.sleep = [&, newer_ready](double s) {
    egress_waits.push_back(s);
    if (egress_waits.size() == 6) {
      newer_ready.wait();
      echo_json.set_raw(0, "");
      echo_json.set_address("198.51.100.9");
    }
  };
  options.recheck_sleep = [](double) {};
  dhan.then_ok();
  BrokerAccount a = dhan_account();
  auto older = connect_account(context, a, dhan_values(), {}, options);
  context.sessions->put(older);
  auto newer = std::make_shared<BrokerSession>(BrokerSession::make("Dhan", "1100001", json{{"access-token", "T2"}}));
  context.sessions->put(newer);
  newer_stored.set_value();

  EXPECT_EQ(wait_recheck(), "superseded");
  EXPECT_EQ(context.sessions->get("Dhan:1100001"), newer);
  std::lock_guard g(mu);
  EXPECT_TRUE(paused.empty());
  EXPECT_TRUE(statuses.empty());
}

TEST_F(ConnectFixture, SecondConnectWhileOneRunsIsRefusedNotQueued) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  dhan.then([&, released] {
    entered.set_value();
    released.wait();
    return json{{"access-token", "T"}};
  });
  platform_answers("101", issued(proxy.port(), "gw-user", "gw-pass"));
  BrokerAccount first = dhan_account();
  auto running =
      std::async(std::launch::async, [&] { return connect_account(context, first, dhan_values(), {}, options); });
  entered.get_future().wait();
  EXPECT_TRUE(connecting("Dhan:1100001"));

  BrokerAccount second = dhan_account();
  try {
    connect_account(context, second, dhan_values(), {}, options);
    ADD_FAILURE() << "expected ConnectInProgress";
  } catch (const ConnectInProgress& e) {
    EXPECT_STREQ(e.what(), "Dhan main is already connecting. Wait for that login to finish.");
    EXPECT_EQ(e.account_key(), "Dhan:1100001");
  }
  release.set_value();
  EXPECT_TRUE(running.get());
  EXPECT_FALSE(connecting("Dhan:1100001"));
  EXPECT_EQ(dhan.tries(), 1);

  // Once it has ended, the next Connect proceeds.
  platform_answers("101", issued(proxy.port(), "gw-user", "gw-pass"));
  dhan.then_ok();
  EXPECT_TRUE(connect_account(context, second, dhan_values(), {}, options));
}

TEST_F(ConnectFixture, LoginsThatGetNoReply) {
  // Without a static IP: no egress check, no route; Angel One is tried three times, 5 s apart.
  BrokerAccount angel_acc = plain("AngelOne", "A111");
  for (int i = 0; i < 3; ++i) angel.then([]() -> json { throw no_reply(); });
  EXPECT_EQ(error_of([&] { connect_account(context, angel_acc, values_for("AngelOne"), {}, options); }),
            "The broker did not answer the login in time. Press Connect again.");
  EXPECT_EQ(angel.tries(), 3);
  EXPECT_EQ(angel.made, 1);
  EXPECT_EQ(login_waits, (std::vector<double>{5, 5}));
  for (const auto& r : angel.routes) EXPECT_FALSE(r);
  EXPECT_EQ(echo_json.requests() + echo_text.requests(), 0);

  // One whole-login retry shares the login function (and so the Dhan TOTP budget) of the Connect.
  login_waits.clear();
  platform_answers("101", issued(proxy.port(), "gw-user", "gw-pass"));
  dhan.then([]() -> json { throw no_reply(); });
  dhan.then_ok();
  BrokerAccount d = dhan_account();
  EXPECT_TRUE(connect_account(context, d, dhan_values(), {}, options));
  EXPECT_EQ(dhan.made, 1);
  EXPECT_EQ(dhan.tries(), 2);
  EXPECT_EQ(login_waits, (std::vector<double>{5}));

  // Tunnelled Zerodha: the provider sentence at once, no further try.
  BrokerAccount z = dhan_account();
  z.broker = "Zerodha";
  zerodha.then([]() -> json { throw no_reply("Proxy CONNECT aborted"); });
  login_waits.clear();
  EXPECT_EQ(error_of([&] { mint_token(z, values_for("Zerodha"), true, options); }), base::egress::NOT_ANSWERING);
  EXPECT_EQ(zerodha.tries(), 1);
  EXPECT_TRUE(login_waits.empty());
}

TEST_F(ConnectFixture, RefusalsAndLocalChecks) {
  BrokerAccount alice_acc = plain("AliceBlue", "AB1");
  double clock_s = 100;
  double next_try_s = 0;
  options.elapsed_s = [&] {
    double now = clock_s;
    clock_s += next_try_s;  // each login try lasts next_try_s
    return now;
  };
  const std::string otp_refusal = R"(Alice Blue refused the TOTP step: "Invalid OTP entered")";
  struct Case {
    double try_s;
    std::string refusal;
    std::string suffix;
  };
  for (const auto& c : std::vector<Case>{{24.6, otp_refusal, alice_slow_totp(25)},
                                         {3.0, otp_refusal, ALICE_NEW_TOTP},
                                         {24.6, R"(the TOTP step: "User blocked")", ""}}) {
    next_try_s = c.try_s;
    alice.then([r = c.refusal] { return json{{"Fail", r}}; });
    EXPECT_EQ(error_of([&] { mint_token(alice_acc, values_for("AliceBlue"), false, options); }), c.refusal + c.suffix);
  }
  EXPECT_NE(alice_slow_totp(25).find("This login took 25 seconds"), std::string::npos);

  // An older-module text instead of a map, an exception, and one carrying a proxy credential.
  alice.then([] { return json("Connection aborted: bad gateway 502"); });
  EXPECT_EQ(error_of([&] { mint_token(alice_acc, values_for("AliceBlue"), false, options); }),
            "The static IP gateway did not connect us to the broker (502 Bad Gateway). Your TOTP and whitelisting are "
            "not the problem -- press Connect again.");
  alice.then([]() -> json { throw std::runtime_error("via http://gw-user:gw-pass@127.0.0.1:3128 refused"); });
  std::string leaked = error_of([&] { mint_token(alice_acc, values_for("AliceBlue"), false, options); });
  EXPECT_EQ(leaked.find("gw-pass"), std::string::npos) << leaked;
  alice.then([]() -> json { throw std::runtime_error(""); });
  EXPECT_EQ(error_of([&] { mint_token(alice_acc, values_for("AliceBlue"), false, options); }), "Broker login failed.");

  // Finvasia gets the account's static address, or empty text without one.
  BrokerAccount shoonya = dhan_account();
  shoonya.broker = "Finvasia";
  finvasia.then_ok();
  finvasia.then_ok();
  mint_token(shoonya, values_for("Finvasia"), true, options);
  mint_token(plain("Finvasia", "FA5678"), values_for("Finvasia"), false, options);
  ASSERT_EQ(finvasia.kwargs.size(), 2u);
  EXPECT_EQ(finvasia.kwargs[0].at("StaticIP"), ADDRESS);
  EXPECT_EQ(finvasia.kwargs[1].at("StaticIP"), "");

  // Refused before any login: a broker the program does not know, empty boxes, a TOTP key that makes no code.
  ConnectOptions program = options;
  program.logins = nullptr;
  EXPECT_EQ(error_of([&] { mint_token(plain("Iifl", "IF1234"), {}, false, program); }),
            "Iifl is not supported on desktop yet.");
  EXPECT_EQ(error_of([&] {
              mint_token(plain("Dhan", "1100001"), {{"id", "1100001"}}, false, options);
            }).rfind("Please fill: API KEY (app id), API SECRET (app secret)", 0),
            0u);
  FieldValues bad_key = dhan_values();
  bad_key["dob"] = "123456";
  int before = dhan.tries();
  std::string got = error_of([&] { mint_token(plain("Dhan", "1100001"), bad_key, false, options); });
  EXPECT_NE(got.find("6-digit number"), std::string::npos) << got;
  EXPECT_EQ(dhan.tries(), before);
}

TEST(ConnectText, ExplainAndAliceWords) {
  const std::pair<const char*, const char*> explained[] = {
      {"ProxyError: Received HTTP code 502 from proxy after CONNECT",
       "The static IP gateway did not connect us to the broker (502 Bad Gateway). Your TOTP and whitelisting are not "
       "the problem -- press Connect again."},
      {"tunnel connection failed",
       "The static IP gateway did not connect us to the broker (proxy error). Your TOTP "
       "and whitelisting are not the problem -- press Connect again."},
      {"Timeout: Operation timed out", "The broker did not answer the login in time. Press Connect again."},
      {"HTTPSConnectionPool(host=x)", "The broker did not answer the login in time. Press Connect again."},
      {"ConnectError: Connection refused", "Broker returned no session (check TOTP / static IP whitelisting)."},
  };
  for (const auto& [in, out] : explained) EXPECT_EQ(explain_login_failure(in), out) << in;

  EXPECT_TRUE(alice_wants_new_totp(R"(the TOTP: "Invalid OTP")"));
  EXPECT_TRUE(alice_wants_new_totp(R"(login: "Maximum limit reached")"));
  EXPECT_FALSE(alice_wants_new_totp(R"(the TOTP: "User blocked")"));  // the step's name is ours
  EXPECT_TRUE(alice_wants_new_totp("otp expired"));                   // no quote: the whole text
  EXPECT_EQ(same_account("1100001", ""), "");
  EXPECT_NE(same_account("1100001", "1100999").find("belong to Dhan account 1100999"), std::string::npos);
}

TEST(ConnectText, AngelApiKeyCheckFailsOpen) {
  std::atomic<int> mode{0};
  std::string seen_key;
  fakes::FakeHttpServer angel([&](const fakes::FakeRequest& r) {
    seen_key = r.header("x-privatekey");
    fakes::FakeReply reply;
    if (mode == 0) reply.body = R"({"status":false,"message":" Invalid API Key "})";
    if (mode == 1) reply.body = R"({"status":true,"message":"SUCCESS"})";
    if (mode == 2) {
      reply.status = 429;
      reply.body = "Access denied because of exceeding access rate";
      reply.content_type = "text/plain";
    }
    return reply;
  });
  json headers = {{"X-PrivateKey", "key-1"}, {"_base_url", "local note"}};
  EXPECT_EQ(angel_api_key_refusal(headers, angel.origin()), "Invalid API Key");
  EXPECT_EQ(seen_key, "key-1");
  mode = 1;
  EXPECT_EQ(angel_api_key_refusal(headers, angel.origin()), "");
  mode = 2;
  EXPECT_EQ(angel_api_key_refusal(headers, angel.origin()), "");
}

TEST(ConnectHosts, SandboxOverride) {
  ::unsetenv("VL_BROKER_SANDBOX");
  EXPECT_EQ(broker_origin("https://api.dhan.co"), "https://api.dhan.co");
  ::setenv("VL_BROKER_SANDBOX", " http://127.0.0.1:9999/ ", 1);
  EXPECT_EQ(broker_origin("https://api.dhan.co"), "http://127.0.0.1:9999");
  // Development builds only: a packaged build never sends credentials or orders elsewhere.
  EXPECT_EQ(broker_sandbox(false), "http://127.0.0.1:9999");
  EXPECT_EQ(broker_sandbox(true), std::nullopt);
  ::unsetenv("VL_BROKER_SANDBOX");
}

}  // namespace
}  // namespace velmora::brokers

namespace velmora::brokers {
namespace {

// The program's own dispatch against the sandbox: the platform issues the demo Dhan account a
// static IP whose gateway is the sandbox's CONNECT proxy, and every broker host is the sandbox.
struct SandboxConnect : ::testing::Test {
  fakes::SandboxBroker broker;
  fakes::FakePlatform platform;
  std::shared_ptr<platform_api::DesktopClient> client;
  ConnectContext context;
  std::map<std::string, ProxyCredential> proxies;
  std::map<std::string, std::optional<std::string>> notes;

  void SetUp() override {
    broker.start();
    platform.set_static_ip_proxy("127.0.0.1", broker.proxy().port());
    platform.start();
    ::setenv("VL_BROKER_SANDBOX", broker.origin().c_str(), 1);
    client = std::make_shared<platform_api::DesktopClient>(platform.api_base());
    client->login(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
    context.client = client;
    context.set_proxy = [this](const std::string& k, std::optional<ProxyCredential> c) {
      if (c)
        proxies[k] = *c;
      else
        proxies.erase(k);
    };
    context.proxy = [this](const std::string& k) -> std::optional<ProxyCredential> {
      auto it = proxies.find(k);
      return it == proxies.end() ? std::nullopt : std::optional(it->second);
    };
    context.set_egress = [this](const std::string& k, std::optional<std::string> a) { notes[k] = a; };
  }
  void TearDown() override { ::unsetenv("VL_BROKER_SANDBOX"); }

  BrokerAccount demo_dhan() {
    for (const auto& a : client->bootstrap().broker_accounts) {
      if (a.broker == "Dhan") return a;
    }
    throw std::runtime_error("no demo Dhan account");
  }
  FieldValues card(const std::string& pasted) {
    const auto& a = broker.account();
    return {{"id", a.client_id}, {"vc", a.app_id},    {"apiHash", a.app_secret}, {"mobile", a.mobile},
            {"mpin", a.pin},     {"dob", a.totp_key}, {"access_token", pasted}};
  }
};

TEST_F(SandboxConnect, DemoDhanConnectsThroughTheSandboxTunnel) {
  BrokerAccount account = demo_dhan();
  ASSERT_TRUE(account.static_ip.issued());
  auto session = connect_account(context, account, card(broker.auth().access_token()));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->account_key, account.key());
  EXPECT_EQ(session->header("access-token"), broker.auth().access_token());
  EXPECT_EQ(notes[account.key()], std::optional<std::string>(fakes::SANDBOX_STATIC_IP));
  EXPECT_EQ(broker.proxy().last_credential(),
            std::string(fakes::SANDBOX_PROXY_USER) + ":" + fakes::SANDBOX_PROXY_PASSWORD);
  EXPECT_GE(broker.trading().count("GET", "/v2/fundlimit"), 1);  // the token's proof went through
  EXPECT_GE(broker.proxy().tunnels(), 2);                        // egress check and login both tunnelled
}

}  // namespace
}  // namespace velmora::brokers

namespace velmora::brokers {
namespace {

// The whole automated login: headless Chromium on the sandbox's consent page, then the token
// exchange and its proof through the tunnel.
TEST_F(SandboxConnect, DemoDhanBrowserLogin) {
  if (::access("/usr/bin/chromedriver", X_OK) != 0) GTEST_SKIP() << "no chromedriver on this machine";
  BrokerAccount account = demo_dhan();
  auto session = connect_account(context, account, card(""));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->header("access-token"), broker.auth().access_token());
  EXPECT_EQ(broker.auth().consume_calls(), 1);
  EXPECT_EQ(broker.auth().codes_received().size(), 1u);
}

}  // namespace
}  // namespace velmora::brokers
