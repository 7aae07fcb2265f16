#pragma once

// JSON in and out of an HttpSession request. Kept apart from http_session.h so that code that
// only moves bytes does not pull in the JSON library.

#include "base/http_session.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace velmora::base {

// Puts the document in the request body with the JSON content type.
void set_json_body(HttpRequest& request, const nlohmann::json& body);

// The reply body parsed as JSON, or nothing when it is not JSON (an HTML error page, say).
std::optional<nlohmann::json> parse_json_body(const HttpResponse& response);

}  // namespace velmora::base
