// The older module's daily instrument builds on synthetic full-size masters: Angel One's JSON
// document, Zerodha's CSV and Upstox's gzip CSV, each parsed, selected, built and written as the
// five files. Baselines read the same masters as a whole-document JSON tree and by a naive line
// split. Peak RSS is the process's (getrusage), its high-water mark reset before each benchmark.

#include "legacy/brokerapi/instruments.h"
#include "legacy/brokerapi/instruments_csv.h"
#include "legacy/brokerapi/instruments_json.h"
#include "legacy/brokerapi/instruments_packed.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace velmora::legacy::brokerapi;
namespace fs = std::filesystem;

constexpr Day TODAY{std::chrono::year{2025}, std::chrono::March, std::chrono::day{27}};
constexpr const char* MONTHS[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

struct Expiry {
  int y, m, d;
  std::string iso() const { return fmt::format("{:04}-{:02}-{:02}", y, m, d); }
  std::string angel() const { return fmt::format("{:02}{}{:04}", d, MONTHS[m - 1], y); }
};
Expiry expiry_no(int i) { return {2025 + (3 + i) / 12, (3 + i) % 12 + 1, 10 + i % 18}; }

// One master's rows, in broker-neutral form; each generator writes them in its broker's format.
struct Row {
  std::string token, symbol, name, type, seg;  // type: OPTIDX, FUTIDX, OPTFUT, FUTCOM, OPTSTK, "" (cash)
  Expiry expiry{0, 0, 0};
  double strike = 0;  // rupees
  int lot = 1;
  std::string cp;  // CE / PE / FUT / ""
};

std::vector<Row> synthetic_rows(std::size_t total) {
  std::vector<Row> rows;
  rows.reserve(total);
  int token = 100000;
  auto options = [&](const std::string& name, const std::string& seg, int expiries, int strikes, double base,
                     double step, int lot, const std::string& type) {
    for (int e = 0; e < expiries; ++e) {
      for (int k = 0; k < strikes; ++k) {
        for (const char* cp : {"CE", "PE"}) {
          const Expiry x = expiry_no(e);
          const double strike = base + k * step;
          rows.push_back({std::to_string(token++), fmt::format("{}{}{}{}{}", name, x.d, MONTHS[x.m - 1], strike, cp),
                          name, type, seg, x, strike, lot, cp});
        }
      }
    }
  };
  auto futures = [&](const std::string& name, const std::string& seg, int n, int lot, const std::string& type) {
    for (int e = 0; e < n; ++e) {
      const Expiry x = expiry_no(e);
      rows.push_back({std::to_string(token++), fmt::format("{}{}{}FUT", name, x.y % 100, MONTHS[x.m - 1]), name, type,
                      seg, x, 0, lot, "FUT"});
    }
  };
  options("NIFTY", "NFO", 10, 200, 18000, 50, 75, "OPTIDX");
  options("BANKNIFTY", "NFO", 4, 150, 45000, 100, 30, "OPTIDX");
  options("FINNIFTY", "NFO", 4, 100, 22000, 50, 65, "OPTIDX");
  options("MIDCPNIFTY", "NFO", 4, 100, 11000, 25, 120, "OPTIDX");
  options("SENSEX", "BFO", 8, 150, 70000, 100, 20, "OPTIDX");
  options("BANKEX", "BFO", 4, 100, 50000, 100, 30, "OPTIDX");
  for (const char* n : {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY"}) futures(n, "NFO", 3, 25, "FUTIDX");
  for (const char* n : {"SENSEX", "BANKEX"}) futures(n, "BFO", 3, 20, "FUTIDX");
  for (const char* n : {"GOLD", "SILVER", "SILVERM", "CRUDEOIL", "ZINC", "NATURALGAS", "NATGASMINI", "CRUDEOILM",
                        "COPPER", "GOLDM"}) {
    options(n, "MCX", 4, 60, 200, 2.5, 100, "OPTFUT");
    futures(n, "MCX", 6, 100, "FUTCOM");
  }
  for (int i = 0; i < 2500; ++i) {
    const std::string n = fmt::format("STOCK{:05}", i);
    rows.push_back({std::to_string(token++), n + "-EQ", n, "", "NSE", {0, 0, 0}, 0, 1, ""});
    rows.push_back({std::to_string(token++), n + "-BE", n, "", "NSE", {0, 0, 0}, 0, 1, ""});
  }
  for (int i = 0; i < 12000; ++i) {
    const std::string n = fmt::format("BSTOCK{:05}", i);
    rows.push_back({std::to_string(token++), n, n, "", "BSE", {0, 0, 0}, 0, 1, ""});
  }
  // Stock options fill the rest: rows every reader walks past.
  for (int i = 0; rows.size() < total; ++i) {
    options(fmt::format("STK{:04}", i), "NFO", 3, 20, 100, 5, 500, "OPTSTK");
  }
  rows.resize(total);
  return rows;
}

std::string angel_json(const std::vector<Row>& rows) {
  std::string out = "[";
  out.reserve(rows.size() * 230);
  for (const auto& r : rows) {
    const bool dated = r.expiry.y != 0;
    const std::string symbol = r.type.empty() ? r.symbol : r.symbol;
    out += fmt::format(
        R"({{"token":"{}","symbol":"{}","name":"{}","expiry":"{}","strike":"{:.6f}","lotsize":"{}","instrumenttype":"{}","exch_seg":"{}","tick_size":"5.000000"}},)"
        "\n",
        r.token, symbol, r.name, dated ? r.expiry.angel() : "", r.strike * 100, r.lot, r.type, r.seg);
  }
  out.pop_back();
  out.back() = ']';
  return out;
}

std::string kite_csv(const std::vector<Row>& rows) {
  std::string out =
      "instrument_token,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,lot_size,instrument_type,"
      "segment,exchange\n";
  out.reserve(rows.size() * 110);
  for (const auto& r : rows) {
    const bool mcx = r.seg == "MCX";
    const std::string type = r.cp.empty() ? "EQ" : r.cp;
    const std::string segment = r.cp.empty() ? r.seg : mcx ? (r.cp == "FUT" ? "MCX-FUT" : "MCX-OPT")
                                                           : r.seg + (r.cp == "FUT" ? "-FUT" : "-OPT");
    out += fmt::format("{},1,{},\"{}\",0,{},{},0.05,{},{},{},{}\n", r.token, r.symbol, r.name,
                       r.expiry.y ? r.expiry.iso() : "", r.strike, r.lot, type, segment, r.seg);
  }
  return out;
}

std::string upstox_csv(const std::vector<Row>& rows) {
  std::string out =
      "instrument_key,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,lot_size,instrument_type,"
      "option_type,exchange\n";
  out.reserve(rows.size() * 120);
  for (const auto& r : rows) {
    const std::string exchange = r.seg == "NFO" ? "NSE_FO" : r.seg == "BFO" ? "BSE_FO" : r.seg == "MCX" ? "MCX_FO"
                                                                                                     : r.seg + "_EQ";
    out += fmt::format("{}|{},{},{},{},0,{},{},0.05,{},{},{},{}\n", exchange, r.token, r.token, r.symbol, r.name,
                       r.expiry.y ? r.expiry.iso() : "", r.strike, r.lot, r.type.empty() ? "EQUITY" : r.type,
                       r.cp == "FUT" ? "FF" : r.cp, exchange);
  }
  return out;
}

std::string gzip_of(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

const std::string& angel_master() {
  static const std::string text = angel_json(synthetic_rows(150'000));
  return text;
}
const std::string& kite_master() {
  static const std::string text = kite_csv(synthetic_rows(100'000));
  return text;
}
const std::string& upstox_master() {
  static const std::string gz = gzip_of(upstox_csv(synthetic_rows(100'000)));
  return gz;
}

// The whole document as a JSON tree, then the same selection over its objects.
RowWalk tree_walk(std::string_view json) {
  return [json](std::span<const std::string_view> keys, const RowFn& row) {
    const nlohmann::json doc = nlohmann::json::parse(json);
    std::vector<std::string> text(keys.size());
    std::vector<std::string_view> views(keys.size());
    for (const auto& obj : doc) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        auto it = obj.find(std::string(keys[i]));
        text[i] = it == obj.end() ? std::string() : it->is_string() ? it->get<std::string>() : it->dump();
        views[i] = text[i];
      }
      row(views);
    }
  };
}

// Lines by getline, fields by splitting on commas, quotes stripped: the naive reading of a CSV.
RowWalk naive_walk(std::string_view csv) {
  return [csv](std::span<const std::string_view> columns, const RowFn& row) {
    std::istringstream in{std::string(csv)};
    auto split = [](const std::string& line) {
      std::vector<std::string> out;
      std::string field;
      std::istringstream cells(line);
      while (std::getline(cells, field, ',')) {
        if (field.size() >= 2 && field.front() == '"' && field.back() == '"') field = field.substr(1, field.size() - 2);
        out.push_back(field);
      }
      return out;
    };
    std::string line;
    std::getline(in, line);
    const auto head = split(line);
    std::vector<std::size_t> at;
    for (auto c : columns) at.push_back(static_cast<std::size_t>(std::find(head.begin(), head.end(), c) - head.begin()));
    std::vector<std::string_view> views(columns.size());
    while (std::getline(in, line)) {
      const auto fields = split(line);
      for (std::size_t i = 0; i < at.size(); ++i) views[i] = at[i] < fields.size() ? fields[at[i]] : std::string_view{};
      row(views);
    }
  };
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Builds and writes the five files of one selection, as a builder does.
void write_files(const MasterSelection& s, const fs::path& dir) {
  InstrumentWriter out(dir, "Bench", TODAY);
  out.write_main(build_main_values(s, TODAY));
  out.write_futures(build_futures_values(s, TODAY));
}

// Forgets the generator's high-water mark so the peak read afterwards is the build's (with the
// master text resident, as in a real build).
void reset_peak_rss() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

template <typename Build>
void run(benchmark::State& state, std::size_t file_bytes, Build build) {
  reset_peak_rss();
  const fs::path dir = fs::temp_directory_path() / fmt::format("vl-bench-instr-{}", ::getpid());
  fs::create_directories(dir);
  for (auto _ : state) write_files(build(), dir);
  fs::remove_all(dir);
  state.counters["file_MB"] = static_cast<double>(file_bytes) / (1 << 20);
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["rss_per_file"] = peak_rss_mb() * (1 << 20) / static_cast<double>(file_bytes);
}

void BM_AngelOne150k(benchmark::State& state) {
  const std::string& json = angel_master();
  run(state, json.size(), [&] { return angel_one_selection(json); });
}
BENCHMARK(BM_AngelOne150k)->Unit(benchmark::kMillisecond);

void BM_AngelOne150kJsonTree(benchmark::State& state) {
  const std::string& json = angel_master();
  run(state, json.size(), [&] { return angel_one_selection(tree_walk(json)); });
}
BENCHMARK(BM_AngelOne150kJsonTree)->Unit(benchmark::kMillisecond);

void BM_Zerodha100k(benchmark::State& state) {
  const std::string& csv = kite_master();
  run(state, csv.size(), [&] { return zerodha_selection(csv); });
}
BENCHMARK(BM_Zerodha100k)->Unit(benchmark::kMillisecond);

void BM_Zerodha100kNaiveSplit(benchmark::State& state) {
  const std::string& csv = kite_master();
  run(state, csv.size(), [&] { return zerodha_selection(naive_walk(csv)); });
}
BENCHMARK(BM_Zerodha100kNaiveSplit)->Unit(benchmark::kMillisecond);

void BM_Upstox100kGzip(benchmark::State& state) {
  const std::string& gz = upstox_master();
  run(state, gz.size(), [&] { return upstox_selection(velmora::marketdata::gunzip(gz, INSTRUMENT_MASTER_MAX_BYTES)); });
}
BENCHMARK(BM_Upstox100kGzip)->Unit(benchmark::kMillisecond);

void BM_Upstox100kGzipNaiveSplit(benchmark::State& state) {
  const std::string& gz = upstox_master();
  run(state, gz.size(), [&] {
    const std::string csv = velmora::marketdata::gunzip(gz, INSTRUMENT_MASTER_MAX_BYTES);
    return upstox_selection(naive_walk(csv));
  });
}
BENCHMARK(BM_Upstox100kGzipNaiveSplit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
