/*
 * Talks W3C WebDriver to a browser driver over loopback HTTP and looks after the processes behind
 * it. launch() spawns the driver in its own process group, polls its status until it is ready,
 * then builds the WebDriver whose constructor opens the session. Page operations go through
 * call(), which turns transport failures and error replies into WebDriverError, so the callers
 * only check the shape of a good value. A process-wide list of live groups is kept in step with
 * starts and stops, so that an exit hook can kill what still runs.
 */
#include "brokers/browser/webdriver.h"

#include "base/http_session.h"
#include "base/paths.h"
#include "platform/crash_handler.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

// POSIX leaves it to the program to declare this; launch() passes it on so the driver inherits our
// environment.
extern char** environ;

namespace velmora::brokers::browser {
namespace {

using nlohmann::json;
// W3C's fixed key for an element reference: find_all reads the id under it, and element_call puts
// that id in the path.
constexpr const char* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

// Returns milliseconds, not seconds, so that std::min in call() can compare it with a reply
// timeout of the same type.
std::chrono::milliseconds seconds(int s) { return std::chrono::milliseconds(s * 1000); }

// Binds to port 0, which makes the kernel pick an unused port, then reads the choice back with
// getsockname. Returns -1 when any step fails, which launch() turns into a BrowserStartError.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// The process groups of running drivers (each driver leads its own, and the browser it starts joins
// it). Whatever way the program ends through exit(), no browser outlives it: the exit hook kills
// every group still listed. Never destroyed, so the hook finds it during static destruction.
struct LiveGroups {
  // Guards the set, which launches and stops on different threads may change, and which the exit
  // hook walks.
  std::mutex mutex;
  std::set<int> groups;
};

LiveGroups& live_groups() {
  static auto* live = new LiveGroups();
  return *live;
}

// Calls forget_on_crash directly instead of untrack_group, which would lock the same non-recursive
// mutex again and erase from the set while it is being walked.
void kill_live_groups() {
  LiveGroups& live = live_groups();
  std::lock_guard guard(live.mutex);
  for (int group : live.groups) {
    ::kill(-group, SIGKILL);
    platform::forget_on_crash(group);
  }
  live.groups.clear();
}

void track_group(int group) {
  static std::once_flag hook;
  // Registered with the first driver started and only once, however many follow; a program that
  // starts none gets no hook.
  std::call_once(hook, [] { std::atexit(kill_live_groups); });
  LiveGroups& live = live_groups();
  std::lock_guard guard(live.mutex);
  live.groups.insert(group);
  platform::kill_on_crash(group);  // a fatal crash skips the exit hook
}

// Must follow the end of the group: once the driver is reaped the system may give its number to
// another process, and a stale entry would let the exit hook signal a stranger.
void untrack_group(int group) {
  LiveGroups& live = live_groups();
  std::lock_guard guard(live.mutex);
  live.groups.erase(group);
  platform::forget_on_crash(group);
}

// Ends the driver and everything in its process group (the browser and its helpers), even when the
// driver no longer answers: a polite signal first, then SIGKILL to the whole group.
void stop_process(int pid) {
  // A driver we did not start has pid -1. Negated, that would signal process 1, and a 0 would
  // signal our own process group, so neither may reach kill.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  bool reaped = false;
  // Allows about one second (50 polls of 20 ms) for the polite signal to work. WNOHANG returns 0
  // while the driver still runs and its pid once it has ended and been reaped.
  for (int i = 0; i < 50 && !reaped; ++i) {
    reaped = ::waitpid(pid, nullptr, WNOHANG) == pid;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);  // what the driver left behind (a browser whose driver hung)
  // Blocks only briefly, as the group has just had SIGKILL; without it the driver would remain a
  // zombie.
  if (!reaped) ::waitpid(pid, nullptr, 0);
  untrack_group(pid);
}

std::string by_name(By by) { return by == By::css ? "css selector" : "xpath"; }

}  // namespace

// Decides by code first. "unknown error" also covers ordinary failures, so there the message has
// to tell: "browser driver answered HTTP 500" gives false, while one containing "not reachable"
// gives true. A stale element is false too, since the session still works.
bool WebDriverError::browser_lost() const {
  return code_ == "unreachable" || code_ == "invalid session id" || code_ == "no such window" ||
         code_ == "session not created" ||
         (code_ == "unknown error" && (std::string(what()).find("not reachable") != std::string::npos ||
                                       std::string(what()).find("session deleted") != std::string::npos));
}

WebDriver::WebDriver(std::string driver_url, const BrowserOptions& options)
    : http_(std::make_unique<base::HttpSession>("velmora-webdriver")), driver_url_(std::move(driver_url)) {
  // The driver is on loopback: never through a static-IP route.
  http_->set_takes_route(false);
  json browser_opts = json::object();
  browser_opts["args"] = options.args;
  if (!options.binary.empty()) browser_opts["binary"] = options.binary;
  json always = json::object();
  always["browserName"] = options.browser_name;
  // The vendor's key decides which browser reads these options: the default suits Chrome, and Edge
  // needs its own.
  always[options.options_key] = browser_opts;
  if (!options.page_load_strategy.empty()) always["pageLoadStrategy"] = options.page_load_strategy;
  // Logging has to be asked for when the session opens; performance_log() depends on it.
  if (options.performance_log) always["goog:loggingPrefs"] = {{"performance", "ALL"}};
  json body = {{"capabilities", {{"alwaysMatch", always}}}};
  // The one request made without a session id in its path. If it throws, the destructor does not
  // run, so launch() cleans up the process and the profile itself.
  json value = call("POST", "/session", body.dump());
  if (!value.is_object() || !value.contains("sessionId") || !value["sessionId"].is_string())
    throw WebDriverError("session not created", "the driver gave no session id");
  session_id_ = value["sessionId"].get<std::string>();
}

// The order matters: the session is closed while the driver can still answer, then the group is
// ended, and only then is the profile removed, because a running browser would still be writing to
// it. A throw from quit() is swallowed, since one leaving a destructor would end the program.
WebDriver::~WebDriver() {
  try {
    quit();
  } catch (...) {
  }
  stop_process(driver_pid_);
  if (!profile_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profile_dir_, ec);
  }
}

std::unique_ptr<WebDriver> WebDriver::launch(const std::string& driver_path, const BrowserOptions& options) {
  if (::access(driver_path.c_str(), X_OK) != 0) throw BrowserStartError("no browser driver at " + driver_path);
  int port = free_loopback_port();
  if (port <= 0) throw BrowserStartError("no free port for the browser driver");
  std::string port_arg = "--port=" + std::to_string(port);
  // posix_spawn wants a null-terminated array of non-const pointers; both strings outlive the
  // call.
  std::vector<char*> argv = {const_cast<char*>(driver_path.c_str()), port_arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The driver leads a process group of its own, which the browser it starts joins: one signal to
  // the group ends them all.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered as the child's own pid, which is why the pid serves as the
  // group id everywhere else.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, driver_path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw BrowserStartError("the browser driver did not start");
  // Done straight after the spawn, so an exit during the wait below still kills the driver.
  track_group(pid);

  std::string url = "http://127.0.0.1:" + std::to_string(port);
  base::HttpSession probe("velmora-webdriver");
  probe.set_takes_route(false);
  bool ready = false;
  // Up to 100 tries with 100 ms between them: about ten seconds when connections are refused at
  // once, longer when tries run into their timeouts.
  for (int i = 0; i < 100 && !ready; ++i) {
    try {
      base::HttpRequest req;
      req.url = url + "/status";
      req.connect_timeout = std::chrono::milliseconds(500);
      req.reply_timeout = std::chrono::milliseconds(2000);
      auto r = probe.perform(req);
      auto doc = json::parse(r.body, nullptr, false);
      ready = r.status == 200 && !doc.is_discarded() && doc.value("value", json::object()).value("ready", false);
    } catch (const base::HttpError&) {
    }
    if (!ready) {
      // Notices a driver that died early instead of polling to the end. This waitpid already reaps
      // it, so stop_process, which would wait for it again, is not used here.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        ::kill(-pid, SIGKILL);
        untrack_group(pid);
        throw BrowserStartError("the browser driver exited at start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!ready) {
    stop_process(pid);
    throw BrowserStartError("the browser driver did not become ready");
  }

  BrowserOptions opts = options;
  std::string profile;
  bool has_profile = false;
  // rfind from position 0 is a starts-with test. When the caller names a profile directory,
  // `profile` stays empty, and so neither the destructor nor the failure path deletes the caller's
  // directory.
  for (const auto& a : opts.args) has_profile |= a.rfind("--user-data-dir=", 0) == 0;
  if (!has_profile) {
    try {
      profile = base::make_private_temp_dir("vl-browser-").string();
    } catch (const std::exception& e) {
      stop_process(pid);
      throw BrowserStartError(e.what());
    }
    opts.args.push_back("--user-data-dir=" + profile);
  }
  try {
    auto driver = std::make_unique<WebDriver>(url, opts);
    // Ownership passes to the object only once the session is open; until then the catch below
    // stops the process and removes the profile.
    driver->driver_pid_ = pid;
    driver->profile_dir_ = profile;
    return driver;
  } catch (const std::exception& e) {
    stop_process(pid);
    if (!profile.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(profile, ec);
    }
    throw BrowserStartError(std::string("the browser did not start: ") + e.what());
  }
}

// Every request after launch goes through here. Returns the reply's "value", or throws
// WebDriverError: "unreachable" when no reply came, "unknown error" when the reply is no JSON
// object, otherwise the driver's own code.
json WebDriver::call(const std::string& method, const std::string& path, const std::string& body_json,
                     std::chrono::milliseconds reply_timeout) {
  base::HttpRequest req;
  req.method = method;
  req.url = driver_url_ + path;
  // Connecting may take at most 5 s and never longer than the reply limit: the default 30 s gives
  // 5 s, a 2 s limit would give 2 s.
  req.connect_timeout = std::min(seconds(5), reply_timeout);
  req.reply_timeout = reply_timeout;
  if (method != "GET" && method != "DELETE") {
    // The protocol expects a JSON object with every POST, even for commands that take no
    // parameters.
    req.body = body_json.empty() ? "{}" : body_json;
    req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  }
  base::HttpResponse r;
  try {
    r = http_->perform(req);
  } catch (const base::HttpError& e) {
    throw WebDriverError("unreachable", std::string("browser driver unreachable: ") + e.what());
  }
  json doc = json::parse(r.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    throw WebDriverError("unknown error", "browser driver answered HTTP " + std::to_string(r.status));
  // A missing value becomes null, which the callers' type checks turn into an empty result.
  json value = doc.contains("value") ? doc["value"] : json();
  if (r.status != 200) {
    std::string code = "unknown error", message;
    if (value.is_object()) {
      if (value.contains("error") && value["error"].is_string()) code = value["error"].get<std::string>();
      if (value.contains("message") && value["message"].is_string()) message = value["message"].get<std::string>();
    }
    // Keeps the first line only, as drivers may append session details and a stack trace below it.
    // Without a newline, find gives npos and substr keeps the whole text.
    throw WebDriverError(code, code + ": " + message.substr(0, message.find('\n')));
  }
  return value;
}

json WebDriver::element_call(const std::string& method, const Element& e, const std::string& tail,
                             const std::string& body_json) {
  // `tail` brings its own leading slash. The body is ignored for GET, so the readers below leave
  // it out.
  return call(method, "/session/" + session_id_ + "/element/" + e.id + tail, body_json);
}

void WebDriver::navigate(const std::string& url) {
  // How long this blocks depends on the page load strategy; with "none" it does not wait for the
  // page to load.
  call("POST", "/session/" + session_id_ + "/url", json{{"url", url}}.dump());
}

std::string WebDriver::current_url() {
  json v = call("GET", "/session/" + session_id_ + "/url", "");
  return v.is_string() ? v.get<std::string>() : std::string{};
}

std::string WebDriver::title() {
  json v = call("GET", "/session/" + session_id_ + "/title", "");
  return v.is_string() ? v.get<std::string>() : std::string{};
}

// No match is an empty list rather than an error, so a caller can poll for an element without
// catching anything. Items that are not element references are skipped.
std::vector<Element> WebDriver::find_all(By by, const std::string& selector) {
  json v =
      call("POST", "/session/" + session_id_ + "/elements", json{{"using", by_name(by)}, {"value", selector}}.dump());
  std::vector<Element> out;
  if (!v.is_array()) return out;
  for (const auto& item : v)
    if (item.is_object() && item.contains(ELEMENT_KEY) && item[ELEMENT_KEY].is_string())
      out.push_back({item[ELEMENT_KEY].get<std::string>()});
  return out;
}

std::optional<Element> WebDriver::find(By by, const std::string& selector) {
  auto all = find_all(by, selector);
  if (all.empty()) return std::nullopt;
  return all.front();
}

void WebDriver::click(const Element& e) { element_call("POST", e, "/click", "{}"); }
void WebDriver::clear(const Element& e) { element_call("POST", e, "/clear", "{}"); }
void WebDriver::send_keys(const Element& e, const std::string& text) {
  // Typing adds to what the field already holds; call clear() first to replace it.
  element_call("POST", e, "/value", json{{"text", text}}.dump());
}
bool WebDriver::displayed(const Element& e) {
  json v = element_call("GET", e, "/displayed");
  return v.is_boolean() && v.get<bool>();
}
bool WebDriver::enabled(const Element& e) {
  json v = element_call("GET", e, "/enabled");
  return v.is_boolean() && v.get<bool>();
}
std::string WebDriver::text(const Element& e) {
  json v = element_call("GET", e, "/text");
  return v.is_string() ? v.get<std::string>() : std::string{};
}
std::string WebDriver::value(const Element& e) {
  // Reads the live property, because the "value" attribute keeps the page's initial text and does
  // not follow typing.
  json v = element_call("GET", e, "/property/value");
  return v.is_string() ? v.get<std::string>() : std::string{};
}
std::optional<std::string> WebDriver::attribute(const Element& e, const std::string& name) {
  json v = element_call("GET", e, "/attribute/" + name);
  // The driver answers null for an attribute the element lacks, which becomes nullopt, distinct
  // from one that is present but empty.
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

json WebDriver::execute_script(const std::string& script, const std::string& args_json) {
  json args = json::parse(args_json, nullptr, false);
  // Text that does not parse as an array is replaced by an empty list, so the script still runs,
  // without arguments.
  if (args.is_discarded() || !args.is_array()) args = json::array();
  return call("POST", "/session/" + session_id_ + "/execute/sync", json{{"script", script}, {"args", args}}.dump());
}

void WebDriver::key_actions(const std::string& keys) {
  json actions = json::array();
  // Split into UTF-8 code points: each is one key.
  for (size_t i = 0; i < keys.size();) {
    unsigned char c = static_cast<unsigned char>(keys[i]);
    // The first byte gives the length: 0x41 is one byte, 0xC3 two (0xC3 >> 5 is 6), 0xEE three
    // (0xEE >> 4 is 0xe), which covers WebDriver key codes such as U+E007. Splitting inside a
    // character would send invalid UTF-8.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
    std::string key = keys.substr(i, len);
    actions.push_back({{"type", "keyDown"}, {"value", key}});
    actions.push_back({{"type", "keyUp"}, {"value", key}});
    i += len;
  }
  // A single key source carries all the steps, so they play strictly one after another, each key
  // released before the next goes down.
  json body = {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}};
  call("POST", "/session/" + session_id_ + "/actions", body.dump());
}

std::vector<LogEntry> WebDriver::performance_log() {
  json v = call("POST", "/session/" + session_id_ + "/se/log", json{{"type", "performance"}}.dump());
  std::vector<LogEntry> out;
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (!item.is_object()) continue;
    // A missing or mistyped field keeps its default, so one odd entry does not lose the rest of
    // the batch.
    LogEntry entry;
    if (item.contains("level") && item["level"].is_string()) entry.level = item["level"].get<std::string>();
    if (item.contains("message") && item["message"].is_string()) entry.message = item["message"].get<std::string>();
    if (item.contains("timestamp") && item["timestamp"].is_number()) entry.timestamp = item["timestamp"].get<double>();
    out.push_back(std::move(entry));
  }
  return out;
}

json WebDriver::cdp(const std::string& command, const std::string& params_json) {
  json params = json::parse(params_json, nullptr, false);
  // As with script arguments, unusable parameters become an empty object and the command is still
  // sent.
  if (params.is_discarded() || !params.is_object()) params = json::object();
  return call("POST", "/session/" + session_id_ + "/goog/cdp/execute",
              json{{"cmd", command}, {"params", params}}.dump());
}

void WebDriver::quit() {
  if (session_id_.empty()) return;
  std::string id = std::move(session_id_);
  // Cleared before the request, so that if DELETE throws, the destructor's own quit() returns at
  // once instead of waiting on a hung driver a second time.
  session_id_.clear();
  // A driver that does not end its session in this time has hung; the destructor ends its group.
  call("DELETE", "/session/" + id, "", std::chrono::milliseconds(static_cast<long long>(QUIT_TIMEOUT_S * 1000)));
}

}  // namespace velmora::brokers::browser
