/*
 * Chooses instrument rows from two brokers' masters and hands them to the shared value builders.
 * Angel One's rows come from a walk over JSON objects; IIFL's come from bar-separated lines, one
 * text per segment. Both paths sort rows into index options and futures, cash equities and MCX
 * contracts, and gather MCX futures in a flat list that is grouped by name at the end. Each
 * builder downloads and selects before its first write, so a failure in those steps leaves the
 * writer untouched.
 */
#include "legacy/brokerapi/instruments_json.h"

#include "brokers/connect.h"
#include "legacy/brokerapi/instruments_csv.h"
#include "legacy/brokerapi/instruments_master.h"
#include "marketdata/csv_reader.h"
#include "marketdata/json_rows.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace velmora::legacy::brokerapi {

namespace {

// Takes the option side from the end of a symbol, CE or PE; a shorter text comes back whole.
std::string_view last_two(std::string_view s) { return s.size() >= 2 ? s.substr(s.size() - 2) : s; }

// An unknown key gives the position past the last one, which the caller tests for as 6.
std::size_t index_of(std::string_view key) {
  return static_cast<std::size_t>(std::find(std::begin(INDEX_KEYS), std::end(INDEX_KEYS), key) -
                                  std::begin(INDEX_KEYS));
}

}  // namespace

// The text is only viewed, and the walk finishes inside this call, so json need not live any
// longer.
MasterSelection angel_one_selection(std::string_view json) {
  return angel_one_selection([json](std::span<const std::string_view> keys, const RowFn& row) {
    marketdata::detail::for_each_json_row(json, keys, row);
  });
}

MasterSelection angel_one_selection(const RowWalk& walk) {
  static constexpr std::string_view KEYS[] = {"token",  "symbol",  "name",           "expiry",
                                              "strike", "lotsize", "instrumenttype", "exch_seg"};
  MasterSelection s = index_selection(Dedup::first_per_key, LotRule::nearest_expiry, FuturesRule::nearest_three);
  // The positions here and below follow INDEX_KEYS, so a change in that order would put these
  // exceptions on other indices.
  s.indices[2].dedup = Dedup::identical_rows_only;  // FINNIFTY
  s.indices[4].dedup = Dedup::none;                 // SENSEX
  s.indices[5].dedup = Dedup::none;                 // BANKEX
  s.indices[4].futures_rule = FuturesRule::month_end;
  s.nse_dedup = Dedup::none;
  s.mcx_expiry_key = true;
  std::vector<MasterRow> mcx_futures;
  std::size_t rows = 0;
  walk(KEYS, [&](std::span<const std::string_view> f) {
    ++rows;
    const std::string_view token = f[0], symbol = f[1], name = f[2], type = f[6], seg = f[7];
    // Called only for rows that are kept, because lot_number throws on a text that is no number; a
    // bad lot in a skipped row therefore does no harm.
    auto make = [&](double strike, std::string_view option_type) {
      return MasterRow{std::string(token),
                       std::string(symbol),
                       std::string(name),
                       parsed_expiry(f[3]),
                       std::string(option_type),
                       std::string(seg),
                       strike,
                       lot_number(f[5])};
    };
    if (seg == "NFO" || seg == "BFO") {
      const std::size_t k = index_of(name);
      // Keys 0 to 3 belong to NFO and 4 to 5 to BFO. A SENSEX row (k = 4) under NFO compares true
      // with false and is dropped.
      if (k == 6 || (seg == "NFO") != (k < 4)) return;
      auto& index = s.indices[k];
      if (type == "OPTIDX") {
        // The type field says only OPTIDX, so the side has to come from the symbol.
        index.options.push_back(make(strike_from_paise(f[4], false), last_two(symbol)));
      } else if (type == "FUTIDX" && (name == "SENSEX" || token.find(' ') == std::string_view::npos)) {
        // Reached by SENSEX futures with any token, and by other indices only when the token has
        // no space.
        index.futures.push_back(make(0, type));
      }
    } else if (seg == "NSE" && type.empty() && symbol.ends_with("-EQ")) {
      // Built without make, since a cash row needs no expiry or lot and its lot text must not be
      // able to throw.
      s.nse.emplace_back(
          std::string(name),
          MasterRow{std::string(token), std::string(symbol), std::string(name), {}, {}, std::string(seg), 0, 0});
    } else if (seg == "BSE" && type.empty()) {
      s.bse.emplace_back(
          std::string(name),
          MasterRow{std::string(token), std::string(symbol), std::string(name), {}, {}, std::string(seg), 0, 0});
    } else if (seg == "MCX" && mcx_underlying(name)) {
      if (type == "OPTFUT") {
        s.mcx_options.push_back(make(strike_from_paise(f[4], name == "ZINC"), last_two(symbol)));
      } else if (type == "FUTCOM") {
        mcx_futures.push_back(make(0, type));
      }
    }
  });
  // Counts every row walked, kept or not, so this catches an empty master but not one in which no
  // row matched.
  if (rows == 0) throw std::runtime_error("Angel One master has no rows");
  s.mcx_futures = group_by_name(mcx_futures);
  return s;
}

Instruments::Builder angel_one_instruments(marketdata::DownloadOptions options) {
  // Only ever lowers the caller's cap.
  options.max_bytes = std::min(options.max_bytes, INSTRUMENT_MASTER_MAX_BYTES);
  return [options](const Day& today, InstrumentWriter& out) {
    const std::string json = marketdata::download_file(
        options.hosts.angel + "/OpenAPI_File/files/OpenAPIScripMaster.json", INSTRUMENT_MASTER_TIMEOUT_S, options);
    // The selection copies its texts into strings, and both sets of values below are built from
    // it.
    const MasterSelection selection = angel_one_selection(json);
    out.write_main(build_main_values(selection, today));
    out.write_futures(build_futures_values(selection, today));
  };
}

// ---------------------------------------------------------------- IIFL

std::string iifl_master_host() { return brokers::broker_origin("https://ttblaze.iifl.com"); }

namespace {

// Positions of the fields IIFL's header-less lines carry.
enum IiflField : std::size_t {
  EXCHANGE_SEGMENT = 0,
  INSTRUMENT_ID = 1,
  NAME = 3,
  DESCRIPTION = 4,
  SERIES = 5,
  LOT_SIZE = 12,
  UNDERLYING_INDEX_NAME = 15,
  CONTRACT_EXPIRATION = 16,
  STRIKE_PRICE = 17,
  // The number of fields kept, not a position; it sizes the array that split_bar fills.
  IIFL_FIELDS = 23,
};

// The fields of one line; a short line leaves the rest empty.
void split_bar(std::string_view line, std::array<std::string_view, IIFL_FIELDS>& out) {
  // The array is reused from line to line, so without this a short line would show the previous
  // line's fields.
  out.fill({});
  std::size_t i = 0;
  // Whatever follows the 23rd field is ignored.
  while (i < IIFL_FIELDS) {
    const auto bar = line.find('|');
    out[i++] = marketdata::detail::trim(line.substr(0, bar));
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
}

// Skips blank lines and still delivers a last line that has no newline.
void for_each_line(std::string_view text, const std::function<void(std::string_view)>& fn) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!marketdata::detail::trim(line).empty()) fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Derivatives: the first of CE, PE and FUT anywhere in the description; commodities: only at its end.
std::string iifl_type(std::string_view description, bool anywhere) {
  // Commodity names can contain a type's letters: COPPER has PE inside it, so a search anywhere
  // would take a COPPER call for a put.
  if (!anywhere) {
    for (std::string_view t : {"CE", "PE", "FUT"}) {
      if (description.ends_with(t)) return std::string(t);
    }
    return {};
  }
  // npos is the largest value, so a type that is not found can never win; if none is found the
  // result is empty.
  std::size_t best = std::string_view::npos;
  std::string_view type;
  for (std::string_view t : {"CE", "PE", "FUT"}) {
    const auto at = description.find(t);
    if (at < best) {
      best = at;
      type = t;
    }
  }
  return std::string(type);
}

}  // namespace

MasterSelection iifl_selection(const std::array<std::string, 5>& segments) {
  MasterSelection s = index_selection(Dedup::first_per_key, LotRule::first_row, FuturesRule::all_listed);
  s.indices[4].futures_rule = FuturesRule::month_end;
  std::vector<MasterRow> mcx_futures;
  // One buffer shared by all lines, holding views into the segment texts. The row helper below
  // reads it, so split_bar must have run on the current line first.
  std::array<std::string_view, IIFL_FIELDS> f;
  auto row = [&](std::string type, double strike) {
    return MasterRow{std::string(f[INSTRUMENT_ID]),
                     std::string(f[DESCRIPTION]),
                     std::string(f[NAME]),
                     parsed_expiry(f[CONTRACT_EXPIRATION]),
                     std::move(type),
                     std::string(f[EXCHANGE_SEGMENT]),
                     strike,
                     lot_number(f[LOT_SIZE])};
  };
  for (std::size_t seg = 0; seg < segments.size(); ++seg) {
    for_each_line(segments[seg], [&](std::string_view line) {
      split_bar(line, f);
      const std::string_view name = f[NAME], series = f[SERIES];
      if (seg == 0 || seg == 1) {  // NSEFO, BSEFO
        const bool nse = seg == 0;
        // The NSE segment tries keys 0 to 3, the BSE segment keys 4 and 5.
        for (std::size_t k = nse ? 0 : 4; k < (nse ? 4 : 6); ++k) {
          const std::string_view key = INDEX_KEYS[k];
          // NSE keys match as a prefix, except NIFTY: a prefix test there would also accept any
          // longer name that begins with NIFTY. BSE names must be equal.
          const bool match = (nse && key != "NIFTY") ? name.starts_with(key) : name == key;
          if (!match) continue;
          const bool future_series = nse ? series == "FUTIDX" : series == "IF";
          // For a futures series the strike is 0 and the strike field is not parsed at all.
          MasterRow r =
              row(iifl_type(f[DESCRIPTION], true), future_series ? 0 : strike_from_rupees(f[STRIKE_PRICE], false));
          // Stricter than the options list: the name must equal the key and the underlying index
          // name must be present. The row is copied because the next line moves it.
          if (r.type == "FUT" && name == key && !f[UNDERLYING_INDEX_NAME].empty()) s.indices[k].futures.push_back(r);
          // Takes every matching row, futures included, with the type found in the description.
          s.indices[k].options.push_back(std::move(r));
        }
      } else if (seg == 2) {  // MCXFO
        if (!mcx_underlying(name)) return;
        if (series == "OPTFUT") {
          s.mcx_options.push_back(
              row(iifl_type(f[DESCRIPTION], false), strike_from_rupees(f[STRIKE_PRICE], name == "ZINC")));
        } else if (series == "FUTCOM") {
          mcx_futures.push_back(row(iifl_type(f[DESCRIPTION], false), 0));
        }
      } else if (seg == 3 ? series == "EQ" : true) {  // NSECM equities, every BSECM row
        // Filled by hand rather than through the row helper, which would parse the lot field and
        // throw if it held no number.
        MasterRow r{std::string(f[INSTRUMENT_ID]),
                    std::string(f[DESCRIPTION]),
                    std::string(name),
                    {},
                    {},
                    std::string(f[EXCHANGE_SEGMENT]),
                    0,
                    0};
        (seg == 3 ? s.nse : s.bse).emplace_back(std::string(name), std::move(r));
      }
    });
  }
  s.mcx_futures = group_by_name(mcx_futures);
  return s;
}

Instruments::Builder iifl_instruments(marketdata::DownloadOptions options, std::string host) {
  // Lowers the cap to the shared maximum if it is larger; each segment's reply is held to it
  // separately.
  options.max_bytes = std::min(options.max_bytes, INSTRUMENT_MASTER_MAX_BYTES);
  return [options, host](const Day& today, InstrumentWriter& out) {
    // All five replies must arrive before anything is selected, so one failed segment ends the
    // whole build.
    std::array<std::string, 5> texts;
    for (std::size_t i = 0; i < IIFL_SEGMENTS.size(); ++i) {
      MasterFetch fetch;
      fetch.method = "POST";
      fetch.url = host + "/apimarketdata/instruments/master";
      fetch.headers = {"Content-Type: application/json", "Accept: application/json"};
      // The inner braces make a one-element array, as in {"exchangeSegmentList":["NSEFO"]}.
      fetch.body = nlohmann::json{{"exchangeSegmentList", {IIFL_SEGMENTS[i]}}}.dump();
      fetch.max_bytes = options.max_bytes;
      fetch.ca_file = options.ca_file;
      const std::string reply = fetch_master_once(fetch);
      // With exceptions turned off, broken JSON gives a discarded value that is not an object, so
      // it ends in the same error as a missing result.
      const auto json = nlohmann::json::parse(reply, nullptr, false);
      if (!json.is_object() || !json.contains("result") || !json["result"].is_string()) {
        throw std::runtime_error(fmt::format("IIFL {} master reply has no result text", IIFL_SEGMENTS[i]));
      }
      texts[i] = json["result"].get<std::string>();
    }
    const MasterSelection selection = iifl_selection(texts);
    out.write_main(build_main_values(selection, today));
    out.write_futures(build_futures_values(selection, today));
  };
}

}  // namespace velmora::legacy::brokerapi
