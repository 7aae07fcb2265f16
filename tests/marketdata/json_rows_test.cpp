// Rows of a JSON array read by for_each_json_row against a small validating reader written here:
// the reader takes short ways through rows that look like the brokers' files, and whatever way a
// row takes, its values and the verdict on bad JSON must be those of the plain rules of JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "marketdata/json_rows.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

constexpr std::string_view KEYS[] = {"a", "long_key_name", "b", "", "token"};

// The text is read from a buffer of its own size, so that a byte read past its end shows under the
// address sanitizer.
std::optional<Rows> read(const std::string& json) {
  Rows rows;
  const std::unique_ptr<char[]> exact(new char[json.size()]);
  std::copy(json.begin(), json.end(), exact.get());
  try {
    velmora::marketdata::detail::for_each_json_row(
        std::string_view(exact.get(), json.size()), KEYS, [&](std::span<const std::string_view> v) { rows.emplace_back(v.begin(), v.end()); });
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  return rows;
}

// JSON as its grammar has it, for the texts the tests build: strings with escapes of one character
// (the tests write no \u), whole numbers without sign or leading zero, objects and arrays.
// A row's value is a string's text or a number as written; anything else reads as empty.
class Reference {
 public:
  explicit Reference(std::string_view s) : s_(s) {}

  std::optional<Rows> rows() {
    Rows out;
    blanks();
    if (!eat('[')) return std::nullopt;
    blanks();
    if (!eat(']')) {
      for (;;) {
        blanks();
        std::vector<std::string> row(std::size(KEYS));
        if (!object(&row)) return std::nullopt;
        out.push_back(std::move(row));
        blanks();
        if (eat(']')) break;
        if (!eat(',')) return std::nullopt;
      }
    }
    blanks();
    if (i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  bool string(std::string* out) {
    if (!eat('"')) return false;
    for (;;) {
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        static constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
        const std::size_t e = i_ < s_.size() ? from.find(s_[i_]) : std::string_view::npos;
        if (e == std::string_view::npos) return false;
        out->push_back(to[e]);
        ++i_;
      } else {
        out->push_back(c);
      }
    }
  }
  bool value(std::string* out) {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') return string(out);
    if (c == '{') return object(nullptr);
    if (c == '[') {
      ++i_;
      blanks();
      if (eat(']')) return true;
      for (;;) {
        blanks();
        std::string ignored;
        if (!value(&ignored)) return false;
        blanks();
        if (eat(']')) return true;
        if (!eat(',')) return false;
      }
    }
    if (c >= '1' && c <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') out->push_back(s_[i_++]);
      return true;
    }
    return false;
  }
  // With `row`, the values of KEYS are kept, the last of a repeated key winning.
  bool object(std::vector<std::string>* row) {
    if (!eat('{')) return false;
    blanks();
    if (eat('}')) return true;
    for (;;) {
      blanks();
      std::string key, v;
      if (!string(&key)) return false;
      blanks();
      if (!eat(':')) return false;
      blanks();
      const bool text = i_ < s_.size() && (s_[i_] == '"' || (s_[i_] >= '1' && s_[i_] <= '9'));
      if (!value(&v)) return false;
      // A value that is not text leaves what an earlier member of the same key gave.
      if (row && text)
        for (std::size_t k = 0; k < std::size(KEYS); ++k)
          if (KEYS[k] == key) {
            (*row)[k] = v;
            break;
          }
      blanks();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<Rows> reference(const std::string& json) { return Reference(json).rows(); }

TEST(JsonRows, TrickyRowsReadAsJsonHasThem) {
  const std::string long_value(70, 'v');
  const std::vector<std::string> texts = {
      R"([{"a":"x","long_key_name":"y","b":"z","":"e","token":"t"}])",
      R"([{"b":"z","a":"x"}])",                         // keys in another order
      R"([{"ab":"x","a":"y"}])",                        // a key that starts like one asked for
      R"([{"long_key_nam":"x","long_key_namee":"y"}])",  // one byte short and one byte long
      R"([{"tokem":"x","tokens":"y","token":"z"}])",
      R"([{"a" :"x"},{"a": "y"},{ "a":"z" }])",
      "[{\"a\":\"x\"\r\n,\"b\":\"y\"}\n]\n",
      R"([{"a":"x","a":"y"}])",
      R"([{"a":"\"","b":"\\"}])",
      R"([{"a":"x\"","b":"y"}])",
      R"([{"a":"\\\"","b":"y"}])",
      R"([{"a":"x:\"y\",","b":"}"}])",
      R"([{"a":1,"b":"y"}])",
      R"([{"a":{"b":"x"},"b":["y",{}]}])",
      R"([{"a":"","b":""}])",
      R"([{}])",
      R"([])",
      "[{\"a\":\"" + long_value + "\",\"b\":\"" + long_value + "x\"}]",
      // Bad JSON, each of which must be refused.
      R"([{"a":"x"])",
      R"([{"a":"x",}])",
      R"([{"a":"x"},])",
      R"([{"a":"x""b":"y"}])",
      R"([{"a":"x"}{"b":"y"}])",
      R"([{"a":"x)",
      R"([{"a":"x"}] x)",
      R"([{"a":x}])",
      R"([{"a:"x"}])",
      R"([{"a":"x"}},{"b":"y"}])",
      "[{\"a\":\"x\ny\"}]",
      "[{\"a\":\"x\\ y\"}]",
      R"([{"a":01}])",
      R"([{"a":"x"})",
      R"([{"a")",
      R"(["a"])",
      R"({"a":"x"})",
      R"([)",
      R"()",
  };
  for (const std::string& text : texts) {
    const std::optional<Rows> want = reference(text);
    EXPECT_EQ(read(text), want) << text;
  }
  // A member's start one byte off, at every byte of it (a key misspelt, the colon or a quote gone),
  // where the member before it makes that key the one expected.
  for (std::size_t k = 0; k < std::size(KEYS); ++k) {
    const std::string before = k ? '"' + std::string(KEYS[k - 1]) + "\":\"y\"," : "";
    const std::string start = '"' + std::string(KEYS[k]) + "\":\"";
    for (std::size_t at = 0; at < start.size(); ++at)
      for (char c : {'x', ' ', '"'}) {
        std::string spoilt = start;
        spoilt[at] = c;
        const std::string text = "[{" + before + spoilt + "v\",\"c\":\"w\"}]";
        EXPECT_EQ(read(text), reference(text)) << text;
      }
  }
  // The reference itself: a clean row, a number, a nested value and a bad row.
  EXPECT_EQ(reference(texts[0]), (Rows{{"x", "y", "z", "e", "t"}}));
  EXPECT_EQ(reference(texts[12]), (Rows{{"1", "", "y", "", ""}}));
  EXPECT_EQ(reference(texts[13]), (Rows{{"", "", "", "", ""}}));
  EXPECT_EQ(reference(R"([{"a":"x"])"), std::nullopt);
}

// Seeded random texts: rows built from keys, values and blanks, some of them then spoiled by one
// byte, and pure noise between braces. Lengths vary so strings end on either side of every 16 and
// 64 byte boundary and close to the end of the text.
TEST(JsonRows, RandomRowsReadAsJsonHasThem) {
  static constexpr std::string_view key_pool[] = {"a", "b", "long_key_name", "", "ab", "long_key_nam", "c", "token", "tokem"};
  static constexpr char alphabet[] = {'a', '1', ',', '"', '\n', '\r', ' ', ':', '{', '}', '[', ']', '\\'};
  std::mt19937 rng(20261214);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto blanks = [&](std::string& out) {
    if (pick(4) == 0)
      for (std::size_t k = pick(3) + 1; k > 0; --k) out.push_back(" \n\r"[pick(3)]);
  };
  auto string_text = [&](std::string& out) {
    out.push_back('"');
    for (std::size_t k = pick(pick(4) == 0 ? 80 : 24); k > 0; --k) {
      const std::size_t r = pick(40);
      if (r == 0)
        out += "\\\"";
      else if (r == 1)
        out += "\\\\";
      else if (r == 2)
        out.push_back(alphabet[pick(std::size(alphabet))]);  // a raw quote, backslash or control byte now and then
      else
        out.push_back("a1,: {}"[pick(7)]);
    }
    out.push_back('"');
  };
  auto value = [&](std::string& out) {
    const std::size_t r = pick(12);
    if (r == 0)
      out += std::string(pick(5) + 1, '1');
    else if (r == 1)
      out += pick(2) ? "{}" : "[\"a\",1]";
    else
      string_text(out);
  };
  std::size_t valid = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    if (round % 4 == 3) {
      text = "[{";
      for (std::size_t k = pick(200); k > 0; --k) text.push_back(alphabet[pick(std::size(alphabet))]);
      text += "}]";
    } else {
      blanks(text);
      text.push_back('[');
      for (std::size_t row = pick(4); row > 0; --row) {
        blanks(text);
        text.push_back('{');
        for (std::size_t m = pick(6); m > 0; --m) {
          blanks(text);
          text += '"' + std::string(key_pool[pick(std::size(key_pool))]) + '"';
          blanks(text);
          text.push_back(':');
          blanks(text);
          value(text);
          blanks(text);
          if (m > 1) text.push_back(',');
        }
        text.push_back('}');
        blanks(text);
        if (row > 1) text.push_back(',');
      }
      text.push_back(']');
      blanks(text);
      if (pick(4) == 0 && !text.empty()) {
        const std::size_t at = pick(text.size());
        switch (pick(3)) {
          case 0:
            text[at] = alphabet[pick(std::size(alphabet))];
            break;
          case 1:
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), alphabet[pick(std::size(alphabet))]);
            break;
          default:
            text.erase(at, 1);
        }
      }
    }
    const std::optional<Rows> want = reference(text);
    valid += want.has_value();
    ASSERT_EQ(read(text), want) << text;
  }
  // Both verdicts are well represented.
  EXPECT_GT(valid, 1000u);
  EXPECT_LT(valid, 5000u);
}

}  // namespace
