/*
 * Fills the map that Instruments::run searches by builder name, passing the download options to
 * every factory but Dhan's, which takes none.
 */
#include "legacy/brokerapi/instruments_builders.h"

#include "legacy/brokerapi/instruments_csv.h"
#include "legacy/brokerapi/instruments_dhan.h"
#include "legacy/brokerapi/instruments_json.h"
#include "legacy/brokerapi/instruments_packed.h"

namespace velmora::legacy::brokerapi {

Instruments::Builders production_instrument_builders(const marketdata::DownloadOptions& options,
                                                     const std::string& iifl_host) {
  Instruments::Builders b;
  // Each key must be spelled as in instrument_builder_names, because run refuses a name that is
  // absent from either table.
  b.emplace("AngelOne", angel_one_instruments(options));
  b.emplace("Finvasia", finvasia_instruments(options));
  b.emplace("AliceBlue", alice_blue_instruments(options));
  b.emplace("Zerodha", zerodha_instruments(options));
  b.emplace("IIFL", iifl_instruments(options, iifl_host));
  b.emplace("Upstox", upstox_instruments(options));
  b.emplace("Kotakneo", kotak_neo_instruments(options));
  b.emplace("Dhan", dhan_instruments());
  return b;
}

}  // namespace velmora::legacy::brokerapi
