#include "platform_api/desktop.h"

#include "base/app_info.h"
#include "base/installation.h"
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace velmora::platform_api;
using nlohmann::json;
using velmora::fakes::FakePlatform;
using velmora::fakes::ScriptedReply;
using namespace std::chrono_literals;

namespace {

class DesktopClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.start();
    client_ = std::make_unique<DesktopClient>(platform_.api_base() + "//", nullptr, "inst-1", "TRADING-PC");
    client_->set_on_session_lost([this](const std::string& message) {
      ++lost_calls_;
      lost_message_ = message;
    });
  }

  void sign_in() {
    client_->login(velmora::fakes::DEMO_EMAIL, velmora::fakes::DEMO_PASSWORD);
    platform_.clear_requests();
  }

  FakePlatform platform_;
  std::unique_ptr<DesktopClient> client_;
  std::atomic<int> lost_calls_{0};
  std::string lost_message_;
};

TEST_F(DesktopClientTest, DemoUserSignsInBootstrapsAndSignsOut) {
  auto result = client_->login(velmora::fakes::DEMO_EMAIL, velmora::fakes::DEMO_PASSWORD);
  EXPECT_EQ(result.user.email, velmora::fakes::DEMO_EMAIL);
  EXPECT_EQ(result.user.user_id, "42");
  ASSERT_EQ(result.broker_accounts.size(), 4u);
  EXPECT_EQ(result.broker_accounts[0].key(), "Dhan:1100001");
  EXPECT_EQ(result.broker_accounts[0].platform_id, "101");
  EXPECT_TRUE(result.broker_accounts[0].static_ip.issued());
  ASSERT_TRUE(result.broker_accounts[0].static_ip.proxy);
  EXPECT_EQ(result.broker_accounts[0].static_ip.proxy->endpoint(), "127.0.0.1:3128");
  EXPECT_EQ(result.broker_accounts[1].label, "Zerodha ZR1234");
  EXPECT_EQ(result.broker_accounts[2].broker, "Finvasia");
  EXPECT_EQ(result.broker_accounts[3].broker, "AngelOne");
  EXPECT_EQ(result.market_sessions.at("equity_open"), "09:15");
  EXPECT_TRUE(result.announcement.display);
  EXPECT_TRUE(result.expires_at && result.hard_expires_at);
  EXPECT_FALSE(result.release.usable());
  ASSERT_FALSE(result.session_token.empty());
  EXPECT_EQ(client_->token(), result.session_token);

  auto boot = client_->bootstrap();
  EXPECT_EQ(boot.session_token, result.session_token);
  EXPECT_EQ(platform_.requests_to("/desktop/bootstrap").at(0).authorization, "Bearer " + result.session_token);

  auto ip = client_->static_ip("102", "request");
  EXPECT_TRUE(ip.issued());
  EXPECT_EQ(client_->static_ip("102").static_ip, ip.static_ip);
  EXPECT_THROW(client_->static_ip("102", "rotate"), std::invalid_argument);
  EXPECT_EQ(platform_.requests_to("/desktop/broker-accounts/102/static-ip").size(), 2u);

  json rows = json::array({{{"clientId", "ZR1234"}, {"orders", 3}}});
  auto reply = client_->post_metrics("wendrel", rows);
  EXPECT_EQ(reply["accepted"], 1);
  auto metrics_body = platform_.requests_to("/integrations/platform-metrics").at(0).body;
  EXPECT_EQ(metrics_body["source"], "desktop");
  EXPECT_EQ(metrics_body["productCode"], "wendrel");
  EXPECT_EQ(metrics_body["installationId"], "inst-1");
  EXPECT_EQ(metrics_body["metrics"], rows);

  client_->logout();
  EXPECT_EQ(client_->token(), "");
  // The platform forgot the session: a bootstrap with the old token is refused.
  client_->set_token(result.session_token);
  EXPECT_THROW(client_->bootstrap(), PlatformError);
  for (const auto& r : platform_.requests())
    EXPECT_EQ(r.user_agent, std::string("VelmoraDesktop/") + velmora::APP_VERSION);
}

// One row per edge case: an optional scripted reply, the call, and what must come of it.
struct EdgeCase {
  const char* name;
  bool signed_in;
  std::function<void(FakePlatform&)> script;
  std::function<void(DesktopClient&)> call;
  // Expected failure; empty text means the call must succeed.
  std::string error_text;
  PlatformErrorKind kind = PlatformErrorKind::server;
  std::string code;
  std::function<void(DesktopClient&, FakePlatform&, int lost_calls)> check;
};

TEST_F(DesktopClientTest, EdgeCases) {
  LoginResult last;
  const EdgeCase cases[] = {
      {"capitalised e-mail is trimmed and lowered, password sent as typed",
       false,
       [](FakePlatform& p) {
         p.script_json("/desktop/login", 200, {{"user", {{"email", "a@b.c"}}}, {"session_token", "T1"}});
       },
       [&](DesktopClient& c) { last = c.login("  Trader@Example.COM ", " Pa ss "); },
       "",
       {},
       "",
       [&](DesktopClient& c, FakePlatform& p, int) {
         auto body = p.requests_to("/desktop/login").at(0).body;
         EXPECT_EQ(body["email"], "trader@example.com");
         EXPECT_EQ(body["password"], " Pa ss ");
         EXPECT_EQ(body["app_version"], velmora::APP_VERSION);
         EXPECT_EQ(body["installation_id"], "inst-1");
         EXPECT_EQ(body["device_name"], "TRADING-PC");
         EXPECT_EQ(p.requests_to("/desktop/login").at(0).authorization, "");
         EXPECT_EQ(c.token(), "T1");
       }},
      {"bad password", false, nullptr, [](DesktopClient& c) { c.login(velmora::fakes::DEMO_EMAIL, "wrong"); },
       "Incorrect e-mail or password.", PlatformErrorKind::auth, "INVALID_CREDENTIALS", nullptr},
      {"401 without message or code", false,
       [](FakePlatform& p) { p.script_json("/desktop/login", 401, json::object()); },
       [](DesktopClient& c) { c.login("a@b.c", "x"); }, "Request failed (HTTP 401).", PlatformErrorKind::auth,
       "INVALID_CREDENTIALS", nullptr},
      {"403 without code", true,
       [](FakePlatform& p) {
         p.script_json("/desktop/bootstrap", 403, {{"message", ""}});
       },
       [](DesktopClient& c) { c.bootstrap(); }, "Request failed (HTTP 403).", PlatformErrorKind::auth, "FORBIDDEN",
       [](DesktopClient& c, FakePlatform&, int lost) {
         EXPECT_NE(c.token(), "");
         EXPECT_EQ(lost, 0);
       }},
      {"SESSION_REVOKED on 403 clears the token and reports the loss", true, nullptr,
       [&](DesktopClient& c) {
         platform_.revoke(c.token());
         c.bootstrap();
       },
       "This session was signed out on another device.", PlatformErrorKind::session, "SESSION_REVOKED",
       [](DesktopClient& c, FakePlatform&, int lost) {
         EXPECT_EQ(c.token(), "");
         EXPECT_EQ(lost, 1);
       }},
      {"session code on a 400 is still a lost session", true,
       [](FakePlatform& p) {
         p.script_json("/integrations/platform-metrics", 400, {{"code", "SESSION_EXPIRED"}});
       },
       [](DesktopClient& c) {
         c.post_metrics("wendrel", json::array({{{"a", 1}}}));
       },
       "Request failed (HTTP 400).", PlatformErrorKind::session, "SESSION_EXPIRED",
       [](DesktopClient& c, FakePlatform&, int lost) {
         EXPECT_EQ(c.token(), "");
         EXPECT_EQ(lost, 1);
       }},
      {"500 with message", true,
       [](FakePlatform& p) {
         p.script_json("/desktop/bootstrap", 500, {{"message", "Maintenance until 6 PM."}, {"code", 7}});
       },
       [](DesktopClient& c) { c.bootstrap(); }, "Maintenance until 6 PM.", PlatformErrorKind::server, "7", nullptr},
      {"502 with HTML", true,
       [](FakePlatform& p) {
         p.script("/desktop/bootstrap", ScriptedReply{502, "<html>Bad gateway</html>", "text/html"});
       },
       [](DesktopClient& c) { c.bootstrap(); }, "The server returned an unexpected reply (HTTP 502).",
       PlatformErrorKind::server, "", nullptr},
      {"HTML with 200 is unreadable too", true,
       [](FakePlatform& p) {
         p.script("/desktop/bootstrap", ScriptedReply{200, "<html>portal</html>", "text/html"});
       },
       [](DesktopClient& c) { c.bootstrap(); }, "The server returned an unexpected reply (HTTP 200).",
       PlatformErrorKind::server, "", nullptr},
      {"204 bootstrap",
       true,
       [](FakePlatform& p) {
         p.script("/desktop/bootstrap", ScriptedReply{204, "", ""});
       },
       [&](DesktopClient& c) { last = c.bootstrap(); },
       "",
       {},
       "",
       [&](DesktopClient& c, FakePlatform&, int) {
         EXPECT_EQ(last.user.email, "");
         EXPECT_TRUE(last.broker_accounts.empty());
         EXPECT_EQ(last.session_token, c.token());
       }},
      {"JSON that is not an object reads as empty",
       true,
       [](FakePlatform& p) {
         p.script_json("/desktop/bootstrap", 200, json::array({{{"user", {{"email", "x@y.z"}}}}}));
       },
       [&](DesktopClient& c) { last = c.bootstrap(); },
       "",
       {},
       "",
       [&](DesktopClient& c, FakePlatform&, int) {
         EXPECT_EQ(last.user.email, "");
         EXPECT_TRUE(last.broker_accounts.empty());
         EXPECT_EQ(last.session_token, c.token());
         EXPECT_FALSE(c.token().empty());
       }},
      {"a token in the bootstrap reply is ignored",
       true,
       [](FakePlatform& p) {
         p.script_json("/desktop/bootstrap", 200, {{"session_token", "OTHER"}, {"user", {{"email", "x@y.z"}}}});
       },
       [&](DesktopClient& c) { last = c.bootstrap(); },
       "",
       {},
       "",
       [&](DesktopClient& c, FakePlatform&, int) {
         EXPECT_EQ(last.session_token, c.token());
         EXPECT_NE(c.token(), "OTHER");
       }},
      {"broker normalisation",
       true,
       [](FakePlatform& p) {
         p.script_json("/desktop/bootstrap", 200,
                       {{"broker_accounts",
                         json::array({{{"broker_type", "Shoonya "}, {"broker", "x"}, {"client_id", "F1"}},
                                      {{"broker_type", "mystery"}, {"broker", "Kotak"}, {"client_id", "K1"}},
                                      {{"broker_type", "mystery"}, {"broker", " Acme Broking "}, {"client_id", "Z9"}},
                                      {{"broker", "ALICE_BLUE"}, {"client_id", 5}, {"is_active", false}},
                                      "not an account"})}});
       },
       [&](DesktopClient& c) { last = c.bootstrap(); },
       "",
       {},
       "",
       [&](DesktopClient&, FakePlatform&, int) {
         ASSERT_EQ(last.broker_accounts.size(), 4u);
         EXPECT_EQ(last.broker_accounts[0].broker, "Finvasia");
         EXPECT_EQ(last.broker_accounts[0].broker_type, "Shoonya ");
         EXPECT_EQ(last.broker_accounts[1].broker, "Kotak");
         EXPECT_EQ(last.broker_accounts[2].broker, "Acme Broking");
         EXPECT_EQ(last.broker_accounts[2].label, " Acme Broking  Z9");
         EXPECT_EQ(last.broker_accounts[3].key(), "AliceBlue:5");
         EXPECT_FALSE(last.broker_accounts[3].is_active);
         EXPECT_EQ(last.broker_accounts[3].static_ip.state, "none");
       }},
      {"release under desktop with force",
       true,
       [](FakePlatform& p) {
         p.script_json(
             "/desktop/bootstrap", 200,
             {{"app_update", nullptr},
              {"desktop",
               {{"version", " 3.3.0 "}, {"url", " https://dl/v.exe "}, {"message", "Fixes"}, {"force", true}}},
              {"release", {{"version", "9.9.9"}}}});
       },
       [&](DesktopClient& c) { last = c.bootstrap(); },
       "",
       {},
       "",
       [&](DesktopClient&, FakePlatform&, int) {
         EXPECT_EQ(last.release.version, "3.3.0");
         EXPECT_EQ(last.release.download_url, "https://dl/v.exe");
         EXPECT_EQ(last.release.notes, "Fixes");
         EXPECT_TRUE(last.release.mandatory);
         EXPECT_TRUE(last.release.usable());
       }},
      {"proxy without host gives no credential",
       true,
       [](FakePlatform& p) {
         p.script_json("/desktop/broker-accounts/7/static-ip", 200,
                       {{"state", "issued"},
                        {"static_ip", "203.0.113.9"},
                        {"instructions", {"Open the app", 2}},
                        {"proxy", {{"host", ""}, {"port", 3128}, {"username", "u"}, {"password", "p"}}}});
       },
       [&](DesktopClient& c) {
         auto s = c.static_ip("7", "connect");
         EXPECT_TRUE(s.issued());
         EXPECT_FALSE(s.proxy);
         EXPECT_EQ(s.instructions, (std::vector<std::string>{"Open the app", "2"}));
       },
       "",
       {},
       "",
       [](DesktopClient&, FakePlatform& p, int) {
         EXPECT_EQ(p.requests_to("/desktop/broker-accounts/7/static-ip").at(0).body["purpose"], "connect");
       }},
      {"no request for empty metrics",
       true,
       nullptr,
       [](DesktopClient& c) { EXPECT_TRUE(c.post_metrics("pintrel", json::array()).empty()); },
       "",
       {},
       "",
       [](DesktopClient&, FakePlatform& p, int) { EXPECT_TRUE(p.requests().empty()); }},
      {"logout without token",
       false,
       nullptr,
       [](DesktopClient& c) { c.logout(); },
       "",
       {},
       "",
       [](DesktopClient& c, FakePlatform& p, int lost) {
         ASSERT_EQ(p.requests_to("/desktop/logout").size(), 1u);
         EXPECT_EQ(p.requests_to("/desktop/logout")[0].authorization, "");
         EXPECT_EQ(c.token(), "");
         EXPECT_EQ(lost, 0);  // the refusal of a token-less logout is not a lost session of ours to report
       }},
      {"logout swallows a server failure and still clears",
       true,
       [](FakePlatform& p) {
         p.script_json("/desktop/logout", 500, {{"message", "boom"}});
       },
       [](DesktopClient& c) { c.logout(); },
       "",
       {},
       "",
       [](DesktopClient& c, FakePlatform&, int) { EXPECT_EQ(c.token(), ""); }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_->set_token("");
    lost_calls_ = 0;
    if (c.signed_in) sign_in();
    platform_.clear_requests();
    if (c.script) c.script(platform_);
    if (c.error_text.empty()) {
      EXPECT_NO_THROW(c.call(*client_));
    } else {
      try {
        c.call(*client_);
        ADD_FAILURE() << "expected a PlatformError";
      } catch (const PlatformError& e) {
        EXPECT_EQ(e.what(), c.error_text);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.needs_login(), c.kind == PlatformErrorKind::session);
      }
    }
    if (c.check) c.check(*client_, platform_, lost_calls_);
  }
}

TEST_F(DesktopClientTest, NoReplyIsANetworkError) {
  DesktopClient offline("http://127.0.0.1:1/api");
  try {
    offline.login("a@b.c", "x");
    FAIL();
  } catch (const PlatformError& e) {
    EXPECT_STREQ(e.what(), "Cannot reach the Velmora server. Check your internet connection.");
    EXPECT_EQ(e.kind(), PlatformErrorKind::network);
  }
}

// The network flag: up before any call, down after a call that got no reply, up again after any
// reply, an error page or a refusal included.
TEST_F(DesktopClientTest, OnlineFollowsWhetherTheLastCallGotAReply) {
  EXPECT_TRUE(client_->online()) << "no call yet";
  sign_in();
  EXPECT_TRUE(client_->online());
  const int port = platform_.port();

  struct Step {
    const char* name;
    std::function<void(FakePlatform&)> script;  // none: the platform is down for this step
    bool online;
  };
  const Step steps[] = {
      {"refused port", nullptr, false},
      {"still refused", nullptr, false},
      {"a reply", [](FakePlatform&) {}, true},
      {"refused again", nullptr, false},
      {"a 500 with an HTML page is still a reply",
       [](FakePlatform& p) { p.script("/desktop/bootstrap", ScriptedReply{500, "<html>down</html>", "text/html"}); },
       true},
      {"refused once more", nullptr, false},
      {"a 401 refusal is a reply",
       [](FakePlatform& p) { p.script_json("/desktop/bootstrap", 401, {{"message", "no"}}); }, true},
  };
  bool up = true;
  for (const auto& step : steps) {
    if (step.script && !up) platform_.start(port);
    if (!step.script && up) platform_.stop();
    up = step.script != nullptr;
    if (step.script) step.script(platform_);
    try {
      client_->bootstrap();
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.kind() == PlatformErrorKind::network, !step.online) << step.name;
    }
    EXPECT_EQ(client_->online(), step.online) << step.name;
  }
}

// The reachability question the screens ask on their own: one bootstrap with the session's token,
// never an exception, and the answer is the flag that call left, a refusal or an error page counting
// as a reply.
TEST_F(DesktopClientTest, CheckOnlineAsksOneBootstrapAndNeverThrows) {
  sign_in();
  const std::string bearer = "Bearer " + client_->token();
  const int port = platform_.port();
  struct Step {
    const char* name;
    std::function<void(FakePlatform&)> script;  // none: the platform is down for this step
    bool online;
  };
  const Step steps[] = {
      {"answered", [](FakePlatform&) {}, true},
      {"refused port", nullptr, false},
      {"back", [](FakePlatform&) {}, true},
      {"an error page",
       [](FakePlatform& p) { p.script("/desktop/bootstrap", ScriptedReply{502, "<html>gateway</html>", "text/html"}); },
       true},
      {"down again", nullptr, false},
      {"a refusal", [](FakePlatform& p) { p.script_json("/desktop/bootstrap", 500, {{"message", "busy"}}); }, true},
  };
  bool up = true;
  for (const auto& step : steps) {
    if (step.script && !up) platform_.start(port);
    if (!step.script && up) platform_.stop();
    up = step.script != nullptr;
    if (step.script) step.script(platform_);
    platform_.clear_requests();
    bool answer = !step.online;
    EXPECT_NO_THROW(answer = client_->check_online()) << step.name;
    EXPECT_EQ(answer, step.online) << step.name;
    EXPECT_EQ(client_->online(), step.online) << step.name;
    const auto asked = platform_.requests();
    if (up) {
      ASSERT_EQ(asked.size(), 1u) << step.name;
      EXPECT_EQ(asked[0].method, "GET") << step.name;
      EXPECT_EQ(asked[0].path, "/desktop/bootstrap") << step.name;
      EXPECT_EQ(asked[0].authorization, bearer) << step.name;
    } else {
      EXPECT_TRUE(asked.empty()) << step.name;
    }
  }
  EXPECT_EQ(lost_calls_, 0);
}

TEST_F(DesktopClientTest, LateSessionReplyNeverSignsOutANewerSignIn) {
  sign_in();
  const std::string old_token = client_->token();
  // The platform answers the old session's bootstrap, slowly, with "revoked".
  platform_.script_json("/desktop/bootstrap", 403, {{"code", "SESSION_REVOKED"}, {"message", "gone"}}, 600ms);
  std::optional<PlatformErrorKind> late_kind;
  std::thread slow([&] {
    try {
      client_->bootstrap();
    } catch (const PlatformError& e) {
      late_kind = e.kind();
    }
  });
  std::this_thread::sleep_for(150ms);
  client_->login(velmora::fakes::DEMO_EMAIL, velmora::fakes::DEMO_PASSWORD);
  const std::string new_token = client_->token();
  slow.join();
  ASSERT_NE(new_token, old_token);
  EXPECT_EQ(late_kind, PlatformErrorKind::session);
  EXPECT_EQ(client_->token(), new_token);
  EXPECT_EQ(lost_calls_, 0);

  // The same for a sign-out whose reply comes back after the next sign-in.
  platform_.script_json("/desktop/logout", 200, {{"ok", true}}, 600ms);
  std::thread logout([&] { client_->logout(); });
  std::this_thread::sleep_for(150ms);
  client_->login(velmora::fakes::DEMO_EMAIL, velmora::fakes::DEMO_PASSWORD);
  const std::string newest = client_->token();
  logout.join();
  EXPECT_EQ(client_->token(), newest);
  EXPECT_EQ(platform_.requests_to("/desktop/logout").back().authorization, "Bearer " + new_token);
}

}  // namespace

TEST(MakeClient, FillsOnlyWhatIsMissingFromThisMachine) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vl-data-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(pattern.data());
  const char* old = std::getenv("VL_DATA_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("VL_DATA_DIR", dir.c_str(), 1);
  auto given = make_client("inst-9", "");
  EXPECT_EQ(given->installation_id(), "inst-9");
  EXPECT_EQ(given->device_name(), velmora::base::device_name());
  auto filled = make_client();
  EXPECT_EQ(filled->installation_id(), velmora::base::installation_id());
  EXPECT_FALSE(filled->installation_id().empty());
  if (saved)
    ::setenv("VL_DATA_DIR", saved->c_str(), 1);
  else
    ::unsetenv("VL_DATA_DIR");
  std::filesystem::remove_all(dir);
}
