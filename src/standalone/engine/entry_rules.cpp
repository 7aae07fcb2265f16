/*
 * Turns what was typed on an order ticket into checked numbers, strikes, quantities and prices,
 * and builds the record of a flipped trade. Nothing here keeps changing state between calls:
 * market data comes in as a const ProcessData and results go out by value, except where levels are
 * set on a given record. Typed text goes through read_number or field_whole. Refusals the user can
 * correct mostly come back as message text, while BadField marks unreadable input and
 * runtime_error marks market data or a reply that cannot be used.
 */
#include "standalone/engine/entry_rules.h"

#include "standalone/engine/strikes.h"
#include "standalone/engine/tables.h"
#include "standalone/engine/trade_engine.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velmora::standalone {

namespace {

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Strict reading of a whole text as a finite number; none for anything else.
std::optional<double> read_number(const std::string& text) {
  const std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The end pointer must reach the end of the text, so "12a" is refused rather than read as 12.
  // strtod also accepts "inf" and "nan", which the finite test turns away.
  if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool is_zinc(const std::string& symbol) { return symbol == "ZINC"; }

const IndexInfo* index_of(const std::string& symbol) {
  for (const IndexInfo& i : index_table())
    if (symbol == i.name) return &i;
  return nullptr;
}

bool is_commodity(const std::string& symbol, const ProcessData& g) {
  for (const auto& [name, token] : g.MCXIndices)
    if (name == symbol) return true;
  return false;
}

std::string whole_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

std::optional<double> field_number(const std::string& text, const char* field) {
  // Blank means the field was not given and returns none; text that is present but unreadable
  // throws. Callers can therefore treat none as a choice and not as a typing error.
  if (trimmed(text).empty()) return std::nullopt;
  if (auto v = read_number(text)) return v;
  throw BadField(std::string("could not convert the ") + field + " field to a number: '" + text + "'");
}

std::int64_t field_whole(const std::string& text, const char* field) {
  const std::string t = trimmed(text);
  // A lone sign leaves no digit after it, so it is refused just like a blank field.
  std::size_t at = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  bool digits = at < t.size();
  for (std::size_t i = at; i < t.size(); ++i) digits = digits && t[i] >= '0' && t[i] <= '9';
  if (!digits) throw BadField(std::string("the ") + field + " field is not a whole number: '" + text + "'");
  // Nine digits at most: times any lot size or freeze limit it stays far inside 64 bits.
  if (t.size() - at > 9) throw BadField(std::string("the ") + field + " field is too large: '" + text + "'");
  return std::stoll(t);
}

// The first failing rule decides the message, so the order of the tests is what the user sees.
// Unreadable text in qty, sl, target or sl1 throws BadField through the field readers, even when
// the matching option is plain.
std::optional<std::string> check_fields(const TicketFields& f) {
  if (f.capital) {
    if (trimmed(f.qty).empty()) return "Capital Value cannot be Empty";
    if (field_whole(f.qty, "qty") == 0) return "Capital Value cannot be 0";
  }
  const auto sl = field_number(f.sl, "sl");
  if (sl && *sl == 0) return "Stoploss cannot be 0";
  const auto target = field_number(f.target, "target");
  if (target && *target == 0) return "Target cannot be 0";
  const auto sl1 = field_number(f.sl1, "sl1");
  if (sl1 && *sl1 == 0) return "SL-L cannot be 0";
  if (f.tsl) {
    if (!sl) return "Stoploss cannot be Empty";
    // read_number is used here instead of field_number so that unreadable text gets the same
    // message as a blank, not an exception. Both values must exist before they are compared: X 2
    // with Y 3 is refused, X 3 with Y 2 passes.
    const auto x = read_number(f.x);
    const auto y = read_number(f.y);
    if (!x || !y) return "X and Y Cannot be Empty";
    if (*y > *x) return "Trailing SL X can't be less than Y";
    if (*x == 0) return "Trailing SL X can't be 0";
    if (*y == 0) return "Trailing SL Y can't be 0";
  }
  if (f.t2c) {
    if (trimmed(f.t2c_value).empty()) return " Trail sl to cost Cannot be Empty";
    const auto v = read_number(f.t2c_value);
    if (!v) return "Trail sl to cost Cannot be Empty";
    if (*v == 0) return " Trail sl to cost Cannot be 0";
  }
  return std::nullopt;
}

bool is_exchange(const std::string& symbol) { return symbol == "NSE" || symbol == "BSE"; }

// The meaning of `count` depends on the symbol: for NSE and BSE it is the quantity itself, for the
// rest it is a number of lots that qty_calc converts with the lot size table. Exchanges are tested
// first, then commodities, and what remains is sized as an index.
SymbolSize symbol_size(const std::string& symbol, std::int64_t count, const ProcessData& g) {
  SymbolSize s;
  if (is_exchange(symbol)) {
    s.quantity = count;
    s.max_qty = count * 90000;
    s.under_sym = "nf_price";
    s.under_symbol = symbol;
    return s;
  }
  if (is_commodity(symbol, g)) {
    const auto& m = maxqtysize();
    auto it = m.find(symbol);
    if (it == m.end()) throw std::runtime_error("no largest order quantity for " + symbol);
    s.quantity = qty_calc(g.lotsize, symbol, static_cast<double>(count));
    s.max_qty = it->second;
    s.under_sym = symbol + "_price";
    s.under_symbol = symbol;
    return s;
  }
  struct Row {
    const char* name;
    std::int64_t max;
    const char* key;
  };
  // The price keys must match those in under_price_key, which lists the same indices.
  static const Row rows[] = {{"BANKEX", 600, "bankex_price"},
                             {"BANKNIFTY", 900, "bnf_price"},
                             {"FINNIFTY", 1800, "fnnf_price"},
                             {"MIDCPNIFTY", 2800, "mdcpnf_price"},
                             {"SENSEX", 1000, "sensex_price"}};
  const Row* row = nullptr;
  for (const Row& r : rows)
    if (symbol == r.name) row = &r;
  // NIFTY has no row of its own. It and any symbol not in the table get NIFTY's lot size, the 1800
  // limit and the "nf_price" key.
  const std::string lot_key = row ? row->name : "NIFTY";
  s.quantity = qty_calc(g.lotsize, lot_key, static_cast<double>(count));
  s.max_qty = row ? row->max : 1800;
  s.under_sym = row ? row->key : "nf_price";
  s.under_symbol = lot_key;
  return s;
}

std::optional<std::string> underlying_checks(const TicketFields& f, const std::string& option, double u) {
  if (option != "CE" && option != "PE") return std::nullopt;
  const bool ce = option == "CE";
  const bool buy = f.side == "BUY";
  // A call bought and a put sold gain as the underlying rises.
  const bool up = ce == buy;
  if (f.target_type == "UNDERLYING") {
    if (const auto t = field_number(f.target, "target")) {
      // A sold put has ce and buy both false, so `up` is true: its target may not lie below the
      // underlying and its stop may not lie above it. A level equal to the underlying passes in
      // both directions.
      if (up && *t < u) return "Target cannot be < LTP.";
      if (!up && *t > u) return "Target cannot be > LTP.";
    }
  }
  if (f.sl_type == "UNDERLYING") {
    if (const auto s = field_number(f.sl, "sl")) {
      if (up && *s > u) return "SL cannot be > LTP.";
      if (!up && *s < u) return "SL cannot be < LTP.";
    }
  }
  return std::nullopt;
}

std::vector<std::string> options_of(const std::string& cepe) {
  if (cepe == "CE&&PE") return {"CE", "PE"};
  if (cepe == "CE" || cepe == "PE") return {cepe};
  // One empty option, not an empty list, so a loop over the result still runs once for an
  // instrument without an option side.
  return {""};
}

std::string atm_text(const std::string& symbol, const ProcessData& g) {
  if (const IndexInfo* i = index_of(symbol)) return g.*(i->atm);
  auto it = g.mcx_atm.find(symbol);
  // An unknown commodity gives empty text, which resolve_strike reports as an ATM strike that is
  // not there yet.
  return it == g.mcx_atm.end() ? std::string() : it->second;
}

double strike_number(const std::string& text) {
  const auto v = read_number(text);
  if (!v) throw BadField("not a strike: '" + text + "'");
  return *v;
}

// Accepts a plain strike, an ATM label or a counted label such as "2 OTM". With an ATM of 24000
// and a step of 50, "2 OTM" gives 24100 for a call and 23900 for a put. Only counted labels fill
// g_stk; the other two leave it as constructed.
ResolvedStrike resolve_strike(const std::string& text, const std::string& option, const std::string& symbol,
                              const ProcessData& g) {
  ResolvedStrike out;
  const bool atm = text.find("ATM") != std::string::npos;
  const bool otm = text.find("OTM") != std::string::npos;
  const bool itm = text.find("ITM") != std::string::npos;
  if (!atm && !otm && !itm) {
    out.strike = strike_number(text);
    return out;
  }
  const std::string a = atm_text(symbol, g);
  const auto atm_value = read_number(a);
  if (!atm_value) throw std::runtime_error("no ATM strike of " + symbol + " yet");
  // ZINC keeps the fraction of its strikes; other symbols are cut to whole numbers here and again
  // after the offset is added.
  const double base = is_zinc(symbol) ? *atm_value : std::trunc(*atm_value);
  if (atm) {
    out.strike = base;
    return out;
  }
  // The count is the text before the first space, so "2OTM" fails to read and is refused. A
  // fractional count such as "1.5 OTM" is refused as well.
  const std::string count_text = trimmed(text.substr(0, text.find(' ')));
  const auto n = read_number(count_text);
  if (!n || *n != std::trunc(*n)) throw BadField("not a strike label: '" + text + "'");
  double step = 0;
  bool whole_step = false;
  if (auto it = atm_numb().find(symbol); it != atm_numb().end()) {
    step = it->second;
    // Steps from atm_numb print the offset without decimals. Steps from MCX_Range go through
    // as_held instead, because rounding to a whole number would lose a fractional offset.
    whole_step = true;
  } else if (auto m = g.MCX_Range.find(symbol); m != g.MCX_Range.end()) {
    step = m->second;
  } else {
    throw std::runtime_error("no strike step for " + symbol);
  }
  const double offset = *n * step;
  // Out of the money lies above the ATM for a call and below it for a put, so the sign turns round
  // for PE. An empty option follows the call's direction.
  const bool plus = (option == "PE") ? itm : otm;
  out.strike = base + (plus ? offset : -offset);
  if (!is_zinc(symbol)) out.strike = std::trunc(out.strike);
  // The form is sign, space, distance, for example " + 100". flipped_record later finds the sign
  // and reads the distance back, so a change of format has to be made in both places.
  out.g_stk = std::string(" ") + (plus ? "+" : "-") + " " + (whole_step ? whole_text(offset) : as_held(offset));
  return out;
}

std::string ticket_product(const std::string& p) {
  if (p == "MIS") return "I";
  if (p == "NRML") return "M";
  return "CNC";
}
// Differs from ticket_product in its fallback: whatever is not MIS becomes "M" here, while the
// ticket turns unknown products into "CNC".
std::string chain_product(const std::string& p) { return p == "MIS" ? "I" : "M"; }

// Prices a limit order past the given price, by 1% or 5%, so that it can fill like a market order.
// Rounding to a tenth goes further the same way: buying at 101.3 with 5% gives 106.365 and then
// 106.4, selling gives 96.235 and then 96.2.
double entry_limit_price(const std::string& side, bool perc1, double price) {
  const bool buy = side == "BUY";
  const double f = buy ? (perc1 ? 1.01 : 1.05) : (perc1 ? 0.99 : 0.95);
  double tenths = price * f * 10;
  // 100 x 1.05 is 105.00000000000001 in doubles: a product on a tenth stays on it.
  if (std::abs(tenths - std::nearbyint(tenths)) < 1e-7) tenths = std::nearbyint(tenths);
  return (buy ? std::ceil(tenths) : std::floor(tenths)) / 10;
}

std::int64_t bought_lots(double capital, double price, double lot_size) {
  // The cost of one lot is cut to a whole number before dividing. At 120.55 with a lot of 75 it is
  // 9041.25, taken as 9041, so a capital of 50000 buys 5 lots.
  const double premium = std::trunc(price * lot_size);
  // Written as a negated comparison so that NaN is caught along with zero and negatives. A lot
  // costing less than 1 also ends here, since it was cut to 0, and the division below never sees a
  // zero.
  if (!(premium > 0)) return 0;
  return static_cast<std::int64_t>(std::trunc(capital / premium));
}

std::int64_t shares_for(double capital, double price) {
  if (!(price > 0)) return 0;
  return static_cast<std::int64_t>(std::floor(capital / price));
}

std::string span_contract(const std::string& symbol, const std::string& expiry) {
  // expiry YYYY-MM-DD
  if (expiry.size() != 10 || expiry[4] != '-' || expiry[7] != '-')
    throw std::runtime_error("not an expiry: '" + expiry + "'");
  auto it = mon_dict().find(expiry.substr(5, 2));
  if (it == mon_dict().end()) throw std::runtime_error("not an expiry: '" + expiry + "'");
  // Day, then the month text from mon_dict, then the last two digits of the year. Only the
  // separators and the month have been checked by now; the day is passed on as it is.
  return symbol + "-" + expiry.substr(8, 2) + it->second + expiry.substr(2, 2);
}

std::string span_body(const SpanPosition& p) {
  // The ordered type keeps the keys in the order they are added, where plain nlohmann::json would
  // sort them by name.
  nlohmann::ordered_json pos;
  pos["contract"] = span_contract(p.symbol, p.expiry);
  auto ex = exch_dict().find(p.symbol);
  // A symbol that exch_dict does not list is sent as MCX.
  pos["exchange"] = ex == exch_dict().end() ? std::string("MCX") : ex->second;
  pos["product"] = p.option.empty() ? "FUTURE" : "OPTION";
  pos["qty"] = p.lot;
  pos["strikePrice"] = p.option.empty() ? std::int64_t{0} : static_cast<std::int64_t>(std::trunc(p.strike));
  pos["tradeType"] = p.side;
  // A future has strike 0 and no optionType key at all. For an option, at() throws if opt_dict
  // does not know the text.
  if (!p.option.empty()) pos["optionType"] = opt_dict().at(p.option);
  nlohmann::ordered_json body;
  body["position"] = nlohmann::ordered_json::array({pos});
  return body.dump();
}

double span_margin(const std::string& reply) {
  const auto j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw std::runtime_error("SPAN reply is not JSON");
  auto it = j.find("totalPositionMargin");
  if (it == j.end()) throw std::runtime_error("SPAN reply without totalPositionMargin");
  // Starting from NaN lets one test below reject a null, an unreadable text, zero and a negative
  // alike. A margin sent as a numeric string is accepted.
  double m = NaN;
  if (it->is_number()) m = it->get<double>();
  if (it->is_string()) m = read_number(it->get<std::string>()).value_or(NaN);
  if (!(m > 0) || !std::isfinite(m)) throw std::runtime_error("SPAN margin is not above 0: " + it->dump());
  return m;
}

// Needs a margin above 0, which span_margin guarantees for its results. A capital of 100000 over a
// margin of 45000 gives 2 lots and no message; a capital of 40000 gives 0 lots and the message,
// which quotes both amounts as the caller passed them.
SpanLots span_lots_option(double margin, const std::string& margin_as_given, double capital,
                          const std::string& capital_as_typed) {
  SpanLots out;
  out.lots = static_cast<std::int64_t>(std::floor(capital / margin));
  if (out.lots <= 0) {
    out.lots = 0;
    out.message = "Margin 1Lot: " + margin_as_given + " >= " + capital_as_typed;
  }
  return out;
}

SpanLots span_lots_future(double margin, double capital) {
  SpanLots out;
  // Clamped so that a negative capital gives 0 lots. Unlike the option case, the message is set
  // whether or not a lot fits.
  out.lots = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(capital / margin)));
  out.message = "Margin 1 Lot: " + thousands(margin);
  return out;
}

std::string thousands(double v) {
  char buf[64];
  // The sign is left out while formatting, since a minus would be counted as a digit in the
  // grouping; it is put back at the end.
  std::snprintf(buf, sizeof buf, "%.2f", std::abs(v));
  std::string s = buf;
  const auto dot = s.find('.');
  std::string whole = s.substr(0, dot);
  std::string out;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: 1234567.5 has seven
    // whole digits, so commas fall before the second and fifth, giving 1,234,567.50.
    if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
    out += whole[i];
  }
  return (v < 0 ? "-" : "") + out + s.substr(dot);
}

// Records the ticket's settings as they were typed, with a number or an empty text for each value.
// apply_edit later compares the Edit Trade fields with these entries, so the key names are shared
// with it.
std::map<std::string, Value> build_data_dict(const TicketFields& f) {
  auto num_or_blank = [](const std::string& text, const char* name) {
    const auto v = field_number(text, name);
    return v ? Value::of(*v) : Value::of("");
  };
  std::map<std::string, Value> d;
  d["target"] = num_or_blank(f.target, "target");
  d["sl"] = num_or_blank(f.sl, "sl");
  d["sl1"] = num_or_blank(f.sl1, "sl1");
  // The units depend on the values stored just above, so those lines must come first. A blank
  // value gets a blank unit, even if the ticket still has one selected.
  d["target_type"] = Value::of(d["target"].is_number() ? f.target_type : "");
  d["sl_type"] = Value::of(d["sl"].is_number() ? f.sl_type : "");
  d["sl1_type"] = Value::of(d["sl1"].is_number() ? f.sl1_type : "");
  d["tsl"] = Value::of_flag(f.tsl);
  // With trailing off the text of x and y is not read, so leftovers in those fields cannot throw.
  d["x"] = f.tsl ? num_or_blank(f.x, "xx") : Value::of("");
  d["y"] = f.tsl ? num_or_blank(f.y, "yy") : Value::of("");
  d["tsl_type"] = Value::of(f.tsl ? f.tsl_type : "");
  d["t2c"] = Value::of_flag(f.t2c);
  d["t2c_type"] = Value::of(f.t2c ? f.t2c_type : "");
  d["t2c_price"] = f.t2c ? num_or_blank(f.t2c_value, "sl_to_cost") : Value::of("");
  return d;
}

// Holds the same keys as build_data_dict, with both flags off. A key added there belongs here too.
std::map<std::string, Value> blank_data_dict() {
  std::map<std::string, Value> d;
  for (const char* k :
       {"target", "target_type", "sl", "sl_type", "sl1", "sl1_type", "x", "y", "tsl_type", "t2c_type", "t2c_price"})
    d[k] = Value::of("");
  d["tsl"] = Value::of_flag(false);
  d["t2c"] = Value::of_flag(false);
  return d;
}

std::optional<std::string> absolute_checks(const TicketFields& f, double price) {
  const auto sl = field_number(f.sl, "sl");
  if (!sl) return std::nullopt;
  const auto target = field_number(f.target, "target");
  const bool buy = f.side == "BUY";
  if (f.sl_type == "ABSOLUTE") {
    // These levels are prices of the traded instrument itself, so only the order's side matters;
    // whether it is a call or a put plays no part, unlike in underlying_checks. A level equal to
    // the price passes.
    if (buy && *sl > price) return "Stoploss > LTP";
    if (!buy && *sl < price) return "Stoploss < LTP";
  }
  if (f.target_type == "ABSOLUTE" && target) {
    if (buy && *target < price) return "Target < LTP";
    if (!buy && *target > price) return "Target > LTP";
  }
  return std::nullopt;
}

void ticket_levels(TradeRecord& r) {
  LevelOptions o;
  o.round_target = true;
  o.keep_bought_mtm_target = true;
  set_entry_levels(r, o);
}

void flip_levels(TradeRecord& r) { set_entry_levels(r, LevelOptions{}); }

// Reads and checks the price of a waiting order, and its trigger when the kind is SL. A refusal is
// told by a message, and order_price may already be filled by then, so the message has to be
// looked at first. bad_text separates unreadable text from a blank or misplaced price.
PendingPrices pending_prices(const std::string& kind, const std::string& side, const std::string& price_text,
                             const std::string& trigger_text, double ltp) {
  PendingPrices out;
  const std::string pt = trimmed(price_text);
  if (pt.empty()) {
    out.message = "!!! Enter Order Price !!!";
    return out;
  }
  const auto price = read_number(pt);
  if (!price) {
    out.message = "!!! InCorrect Order Price !!!";
    out.bad_text = true;
    return out;
  }
  // The order carries the rounded price, while the comparisons below use the number as typed.
  out.order_price = hd_round(*price);
  // Stays empty for kinds other than SL, so it may be dereferenced only behind a test for that
  // kind.
  std::optional<double> trigger;
  if (kind == "SL") {
    const std::string tt = trimmed(trigger_text);
    if (tt.empty()) {
      out.message = "!!! Enter Order Trigger !!!";
      return out;
    }
    trigger = read_number(tt);
    if (!trigger) {
      out.message = "!!! InCorrect Order Trigger !!!";
      out.bad_text = true;
      return out;
    }
    out.order_trigger = hd_round(*trigger);
  }
  if (side == "BUY") {
    if (kind == "LMT" && ltp < *price) {
      out.message = "!!! Order Price > LTP!!!";
      return out;
    }
    if (kind == "SL") {
      // A buy stop needs its trigger at or below its limit: trigger 101 with price 102 passes,
      // trigger 103 is refused. The sell side mirrors this.
      if (*price < *trigger) {
        out.message = "!!! Trigger > Price !!!";
        return out;
      }
      out.pend_check = ltp > *price;
    }
  } else {
    if (kind == "LMT" && ltp > *price) {
      out.message = "!!! Order Price < LTP!!!";
      return out;
    }
    if (kind == "SL" && *trigger < *price) {
      out.message = "!!! Price > Trigger !!!";
      return out;
    }
    out.pend_check = ltp < *price;
  }
  return out;
}

// Checks the text alone. Which side of the current underlying price the level lies on is not
// examined here.
UnderlyingLevel underlying_level(const std::string& text) {
  UnderlyingLevel out;
  const std::string t = trimmed(text);
  if (t.empty()) {
    out.message = "!!! Enter Underlying Price !!!";
    return out;
  }
  const auto v = read_number(t);
  if (!v) {
    out.message = "!!! InCorrect Underlying Price !!!";
    out.bad_text = true;
    return out;
  }
  out.level = hd_round(*v);
  return out;
}

std::string under_price_key(const std::string& symbol, const ProcessData& g) {
  static const std::map<std::string, std::string> keys{{"BANKNIFTY", "bnf_price"}, {"NIFTY", "nf_price"},
                                                       {"FINNIFTY", "fnnf_price"}, {"MIDCPNIFTY", "mdcpnf_price"},
                                                       {"SENSEX", "sensex_price"}, {"BANKEX", "bankex_price"}};
  if (auto it = keys.find(symbol); it != keys.end()) return it->second;
  if (is_commodity(symbol, g)) return symbol + "_price";
  // An unknown symbol, NSE and BSE included, gives an empty key, where symbol_size would fall back
  // to "nf_price".
  return {};
}

// Starts from a full copy of the old trade and then clears what belonged to that trade alone. A
// field added to TradeRecord is therefore carried into the new trade unless it is reset here too.
// Levels are left unset; this function does not work out new ones.
std::optional<TradeRecord> flipped_record(const TradeRecord& old, const FlipContext& c) {
  TradeRecord r = old;
  if (c.kind == FlipKind::option) {
    if (c.from_tradebook) {
      r.CE_PE = old.CE_PE == "CE" ? "PE" : "CE";
    } else {
      // Outside the tradebook a record without an option side cannot be flipped and gives none.
      // From the tradebook, anything other than CE becomes CE.
      if (old.CE_PE != "CE" && old.CE_PE != "PE") return std::nullopt;
      r.CE_PE = old.CE_PE == "CE" ? "PE" : "CE";
    }
    if (c.atm_setting == "ATM/OTM/ITM" && !old.g_stk.empty()) {
      // Turning the sign keeps the new option equally far in or out of the money. A call at " +
      // 100" flips to " - 100", and with the ATM now at 24000 the put's strike becomes 23900. The
      // distance is taken from the ATM in the context, not from the old strike.
      std::string inv = old.g_stk;
      if (inv.find('-') != std::string::npos) {
        inv[inv.find('-')] = '+';
      } else if (inv.find('+') != std::string::npos) {
        inv[inv.find('+')] = '-';
      }
      // The stored form has a space between sign and distance, which read_number would refuse, so
      // the signs are blanked in a copy and applied separately.
      std::string digits = inv;
      for (char& ch : digits)
        if (ch == '+' || ch == '-') ch = ' ';
      const auto dist = read_number(digits);
      const auto atm = read_number(c.atm);
      if (!dist || !atm) throw std::runtime_error("cannot move the strike of " + old.idx + " around the ATM");
      const double signed_dist = inv.find('-') != std::string::npos ? -*dist : *dist;
      double strike = *atm + signed_dist;
      if (!is_zinc(old.SYMBOL)) strike = std::trunc(strike);
      r.g_stk = inv;
      r.STRIKE = Value::of(strike);
    }
  } else {
    // ExitSide is the letter of the order that closes the trade, so it has to change together with
    // BUY_SELL.
    if (old.BUY_SELL == "BUY") {
      r.BUY_SELL = "SELL";
      r.ExitSide = "B";
    } else {
      r.BUY_SELL = "BUY";
      r.ExitSide = "S";
    }
  }
  r.reentry_of = old.idx;
  r.idx = c.idx;
  // NaN means no level is set; a 0 would count as a real price in comparisons.
  r.Target = r.Stop_Loss = r.UN_TR = r.UN_SL = r.StopLossPrice = r.TargetTrailt2c = r.TargetTrail = NaN;
  r.ENTRY = Value::of("");
  r.EXIT = Value::of("");
  r.EXIT_TYPE.clear();
  r.Exit_Time.clear();
  r.update_msg.clear();
  r.PNL = 0;
  r.LTP = 0;
  r.ENTRY_TIME = c.time;
  r.status = STATUS_CURRENT;
  r.sl_check = r.sqf = r.half_exit = r.partial_exit = r.cancel_pending = r.update_clicked = r.checkbox = false;
  r.trail_now = Value::of_flag(false);
  r.t2c = Value::of_flag(false);
  r.trail_exit.reset();
  r.tsl_price = r.tsl_trigger = r.t2c_price = r.t2c_trigger = 0;
  r.sl_order.clear();
  r.tr_order.clear();
  // What the engine knew of the old trade's orders and splits is not the new trade's.
  r.sl_unknown = r.tr_unknown = r.exit_unknown = r.sl_exit = false;
  r.part_of.clear();
  r.order_tag.clear();
  r.order_sent_ns = 0;
  r.entry_state.clear();
  r.order_id.clear();
  r.cancel_unconfirmed.clear();
  // A flip of an entry's held units re-enters as a flip of a trade does, at the market, for the
  // units held (the trade they become bounds it again once its exit is done).
  if (old.part_filled) {
    // Read from `old`, and before r.held_qty is cleared below. If nothing is held, the copied
    // quantity stays.
    if (old.held_qty > 0) r.QTY = old.held_qty;
    r.order_type.clear();
    r.order_price = r.order_trigger = NaN;
    r.market_entry = r.pend_check = false;
  }
  r.book_unread = r.cancel_refused = r.part_filled = r.filled_before_cancel = r.cancel_taken = false;
  r.held_qty = r.held_out = 0;
  r.held_avg = 0;
  r.open_alarm.clear();
  r.exit_reason.clear();
  r.cancel_by.clear();
  r.orders.clear();
  r.opposite_qty = 0;
  r.broker_checked = false;
  auto type_of = [&](const char* k) {
    auto it = r.data_dict.find(k);
    return it == r.data_dict.end() || !it->second.is_text() ? std::string() : it->second.text;
  };
  // UNDERLYING and ABSOLUTE levels are fixed prices chosen for the old direction, and would fall
  // on the wrong side or on another contract after the flip. One such unit blanks the whole
  // dictionary, trailing and cost settings included; a 20 PTS target is lost if the stop is
  // ABSOLUTE. Settings in other units carry over.
  for (const char* k : {"target_type", "sl_type"}) {
    const std::string t = type_of(k);
    if (t == "UNDERLYING" || t == "ABSOLUTE") {
      r.data_dict = blank_data_dict();
      break;
    }
  }
  return r;
}

}  // namespace velmora::standalone
