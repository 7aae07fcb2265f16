#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>

#include "base/log.h"
#include "base/paths.h"
#include "fakes/env_guard.h"
#include "marketdata/csv_reader.h"
#include "marketdata/instrument_download.h"
#include "marketdata/instrument_parsers.h"
#include "marketdata/json_rows.h"
#include "test_util.h"

using namespace velmora::marketdata;
using namespace velmora::marketdata::test;

TEST(InstrumentReaders, DatesAndNumbers) {
  struct Case {
    const char* cell;
    const char* want;
  };
  for (const Case& c :
       {Case{"2026-11-26 14:30:00", "2026-11-26"}, Case{"26NOV2026", "2026-11-26"}, Case{"26-Nov-2026", "2026-11-26"},
        Case{"26nov26", "2026-11-26"}, Case{"5FEB2027", "2027-02-05"}, Case{" 2026-11-26", "2026-11-26"},
        Case{"Nov 26", ""}, Case{"20261126", ""}, Case{"", ""}, Case{"31FEB2026", ""}, Case{"2026-13-01", ""}}) {
    auto d = parse_date(c.cell);
    EXPECT_EQ(d ? iso_date(*d) : std::string(), c.want) << c.cell;
  }
  EXPECT_DOUBLE_EQ(parse_number(" 18950.5 ", 0), 18950.5);
  EXPECT_DOUBLE_EQ(parse_number("+5", 0), 5);
  for (const char* bad : {"", "abc", "nan", "NaN", "inf", "12x", "-"}) EXPECT_DOUBLE_EQ(parse_number(bad, 7), 7) << bad;
}

// Plain decimals take a shortcut; every cell must still give the bits of the full conversion.
TEST(InstrumentReaders, NumbersMatchTheFullConversionBitForBit) {
  auto full = [](std::string s) {
    if (!s.empty() && s.front() == '+') s.erase(0, 1);
    double v = -7;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && std::isfinite(v) ? v : -7.0;
  };
  auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  std::vector<std::string> cells = {"0",
                                    "-0",
                                    "0.0",
                                    "-0.000",
                                    "24500.00000",
                                    "0.05",
                                    "5.0000",
                                    "75.0",
                                    "0.1",
                                    "0.3",
                                    "123456789012345",
                                    "1234567890123456",
                                    "999999999999999.9",
                                    "9007199254740993",
                                    "1.",
                                    ".5",
                                    "-.5",
                                    "1e3",
                                    "00012.50",
                                    "+2.5",
                                    "-",
                                    "--1",
                                    "1.2.3",
                                    "0.000000000000001",
                                    "0.0000000000000001"};
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    std::string c = rng() % 5 ? "" : "-";
    for (std::uint64_t n = rng() % 12; n > 0; --n) c += static_cast<char>('0' + rng() % 10);
    if (rng() % 3) {
      c += '.';
      for (std::uint64_t n = rng() % 12; n > 0; --n) c += static_cast<char>('0' + rng() % 10);
    }
    cells.push_back(c);
  }
  for (const auto& c : cells) EXPECT_EQ(bits(parse_number(c, -7)), bits(full(c))) << c;
}

TEST(InstrumentReaders, WebExpiryAndUnderlying) {
  struct Case {
    const char* cell;
    const char* want;
  };
  // 1795633200 is 19:00 UTC on Wednesday 2026-11-25: the Thursday at UTC+05:30.
  for (const Case& c :
       {Case{"1795633200000", "2026-11-26"}, Case{"1795633200", "2026-11-26"}, Case{"1795633200.5", "2026-11-26"},
        Case{"20261126", ""}, Case{"100000000", ""}, Case{"26NOV2026", "2026-11-26"}, Case{"1.2.3", ""}}) {
    auto d = web_expiry(c.cell);
    EXPECT_EQ(d ? iso_date(*d) : std::string(), c.want) << c.cell;
  }
  for (auto [cell, want] : std::vector<std::pair<const char*, const char*>>{{"Nifty 50", "NIFTY"},
                                                                            {"NIFTY BANK", "BANKNIFTY"},
                                                                            {"natgasmini", "NATURALGASM"},
                                                                            {"CRUDEOILMINI", "CRUDEOILM"},
                                                                            {"BSXOPT", "SENSEX"},
                                                                            {" gold ", "GOLD"}})
    EXPECT_EQ(web_underlying(cell), want) << cell;
  EXPECT_EQ(file_underlying("NATGASMINI"), "NATURALGASM");
  EXPECT_EQ(builtin_board_lot("NATURALGASM"), 250.0);
}

TEST(InstrumentParsers, Dhan) {
  BoardLots lots = parse_mcx_board_lots(fixture("alice_MCX.csv"));
  EXPECT_EQ(lots.size(), 2u);  // GOLD 1 and NATGASMINI 250; a zero board lot is left out
  // CRUDEOIL is missing from the map: the built-in table gives 100.
  expect_rows(parse_dhan_csv(fixture("dhan.csv"), &lots), "Dhan",
              {{"NFO|35001", "NIFTY-Nov2026-18950-CE", "NIFTY", "CE", "2026-11-26", 18950, 75, 0.05},
               {"NFO|35002", "NIFTY-Nov2026-18950-PE", "NIFTY", "PE", "2026-11-26", 18950, 1, 0.05},
               {"NFO|35100", "NIFTY-Nov2026-FUT", "NIFTY", "FUT", "2026-11-26", 0, 75, 0.1},
               {"NSE|2885", "RELIANCE", "RELIANCE INDUSTRIES, LTD", "EQ", "", 0, 1, 0.1},
               {"BSE|500325", "RELIANCE", "RELIANCE", "EQ", "", 0, 1, 0.05},
               {"MCX|445001", "NATGASMINI-Dec2026-FUT", "NATURALGASM", "FUT", "2026-12-24", 0, 250, 0.1, true},
               {"MCX|445002", "CRUDEOIL-Dec2026-5400-CE", "CRUDEOIL", "CE", "2026-12-16", 5400, 100, 0.1, true},
               {"MCX|445003", "GOLD-Feb2027-FUT", "GOLD", "FUT", "2027-02-05", 0, 100, 1.0, true},
               {"NFO|35200", "BANKNIFTY-Nov2026-51000-CE", "BANKNIFTY", "CE", "2026-11-25", 51000, 30, 0.05}});
}

TEST(InstrumentParsers, Zerodha) {
  expect_rows(parse_kite_csv(fixture("kite.csv"), nullptr), "Zerodha",
              {{"NFO|12345602", "NIFTY26NOV18950CE", "NIFTY", "CE", "2026-11-26", 18950, 75, 0.05},
               {"NFO|12345603", "NIFTY26NOVFUT", "NIFTY", "FUT", "2026-11-26", 0, 75, 0.05},
               {"NSE|738561", "RELIANCE", "RELIANCE", "EQ", "", 0, 1, 0.1},
               {"MCX|12345606", "NATGASMINI26DECFUT", "NATURALGASM", "FUT", "2026-12-24", 0, 250, 0.1, true},
               {"BFO|12345607", "SENSEX26N2680000CE", "SENSEX", "CE", "2026-11-26", 80000, 1, 0.05}});
}

// The broker's own master leaves `name` empty on some option rows: the trading symbol names the
// underlying. A cash row without a name and a symbol of letters alone stay out.
TEST(InstrumentParsers, ZerodhaRowsWithoutANameTakeTheSymbolsPrefix) {
  const std::string csv =
      "instrument_token,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,lot_size,"
      "instrument_type,segment,exchange\n"
      "12073986,47164,BANKNIFTY26NOV51000CE,,0,2026-11-25,51000,0.05,30,CE,NFO-OPT,NFO\n"
      "12074242,47165,BANKNIFTY26NOV51000PE,\"\",0,2026-11-25,51000,0.05,30,PE,NFO-OPT,NFO\n"
      "12074243,47166,BANKNIFTY,,0,2026-11-25,51000,0.05,30,PE,NFO-OPT,NFO\n";
  expect_rows(parse_kite_csv(csv, nullptr), "Zerodha",
              {{"NFO|12073986", "BANKNIFTY26NOV51000CE", "BANKNIFTY", "CE", "2026-11-25", 51000, 30, 0.05},
               {"NFO|12074242", "BANKNIFTY26NOV51000PE", "BANKNIFTY", "PE", "2026-11-25", 51000, 30, 0.05}});
  EXPECT_EQ(kite_underlying(" NIFTY ", "BANKNIFTY26NOV51000CE"), "NIFTY");
  EXPECT_EQ(kite_underlying("", "CRUDEOILM26DECFUT"), "CRUDEOILM");
  EXPECT_EQ(kite_underlying("", "INFY"), "");
}

// Every build of every master passes each MCX row through the fallback: one note a day per
// commodity, not one per row and build.
TEST(InstrumentParsers, BoardLotFallbackIsNotedOncePerCommodityAndDay) {
  const auto dir = std::filesystem::temp_directory_path() / ("vl-lots-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  velmora::fakes::EnvGuard data("VL_DATA_DIR", dir.string());
  velmora::base::close_loggers();
  const std::string csv =
      "instrument_token,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,lot_size,"
      "instrument_type,segment,exchange\n"
      "1,1,CRUDEOIL26DECFUT,CRUDEOIL,0,2026-12-18,0,1,1,FUT,MCX-FUT,MCX\n"
      "2,2,CRUDEOIL26DEC5400CE,CRUDEOIL,0,2026-12-16,5400,0.1,1,CE,MCX-OPT,MCX\n"
      "3,3,CRUDEOIL26DEC5400PE,CRUDEOIL,0,2026-12-16,5400,0.1,1,PE,MCX-OPT,MCX\n";
  for (int build = 0; build < 3; ++build) EXPECT_EQ(parse_kite_csv(csv, nullptr).size(), 3u);
  velmora::base::close_loggers();
  std::ifstream in(velmora::base::logs_dir() / "feed.log");
  std::string line;
  int notes = 0;
  while (std::getline(in, line)) notes += line.find("MCX board lots unavailable for CRUDEOIL") != std::string::npos;
  EXPECT_LE(notes, 1);
  std::filesystem::remove_all(dir);
}

TEST(InstrumentParsers, AliceBlue) {
  std::vector<Contract> all;
  for (const char* ex : {"NFO", "BFO", "MCX", "NSE", "BSE"}) {
    auto part = parse_alice_csv(ex, fixture(std::string("alice_") + ex + ".csv"));
    all.insert(all.end(), part.begin(), part.end());
  }
  expect_rows(all, "AliceBlue",
              {{"NFO|35001", "NIFTY26NOV18950CE", "NIFTY", "CE", "2026-11-26", 18950, 75, 0.05, false, 0, 1800},
               {"NFO|35100", "NIFTY26NOVFUT", "NIFTY", "FUT", "2026-11-26", 0, 75, 0.05, false, 0, 1800},
               {"NFO|35200", "BANKNIFTY25NOV51000PE", "BANKNIFTY", "PE", "2026-11-25", 51000, 1, 0.05},
               {"BFO|800001", "SENSEX26NOV80000CE", "SENSEX", "CE", "2026-11-26", 80000, 20, 0.05, false, 0, 1000},
               {"MCX|445003", "GOLD27FEBFUT", "GOLD", "FUT", "2027-02-05", 0, 100, 1.0, true},
               {"MCX|445002", "CRUDEOIL26DEC5400CE", "CRUDEOIL", "CE", "2026-12-16", 5400, 100, 0.1, false},
               {"MCX|445001", "NATGASMINI26DECFUT", "NATURALGASM", "FUT", "2026-12-24", 0, 250, 0.1, true},
               {"NSE|2885", "RELIANCE-EQ", "RELIANCE", "EQ", "", 0, 1, 0.1},
               {"BSE|500325", "RELIANCE", "RELIANCE", "EQ", "", 0, 1, 0.05}});
  // A strike that is not a number fails the file.
  EXPECT_THROW(parse_alice_csv("NFO",
                               "Symbol,Token,Instrument Type,Option Type,Strike Price,Trading Symbol,Expiry Date\n"
                               "NIFTY,1,OPTIDX,CE,abc,X,2026-11-26\n"),
               std::runtime_error);
}

TEST(InstrumentParsers, AngelOne) {
  expect_rows(parse_angel_json(fixture("angel.json")), "AngelOne",
              {{"NSE|2885", "RELIANCE-EQ", "RELIANCE", "EQ", "", 0, 1, 0.05},
               {"NFO|35001", "NIFTY26NOV2618950CE", "NIFTY", "CE", "2026-11-26", 18950, 75, 0.05},
               {"NFO|35100", "NIFTY26NOV26FUT", "NIFTY", "FUT", "2026-11-26", 0, 75, 0.05},
               {"MCX|445003", "GOLD27FEBFUT", "GOLD", "FUT", "2027-02-05", 0, 100, 1.0, false, 1},
               {"MCX|445002", "CRUDEOIL16DEC265400CE", "CRUDEOIL", "CE", "2026-12-16", 5400, 100, 0.1, false, 0},
               {"MCX|445001", "NATGASMINI26DECFUT", "NATURALGASM", "FUT", "2026-12-24", 0, 250, 0.1},
               {"NFO|35200", "BANKNIFTY25NOV2651000PE", "BANKNIFTY", "PE", "2026-11-25", 0, 30, 0.05}});
  for (const char* bad : {"", "[{\"token\":\"1\"", "{\"a\":1}", "[1,2]"})
    EXPECT_THROW(
        {
          try {
            parse_angel_json(bad);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Angel One scrip master download was incomplete; try again in a minute.");
            throw;
          }
        },
        std::runtime_error)
        << bad;
}

TEST(InstrumentParsers, Shoonya) {
  std::vector<Contract> all;
  for (const char* ex : {"NFO", "BFO", "MCX", "NSE"}) {
    auto part = parse_shoonya_txt(ex, fixture(std::string("shoonya_") + ex + ".txt"));
    all.insert(all.end(), part.begin(), part.end());
  }
  expect_rows(all, "Finvasia",
              {{"NFO|35001", "NIFTY26NOV26C18950", "NIFTY", "CE", "2026-11-26", 18950, 75, 0.05},
               {"NFO|35100", "NIFTY26NOV26F", "NIFTY", "FUT", "2026-11-26", 0, 75, 0.05},
               {"NFO|35200", "BANKNIFTY25NOV26P51000", "BANKNIFTY", "PE", "2026-11-25", 51000, 1, 0.05},
               {"BFO|800001", "SENSEX26N2680000CE", "SENSEX", "CE", "2026-11-26", 80000, 20, 0.05},
               {"MCX|445003", "GOLD05FEB27", "GOLD", "FUT", "2027-02-05", 0, 100, 1.0, false, 1},
               {"MCX|445001", "NATGASMINI24DEC26", "NATURALGASM", "FUT", "2026-12-24", 0, 250, 0.1},
               {"NSE|2885", "RELIANCE-EQ", "RELIANCE", "EQ", "", 0, 1, 0.1}});
}

TEST(InstrumentParsers, Upstox) {
  std::vector<Contract> all = parse_upstox(fixture("upstox_NSE.json"));
  auto mcx = parse_upstox(fixture("upstox_MCX.json"));
  all.insert(all.end(), mcx.begin(), mcx.end());
  expect_rows(
      all, "Upstox",
      {{"NSE|NSE_EQ|INE002A01018", "RELIANCE", "RELIANCE", "EQ", "", 0, 1, 0.1},
       {"NFO|NSE_FO|35001", "NIFTY 18950 CE 26 NOV 26", "NIFTY", "CE", "2026-11-26", 18950, 75, 0.05, false, 0, 1800},
       {"NFO|NSE_FO|35100", "NIFTY FUT 26 NOV 26", "NIFTY", "FUT", "2026-11-26", 0, 75, 0.05},
       {"NFO|NSE_FO|35200", "BANKNIFTY 51000 PE", "BANKNIFTY", "PE", "2026-11-26", 51000, 30, 0.05},
       {"MCX|MCX_FO|445001", "NATGASMINI FUT 24 DEC 26", "NATURALGASM", "FUT", "2026-12-25", 0, 250, 0.1, true, 0,
        2500},
       {"MCX|MCX_FO|445003", "GOLD FUT 05 FEB 27", "GOLD", "FUT", "2027-01-27", 0, 100, 1.0, true, 0, 500}});
  EXPECT_THROW(parse_upstox("[{\"segment\":"), std::runtime_error);
}

TEST(InstrumentParsers, Groww) {
  expect_rows(parse_groww(fixture("groww.csv")), "Groww",
              {{"NSE|2885", "RELIANCE", "RELIANCE", "EQ", "", 0, 1, 0.1},
               {"NFO|35001", "NIFTY26NOV18950CE", "NIFTY", "CE", "2026-11-26", 18950, 75, 0.05},
               {"BFO|800001", "SENSEX26N2680000CE", "SENSEX", "CE", "2026-11-26", 80000, 20, 0.05},
               {"NFO|35100", "NIFTY26NOVFUT", "NIFTY", "FUT", "2026-11-26", 0, 75, 0.05}});
}

TEST(InstrumentParsers, Kotak) {
  std::vector<Contract> all;
  for (const char* seg : {"nse_fo", "bse_fo", "mcx_fo", "nse_cm", "bse_cm"}) {
    auto part = parse_kotak(seg, fixture(std::string("kotak_") + seg + ".csv"));
    all.insert(all.end(), part.begin(), part.end());
  }
  // The mcx_fo stamp 1795633200 (19:00 UTC Wednesday) reads as the Wednesday, the nse_fo one as the Thursday.
  expect_rows(
      all, "Kotak",
      {{"NFO|35001", "NIFTY26NOV18950CE", "NIFTY", "CE", "2026-11-26", 18950, 75, 0.05, false, 0, 1800},
       {"NFO|35100", "NIFTY26NOVFUT", "NIFTY", "FUT", "2026-11-26", 0, 75, 0.05, false, 0, 1800},
       {"NFO|35200", "BANKNIFTY25NOV51000PE", "BANKNIFTY", "PE", "2026-11-25", 51000, 30, 0.05, false, 0, 900},
       {"MCX|445002", "CRUDEOIL25NOV5400CE", "CRUDEOIL", "CE", "2026-11-25", 5400, 100, 0.1, false, 100, 1000},
       {"MCX|445003", "GOLD05FEB27FUT", "GOLD", "FUT", "2027-01-26", 0, 100, 1.0, false, 1, 1000},
       {"MCX|445001", "NATGASMINI24DEC26FUT", "NATURALGASM", "FUT", "2026-12-24", 0, 250, 0.1, false, 250, 5000},
       {"NSE|2885", "RELIANCE-EQ", "RELIANCE", "EQ", "", 0, 1, 0.05}});
}

TEST(InstrumentParsers, Firstock) {
  std::vector<Contract> all;
  for (const char* ex : {"NFO", "BFO", "NSE", "BSE"}) {
    auto part = parse_firstock(ex, fixture(std::string("firstock_") + ex + ".txt"));
    all.insert(all.end(), part.begin(), part.end());
  }
  expect_rows(all, "Firstock",
              {{"NFO|35001", "NIFTY26NOV26C18950", "NIFTY", "CE", "2026-11-26", 18950, 75, 0.05, false, 0, 1801},
               {"NFO|35100", "NIFTY26NOV26F", "NIFTY", "FUT", "2026-11-26", 0, 75, 0.05},
               {"NSE|2885", "RELIANCE-EQ", "RELIANCE", "EQ", "", 0, 1, 0.1},
               {"BSE|500325", "RELIANCE", "RELIANCE", "EQ", "", 0, 1, 0.05}});
}

TEST(InstrumentDownload, Utf8AndCaps) {
  EXPECT_EQ(to_valid_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(to_valid_utf8("a\xFF"
                          "b\xC3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_THROW(gunzip("not gzip at all", 1 << 20), std::runtime_error);
  EXPECT_THROW(unzip_first("not a zip", 1 << 20), std::runtime_error);
}

// Large files are parsed in chunks; rows straddling chunk borders and braces or quotes inside
// strings must not confuse the walk.
TEST(InstrumentParsers, LargeJsonInChunks) {
  std::string json = "[\n";
  const int rows = 30000;  // well over one chunk
  for (int i = 0; i < rows; ++i) {
    if (i) json += ",\n";
    json +=
        "{\"token\":\"" + std::to_string(i) + "\",\"symbol\":\"NIFTY" + std::to_string(i) +
        "CE\",\"name\":\"NIFTY\",\"note\":\"a } brace, a \\\" quote and a [ bracket\",\"nested\":{\"x\":[1,{\"y\":2}]},"
        "\"expiry\":\"26NOV2026\",\"strike\":\"2400000\",\"lotsize\":\"75\",\"instrumenttype\":\"OPTIDX\","
        "\"exch_seg\":\"NFO\",\"tick_size\":\"5\"}";
  }
  json += "\n]\n";
  ASSERT_GT(json.size(), 4u << 20);
  auto out = parse_angel_json(json);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(rows));
  EXPECT_EQ(out.back().token, std::to_string(rows - 1));
  EXPECT_DOUBLE_EQ(out.back().strike, 24000);

  // Runs of rows are cut where a '}' meets ",{"; the same text inside a string or a nested array
  // must not lose or split a row, wherever a chunk happens to end.
  std::string tricky = "[";
  for (int i = 0; i < rows; ++i) {
    if (i) tricky += i % 3 ? "," : " ,\n ";
    tricky += "{\"token\":\"" + std::to_string(i) + "\",\"symbol\":\"NIFTY" + std::to_string(i) +
              "PE\",\"name\":\"NIFTY\",\"expiry\":\"26NOV2026\",\"strike\":\"2400000\",\"lotsize\":75,"
              "\"instrumenttype\":\"OPTIDX\",\"exch_seg\":\"NFO\",\"tick_size\":\"5\",\"s\":\"x},{y},  {\","
              "\"arr\":[{\"a\":1},{\"b\":\"},{\"}, {}]}";
  }
  tricky += "]";
  auto tricky_rows = parse_angel_json(tricky);
  ASSERT_EQ(tricky_rows.size(), static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; i += 997) {
    EXPECT_EQ(tricky_rows[static_cast<std::size_t>(i)].token, std::to_string(i));
    EXPECT_EQ(tricky_rows[static_cast<std::size_t>(i)].lot_size, 75);
  }
  EXPECT_THROW(parse_angel_json(tricky.substr(0, tricky.size() - 1)), std::runtime_error);

  for (const char* bad : {"[{\"a\":\"}\"}", "[{},]", "[{} {}]", "[{}] x", "[]", " [ ] "}) {
    const bool ok = std::string(bad) == "[]" || std::string(bad) == " [ ] ";
    if (ok)
      EXPECT_TRUE(parse_angel_json(bad).empty()) << bad;
    else
      EXPECT_THROW(parse_angel_json(bad), std::runtime_error) << bad;
  }
}

// A row read only up to its first columns must be skipped exactly as a fully split one: quotes
// may hold separators and newlines, and a long unquoted field crosses the eight-byte scan.
TEST(CsvReader, PartlyReadRowsSkipLikeWholeOnes) {
  using velmora::marketdata::detail::CsvReader;
  for (std::string_view text :
       {std::string_view("a,b,c\nd,\"e,\nf\",g\nh,i\n"),
        std::string_view("a,\"x\"\"y\",z\r\n\r\nb,c,\"q\n\"\n\"r\",s,"),
        std::string_view("\xEF\xBB\xBFlong-field-without-any-quote-at-all,2,3\nnext,\"1,2\"\"3\",x\nlast"),
        std::string_view("only"), std::string_view("x,\"unclosed\n,y\nz")}) {
    SCOPED_TRACE(std::string(text));
    std::vector<std::vector<std::string>> whole;
    CsvReader all(text);
    for (std::vector<std::string_view> row; all.next(row);) whole.emplace_back(row.begin(), row.end());
    for (int upto = 0; upto < 3; ++upto) {
      CsvReader part(text);
      std::size_t n = 0;
      while (part.next_row()) {
        ASSERT_LT(n, whole.size());
        for (int col = 0; col <= upto; ++col) {
          const std::string want =
              static_cast<std::size_t>(col) < whole[n].size() ? whole[n][static_cast<std::size_t>(col)] : "";
          EXPECT_EQ(part.field(col), want) << "row " << n << " col " << col;
        }
        ++n;
      }
      EXPECT_EQ(n, whole.size());
    }
  }
  CsvReader r("a,\"b\"\"c\",d\n");
  std::vector<std::string_view> row;
  ASSERT_TRUE(r.next(row));
  EXPECT_EQ(row, (std::vector<std::string_view>{"a", "b\"c", "d"}));
}

// Fields of every length around the 64-byte windows the reader scans, quoted or not, with
// separators, quotes and newlines inside the quoted ones: written out and read back, each
// record must come back as it was, whole or read up to any column.
TEST(CsvReader, RecordsRoundTripAcrossScanWindows) {
  using velmora::marketdata::detail::CsvReader;
  auto quoted = [](const std::string& f) {
    std::string q = "\"";
    for (char c : f) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  std::vector<std::vector<std::string>> rows;
  std::string text;
  for (std::size_t len : {0u, 1u, 7u, 8u, 15u, 16u, 62u, 63u, 64u, 65u, 127u, 130u}) {
    for (int shape = 0; shape < 4; ++shape) {
      std::string plain(len, 'x'), odd(len, 'y');
      for (std::size_t k = 3; k < len; k += 11) odd[k] = ",\"\n"[k % 3];
      // shape 0: plain fields; 1: quoted with separators and quotes inside; 2: a lead field shifting
      // the rest; 3: the record's last field quoted with a CRLF ending.
      std::vector<std::string> row;
      std::string line;
      if (shape == 2) row.push_back(std::string(len % 5 + 1, 'p'));
      row.push_back(shape == 1 ? odd : plain);
      row.push_back(plain + "z");
      if (shape == 3) row.push_back(odd + "end");
      for (std::size_t k = 0; k < row.size(); ++k) {
        if (k) line += ',';
        const bool quote = (shape == 1 && k == 0) || (shape == 3 && k + 1 == row.size());
        line += quote ? quoted(row[k]) : row[k];
      }
      text += line + (shape == 3 ? "\r\n" : "\n");
      rows.push_back(row);
    }
  }
  for (bool final_newline : {true, false}) {
    const std::string_view body =
        final_newline ? std::string_view(text) : std::string_view(text).substr(0, text.size() - 2);
    SCOPED_TRACE(final_newline ? "ends in a newline" : "ends without one");
    CsvReader all(body);
    std::size_t n = 0;
    for (std::vector<std::string_view> got; all.next(got); ++n) {
      ASSERT_LT(n, rows.size());
      EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), rows[n]) << "record " << n;
    }
    EXPECT_EQ(n, rows.size());
    for (int upto = 0; upto < 2; ++upto) {
      CsvReader part(body);
      std::size_t m = 0;
      for (; part.next_row(); ++m) {
        ASSERT_LT(m, rows.size());
        for (int col = 0; col <= upto; ++col) EXPECT_EQ(part.field(col), rows[m][static_cast<std::size_t>(col)]);
      }
      EXPECT_EQ(m, rows.size());
    }
  }
}

// Flat rows of plain strings are read straight from the text; every other row goes to the full
// parser. Each row here is read as it stands and again with a number member put first (which the
// full parser alone reads): values, row order and the verdict on bad JSON must agree.
TEST(JsonRows, RowsReadInPlaceAgreeWithTheFullParser) {
  using velmora::marketdata::detail::for_each_json_row;
  static constexpr std::string_view keys[] = {"a", "b", "long_key_name"};
  using Rows = std::vector<std::vector<std::string>>;
  auto read = [](const std::string& json) -> std::optional<Rows> {
    Rows rows;
    try {
      for_each_json_row(json, keys,
                        [&](std::span<const std::string_view> v) { rows.emplace_back(v.begin(), v.end()); });
    } catch (const std::runtime_error&) {
      return std::nullopt;
    }
    return rows;
  };
  // The first twelve and the last two are valid inside an array of rows; the rest are not.
  const std::vector<std::string> bodies = {R"("a":"x","b":"y")",
                                           " \"b\" : \"y\" ,\t\"a\" :\"x\" ",
                                           R"("a":"x","a":"z")",
                                           R"("long_key_name":"q","c":"skip")",
                                           R"("a":"\u00e9\"","b":"\\")",
                                           "\"a\":\"caf\xC3\xA9\"",
                                           R"("a":5,"b":-1.5e3)",
                                           R"("a":true,"b":null)",
                                           R"("a":{"x":["y"]},"b":"z")",
                                           "\"a\":\"x\x7F\"",
                                           R"("a":"")",
                                           R"("":"x","b":"y")",
                                           "\"a\":\"bad\xFF\"",
                                           "\"a\":\"tab\there\"",
                                           R"("a":"x",)",
                                           R"("a" "x")",
                                           R"("a":"x" "b":"y")",
                                           R"(a:"x")",
                                           R"("a":"x)",
                                           R"("a":)",
                                           R"("a":"x"}{"b":"y")",
                                           R"("a":"x"},)",
                                           "",
                                           R"("a":"x"},{"b":"y")"};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string& body = bodies[i];
    const std::string plain = "[{" + body + "}]", full = "[{\"zz\":0" + (body.empty() ? "" : "," + body) + "}]";
    const auto got = read(plain), want = read(full);
    EXPECT_EQ(got, want) << body;
    EXPECT_EQ(got.has_value(), i < 12 || i + 2 >= bodies.size()) << body;
  }
  EXPECT_EQ(read("[{" + bodies[0] + "}]"), (Rows{{"x", "y", ""}}));

  // Many rows, some of them plain and some not, across the runs the full parser takes at a time.
  std::mt19937 rng(5);
  for (int round = 0; round < 4; ++round) {
    std::string plain = "[", full = "[";
    for (int i = 0; i < 20000; ++i) {
      const std::string& body = bodies[rng() % 12];  // the valid ones lead the table
      const bool number = rng() % (round + 2) == 0;
      const std::string row = "{" + std::string(number ? "\"n\":1," : "") + body + "}";
      plain += (i ? ",\n" : "") + row;
      full += (i ? ",\n" : "") + ("{\"zz\":0," + row.substr(1));
    }
    plain += "]";
    full += "]";
    const auto got = read(plain), want = read(full);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(got, want);
  }
}
