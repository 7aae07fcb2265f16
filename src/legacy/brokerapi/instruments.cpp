/*
 * Writes a day's instrument values as five JSON files per broker, reads them back, and decides
 * whether a build is needed. Save makes the folder, wipes other days' files and calls run for each
 * name. Run returns early when the day's five files read back; otherwise it hands the registered
 * builder an InstrumentWriter. The writer serialises values in groups and replaces each file
 * through a temporary name. The names built by instrument_paths and part_path must stay in step
 * with what own_file_name and abandoned_part recognise, or old files are no longer wiped.
 */
#include "legacy/brokerapi/instruments.h"

#include "base/paths.h"
#include "legacy/brokerapi/brokerapi_log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <simdjson.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <typeinfo>
#include <unordered_map>

namespace velmora::legacy::brokerapi {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Shifts the UTC clock by 5:30 and then cuts it to whole days: 20:00 UTC on 26 March becomes 01:30
// on the 27th, so the result is the 27th. India has no daylight saving, so the fixed offset holds
// all year.
Day india_today() {
  auto india = std::chrono::system_clock::now() + std::chrono::hours(5) + std::chrono::minutes(30);
  return Day{std::chrono::floor<std::chrono::days>(india)};
}

// The zero padding matters: file names are checked and compared by their first ten characters, so
// the text must keep one width.
std::string day_text(const Day& day) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

// The table is static, so the pointers find_instrument_builder hands out stay valid. The wipe
// recognises only file words listed here; if a word is changed, files already written under the
// old one are left in the folder.
const std::array<InstrumentBuilderName, 8>& instrument_builder_names() {
  static const std::array<InstrumentBuilderName, 8> names = {{
      {"AngelOne", "AngelOne", "AngelOne"},
      {"Finvasia", "Finvasia", "Finvasia"},
      {"AliceBlue", "AliceBlue", "Aliceblue"},
      {"Zerodha", "Zerodha", "Zerodha"},
      {"IIFL", "Iifl", "Iifl"},
      {"Upstox", "Upstox", "Upstox"},
      {"Kotakneo", "Kotakneo", "Kotak"},
      {"Dhan", "Dhan", "Dhan"},
  }};
  return names;
}

// Case counts: "IIFL" is found, while its file word "Iifl" gives nullptr.
const InstrumentBuilderName* find_instrument_builder(std::string_view name) {
  for (const auto& b : instrument_builder_names()) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

fs::path instruments_dir() { return base::data_dir() / "instruments"; }

// For 27 March 2025 and "Iifl" the first two names are 2025-03-27Iifl.p and
// 2025-03-27Iifl_lot_size.p. The writer and the reader both address the files by their index in
// this array, so the suffix order is part of the format.
std::array<fs::path, 5> instrument_paths(const fs::path& dir, std::string_view file_word, const Day& day) {
  std::array<fs::path, 5> out;
  std::string date = day_text(day);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = dir / (date + std::string(file_word) + std::string(INSTRUMENT_SUFFIXES[i]) + ".p");
  }
  return out;
}

namespace {

// 22500.0 is written as 22500 and 242.5 stays a fraction. The 1e15 bound keeps the cast well
// inside the 64-bit range; larger or infinite values stay doubles.
Json strike_json(double strike) {
  if (std::floor(strike) == strike && std::fabs(strike) < 1e15) return static_cast<std::int64_t>(strike);
  return strike;
}

// Built member by member: an initializer list copies every value once more, which shows on masters
// of a hundred thousand rows.
Json record_json(const InstrumentRecord& r) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(5);
  // The qualified call reaches the vector beneath the ordered map and skips its search for an
  // existing key. Each name may therefore be appended once only, which holds for these five
  // different literals.
  members.Json::object_t::Container::emplace_back("token", r.token);
  members.Json::object_t::Container::emplace_back("symbol", r.symbol);
  if (r.opt_type) members.Json::object_t::Container::emplace_back("opt_type", *r.opt_type);
  if (r.strike) members.Json::object_t::Container::emplace_back("strike", strike_json(*r.strike));
  members.Json::object_t::Container::emplace_back("Exchange", r.exchange);
  return out;
}

Json option_map_json(const std::vector<OptionMapEntry>& map) {
  Json out = Json::object();
  for (const auto& entry : map) {
    // The flag is not written out. The reader recovers it from the JSON kind, so a cash entry must
    // be an object even when it has no scrips, and an option entry an array.
    if (entry.cash) {
      Json scrips = Json::object();
      auto& members = scrips.get_ref<Json::object_t&>();
      members.reserve(entry.scrips.size());
      // Names are unique by now: appended directly, not through the ordered map's linear search per key.
      for (const auto& [name, rec] : entry.scrips)
        members.Json::object_t::Container::emplace_back(name, record_json(rec));
      out[entry.key] = std::move(scrips);
    } else {
      Json rows = Json::array();
      auto& items = rows.get_ref<Json::array_t&>();
      items.reserve(entry.options.size());
      for (const auto& row : entry.options) {
        // The four fields are read back by position, so their order here must match the indices
        // used in read_instrument_files.
        Json item = Json::array();
        auto& fields = item.get_ref<Json::array_t&>();
        fields.reserve(4);
        fields.emplace_back(row.expiry);
        fields.emplace_back(strike_json(row.strike));
        fields.emplace_back(row.type);
        fields.emplace_back(record_json(row.record));
        items.push_back(std::move(item));
      }
      out[entry.key] = std::move(rows);
    }
  }
  return out;
}

template <typename T>
Json pairs_json(const std::vector<std::pair<std::string, T>>& pairs) {
  Json out = Json::object();
  // Assignment by key searches the object first, so a repeated key would keep its first place and
  // take the later value.
  for (const auto& [k, v] : pairs) out[k] = v;
  return out;
}

Json futures_json(const std::vector<std::pair<std::string, FuturesRecord>>& futures) {
  Json out = Json::object();
  for (const auto& [k, f] : futures) {
    // The key spelling, with its capital in "Exchange", is what the reader asks for; a renamed key
    // makes the file read as malformed.
    out[k] = Json{{"token", f.token}, {"expiry", f.expiry}, {"symbol", f.symbol}, {"Exchange", f.exchange}};
  }
  return out;
}

// A temporary name that no reader or wipe mistakes for a finished file.
fs::path part_path(const fs::path& path) {
  // An example is .2025-03-27Iifl.p.4321.part. It sits in the target's own folder because a rename
  // is atomic only within one file system, and the process id lets abandoned_part find out whether
  // its writer still runs.
  return path.parent_path() / fmt::format(".{}.{}.part", path.filename().string(), ::getpid());
}

// Flushes a file or folder to the disk; false when it could not.
bool sync_path(const fs::path& path, bool folder) {
  // A folder cannot be opened for writing, so it is opened read-only; fsync works on either
  // descriptor.
  const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_WRONLY) | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The data reaches the disk before the rename and the rename before the next file: a crash or a
// power cut never leaves an empty file under the day's name.
void write_atomically(const fs::path& path, const Json& value) {
  const fs::path tmp = part_path(path);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << value.dump();
    // Closing first pushes the stream's buffer out and lets a late write error, such as a full
    // disk, show in the stream's state before the check.
    out.close();
    if (!out || !sync_path(tmp, false)) {
      // A failed clean-up is ignored so that the caller hears of the write that failed.
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw std::runtime_error("cannot write " + tmp.string());
    }
  }
  std::error_code ec;
  // Rename replaces an existing file in one step, so a reader opens either the old content or the
  // new.
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw std::runtime_error("cannot replace " + path.string());
  }
  // A bare file name has an empty parent path, so the current folder is flushed instead. A throw
  // here comes after the rename: the new file is already in place, but its name may not yet be on
  // the disk.
  if (!sync_path(path.parent_path().empty() ? fs::path(".") : path.parent_path(), true))
    throw std::runtime_error("cannot flush the folder of " + path.string());
}

// Readers of the files' values. A value of the wrong kind throws simdjson_error, which the reader
// reports as a malformed file.
simdjson::dom::object object_of(simdjson::dom::element e) { return e.get_object().value(); }
simdjson::dom::array array_of(simdjson::dom::element e) { return e.get_array().value(); }
// A missing key throws too, because value() raises for any failed lookup.
simdjson::dom::element member(simdjson::dom::element e, std::string_view key) { return object_of(e)[key].value(); }
// An index past the end throws, which is how a row with too few fields is refused.
simdjson::dom::element item(simdjson::dom::array a, std::size_t i) { return a.at(i).value(); }
std::string text_of(simdjson::dom::element e) { return std::string(e.get_string().value()); }
// Whole numbers are accepted and converted, so a strike written as 22500 reads back as 22500.0.
double number_of(simdjson::dom::element e) { return e.get_double().value(); }

// A lot size written as a fraction reads as its whole part.
std::int64_t whole_of(simdjson::dom::element e) {
  // 75 is taken directly. 75.9 fails as an integer, is read as a double and cut to 75.
  std::int64_t whole = 0;
  if (e.get_int64().get(whole) == simdjson::SUCCESS) return whole;
  double number = number_of(e);
  // The cast is undefined outside the 64-bit range, whose end is about 9.22e18, so values are
  // refused a little before it.
  if (!std::isfinite(number) || std::fabs(number) > 9e18) throw std::runtime_error("a lot size out of range");
  return static_cast<std::int64_t>(number);
}

std::vector<std::string> texts_of(simdjson::dom::element e) {
  simdjson::dom::array a = array_of(e);
  std::vector<std::string> out;
  out.reserve(a.size());
  for (auto v : a) out.push_back(text_of(v));
  return out;
}

// Absent optional fields stay unset, but one that is present with the wrong kind throws. All texts
// are copied, since the parser reuses its memory at the next file.
InstrumentRecord record_from(simdjson::dom::element e) {
  simdjson::dom::object o = object_of(e);
  InstrumentRecord r{text_of(o["token"].value()), text_of(o["symbol"].value()), text_of(o["Exchange"].value())};
  simdjson::dom::element v;
  if (o["opt_type"].get(v) == simdjson::SUCCESS) r.opt_type = text_of(v);
  if (o["strike"].get(v) == simdjson::SUCCESS) r.strike = number_of(v);
  return r;
}

// The two overloads let keep_last_of_each_key serve option map entries and plain pairs alike. The
// view points into the member, so it must not be used once that member has moved.
std::string_view key_of(const OptionMapEntry& e) { return e.key; }
template <typename T>
std::string_view key_of(const std::pair<std::string, T>& p) {
  return p.first;
}

// A JSON object naming a key twice holds the later value in the earlier place, as a JSON tree
// reads it; members keep the order of the file. Files written here never repeat a key.
template <typename T>
void keep_last_of_each_key(std::vector<T>& members) {
  if (members.size() < 2) return;
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  // Every repeat's first member, found before anything moves (the map views the members' keys).
  std::vector<std::size_t> first_of(members.size(), none);
  bool repeated = false;
  {
    // The map lives in its own block so that its views are gone before the members are moved
    // below.
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      auto [at, fresh] = first.try_emplace(key_of(members[i]), i);
      if (!fresh) {
        first_of[i] = at->second;
        repeated = true;
      }
    }
  }
  if (!repeated) return;
  std::vector<T> kept;
  std::vector<std::size_t> place(members.size(), none);
  // For a=1, b=2, a=3 the third member's first_of is 0 and the first one's place is 0, so kept[0]
  // becomes a=3 and the result is a=3, b=2. A first member comes before its repeats, so its place
  // is already set when one is met.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (first_of[i] == none) {
      place[i] = kept.size();
      kept.push_back(std::move(members[i]));
    } else {
      kept[place[first_of[i]]] = std::move(members[i]);
    }
  }
  members = std::move(kept);
}

// The returned object views the parser's own document, not the local text, so it outlives this
// call but not the parser's next parse.
simdjson::dom::object read_object(simdjson::dom::parser& parser, const fs::path& path) {
  const std::string name = path.filename().string();
  simdjson::padded_string text;
  // Whatever stops the load, be it an absent file or a refused read, is reported as missing.
  if (simdjson::padded_string::load(path.string()).get(text) != simdjson::SUCCESS)
    throw std::runtime_error("missing instrument file " + name);
  simdjson::dom::element root;
  if (auto error = parser.parse(text).get(root); error != simdjson::SUCCESS)
    throw std::runtime_error("malformed instrument file " + name + ": " + simdjson::error_message(error));
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS)
    throw std::runtime_error("malformed instrument file " + name + ": not a JSON object");
  return object;
}

// "std::runtime_error: <text>": the nearest a build failure has to a trace.
std::string error_trace(const std::exception& e) {
  int status = 0;
  // The demangled name is allocated with malloc and must be freed here; on failure it is null,
  // which free accepts, and the raw type name is used.
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = fmt::format("{}: {}", status == 0 && name ? name : typeid(e).name(), e.what());
  std::free(name);
  return out;
}

// Tests the shape only: 2025-99-99 passes. The length comes first because the positions read
// afterwards rely on it.
bool date_shaped(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// True for "<date><word><suffix>.p" with one of the builders' words and the five suffixes.
bool own_file_name(std::string_view name) {
  if (name.size() < 10 || !date_shaped(name.substr(0, 10))) return false;
  std::string_view rest = name.substr(10);
  for (const auto& b : instrument_builder_names()) {
    for (auto suffix : INSTRUMENT_SUFFIXES) {
      if (rest == std::string(b.file_word) + std::string(suffix) + ".p") return true;
    }
  }
  return false;
}

}  // namespace

// The paths are fixed here, so a build that runs past midnight still writes under the day it began
// with.
InstrumentWriter::InstrumentWriter(fs::path dir, std::string_view file_word, const Day& day)
    : paths_(instrument_paths(dir, file_word, day)) {}

void InstrumentWriter::write_main(const MainInstrumentValues& values) {
  // Serialise all three before the first file changes.
  Json map = option_map_json(values.option_map);
  Json lots = pairs_json(values.lot_sizes);
  Json expiries = pairs_json(values.expiries);
  // If a later write throws, the files already replaced stay. As long as one of the day's files is
  // absent, the next run builds again.
  write_atomically(paths_[0], map);
  write_atomically(paths_[1], lots);
  write_atomically(paths_[2], expiries);
}

// Kept apart from write_main so that a failure while the futures values are built still leaves the
// first three files in place.
void InstrumentWriter::write_futures(const FuturesInstrumentValues& values) {
  Json futures = futures_json(values.futures);
  Json mcx = pairs_json(values.mcx_index);
  write_atomically(paths_[3], futures);
  write_atomically(paths_[4], mcx);
}

InstrumentFiles read_instrument_files(std::string_view builder, const Day& day, const fs::path& dir) {
  const auto* names = find_instrument_builder(builder);
  if (!names) throw std::invalid_argument("unknown instrument builder: " + std::string(builder));
  auto paths = instrument_paths(dir, names->file_word, day);
  InstrumentFiles out;
  // One parser for the five files: each file's values are copied out before the next parse.
  simdjson::dom::parser parser;
  try {
    for (auto [key, value] : read_object(parser, paths[0])) {
      OptionMapEntry entry{std::string(key), value.is_object(), {}, {}};
      if (entry.cash) {
        simdjson::dom::object scrips = object_of(value);
        entry.scrips.reserve(scrips.size());
        for (auto [name, rec] : scrips) entry.scrips.emplace_back(std::string(name), record_from(rec));
        keep_last_of_each_key(entry.scrips);
      } else if (!value.is_null()) {
        // Only null gets past this branch without being read, giving an underlying with no
        // options. Any other kind that is not an array throws.
        simdjson::dom::array rows = array_of(value);
        entry.options.reserve(rows.size());
        for (auto row : rows) {
          simdjson::dom::array fields = array_of(row);
          entry.options.push_back({text_of(item(fields, 0)), number_of(item(fields, 1)), text_of(item(fields, 2)),
                                   record_from(item(fields, 3))});
        }
      }
      out.main.option_map.push_back(std::move(entry));
    }
    keep_last_of_each_key(out.main.option_map);

    for (auto [key, value] : read_object(parser, paths[1]))
      out.main.lot_sizes.emplace_back(std::string(key), whole_of(value));
    keep_last_of_each_key(out.main.lot_sizes);
    for (auto [key, value] : read_object(parser, paths[2]))
      out.main.expiries.emplace_back(std::string(key), texts_of(value));
    keep_last_of_each_key(out.main.expiries);
    for (auto [key, value] : read_object(parser, paths[3])) {
      FuturesRecord f{texts_of(member(value, "token")), texts_of(member(value, "expiry")),
                      texts_of(member(value, "symbol")), texts_of(member(value, "Exchange"))};
      out.futures.futures.emplace_back(std::string(key), std::move(f));
    }
    keep_last_of_each_key(out.futures.futures);
    for (auto [key, value] : read_object(parser, paths[4]))
      out.futures.mcx_index.emplace_back(std::string(key), text_of(value));
    keep_last_of_each_key(out.futures.mcx_index);
  } catch (const simdjson::simdjson_error& e) {
    // Errors from read_object are already runtime_error and name their file, so they pass this
    // handler; only wrong kinds or missing members inside a file are converted.
    throw std::runtime_error(std::string("malformed instrument file: ") + e.what());
  }
  return out;
}

namespace {

// ".<file>.<pid>.part" of a build whose process is gone: it will never be finished.
bool abandoned_part(std::string_view name) {
  if (name.size() < 7 || name.front() != '.' || !name.ends_with(".part")) return false;
  // Strips the leading dot and ".part", six characters in all: .2025-03-27Iifl.p.4321.part leaves
  // 2025-03-27Iifl.p.4321, and the last dot separates the file name from the process id.
  const std::string_view inner = name.substr(1, name.size() - 6);
  const auto dot = inner.rfind('.');
  if (dot == std::string_view::npos || !own_file_name(inner.substr(0, dot))) return false;
  const std::string_view digits = inner.substr(dot + 1);
  long pid = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The id must be all digits and positive, because kill treats zero and negative numbers as
  // process groups.
  if (err != std::errc() || end != digits.data() + digits.size() || pid <= 0) return false;
  if (pid == ::getpid()) return false;
  // Signal 0 delivers nothing and only asks whether the process exists. A refusal for lack of
  // permission means it is alive, so only ESRCH counts as gone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::vector<std::string> wipe_stale_instrument_files(const fs::path& dir, const Day& today) {
  std::vector<std::string> removed;
  std::string today_text = day_text(today);
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::error_code ec;
    // is_regular_file follows links, so links need their own test to be left alone.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    std::string name = entry.path().filename().string();
    // Any day but today counts as stale, a later one included.
    const bool stale = own_file_name(name) && name.compare(0, 10, today_text) != 0;
    if (!stale && !abandoned_part(name)) continue;
    if (fs::remove(entry.path(), ec) && !ec) {
      removed.push_back(name);
    } else {
      BAPI_ERROR("cannot remove stale instrument file {}: {}", name, ec.message());
    }
  }
  return removed;
}

Instruments::Instruments(Builders builders, TodayFn today, fs::path dir)
    : builders_(std::move(builders)), today_(std::move(today)), dir_(std::move(dir)) {}

void Instruments::run(std::string_view name) {
  const auto* names = find_instrument_builder(name);
  auto builder = builders_.find(name);
  if (!names || builder == builders_.end()) {
    throw std::invalid_argument("unknown instrument builder: " + std::string(name));
  }
  // The date is taken once, so the presence check, the builder and the file names agree even when
  // midnight passes in between.
  Day today = today_();
  bool all_present = true;
  for (const auto& path : instrument_paths(dir_, names->file_word, today)) {
    std::error_code ec;
    all_present = all_present && fs::is_regular_file(path, ec);
  }
  // The day's set is trusted only when it reads back; a damaged file is built again.
  if (all_present) {
    try {
      // The values are thrown away; only whether the reading succeeds matters.
      read_instrument_files(name, today, dir_);
      return;
    } catch (const std::exception& e) {
      BAPI_INFO("the {} instrument files of the day do not read back ({}); building them again", names->log_word,
                e.what());
    }
  }
  try {
    InstrumentWriter out(dir_, names->file_word, today);
    builder->second(today, out);
  } catch (const std::exception& e) {
    // The failure ends here so that Save can go on to the next broker.
    loggerx();
    base::log_line("brokerapi", base::LogLevel::error, __func__, __LINE__,
                   fmt::format("Error in {} Token: {}", names->log_word, e.what()), error_trace(e));
  }
}

void Instruments::Save(const std::vector<std::string>& names) {
  // The folder must exist before the wipe, whose directory listing throws on a missing one.
  fs::create_directories(dir_);
  wipe_stale_instrument_files(dir_, today_());
  for (const auto& name : names) run(name);
}

}  // namespace velmora::legacy::brokerapi
