#pragma once

namespace velmora::base {
class SelftestRegistry;
}

namespace velmora::brokers::web {

// "web broker ports": the web brokers' order client, reply reader and login rules, without a network.
void register_web_selftest(base::SelftestRegistry& registry);

}  // namespace velmora::brokers::web
