#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::marketdata {

using Date = std::chrono::year_month_day;

// One tradable instrument of one broker. An immutable value: equal fields mean equal contracts.
struct Contract {
  std::string broker;    // canonical broker name: AliceBlue, AngelOne, Dhan, Zerodha, ...
  std::string exchange;  // NSE/BSE cash and spot, NFO/BFO index derivatives, MCX commodities
  std::string token;     // the broker's own instrument id, exactly as orders and streams use it
  std::string trading_symbol;
  std::string underlying;      // master name of the underlying (upper case); scrip name for cash
  std::optional<Date> expiry;  // none for cash scrips and spot indices
  double strike = 0.0;         // 0 for futures, cash and indices
  std::string option_type;     // CE, PE, FUT, EQ or IDX
  std::int64_t lot_size = 1;   // units per lot; for MCX the point value
  double tick_size = 0.05;
  bool order_qty_in_lots = false;
  std::int64_t freeze_qty = 0;
  std::int64_t broker_lot_qty = 0;

  // Exchange, "|" and token. Built only, never split: a token may itself contain "|".
  std::string key() const { return exchange + "|" + token; }

  // "mcx_options", "options", "futures", "equity" or "spot".
  const char* segment() const;

  // Options with an expiry: "NIFTY 2026-11-26 CE 24500"; anything else: the trading symbol.
  std::string canonical() const;

  bool is_option() const { return option_type == "CE" || option_type == "PE"; }

  bool operator==(const Contract&) const = default;
};

struct ContractHash {
  std::size_t operator()(const Contract& c) const noexcept;
};

// One underlying's expiries. `offered` is what an expiry box shows.
struct ExpiryList {
  std::vector<Date> weekly;
  std::vector<Date> monthly;
  std::vector<Date> all_listed;

  std::vector<Date> offered() const;
  std::optional<Date> nearest() const;
};

// "2026-11-26"
std::string iso_date(const Date& d);
// India's calendar date (the trading day) on any machine clock.
Date local_today();

}  // namespace velmora::marketdata

template <>
struct std::hash<velmora::marketdata::Contract> : velmora::marketdata::ContractHash {};
