/*
 * Cuts, counts and repairs UTF-8 text and reads JSON members as text. Counting and slicing find
 * characters by their lead bytes (any byte not of the form 10xxxxxx) and do not validate; only
 * utf8_repaired checks whole sequences, through sequence_length.
 */
#include "brokers/dhan/text_util.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace velmora::brokers::dhan {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

namespace {

// Length of the valid UTF-8 sequence starting at i, or 0 when the bytes there are not one.
size_t sequence_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // The size check must come before the loop, which reads up to n - 1 bytes past i.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  if (n == 2 && c < 0xC2) return 0;
  if (n == 3) {
    unsigned char d = byte(i + 1);
    // After E0 a second byte below A0 is an overlong form; after ED, one from A0 up encodes a
    // surrogate.
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0)) return 0;
  }
  if (n == 4) {
    unsigned char d = byte(i + 1);
    if ((c == 0xF0 && d < 0x90) || c > 0xF4 || (c == 0xF4 && d >= 0x90)) return 0;
  }
  return n;
}

}  // namespace

std::string utf8_repaired(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping one byte, not the claimed length, keeps a good character behind a broken one: E2
      // 82 41 gives two U+FFFD, then "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t utf8_length(std::string_view s) {
  size_t count = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string utf8_slice(std::string_view s, size_t from, size_t n) {
  // Both start at the size, so a `from` past the end gives an empty string and a missing end means
  // the rest of the text.
  size_t index = 0, begin = s.size(), end = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (index == from) begin = i;
    if (index == from + n) {
      end = i;
      break;
    }
    ++index;
  }
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

std::string first_chars(std::string_view s, size_t n) { return utf8_slice(s, 0, n); }

std::string member_text(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

}  // namespace velmora::brokers::dhan
