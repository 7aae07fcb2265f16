#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "marketdata/contract.h"
#include "marketdata/csv_reader.h"
#include "marketdata/instrument_parsers.h"
#include "marketdata/vocabulary.h"

namespace {

using velmora::marketdata::detail::CsvMasks;
using velmora::marketdata::detail::CsvReader;
using Rows = std::vector<std::vector<std::string>>;

// The reader's rules, one byte at a time: blank lines are skipped; a field opening with a quote
// runs to the first quote not doubled (over newlines, or to the end) and anything after that up
// to the separator is dropped; any other field runs to the next comma or newline, less one
// carriage return before it; a comma closing the text leaves one more, empty, field.
Rows plain_reading(std::string_view s) {
  Rows rows;
  std::size_t i = s.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  const std::size_t n = s.size();
  for (;;) {
    while (i < n && (s[i] == '\n' || s[i] == '\r')) ++i;
    if (i >= n) return rows;
    std::vector<std::string> row;
    for (;;) {
      std::string f;
      if (s[i] == '"') {
        for (++i; i < n; ++i) {
          if (s[i] != '"') {
            f += s[i];
          } else if (i + 1 < n && s[i + 1] == '"') {
            f += '"';
            ++i;
          } else {
            break;
          }
        }
        while (i < n && s[i] != ',' && s[i] != '\n') ++i;
      } else {
        while (i < n && s[i] != ',' && s[i] != '\n') f += s[i++];
        if (!f.empty() && f.back() == '\r') f.pop_back();
      }
      row.push_back(f);
      if (i >= n || s[i] == '\n') {
        if (i < n) ++i;
        break;
      }
      if (++i >= n) {
        row.emplace_back();
        break;
      }
    }
    rows.push_back(std::move(row));
  }
}

// Reads `text` whole, and again row by row asking for random columns (out of order, repeated,
// past the last one, negative), and checks both against the plain reading.
void expect_agrees(std::string_view text, std::mt19937& rng) {
  SCOPED_TRACE(::testing::PrintToString(std::string(text)));
  const Rows want = plain_reading(text);
  CsvReader whole(text), part(text);
  std::size_t k = 0;
  for (std::vector<std::string_view> got; whole.next(got); ++k) {
    ASSERT_LT(k, want.size());
    ASSERT_EQ(std::vector<std::string>(got.begin(), got.end()), want[k]) << "record " << k;
  }
  ASSERT_EQ(k, want.size());
  for (k = 0; part.next_row(); ++k) {
    ASSERT_LT(k, want.size());
    const std::size_t asks = rng() % 6;
    for (std::size_t a = 0; a < asks; ++a) {
      const int col = static_cast<int>(rng() % (want[k].size() + 2)) - (rng() % 8 == 0 ? 1 : 0);
      const std::string expected =
          col >= 0 && static_cast<std::size_t>(col) < want[k].size() ? want[k][static_cast<std::size_t>(col)] : "";
      ASSERT_EQ(part.field(col), expected) << "record " << k << " column " << col;
    }
  }
  ASSERT_EQ(k, want.size());
}

// A random record: plain fields, fields quoted whole (sometimes with separators, doubled quotes
// or text after the closing quote), carriage returns before separators, stray quotes.
std::string random_record(std::mt19937& rng) {
  static const char letters[] = {'a', '1', ' ', '-'};
  std::string line;
  const std::size_t fields = 1 + rng() % 24;
  for (std::size_t f = 0; f < fields; ++f) {
    if (f) line += ',';
    std::string body(rng() % 20, 'x');
    for (char& c : body) c = letters[rng() % sizeof letters];
    switch (rng() % 10) {
      case 0:
      case 1:
        line += '"' + body + '"';
        break;
      case 2:
        line += '"' + body + (rng() % 2 ? "\"\"" : ",") + body + '"';
        break;
      case 3:
        line += '"' + body + "\"" + (rng() % 2 ? "z" : "\r");
        break;
      case 4:
        line += body + '\r';
        break;
      case 5:
        line += body + (rng() % 2 ? "\"" : "\"a\"");
        break;
      default:
        line += body;
    }
  }
  return line;
}

// Random texts, mostly letters so that fields of every length meet the 64-byte windows, read
// whole and field by field up to a column picked at random (the rest of the row skipped unsplit).
TEST(CsvReader, AgreesWithAPlainReadingOfRandomText) {
  std::mt19937 rng(20261126);
  const char alphabet[] = {'a', 'b', ',', ',', '"', '\n', '\r', ' '};
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 300, 'a');
    // Mostly letters, so that fields of every length meet the 64-byte windows.
    for (char& c : text) c = rng() % 4 ? static_cast<char>('a' + rng() % 3) : alphabet[rng() % sizeof alphabet];
    const Rows want = plain_reading(text);
    CsvReader whole(text), rows(text);
    std::size_t k = 0;
    for (std::vector<std::string_view> got; whole.next(got); ++k) {
      ASSERT_LT(k, want.size()) << text;
      ASSERT_EQ(std::vector<std::string>(got.begin(), got.end()), want[k]) << text;
      // Field by field, up to a column picked at random: the rest of the row is skipped unsplit.
      ASSERT_TRUE(rows.next_row());
      const std::size_t upto = rng() % (want[k].size() + 2);
      for (std::size_t col = 0; col < upto; ++col)
        ASSERT_EQ(rows.field(static_cast<int>(col)), col < want[k].size() ? want[k][col] : "") << text;
    }
    ASSERT_EQ(k, want.size()) << text;
    ASSERT_FALSE(rows.next_row());
  }
}

TEST(CsvReader, AnyOrderOfColumnsAgreesWithAPlainReading) {
  std::mt19937 rng(13);
  const std::string long_plain(300, 'p');
  const std::vector<std::string> table = {
      "",
      "\xEF\xBB\xBF",
      "\xEF\xBB\xBF" "a,b\n",
      "\n\r\n\r",
      "a",
      "a,",
      "a,\n,\n",
      ",,,",
      "a\r,b\r\r\nc\r",
      "\"\",\"\"\n\"\"",
      "\"a,b\",c\n\"x\ny\",z",
      "\"a\"\"b\",\"c\"d,e",
      "\"a\"\r\n\"b\"\r",
      "a\"b,\"c\"\n",
      "\"open,to,the\nend",
      "x,\"",
      "\"q\",\"r\",\"s\",\"t\",\"u\",1,2",
      " \"q\",\"r\" ,\"s\"t",
      long_plain,
      long_plain + ",\"" + long_plain + "\",z\n" + long_plain,
  };
  for (const std::string& text : table) expect_agrees(text, rng);
  // Random records, one to a line or run together, at every offset from the 64-byte windows;
  // and random bytes, which give unpaired quotes, quotes mid-field and blank lines.
  static const char alphabet[] = {'a', '1', ',', '"', '\n', '\r', ' '};
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 64, 'a');
    if (round % 2) {
      for (char& c : text) c = alphabet[rng() % sizeof alphabet];
      text += std::string(rng() % 200, 'a');
      for (char& c : text) c = rng() % 3 ? c : alphabet[rng() % sizeof alphabet];
    } else {
      for (int r = static_cast<int>(rng() % 6); r >= 0; --r)
        text += random_record(rng) + (rng() % 4 ? "\n" : rng() % 2 ? "\r\n" : "");
    }
    expect_agrees(text, rng);
    if (HasFatalFailure()) return;
  }
}

// The vector forms of the window masks against the byte-by-byte one, over random windows of the
// bytes that matter and their neighbours.
TEST(CsvReader, WindowMasksAgreeWithTheBytes) {
  std::mt19937 rng(64);
  static const char alphabet[] = {',', '\n', '"', '\r', 'a', '\0', '\x80', '\xAC', '\x8A', '\xA2'};
  char window[64];
  for (int round = 0; round < 2000; ++round) {
    for (char& c : window) c = alphabet[rng() % sizeof alphabet];
    const CsvMasks want = velmora::marketdata::detail::csv_masks_scalar(window);
    auto same = [&](const CsvMasks& got) {
      return got.sep == want.sep && got.quote == want.quote && got.newline == want.newline;
    };
#if defined(__SSE2__)
    ASSERT_TRUE(same(velmora::marketdata::detail::csv_masks_sse2(window))) << round;
#endif
#if defined(VELMORA_CSV_AVX2)
    if (velmora::marketdata::detail::csv_has_avx2()) {
      ASSERT_TRUE(same(velmora::marketdata::detail::csv_masks_avx2(window))) << round;
    }
#endif
    int set = 0;
    for (int i = 0; i < 64; ++i) set += window[i] == '"';
    ASSERT_EQ(std::popcount(want.quote), set);
  }
}

// The lookup by length and first letter against a search of every accepted spelling.
TEST(UniverseName, AgreesWithASearchOfEverySpelling) {
  using velmora::marketdata::universe_name;
  std::vector<std::pair<std::string, std::string>> spellings;
  for (const auto& n : velmora::marketdata::trading_universe()) spellings.emplace_back(n, n);
  for (const auto& [display, master] : velmora::marketdata::UNIVERSE_ALIASES)
    spellings.emplace_back(display, master);
  spellings.emplace_back("NATGASMINI", "NATURALGASM");
  auto search = [&](std::string_view cell) -> std::string {
    while (!cell.empty() && static_cast<unsigned char>(cell.front()) <= ' ') cell.remove_prefix(1);
    while (!cell.empty() && static_cast<unsigned char>(cell.back()) <= ' ') cell.remove_suffix(1);
    std::string up(cell);
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& [text, master] : spellings)
      if (text == up) return master;
    return "";
  };
  std::vector<std::string> cells = {"", " ", "GOL", "GOLDMM", "NIFTY 50", "NIFTYX", "XNIFTY", "N1FTY",
                                    "SENSEY", "SILVEX", "NATGASMIN", "\tnifty\r\n", "1NIFTY", "niftY"};
  std::mt19937 rng(7);
  for (const auto& [text, master] : spellings) {
    std::string lower = text, mixed = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : mixed) c = rng() % 2 ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
    cells.insert(cells.end(), {text, lower, mixed, " " + text + " ", "\t" + mixed + "\r", text + "S",
                               text.substr(1), text.substr(0, text.size() - 1), "X" + text.substr(1)});
    for (std::size_t i = 0; i < text.size(); ++i) {
      std::string near = text;
      near[i] = near[i] == 'Z' ? 'A' : static_cast<char>(near[i] + 1);
      cells.push_back(near);
    }
  }
  ASSERT_FALSE(search("NIFTY").empty());
  for (const auto& cell : cells) EXPECT_EQ(universe_name(cell), search(cell)) << '"' << cell << '"';
}

// Cells near the accepted spellings, byte by byte at random (any byte value, so also the neighbours
// of the letters and bytes with the high bit set), against upper-casing and a search of every
// spelling.
TEST(UniverseName, RandomNearSpellingsAgreeWithASearch) {
  using velmora::marketdata::universe_name;
  std::vector<std::pair<std::string, std::string>> spellings;
  for (const auto& n : velmora::marketdata::trading_universe()) spellings.emplace_back(n, n);
  for (const auto& [display, master] : velmora::marketdata::UNIVERSE_ALIASES) spellings.emplace_back(display, master);
  spellings.emplace_back("NATGASMINI", "NATURALGASM");
  auto search = [&](std::string_view cell) -> std::string {
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!cell.empty() && blank(cell.front())) cell.remove_prefix(1);
    while (!cell.empty() && blank(cell.back())) cell.remove_suffix(1);
    std::string up(cell);
    for (char& c : up)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const auto& [text, master] : spellings)
      if (text == up) return master;
    return "";
  };
  std::mt19937 rng(1464);
  int found = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string cell = spellings[rng() % spellings.size()].first;
    for (char& c : cell)
      if (rng() % 3 == 0) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int edits = static_cast<int>(rng() % 3); edits > 0; --edits) {
      const std::size_t at = rng() % (cell.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (at < cell.size()) cell[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          if (at < cell.size()) cell[at] = static_cast<char>(cell[at] ^ (rng() % 2 ? 0x80 : 0x20));
          break;
        case 2:
          cell.insert(at, 1, static_cast<char>(rng() % 256));
          break;
        default:
          if (at < cell.size()) cell.erase(at, 1);
      }
    }
    if (rng() % 4 == 0) cell = std::string(rng() % 3, ' ') + cell + std::string(rng() % 3, '\t');
    const std::string want = search(cell);
    found += !want.empty();
    ASSERT_EQ(universe_name(cell), want) << ::testing::PrintToString(cell);
  }
  EXPECT_GT(found, 1000);  // the loop reached the accepted spellings, not only their misses
}

// Year-month-day dates are read in place; anything that is not one whole such date falls through
// to the other forms (or to nothing), and a time after the date is ignored.
TEST(InstrumentReaders, YearMonthDayDatesAndTheirNearMisses) {
  using velmora::marketdata::parse_date;
  struct Case {
    const char* cell;
    const char* want;
  };
  for (const Case& c : {Case{"2026-11-26", "2026-11-26"}, Case{"2026-11-26 14:30:00", "2026-11-26"},
                        Case{"2026-11-26x", "2026-11-26"}, Case{"\t2027-01-05\r\n", "2027-01-05"},
                        Case{"0001-01-01", "0001-01-01"}, Case{"2024-02-29", "2024-02-29"}, Case{"2026-02-29", ""},
                        Case{"2026-00-10", ""}, Case{"2026-11-00", ""}, Case{"2026-1a-26", ""}, Case{"20a6-11-26", ""},
                        Case{"2026-11-2a", ""}, Case{"-026-11-26", ""}, Case{"2026-11-2", ""}, Case{"2026/11/26", ""},
                        Case{"26-Nov-2026", "2026-11-26"}}) {
    const auto d = parse_date(c.cell);
    EXPECT_EQ(d ? velmora::marketdata::iso_date(*d) : std::string(), c.want) << c.cell;
  }
}

}  // namespace
