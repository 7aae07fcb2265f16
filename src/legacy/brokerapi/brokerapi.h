#pragma once

// What the older module's classes share besides the vocabulary table and the log: the calling
// convention's argument map, the error for a reply the classes cannot read, and small readers.

#include "brokers/http_send.h"
#include "brokers/outcome_unknown.h"
#include "brokers/throttled.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::legacy::brokerapi {

// The Shoonya REST root on the broker's IPv4 host; endpoint names are appended directly.
inline constexpr const char* FINVASIA_HOST = "https://api.shoonya.com/NorenWClientAPI/";

// Convention arguments by their capitalised keys (OrderSide, Token, Exchange, ...), as text. The
// session header map travels beside them as its own parameter.
using Args = std::map<std::string, std::string, std::less<>>;

// A broker reply the class cannot read (not JSON, or without a member it needs).
class BrokerApiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An order call the broker answered with its rate limit: it took nothing (see brokers::Throttled).
class BrokerApiThrottled : public BrokerApiError, public brokers::Throttled {
 public:
  using BrokerApiError::BrokerApiError;
};

// An order call whose fate the broker did not tell (see brokers::OutcomeUnknown): never a refusal.
class BrokerApiOutcomeUnknown : public BrokerApiError, public brokers::OutcomeUnknown {
 public:
  BrokerApiOutcomeUnknown(const std::string& text, base::HttpError cause, long http_status)
      : BrokerApiError(text), brokers::OutcomeUnknown(std::move(cause), http_status) {}
};

// Sends an order call once. Raises BrokerApiOutcomeUnknown, naming the call, when the request may
// have arrived but the answer tells nothing (the connection died after it was written, a 5xx or
// gateway page, a reply that is not JSON); a request that never left raises the transport error.
base::HttpResponse send_order_call(const brokers::HttpSend& send, base::HttpRequest request, std::string_view call);

// The argument, or empty text when absent.
std::string arg(const Args& args, std::string_view key);
// A member as text: strings as they are, numbers and flags in JSON form, empty when absent or null.
std::string text_of(const nlohmann::json& object, std::string_view key);
// A member read as a number (a JSON number or numeric text); none when absent, empty or unreadable.
std::optional<double> number_of(const nlohmann::json& object, std::string_view key);
// The reply body as JSON; throws BrokerApiError naming the call when it is not JSON.
nlohmann::json parse_reply(const std::string& body, std::string_view call);

}  // namespace velmora::legacy::brokerapi
