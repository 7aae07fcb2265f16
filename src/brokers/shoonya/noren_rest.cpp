/*
 * Turns order requests into Noren form posts and the replies into results or typed errors. The
 * constructor fixes the API root, ids and headers from the session; after that the public calls
 * build their JSON, send it through _post and mostly let _refused judge the reply. What matters
 * most is how a failed order change is sorted: refused, throttled, or of unknown fate, where the
 * order may be live. Reads carry no such doubt and fail with plain errors. modify first reads the
 * resting order, because the broker wants its terms repeated.
 */
#include "brokers/shoonya/noren_rest.h"

#include "base/app_info.h"
#include "base/egress.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/tunnel_transport.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velmora::brokers::shoonya {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string two_decimals(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Numbers are returned as their JSON text, so "qty": 50 and "qty": "50" read alike. A missing key,
// null, object or list gives an empty string.
std::string text_of(const json& row, std::string_view key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  if (it == row.end() || it->is_null() || it->is_object() || it->is_array()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The whole trimmed text must be a finite number: "12.5" passes, while "12.5x", "nan" and an empty
// string give none.
std::optional<double> number_of(const json& row, std::string_view key) {
  std::string text = base::trim(text_of(row, key));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Cuts the fraction, so 50.9 gives 50. The bound stays below 2^53, where doubles still hold every
// whole number, and keeps the cast within range, as casting a larger double could be undefined.
long long whole(std::optional<double> v) {
  if (!v || std::fabs(*v) > 9e15) return 0;
  return static_cast<long long>(*v);
}

std::string quote160(const std::string& text) { return "\"" + base::scrub(text.substr(0, 160)) + "\""; }

HttpSend one_off_send() {
  return [](const base::HttpRequest& request) {
    base::HttpSession session(std::string(APP_NAME) + "/" + APP_VERSION);
    return session.perform(request);
  };
}

}  // namespace

std::string rest_base(std::string_view static_ip, const NorenHosts& hosts) {
  return base::egress::is_ipv6(base::trim(static_ip)) ? hosts.ipv6 : hosts.ipv4;
}

std::string rest_origin(std::string_view base) {
  std::string out(base);
  if (out.size() >= NOREN_PATH.size() &&
      out.compare(out.size() - NOREN_PATH.size(), NOREN_PATH.size(), NOREN_PATH) == 0)
    out.resize(out.size() - NOREN_PATH.size());
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Escapes characters in one pass over the finished JSON, so an escape is not escaped again:
// "M&M-EQ" becomes "M%26M-EQ". "%" has to be covered too, or a literal "%26" in a value would
// decode to "&".
std::string jdata_body(const ordered_json& values) {
  std::string out = "jData=";
  for (char c : values.dump()) {
    if (c == '%')
      out += "%25";
    else if (c == '&')
      out += "%26";
    else if (c == '+')
      out += "%2B";
    else
      out.push_back(c);
  }
  return out;
}

// Unlike the price type, an unlisted product does not throw: MIS and other words go out as "I".
std::string noren_product(std::string_view product) {
  std::string p = base::upper(base::trim(product));
  if (p == "NRML") return "M";
  if (p == "CNC") return "C";
  return "I";
}

// place and modify call this before any request, so an unknown type fails with nothing sent.
std::string noren_price_type(std::string_view order_type) {
  std::string t = base::upper(base::trim(order_type));
  if (t == "LIMIT") return "LMT";
  if (t == "SL") return "SL-LMT";
  if (t == "SL-M") return "SL-MKT";
  if (t == "MARKET") return "MKT";
  throw NorenError("Shoonya does not take the order type \"" + std::string(order_type) + "\".");
}

// A word not listed, or an empty one, reads as "sent", so an unfamiliar status is not mistaken for
// a final state.
std::string noren_state(std::string_view word) {
  std::string w = base::upper(base::trim(word));
  if (w == "COMPLETE") return "complete";
  // The order book writes "REJECT", the history "REJECTED": any REJECT word is a refusal.
  if (w.starts_with("REJECT")) return "rejected";
  if (w == "CANCELED" || w == "CANCELLED") return "cancelled";
  if (w == "OPEN" || w == "PENDING" || w == "TRIGGER_PENDING" || w == "TRIGGER PENDING") return "open";
  return "sent";
}

NorenRest::NorenRest(const json& headers, HttpSend send, NorenHosts hosts)
    : send_(send ? std::move(send) : one_off_send()) {
  base_ = base::trim(text_of(headers, "_base_url"));
  if (base_.empty()) base_ = hosts.ipv4;
  // The match is exact, trailing slash included, because _post appends the endpoint name directly.
  // It also keeps the account's bearer token from going to a host other than the two roots.
  if (base_ != hosts.ipv4 && base_ != hosts.ipv6)
    throw NorenError("Shoonya session has an unexpected API host. Reconnect the account.");
  uid_ = text_of(headers, "Id");
  if (uid_.empty()) uid_ = text_of(headers, "ID");
  actid_ = text_of(headers, "actid");
  if (actid_.empty()) actid_ = uid_;
  bool content_type = false;
  // Ready-made session headers are taken as they are, skipping values that are not strings.
  // Without any, a bearer header is built from OAuthToken. The content type is looked for without
  // regard to case, so that a default is not added beside an existing one.
  if (auto it = headers.find("OAuthHeaders"); it != headers.end() && it->is_object() && !it->empty()) {
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) continue;
      content_type = content_type || base::lower(k) == "content-type";
      headers_.emplace_back(k, v.get<std::string>());
    }
  } else {
    headers_.emplace_back("Authorization", "Bearer " + text_of(headers, "OAuthToken"));
  }
  if (!content_type) headers_.emplace_back("Content-Type", "application/json; charset=utf-8");
}

// Returns any JSON reply, refusals included, whatever its HTTP status, except that an order change
// answered with 429 or 5xx throws. Callers pass the reply to _refused or inspect its shape.
json NorenRest::_post(std::string_view endpoint, const ordered_json& values, bool changes_order) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = base_ + std::string(endpoint);
  request.headers = headers_;
  request.body = jdata_body(values);
  request.connect_timeout = std::chrono::milliseconds(static_cast<long long>(NOREN_CALL_TIMEOUT_S * 1000));
  request.reply_timeout = request.connect_timeout;
  // Set for order changes because sending the same PlaceOrder twice could place two orders.
  request.single_send = changes_order;
  base::HttpResponse reply;
  try {
    reply = send_(request);
  } catch (const base::HttpError& e) {
    // A read, or a change that surely did not reach the broker, keeps its transport error, and the
    // caller may treat it as not done. Any other failure of a change becomes an unknown outcome,
    // with status 0 because no answer came.
    if (!changes_order || base::never_reached_broker(e)) throw;
    throw NorenOutcomeUnknown("Shoonya " + std::string(endpoint) + ": " + e.what(), e, 0);
  }
  // Parsing without exceptions marks bad JSON as discarded, so the HTTP status can be weighed
  // first: a 429 with an HTML page is still a throttle, not an unknown outcome.
  json body = json::parse(reply.body, nullptr, false);
  // Over Shoonya's rate limit: it took nothing, whatever the answer's body.
  if (changes_order && reply.status == THROTTLE_STATUS)
    throw NorenThrottled("Shoonya " + std::string(endpoint) + ": too many requests (HTTP 429)");
  // A server error or an answer that does not read says nothing of an order change: it may have
  // been taken.
  if (changes_order && (reply.status >= 500 || body.is_discarded())) {
    const std::string text = "Shoonya answered HTTP " + std::to_string(reply.status) +
                             (body.is_discarded() ? " with no JSON: " + quote160(reply.body) : std::string()) +
                             "; the order may have reached Shoonya";
    throw NorenOutcomeUnknown(text, unreadable_answer(text), reply.status);
  }
  // Reads alone get here with an unreadable body, since an order change has thrown above. Nothing
  // was changed, so a plain error is enough.
  if (body.is_discarded())
    throw NorenError("Shoonya answered HTTP " + std::to_string(reply.status) +
                     " with no JSON: " + quote160(reply.body));
  return body;
}

// A list is not a refusal, as stat belongs to objects. The wording falls back from emsg to stat to
// a fixed text, so an empty object still counts as refused.
std::optional<std::string> NorenRest::_refused(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  std::string stat = text_of(reply, "stat");
  if (base::lower(stat) == "ok") return std::nullopt;
  std::string emsg = text_of(reply, "emsg");
  if (!emsg.empty()) return emsg;
  if (!stat.empty()) return stat;
  return std::string("refused without a reason");
}

// The order type decides which prices go out. With price 101.5 and trigger 101, SL sends prc
// "101.50" and trgprc "101.00"; SL-M sends prc "0" and the trigger; LIMIT sends the price alone;
// MARKET sends prc "0" and no trigger.
std::string NorenRest::place(const NorenOrder& o) {
  const std::string type = base::upper(base::trim(o.order_type));
  const std::string prctyp = noren_price_type(type);
  ordered_json v = {{"ordersource", "API"},
                    {"uid", uid_},
                    {"actid", actid_},
                    {"trantype", base::upper(base::trim(o.side)) == "BUY" ? "B" : "S"},
                    {"prd", noren_product(o.product)},
                    {"exch", o.exchange},
                    {"tsym", o.symbol},
                    {"qty", std::to_string(o.quantity)},
                    {"dscqty", "0"},
                    {"prctyp", prctyp},
                    {"prc", type == "LIMIT" || type == "SL" ? two_decimals(o.price) : "0"},
                    {"ret", "DAY"},
                    {"remarks", o.tag.substr(0, 40)}};
  if (type == "SL" || type == "SL-M") v["trgprc"] = two_decimals(o.trigger);
  json reply = _post("PlaceOrder", v, true);
  if (auto refusal = _refused(reply)) throw NorenError(*refusal);
  std::string order_no = reply.is_object() ? base::trim(text_of(reply, "norenordno")) : std::string();
  // Without a number the order can't be followed or cancelled, yet it may be live, so this is an
  // unknown outcome and not a failure.
  if (order_no.empty()) {
    const std::string text = "Shoonya accepted the order but sent no order number: " + base::scrub(reply.dump());
    throw NorenOutcomeUnknown(text, unreadable_answer(text), 200);
  }
  return order_no;
}

void NorenRest::cancel(std::string_view order_no) {
  json reply = _post("CancelOrder", {{"uid", uid_}, {"norenordno", std::string(order_no)}}, true);
  if (auto refusal = _refused(reply)) throw NorenError(*refusal);
}

// Posted as a read, so a failure here, even inside modify, leaves the order as it was. The reply
// is returned raw: a list holds the order's entries, an object carries the broker's refusal.
json NorenRest::history(std::string_view order_no) {
  return _post("SingleOrdHist", {{"uid", uid_}, {"norenordno", std::string(order_no)}});
}

void NorenRest::modify(std::string_view order_no, const NorenModify& change) {
  const std::string type = base::upper(base::trim(change.order_type));
  const std::string prctyp = noren_price_type(type);
  // The broker replaces the order's terms and wants its exchange and symbol: the resting order is their source.
  json hist = history(order_no);
  const json* entry = hist.is_array() && !hist.empty() && hist.front().is_object() ? &hist.front() : nullptr;
  if (!entry || text_of(*entry, "qty").empty() || base::trim(text_of(*entry, "tsym")).empty() ||
      base::trim(text_of(*entry, "exch")).empty())
    throw NorenError("Shoonya modify aborted for " + std::string(order_no) +
                     ": order not found on the order book. Refusing to modify blind.");
  // IOC is carried over from the resting order; any other retention goes out as DAY.
  const bool ioc = base::upper(base::trim(text_of(*entry, "ret"))) == "IOC";
  // Quantity, exchange and symbol come from the resting order's first entry, not from the change.
  // A price of 0 is replaced by the trigger: SL-M with price 0 and trigger 101.5 sends "101.50" as
  // both prc and trgprc.
  ordered_json v = {{"uid", uid_},
                    {"norenordno", std::string(order_no)},
                    {"exch", text_of(*entry, "exch")},
                    {"tsym", text_of(*entry, "tsym")},
                    {"qty", std::to_string(whole(number_of(*entry, "qty")))},
                    {"prc", two_decimals(change.price != 0.0 ? change.price : change.trigger)},
                    {"prctyp", prctyp},
                    {"ordersource", "API"},
                    {"ret", ioc ? "IOC" : "DAY"}};
  if (type == "SL" || type == "SL-M") v["trgprc"] = two_decimals(change.trigger);
  json reply = _post("ModifyOrder", v, true);
  if (auto refusal = _refused(reply)) throw NorenError(*refusal);
}

// A refusal does not throw here: it sets not_found and puts the broker's words in message. status
// then keeps its default "sent", so callers must test not_found first. Transport failures and
// unreadable replies still throw.
NorenStatus NorenRest::status(std::string_view order_no) {
  NorenStatus s;
  json hist = history(order_no);
  if (hist.is_object()) {
    s.not_found = true;
    s.message = _refused(hist).value_or("");
    return s;
  }
  if (!hist.is_array() || hist.empty() || !hist.front().is_object()) {
    s.not_found = true;
    return s;
  }
  // The first entry is taken as the order's current state. A missing fill count or average price
  // reads as 0.
  const json& entry = hist.front();
  s.status = noren_state(text_of(entry, "status"));
  s.filled = whole(number_of(entry, "fillshares"));
  s.avg_price = number_of(entry, "avgprc").value_or(0.0);
  s.message = text_of(entry, "rejreason");
  return s;
}

// Cash that is absent or unreadable stays none, so it can be told from a real balance of 0,
// whereas missing margin counts as 0.0.
std::pair<std::optional<double>, double> NorenRest::limits() {
  json reply = _post("Limits", {{"uid", uid_}, {"actid", actid_}});
  if (auto refusal = _refused(reply)) throw NorenError(*refusal);
  return {number_of(reply, "cash"), number_of(reply, "marginused").value_or(0.0)};
}

}  // namespace velmora::brokers::shoonya
