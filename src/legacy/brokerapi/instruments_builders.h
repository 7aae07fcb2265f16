#pragma once

// The builders `Instruments` runs in production, by builder name, over the brokers' public hosts.

#include "legacy/brokerapi/instruments.h"
#include "legacy/brokerapi/instruments_json.h"
#include "marketdata/instrument_download.h"

#include <string>

namespace velmora::legacy::brokerapi {

// `iifl_host` serves IIFL's master replies (its market-data API, not a file host).
Instruments::Builders production_instrument_builders(const marketdata::DownloadOptions& options = {},
                                                     const std::string& iifl_host = iifl_master_host());

}  // namespace velmora::legacy::brokerapi
