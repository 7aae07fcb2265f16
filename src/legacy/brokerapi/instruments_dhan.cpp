/*
 * Reshapes a Dhan contract master into the main and futures values that the instrument files hold.
 * The builder asks its source for the day's master, and one pass over a fixed table of underlyings
 * then collects option rows, lot sizes, expiries and futures. An underlying with no option rows
 * contributes nothing, not even futures. MCX underlyings also feed a shared expiry list, which is
 * added after the pass.
 */
#include "legacy/brokerapi/instruments_dhan.h"

#include "base/paths.h"
#include "marketdata/build_master.h"
#include "marketdata/contract_master.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string_view>

namespace velmora::legacy::brokerapi {
namespace {

struct Underlying {
  // Used for every lookup in the master, while key is what the results are filed under; they
  // differ for NATURALGASM, filed as NATGASMINI.
  std::string_view master;  // the master's name
  std::string_view key;     // the files' key
  // Sets the lot size to 1, adds the expiries to the shared MCX list and files the first future in
  // mcx_index.
  bool mcx;
};

// The table's order is the order in which entries reach the output lists.
constexpr std::array<Underlying, 16> UNDERLYINGS = {{
    {"BANKNIFTY", "BANKNIFTY", false},
    {"NIFTY", "NIFTY", false},
    {"FINNIFTY", "FINNIFTY", false},
    {"MIDCPNIFTY", "MIDCPNIFTY", false},
    {"SENSEX", "SENSEX", false},
    {"BANKEX", "BANKEX", false},
    {"GOLD", "GOLD", true},
    {"SILVER", "SILVER", true},
    {"SILVERM", "SILVERM", true},
    {"CRUDEOIL", "CRUDEOIL", true},
    {"ZINC", "ZINC", true},
    {"NATURALGAS", "NATURALGAS", true},
    {"NATURALGASM", "NATGASMINI", true},
    {"CRUDEOILM", "CRUDEOILM", true},
    {"COPPER", "COPPER", true},
    {"GOLDM", "GOLDM", true},
}};

constexpr std::size_t FUTURES_KEPT = 3;

InstrumentRecord record_of(const marketdata::Contract& c) { return {c.token, c.trading_symbol, c.exchange}; }

// The option rows of one underlying: strikes of the ladder (both sides listed), CE then PE. A strike
// whose whole part repeats one already filed replaces that key's contract where it stands.
std::vector<OptionRow> options_of(const marketdata::ContractMaster& master, const Underlying& u,
                                  const std::vector<marketdata::Date>& expiries) {
  std::vector<OptionRow> rows;
  // ZINC strikes stay as listed; for other keys the fraction is cut, so 272.5 is filed as 272.
  const bool keep_fraction = u.key == "ZINC";
  for (const auto& expiry : expiries) {
    const std::string expiry_text = marketdata::iso_date(expiry);
    // Start of this expiry's rows. The search for a repeated strike begins here, so an equal
    // strike of an earlier expiry is never overwritten.
    const std::size_t first = rows.size();
    for (double strike : master.ladder(u.master, expiry)) {
      const double key_strike = keep_fraction ? strike : std::trunc(strike);
      for (const char* type : {"CE", "PE"}) {
        const marketdata::Contract* c = master.contract(u.master, expiry, strike, type);
        if (!c) continue;
        auto same = std::find_if(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end(), [&](const OptionRow& r) {
          return r.strike == key_strike && r.type == type;
        });
        // If the ladder gives 100 and then 100.5, both have key strike 100: the second contract
        // takes over the first one's row, and the row count stays the same.
        if (same != rows.end()) {
          same->record = record_of(*c);
        } else {
          rows.push_back({expiry_text, key_strike, type, record_of(*c)});
        }
      }
    }
  }
  return rows;
}

}  // namespace

InstrumentFiles dhan_instrument_values(const marketdata::ContractMaster& master, const Day& today) {
  InstrumentFiles out;
  auto& main = out.main;
  auto& fut = out.futures;
  // These two entries carry no rows here and stand ahead of every underlying.
  main.option_map.push_back({"NSE", true, {}, {}});
  main.option_map.push_back({"BSE", true, {}, {}});
  std::set<std::string> mcx_expiries;
  for (const auto& u : UNDERLYINGS) {
    const std::vector<marketdata::Date> expiries = master.expiries(u.master, today).all_listed;
    std::vector<OptionRow> rows = options_of(master, u, expiries);
    // Skips the lot size, expiries and futures as well, so a key never appears without options.
    if (rows.empty()) continue;
    const std::string key(u.key);
    main.option_map.push_back({key, false, std::move(rows), {}});
    main.lot_sizes.emplace_back(key, u.mcx ? 1 : master.lot_size(u.master));
    std::vector<std::string> texts;
    for (const auto& e : expiries) texts.push_back(marketdata::iso_date(e));
    // A set drops dates shared between commodities, and ISO texts sort in date order.
    if (u.mcx) mcx_expiries.insert(texts.begin(), texts.end());
    main.expiries.emplace_back(key, std::move(texts));

    FuturesRecord record;
    for (const auto& expiry : master.future_expiries(u.master, today)) {
      // Counts contracts found, not expiries tried, so an expiry without a future does not use up
      // one of the three places.
      if (record.token.size() == FUTURES_KEPT) break;
      const marketdata::Contract* c = master.future(u.master, expiry);
      if (!c) continue;
      record.token.push_back(c->token);
      record.expiry.push_back(marketdata::iso_date(expiry));
      record.symbol.push_back(c->trading_symbol);
      record.exchange.push_back(c->exchange);
    }
    if (record.token.empty()) continue;
    // Has to read the record before the next line moves it away.
    if (u.mcx) fut.mcx_index.emplace_back(key, record.token.front());
    fut.futures.emplace_back(key, std::move(record));
  }
  main.expiries.emplace_back("MCX", std::vector<std::string>(mcx_expiries.begin(), mcx_expiries.end()));
  return out;
}

Instruments::Builder dhan_instruments(DhanMasterSource source) {
  if (!source) {
    source = [](const Day& today) { return marketdata::build_master("Dhan", base::data_dir(), false, today); };
  }
  // The lambda owns the source, so the builder can run after this function has returned.
  return [source = std::move(source)](const Day& today, InstrumentWriter& out) {
    auto master = source(today);
    if (!master) throw std::runtime_error("no Dhan contract master");
    // Every value is built before the first file is written.
    const InstrumentFiles files = dhan_instrument_values(*master, today);
    out.write_main(files.main);
    out.write_futures(files.futures);
  };
}

}  // namespace velmora::legacy::brokerapi
