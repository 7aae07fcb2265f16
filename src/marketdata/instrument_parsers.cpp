/*
 * Turns the instrument files of several brokers into one common list of contracts. The text
 * parsers look up their columns by header name, the JSON one by a fixed key list, and then each
 * row passes the same filters: a known underlying, an option or future kind, a readable expiry and
 * a token. Rows that fail are dropped silently, while cash scrips take a shorter path of their
 * own. The common builders fill the identity of a contract, and the parser adds lot, tick and the
 * MCX conversion afterwards. The only state kept between calls is the daily record of logged
 * fallback notes, guarded by a mutex.
 */
#include "marketdata/instrument_parsers.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/india_day.h"
#include "base/log.h"
#include "marketdata/csv_reader.h"
#include "marketdata/json_rows.h"
#include "marketdata/vocabulary.h"

namespace velmora::marketdata {

using detail::cell;
using detail::CsvHeader;
using detail::CsvReader;
using detail::iequals;
using detail::is;
using detail::same;
using detail::trim;
using detail::upper;

namespace {

// Exchange board lots by master name, for files that give no usable MCX lot.
constexpr std::pair<std::string_view, double> MCX_BOARD_LOTS[] = {
    {"ALUMINI", 1},      {"ALUMINIUM", 5},     {"CARDAMOM", 100},  {"COPPER", 2500},   {"COTTON", 25},
    {"COTTONOIL", 5},    {"CRUDEOIL", 100},    {"CRUDEOILM", 10},  {"ELECDMBL", 50},   {"GOLD", 1},
    {"GOLDGUINEA", 8},   {"GOLDM", 100},       {"GOLDPETAL", 1},   {"GOLDTEN", 10},    {"KAPAS", 4},
    {"LEAD", 5},         {"LEADMINI", 1},      {"MCXBULLDEX", 30}, {"MCXMETLDEX", 40}, {"MENTHAOIL", 360},
    {"NATGASMINI", 250}, {"NATURALGAS", 1250}, {"NICKEL", 250},    {"SILVER", 30},     {"SILVER100", 100},
    {"SILVERM", 5},      {"SILVERMIC", 1},     {"STEELREBAR", 5},  {"ZINC", 5},        {"ZINCMINI", 1},
};

// The spellings a file may use for one master name (board-lot maps are keyed by the file's symbol).
std::vector<std::string_view> spellings(std::string_view master) {
  // The order is the order of lookup. NATURALGASM is not in the built-in table, so its second
  // spelling NATGASMINI finds the lot of 250.
  if (master == "NATURALGASM") return {"NATURALGASM", "NATGASMINI", "NATURALGASMINI"};
  if (master == "CRUDEOILM") return {"CRUDEOILM", "CRUDEOILMINI"};
  // This view points into the caller's text, which must outlive the returned list.
  return {master};
}

// Rounds to four decimals, which removes the binary noise left by dividing a price in hundredths
// by 100.
double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

// Truncates towards zero, so 75.9 gives 75. Casting a double outside the 64-bit range is undefined
// behaviour, hence the bounds just inside 2^63 (about 9.22e18); such values, infinities and NaN
// give 0.
std::int64_t to_int(double v) {
  if (!std::isfinite(v) || v > 9.0e18 || v < -9.0e18) return 0;
  return static_cast<std::int64_t>(v);
}

bool ends_with_icase(std::string_view s, std::string_view suffix) {
  s = trim(s);
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Returns 1 to 12 in any letter case, or 0 for text that is no month, which callers treat as
// failure.
int month_of(std::string_view abbr) {
  static constexpr std::string_view names[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                               "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  if (abbr.size() != 3) return 0;
  for (int i = 0; i < 12; ++i)
    if (iequals(abbr, names[i])) return i + 1;
  return 0;
}

bool all_digits(std::string_view s) {
  // An empty text is refused here, because the loop alone would accept it.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The value of a short run of ASCII digits (checked by the caller).
int digits_value(std::string_view s) {
  // There is no overflow check: callers pass a day of at most two digits or a year of at most
  // four.
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::optional<Date> make_date(int y, int m, int d) {
  Date out{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
           std::chrono::day(static_cast<unsigned>(d))};
  // Rejects dates the calendar does not have, such as 31 February or month 0.
  if (!out.ok()) return std::nullopt;
  return out;
}

// Day (one or two digits), a month abbreviation, an optional separator, then a year of `ydigits`.
std::optional<Date> day_month_year(std::string_view s, char sep, std::size_t ydigits) {
  // A `sep` of 0 means the parts are run together. "28NOV24" with two year digits reads day 28,
  // then month 11, then "24", and gives 28 November 2024.
  std::size_t i = 0;
  while (i < s.size() && i < 2 && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0) return std::nullopt;
  const int d = digits_value(s.substr(0, i));
  if (sep) {
    if (i >= s.size() || s[i] != sep) return std::nullopt;
    ++i;
  }
  if (i + 3 > s.size()) return std::nullopt;
  const int m = month_of(s.substr(i, 3));
  if (!m) return std::nullopt;
  i += 3;
  if (sep) {
    if (i >= s.size() || s[i] != sep) return std::nullopt;
    ++i;
  }
  std::string_view y = s.substr(i);
  // The year must be all that is left, so trailing text rejects the date and no input fits two of
  // the forms parse_date tries.
  if (y.size() != ydigits || !all_digits(y)) return std::nullopt;
  int year = digits_value(y);
  // Two-digit years below 69 belong to this century: 68 gives 2068 and 69 gives 1969.
  if (ydigits == 2) year += year < 69 ? 2000 : 1900;
  return make_date(year, m, d);
}

}  // namespace

// Returns `fallback` for empty text, text that is only partly a number, and non-finite values. The
// result is therefore finite unless the caller's own fallback is not, which lets a caller pass NAN
// to detect a bad cell.
double parse_number(std::string_view text, double fallback) {
  std::string_view s = trim(text);
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fallback;
  // Most cells are short plain decimals ("24500.00000", "75.0"): their digits as one integer below
  // 2^53 and a power of ten up to 10^15 are both exact, so one division rounds exactly as the full
  // conversion does. Anything else (more digits, exponents, a bare point) takes the full path.
  {
    std::size_t i = s.front() == '-' ? 1 : 0;
    // Doubles as the sign flag further down: it is 1 exactly when the text starts with a minus.
    const std::size_t int_begin = i;
    // A very long run of digits may wrap around here. That does no harm, because the limit of 15
    // digits below then discards the value.
    std::uint64_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') digits = digits * 10 + static_cast<unsigned>(s[i++] - '0');
    std::size_t count = i - int_begin, scale = 0;
    bool plain = count > 0;
    if (plain && i < s.size() && s[i] == '.') {
      const std::size_t frac_begin = ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') digits = digits * 10 + static_cast<unsigned>(s[i++] - '0');
      scale = i - frac_begin;
      count += scale;
      // A point without digits after it is left to the full conversion.
      plain = scale > 0;
    }
    if (plain && i == s.size() && count <= 15) {
      static constexpr double POW10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
      // "24500.00000" arrives here as 2450000000 with a scale of 5, and dividing by 1e5 gives
      // 24500.
      const double v = static_cast<double>(digits) / POW10[scale];
      return int_begin ? -v : v;
    }
  }
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "12abc" gives the fallback. The last test catches "inf"
  // and "nan", which from_chars reads as valid numbers.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return fallback;
  return v;
}

std::optional<Date> parse_date(std::string_view text) {
  std::string_view s = trim(text);
  if (s.empty()) return std::nullopt;
  // Year-month-day first, read in place: most files write their expiries so.
  auto digits_at = [&s](std::size_t at, std::size_t count) {
    int v = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // Text after the tenth character is ignored, so "2024-11-28 14:30:00" gives 28 November 2024.
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    const int y = digits_at(0, 4), m = digits_at(5, 2), d = digits_at(8, 2);
    if (y >= 0 && m >= 0 && d >= 0)
      if (auto date = make_date(y, m, d)) return date;
  }
  // The remaining forms are 28NOV2024, 28-NOV-2024 and 28NOV24, tried in that order.
  if (auto d = day_month_year(s, 0, 4)) return d;
  if (auto d = day_month_year(s, '-', 4)) return d;
  return day_month_year(s, 0, 2);
}

namespace {

// Members a contract below does not name keep their defaults, as intended.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// A cash scrip. Each text is built in its place in the new contract: cheaper than assigning into
// the empty strings of a contract made first.
Contract equity_of(std::string_view broker, std::string_view exchange, std::string_view token,
                   std::string_view trading_symbol, std::string_view name, double tick) {
  // Designated initializers must follow the order in which Contract declares its members, or this
  // does not compile. A blank name falls back to the trading symbol, and a tick of 0 becomes 0.05.
  return Contract{.broker = std::string(broker),
                  .exchange = std::string(exchange),
                  .token = std::string(trim(token)),
                  .trading_symbol = std::string(trim(trading_symbol)),
                  .underlying = upper(trim(name).empty() ? trading_symbol : name),
                  .option_type = std::string("EQ"),
                  .lot_size = 1,
                  .tick_size = tick == 0.0 ? 0.05 : tick};
}

// A dated option or future, built as equity_of builds a scrip.
Contract derivative_of(std::string_view broker, std::string_view exchange, std::string_view token,
                       std::string_view tsym, std::string_view master, Date expiry, double strike,
                       std::string_view type) {
  // A future gets strike 0 whatever the file says. Lot size, tick and freeze quantity keep their
  // defaults here, so each parser has to set the ones it knows after the call.
  return Contract{.broker = std::string(broker),
                  .exchange = std::string(exchange),
                  .token = std::string(trim(token)),
                  .trading_symbol = std::string(trim(tsym)),
                  .underlying = std::string(master),
                  .expiry = expiry,
                  .strike = same(type, "FUT") ? 0.0 : strike,
                  .option_type = std::string(type)};
}

#pragma GCC diagnostic pop

}  // namespace

// Gives code outside this file access to the internal builder, with the same rules for a blank
// name and a zero tick.
Contract make_equity(std::string_view broker, std::string_view exchange, std::string_view token,
                     std::string_view trading_symbol, std::string_view name, double tick) {
  return equity_of(broker, exchange, token, trading_symbol, name, tick);
}

// Unlike the parsers, which drop a row when universe_name does not know it, this goes on to
// master_name with the uppercased text.
std::string file_underlying(std::string_view text) {
  if (auto known = universe_name(text); !known.empty()) return std::string(known);
  std::string up = upper(text);
  // The reverse of the lookup in `spellings`, which leads from NATURALGASM to this name.
  if (up == "NATGASMINI") return "NATURALGASM";
  return master_name(up);
}

// Tries each spelling in turn against the whole table and returns the first hit, or none for a
// commodity the table lacks.
std::optional<double> builtin_board_lot(std::string_view master) {
  for (auto name : spellings(master))
    for (const auto& [n, lot] : MCX_BOARD_LOTS)
      if (n == name) return lot;
  return std::nullopt;
}

namespace {

// A fallback note once per commodity and day: every master build and every row would repeat it.
bool first_note_of_day(std::string_view what, std::string_view master) {
  // Shared by all threads that parse, so the set and the day may be touched only under the mutex.
  static std::mutex mutex;
  static std::set<std::string> noted;
  static std::string day;
  const std::string today = base::india_day();
  std::lock_guard lock(mutex);
  // A new day empties the set, which allows every note again and keeps the set from growing
  // without end.
  if (today != day) {
    noted.clear();
    day = today;
  }
  // insert reports true only for a new key. The key joins both parts, so "built-in|GOLD" and
  // "none|GOLD" are noted separately.
  return noted.insert(std::string(what) + "|" + std::string(master)).second;
}

// The board lot of an MCX row: the broker's map, else the built-in table, else 1, with a warning
// once a day for each commodity that falls back.
double board_lot_for(const std::string& master, const BoardLots* lots) {
  // A null map is allowed and leads straight to the built-in table. An entry of 0 or less counts
  // as missing, and the next spelling is tried.
  if (lots) {
    for (auto name : spellings(master)) {
      auto it = lots->find(std::string(name));
      if (it != lots->end() && it->second > 0) return it->second;
    }
  }
  if (auto lot = builtin_board_lot(master)) {
    if (first_note_of_day("built-in", master))
      VL_WARN("feed", "MCX board lots unavailable for {}; using the built-in {:g}", master, *lot);
    return *lot;
  }
  if (first_note_of_day("none", master)) VL_WARN("feed", "no MCX contract size for {}; treating it as 1", master);
  return 1.0;
}

// "CE", "PE", "FUT" or empty for a row that is neither an option nor a future.
std::string_view kind_of(std::string_view instrument, std::string_view option_type,
                         std::initializer_list<std::string_view> options,
                         std::initializer_list<std::string_view> futures) {
  instrument = trim(instrument);
  for (auto o : options)
    if (same(instrument, o)) {
      if (is(option_type, "CE")) return "CE";
      if (is(option_type, "PE")) return "PE";
      // A row that is an option by instrument but neither CE nor PE ends here and is never tested
      // as a future.
      return {};
    }
  for (auto f : futures)
    if (same(instrument, f)) return "FUT";
  return {};
}

}  // namespace

// Empty text gives an empty map, but a file with a header that lacks either column throws, so a
// changed layout is not mistaken for a file without lots.
BoardLots parse_mcx_board_lots(std::string_view text) {
  BoardLots out;
  CsvReader r(text);
  std::vector<std::string_view> row;
  if (!r.next(row)) return out;
  CsvHeader h;
  h.read(row);
  const int sym = h.col("Symbol"), lot = h.col("Board Lot Qty");
  if (sym < 0 || lot < 0) throw std::runtime_error("MCX file has no Symbol or Board Lot Qty column");
  while (r.next(row)) {
    const double v = parse_number(cell(row, lot), 0);
    // An unreadable quantity was read as 0, so it is skipped here together with zero and negative
    // ones.
    if (v <= 0) continue;
    // try_emplace keeps the first usable row of a symbol; later rows for it change nothing. Keys
    // are upper case, the form in which board_lot_for looks them up.
    out.try_emplace(upper(cell(row, sym)), v);
  }
  return out;
}

// The exchange comes from the caller, not from the rows, and decides how the file is read: NSE and
// BSE files give cash scrips only, other files give options and futures only.
std::vector<Contract> parse_alice_csv(std::string_view exchange_in, std::string_view text) {
  std::vector<Contract> out;
  const std::string exchange = upper(exchange_in);
  CsvReader r(text);
  std::vector<std::string_view> row;
  if (!r.next(row)) return out;
  CsvHeader h;
  h.read(row);
  const int c_sym = h.col("Symbol"), c_iname = h.col("Instrument Name"), c_token = h.col("Token"),
            c_itype = h.col("Instrument Type"), c_otype = h.col("Option Type"), c_strike = h.col("Strike Price"),
            c_tsym = h.col("Trading Symbol"), c_exp = h.col("Expiry Date"), c_lot = h.col("Lot Size"),
            c_tick = h.col("Tick Size"), c_board = h.col("Board Lot Qty"), c_freeze = h.col("freeze_qty"),
            c_group = h.col("Group Name");
  const bool cash_file = exchange == "NSE" || exchange == "BSE";
  while (r.next(row)) {
    std::string_view name = trim(cell(row, c_sym));
    if (name.empty()) name = trim(cell(row, c_iname));
    if (cash_file) {
      // The two cash files mark their shares differently: NSE by the group name, BSE by the
      // instrument type.
      const bool scrip = exchange == "NSE" ? is(cell(row, c_group), "EQ") : is(cell(row, c_itype), "E");
      if (!scrip || trim(cell(row, c_token)).empty()) continue;
      std::string_view tsym = trim(cell(row, c_tsym));
      out.push_back(make_equity("AliceBlue", exchange, cell(row, c_token), tsym.empty() ? name : tsym, name,
                                parse_number(cell(row, c_tick), 0.05)));
      continue;
    }
    const std::string_view known = universe_name(name);
    if (known.empty()) continue;
    std::string master(known);
    const std::string_view kind = kind_of(cell(row, c_itype), cell(row, c_otype), {"OPTIDX", "OPTFUT", "IO", "OPTSTK"},
                                          {"FUTIDX", "FUTCOM", "FUTSTK", "IF"});
    if (kind.empty()) continue;
    auto expiry = parse_date(cell(row, c_exp));
    if (!expiry || trim(cell(row, c_token)).empty()) continue;
    double strike = 0;
    std::string_view strike_cell = trim(cell(row, c_strike));
    if (!strike_cell.empty()) {
      // NAN marks an unreadable strike, since parse_number never produces it by itself. One such
      // strike fails the whole file, whereas an empty cell simply leaves 0.
      strike = parse_number(strike_cell, NAN);
      if (std::isnan(strike))
        throw std::runtime_error("Alice Blue " + exchange + " file: bad strike \"" + std::string(strike_cell) + "\"");
    }
    // `master` is moved from here, so the code below reads the name from `c.underlying`.
    Contract c = derivative("AliceBlue", exchange, cell(row, c_token), cell(row, c_tsym), std::move(master), *expiry,
                            strike, std::string(kind));
    c.lot_size = to_int(parse_number(cell(row, c_lot), 1));
    c.tick_size = parse_number(cell(row, c_tick), 0.05);
    c.freeze_qty = to_int(parse_number(cell(row, c_freeze), 0));
    if (exchange == "MCX") {
      const double board = parse_number(cell(row, c_board), 0);
      // Without a positive board lot the contract keeps the file's own lot size, and its order
      // quantity is not marked as counted in lots.
      if (board > 0) {
        c.lot_size = mcx_point_value(c.underlying, board);
        c.order_qty_in_lots = true;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Contract> parse_angel_json(std::string_view json) {
  std::vector<Contract> out;
  out.reserve(json.size() / 1024);
  // The order of the keys fixes the indexes in the callback below: v[0] is the token and v[8] the
  // tick size. Change both together.
  static constexpr std::string_view keys[] = {"token",   "symbol",         "name",     "expiry",   "strike",
                                              "lotsize", "instrumenttype", "exch_seg", "tick_size"};
  try {
    detail::for_each_json_row(json, keys, [&](std::span<const std::string_view> v) {
      const std::string_view token = v[0], symbol = v[1], name = v[2], expiry = v[3], strike = v[4], lotsize = v[5],
                             itype = v[6], exch = v[7], tick = v[8];
      // Cash scrips: NSE rows without an instrument type whose symbol ends in -EQ.
      if (is(exch, "NSE")) {
        // Ticks come in hundredths, so "5" becomes 0.05; the same value is used when the cell
        // cannot be read.
        if (trim(itype).empty() && ends_with_icase(symbol, "-EQ") && !trim(token).empty())
          out.push_back(equity_of("AngelOne", "NSE", token, symbol, name, round4(parse_number(tick, 5) / 100.0)));
        return;
      }
      if (!is(exch, "NFO") && !is(exch, "BFO") && !is(exch, "MCX")) return;
      const std::string_view known = universe_name(name);
      if (known.empty()) return;
      // The option side is read from the end of the symbol. An option row ending in neither CE nor
      // PE leaves this empty and is dropped.
      std::string_view kind;
      if (is(itype, "OPTIDX") || is(itype, "OPTFUT") || is(itype, "OPTSTK")) {
        if (ends_with_icase(symbol, "CE"))
          kind = "CE";
        else if (ends_with_icase(symbol, "PE"))
          kind = "PE";
      } else if (is(itype, "FUTIDX") || is(itype, "FUTCOM") || is(itype, "FUTSTK")) {
        kind = "FUT";
      }
      if (kind.empty()) return;
      auto exp = parse_date(expiry);
      if (!exp || trim(token).empty()) return;
      const std::string_view ex = trim(exch);
      // Strikes are in hundredths as well: "2450000.000000" becomes 24500.
      const double strike_value = round4(parse_number(strike, 0) / 100.0);
      const std::int64_t lot = to_int(parse_number(lotsize, 1));
      const double tick_value = round4(parse_number(tick, 5) / 100.0);
      Contract& c = out.emplace_back(derivative_of("AngelOne", ex, token, symbol, known, *exp, strike_value, kind));
      c.lot_size = lot;
      c.tick_size = tick_value;
      if (same(ex, "MCX")) {
        c.lot_size = mcx_point_value(c.underlying, static_cast<double>(lot));
        // When the converted lot differs from the file's number, the broker's own figure is kept
        // beside it; otherwise that member stays at its default.
        if (c.lot_size != lot) c.broker_lot_qty = lot;
      }
    });
  } catch (const std::exception& e) {
    // The log gets the exact cause, while the caller gets a message fit for a user. Rows read
    // before the failure are discarded, so a partial list is never returned.
    VL_WARN("feed", "Angel One scrip master unreadable: {}", e.what());
    throw std::runtime_error("Angel One scrip master download was incomplete; try again in a minute.");
  }
  return out;
}

std::vector<Contract> parse_dhan_csv(std::string_view text, const BoardLots* board_lots) {
  std::vector<Contract> out;
  out.reserve(text.size() / 512);  // about one row in five is kept
  CsvReader r(text);
  std::vector<std::string_view> row;
  if (!r.next(row)) return out;
  CsvHeader h;
  h.read(row);
  const int c_ex = h.col("SEM_EXM_EXCH_ID"), c_id = h.col("SEM_SMST_SECURITY_ID"),
            c_inst = h.col("SEM_INSTRUMENT_NAME"), c_tsym = h.col("SEM_TRADING_SYMBOL"), c_lot = h.col("SEM_LOT_UNITS"),
            c_exp = h.col("SEM_EXPIRY_DATE"), c_strike = h.col("SEM_STRIKE_PRICE"), c_otype = h.col("SEM_OPTION_TYPE"),
            c_tick = h.col("SEM_TICK_SIZE"), c_name = h.col("SM_SYMBOL_NAME");
  // Accepts both units of tick size: a value of 1 or more is taken as hundredths, so "5.0" becomes
  // 0.05, while "0.05" stays as it is.
  auto tick_of = [&] {
    const double t = parse_number(r.field(c_tick), 5);
    return t >= 1 ? round4(t / 100.0) : t;
  };
  // Columns are split only as far as a row is read: most rows are dropped after the underlying.
  while (r.next_row()) {
    const std::string_view inst = r.field(c_inst);
    const std::string_view ex = trim(r.field(c_ex));
    if (is(inst, "EQUITY")) {
      // Shares are taken from the two cash exchanges only; the symbol stands in for a missing
      // name.
      if (!same(ex, "NSE") && !same(ex, "BSE")) continue;
      if (trim(r.field(c_id)).empty()) continue;
      std::string_view name = trim(r.field(c_name));
      std::string_view tsym = r.field(c_tsym);
      const double tick = tick_of();
      out.push_back(equity_of("Dhan", ex, r.field(c_id), tsym, name.empty() ? tsym : name, tick));
      continue;
    }
    const std::string_view tsym = trim(r.field(c_tsym));
    std::string_view under;
    // The underlying is the part before the first dash, so "NIFTY-Nov2024-24500-CE" gives NIFTY.
    // Without a dash the name column is used, and the whole symbol if that is blank.
    if (auto dash = tsym.find('-'); dash != std::string_view::npos)
      under = tsym.substr(0, dash);
    else if (!trim(r.field(c_name)).empty())
      under = r.field(c_name);
    else
      under = tsym;
    const std::string_view known = universe_name(under);
    if (known.empty()) continue;
    // The file names the parent exchange, while contracts carry the derivatives segment: NSE
    // becomes NFO and BSE becomes BFO. Other exchanges are dropped.
    const char* exchange = same(ex, "NSE") ? "NFO" : same(ex, "BSE") ? "BFO" : same(ex, "MCX") ? "MCX" : nullptr;
    if (!exchange) continue;
    const std::string_view kind =
        kind_of(inst, r.field(c_otype), {"OPTIDX", "OPTFUT", "OPTSTK"}, {"FUTIDX", "FUTCOM", "FUTSTK"});
    if (kind.empty()) continue;
    // Keeps the date and cuts off a time that follows it; a shorter text passes through unchanged.
    auto exp = parse_date(trim(r.field(c_exp)).substr(0, 10));
    if (!exp || trim(r.field(c_id)).empty()) continue;
    const double strike = parse_number(r.field(c_strike), 0);
    const std::int64_t lot = to_int(parse_number(r.field(c_lot), 1));
    const double tick = tick_of();
    Contract& c = out.emplace_back(derivative_of("Dhan", exchange, r.field(c_id), tsym, known, *exp, strike, kind));
    c.lot_size = lot;
    c.tick_size = tick;
    if (same(exchange, "MCX")) {
      // For MCX the file's lot units are replaced by a value worked out from the board lot, so
      // `board_lots` affects these rows and no others.
      c.lot_size = mcx_point_value(c.underlying, board_lot_for(c.underlying, board_lots));
      c.order_qty_in_lots = true;
    }
  }
  return out;
}

std::vector<Contract> parse_kite_csv(std::string_view text, const BoardLots* board_lots) {
  std::vector<Contract> out;
  out.reserve(text.size() / 400);  // about one row in five is kept
  CsvReader r(text);
  std::vector<std::string_view> row;
  if (!r.next(row)) return out;
  CsvHeader h;
  h.read(row);
  const int c_token = h.col("instrument_token"), c_tsym = h.col("tradingsymbol"), c_name = h.col("name"),
            c_exp = h.col("expiry"), c_strike = h.col("strike"), c_tick = h.col("tick_size"), c_lot = h.col("lot_size"),
            c_type = h.col("instrument_type"), c_seg = h.col("segment"), c_ex = h.col("exchange");
  // Ticks are already in price units here, so nothing is divided; a missing or zero one becomes
  // 0.05.
  auto tick_of = [&] {
    const double t = parse_number(r.field(c_tick), 0.05);
    return t == 0.0 ? 0.05 : t;
  };
  while (r.next_row()) {
    const std::string_view seg = trim(r.field(c_seg));
    const std::string_view type = trim(r.field(c_type));
    // Both the segment and the type must match, so other instruments listed under these exchanges
    // do not pass as shares.
    if ((same(seg, "NSE") || same(seg, "BSE")) && same(type, "EQ")) {
      if (trim(r.field(c_token)).empty()) continue;
      const double tick = tick_of();
      const std::string_view tsym = r.field(c_tsym);
      out.push_back(equity_of("Zerodha", seg, r.field(c_token), tsym, tsym, tick));
      continue;
    }
    const std::string_view ex = trim(r.field(c_ex));
    if (!same(ex, "NFO") && !same(ex, "BFO") && !same(ex, "MCX")) continue;
    // The name column is used first and the trading symbol only when it is blank.
    const std::string_view known = universe_name(kite_underlying(r.field(c_name), r.field(c_tsym)));
    if (known.empty()) continue;
    // This file states CE, PE or FUT directly, so kind_of is not needed; other types give an empty
    // kind and are dropped.
    std::string_view kind = same(type, "CE") ? "CE" : same(type, "PE") ? "PE" : same(type, "FUT") ? "FUT" : "";
    if (kind.empty()) continue;
    auto exp = parse_date(r.field(c_exp));
    if (!exp || trim(r.field(c_token)).empty()) continue;
    const double strike = parse_number(r.field(c_strike), 0);
    const std::int64_t lot = to_int(parse_number(r.field(c_lot), 1));
    const double tick = tick_of();
    const std::string_view token = r.field(c_token), tsym = r.field(c_tsym);
    Contract& c = out.emplace_back(derivative_of("Zerodha", ex, token, tsym, known, *exp, strike, kind));
    c.lot_size = lot;
    c.tick_size = tick;
    if (same(ex, "MCX")) {
      // As in the Dhan file, the board lot replaces the file's lot size for MCX.
      c.lot_size = mcx_point_value(c.underlying, board_lot_for(c.underlying, board_lots));
      c.order_qty_in_lots = true;
    }
  }
  return out;
}

std::string_view kite_underlying(std::string_view name, std::string_view trading_symbol) {
  name = trim(name);
  if (!name.empty()) return name;
  const std::string_view tsym = trim(trading_symbol);
  // Takes the leading letters up to the first digit: "NIFTY24NOV24500CE" gives NIFTY. Another
  // character in that place, or no digit at all, gives an empty result and the caller drops the
  // row.
  std::size_t end = 0;
  while (end < tsym.size() && ((tsym[end] >= 'A' && tsym[end] <= 'Z') || (tsym[end] >= 'a' && tsym[end] <= 'z'))) ++end;
  // A symbol that is letters alone is no derivative's.
  return end < tsym.size() && tsym[end] >= '0' && tsym[end] <= '9' ? tsym.substr(0, end) : std::string_view{};
}

std::vector<Contract> parse_shoonya_txt(std::string_view exchange_in, std::string_view text, std::string_view broker) {
  std::vector<Contract> out;
  const std::string exchange = upper(exchange_in);
  // Two brokers share this file layout. The flag marks the differences: Firstock rows give no NSE
  // shares, but they do carry a freeze quantity.
  const bool firstock = broker == "Firstock";
  CsvReader r(text);
  std::vector<std::string_view> row;
  if (!r.next(row)) return out;
  CsvHeader h;
  h.read(row, true);
  const int c_token = h.col("Token"), c_lot = h.col("LotSize"), c_sym = h.col("Symbol"),
            c_tsym = h.col("TradingSymbol"), c_exp = h.col("Expiry"), c_inst = h.col("Instrument"),
            c_otype = h.col("OptionType"), c_strike = h.col("StrikePrice"), c_tick = h.col("TickSize"),
            c_freeze = h.col("FreezeQty");
  auto tick_of = [&](const std::vector<std::string_view>& rw) {
    const double t = parse_number(cell(rw, c_tick), 0.05);
    return t == 0.0 ? 0.05 : t;
  };
  while (r.next(row)) {
    const std::string_view sym = trim(cell(row, c_sym));
    if (sym.empty()) continue;
    const std::string_view token = trim(cell(row, c_token));
    // An NSE file ends at this branch for every row, whether or not it gave a scrip, so
    // derivatives are never read from it.
    if (exchange == "NSE") {
      if (!firstock && is(cell(row, c_inst), "EQ") && !token.empty())
        out.push_back(make_equity(broker, "NSE", token, cell(row, c_tsym), sym, tick_of(row)));
      continue;
    }
    if (exchange == "BSE") continue;
    // These two symbols stand for SENSEX options and futures and are mapped before the general
    // lookup. The comparison is exact, including letter case.
    const std::string_view known =
        (sym == "BSXOPT" || sym == "BSXFUT") ? std::string_view("SENSEX") : universe_name(sym);
    if (known.empty()) continue;
    std::string master(known);
    const std::string_view kind =
        kind_of(cell(row, c_inst), cell(row, c_otype), {"OPTIDX", "OPTFUT", "OPTSTK"}, {"FUTIDX", "FUTCOM", "FUTSTK"});
    if (kind.empty() || token.empty()) continue;
    auto exp = parse_date(cell(row, c_exp));
    if (!exp) continue;
    Contract c = derivative(broker, exchange, token, cell(row, c_tsym), std::move(master), *exp,
                            parse_number(cell(row, c_strike), 0), std::string(kind));
    const std::int64_t lot = to_int(parse_number(cell(row, c_lot), 1));
    c.lot_size = lot;
    c.tick_size = tick_of(row);
    if (firstock) c.freeze_qty = to_int(parse_number(cell(row, c_freeze), 0));
    if (exchange == "MCX") {
      // The MCX lot comes from the file itself here, so this parser needs no board-lot map.
      c.lot_size = mcx_point_value(c.underlying, static_cast<double>(lot));
      if (c.lot_size != lot) c.broker_lot_qty = lot;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Access to derivative_of from outside this file; the caller still has to set lot size and tick on
// the result.
Contract derivative(std::string_view broker, std::string_view exchange, std::string_view token, std::string_view tsym,
                    std::string master, Date expiry, double strike, std::string type) {
  return derivative_of(broker, exchange, token, tsym, master, expiry, strike, type);
}

}  // namespace velmora::marketdata
