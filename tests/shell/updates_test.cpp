#include "shell/updates.h"

#include "fakes/env_guard.h"
#include "fakes/fake_http_server.h"
#include "fakes/signing.h"
#include "fakes/test_tls.h"
#include "platform/installer_verify.h"
#include "platform/os_handoff.h"
#include "platform/process.h"
#include "platform/update_folders.h"
#include "platform_api/models.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

using namespace velmora;
using namespace velmora::shell;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Update offer(std::string version, std::string url, std::optional<fs::path> path = std::nullopt) {
  Update u;
  u.version = std::move(version);
  u.source = path ? "folder" : "platform";
  u.url = std::move(url);
  u.path = std::move(path);
  return u;
}

class RecordingHandoff : public platform::OsHandoff {
 public:
  void open(const std::string& target) override { opened.push_back(target); }
  void start_installer(const fs::path& installer) override {
    started.push_back(installer);
    if (refuse) throw platform::SpawnError("exec format error");
  }
  std::vector<std::string> opened;
  std::vector<fs::path> started;
  bool refuse = false;
};

class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("updates_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "downloads");
  }
  void TearDown() override { fs::remove_all(dir_); }

  FetchOptions options() const {
    FetchOptions o;
    o.dir = dir_ / "downloads";
    o.ca_file = fakes::TestCa::shared().ca_file();
    return o;
  }

  fs::path dir_;
  fakes::EnvGuard no_env_{"VL_UPDATE_DIR", std::nullopt};
};

}  // namespace

TEST(Versions, ParseAndCompare) {
  EXPECT_EQ(parse_version("3.10.2"), (std::vector<long long>{3, 10, 2}));
  EXPECT_EQ(parse_version("3.1.0-beta2"), (std::vector<long long>{3, 1, 0, 2}));
  EXPECT_EQ(parse_version("beta"), (std::vector<long long>{0}));
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {{"3.10.0", "3.9.0", true}, {"3.2.80.0", "3.2.80", true}, {"3.2.80", "3.2.80", false},
               {"", "3.2.80", false},     {"  ", "0", false},           {"3.2.79", "3.2.80", false}};
  for (const auto& c : cases) EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate;
  EXPECT_TRUE(safe_version("3.2.81"));
  for (const char* bad : {"", "3.2.81-beta", "../3", "3.2/81", ".3"}) EXPECT_FALSE(safe_version(bad)) << bad;
  EXPECT_EQ(offer("3.3.0", "", fs::path("x")).describe(), "3.3.0 from the shared folder");
  EXPECT_EQ(offer("3.3.0", "https://x").describe(), "3.3.0 from the platform");
}

TEST_F(UpdatesTest, PlatformOfferWinsAndNeedsAnAddress) {
  platform_api::DesktopRelease release{"3.3.0", "https://dl.example/v.exe", "Faster chain", true};
  auto u = find_update("3.2.80", release, "");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->source, "platform");
  EXPECT_TRUE(u->mandatory);
  EXPECT_FALSE(u->local());
  EXPECT_FALSE(find_update("3.3.0", release, ""));

  // A release without a download address offers nothing, so the shared folder is read.
  const fs::path folder = dir_ / "share";
  write(folder / "latest.json", R"({"version":"3.2.90","file":"setup-3.2.90","notes":" Fixes "})");
  write(folder / "setup-3.2.90", "installer");
  release.download_url.clear();
  u = find_update("3.2.80", release, (" " + folder.string() + " "));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->source, "folder");
  EXPECT_EQ(u->version, "3.2.90");
  EXPECT_EQ(u->path, folder / "setup-3.2.90");
  EXPECT_EQ(u->notes, "Fixes");
  EXPECT_FALSE(u->mandatory);
}

TEST_F(UpdatesTest, FolderCandidatesAreOnlyTheNamedFolders) {
  EXPECT_TRUE(folder_candidates("").empty());  // nothing guessed on this system
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  {
    fakes::EnvGuard env("VL_UPDATE_DIR", empty.string());
    EXPECT_EQ(folder_candidates(""), (std::vector<fs::path>{empty}));
    EXPECT_EQ(folder_candidates(" /srv/a "), (std::vector<fs::path>{"/srv/a", empty}));
    EXPECT_EQ(folder_candidates(empty.string()), (std::vector<fs::path>{empty}));
    EXPECT_FALSE(from_folder("3.2.80", ""));
  }
  EXPECT_EQ(platform::windows_update_guesses({"Z:/", "C:/"}, "/home/u"),
            (std::vector<fs::path>{"Z:/My Drive/desktop", "C:/My Drive/desktop",
                                   "/home/u/Google Drive/My Drive/desktop", "/home/u/Google Drive/desktop"}));
}

TEST_F(UpdatesTest, ManifestsAreCheckedBeforeAnythingIsOffered) {
  const fs::path a = dir_ / "a", b = dir_ / "b";
  fs::create_directories(b);
  write(dir_ / "secret-installer", "x");
  struct Case {
    const char* manifest;
    bool offered;
    bool has_path;
    const char* what;
  } cases[] = {
      {"not json", false, false, "invalid JSON"},
      {"[1,2]", false, false, "not an object"},
      {R"({"version":"3.2.80","url":"https://dl.example/x"})", false, false, "not newer"},
      {R"({"version":"3.3.0","file":"../secret-installer"})", false, false, "file outside the folder"},
      {R"({"version":"3.3.0","file":"/etc/passwd"})", false, false, "absolute file"},
      {R"({"version":"3.3.0","file":"absent.exe"})", false, false, "absent, no address"},
      {R"({"version":"3.3.0","url":"http://dl.example/x"})", false, false, "plain http address"},
      {R"({"version":"3.3.0-rc1","url":"https://dl.example/x"})", false, false, "version unfit for a file name"},
      {R"({"version":"3.3.0","file":"absent.exe","url":" https://dl.example/x "})", true, false, "address only"},
      {R"({"version":"3.3.0","file":"setup","mandatory":true})", true, true, "installer present"},
  };
  write(a / "setup", "installer");
  for (const auto& c : cases) {
    write(a / "latest.json", c.manifest);
    fakes::EnvGuard env("VL_UPDATE_DIR", b.string());  // a second, empty candidate
    const auto u = from_folder("3.2.80", a.string());
    EXPECT_EQ(u.has_value(), c.offered) << c.what;
    if (u) {
      EXPECT_EQ(u->local(), c.has_path) << c.what;
      if (!c.has_path) {
        EXPECT_EQ(u->url, "https://dl.example/x");
      }
    }
  }
  // A folder without a newer build moves on to the next named one.
  write(a / "latest.json", R"({"version":"3.2.70","file":"setup"})");
  write(b / "latest.json", R"({"version":"3.4.0","url":"https://dl.example/y"})");
  EXPECT_FALSE(from_folder("3.2.80", a.string() + "\n"));
  fakes::EnvGuard env("VL_UPDATE_DIR", b.string());
  EXPECT_EQ(from_folder("3.2.80", a.string()).value_or(Update{}).version, "3.4.0");
}

TEST_F(UpdatesTest, FetchCopiesFromTheFolderWithItsSignature) {
  write(dir_ / "share" / "setup", std::string(1000, 'i'));
  write(dir_ / "share" / "setup.sig", "sig");
  const Update u = offer("3.3.0", "", dir_ / "share" / "setup");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  const fs::path got = fetch(
      u, [&](std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); }, options());
  EXPECT_EQ(got, dir_ / "downloads" / installer_name("3.3.0"));
  EXPECT_EQ(read(got).size(), 1000u);
  EXPECT_EQ(read(platform::signature_path(got)), "sig");
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1000}, {1000, 1000}}));

  // The installer vanished from the folder: no address means no fetch.
  fs::remove(dir_ / "share" / "setup");
  EXPECT_THROW(fetch(u, {}, options()), std::runtime_error);
}

TEST_F(UpdatesTest, FetchDownloadsWholeBodiesOnly) {
  const std::string body(600'000, 'b');
  std::mutex mu;
  std::vector<std::string> agents;
  fakes::FakeHttpServer server(
      [&](const fakes::FakeRequest& req) {
        {
          std::lock_guard lock(mu);
          agents.push_back(req.header("user-agent"));
        }
        fakes::FakeReply r;
        r.content_type = "application/octet-stream";
        if (req.path() == "/sized") {
          r.body = body;
        } else if (req.path() == "/sized.sig") {
          r.body = "signature";
        } else if (req.path() == "/unsized") {
          r.body = body;
          r.omit_length = true;
        } else if (req.path() == "/short") {
          r.body = body.substr(0, 1000);
          r.declared_length = 600'000;
        } else {
          r.status = 404;
          r.body = "<html>not found</html>";
        }
        return r;
      },
      &fakes::TestCa::shared());
  const fs::path target = dir_ / "downloads" / installer_name("3.3.0");
  const fs::path part = dir_ / "downloads" / (installer_name("3.3.0") + ".part");

  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto record = [&](std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); };
  EXPECT_EQ(fetch(offer("3.3.0", server.origin() + "/sized"), record, options()), target);
  EXPECT_EQ(read(target), body);
  EXPECT_EQ(read(platform::signature_path(target)), "signature");
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                          {262'144, 600'000}, {524'288, 600'000}, {600'000, 600'000}}));

  // The installer and its signature go out under the shell's agent, or the one the caller names.
  FetchOptions named = options();
  named.user_agent = "Agent/2.0 (test)";
  fetch(offer("3.3.0", server.origin() + "/sized"), {}, named);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(agents, (std::vector<std::string>{DOWNLOAD_USER_AGENT, DOWNLOAD_USER_AGENT, named.user_agent,
                                                named.user_agent}));
  }

  // No length: the total is 0 and the bytes done still count up. No signature on the server: the
  // stale one of the earlier download is gone.
  progress.clear();
  fetch(offer("3.3.0", server.origin() + "/unsized"), record, options());
  EXPECT_EQ(read(target), body);
  EXPECT_FALSE(fs::exists(platform::signature_path(target)));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>{600'000, 0}));

  // A short body and a 404 fail, leaving the earlier whole installer and no ".part".
  fs::remove(target);
  for (const char* path : {"/short", "/missing"}) {
    try {
      fetch(offer("3.3.0", server.origin() + path), {}, options());
      ADD_FAILURE() << path << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path == std::string("/short") ? "incomplete" : "HTTP 404"),
                std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(fs::exists(target)) << path;
    EXPECT_FALSE(fs::exists(part)) << path;
  }
  // Only https addresses are fetched.
  EXPECT_THROW(fetch(offer("3.3.0", "http://127.0.0.1:1/x"), {}, options()), std::runtime_error);
  EXPECT_THROW(fetch(offer("3.3.0/../../x", server.origin() + "/sized"), {}, options()), std::runtime_error);
}

TEST_F(UpdatesTest, OnlyVerifiedInstallersAreStarted) {
  fakes::TestSigner signer, other;
  const auto verifier = platform::signature_verifier(signer.public_pem());
  const fs::path installer = dir_ / "downloads" / "Velmora-Setup-3.3.0";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const platform::InstallerVerifier* check;
  };
  const auto no_key = platform::signature_verifier("");
  const Case refused[] = {
      {"unsigned", [&] { fs::remove(platform::signature_path(installer)); }, verifier.get()},
      {"tampered",
       [&] {
         signer.sign(installer, "3.3.0");
         write(installer, "installer, changed");
       },
       verifier.get()},
      {"other key", [&] { other.sign(installer, "3.3.0"); }, verifier.get()},
      {"no key in the build", [&] { signer.sign(installer, "3.3.0"); }, no_key.get()},
      {"signed as an older version", [&] { signer.sign(installer, "3.2.0"); }, verifier.get()},
  };
  for (const auto& c : refused) {
    write(installer, "installer");
    c.prepare();
    RecordingHandoff os;
    EXPECT_THROW(launch_installer(installer, "3.3.0", *c.check, os), InstallerRejected) << c.what;
    EXPECT_TRUE(os.started.empty()) << c.what;
    EXPECT_FALSE(fs::exists(installer)) << c.what;
    EXPECT_FALSE(fs::exists(platform::signature_path(installer))) << c.what;
  }

  write(installer, "installer");
  signer.sign(installer, "3.3.0");
  RecordingHandoff os;
  launch_installer(installer, "3.3.0", *verifier, os);
  EXPECT_EQ(os.started, (std::vector<fs::path>{installer}));
  os.refuse = true;
  EXPECT_THROW(launch_installer(installer, "3.3.0", *verifier, os), InstallerNotStarted);
  EXPECT_TRUE(fs::exists(installer));  // a verified file stays for the user to start
}

TEST(Restart, RelaunchesItselfWithItsArgumentsAfterTheDelay) {
  fs::path program, workdir;
  int delay = -1;
  EXPECT_TRUE(restart(WAIT_SECONDS, [&](const fs::path& p, const std::vector<std::string>&, const fs::path& w, int d) {
    program = p;
    workdir = w;
    delay = d;
  }));
  EXPECT_EQ(program, platform::current_executable());
  EXPECT_EQ(workdir, program.parent_path());
  EXPECT_EQ(delay, 4);
  EXPECT_FALSE(restart(WAIT_SECONDS, [](auto&&...) { throw platform::SpawnError("no fork"); }));
  EXPECT_NO_THROW(load_updates());
}

TEST(SelfTest, APackagedBuildWithoutAnInstallerKeyFailsTheUpdateGroup) {
  EXPECT_THROW(check_installable(true, false), std::runtime_error);
  EXPECT_NO_THROW(check_installable(true, true));
  EXPECT_NO_THROW(check_installable(false, false));  // a development run offers nothing to install
}
