/*
 * Backs the LoginBrowser interface with a Chrome session driven over WebDriver. The factory makes
 * a private profile folder, launches Chrome on it and hands both to a ChromeLoginBrowser, which
 * owns them until it is destroyed. Elements cross the interface as plain id strings and are
 * wrapped again for each driver call. Start-up failures leave the factory as one kind of message,
 * which the consent login later turns into a sentence for the client.
 */
#include "brokers/dhan/chrome_login_browser.h"

#include "base/paths.h"
#include "brokers/browser/webdriver.h"
#include "brokers/dhan/consent_login.h"

#include <nlohmann/json.hpp>

#include <unistd.h>
#include <atomic>
#include <filesystem>

namespace velmora::brokers::dhan {
namespace {

using browser::By;
using browser::Element;
using browser::WebDriver;

// Script arguments travel as a JSON array, and the WebDriver standard marks an element reference
// by this fixed key. The result is a one-item array, so the scripts find the element in
// arguments[0].
std::string element_arg(const std::string& id) {
  return nlohmann::json::array({{{"element-6066-11e4-a52e-4f735466cecf", id}}}).dump();
}

class ChromeLoginBrowser : public LoginBrowser {
 public:
  ChromeLoginBrowser(std::unique_ptr<WebDriver> driver, std::filesystem::path profile)
      : driver_(std::move(driver)), profile_(std::move(profile)) {}
  ~ChromeLoginBrowser() override {
    // The driver goes first, so the folder is deleted only after the driver's destructor has run.
    // The error_code overload keeps a failed delete from throwing out of a destructor.
    driver_.reset();
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }

  void open(const std::string& url) override {
    // Network events are switched on before navigating, so the first page load is covered too.
    driver_->cdp("Network.enable");
    driver_->navigate(url);
  }
  std::string current_url() override { return driver_->current_url(); }
  std::vector<std::string> find_all(const std::string& selector) override {
    // A selector counts as XPath only when it starts with "//"; anything else is sent as CSS.
    By by = selector.rfind("//", 0) == 0 ? By::xpath : By::css;
    std::vector<std::string> ids;
    for (const auto& e : driver_->find_all(by, selector)) ids.push_back(e.id);
    return ids;
  }
  bool is_displayed(const std::string& e) override { return driver_->displayed(Element{e}); }
  bool is_enabled(const std::string& e) override { return driver_->enabled(Element{e}); }
  std::string value_of(const std::string& e) override { return driver_->value(Element{e}); }
  void click(const std::string& e) override { driver_->click(Element{e}); }
  void script_click(const std::string& e) override {
    driver_->execute_script("arguments[0].focus(); arguments[0].click();", element_arg(e));
  }
  void focus_and_select(const std::string& e) override {
    driver_->execute_script("arguments[0].focus(); if (arguments[0].select) arguments[0].select();", element_arg(e));
  }
  void press_key(const std::string& key) override {
    // The bytes are UTF-8 for U+E003, the WebDriver code for Backspace. Other keys pass through as
    // their own character.
    driver_->key_actions(key == "Backspace" ? std::string("\xEE\x80\x83") : key);
  }
  void insert_text(const std::string& text) override {
    driver_->cdp("Input.insertText", nlohmann::json{{"text", text}}.dump());
  }
  std::string body_text() override {
    auto value = driver_->execute_script("return document.body ? document.body.innerText : '';");
    return value.is_string() ? value.get<std::string>() : std::string();
  }
  std::vector<std::string> performance_messages() override {
    std::vector<std::string> out;
    for (auto& entry : driver_->performance_log()) out.push_back(std::move(entry.message));
    return out;
  }
  void quit() override { driver_->quit(); }

 private:
  std::unique_ptr<WebDriver> driver_;
  std::filesystem::path profile_;
};

}  // namespace

LoginBrowserFactory chrome_login_browser(ChromeLaunch launch) {
  return [launch]() -> std::unique_ptr<LoginBrowser> {
    std::filesystem::path profile;
    try {
      profile = base::make_private_temp_dir("vl-dhan-consent-");
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("session not created: ") + e.what());
    }
    browser::BrowserOptions options;
    options.args = consent_browser_arguments(profile.string());
    options.binary = launch.binary;
    // Eager returns once the document is parsed, without waiting for images, so callers must poll
    // for the fields they need.
    options.page_load_strategy = "eager";
    options.performance_log = true;
    try {
      return std::make_unique<ChromeLoginBrowser>(WebDriver::launch(launch.driver_path, options), profile);
    } catch (const std::exception& e) {
      // No ChromeLoginBrowser exists yet to own the folder, so it is removed here.
      std::error_code ec;
      std::filesystem::remove_all(profile, ec);
      // Worded as the driver words a browser that would not start, whatever the cause.
      throw std::runtime_error(std::string("session not created: ") + e.what());
    }
  };
}

}  // namespace velmora::brokers::dhan
