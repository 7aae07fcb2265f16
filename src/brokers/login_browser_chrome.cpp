/*
 * Lets the Dhan login steer a Chrome page through WebDriver. Each call of the factory launches its
 * own driver and hands it to an adapter that owns it. Elements leave find_all as plain id strings,
 * and later calls wrap such an id again, so it is of use only with the browser that returned it.
 */
#include "brokers/login_browser_chrome.h"

#include "brokers/browser/webdriver.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace velmora::brokers {

namespace {

using browser::By;
using browser::Element;
using browser::WebDriver;

// The W3C key of an element reference inside script arguments.
constexpr const char* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

class ChromeLoginBrowser : public dhan::LoginBrowser {
 public:
  explicit ChromeLoginBrowser(std::unique_ptr<WebDriver> driver) : driver_(std::move(driver)) {}

  void open(const std::string& url) override { driver_->navigate(url); }
  std::string current_url() override { return driver_->current_url(); }
  std::vector<std::string> find_all(const std::string& selector) override {
    // An XPath has to begin with "//" to be recognised; any other selector is sent as CSS.
    By by = selector.rfind("//", 0) == 0 ? By::xpath : By::css;
    std::vector<std::string> ids;
    for (const auto& e : driver_->find_all(by, selector)) ids.push_back(e.id);
    return ids;
  }
  bool is_displayed(const std::string& element) override { return driver_->displayed(Element{element}); }
  bool is_enabled(const std::string& element) override { return driver_->enabled(Element{element}); }
  std::string value_of(const std::string& element) override { return driver_->value(Element{element}); }
  void click(const std::string& element) override { driver_->click(Element{element}); }
  void script_click(const std::string& element) override {
    // A click from script goes straight to the element, so one covered by another element still
    // receives it.
    run_on(element, "arguments[0].focus(); arguments[0].click();");
  }
  void focus_and_select(const std::string& element) override {
    // Selecting the old value lets the next insert_text replace it; the check spares elements that
    // have no select method.
    run_on(element, "arguments[0].focus(); if (arguments[0].select) arguments[0].select();");
  }
  void press_key(const std::string& key) override {
    driver_->key_actions(key == "Backspace" ? std::string("\xEE\x80\x83") : key);  // U+E003
  }
  void insert_text(const std::string& text) override {
    // The text goes to whatever has the focus, so the field must be focused first.
    driver_->cdp("Input.insertText", nlohmann::json{{"text", text}}.dump());
  }
  std::string body_text() override {
    // The body can still be null while a page loads, which reads as empty text.
    auto value = driver_->execute_script("return document.body ? document.body.innerText : '';");
    return value.is_string() ? value.get<std::string>() : std::string();
  }
  std::vector<std::string> performance_messages() override {
    std::vector<std::string> out;
    for (const auto& entry : driver_->performance_log()) out.push_back(entry.message);
    return out;
  }
  void quit() override { driver_->quit(); }

 private:
  void run_on(const std::string& element, const char* script) {
    // The braces build an array of one object, [{ELEMENT_KEY: id}], which the driver resolves to
    // the node seen as arguments[0].
    driver_->execute_script(script, nlohmann::json::array({{{ELEMENT_KEY, element}}}).dump());
  }

  std::unique_ptr<WebDriver> driver_;
};

}  // namespace

dhan::LoginBrowserFactory chrome_login_browser() {
  return []() -> std::unique_ptr<dhan::LoginBrowser> {
    const char* configured = std::getenv("VL_CHROMEDRIVER");
    // A variable that is set but empty counts as unset.
    std::string driver_path = configured && *configured ? configured : "/usr/bin/chromedriver";
    browser::BrowserOptions options;
    // WebDriver makes (and removes) a fresh profile folder of its own.
    for (auto& arg : dhan::consent_browser_arguments("")) {
      if (arg.rfind("--user-data-dir=", 0) != 0) options.args.push_back(arg);
    }
    options.performance_log = true;
    // With "eager", navigation returns once the DOM is ready, without waiting for images and the
    // like.
    options.page_load_strategy = "eager";
    return std::make_unique<ChromeLoginBrowser>(WebDriver::launch(driver_path, options));
  };
}

}  // namespace velmora::brokers
