#pragma once

namespace velmora::base {
class SelftestRegistry;
}

namespace velmora::marketdata {

// Adds the "market data" group: the hub with a feed and a master, built without a network or a broker.
void register_selftest(base::SelftestRegistry& registry);

}  // namespace velmora::marketdata
