/*
 * Registers a check that runs the Dhan client's builders and readers on fixed data, without
 * sending a request; the first mismatch throws and names the broken part.
 */
#include "brokers/dhan/dhan_selftest.h"

#include "base/selftest.h"
#include "brokers/dhan/consent.h"
#include "brokers/dhan/consent_login.h"
#include "brokers/dhan/rest.h"

#include <stdexcept>

namespace velmora::brokers::dhan {

void register_dhan_selftest(base::SelftestRegistry& registry) {
  registry.add("dhan sdk", [] {
    // Builds what a Connect builds, short of the network: the client, the headers, the readers.
    DhanRest rest("selftest-token", "1000000001");
    // The id passes through the client and back into the headers, so both are covered.
    auto headers = headers_for("selftest-token", rest.client_id());
    if (headers.value("dhanClientId", "") != "1000000001") throw std::runtime_error("Dhan session headers are wrong");
    // {"dhanClientId":"1000000001"} in a token's payload.
    if (client_id_from_token("e30.eyJkaGFuQ2xpZW50SWQiOiIxMDAwMDAwMDAxIn0.x") != "1000000001")
      throw std::runtime_error("Dhan token reader is broken");
    if (extract_token_id("https://example.invalid/cb?tokenId=t1") != "t1")
      throw std::runtime_error("Dhan token id reader is broken");
    // One unit of one filled: the word and the count both lead to "complete".
    nlohmann::json row = {{"orderStatus", "TRADED"}, {"quantity", 1}, {"filledQty", 1}};
    if (read_status(&row).status != "complete") throw std::runtime_error("Dhan status reader is broken");
    // Time 0 must still give one digit, so the id ends in "_0" and not in a bare underscore.
    if (correlation_id("NIFTY", 0) != "vl_NIFTY_0") throw std::runtime_error("Dhan correlation id is broken");
    if (consent_browser_arguments("/tmp/x").empty()) throw std::runtime_error("Dhan browser arguments are empty");
  });
}

}  // namespace velmora::brokers::dhan
