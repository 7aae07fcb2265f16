#pragma once

// The Dhan instrument files come from the market-data layer's Dhan contract master of the day
// rather than a master of their own, in the shapes the other brokers' files have.

#include "legacy/brokerapi/instruments.h"

#include <functional>
#include <memory>

namespace velmora::marketdata {
class ContractMaster;
}

namespace velmora::legacy::brokerapi {

// Today's Dhan contract master; throws when it cannot be had.
using DhanMasterSource = std::function<std::shared_ptr<const marketdata::ContractMaster>(const Day& today)>;

// The five values from the master: options only where both sides of a strike are listed, expiries
// from `today` on, no cash scrips, MCX lots of 1, the nearest three futures of every key.
InstrumentFiles dhan_instrument_values(const marketdata::ContractMaster& master, const Day& today);

// The builder: all five values first, then the writes. `source` defaults to the market-data
// layer's cached master in the data folder.
Instruments::Builder dhan_instruments(DhanMasterSource source = {});

}  // namespace velmora::legacy::brokerapi
