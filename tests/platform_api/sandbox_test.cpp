// The sandbox program a newcomer runs: it must start, print where it listens and accept the demo
// sign-in it prints.

#include "fakes/fake_platform.h"
#include "support/test_paths.h"
#include "platform_api/desktop.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

// Stops the child on every way out of the test, a failed assertion included.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The sandbox program with its arguments; gives the platform origin it printed ("" when none).
struct Sandbox {
  Child child;
  FILE* lines = nullptr;
  std::string host;

  explicit Sandbox(std::vector<std::string> args = {}) {
    int out[2];
    if (::pipe(out) != 0) return;
    child.pid = ::fork();
    if (child.pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      const std::string program = std::string(velmora::test::bin_dir()) + "/velmora-sandbox";
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    lines = ::fdopen(out[0], "r");
    char buffer[512];
    while (host.empty() && std::fgets(buffer, sizeof buffer, lines)) {
      std::string line(buffer);
      if (line.rfind("VL_API_HOST=", 0) == 0) host = line.substr(12, line.find_last_not_of("\r\n") - 11);
    }
  }
  // SIGTERM, then the exit status.
  int stop() {
    ::kill(child.pid, SIGTERM);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    child.pid = -1;
    return status;
  }
  ~Sandbox() {
    if (lines) std::fclose(lines);
  }
};

}  // namespace

TEST(Sandbox, PrintsItsAddressAndAcceptsTheDemoSignIn) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  Child child;
  pid_t pid = child.pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    const std::string program = std::string(velmora::test::bin_dir()) + "/velmora-sandbox";
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  std::string host;
  char buffer[512];
  while (host.empty() && std::fgets(buffer, sizeof buffer, lines)) {
    std::string line(buffer);
    if (line.rfind("VL_API_HOST=", 0) == 0) host = line.substr(12, line.find_last_not_of("\r\n") - 11);
  }
  ASSERT_FALSE(host.empty()) << "the sandbox printed no address";
  EXPECT_EQ(host.rfind("http://127.0.0.1:", 0), 0u);

  {
    velmora::platform_api::DesktopClient client(host + "/api");
    auto result = client.login(velmora::fakes::DEMO_EMAIL, velmora::fakes::DEMO_PASSWORD);
    // Only the accounts whose brokers the sandbox simulates: connecting any other would fail, or
    // reach the real broker.
    std::multiset<std::string> brokers;
    for (const auto& a : result.broker_accounts) brokers.insert(a.broker);
    EXPECT_EQ(brokers, (std::multiset<std::string>{"AngelOne", "Dhan", "Zerodha"}));
    EXPECT_NO_THROW(client.bootstrap());
  }  // closes the kept-alive connection, so the sandbox stops at once

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  child.pid = -1;
  std::fclose(lines);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Sandbox, ASavedSessionOutlivesARestartWithTheSameKeyFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("vl-sandbox-key-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string key_file = (dir / "session.key").string();
  std::string token;
  {
    Sandbox first({"--key-file", key_file});
    ASSERT_FALSE(first.host.empty());
    velmora::platform_api::DesktopClient client(first.host + "/api");
    token = client.login(velmora::fakes::DEMO_EMAIL, velmora::fakes::DEMO_PASSWORD).session_token;
    ASSERT_FALSE(token.empty());
  }
  EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    Sandbox again({"--key-file", key_file});
    ASSERT_FALSE(again.host.empty());
    velmora::platform_api::DesktopClient client(again.host + "/api");
    client.set_token(token);
    EXPECT_NO_THROW(client.bootstrap());
  }
  {
    // Another key (another sandbox) does not take the token.
    Sandbox other({"--key-file", (dir / "other.key").string()});
    ASSERT_FALSE(other.host.empty());
    velmora::platform_api::DesktopClient client(other.host + "/api");
    client.set_token(token);
    EXPECT_THROW(client.bootstrap(), velmora::platform_api::PlatformError);
  }
  std::filesystem::remove_all(dir);
}
