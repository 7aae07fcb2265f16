#pragma once

namespace velmora::base {
class SelftestRegistry;
}

namespace velmora::legacy::brokerapi {

// "zerodha + shoonya": the Kite and Noren clients, the browser-login options, the TOTP generator
// and the older module's Finvasia class, without a network or a browser.
void register_browser_brokers_selftest(base::SelftestRegistry& registry);

}  // namespace velmora::legacy::brokerapi
