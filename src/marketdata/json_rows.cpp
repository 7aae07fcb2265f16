#include "marketdata/json_rows.h"

#include <simdjson.h>

#include <string.h>
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::marketdata::detail {

namespace {

// Rows are parsed in chunks of about this many bytes: the parser's buffers stay small however large
// the file is, and are reused from chunk to chunk and from file to file on the same thread (fresh
// buffers cost a page fault per page on every load).
constexpr std::size_t CHUNK_BYTES = 256u << 10;

// Equality of two short texts without a library call per key: a word at a time, the last word
// (or half word) overlapping the one before it.
std::uint64_t word_at(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
std::uint32_t half_at(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char *x = a.data(), *y = b.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (word_at(x + i) != word_at(y + i)) return false;
    return word_at(x + n - 8) == word_at(y + n - 8);
  }
  if (n >= 4) return half_at(x) == half_at(y) && half_at(x + n - 4) == half_at(y + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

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

// Where a run of whole rows starting at `pos` (a '{') could end: just past the last '}' in about
// CHUNK_BYTES that is followed by a ',' and a '{' (or, near the end, by the closing ']'), blanks
// between them allowed; npos when there is none. Only a guess: a cut inside a string or inside a
// nested value leaves the run unparseable, and the caller then walks the rows one by one.
std::size_t bulk_cut(std::string_view s, std::size_t pos) {
  const std::size_t n = s.size();
  auto back_over_space = [&](std::size_t i) {  // the last non-blank at or before i, or npos
    while (i != std::string_view::npos && i > pos && is_space(s[i])) --i;
    return i;
  };
  if (n - pos <= CHUNK_BYTES) {
    const std::size_t close = back_over_space(n - 1);
    if (close == std::string_view::npos || s[close] != ']') return std::string_view::npos;
    const std::size_t brace = back_over_space(close - 1);
    return brace > pos && s[brace] == '}' ? brace + 1 : std::string_view::npos;
  }
  for (std::size_t i = pos + CHUNK_BYTES; i > pos;) {
    const void* comma = memrchr(s.data() + pos, ',', i - pos);
    if (!comma) break;
    i = static_cast<std::size_t>(static_cast<const char*>(comma) - s.data());
    std::size_t next = i + 1;
    while (next < n && is_space(s[next])) ++next;
    if (next >= n || s[next] != '{') continue;
    const std::size_t brace = back_over_space(i - 1);
    if (brace > pos && s[brace] == '}') return brace + 1;
  }
  return std::string_view::npos;
}

// The closing quote of a string whose text starts at `i`, when that text is plain: printable
// ASCII without escapes, so its bytes are its value. npos for anything else (or no closing quote).
[[gnu::always_inline]] inline std::size_t plain_string_end(std::string_view s, std::size_t i) {
  const char* const p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed bytes: control characters and every byte of 0x80 and above are both below a space.
    const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    const auto odd =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmplt_epi8(v, space))));
    // The string's end comes from the quotes alone; the other bytes only have to be after it.
    if (quotes) {
      if (odd & ((quotes & (0u - quotes)) - 1)) return std::string_view::npos;
      return i + static_cast<std::size_t>(std::countr_zero(quotes));
    }
    if (odd) return std::string_view::npos;
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"') return i;
    if (c == '\\' || c < 0x20 || c >= 0x80) return std::string_view::npos;
  }
  return std::string_view::npos;
}

// How a member of a plain key usually starts, `"key":"`, kept as three words of eight bytes (the
// last overlapping the others) when it is 8 to 24 bytes long, so that it is compared without a
// branch. `size` is 0 for a key that is not plain text itself.
struct Opening {
  std::size_t size = 0;
  std::size_t middle = 0;  // where the middle word starts
  std::uint64_t first = 0, mid = 0, last = 0;
  std::string text;

  static Opening of(std::string_view key) {
    Opening o;
    for (char c : key) {
      const auto u = static_cast<unsigned char>(c);
      if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) return o;
    }
    o.text = '"' + std::string(key) + "\":\"";
    o.size = o.text.size();
    if (o.size >= 8 && o.size <= 24) {
      o.middle = o.size > 16 ? 8 : 0;
      o.first = word_at(o.text.data());
      o.mid = word_at(o.text.data() + o.middle);
      o.last = word_at(o.text.data() + o.size - 8);
    }
    return o;
  }

  // Whether the text at `p` (with at least size bytes) starts this way.
  [[gnu::always_inline]] bool starts(const char* p) const {
    if (size >= 8 && size <= 24)
      return ((word_at(p) ^ first) | (word_at(p + middle) ^ mid) | (word_at(p + size - 8) ^ last)) == 0;
    return same_text(text, std::string_view(p, size));
  }
};

// A row read straight from the text when it is a flat object of plain strings (as the brokers'
// files are): fills `values` and gives the end of the object. npos for anything else (numbers,
// escapes, nesting, bad JSON), which the full parser then reads and judges.
// `opening` has each key's Opening, and an empty one after them for when the last key was just read.
std::size_t plain_row(std::string_view s, std::size_t pos, std::span<const std::string_view> keys,
                      std::span<const Opening> opening, std::span<std::string_view> values) {
  const char* const p = s.data();
  const std::size_t n = s.size();
  std::size_t i = pos + 1;
  auto blanks = [&] {
    while (i < n && is_space(p[i])) ++i;
  };
  blanks();
  if (i < n && p[i] == '}') return i + 1;
  std::size_t guess = 0;
  for (;;) {
    std::size_t k = guess;
    std::size_t value_start;
    // The member the rows' order makes likely, written without blanks: its key is plain, so the
    // quote after the key's bytes closes it.
    if (const Opening& o = opening[k]; o.size != 0 && o.size <= n - i && o.starts(p + i)) {
      value_start = i + o.size;
    } else {
      if (i >= n || p[i] != '"') return std::string_view::npos;
      const std::size_t key_end = plain_string_end(s, i + 1);
      if (key_end == std::string_view::npos) return std::string_view::npos;
      const std::string_view key(p + i + 1, key_end - i - 1);
      if (k >= keys.size() || !same_text(keys[k], key))
        for (k = 0; k < keys.size() && !same_text(keys[k], key);) ++k;
      i = key_end + 1;
      blanks();
      if (i >= n || p[i] != ':') return std::string_view::npos;
      ++i;
      blanks();
      if (i >= n || p[i] != '"') return std::string_view::npos;
      value_start = i + 1;
    }
    const std::size_t value_end = plain_string_end(s, value_start);
    if (value_end == std::string_view::npos) return std::string_view::npos;
    if (k < keys.size()) {
      values[k] = std::string_view(p + value_start, value_end - value_start);
      guess = k + 1;
    }
    i = value_end + 1;
    blanks();
    if (i >= n) return std::string_view::npos;
    if (p[i] == '}') return i + 1;
    if (p[i] != ',') return std::string_view::npos;
    ++i;
    blanks();
  }
}

}  // namespace

void for_each_json_row(std::string_view json, std::span<const std::string_view> keys,
                       const std::function<void(std::span<const std::string_view>)>& row) {
  thread_local simdjson::dom::parser parser;
  thread_local std::string chunk;
  std::vector<std::string_view> values(keys.size());
  std::vector<std::array<char, 32>> numbers(keys.size());
  std::vector<Opening> opening(keys.size() + 1);
  for (std::size_t k = 0; k < keys.size(); ++k) opening[k] = Opening::of(keys[k]);
  // A giant row grows them; they are not kept at that size.
  if (chunk.capacity() > 4 * CHUNK_BYTES) std::string().swap(chunk);
  if (parser.capacity() > 4 * CHUNK_BYTES) parser = simdjson::dom::parser();
  chunk.reserve(CHUNK_BYTES + (64 << 10) + simdjson::SIMDJSON_PADDING);

  // Parses the pending rows and hands them on; with `may_fail`, a chunk that does not parse gives
  // false (before any row is handed on) instead of throwing.
  auto parse_chunk = [&](bool may_fail = false) {
    chunk.push_back(']');
    if (chunk.capacity() < chunk.size() + simdjson::SIMDJSON_PADDING)
      chunk.reserve(chunk.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::element doc;
    const auto err = parser.parse(simdjson::padded_string_view(chunk.data(), chunk.size(), chunk.capacity())).get(doc);
    if (err && may_fail) {
      chunk.assign(1, '[');
      return false;
    }
    if (err) throw std::runtime_error(std::string("bad JSON: ") + simdjson::error_message(err));
    simdjson::dom::array arr;
    if (doc.get_array().get(arr)) throw std::runtime_error("bad JSON: not an array");
    for (simdjson::dom::element item : arr) {
      simdjson::dom::object obj;
      if (item.get_object().get(obj)) throw std::runtime_error("bad JSON: a row is not an object");
      std::fill(values.begin(), values.end(), std::string_view{});
      std::size_t guess = 0;  // rows usually list their keys in one order: try the next one first
      for (auto field : obj) {
        std::size_t k = guess;
        if (k >= keys.size() || !same_text(keys[k], field.key))
          for (k = 0; k < keys.size() && !same_text(keys[k], field.key);) ++k;
        if (k == keys.size()) continue;
        guess = k + 1;
        const simdjson::dom::element& v = field.value;
        char* buf = numbers[k].data();
        switch (v.type()) {
          case simdjson::dom::element_type::STRING:
            values[k] = std::string_view(v.get_string().value_unsafe());
            break;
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
          case simdjson::dom::element_type::BOOL:
            values[k] = v.get_bool().value_unsafe() ? "true" : "false";
            break;
          default:
            break;
        }
      }
      row(values);
    }
    chunk.assign(1, '[');
    return true;
  };

  std::size_t pos = 0;
  const std::size_t n = json.size();
  while (pos < n && is_space(json[pos])) ++pos;
  if (pos >= n || json[pos] != '[') throw std::runtime_error("bad JSON: not an array");
  ++pos;
  chunk.assign(1, '[');
  bool expect_value = true, closed = false, any_row = false;
  while (pos < n) {
    const char c = json[pos];
    if (is_space(c)) {
      ++pos;
    } else if (c == ',' && !expect_value) {
      expect_value = true;
      ++pos;
    } else if (c == ']' && (!expect_value || !any_row)) {
      closed = true;
      ++pos;
      break;
    } else if (c == '{' && expect_value) {
      any_row = true;
      // Plain rows are read in place; other rows go through in whole runs cut by a guess that the
      // parser then confirms. A pending run is handed on first, so rows keep their order.
      if (chunk.size() == 1) {
        std::fill(values.begin(), values.end(), std::string_view{});
        if (const std::size_t end = plain_row(json, pos, keys, opening, values); end != std::string_view::npos) {
          row(values);
          pos = end;
          expect_value = false;
          continue;
        }
        if (const std::size_t cut = bulk_cut(json, pos); cut != std::string_view::npos) {
          chunk.append(json.data() + pos, cut - pos);
          if (parse_chunk(true)) {
            pos = cut;
            expect_value = false;
            continue;
          }
        }
      }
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
