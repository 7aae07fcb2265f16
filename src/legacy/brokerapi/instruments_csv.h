#pragma once

// Instrument builders over comma-separated masters.

#include "legacy/brokerapi/instruments.h"
#include "legacy/brokerapi/instruments_rules.h"
#include "marketdata/instrument_download.h"

#include <cstddef>
#include <string_view>

namespace velmora::legacy::brokerapi {

// Largest master body, downloaded or inflated, a builder accepts; and the wait for a big master.
inline constexpr std::size_t INSTRUMENT_MASTER_MAX_BYTES = std::size_t{512} << 20;
inline constexpr double INSTRUMENT_MASTER_TIMEOUT_S = 120;

// The rows of Zerodha's one-file master (header row, every exchange) chosen for each key.
// Throws on a missing column or a strike that is no number.
MasterSelection zerodha_selection(std::string_view csv);

// Downloads Zerodha's master from `options.hosts.kite` and writes the five files.
Instruments::Builder zerodha_instruments(marketdata::DownloadOptions options = {});

}  // namespace velmora::legacy::brokerapi
