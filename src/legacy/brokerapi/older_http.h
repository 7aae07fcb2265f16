#pragma once

// What the stateless older classes share for their HTTP calls: a fresh connection per request, form
// and query encoding, and one call with the module's rules (an order-changing call leaves once; a
// reply that is not JSON is an error naming the call).

#include "base/http_session.h"
#include "brokers/http_send.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::legacy::brokerapi {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A new HTTP session for every request: no connection reuse between calls.
brokers::HttpSend one_request_send(std::string ca_file = {});
// name=value pairs joined by "&", both percent-encoded.
std::string form_encode(const Fields& fields);
// The origin without trailing slashes.
std::string strip_slashes(std::string origin);

struct OlderCall {
  std::string method = "GET";
  std::string url;
  base::HttpHeaders headers;
  std::string body;
  double timeout_s = 10.0;
  // Sent once whatever happens to its connection (no automatic re-send by the transport).
  bool changes_order = false;
};

base::HttpResponse perform(const brokers::HttpSend& send, const OlderCall& call);
// As perform, but an order-changing call goes through send_order_call: a gateway's 5xx or an
// unreadable answer is an unknown outcome (BrokerApiOutcomeUnknown), never a refusal.
base::HttpResponse perform(const brokers::HttpSend& send, const OlderCall& call, std::string_view name);

// The number in a text; none when it is empty or not a number.
std::optional<double> number_text(std::string_view text);

}  // namespace velmora::legacy::brokerapi
