#include "brokers/browser/hidden_login.h"
#include "brokers/browser/webdriver.h"
#include "fakes/fake_http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace velmora::brokers::browser {
namespace {

fakes::FakeReply page(const fakes::FakeRequest&) {
  fakes::FakeReply r;
  r.content_type = "text/html";
  r.body = "<!doctype html><html><head><title>Form</title></head><body>"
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

TEST(WebDriver, MissingDriverIsAStartError) {
  EXPECT_THROW(WebDriver::launch("/nonexistent/chromedriver", hidden_chrome_options()), BrowserStartError);
}

}  // namespace
}  // namespace velmora::brokers::browser
