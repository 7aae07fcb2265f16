/*
 * Plays Kite's login, token exchange, order and portfolio routes. A request takes a scripted reply
 * if one matches and otherwise goes to route(). In a login, the password step issues a request id
 * that is also the cookie, the TOTP step marks it logged in, and the finish redirects can end in a
 * one-use request token, which /session/token trades for the access token that the order and
 * portfolio routes require. Orders live in stored histories, or in the market when one is set. One
 * mutex guards this state.
 */
#include "fakes/fake_kite.h"
#include "base/digest.h"

#include "base/totp.h"
#include "fakes/fake_noren.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace velmora::fakes {
namespace {

using nlohmann::json;

using ::velmora::base::sha256_hex;

std::string query_of(const FakeRequest& r) {
  auto q = r.target.find('?');
  return q == std::string::npos ? std::string() : r.target.substr(q + 1);
}

// Splits the Cookie header at semicolons and strips leading spaces, so "a=1; kf_session=req-3"
// yields "req-3" for kf_session. Only the first '=' separates name from value, so a value may hold
// more of them. A missing cookie gives an empty string.
std::string cookie(const FakeRequest& r, const std::string& name) {
  const std::string all = r.header("cookie");
  size_t pos = 0;
  while (pos < all.size()) {
    size_t semi = all.find(';', pos);
    std::string pair = all.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
    auto eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return {};
}

FakeReply ok(const json& data) { return json_reply(json{{"status", "success"}, {"data", data}}.dump()); }
FakeReply error(int status, const std::string& message, const std::string& type) {
  return json_reply(json{{"status", "error"}, {"message", message}, {"error_type", type}}.dump(), status);
}
// The header name is a parameter so that the lower_case chain can send "location" instead of
// "Location".
FakeReply redirect(const std::string& location, const std::string& header = "Location") {
  FakeReply r;
  r.status = 302;
  r.content_type = "text/html";
  r.headers.emplace_back(header, location);
  return r;
}

}  // namespace

// With handler_only no server is made and origin() is empty; the owner passes requests to handle()
// itself. The default clock gives seconds since the Unix epoch, as the TOTP check needs.
FakeKite::FakeKite(bool handler_only)
    : now_([] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }) {
  if (!handler_only) server_ = std::make_unique<FakeHttpServer>([this](const FakeRequest& r) { return handle(r); });
}
FakeKite::~FakeKite() {
  if (server_) server_->stop();
}

std::string FakeKite::origin() const { return server_ ? server_->origin() : std::string(); }
// This clock decides which TOTP codes are valid. The read limit runs on the steady clock and does
// not follow it.
void FakeKite::set_clock(std::function<double()> now) {
  std::lock_guard guard(mutex_);
  now_ = std::move(now);
}
void FakeKite::set_chain(Chain chain) {
  std::lock_guard guard(mutex_);
  chain_ = chain;
}
int FakeKite::password_posts() const {
  std::lock_guard guard(mutex_);
  return password_posts_;
}
int FakeKite::twofa_posts() const {
  std::lock_guard guard(mutex_);
  return twofa_posts_;
}
// Registers a request token without a login, which /session/token then accepts once.
std::string FakeKite::issue_token() {
  std::lock_guard guard(mutex_);
  std::string t = "rt-" + std::to_string(next_++);
  tokens_.insert(t);
  return t;
}
void FakeKite::set_history(const std::string& order_id, json rows) {
  std::lock_guard guard(mutex_);
  histories_[order_id] = std::move(rows);
}

// Clearing the window keeps reads made earlier from counting against the new limit. Zero or less
// turns the limit off.
void FakeKite::limit_reads(int per_second) {
  std::lock_guard guard(mutex_);
  read_limit_ = per_second;
  read_window_.clear();
}
int FakeKite::throttled() const {
  std::lock_guard guard(mutex_);
  return throttled_;
}
std::vector<double> FakeKite::read_times() const {
  std::lock_guard guard(mutex_);
  return read_times_;
}
// Holds the reads that passed the limit; those answered with 429 are not in it.
std::vector<double> FakeKite::history_reads(const std::string& order_id) const {
  std::lock_guard guard(mutex_);
  auto it = history_reads_.find(order_id);
  return it == history_reads_.end() ? std::vector<double>{} : it->second;
}

// The column order matters: token_of_locked() takes the token from the first cell, the symbol from
// the third and the exchange from the last, and skips lines with fewer than 12 cells.
std::string FakeKite::instruments_csv() {
  return "instrument_token,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,lot_size,"
         "instrument_type,segment,exchange\n"
         "256265,1001,NIFTY 50,NIFTY 50,0,,0,0,0,EQ,INDICES,NSE\n"
         "12345602,48225,NIFTY26DEC24000CE,NIFTY,0,2026-12-29,24000,0.05,75,CE,NFO-OPT,NFO\n"
         "12345858,48226,NIFTY26DEC24000PE,NIFTY,0,2026-12-29,24000,0.05,75,PE,NFO-OPT,NFO\n"
         "12346114,48300,NIFTY26DECFUT,NIFTY,0,2026-12-29,0,0.1,75,FUT,NFO-FUT,NFO\n";
}

// A scripted reply bypasses route(), so it changes no login or order state and does not count
// towards the read limit.
FakeReply FakeKite::handle(const FakeRequest& r) {
  FakeReply scripted;
  if (recorder_.take_script(r, scripted)) return scripted;
  return route(r);
}

FakeReply FakeKite::route(const FakeRequest& r) {
  const std::string path = r.path();
  const std::string q = query_of(r);
  // Held for the whole request. market_route(), token_of_locked() and the margin callback run
  // under it, so the callback must not call this object's locking methods.
  std::lock_guard guard(mutex_);
  if (r.method == "GET" && path == "/connect/login") {
    if (form_field(q, "api_key") != api_key) return error(400, "Invalid `api_key`.", "InputException");
    // The first visit is sent back to the same path with a fresh sess_id, and the second visit
    // gets the page.
    if (form_field(q, "sess_id").empty())
      return redirect("/connect/login?api_key=" + api_key + "&sess_id=S" + std::to_string(next_++) + "&v=3");
    return typed_reply(200, "<html><body>Kite login</body></html>", "text/html");
  }
  if (r.method == "GET" && path == "/api/connect/session") {
    if (form_field(q, "sess_id").empty()) return error(400, "Invalid session", "InputException");
    return ok({{"status", "ok"}});
  }
  if (r.method == "POST" && path == "/api/login") {
    // Counted before the check, so wrong passwords are included; the TOTP count below works the
    // same way.
    ++password_posts_;
    if (form_field(r.body, "user_id") != user || form_field(r.body, "password") != password)
      return error(403, "Invalid `user_id` or `password`.", "InputException");
    // The id goes out both in the body and as the cookie. The TOTP step demands that the two
    // agree, and the finish step knows the login by the cookie alone.
    std::string id = "req-" + std::to_string(next_++);
    request_ids_.insert(id);
    FakeReply reply = ok({{"user_id", user}, {"request_id", id}, {"twofa_type", "totp"}});
    reply.headers.emplace_back("Set-Cookie", "kf_session=" + id + "; Path=/; HttpOnly");
    return reply;
  }
  if (r.method == "POST" && path == "/api/twofa") {
    ++twofa_posts_;
    const std::string id = form_field(r.body, "request_id");
    const std::string code = form_field(r.body, "twofa_value");
    const double now = now_();
    if (!request_ids_.count(id) || cookie(r, "kf_session") != id)
      return error(403, "Invalid request id", "InputException");
    // Accepts the code of the current 30-second step or the one before, each code once across all
    // logins. At time 100 the codes for 90 to 119 and for 60 to 89 pass. A refused code is not
    // marked as used.
    if (used_codes_.count(code) ||
        (code != base::totp_code(totp_key, now) && code != base::totp_code(totp_key, now - 30)))
      return error(403, "Invalid TOTP", "TwoFAException");
    used_codes_.insert(code);
    logged_in_.insert(id);
    return ok({{"profile", json::object()}});
  }
  // The prefix match also covers the later hops, so each of them needs a cookie that has passed
  // the TOTP step.
  if (r.method == "GET" && path.rfind("/connect/finish", 0) == 0) {
    if (!logged_in_.count(cookie(r, "kf_session"))) return typed_reply(200, "<html>log in first</html>", "text/html");
    switch (chain_) {
      case Chain::no_token:
        return typed_reply(200, "<html>Authorize the app</html>", "text/html");
      case Chain::foreign_hop:
        return redirect("https://evil.test/collect?sess=1");
      case Chain::token_at_hop3:
      // Both chains take the same hops: /connect/finish, then /connect/finish/2 with the query,
      // then /connect/finish/3, then the callback with the token. They differ only in the spelling
      // of the header name.
      case Chain::lower_case: {
        const std::string header = chain_ == Chain::lower_case ? "location" : "Location";
        if (path == "/connect/finish") return redirect("/connect/finish/2?" + q, header);
        if (path == "/connect/finish/2") return redirect("/connect/finish/3", header);
        // The token is made only at the last hop, so a client that stops early leaves none behind.
        std::string t = "rt-" + std::to_string(next_++);
        tokens_.insert(t);
        return redirect("https://client.test/api/brokers/oauth/callback?action=login&status=success&request_token=" + t,
                        header);
      }
    }
  }
  if (r.method == "POST" && path == "/session/token") {
    const std::string t = form_field(r.body, "request_token");
    // The token must have been issued and not yet traded, and the checksum must be the SHA-256 hex
    // of key, token and secret joined in that order.
    if (form_field(r.body, "api_key") != api_key || !tokens_.count(t) || used_tokens_.count(t) ||
        form_field(r.body, "checksum") != sha256_hex(api_key + t + secret))
      return error(403, "Token is invalid or has expired.", "TokenException");
    // The token stays in tokens_ as well; being in this set is what refuses a second exchange.
    used_tokens_.insert(t);
    // A non-empty reply_user stands in for the login's user, so a test can have the session come
    // back for another account.
    return ok(
        {{"user_id", reply_user.empty() ? user : reply_user}, {"access_token", access_token}, {"api_key", api_key}});
  }
  // Answered before the authorization check and the read window, so it needs no token and uses up
  // none of the limit.
  if (path == "/instruments") return typed_reply(200, instruments, "text/csv");
  if (r.header("authorization") != "token " + api_key + ":" + access_token)
    return error(403, "Incorrect `api_key` or `access_token`.", "TokenException");
  // Placing, modifying and cancelling are exempt from the read limit. Other authorized requests
  // count, including those that end in a 404.
  const bool order_change = path.rfind("/orders/regular", 0) == 0 && r.method != "GET";
  if (!order_change) {
    // The window slides: reads a second or more old leave it before the count is checked. The
    // steady clock keeps changes of the wall clock from upsetting it.
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    while (!read_window_.empty() && read_window_.front() <= at - 1.0) read_window_.pop_front();
    // With a limit of 3 and reads at 0.0, 0.2 and 0.4, one at 0.9 gets a 429 and one at 1.1
    // passes, as the first has left. Refused reads are not added, so retrying does not prolong the
    // wait.
    if (read_limit_ > 0 && static_cast<int>(read_window_.size()) >= read_limit_) {
      ++throttled_;
      return error(429, "Too many requests", "NetworkException");
    }
    read_window_.push_back(at);
    read_times_.push_back(at);
    if (r.method == "GET" && path.rfind("/orders/", 0) == 0) history_reads_[path.substr(8)].push_back(at);
  }
  // The market goes first, and status 0 means it did not take the request. Routes it leaves alone,
  // such as margins without a callback, are answered below.
  if (market_) {
    FakeReply reply = market_route(r, path);
    if (reply.status != 0) return reply;
  }
  if (r.method == "POST" && path == "/orders/regular") {
    std::string id = "2512140000" + std::to_string(next_++);
    // A new order gets its whole history at once and rests as OPEN with nothing filled. It moves
    // on only when a test replaces the rows through set_history().
    histories_[id] = json::array({{{"status", "PUT ORDER REQ RECEIVED"}},
                                  {{"status", "VALIDATION PENDING"}},
                                  {{"status", "OPEN"}, {"filled_quantity", 0}, {"average_price", 0}}});
    return ok({{"order_id", id}});
  }
  const std::string regular = "/orders/regular/";
  if ((r.method == "PUT" || r.method == "DELETE") && path.rfind(regular, 0) == 0) {
    std::string id = path.substr(regular.size());
    // Only the id is checked: the change is acknowledged but the stored history stays as it was.
    if (!histories_.contains(id)) return error(400, "Invalid `order_id`.", "InputException");
    return ok({{"order_id", id}});
  }
  if (r.method == "GET" && path == "/orders") {
    json rows = json::array();
    for (const auto& [id, history] : histories_.items()) {
      // A history without rows has no current state to show, so the order is left out of the book.
      if (!history.is_array() || history.empty()) continue;
      // Rows run from oldest to newest, so the last one is the order's present state. Its id is
      // added because the stored rows need not carry one.
      json row = history.back();
      row["order_id"] = id;
      rows.push_back(std::move(row));
    }
    return ok(rows);
  }
  if (r.method == "GET" && path.rfind("/orders/", 0) == 0) {
    std::string id = path.substr(8);
    if (!histories_.contains(id)) return error(400, "Order not found.", "InputException");
    return ok(histories_[id]);
  }
  if (r.method == "GET" && path == "/user/margins") return json_reply(margins.dump());
  if (r.method == "GET" && path == "/portfolio/positions") return json_reply(positions.dump());
  return error(404, "Route not found", "GeneralException");
}

void FakeKite::set_instruments(std::string csv) {
  std::lock_guard guard(mutex_);
  instruments = std::move(csv);
}

// A null market returns the order routes to the stored histories. The margin callback is consulted
// only while a market is set, and without one the stored margins are sent unchanged.
void FakeKite::set_market(std::shared_ptr<FakeMarket> market, std::function<double()> margin_used) {
  std::lock_guard guard(mutex_);
  market_ = std::move(market);
  margin_used_ = std::move(margin_used);
}

// Finds the instrument's token in the CSV text, or returns an empty string; the caller holds the
// mutex. NFO with NIFTY26DECFUT gives "12346114" in the default rows. Cells are split at plain
// commas, so quoted cells are not understood.
std::string FakeKite::token_of_locked(const std::string& exchange, const std::string& symbol) const {
  // instrument_token,exchange_token,tradingsymbol,...,exchange (the last column)
  std::size_t at = instruments.find('\n');
  // The position is that of the line break before the row being read, which skips the heading row.
  // A last row without a line break is still read, after which the position is npos and the loop
  // ends.
  while (at != std::string::npos && at + 1 < instruments.size()) {
    const std::size_t end = instruments.find('\n', at + 1);
    const std::string line = instruments.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at = end;
    std::vector<std::string> cells;
    std::size_t from = 0;
    for (std::size_t comma; (comma = line.find(',', from)) != std::string::npos; from = comma + 1)
      cells.push_back(line.substr(from, comma - from));
    // The last cell has no comma after it, so the loop leaves it to be added here.
    cells.push_back(line.substr(from));
    if (cells.size() >= 12 && cells[2] == symbol && cells.back() == exchange) return cells[0];
  }
  return {};
}

json FakeKite::market_row(const FakeMarket::Order& o) const {
  // Turns the market's lower-case states into the API's words; a state not listed is passed on as
  // it is.
  static const std::map<std::string, std::string> words = {{"open", "OPEN"},
                                                           {"trigger pending", "TRIGGER PENDING"},
                                                           {"complete", "COMPLETE"},
                                                           {"cancelled", "CANCELLED"},
                                                           {"rejected", "REJECTED"}};
  const auto word = words.find(o.status);
  // The pending quantity is the unfilled rest only while an order is live: 75 with 25 filled shows
  // 50 when open and 0 once cancelled. The token must start with a number, or stoull throws.
  return {{"order_id", o.id},
          {"tag", o.tag},
          {"exchange", o.exchange},
          {"tradingsymbol", o.symbol},
          {"instrument_token", std::stoull(o.token)},
          {"transaction_type", o.side},
          {"order_type", o.type},
          {"product", o.product},
          {"variety", "regular"},
          {"quantity", o.quantity},
          {"price", o.price},
          {"trigger_price", o.trigger},
          {"status", word == words.end() ? o.status : word->second},
          {"filled_quantity", o.filled},
          {"pending_quantity", o.status == "open" || o.status == "trigger pending" ? o.quantity - o.filled : 0},
          {"average_price", o.avg_price},
          {"status_message", o.message.empty() ? json(nullptr) : json(o.message)}};
}

// The order routes on the market; a reply with status 0 leaves the request to the table.
FakeReply FakeKite::market_route(const FakeRequest& r, const std::string& path) {
  const std::string regular = "/orders/regular";
  if (r.method == "POST" && path == regular) {
    FakeMarket::Order o;
    o.exchange = form_field(r.body, "exchange");
    o.symbol = form_field(r.body, "tradingsymbol");
    o.side = form_field(r.body, "transaction_type");
    o.type = form_field(r.body, "order_type");
    o.product = form_field(r.body, "product");
    o.tag = form_field(r.body, "tag");
    // An absent or non-numeric field becomes 0 here and in the two lines below, so a MARKET order
    // without a price is stored with price 0.
    o.quantity = std::atoll(form_field(r.body, "quantity").c_str());
    o.price = std::atof(form_field(r.body, "price").c_str());
    o.trigger = std::atof(form_field(r.body, "trigger_price").c_str());
    if (o.type != "LIMIT" && o.type != "MARKET" && o.type != "SL" && o.type != "SL-M")
      return error(400, "Invalid `order_type`.", "InputException");
    if (o.side != "BUY" && o.side != "SELL") return error(400, "Invalid `transaction_type`.", "InputException");
    // Resolved from the instrument list on each order, so a list changed through set_instruments()
    // applies to the next one.
    o.token = token_of_locked(o.exchange, o.symbol);
    if (o.token.empty())
      return error(400, "The instrument you are placing an order for has either expired or does not exist.",
                   "InputException");
    // The digits of the shared counter are appended: 7 gives "25121400007". Logins draw on the
    // same counter, so order ids can skip numbers.
    o.id = "2512140000" + std::to_string(next_++);
    // The reply carries the id whatever the market makes of the order; a rejection shows in the
    // status of the rows read later.
    market_->place(o);
    return ok({{"order_id", o.id}});
  }
  if ((r.method == "PUT" || r.method == "DELETE") && path.rfind(regular + "/", 0) == 0) {
    const std::string id = path.substr(regular.size() + 1);
    // An unknown id is told apart from an order that is already finished, which gets its own
    // message below.
    if (!market_->order(id)) return error(400, "Invalid `order_id`.", "InputException");
    const bool done = r.method == "DELETE" ? market_->cancel(id)
                                           : market_->modify(id, std::atof(form_field(r.body, "price").c_str()),
                                                             std::atof(form_field(r.body, "trigger_price").c_str()),
                                                             std::atoll(form_field(r.body, "quantity").c_str()),
                                                             form_field(r.body, "order_type"));
    if (!done)
      return error(400,
                   std::string("Order cannot be ") + (r.method == "DELETE" ? "cancelled" : "modified") +
                       " as it is already completed, cancelled or rejected.",
                   "InputException");
    return ok({{"order_id", id}});
  }
  if (r.method == "GET" && path == "/orders") {
    json rows = json::array();
    for (const auto& o : market_->orders()) rows.push_back(market_row(o));
    return ok(rows);
  }
  if (r.method == "GET" && path.rfind("/orders/", 0) == 0) {
    const auto o = market_->order(path.substr(8));
    if (!o) return error(400, "Order not found.", "InputException");
    // The history is built from the present state: a first row marked as received with nothing
    // filled, then the order as it stands. Steps in between are not shown.
    json first = market_row(*o);
    first["status"] = "PUT ORDER REQ RECEIVED";
    first["filled_quantity"] = 0;
    first["average_price"] = 0;
    return ok(json::array({first, market_row(*o)}));
  }
  if (r.method == "GET" && path == "/portfolio/positions") {
    json rows = json::array();
    for (const auto& p : market_->positions())
      rows.push_back({{"tradingsymbol", p.symbol},
                      {"exchange", p.exchange},
                      {"instrument_token", std::stoull(p.token)},
                      {"product", p.product},
                      {"quantity", p.quantity}});
    // The same rows serve as both net and day positions.
    return ok({{"net", rows}, {"day", rows}});
  }
  if (r.method == "GET" && path == "/user/margins" && margin_used_) {
    const double used = margin_used_();
    // Works on a copy, so repeated reads do not take the amount off twice. With a net of 100000
    // and 1500 used, each read shows 98500 and debits raised by 1500. A negative amount raises the
    // net but leaves the debits alone.
    json reply = margins;
    auto& equity = reply["data"]["equity"];
    equity["net"] = equity.value("net", 0.0) - used;
    equity["utilised"]["debits"] = equity["utilised"].value("debits", 0.0) + std::max(0.0, used);
    return json_reply(reply.dump());
  }
  FakeReply none;
  // Has to be set, as a reply starts out with status 200 and route() would send it.
  none.status = 0;
  return none;
}

// The scripted reply is taken before route() runs, so the order is not placed: it uses no id and
// appears in no book.
void FakeKite::lose_next_order_answer(LostAnswer kind) {
  recorder_.script("POST", "/orders/regular", lost_answer(kind, R"({"status":"success","data":{}})"));
}

int FakeKite::order_counter() const {
  std::lock_guard lock(mutex_);
  return next_;
}

// Going back to a number already used makes ids repeat, and a repeated order id would overwrite
// the stored history of the earlier order.
void FakeKite::set_order_counter(int next) {
  std::lock_guard lock(mutex_);
  next_ = next;
}

}  // namespace velmora::fakes
