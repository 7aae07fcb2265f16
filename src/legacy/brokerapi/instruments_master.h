#pragma once

// What the per-broker instrument builders share: fetching a master (one attempt, capped), reading a
// zip member by name, the commodity names, lot and date texts, and a header-row CSV walk.

#include "legacy/brokerapi/instruments_rules.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::legacy::brokerapi {

// The six index keys in file order; the first four are NSE's.
inline constexpr std::string_view INDEX_KEYS[6] = {"BANKNIFTY", "NIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "BANKEX"};

// One of the ten commodities the files carry, matched exactly.
bool mcx_underlying(std::string_view name);

// A lot size; throws when it is no whole number.
std::int64_t lot_number(std::string_view text);

// "2025-03-27", "2025-03-27T14:30:00", "27MAR2025", "27-MAR-2025", "27 Mar 2025" as YYYY-MM-DD;
// empty when the text is none of them.
std::string master_date(std::string_view text);
// A master's expiry: empty stays empty, a date becomes YYYY-MM-DD, anything else is kept as it is
// so that the build fails on it if the row is used.
std::string parsed_expiry(std::string_view text);

// A strike column's text: a future's empty strike reads as 0; an option's stays (and fails).
std::string_view strike_text(std::string_view strike, std::string_view option_type);

// A selection with the six index keys, each with the given rules.
MasterSelection index_selection(Dedup dedup, LotRule lot, FuturesRule futures);

// Walks a master's rows, handing over the fields named in `columns` in that order (empty where a row
// has none). Throws on a missing column or a malformed master.
using RowFn = std::function<void(std::span<const std::string_view>)>;
using RowWalk = std::function<void(std::span<const std::string_view> columns, const RowFn& row)>;

// Walks a CSV text with a header row, handing over the (trimmed) fields of `columns` in that order.
// `what` names the master in errors; a missing column or an empty text throws.
void for_each_csv_row(std::string_view text, std::span<const std::string_view> columns, std::string_view what,
                      const std::function<void(std::span<const std::string_view>)>& row);
// for_each_csv_row over `text` as a RowWalk (the text must outlive it).
RowWalk csv_walk(std::string_view text, std::string what);

struct MasterFetch {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  double timeout_s = 120;
  std::size_t max_bytes = 0;
  std::string ca_file;
};

// One request over verified TLS; the body, or throws on a transport error, a status of 400 or more,
// or a body over `max_bytes`.
std::string fetch_master_once(const MasterFetch& fetch);

// The member of a zip archive named `member`, inflated in memory; throws when it is missing or
// larger than `max_bytes`.
std::string unzip_member(std::string_view archive, std::string_view member, std::size_t max_bytes);

}  // namespace velmora::legacy::brokerapi
