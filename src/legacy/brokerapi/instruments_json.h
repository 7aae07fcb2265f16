#pragma once

// Instrument builders over JSON replies: Angel One's one-document master and IIFL's per-segment
// replies whose "result" holds vertical-bar-separated lines.

#include "legacy/brokerapi/instruments.h"
#include "legacy/brokerapi/instruments_master.h"
#include "legacy/brokerapi/instruments_rules.h"
#include "marketdata/instrument_download.h"

#include <array>
#include <string>
#include <string_view>

namespace velmora::legacy::brokerapi {

// Angel One's master (a JSON array of objects, strikes in paise) chosen for each key.
MasterSelection angel_one_selection(std::string_view json);
// The same over any walk of the master's rows (fields by JSON key).
MasterSelection angel_one_selection(const RowWalk& walk);
// Downloads it from `options.hosts.angel` and writes the five files.
Instruments::Builder angel_one_instruments(marketdata::DownloadOptions options = {});

// IIFL's segments in request order.
inline constexpr std::array<std::string_view, 5> IIFL_SEGMENTS = {"NSEFO", "BSEFO", "MCXFO", "NSECM", "BSECM"};
// The master host of IIFL's market-data API.
std::string iifl_master_host();
// The five replies' master texts (each reply's "result"), in IIFL_SEGMENTS order, chosen for each key.
MasterSelection iifl_selection(const std::array<std::string, 5>& segments);
// Posts one request per segment to `host` (TLS trust and body cap from `options`) and writes the five files.
Instruments::Builder iifl_instruments(marketdata::DownloadOptions options = {}, std::string host = iifl_master_host());

}  // namespace velmora::legacy::brokerapi
