// Deployment settings, the platform sign-in over loopback TLS, the account list and version rules,
// and the protected sign-in files.

#include "standalone_fixture.h"

#include "base/secret_store.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_protector.h"
#include "fakes/test_tls.h"
#include "standalone/engine/account_files.h"
#include "standalone/engine/deployment.h"
#include "standalone/engine/sign_in.h"
#include "standalone/engine/tables.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>

namespace velmora::standalone::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The defaults describe an ordinary JSON answer, so a case names the type just for a non-JSON page
// and sets drop just for a cut connection.
fakes::FakeReply reply_of(int status, std::string body, std::string type = "application/json", bool drop = false) {
  fakes::FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  r.drop = drop;
  return r;
}

// Binary mode keeps the bytes exactly as given on every platform. Opening truncates, which the
// deployment test relies on to replace pintrel.json between loads, and the stream closes on
// return, so the next reader sees the full text. The parent folder must already exist.
void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

TEST(SignInRules, BrokerAccountsFromEitherReplyForm) {
  struct Case {
    const char* what;
    Reply reply;
    std::vector<BrokerAccount> expected;
  };
  // A braced list of string-keyed pairs becomes a JSON object, so Reply::array is spelled out
  // wherever a list is meant. The newer form keeps the reply's order ("AngelOne 4455" stays ahead
  // of "AliceBlue AB1"), while the older one is sorted by label. Ids are normalised on the way: "
  // 12 " becomes "12" and the number 4455 becomes "4455". An empty broker_accounts list falls back
  // to brokers.
  const std::vector<Case> cases = {
      {"broker_accounts wins over brokers; two accounts at one broker keep their labels",
       {{"broker_accounts", Reply::array({{{"broker", "Dhan"}, {"client_id", "11"}, {"label", "Dhan main"}},
                                          {{"broker", "Dhan"}, {"client_id", " 12 "}, {"label", "Dhan two"}}})},
        {"brokers", Reply::array({{{"AngelOne", "A9"}}})}},
       {{"Dhan", "11", "Dhan main"}, {"Dhan", "12", "Dhan two"}}},
      {"unknown brand, empty or missing id skipped; no label gives broker and id; A1 is Angel One",
       {{"broker_accounts", Reply::array({{{"broker", "Zerodha"}, {"client_id", "Z1"}, {"label", "z"}},
                                          {{"broker", "AliceBlue"}, {"client_id", ""}, {"label", "x"}},
                                          {{"broker", "AliceBlue"}, {"label", "y"}},
                                          {{"broker", "A1"}, {"client_id", 4455}},
                                          {{"broker", "AliceBlue"}, {"client_id", "AB1"}, {"label", ""}}})}},
       {{"AngelOne", "4455", "AngelOne 4455"}, {"AliceBlue", "AB1", "AliceBlue AB1"}}},
      {"older form: AngelOne and A1 with different ids give two, sorted by label",
       {{"broker_accounts", Reply::array()},
        {"brokers",
         Reply::array({{{"Dhan", "D1"}, {"AngelOne", "A1X"}, {"A1", "A2X"}, {"AliceBlue", ""}, {"Foo", "F"}}})}},
       {{"AngelOne", "A1X", "AngelOne"}, {"AngelOne", "A2X", "AngelOne"}, {"Dhan", "D1", "Dhan"}}},
      {"older form: AngelOne and A1 with one id give one",
       {{"brokers", Reply::array({{{"AngelOne", "A1X"}, {"A1", "A1X"}}})}},
       {{"AngelOne", "A1X", "AngelOne"}}},
      {"nothing usable", {{"brokers", Reply::array()}}, {}},
      {"not an object", Reply::array({1, 2}), {}},
  };
  // The vectors are compared whole, so a wrong order fails as surely as a wrong broker, id or
  // label.
  for (const auto& c : cases) EXPECT_EQ(build_broker_accounts(c.reply), c.expected) << c.what;
}

TEST(SignInRules, VersionOrderAndCredentialCleaning) {
  struct V {
    const char* offered;
    bool newer;
  };
  // Parts compare as numbers, not text: 2.1.100 is newer than 2.1.61 because 100 > 61, and 2.1.7
  // is older because 7 < 61. A shorter version still counts ("3" is newer, "2.1" is not), a
  // leading v is accepted, and text without a number never offers an upgrade.
  for (const V& v : {V{"2.1.7", false}, V{"2.1.61", false}, V{"2.1.62", true}, V{"2.1.100", true}, V{"3", true},
                     V{"", false}, V{"beta", false}, V{"2.1", false}, V{"v2.2.0", true}})
    EXPECT_EQ(version_newer(v.offered, PINTREL_VERSION), v.newer) << v.offered;

  EXPECT_EQ(clean_credential("  AB\u200BCD\u00A0EF\u200C\u200D\u2060\uFEFF  "), "ABCDEF");
  // A field holding nothing but no-break spaces ends up empty, the same as one left blank.
  EXPECT_EQ(clean_credential("\u00A0\u00A0"), "");
  EXPECT_EQ(clean_credential("pässwörd"), "pässwörd");  // other non-ASCII letters stay
}

TEST(SignInRules, ProfileRows) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // Name, Email and Mobile rows appear even when the reply lacks them, as Mobile does here. An
  // account row is titled by its label, or by a broker name when the label is empty or missing,
  // and a numeric id such as 12 is shown as text.
  EXPECT_EQ(
      profile_rows(Reply{{"name", "Demo"},
                         {"email", "d@x"},
                         {"broker_accounts", Reply::array({{{"broker", "Dhan"}, {"client_id", "11"}, {"label", "Main"}},
                                                           {{"broker", "Dhan"}, {"client_id", 12}, {"label", ""}},
                                                           {{"broker", "Finvasia"}, {"client_id", "F1"}}})}}),
      (Rows{{"Name: ", "Demo"},
            {"Email: ", "d@x"},
            {"Mobile: ", ""},
            {"Main: ", "11"},
            {"Dhan: ", "12"},
            {"finvasia: ", "F1"}}));
  // In the older form the titles come from the broker keys: the key finvesia is shown as Finvasia,
  // and AngelOne as Angelone. Dhan has an empty id and so gets no row.
  EXPECT_EQ(profile_rows(Reply{{"brokers", Reply::array({{{"AngelOne", "A1"}, {"Dhan", ""}, {"finvesia", "F2"}}})}}),
            (Rows{{"Name: ", ""}, {"Email: ", ""}, {"Mobile: ", ""}, {"Angelone: ", "A1"}, {"Finvasia: ", "F2"}}));
}

TEST(SignInDeployment, FileEnvironmentAndDevelopmentOverride) {
  DataFolder folder;
  const fs::path res = folder.path() / "res";
  fs::create_directories(res);
  // The origin ends in a slash and a blank on purpose: both must be trimmed before a request path
  // can be appended.
  write_text(res / "pintrel.json", R"({"platform_origin":"https://platform.example/ ","client_token":"T1",
                                     "proxy_user":"u","proxy_password":"p","help_site":"https://site.example"})");
  write_text(folder.path() / "other.json", R"({"platform_origin":"https://other.example","client_token":"T2"})");

  std::map<std::string, std::string> env;
  // The map is captured by reference, so each env assignment below is seen by the next load
  // without touching the real process environment. An unset name gives nullopt, which is distinct
  // from a variable set to an empty string.
  auto getenv = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  Deployment d = load_deployment(res, true, getenv);
  EXPECT_EQ(d.platform_origin, "https://platform.example");
  EXPECT_EQ(d.client_token, "T1");
  EXPECT_EQ(d.proxy_user, "u");

  // The variable wins over the file's origin, and all three trailing slashes are stripped.
  env["PN_API_HOST"] = "https://127.0.0.1:9999///";
  EXPECT_EQ(load_deployment(res, true, getenv).platform_origin, "https://127.0.0.1:9999");

  // PN_API_HOST is still set and would hide the origin of either file, so the client token is what
  // shows which file was read.
  env["PN_DEPLOYMENT"] = (folder.path() / "other.json").string();
  EXPECT_EQ(load_deployment(res, true, getenv).client_token, "T2");
  EXPECT_EQ(load_deployment(res, false, getenv).client_token, "T1") << "a packaged run ignores PN_DEPLOYMENT";

  // A missing settings file is no error: it gives an empty client token, and signing in with that
  // ends as not_configured. A file that exists but is malformed throws instead, as the next two
  // cases show.
  EXPECT_EQ(load_deployment(folder.path() / "none", false, [](const char*) { return std::nullopt; }).client_token, "");
  // Valid JSON, but a list where an object is needed.
  write_text(res / "pintrel.json", "[1]");
  EXPECT_THROW(load_deployment(res, false, [](const char*) { return std::nullopt; }), std::runtime_error);
  // The right shape with the wrong type: a numeric token is rejected, not converted to text.
  write_text(res / "pintrel.json", R"({"client_token": 5})");
  EXPECT_THROW(load_deployment(res, false, [](const char*) { return std::nullopt; }), std::runtime_error);
}

// The platform's scalper sign-in on loopback TLS: the fake's own answers unless a reply is scripted.
struct TlsPlatform {
  // Atomic because the handler runs on the server's side while the test thread reads the count.
  std::atomic<int> hits{0};
  std::mutex mu;
  // Answers one request and is then cleared, after which the fake's own answers resume.
  std::optional<fakes::FakeReply> next;
  json last_body;
  // Declared last so that the members its handler uses are built before it and destroyed after it.
  fakes::FakeHttpServer server{[this](const fakes::FakeRequest& r) {
                                 ++hits;
                                 std::lock_guard lock(mu);
                                 // With exceptions off, a malformed body becomes a discarded value
                                 // instead of throwing inside the handler.
                                 last_body = json::parse(r.body, nullptr, false);
                                 if (next) {
                                   // Copied out first, because reset() destroys the stored reply.
                                   // A scripted reply also comes before the path and method check
                                   // below.
                                   auto reply = *next;
                                   next.reset();
                                   return reply;
                                 }
                                 if (r.path() != SIGN_IN_PATH || r.method != "POST") return reply_of(404, "{}");
                                 return reply_of(200, fakes::FakePlatform::scalpers_product(last_body).dump());
                               },
                               &fakes::TestCa::shared()};
  // With trust false, ca_file stays unset and the client has no reason to accept the test CA's
  // certificate.
  Deployment deployment(bool trust = true) {
    Deployment d;
    d.platform_origin = server.origin();
    d.client_token = fakes::SCALPERS_CLIENT_TOKEN;
    if (trust) d.ca_file = fakes::TestCa::shared().ca_file();
    return d;
  }
};

TEST(PlatformSignIn, DemoUserOverVerifiedTls) {
  TlsPlatform platform;
  PlatformClient client(platform.deployment());
  SignInResult r = client.sign_in("  demo@velmora.test ", fakes::DEMO_PASSWORD);
  ASSERT_EQ(r.kind, SignInResult::Kind::accepted) << r.error;
  // The handler stores the body before it replies, so it is in place once sign_in returns.
  EXPECT_EQ(platform.last_body["data"][0]["email"], fakes::DEMO_EMAIL) << "surrounding blanks removed";
  EXPECT_EQ(platform.last_body["data"][0]["api_version"], 2);
  EXPECT_EQ(r.reply["version"], "2.1.61");
  EXPECT_EQ(build_broker_accounts(r.reply),
            (std::vector<BrokerAccount>{{"Dhan", "1100001", "Dhan main"}, {"AngelOne", "A111", "Angel"}}));

  // A wrong password is refused, an answer from the platform, and must stay distinct from
  // unreachable, where no usable answer came.
  EXPECT_EQ(client.sign_in(fakes::DEMO_EMAIL, "wrong").kind, SignInResult::Kind::refused);

  // Without the test CA the certificate is not trusted: no reply, nothing accepted.
  PlatformClient untrusting(platform.deployment(false));
  SignInResult u = untrusting.sign_in(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
  EXPECT_EQ(u.kind, SignInResult::Kind::unreachable);
  EXPECT_EQ(u.error.find(fakes::DEMO_PASSWORD), std::string::npos);
}

TEST(PlatformSignIn, ThePasswordNeverGoesOverPlainHttp) {
  std::atomic<int> hits{0};
  fakes::FakeHttpServer plain{[&](const fakes::FakeRequest& r) {
    ++hits;
    return reply_of(200, fakes::FakePlatform::scalpers_product(json::parse(r.body, nullptr, false)).dump());
  }};
  struct Case {
    std::string origin;
    bool loopback_http;
    bool sent;
  };
  const std::string port = std::to_string(plain.port());
  // The loopback origins point at the live server, so a request sent by mistake would raise hits.
  // The scheme is matched without regard to case. 127.0.0.1.example.com merely begins like a
  // loopback address, so a prefix match on the host would wrongly send the password there.
  const Case cases[] = {
      {"http://127.0.0.1:" + port, false, false},  // a packaged run: https only
      {"HTTP://localhost:" + port, false, false},
      {"http://127.0.0.1:" + port, true, true},  // a development run's loopback sandbox
      {"http://127.0.0.1.example.com:" + port, true, false},
      {"http://10.0.0.1:" + port, true, false},
      {"ftp://127.0.0.1:" + port, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    Deployment d;
    d.platform_origin = c.origin;
    d.client_token = fakes::SCALPERS_CLIENT_TOKEN;
    d.loopback_http = c.loopback_http;
    // The server is shared by all cases, so each one is judged by the rise in the count, not by
    // its total.
    const int before = hits;
    const SignInResult r = PlatformClient(d).sign_in(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
    EXPECT_EQ(hits - before, c.sent ? 1 : 0);
    if (!c.sent) {
      EXPECT_EQ(r.kind, SignInResult::Kind::not_configured);
      EXPECT_EQ(r.error, "the platform origin is not https: the password is not sent");
    }
  }
  // Only a development run allows the loopback exception.
  DataFolder folder;
  auto no_env = [](const char*) { return std::nullopt; };
  // The folder holds no settings file, so the flag here comes from the kind of run alone.
  EXPECT_TRUE(load_deployment(folder.path(), true, no_env).loopback_http);
  EXPECT_FALSE(load_deployment(folder.path(), false, no_env).loopback_http);
}

TEST(PlatformSignIn, BadRepliesAndMissingSettings) {
  TlsPlatform platform;
  struct Case {
    const char* what;
    fakes::FakeReply reply;
    SignInResult::Kind kind;
  };
  // The status inside the body decides, not just the HTTP code: "500" is refused although HTTP
  // says 200 and an account is listed, while "200" is accepted even with a numeric version and no
  // accounts.
  const std::vector<Case> cases = {
      {"HTML page", reply_of(502, "<html>bad gateway</html>", "text/html"), SignInResult::Kind::unreachable},
      {"empty body", reply_of(200, ""), SignInResult::Kind::refused},
      {"empty object", reply_of(200, "{}"), SignInResult::Kind::refused},
      {"status 500 text", reply_of(200, R"({"status":"500","broker_accounts":[{"broker":"Dhan","client_id":"1"}]})"),
       SignInResult::Kind::refused},
      {"a list", reply_of(200, "[1,2]"), SignInResult::Kind::refused},
      {"dropped connection", reply_of(200, "", "application/json", true), SignInResult::Kind::unreachable},
      {"accepted with odd fields", reply_of(200, R"({"status":"200","version":3})"), SignInResult::Kind::accepted},
  };
  for (const auto& c : cases) {
    {
      // The lock must end before sign_in is called. The handler takes the same mutex, so holding
      // it across the call would leave the request waiting for the test and the test for the
      // request.
      std::lock_guard lock(platform.mu);
      platform.next = c.reply;
    }
    // A fresh client each time: a dropped reused connection would be retried by the transport.
    PlatformClient client(platform.deployment());
    EXPECT_EQ(client.sign_in(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD).kind, c.kind) << c.what;
  }

  const int before = platform.hits;
  Deployment no_token = platform.deployment();
  no_token.client_token.clear();
  EXPECT_EQ(PlatformClient(no_token).sign_in(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD).kind,
            SignInResult::Kind::not_configured);
  EXPECT_EQ(platform.hits, before) << "nothing is sent without a client token";
}

TEST(SignInFiles, LastSignInLivesInTheStoreAndClearFilesMigrate) {
  DataFolder folder;
  auto me = fakes::protector_for_user("me");
  const fs::path dir = folder.path();
  // Both files start as plain JSON, so the reads below have to migrate them, not merely load them.
  write_text(dir / "last.p", R"({"email":"a@b.c","password":"pw-123","broker":"Dhan","client_id":"1100001"})");
  write_text(dir / "1100001.p", R"({"_id":"1100001","mpin":"4321","execution":true})");
  {
    AccountFiles files(dir, me);
    json last = files.read_last();
    EXPECT_EQ(last, (json{{"email", "a@b.c"}, {"password", "pw-123"}, {"broker", "Dhan"}, {"client_id", "1100001"}}));
    EXPECT_FALSE(fs::exists(dir / "last.p")) << "a clear last.p is deleted once it is in the store";

    // Reading is what converts this file: the scan below no longer finds the PIN in it, yet the
    // file remains under its name and is copied further down.
    auto account = files.read_account("1100001");
    ASSERT_TRUE(account);
    EXPECT_EQ((*account)["mpin"], "4321");
  }
  // No secret is left in the clear on disk.
  for (const auto& entry : fs::directory_iterator(dir)) {
    // The bytes are searched raw, so a secret left in any regular file directly in this folder is
    // found, whatever the file is called.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find("pw-123"), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find("4321"), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(fs::exists(dir / PINTREL_SECRETS_FILE));

  // A later run reads the same things back; another OS user reads nothing.
  AccountFiles again(dir, me);
  // A new object with the same user's protector, so the values must come from disk and not from
  // the first object's memory.
  EXPECT_EQ(again.read_last()["password"], "pw-123");
  EXPECT_EQ((*again.read_account("1100001"))["execution"], true);
  // The object may be built before its folder exists, since the account file is looked up when it
  // is read. The copied file was protected for "me", so this user's protector cannot open it.
  AccountFiles other(dir / "elsewhere", fakes::protector_for_user("someone-else"));
  fs::create_directories(dir / "elsewhere");
  fs::copy_file(dir / "1100001.p", dir / "elsewhere" / "1100001.p");
  EXPECT_FALSE(other.read_account("1100001")) << "another user's file is a new account";
}

TEST(SignInFiles, DamagedFilesReadAsNothingAndNamesAreSafe) {
  DataFolder folder;
  auto me = fakes::protector_for_user("me");
  const fs::path dir = folder.path();
  // The g ends the \x04 escape because it is not a hex digit; a letter from a to f there would be
  // absorbed into it.
  write_text(dir / "last.p", "\x80\x04garbage");
  write_text(dir / "D1.p", "not json, not protected");
  AccountFiles files(dir, me);
  // A damaged file still yields an object with an empty email, so callers can read the fields
  // without checking for failure first.
  json last = files.read_last();
  EXPECT_EQ(last["email"], "");
  EXPECT_FALSE(last.contains("client_id"));
  EXPECT_FALSE(fs::exists(dir / "last.p"));
  EXPECT_TRUE(fs::exists(dir / "last.p.unreadable")) << "kept aside, not lost";
  EXPECT_FALSE(files.read_account("D1"));
  EXPECT_FALSE(files.read_account("missing"));

  // The name would climb out of the folder if used as it stands. account_path keeps the file
  // directly inside, and writing and reading map the name alike, so the account is found again.
  files.write_account("../evil", json{{"_id", "x"}});
  EXPECT_EQ(files.account_path("../evil").parent_path(), dir);
  EXPECT_EQ((*files.read_account("../evil"))["_id"], "x");

  // The store still takes a new sign-in after the damaged one was set aside, and client_id, absent
  // above, is now returned.
  files.write_last(json{{"email", "e"}, {"password", "p"}, {"broker", "AngelOne"}, {"client_id", "A111"}});
  EXPECT_EQ(files.read_last()["client_id"], "A111");
}

}  // namespace
}  // namespace velmora::standalone::test
