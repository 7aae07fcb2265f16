#include "engine/adapters/positions.h"

#include "engine/adapters/live_adapter.h"

#include <cmath>
#include <cstdlib>
#include <map>

namespace velmora::engine::adapters {
namespace {

struct Fields {
  const char* exchange;
  const char* token;
  const char* symbol;
  const char* product;
  const char* quantity;
};

std::optional<Fields> fields_of(std::string_view broker) {
  if (broker == "AngelOne") return Fields{"exchange", "symboltoken", "tradingsymbol", "producttype", "netqty"};
  if (broker == "AliceBlue") return Fields{"Exchange", "Token", "Tsym", "Pcode", "Netqty"};
  if (broker == "Dhan") return Fields{"exchangeSegment", "securityId", "tradingSymbol", "productType", "netQty"};
  if (broker == "Zerodha") return Fields{"exchange", "instrument_token", "tradingsymbol", "product", "quantity"};
  if (broker == "Finvasia") return Fields{"exch", "token", "tsym", "prd", "netqty"};
  if (broker == "Upstox" || broker == "Kotak" || broker == "Groww" || broker == "Firstock")
    return Fields{"exchange", "token", "symbol", "product", "quantity"};
  return std::nullopt;
}

std::string as_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

std::int64_t whole_quantity(const nlohmann::json& v) {
  double q = 0;
  if (v.is_number()) {
    q = v.get<double>();
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    char* end = nullptr;
    q = std::strtod(s.c_str(), &end);
    while (end && *end == ' ') ++end;
    if (s.empty() || !end || *end != '\0') throw PositionError(NON_INTEGRAL);
  } else {
    throw PositionError(NON_INTEGRAL);
  }
  if (!std::isfinite(q) || q != std::floor(q)) throw PositionError(NON_INTEGRAL);
  return static_cast<std::int64_t>(q);
}

}  // namespace

std::string exchange_of(std::string_view segment) {
  static const std::map<std::string_view, std::string_view> SEGMENTS = {
      {"NSE_EQ", "NSE"},   {"NSE_FNO", "NFO"},      {"BSE_EQ", "BSE"},      {"BSE_FNO", "BFO"},
      {"MCX_COMM", "MCX"}, {"NSE_CURRENCY", "CDS"}, {"BSE_CURRENCY", "BCD"}};
  auto it = SEGMENTS.find(segment);
  return std::string(it == SEGMENTS.end() ? segment : it->second);
}

std::string product(std::string_view code) { return normalize_product(code); }

std::vector<NetPosition> normalize(const nlohmann::json& rows, std::string_view broker) {
  const auto f = fields_of(broker);
  if (!f) throw PositionError(UNAVAILABLE);
  if (!rows.is_array()) throw PositionError(NOT_A_LIST);
  for (const auto& row : rows) {
    if (!row.is_object()) throw PositionError(INCOMPLETE);
    for (const char* key : {f->exchange, f->token, f->symbol, f->product, f->quantity})
      if (!row.contains(key)) throw PositionError(INCOMPLETE);
  }
  std::vector<NetPosition> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    NetPosition p;
    p.exchange = exchange_of(as_text(row.at(f->exchange)));
    p.token = as_text(row.at(f->token));
    p.symbol = as_text(row.at(f->symbol));
    p.product = product(as_text(row.at(f->product)));
    p.quantity = whole_quantity(row.at(f->quantity));
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::int64_t> position_in_platform_units(std::int64_t q, const marketdata::Contract& c,
                                                       bool fills_in_lots) {
  const std::int64_t lot = c.lot_size > 0 ? c.lot_size : 1;
  if (fills_in_lots && c.order_qty_in_lots && lot > 1) return q * lot;
  if (c.broker_lot_qty > 0 && c.lot_size > 0 && c.broker_lot_qty != c.lot_size) {
    if (q % c.broker_lot_qty != 0) return std::nullopt;
    return q / c.broker_lot_qty * lot;
  }
  return q;
}

std::vector<NetPosition> snapshot(BrokerAdapter& adapter, const ContractLookup& contract_of) {
  std::vector<NetPosition> rows;
  if (auto* source = dynamic_cast<PositionSource*>(&adapter)) {
    const std::string broker = source->position_broker();
    if (!fields_of(broker)) throw PositionError(UNAVAILABLE);
    auto read = [&] { return normalize(source->raw_positions(), broker); };
    if (auto* live = dynamic_cast<LiveAdapter*>(&adapter))
      rows = live->_timed("positions", read);
    else
      rows = read();
  } else {
    rows = adapter.net_positions();
  }
  for (auto& p : rows) {
    std::optional<marketdata::Contract> c;
    if (contract_of) c = contract_of(p.exchange, p.token);
    p.platform_quantity = c ? position_in_platform_units(p.quantity, *c, adapter.fills_in_lots())
                            : std::optional<std::int64_t>(p.quantity);
  }
  return rows;
}

}  // namespace velmora::engine::adapters
