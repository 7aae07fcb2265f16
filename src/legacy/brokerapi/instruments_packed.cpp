/*
 * Sorts the rows of two compressed instrument masters into a MasterSelection and leaves date
 * filtering, repeat checks and ordering to the shared rules. The selection functions work on
 * inflated text or a row walk and do no downloading. The two builders return a closure that, for a
 * given day, downloads, inflates, selects and writes, in that order. Nothing here catches
 * exceptions, so a failed download or an unreadable field in a chosen row ends the run.
 */
#include "legacy/brokerapi/instruments_packed.h"

#include "legacy/brokerapi/instruments_csv.h"
#include "legacy/brokerapi/instruments_master.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::legacy::brokerapi {

namespace {

void write_all(const MasterSelection& selection, const Day& today, InstrumentWriter& out) {
  out.write_main(build_main_values(selection, today));
  out.write_futures(build_futures_values(selection, today));
}

// Expiry, type, strike and lot stay empty or zero because the scrip rules read only token, symbol
// and exchange from the row.
MasterRow scrip(std::string_view token, std::string_view symbol, std::string_view name, std::string_view exchange) {
  return MasterRow{std::string(token), std::string(symbol), std::string(name), {}, {}, std::string(exchange), 0, 0};
}

}  // namespace

// ---------------------------------------------------------------- Finvasia

MasterSelection finvasia_selection(const std::array<std::string, 5>& files) {
  // The callbacks address fields by position in this list, so f[7] is Symbol and f[8] is
  // Instrument; reordering it means renumbering every f[...] below.
  static constexpr std::string_view FO[] = {"Token",   "TradingSymbol", "OptionType", "StrikePrice", "Expiry",
                                            "LotSize", "Exchange",      "Symbol",     "Instrument"};
  // With Dedup::none a repeated expiry, strike and type among an index's live options fails the
  // build. Index 4 is SENSEX, the only key here cut down to one future per month.
  MasterSelection s = index_selection(Dedup::none, LotRule::nearest_expiry, FuturesRule::all_listed);
  s.indices[4].futures_rule = FuturesRule::month_end;
  std::vector<MasterRow> mcx_futures;
  for (std::size_t file = 0; file < 3; ++file) {
    const std::string what = fmt::format("Finvasia {}", FINVASIA_EXCHANGES[file]);
    for_each_csv_row(files[file], FO, what, [&](std::span<const std::string_view> f) {
      const std::string_view symbol = f[1], name = f[7], inst = f[8];
      // Strike and lot are parsed only when this is called, so a malformed number in a row that no
      // key wants does not stop the build.
      auto row = [&](bool keep_fraction) {
        return MasterRow{std::string(f[0]),
                         std::string(symbol),
                         std::string(name),
                         parsed_expiry(f[4]),
                         std::string(f[2]),
                         std::string(f[6]),
                         strike_from_rupees(strike_text(f[3], f[2]), keep_fraction),
                         lot_number(f[5])};
      };
      if (file == 0) {
        for (std::size_t k = 0; k < 4; ++k) {
          const std::string_view key = INDEX_KEYS[k];
          // NIFTY needs an exact match because a prefix test would also take longer names such as
          // NIFTYNXT50. The test ignores the instrument, so a NIFTY row with FUTIDX counts as both
          // option and future and lands in both lists.
          const bool option = key == "NIFTY" ? name == key : name.starts_with(key);
          const bool future = inst == "FUTIDX" && name == key;
          if (!option && !future) continue;
          MasterRow r = row(false);
          // The copy for futures has to come before the move into options, which empties the row.
          if (future) s.indices[k].futures.push_back(r);
          if (option) s.indices[k].options.push_back(std::move(r));
        }
      } else if (file == 1) {
        for (std::size_t k : {4, 5}) {
          const std::string_view key = INDEX_KEYS[k];
          const bool sensex = k == 4;
          // In this file the name column holds a product code, so an option must match the code
          // and also carry the index key in its symbol. Futures go by the code alone and, unlike
          // the NSE rows above, stay out of the options list.
          if (symbol.find(key) != std::string_view::npos && name == (sensex ? "BSXOPT" : "BKXOPT")) {
            s.indices[k].options.push_back(row(false));
          }
          if (name == (sensex ? "BSXFUT" : "BKXFUT")) s.indices[k].futures.push_back(row(false));
        }
      } else if (mcx_underlying(name)) {
        // Only ZINC keeps fractional strikes: 272.5 stays 272.5, while for another commodity it
        // becomes 272.
        if (inst == "OPTFUT") s.mcx_options.push_back(row(name == "ZINC"));
        if (inst == "FUTCOM") mcx_futures.push_back(row(true));
      }
    });
  }
  static constexpr std::string_view CASH[] = {"Token", "TradingSymbol", "Exchange", "Symbol", "Instrument"};
  for_each_csv_row(files[3], CASH, "Finvasia NSE", [&](std::span<const std::string_view> f) {
    if (f[4] == "EQ") s.nse.emplace_back(std::string(f[3]), scrip(f[0], f[1], f[3], f[2]));
  });
  for_each_csv_row(files[4], CASH, "Finvasia BSE", [&](std::span<const std::string_view> f) {
    s.bse.emplace_back(std::string(f[3]), scrip(f[0], f[1], f[3], f[2]));
  });
  // A repeated NSE scrip name fails the build, while BSE keeps its default and takes the first
  // row.
  s.nse_dedup = Dedup::none;
  s.mcx_futures = group_by_name(mcx_futures);
  return s;
}

// The smaller of the caller's cap and the master limit applies to each inflated member as well as
// being passed to the download. The closure holds its own copy of the options, so it may outlive
// the caller's.
Instruments::Builder finvasia_instruments(marketdata::DownloadOptions options) {
  options.max_bytes = std::min(options.max_bytes, INSTRUMENT_MASTER_MAX_BYTES);
  return [options](const Day& today, InstrumentWriter& out) {
    std::array<std::string, 5> files;
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The member name also names its archive: NFO gives NFO_symbols.txt inside
      // NFO_symbols.txt.zip.
      const std::string member = fmt::format("{}_symbols.txt", FINVASIA_EXCHANGES[i]);
      const std::string archive = marketdata::download_file(fmt::format("{}/{}.zip", options.hosts.shoonya, member),
                                                            INSTRUMENT_MASTER_TIMEOUT_S, options);
      files[i] = unzip_member(archive, member, options.max_bytes);
    }
    write_all(finvasia_selection(files), today, out);
  };
}

// ---------------------------------------------------------------- Upstox

MasterSelection upstox_selection(std::string_view csv) { return upstox_selection(csv_walk(csv, "Upstox")); }

// Index rows, scrips and commodity options are filed during the single walk. Commodity futures are
// only collected there and grouped afterwards, once all the names are known.
MasterSelection upstox_selection(const RowWalk& walk) {
  static constexpr std::string_view COLUMNS[] = {"instrument_key", "tradingsymbol", "name",        "expiry",
                                                 "strike",         "lot_size",      "option_type", "exchange"};
  MasterSelection s = index_selection(Dedup::first_per_key, LotRule::nearest_expiry, FuturesRule::all_listed);
  // SENSEX and BANKEX take the lot of their first live row in master order, not that of the
  // nearest expiry.
  s.indices[4].lot = LotRule::first_row;
  s.indices[5].lot = LotRule::first_row;
  s.indices[4].futures_rule = FuturesRule::month_end_nearest_three;
  std::vector<MasterRow> mcx_futures;  // every commodity future, whatever its name
  std::vector<std::string> future_names;
  walk(COLUMNS, [&](std::span<const std::string_view> f) {
    const std::string_view symbol = f[1], name = f[2], exchange = f[7];
    // FF is folded into FUT first, because the strike handling and the futures tests below all use
    // this text.
    const std::string type = f[6] == "FF" ? std::string("FUT") : std::string(f[6]);
    // The caller picks the name a row is filed under, since commodity options are later grouped by
    // it. The expiry is copied unconverted, so anything but YYYY-MM-DD fails once the rules check
    // it.
    auto row = [&](std::string_view filed_as, bool keep_fraction) {
      return MasterRow{std::string(f[0]),
                       std::string(symbol),
                       std::string(filed_as),
                       std::string(f[3]),
                       type,
                       std::string(exchange),
                       strike_from_rupees(strike_text(f[4], type), keep_fraction),
                       lot_number(f[5])};
    };
    if (exchange == "NSE_FO") {
      for (std::size_t k = 0; k < 4; ++k) {
        const std::string_view key = INDEX_KEYS[k];
        // None of the four keys is a prefix of another, so a symbol is filed under one index at
        // most.
        if (!symbol.starts_with(key) || (key == "NIFTY" && symbol.starts_with("NIFTYNXT"))) continue;
        MasterRow r = row(key, false);
        if (type == "FUT") s.indices[k].futures.push_back(r);
        s.indices[k].options.push_back(std::move(r));
      }
    } else if (exchange == "BSE_FO") {
      // SENSEX50 shares the SENSEX prefix and is ruled out first; 6 means neither index, and such
      // a row is skipped.
      const std::size_t k = symbol.starts_with("SENSEX") && !symbol.starts_with("SENSEX50") ? 4
                            : symbol.starts_with("BANKEX")                                  ? 5
                                                                                            : 6;
      if (k == 6) return;
      MasterRow r = row(INDEX_KEYS[k], false);
      if (type == "FUT") s.indices[k].futures.push_back(r);
      s.indices[k].options.push_back(std::move(r));
    } else if ((exchange == "NSE_EQ" || exchange == "BSE_EQ") && !symbol.empty() && symbol.front() >= 'A' &&
               symbol.front() <= 'Z' && !name.empty()) {
      (exchange == "NSE_EQ" ? s.nse : s.bse).emplace_back(std::string(symbol), scrip(f[0], symbol, name, exchange));
    } else if (exchange == "MCX_FO") {
      // The name column decides only which groups exist and their order. Each future is kept
      // whatever its name, because membership is settled by symbol after the walk.
      if (type == "FUT") {
        if (mcx_underlying(name) && std::find(future_names.begin(), future_names.end(), name) == future_names.end()) {
          future_names.emplace_back(name);
        }
        mcx_futures.push_back(row(name, true));
      } else if (mcx_underlying(name)) {
        // Filed under the letters its symbol begins with: CRUDEOILM rows may carry CRUDEOIL's name.
        const std::string_view letters = symbol.substr(0, symbol.find_first_of("0123456789"));
        // A symbol without digits is used whole, as substr then runs to the end.
        s.mcx_options.push_back(row(letters, letters == "ZINC"));
      }
    }
  });
  for (const auto& name : future_names) {
    std::vector<MasterRow> rows;
    for (const auto& r : mcx_futures) {
      // The character after the name must be a digit: for CRUDEOIL, CRUDEOIL25APRFUT matches but
      // CRUDEOILM25APRFUT does not, as M follows. The size test comes first so that this character
      // exists.
      if (r.symbol.size() > name.size() && r.symbol.starts_with(name) && r.symbol[name.size()] >= '0' &&
          r.symbol[name.size()] <= '9') {
        rows.push_back(r);
        rows.back().name = name;
      }
    }
    // A name that matched no symbol still gets its empty group, which build_futures_values
    // rejects.
    s.mcx_futures.emplace_back(name, std::move(rows));
  }
  return s;
}

Instruments::Builder upstox_instruments(marketdata::DownloadOptions options) {
  options.max_bytes = std::min(options.max_bytes, INSTRUMENT_MASTER_MAX_BYTES);
  return [options](const Day& today, InstrumentWriter& out) {
    const std::string body =
        marketdata::download_file(options.hosts.upstox + "/market-quote/instruments/exchange/complete.csv.gz",
                                  INSTRUMENT_MASTER_TIMEOUT_S, options);
    // The inflated text is a temporary that lasts until this statement ends; that is enough, since
    // the selected rows hold their own strings.
    write_all(upstox_selection(marketdata::gunzip(body, options.max_bytes)), today, out);
  };
}

}  // namespace velmora::legacy::brokerapi
