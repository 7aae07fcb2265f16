#pragma once

// A small, fast CSV reader over text held in memory: fields are views into the text, except a
// quoted field with doubled quotes, which is unescaped into per-row scratch space.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::marketdata::detail {

// Space, tab, carriage return or newline, tested as one bit of a word.
[[gnu::always_inline]] inline bool blank(char c) {
  constexpr std::uint64_t BLANKS = (1ull << ' ') | (1ull << '\t') | (1ull << '\r') | (1ull << '\n');
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && ((BLANKS >> u) & 1);
}

[[gnu::always_inline]] inline std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string upper(std::string_view s) {
  std::string out(trim(s));
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Equality, written so that a short constant word is compared inline rather than by a library call.
[[gnu::always_inline]] inline bool same(std::string_view text, std::string_view word) {
  return text.size() == word.size() && std::memcmp(text.data(), word.data(), word.size()) == 0;
}

// Case-sensitive equality after trimming: cheaper than building an upper-case copy.
[[gnu::always_inline]] inline bool is(std::string_view cell, std::string_view word) { return same(trim(cell), word); }

inline bool iequals(std::string_view a, std::string_view b) {
  a = trim(a);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    char y = b[i];
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Where ',', '\n' and '"' lie in a window of 64 bytes, one bit per byte (bit i is byte i). Fields
// are then found with a shift and a count of trailing zeros, whatever their length.
struct CsvMasks {
  std::uint64_t sep = 0;  // ',' or '\n'
  std::uint64_t quote = 0;
  std::uint64_t newline = 0;
};

// The masks of the 64 bytes at `p` (all readable), byte by byte: the reference the vector forms
// below must agree with, and the form used where there is no vector unit.
inline CsvMasks csv_masks_scalar(const char* p) {
  CsvMasks m;
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (p[i] == '\n') m.newline |= bit;
    if (p[i] == ',') m.sep |= bit;
    if (p[i] == '"') m.quote |= bit;
  }
  m.sep |= m.newline;
  return m;
}

#if defined(__SSE2__)
inline CsvMasks csv_masks_sse2(const char* p) {
  const __m128i comma = _mm_set1_epi8(','), newline = _mm_set1_epi8('\n'), quote = _mm_set1_epi8('"');
  CsvMasks m;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i nl = _mm_cmpeq_epi8(v, newline);
    auto bits = [k](__m128i x) {
      return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(x))} << (16 * k);
    };
    m.sep |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, comma), nl));
    m.newline |= bits(nl);
    m.quote |= bits(_mm_cmpeq_epi8(v, quote));
  }
  return m;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define VELMORA_CSV_AVX2 1
// The same masks 32 bytes at a time, for processors that have AVX2 (chosen at run time).
[[gnu::target("avx2")]] inline CsvMasks csv_masks_avx2(const char* p) {
  const __m256i comma = _mm256_set1_epi8(','), newline = _mm256_set1_epi8('\n'), quote = _mm256_set1_epi8('"');
  CsvMasks m;
  for (int k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    const __m256i nl = _mm256_cmpeq_epi8(v, newline);
    const __m256i sep = _mm256_or_si256(_mm256_cmpeq_epi8(v, comma), nl);
    const __m256i quotes = _mm256_cmpeq_epi8(v, quote);
    const unsigned shift = 32 * static_cast<unsigned>(k);
    m.sep |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(sep))} << shift;
    m.newline |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(nl))} << shift;
    m.quote |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(quotes))} << shift;
  }
  return m;
}

inline bool csv_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Records are read whole (`next`) or field by field (`next_row`, then `field`). Windows of 64
// bytes are described once each, in order. `next_row` finds a record's end from the newline mask
// and, when its quotes only wrap whole fields, keeps its separator masks; where fields start is
// noted from them as far as the highest column asked for, so a field is then two loads, and a
// record dropped after its first few columns costs little more than its end.
// Other records are split in runs: separators are taken one after another from the bit mask of
// their window, so a field costs a bit clear and a count of trailing zeros rather than a search
// from its start; a field that opens with a quote is read on its own, out of line.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {
#if defined(VELMORA_CSV_AVX2)
    avx2_ = csv_has_avx2();
#endif
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    fields_.resize(32);
  }

  // Reads the next record into `fields`; false at the end of the text. Blank lines are skipped.
  bool next(std::vector<std::string_view>& fields) {
    if (!start_row()) {
      fields.clear();
      return false;
    }
    split_to(static_cast<std::size_t>(-1));
    fields.assign(fields_.begin(), fields_.begin() + static_cast<std::ptrdiff_t>(count_));
    return true;
  }

  // Starts the next record; false at the end of the text. Blank lines are skipped. A short record
  // whose quotes (if any) only wrap whole fields is described from the window masks at once, and
  // its fields are then looked up rather than split one by one.
  bool next_row() {
    if (!start_row()) return false;
    if (describe_row()) {
      described_ = true;
      row_done_ = true;
      pos_ = row_end_ < text_.size() ? row_end_ + 1 : row_end_;
    }
    return true;
  }

  // A field of the record `next_row` started, split up to `col` as needed; empty when the record
  // has no such column (or `col` is negative).
  [[gnu::always_inline]] std::string_view field(int col) {
    if (col < 0) return {};
    const auto c = static_cast<std::size_t>(col);
    if (described_) {
      if (c + 1 >= noted_ && (all_noted_ || !note_to(c + 1))) return {};  // the record has fewer fields
      return described_text(row_base_ + bounds_[c], row_base_ + bounds_[c + 1] - 1);
    }
    if (c >= count_) split_to(c);
    return c < count_ ? fields_[c] : std::string_view{};
  }

 private:
  static constexpr unsigned ROW_WINDOWS = 4;  // a described record lies in at most this many windows
  static constexpr unsigned ROW_QUOTES = 8;   // and has at most this many quotes

  bool start_row() {
    if (!row_done_) skip_rest();
    count_ = 0;
    described_ = false;
    if (!scratch_.empty()) scratch_.clear();
    const std::size_t n = text_.size();
    while (pos_ < n && (text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
    if (pos_ >= n) return false;
    row_done_ = false;
    return true;
  }

  // Finds the end of the record at pos_ and notes where its fields start, when it is
  // short enough and each of its quotes opens a field and closes right before that field's
  // separator, with no separator between: such quotes change no field's bounds. Otherwise false,
  // and the record is split field by field.
  bool describe_row() {
    const std::size_t n = text_.size();
    const char* const p = text_.data();
    const std::size_t begin = pos_;
    if (begin < window_ || begin - window_ >= 64) load_window(begin);
    const std::size_t base = window_;
    const unsigned skip = static_cast<unsigned>(begin - base);
    std::uint64_t quotes[ROW_WINDOWS];
    std::size_t end = n;
    unsigned w = 0;
    for (;;) {
      std::uint64_t sep = masks_.sep, newline = masks_.newline, quote = masks_.quote;
      if (w == 0) {
        sep = sep >> skip << skip;
        newline = newline >> skip << skip;
        quote = quote >> skip << skip;
      }
      if (newline) {
        const std::uint64_t before = (newline & (~newline + 1)) - 1;
        row_sep_[w] = sep & before;
        quotes[w] = quote & before;
        end = window_ + static_cast<std::size_t>(std::countr_zero(newline));
        ++w;
        break;
      }
      row_sep_[w] = sep;
      quotes[w] = quote;
      ++w;
      if (window_ + 64 >= n) break;  // the record runs to the end of the text
      if (w == ROW_WINDOWS) return false;
      if (window_ + 128 <= n) {
        window_ += 64;
        masks_ = masks_at(p + window_);
      } else {
        load_window(window_ + 64);
      }
    }
    row_base_ = base;
    row_end_ = end;
    // Quotes, in order, taken in pairs.
    std::size_t at[ROW_QUOTES];
    unsigned count = 0;
    for (unsigned k = 0; k < w; ++k) {
      for (std::uint64_t q = quotes[k]; q; q &= q - 1) {
        if (count == ROW_QUOTES) return false;
        at[count++] = base + 64 * k + static_cast<std::size_t>(std::countr_zero(q));
      }
    }
    if (count % 2) return false;
    for (unsigned k = 0; k < count; k += 2) {
      const std::size_t open = at[k], close = at[k + 1];
      if (open != begin && p[open - 1] != ',') return false;
      if (close + 1 != end && p[close + 1] != ',') return false;
      if (separator_between(open, close)) return false;
    }
    // Where fields start is noted later, only as far as the columns asked for: most records are
    // dropped after their first few.
    bounds_[0] = static_cast<std::uint16_t>(skip);
    noted_ = 1;
    all_noted_ = false;
    row_windows_ = w;
    note_window_ = 0;
    return true;
  }

  // Notes where the described record's fields start, offsets from its first window, a window
  // at a time until entry `need` is noted or the record ends; after the last separator comes one
  // more entry past the end (as if a separator followed the record), which gives the last field
  // its end. False when the record ends first.
  bool note_to(std::size_t need) {
    std::size_t k = noted_;
    unsigned w = note_window_;
    while (w < row_windows_) {
      const unsigned past = 64 * w + 1;
      for (std::uint64_t m = row_sep_[w]; m; m &= m - 1)
        bounds_[k++] = static_cast<std::uint16_t>(past + static_cast<unsigned>(std::countr_zero(m)));
      ++w;
      if (k > need) break;
    }
    if (w == row_windows_) {
      bounds_[k++] = static_cast<std::uint16_t>(row_end_ - row_base_ + 1);
      all_noted_ = true;
    }
    noted_ = k;
    note_window_ = w;
    return need < k;
  }

  // Whether a separator of the described record lies in (lo, hi).
  bool separator_between(std::size_t lo, std::size_t hi) const {
    for (std::size_t i = lo + 1; i < hi;) {
      const std::size_t w = (i - row_base_) / 64, wbase = row_base_ + 64 * w;
      const std::size_t from = i - wbase, to = std::min<std::size_t>(hi - wbase, 64);
      std::uint64_t m = row_sep_[w] >> from;
      if (to - from < 64) m &= (std::uint64_t{1} << (to - from)) - 1;
      if (m) return true;
      i = wbase + 64;
    }
    return false;
  }

  // A field of a described record from its bounds: a quoted one (its quotes were checked when
  // the record was described) without its quotes, any other without a carriage return before
  // its separator.
  [[gnu::always_inline]] std::string_view described_text(std::size_t start, std::size_t end) const {
    if (start == end) return {};
    const char* const p = text_.data();
    if (p[start] == '"') return std::string_view(p + start + 1, end - start - 2);
    if (p[end - 1] == '\r') --end;
    return std::string_view(p + start, end - start);
  }

  // Splits fields until there are more than `col` or the record ends.
  [[gnu::noinline]] void split_to(std::size_t col) {
    while (!row_done_ && count_ <= col) {
      split_plain(col);
      if (!row_done_ && count_ <= col) read_field();
    }
  }

  // Adds a field of the current record; fields_ is kept at its full size and only grows.
  void push(std::string_view f) {
    if (count_ == fields_.size()) fields_.resize(2 * fields_.size());
    fields_[count_++] = f;
  }

  // Splits the fields from pos_ on, until there are more than `col`, the record ends (row_done_)
  // or a field opens with a quote that does not close in its window (pos_ left at that quote).
  // The state lives in locals while splitting: stores of fields could otherwise alias members.
  void split_plain(std::size_t col) {
    const char* const p = text_.data();
    const std::size_t n = text_.size();
    std::size_t from = pos_;
    if (from < window_ || from - window_ >= 64) load_window(from);
    std::size_t win = window_;
    std::uint64_t quote_bits = masks_.quote;
    const unsigned skip = static_cast<unsigned>(from - win);
    std::uint64_t m = masks_.sep >> skip << skip;
    std::size_t k = count_;
    std::string_view* out = fields_.data();
    std::size_t room = fields_.size();
    auto emit = [&](const char* at, std::size_t len) {
      if (k == room) {
        count_ = k;
        fields_.resize(2 * room);
        out = fields_.data();
        room = fields_.size();
      }
      out[k++] = std::string_view(at, len);
    };
    auto emit_plain = [&](std::size_t begin, std::size_t end) {
      if (end > begin && p[end - 1] == '\r') --end;  // a carriage return before the separator
      emit(p + begin, end - begin);
    };
    for (;;) {
      std::size_t end;
      if (p[from] == '"') {
        // A quoted field whose closing quote (not doubled) and the separator after it lie in
        // this window is taken here; anything else is read out of line.
        const std::size_t off = from - win;
        if (off >= 63) break;
        const std::uint64_t quotes = quote_bits >> (off + 1) << (off + 1);
        if (!quotes) break;
        const std::size_t close = win + static_cast<std::size_t>(std::countr_zero(quotes));
        if (close + 1 < n && p[close + 1] == '"') break;
        const std::size_t past = close - win + 1;
        if (past >= 64) break;
        const std::uint64_t rest = m >> past << past;
        if (!rest) break;
        end = win + static_cast<std::size_t>(std::countr_zero(rest));
        m = rest & (rest - 1);
        emit(p + from + 1, close - from - 1);
      } else {
        while (!m) {
          if (win + 64 >= n) {  // no separator before the end of the text
            emit_plain(from, n);
            count_ = k;
            pos_ = n;
            row_done_ = true;
            return;
          }
          load_window(win + 64);
          win = window_;
          quote_bits = masks_.quote;
          m = masks_.sep;
        }
        end = win + static_cast<std::size_t>(std::countr_zero(m));
        m &= m - 1;
        emit_plain(from, end);
      }
      if (p[end] == '\n') {
        count_ = k;
        pos_ = end + 1;
        row_done_ = true;
        return;
      }
      from = end + 1;
      if (from >= n) {  // a comma ends the text
        emit(p + n, 0);
        count_ = k;
        pos_ = n;
        row_done_ = true;
        return;
      }
      if (k > col) break;
    }
    count_ = k;
    pos_ = from;
  }

  // Moves past the unsplit rest of the record: to the next newline unless a quote (which may
  // hold a newline) lies before it. The windows' newline and quote masks tell both, and the next
  // record mostly starts in the window already described.
  void skip_rest() {
    const std::size_t n = text_.size();
    std::size_t i = pos_;
    for (;;) {
      if (i >= n) {
        pos_ = n;
        row_done_ = true;
        return;
      }
      if (i < window_ || i - window_ >= 64) load_window(i);
      const unsigned skip = static_cast<unsigned>(i - window_);
      const std::uint64_t newlines = masks_.newline >> skip << skip;
      const std::uint64_t quotes = masks_.quote >> skip << skip;
      if (newlines) {
        const std::uint64_t first = newlines & (~newlines + 1);
        if (quotes & (first - 1)) break;
        pos_ = window_ + static_cast<std::size_t>(std::countr_zero(newlines)) + 1;
        row_done_ = true;
        return;
      }
      if (quotes) break;
      i = window_ + 64;
    }
    split_to(static_cast<std::size_t>(-1));
  }

  // The first byte at or after `i` whose bit is set in `which`, else the end of the text.
  std::size_t find(std::size_t i, std::uint64_t CsvMasks::*which) {
    const std::size_t n = text_.size();
    for (;;) {
      if (i >= n) return n;
      if (i < window_ || i - window_ >= 64) load_window(i);
      const std::uint64_t m = masks_.*which >> (i - window_);
      if (m) return i + static_cast<std::size_t>(std::countr_zero(m));
      i = window_ + 64;
    }
  }

  // Describes the 64-byte window holding `at`. Windows lie at multiples of 64 from the start of
  // the text, so each is described once however records and fields fall across them.
  [[gnu::noinline]] void load_window(std::size_t at) {
    at &= ~std::size_t{63};
    window_ = at;
    const std::size_t left = text_.size() - at;
    if (left >= 64) {
      masks_ = masks_at(text_.data() + at);
      return;
    }
    // The tail: zero bytes past the end match nothing.
    char buf[64] = {};
    std::memcpy(buf, text_.data() + at, left);
    masks_ = masks_at(buf);
  }

  CsvMasks masks_at(const char* p) const {
#if defined(VELMORA_CSV_AVX2)
    if (avx2_) return csv_masks_avx2(p);
#endif
#if defined(__SSE2__)
    return csv_masks_sse2(p);
#else
    return csv_masks_scalar(p);
#endif
  }

  // Splits one field at pos_ and moves past its separator. Plain fields take the short path
  // here; quoted ones go out of line.
  void read_field() {
    const std::size_t n = text_.size();
    const char* p = text_.data();
    if (pos_ < n && p[pos_] == '"') {
      read_quoted();
    } else {
      const std::size_t i = find(pos_, &CsvMasks::sep);
      std::size_t e = i;
      if (e > pos_ && p[e - 1] == '\r') --e;
      push(text_.substr(pos_, e - pos_));
      pos_ = i;
    }
    if (pos_ >= n) {
      row_done_ = true;
      return;
    }
    if (p[pos_] == '\n') {
      ++pos_;
      row_done_ = true;
      return;
    }
    ++pos_;  // the comma
    if (pos_ >= n) {
      push({});
      row_done_ = true;
    }
  }

  // A field opening with a quote; leaves pos_ at its separator (or the end).
  [[gnu::noinline]] void read_quoted() {
    const std::size_t n = text_.size();
    const char* p = text_.data();
    std::size_t i = pos_ + 1;
    bool escaped = false;
    std::size_t close = n;
    while ((i = find(i, &CsvMasks::quote)) < n) {
      if (i + 1 < n && p[i + 1] == '"') {
        escaped = true;
        i += 2;
        continue;
      }
      close = i;
      break;
    }
    std::string_view raw = text_.substr(pos_ + 1, close - pos_ - 1);
    if (escaped) {
      std::string& s = scratch_.emplace_back();
      s.reserve(raw.size());
      for (std::size_t k = 0; k < raw.size(); ++k) {
        s.push_back(raw[k]);
        if (raw[k] == '"' && k + 1 < raw.size() && raw[k + 1] == '"') ++k;
      }
      push(s);
    } else {
      push(raw);
    }
    // Anything between the closing quote and the separator is ignored.
    pos_ = close < n ? find(close + 1, &CsvMasks::sep) : n;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool row_done_ = true;
  std::size_t window_ = static_cast<std::size_t>(-1);  // start of the bytes masks_ describes
  CsvMasks masks_;
  std::vector<std::string_view> fields_;  // the current record's are the first count_
  std::size_t count_ = 0;
  std::deque<std::string> scratch_;
  // The record next_row described, if it did: its bounds and the separators of its windows.
  bool described_ = false;
  std::size_t row_base_ = 0, row_end_ = 0;
  std::uint64_t row_sep_[ROW_WINDOWS] = {};
  // Where its first noted_ fields start (offsets from row_base_), with one more entry just past
  // its end once all_noted_; the separators of its windows from note_window_ on are not noted yet.
  std::size_t noted_ = 0;
  bool all_noted_ = false;
  unsigned row_windows_ = 0, note_window_ = 0;
  std::uint16_t bounds_[64 * ROW_WINDOWS + 2] = {};
#if defined(VELMORA_CSV_AVX2)
  bool avx2_ = false;
#endif
};

// Column positions by header name; -1 for a column the file lacks.
class CsvHeader {
 public:
  void read(const std::vector<std::string_view>& fields, bool trim_names = false) {
    names_.clear();
    for (auto f : fields) names_.emplace_back(trim_names ? trim(f) : f);
  }
  int col(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return static_cast<int>(i);
    return -1;
  }

 private:
  std::vector<std::string> names_;
};

inline std::string_view cell(const std::vector<std::string_view>& row, int col) {
  return col >= 0 && static_cast<std::size_t>(col) < row.size() ? row[static_cast<std::size_t>(col)]
                                                                : std::string_view{};
}

}  // namespace velmora::marketdata::detail
