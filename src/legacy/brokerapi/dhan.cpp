#include "legacy/brokerapi/dhan.h"

#include "base/india_day.h"
#include "base/iso_time.h"
#include "base/text.h"
#include "base/tunnel_transport.h"
#include "brokers/connect.h"
#include "legacy/brokerapi/brokerapi_log.h"
#include "legacy/brokerapi/older_http.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace velmora::legacy::brokerapi {
namespace {

using nlohmann::json;
namespace dhan = brokers::dhan;

std::string order_type(const std::string& neutral) {
  if (neutral == "MARKET") return "MARKET";
  if (neutral == "STOPLIMIT") return "SL";
  if (neutral == "STOPMARKET") return "SL-M";
  return "LIMIT";
}

std::string product(const std::string& neutral) {
  if (neutral == "M") return "NRML";
  if (neutral == "CNC") return "CNC";
  return "MIS";
}

std::string status_word(const std::string& state) {
  if (state == "complete") return "COMPLETE";
  if (state == "rejected") return "REJECTED";
  if (state == "cancelled") return "CANCELED";
  return "Not Ok";
}

double number_arg(const Args& a, std::string_view key) { return number_text(arg(a, key)).value_or(0.0); }

long long whole(double v) { return std::isfinite(v) && std::fabs(v) < 9e15 ? static_cast<long long>(v) : 0; }

std::string first_text(const json& headers, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string v = text_of(headers, key);
    if (!v.empty()) return v;
  }
  return {};
}

// When the order last changed (its fill, for a traded one), as Dhan writes it.
std::string order_time(const json& row) {
  for (const char* key : {"exchangeTime", "updateTime", "createTime"}) {
    std::string t = base::trim(text_of(row, key));
    if (!t.empty() && t != "NA") return t;
  }
  return {};
}

// When Dhan took the order in (its "createTime", India's wall time), in epoch milliseconds.
std::optional<std::int64_t> created_ms(const json& row) {
  const auto wall = base::parse_local_iso(base::trim(text_of(row, "createTime")));
  if (!wall) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::from_india(*wall).time_since_epoch()).count();
}

// The row of the order sent under `correlation` at `sent_ms` (epoch milliseconds; 0 when not known),
// from a book read begun after this call. An order Dhan took in well before that was sent is another's
// under the same id, never this one; where the book leaves it open which order is this one's, the
// look-up fails rather than guess.
std::optional<json> row_by_correlation(dhan::DhanRest& rest, const std::string& correlation, std::int64_t sent_ms) {
  if (correlation.empty()) return std::nullopt;
  json rows = rest.order_book(true);
  std::optional<json> mine;
  bool earlier = false;
  for (const auto& row : rows) {
    if (text_of(row, "correlationId") != correlation) continue;
    if (const auto created = created_ms(row); sent_ms > 0 && created && *created < sent_ms - DHAN_BOOK_CLOCK_SLACK_MS) {
      earlier = true;
      continue;
    }
    if (mine && text_of(*mine, "orderId") != text_of(row, "orderId"))
      throw std::runtime_error("the order book holds more than one order under " + correlation);
    mine = row;
  }
  if (!mine && earlier)
    throw std::runtime_error("the order book holds an order under " + correlation + " older than the one sent");
  return mine;
}

// A placement whose answer was lost: the order book knows it by the correlation id it was sent with.
std::optional<std::string> placed_by_correlation(dhan::DhanRest& rest, const std::string& correlation,
                                                 std::int64_t sent_ms) {
  const std::optional<json> row = row_by_correlation(rest, correlation, sent_ms);
  if (!row) return std::nullopt;
  std::string id = text_of(*row, "orderId");
  if (id.empty()) return std::nullopt;
  return id;
}

// The caller's own id of an order, as Dhan takes it (letters, digits, '_' and '-', at most 25);
// anything else is not sent, and the client makes one of its own.
bool usable_correlation(const std::string& id) {
  if (id.empty() || id.size() > 25) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

Dhan::Dhan(DhanOptions options) : options_(std::move(options)) {
  if (options_.login.auth_host == dhan::DHAN_AUTH_HOST)
    options_.login.auth_host = brokers::broker_origin(dhan::DHAN_AUTH_HOST);
  if (options_.login.api_host == dhan::DHAN_API_HOST)
    options_.login.api_host = brokers::broker_origin(dhan::DHAN_API_HOST);
  if (options_.api_host.empty()) options_.api_host = brokers::broker_origin(dhan::DHAN_API_HOST);
  if (!options_.send) options_.send = brokers::new_tunnel_send();
  if (!options_.login.api_send) options_.login.api_send = options_.send;
}

json Dhan::login(const brokers::LoginKwargs& kwargs) {
  try {
    return dhan::dhan_login(kwargs, budget_, options_.login);
  } catch (const std::exception& e) {
    BAPI_ERROR("Dhan login failed: {}", e.what());
    return {{"Fail", e.what()}};
  }
}

std::shared_ptr<dhan::DhanRest> Dhan::_client(const json& headers) {
  const std::string token = first_text(headers, {"access-token", "AccessToken"});
  const std::string client_id = first_text(headers, {"dhanClientId", "ID"});
  std::lock_guard lock(mutex_);
  if (!client_ || client_token_ != token) {
    client_ = std::make_shared<dhan::DhanRest>(token, client_id, options_.send, options_.api_host, options_.clock);
    client_token_ = token;
  }
  return client_;
}

json Dhan::place_order(const Args& a, const json& headers) {
  // A side that is neither buy nor sell is refused, never guessed.
  const std::string side = arg(a, "OrderSide");
  if (side != "B" && side != "S") return {{"stat", "Not Ok"}, {"message", DHAN_UNKNOWN_SIDE}};
  const double price = number_arg(a, "Price");
  std::string type = order_type(arg(a, "OrderType"));
  if (type == "MARKET") {
    if (price <= 0) return {{"stat", "Not Ok"}, {"message", DHAN_MARKET_NEEDS_PRICE}};
    type = "LIMIT";
  }
  dhan::DhanOrder order;
  order.exchange = arg(a, "Exchange");
  order.security_id = arg(a, "Token");
  order.symbol = arg(a, "Symbol");
  order.side = side == "B" ? "buy" : "sell";
  order.order_type = type;
  order.product = product(arg(a, "ProductType"));
  order.quantity = whole(number_arg(a, "Quantity"));
  order.price = price;
  order.trigger = number_arg(a, "Trigger");
  const std::string correlation = arg(a, "CorrelationId");
  auto rest = _client(headers);
  const std::int64_t sent_ms = options_.clock.epoch_ms();
  try {
    dhan::DhanPlaced placed = rest->place(order, usable_correlation(correlation) ? correlation : std::string());
    BAPI_INFO("Dhan place {} -> {}", order.symbol, placed.raw.dump());
    return {{"stat", "Ok"}, {"norenordno", placed.order_id}};
  } catch (const dhan::DhanOutcomeUnknown& unknown) {
    // Never a second request: the order may sit at the broker, so it is looked up, and when it
    // cannot be found the caller hears "unknown", never a refusal that invites another order.
    std::optional<std::string> id;
    try {
      id = placed_by_correlation(*rest, unknown.correlation_id(), sent_ms);
    } catch (const std::exception& e) {
      BAPI_WARN("Dhan place {}: the order book could not be read after a lost answer: {}", order.symbol, e.what());
    }
    if (id) {
      BAPI_INFO("Dhan place {} -> answer lost, found on the order book as {}", order.symbol, *id);
      return {{"stat", "Ok"}, {"norenordno", *id}};
    }
    BAPI_ERROR("Dhan place failed: {} (outcome unknown)", unknown.what());
    throw base::HttpError(base::HttpError::Kind::receive, base::describe_failure("Dhan", unknown.cause()), 0, true, 0);
  } catch (const std::exception& e) {
    BAPI_ERROR("Dhan place failed: {}", e.what());
    return {{"stat", "Not Ok"}, {"message", e.what()}};
  }
}

std::optional<json> Dhan::order_by_correlation(const std::string& correlation, std::int64_t sent_ms,
                                               const json& headers) {
  const std::optional<json> row = row_by_correlation(*_client(headers), correlation, sent_ms);
  if (!row) return std::nullopt;
  const dhan::DhanStatus s = dhan::read_status(&*row);
  const std::string status = status_word(s.status);
  json out{{"stat", "Ok"},
           {"norenordno", base::trim(text_of(*row, "orderId"))},
           {"status", status == "Not Ok" ? "OPEN" : status},
           {"avgprc", s.avg_price}};
  if (std::string at = order_time(*row); !at.empty()) out["filltime"] = std::move(at);
  return out;
}

json Dhan::cancel_order(const Args& a, const json& headers) {
  try {
    _client(headers)->cancel(arg(a, "OrderNO"));
    return {{"stat", "Ok"}};
  } catch (const std::exception& e) {
    BAPI_ERROR("Dhan cancel failed: {}", e.what());
    return {{"stat", "Not Ok"}, {"message", e.what()}};
  }
}

json Dhan::modify_order(const Args& a, const json& headers) {
  try {
    // The type and quantity go as given: a half exit through a full-size resting stop must shrink it.
    // Either one left out stays the resting order's.
    const double price = number_arg(a, "Price");
    const std::string neutral = arg(a, "OrderType");
    std::string type = neutral.empty() ? std::string() : order_type(neutral);
    if (type == "MARKET") {
      if (price <= 0) throw std::runtime_error(DHAN_MARKET_NEEDS_PRICE);
      type = "LIMIT";
    }
    _client(headers)->modify(arg(a, "OrderNO"), price, number_arg(a, "Trigger"), type,
                             whole(number_arg(a, "Quantity")));
    return {{"stat", "Ok"}};
  } catch (const std::exception& e) {
    BAPI_ERROR("Dhan modify failed: {}", e.what());
    return {{"stat", "Not Ok"}, {"status", "Not Ok"}, {"message", e.what()}};
  }
}

json Dhan::single_order_history(const Args& a, const json& headers) {
  try {
    auto row = _client(headers)->order(arg(a, "OrderNO"), true);
    if (!row) return {{"stat", "Not Ok"}, {"status", "Not Ok"}};
    dhan::DhanStatus s = dhan::read_status(row);
    const std::string status = status_word(s.status);
    json out{{"stat", status == "Not Ok" ? "Not Ok" : "Ok"},
             {"status", status},
             {"avgprc", s.avg_price},
             {"price", row->value("price", json(nullptr))},
             {"trigger", row->value("triggerPrice", json(nullptr))},
             {"message", s.message}};
    if (std::string at = order_time(*row); !at.empty()) out["filltime"] = std::move(at);
    // What has filled so far: a part of an order still working, or of one that ended, is held.
    if (s.filled_units > 0) out[FILLED_KEY] = s.filled_units;
    if (status == "Not Ok") out[WORKING_KEY] = true;  // on the book and still working
    return out;
  } catch (const std::exception& e) {
    BAPI_ERROR("Dhan order history failed: {}", e.what());
    return {{"stat", "Not Ok"}, {"status", "Not Ok"}};
  }
}

json Dhan::get_positions(const Args& a, const json& headers) {
  try {
    const std::string token = base::trim(arg(a, "token"));
    const long long qty = whole(number_arg(a, "qty"));
    json rows = _client(headers)->positions();
    for (const auto& row : rows) {
      if (!row.is_object() || base::trim(text_of(row, "securityId")) != token) continue;
      const long long net = whole(number_of(row, "netQty").value_or(0.0));
      if (std::llabs(net) < qty) continue;
      json out = row;
      out["netqty"] = net;
      return out;
    }
  } catch (const std::exception& e) {
    BAPI_ERROR("Dhan positions failed: {}", e.what());
  }
  return nullptr;
}

json Dhan::margin(const json& headers) {
  json funds = _client(headers)->fund_limit();
  auto first = [&](std::initializer_list<const char*> keys) {
    for (const char* key : keys)
      if (auto v = number_of(funds, key)) return *v;
    return 0.0;
  };
  return {{"margin_used", first({"utilizedAmount", "utilisedAmount", "blockedPayoutAmount"})},
          {"margin_avail", first({"availabelBalance", "availableBalance", "availableBalanceForOrders"})}};
}

}  // namespace velmora::legacy::brokerapi
