/*
 * Registers one self-test that checks the web-login brokers' pure logic: login table, one-time
 * codes, request encoding, host choice and browser options. Clients are built with a sender that
 * throws, so a check that tried to send would fail instead of going out. The checks run in
 * sequence and the first exception ends the test, leaving the later ones unrun.
 */
#include "legacy/brokerapi/browser_brokers_selftest.h"

#include "base/selftest.h"
#include "base/totp.h"
#include "brokers/browser/hidden_login.h"
#include "brokers/connect.h"
#include "brokers/shoonya/noren_rest.h"
#include "brokers/zerodha/kite_login.h"
#include "brokers/zerodha/kite_rest.h"
#include "legacy/brokerapi/finvasia.h"

#include <algorithm>
#include <stdexcept>

namespace velmora::legacy::brokerapi {

void register_browser_brokers_selftest(base::SelftestRegistry& registry) {
  registry.add("zerodha + shoonya", [] {
    for (const char* broker : {"Zerodha", "Finvasia"}) {
      auto entry = brokers::login_table().find(broker);
      // An entry whose make is empty counts as missing, since there would be nothing to call at
      // login.
      if (entry == brokers::login_table().end() || !entry->second.make)
        throw std::runtime_error(std::string("no login for ") + broker);
    }
    // RFC 6238's SHA-1 vector: the TOTP generator is linked and right.
    if (base::totp_code("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 59) != "287082")
      throw std::runtime_error("the TOTP generator is wrong");
    brokers::HttpSend offline = [](const base::HttpRequest&) -> base::HttpResponse {
      throw std::runtime_error("the self-test reached the network");
    };
    using brokers::shoonya::NorenRest;
    // The constructor itself has to refuse the host. If it does not, the logic_error passes the
    // NorenError handler below and fails the test.
    try {
      NorenRest foreign({{"_base_url", "https://evil.example.invalid/NorenWClientAPI/"}}, offline);
      throw std::logic_error("a foreign Shoonya host was accepted");
    } catch (const brokers::shoonya::NorenError&) {
    }
    // A bare & would end the jData form field after "M", so it has to travel as %26 while the JSON
    // quotes stay as they are.
    if (brokers::shoonya::jdata_body({{"tsym", "M&M-EQ"}}) != "jData={\"tsym\":\"M%26M-EQ\"}")
      throw std::runtime_error("the Noren body encoding is broken");
    if (brokers::shoonya::rest_base("2001:db8::1") != brokers::shoonya::NOREN_IPV6_HOST)
      throw std::runtime_error("the Shoonya IPv6 root is not chosen");
    // A tag without a letter or digit falls back to "Velmora", and a stop still waiting for its
    // trigger counts as open.
    if (brokers::zerodha::kite_tag("__--") != "Velmora" || brokers::zerodha::kite_state("TRIGGER PENDING") != "open")
      throw std::runtime_error("the Kite order rules are broken");
    brokers::zerodha::KiteRest kite({{"API", "k"}, {"AccessToken", "t"}}, offline);
    if (kite.authorization() != "token k:t") throw std::runtime_error("the Kite authorisation is wrong");
    if (finvasia_login_url(std::string(brokers::shoonya::NOREN_HOST), "FA1/U").find("client_id=FA1%2FU") ==
        std::string::npos)
      throw std::runtime_error("the Shoonya login address is not encoded");
    Finvasia finvasia;  // the older module's class builds with its defaults
    auto options = brokers::browser::hidden_chrome_options("https://callback.example.invalid/cb");
    if (std::find(options.args.begin(), options.args.end(), "--no-proxy-server") == options.args.end())
      throw std::runtime_error("the hidden browser would take a proxy");
  });
}

}  // namespace velmora::legacy::brokerapi
