#include "legacy/brokerapi/instruments.h"

#include "base/paths.h"
#include "legacy/brokerapi/brokerapi_log.h"

#include <nlohmann/json.hpp>
#include <cxxabi.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

namespace velmora::legacy::brokerapi {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Day india_today() {
  auto india = std::chrono::system_clock::now() + std::chrono::hours(5) + std::chrono::minutes(30);
  return Day{std::chrono::floor<std::chrono::days>(india)};
}

std::string day_text(const Day& day) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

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

const InstrumentBuilderName* find_instrument_builder(std::string_view name) {
  for (const auto& b : instrument_builder_names()) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

fs::path instruments_dir() { return base::data_dir() / "instruments"; }

std::array<fs::path, 5> instrument_paths(const fs::path& dir, std::string_view file_word, const Day& day) {
  std::array<fs::path, 5> out;
  std::string date = day_text(day);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = dir / (date + std::string(file_word) + std::string(INSTRUMENT_SUFFIXES[i]) + ".p");
  }
  return out;
}

namespace {

Json strike_json(double strike) {
  if (std::floor(strike) == strike && std::fabs(strike) < 1e15) return static_cast<std::int64_t>(strike);
  return strike;
}

// Built member by member: an initializer list copies every value once more, which shows on masters
// of a hundred thousand rows.
Json record_json(const InstrumentRecord& r) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(3);
  members.Json::object_t::Container::emplace_back("token", r.token);
  members.Json::object_t::Container::emplace_back("symbol", r.symbol);
  members.Json::object_t::Container::emplace_back("Exchange", r.exchange);
  return out;
}

Json option_map_json(const std::vector<OptionMapEntry>& map) {
  Json out = Json::object();
  for (const auto& entry : map) {
    if (entry.cash) {
      Json scrips = Json::object();
      auto& members = scrips.get_ref<Json::object_t&>();
      members.reserve(entry.scrips.size());
      // Names are unique by now: appended directly, not through the ordered map's linear search per key.
      for (const auto& [name, rec] : entry.scrips) members.Json::object_t::Container::emplace_back(name, record_json(rec));
      out[entry.key] = std::move(scrips);
    } else {
      Json rows = Json::array();
      auto& items = rows.get_ref<Json::array_t&>();
      items.reserve(entry.options.size());
      for (const auto& row : entry.options) {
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
  for (const auto& [k, v] : pairs) out[k] = v;
  return out;
}

Json futures_json(const std::vector<std::pair<std::string, FuturesRecord>>& futures) {
  Json out = Json::object();
  for (const auto& [k, f] : futures) {
    out[k] = Json{{"token", f.token}, {"expiry", f.expiry}, {"symbol", f.symbol}, {"Exchange", f.exchange}};
  }
  return out;
}

// A temporary name that no reader or wipe mistakes for a finished file.
void write_atomically(const fs::path& path, const Json& value) {
  fs::path tmp = path.parent_path() / fmt::format(".{}.{}.part", path.filename().string(), ::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << value.dump();
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw std::runtime_error("cannot write " + tmp.string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw std::runtime_error("cannot replace " + path.string());
  }
}

Json read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing instrument file " + path.filename().string());
  std::stringstream text;
  text << in.rdbuf();
  try {
    return Json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("malformed instrument file " + path.filename().string() + ": " + e.what());
  }
}

InstrumentRecord record_from(const Json& j) {
  return {j.at("token").get<std::string>(), j.at("symbol").get<std::string>(), j.at("Exchange").get<std::string>()};
}

// "std::runtime_error: <text>": the nearest a build failure has to a trace.
std::string error_trace(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = fmt::format("{}: {}", status == 0 && name ? name : typeid(e).name(), e.what());
  std::free(name);
  return out;
}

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

InstrumentWriter::InstrumentWriter(fs::path dir, std::string_view file_word, const Day& day)
    : paths_(instrument_paths(dir, file_word, day)) {}

void InstrumentWriter::write_main(const MainInstrumentValues& values) {
  // Serialise all three before the first file changes.
  Json map = option_map_json(values.option_map);
  Json lots = pairs_json(values.lot_sizes);
  Json expiries = pairs_json(values.expiries);
  write_atomically(paths_[0], map);
  write_atomically(paths_[1], lots);
  write_atomically(paths_[2], expiries);
}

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
  try {
    Json map = read_json(paths[0]);
    for (const auto& [key, value] : map.items()) {
      OptionMapEntry entry{key, value.is_object(), {}, {}};
      if (entry.cash) {
        for (const auto& [name, rec] : value.items()) entry.scrips.emplace_back(name, record_from(rec));
      } else {
        for (const auto& row : value) {
          entry.options.push_back({row.at(0).get<std::string>(), row.at(1).get<double>(),
                                   row.at(2).get<std::string>(), record_from(row.at(3))});
        }
      }
      out.main.option_map.push_back(std::move(entry));
    }
    // Each value is held in a local: iterating a temporary's items() would outlive it.
    Json lots = read_json(paths[1]);
    Json expiries = read_json(paths[2]);
    Json futures = read_json(paths[3]);
    Json mcx = read_json(paths[4]);
    for (const auto& [key, value] : lots.items()) {
      out.main.lot_sizes.emplace_back(key, value.get<std::int64_t>());
    }
    for (const auto& [key, value] : expiries.items()) {
      out.main.expiries.emplace_back(key, value.get<std::vector<std::string>>());
    }
    for (const auto& [key, value] : futures.items()) {
      FuturesRecord f{value.at("token").get<std::vector<std::string>>(),
                      value.at("expiry").get<std::vector<std::string>>(),
                      value.at("symbol").get<std::vector<std::string>>(),
                      value.at("Exchange").get<std::vector<std::string>>()};
      out.futures.futures.emplace_back(key, std::move(f));
    }
    for (const auto& [key, value] : mcx.items()) {
      out.futures.mcx_index.emplace_back(key, value.get<std::string>());
    }
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("malformed instrument file: ") + e.what());
  }
  return out;
}

std::vector<std::string> wipe_stale_instrument_files(const fs::path& dir, const Day& today) {
  std::vector<std::string> removed;
  std::string today_text = day_text(today);
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::error_code ec;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    std::string name = entry.path().filename().string();
    if (!own_file_name(name) || name.compare(0, 10, today_text) == 0) continue;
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
  Day today = today_();
  bool all_present = true;
  for (const auto& path : instrument_paths(dir_, names->file_word, today)) {
    std::error_code ec;
    all_present = all_present && fs::is_regular_file(path, ec);
  }
  if (all_present) return;
  try {
    InstrumentWriter out(dir_, names->file_word, today);
    builder->second(today, out);
  } catch (const std::exception& e) {
    loggerx();
    base::log_line("brokerapi", base::LogLevel::error, __func__, __LINE__,
                   fmt::format("Error in {} Token: {}", names->log_word, e.what()),
                   error_trace(e));
  }
}

void Instruments::Save(const std::vector<std::string>& names) {
  fs::create_directories(dir_);
  wipe_stale_instrument_files(dir_, today_());
  for (const auto& name : names) run(name);
}

}  // namespace velmora::legacy::brokerapi
