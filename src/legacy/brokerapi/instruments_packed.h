#pragma once

// Instrument builders over compressed masters: Finvasia's zip per exchange and Upstox's one gzip
// file. Members are inflated in memory, each capped at the master limit.

#include "legacy/brokerapi/instruments.h"
#include "legacy/brokerapi/instruments_master.h"
#include "legacy/brokerapi/instruments_rules.h"
#include "marketdata/instrument_download.h"

#include <array>
#include <string>
#include <string_view>

namespace velmora::legacy::brokerapi {

// Finvasia's exchanges in download order; each archive holds "<EXCH>_symbols.txt".
inline constexpr std::array<std::string_view, 5> FINVASIA_EXCHANGES = {"NFO", "BFO", "MCX", "NSE", "BSE"};
// The five inflated texts in FINVASIA_EXCHANGES order, chosen for each key.
MasterSelection finvasia_selection(const std::array<std::string, 5>& files);
// Downloads the five archives from `options.hosts.shoonya` and writes the five files.
Instruments::Builder finvasia_instruments(marketdata::DownloadOptions options = {});

// Upstox's inflated master (header row, every exchange) chosen for each key.
MasterSelection upstox_selection(std::string_view csv);
MasterSelection upstox_selection(const RowWalk& walk);
// Downloads the gzip master from `options.hosts.upstox` and writes the five files.
Instruments::Builder upstox_instruments(marketdata::DownloadOptions options = {});

}  // namespace velmora::legacy::brokerapi
