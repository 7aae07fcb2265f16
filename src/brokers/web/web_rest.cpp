/*
 * Turns orders, order status, positions and margins into the HTTP calls of four brokers and their
 * replies back into common types. Calls go through WebBrokerRest::request, which adds the session,
 * sends, and sorts failures into refused, throttled, not answered or outcome unknown. Placing,
 * modifying and cancelling also run inside change, which lets one change through at a time and
 * then drops the cached order book. status, segment_of and the Firstock modify read that book
 * through book_rows, where concurrent readers share one fetch.
 */
#include "brokers/web/web_rest.h"

#include "base/egress.h"
#include "base/http_json.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/tunnel_transport.h"
#include "brokers/broker_session.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>

namespace velmora::brokers::web {
namespace {

using base::lower;
using base::trim;
using base::upper;
using nlohmann::json;

// Applied to text that came from a broker or the transport before it goes into an exception.
std::string clean(std::string_view text) { return base::scrub(base::egress::redact(text)); }

// A member as text: strings as they are, numbers and flags in JSON form; empty when absent or null.
std::string text_of(const json& row, std::string_view key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object() || it->is_array()) return {};
  return it->dump();
}

// Decides whether an error member really reports something: null, "", [], {} and false do not,
// while a number does, even 0.
bool non_empty(const json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  if (v.is_boolean()) return v.get<bool>();
  return true;
}

// The pointer leads into the given object and is valid only while that object lives unchanged;
// null means absent.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The order of the candidates is their priority. Values are trimmed first, so one made of blanks
// gives way to the next.
std::string first_text(std::initializer_list<std::pair<const json*, std::string_view>> candidates) {
  for (auto [object, key] : candidates) {
    if (!object) continue;
    std::string value = trim(text_of(*object, key));
    if (!value.empty()) return value;
  }
  return {};
}

// Drops the fraction toward zero: 74.9 gives 74 and -74.9 gives -74. The bound of 9e15 lies below
// 2^53, so whole numbers within it are exact in a double and the cast cannot overflow; beyond it,
// and for an absent value, the result is 0.
long long truncated(std::optional<double> value) {
  if (!value || !std::isfinite(*value) || std::fabs(*value) > 9e15) return 0;
  return static_cast<long long>(*value);
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The first 20 hexadecimal digits of a random (version 4) UUID.
std::string reference_id() {
  // One generator per thread, so no lock is needed here.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng(), lo = rng();
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant
  char buf[40];
  // Sixteen digits come from each half, 32 in all, which fit the buffer with the closing zero. The
  // 20 that are kept are all of hi and the first four of lo.
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(hi),
                static_cast<unsigned long long>(lo));
  return std::string(buf, 20);
}

// Groww takes 8 to 20 letters and digits as the order's reference: the caller's tag when it is
// one (so a lost answer can be found again by it), else a fresh one.
std::string groww_reference(const std::string& tag) {
  // A tag such as "ab-12345" has a fitting length but a hyphen, so it is replaced by a fresh
  // reference.
  const bool fits = tag.size() >= 8 && tag.size() <= 20 &&
                    std::all_of(tag.begin(), tag.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
  return fits ? tag : reference_id();
}

// Accepts a bare array or an object with the rows under "data". A reply without data counts as no
// rows. The data itself may be of another type, which is why callers test for an array afterwards.
json rows_of(json reply) {
  if (reply.is_array()) return reply;
  if (reply.is_object()) {
    auto data = reply.find("data");
    if (data != reply.end() && !data->is_null()) return std::move(*data);
  }
  return json::array();
}

// After trimming and upper-casing only the first letter counts: "buy" and " B" give "B", and
// anything else gives "S".
std::string side_letter(std::string_view side) { return upper(trim(side)).rfind("B", 0) == 0 ? "B" : "S"; }

// Searches the message that checked composed, where the broker's error code stands in parentheses
// after the words, so a code can match as well as a phrase.
bool book_means_empty(const std::string& text) {
  std::string t = lower(text);
  return t.find("5203") != std::string::npos || t.find("no data") != std::string::npos ||
         t.find("no orders") != std::string::npos;
}

}  // namespace

// Read in both directions: place looks up the segment for an exchange, and positions searches the
// values for the exchange. Each value must therefore stay unique.
const std::map<std::string, std::string, std::less<>>& KOTAK_SEGMENTS() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"NSE", "nse_cm"}, {"BSE", "bse_cm"}, {"NFO", "nse_fo"}, {"BFO", "bse_fo"}, {"MCX", "mcx_fo"}};
  return table;
}

// Code and settings use the key "Kotak"; this longer name is for messages and must not be compared
// with a broker key.
std::string web_broker_name(std::string_view broker) { return broker == "Kotak" ? "Kotak Neo" : std::string(broker); }

// Returns the parsed body, or throws BrokerError if it is not JSON, the HTTP status is 400 or
// more, or the body itself reports a failure. The last case is needed because a refusal can arrive
// with HTTP 200.
json checked(const base::HttpResponse& reply, std::string_view broker) {
  const std::string name = web_broker_name(broker);
  auto parsed = base::parse_json_body(reply);
  if (!parsed) throw BrokerError(name + " returned HTTP " + std::to_string(reply.status) + " without JSON.");
  json body = std::move(*parsed);
  if (body.is_object()) {
    std::string state = text_of(body, "status");
    if (state.empty()) state = text_of(body, "stat");
    state = lower(trim(state));
    const json* error = member(body, "error");
    const json* errors = member(body, "errors");
    // An empty "errors" list or "error": false next to a good status is not a failure; any filled
    // one is, whatever the status word says.
    const bool failed = state == "error" || state == "failure" || state == "failed" || state == "not_ok" ||
                        (errors && non_empty(*errors)) || (error && non_empty(*error));
    if (reply.status >= 400 || failed) {
      // Picks the one object that describes the error: "error" first, then the first entry of an
      // "errors" list, then an "errors" object. With none of these it stays empty and the words
      // come from the body.
      json part = json::object();
      if (error && non_empty(*error))
        part = *error;
      else if (errors && errors->is_array() && !errors->empty())
        part = (*errors)[0];
      else if (errors && errors->is_object() && !errors->empty())
        part = *errors;
      std::string message;
      // An error given as plain text or a number is itself the message. The part is then emptied,
      // so the lookups for the code go on to the body.
      if (!part.is_object()) {
        message = trim(part.is_string() ? part.get<std::string>() : part.dump());
        part = json::object();
      }
      if (message.empty())
        message = first_text({{&part, "displayMessage"},
                              {&part, "errorMessage"},
                              {&part, "message"},
                              {&body, "errMsg"},
                              {&body, "message"},
                              {&body, "errorMessage"},
                              {&body, "remark"},
                              {&body, "name"},
                              // Kotak Neo words its refusals under emsg alone.
                              {&body, "emsg"}});
      if (message.empty()) message = "Request refused";
      // For Groww, "error": {"code": "X1", "message": "Bad price"} gives the message "Bad price"
      // and the code "X1", composed as "Groww: Bad price (X1)".
      std::string code =
          first_text({{&part, "errorCode"}, {&part, "code"}, {&body, "stCode"}, {&body, "code"}, {&body, "errorCode"}});
      throw BrokerError(clean(name + ": " + message + (code.empty() ? "" : " (" + code + ")")));
    }
    return body;
  }
  // Reached only for JSON that is not an object, such as a bare array, where the HTTP status alone
  // tells success from failure.
  if (reply.status >= 400) throw BrokerError(name + " returned HTTP " + std::to_string(reply.status) + ".");
  return body;
}

// Values under six characters are left, as they could match ordinary words or numbers and spoil
// the message. The search resumes behind the inserted mark, so the mark is never searched itself
// and the loop ends.
std::string without_values(std::string text, const std::vector<std::string>& values) {
  for (const auto& value : values) {
    if (value.size() < 6) continue;
    for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + base::REDACTED.size()))
      text.replace(at, value.size(), base::REDACTED);
  }
  return text;
}

// Tries the keys in order and passes over those that are absent, null or blank. The first one with
// content settles the result: if it does not read as a number, the answer is nothing and later
// keys are not tried. Commas are dropped, so "1,250.50" gives 1250.5.
std::optional<double> number(const json& row, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const json* v = member(row, key);
    if (!v || v->is_null()) continue;
    if (v->is_number()) return v->get<double>();
    if (!v->is_string()) return std::nullopt;
    std::string text;
    for (char c : v->get<std::string>())
      if (c != ',') text += c;
    text = trim(text);
    if (text.empty()) continue;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The whole text must be consumed, so "12abc" is refused rather than read as 12; infinities
    // and NaN are refused too.
    if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Writes the shortest text that reads back as the same double, without regard to locale. A whole
// number gets a decimal part: 100 becomes "100.0", while 1250.5 stays "1250.5".
std::string price_text(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Headers that are not a JSON object become an empty map, an empty send is replaced by a new
// tunnel transport, and an empty clock by the steady clock. The clock must count in seconds, as
// book_rows compares its differences with the cache time.
WebBrokerRest::WebBrokerRest(std::string broker, json headers, HttpSend send, WebHosts hosts,
                             std::function<double()> clock)
    : broker_(std::move(broker)),
      name_(web_broker_name(broker_)),
      headers_(headers.is_object() ? std::move(headers) : json::object()),
      send_(send ? std::move(send) : new_tunnel_send()),
      hosts_(std::move(hosts)),
      clock_(clock ? std::move(clock) : steady_seconds) {
  if (broker_ == "Upstox")
    base_ = hosts_.upstox_api;
  else if (broker_ == "Kotak")
    base_ = hosts_.kotak_trading;
  else if (broker_ == "Groww")
    base_ = hosts_.groww_api + "/v1";
  else if (broker_ == "Firstock")
    base_ = hosts_.firstock_api + "/V1";
  else
    throw std::invalid_argument("WebBrokerRest: unknown broker " + broker_);
  // A trading server noted by the login takes precedence over the default host. Trailing slashes
  // go because the routes begin with one.
  if (std::string noted = text_of(headers_, "_base_url"); !noted.empty()) base_ = noted;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Builds the request in the form its broker takes, sends it once and returns the checked body. For
// a call that changes something, the order of the tests below matters: a throttle means nothing
// was taken, a server error or unreadable answer means nobody knows, and only a readable answer
// may count as a refusal. A throttled read gets no special type and ends as a plain BrokerError
// from checked.
json WebBrokerRest::request(std::string_view method, std::string_view route, const json* payload, const Query* query) {
  base::HttpRequest req;
  req.method = std::string(method);
  // A full address is used as it stands, which lets the Upstox order calls go to their own host
  // while the session headers stay the same.
  const bool absolute = route.rfind("https://", 0) == 0 || route.rfind("http://", 0) == 0;
  req.url = absolute ? std::string(route) : base_ + std::string(route);
  if (query && !query->empty()) {
    char sep = req.url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [k, v] : *query) {
      req.url += sep + base::percent_encode(k) + "=" + base::percent_encode(v);
      sep = '&';
    }
  }
  if (broker_ == "Firstock") {
    // Firstock takes the session in the body, never as headers, its token under "jKey".
    json body = json::object();
    // Session entries are written first and the payload after them, so a payload member of the
    // same name wins.
    for (const auto& [k, v] : headers_.items())
      if (!is_local_note(k)) body[k == "jkey" ? "jKey" : k] = v;
    if (payload && payload->is_object())
      for (const auto& [k, v] : payload->items()) body[k] = v;
    base::set_json_body(req, body);
  } else {
    for (const auto& [k, v] : headers_.items()) {
      // Local notes from the login are not sent, and a value without a plain text form is left
      // out.
      if (is_local_note(k) || v.is_null() || v.is_object() || v.is_array()) continue;
      req.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
    }
    // Kotak takes its JSON percent-encoded in the form field jData, with "{}" standing in when
    // there is no payload.
    if (broker_ == "Kotak" && req.method != "GET") {
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      req.body = "jData=" + base::percent_encode(payload ? payload->dump() : std::string("{}"));
    } else if (payload) {
      base::set_json_body(req, *payload);
    }
  }
  req.headers.emplace_back("Accept", "application/json");
  const auto limit = std::chrono::milliseconds(static_cast<long long>(WEB_CALL_TIMEOUT_S * 1000));
  req.connect_timeout = std::chrono::milliseconds(6000);
  req.reply_timeout = limit;

  // Decides how a failure is reported: a read can simply be repeated, while repeating a change
  // whose outcome is unknown could double an order.
  const bool changing = base::is_mutating(req.method, req.url);
  base::HttpResponse reply;
  try {
    reply = send_(req);
  } catch (const base::HttpError& e) {
    // Unless the error shows that the request never reached the broker, a failed change may have
    // been carried out, and the caller must be told that the outcome is open.
    if (changing && !base::never_reached_broker(e))
      throw BrokerOutcomeUnknown(base::describe_failure(name_, e), e, 0);
    if (changing) throw BrokerTransportError(base::describe_failure(name_, e), e);
    throw BrokerTransportError(name_ + " did not answer: " + clean(e.what()), e);
  }
  // Over the broker's rate limit: it took nothing, whatever the answer's body.
  if (changing && reply.status == THROTTLE_STATUS)
    throw BrokerThrottled(name_ + ": too many requests (HTTP 429)");
  // A server error or an answer that does not read says nothing of an order change: it may have
  // been taken.
  if (changing && (reply.status >= 500 || !base::parse_json_body(reply))) {
    const std::string text = name_ + " answered HTTP " + std::to_string(reply.status) +
                             " without a readable reply; the order may have reached " + name_ + ".";
    throw BrokerOutcomeUnknown(text, unreadable_answer(text), reply.status);
  }
  json out;
  try {
    out = checked(reply, broker_);
  } catch (const BrokerError& e) {
    std::vector<std::string> secrets;
    for (const auto& [k, v] : headers_.items()) {
      if (!v.is_string()) continue;
      std::string value = v.get<std::string>();
      // The broker may quote the token without the word before it, so the bare token is what gets
      // blanked out; searching for the full header value would miss it.
      if (value.rfind("Bearer ", 0) == 0) value = value.substr(7);
      secrets.push_back(value);
    }
    throw BrokerError(without_values(e.what(), secrets));
  }
  // Groww wraps its results in "payload"; unwrapping here lets the callers read fields such as
  // "order_list" directly. Without a payload the whole body is returned.
  if (broker_ == "Groww" && out.is_object()) {
    auto payload = out.find("payload");
    if (payload != out.end() && !payload->is_null()) return std::move(*payload);
  }
  return out;
}

// Dropping the rows clears the cache, and the new epoch marks a fetch still under way as too old
// to be kept or joined by later readers.
void WebBrokerRest::changed() {
  std::lock_guard lock(mutex_);
  book_.reset();
  ++epoch_;
}

// Runs the body with other changes shut out. The guard calls changed on return and on a throw
// alike, since a failed call may still have altered the book. Being declared after the lock it is
// destroyed first, so the cache is gone before the next change can begin.
template <class F>
auto WebBrokerRest::change(F&& body) {
  std::lock_guard serial(change_mutex_);
  struct Drop {
    WebBrokerRest* self;
    ~Drop() { self->changed(); }
  } drop{this};
  return body();
}

// Checks the order, sends it in the broker's own terms and returns the one order id. Checks that
// fail before the send throw BrokerError, so nothing has gone out; a reply without exactly one id
// is an unknown outcome.
std::string WebBrokerRest::place(const WebOrder& o) {
  const std::string type = upper(trim(o.order_type));
  const std::string exchange = upper(trim(o.exchange));
  const bool stop = type == "SL" || type == "SL-M";
  // LIMIT, SL and SL-M are the only types let through, so a plain MARKET order is refused. Only
  // SL-M may come without a positive price.
  if (o.quantity <= 0 || (o.price <= 0 && type != "SL-M") || (type != "LIMIT" && !stop))
    throw BrokerError("A positive quantity and buffered LIMIT or stop-limit price are required.");
  if (stop && o.trigger <= 0) throw BrokerError("A stop-limit order needs a positive trigger price.");
  if ((broker_ == "Groww" || broker_ == "Firstock") && exchange == "MCX")
    throw BrokerError(name_ + " does not support MCX through its API here.");
  const std::string product = upper(trim(o.product));
  const std::string side = upper(trim(o.side));

  std::vector<std::string> ids;
  if (broker_ == "Upstox") {
    json body = {{"instrument_token", o.symbol},
                 {"quantity", o.quantity},
                 {"product", product == "MIS" ? "I" : "D"},
                 {"validity", "DAY"},
                 {"price", o.price},
                 {"tag", o.tag.substr(0, 40)},
                 {"order_type", type},
                 {"transaction_type", side},
                 {"disclosed_quantity", 0},
                 {"trigger_price", o.trigger},
                 {"is_amo", false},
                 {"slice", false}};
    // The price is overwritten here, so whatever the caller gave for an SL-M order is not sent.
    if (type == "SL-M") {
      body["market_protection"] = -1;
      body["price"] = 0;
    }
    json reply = change([&] { return request("POST", hosts_.upstox_order + "/v3/order/place", &body); });
    const json* data = member(reply, "data");
    // Upstox may answer with a list "order_ids" or a single "order_id". Every id of the list is
    // kept, so that the count check at the end can notice more than one.
    if (const json* list = data ? member(*data, "order_ids") : nullptr; list && list->is_array()) {
      for (const auto& id : *list) ids.push_back(id.is_string() ? id.get<std::string>() : id.dump());
    } else if (data && !text_of(*data, "order_id").empty()) {
      ids.push_back(text_of(*data, "order_id"));
    }
  } else if (broker_ == "Kotak") {
    auto segment = KOTAK_SEGMENTS().find(exchange);
    if (segment == KOTAK_SEGMENTS().end()) throw BrokerError("Kotak Neo does not trade on " + exchange + " here.");
    // Quantities and prices go as text here, unlike the numbers sent to Upstox and Groww.
    json body = {{"am", "NO"},
                 {"dq", "0"},
                 {"es", segment->second},
                 {"mp", "0"},
                 {"pc", product},
                 {"pr", price_text(o.price)},
                 {"pt", type == "LIMIT" ? "L" : type},
                 {"qt", std::to_string(o.quantity)},
                 {"rt", "DAY"},
                 {"tp", price_text(o.trigger)},
                 {"ts", o.symbol},
                 {"tt", side_letter(side)},
                 {"os", "NEOTRADEAPI"}};
    json reply = change([&] { return request("POST", "/quick/order/rule/ms/place", &body); });
    // The id may stand at the top level or under "data".
    std::string id = text_of(reply, "nOrdNo");
    if (id.empty()) id = text_of(reply.value("data", json::object()), "nOrdNo");
    if (!id.empty()) ids.push_back(id);
  } else if (broker_ == "Groww") {
    const bool fno = exchange == "NFO" || exchange == "BFO";
    const std::string segment = fno ? "FNO" : "CASH";
    // Groww names a derivative by exchange and segment together: NFO is sent as NSE with FNO, and
    // BFO as BSE with FNO. The trigger is null for a LIMIT order rather than zero.
    json body = {{"trading_symbol", o.symbol},
                 {"quantity", o.quantity},
                 {"price", o.price},
                 {"trigger_price", stop ? json(o.trigger) : json(nullptr)},
                 {"validity", "DAY"},
                 {"exchange", exchange == "BSE" || exchange == "BFO" ? "BSE" : "NSE"},
                 {"segment", segment},
                 {"product", product == "MIS" ? "MIS"
                             : fno            ? "NRML"
                                              : "CNC"},
                 {"order_type", type == "SL-M" ? "SL_M" : type},
                 {"transaction_type", side},
                 {"order_reference_id", groww_reference(o.tag)}};
    json reply = change([&] { return request("POST", "/order/create", &body); });
    std::string state = upper(trim(text_of(reply, "order_status")));
    // A rejection can come inside a reply that passed checked. It is a definite answer, so it
    // raises BrokerError and not an unknown outcome.
    if (state == "FAILED" || state == "REJECTED") {
      std::string remark = trim(text_of(reply, "remark"));
      throw BrokerError(
          clean("Groww rejected the order: " + (remark.empty() ? text_of(reply, "order_status") : remark)));
    }
    std::string id = text_of(reply, "groww_order_id");
    if (!id.empty()) {
      ids.push_back(id);
      // Remembered because cancel and modify must name the segment; with it at hand segment_of
      // needs no fetch of the book.
      std::lock_guard lock(mutex_);
      groww_segments_[id] = segment;
    }
  } else {
    // Both stop types go out as SL-LMT. When the price is not positive the trigger takes its
    // place: an SL-M with price 0 and trigger 95 is sent with price "95.0" and triggerPrice
    // "95.0".
    json body = {{"exchange", exchange},
                 {"tradingSymbol", o.symbol},
                 {"transactionType", side_letter(side)},
                 {"product", product == "MIS"    ? "I"
                             : product == "NRML" ? "M"
                                                 : "C"},
                 {"priceType", type == "LIMIT" ? "LMT" : "SL-LMT"},
                 {"retention", "DAY"},
                 {"quantity", std::to_string(o.quantity)},
                 {"price", price_text(o.price > 0 ? o.price : o.trigger)},
                 {"triggerPrice", price_text(o.trigger)},
                 {"remarks", o.tag.substr(0, 30)}};
    json reply = change([&] { return request("POST", "/placeOrder", &body); });
    const json* data = member(reply, "data");
    // A list with one entry is treated like the bare object; a list of another length yields no id
    // and ends in the check below.
    if (data && data->is_array() && data->size() == 1) data = &(*data)[0];
    std::string id = data ? text_of(*data, "orderNumber") : std::string();
    if (!id.empty()) ids.push_back(id);
  }
  // The broker accepted the call, so a missing id does not mean that no order exists, and several
  // ids cannot be tracked as one. Both are reported as unknown outcomes to keep callers from
  // simply sending again.
  if (ids.size() != 1 || trim(ids[0]).empty()) {
    const std::string text =
        name_ + " returned no single order ID; check the broker order book before trying again.";
    throw BrokerOutcomeUnknown(text, unreadable_answer(text), 200);
  }
  return trim(ids[0]);
}

// Reads the whole order book from the broker, without cache or lock; book_rows adds both.
json WebBrokerRest::fetch_book() {
  json rows;
  if (broker_ == "Groww") {
    rows = json::array();
    for (const char* segment : {"CASH", "FNO"}) {
      for (int page = 0; page < 5; ++page) {
        Query q = {{"segment", segment}, {"page", std::to_string(page)}, {"page_size", "100"}};
        json reply = request("GET", "/order/list", nullptr, &q);
        auto list = reply.is_object() ? reply.find("order_list") : reply.end();
        if (list == reply.end() || !list->is_array()) throw BrokerError(name_ + " returned an invalid order book.");
        for (auto& row : *list) {
          // The row is marked with the segment it was asked for under, which segment_of reads
          // later.
          if (row.is_object()) row["segment"] = segment;
          rows.push_back(std::move(row));
        }
        // A page that is not full is the last one. With 250 orders, pages 0 and 1 hold 100 each
        // and page 2 holds 50, which ends the loop; five pages, or 500 rows, is the most read per
        // segment.
        if (list->size() < 100) break;
      }
    }
    return rows;
  }
  try {
    if (broker_ == "Upstox")
      rows = rows_of(request("GET", "/v2/order/retrieve-all"));
    else if (broker_ == "Kotak")
      rows = rows_of(request("GET", "/quick/user/orders"));
    else
      rows = rows_of(request("POST", "/orderBook"));
  } catch (const BrokerTransportError&) {
    // A call that got no answer must not be taken for an empty book, so it passes on before the
    // message is examined.
    throw;
  } catch (const BrokerError& e) {
    // For these two brokers a refusal with certain words stands for a day without orders and
    // becomes an empty list.
    if ((broker_ == "Kotak" || broker_ == "Firstock") && book_means_empty(e.what())) return json::array();
    throw;
  }
  if (!rows.is_array()) throw BrokerError(name_ + " returned an invalid order book.");
  return rows;
}

// Gives the caller its own copy, as the cached rows are shared and constant.
json WebBrokerRest::book() { return *book_rows(); }

// Returns the cached rows while they are fresh, joins a fetch already under way, or fetches and
// shares the result. The epoch noted at the start ties a fetch to the changes known at that
// moment. The mutex is not held during the network call, so changes and other readers are not
// blocked by it.
WebBrokerRest::Rows WebBrokerRest::book_rows() {
  std::promise<Rows> promise;
  std::uint64_t noted;
  {
    std::unique_lock lock(mutex_);
    if (book_ && clock_() - book_at_ < WEB_BOOK_CACHE_S) return book_;
    noted = epoch_;
    if (flight_ && flight_epoch_ == noted) {
      // A fetch that started after the last change is under way: share its answer.
      auto shared = *flight_;
      // The lock must go before the wait: the fetching thread needs the same mutex to finish, and
      // both would hang otherwise.
      lock.unlock();
      return shared.get();
    }
    // Published under the lock that found no usable flight, so two readers of the same epoch
    // cannot both start a fetch.
    flight_ = promise.get_future().share();
    flight_epoch_ = noted;
  }
  Rows rows;
  try {
    rows = std::make_shared<const json>(fetch_book());
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      // After a change another reader may have put a newer flight here; the epoch test keeps this
      // thread from removing that one.
      if (flight_ && flight_epoch_ == noted) flight_.reset();
    }
    // Readers that joined get the same exception; without this they would see a broken promise
    // instead.
    promise.set_exception(std::current_exception());
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    // A change made while this fetch ran: the rows may predate it, so they are not kept.
    if (epoch_ == noted) {
      book_ = rows;
      book_at_ = clock_();
    }
    if (flight_ && flight_epoch_ == noted) flight_.reset();
  }
  // Readers waiting on this fetch get the rows even when a change kept them out of the cache.
  promise.set_value(rows);
  return rows;
}

// Finds the order in the book and translates the broker's state word into "complete", "rejected",
// "cancelled" or "open". The quantities can then correct that word. The key names chosen first are
// the only other part that differs by broker, apart from two rules for Groww.
WebBrokerRest::Status WebBrokerRest::status(std::string_view order_id) {
  const char *id_key, *state_key, *filled_key, *avg_key, *message_key, *total_key;
  if (broker_ == "Upstox") {
    id_key = "order_id", state_key = "status", filled_key = "filled_quantity", avg_key = "average_price",
    message_key = "status_message", total_key = "quantity";
  } else if (broker_ == "Kotak") {
    id_key = "nOrdNo", state_key = "ordSt", filled_key = "fldQty", avg_key = "avgPrc", message_key = "rejRsn",
    total_key = "qty";
  } else if (broker_ == "Groww") {
    id_key = "groww_order_id", state_key = "order_status", filled_key = "filled_quantity",
    avg_key = "average_fill_price", message_key = "remark", total_key = "quantity";
  } else {
    id_key = "orderNumber", state_key = "status", filled_key = "fillShares", avg_key = "averagePrice",
    message_key = "rejectReason", total_key = "quantity";
  }
  // Holding the shared pointer keeps the rows alive through the loop even if a change drops the
  // cache meanwhile.
  const Rows rows_ptr = book_rows();
  const json& rows = *rows_ptr;
  const std::string wanted = trim(order_id);
  for (const auto& row : rows) {
    if (!row.is_object() || trim(text_of(row, id_key)) != wanted) continue;
    std::string word = text_of(row, state_key);
    if (word.empty()) word = text_of(row, "stat");
    word = lower(trim(word));
    // Lets one list of words serve all spellings: "DELIVERY_AWAITED" becomes "delivery awaited".
    for (char& c : word)
      if (c == '_') c = ' ';
    Status s;
    if (word == "complete" || word == "completed" || word == "executed" || word == "filled" || word == "traded" ||
        word == "delivery awaited")
      s.status = "complete";
    else if (word == "rejected" || word == "failed")
      s.status = "rejected";
    else if (word == "cancelled" || word == "canceled" || word == "expired" || word == "lapsed" ||
             word == "cancelled after market order")
      s.status = "cancelled";
    else
      s.status = "open";
    s.filled = truncated(number(row, {filled_key}));
    const long long total = truncated(number(row, {total_key}));
    // Needs a known total, so an order whose total is missing, and thus reads as 0, is never taken
    // as filled.
    const bool reached = total > 0 && s.filled > 0 && s.filled >= total;
    if (broker_ == "Groww") {
      // With 50 of 75 filled, "executed" is only a part fill and stays open; a cancelled order
      // with 75 of 75 filled is complete.
      if (word == "executed" && s.filled > 0 && s.filled < total) s.status = "open";
      if (s.status == "cancelled" && reached) s.status = "complete";
    }
    if (s.status != "rejected" && s.status != "cancelled" && reached) s.status = "complete";
    s.avg_price = number(row, {avg_key}).value_or(0.0);
    s.message = text_of(row, message_key);
    // Kotak fills its reason with "--" on orders that have none.
    if (trim(s.message) == "--") s.message.clear();
    return s;
  }
  // An order not in the book is no proof of failure, as a new one may take time to appear;
  // not_found lets the caller tell this from a real state.
  Status missing;
  missing.status = "sent";
  missing.not_found = true;
  missing.message = "Order not visible yet on broker order book";
  return missing;
}

// Looks first among the orders placed through this object, then in the book, where fetch_book
// marked the rows. The lock is released in between because book_rows takes the same mutex.
std::string WebBrokerRest::segment_of(std::string_view order_id) {
  std::string segment;
  {
    std::lock_guard lock(mutex_);
    if (auto it = groww_segments_.find(order_id); it != groww_segments_.end()) segment = it->second;
  }
  if (segment.empty()) {
    const Rows rows = book_rows();
    for (const auto& row : *rows)
      if (trim(text_of(row, "groww_order_id")) == trim(order_id)) segment = text_of(row, "segment");
  }
  // Also catches an order that is not in the book at all, as the segment is then still empty.
  if (segment != "CASH" && segment != "FNO")
    throw BrokerError("Groww order segment is unknown; refusing to change the order blindly.");
  return segment;
}

// A normal return means that the broker answered without a refusal; the final state has to be read
// through status. For Groww the segment lookup runs inside change and may fetch the book first,
// which is possible because book_rows does not take the change lock.
void WebBrokerRest::cancel(std::string_view order_id) {
  const std::string id(trim(order_id));
  change([&] {
    if (broker_ == "Upstox") {
      Query q = {{"order_id", id}};
      request("DELETE", hosts_.upstox_order + "/v3/order/cancel", nullptr, &q);
    } else if (broker_ == "Kotak") {
      json body = {{"on", id}, {"am", "NO"}};
      request("POST", "/quick/order/cancel", &body);
    } else if (broker_ == "Groww") {
      json body = {{"groww_order_id", id}, {"segment", segment_of(id)}};
      request("POST", "/order/cancel", &body);
    } else {
      json body = {{"orderNumber", id}};
      request("POST", "/cancelOrder", &body);
    }
  });
}

// Checks type and prices by the same rules as place before anything is sent, then sends the new
// values in full, not just those that differ.
void WebBrokerRest::modify(std::string_view order_id, const WebModify& m) {
  const std::string type = upper(trim(m.order_type));
  const bool stop = type == "SL" || type == "SL-M";
  if ((m.price <= 0 && type != "SL-M") || (type != "LIMIT" && !stop) || (stop && m.trigger <= 0))
    throw BrokerError("A modify needs a positive limit price and a valid stop trigger.");
  const std::string id(trim(order_id));
  change([&] {
    if (broker_ == "Upstox") {
      json body = {{"order_id", id},     {"quantity", m.quantity},     {"validity", "DAY"},      {"price", m.price},
                   {"order_type", type}, {"trigger_price", m.trigger}, {"disclosed_quantity", 0}};
      if (type == "SL-M") body["market_protection"] = -1;
      request("PUT", hosts_.upstox_order + "/v3/order/modify", &body);
    } else if (broker_ == "Kotak") {
      json body = {{"no", id},
                   {"mp", "0"},
                   {"dq", "0"},
                   {"vd", "DAY"},
                   {"pr", price_text(m.price)},
                   {"pt", type == "LIMIT" ? "L" : type},
                   {"am", "NO"},
                   {"tp", price_text(m.trigger)},
                   {"qt", std::to_string(m.quantity)},
                   {"os", "NEOTRADEAPI"}};
      json reply = request("POST", "/quick/order/vr/modify", &body);
      std::string ack = text_of(reply, "nOrdNo");
      if (ack.empty()) ack = text_of(reply.value("data", json::object()), "nOrdNo");
      // A modify without an order number in the reply is not taken as done, even though checked
      // found no error in it.
      if (ack.empty()) throw BrokerError("Kotak Neo did not acknowledge the modify.");
    } else if (broker_ == "Groww") {
      json body = {{"groww_order_id", id},
                   {"segment", segment_of(id)},
                   {"quantity", m.quantity},
                   {"price", m.price},
                   {"order_type", type == "SL-M" ? "SL_M" : type},
                   {"trigger_price", m.trigger}};
      request("POST", "/order/modify", &body);
    } else {
      // Firstock wants symbol and product repeated in a modify, and the caller gives only the id,
      // so both come from the book. If no row matches, the row stays null, the symbol reads as
      // empty and the modify is refused.
      json row;
      const Rows rows = book_rows();
      for (const auto& r : *rows)
        if (trim(text_of(r, "orderNumber")) == id) row = r;
      const std::string symbol = text_of(row, "tradingSymbol");
      if (symbol.empty()) throw BrokerError("Firstock order is not on the book; refusing to modify blindly.");
      std::string product = text_of(row, "product");
      json body = {{"orderNumber", id},
                   {"tradingSymbol", symbol},
                   {"product", product.empty() ? "I" : product},
                   {"priceType", type == "LIMIT" ? "LMT" : "SL-LMT"},
                   {"retention", "DAY"},
                   {"quantity", std::to_string(m.quantity)},
                   {"price", price_text(m.price > 0 ? m.price : m.trigger)},
                   {"triggerPrice", price_text(m.trigger)}};
      request("POST", "/modifyOrder", &body);
    }
  });
}

// Gives the whole list or throws: a row that lacks a needed field fails the call, because leaving
// it out would make an open position look closed.
std::vector<WebPosition> WebBrokerRest::positions() {
  json rows = json::array();
  if (broker_ == "Groww") {
    for (const char* segment : {"CASH", "FNO"}) {
      Query q = {{"segment", segment}};
      json reply = request("GET", "/positions/user", nullptr, &q);
      const json* list = member(reply, "positions");
      if (!list || !list->is_array()) throw BrokerError("Broker did not return a position list.");
      // The rows are copied so that the segment can be added; the exchange is worked out from it
      // below.
      for (json row : *list) {
        if (row.is_object()) row["segment"] = segment;
        rows.push_back(std::move(row));
      }
    }
  } else {
    json reply = broker_ == "Upstox"  ? request("GET", "/v2/portfolio/short-term-positions")
                 : broker_ == "Kotak" ? request("GET", "/quick/user/positions")
                                      : request("POST", "/positionBook");
    rows = rows_of(reply);
    if (!rows.is_array()) throw BrokerError("Broker did not return a position list.");
  }

  const std::string incomplete = "Incomplete " + name_ + " position snapshot.";
  auto need = [&](const json& row, const char* key) {
    std::string value = text_of(row, key);
    if (value.empty()) throw BrokerError(incomplete);
    return value;
  };
  // An absent or unreadable number must throw here, since truncated alone would turn it into a
  // believable quantity of 0.
  auto need_number = [&](const json& row, const char* key) {
    auto value = number(row, {key});
    if (!value) throw BrokerError(incomplete);
    return truncated(value);
  };
  std::vector<WebPosition> out;
  for (const auto& row : rows) {
    if (!row.is_object()) throw BrokerError(incomplete);
    WebPosition p;
    if (broker_ == "Upstox") {
      p.token = need(row, "instrument_token");
      // The part before the bar names the market: "NSE_FO|12345" gives "NSE_FO" and so NFO. For a
      // prefix not in the table the row's own exchange field is required.
      const std::string prefix = p.token.substr(0, p.token.find('|'));
      static const std::map<std::string, std::string, std::less<>> EXCHANGES = {
          {"NSE_FO", "NFO"}, {"BSE_FO", "BFO"}, {"NSE_EQ", "NSE"}, {"BSE_EQ", "BSE"}, {"MCX_FO", "MCX"}};
      auto known = EXCHANGES.find(prefix);
      p.exchange = known != EXCHANGES.end() ? known->second : need(row, "exchange");
      p.symbol = text_of(row, "trading_symbol");
      if (p.symbol.empty()) p.symbol = text_of(row, "tradingsymbol");
      if (p.symbol.empty()) throw BrokerError(incomplete);
      p.product = need(row, "product");
      // The product "D" is reported as NRML on the derivative exchanges only; on NSE and BSE it
      // stays "D".
      if (p.product == "D" && (p.exchange == "NFO" || p.exchange == "BFO" || p.exchange == "MCX")) p.product = "NRML";
      p.quantity = need_number(row, "quantity");
    } else if (broker_ == "Groww") {
      p.exchange = need(row, "exchange");
      // The reverse of the mapping in place: BSE with FNO becomes BFO, and any other exchange with
      // FNO becomes NFO.
      if (text_of(row, "segment") == "FNO") p.exchange = p.exchange == "BSE" ? "BFO" : "NFO";
      p.symbol = need(row, "trading_symbol");
      p.product = need(row, "product");
      p.quantity = need_number(row, "quantity");
    } else if (broker_ == "Kotak") {
      const std::string segment = need(row, "exSeg");
      // Searches the table by value; an unknown segment leaves the exchange empty and fails the
      // snapshot.
      for (const auto& [exchange, code] : KOTAK_SEGMENTS())
        if (code == segment) p.exchange = exchange;
      if (p.exchange.empty()) throw BrokerError(incomplete);
      p.token = need(row, "tok");
      p.symbol = need(row, "trdSym");
      p.product = need(row, "prod");
      // Net quantity is both buy figures less both sell figures: 50 + 100 - 0 - 75 gives 75, and a
      // negative result is a short position. All four must be present.
      p.quantity = need_number(row, "cfBuyQty") + need_number(row, "flBuyQty") - need_number(row, "cfSellQty") -
                   need_number(row, "flSellQty");
    } else {
      p.exchange = need(row, "exchange");
      p.token = need(row, "token");
      p.symbol = need(row, "tradingSymbol");
      p.product = need(row, "product");
      p.quantity = need_number(row, "netQuantity");
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Returns the available margin first and the used margin second. A figure the broker did not give
// stays empty, so callers can tell it from a real zero.
std::pair<std::optional<double>, std::optional<double>> WebBrokerRest::margins() {
  if (broker_ == "Upstox") {
    json reply = request("GET", "/v2/user/get-funds-and-margin");
    std::optional<double> available, used;
    if (const json* data = member(reply, "data"); data && data->is_object()) {
      // Adds up the entries under "data": 1000 and 250 available give 1250. A sum stays empty
      // until the first figure is found.
      for (const auto& [segment, entry] : data->items()) {
        if (!entry.is_object()) continue;
        if (auto a = number(entry, {"available_margin"})) available = available.value_or(0.0) + *a;
        if (auto u = number(entry, {"used_margin"})) used = used.value_or(0.0) + *u;
      }
    }
    return {available, used};
  }
  if (broker_ == "Groww") {
    json reply = request("GET", "/margins/detail/user");
    // The keys are in order of preference; the second is read only if the first is absent, null or
    // blank.
    return {number(reply, {"clear_cash", "available_balance"}), number(reply, {"net_margin_used", "margin_used"})};
  }
  if (broker_ == "Kotak") {
    json body = {{"seg", "ALL"}, {"exch", "ALL"}, {"prod", "ALL"}};
    json reply = request("POST", "/quick/user/limits", &body);
    const json* data = member(reply, "data");
    // The figures may stand under "data" or at the top level of the reply.
    const json& figures = data && data->is_object() ? *data : reply;
    return {number(figures, {"Net", "net"}), number(figures, {"MarginUsed", "MarginUsedPrsnt", "marginused"})};
  }
  json reply = request("POST", "/limit");
  const json* data = member(reply, "data");
  const json& figures = data && data->is_object() ? *data : json::object();
  auto used = number(figures, {"marginUsed", "marginused"});
  std::optional<double> available = number(figures, {"availableMargin"});
  // Without a ready figure, the available margin is cash plus collateral less the used margin:
  // 10000 + 2000 - 3000 gives 9000. Cash is required, while a missing collateral or used margin
  // counts as 0.
  if (!available) {
    if (auto cash = number(figures, {"cash"}))
      available = *cash + number(figures, {"collateral"}).value_or(0.0) - used.value_or(0.0);
  }
  return {available, used};
}

}  // namespace velmora::brokers::web
