#include "runtime/scalper_rungs.h"

#include "base/text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace velmora::runtime {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    const std::size_t from = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (i > from) out.push_back(s.substr(from, i - from));
  }
  return out;
}

// A whole number with an optional sign and nothing else.
std::optional<std::int64_t> whole(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_call(std::string_view option_type) { return base::upper(base::trim(option_type)) == "CE"; }

// Halves go to the even neighbour.
double round_half_even(double x) {
  const double f = std::floor(x);
  const double diff = x - f;
  if (diff < 0.5) return f;
  if (diff > 0.5) return f + 1.0;
  return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
}

}  // namespace

const std::vector<std::string>& ATM_LABELS() {
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> out;
    out.reserve(OTM_RUNGS + 1 + ITM_RUNGS);
    for (int n = OTM_RUNGS; n >= 1; --n) out.push_back(std::to_string(n) + " OTM");
    out.emplace_back("ATM");
    for (int n = 1; n <= ITM_RUNGS; ++n) out.push_back(std::to_string(n) + " ITM");
    return out;
  }();
  return labels;
}

const SegmentInfo* segment_info(std::string_view name) {
  for (const auto& s : SEGMENTS)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<double> strike_for_label(std::string_view label, double atm, double step, std::string_view option_type) {
  const std::string text = base::upper(base::trim(label));
  if (text.empty() || !(atm > 0) || !(step > 0)) return std::nullopt;
  if (text == "ATM") return atm;
  const auto parts = words(text);
  if (parts.size() != 2 || (parts[1] != "OTM" && parts[1] != "ITM")) return std::nullopt;
  const auto count = whole(parts[0]);
  if (!count) return std::nullopt;
  double direction = is_call(option_type) ? 1.0 : -1.0;
  if (parts[1] == "ITM") direction = -direction;
  const double strike = atm + direction * static_cast<double>(*count) * step;
  if (!std::isfinite(strike)) return std::nullopt;
  return strike;
}

std::string label_for_strike(double strike, std::optional<double> atm, double step, std::string_view option_type) {
  if (!atm || !(*atm > 0) || !(step > 0) || !std::isfinite(strike)) return {};
  const double steps = round_half_even((strike - *atm) / step);
  if (!std::isfinite(steps) || std::fabs(steps) > static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2))
    return {};
  const auto count = static_cast<std::int64_t>(steps) * (is_call(option_type) ? 1 : -1);
  if (count == 0) return "ATM";
  if (count > 0) return std::to_string(count) + " OTM";
  return std::to_string(-count) + " ITM";
}

std::string restored_segment(std::optional<std::string_view> stored) {
  if (stored && segment_info(*stored)) return std::string(*stored);
  return std::string(DEFAULT_SEGMENT);
}

int restored_strike_view(std::optional<std::string_view> stored) {
  if (!stored) return DEFAULT_STRIKE_VIEW;
  const auto n = whole(base::trim(*stored));
  if (!n) return DEFAULT_STRIKE_VIEW;
  for (int v : STRIKE_VIEWS)
    if (*n == v) return v;
  return DEFAULT_STRIKE_VIEW;
}

std::string_view unit_of(std::string_view label) {
  const std::string key = base::upper(base::trim(label));
  for (const auto& p : RISK_UNITS)
    if (p.label == key) return p.unit;
  for (const auto& p : GAP_UNITS)
    if (p.label == key) return p.unit;
  return "points";
}

std::string default_sl_l_diff(std::string_view segment) {
  const std::string name = base::upper(segment);
  return name.find("OPTION") != std::string::npos ? "10" : "1";
}

bool sl_l_diff_is_a_default(std::string_view gap, std::string_view unit_label) {
  const std::string value = base::trim(gap);
  if (value.empty()) return true;
  std::string unit = base::upper(base::trim(unit_label));
  if (unit.empty()) unit = "PERCENT";
  if (unit != "PERCENT") return false;
  for (auto d : SHIPPED_GAP_DEFAULTS)
    if (!d.empty() && value == d) return true;
  return false;
}

}  // namespace velmora::runtime
