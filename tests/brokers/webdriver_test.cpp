#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "support/test_paths.h"
#include "brokers/browser/webdriver.h"
#include "platform/crash_handler.h"
#include "brokers/browser/hidden_login.h"
#include "fakes/env_guard.h"
#include "fakes/fake_http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace velmora::brokers::browser {
namespace {

fakes::FakeReply page(const fakes::FakeRequest&) {
  fakes::FakeReply r;
  r.content_type = "text/html";
  r.body =
      "<!doctype html><html><head><title>Form</title></head><body>"
      "<input id='name' value='old'><input id='off' disabled><input id='hidden' style='display:none'>"
      "<button id='go' onclick=\"document.title='clicked:'+document.getElementById('name').value\">Go</button>"
      "</body></html>";
  return r;
}

TEST(WebDriver, DrivesAHeadlessBrowser) {
  fakes::FakeHttpServer site(page);
  BrowserOptions o = hidden_chrome_options();
  o.page_load_strategy = "normal";
  auto d = launch_chrome(o);
  d->cdp("Network.enable");
  d->navigate(site.origin() + "/form");
  EXPECT_EQ(d->current_url(), site.origin() + "/form");
  EXPECT_EQ(d->title(), "Form");

  auto name = d->find(By::css, "#name");
  ASSERT_TRUE(name);
  EXPECT_EQ(d->value(*name), "old");
  d->clear(*name);
  d->send_keys(*name, "abc");
  d->key_actions("de");  // typed into the focused box
  EXPECT_EQ(d->value(*name), "abcde");
  EXPECT_TRUE(d->displayed(*name));
  EXPECT_TRUE(d->enabled(*name));
  EXPECT_FALSE(d->enabled(*d->find(By::css, "#off")));
  EXPECT_FALSE(d->displayed(*d->find(By::css, "#hidden")));
  EXPECT_FALSE(d->find(By::css, "#nothing"));
  EXPECT_FALSE(d->attribute(*name, "readonly"));

  auto go = d->find(By::xpath, "//button[text()='Go']");
  ASSERT_TRUE(go);
  EXPECT_EQ(d->text(*go), "Go");
  d->click(*go);
  EXPECT_EQ(d->title(), "clicked:abcde");
  EXPECT_EQ(d->execute_script("return arguments[0] + arguments[1];", "[2, 3]"), 5);

  bool seen = false;
  for (const auto& e : d->performance_log()) {
    auto doc = nlohmann::json::parse(e.message, nullptr, false);
    if (!doc.is_discarded() && doc["message"]["method"] == "Network.requestWillBeSent" &&
        doc["message"]["params"]["request"]["url"] == site.origin() + "/form")
      seen = true;
  }
  EXPECT_TRUE(seen);

  d->quit();
  try {
    d->title();
    FAIL() << "a quit session still answered";
  } catch (const WebDriverError& e) {
    EXPECT_TRUE(e.browser_lost() || e.code() == "invalid session id") << e.what();
  }
}

// Alive and not a zombie (a killed process waits for its new parent to reap it).
bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

bool gone_soon(int pid) {
  for (int i = 0; i < 100 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !process_alive(pid);
}

int read_pid(const std::string& file) {
  int pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

struct HungDriver : ::testing::Test {
  std::string driver = std::string(velmora::test::bin_dir()) + "/velmora-hung-driver";
  std::string pid_file =
      (std::filesystem::temp_directory_path() / ("vl-hung-browser-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
          .string();
  std::optional<fakes::EnvGuard> env;

  void SetUp() override {
    // A death test's child process inherits the parent's file, and reports through it.
    if (const char* inherited = std::getenv("VL_FAKE_BROWSER_PID_FILE")) {
      pid_file = inherited;
      return;
    }
    std::filesystem::remove(pid_file);
    env.emplace("VL_FAKE_BROWSER_PID_FILE", pid_file);
  }
  void TearDown() override {
    if (!env) return;
    if (int pid = read_pid(pid_file); pid > 0 && process_alive(pid)) ::kill(pid, SIGKILL);
    std::filesystem::remove(pid_file);
  }
};

// The driver stops answering: quit gives up after its short limit and the browser goes with the
// driver's process group.
TEST_F(HungDriver, AHungDriverTakesItsBrowserWithIt) {
  auto d = WebDriver::launch(driver, hidden_chrome_options());
  const int browser = read_pid(pid_file);
  ASSERT_GT(browser, 0);
  ASSERT_TRUE(process_alive(browser));
  EXPECT_NE(::getpgid(browser), ::getpgrp());  // a group of its own, not ours
  EXPECT_THROW(d->quit(), WebDriverError);
  const int driver_pid = d->driver_pid();
  d.reset();
  EXPECT_TRUE(gone_soon(browser));
  EXPECT_FALSE(process_alive(driver_pid));
}

// The program ends while a login holds a browser (the driver object is never destroyed): the exit
// hook still ends the driver's group.
TEST_F(HungDriver, NoBrowserOutlivesTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
#if defined(__SANITIZE_ADDRESS__)
        // The driver is dropped on purpose: the leak checker of this child must not fail its exit.
        __lsan_disable();
#endif
        auto d = WebDriver::launch(driver, hidden_chrome_options());
        (void)d.release();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const int browser = read_pid(pid_file);
  ASSERT_GT(browser, 0);
  EXPECT_TRUE(gone_soon(browser));
}

// A fatal crash skips the exit hook: the crash handler ends the driver's group after its report.
TEST_F(HungDriver, NoBrowserOutlivesACrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string crash_log = pid_file + ".crash.log";
  EXPECT_EXIT(
      {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_disable();
#endif
        velmora::platform::install_crash_handler(crash_log);
        auto d = WebDriver::launch(driver, hidden_chrome_options());
        (void)d.release();
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::filesystem::remove(crash_log);
  const int browser = read_pid(pid_file);
  ASSERT_GT(browser, 0);
  EXPECT_TRUE(gone_soon(browser));
}

TEST(WebDriver, MissingDriverIsAStartError) {
  EXPECT_THROW(WebDriver::launch("/nonexistent/chromedriver", hidden_chrome_options()), BrowserStartError);
}

}  // namespace
}  // namespace velmora::brokers::browser
