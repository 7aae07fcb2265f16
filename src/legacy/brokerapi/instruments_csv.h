#pragma once

// Instrument builders over comma-separated masters.

#include "legacy/brokerapi/instruments.h"
#include "legacy/brokerapi/instruments_master.h"
#include "legacy/brokerapi/instruments_rules.h"
#include "marketdata/instrument_download.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::legacy::brokerapi {

// Largest master body, downloaded or inflated, a builder accepts; and the wait for a big master.
inline constexpr std::size_t INSTRUMENT_MASTER_MAX_BYTES = std::size_t{512} << 20;
inline constexpr double INSTRUMENT_MASTER_TIMEOUT_S = 120;

// The rows of Zerodha's one-file master (header row, every exchange) chosen for each key.
// Throws on a missing column or a strike that is no number.
MasterSelection zerodha_selection(std::string_view csv);
// The same over any walk of the master's rows.
MasterSelection zerodha_selection(const RowWalk& walk);

// Downloads Zerodha's master from `options.hosts.kite` and writes the five files.
Instruments::Builder zerodha_instruments(marketdata::DownloadOptions options = {});

// Alice Blue's five exchange files, "NFO", "BFO", "MCX", "NSE" and "BSE", in that order.
inline constexpr std::array<std::string_view, 5> ALICE_BLUE_EXCHANGES = {"NFO", "BFO", "MCX", "NSE", "BSE"};
inline constexpr int ALICE_BLUE_ATTEMPTS = 4;
inline constexpr double ALICE_BLUE_ATTEMPT_S = 30;
// One exchange's contract master from `options.hosts.alice`: up to four attempts of 30 s each,
// `options.sleep(1)` after every failed one; an attempt fails on any error, an HTTP status of 400 or
// more, or a body that is not comma-separated text. Throws the last error after the fourth.
std::string load_ab_csv(std::string_view exch, const marketdata::DownloadOptions& options);
// The five files' texts in ALICE_BLUE_EXCHANGES order, chosen for each key.
MasterSelection alice_blue_selection(const std::array<std::string, 5>& files);
Instruments::Builder alice_blue_instruments(marketdata::DownloadOptions options = {});

// Kotak Neo's files, in download order.
inline constexpr std::array<std::string_view, 5> KOTAK_NEO_FILES = {
    "/transformed/nse_fo.csv", "/transformed/bse_fo.csv", "/transformed/mcx_fo.csv", "/transformed-v1/nse_cm-v1.csv",
    "/transformed-v1/bse_cm-v1.csv"};
// An nse_fo expiry: the UTC date of the epoch seconds, ten years later, less one day; other files
// take the UTC date as it is. Empty for an empty text; a text that is no number is kept as it is.
std::string kotak_expiry(std::string_view epoch_seconds, bool nse_fo);
// The five files' texts in KOTAK_NEO_FILES order, chosen for each key.
MasterSelection kotak_neo_selection(const std::array<std::string, 5>& files);
// Downloads today's files from `options.hosts.kotak` (paths carry the date) and writes the five files.
Instruments::Builder kotak_neo_instruments(marketdata::DownloadOptions options = {});

}  // namespace velmora::legacy::brokerapi
