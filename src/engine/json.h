#pragma once

// The engine's records keep open attribute maps (a leg's raw attributes, its rule state) as JSON
// objects that remember the order their keys were written in, so a stored document reads back in
// the order it was written.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velmora::engine {

using Json = nlohmann::ordered_json;

// Lenient readers for stored documents and attribute maps.
// A number, or a text that reads wholly as a number; null, empty or anything else gives the fallback.
double json_number(const Json& v, double fallback = 0.0);
// A non-empty text as is, a number as its text; anything else empty.
std::string json_text(const Json& v);
// Python-style truthiness: null, false, 0, "" and empty containers are false.
bool json_truthy(const Json& v);

}  // namespace velmora::engine
