#include "brokers/browser/hidden_login.h"
#include "base/text.h"

#include "base/http_session.h"
#include "base/log.h"
#include "brokers/registry.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

namespace velmora::brokers::browser {
namespace {

using base::lower;

using nlohmann::json;

constexpr const char* REFUSALS[] = {"invalid password",    "invalid totp",   "invalid otp",     "invalid user",
                                    "invalid credentials", "incorrect totp", "incorrect otp",   "invalid api key",
                                    "incorrect password",  "user blocked",   "account blocked", "ip not whitelisted",
                                    "invalid_ip",          "invalid input",  "wrong attempts",  "password expired"};

struct UrlParts {
  std::string scheme, host, port, path, query;
  bool ok = false;
};

UrlParts parse_url(const std::string& url) {
  UrlParts p;
  CURLU* u = curl_url();
  if (!u) return p;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    auto part = [&](CURLUPart what, std::string& out, unsigned flags = 0) {
      char* v = nullptr;
      if (curl_url_get(u, what, &v, flags) == CURLUE_OK && v) {
        out = v;
        curl_free(v);
      }
    };
    part(CURLUPART_SCHEME, p.scheme);
    part(CURLUPART_HOST, p.host);
    part(CURLUPART_PORT, p.port, CURLU_DEFAULT_PORT);
    part(CURLUPART_PATH, p.path);
    part(CURLUPART_QUERY, p.query);
    std::transform(p.host.begin(), p.host.end(), p.host.begin(), [](unsigned char c) { return std::tolower(c); });
    p.ok = !p.scheme.empty() && !p.host.empty();
  }
  curl_url_cleanup(u);
  return p;
}

std::multimap<std::string, std::string> query_params(const std::string& query) {
  std::multimap<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      out.emplace(base::percent_decode(pair.substr(0, eq)),
                  eq == std::string::npos ? "" : base::percent_decode(pair.substr(eq + 1)));
    }
    pos = amp + 1;
  }
  return out;
}

std::string collapse(const std::string& text) {
  std::string out;
  bool space = false;
  for (unsigned char c : text) {
    if (std::isspace(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

bool go_ahead(const std::string& label) {
  static const std::regex words(
      R"(^(continue|proceed|allow|authorise|authorize|accept|yes|ok|confirm|i agree|agree)\b)");
  return std::regex_search(lower(label), words);
}

std::string cut(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(0, n); }

bool root_user() { return ::geteuid() == 0; }

// The browser or its driver failed; the page merely changing is not that.
struct BrowserGone {};

class Attempt {
 public:
  Attempt(const HiddenLogin& login, WebDriver& driver, const base::TotpClock& clock)
      : login_(login),
        driver_(driver),
        clock_(clock),
        callback_(parse_url(login.callback_url)),
        start_(parse_url(login.start_url)) {
    secrets_ = {login.password, login.totp_key};
    for (const auto& [k, v] : query_params(start_.query))
      if (k == "api_key" || k == "client_id") secrets_.push_back(v);
    if (login.used_codes) secrets_.insert(secrets_.end(), login.used_codes->begin(), login.used_codes->end());
  }

  std::string run(double time_limit_s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(time_limit_s);
    guard([&] {
      driver_.cdp("Network.enable");
      // Newer browsers take URL patterns; older ones the plain list. Both carry the same block.
      std::string pattern = login_.callback_url + "*";
      json block = {{"urls", json::array({pattern})},
                    {"urlPatterns", json::array({json{{"urlPattern", pattern}, {"block", true}}})}};
      driver_.cdp("Network.setBlockedURLs", block.dump());
      driver_.navigate(login_.start_url);
    });
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto code = find_code()) return *code;
      act();
      std::this_thread::sleep_for(std::chrono::duration<double>(login_.poll_s));
    }
    if (auto code = find_code()) return *code;
    std::string snap = snapshot();
    bool submitted = filled_.count("login") || filled_.count("password") || filled_.count("totp");
    throw BrowserAuthTimeout(login_.broker + " hidden login returned no authorization: " + snap, submitted);
  }

 private:
  template <class F>
  auto guard(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const WebDriverError& e) {
      if (e.browser_lost()) throw BrowserGone{};
      throw;
    }
  }

  // Page text is read with its white space collapsed, so each secret is looked for as typed and
  // collapsed alike (a password with edge blanks is echoed without them); longest first, so a
  // secret inside another cannot leave part of the longer one showing.
  std::string redacted(std::string text) const {
    std::vector<std::string> forms;
    for (const auto& s : secrets_) {
      forms.push_back(s);
      forms.push_back(collapse(s));
    }
    std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& s : forms) {
      if (s.empty()) continue;
      for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 10))
        text.replace(pos, s.size(), "[redacted]");
    }
    return text;
  }

  bool is_callback(const std::string& url, std::multimap<std::string, std::string>& params) const {
    UrlParts p = parse_url(url);
    if (!p.ok || p.scheme != callback_.scheme || p.host != callback_.host || p.port != callback_.port ||
        p.path != callback_.path)
      return false;
    params = query_params(p.query);
    return true;
  }

  std::optional<std::string> check(const std::string& url) const {
    std::multimap<std::string, std::string> params;
    if (!is_callback(url, params)) return std::nullopt;
    auto it = params.find(login_.code_param);
    if (it != params.end() && !it->second.empty()) return it->second;
    auto status = params.find("status");
    if (params.count("error") || (status != params.end() && status->second == "error"))
      throw BrowserAuthError("The broker declined authorization. Check the API app and its registered Redirect URL.");
    return std::nullopt;
  }

  std::optional<std::string> find_code() {
    std::vector<LogEntry> entries = guard([&] { return driver_.performance_log(); });
    for (const auto& entry : entries) {
      json doc = json::parse(entry.message, nullptr, false);
      if (doc.is_discarded()) continue;
      try {
        const json& msg = doc.at("message");
        if (msg.at("method") != "Network.requestWillBeSent") continue;
        std::string url = msg.at("params").at("request").at("url").get<std::string>();
        if (auto code = check(url)) return code;
      } catch (const json::exception&) {
        continue;  // an entry of another shape
      }
    }
    std::string current = guard([&] { return driver_.current_url(); });
    return check(current);
  }

  // The first visible, enabled, writable match.
  std::optional<Element> usable(const std::string& css) {
    for (const auto& e : driver_.find_all(By::css, css)) {
      if (driver_.displayed(e) && driver_.enabled(e) && !driver_.attribute(e, "readonly")) return e;
    }
    return std::nullopt;
  }

  bool showing(const std::string& css) {
    for (const auto& e : driver_.find_all(By::css, css))
      if (driver_.displayed(e)) return true;
    return false;
  }

  void fill(const Element& e, const std::string& text) {
    driver_.click(e);
    driver_.clear(e);
    driver_.send_keys(e, text);
  }

  std::string fresh_code() {
    std::vector<std::string> local;
    std::vector<std::string>& used = login_.used_codes ? *login_.used_codes : local;
    std::string code = base::unused_fresh_code(canonical_totp_key(login_.totp_key), used, 5.0, clock_);
    secrets_.push_back(code);
    return code;
  }

  std::string page_text() {
    json v = driver_.execute_script("return document.body ? document.body.innerText : '';");
    return v.is_string() ? v.get<std::string>() : std::string{};
  }

  void act() {
    try {
      act_on_page();
    } catch (const WebDriverError& e) {
      if (e.browser_lost()) throw BrowserGone{};
      // The page changed under us; the next pass looks again.
    }
  }

  void act_on_page() {
    UrlParts here = parse_url(driver_.current_url());
    if (!here.ok || here.scheme != "https" || here.host != start_.host) return;
    bool shoonya = login_.broker == "Shoonya";
    auto submit = usable("button[type='submit']");
    if (!submit) submit = usable("input[type='submit']");

    if (shoonya && !filled_.count("login")) {
      auto u = driver_.find(By::css, "#lgnusrid");
      auto p = driver_.find(By::css, "#lgnpwd");
      auto o = driver_.find(By::css, "#lgnotp");
      if (u && p && o && submit) {
        std::string code = fresh_code();
        fill(*u, login_.user);
        fill(*p, login_.password);
        fill(*o, code);
        filled_.insert("login");
        driver_.click(*submit);
        return;
      }
    } else if (shoonya && !filled_.count("consent") && !showing("#lgnpwd")) {
      std::vector<Element> ahead;
      for (const auto& e : driver_.find_all(By::css, "button, input[type='submit'], input[type='button']")) {
        if (!driver_.displayed(e) || !driver_.enabled(e)) continue;
        std::string label = collapse(driver_.text(e));
        if (label.empty()) label = collapse(driver_.attribute(e, "value").value_or(""));
        if (go_ahead(label)) ahead.push_back(e);
      }
      if (ahead.size() == 1) {
        filled_.insert("consent");
        driver_.click(ahead.front());
        return;
      }
    }
    if (!shoonya && !filled_.count("password")) {
      std::optional<Element> u;
      for (const char* css : {"#userid", "input[name='user_id']", "input[placeholder*='User ID']"})
        if (!u) u = driver_.find(By::css, css);
      std::optional<Element> p = driver_.find(By::css, "#password");
      if (!p) p = driver_.find(By::css, "input[type='password']");
      if (u && p && submit) {
        fill(*u, login_.user);
        fill(*p, login_.password);
        filled_.insert("password");
        driver_.click(*submit);
        return;
      }
    } else if (!shoonya && !filled_.count("totp") &&
               !showing("#userid, input[name='user_id'], input[placeholder*='User ID']")) {
      std::optional<Element> box;
      for (const char* css :
           {"#totp", "input[label*='TOTP']", "input[placeholder*='TOTP']", "input[autocomplete='one-time-code']",
            "input[type='number']", "input[type='tel']", "input[type='text']", "input[type='password']"})
        if (!box) box = usable(css);
      if (box && submit) {
        std::string code = fresh_code();
        fill(*box, code);
        filled_.insert("totp");
        driver_.click(*submit);
        return;
      }
    }
    if (shoonya && !filled_.empty()) {
      for (const auto& b : driver_.find_all(By::css, "button")) {
        if (driver_.displayed(b) && lower(collapse(driver_.text(b))) == "unblock")
          throw BrowserAuthError("Shoonya has blocked user " + login_.user +
                                 " after wrong login attempts. Unblock it on Shoonya (Forgot Password / Unblock User, "
                                 "with PAN and date of birth), check the saved Password and TOTP Generator on this "
                                 "card, then press Connect once.");
      }
    }
    std::string text;
    try {
      text = page_text();
    } catch (const WebDriverError& e) {
      if (e.browser_lost()) throw;
      return;  // unreadable page: passed over
    }
    std::string flat = lower(collapse(text));
    for (const char* phrase : REFUSALS) {
      if (flat.find(phrase) != std::string::npos)
        throw BrowserAuthError(login_.broker + " refused login: " + cut(redacted(collapse(text)), 280));
    }
  }

  std::string snapshot() {
    std::vector<std::string> parts;
    try {
      UrlParts p = parse_url(driver_.current_url());
      parts.push_back("page " + p.host + p.path);
    } catch (...) {
    }
    std::string filled;
    for (const auto& s : filled_) filled += (filled.empty() ? "" : ",") + s;  // std::set keeps them sorted
    parts.push_back("filled " + (filled.empty() ? std::string("nothing") : filled));
    try {
      json v = driver_.execute_script(
          "const vis = e => !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length);"
          "return {fields: [...document.querySelectorAll('input')].filter(vis).map(e => e.id || e.type || 'input'),"
          " buttons: [...document.querySelectorAll('button')].filter(vis).map(e => e.innerText.trim())"
          ".filter(t => t.length > 0)};");
      std::string fields, buttons;
      for (const auto& f : v.at("fields")) fields += (fields.empty() ? "" : ",") + f.get<std::string>();
      for (const auto& b : v.at("buttons")) buttons += (buttons.empty() ? "" : ",") + cut(b.get<std::string>(), 20);
      parts.push_back("fields " + fields + " buttons " + buttons);
    } catch (...) {
    }
    try {
      parts.push_back("text: " + cut(redacted(collapse(page_text())), 240));
    } catch (...) {
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
  }

  const HiddenLogin& login_;
  WebDriver& driver_;
  const base::TotpClock& clock_;
  UrlParts callback_, start_;
  std::vector<std::string> secrets_;
  std::set<std::string> filled_;
};

std::unique_ptr<WebDriver> start_browser(const HiddenLogin& login) {
  BrowserOptions options = hidden_chrome_options(login.callback_url);
  if (login.factory) {
    try {
      return login.factory(options);
    } catch (const BrowserStartError&) {
    } catch (const WebDriverError&) {
    }
    throw BrowserAuthError(login.broker +
                           " login needs Chrome or Edge. Install or update one and press Connect again.");
  }
  std::vector<BrowserFactory> chain = login.launchers;
  if (chain.empty()) chain = {launch_chrome, launch_edge};
  for (const auto& launcher : chain) {
    try {
      return launcher(options);
    } catch (const std::exception& e) {
      VL_WARN("broker", "{} login: a browser did not start ({})", login.broker, e.what());
    }
  }
  throw BrowserAuthError(login.broker + " login needs Chrome or Edge. Install or update one and press Connect again.");
}

}  // namespace

BrowserOptions hidden_chrome_options(const std::string& callback_url) {
  BrowserOptions o;
  o.performance_log = true;
  o.page_load_strategy = "none";
  o.args = {"--no-proxy-server",
            "--window-size=1100,850",
            "--headless=new",
            "--window-position=-2400,-2400",
            "--disable-gpu",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync"};
  if (root_user()) o.args.push_back("--no-sandbox");
  UrlParts cb = parse_url(callback_url);
  in6_addr any{};
  bool ip_literal = inet_pton(AF_INET, cb.host.c_str(), &any) == 1 || inet_pton(AF_INET6, cb.host.c_str(), &any) == 1 ||
                    (cb.host.size() > 2 && cb.host.front() == '[');
  if (cb.ok && !ip_literal) o.args.push_back("--host-resolver-rules=MAP " + cb.host + " ~NOTFOUND");
  return o;
}

std::unique_ptr<WebDriver> launch_chrome(const BrowserOptions& options) {
  BrowserOptions o = options;
  o.browser_name = "chrome";
  o.options_key = "goog:chromeOptions";
  // Debian's Chromium stands in for Chrome where Chrome is not installed.
  if (o.binary.empty() && ::access("/usr/bin/chromium", X_OK) == 0) o.binary = "/usr/bin/chromium";
  return WebDriver::launch("/usr/bin/chromedriver", o);
}

std::unique_ptr<WebDriver> launch_edge(const BrowserOptions& options) {
  BrowserOptions o = options;
  o.browser_name = "MicrosoftEdge";
  o.options_key = "ms:edgeOptions";
  return WebDriver::launch("/usr/bin/msedgedriver", o);
}

std::string authorization_code(const HiddenLogin& login, double time_limit_s) {
  const base::TotpClock& clock = login.totp_clock ? *login.totp_clock : base::system_totp_clock();
  std::unique_ptr<WebDriver> driver = start_browser(login);
  struct Closer {
    std::unique_ptr<WebDriver>& d;
    ~Closer() {
      try {
        d.reset();  // quits the session and stops the driver; a failure to close is ignored
      } catch (...) {
      }
    }
  } closer{driver};
  try {
    Attempt attempt(login, *driver, clock);
    return attempt.run(time_limit_s);
  } catch (const BrowserGone&) {
  } catch (const WebDriverError&) {
  }
  throw BrowserAuthError(login.broker + " login window closed or stopped responding. Press Connect again.");
}

std::string hidden_login_within(const HiddenLogin& login, double time_limit_s) {
  try {
    return authorization_code(login, time_limit_s);
  } catch (const BrowserAuthTimeout& t) {
    if (login.log)
      VL_WARN("broker", "{} hidden login got no authorization in {} s ({})", login.broker, time_limit_s, t.what());
    if (t.submitted())
      throw BrowserAuthError(login.broker +
                             " did not accept the login, and it was not sent again. Check the saved "
                             "Password and TOTP Generator on this card (and that the user is not blocked or its "
                             "password expired on the broker), then press Connect once.");
    throw BrowserAuthError(login.broker +
                           "'s login page did not load or changed, so nothing was submitted. Press "
                           "Connect again; if it repeats, send the logs.");
  }
}

std::string hidden_login(const HiddenLogin& login) { return hidden_login_within(login, HIDDEN_TIMEOUT_S); }

}  // namespace velmora::brokers::browser
