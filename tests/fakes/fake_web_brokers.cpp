/*
 * Runs a small broker server whose behaviour is a table of handlers, and fills that table for four
 * brokers: Upstox, Kotak, Groww and Firstock. A request goes to the recorder's scripted answers
 * first, then to the handler stored for its method and path, or gets a 404. Each install function
 * must run before its broker's calls arrive. Its handlers share a WebAccounts, which holds the
 * credentials to compare with and the tokens to give out, and a WebBook, whose rows the order
 * lists answer under the book's own mutex. Sign-in codes are checked against the clock passed in.
 */
#include "fakes/fake_web_brokers.h"
#include "base/digest.h"

#include "base/totp.h"
#include "fakes/test_tls.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace velmora::fakes {
namespace {

using nlohmann::json;

// A missing key, or a body that is not an object, gives "". That includes the discarded value a
// failed non-throwing parse returns, so malformed JSON ends in a normal refusal instead of an
// exception. Other types are dumped, so the number 123456 and the string "123456" compare alike.
std::string text(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return {};
  const auto& v = body[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The first match wins and a pair without "=" is skipped. From "segment=FNO&page=2" the name page
// gives "2". Values are returned as sent, with no percent-decoding. After a trailing "&" pos
// equals the size, which substr still accepts as an empty pair.
std::string query_param(const FakeRequest& r, const std::string& name) {
  auto q = r.target.find('?');
  if (q == std::string::npos) return {};
  std::string rest = r.target.substr(q + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

// The code of the previous 30-second step also passes, so a test does not fail when the step turns
// between making a code and checking it: one made at second 29 and checked at 31 matches through
// now - 30.
bool code_ok(const std::string& key, const std::string& code, double now) {
  return code == base::totp_code(key, now) || code == base::totp_code(key, now - 30);
}

using ::velmora::base::sha256_hex;

// Returns -1 for a character that is not a hex digit, which url_decode uses to leave a malformed
// escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: "%7B" becomes 7 * 16 + 11 = 123, the character "{". A "%" without two hex
// digits after it is copied as it stands. "+" means a space, so a real plus sign has to arrive as
// "%2B".
std::string url_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

FakeReply j(const json& body, int status = 200) { return json_reply(body.dump(), status); }

}  // namespace

// Everything after the prefix is decoded and parsed as one JSON text. A body without the prefix
// gives null, while bad JSON gives a discarded value, for which is_null() is false; text() turns
// both into "".
json kotak_jdata(const FakeRequest& r) {
  const std::string prefix = "jData=";
  if (r.body.rfind(prefix, 0) != 0) return nullptr;
  return json::parse(url_decode(r.body.substr(prefix.size())), nullptr, false);
}

FakeWebBroker::FakeWebBroker(const TestCa* tls)
    : server_(std::make_unique<FakeHttpServer>([this](const FakeRequest& r) { return handle(r); }, tls)) {}

// The server's handler works through this object, so it is stopped before the route table and the
// recorder go away.
FakeWebBroker::~FakeWebBroker() { server_->stop(); }

// A second handler for the same method and path replaces the first, so a test can override one
// route after an install function has run.
void FakeWebBroker::route(const std::string& method, const std::string& path, Route handler) {
  std::lock_guard lock(mutex_);
  routes_[method + " " + path] = std::move(handler);
}

std::string FakeWebBroker::origin() const { return server_->origin(); }
int FakeWebBroker::port() const { return server_->port(); }

void FakeWebBroker::set_book_delay(double seconds) {
  std::lock_guard lock(mutex_);
  book_delay_s_ = seconds;
}

double FakeWebBroker::book_delay() const {
  std::lock_guard lock(mutex_);
  return book_delay_s_;
}

// The handler is copied out and called with mutex_ released. The order-list handlers call
// book_delay(), which locks mutex_ itself, and they may sleep, which would otherwise hold up every
// other request. The copy also lets route() replace an entry while a request is still running the
// old one.
FakeReply FakeWebBroker::handle(const FakeRequest& r) {
  FakeReply scripted;
  if (recorder_.take_script(r, scripted)) return scripted;
  Route handler;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(r.method + " " + r.path());
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) return j({{"status", "error"}, {"message", "no such route " + r.path()}}, 404);
  return handler(r);
}

// Sign-in checks the API key, then the PIN, then the TOTP, and the first mismatch decides the
// error. A wrong PIN or code is refused with HTTP 200, so a client has to read the body's status.
// The account fields and the clock are read on each request, so changes made after installing take
// effect.
void install_upstox(FakeWebBroker& f, std::shared_ptr<WebAccounts> a, std::shared_ptr<WebBook> book,
                    std::function<double()> now) {
  auto refused = [](const char* code, const char* message, int status) {
    return j({{"status", "error"}, {"errors", json::array({{{"errorCode", code}, {"message", message}}})}}, status);
  };
  auto signed_in = [a](const FakeRequest& r) { return r.header("authorization") == "Bearer " + a->upstox_token; };
  f.route("POST", "/v2/totp-login/authorization/token", [a, now, refused](const FakeRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    if (r.header("x-api-key") != a->upstox_api_key) return refused("UDAPI100016", "Invalid API key", 401);
    if (text(body, "pin") != a->upstox_pin) return refused("UDAPI100068", "Invalid PIN", 200);
    if (!code_ok(a->totp_key, text(body, "totp"), now())) return refused("UDAPI100069", "Invalid TOTP", 200);
    json record = {{"access_token", a->upstox_token}, {"user_id", a->upstox_user}, {"email", "u@example.test"}};
    // The flat form puts the token at the top level, without the status and data wrapper, so a
    // client can be tested against both shapes.
    if (a->upstox_flat_reply) return j(record);
    return j({{"status", "success"}, {"data", record}});
  });
  f.route("GET", "/v2/user/profile", [a, signed_in, refused](const FakeRequest& r) {
    if (!signed_in(r)) return refused("UDAPI100050", "Invalid token used to access API", 401);
    return j({{"status", "success"}, {"data", {{"user_id", a->upstox_user}, {"user_name", "Demo"}}}});
  });
  // Shared through a pointer because handle() copies the handler for each request: a plain int
  // captured by value would start again at 1 in every copy. The ids run "25011", "25012" and so
  // on, and a new install starts over.
  auto next = std::make_shared<std::atomic<int>>(1);
  f.route("POST", "/v3/order/place", [signed_in, refused, next](const FakeRequest& r) {
    if (!signed_in(r)) return refused("UDAPI100050", "Invalid token used to access API", 401);
    return j({{"status", "success"}, {"data", {{"order_ids", json::array({"2501" + std::to_string((*next)++)})}}}});
  });
  f.route("DELETE", "/v3/order/cancel", [](const FakeRequest& r) {
    return j({{"status", "success"}, {"data", {{"order_ids", json::array({query_param(r, "order_id")})}}}});
  });
  // Modify names a single order_id, where place and cancel answer an order_ids list.
  f.route("PUT", "/v3/order/modify", [](const FakeRequest& r) {
    return j({{"status", "success"}, {"data", {{"order_id", text(json::parse(r.body), "order_id")}}}});
  });
  // The handler is stored in this broker's own table, so the plain pointer lasts as long as the
  // handler does.
  FakeWebBroker* fake = &f;
  f.route("GET", "/v2/order/retrieve-all", [book, fake](const FakeRequest&) {
    // The wait comes before the book is locked, so a test can change the rows meanwhile, and the
    // reply shows them as they are when the delay ends.
    if (double d = fake->book_delay(); d > 0) std::this_thread::sleep_for(std::chrono::duration<double>(d));
    std::lock_guard lock(book->mutex);
    return j({{"status", "success"}, {"data", book->rows}});
  });
  f.route("GET", "/v2/portfolio/short-term-positions", [book](const FakeRequest&) {
    std::lock_guard lock(book->mutex);
    return j({{"status", "success"}, {"data", json::array()}});
  });
  // The segments hold different amounts, so a wrong sum shows: together they make 1000.5 + 99.5 =
  // 1100 available and 200 + 0.25 = 200.25 used.
  f.route("GET", "/v2/user/get-funds-and-margin", [](const FakeRequest&) {
    return j({{"status", "success"},
              {"data",
               {{"equity", {{"available_margin", 1000.5}, {"used_margin", 200}}},
                {"commodity", {{"available_margin", 99.5}, {"used_margin", 0.25}}}}}});
  });
}

// Sign-in takes two calls. The first checks the mobile number, UCC and TOTP and gives a view token
// and sid; the second wants both back as headers along with the MPIN, and gives the trade token
// and the base address for later calls. Refusals made by refused() go out with HTTP 200, with
// "Not_Ok" and a numeric stCode in the body.
void install_kotak(FakeWebBroker& f, std::shared_ptr<WebAccounts> a, std::shared_ptr<WebBook> book,
                   std::function<double()> now) {
  auto refused = [](const char* message, int code) {
    return j({{"stat", "Not_Ok"}, {"emsg", message}, {"stCode", code}});
  };
  f.route("POST", "/login/1.0/tradeApiLogin", [a, now, refused](const FakeRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    // The consumer key is compared as the whole Authorization header, so one sent with "Bearer "
    // in front is refused.
    if (r.header("authorization") != a->kotak_consumer_key || r.header("neo-fin-key") != "neotradeapi")
      return j({{"message", "Invalid Credentials"}, {"code", "900901"}}, 401);
    if (text(body, "mobileNumber") != a->kotak_mobile || text(body, "ucc") != a->kotak_ucc)
      return refused("Invalid mobile number or UCC", 10522);
    if (!code_ok(a->totp_key, text(body, "totp"), now())) return refused("Invalid TOTP", 10523);
    return j({{"data",
               {{"token", "kotak-view-token"}, {"sid", "kotak-view-sid"}, {"ucc", a->kotak_ucc}, {"kType", "View"}}}});
  });
  FakeWebBroker* fake = &f;
  f.route("POST", "/login/1.0/tradeApiValidate", [a, refused, fake](const FakeRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    if (r.header("sid") != "kotak-view-sid" || r.header("auth") != "kotak-view-token")
      return refused("Invalid view session", 10530);
    if (text(body, "mpin") != a->kotak_mpin) return refused("Invalid MPIN", 10531);
    // With no base address set, the client is sent back to this same server for its order calls.
    std::string base = a->kotak_base_url.empty() ? fake->origin() + "/" : a->kotak_base_url;
    json data = {{"token", a->kotak_trade_token},
                 {"sid", "kotak-trade-sid"},
                 {"ucc", a->kotak_ucc},
                 {"baseUrl", base},
                 {"kType", "Trade"}};
    if (!a->kotak_feed_url.empty()) data["feedUrl"] = a->kotak_feed_url;
    return j({{"data", data}});
  });
  // The trade token, the trade sid and the consumer key must all match, so the view session from
  // the first step cannot place orders.
  auto signed_in = [a](const FakeRequest& r) {
    return r.header("auth") == a->kotak_trade_token && r.header("sid") == "kotak-trade-sid" &&
           r.header("authorization") == a->kotak_consumer_key;
  };
  auto next = std::make_shared<std::atomic<int>>(1);
  f.route("POST", "/quick/order/rule/ms/place", [signed_in, refused, next](const FakeRequest& r) {
    if (!signed_in(r)) return refused("Invalid session", 1004);
    if (kotak_jdata(r).is_null()) return refused("jData missing", 1005);
    return j({{"nOrdNo", "2612" + std::to_string((*next)++)}, {"stat", "Ok"}, {"stCode", 200}});
  });
  // Cancel reads the id from "on" and answers it as "result", while modify reads "no" and answers
  // "nOrdNo", so the two cannot share a handler.
  f.route("POST", "/quick/order/cancel", [](const FakeRequest& r) {
    return j({{"result", text(kotak_jdata(r), "on")}, {"stat", "Ok"}, {"stCode", 200}});
  });
  f.route("POST", "/quick/order/vr/modify", [](const FakeRequest& r) {
    return j({{"nOrdNo", text(kotak_jdata(r), "no")}, {"stat", "Ok"}, {"stCode", 200}});
  });
  f.route("GET", "/quick/user/orders", [book, refused](const FakeRequest&) {
    std::lock_guard lock(book->mutex);
    // The flag decides, not the rows: when set, the book is refused with 5203 even if it holds
    // orders. When clear, an empty book is an ordinary "Ok" with an empty list.
    if (book->kotak_empty_5203) return refused("No Data", 5203);
    return j({{"stat", "Ok"}, {"data", book->rows}});
  });
  f.route("GET", "/quick/user/positions", [book](const FakeRequest&) {
    // Quantities are strings, split into carried-forward and same-day parts. Bought is 50 + 25 =
    // 75 and sold is 0 + 75 = 75, so the net is 0 only if all four are counted.
    return j({{"stat", "Ok"},
              {"data", json::array({{{"exSeg", "nse_fo"},
                                     {"tok", "43521"},
                                     {"trdSym", "NIFTY24000CE"},
                                     {"prod", "NRML"},
                                     {"cfBuyQty", "50"},
                                     {"flBuyQty", "25"},
                                     {"cfSellQty", "0"},
                                     {"flSellQty", "75"}}})}});
  });
  f.route("POST", "/quick/user/limits", [](const FakeRequest&) {
    // Net is a string with Indian digit grouping and stands for 123456.75; a parser that stops at
    // the first comma would read 1.
    return j({{"stat", "Ok"}, {"Net", "1,23,456.75"}, {"MarginUsedPrsnt", "321.5"}});
  });
}

void install_groww(FakeWebBroker& f, std::shared_ptr<WebAccounts> a, std::shared_ptr<WebBook> book,
                   std::function<double()> now) {
  auto refused = [](const char* code, const char* message, int status) {
    return j({{"status", "FAILURE"}, {"error", {{"code", code}, {"message", message}}}}, status);
  };
  f.route("POST", "/v1/token/api/access", [a, now, refused](const FakeRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    if (r.header("authorization") != "Bearer " + a->groww_api_token) return refused("GA001", "Invalid token", 401);
    if (text(body, "key_type") != "totp" || !code_ok(a->totp_key, text(body, "totp"), now()))
      return refused("GA005", "Invalid TOTP", 200);
    // An inactive token is still handed out with a normal reply, so a client has to look at
    // isActive as well.
    return j({{"token", a->groww_access}, {"tokenRefId", "ref-1"}, {"isActive", a->groww_active}});
  });
  // A request with the right token but without x-api-version 1.0 is refused too, with the same
  // "Invalid token" answer.
  auto signed_in = [a](const FakeRequest& r) {
    return r.header("authorization") == "Bearer " + a->groww_access && r.header("x-api-version") == "1.0";
  };
  f.route("GET", "/v1/user/detail", [a, signed_in, refused](const FakeRequest& r) {
    if (!signed_in(r)) return refused("GA001", "Invalid token", 401);
    return j({{"status", "SUCCESS"}, {"payload", {{"ucc", a->groww_ucc}, {"nse_enabled", true}}}});
  });
  auto next = std::make_shared<std::atomic<int>>(1);
  f.route("POST", "/v1/order/create", [signed_in, refused, next](const FakeRequest& r) {
    if (!signed_in(r)) return refused("GA001", "Invalid token", 401);
    return j({{"status", "SUCCESS"},
              {"payload", {{"groww_order_id", "GMK" + std::to_string((*next)++)}, {"order_status", "OPEN"}}}});
  });
  // Cancel and modify both send back the id they were given, so one handler serves the two paths.
  for (const char* path : {"/v1/order/cancel", "/v1/order/modify"}) {
    f.route("POST", path, [](const FakeRequest& r) {
      return j(
          {{"status", "SUCCESS"},
           {"payload", {{"groww_order_id", text(json::parse(r.body), "groww_order_id")}, {"order_status", "OPEN"}}}});
    });
  }
  FakeWebBroker* fake = &f;
  f.route("GET", "/v1/order/list", [book, fake](const FakeRequest& r) {
    if (double d = fake->book_delay(); d > 0) std::this_thread::sleep_for(std::chrono::duration<double>(d));
    std::lock_guard lock(book->mutex);
    const std::string segment = query_param(r, "segment");
    const int page = std::atoi(query_param(r, "page").c_str());
    const int size = std::atoi(query_param(r, "page_size").c_str());
    json rows = book->groww.value(segment, json::array());
    json out = json::array();
    // Pages count from 0. With 5 rows and a page_size of 2, page 1 covers i = 2 and 3, page 2 only
    // i = 4, and page 3 is empty, which is how a reader finds the end. A missing page_size becomes
    // 0 and gives an empty list.
    for (int i = page * size; i < static_cast<int>(rows.size()) && i < (page + 1) * size; ++i) out.push_back(rows[i]);
    return j({{"status", "SUCCESS"}, {"payload", {{"order_list", out}}}});
  });
  f.route("GET", "/v1/positions/user", [](const FakeRequest& r) {
    json rows = json::array();
    // The quantity is a number for FNO and a string for any other segment, so a client has to
    // accept both forms.
    if (query_param(r, "segment") == "FNO")
      rows.push_back(
          {{"exchange", "BSE"}, {"trading_symbol", "SENSEX24X80000CE"}, {"product", "NRML"}, {"quantity", 20}});
    else
      rows.push_back({{"exchange", "NSE"}, {"trading_symbol", "RELIANCE"}, {"product", "CNC"}, {"quantity", "5"}});
    return j({{"status", "SUCCESS"}, {"payload", {{"positions", rows}}}});
  });
  f.route("GET", "/v1/margins/detail/user", [](const FakeRequest&) {
    return j({{"status", "SUCCESS"}, {"payload", {{"clear_cash", 5000.5}, {"net_margin_used", 100}}}});
  });
}

// The session travels in the JSON body, not in a header: the calls that check it compare userId
// and jKey. Refusals go out with HTTP 200 and carry their code as a string, such as "401", beside
// a nested error message.
void install_firstock(FakeWebBroker& f, std::shared_ptr<WebAccounts> a, std::shared_ptr<WebBook> book,
                      std::function<double()> now) {
  auto refused = [](const char* message, int code) {
    return j({{"status", "failed"},
              {"code", std::to_string(code)},
              {"name", "REQUEST_FAILED"},
              {"error", {{"message", message}}}});
  };
  f.route("POST", "/V1/login", [a, now, refused](const FakeRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    // The client must send the SHA-256 hex digest of the password; the plain password does not
    // match.
    if (text(body, "userId") != a->firstock_user || text(body, "password") != sha256_hex(a->firstock_password))
      return refused("Invalid credentials", 401);
    if (text(body, "vendorCode") != a->firstock_vendor || text(body, "apiKey") != a->firstock_api_key)
      return refused("Invalid vendor code or API key", 401);
    // Field names are matched exactly, as the broker does: "TOTP" and "jKey".
    if (!code_ok(a->totp_key, text(body, "TOTP"), now())) return refused("Invalid TOTP", 401);
    return j({{"status", "success"}, {"data", {{"actid", a->firstock_user}, {"susertoken", a->firstock_token}}}});
  });
  auto signed_in = [a](const FakeRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    return text(body, "userId") == a->firstock_user && text(body, "jKey") == a->firstock_token;
  };
  auto next = std::make_shared<std::atomic<int>>(1);
  f.route("POST", "/V1/placeOrder", [signed_in, refused, next](const FakeRequest& r) {
    if (!signed_in(r)) return refused("Session expired", 403);
    return j({{"status", "success"}, {"data", {{"orderNumber", "FS" + std::to_string((*next)++)}}}});
  });
  f.route("POST", "/V1/orderBook", [book, signed_in, refused](const FakeRequest& r) {
    if (!signed_in(r)) return refused("Session expired", 403);
    std::lock_guard lock(book->mutex);
    // An empty book is answered as a failure with "No Data", not as an empty list, so a client has
    // to tell this from a real error.
    if (book->rows.empty()) return refused("No Data", 400);
    return j({{"status", "success"}, {"data", book->rows}});
  });
  for (const char* path : {"/V1/modifyOrder", "/V1/cancelOrder"}) {
    f.route("POST", path, [signed_in, refused](const FakeRequest& r) {
      if (!signed_in(r)) return refused("Session expired", 403);
      return j({{"status", "success"}, {"data", {{"orderNumber", text(json::parse(r.body), "orderNumber")}}}});
    });
  }
  // The net quantity is a signed string: "-75" is a short position.
  f.route("POST", "/V1/positionBook", [](const FakeRequest&) {
    return j({{"status", "success"},
              {"data", json::array({{{"exchange", "NFO"},
                                     {"token", "43521"},
                                     {"tradingSymbol", "NIFTY24000CE"},
                                     {"product", "I"},
                                     {"netQuantity", "-75"}}})}});
  });
  f.route("POST", "/V1/limit", [](const FakeRequest&) {
    return j({{"status", "success"}, {"data", {{"cash", "1000"}, {"collateral", "250.5"}, {"marginUsed", "100"}}}});
  });
}

// Queues one lost answer on the broker's place route, so the order call after it is normal again.
// The paths must match those the install functions use. Each body is that broker's success reply
// with the id left out, and is used only for accepted_without_id. A broker name other than the
// first three is taken as Firstock. The place handler does not run for the lost call, so its id
// counter stays put: the next Upstox order can still be "25011".
void lose_next_order_answer(FakeWebBroker& fake, const std::string& broker, LostAnswer kind) {
  if (broker == "Upstox")
    fake.recorder().script("POST", "/v3/order/place",
                           lost_answer(kind, R"({"status":"success","data":{"order_ids":[]}})"));
  else if (broker == "Kotak")
    fake.recorder().script("POST", "/quick/order/rule/ms/place", lost_answer(kind, R"({"stat":"Ok","stCode":200})"));
  else if (broker == "Groww")
    fake.recorder().script("POST", "/v1/order/create",
                           lost_answer(kind, R"({"status":"SUCCESS","payload":{"order_status":"OPEN"}})"));
  else
    fake.recorder().script("POST", "/V1/placeOrder", lost_answer(kind, R"({"status":"success","data":{}})"));
}

}  // namespace velmora::fakes
