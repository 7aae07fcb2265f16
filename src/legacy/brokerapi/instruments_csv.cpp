/*
 * Picks the wanted rows out of the CSV masters of Zerodha, Alice Blue and Kotak Neo and passes
 * them on to be written. Each broker has a selection function that sorts rows into index options
 * and futures, NSE and BSE cash scrips, and MCX options and futures, all in one MasterSelection
 * that also carries the rules for duplicates, lots and futures. The matching builder downloads
 * everything, selects, then writes the main values before it builds the futures. Index slots 0 to
 * 3 hold the NSE indices, 4 SENSEX and 5 BANKEX, and every selection relies on that order.
 */
#include "legacy/brokerapi/instruments_csv.h"

#include "legacy/brokerapi/instruments_master.h"
#include "marketdata/csv_reader.h"
#include "marketdata/instrument_parsers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::legacy::brokerapi {

namespace {

// A name's position here is its slot in the selection's indices, so NIFTY must stay at 1.
constexpr std::array<std::string_view, 4> NSE_INDICES = {"BANKNIFTY", "NIFTY", "FINNIFTY", "MIDCPNIFTY"};

}  // namespace

// Wraps the text in a row walk, so the same selection also serves rows that come from another
// source.
MasterSelection zerodha_selection(std::string_view csv) { return zerodha_selection(csv_walk(csv, "Zerodha")); }

MasterSelection zerodha_selection(const RowWalk& walk) {
  static constexpr std::string_view COLUMNS[] = {"instrument_token", "tradingsymbol",   "name",    "expiry",  "strike",
                                                 "lot_size",         "instrument_type", "segment", "exchange"};
  // These values index the fields in the order of COLUMNS, so the two lists must change together.
  enum { c_token, c_symbol, c_name, c_expiry, c_strike, c_lot, c_type, c_segment, c_exchange };
  MasterSelection s = index_selection(Dedup::first_per_key, LotRule::first_row, FuturesRule::all_listed);
  s.indices[4].futures_rule = FuturesRule::month_end;
  std::vector<MasterRow> mcx_futures;
  walk(COLUMNS, [&](std::span<const std::string_view> fields) {
    auto field = [&](std::size_t i) { return fields[i]; };
    std::string_view exchange = field(c_exchange), segment = field(c_segment), name = field(c_name);
    // Only derivative rows have their name replaced by the underlying's, and this comes before
    // every comparison below; cash rows keep the listed name.
    if (exchange == "NFO" || exchange == "BFO" || exchange == "MCX")
      name = marketdata::kite_underlying(name, field(c_symbol));
    // Called only once a row is wanted, so rejected rows cost no string copies or number parsing.
    // The copies are needed because the fields are only views.
    auto make_row = [&](bool keep_fraction) {
      MasterRow r{std::string(field(c_token)),
                  std::string(field(c_symbol)),
                  std::string(name),
                  std::string(field(c_expiry)),
                  std::string(field(c_type)),
                  std::string(exchange),
                  0,
                  0};
      r.strike = strike_from_rupees(field(c_strike), keep_fraction);
      r.lot = lot_number(field(c_lot));
      return r;
    };
    if (exchange == "NFO") {
      for (std::size_t k = 0; k < NSE_INDICES.size(); ++k) {
        std::string_view key = NSE_INDICES[k];
        // NIFTY takes its own rows only: names that merely begin with it are other indices.
        bool options = key == "NIFTY" ? name == key : name.starts_with(key);
        // A future needs the exact name, while options of the other three indices need only the
        // prefix. The options test ignores the type, so a NIFTY row of type FUT goes into both
        // lists of slot 1.
        bool future = name == key && field(c_type) == "FUT";
        if (!options && !future) continue;
        MasterRow r = make_row(false);
        // Copied here and moved on the next line; the two must keep this order, since the row is
        // empty after the move.
        if (future) s.indices[k].futures.push_back(r);
        if (options) s.indices[k].options.push_back(std::move(r));
      }
    } else if (exchange == "BFO" && (name == "SENSEX" || name == "BANKEX")) {
      auto& index = s.indices[name == "SENSEX" ? 4 : 5];
      MasterRow r = make_row(false);
      if (r.type == "FUT") index.futures.push_back(r);
      index.options.push_back(std::move(r));
    } else if ((segment == "NSE" || segment == "BSE") && !name.empty()) {
      // The segment decides the list, while the record keeps the row's exchange. The name becomes
      // the scrip's key, which is why rows without one are skipped; expiry, type, strike and lot
      // have no meaning for cash.
      auto& cash = segment == "NSE" ? s.nse : s.bse;
      MasterRow r{std::string(field(c_token)),
                  std::string(field(c_symbol)),
                  std::string(name),
                  {},
                  {},
                  std::string(exchange),
                  0,
                  0};
      cash.emplace_back(std::string(name), std::move(r));
    } else if (mcx_underlying(name) && (segment == "MCX-OPT" || segment == "MCX-FUT")) {
      // Commodity strikes may be fractional, so the fraction is kept here, unlike for the index
      // rows.
      MasterRow r = make_row(true);
      (segment == "MCX-OPT" ? s.mcx_options : mcx_futures).push_back(std::move(r));
    }
  });
  s.mcx_futures = group_by_name(mcx_futures);
  return s;
}

Instruments::Builder zerodha_instruments(marketdata::DownloadOptions options) {
  // A caller can lower the size limit but not raise it above the one set for masters.
  options.max_bytes = std::min(options.max_bytes, INSTRUMENT_MASTER_MAX_BYTES);
  // The options are captured by value because the builder is stored and run later, when the
  // caller's copy may be gone.
  return [options](const Day& today, InstrumentWriter& out) {
    std::string csv =
        marketdata::download_file(options.hosts.kite + "/instruments", INSTRUMENT_MASTER_TIMEOUT_S, options);
    MasterSelection selection = zerodha_selection(csv);
    // A failed download or selection throws before this point and leaves the day's files as they
    // were. A failure in the futures step leaves the three main files written.
    out.write_main(build_main_values(selection, today));
    out.write_futures(build_futures_values(selection, today));
  };
}

}  // namespace velmora::legacy::brokerapi

// ---------------------------------------------------------------- Alice Blue

namespace velmora::legacy::brokerapi {

std::string load_ab_csv(std::string_view exch, const marketdata::DownloadOptions& options) {
  MasterFetch fetch;
  fetch.url = fmt::format("{}/restpy/static/contract_master/{}.csv", options.hosts.alice, exch);
  fetch.headers = {
      "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/124.0.0.0 Safari/537.36",
      "Accept: text/csv,text/plain,application/octet-stream,*/*", "Accept-Language: en-US,en;q=0.9",
      "Referer: " + options.hosts.alice_referer};
  fetch.timeout_s = ALICE_BLUE_ATTEMPT_S;
  fetch.max_bytes = std::min(options.max_bytes, INSTRUMENT_MASTER_MAX_BYTES);
  fetch.ca_file = options.ca_file;
  std::string last;
  for (int attempt = 1; attempt <= ALICE_BLUE_ATTEMPTS; ++attempt) {
    try {
      std::string text = fetch_master_once(fetch);
      // Looks at the first line only; with no line break the whole text is taken.
      const std::string_view head = marketdata::detail::trim(std::string_view(text).substr(0, text.find('\n')));
      // An error page can arrive as a successful reply: "<html>" fails on its first character and
      // "Service unavailable" for want of a comma. The throw lands in the handler below, so such a
      // body counts as a failed attempt and is tried again.
      if (head.empty() || head.front() == '<' || head.find(',') == std::string_view::npos) {
        throw std::runtime_error(fmt::format("{}: not comma-separated rows", fetch.url));
      }
      return text;
    } catch (const std::exception& e) {
      // The text is copied because the exception ends with the handler; the final error quotes the
      // last attempt only.
      last = e.what();
    }
    // A caller's sleep function replaces the real one-second wait.
    if (options.sleep) {
      options.sleep(1.0);
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  throw std::runtime_error(
      fmt::format("Alice Blue {} contract master failed {} times: {}", exch, ALICE_BLUE_ATTEMPTS, last));
}

MasterSelection alice_blue_selection(const std::array<std::string, 5>& files) {
  static constexpr std::string_view DERIV[] = {"Token",        "Trading Symbol",     "Option Type",
                                               "Strike Price", "Expiry Date",        "Lot Size",
                                               "Exch",         "Formatted Ins Name", "Instrument Type"};
  MasterSelection s = index_selection(Dedup::first_per_key, LotRule::first_row, FuturesRule::all_listed);
  // These three slots depart from the all_listed rule that index_selection was given above.
  s.indices[1].futures_rule = FuturesRule::month_end;  // NIFTY
  s.indices[4].futures_rule = FuturesRule::month_end;
  s.indices[5].futures_rule = FuturesRule::month_end;
  std::vector<MasterRow> mcx_futures;
  // The first three files share one column layout: file 0 fills slots 0 to 3, file 1 fills slots 4
  // and 5, and file 2 holds the commodities.
  for (std::size_t file = 0; file < 3; ++file) {
    const std::string what = fmt::format("Alice Blue {}", ALICE_BLUE_EXCHANGES[file]);
    for_each_csv_row(files[file], DERIV, what, [&](std::span<const std::string_view> f) {
      const std::string_view ins = f[7], inst_type = f[8];
      auto row = [&](std::string_view name, bool keep_fraction) {
        // The master's own date, or none when it does not read as one.
        return MasterRow{std::string(f[0]),
                         std::string(f[1]),
                         std::string(name),
                         master_date(f[4]),
                         std::string(f[2]),
                         std::string(f[6]),
                         strike_from_rupees(strike_text(f[3], f[2]), keep_fraction),
                         lot_number(f[5])};
      };
      if (file == 0 || file == 1) {
        for (std::size_t k = file == 0 ? 0 : 4; k < (file == 0 ? 4 : 6); ++k) {
          const std::string_view key = INDEX_KEYS[k];
          // The trailing space ends the word, so "NIFTY " does not match a name starting with
          // NIFTYNXT50.
          const std::string word = std::string(key) + " ";
          // NIFTY is tested at the start because a search would also find "NIFTY " at offset 4 of
          // "BANKNIFTY ". The other keys may stand anywhere in the text.
          const bool option = key == "NIFTY" ? ins.starts_with("NIFTY") && !ins.starts_with("NIFTYNXT")
                                             : ins.find(word) != std::string_view::npos;
          const bool future = inst_type == (file == 0 ? "FUTIDX" : "IF") && ins.starts_with(word);
          if (!option && !future) continue;
          // The stored name is the index key, not the longer instrument text of the row.
          MasterRow r = row(key, false);
          if (future) s.indices[k].futures.push_back(r);
          if (option) s.indices[k].options.push_back(std::move(r));
        }
      } else {
        // "CRUDEOIL 19MAR" gives CRUDEOIL; text without a space is taken whole.
        const std::string_view name = ins.substr(0, ins.find(' '));
        if (!mcx_underlying(name)) return;
        // Option strikes lose their fraction except for ZINC, while futures rows keep it.
        if (inst_type == "OPTFUT") s.mcx_options.push_back(row(name, name == "ZINC"));
        if (inst_type == "FUTCOM") mcx_futures.push_back(row(name, true));
      }
    });
  }
  static constexpr std::string_view CASH[] = {"Token", "Trading Symbol", "Exch", "Symbol", "Instrument Type"};
  static constexpr std::string_view NSE_CASH[] = {"Token",  "Trading Symbol",  "Exch",
                                                  "Symbol", "Instrument Type", "Group Name"};
  for_each_csv_row(files[3], NSE_CASH, "Alice Blue NSE", [&](std::span<const std::string_view> f) {
    // Both tests must hold: group EQ and instrument type 0. The group is why NSE asks for one
    // column more than BSE.
    if (f[5] != "EQ" || f[4] != "0") return;
    s.nse.emplace_back(
        std::string(f[3]),
        MasterRow{std::string(f[0]), std::string(f[1]), std::string(f[3]), {}, {}, std::string(f[2]), 0, 0});
  });
  for_each_csv_row(files[4], CASH, "Alice Blue BSE", [&](std::span<const std::string_view> f) {
    if (f[4] != "E") return;
    s.bse.emplace_back(
        std::string(f[3]),
        MasterRow{std::string(f[0]), std::string(f[1]), std::string(f[3]), {}, {}, std::string(f[2]), 0, 0});
  });
  s.mcx_futures = group_by_name(mcx_futures);
  return s;
}

Instruments::Builder alice_blue_instruments(marketdata::DownloadOptions options) {
  return [options](const Day& today, InstrumentWriter& out) {
    std::array<std::string, 5> files;
    // All five files are fetched before anything is selected or written, so one that fails every
    // attempt ends the build with the day's files untouched.
    for (std::size_t i = 0; i < files.size(); ++i) files[i] = load_ab_csv(ALICE_BLUE_EXCHANGES[i], options);
    const MasterSelection selection = alice_blue_selection(files);
    out.write_main(build_main_values(selection, today));
    out.write_futures(build_futures_values(selection, today));
  };
}

// ---------------------------------------------------------------- Kotak Neo

std::string kotak_expiry(std::string_view text, bool nse_fo) {
  using namespace std::chrono;
  text = marketdata::detail::trim(text);
  if (text.empty()) return {};
  long long seconds = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Text that is not wholly a number is returned trimmed but otherwise as it stands, so a date
  // already written out passes through.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::string(text);
  // The count is read as seconds since 1970 in UTC: 1427414400 is 2015-03-27, which is the result
  // for files other than the first.
  year_month_day day{floor<days>(sys_seconds{std::chrono::seconds{seconds}})};
  if (!nse_fo) return day_text(day);
  // The first file's dates are moved on ten years less one day: 2015-03-27 becomes 2025-03-27 and
  // then 2025-03-26.
  year_month_day later = day + years{10};
  // 2016-02-29 plus ten years is no valid date, so it becomes 2026-02-28 and, less the day,
  // 2026-02-27. It must be valid before it is turned into a day count below.
  if (!later.ok()) later = later.year() / later.month() / last;  // 29 February of a common year
  return day_text(year_month_day{sys_days{later} - days{1}});
}

MasterSelection kotak_neo_selection(const std::array<std::string, 5>& files) {
  // The semicolon and the trailing space belong to the column names asked for and must not be
  // tidied away. The row code uses positions in this list, so new columns go at the end.
  static constexpr std::string_view FO[] = {"pSymbol",      "pTrdSymbol", "pOptionType", "dStrikePrice;",
                                            "lExpiryDate ", "lLotSize",   "pExchSeg",    "pSymbolName",
                                            "pInstType",    "pSegment",   "pScripRefKey"};
  // The lot comes from the nearest expiry here, where the other two brokers' selections use the
  // first row.
  MasterSelection s = index_selection(Dedup::first_per_key, LotRule::nearest_expiry, FuturesRule::all_listed);
  s.indices[4].futures_rule = FuturesRule::month_end_nearest_three;
  std::vector<MasterRow> mcx_futures;
  for (std::size_t file = 0; file < 3; ++file) {
    const std::string what = fmt::format("Kotak Neo {}", KOTAK_NEO_FILES[file]);
    for_each_csv_row(files[file], FO, what, [&](std::span<const std::string_view> f) {
      const std::string_view name = f[7], type = f[2], inst = f[8];
      auto row = [&](bool keep_fraction) {
        // Only file 0 needs the ten-year shift of its expiry, and strikes here are in paise, not
        // rupees.
        return MasterRow{std::string(f[0]),
                         std::string(f[1]),
                         std::string(name),
                         kotak_expiry(f[4], file == 0),
                         std::string(type),
                         std::string(f[6]),
                         strike_from_paise(f[3], keep_fraction),
                         lot_number(f[5])};
      };
      if (file == 0) {
        for (std::size_t k = 0; k < 4; ++k) {
          const std::string_view key = INDEX_KEYS[k];
          const bool option = key == "NIFTY" ? name == key : name.starts_with(key);
          // A future must also be in segment FO and carry a reference key; the option test looks
          // at the name alone.
          const bool future = inst == "FUTIDX" && name == key && f[9] == "FO" && !f[10].empty();
          if (!option && !future) continue;
          MasterRow r = row(false);
          if (future) s.indices[k].futures.push_back(r);
          if (option) s.indices[k].options.push_back(std::move(r));
        }
      } else if (file == 1) {
        if (name != "SENSEX" && name != "BANKEX") return;
        auto& index = s.indices[name == "SENSEX" ? 4 : 5];
        // Options are told by CE or PE in the type, futures by FUT in the trading symbol. The two
        // tests are independent, and each builds its own row.
        if (type.find("CE") != std::string_view::npos || type.find("PE") != std::string_view::npos) {
          index.options.push_back(row(false));
        }
        if (f[1].find("FUT") != std::string_view::npos) index.futures.push_back(row(false));
      } else if (mcx_underlying(name)) {
        if (inst == "OPTFUT") s.mcx_options.push_back(row(name == "ZINC"));
        if (inst == "FUTCOM") mcx_futures.push_back(row(true));
      }
    });
  }
  static constexpr std::string_view CASH[] = {"pSymbol", "pTrdSymbol", "pExchSeg", "pSymbolName", "pGroup"};
  for (std::size_t file = 3; file < 5; ++file) {
    const std::string what = fmt::format("Kotak Neo {}", KOTAK_NEO_FILES[file]);
    for_each_csv_row(files[file], CASH, what, [&](std::span<const std::string_view> f) {
      // NSE keeps group EQ only, while BSE keeps any row that has a group.
      if (file == 3 ? f[4] != "EQ" : f[4].empty()) return;
      (file == 3 ? s.nse : s.bse)
          .emplace_back(
              std::string(f[3]),
              MasterRow{std::string(f[0]), std::string(f[1]), std::string(f[3]), {}, {}, std::string(f[2]), 0, 0});
    });
  }
  // Changes NSE cash alone; BSE keeps what index_selection set.
  s.nse_dedup = Dedup::none;
  s.mcx_futures = group_by_name(mcx_futures);
  return s;
}

Instruments::Builder kotak_neo_instruments(marketdata::DownloadOptions options) {
  options.max_bytes = std::min(options.max_bytes, INSTRUMENT_MASTER_MAX_BYTES);
  return [options](const Day& today, InstrumentWriter& out) {
    std::array<std::string, 5> files;
    // The date is part of the download path, so the day passed in decides which master is fetched
    // as well as the file names.
    const std::string base = options.hosts.kotak + "/wso2-scripmaster/v1/prod/" + day_text(today);
    for (std::size_t i = 0; i < files.size(); ++i) {
      files[i] =
          marketdata::download_file(base + std::string(KOTAK_NEO_FILES[i]), INSTRUMENT_MASTER_TIMEOUT_S, options);
    }
    const MasterSelection selection = kotak_neo_selection(files);
    out.write_main(build_main_values(selection, today));
    out.write_futures(build_futures_values(selection, today));
  };
}

}  // namespace velmora::legacy::brokerapi
