/*
 * Talks to Dhan's REST interface: free functions translate order words and reply rows, and
 * DhanRest sends the requests. Every request goes through call, which works out whether it changes
 * something and so which failures may be repeated. place, cancel and send_modify then judge the
 * reply and throw on a refusal, while reads go through read_object or read_list. Order changes
 * hold a ChangeMark, and change_begins and change_returned raise the lowest book fetch number that
 * readers accept. order_book and order share numbered fetches between threads through book_from,
 * with mutex_ guarding the numbers and the stored result.
 */
#include "brokers/dhan/rest.h"

#include "base/http_json.h"
#include "base/log.h"
#include "base/tunnel_transport.h"
#include "brokers/dhan/dhan_error.h"
#include "brokers/dhan/text_util.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace velmora::brokers::dhan {
namespace {

// Two decimals for prices: 12.346 becomes 1234.6, rounds to 1235 and gives 12.35.
double round2(double value) { return std::round(value * 100.0) / 100.0; }

// A reply member read as a number: JSON numbers, and text that is a whole number form.
std::optional<double> number_of(const nlohmann::json& row, std::string_view key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    std::string text = trim(it->get<std::string>());
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtod stops at the first character it cannot use, so "12abc" leaves end short of the text's
    // end and is turned down, as are "inf" and "nan".
    double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(value)) {
      VL_WARN("broker", "Dhan order row: {} is not a number ({})", key, first_chars(text, 40));
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

// The first of the keys that is present and neither empty nor zero.
double first_number(const nlohmann::json& row, std::initializer_list<std::string_view> keys) {
  // Zero counts as absent so that a later key can still answer: filledQty 0 with tradedQty 5 gives
  // 5.
  for (auto key : keys) {
    auto value = number_of(row, key);
    if (value && *value != 0.0) return *value;
  }
  return 0.0;
}

// Cuts toward zero, 2.9 to 2. Converting a NaN or an out-of-range double to an integer is
// undefined behaviour, so those give 0 instead.
long long truncated(double value) {
  if (!std::isfinite(value) || std::fabs(value) > 9e15) return 0;
  return static_cast<long long>(value);
}

std::string error_text(const nlohmann::json& reply) {
  // The order of the keys is the order of preference; blank texts are passed over.
  for (auto key : {"omsErrorDescription", "errorMessage", "message", "remarks"}) {
    std::string value = trim(member_text(reply, key));
    if (!value.empty()) return value;
  }
  return {};
}

// Looks at the top level first, then inside a "data" object; an empty result means the reply names
// no order.
std::string reply_order_id(const nlohmann::json& reply) {
  for (auto key : {"orderId", "order_id"}) {
    std::string value = trim(member_text(reply, key));
    if (!value.empty()) return value;
  }
  if (reply.is_object()) {
    auto data = reply.find("data");
    if (data != reply.end() && data->is_object())
      for (auto key : {"orderId", "order_id"}) {
        std::string value = trim(member_text(*data, key));
        if (!value.empty()) return value;
      }
  }
  return {};
}

bool is_rejected(const nlohmann::json& reply) { return upper(member_text(reply, "orderStatus")) == "REJECTED"; }

// A 429 may be repeated for any call. A 5xx is repeated only for reads: 503 on a GET is asked
// again, while on an order call it ends as DhanOutcomeUnknown, since a second send could double
// the order.
bool retried_status(long status, bool changing) {
  if (status == 429) return true;
  return !changing && (status == 500 || status == 502 || status == 503 || status == 504);
}

bool ok_status(long status) { return status >= 200 && status < 300; }

// An order call's last answer was Dhan's rate limit: it took nothing.
void throw_if_throttled(long status, const nlohmann::json& reply, std::string_view path) {
  if (status != THROTTLE_STATUS) return;
  const std::string text = error_text(reply);
  throw DhanThrottled(text.empty() ? "Dhan " + std::string(path) + ": HTTP " + std::to_string(status) : text);
}

// Unlike first_number, a zero under "quantity" is taken as it stands; "qty" is read only when
// "quantity" gives no number.
long long resting_quantity(const nlohmann::json& row) {
  if (auto q = number_of(row, "quantity")) return truncated(*q);
  if (auto q = number_of(row, "qty")) return truncated(*q);
  return 0;
}

}  // namespace

// An unknown or blank exchange falls through to NSE_FNO, so a new exchange needs its own line here
// or its orders go to that segment.
std::string segment_for_exchange(std::string_view exchange) {
  std::string e = upper(trim(exchange));
  if (e == "NFO") return "NSE_FNO";
  if (e == "BFO") return "BSE_FNO";
  if (e == "MCX") return "MCX_COMM";
  if (e == "NSE") return "NSE_EQ";
  if (e == "BSE") return "BSE_EQ";
  return "NSE_FNO";
}

std::string product_for(std::string_view product) {
  std::string p = upper(trim(product));
  if (p == "NRML") return "MARGIN";
  if (p == "CNC") return "CNC";
  return "INTRADAY";
}

// MARKET is sent as LIMIT, so such an order rests on the price the caller supplies. An empty
// result means the type is not taken, and place and modify throw on it.
std::string order_type_for(std::string_view order_type) {
  std::string t = upper(trim(order_type));
  if (t == "LIMIT" || t == "MARKET") return "LIMIT";
  if (t == "SL") return "STOP_LOSS";
  if (t == "SL-M") return "STOP_LOSS_MARKET";
  return {};
}

// Up to 12 ASCII letters and digits of the symbol, then the time in base 36. For NIFTY at
// 1700000123456 the remainder is 123456, which is 2n9c, giving vl_NIFTY_2n9c. The remainder stays
// below 36^6, so the id has at most 3 + 12 + 1 + 6 = 22 characters. The time part repeats after
// 100,000 seconds, so the id is not unique for good.
std::string correlation_id(std::string_view symbol, std::int64_t epoch_ms) {
  std::string letters;
  for (unsigned char c : symbol)
    if (c < 0x80 && std::isalnum(c) && letters.size() < 12) letters += static_cast<char>(c);
  std::uint64_t n = static_cast<std::uint64_t>(epoch_ms < 0 ? -epoch_ms : epoch_ms) % 100'000'000ULL;
  std::string base36;
  do {
    base36.insert(base36.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n > 0);
  std::string id = "vl_" + letters + "_" + base36;
  return id.substr(0, 30);
}

std::string correlation_id(std::string_view symbol) {
  return correlation_id(symbol, DhanRest::system_clock().epoch_ms());
}

std::string norm_status(std::string_view broker_word, long long filled, long long total) {
  std::string word = upper(trim(broker_word));
  std::string state;
  if (word.empty())
    state = "sent";
  else if (word == "TRADED" || word == "FILLED" || word == "COMPLETE")
    state = "complete";
  else if (word == "REJECTED")
    state = "rejected";
  else if (word == "CANCELLED" || word == "CANCELED" || word == "EXPIRED")
    state = "cancelled";
  else
    state = "open";
  // The count outweighs the word: CANCELLED with 50 of 50 filled is "complete", with 20 of 50 it
  // stays "cancelled". A total of 0 means the size is unknown and decides nothing.
  if (total > 0 && filled >= total) state = "complete";
  return state;
}

DhanStatus read_status(const nlohmann::json* row) {
  DhanStatus status;
  // No row is not a failure: the order is reported as sent, and not_found tells it apart from a
  // row that has no status word.
  if (!row || !row->is_object()) {
    status.status = "sent";
    status.not_found = true;
    return status;
  }
  status.filled_units = truncated(first_number(*row, {"filledQty", "tradedQty", "filled_qty"}));
  status.total_units = truncated(first_number(*row, {"quantity", "qty"}));
  status.avg_price = first_number(*row, {"averageTradedPrice", "avgPrice", "average_price"});
  status.message = member_text(*row, "omsErrorDescription");
  if (status.message.empty()) status.message = member_text(*row, "message");
  std::string word = member_text(*row, "orderStatus");
  if (word.empty()) word = member_text(*row, "status");
  status.status = norm_status(word, status.filled_units, status.total_units);
  return status;
}

// The steady clock measures the age of the order book, so a change of the system time cannot
// stretch or cut it; the wall clock only feeds the correlation ids.
DhanRest::Clock DhanRest::system_clock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); },
          [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
          }};
}

// Trailing slashes are dropped because call appends "/v2" itself; an empty send function is
// replaced by the tunnel transport.
DhanRest::DhanRest(std::string access_token, std::string client_id, HttpSend send, std::string host, Clock clock)
    : token_(std::move(access_token)),
      client_id_(std::move(client_id)),
      send_(send ? std::move(send) : new_tunnel_send()),
      host_(std::move(host)),
      clock_(std::move(clock)) {
  while (!host_.empty() && host_.back() == '/') host_.pop_back();
}

// Returns the parsed body with whatever status came, 4xx included, so callers must check it.
// Throws for a lost connection, an invalid session or a body that does not parse. tries must be at
// least 1.
DhanRest::Reply DhanRest::call(std::string_view method, std::string_view path, const nlohmann::ordered_json* body,
                               double timeout_s, CallBudget::Kind kind, std::string_view correlation, int tries) {
  base::HttpRequest request;
  request.method = std::string(method);
  request.url = host_ + "/v2" + std::string(path);
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/json"},
                     {"access-token", token_},
                     {"dhanClientId", client_id_}};
  if (body) request.body = body->dump();
  auto limit = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
  // Connecting gets at most 6 seconds of the limit: a 10 second call has 6 to connect and 10 for
  // the reply, a 4 second call has 4 for both.
  request.connect_timeout = std::min(limit, std::chrono::milliseconds(6000));
  request.reply_timeout = limit;
  const bool changing = base::is_mutating(method, request.url);

  std::optional<base::HttpError> last_failure;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    base::HttpResponse response;
    // Inside the loop, so each repeat is charged to the budget like a first try.
    if (budget_) budget_->acquire(kind);
    try {
      response = send_(request);
    } catch (const base::HttpError& failure) {
      // No answer: an order call may already sit at the broker, so it is never sent again.
      if (changing) {
        std::string text = "Dhan " + std::string(path) + ": " + failure.what();
        // Here the order surely was not taken, so the plain transport error is enough. Otherwise
        // the outcome is unknown, and the correlation id goes along so that the order can be
        // looked up.
        if (base::never_reached_broker(failure)) throw DhanTransportError(text, failure);
        throw DhanOutcomeUnknown(text, failure, 0, std::string(correlation));
      }
      last_failure = failure;
      if (attempt < tries) {
        VL_WARN("broker", "Dhan {} {}: no answer on try {} ({}), asking again", method, path, attempt, failure.what());
        clock_.sleep(0.2 * attempt);
      }
      continue;
    }
    if (retried_status(response.status, changing) && attempt < tries) {
      VL_WARN("broker", "Dhan {} {}: HTTP {} on try {}, asking again", method, path, response.status, attempt);
      // The pause grows with the tries: 0.2 s after the first, 0.4 s after the second.
      clock_.sleep(0.2 * attempt);
      continue;
    }
    // Checked before the body is parsed, so a session refusal is reported as one even when its
    // body does not read.
    if (response.status == 401 || response.status == 403) throw DhanError(SESSION_INVALID);
    auto parsed = base::parse_json_body(response);
    // Over Dhan's rate limit an order call took nothing, whatever the answer's body: never unknown.
    if (changing && response.status == THROTTLE_STATUS && !parsed)
      throw DhanThrottled("Dhan " + std::string(path) + ": HTTP " + std::to_string(response.status));
    // A server error or an answer that does not read says nothing about an order call: it may
    // have been taken.
    if (changing && (response.status >= 500 || !parsed)) {
      std::string text = "Dhan " + std::string(path) + ": HTTP " + std::to_string(response.status) +
                         (parsed ? "" : " with an unreadable reply") + "; the order may have reached Dhan";
      throw DhanOutcomeUnknown(text, base::HttpError(base::HttpError::Kind::receive, text, 0, true, 0), response.status,
                               std::string(correlation));
    }
    // Only reads get this far without a parsed body; order calls have already thrown above.
    if (!parsed) throw DhanError("Dhan " + std::string(path) + ": HTTP " + std::to_string(response.status));
    return {response.status, std::move(*parsed)};
  }
  // Reached only when the last try got no answer, so last_failure is set: every other outcome of a
  // last try returns or throws inside the loop.
  throw DhanTransportError("Dhan " + std::string(path) + ": " + last_failure->what(), *last_failure);
}

// Hands back the body without its status, so an error answer that parses looks like any other
// reply here.
nlohmann::json DhanRest::req(std::string_view method, std::string_view path, const nlohmann::ordered_json* body,
                             double timeout_s) {
  return call(method, path, body, timeout_s,
              base::is_mutating(method, path) ? CallBudget::Kind::entry : CallBudget::Kind::read)
      .body;
}

nlohmann::json DhanRest::read_object(std::string_view path) {
  Reply reply = call("GET", path, nullptr, DHAN_CALL_TIMEOUT_S, CallBudget::Kind::read);
  // An error answer to a read is an error, never an empty result.
  if (!ok_status(reply.status) || (reply.body.is_object() && !member_text(reply.body, "errorCode").empty())) {
    std::string text = error_text(reply.body);
    throw DhanError(text.empty() ? "Dhan " + std::string(path) + ": HTTP " + std::to_string(reply.status) : text);
  }
  return std::move(reply.body);
}

// Accepts a bare array or one under "data". An object whose "data" is missing or null is an empty
// list unless it carries an error text; {"data": {}} is neither and throws.
nlohmann::json DhanRest::read_list(std::string_view path) {
  nlohmann::json reply = read_object(path);
  if (reply.is_array()) return reply;
  if (reply.is_object()) {
    auto data = reply.find("data");
    if (data == reply.end() || data->is_null()) {
      std::string text = error_text(reply);
      if (!text.empty()) throw DhanError(text);
      return nlohmann::json::array();
    }
    if (data->is_array()) return *data;
  }
  throw DhanError("Dhan " + std::string(path) + ": the reply is not a list");
}

DhanPlaced DhanRest::place(const DhanOrder& order) { return place(order, {}); }

DhanPlaced DhanRest::place(const DhanOrder& order, std::string_view correlation_given, CallBudget::Kind kind) {
  std::string type = order_type_for(order.order_type);
  if (type.empty()) throw DhanError("Dhan does not take the order type " + trim(order.order_type) + ".");
  const bool stop = type == "STOP_LOSS" || type == "STOP_LOSS_MARKET";
  nlohmann::ordered_json body;
  body["dhanClientId"] = client_id_;
  // A correlation id from the caller is cut to 25 characters, so the value read back from the body
  // below is the one to search for.
  body["correlationId"] = correlation_given.empty() ? correlation_id(order.symbol, clock_.epoch_ms())
                                                    : std::string(correlation_given.substr(0, 25));
  body["transactionType"] = upper(trim(order.side));
  body["exchangeSegment"] = segment_for_exchange(order.exchange);
  body["productType"] = product_for(order.product);
  body["orderType"] = type;
  body["validity"] = "DAY";
  body["securityId"] = trim(order.security_id);
  body["quantity"] = order.quantity;
  body["disclosedQuantity"] = 0;
  body["price"] = type == "STOP_LOSS_MARKET" ? 0.0 : round2(order.price);
  // Only stop orders carry a trigger; for the others it is zero, whatever the caller set.
  body["triggerPrice"] = stop ? round2(order.trigger) : 0.0;
  body["afterMarketOrder"] = false;

  const std::string correlation = body["correlationId"].get<std::string>();
  // Optional, so that the mark can be ended by hand once the order id is known; if call throws,
  // unwinding ends it.
  std::optional<ChangeMark> mark(std::in_place, *this, std::string_view{});
  // Sent once here: a 429 is raised as DhanThrottled (Dhan took nothing); whether it goes again is
  // the caller's to decide.
  Reply reply = call("POST", "/orders", &body, DHAN_CALL_TIMEOUT_S, kind, correlation, 1);
  std::string id = reply_order_id(reply.body);
  // The new order's own row: only a book fetched after this answer shows it.
  if (!id.empty()) mark->id = trim(id);
  mark.reset();
  // A 429 that still names an order is not treated as throttled, because an order id means that
  // something was taken.
  if (id.empty()) throw_if_throttled(reply.status, reply.body, "/orders");
  if (id.empty() || is_rejected(reply.body)) {
    std::string text = error_text(reply.body);
    throw DhanError(text.empty() ? "Dhan rejected the order." : text);
  }
  return {id, std::move(reply.body)};
}

void DhanRest::cancel(std::string_view order_id) {
  // Made before the request and held until the function is left, by return or by exception, so it
  // spans the whole time in which the order may change.
  const ChangeMark mark(*this, trim(order_id));
  Reply reply =
      call("DELETE", "/orders/" + std::string(order_id), nullptr, DHAN_CALL_TIMEOUT_S, CallBudget::Kind::cancel);
  throw_if_throttled(reply.status, reply.body, "/orders");
  // An error answer is a refusal too: a cancel the broker did not take must never read as done.
  if (is_rejected(reply.body) || !ok_status(reply.status)) {
    std::string text = error_text(reply.body);
    throw DhanError(text.empty() ? "Dhan refused the cancel." : text);
  }
}

void DhanRest::modify(std::string_view order_id, double price, double trigger, CallBudget::Kind kind) {
  // The type and size the order rests with: any book fetched since the last change shows them.
  auto row = order(order_id);
  if (!row) throw DhanError("Order is not on the Dhan order book; not modifying blind.");
  std::string type = upper(trim(member_text(*row, "orderType")));
  // A row without a type is judged by the trigger: above zero it is a stop-loss, otherwise a limit
  // order.
  if (type.empty()) type = trigger > 0 ? "STOP_LOSS" : "LIMIT";
  send_modify(order_id, price, trigger, type, resting_quantity(*row), DHAN_CALL_TRIES, kind);
}

// With a type and a positive quantity given, the order book is not read at all. If either is
// missing, a fresh book fills it in, and an order that is not there throws. The request is sent
// once.
void DhanRest::modify(std::string_view order_id, double price, double trigger, std::string_view order_type,
                      long long quantity) {
  std::string type;
  if (!trim(order_type).empty()) {
    type = order_type_for(order_type);
    if (type.empty()) throw DhanError("Dhan does not take the order type " + trim(order_type) + ".");
  }
  if (type.empty() || quantity <= 0) {
    auto row = order(order_id, true);
    if (!row) throw DhanError("Order is not on the Dhan order book; not modifying blind.");
    if (type.empty()) type = upper(trim(member_text(*row, "orderType")));
    if (type.empty()) type = trigger > 0 ? "STOP_LOSS" : "LIMIT";
    if (quantity <= 0) quantity = resting_quantity(*row);
  }
  send_modify(order_id, price, trigger, type, quantity, 1);
}

void DhanRest::send_modify(std::string_view order_id, double price, double trigger, const std::string& type,
                           long long quantity, int tries, CallBudget::Kind kind) {
  const bool stop = type == "STOP_LOSS" || type == "STOP_LOSS_MARKET";
  nlohmann::ordered_json body;
  body["dhanClientId"] = client_id_;
  body["orderId"] = std::string(order_id);
  body["orderType"] = type;
  body["legName"] = "ENTRY_LEG";
  body["quantity"] = quantity;
  body["price"] = type == "STOP_LOSS_MARKET" ? 0.0 : round2(price);
  body["disclosedQuantity"] = 0;
  body["triggerPrice"] = stop ? round2(trigger) : 0.0;
  body["validity"] = "DAY";

  const ChangeMark mark(*this, trim(order_id));
  Reply reply =
      call("PUT", "/orders/" + std::string(order_id), &body, DHAN_CALL_TIMEOUT_S, kind, {}, tries);
  throw_if_throttled(reply.status, reply.body, "/orders");
  std::string text = error_text(reply.body);
  // An error text alone is no refusal when the reply names an order id, as it may be a mere
  // remark; REJECTED refuses in either case.
  bool refused = is_rejected(reply.body) || (reply_order_id(reply.body).empty() && !text.empty()) ||
                 (!ok_status(reply.status) && reply_order_id(reply.body).empty());
  if (refused) throw DhanError(text.empty() ? "Dhan refused the modify." : text);
}

// A fetch already under way may have read the book before the change, so readers must wait for the
// next number: with fetch 7 running, they need 8.
void DhanRest::change_begins(const std::string& order_id) {
  std::lock_guard lock(mutex_);
  whole_from_ = fetches_begun_ + 1;
  if (!order_id.empty()) order_from_[order_id] = fetches_begun_ + 1;
}

// Raised again because a fetch begun during the call may show either state: if fetch 8 started
// meanwhile, readers now need 9. whole_from_ serves order_book, order_from_ the reader of a single
// order.
void DhanRest::change_returned(const std::string& order_id) {
  std::lock_guard lock(mutex_);
  whole_from_ = fetches_begun_ + 1;
  if (!order_id.empty()) order_from_[order_id] = fetches_begun_ + 1;
}

// Returns the result of fetch number needed or a later one. At most one fetch runs at a time: one
// reader leads it, and the others sleep and share its rows or its failure.
nlohmann::json DhanRest::book_from(std::uint64_t needed, bool cached) {
  std::unique_lock lock(mutex_);
  // An old answer or a failure is no cache: the next fetch will do.
  if (cached && result_of_ >= needed &&
      (failure_ || clock_.now() - result_at_ >= std::chrono::duration<double>(ORDER_BOOK_CACHE_S)))
    needed = result_of_ + 1;
  for (;;) {
    // Checked again after every wait, as the fetch that just ended may be too old: a reader
    // needing 8 waits out 7 and then leads 8 itself.
    if (result_of_ >= needed) {
      if (failure_) std::rethrow_exception(failure_);
      return result_;
    }
    if (!fetching_) break;
    fetched_.wait(lock);
  }
  // This reader leads the fetch the others wait for.
  fetching_ = true;
  // Numbered under the lock, so a change marked from now on asks for a higher number than this
  // fetch.
  const std::uint64_t mine = ++fetches_begun_;
  // The lock is not held during the request; otherwise order changes could not be marked until the
  // book had arrived.
  lock.unlock();
  nlohmann::json rows;
  std::exception_ptr failed;
  // Any exception is kept rather than let through, because fetching_ must be cleared and the
  // waiters woken, or they would sleep forever.
  try {
    rows = read_list("/orders");
  } catch (...) {
    failed = std::current_exception();
  }
  lock.lock();
  fetching_ = false;
  result_of_ = mine;
  failure_ = failed;
  result_ = failed ? nlohmann::json() : rows;
  result_at_ = clock_.now();
  // Rows every reader of an order has now seen past its last change are not tracked any more.
  std::erase_if(order_from_, [&](const auto& entry) { return entry.second <= mine; });
  lock.unlock();
  fetched_.notify_all();
  if (failed) std::rethrow_exception(failed);
  return rows;
}

nlohmann::json DhanRest::order_book(bool fresh) {
  std::uint64_t needed = 0;
  {
    std::lock_guard lock(mutex_);
    // A fresh read wants a fetch that begins after this point. The floor of 1 keeps a result
    // number of 0 from satisfying anyone.
    needed = fresh ? fetches_begun_ + 1 : std::max<std::uint64_t>(whole_from_, 1);
  }
  return book_from(needed, !fresh);
}

// Empty means that the book was read and has no such order; a failed read throws instead, so the
// two cannot be confused.
std::optional<nlohmann::json> DhanRest::order(std::string_view order_id, bool fresh) {
  std::string wanted = trim(order_id);
  std::uint64_t needed = 0;
  {
    // Only this order's own changes matter to its row: another order's cancel leaves it as read.
    std::lock_guard lock(mutex_);
    if (fresh) {
      needed = fetches_begun_ + 1;
    } else {
      const auto it = order_from_.find(wanted);
      needed = std::max<std::uint64_t>(it == order_from_.end() ? 0 : it->second, 1);
    }
  }
  nlohmann::json rows = book_from(needed, !fresh);
  for (const auto& row : rows) {
    std::string id = member_text(row, "orderId");
    if (id.empty()) id = member_text(row, "order_id");
    if (!id.empty() && trim(id) == wanted) return row;
  }
  return std::nullopt;
}

// Not cached, unlike the order book: every call sends a request.
nlohmann::json DhanRest::positions() { return read_list("/positions"); }
nlohmann::json DhanRest::fund_limit() { return read_object("/fundlimit"); }
nlohmann::json DhanRest::profile() { return read_object("/profile"); }

}  // namespace velmora::brokers::dhan
