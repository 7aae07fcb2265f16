/*
 * Turns order requests into Kite Connect HTTP calls and sorts the answers into results or typed
 * errors. Orders, status reads and margins meet in one call function, which adds the headers,
 * takes a place in the call budget when one is set, and decides whether a failure was a refusal, a
 * rate limit or an unknown outcome. Status reads look in the shared order book first and fall back
 * to the order's own history. A counter under book_mutex_ ties the two sides together: an order
 * change raises it before and after its request, so a book read begun earlier no longer answers
 * later questions.
 */
#include "brokers/zerodha/kite_rest.h"

#include "base/app_info.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/tunnel_transport.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace velmora::brokers::zerodha {
namespace {

using nlohmann::json;

// Numbers and booleans come back as their JSON text, so an id sent as 5 or as "5" reads the same.
// A missing key, a null, an object or an array gives an empty string.
std::string text_of(const json& row, std::string_view key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  if (it == row.end() || it->is_null() || it->is_object() || it->is_array()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Takes a JSON number or a numeric string. The whole trimmed text must parse to a finite value:
// "12.5" gives 12.5, while "12abc", "inf" and empty text give none.
std::optional<double> number_of(const json& row, std::string_view key) {
  std::string text = base::trim(text_of(row, key));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string two_decimals(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Anything but NRML or CNC, empty text included, goes out as MIS; an unknown order type, by
// contrast, throws.
std::string product_of(std::string_view product) {
  std::string p = base::upper(base::trim(product));
  return p == "NRML" || p == "CNC" ? p : "MIS";
}

// Throws before place or modify marks a change or sends anything, so an unknown type leaves no
// trace at the broker.
std::string order_type_of(std::string_view type) {
  std::string t = base::upper(base::trim(type));
  if (t == "LIMIT" || t == "SL" || t == "SL-M" || t == "MARKET") return t;
  throw KiteError("Zerodha does not take the order type \"" + std::string(type) + "\".");
}

// A session lives for one request only, so no session state carries over from one call to the
// next.
HttpSend one_off_send() {
  return [](const base::HttpRequest& request) {
    base::HttpSession session(std::string(APP_NAME) + "/" + APP_VERSION);
    return session.perform(request);
  };
}

}  // namespace

// "ab-12 c" becomes "ab12c". The cast to unsigned char is needed because isalnum is undefined for
// negative char values.
std::string kite_tag(std::string_view tag) {
  std::string out;
  for (char c : tag)
    if (std::isalnum(static_cast<unsigned char>(c)) && out.size() < 20) out.push_back(c);
  return out.empty() ? "Velmora" : out;
}

std::string kite_state(std::string_view word) {
  std::string w = base::upper(base::trim(word));
  if (w == "COMPLETE") return "complete";
  if (w == "REJECTED") return "rejected";
  if (w == "CANCELLED" || w == "CANCELED") return "cancelled";
  // Zerodha ends an order only in those three; every other word it sends (CANCEL PENDING, NOT
  // MODIFIED, ones added later) is an order still live at the exchange. Only no word says nothing.
  return w.empty() ? "sent" : "open";
}

namespace {

// The state of one order row: a history entry or an order-book row, which share their fields.
KiteStatus status_of(const json& row) {
  KiteStatus s;
  s.status = kite_state(text_of(row, "status"));
  auto filled = number_of(row, "filled_quantity");
  // The bound keeps the cast inside the range of long long. A missing or larger count reads as 0,
  // and a fraction is cut off.
  s.filled = filled && std::fabs(*filled) < 9e15 ? static_cast<long long>(*filled) : 0;
  s.avg_price = number_of(row, "average_price").value_or(0.0);
  s.message = text_of(row, "status_message");
  return s;
}

}  // namespace

std::string form_body(const KiteForm& form) {
  std::string out;
  for (const auto& [k, v] : form)
    out += (out.empty() ? "" : "&") + base::percent_encode(k) + "=" + base::percent_encode(v);
  return out;
}

// Shared by the thread that makes the read and those waiting on it. The first two fields are set
// before it is published; `done` and `rows` are written later under book_mutex_.
struct KiteRest::BookRead {
  std::chrono::steady_clock::time_point started;
  std::uint64_t changes = 0;
  bool done = false;
  std::shared_ptr<const json> rows;  // none: the read failed
};

KiteRest::KiteRest(const json& headers, HttpSend send, KiteHosts hosts)
    : share_for_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(KITE_BOOK_SHARE_S))),
      send_(send ? std::move(send) : one_off_send()),
      hosts_(std::move(hosts)) {
  authorization_ = text_of(headers, "Authorization");
  // rfind at position 0 is a prefix test. A ready "token ..." header is kept; otherwise API "k"
  // and AccessToken "a" build "token k:a".
  if (authorization_.rfind("token ", 0) != 0)
    authorization_ = "token " + text_of(headers, "API") + ":" + text_of(headers, "AccessToken");
}

json KiteRest::_call(std::string_view method, std::string_view path, const KiteForm* form) {
  using Kind = CallBudget::Kind;
  const Kind kind = method == "GET"      ? Kind::read
                    : method == "DELETE" ? Kind::cancel
                    : method == "PUT"    ? Kind::modify
                                         : Kind::entry;
  // A POST through here counts as an entry. place and modify use call() directly so that their
  // caller can name another kind.
  return call(method, path, form, kind);
}

json KiteRest::call(std::string_view method, std::string_view path, const KiteForm* form, CallBudget::Kind kind) {
  base::HttpRequest request;
  request.method = std::string(method);
  request.url = hosts_.api + std::string(path);
  request.headers = {{"X-Kite-Version", "3"}, {"Authorization", authorization_}};
  if (form) {
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = form_body(*form);
  }
  request.connect_timeout = std::chrono::milliseconds(static_cast<long long>(KITE_CALL_TIMEOUT_S * 1000));
  request.reply_timeout = request.connect_timeout;
  const bool changing = method != "GET";
  // A repeated POST could place a second order, so order changes ask the transport for a single
  // send.
  request.single_send = changing;
  base::HttpResponse reply;
  // Before the send, so a refusal by the program's own spacing never leaves bytes at the broker.
  if (budget_) budget_->acquire(kind);
  try {
    reply = send_(request);
  } catch (const base::HttpError& e) {
    // A failed read changed nothing, and a change that never reached the broker did not either, so
    // both pass on unchanged. Any other transport failure leaves the order's fate open; status 0
    // then stands for no HTTP answer.
    if (!changing || base::never_reached_broker(e)) throw;
    throw KiteOutcomeUnknown("Zerodha " + std::string(path) + ": " + e.what(), e, 0);
  }
  // With exceptions off, unreadable text gives a discarded value, which the checks below test for.
  json body = json::parse(reply.body, nullptr, false);
  // Over Zerodha's rate limit: it took nothing, whatever the answer's body.
  if (changing && reply.status == THROTTLE_STATUS) {
    const std::string words = body.is_discarded() ? std::string() : text_of(body, "message");
    throw KiteThrottled(words.empty() ? "Zerodha " + std::string(path) + ": too many requests (HTTP 429)" : words,
                        reply.status, body.is_discarded() ? std::string() : text_of(body, "error_type"));
  }
  // A server error or an answer that does not read says nothing of an order change: it may have
  // been taken.
  if (changing && (reply.status >= 500 || body.is_discarded())) {
    const std::string text = "Zerodha " + std::string(path) + ": HTTP " + std::to_string(reply.status) +
                             (body.is_discarded() ? " with an unreadable reply" : "") +
                             "; the order may have reached Zerodha";
    throw KiteOutcomeUnknown(text, unreadable_answer(text), reply.status);
  }
  // Only a read gets here with an unreadable body, since an order change has already thrown above.
  if (body.is_discarded())
    throw KiteError("Zerodha answered HTTP " + std::to_string(reply.status) + " with no JSON: \"" +
                        base::scrub(reply.body.substr(0, 160)) + "\"",
                    reply.status);
  // The body's status word decides success, not the HTTP code. The error type travels along
  // because session_error() needs it.
  if (text_of(body, "status") != "success") {
    std::string words = text_of(body, "message");
    if (words.empty()) words = text_of(body, "error_type");
    if (words.empty()) words = "HTTP " + std::to_string(reply.status);
    throw KiteError(words, reply.status, text_of(body, "error_type"));
  }
  return body;
}

std::string KiteRest::place(const KiteOrder& o, CallBudget::Kind kind) {
  const std::string type = order_type_of(o.order_type);
  KiteForm form = {{"exchange", o.exchange},
                   {"tradingsymbol", o.symbol},
                   {"transaction_type", base::upper(base::trim(o.side)) == "BUY" ? "BUY" : "SELL"},
                   {"order_type", type},
                   {"quantity", std::to_string(o.quantity)},
                   {"product", product_of(o.product)},
                   {"validity", "DAY"},
                   {"tag", kite_tag(o.tag)}};
  // LIMIT carries a price, SL-M a trigger, SL both and MARKET neither.
  if (type == "LIMIT" || type == "SL") form.emplace_back("price", two_decimals(o.price));
  if (type == "SL" || type == "SL-M") form.emplace_back("trigger_price", two_decimals(o.trigger));
  // Lives until the function returns or throws. If the counter was 4 it reads 5 during the request
  // and 6 after, so a book read begun at 5 is not reused once the request ends.
  const Change mark(*this);
  json reply = call("POST", "/orders/regular", &form, kind);
  std::string id;
  if (auto data = reply.find("data"); data != reply.end()) id = base::trim(text_of(*data, "order_id"));
  // Without an id the accepted order cannot be followed, so this is an unknown outcome and not a
  // refusal.
  if (id.empty()) {
    const std::string text = "Zerodha accepted the order but sent no order id: " + base::scrub(reply.dump());
    throw KiteOutcomeUnknown(text, unreadable_answer(text), 200);
  }
  return id;
}

void KiteRest::cancel(std::string_view order_id) {
  const Change mark(*this);
  _call("DELETE", "/orders/regular/" + std::string(order_id));
}

void KiteRest::modify(std::string_view order_id, const KiteModify& change, CallBudget::Kind kind) {
  const std::string type = order_type_of(change.order_type);
  KiteForm form = {{"order_type", type}, {"quantity", std::to_string(change.quantity)}, {"validity", "DAY"}};
  if (type == "LIMIT" || type == "SL") form.emplace_back("price", two_decimals(change.price));
  if (type == "SL" || type == "SL-M") form.emplace_back("trigger_price", two_decimals(change.trigger));
  const Change mark(*this);
  call("PUT", "/orders/regular/" + std::string(order_id), &form, kind);
}

// Judged when a status read asks, so the new span applies to the latest book read as well.
void KiteRest::share_book_for(double seconds) {
  std::lock_guard guard(book_mutex_);
  share_for_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

void KiteRest::changed() {
  std::lock_guard guard(book_mutex_);
  ++changes_;
}

std::shared_ptr<const json> KiteRest::shared_book() {
  std::unique_lock lock(book_mutex_);
  const auto asked = std::chrono::steady_clock::now();
  std::shared_ptr<BookRead> read = latest_book_;
  // Joins a read still under way or reuses a finished one that has rows. With a share of 0.1 s and
  // a read started at 10.00 s, a question at 10.08 s takes it and one at 10.15 s starts its own.
  const bool usable =
      read && read->changes == changes_ && read->started + share_for_ >= asked && (!read->done || read->rows);
  if (usable) {
    // Waiting releases the mutex. The local pointer keeps this read alive even if a newer one
    // replaces latest_book_.
    book_done_.wait(lock, [&] { return read->done; });
    return read->rows;
  }
  read = std::make_shared<BookRead>();
  read->started = asked;
  read->changes = changes_;
  // Published before the lock is dropped, so that others join this read. The request itself runs
  // unlocked, or order changes would wait on it in changed().
  latest_book_ = read;
  lock.unlock();
  std::shared_ptr<const json> rows;
  std::exception_ptr failure;
  // No exception may leave before `done` is set, or the waiting threads would never wake.
  try {
    json reply = _call("GET", "/orders");
    auto data = reply.find("data");
    if (data != reply.end() && data->is_array()) rows = std::make_shared<const json>(std::move(*data));
  } catch (const KiteError& e) {
    // Other Kite errors leave the rows empty, which sends the caller on to the order's history.
    // Session and transport errors are rethrown below, in the reading thread only; the waiters
    // just see no rows.
    if (e.session_error()) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard guard(book_mutex_);
    read->rows = rows;
    read->done = true;
  }
  book_done_.notify_all();
  if (failure) std::rethrow_exception(failure);
  return rows;
}

KiteStatus KiteRest::status(std::string_view order_id) {
  if (auto rows = shared_book()) {
    for (const auto& row : *rows) {
      if (row.is_object() && text_of(row, "order_id") == order_id) return status_of(row);
    }
  }
  // Not in the book (or no book): the order's own history decides, not-found included.
  return history_status(order_id);
}

KiteStatus KiteRest::history_status(std::string_view order_id) {
  KiteStatus s;
  json reply;
  try {
    reply = _call("GET", "/orders/" + std::string(order_id));
  } catch (const KiteError& e) {
    // A dead session is not a missing order: the engine must not think the order never arrived.
    if (e.session_error()) throw;
    std::string words = base::lower(e.what());
    // Only these words in the broker's message count as a missing order. Any other failure is
    // passed on, because it says nothing of whether the order exists.
    if (words.find("not found") == std::string::npos && words.find("invalid") == std::string::npos) throw;
    s.not_found = true;
    s.message = e.what();
    return s;
  }
  const json* rows = nullptr;
  if (auto data = reply.find("data"); data != reply.end() && data->is_array()) rows = &*data;
  // A successful answer without usable history entries also counts as not found.
  if (!rows || rows->empty() || !rows->back().is_object()) {
    s.not_found = true;
    return s;
  }
  // The history runs from oldest to newest, so its last entry is the current state.
  return status_of(rows->back());
}

// The two figures are read independently: a missing `debits` leaves the available amount intact,
// while a missing equity section gives none for both.
std::pair<std::optional<double>, std::optional<double>> KiteRest::margins() {
  json reply = _call("GET", "/user/margins");
  const json* equity = nullptr;
  if (auto data = reply.find("data"); data != reply.end() && data->is_object()) {
    if (auto e = data->find("equity"); e != data->end() && e->is_object()) equity = &*e;
  }
  if (!equity) return {std::nullopt, std::nullopt};
  std::optional<double> used;
  if (auto u = equity->find("utilised"); u != equity->end()) used = number_of(*u, "debits");
  return {number_of(*equity, "net"), used};
}

}  // namespace velmora::brokers::zerodha
