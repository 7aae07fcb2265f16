#pragma once

// The consent login's browser: a headless Chrome driven through the WebDriver client.

#include "brokers/dhan/login_browser.h"

#include <string>

namespace velmora::brokers::dhan {

struct ChromeLaunch {
  std::string driver_path = "/usr/bin/chromedriver";
  std::string binary;  // the browser executable; the driver's own choice when empty
};

// Each call starts a fresh headless Chrome with its own profile folder, quit after the attempt.
LoginBrowserFactory chrome_login_browser(ChromeLaunch launch = {});

}  // namespace velmora::brokers::dhan
