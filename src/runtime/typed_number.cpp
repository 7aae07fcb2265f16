#include "runtime/discretionary_app_service.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

namespace velmora::runtime {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "1,000", "1,000,000" (groups of three) or "1,00,000" (the lakh grouping: twos, then a three).
bool grouped_digits(std::string_view s) {
  std::vector<std::string_view> groups;
  std::size_t from = 0;
  for (;;) {
    const auto comma = s.find(',', from);
    groups.push_back(s.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (groups.size() < 2) return false;
  for (auto g : groups)
    if (!all_digits(g)) return false;
  if (groups.back().size() != 3) return false;
  const std::size_t first = groups.front().size();
  bool threes = first <= 3, twos = first <= 2;
  for (std::size_t i = 1; i + 1 < groups.size(); ++i) {
    threes = threes && groups[i].size() == 3;
    twos = twos && groups[i].size() == 2;
  }
  return threes || twos;
}

}  // namespace

double DiscretionaryAppService::_num(std::string_view text) { return _typed(text).value_or(0.0); }

std::optional<double> DiscretionaryAppService::_typed(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string_view s = text.substr(b, e - b);
  if (s.empty()) return std::nullopt;

  std::string clean;
  if (s.front() == '+' || s.front() == '-') {
    if (s.front() == '-') clean += '-';
    s.remove_prefix(1);
  }
  // Integer part, optional fraction, optional exponent; digit groups only in the integer part.
  std::size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ',')) ++i;
  const std::string_view whole = s.substr(0, i);
  if (whole.find(',') != std::string_view::npos) {
    if (!grouped_digits(whole)) return std::nullopt;
    for (char c : whole)
      if (c != ',') clean += c;
  } else {
    clean += whole;
  }
  std::string_view rest = s.substr(i);
  bool fraction_digits = false;
  if (!rest.empty() && rest.front() == '.') {
    std::size_t j = 1;
    while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j;
    fraction_digits = j > 1;
    clean += rest.substr(0, j);
    rest.remove_prefix(j);
  }
  if (whole.empty() && !fraction_digits) return std::nullopt;
  if (!rest.empty() && (rest.front() == 'e' || rest.front() == 'E')) {
    std::size_t j = 1;
    if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
    const std::size_t digits_from = j;
    while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j;
    if (j == digits_from) return std::nullopt;
    clean += rest.substr(0, j);
    rest.remove_prefix(j);
  }
  if (!rest.empty()) return std::nullopt;

  double value = 0.0;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (ec != std::errc() || end != clean.data() + clean.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace velmora::runtime
