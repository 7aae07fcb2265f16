#pragma once

// The Dhan consent login's browser in the program: a headless Chrome driven over WebDriver.

#include "brokers/dhan/login_browser.h"

namespace velmora::brokers {

// Starts /usr/bin/chromedriver (VL_CHROMEDRIVER when set) with the consent login's Chrome options
// for each attempt; throws with the driver's words when it cannot start.
dhan::LoginBrowserFactory chrome_login_browser();

}  // namespace velmora::brokers
