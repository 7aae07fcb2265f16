/*
 * Applies the shared rules that turn a MasterSelection into the main and futures instrument
 * values. Both build functions first drop expired contracts through live(), so lot sizes, expiry
 * lists and repeat checks see only rows from today on. Dates are compared as text, which gives
 * calendar order because check_date insists on fixed-width YYYY-MM-DD. Row order matters too:
 * where a rule takes the first row, it means master order. Bad data throws instead of being
 * skipped, and no state is kept between calls.
 */
#include "legacy/brokerapi/instruments_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

namespace velmora::legacy::brokerapi {

namespace {

// Trims spaces only and then requires the whole remainder to parse, so an empty text, "250x" and
// "inf" all throw. Refusing non-finite values also keeps NaN out of the strike comparisons in
// option_rows, whose sorted search needs a consistent order.
double parse_number(std::string_view text) {
  auto begin = text.find_first_not_of(' ');
  auto end = text.find_last_not_of(' ');
  std::string_view t = begin == std::string_view::npos ? std::string_view{} : text.substr(begin, end - begin + 1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc{} || ptr != t.data() + t.size() || !std::isfinite(value)) {
    throw std::runtime_error(fmt::format("strike is not a number: '{}'", text));
  }
  return value;
}

// The length test guards the indexing: once ok is false, the && chain reads no more characters.
// This checks the shape, not the calendar, so 2025-02-31 passes.
void check_date(const std::string& expiry) {
  bool ok = expiry.size() == 10 && expiry[4] == '-' && expiry[7] == '-';
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) ok = ok && expiry[i] >= '0' && expiry[i] <= '9';
  if (!ok) throw std::runtime_error(fmt::format("expiry is not a date: '{}'", expiry));
}

// Master order among rows of one expiry.
std::vector<MasterRow> by_expiry(std::vector<MasterRow> rows) {
  // Checked before sorting, because text order equals date order only when every expiry has the
  // same layout.
  for (const auto& r : rows) check_date(r.expiry);
  // The sort is stable so that rows sharing an expiry stay in master order; lot_size and the
  // month-end rule depend on which of them comes first or last.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const MasterRow& a, const MasterRow& b) { return a.expiry < b.expiry; });
  return rows;
}

// The rows expiring today or later.
std::vector<MasterRow> live(const std::vector<MasterRow>& rows, const std::string& today) {
  std::vector<MasterRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // Expired rows are checked as well, so a malformed expiry fails the build instead of being
    // dropped by a meaningless text comparison.
    check_date(r.expiry);
    if (r.expiry >= today) out.push_back(r);
  }
  return out;
}

InstrumentRecord record_of(const MasterRow& r) { return {r.token, r.symbol, r.exchange}; }

std::vector<std::pair<std::string, InstrumentRecord>> scrips(std::string_view key,
                                                             const std::vector<std::pair<std::string, MasterRow>>& rows,
                                                             Dedup dedup) {
  std::vector<std::pair<std::string, InstrumentRecord>> out;
  out.reserve(rows.size());
  // Tens of thousands of scrips: repeats are found by hash, not by a scan of all kept so far.
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(rows.size());
  for (const auto& [name, row] : rows) {
    InstrumentRecord rec = record_of(row);
    auto same = at.find(name);
    if (same != at.end()) {
      if (dedup == Dedup::first_per_key) continue;
      // The new record is compared with the first one kept for that name; a differing token,
      // symbol or exchange falls through to the throw.
      if (dedup == Dedup::identical_rows_only && out[same->second].second == rec) continue;
      throw std::runtime_error(fmt::format("repeated {} scrip {}", key, name));
    }
    // The key is a view of the name inside `rows`, which stays unchanged for the whole call. The
    // index is taken before the append, so it points at the new entry.
    at.emplace(name, out.size());
    out.emplace_back(name, std::move(rec));
  }
  return out;
}

}  // namespace

// "1234550" is 12345.5 rupees, returned as 12345 unless the fraction is kept.
double strike_from_paise(std::string_view text, bool keep_fraction) {
  double rupees = parse_number(text) / 100.0;
  return keep_fraction ? rupees : std::floor(rupees);
}

// Truncates toward zero, so "272.5" gives 272, or 272.5 when the fraction is kept.
double strike_from_rupees(std::string_view text, bool keep_fraction) {
  double rupees = parse_number(text);
  return keep_fraction ? rupees : std::trunc(rupees);
}

std::vector<std::pair<std::string, std::vector<MasterRow>>> group_by_name(const std::vector<MasterRow>& rows) {
  std::vector<std::pair<std::string, std::vector<MasterRow>>> out;
  for (const auto& r : rows) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& g) { return g.first == r.name; });
    // Inserting may move the vector's storage, so the iterator is taken afresh from insert. The
    // linear search suits a handful of distinct names.
    if (it == out.end()) it = out.insert(out.end(), {r.name, {}});
    it->second.push_back(r);
  }
  return out;
}

// The result keeps the order of `rows`; only the index list beside it is sorted. Repeats are thus
// found by binary search without disturbing the output.
std::vector<OptionRow> option_rows(std::string_view key, const std::vector<MasterRow>& rows, Dedup dedup) {
  std::vector<OptionRow> out;
  out.reserve(rows.size());
  // Strikes compare by value, so 5000 and 5000.0 are one key.
  auto key_of = [](const OptionRow& r) { return std::tie(r.expiry, r.strike, r.type); };
  std::vector<std::size_t> order;  // indices into out, sorted by key, for the repeat search
  for (const auto& row : rows) {
    OptionRow candidate{row.expiry, row.strike, row.type, record_of(row)};
    // One search serves twice: it finds an equal key if there is one, and otherwise the place
    // where the new index keeps the list sorted.
    auto pos = std::lower_bound(order.begin(), order.end(), candidate,
                                [&](std::size_t i, const OptionRow& c) { return key_of(out[i]) < key_of(c); });
    if (pos != order.end() && key_of(out[*pos]) == key_of(candidate)) {
      if (dedup == Dedup::first_per_key) continue;
      // This compares the record too, so the same expiry, strike and type under another token is
      // not an exact repeat and throws.
      if (dedup == Dedup::identical_rows_only && out[*pos] == candidate) continue;
      throw std::runtime_error(
          fmt::format("repeated {} option {} {} {}", key, candidate.expiry, candidate.strike, candidate.type));
    }
    // The index goes in before the row is appended, while out.size() is still the position the row
    // will take.
    order.insert(pos, out.size());
    out.push_back(std::move(candidate));
  }
  return out;
}

// With a lot of 75 for 2025-04-24 listed before a lot of 50 for 2025-03-27, first_row gives 75 and
// nearest_expiry gives 50. The empty check protects front() and is what fails an index key without
// live options.
std::int64_t lot_size(std::string_view key, const std::vector<MasterRow>& rows, LotRule rule) {
  if (rows.empty()) throw std::runtime_error(fmt::format("no option rows for {}", key));
  if (rule == LotRule::first_row) return rows.front().lot;
  return by_expiry(rows).front().lot;
}

std::vector<std::string> expiry_list(const std::vector<MasterRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    check_date(r.expiry);
    out.push_back(r.expiry);
  }
  // Sorting has to come first, since unique removes only neighbouring repeats.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

FuturesRecord select_futures(std::vector<MasterRow> rows, FuturesRule rule) {
  rows = by_expiry(std::move(rows));
  if (rule == FuturesRule::month_end || rule == FuturesRule::month_end_nearest_three) {
    // Grouped by year and month: futures a year apart are different months.
    std::vector<MasterRow> kept;
    for (auto& r : rows) {
      // Compares the "YYYY-MM" prefix. Rows arrive in ascending order, so overwriting leaves the
      // latest of each month: 2025-03-11, 2025-03-25 and 2025-04-29 become 2025-03-25 and
      // 2025-04-29.
      if (!kept.empty() && kept.back().expiry.compare(0, 7, r.expiry, 0, 7) == 0) {
        kept.back() = std::move(r);
      } else {
        kept.push_back(std::move(r));
      }
    }
    rows = std::move(kept);
  }
  // Cut after the month grouping, so that month_end_nearest_three yields three months and not
  // three rows of perhaps one month.
  if ((rule == FuturesRule::nearest_three || rule == FuturesRule::month_end_nearest_three) && rows.size() > 3) {
    rows.resize(3);
  }
  FuturesRecord out;
  // The four lists run in parallel: position i in each describes the same contract, nearest expiry
  // first.
  for (const auto& r : rows) {
    out.token.push_back(r.token);
    out.expiry.push_back(r.expiry);
    out.symbol.push_back(r.symbol);
    out.exchange.push_back(r.exchange);
  }
  return out;
}

MainInstrumentValues build_main_values(const MasterSelection& s, const Day& today) {
  const std::string day = day_text(today);
  MainInstrumentValues v;
  for (const auto& index : s.indices) {
    const std::vector<MasterRow> options = live(index.options, day);
    v.option_map.push_back({index.key, false, option_rows(index.key, options, index.dedup), {}});
    v.lot_sizes.emplace_back(index.key, lot_size(index.key, options, index.lot));
    v.expiries.emplace_back(index.key, expiry_list(options));
  }
  // Scrips carry no expiry, so they bypass live(), whose date check would throw on them.
  v.option_map.push_back({"NSE", true, {}, scrips("NSE", s.nse, s.nse_dedup)});
  v.option_map.push_back({"BSE", true, {}, scrips("BSE", s.bse, s.bse_dedup)});
  const std::vector<MasterRow> mcx_options = live(s.mcx_options, day);
  if (s.mcx_expiry_key) v.expiries.emplace_back("MCX", expiry_list(mcx_options));
  // Groups are formed from live rows only, so a commodity whose options have all expired is simply
  // absent, whereas an index in that state fails the build.
  for (const auto& [name, rows] : group_by_name(mcx_options)) {
    v.option_map.push_back({name, false, option_rows(name, rows, Dedup::first_per_key), {}});
    v.lot_sizes.emplace_back(name, lot_size(name, rows, LotRule::nearest_expiry));
    v.expiries.emplace_back(name, expiry_list(rows));
  }
  return v;
}

FuturesInstrumentValues build_futures_values(const MasterSelection& s, const Day& today) {
  const std::string day = day_text(today);
  FuturesInstrumentValues v;
  for (const auto& index : s.indices) {
    std::vector<MasterRow> rows = live(index.futures, day);
    // An index that listed no futures at all passes and gets an empty record; only one whose
    // listed futures have all expired throws.
    if (rows.empty() && !index.futures.empty())
      throw std::runtime_error(fmt::format("every future of {} has expired", index.key));
    v.futures.emplace_back(index.key, select_futures(std::move(rows), index.futures_rule));
  }
  for (const auto& [name, listed] : s.mcx_futures) {
    const std::vector<MasterRow> rows = live(listed, day);
    // Stricter than for an index: an empty group throws too, which guarantees the front() below
    // has a token.
    if (rows.empty()) throw std::runtime_error(fmt::format("no futures rows for {}", name));
    FuturesRecord record = select_futures(rows, FuturesRule::nearest_three);
    // select_futures sorts by expiry, so the front token is the nearest live contract's. It must
    // be read before the record is moved away.
    v.mcx_index.emplace_back(name, record.token.front());
    v.futures.emplace_back(name, std::move(record));
  }
  return v;
}

}  // namespace velmora::legacy::brokerapi
