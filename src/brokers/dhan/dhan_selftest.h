#pragma once

namespace velmora::base {
class SelftestRegistry;
}

namespace velmora::brokers::dhan {

// Adds the "dhan sdk" group: the Dhan login and order client load and read their own data.
void register_dhan_selftest(base::SelftestRegistry& registry);

}  // namespace velmora::brokers::dhan
