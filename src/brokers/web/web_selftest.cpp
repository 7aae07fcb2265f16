/*
 * Runs the web order client, the reply reader and the login rules on fixed inputs, without a
 * network, and reports the first failed check by throwing. Each broker is looked up in the login
 * table and given a client whose send function throws if reached.
 */
#include "brokers/web/web_selftest.h"

#include "base/selftest.h"
#include "brokers/connect.h"
#include "brokers/web/web_login.h"
#include "brokers/web/web_rest.h"

#include <stdexcept>

namespace velmora::brokers::web {

void register_web_selftest(base::SelftestRegistry& registry) {
  registry.add("web broker ports", [] {
    // A send that must never be reached: the checks below stop before any request.
    HttpSend offline = [](const base::HttpRequest&) -> base::HttpResponse {
      throw std::runtime_error("the self-test reached the network");
    };
    for (const char* broker : {"Upstox", "Kotak", "Groww", "Firstock"}) {
      auto entry = login_table().find(broker);
      if (entry == login_table().end() || !entry->second.make)
        throw std::runtime_error(std::string("no login for ") + broker);
      WebBrokerRest rest(broker, {{"_base_url", "https://trade.example.invalid"}}, offline);
      if (rest.base() != "https://trade.example.invalid")
        throw std::runtime_error("the session's trading server is lost");
      try {
        // Quantity 0 must be refused before anything is sent. The logic_error below and the send's
        // runtime_error are not BrokerError, so both escape the catch and fail the test.
        rest.place({"NFO", "X", "BUY", "LIMIT", "MIS", 0, 1.0, 0, ""});
        throw std::logic_error("an order without quantity was not refused");
      } catch (const BrokerError&) {
      }
    }
    base::HttpResponse refusal;
    refusal.status = 200;
    refusal.body = R"({"status":"error","errors":[{"message":"no"}]})";
    try {
      checked(refusal, "Upstox");
      throw std::logic_error("a refusal inside HTTP 200 passed the reply reader");
    } catch (const BrokerError&) {
    }
    if (KOTAK_SEGMENTS().at("NFO") != "nse_fo") throw std::runtime_error("the Kotak segment table is wrong");
    // A hyphen is not a subdomain dot, so this look-alike host must not match.
    if (host_in_domain("https://evil-kotaksecurities.com", KOTAK_DOMAIN, {"https"}))
      throw std::runtime_error("the Kotak server rule is broken");
    // Ten digits lose their space and gain +91.
    if (kotak_mobile("98765 43210") != "+919876543210") throw std::runtime_error("the Kotak mobile rule is broken");
  });
}

}  // namespace velmora::brokers::web
