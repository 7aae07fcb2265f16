/*
 * Places, cancels, modifies and reads orders, margin and positions at Alice Blue or Angel One
 * through the older broker module, and turns the replies into the engine's own outcome types. The
 * constructor creates exactly one of the two clients, and the other methods branch on which
 * pointer is set. Module calls and the raw HTTP calls share one send function, except the Angel
 * One margin read, which opens its own session. Angel One status and lookup are answered from one
 * cached order book, tied to the changes_ counter that place, cancel and modify mark; Alice Blue
 * is asked per order for status.
 */
#include "engine/adapters/legacy_adapter.h"

#include "base/log.h"
#include "base/text.h"
#include "brokers/alice_blue/order_record.h"
#include "brokers/connect.h"
#include "brokers/throttled.h"
#include "engine/adapters/positions.h"
#include "legacy/brokerapi/alice_blue.h"
#include "legacy/brokerapi/angel_one.h"
#include "legacy/brokerapi/brokerapi.h"
#include "legacy/brokerapi/session_headers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace velmora::engine::adapters {
namespace api = legacy::brokerapi;
using nlohmann::json;

namespace {

constexpr const char* ANGEL_BOOK_PATH = "/rest/secure/angelbroking/order/v1/getOrderBook";
constexpr const char* ANGEL_RMS_PATH = "/rest/secure/angelbroking/user/v1/getRMS";
constexpr const char* ANGEL_POSITION_PATH = "/rest/secure/angelbroking/order/v1/getPosition";
constexpr const char* ALICE_MODIFY_PATH = "/open-api/od/v1/orders/modify";
constexpr const char* ALICE_HISTORY_PATH = "/open-api/od/v1/orders/history";
constexpr const char* ALICE_BOOK_PATH = "/open-api/od/v1/orders/book";
constexpr const char* ALICE_POSITION_PATH = "/rest/AliceBlueAPIService/api/positionAndHoldings/positionBook";
constexpr double READ_LIMIT_S = base::READ_TIMEOUT_S;
constexpr double POSITION_LIMIT_S = 15.0;
constexpr double ANGEL_RMS_LIMIT_S = 10.0;
// Angel One's orderTag takes 20 characters; Alice Blue's the same is kept for one rule.
constexpr std::size_t LEGACY_TAG_MAX = 20;

std::string two_decimals(double v) { return fmt::format("{:.2f}", v); }

// Gives the module's word for an order type: "SL" becomes "STOPLIMIT" and "SL-M" becomes
// "STOPMARKET". Other text passes unchanged, so an unknown type reaches the module as given.
std::string order_type_code(std::string_view t) {
  if (t == "SL") return "STOPLIMIT";
  if (t == "SL-M") return "STOPMARKET";
  return std::string(t);  // MARKET, LIMIT
}

// Any product other than NRML and CNC, an empty one included, becomes "I". alice_modify does not
// use these codes: its endpoint takes words, such as "LONGTERM" where this gives "M".
std::string product_code(std::string_view p) {
  if (p == "NRML") return "M";
  if (p == "CNC") return "CNC";
  return "I";
}

bool is_stop(std::string_view order_type) { return order_type == "SL" || order_type == "SL-M"; }

// An empty `given` falls back to the broker's real host. All trailing slashes are dropped because
// the path constants begin with one, and joining them would otherwise double it.
std::string origin(const std::string& given, std::string_view real) {
  std::string o = given.empty() ? brokers::broker_origin(real) : given;
  while (!o.empty() && o.back() == '/') o.pop_back();
  return o;
}

// Parses without exceptions and turns a discarded result into BrokerApiError, so callers see one
// error naming the call. Only the syntax is checked: a valid reply of the wrong shape still comes
// back.
json parse_or_throw(const base::HttpResponse& r, std::string_view what) {
  json body = json::parse(r.body, nullptr, false);
  if (body.is_discarded()) throw api::BrokerApiError(std::string(what) + ": the reply is not JSON");
  return body;
}

// Accepts the boolean true or the text "true" in any letter case. A missing status, a number or
// any other text counts as false, and so does a body that is not an object, where find gives
// end().
bool truthy_status(const json& body) {
  auto it = body.find("status");
  if (it == body.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return base::lower(it->get<std::string>()) == "true";
  return false;
}

// The first key with a non-empty value wins, trimmed and lower-cased, so " Ok" compares as "ok".
// An empty result means the reply named no status; cancel and modify let that pass, while
// alice_find_order does not.
std::string alice_status_word(const json& reply) {
  for (const char* key : {"stat", "status", "Status"}) {
    const std::string v = member_text(reply, key);
    if (!v.empty()) return base::lower(base::trim(v));
  }
  return {};
}

// Looks at the top-level message keys first, then at the message of the first entry in "result".
// The result is never empty, so callers can append it to an error text directly.
std::string alice_message(const json& reply) {
  for (const char* key : {"Emsg", "emsg", "message", "Msg"}) {
    const std::string v = member_text(reply, key);
    if (!v.empty()) return v;
  }
  if (auto r = reply.find("result"); r != reply.end() && r->is_array() && !r->empty()) {
    const std::string v = member_text((*r)[0], "message");
    if (!v.empty()) return v;
  }
  return "Unknown error";
}

// Evens out the two shapes of "result": an array gives its object entries in their order, a single
// object gives one record. Anything else gives an empty list, which alice_status reads as an order
// not found.
std::vector<json> alice_records(const json& reply) {
  std::vector<json> out;
  if (!reply.is_object()) return out;
  auto r = reply.find("result");
  if (r == reply.end()) return out;
  if (r->is_array()) {
    for (const auto& rec : *r)
      if (rec.is_object()) out.push_back(rec);
  } else if (r->is_object()) {
    out.push_back(*r);
  }
  return out;
}

// Caps reply text put into logs and errors at n bytes; a shorter body comes back whole.
std::string snippet(const std::string& body, std::size_t n) { return body.substr(0, n); }

}  // namespace

// The name shown to the user in failure messages. Logs keep the internal broker_ word, and a
// broker without an entry here is shown under that word.
std::string display_name(std::string_view broker) {
  if (broker == "AliceBlue") return "Alice Blue";
  if (broker == "AngelOne") return "Angel One";
  if (broker == "Finvasia") return "Shoonya";
  return std::string(broker);
}

// Sends one request with the session's headers and a caller-chosen wait for the reply, given in
// seconds: 15.0 becomes 15000 ms. It neither checks the HTTP status nor parses the body; that is
// left to each caller.
base::HttpResponse LegacyBrokerAdapter::Http::call(const std::string& method, const std::string& url,
                                                   const std::string& body, double read_s) const {
  base::HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = api::request_headers(headers);
  request.body = body;
  request.connect_timeout = std::chrono::milliseconds(static_cast<long>(base::CONNECT_TIMEOUT_S * 1000));
  request.reply_timeout = std::chrono::milliseconds(static_cast<long>(read_s * 1000));
  // Everything but GET is marked single-send, since repeating an order change could apply it
  // twice. Alice Blue's history and position reads are POSTs, so they carry the mark too.
  request.single_send = method != "GET";
  return send(request);
}

// The base class is initialised before the members, so it must get `broker` as a plain copy;
// moving it there would leave broker_ empty and the client choice below would throw. Any broker
// other than AngelOne and AliceBlue is refused with invalid_argument.
LegacyBrokerAdapter::LegacyBrokerAdapter(std::string broker, json headers, std::optional<ProxyRoute> route,
                                         LegacyOptions options)
    : LiveAdapter(broker, std::move(route)),
      broker_(std::move(broker)),
      headers_(std::move(headers)),
      options_(std::move(options)) {
  // Sleep, clock and pool can be supplied through the options, and only those left empty get a
  // default here. The default clock is steady, so the age of the cached book does not jump when
  // the system time is set.
  if (!options_.sleep) options_.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  if (!options_.clock)
    options_.clock = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  if (!options_.pool) options_.pool = &StatusPool::shared();
  options_.hosts.angel = origin(options_.hosts.angel, api::ANGEL_API_HOST);
  options_.hosts.alice_login = origin(options_.hosts.alice_login, api::ALICE_LOGIN_HOST);
  options_.hosts.alice_order = origin(options_.hosts.alice_order, api::ALICE_ORDER_HOST);
  // The transport must exist before http_, and http_ before the clients, because each is built
  // from the one before: both clients copy http_.send and so use the same session as the raw
  // calls.
  transport_ = base::new_session(options_.tunnel);
  http_ = Http{brokers::tunnel_send(transport_), headers_};
  if (broker_ == "AngelOne") {
    api::AngelOneOptions o;
    o.host = options_.hosts.angel;
    o.send = http_.send;
    angel_ = std::make_unique<api::AngelOne>(std::move(o));
  } else if (broker_ == "AliceBlue") {
    api::AliceBlueOptions o;
    o.login_host = options_.hosts.alice_login;
    o.order_host = options_.hosts.alice_order;
    o.send = http_.send;
    alice_ = std::make_unique<api::AliceBlue>(std::move(o));
  } else {
    throw std::invalid_argument("The older broker module has no client for " + broker_);
  }
}

LegacyBrokerAdapter::~LegacyBrokerAdapter() = default;

// Maps a broker's status word, trimmed and in any letter case, to the engine's: " Traded " gives
// "complete". An empty or unknown word gives "sent", which claims neither an end nor an open
// order, so a new broker word cannot close an order by mistake.
std::string LegacyBrokerAdapter::norm_status(std::string_view word) {
  const std::string w = base::lower(base::trim(word));
  if (w == "complete" || w == "completed" || w == "filled" || w == "traded") return "complete";
  if (w == "rejected") return "rejected";
  if (w == "cancelled" || w == "canceled") return "cancelled";
  static const char* OPEN[] = {"open",
                               "trigger pending",
                               "pending",
                               "modified",
                               "validation pending",
                               "put order req received",
                               "after market order req received"};
  for (const char* o : OPEN)
    if (w == o) return "open";
  return "sent";
}

// Never throws: each failure comes back in the outcome. Checks that need no broker run first and
// return before anything is sent. After that the outcome separates a refusal from an order that
// may have reached the broker, which is flagged by may_have_reached.
PlaceOutcome LegacyBrokerAdapter::place_order(const OrderRequest& r) noexcept {
  PlaceOutcome out;
  // "rejected" stands from the start, so each early return is already a refusal and only the
  // accepted path changes the status.
  out.status = "rejected";
  try {
    if (r.order_type == "MARKET") {
      out.message = MARKET_REFUSED;
      return out;
    }
    if (broker_ == "AliceBlue" && r.order_type == "SL-M") {
      out.message = "Alice Blue does not accept stop-loss market orders. Use Buy Above/Sell Below.";
      return out;
    }
    std::int64_t qty = 0;
    try {
      qty = broker_quantity(r.contract, r.quantity);
    } catch (const QuantityError& e) {
      out.message = e.what();
      return out;
    }
    // Both module clients take this one argument set. Prices go as text with two decimals, 101.5
    // as "101.50", while an unset trigger goes as "0". The tag matters later: the lookup rows
    // carry no placing time, so find_order can recognise this order only by it.
    const api::Args args = {
        {"OrderSide", r.direction == "sell" ? "S" : "B"},
        {"Token", r.contract.token},
        {"Exchange", r.contract.exchange},
        {"Symbol", r.contract.trading_symbol},
        {"Quantity", std::to_string(qty)},
        {"Advance", is_stop(r.order_type) ? "STOPLOSS" : "REGULAR"},
        {"ProductType", product_code(r.product_type)},
        {"OrderType", order_type_code(r.order_type)},
        {"Variety", "DAY"},
        {"Price", two_decimals(r.price)},
        {"Trigger", r.trigger_price != 0.0 ? two_decimals(r.trigger_price) : "0"},
        {"TrailingSL", ""},
        {"Stoploss", ""},
        {"Target", ""},
        {"DisclosedQTY", "0"},
        {"Tag", client_tag(r, LEGACY_TAG_MAX)},
    };
    json reply;
    // Made before the send and kept until the method returns, on failure as well. changes_ is the
    // counter angel_book compares, so a book read before this order is not taken as news about it.
    const ChangeMark mark(changes_);
    try {
      reply = _timed(
          "place", [&] { return angel_ ? angel_->place_order(args, headers_) : alice_->place_order(args, headers_); });
    } catch (const api::BrokerApiOutcomeUnknown& e) {
      // Sent, and the answer never came, was a 5xx or did not read: the engine keeps the order
      // unconfirmed and looks for it.
      VL_ERROR("broker", "{} place raised: {}", broker_, e.what());
      out.message = base::describe_failure(display_name(broker_), e.cause());
      out.may_have_reached = true;
      return out;
    } catch (const base::HttpError& e) {
      VL_ERROR("broker", "{} place raised: {}", broker_, e.what());
      out.message = base::describe_failure(display_name(broker_), e);
      // Bytes of the order may have left: the engine keeps it unconfirmed and looks for it.
      out.may_have_reached = !base::never_reached_broker(e);
      return out;
    } catch (const std::exception& e) {
      // Failures of other kinds leave may_have_reached unset, so the order counts as refused. The
      // throttled flag tells the engine that the broker was limiting requests.
      VL_ERROR("broker", "{} place raised: {}", broker_, e.what());
      out.throttled = brokers::is_throttled(e);
      out.message = std::string("Broker call failed: ") + e.what();
      return out;
    }
    const std::string id = member_text(reply, "norenordno");
    // Acceptance needs both stat "Ok" and an order number. An "Ok" without a number falls through
    // to the refusal text below, since there would be no id to follow the order by.
    if (reply.is_object() && member_text(reply, "stat") == "Ok" && !id.empty()) {
      if (angel_) {
        std::lock_guard g(variety_mutex_);
        // Remembered so that a later cancel can name the right variety without reading the order
        // book. Only Angel One needs it; the lock is there because cancels read and write the same
        // map.
        placed_variety_[id] = is_stop(r.order_type) ? "STOPLOSS" : "NORMAL";
      }
      out.ok = true;
      out.broker_order_id = id;
      out.status = "sent";
      return out;
    }
    std::string text;
    for (const char* key : {"message", "emsg", "result"}) {
      text = member_text(reply, key);
      if (!text.empty()) break;
    }
    std::string code = member_text(reply, "errorcode");
    if (code.empty()) code = member_text(reply, "errorCode");
    // The code is added only when the text does not already hold it: "Invalid token" with code
    // "X1" becomes "Invalid token (X1)", and with no text at all the message is "(X1)".
    if (!code.empty() && text.find(code) == std::string::npos)
      text += text.empty() ? "(" + code + ")" : " (" + code + ")";
    out.message = text.empty() ? "Order rejected by " + broker_ + " without a reason." : text;
    return out;
  } catch (const std::exception& e) {
    out.ok = false;
    out.status = "rejected";
    out.message = std::string("Broker call failed: ") + e.what();
    return out;
  } catch (...) {
    out.ok = false;
    out.status = "rejected";
    out.message = "Broker call failed.";
    return out;
  }
}

// ---- cancel ----

std::string LegacyBrokerAdapter::angel_variety_of(const std::string& id) {
  {
    // The lock covers only the map lookup and is released before the book is read, so a slow
    // network read does not hold up other orders that need the map.
    std::lock_guard g(variety_mutex_);
    if (auto it = placed_variety_.find(id); it != placed_variety_.end()) return it->second;
  }
  // An order of an earlier run: its book row names the variety it was placed with.
  try {
    const json book = _timed("book", [&] { return angel_book(); });
    for (const auto& row : book) {
      if (member_text(row, "orderid") != id) continue;
      std::string v = base::upper(member_text(row, "variety"));
      // A row without a variety is judged by its order type: one starting with "STOPLOSS", such as
      // "STOPLOSS_LIMIT", gives "STOPLOSS", the rest "NORMAL".
      if (v.empty()) v = base::upper(member_text(row, "ordertype")).starts_with("STOPLOSS") ? "STOPLOSS" : "NORMAL";
      return v;
    }
  } catch (const std::exception& e) {
    VL_WARN("broker", "AngelOne cancel {}: order book unavailable for the variety ({})", id, e.what());
  }
  // Reached when the order is not in the book or the book could not be read. "NORMAL" is then only
  // a first try, because angel_cancel asks again with the other variety if the broker objects to
  // this one.
  return "NORMAL";
}

// Cancels with the variety from angel_variety_of and retries at most once, and only when the
// refusal's message mentions the variety. Other refusals are thrown at once with the broker's
// message and code.
void LegacyBrokerAdapter::angel_cancel(const std::string& id) {
  auto attempt = [&](const std::string& variety) {
    const api::Args args = {{"OrderNO", id}, {"Advance", variety == "STOPLOSS" ? "STOPLOSS" : "REGULAR"}};
    return _timed("cancel", [&] { return angel_->cancel_order(args, headers_); });
  };
  std::string variety = angel_variety_of(id);
  json reply = attempt(variety);
  auto confirmed = [](const json& r) {
    return r.is_object() && (truthy_status(r) || member_text(r, "message") == "SUCCESS");
  };
  if (!confirmed(reply) && base::lower(member_text(reply, "message")).find("variety") != std::string::npos) {
    // Refused for its variety only (nothing was cancelled): the other variety is the order's.
    variety = variety == "STOPLOSS" ? "NORMAL" : "STOPLOSS";
    VL_WARN("broker", "AngelOne cancel {} refused for its variety; asking again as {}", id, variety);
    reply = attempt(variety);
  }
  if (!confirmed(reply)) {
    std::string text = "Angel One cancel order failed: " + member_text(reply, "message");
    if (member_text(reply, "message").empty()) text += "Unknown error";
    if (const auto code = member_text(reply, "errorcode"); !code.empty()) text += " (" + code + ")";
    throw std::runtime_error(text);
  }
  // Stored only after a confirmed cancel, so the map holds the variety the broker accepted, even
  // where it differs from the first try.
  std::lock_guard g(variety_mutex_);
  placed_variety_[id] = variety;
}

void LegacyBrokerAdapter::cancel_order(const std::string& id) {
  const ChangeMark mark(changes_);
  if (angel_) return angel_cancel(id);
  const api::Args args = {{"OrderNO", id}, {"Advance", "REGULAR"}};
  const json reply = _timed("cancel", [&] { return alice_->cancel_order(args, headers_); });
  const std::string word = alice_status_word(reply);
  // Only an explicit status word other than "ok" or "success" fails the cancel; a reply without
  // any status word passes.
  if (!word.empty() && word != "ok" && word != "success")
    throw std::runtime_error("Alice Blue cancel order failed: " + alice_message(reply));
}

// ---- modify ----

void LegacyBrokerAdapter::alice_modify(const std::string& id, const OrderRequest& r) {
  // Throws before anything is sent when the quantity cannot be expressed in the broker's units.
  // The body below carries the whole order, not just the changed fields, so `r` must hold the
  // complete new state.
  const std::int64_t qty = broker_quantity(r.contract, r.quantity);
  const std::string product = r.product_type == "NRML" ? "LONGTERM" : r.product_type == "CNC" ? "MTF" : "INTRADAY";
  // Types other than SL and SL-M are sent as "LIMIT".
  const std::string type = r.order_type == "SL" ? "SL" : r.order_type == "SL-M" ? "SLM" : "LIMIT";
  const std::string body = nlohmann::ordered_json{
      {"brokerOrderId", id},
      {"instrumentId", r.contract.token},
      {"exchange", r.contract.exchange},
      {"trading_symbol", r.contract.trading_symbol},
      {"transactionType", r.direction == "sell" ? "SELL" : "BUY"},
      {"product", product},
      {"quantity", qty},
      {"orderType", type},
      {"price", two_decimals(r.price)},
      {"slTriggerPrice", r.trigger_price != 0.0 ? two_decimals(r.trigger_price) : "0"},
      {"disclosedQuantity", 0},
      {"slLegPrice", ""},
      {"trailingSLAmount", ""},
      {"targetLegPrice", ""},
      {"validity", "DAY"},
      {"marketProtection", ""}}.dump();
  const auto reply = http_.call("POST", options_.hosts.alice_order + ALICE_MODIFY_PATH, body, base::ORDER_REPLY_WAIT_S);
  const json parsed = parse_or_throw(reply, "Alice Blue modify order");
  const std::string word = alice_status_word(parsed);
  if (!word.empty() && word != "ok" && word != "success")
    throw std::runtime_error("Alice Blue modify order failed: " + alice_message(parsed));
  if (r.contract.exchange != "MCX") return;
  // MCX modifies have been answered Ok while the order kept its old levels: read it back.
  const std::string history = json{{"brokerOrderId", id}}.dump();
  // Bounded read-back: a failed read is logged and uses up one try, and the wait comes only
  // between tries, not after the last. If no try finds the new levels the method throws, although
  // the modify itself was answered without a refusal.
  for (int attempt = 1; attempt <= ALICE_MCX_READBACK_TRIES; ++attempt) {
    try {
      const json h =
          parse_or_throw(http_.call("POST", options_.hosts.alice_order + ALICE_HISTORY_PATH, history, READ_LIMIT_S),
                         "Alice Blue order history");
      for (const auto& rec : alice_records(h)) {
        const auto price = first_number(rec, {"price", "Price", "Prc", "prc"});
        const auto trig =
            first_number(rec, {"slTriggerPrice", "SlTriggerPrice", "triggerPrice", "triggerprice", "Trgprc"});
        // A level of 0 was not asked for and is not checked. Both levels must match within 0.001
        // in the same record: for 250.50 with trigger 249.00, a record showing 250.50 and 248.00
        // does not confirm the change. The tolerance absorbs rounding between text and double.
        const bool price_ok = r.price == 0.0 || (price && std::fabs(*price - r.price) <= 0.001);
        const bool trig_ok = r.trigger_price == 0.0 || (trig && std::fabs(*trig - r.trigger_price) <= 0.001);
        if (price_ok && trig_ok) return;
      }
    } catch (const std::exception& e) {
      VL_WARN("broker", "AliceBlue MCX modify read-back {} of {} failed: {}", attempt, id, e.what());
    }
    if (attempt < ALICE_MCX_READBACK_TRIES) options_.sleep(ALICE_MCX_READBACK_WAIT_S);
  }
  throw std::runtime_error(
      "Alice Blue MCX modify verification failed: terminal order still shows old price or trigger");
}

// Returns normally only when the change was accepted; refusals and transport failures are thrown.
// For Alice Blue the timed "modify" span includes the MCX read-back and its waits.
void LegacyBrokerAdapter::modify_order(const std::string& id, const OrderRequest& r) {
  const ChangeMark mark(changes_);
  _timed("modify", [&] {
    if (alice_) return alice_modify(id, r);
    const api::Args args = {
        {"OrderNO", id},
        {"Advance", is_stop(r.order_type) ? "STOPLOSS" : "REGULAR"},
        {"OrderType", order_type_code(r.order_type)},
        {"ProductType", product_code(r.product_type)},
        {"Variety", "DAY"},
        {"Price", two_decimals(r.price)},
        {"Trigger", r.trigger_price != 0.0 ? two_decimals(r.trigger_price) : "0"},
        {"Quantity", std::to_string(broker_quantity(r.contract, r.quantity))},
        {"Symbol", r.contract.trading_symbol},
        {"Token", r.contract.token},
        {"Exchange", r.contract.exchange},
    };
    const json reply = angel_->modify_order(args, headers_);
    // Stricter than the Alice Blue check: a reply without stat "Ok" is a failure, even when it
    // names no error.
    if (member_text(reply, "stat") != "Ok") {
      std::string message = member_text(reply, "message");
      std::string text = "Angel One modify order failed: " + (message.empty() ? "Unknown error" : message);
      if (const auto code = member_text(reply, "errorcode"); !code.empty()) text += " (" + code + ")";
      throw std::runtime_error(text);
    }
  });
}

// ---- status ----

OrderStatus LegacyBrokerAdapter::angel_row_status(const json* row) {
  OrderStatus s;
  if (!row) {
    s.status = "sent";
    s.not_found = true;
    return s;
  }
  s.status = norm_status(member_text(*row, "status"));
  s.filled_qty = first_whole(*row, {"filledshares"});
  s.avg_price = first_number(*row, {"averageprice"}).value_or(0.0);
  s.message = member_text(*row, "text");
  return s;
}

OrderStatus LegacyBrokerAdapter::alice_record_status(const json& rec) {
  OrderStatus s;
  s.status = norm_status(brokers::alice_blue::order_state_word(rec));
  s.filled_qty = brokers::alice_blue::filled_units(rec).value_or(0);
  // A complete order with no filled count takes its full order quantity: quantity 75 with status
  // "complete" and 0 filled gives 75. Without this a finished order would look as if nothing had
  // traded.
  if (s.status == "complete" && s.filled_qty == 0) s.filled_qty = first_whole(rec, {"quantity", "qty"});
  s.avg_price = brokers::alice_blue::average_price(rec).value_or(0.0);
  for (const char* key : {"rejectionReason", "message", "text"}) {
    s.message = member_text(rec, key);
    if (!s.message.empty()) break;
  }
  return s;
}

// Gives the whole order book, from the cache while it is younger than ANGEL_BOOK_TTL_S and no
// order change came since. The mutex is held during the request, so callers arriving meanwhile
// wait and then use the same result instead of each asking a rate-limited endpoint.
json LegacyBrokerAdapter::angel_book() {
  std::lock_guard g(book_mutex_);
  const double now = options_.clock();
  // Taken before the request and stored with the book afterwards. An order change during the read
  // then leaves changes_ different from the stored value, and the next call reads again.
  const std::uint64_t noted = changes_.load();
  if (book_at_ && book_changes_ == noted && now - *book_at_ < ANGEL_BOOK_TTL_S) return book_;
  const auto reply = http_.call("GET", options_.hosts.angel + ANGEL_BOOK_PATH, "", READ_LIMIT_S);
  json body = json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) {
    if (once().first("angel-book-no-json"))
      VL_ERROR("broker", "AngelOne getOrderBook answered {} with no JSON ({}) -- rate limited; keeping the last book",
               reply.status, snippet(reply.body, 120));
    // The kept book serves only while no order change came after it: one that may predate a change
    // would make an order just sent read as absent, so the read fails instead (its outcome stays open).
    if (!book_at_ || book_changes_ != noted)
      throw std::runtime_error("AngelOne getOrderBook rate limited, and no book read since the last order change");
    // Restarting the age makes the kept book serve for another full period, so the broker is not
    // asked again at once while it is limiting requests.
    book_at_ = now;
    return book_;
  }
  // A refusal (an expired session, say) is no news, never an empty book that loses every order.
  if (!body.is_object() || (body.contains("status") && !truthy_status(body)))
    throw std::runtime_error("AngelOne getOrderBook refused: " + snippet(reply.body, 200));
  // A missing or null "data" in an accepted reply is an empty book. Any other type that is not a
  // list throws, and the cache keeps its earlier rows.
  auto data = body.find("data");
  json rows = data != body.end() && data->is_array() ? *data : json::array();
  if (data != body.end() && !data->is_array() && !data->is_null())
    throw std::runtime_error("AngelOne getOrderBook: data is not a list");
  book_ = std::move(rows);
  book_at_ = now;
  book_changes_ = noted;
  return book_;
}

OrderStatus LegacyBrokerAdapter::alice_status(const std::string& id) {
  // Everything the read touches is copied in: a read left running after the other answered may
  // outlive this adapter.
  Http http = http_;
  const std::string url = options_.hosts.alice_order + ALICE_HISTORY_PATH;
  const std::optional<ProxyRoute> route = this->route();
  std::shared_ptr<OnceLog> said = once_ptr();
  // Captures no `this`, so the helpers it calls on the class must stay static. Adding a member
  // access here would break the rule that the read may outlive the adapter.
  std::function<OrderStatus()> read = [http, url, route, said, id]() -> OrderStatus {
    // The route is set inside the read because the read runs on a pool thread, which would
    // otherwise not have this adapter's route. The pointer refers to the lambda's own copy, valid
    // for as long as the read runs.
    base::egress::routed scope(route ? &*route : nullptr);
    const auto reply = http.call("POST", url, json{{"brokerOrderId", id}}.dump(), READ_LIMIT_S);
    const json body = parse_or_throw(reply, "Alice Blue order history");
    const auto records = alice_records(body);
    if (records.empty()) {
      OrderStatus s;
      s.status = "sent";
      s.not_found = true;
      s.message = snippet(reply.body, 200);
      return s;
    }
    // Logs the field names of one record, once, and none of their values.
    if (said->first("alice-sample-keys")) {
      std::vector<std::string> keys;
      for (auto it = records[0].begin(); it != records[0].end(); ++it) keys.push_back(it.key());
      std::sort(keys.begin(), keys.end());
      std::string joined;
      for (const auto& k : keys) joined += (joined.empty() ? "" : ", ") + k;
      VL_INFO("broker", "AliceBlue order history sample keys: {}", joined);
    }
    return alice_record_status(records[0]);
  };
  // If the first read has no answer after hedge_after_s seconds, the same read is started a second
  // time and the first answer is used. This suits a status query, which changes nothing at the
  // broker; an order change must not be sent this way.
  return hedged<OrderStatus>(
      *options_.pool, read,
      [&] {
        VL_INFO("broker", "{} status: no answer in {:.1f} s, asked again on a second connection", broker_,
                options_.hedge_after_s);
      },
      options_.hedge_after_s);
}

OrderStatus LegacyBrokerAdapter::order_status(const std::string& id) {
  try {
    return _timed("status", [&]() -> OrderStatus {
      if (alice_) return alice_status(id);
      const json book = angel_book();
      for (const auto& row : book)
        if (member_text(row, "orderid") == id) return angel_row_status(&row);
      return angel_row_status(nullptr);
    });
  } catch (const std::exception& e) {
    // A failed read says nothing about the order, so it is reported as "sent", without not_found
    // and with no fill figures. The caller gets no exception.
    VL_WARN("broker", "{} status raised: {}", broker_, e.what());
    OrderStatus s;
    s.status = "sent";
    return s;
  }
}

// Looks for an order whose outcome is unknown in Alice Blue's full book. A failed read returns
// with `detail` set, so it can be told from a book that was read and held no match.
LookupResult LegacyBrokerAdapter::alice_find_order(const OrderLookup& q) {
  LookupResult r;
  std::vector<BookOrder> rows;
  try {
    const json body = _timed("lookup", [&] {
      return parse_or_throw(http_.call("GET", options_.hosts.alice_order + ALICE_BOOK_PATH, "", READ_LIMIT_S),
                            "Alice Blue order book");
    });
    const std::string word = alice_status_word(body);
    // A reply with no status word also takes this branch, and passes only if its message speaks of
    // no orders or no data.
    if (word != "ok") {
      // Alice Blue answers an empty book with a refusal of its own; any other refusal tells nothing.
      const std::string text = base::lower(alice_message(body));
      if (text.find("no order") == std::string::npos && text.find("no data") == std::string::npos)
        throw std::runtime_error("Alice Blue order book refused: " + alice_message(body));
    }
    for (const auto& row : alice_records(body)) {
      BookOrder b;
      b.broker_order_id = member_text(row, "brokerOrderId");
      b.client_order_id = member_text(row, "orderTag");
      b.exchange = member_text(row, "exchange");
      b.token = member_text(row, "instrumentId");
      b.direction = base::lower(member_text(row, "transactionType"));
      const auto& c = q.request.contract;
      // The broker's quantity is converted back to platform units with the requested contract's
      // lot figures, so that it can be compared with the quantity in the query.
      b.quantity = platform_quantity(first_whole(row, {"quantity"}), c.lot_size, c.order_qty_in_lots, c.broker_lot_qty);
      b.status = alice_record_status(row);
      if (!b.broker_order_id.empty()) rows.push_back(std::move(b));  // placed_at unknown: only the tag can match it
    }
  } catch (const std::exception& e) {
    r.detail = e.what();
    return r;
  }
  return match_in_order_book(rows, q);
}

LookupResult LegacyBrokerAdapter::find_order(const OrderLookup& q) {
  if (!angel_) return alice_find_order(q);
  LookupResult r;
  json book;
  try {
    // Uses the same cached book as order_status. Since angel_book never serves a book older than
    // the last order change, an order just sent is not declared absent from an earlier read.
    book = _timed("lookup", [&] { return angel_book(); });
  } catch (const std::exception& e) {
    r.detail = e.what();
    return r;
  }
  std::vector<BookOrder> rows;
  for (const auto& row : book) {
    BookOrder b;
    b.broker_order_id = member_text(row, "orderid");
    b.client_order_id = member_text(row, "ordertag");
    if (b.client_order_id.empty()) b.client_order_id = member_text(row, "orderTag");
    b.exchange = member_text(row, "exchange");
    b.token = member_text(row, "symboltoken");
    b.direction = base::lower(member_text(row, "transactiontype"));
    b.quantity = platform_quantity(first_whole(row, {"quantity"}), q.request.contract.lot_size, false,
                                   q.request.contract.broker_lot_qty);
    b.status = angel_row_status(&row);
    rows.push_back(std::move(b));  // placed_at unknown: only the tag can match it
  }
  return match_in_order_book(rows, q);
}

// ---- margin ----

RmsFigures LegacyBrokerAdapter::angel_rms() {
  try {
    return _timed("rms", [&]() -> RmsFigures {
      // A one-off call of its own, so a slow margin read never holds an order connection.
      Http once_http{brokers::tunnel_send(base::new_session(options_.tunnel)), headers_};
      const auto reply = once_http.call("GET", options_.hosts.angel + ANGEL_RMS_PATH, "", ANGEL_RMS_LIMIT_S);
      json body = json::parse(reply.body, nullptr, false);
      if (body.is_discarded()) {
        if (once().first("angel-rms-no-json"))
          VL_ERROR("broker", "AngelOne getRMS answered {} with no JSON ({}) -- rate limited; keeping the last margin",
                   reply.status, snippet(reply.body, 120));
        return {};
      }
      json data = body.is_object() && body.contains("data") ? body["data"] : json();
      // Null data in an accepted reply becomes an empty object, so `available` stays unset while
      // `used` reads 0.
      if (data.is_null()) data = json::object();
      const bool accepted =
          body.is_object() && (truthy_status(body) || base::upper(member_text(body, "message")) == "SUCCESS");
      if (!accepted || !data.is_object()) {
        const std::string code = member_text(body, "errorcode");
        const std::string message = member_text(body, "message");
        if (once().first("angel-rms-refused:" + (code.empty() ? message : code)))
          VL_ERROR("broker", "AngelOne getRMS refused: message={} errorcode={} -- keeping the last margin", message,
                   code);
        return {};
      }
      RmsFigures f;
      // "net" is preferred and "availablecash" is the fallback. With neither, `available` stays
      // empty rather than 0, so an unknown margin is not mistaken for having none.
      f.available = first_number(data, {"net"});
      if (!f.available) f.available = first_number(data, {"availablecash"});
      f.used = first_number(data, {"utiliseddebits"}).value_or(0.0);
      return f;
    });
  } catch (const std::exception& e) {
    if (once().first(std::string("rms-failed:") + e.what()))
      VL_ERROR("broker", "AngelOne rms failed: {} (said once; keeping the last margin)", e.what());
    return {};
  }
}

RmsFigures LegacyBrokerAdapter::alice_rms() {
  try {
    const json m = _timed("rms", [&] { return alice_->margin(headers_); });
    if (!m.is_object()) {
      if (once().first("alice-rms-no-figures"))
        VL_ERROR("broker", "{} rms: the broker answered with no figures", broker_);
      return {};
    }
    return {first_number(m, {"margin_avail"}), first_number(m, {"margin_used"})};
  } catch (const std::exception& e) {
    if (once().first(std::string("rms-failed:") + e.what()))
      VL_ERROR("broker", "{} rms failed: {} (said once; keeping the last margin)", broker_, e.what());
    return {};
  }
}

RmsFigures LegacyBrokerAdapter::rms() {
  std::string key = rms_key();
  // Without a key of its own the adapter uses its address, for example "AngelOne:0x7f..", so two
  // accounts at the same broker do not share margin figures by accident.
  if (key.empty()) key = fmt::format("{}:{}", broker_, static_cast<const void*>(this));
  return shared_rms(key, [this] { return angel_ ? angel_rms() : alice_rms(); });
}

// ---- positions ----

json LegacyBrokerAdapter::raw_positions() {
  if (angel_) {
    const auto reply = http_.call("GET", options_.hosts.angel + ANGEL_POSITION_PATH, "", POSITION_LIMIT_S);
    if (reply.status >= 400)
      throw std::runtime_error(fmt::format("AngelOne getPosition answered HTTP {}", reply.status));
    const json body = parse_or_throw(reply, "AngelOne getPosition");
    // The checks run in this order because indexing a const json object by a missing key is
    // undefined. An empty list passes as "no positions"; a refusal or missing list throws
    // PositionError, so it is not taken for a flat account.
    if (!body.is_object() || !truthy_status(body) || !body.contains("data") || !body["data"].is_array())
      throw PositionError(NO_POSITION_LIST);
    return body["data"];
  }
  const auto reply = http_.call("POST", options_.hosts.alice_login + ALICE_POSITION_PATH, json{{"ret", "NET"}}.dump(),
                                POSITION_LIMIT_S);
  if (reply.status >= 400)
    throw std::runtime_error(fmt::format("AliceBlue positionBook answered HTTP {}", reply.status));
  return parse_or_throw(reply, "AliceBlue positionBook");
}

}  // namespace velmora::engine::adapters
