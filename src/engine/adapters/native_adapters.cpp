#include "engine/adapters/native_adapters.h"

#include "base/log.h"
#include "base/text.h"
#include "brokers/call_budget.h"
#include "brokers/connect.h"
#include "brokers/dhan/rest.h"
#include "brokers/http_send.h"
#include "brokers/throttled.h"
#include "brokers/shoonya/noren_rest.h"
#include "brokers/web/web_rest.h"
#include "brokers/zerodha/kite_rest.h"
#include "engine/adapters/legacy_adapter.h"
#include "engine/adapters/positions.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

namespace velmora::engine::adapters {
using nlohmann::json;

namespace {

// The fields our client order id travels in: Kite's tag takes 20 characters, Upstox's and
// Shoonya's 40, Firstock's 30, Groww's reference 20; ours is shorter than all of them.
constexpr std::size_t TAG_MAX = 20;

std::string side_of(const OrderRequest& r) { return r.direction == "sell" ? "SELL" : "BUY"; }

// The clients' status answers, as the engine reads them: an order the broker does not know yet is
// "sent" (no news), never a refusal.
template <class ClientStatus>
OrderStatus status_of(const ClientStatus& st) {
  return OrderStatus{st.not_found ? "sent" : st.status, st.filled, st.avg_price, st.message, st.not_found};
}

// Kite's, Noren's and the web brokers' orders carry the same fields.
template <class Order>
Order order_of(const OrderRequest& r, long long qty, std::string tag) {
  Order o;
  o.exchange = r.contract.exchange;
  o.symbol = r.contract.trading_symbol;
  o.side = side_of(r);
  o.order_type = r.order_type;
  o.product = r.product_type;
  o.quantity = qty;
  o.price = r.price;
  o.trigger = r.trigger_price;
  o.tag = std::move(tag);
  return o;
}

std::string header_text(const json& headers, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const std::string v = member_text(headers, k);
    if (!v.empty()) return v;
  }
  return {};
}

// A transport failure that may have left bytes of the order at the broker, else none.
const base::HttpError* transport_cause(const std::exception& e) {
  if (auto* h = dynamic_cast<const base::HttpError*>(&e)) return h;
  if (auto* d = dynamic_cast<const brokers::dhan::DhanTransportError*>(&e)) return &d->cause();
  if (auto* w = dynamic_cast<const brokers::web::BrokerTransportError*>(&e)) return &w->cause();
  return nullptr;
}

// Fills a refused or unconfirmed outcome for a failed placement; true when it was a transport one.
bool transport_outcome(const std::exception& e, std::string_view display, PlaceOutcome& out) {
  if (auto* unknown = dynamic_cast<const brokers::dhan::DhanOutcomeUnknown*>(&e)) {
    // Sent, and Dhan's answer was a 5xx, did not read or never came: it may be live.
    out.may_have_reached = true;
    out.message = base::describe_failure(display, unknown->cause());
    return true;
  }
  if (auto* unknown = dynamic_cast<const brokers::OutcomeUnknown*>(&e)) {
    // Sent, and the answer never came, was a 5xx or a gateway's page, did not read, or named no
    // single order: it may be live.
    out.may_have_reached = true;
    out.message = base::describe_failure(display, unknown->cause());
    return true;
  }
  const base::HttpError* cause = transport_cause(e);
  if (!cause) return false;
  out.may_have_reached = !base::never_reached_broker(*cause);
  out.message = base::describe_failure(display, *cause);
  return true;
}

base::TunnelOptions with_defaults(base::TunnelOptions t) { return t; }

// A placement's place in the account's call budget.
brokers::CallBudget::Kind call_kind(const OrderRequest& r) {
  return r.exit ? brokers::CallBudget::Kind::exit : brokers::CallBudget::Kind::entry;
}
// A modify's: an exit's or a stop's move goes as an exit.
brokers::CallBudget::Kind modify_kind(const OrderRequest& r) {
  return r.exit ? brokers::CallBudget::Kind::exit : brokers::CallBudget::Kind::modify;
}

OrderStatus no_news() {
  OrderStatus s;
  s.status = "sent";
  return s;
}

}  // namespace

// ---- Dhan ----

DhanAdapter::DhanAdapter(const json& headers, std::optional<ProxyRoute> route, std::string host,
                         base::TunnelOptions tunnel)
    : LiveAdapter("Dhan", std::move(route)) {
  const std::string token = header_text(headers, {"access-token", "AccessToken"});
  const std::string client = header_text(headers, {"dhanClientId", "ID"});
  if (host.empty()) host = brokers::broker_origin(brokers::dhan::DHAN_API_HOST);
  rest_ =
      std::make_unique<brokers::dhan::DhanRest>(token, client, brokers::tunnel_send(base::new_session(tunnel)), host);
  // One budget per account at its host, whichever adapters of the process reach it.
  rest_->set_budget(brokers::account_budget("Dhan", host + "|" + client));
}

DhanAdapter::~DhanAdapter() = default;

PlaceOutcome DhanAdapter::place_order(const OrderRequest& r) noexcept {
  PlaceOutcome out;
  out.status = "rejected";
  try {
    if (r.order_type == "MARKET") {
      out.message = MARKET_REFUSED;
      return out;
    }
    brokers::dhan::DhanOrder o;
    o.exchange = r.contract.exchange;
    o.security_id = r.contract.token;
    o.symbol = r.contract.trading_symbol;
    o.side = side_of(r);
    o.order_type = r.order_type;
    o.product = r.product_type;
    o.quantity = broker_quantity(r.contract, r.quantity);
    o.price = r.price;
    o.trigger = r.trigger_price;
    try {
      auto placed = _timed("place", [&] { return rest_->place(o, r.client_order_id, call_kind(r)); });
      out.ok = true;
      out.broker_order_id = placed.order_id;
      out.status = "sent";
      return out;
    } catch (const std::exception& e) {
      VL_ERROR("broker", "Dhan place refused: {}", e.what());
      if (transport_outcome(e, "Dhan", out)) return out;
      out.throttled = brokers::is_throttled(e);
      out.message = e.what();
      if (out.message.find("DH-905") != std::string::npos) out.message += DH905_SENTENCE;
      if (out.message.empty()) out.message = "Order rejected by Dhan without a reason.";
      return out;
    }
  } catch (const std::exception& e) {
    out.message = e.what();
    return out;
  } catch (...) {
    out.message = "Broker call failed.";
    return out;
  }
}

void DhanAdapter::cancel_order(const std::string& id) {
  _timed("cancel", [&] { rest_->cancel(id); });
}

void DhanAdapter::modify_order(const std::string& id, const OrderRequest& r) {
  _timed("modify", [&] { rest_->modify(id, r.price, r.trigger_price, modify_kind(r)); });
}

std::optional<double> DhanAdapter::resting_price(const std::string& id) {
  return _timed("status", [&]() -> std::optional<double> {
    // The shared book is only ever one fetched after this client's last change returned.
    const auto row = rest_->order(id);
    if (!row || !row->is_object()) return std::nullopt;
    return first_number(*row, {"price"});
  });
}

OrderStatus DhanAdapter::order_status(const std::string& id) {
  try {
    return _timed("status", [&] {
      const auto st = brokers::dhan::read_status(rest_->order(id));
      OrderStatus s;
      s.status = st.not_found ? "sent" : st.status;
      s.not_found = st.not_found;
      s.filled_qty = st.filled_units;
      s.avg_price = st.avg_price;
      s.message = st.message;
      return s;
    });
  } catch (const std::exception& e) {
    VL_WARN("broker", "Dhan status raised: {}", e.what());
    return no_news();
  }
}

RmsFigures DhanAdapter::fund_figures(const json& funds) {
  auto first_nonzero = [&](std::initializer_list<std::string_view> keys) -> std::optional<double> {
    for (auto k : keys) {
      auto v = first_number(funds, {k});
      if (v && *v != 0.0) return v;
    }
    return std::nullopt;
  };
  return {first_nonzero({"availabelBalance", "availableBalance", "availableBalanceForOrders"}),
          first_nonzero({"utilizedAmount", "utilisedAmount", "blockedPayoutAmount"})};
}

RmsFigures DhanAdapter::rms() {
  std::string key = rms_key();
  if (key.empty()) key = fmt::format("Dhan:{}", static_cast<const void*>(this));
  return shared_rms(key, [this]() -> RmsFigures {
    try {
      return _timed("rms", [&] { return fund_figures(rest_->fund_limit()); });
    } catch (const std::exception& e) {
      VL_ERROR("broker", "Dhan rms failed: {}", e.what());
      return {};
    }
  });
}

LookupResult DhanAdapter::find_order(const OrderLookup& q) {
  LookupResult r;
  json book;
  try {
    book = _timed("lookup", [&] { return rest_->order_book(true); });
  } catch (const std::exception& e) {
    r.detail = e.what();
    return r;
  }
  std::vector<BookOrder> rows;
  for (const auto& row : book) {
    BookOrder b;
    b.broker_order_id = member_text(row, "orderId");
    b.client_order_id = member_text(row, "correlationId");
    b.exchange = exchange_of(member_text(row, "exchangeSegment"));
    b.token = member_text(row, "securityId");
    b.direction = base::lower(member_text(row, "transactionType"));
    b.quantity = platform_quantity(first_whole(row, {"quantity"}), q.request.contract.lot_size,
                                   q.request.contract.order_qty_in_lots, q.request.contract.broker_lot_qty);
    const auto st = brokers::dhan::read_status(&row);
    b.status = OrderStatus{st.status, st.filled_units, st.avg_price, st.message, false};
    rows.push_back(std::move(b));  // placed_at unknown: only the correlation id can match it
  }
  return match_in_order_book(rows, q);
}

json DhanAdapter::raw_positions() { return rest_->positions(); }

// ---- the shared base ----

NativeRestAdapter::NativeRestAdapter(std::string broker, std::optional<ProxyRoute> route)
    : LiveAdapter(broker, std::move(route)), broker_(std::move(broker)) {}

long long NativeRestAdapter::quantity_for(const OrderRequest& r) const {
  return broker_quantity(r.contract, r.quantity);
}

PlaceOutcome NativeRestAdapter::place_order(const OrderRequest& r) noexcept {
  PlaceOutcome out;
  out.status = "rejected";
  try {
    if (r.order_type == "MARKET") {
      out.message = MARKET_REFUSED;
      return out;
    }
    long long qty = 0;
    try {
      qty = quantity_for(r);
    } catch (const QuantityError& e) {
      out.message = e.what();
      return out;
    }
    try {
      const std::string id = _timed("place", [&] { return send_place(r, qty); });
      out.ok = true;
      out.broker_order_id = id;
      out.status = "sent";
      return out;
    } catch (const std::exception& e) {
      VL_ERROR("broker", "{} place refused: {}", broker_, e.what());
      if (transport_outcome(e, display_name(broker_), out)) return out;
      out.throttled = brokers::is_throttled(e);
      out.message = e.what();
      if (out.message.empty()) out.message = "Order rejected by " + broker_ + " without a reason.";
      return out;
    }
  } catch (const std::exception& e) {
    out.message = e.what();
    return out;
  } catch (...) {
    out.message = "Broker call failed.";
    return out;
  }
}

void NativeRestAdapter::cancel_order(const std::string& id) {
  _timed("cancel", [&] { send_cancel(id); });
}

void NativeRestAdapter::modify_order(const std::string& id, const OrderRequest& r) {
  _timed("modify", [&] { send_modify(id, r, quantity_for(r)); });
}

OrderStatus NativeRestAdapter::order_status(const std::string& id) {
  try {
    return _timed("status", [&] { return read_status(id); });
  } catch (const std::exception& e) {
    VL_WARN("broker", "{} status raised: {}", broker_, e.what());
    return no_news();
  }
}

RmsFigures NativeRestAdapter::rms() {
  std::string key = rms_key();
  if (key.empty()) key = fmt::format("{}:{}", broker_, static_cast<const void*>(this));
  return shared_rms(key, [this]() -> RmsFigures {
    try {
      return _timed("rms", [&] { return read_margins(); });
    } catch (const std::exception& e) {
      if (once().first(e.what()))
        VL_ERROR("broker", "{} rms failed: {} (said once; keeping the last margin)", broker_, e.what());
      return {};
    }
  });
}

LookupResult NativeRestAdapter::find_order(const OrderLookup& q) {
  LookupResult r;
  std::optional<std::vector<BookOrder>> rows;
  try {
    rows = _timed("lookup", [&] { return lookup_book(q); });
  } catch (const std::exception& e) {
    r.detail = e.what();
    return r;
  }
  if (!rows) return LiveAdapter::find_order(q);
  return match_in_order_book(*rows, q);
}

std::optional<std::vector<BookOrder>> NativeRestAdapter::lookup_book(const OrderLookup&) { return std::nullopt; }

namespace {

// One book row in the lookup's shape. Rows carry no time we trust, so only the tag can match.
BookOrder book_order(const json& row, const OrderLookup& q, bool fills_in_lots, std::string id,
                     std::initializer_list<std::string_view> tag_keys, std::string exchange, std::string token,
                     std::string side, std::string_view qty_key, OrderStatus status) {
  BookOrder b;
  b.broker_order_id = std::move(id);
  for (auto k : tag_keys) {
    b.client_order_id = member_text(row, k);
    if (!b.client_order_id.empty()) break;
  }
  b.exchange = std::move(exchange);
  b.token = std::move(token);
  b.direction = base::lower(side) == "b" || base::lower(side) == "buy" ? "buy" : "sell";
  const auto& c = q.request.contract;
  b.quantity = platform_quantity(first_whole(row, {qty_key}), c.lot_size, fills_in_lots && c.order_qty_in_lots,
                                 c.broker_lot_qty);
  b.status = std::move(status);
  return b;
}

json rows_or_throw(const json& reply, std::string_view what) {
  if (reply.is_array()) return reply;
  if (reply.is_object() && reply.contains("data") && reply["data"].is_array()) return reply["data"];
  throw std::runtime_error(std::string(what) + ": the order book is not a list");
}

}  // namespace

// ---- Zerodha ----

ZerodhaAdapter::ZerodhaAdapter(const json& headers, std::optional<ProxyRoute> route,
                               std::optional<brokers::zerodha::KiteHosts> hosts, base::TunnelOptions tunnel)
    : NativeRestAdapter("Zerodha", std::move(route)) {
  rest_ = std::make_unique<brokers::zerodha::KiteRest>(headers,
                                                       brokers::tunnel_send(base::new_session(with_defaults(tunnel))),
                                                       hosts ? *hosts : brokers::zerodha::default_kite_hosts());
  // One budget per API key at its host: Zerodha counts its limits per key.
  // The key only: the access token after the colon is no part of it.
  const std::string& auth = rest_->authorization();
  const auto colon = auth.find(':');
  const std::string key = colon == std::string::npos ? std::string() : auth.substr(0, colon);
  const std::string api = hosts ? hosts->api : brokers::zerodha::default_kite_hosts().api;
  rest_->set_budget(brokers::account_budget("Zerodha", api + "|" + key));
}
ZerodhaAdapter::~ZerodhaAdapter() = default;

std::string ZerodhaAdapter::send_place(const OrderRequest& r, long long qty) {
  return rest_->place(order_of<brokers::zerodha::KiteOrder>(r, qty, client_tag(r, TAG_MAX)), call_kind(r));
}
void ZerodhaAdapter::send_cancel(const std::string& id) { rest_->cancel(id); }
void ZerodhaAdapter::send_modify(const std::string& id, const OrderRequest& r, long long qty) {
  rest_->modify(id, {r.order_type, qty, r.price, r.trigger_price}, modify_kind(r));
}
OrderStatus ZerodhaAdapter::read_status(const std::string& id) {
  return status_of(rest_->status(id));
}
RmsFigures ZerodhaAdapter::read_margins() {
  auto [a, u] = rest_->margins();
  return {a, u};
}
std::optional<std::vector<BookOrder>> ZerodhaAdapter::lookup_book(const OrderLookup& q) {
  std::vector<BookOrder> out;
  for (const auto& row : rows_or_throw(rest_->_call("GET", "/orders"), "Zerodha")) {
    OrderStatus st{brokers::zerodha::kite_state(member_text(row, "status")), first_whole(row, {"filled_quantity"}),
                   first_number(row, {"average_price"}).value_or(0.0), member_text(row, "status_message"), false};
    out.push_back(book_order(row, q, fills_in_lots(), member_text(row, "order_id"), {"tag"},
                             member_text(row, "exchange"), member_text(row, "instrument_token"),
                             member_text(row, "transaction_type"), "quantity", std::move(st)));
  }
  return out;
}

json ZerodhaAdapter::raw_positions() {
  json reply = rest_->_call("GET", "/portfolio/positions");
  if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_object()) throw PositionError(NOT_A_LIST);
  const json& data = reply["data"];
  return data.contains("net") ? data["net"] : json();
}

// ---- Shoonya ----

FinvasiaAdapter::FinvasiaAdapter(const json& headers, std::optional<ProxyRoute> route,
                                 std::optional<brokers::shoonya::NorenHosts> hosts, base::TunnelOptions tunnel)
    : NativeRestAdapter("Finvasia", std::move(route)) {
  rest_ = std::make_unique<brokers::shoonya::NorenRest>(headers, brokers::tunnel_send(base::new_session(tunnel)),
                                                        hosts ? *hosts : brokers::shoonya::NorenHosts{});
}
FinvasiaAdapter::~FinvasiaAdapter() = default;

std::string FinvasiaAdapter::send_place(const OrderRequest& r, long long qty) {
  return rest_->place(order_of<brokers::shoonya::NorenOrder>(r, qty, client_tag(r, TAG_MAX)));
}
void FinvasiaAdapter::send_cancel(const std::string& id) { rest_->cancel(id); }
void FinvasiaAdapter::send_modify(const std::string& id, const OrderRequest& r, long long qty) {
  rest_->modify(id, {r.order_type, qty, r.price, r.trigger_price});
}
OrderStatus FinvasiaAdapter::read_status(const std::string& id) {
  return status_of(rest_->status(id));
}
RmsFigures FinvasiaAdapter::read_margins() {
  auto [a, u] = rest_->limits();
  return {a, u};
}
std::optional<std::vector<BookOrder>> FinvasiaAdapter::lookup_book(const OrderLookup& q) {
  // An error object (Shoonya's answer for an empty book among others) cannot tell absent from
  // unreadable: only a list is a book.
  const json reply = rest_->_post("OrderBook", nlohmann::ordered_json{{"uid", rest_->uid()}});
  if (!reply.is_array()) throw std::runtime_error("Shoonya OrderBook: " + reply.dump().substr(0, 200));
  std::vector<BookOrder> out;
  for (const auto& row : reply) {
    OrderStatus st{brokers::shoonya::noren_state(member_text(row, "status")), first_whole(row, {"fillshares"}),
                   first_number(row, {"avgprc"}).value_or(0.0), member_text(row, "rejreason"), false};
    out.push_back(book_order(row, q, fills_in_lots(), member_text(row, "norenordno"), {"remarks"},
                             member_text(row, "exch"), member_text(row, "token"), member_text(row, "trantype"), "qty",
                             std::move(st)));
  }
  return out;
}

json FinvasiaAdapter::raw_positions() {
  nlohmann::ordered_json values = {{"uid", rest_->uid()}, {"actid", rest_->actid()}};
  return rest_->_post("PositionBook", values);
}

// ---- web brokers ----

WebBrokerAdapter::WebBrokerAdapter(std::string broker, const json& headers, std::optional<ProxyRoute> route,
                                   std::optional<brokers::web::WebHosts> hosts, base::TunnelOptions tunnel)
    : NativeRestAdapter(broker, std::move(route)) {
  rest_ =
      std::make_unique<brokers::web::WebBrokerRest>(broker, headers, brokers::tunnel_send(base::new_session(tunnel)),
                                                    hosts ? *hosts : brokers::web::default_web_hosts());
}
WebBrokerAdapter::~WebBrokerAdapter() = default;

bool WebBrokerAdapter::breaks_whole_lots(const OrderRequest& r) {
  const auto& c = r.contract;
  const bool needs_lots = c.order_qty_in_lots || (c.exchange == "MCX" && c.broker_lot_qty > 0);
  if (!needs_lots) return false;
  return c.lot_size <= 0 || r.quantity % c.lot_size != 0;
}

long long WebBrokerAdapter::quantity_for(const OrderRequest& r) const {
  if (breaks_whole_lots(r)) throw QuantityError(WHOLE_LOTS);
  return broker_quantity(r.contract, r.quantity);
}

std::string WebBrokerAdapter::send_place(const OrderRequest& r, long long qty) {
  auto o = order_of<brokers::web::WebOrder>(r, qty, client_tag(r, TAG_MAX));
  // Upstox places by instrument key, which is the contract's token.
  if (broker() == "Upstox") o.symbol = r.contract.token;
  return rest_->place(o);
}
void WebBrokerAdapter::send_cancel(const std::string& id) { rest_->cancel(id); }
void WebBrokerAdapter::send_modify(const std::string& id, const OrderRequest& r, long long qty) {
  rest_->modify(id, {r.order_type, qty, r.price, r.trigger_price});
}
OrderStatus WebBrokerAdapter::read_status(const std::string& id) {
  return status_of(rest_->status(id));
}
RmsFigures WebBrokerAdapter::read_margins() {
  auto [a, u] = rest_->margins();
  return {a, u};
}
namespace {

// Kotak's order time, "16-Feb-2026 12:29:31" in India's time; none when it does not read.
TimePoint kotak_order_time(const std::string& text) {
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int d = 0, y = 0, h = 0, mi = 0, sec = 0;
  char mon[4] = {};
  if (std::sscanf(text.c_str(), "%2d-%3c-%4d %2d:%2d:%2d", &d, mon, &y, &h, &mi, &sec) != 6) return {};
  int m = 0;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(mon, 3) == MONTHS[i]) m = i + 1;
  if (!m || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return {};
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return {};
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - minutes(330);
}

}  // namespace

std::optional<std::vector<BookOrder>> WebBrokerAdapter::lookup_book(const OrderLookup& q) {
  const std::string& b = broker();
  const json rows = rest_->book();
  if (!rows.is_array()) throw std::runtime_error(b + ": the order book is not a list");
  std::vector<BookOrder> out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    std::string id, exchange, token, side, qty_key = "quantity";
    std::string_view tag_key;  // none for Kotak
    if (b == "Upstox") {
      id = member_text(row, "order_id");
      tag_key = "tag";
      exchange = member_text(row, "exchange");
      token = member_text(row, "instrument_token");
      side = member_text(row, "transaction_type");
    } else if (b == "Kotak") {
      // Kotak's book carries no tag of ours: an order is told by its instrument, side, size and time.
      id = member_text(row, "nOrdNo");
      for (const auto& [ex, seg] : brokers::web::KOTAK_SEGMENTS())
        if (seg == member_text(row, "exSeg")) exchange = ex;
      token = member_text(row, "tok");
      side = member_text(row, "trnsTp");
      qty_key = "qty";
    } else if (b == "Groww") {
      id = member_text(row, "groww_order_id");
      tag_key = "order_reference_id";
      exchange = member_text(row, "exchange");
      if (member_text(row, "segment") == "FNO") exchange = exchange == "BSE" ? "BFO" : "NFO";
      // Groww's rows name the contract by its symbol only.
      token = member_text(row, "trading_symbol") == q.request.contract.trading_symbol ? q.request.contract.token
                                                                                      : member_text(row, "trading_symbol");
      side = member_text(row, "transaction_type");
    } else {
      id = member_text(row, "orderNumber");
      tag_key = "remarks";
      exchange = member_text(row, "exchange");
      token = member_text(row, "token");
      side = member_text(row, "transactionType");
    }
    if (id.empty()) continue;
    BookOrder o = book_order(row, q, fills_in_lots(), id, {tag_key}, exchange, token, side, qty_key, OrderStatus{});
    if (b == "Kotak") o.placed_at = kotak_order_time(member_text(row, "ordDtTm"));
    // The row's state as the status read gives it (the same book, already fetched).
    o.status = status_of(rest_->status(id));
    out.push_back(std::move(o));
  }
  return out;
}

LookupResult WebBrokerAdapter::find_order(const OrderLookup& q) {
  if (broker() != "Kotak") return NativeRestAdapter::find_order(q);
  // Kotak carries no client order id: only the book's instrument, side, size and time can tell.
  OrderLookup untagged = q;
  untagged.client_order_id.clear();
  return NativeRestAdapter::find_order(untagged);
}

json WebBrokerAdapter::raw_positions() {
  json rows = json::array();
  for (const auto& p : rest_->positions())
    rows.push_back({{"exchange", p.exchange},
                    {"token", p.token},
                    {"symbol", p.symbol},
                    {"product", p.product},
                    {"quantity", p.quantity}});
  return rows;
}

}  // namespace velmora::engine::adapters
