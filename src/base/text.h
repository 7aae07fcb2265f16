#pragma once

// Small text helpers shared by every layer.

#include <string>
#include <string_view>

namespace velmora::base {

// Without leading and trailing white space.
std::string trim(std::string_view text);
// ASCII case mapping; other bytes pass through unchanged.
std::string lower(std::string_view text);
std::string upper(std::string_view text);
// Percent-encodes everything but the unreserved characters (letters, digits, "-", "_", ".", "~").
std::string percent_encode(std::string_view text);
// Undoes form and address encoding: "%XX" escapes and "+" as a space; a broken escape stays as it is.
std::string percent_decode(std::string_view text);
// The environment variable's value, trimmed; empty when unset.
std::string env_text(const char* name);

}  // namespace velmora::base
