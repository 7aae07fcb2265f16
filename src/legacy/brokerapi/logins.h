#pragma once

// Installs the older module's Angel One, Alice Blue and Finvasia logins into Connect's login dispatch. Called
// once at start by the program, the self-test and the tests; safe to call again.

namespace velmora::legacy::brokerapi {

void register_logins();

}  // namespace velmora::legacy::brokerapi
