/*
 * Logs in to Upstox by driving a hidden browser through the authorization dialog, then exchanges
 * the resulting code for an access token. The session JSON from login holds only headers, which
 * the caller passes to each later call; the object keeps only its options. Orders, positions and
 * funds go through call, and the order methods mark their answers with the module's stat field.
 * Re-reads of a pending order are the exception and go to perform directly.
 */
#include "legacy/brokerapi/upstox.h"

#include "base/text.h"
#include "brokers/browser/webdriver.h"
#include "brokers/connect.h"
#include "legacy/brokerapi/brokerapi_log.h"
#include "legacy/brokerapi/iifl.h"
#include "legacy/brokerapi/older_http.h"
#include "legacy/brokerapi/session_headers.h"
#include "legacy/brokerapi/vocabulary.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

namespace velmora::legacy::brokerapi {
namespace {

using nlohmann::json;
namespace browser = brokers::browser;

// Kept in lower case because transitional compares lower-cased text. A status added here makes
// single_order_history re-read such an order until its limit.
constexpr std::string_view TRANSITIONAL[] = {
    "open pending",   "not modified",       "not cancelled",          "modify pending",           "trigger pending",
    "cancel pending", "validation pending", "put order req received", "modify validation pending"};

// A code without an entry in the Upstox vocabulary gives an empty string, not an error.
std::string section(std::string_view name, const std::string& code) {
  return Broker::lookup(name, code, "Upstox").value_or("");
}

bool transitional(const std::string& status) {
  const std::string s = base::lower(base::trim(status));
  for (auto t : TRANSITIONAL)
    if (s == t) return true;
  return false;
}

// An after-market order cancelled before the session opened is as dead as any cancelled order.
std::string upper_status(const std::string& status) {
  // Spacing and case are levelled first: " Complete " gives COMPLETE, and both cancelled wordings
  // give CANCELED.
  const std::string s = base::lower(base::trim(status));
  return s == "cancelled" || s == "cancelled after market order" ? "CANCELED" : base::upper(s);
}

// Waits up to `limit_s` for an element, looking every 0.25 s.
browser::Element wait_for(browser::WebDriver& driver, const std::string& id, double limit_s,
                          const std::function<void(double)>& sleep) {
  // The first look comes before any sleep. A limit of 1 s gives looks at 0, 0.25, 0.5, 0.75 and
  // 1.0, then the throw. Only the sleeps are counted, so slow finds lengthen the real wait.
  for (double waited = 0;; waited += 0.25) {
    if (auto e = driver.find(browser::By::css, "#" + id)) return *e;
    if (waited >= limit_s) throw std::runtime_error("the element " + id + " did not appear");
    sleep(0.25);
  }
}

}  // namespace

// Takes everything behind the last "code=", or nothing when there is none: "cb?code=abc" gives
// "abc".
std::string upstox_code(const std::string& url) {
  const auto at = url.rfind("code=");
  return at == std::string::npos ? std::string() : url.substr(at + 5);
}

Upstox::Upstox(UpstoxOptions options) : options_(std::move(options)) {
  if (options_.base.empty()) options_.base = brokers::broker_origin("https://api.upstox.com");
  options_.base = strip_slashes(options_.base);
  if (!options_.send) options_.send = one_request_send();
  // Order matters: browser_code tries the list from the front and keeps the first browser that
  // starts.
  if (options_.browsers.empty())
    options_.browsers = {{"Chrome", browser::launch_chrome}, {"Edge", browser::launch_edge}};
  if (!options_.sleep) options_.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  if (!options_.totp_clock.now) options_.totp_clock = base::system_totp_clock();
}

// The redirect here and the redirect_uri in login's token request both come from
// options_.redirect, because OAuth requires the exchange to name the same redirect as the dialog.
std::string Upstox::dialog_url(const std::string& api_key) const {
  return options_.base + "/v2/login/authorization/dialog?response_type=code&client_id=" + api_key +
         "&redirect_uri=" + options_.redirect;
}

// Walks the dialog in order: mobile number, one-time code, PIN, redirect. Each element is awaited
// before use; one that does not appear throws, which login turns into its Fail map. An absent key
// is typed as empty text rather than stopping the walk.
std::string Upstox::browser_code(const brokers::LoginKwargs& kw) {
  auto get = [&](const char* key) { return kw.count(key) ? kw.at(key) : std::string(); };
  // Hidden, off screen, without a proxy; the dialog wants a desktop browser's agent.
  browser::BrowserOptions o = browser::hidden_chrome_options();
  o.args.push_back("--user-agent=" + std::string(UPSTOX_BROWSER_AGENT));
  std::unique_ptr<browser::WebDriver> driver;
  std::string failures;
  for (const auto& [name, launch] : options_.browsers) {
    try {
      driver = launch(o);
      break;
    } catch (const std::exception& e) {
      BAPI_ERROR("{} {}", name, e.what());
      failures += name + ": " + e.what() + "; ";
    }
  }
  // Carries each launcher's message, so the line login logs tells why none started.
  if (!driver) throw std::runtime_error("no browser could start (" + failures + ")");
  // The browser goes whatever happens below.
  struct Quit {
    // Declared after driver, so it is destroyed first, while the reference is still good. Errors
    // from quit are swallowed because an exception leaving a destructor would end the process.
    browser::WebDriver& d;
    ~Quit() {
      try {
        d.quit();
      } catch (...) {
      }
    }
  } quit{*driver};

  driver->navigate(dialog_url(get("API")));
  auto mobile = wait_for(*driver, "mobileNum", options_.element_wait_s, options_.sleep);
  driver->clear(mobile);
  driver->send_keys(mobile, get("Id"));
  // A click on a disabled button does nothing, so the attribute is removed before the click.
  driver->execute_script("document.getElementById('getOtp').removeAttribute('disabled');");
  driver->click(wait_for(*driver, "getOtp", options_.element_wait_s, options_.sleep));
  // The base32 alphabet is written in capitals, hence the upper-casing. The time comes from the
  // clock in the options, which a caller can replace.
  const std::string code = base::totp_code(base::upper(get("TOTP")), options_.totp_clock.now());
  auto otp = wait_for(*driver, "otpNum", options_.element_wait_s, options_.sleep);
  driver->clear(otp);
  driver->send_keys(otp, code);
  driver->click(wait_for(*driver, "continueBtn", options_.element_wait_s, options_.sleep));
  auto pin = wait_for(*driver, "pinCode", options_.element_wait_s, options_.sleep);
  driver->clear(pin);
  driver->send_keys(pin, get("Pass"));
  driver->click(wait_for(*driver, "pinContinueBtn", options_.element_wait_s, options_.sleep));
  // The redirect takes time: one second first, then five looks with two seconds between them, so
  // at least nine seconds pass before giving up.
  options_.sleep(1.0);
  for (int look = 0; look < 5; ++look) {
    const std::string url = driver->current_url();
    if (url.find("code=") != std::string::npos) return upstox_code(url);
    if (look < 4) options_.sleep(2.0);
  }
  throw std::runtime_error("the dialog never reached the redirect with a code");
}

// Every std::exception ends in the same Fail map, whether the browser, the network or the token
// exchange failed; only the log tells them apart.
json Upstox::login(const brokers::LoginKwargs& kw) {
  try {
    const std::string code = browser_code(kw);
    OlderCall c;
    c.method = "POST";
    c.url = options_.base + "/v2/login/authorization/token";
    c.headers = {{"accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    c.body = form_encode({{"code", code},
                          {"client_id", kw.count("API") ? kw.at("API") : ""},
                          {"client_secret", kw.count("Secret") ? kw.at("Secret") : ""},
                          {"redirect_uri", options_.redirect},
                          {"grant_type", "authorization_code"}});
    c.changes_order = true;  // a code is good for one exchange
    // This perform takes no name, so the flag above only asks for a single send and
    // send_order_call is not involved.
    json reply = parse_reply(perform(options_.send, c).body, "Upstox token");
    const std::string token = text_of(reply, "access_token");
    if (token.empty()) throw BrokerApiError("Upstox token: the reply has no access_token");
    BAPI_INFO("Upstox login ok for {}", kw.count("Id") ? kw.at("Id") : "");
    return {{"headers", {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}}}};
  } catch (const std::exception& e) {
    BAPI_ERROR("Upstox login failed: {}", e.what());
    return {{"Fail", "Fail_Upstox"}};
  }
}

// Shared path of the API calls. A null body means no Content-Type, as for the reads and the
// cancel, whose order id is in the URL. The reply's status is not judged here but by the caller.
json Upstox::call(const std::string& method, const std::string& path, const json& session, const json* body,
                  bool changes_order, std::string_view name, bool log) {
  // Pausing before the request spaces back-to-back calls, whichever method makes them.
  options_.sleep(UPSTOX_CALL_PAUSE_S);
  OlderCall c;
  c.method = method;
  c.url = options_.base + path;
  c.headers = request_headers(session.is_object() ? session.value("headers", json::object()) : json::object());
  if (body) {
    c.headers.emplace_back("Content-Type", "application/json");
    c.body = body->dump();
  }
  c.changes_order = changes_order;
  base::HttpResponse reply = perform(options_.send, c, name);
  if (log) BAPI_INFO("Upstox {} {} {} -> {}", method, path, c.body, reply.body);
  return parse_reply(reply.body, name);
}

json Upstox::place_order(const Args& a, const json& session) {
  // Variety fills validity here, and orders go out with is_amo false whatever the arguments say.
  const json body = {{"instrument_token", arg(a, "Token")},
                     {"price", number_or_text(arg(a, "Price"))},
                     {"trigger_price", number_or_text(arg(a, "Trigger"))},
                     {"quantity", number_or_text(arg(a, "Quantity"))},
                     {"transaction_type", section("OrderSide", arg(a, "OrderSide"))},
                     {"order_type", section("OrderType", arg(a, "OrderType"))},
                     {"product", section("ProductType", arg(a, "ProductType"))},
                     {"validity", arg(a, "Variety")},
                     {"is_amo", false},
                     {"tag", arg(a, "Tag")},
                     {"disclosed_quantity", number_or_text(arg(a, "DisclosedQTY"))}};
  json reply = call("POST", "/v2/order/place", session, &body, true, "Upstox place");
  // Both the status and data are required, since the order number lies inside data. Other replies
  // shrink to a bare Not Ok, with the broker's text left in the log.
  if (text_of(reply, "status") == "success" && reply.contains("data")) {
    reply["stat"] = "Ok";
    reply["norenordno"] = text_of(reply["data"], "order_id");
    return reply;
  }
  return {{"stat", "Not Ok"}};
}

json Upstox::cancel_order(const Args& a, const json& session) {
  json reply = call("DELETE", "/v2/order/cancel?order_id=" + base::percent_encode(arg(a, "OrderNO")), session, nullptr,
                    true, "Upstox cancel");
  // An array or plain value cannot take string keys, so it is wrapped before stat is set: [1]
  // becomes {"reply": [1]}.
  if (!reply.is_object()) reply = {{"reply", reply}};
  reply["stat"] = text_of(reply, "status") == "success" ? "Ok" : "Not Ok";
  return reply;
}

json Upstox::modify_order(const Args& a, const json& session) {
  const json body = {{"order_id", arg(a, "OrderNO")},
                     {"price", number_or_text(arg(a, "Price"))},
                     {"trigger_price", number_or_text(arg(a, "Trigger"))},
                     {"quantity", number_or_text(arg(a, "Quantity"))},
                     {"order_type", section("OrderType", arg(a, "OrderType"))},
                     {"validity", arg(a, "Variety")},
                     {"disclosed_quantity", number_or_text(arg(a, "DisclosedQTY"))}};
  json reply = call("PUT", "/v2/order/modify", session, &body, true, "Upstox modify");
  if (!reply.is_object()) reply = {{"reply", reply}};
  if (text_of(reply, "status") == "success") {
    reply["stat"] = "Ok";
  } else {
    // status is overwritten along with stat, so a caller testing either sees the failure; other
    // fields of the reply stay.
    reply["stat"] = "Not Ok";
    reply["status"] = "Not Ok";
  }
  return reply;
}

// Reads the order and re-reads it while its status is transitional. The limit counts only the
// sleeps: a gap of 2 s under a limit of 10 s would allow five re-reads. When it runs out, the last
// state read is answered like a final one, with stat Ok.
json Upstox::single_order_history(const Args& a, const json& session) {
  const std::string path = "/v2/order/details?order_id=" + base::percent_encode(arg(a, "OrderNO"));
  json reply = call("GET", path, session, nullptr, false, "Upstox order details");
  // A resting stop reads "trigger pending" until it triggers: the read gives up after its limit and
  // answers that state rather than holding the caller's monitor for ever.
  for (double waited = 0; waited + UPSTOX_STATUS_REREAD_S <= UPSTOX_STATUS_LIMIT_S; waited += UPSTOX_STATUS_REREAD_S) {
    // A refused or oddly shaped reply also ends the loop, and the tail of the method marks it Not
    // Ok.
    if (text_of(reply, "status") != "success" || !reply.contains("data") || !reply["data"].is_object()) break;
    if (!transitional(text_of(reply["data"], "status"))) break;
    options_.sleep(UPSTOX_STATUS_REREAD_S);
    // Re-reads bypass call, so the sleep above is their only pause. The method is left at its
    // default, GET.
    OlderCall c;
    c.url = options_.base + path;
    c.headers = request_headers(session.is_object() ? session.value("headers", json::object()) : json::object());
    base::HttpResponse again = perform(options_.send, c);
    BAPI_INFO("Upstox GET {} -> {}", path, again.body);
    reply = parse_reply(again.body, "Upstox order details");
  }
  if (text_of(reply, "status") == "success" && reply.contains("data") && reply["data"].is_object()) {
    json data = reply["data"];
    data["status"] = upper_status(text_of(data, "status"));
    // Prices are copied under the module's names; an absent one becomes null rather than 0.
    data["avgprc"] = data.value("average_price", json(nullptr));
    data["trigger"] = data.value("trigger_price", json(nullptr));
    data["stat"] = "Ok";
    return data;
  }
  if (!reply.is_object()) reply = {{"reply", reply}};
  reply["stat"] = "Not Ok";
  reply["status"] = "Not Ok";
  return reply;
}

// Returns the token's first row whose net, long or short, reaches the quantity asked for, or null
// when there is none.
json Upstox::get_positions(const Args& a, const json& session) {
  json reply = call("GET", "/v2/portfolio/short-term-positions", session, nullptr, false, "Upstox positions");
  const std::string token = base::trim(arg(a, "token"));
  const double qty = number_text(arg(a, "qty")).value_or(0.0);
  const json rows = reply.is_object() ? reply.value("data", json::array()) : json::array();
  if (!rows.is_array()) return nullptr;
  for (const auto& row : rows) {
    if (!row.is_object() || base::trim(text_of(row, "instrument_token")) != token) continue;
    // The row's `quantity` is the net (short below 0); without it the net is what came over from
    // the last session plus the day's buys less its sells. A row with neither says nothing.
    std::optional<double> net = number_of(row, "quantity");
    if (!net) {
      const auto day_buy = number_of(row, "day_buy_quantity");
      const auto day_sell = number_of(row, "day_sell_quantity");
      if (!day_buy && !day_sell) continue;
      // Overnight 50, day buys 25 and day sells 75 give a net of 0. Only one of the day figures
      // need be present; the other then counts as 0.
      net = number_of(row, "overnight_quantity").value_or(0.0) + day_buy.value_or(0.0) - day_sell.value_or(0.0);
    }
    // The sign is dropped for the test: with qty 50 a short of -75 passes and a net of 25 does
    // not. netqty below keeps the sign.
    if (std::fabs(*net) < qty) continue;
    json out = row;
    out["netqty"] = *net;
    return out;
  }
  return nullptr;
}

json Upstox::margin(const json& session) {
  // The last argument keeps this reply out of the log.
  json reply = call("GET", "/v2/user/get-funds-and-margin", session, nullptr, false, "Upstox margin", false);
  if (text_of(reply, "status") != "success") return nullptr;
  const json data = reply.value("data", json::object());
  // Only the equity part of the funds is read. If it is absent, the empty object lacks both
  // figures and the method throws, while a refused request has already given null.
  const json equity = data.is_object() ? data.value("equity", json::object()) : json::object();
  auto used = number_of(equity, "used_margin");
  auto avail = number_of(equity, "available_margin");
  if (!used || !avail) throw BrokerApiError("Upstox margin: the reply lacks used_margin or available_margin");
  return {{"margin_used", *used}, {"margin_avail", *avail}};
}

}  // namespace velmora::legacy::brokerapi
