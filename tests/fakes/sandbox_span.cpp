/*
 * Answers a margin request from its body alone, with no state kept between calls: a body of the
 * expected shape gets a fixed figure and anything else gets a 400.
 */
#include "fakes/sandbox_span.h"

#include <nlohmann/json.hpp>

namespace velmora::fakes {

std::pair<int, std::string> sandbox_span_reply(const std::string& request_body) {
  // With exceptions turned off, malformed JSON parses to a discarded value, which fails
  // is_object() below and so ends in the 400 reply.
  const auto doc = nlohmann::json::parse(request_body, nullptr, false);
  const bool well_formed = doc.is_object() && doc.contains("position") && doc["position"].is_array() &&
                           !doc["position"].empty() && doc["position"][0].is_object() &&
                           doc["position"][0].contains("contract");
  if (!well_formed)
    return {400, nlohmann::json{{"totalPositionMargin", 0}, {"description", "position list is missing"}}.dump()};
  nlohmann::json reply{{"totalPositionMargin", SANDBOX_SPAN_MARGIN},
                       {"margin", {{"totalMargin", SANDBOX_SPAN_MARGIN}, {"netPremium", 0}}},
                       {"description", "sandbox figure"}};
  return {200, reply.dump()};
}

}  // namespace velmora::fakes
