#include "marketdata/json_rows.h"

#include <simdjson.h>

#include <charconv>
#include <stdexcept>
#include <vector>

namespace velmora::marketdata::detail {

void for_each_json_row(std::string_view json, std::size_t capacity, std::span<const std::string_view> keys,
                       const std::function<void(std::span<const std::string_view>)>& row) {
  // The DOM parser dispatches to the best instruction set of the machine at run time.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  simdjson::error_code err;
  if (capacity >= json.size() + simdjson::SIMDJSON_PADDING)
    err = parser.parse(simdjson::padded_string_view(json.data(), json.size(), capacity)).get(doc);
  else
    err = parser.parse(json.data(), json.size(), true).get(doc);
  if (err) throw std::runtime_error(std::string("bad JSON: ") + simdjson::error_message(err));
  simdjson::dom::array arr;
  if (doc.get_array().get(arr)) throw std::runtime_error("bad JSON: not an array");
  std::vector<std::string_view> values(keys.size());
  std::vector<std::array<char, 32>> numbers(keys.size());
  for (simdjson::dom::element item : arr) {
    simdjson::dom::object obj;
    if (item.get_object().get(obj)) throw std::runtime_error("bad JSON: a row is not an object");
    std::fill(values.begin(), values.end(), std::string_view{});
    for (auto field : obj) {
      std::size_t k = 0;
      while (k < keys.size() && keys[k] != field.key) ++k;
      if (k == keys.size()) continue;
      const simdjson::dom::element& v = field.value;
      char* buf = numbers[k].data();
      switch (v.type()) {
        case simdjson::dom::element_type::STRING: values[k] = std::string_view(v.get_string().value_unsafe()); break;
        case simdjson::dom::element_type::INT64: {
          auto r = std::to_chars(buf, buf + 32, v.get_int64().value_unsafe());
          values[k] = std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
          break;
        }
        case simdjson::dom::element_type::UINT64: {
          auto r = std::to_chars(buf, buf + 32, v.get_uint64().value_unsafe());
          values[k] = std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
          break;
        }
        case simdjson::dom::element_type::DOUBLE: {
          auto r = std::to_chars(buf, buf + 32, v.get_double().value_unsafe());
          values[k] = std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
          break;
        }
        case simdjson::dom::element_type::BOOL: values[k] = v.get_bool().value_unsafe() ? "true" : "false"; break;
        default: break;
      }
    }
    row(values);
  }
}

}  // namespace velmora::marketdata::detail
