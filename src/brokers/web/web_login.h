#pragma once

// The day's login of the four web brokers whose logins are plain HTTPS calls with a locally made
// TOTP code: Upstox, Kotak Neo ("Kotak"), Groww and Firstock. Never repeated after a failure, no
// browser; the session header map it returns is read by WebBrokerRest, the adapters and streams.

#include "base/totp.h"
#include "brokers/http_send.h"
#include "brokers/registry.h"
#include "brokers/web/web_hosts.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace velmora::brokers::web {

struct WebLoginOptions {
  WebHosts hosts = default_web_hosts();
  HttpSend send;               // a fresh broker transport when empty
  base::TotpClock totp_clock;  // the system clock when empty
};

// The session header map; throws BrokerError on a refusal (base::HttpError when no reply came).
nlohmann::json login(std::string_view broker, const LoginKwargs& kwargs, const WebLoginOptions& options = {});

// Throws BrokerError when the reported id is not empty and differs from the expected one
// (trimmed, letter case ignored).
void same_client(std::string_view expected, std::string_view reported);

// The Kotak mobile number as the broker takes it: blanks, parentheses and hyphens removed, and
// "+91" before exactly ten digits.
std::string kotak_mobile(std::string_view typed);

}  // namespace velmora::brokers::web
