/*
 * Reads loosely typed broker replies and sends order calls so that a lost answer is told apart
 * from a refusal. The readers turn absent, null or wrongly shaped members into empty text or
 * nullopt, while parse_reply throws. An order call passes three gates in turn: transport failure,
 * rate limit, then an unusable answer. What passes them all goes back with its status unchanged.
 */
#include "legacy/brokerapi/brokerapi.h"

#include "base/text.h"
#include "base/tunnel_transport.h"

#include <cmath>
#include <cstdlib>

namespace velmora::legacy::brokerapi {

std::string arg(const Args& args, std::string_view key) {
  auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

std::string text_of(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::optional<double> number_of(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  std::string text = base::trim(it->get<std::string>());
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // The whole text has to be the number: " 12.5 " gives 12.5, while "12abc", "1,250" and "nan"
  // give nothing.
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

base::HttpResponse send_order_call(const brokers::HttpSend& send, base::HttpRequest request, std::string_view call) {
  request.single_send = true;
  base::HttpResponse reply;
  try {
    reply = send(request);
  } catch (const base::HttpError& e) {
    // Rethrown unchanged, because repeating an order that never left cannot place it twice.
    if (base::never_reached_broker(e)) throw;
    throw BrokerApiOutcomeUnknown(std::string(call) + ": " + e.what(), e, 0);
  }
  // Over the broker's rate limit: it took nothing, whatever the answer's body.
  if (reply.status == brokers::THROTTLE_STATUS)
    throw BrokerApiThrottled(std::string(call) + ": too many requests (HTTP 429)");
  // An empty body does not parse either, so a 200 without content counts as an unknown outcome,
  // while a 400 with a JSON body is returned for the caller to read.
  const bool unreadable = nlohmann::json::parse(reply.body, nullptr, false).is_discarded();
  if (reply.status >= 500 || unreadable) {
    const std::string text = std::string(call) + ": HTTP " + std::to_string(reply.status) +
                             (unreadable ? " with a reply that is not JSON" : "") + "; the order may have arrived";
    throw BrokerApiOutcomeUnknown(text, brokers::unreadable_answer(text), reply.status);
  }
  return reply;
}

nlohmann::json parse_reply(const std::string& body, std::string_view call) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) throw BrokerApiError(std::string(call) + ": the broker's reply is not JSON");
  return parsed;
}

}  // namespace velmora::legacy::brokerapi
