/*
 * Checks that a contract master in memory becomes the expected per-day instrument values, and that
 * the same conversion holds when run through Instruments::Save onto disk. The first test builds
 * Contract rows by hand, converts them with dhan_instrument_values and compares the lists field by
 * field. The second serves a CSV from a loopback server, lets a counted source feed the builder,
 * and reads the files back. It depends on order: the environment guard must be set before a folder
 * is asked for, and the files must be deleted before the failing source is tried.
 */
#include "legacy/brokerapi/instruments_dhan.h"
#include "support/test_paths.h"

#include "base/paths.h"
#include "fakes/env_guard.h"
#include "fakes/fake_http_server.h"
#include "marketdata/build_master.h"
#include "marketdata/contract_master.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::legacy::brokerapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marketdata::Contract;

// The sample rows are placed around this day: expiries of 2025-03-20 and 2025-03-25 are past,
// while the NIFTY future of 2025-03-27 expires on the day itself and still counts as live.
constexpr Day TODAY{2025y, std::chrono::March, 27d};

// Cuts fixed positions out of a yyyy-mm-dd text, so "2025-04-03" gives 2025, 4 and 3. The text
// must have that exact shape; the calendar date is not checked.
marketdata::Date date(const std::string& iso) {
  return std::chrono::year{std::stoi(iso.substr(0, 4))} / std::stoi(iso.substr(5, 2)) / std::stoi(iso.substr(8, 2));
}

// The symbol is put together before underlying and type are moved into the contract, because it
// reads both. std::to_string writes six decimals, so a 23000 strike gives
// "NIFTY-2025-04-03-23000.000000-CE".
Contract option(std::string underlying, std::string exchange, std::string expiry, double strike, std::string type,
                std::string token, std::int64_t lot = 75) {
  Contract c;
  c.broker = "Dhan";
  c.exchange = std::move(exchange);
  c.token = std::move(token);
  c.trading_symbol = underlying + "-" + expiry + "-" + std::to_string(strike) + "-" + type;
  c.underlying = std::move(underlying);
  c.expiry = date(expiry);
  c.strike = strike;
  c.option_type = std::move(type);
  c.lot_size = lot;
  return c;
}

// Goes through option() with strike 0 and type "FUT", then replaces the symbol, giving for example
// "NIFTY-2025-03-27-FUT". The new symbol reads c.underlying because the parameter has already been
// moved from; expiry is passed as a copy since it is needed again here. The lot stays at the
// default 75.
Contract future(std::string underlying, std::string exchange, std::string expiry, std::string token) {
  Contract c = option(std::move(underlying), std::move(exchange), expiry, 0, "FUT", std::move(token));
  c.trading_symbol = c.underlying + "-" + expiry + "-FUT";
  return c;
}

// Tokens must stay unique, since the expectations find a contract by its token. Some rows are out
// of order on purpose: the 2025-04-10 PE precedes its CE and the June future precedes February's,
// so the expected order cannot come from the input order.
std::shared_ptr<const marketdata::ContractMaster> sample_master() {
  std::vector<Contract> c = {
      // NIFTY: a past expiry; a CE-only strike; two strikes with one whole part; a second expiry.
      option("NIFTY", "NFO", "2025-03-20", 23000, "CE", "1"),
      option("NIFTY", "NFO", "2025-03-20", 23000, "PE", "2"),
      option("NIFTY", "NFO", "2025-04-03", 23000, "CE", "10"),
      option("NIFTY", "NFO", "2025-04-03", 23000, "PE", "11"),
      option("NIFTY", "NFO", "2025-04-03", 23050, "CE", "12"),
      option("NIFTY", "NFO", "2025-04-03", 23100.25, "CE", "13"),
      option("NIFTY", "NFO", "2025-04-03", 23100.25, "PE", "14"),
      option("NIFTY", "NFO", "2025-04-03", 23100.75, "CE", "15"),
      option("NIFTY", "NFO", "2025-04-03", 23100.75, "PE", "16"),
      option("NIFTY", "NFO", "2025-04-10", 23000, "PE", "21"),
      option("NIFTY", "NFO", "2025-04-10", 23000, "CE", "20"),
      future("NIFTY", "NFO", "2025-06-26", "34"),
      future("NIFTY", "NFO", "2025-02-27", "30"),
      future("NIFTY", "NFO", "2025-03-27", "31"),
      future("NIFTY", "NFO", "2025-04-24", "32"),
      future("NIFTY", "NFO", "2025-05-29", "33"),
      // BANKNIFTY: options, no future.
      option("BANKNIFTY", "NFO", "2025-04-24", 48000, "CE", "40", 30),
      option("BANKNIFTY", "NFO", "2025-04-24", 48000, "PE", "41", 30),
      // FINNIFTY futures only; SENSEX with past options only and a future: both left out.
      future("FINNIFTY", "NFO", "2025-04-24", "50"),
      option("SENSEX", "BFO", "2025-03-25", 76000, "CE", "60", 20),
      option("SENSEX", "BFO", "2025-03-25", 76000, "PE", "61", 20),
      future("SENSEX", "BFO", "2025-04-29", "62"),
      // Commodities: ZINC's half-rupee strike, the natural-gas mini, GOLD futures only.
      option("ZINC", "MCX", "2025-04-29", 252.5, "CE", "70", 5000),
      option("ZINC", "MCX", "2025-04-29", 252.5, "PE", "71", 5000),
      future("ZINC", "MCX", "2025-04-30", "72"),
      option("NATURALGASM", "MCX", "2025-04-24", 300, "CE", "80", 250),
      option("NATURALGASM", "MCX", "2025-04-24", 300, "PE", "81", 250),
      future("NATURALGASM", "MCX", "2025-04-25", "82"),
      future("GOLD", "MCX", "2025-04-04", "90"),
  };
  return std::make_shared<const marketdata::ContractMaster>("Dhan", std::move(c), TODAY);
}

// Fills only token, symbol and exchange. The option type and strike stay unset, and by_token in
// the test below adds them for option rows.
InstrumentRecord rec(const Contract& c) { return {c.token, c.trading_symbol, c.exchange}; }

TEST(DhanLegacyInstruments, ValuesFromTheContractMaster) {
  const auto master = sample_master();
  const InstrumentFiles files = dhan_instrument_values(*master, TODAY);
  // An option record names its type and the key's strike (23100 for a 23100.75 contract, 252.5 for ZINC).
  auto by_token = [&](const std::string& token, const char* type, double strike) {
    // The result of the lookup is dereferenced directly, so the token must be one that
    // sample_master holds.
    InstrumentRecord r = rec(*master->by_token(token));
    r.opt_type = type;
    r.strike = strike;
    return r;
  };

  // The cash keys come first, then the indices, then the commodities. FINNIFTY, SENSEX and GOLD
  // are absent because they have no live option pair, and NATURALGASM appears under the key
  // NATGASMINI.
  std::vector<std::string> keys;
  for (const auto& e : files.main.option_map) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"NSE", "BSE", "BANKNIFTY", "NIFTY", "ZINC", "NATGASMINI"}));
  for (int i : {0, 1}) {
    EXPECT_TRUE(files.main.option_map[i].cash);
    EXPECT_TRUE(files.main.option_map[i].scrips.empty());
  }
  // No past expiry, no CE-only 23050; 23100.75 holds the 23100 keys where 23100.25 put them.
  EXPECT_EQ(files.main.option_map[3].options,
            (std::vector<OptionRow>{{"2025-04-03", 23000, "CE", by_token("10", "CE", 23000)},
                                    {"2025-04-03", 23000, "PE", by_token("11", "PE", 23000)},
                                    {"2025-04-03", 23100, "CE", by_token("15", "CE", 23100)},
                                    {"2025-04-03", 23100, "PE", by_token("16", "PE", 23100)},
                                    {"2025-04-10", 23000, "CE", by_token("20", "CE", 23000)},
                                    {"2025-04-10", 23000, "PE", by_token("21", "PE", 23000)}}));
  // Index 4 is ZINC. Its half rupee survives, unlike the fraction of the NIFTY strikes above,
  // which are cut to 23100.
  EXPECT_EQ(files.main.option_map[4].options.at(0),
            (OptionRow{"2025-04-29", 252.5, "CE", by_token("70", "CE", 252.5)}));
  EXPECT_EQ(files.main.option_map[5].options.at(1), (OptionRow{"2025-04-24", 300, "PE", by_token("81", "PE", 300)}));

  // Index lots come from the contracts (30 and 75), but both commodities are expected as 1
  // although their contracts were made with 5000 and 250.
  EXPECT_EQ(files.main.lot_sizes, (std::vector<std::pair<std::string, std::int64_t>>{
                                      {"BANKNIFTY", 30}, {"NIFTY", 75}, {"ZINC", 1}, {"NATGASMINI", 1}}));
  // The closing MCX entry is the sorted union of the commodity option expiries: the 24th from
  // NATURALGASM and the 29th from ZINC. The futures' dates, the 25th and the 30th, do not enter
  // it.
  EXPECT_EQ(files.main.expiries, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                                     {"BANKNIFTY", {"2025-04-24"}},
                                     {"NIFTY", {"2025-04-03", "2025-04-10"}},
                                     {"ZINC", {"2025-04-29"}},
                                     {"NATGASMINI", {"2025-04-24"}},
                                     {"MCX", {"2025-04-24", "2025-04-29"}}}));
  // The nearest three futures from today (today's own included); keys with rows and futures only.
  ASSERT_EQ(files.futures.futures.size(), 3u);
  EXPECT_EQ(files.futures.futures[0].first, "NIFTY");
  // Of the five NIFTY futures, token 30 expired in February and 34 is the fourth live one, which
  // leaves 31, 32 and 33.
  EXPECT_EQ(files.futures.futures[0].second.token, (std::vector<std::string>{"31", "32", "33"}));
  EXPECT_EQ(files.futures.futures[0].second.expiry,
            (std::vector<std::string>{"2025-03-27", "2025-04-24", "2025-05-29"}));
  EXPECT_EQ(files.futures.futures[1].first, "ZINC");
  // Only the map key is renamed to NATGASMINI; the symbol in the record remains the contract's
  // own.
  EXPECT_EQ(files.futures.futures[2].second,
            (FuturesRecord{{"82"}, {"2025-04-25"}, {"NATURALGASM-2025-04-25-FUT"}, {"MCX"}}));
  EXPECT_EQ(files.futures.mcx_index,
            (std::vector<std::pair<std::string, std::string>>{{"ZINC", "72"}, {"NATGASMINI", "82"}}));

  // Without any commodity option the MCX list is present and empty.
  std::vector<Contract> index_only = {option("NIFTY", "NFO", "2025-04-03", 23000, "CE", "10"),
                                      option("NIFTY", "NFO", "2025-04-03", 23000, "PE", "11")};
  const marketdata::ContractMaster small("Dhan", index_only, TODAY);
  EXPECT_EQ(dhan_instrument_values(small, TODAY).main.expiries.back(),
            (std::pair<std::string, std::vector<std::string>>{"MCX", {}}));
}

// The process id keeps test processes running side by side apart. The constructor clears what an
// earlier process with the same id may have left, and the destructor uses the error_code overload
// so that a failed removal cannot throw out of it.
struct DataFolder {
  fs::path path = fs::temp_directory_path() / ("vl-dhan-instr-" + std::to_string(::getpid()));
  DataFolder() { fs::remove_all(path); }
  ~DataFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The market-data layer's master, downloaded once from a loopback file server and cached beside the files.
TEST(DhanLegacyInstruments, BuildsThroughTheCachedMasterAndSkipsWhenAllFivePresent) {
  static DataFolder data;
  // Must come before base::data_dir() and instruments_dir() are called, so that the cache and the
  // files land in this test's folder.
  fakes::EnvGuard env("VL_DATA_DIR", data.path.string());
  std::ifstream in(fs::path(velmora::test::data_dir()) / "instruments" / "scalper_kit_dhan.csv", std::ios::binary);
  std::stringstream csv;
  csv << in.rdbuf();
  const std::string master_csv = csv.str();
  // The handler holds master_csv by reference, so the string is declared before the server and
  // outlives it. Other paths get a 404.
  fakes::FakeHttpServer server([&](const fakes::FakeRequest& r) {
    fakes::FakeReply reply;
    if (r.path() == "/api-data/api-scrip-master.csv") {
      reply.body = master_csv;
      reply.content_type = "text/csv";
    } else {
      reply.status = 404;
    }
    return reply;
  });
  marketdata::DownloadOptions options;
  options.hosts.dhan = options.hosts.alice = server.origin();
  // Waits requested by the downloader return at once, so a retry would not slow the test.
  options.sleep = [](double) {};
  int calls = 0;
  // Counts how often a master is asked for, whether by the builder or by the test itself.
  auto source = [&](const Day& today) {
    ++calls;
    return marketdata::build_master("Dhan", base::data_dir(), false, today, options);
  };
  constexpr Day today{2026y, std::chrono::December, 15d};
  const fs::path dir = instruments_dir();
  Instruments inst({{"Dhan", dhan_instruments(source)}}, [&] { return today; }, dir);
  inst.Save({"Dhan"});
  const InstrumentFiles files = read_instrument_files("Dhan", today, dir);
  // Asks the source a second time and compares its direct conversion with what was read from disk,
  // so a value lost in writing or reading shows up here.
  EXPECT_EQ(files, dhan_instrument_values(*source(today), today));
  EXPECT_EQ(files.main.option_map.at(2).key, "BANKNIFTY");
  // Cash keys have no expiry list, so NIFTY is at index 1 here although it follows NSE, BSE and
  // BANKNIFTY in the option map.
  EXPECT_EQ(files.main.expiries.at(1), (std::pair<std::string, std::vector<std::string>>{
                                           "NIFTY", {"2026-12-22", "2026-12-29"}}));
  // The option record on disk: type and strike between the symbol and the exchange.
  {
    std::ifstream file(instrument_paths(dir, "Dhan", today)[0]);
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(text.find(R"(["2026-12-22",24700,"CE",{"token":"70001","symbol":"NIFTY-22Dec2026-24700-CE",)"
                        R"("opt_type":"CE","strike":24700,"Exchange":)"),
              std::string::npos)
        << text.substr(0, 400);
  }
  EXPECT_TRUE(fs::exists(marketdata::master_cache_path(data.path, "Dhan", today)));
  // The source has run twice by now, once in Save and once in the comparison, so a single request
  // shows that the second master came from the cache.
  EXPECT_EQ(server.requests_to("/api-data/"), 1);

  // All five present: the master is not even asked for.
  calls = 0;
  inst.Save({"Dhan"});
  EXPECT_EQ(calls, 0);

  // A master that cannot be had leaves no file and raises nothing.
  Instruments failing({{"Dhan", dhan_instruments([](const Day&) -> std::shared_ptr<const marketdata::ContractMaster> {
                         throw std::runtime_error("download failed");
                       })}},
                      [&] { return today; }, dir);
  // The five files have to go first: with a complete set present Save would return early and the
  // throwing source would never run.
  for (const auto& p : instrument_paths(dir, "Dhan", today)) fs::remove(p);
  EXPECT_NO_THROW(failing.Save({"Dhan"}));
  for (const auto& p : instrument_paths(dir, "Dhan", today)) EXPECT_FALSE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace velmora::legacy::brokerapi
