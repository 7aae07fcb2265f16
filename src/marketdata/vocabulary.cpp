#include "marketdata/vocabulary.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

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

constexpr std::size_t MAX_SPELLING = 14;

// A spelling as two words of its bytes in memory order, zero past its end.
struct Spelling {
  std::uint64_t lo = 0, hi = 0;
  std::string_view master;  // what universe_name gives for it
};

struct SpellingsOfLength {
  std::vector<Spelling> spellings;
  std::uint32_t firsts = 0;  // their first letters, as bits of first_bit
};

// A bit for an upper-case first letter, one bit shared by anything else: most cells of a file are
// turned away by their length and first letter alone.
std::uint32_t first_bit(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return std::uint32_t{1} << (c >= 'A' && c <= 'Z' ? c - 'A' : 26);
}

// Little-endian words of up to 16 bytes: a cell is loaded with a few overlapping fixed-size reads
// rather than byte by byte.
std::uint64_t load(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return v;
}

// The bytes of `s` (4 to 16 of them) as two words, zero past its end.
void words_of(std::string_view s, std::uint64_t& lo, std::uint64_t& hi) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 8) {
    lo = load(p, 8);
    // Bytes 8.. are the top of the last eight.
    hi = n == 8 ? 0 : load(p + n - 8, 8) >> (8 * (16 - n));
  } else {
    lo = load(p, 4) | load(p + n - 4, 4) << (8 * (n - 4));
    hi = 0;
  }
}

// Each byte of `x` with 'a' to 'z' made upper case, all eight at once.
std::uint64_t upper_word(std::uint64_t x) {
  constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
  const std::uint64_t low7 = x & ~HIGH;
  const std::uint64_t at_least_a = low7 + ONES * (0x80 - 'a');
  const std::uint64_t above_z = low7 + ONES * (0x80 - 'z' - 1);
  const std::uint64_t lower = at_least_a & ~above_z & ~x & HIGH;
  return x ^ (lower >> 2);
}

// Every spelling universe_name accepts, by length, each list in the order the names are tried:
// the universe's own names, then the display aliases.
const std::array<SpellingsOfLength, MAX_SPELLING + 1>& spellings_by_length() {
  static const auto table = [] {
    std::array<SpellingsOfLength, MAX_SPELLING + 1> t;
    auto add = [&t](std::string_view text, std::string_view master) {
      if (text.size() < 4 || text.size() > MAX_SPELLING) return;
      SpellingsOfLength& same_length = t[text.size()];
      Spelling sp;
      words_of(text, sp.lo, sp.hi);
      sp.master = master;
      for (const Spelling& known : same_length.spellings)
        if (known.lo == sp.lo && known.hi == sp.hi) return;  // the first one is tried first
      same_length.spellings.push_back(sp);
      same_length.firsts |= first_bit(text[0]);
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
  if (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ')
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  if (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ')
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  if (s.size() < 4 || s.size() > MAX_SPELLING) return {};
  static const auto& table = spellings_by_length();
  const SpellingsOfLength& candidates = table[s.size()];
  if (!(candidates.firsts & first_bit(s[0]))) return {};
  std::uint64_t lo, hi;
  words_of(s, lo, hi);
  lo = upper_word(lo);
  hi = upper_word(hi);
  for (const Spelling& sp : candidates.spellings)
    if (sp.lo == lo && sp.hi == hi) return sp.master;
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
