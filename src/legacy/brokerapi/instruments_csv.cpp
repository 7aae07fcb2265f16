#include "legacy/brokerapi/instruments_csv.h"

#include "marketdata/csv_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::legacy::brokerapi {

namespace {

constexpr std::array<std::string_view, 10> MCX_NAMES = {"GOLD",       "SILVER",     "SILVERM",   "CRUDEOIL", "ZINC",
                                                        "NATURALGAS", "NATGASMINI", "CRUDEOILM", "COPPER",   "GOLDM"};
constexpr std::array<std::string_view, 4> NSE_INDICES = {"BANKNIFTY", "NIFTY", "FINNIFTY", "MIDCPNIFTY"};

bool mcx_name(std::string_view name) {
  return std::find(MCX_NAMES.begin(), MCX_NAMES.end(), name) != MCX_NAMES.end();
}

std::int64_t lot_number(std::string_view text) {
  std::int64_t value = 0;
  auto t = marketdata::detail::trim(text);
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc{} || ptr != t.data() + t.size()) {
    throw std::runtime_error(fmt::format("lot size is not a number: '{}'", text));
  }
  return value;
}

}  // namespace

MasterSelection zerodha_selection(std::string_view csv) {
  marketdata::detail::CsvReader reader(csv);
  std::vector<std::string_view> fields;
  if (!reader.next(fields)) throw std::runtime_error("empty Zerodha master");
  auto column = [&](std::string_view name) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (marketdata::detail::trim(fields[i]) == name) return i;
    }
    throw std::runtime_error(fmt::format("Zerodha master has no column '{}'", name));
  };
  const std::size_t c_token = column("instrument_token"), c_symbol = column("tradingsymbol"),
                    c_name = column("name"), c_expiry = column("expiry"), c_strike = column("strike"),
                    c_lot = column("lot_size"), c_type = column("instrument_type"), c_segment = column("segment"),
                    c_exchange = column("exchange");

  MasterSelection s;
  for (const char* key : {"BANKNIFTY", "NIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "BANKEX"}) {
    IndexSelection index;
    index.key = key;
    index.dedup = Dedup::first_per_key;
    index.lot = LotRule::first_row;
    index.futures_rule = std::string_view(key) == "SENSEX" ? FuturesRule::month_end : FuturesRule::all_listed;
    s.indices.push_back(std::move(index));
  }
  std::vector<MasterRow> mcx_futures;
  auto field = [&](std::size_t i) { return i < fields.size() ? marketdata::detail::trim(fields[i]) : std::string_view{}; };
  while (reader.next(fields)) {
    std::string_view exchange = field(c_exchange), segment = field(c_segment), name = field(c_name);
    auto make_row = [&](bool keep_fraction) {
      MasterRow r{std::string(field(c_token)), std::string(field(c_symbol)), std::string(name),
                  std::string(field(c_expiry)), std::string(field(c_type)), std::string(exchange), 0, 0};
      r.strike = strike_from_rupees(field(c_strike), keep_fraction);
      r.lot = lot_number(field(c_lot));
      return r;
    };
    if (exchange == "NFO") {
      for (std::size_t k = 0; k < NSE_INDICES.size(); ++k) {
        std::string_view key = NSE_INDICES[k];
        // NIFTY takes its own rows only: names that merely begin with it are other indices.
        bool options = key == "NIFTY" ? name == key : name.starts_with(key);
        bool future = name == key && field(c_type) == "FUT";
        if (!options && !future) continue;
        MasterRow r = make_row(false);
        if (future) s.indices[k].futures.push_back(r);
        if (options) s.indices[k].options.push_back(std::move(r));
      }
    } else if (exchange == "BFO" && (name == "SENSEX" || name == "BANKEX")) {
      auto& index = s.indices[name == "SENSEX" ? 4 : 5];
      MasterRow r = make_row(false);
      if (r.type == "FUT") index.futures.push_back(r);
      index.options.push_back(std::move(r));
    } else if ((segment == "NSE" || segment == "BSE") && !name.empty()) {
      auto& cash = segment == "NSE" ? s.nse : s.bse;
      MasterRow r{std::string(field(c_token)), std::string(field(c_symbol)), std::string(name), {}, {},
                  std::string(exchange), 0, 0};
      cash.emplace_back(std::string(name), std::move(r));
    } else if (mcx_name(name) && (segment == "MCX-OPT" || segment == "MCX-FUT")) {
      MasterRow r = make_row(true);
      (segment == "MCX-OPT" ? s.mcx_options : mcx_futures).push_back(std::move(r));
    }
  }
  s.mcx_futures = group_by_name(mcx_futures);
  return s;
}

Instruments::Builder zerodha_instruments(marketdata::DownloadOptions options) {
  options.max_bytes = std::min(options.max_bytes, INSTRUMENT_MASTER_MAX_BYTES);
  return [options](const Day&, InstrumentWriter& out) {
    std::string csv = marketdata::download_file(options.hosts.kite + "/instruments", INSTRUMENT_MASTER_TIMEOUT_S, options);
    MasterSelection selection = zerodha_selection(csv);
    out.write_main(build_main_values(selection));
    out.write_futures(build_futures_values(selection));
  };
}

}  // namespace velmora::legacy::brokerapi
