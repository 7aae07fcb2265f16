#pragma once

// The one algorithm that turns a broker's selected master rows into the five instrument values.
// Each broker's builder parses its own master, picks the rows of every key and names the rules;
// everything from there on (de-duplication, lot sizes, expiry lists, futures, key orders) is here.

#include "legacy/brokerapi/instruments.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::legacy::brokerapi {

// One master row as the builders read it. `expiry` is YYYY-MM-DD; `type` is "CE", "PE" or the
// master's own type text for futures rows; `strike` is already in rupees.
struct MasterRow {
  std::string token;
  std::string symbol;
  std::string name;
  std::string expiry;
  std::string type;
  std::string exchange;
  double strike = 0;
  std::int64_t lot = 0;
};

enum class Dedup {
  first_per_key,        // a repeated key keeps the first row
  identical_rows_only,  // drops exact repeats; a key that still repeats fails
  none,                 // a repeated key fails
};
enum class LotRule { nearest_expiry, first_row };
enum class FuturesRule {
  nearest_three,
  all_listed,
  month_end,  // the latest future of each calendar month
  month_end_nearest_three,
};

// "25000.50" in paise to rupees: whole rupees below it, or the exact value when `keep_fraction`.
double strike_from_paise(std::string_view text, bool keep_fraction);
// A strike in rupees: the fraction dropped unless `keep_fraction`.
double strike_from_rupees(std::string_view text, bool keep_fraction);

// An index key's selected rows: its options (and, for some brokers, its futures rows too) and its futures.
struct IndexSelection {
  std::string key;
  std::vector<MasterRow> options;
  Dedup dedup = Dedup::first_per_key;
  LotRule lot = LotRule::nearest_expiry;
  std::vector<MasterRow> futures;
  FuturesRule futures_rule = FuturesRule::nearest_three;
};

struct MasterSelection {
  std::vector<IndexSelection> indices;                 // the six index keys, in file order
  std::vector<std::pair<std::string, MasterRow>> nse;  // scrip name and row, master order
  Dedup nse_dedup = Dedup::first_per_key;
  std::vector<std::pair<std::string, MasterRow>> bse;
  Dedup bse_dedup = Dedup::first_per_key;
  std::vector<MasterRow> mcx_options;  // rows of the commodity names only, master order
  // Futures per commodity name, in order of first occurrence; an empty group fails the build.
  std::vector<std::pair<std::string, std::vector<MasterRow>>> mcx_futures;
  bool mcx_expiry_key = false;  // an "MCX" expiry list of every commodity option together
};

// Groups rows by `name` in order of first occurrence.
std::vector<std::pair<std::string, std::vector<MasterRow>>> group_by_name(const std::vector<MasterRow>& rows);

std::vector<OptionRow> option_rows(std::string_view key, const std::vector<MasterRow>& rows, Dedup dedup);
std::int64_t lot_size(std::string_view key, const std::vector<MasterRow>& rows, LotRule rule);
std::vector<std::string> expiry_list(const std::vector<MasterRow>& rows);
FuturesRecord select_futures(std::vector<MasterRow> rows, FuturesRule rule);

// Rows that expire before `today` are left out everywhere below: masters still list contracts of the
// days just gone, and a past expiry taken as the default is a dead contract.
//
// The option map, lot sizes and expiries. Throws on a repeated key where the rule forbids one, on an
// index key without live rows, or on an expiry that is not a date.
MainInstrumentValues build_main_values(const MasterSelection& selection, const Day& today);
// The futures (index keys, then commodities) and the commodity reference tokens. Throws on a key
// whose futures have all expired.
FuturesInstrumentValues build_futures_values(const MasterSelection& selection, const Day& today);

}  // namespace velmora::legacy::brokerapi
