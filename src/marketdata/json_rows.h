#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

namespace velmora::marketdata::detail {

// Walks a JSON array of objects and calls `row` once per object with the values of `keys` as text,
// in the order of `keys` (strings unescaped, numbers and booleans written out, anything else or a
// missing key empty). Rows are parsed a chunk at a time, so memory stays small for any file size.
// Throws std::runtime_error on bad JSON.
void for_each_json_row(std::string_view json, std::span<const std::string_view> keys,
                       const std::function<void(std::span<const std::string_view>)>& row);

}  // namespace velmora::marketdata::detail
