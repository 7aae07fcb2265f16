#include "marketdata/vocabulary.h"

#include <algorithm>
#include <array>
#include <vector>
#include <cmath>

namespace velmora::marketdata {

namespace {

template <typename Range>
bool contains(const Range& r, std::string_view v) {
  return std::find(std::begin(r), std::end(r), v) != std::end(r);
}

}  // namespace

std::string master_name(std::string_view name) {
  std::string up = upper_trim(name);
  for (const auto& [display, master] : UNIVERSE_ALIASES)
    if (up == display) return std::string(master);
  return up;
}

std::string display_name(std::string_view master) {
  for (auto d : WENDREL_UNDERLYINGS)
    if (master_name(d) == master) return std::string(d);
  for (const auto& [display, m] : UNIVERSE_ALIASES)
    if (m == master) return std::string(display);
  return std::string(master);
}

const std::vector<std::string>& trading_universe() {
  static const std::vector<std::string> universe = [] {
    std::vector<std::string> u;
    auto add = [&u](std::string_view n) {
      std::string m = master_name(n);
      if (!m.empty() && std::find(u.begin(), u.end(), m) == u.end()) u.push_back(m);
    };
    for (auto n : WENDREL_UNDERLYINGS) add(n);
    for (auto n : MCX_UNDERLYINGS) add(n);
    for (auto n : SCALPER_EXTRA_UNDERLYINGS) add(n);
    return u;
  }();
  return universe;
}

bool in_universe(std::string_view master) {
  // Thirteen short names: a linear scan beats hashing here.
  for (const auto& n : trading_universe())
    if (n == master) return true;
  return false;
}

namespace {

struct Spelling {
  std::string_view text;    // upper case
  std::string_view master;  // what universe_name gives for it
};

constexpr std::size_t MAX_SPELLING = 14;
constexpr std::size_t FIRSTS = 27;  // A to Z, then anything else

char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::size_t first_slot(char upper) {
  return upper >= 'A' && upper <= 'Z' ? static_cast<std::size_t>(upper - 'A') : FIRSTS - 1;
}

// Every spelling universe_name accepts, by length and first letter, each list in the order the
// names are tried: the universe's own names, then the display aliases. Most cells of a file have
// a length no name has, or a first letter no name of that length has.
const std::array<std::vector<Spelling>, (MAX_SPELLING + 1) * FIRSTS>& spellings_by_shape() {
  static const auto table = [] {
    std::array<std::vector<Spelling>, (MAX_SPELLING + 1) * FIRSTS> t;
    auto add = [&t](std::string_view text, std::string_view master) {
      if (!text.empty() && text.size() <= MAX_SPELLING)
        t[text.size() * FIRSTS + first_slot(text[0])].push_back({text, master});
    };
    for (const auto& n : trading_universe()) add(n, n);
    for (const auto& [display, master] : UNIVERSE_ALIASES) add(display, master);
    // A decision, not a spelling fix: every broker's file says NATGASMINI, the universe says
    // NATURALGASM, and contracts carry the universe's name. Tables keyed by underlying (freeze
    // limits, strike steps, board lots) are keyed by NATURALGASM accordingly.
    add("NATGASMINI", "NATURALGASM");
    return t;
  }();
  return table;
}

}  // namespace

std::string_view universe_name(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  if (s.size() < 4 || s.size() > MAX_SPELLING) return {};
  static const auto& table = spellings_by_shape();
  const char first = upper_ascii(s[0]), last = upper_ascii(s.back());
  for (const Spelling& sp : table[s.size() * FIRSTS + first_slot(first)]) {
    if (sp.text[0] != first || sp.text.back() != last) continue;
    std::size_t i = 1;
    while (i < s.size() && upper_ascii(s[i]) == sp.text[i]) ++i;
    if (i == s.size()) return sp.master;
  }
  return {};
}

bool is_monthly_only(std::string_view name) { return contains(MONTHLY_ONLY, name); }

double strike_step_fallback(std::string_view master) {
  for (const auto& [name, step] : STRIKE_STEP_FALLBACK)
    if (name == master) return step;
  return DEFAULT_STRIKE_STEP;
}

const SpotToken* spot_token(std::string_view broker, std::string_view display) {
  for (const auto& t : SPOT_TOKENS)
    if (t.broker == broker && t.index == display) return &t;
  return nullptr;
}

std::int64_t mcx_point_value(std::string_view underlying, double board_lot) {
  const std::string master = master_name(underlying);
  double factor = 0.0;
  for (const auto& [name, f] : MCX_QUOTE_FACTOR)
    if (name == master) factor = f;
  if (!std::isfinite(board_lot)) return 0;
  if (factor == 0.0 || board_lot <= 0) return board_lot > 0 ? static_cast<std::int64_t>(board_lot) : 0;
  // nearbyint rounds halves to even under the default rounding mode.
  const auto v = static_cast<std::int64_t>(std::nearbyint(board_lot * factor));
  return std::max<std::int64_t>(v, 1);
}

std::string upper_trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace velmora::marketdata
