#pragma once

// What the Dhan consent login needs of a browser: one page it can read, click and type into. The
// WebDriver client provides it over a headless Chrome; element handles are the driver's ids.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::brokers::dhan {

class LoginBrowser {
 public:
  virtual ~LoginBrowser() = default;

  virtual void open(const std::string& url) = 0;
  virtual std::string current_url() = 0;
  // Matches of a CSS selector, or of an XPath expression when it begins with "//".
  virtual std::vector<std::string> find_all(const std::string& selector) = 0;
  virtual bool is_displayed(const std::string& element) = 0;
  virtual bool is_enabled(const std::string& element) = 0;
  virtual std::string value_of(const std::string& element) = 0;
  virtual void click(const std::string& element) = 0;
  // Focus and click by page script, for a box that will not take a real click.
  virtual void script_click(const std::string& element) = 0;
  // Focus the element and select its content by page script.
  virtual void focus_and_select(const std::string& element) = 0;
  // One key press to the focused element: a character, or "Backspace".
  virtual void press_key(const std::string& key) = 0;
  // Inserts the text at the caret in one go (the DevTools Input.insertText command).
  virtual void insert_text(const std::string& text) = 0;
  // The page body's visible text.
  virtual std::string body_text() = 0;
  // Performance-log messages gathered since the last call.
  virtual std::vector<std::string> performance_messages() = 0;
  virtual void quit() = 0;
};

// Starts a browser for one attempt; throws with the driver's words when none can be started.
using LoginBrowserFactory = std::function<std::unique_ptr<LoginBrowser>()>;

// The Chrome command line of the consent login: headless, no proxy, a fresh profile folder.
// --no-sandbox only when the program runs as root, where Chrome refuses to start without it.
std::vector<std::string> consent_browser_arguments(const std::string& profile_dir);

}  // namespace velmora::brokers::dhan
