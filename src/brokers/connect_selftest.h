#pragma once

namespace velmora::base {
class SelftestRegistry;
}

namespace velmora::brokers {

// Adds the "broker adapters" group: the connect layer loads its login dispatch and its readers.
void register_connect_selftest(base::SelftestRegistry& registry);

}  // namespace velmora::brokers
