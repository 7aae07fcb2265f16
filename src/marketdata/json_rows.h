#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

namespace velmora::marketdata::detail {

// Walks a JSON array of flat objects and calls `row` once per object with the values of `keys`
// as text, in the order of `keys` (strings unescaped, numbers and booleans written out, anything
// else or a missing key empty). `capacity` is the allocated size behind `json`: with enough spare
// bytes the text is parsed in place, else it is copied once. Throws std::runtime_error on bad JSON.
void for_each_json_row(std::string_view json, std::size_t capacity, std::span<const std::string_view> keys,
                       const std::function<void(std::span<const std::string_view>)>& row);

}  // namespace velmora::marketdata::detail
