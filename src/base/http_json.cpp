/*
 * Converts between JSON documents and the body strings of HTTP requests and replies.
 */
#include "base/http_json.h"

namespace velmora::base {

void set_json_body(HttpRequest& request, const nlohmann::json& body) {
  request.body = body.dump();
  request.headers.emplace_back("Content-Type", "application/json");
}

std::optional<nlohmann::json> parse_json_body(const HttpResponse& response) {
  // Bad JSON becomes a discarded value, not an exception.
  auto parsed = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace velmora::base
