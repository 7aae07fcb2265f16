#pragma once

// Small text helpers shared by the Dhan login and client.

#include "base/text.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace velmora::brokers::dhan {

using base::lower;
using base::percent_encode;
using base::trim;
using base::upper;
bool contains(std::string_view text, std::string_view part);
// The first n code points of UTF-8 text (never splits a character).
std::string first_chars(std::string_view text, size_t n);
// Code points from..from+n of UTF-8 text, counted in code points.
std::string utf8_slice(std::string_view text, size_t from, size_t n);
size_t utf8_length(std::string_view text);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_repaired(std::string_view bytes);
using base::percent_decode;
// A JSON member as text: strings as they are, numbers in their JSON form, anything else empty.
std::string member_text(const nlohmann::json& object, std::string_view key);

}  // namespace velmora::brokers::dhan
