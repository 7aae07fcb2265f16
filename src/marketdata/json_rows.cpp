#include "marketdata/json_rows.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace velmora::marketdata::detail {

namespace {

// Rows are parsed in chunks of about this many bytes: the parser's buffers stay small however large
// the file is, and are reused from chunk to chunk and from file to file on the same thread (fresh
// buffers cost a page fault per page on every load).
constexpr std::size_t CHUNK_BYTES = 256u << 10;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The end (one past the closing brace) of the object starting at `pos`; throws when the text ends
// first. Strings are skipped with their escapes, so braces inside them do not count.
std::size_t object_end(std::string_view s, std::size_t pos) {
  int depth = 0;
  const char* const base = s.data();
  const std::size_t n = s.size();
  for (std::size_t i = pos; i < n; ++i) {
    const char c = base[i];
    if (c == '"') {
      // The closing quote is the first one not escaped by an odd run of backslashes.
      for (;;) {
        const void* q = std::memchr(base + i + 1, '"', n - i - 1);
        if (!q) throw std::runtime_error("bad JSON: the text ends inside a row");
        i = static_cast<std::size_t>(static_cast<const char*>(q) - base);
        std::size_t slashes = 0;
        while (base[i - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  throw std::runtime_error("bad JSON: the text ends inside a row");
}

}  // namespace

void for_each_json_row(std::string_view json, std::span<const std::string_view> keys,
                       const std::function<void(std::span<const std::string_view>)>& row) {
  thread_local simdjson::dom::parser parser;
  thread_local std::string chunk;
  std::vector<std::string_view> values(keys.size());
  std::vector<std::array<char, 32>> numbers(keys.size());
  // A giant row grows them; they are not kept at that size.
  if (chunk.capacity() > 4 * CHUNK_BYTES) std::string().swap(chunk);
  if (parser.capacity() > 4 * CHUNK_BYTES) parser = simdjson::dom::parser();
  chunk.reserve(CHUNK_BYTES + (64 << 10) + simdjson::SIMDJSON_PADDING);

  auto parse_chunk = [&] {
    chunk.push_back(']');
    if (chunk.capacity() < chunk.size() + simdjson::SIMDJSON_PADDING) chunk.reserve(chunk.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::element doc;
    const auto err = parser.parse(simdjson::padded_string_view(chunk.data(), chunk.size(), chunk.capacity())).get(doc);
    if (err) throw std::runtime_error(std::string("bad JSON: ") + simdjson::error_message(err));
    simdjson::dom::array arr;
    if (doc.get_array().get(arr)) throw std::runtime_error("bad JSON: not an array");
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
    chunk.assign(1, '[');
  };

  std::size_t pos = 0;
  const std::size_t n = json.size();
  while (pos < n && is_space(json[pos])) ++pos;
  if (pos >= n || json[pos] != '[') throw std::runtime_error("bad JSON: not an array");
  ++pos;
  chunk.assign(1, '[');
  bool expect_value = true, closed = false;
  while (pos < n) {
    const char c = json[pos];
    if (is_space(c)) {
      ++pos;
    } else if (c == ',' && !expect_value) {
      expect_value = true;
      ++pos;
    } else if (c == ']' && (!expect_value || chunk.size() == 1)) {
      closed = true;
      ++pos;
      break;
    } else if (c == '{' && expect_value) {
      const std::size_t end = object_end(json, pos);
      if (chunk.size() > 1) chunk.push_back(',');
      chunk.append(json.data() + pos, end - pos);
      pos = end;
      expect_value = false;
      if (chunk.size() >= CHUNK_BYTES) parse_chunk();
    } else {
      throw std::runtime_error(expect_value ? "bad JSON: a row is not an object" : "bad JSON: rows not separated");
    }
  }
  if (!closed) throw std::runtime_error("bad JSON: the array is not closed");
  while (pos < n && is_space(json[pos])) ++pos;
  if (pos != n) throw std::runtime_error("bad JSON: text after the array");
  if (chunk.size() > 1) parse_chunk();
}

}  // namespace velmora::marketdata::detail
