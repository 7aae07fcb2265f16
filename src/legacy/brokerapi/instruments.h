#pragma once

// The older module's daily instrument files: five files per broker and day in the data folder's
// `instruments` folder, which the standalone scalper reads at its sign-in. Each file holds one
// JSON value (a data-only format) and is replaced atomically, so a reader never sees half a file.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::legacy::brokerapi {

using Day = std::chrono::year_month_day;
using TodayFn = std::function<Day()>;

// India's calendar date now, whatever the machine's zone.
Day india_today();
// "2025-03-27"
std::string day_text(const Day& day);

// A builder's name, the word its files carry and the word of its error line.
struct InstrumentBuilderName {
  std::string_view name;
  std::string_view file_word;
  std::string_view log_word;
};
const std::array<InstrumentBuilderName, 8>& instrument_builder_names();
// Exact lookup by builder name; nullptr for an unknown name.
const InstrumentBuilderName* find_instrument_builder(std::string_view name);

// Suffixes of the option map, lot sizes, expiries, futures and MCX index files, in write order.
inline constexpr std::array<std::string_view, 5> INSTRUMENT_SUFFIXES = {"", "_lot_size", "_expiry", "_fut_indices",
                                                                        "_mcx_indices"};

// data_dir() / "instruments" (not created here).
std::filesystem::path instruments_dir();
// The five file paths of one file word and day, in INSTRUMENT_SUFFIXES order.
std::array<std::filesystem::path, 5> instrument_paths(const std::filesystem::path& dir, std::string_view file_word,
                                                      const Day& day);

// Written in the order token, symbol, opt_type, strike, Exchange. Only Dhan's option records carry
// the option type and strike; every other record leaves them out of its file.
struct InstrumentRecord {
  std::string token;
  std::string symbol;
  std::string exchange;
  std::optional<std::string> opt_type = std::nullopt;
  std::optional<double> strike = std::nullopt;
  bool operator==(const InstrumentRecord&) const = default;
};

// One (expiry, strike, type) key of an underlying's option map and its record. Strikes are whole
// numbers except where a commodity quotes fractions; the JSON keeps the number as it is.
struct OptionRow {
  std::string expiry;
  double strike = 0;
  std::string type;
  InstrumentRecord record;
  bool operator==(const OptionRow&) const = default;
};

// An underlying's entry of the option map: option rows, or for "NSE" and "BSE" scrips by name.
struct OptionMapEntry {
  std::string key;
  bool cash = false;
  std::vector<OptionRow> options;
  std::vector<std::pair<std::string, InstrumentRecord>> scrips;
  bool operator==(const OptionMapEntry&) const = default;
};

// Four parallel lists in ascending expiry order.
struct FuturesRecord {
  std::vector<std::string> token;
  std::vector<std::string> expiry;
  std::vector<std::string> symbol;
  std::vector<std::string> exchange;
  bool operator==(const FuturesRecord&) const = default;
};

// The first three files, written together once all three are built.
struct MainInstrumentValues {
  std::vector<OptionMapEntry> option_map;
  std::vector<std::pair<std::string, std::int64_t>> lot_sizes;
  std::vector<std::pair<std::string, std::vector<std::string>>> expiries;
  bool operator==(const MainInstrumentValues&) const = default;
};

// The last two files, written together once both are built.
struct FuturesInstrumentValues {
  std::vector<std::pair<std::string, FuturesRecord>> futures;
  std::vector<std::pair<std::string, std::string>> mcx_index;
  bool operator==(const FuturesInstrumentValues&) const = default;
};

struct InstrumentFiles {
  MainInstrumentValues main;
  FuturesInstrumentValues futures;
  bool operator==(const InstrumentFiles&) const = default;
};

// Writes one broker's files of one day; each file goes to a temporary name and is renamed into place.
class InstrumentWriter {
 public:
  InstrumentWriter(std::filesystem::path dir, std::string_view file_word, const Day& day);
  void write_main(const MainInstrumentValues& values);
  void write_futures(const FuturesInstrumentValues& values);

 private:
  std::array<std::filesystem::path, 5> paths_;
};

// The five files of a builder (by builder name, e.g. "IIFL") and day. Throws std::invalid_argument
// for an unknown builder and std::runtime_error for a missing or malformed file.
InstrumentFiles read_instrument_files(std::string_view builder, const Day& day,
                                      const std::filesystem::path& dir = instruments_dir());

// Removes this module's own files of days other than `today` from `dir`, one at a time; a file that
// cannot be removed is logged and left. Everything else in the folder stays. Returns the names removed.
std::vector<std::string> wipe_stale_instrument_files(const std::filesystem::path& dir, const Day& today);

class Instruments {
 public:
  // Downloads and parses one broker's master, writing through `out` as each group of values is
  // built. Throws on any failure.
  using Builder = std::function<void(const Day& today, InstrumentWriter& out)>;
  using Builders = std::map<std::string, Builder, std::less<>>;

  explicit Instruments(Builders builders, TodayFn today = india_today, std::filesystem::path dir = instruments_dir());

  // One broker's build: nothing when all five of today's files exist; otherwise builds and writes
  // them. A failure is logged ("Error in <word> Token: ...") and swallowed; files written so far stay.
  // Throws std::invalid_argument for a name without a builder.
  void run(std::string_view name);

  // Creates the folder, removes stale files, then runs the named builders in order. Throws when the
  // folder cannot be created or listed, or at the first name without a builder (after the ones before it ran).
  void Save(const std::vector<std::string>& names);

 private:
  Builders builders_;
  TodayFn today_;
  std::filesystem::path dir_;
};

}  // namespace velmora::legacy::brokerapi
