/*
 * Exercises AppContext against a SecretStore file in a fresh temporary folder, with a clock that
 * the tests move by hand. A context is built from a hand-made LoginResult, and what it saved is
 * checked by opening another store on the same file, so those checks don't rest on the context's
 * own copy. The last test skips the context and feeds a table of saved sections straight to
 * shell::saved_session.
 */
#include "shell/app_context.h"

#include "base/secret_store.h"
#include "brokers/session_store.h"
#include "fakes/fake_protector.h"
#include "platform_api/desktop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

using namespace velmora;
using namespace std::chrono;
using platform_api::BrokerAccount;
using platform_api::LoginResult;
using platform_api::ProxyCredential;
using shell::AppContext;
namespace fs = std::filesystem;

namespace {

// Hours count from midnight UTC on 4 March 2026 and may run past a day: utc(24 * 7) is 11 March,
// 00:00.
base::UtcTime utc(int h) { return base::UtcTime{sys_days{year{2026} / 3 / 4}.time_since_epoch()} + hours{h}; }

BrokerAccount account(const std::string& broker, const std::string& client) {
  BrokerAccount a;
  a.broker = broker;
  a.client_id = client;
  return a;
}

class AppContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable, named
    // string.
    std::string pattern = (fs::temp_directory_path() / "vl-context-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  shell::ContextOptions options() {
    // Both clocks read now_ at the moment they are called, so assigning now_ in a test also moves
    // the time of a context that already exists.
    return {dir_, fakes::protector_for_user("u"), [this] { return base::to_local(now_); }, [this] { return now_; }};
  }
  std::shared_ptr<base::SecretStore> secrets() {
    // Uses the same file and the same protector user as options(); another user here would not
    // match the one the context writes with.
    return std::make_shared<base::SecretStore>(dir_ / "secrets.bin", fakes::protector_for_user("u"));
  }
  LoginResult result(const std::string& token, std::vector<BrokerAccount> accounts) {
    LoginResult r;
    r.user.email = "me@x.in";
    r.session_token = token;
    r.expires_at = base::ZonedTime{utc(20), 0};
    // The offset is in minutes: midnight UTC on 11 March with 330 is written as 05:30 with +05:30.
    r.hard_expires_at = base::ZonedTime{utc(24 * 7), 330};
    r.broker_accounts = std::move(accounts);
    return r;
  }
  std::shared_ptr<AppContext> create(LoginResult r) {
    return AppContext::create(std::move(r), std::make_shared<platform_api::DesktopClient>("http://127.0.0.1:1/api"),
                              options());
  }

  fs::path dir_;
  base::UtcTime now_ = utc(6);
};

TEST_F(AppContextTest, CreateSavesTheSessionAndLoadsTodaysBrokerSessions) {
  {
    base::SecretStore store(dir_ / "secrets.bin", fakes::protector_for_user("u"));
    // The store lives on the stack, so the shared_ptr gets a deleter that does nothing. The inner
    // block ends both objects before the context opens the same file.
    brokers::BrokerSessionStore earlier(std::shared_ptr<base::SecretStore>(&store, [](auto*) {}),
                                        [this] { return base::to_local(now_); });
    earlier.put(std::make_shared<brokers::BrokerSession>(
        brokers::BrokerSession::make("Dhan", "1", {{"access-token", "a"}}, base::to_local(now_))));
    earlier.put(
        std::make_shared<brokers::BrokerSession>(brokers::BrokerSession::make("Groww", "G", {}, base::to_local(now_))));
    store.set_login("me@x.in", "remembered-password");
  }
  // Dhan is both saved and listed, Groww is only saved and Zerodha is only listed, so just Dhan
  // can come back connected.
  auto ctx = create(result("T1", {account("Dhan", "1"), account("Zerodha", "Z")}));

  auto platform = secrets()->get_platform();
  // Comparing the whole object also proves that nothing else, such as the remembered password set
  // above, ends up in this section.
  EXPECT_EQ(platform, nlohmann::json({{"token", "T1"},
                                      {"expires_at", "2026-03-04T20:00:00+00:00"},
                                      {"hard_expires_at", "2026-03-11T05:30:00+05:30"},
                                      {"email", "me@x.in"}}));
  ASSERT_EQ(ctx->sessions()->connected().size(), 1u);  // Groww is not an account of this sign-in
  EXPECT_EQ(ctx->sessions()->connected()[0]->account_key, "Dhan:1");
  EXPECT_EQ(ctx->account_keys(), (std::set<std::string>{"Dhan:1", "Zerodha:Z"}));
  ASSERT_TRUE(ctx->account("Zerodha:Z"));
  EXPECT_FALSE(ctx->account("Upstox:U"));
}

TEST_F(AppContextTest, UpdateKeepsTheTokenWhenTheBootstrapHasNone) {
  auto ctx = create(result("T1", {account("Dhan", "1"), account("Zerodha", "Z")}));
  auto boot = result("", {account("Dhan", "1")});
  boot.expires_at = base::ZonedTime{utc(22), 0};
  // An empty token means "unchanged": T1 stays in memory and on disk, while the new expiry and the
  // shorter account list replace the old ones.
  ctx->update(boot);
  EXPECT_EQ(ctx->login().session_token, "T1");
  EXPECT_EQ(secrets()->get_platform()["token"], "T1");
  EXPECT_EQ(secrets()->get_platform()["expires_at"], "2026-03-04T22:00:00+00:00");
  EXPECT_EQ(ctx->account_keys(), (std::set<std::string>{"Dhan:1"}));

  ctx->update(result("T2", {}));
  EXPECT_EQ(secrets()->get_platform()["token"], "T2");
}

TEST_F(AppContextTest, ProxiesAndEgressLiveInMemoryUntilForgotten) {
  auto ctx = create(result("T1", {account("Dhan", "1")}));
  ProxyCredential credential{"10.0.0.1", 3128, "user", "proxy-secret", base::ZonedTime{utc(8), 0}};
  ctx->set_proxy("Dhan:1", credential);
  ctx->set_egress("Dhan:1", "203.0.113.10");
  // An egress without a value is still an entry: it counts towards the size of 2 below, and at()
  // finds it.
  ctx->set_egress("Zerodha:Z", std::nullopt);
  ASSERT_TRUE(ctx->proxy("Dhan:1"));
  EXPECT_EQ(ctx->proxy("Dhan:1")->password, "proxy-secret");
  ctx->set_proxy("Dhan:1", std::nullopt);
  EXPECT_FALSE(ctx->proxy("Dhan:1"));

  // Past its re-fetch time the credential is dropped, not handed out.
  ctx->set_proxy("Dhan:1", credential);
  // Exactly the credential's own time, 08:00, so the limit itself already counts as past.
  now_ = utc(8);
  EXPECT_FALSE(ctx->proxy("Dhan:1"));
  // Turning the clock back shows that the credential was really removed by the earlier read, not
  // merely hidden while it was late.
  now_ = utc(6);
  EXPECT_FALSE(ctx->proxy("Dhan:1"));

  ctx->set_proxy("Dhan:1", credential);
  EXPECT_EQ(ctx->egress().size(), 2u);
  EXPECT_FALSE(ctx->egress().at("Zerodha:Z"));
  ctx->forget_session();
  EXPECT_FALSE(ctx->proxy("Dhan:1"));
  EXPECT_TRUE(ctx->egress().empty());
  EXPECT_TRUE(secrets()->get_platform().empty());
  // Nothing of the credential ever reached the disk.
  std::ifstream in(dir_ / "secrets.bin", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("proxy-secret"), std::string::npos);
}

TEST_F(AppContextTest, SavedSessionExpiryRules) {
  struct Case {
    const char* name;
    nlohmann::json section;
    bool resumed;
  };
  // The clock stands at 06:00 UTC on 4 March. An expiry equal to that is over, and 11:00+05:30 is
  // 05:30 UTC, so it is over too. Either expiry being past is enough to refuse, while an empty or
  // unreadable one sets no limit.
  const Case cases[] = {
      {"no token", {{"token", ""}, {"expires_at", "2026-03-05T00:00:00Z"}}, false},
      {"no section", nlohmann::json::object(), false},
      {"both in the future",
       {{"token", "T"}, {"expires_at", "2026-03-04T07:00:00Z"}, {"hard_expires_at", "2026-03-09T00:00:00+05:30"}},
       true},
      {"expires_at reached", {{"token", "T"}, {"expires_at", "2026-03-04T06:00:00Z"}}, false},
      {"offset taken into account", {{"token", "T"}, {"expires_at", "2026-03-04T11:00:00+05:30"}}, false},
      {"hard expiry past, expiry not",
       {{"token", "T"}, {"expires_at", "2026-03-04T07:00:00Z"}, {"hard_expires_at", "2026-03-04T05:59:59Z"}},
       false},
      {"no expiry values", {{"token", "T"}, {"expires_at", ""}, {"hard_expires_at", ""}}, true},
      {"unreadable expiry is ignored", {{"token", "T"}, {"expires_at", "whenever"}}, true},
  };
  for (const auto& c : cases) {
    auto store = secrets();
    store->set_platform(c.section);
    auto saved = shell::saved_session(store, [this] { return now_; });
    // The case name is printed because a failure in the loop would otherwise not tell which row it
    // came from.
    EXPECT_EQ(!saved.empty(), c.resumed) << c.name;
    if (c.resumed) {
      EXPECT_EQ(saved.token, "T") << c.name;
    }
  }
}

}  // namespace
