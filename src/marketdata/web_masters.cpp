// Instrument files of the web brokers: Upstox, Groww, Kotak Neo and Firstock.
#include <cmath>
#include <stdexcept>

#include "marketdata/csv_reader.h"
#include "marketdata/instrument_parsers.h"
#include "marketdata/json_rows.h"
#include "marketdata/vocabulary.h"

namespace velmora::marketdata {

using detail::cell;
using detail::CsvHeader;
using detail::CsvReader;
using detail::is;
using detail::trim;
using detail::upper;

namespace {

constexpr std::int64_t IST_OFFSET_S = 5 * 3600 + 30 * 60;
// Kotak's nse_fo stamps count from 1980-01-01 (IST) rather than 1970.
constexpr std::int64_t KOTAK_NSE_FO_SHIFT_S = 315'511'200;

Date date_of_epoch(std::int64_t seconds) {
  return Date(std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

std::int64_t to_int(double v) {
  if (!std::isfinite(v) || v > 9.0e18 || v < -9.0e18) return 0;
  return static_cast<std::int64_t>(v);
}

std::string kind_of(std::string_view type) {
  type = trim(type);
  if (type == "CE" || type == "PE" || type == "FUT") return std::string(type);
  return {};
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::optional<Date> web_expiry(std::string_view text) {
  const std::string_view s = trim(text);
  bool numeric = !s.empty();
  int dots = 0;
  for (char c : s) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      numeric = false;
  }
  if (numeric && dots <= 1) {
    const double v = parse_number(s, 0);
    if (v > 100'000'000.0) {
      const double seconds = v > 100'000'000'000.0 ? v / 1000.0 : v;
      if (seconds > 1.0e11) return std::nullopt;  // beyond any plausible date
      return date_of_epoch(static_cast<std::int64_t>(std::floor(seconds)) + IST_OFFSET_S);
    }
  }
  return parse_date(s);
}

std::string web_underlying(std::string_view text) {
  std::string s = upper(text);
  replace_all(s, "NIFTY 50", "NIFTY");
  replace_all(s, "NIFTY BANK", "BANKNIFTY");
  if (s == "BSXOPT" || s == "BSXFUT") s = "SENSEX";
  if (s == "NATGASMINI") s = "NATURALGASM";
  return master_name(s);
}

std::vector<Contract> parse_upstox(std::string_view json) {
  std::vector<Contract> out;
  static constexpr std::string_view keys[] = {"segment",         "instrument_key",    "trading_symbol", "tick_size",
                                              "instrument_type", "underlying_symbol", "asset_symbol",   "expiry",
                                              "strike_price",    "lot_size",          "freeze_quantity"};
  detail::for_each_json_row(json, keys, [&](std::span<const std::string_view> v) {
    std::string_view segment = v[0];
    const std::string_view key = v[1], tsym = v[2], tick = v[3], itype = v[4], usym = v[5], asym = v[6], expiry = v[7],
                           strike = v[8], lot = v[9], freeze = v[10];
    if (trim(key).empty() || trim(tsym).empty()) return;
    segment = trim(segment);
    const char* exchange = segment == "NSE_EQ"   ? "NSE"
                           : segment == "BSE_EQ" ? "BSE"
                           : segment == "NSE_FO" ? "NFO"
                           : segment == "BSE_FO" ? "BFO"
                           : segment == "MCX_FO" ? "MCX"
                                                 : nullptr;
    if (!exchange) return;
    double tick_v = parse_number(tick, 5) / 100.0;
    if (tick_v == 0.0) tick_v = 0.05;
    const std::string_view ex(exchange);
    if (ex == "NSE" || ex == "BSE") {
      if (is(itype, "EQ") || is(itype, "A") || is(itype, "B"))
        out.push_back(make_equity("Upstox", ex, key, tsym, tsym, tick_v));
      return;
    }
    std::string master = web_underlying(trim(usym).empty() ? asym : usym);
    if (!in_universe(master)) return;
    std::string kind = kind_of(itype);
    if (kind.empty()) return;
    auto exp = web_expiry(expiry);
    if (!exp) return;
    Contract c = derivative("Upstox", ex, key, tsym, std::move(master), *exp, parse_number(strike, 0), std::move(kind));
    c.lot_size = to_int(parse_number(lot, 1));
    c.tick_size = tick_v;
    c.freeze_qty = to_int(parse_number(freeze, 0));
    if (ex == "MCX") {
      c.lot_size = mcx_point_value(c.underlying, parse_number(lot, 1));
      c.order_qty_in_lots = true;
      c.freeze_qty *= c.lot_size;
    }
    out.push_back(std::move(c));
  });
  return out;
}

std::vector<Contract> parse_groww(std::string_view text) {
  std::vector<Contract> out;
  CsvReader r(text);
  std::vector<std::string_view> row;
  if (!r.next(row)) return out;
  CsvHeader h;
  h.read(row);
  const int c_ex = h.col("exchange"), c_token = h.col("exchange_token"), c_tsym = h.col("trading_symbol"),
            c_type = h.col("instrument_type"), c_seg = h.col("segment"), c_usym = h.col("underlying_symbol"),
            c_exp = h.col("expiry_date"), c_strike = h.col("strike_price"), c_lot = h.col("lot_size"),
            c_tick = h.col("tick_size");
  while (r.next(row)) {
    const std::string_view token = trim(cell(row, c_token)), tsym = trim(cell(row, c_tsym));
    if (token.empty() || tsym.empty()) continue;
    const std::string_view ex = trim(cell(row, c_ex)), seg = trim(cell(row, c_seg));
    if ((ex != "NSE" && ex != "BSE") || (seg != "CASH" && seg != "FNO")) continue;
    double tick = parse_number(cell(row, c_tick), 0.05);
    if (tick == 0.0) tick = 0.05;
    if (seg == "CASH") {
      if (is(cell(row, c_type), "EQ")) out.push_back(make_equity("Groww", ex, token, tsym, tsym, tick));
      continue;
    }
    std::string master = web_underlying(cell(row, c_usym));
    if (!in_universe(master)) continue;
    std::string kind = kind_of(cell(row, c_type));
    if (kind.empty()) continue;
    auto exp = web_expiry(cell(row, c_exp));
    if (!exp) continue;
    Contract c = derivative("Groww", ex == "BSE" ? "BFO" : "NFO", token, tsym, std::move(master), *exp,
                            parse_number(cell(row, c_strike), 0), std::move(kind));
    c.lot_size = to_int(parse_number(cell(row, c_lot), 1));
    c.tick_size = tick;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Contract> parse_kotak(std::string_view segment_in, std::string_view text) {
  std::vector<Contract> out;
  std::string segment(trim(segment_in));
  for (char& c : segment)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const char* exchange = segment == "nse_cm"   ? "NSE"
                         : segment == "bse_cm" ? "BSE"
                         : segment == "nse_fo" ? "NFO"
                         : segment == "bse_fo" ? "BFO"
                         : segment == "mcx_fo" ? "MCX"
                                               : nullptr;
  if (!exchange) throw std::runtime_error("unknown Kotak Neo segment " + segment);
  const std::string_view ex(exchange);
  const bool cash = ex == "NSE" || ex == "BSE";
  CsvReader r(text);
  std::vector<std::string_view> row;
  if (!r.next(row)) return out;
  CsvHeader h;
  h.read(row, true);
  const int c_token = h.col("pSymbol"), c_seg = h.col("pExchSeg"), c_name = h.col("pSymbolName"),
            c_tsym = h.col("pTrdSymbol"), c_otype = h.col("pOptionType"), c_itype = h.col("pInstType"),
            c_pexp = h.col("pExpiryDate"), c_lexp = h.col("lExpiryDate"), c_lot = h.col("lLotSize"),
            c_freeze = h.col("lFreezeQty"), c_tick = h.col("dTickSize"), c_group = h.col("pGroup");
  int c_strike = h.col("dStrikePrice;");
  if (c_strike < 0) c_strike = h.col("dStrikePrice");
  while (r.next(row)) {
    const std::string_view token = trim(cell(row, c_token)), tsym = trim(cell(row, c_tsym));
    if (token.empty() || tsym.empty()) continue;
    const std::string_view row_seg = trim(cell(row, c_seg));
    if (!row_seg.empty() && !detail::iequals(row_seg, upper(segment))) continue;
    double tick = parse_number(cell(row, c_tick), 5) / 100.0;
    if (tick == 0.0) tick = 0.05;
    if (cash) {
      const std::string_view g = cell(row, c_group);
      if (!is(g, "EQ") && !is(g, "A") && !is(g, "B")) continue;
      std::string name = trim(cell(row, c_name)).empty() ? std::string(tsym) : web_underlying(cell(row, c_name));
      out.push_back(make_equity("Kotak", ex, token, tsym, name, tick));
      continue;
    }
    std::string master = web_underlying(cell(row, c_name));
    if (!in_universe(master)) continue;
    std::string kind;
    const std::string_view otype = trim(cell(row, c_otype)), itype = trim(cell(row, c_itype));
    if (otype == "CE" || otype == "PE")
      kind = std::string(otype);
    else if (itype.substr(0, 3) == "FUT" || itype == "IF" || itype == "SF")
      kind = "FUT";
    else
      continue;
    double stamp = parse_number(cell(row, c_pexp), 0);
    if (stamp <= 0) stamp = parse_number(cell(row, c_lexp), 0);
    if (stamp <= 0 || stamp > 1.0e11) continue;
    auto seconds = static_cast<std::int64_t>(stamp);
    if (segment == "nse_fo") seconds += KOTAK_NSE_FO_SHIFT_S;
    const Date exp = date_of_epoch(segment == "mcx_fo" ? seconds : seconds + IST_OFFSET_S);
    Contract c = derivative("Kotak", ex, token, tsym, std::move(master), exp,
                            parse_number(cell(row, c_strike), 0) / 100.0, std::move(kind));
    const double board = parse_number(cell(row, c_lot), 1);
    c.lot_size = to_int(board);
    c.tick_size = tick;
    const std::int64_t freeze = to_int(parse_number(cell(row, c_freeze), 0));
    c.freeze_qty = freeze;
    if (ex == "MCX") {
      c.lot_size = mcx_point_value(c.underlying, board);
      c.broker_lot_qty = to_int(board);
      if (c.broker_lot_qty > 0) c.freeze_qty = freeze / c.broker_lot_qty * c.lot_size;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Contract> parse_firstock(std::string_view exchange_in, std::string_view text) {
  const std::string exchange = upper(exchange_in);
  if (exchange == "NFO" || exchange == "BFO") return parse_shoonya_txt(exchange, text, "Firstock");
  std::vector<Contract> out;
  if (exchange != "NSE" && exchange != "BSE") return out;
  CsvReader r(text);
  std::vector<std::string_view> row;
  if (!r.next(row)) return out;
  CsvHeader h;
  h.read(row, true);
  const int c_token = h.col("Token"), c_tsym = h.col("TradingSymbol"), c_tick = h.col("TickSize"),
            c_isin = h.col("ISIN");
  while (r.next(row)) {
    const std::string_view token = trim(cell(row, c_token)), tsym = trim(cell(row, c_tsym));
    if (token.empty() || tsym.empty()) continue;
    const double tick = parse_number(cell(row, c_tick), 0.05);
    if (exchange == "NSE") {
      if (tsym.size() > 3 && tsym.substr(tsym.size() - 3) == "-EQ")
        out.push_back(make_equity("Firstock", "NSE", token, tsym, tsym.substr(0, tsym.size() - 3), tick));
    } else if (trim(cell(row, c_isin)).substr(0, 3) == "INE") {
      out.push_back(make_equity("Firstock", "BSE", token, tsym, tsym, tick));
    }
  }
  return out;
}

}  // namespace velmora::marketdata
