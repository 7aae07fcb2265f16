#pragma once

// A small W3C WebDriver client over our HTTP layer: enough to drive a hidden browser through a
// broker's hosted login (sessions with browser options, navigation, element search and input,
// scripts, key actions, the performance log and DevTools commands through the driver).

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::base {
class HttpSession;
}

namespace velmora::brokers::browser {

// The driver answered with a W3C error ("no such element", "invalid session id", ...), or could
// not be reached at all (code "unreachable").
class WebDriverError : public std::runtime_error {
 public:
  WebDriverError(std::string code, const std::string& message) : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }
  // The browser or its driver is gone (as opposed to a page that changed under us).
  bool browser_lost() const;

 private:
  std::string code_;
};

// A browser (or its driver) that could not be started.
class BrowserStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class By { css, xpath };

struct Element {
  std::string id;
};

struct LogEntry {
  std::string level;
  std::string message;  // JSON text as the driver gives it
  double timestamp = 0;
};

// What a browser session is started with.
struct BrowserOptions {
  std::vector<std::string> args;
  std::string binary;                              // browser executable; the driver's own choice when empty
  std::string page_load_strategy;                  // "none", "eager" or "normal"; the driver's default when empty
  bool performance_log = false;                    // "goog:loggingPrefs": {"performance": "ALL"}
  std::string options_key = "goog:chromeOptions";  // "ms:edgeOptions" for Edge
  std::string browser_name = "chrome";
};

// How long quit() waits for the driver to end its session.
inline constexpr double QUIT_TIMEOUT_S = 5.0;

class WebDriver {
 public:
  // Opens a session on a running driver at `driver_url` ("http://127.0.0.1:<port>").
  WebDriver(std::string driver_url, const BrowserOptions& options);
  // Ends the session (and stops a driver process this object owns, with every process of its group:
  // the browser goes too, even when the driver hangs).
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Starts the driver executable on a free loopback port, in a process group of its own, and opens a
  // session on it. Until the object ends it, the group is killed when the program exits.
  static std::unique_ptr<WebDriver> launch(const std::string& driver_path, const BrowserOptions& options);
  // The launched driver's process (and process group) id; -1 for a driver this object did not start.
  int driver_pid() const { return driver_pid_; }

  const std::string& session_id() const { return session_id_; }

  void navigate(const std::string& url);
  std::string current_url();
  std::string title();

  std::vector<Element> find_all(By by, const std::string& selector);
  std::optional<Element> find(By by, const std::string& selector);
  void click(const Element& e);
  void clear(const Element& e);
  void send_keys(const Element& e, const std::string& text);
  bool displayed(const Element& e);
  bool enabled(const Element& e);
  std::string text(const Element& e);
  std::string value(const Element& e);  // the element's current value property
  std::optional<std::string> attribute(const Element& e, const std::string& name);

  // Runs a synchronous page script; `args` is a JSON array text. Returns the script's value.
  nlohmann::json execute_script(const std::string& script, const std::string& args_json = "[]");
  // Presses and releases each key of the text (WebDriver key codes allowed).
  void key_actions(const std::string& keys);
  // Performance-log entries gathered since the last read.
  std::vector<LogEntry> performance_log();
  // A DevTools command through the driver.
  nlohmann::json cdp(const std::string& command, const std::string& params_json = "{}");

  // Ends the session now (waiting QUIT_TIMEOUT_S at most); later calls fail. Safe to call twice.
  void quit();

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const std::string& body_json,
                      std::chrono::milliseconds reply_timeout = std::chrono::seconds(30));
  nlohmann::json element_call(const std::string& method, const Element& e, const std::string& tail,
                              const std::string& body_json = "");

  std::unique_ptr<base::HttpSession> http_;
  std::string driver_url_;
  std::string session_id_;
  int driver_pid_ = -1;
  std::string profile_dir_;
};

}  // namespace velmora::brokers::browser
