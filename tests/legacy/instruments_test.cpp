/*
 * Exercises the per-day instrument files from end to end: writing and reading them, deciding when
 * Save rebuilds, wiping old ones, and the rules that turn master rows into values. The early tests
 * use fixed samples and a scripted builder, so file handling is checked apart from selection. The
 * middle ones call the rule functions and then build_main_values and build_futures_values on a
 * small hand-made selection. The last two run the Zerodha builder against a loopback server. All
 * tests use the fixture, which gives them an empty instruments folder and a log that can be read
 * back.
 */
#include "legacy/brokerapi/instruments.h"
#include "legacy/brokerapi/instruments_csv.h"
#include "legacy/brokerapi/instruments_rules.h"
#include "legacy/instruments_fixture.h"

#include "base/log.h"
#include "base/paths.h"
#include "fakes/env_guard.h"
#include "fakes/fake_http_server.h"
#include "legacy/brokerapi/brokerapi_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace velmora::legacy::brokerapi {
namespace {

// Covers three shapes in one value: an index with whole strikes, a cash key with scrips instead of
// options, and a commodity with a fractional strike. The records leave option type and strike
// unset, which the byte checks on the written file rely on. The lists need not agree with each
// other: NIFTY names the expiry 2025-04-09 without having a row for it.
MainInstrumentValues sample_main() {
  MainInstrumentValues v;
  v.option_map.push_back({"NIFTY",
                          false,
                          {{"2025-04-03", 23000, "CE", {"4101", "NIFTY03APR2523000CE", "NFO"}},
                           {"2025-04-03", 23000, "PE", {"4102", "NIFTY03APR2523000PE", "NFO"}}},
                          {}});
  v.option_map.push_back({"NSE", true, {}, {{"RELIANCE", {"2885", "RELIANCE-EQ", "NSE"}}}});
  v.option_map.push_back({"ZINC", false, {{"2025-04-30", 252.5, "CE", {"77", "ZINC25APR252.5CE", "MCX"}}}, {}});
  v.lot_sizes = {{"NIFTY", 75}, {"ZINC", 5000}};
  v.expiries = {{"NIFTY", {"2025-04-03", "2025-04-09"}}, {"MCX", {"2025-04-30"}}, {"ZINC", {"2025-04-30"}}};
  return v;
}

// The four lists of a futures record run in parallel: position 0 of NIFTY is token 5001, expiry
// 2025-04-24, symbol NIFTYAPRFUT, exchange NFO. The separate index maps a commodity to one
// future's token.
FuturesInstrumentValues sample_futures() {
  FuturesInstrumentValues f;
  f.futures = {
      {"NIFTY", {{"5001", "5002"}, {"2025-04-24", "2025-05-29"}, {"NIFTYAPRFUT", "NIFTYMAYFUT"}, {"NFO", "NFO"}}},
      {"ZINC", {{"88"}, {"2025-04-30"}, {"ZINCAPRFUT"}, {"MCX"}}}};
  f.mcx_index = {{"ZINC", "88"}};
  return f;
}

// The path array has a fixed order that other tests index into: 0 is the main file, 1 the lot
// sizes, 4 the commodity index.
TEST_F(LegacyInstruments, FolderAndNamesFollowTheDataFolderAndTheWordTable) {
  EXPECT_EQ(dir_, root_ / "instruments");
  auto paths = instrument_paths(dir_, "AngelOne", TODAY);
  EXPECT_EQ(paths[0].filename(), "2025-03-27AngelOne.p");
  EXPECT_EQ(paths[1].filename(), "2025-03-27AngelOne_lot_size.p");
  EXPECT_EQ(paths[4].filename(), "2025-03-27AngelOne_mcx_indices.p");
  struct Case {
    const char* name;
    const char* word;
    const char* log;
  };
  // A builder has up to three spellings: the name it is looked up by, the word in its file names
  // and the word in its log lines. IIFL writes files as "Iifl", and Kotakneo logs as "Kotak".
  for (const Case& c : {Case{"IIFL", "Iifl", "Iifl"}, Case{"AliceBlue", "AliceBlue", "Aliceblue"},
                        Case{"Kotakneo", "Kotakneo", "Kotak"}}) {
    const auto* b = find_instrument_builder(c.name);
    ASSERT_NE(b, nullptr) << c.name;
    EXPECT_EQ(b->file_word, c.word);
    EXPECT_EQ(b->log_word, c.log);
  }
  // Lookups are exact: a file word is not a builder name.
  EXPECT_EQ(find_instrument_builder("Iifl"), nullptr);
}

// A file goes only if its date is before the given day, its word belongs to a builder, its suffix
// is a known one and it ends in ".p". The table breaks these conditions one or more at a time.
TEST_F(LegacyInstruments, WipeRemovesOnlyOwnStaleFiles) {
  fs::create_directories(dir_);
  struct Entry {
    std::string name;
    bool stays;
  };
  const std::vector<Entry> table = {
      {"2025-03-27AngelOne.p", true},               // today's file
      {"2025-03-27Iifl_fut_indices.p", true},       // today's file
      {"2025-03-27-Dhan-master.bin", true},         // today's master cache
      {"2025-03-26AngelOne.p", false},              // yesterday's own files
      {"2025-03-26Kotakneo_mcx_indices.p", false},  //
      {"2024-12-31Zerodha_lot_size.p", false},      //
      {"2025-03-26-Dhan-master.bin", true},         // the market-data layer's own
      {".tmp-2025-03-26-Dhan-master.bin", true},    // someone's temporary file
      {"2025-03-26AngelOne.p.bak", true},           // foreign
      {"2025-03-26Unknown.p", true},                // not a builder word
      {"2025-03-26AngelOne_other.p", true},         // not a suffix
      {"notes.txt", true},                          // foreign
      {"a.p", true},                                // short name
  };
  for (const auto& e : table) touch(e.name);
  // Matches the name pattern in full, so only the check that it is a regular file and not a folder
  // keeps it.
  fs::create_directories(dir_ / "2025-03-26AngelOne_expiry.p");  // a subfolder, even one with our shape
  auto removed = wipe_stale_instrument_files(dir_, TODAY);
  auto left = listing();
  for (const auto& e : table) EXPECT_EQ(left.count(e.name), e.stays ? 1u : 0u) << e.name;
  EXPECT_EQ(left.count("2025-03-26AngelOne_expiry.p"), 1u);
  // The returned list must name the removed files only: the three rows of the table marked false.
  EXPECT_EQ(removed.size(), 3u);
}

TEST_F(LegacyInstruments, FilesReadBackEqualIncludingFractionalStrikes) {
  fs::create_directories(dir_);
  // The writer is given the file word "Iifl", whereas the reader below takes the builder name
  // "IIFL" and finds the word itself. Swapping the two makes the reader throw.
  InstrumentWriter out(dir_, "Iifl", TODAY);
  out.write_main(sample_main());
  out.write_futures(sample_futures());
  // Nothing but the five files: temporaries are renamed away.
  EXPECT_EQ(listing().size(), 5u);
  auto back = read_instrument_files("IIFL", TODAY, dir_);
  EXPECT_EQ(back.main, sample_main());
  EXPECT_EQ(back.futures, sample_futures());
  // Key order and the JSON shape are what other readers see.
  std::ifstream in(dir_ / "2025-03-27Iifl.p");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_LT(text.find("\"NIFTY\""), text.find("\"NSE\""));
  EXPECT_LT(text.find("\"NSE\""), text.find("\"ZINC\""));
  EXPECT_NE(text.find(R"(["2025-04-03",23000,"CE",{"token":"4101")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(["2025-04-30",252.5,"CE")"), std::string::npos) << text;
  // Records without an option type or strike keep their three fields, and what is read back is
  // written again byte for byte.
  EXPECT_NE(text.find(R"({"token":"4101","symbol":"NIFTY03APR2523000CE","Exchange":"NFO"})"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("opt_type"), std::string::npos);
  EXPECT_EQ(text.find("strike"), std::string::npos);
  // This folder lies inside dir_, so it would count in listing(); the check for five files is
  // therefore made before it is created.
  const fs::path again = dir_ / "again";
  fs::create_directories(again);
  InstrumentWriter rewrite(again, "Iifl", TODAY);
  rewrite.write_main(back.main);
  rewrite.write_futures(back.futures);
  const auto first = instrument_paths(dir_, "Iifl", TODAY);
  const auto second = instrument_paths(again, "Iifl", TODAY);
  auto bytes = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  // Compares the five files pair by pair, so a number or field that changes its spelling on the
  // way through the reader is caught even if the values still compare equal.
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(bytes(first[i]), bytes(second[i])) << first[i];

  // A record carrying both round-trips them.
  MainInstrumentValues typed = sample_main();
  // Entry 2 is ZINC with its single 252.5 row. The other records stay without type and strike, so
  // one file now mixes both kinds of record.
  typed.option_map[2].options[0].record.opt_type = "CE";
  typed.option_map[2].options[0].record.strike = 252.5;
  // Replaces only the main set. The futures files from the earlier rewrite are still in the
  // folder, which the reader needs because it reads all five.
  rewrite.write_main(typed);
  EXPECT_EQ(read_instrument_files("IIFL", TODAY, again).main, typed);
  EXPECT_NE(bytes(second[0]).find(R"("symbol":"ZINC25APR252.5CE","opt_type":"CE","strike":252.5,"Exchange":"MCX")"),
            std::string::npos)
      << bytes(second[0]);
}

// Two kinds of error are kept apart: a name that is no builder is an invalid_argument, while files
// that are missing or cannot be parsed are a runtime_error.
TEST_F(LegacyInstruments, ReaderRefusesUnknownBuilderMissingAndMalformedFiles) {
  fs::create_directories(dir_);
  EXPECT_THROW(read_instrument_files("Iifl", TODAY, dir_), std::invalid_argument);
  EXPECT_THROW(read_instrument_files("IIFL", TODAY, dir_), std::runtime_error);
  InstrumentWriter out(dir_, "Iifl", TODAY);
  out.write_main(sample_main());
  out.write_futures(sample_futures());
  // The closing brace is missing. A valid set was written just before, so this file is the only
  // reason for the refusal. The stream is a temporary, closed at the end of the statement, so the
  // text is on disk before the read.
  std::ofstream(dir_ / "2025-03-27Iifl_expiry.p") << R"({"NIFTY": "2025-04-03")";
  EXPECT_THROW(read_instrument_files("IIFL", TODAY, dir_), std::runtime_error);
}

// Hand-edited files: a key named twice keeps its first place with the later value, as a JSON tree
// reads it; a value of the wrong kind is a malformed file, never a silently empty one.
TEST_F(LegacyInstruments, ReaderTakesRepeatedKeysAsATreeDoesAndRefusesWrongKinds) {
  fs::create_directories(dir_);
  InstrumentWriter out(dir_, "Iifl", TODAY);
  out.write_main(sample_main());
  out.write_futures(sample_futures());
  const auto paths = instrument_paths(dir_, "Iifl", TODAY);
  // NSE is named twice. The later, empty object replaces the first one with its scrips, but the
  // key keeps its place ahead of NIFTY. The null for NIFTY reads as an entry without options, not
  // as an error.
  std::ofstream(paths[0]) << R"({"NSE":{"A":{"token":"1","symbol":"A-EQ","Exchange":"NSE"},)"
                             R"("B":{"token":"2","symbol":"B-EQ","Exchange":"NSE"},)"
                             R"("A":{"token":"3","symbol":"A-BE","Exchange":"NSE"}},"NIFTY":null,"NSE":{}})";
  // NIFTY ends as 50, in first place, and 5000.0 is accepted as the whole number 5000.
  std::ofstream(paths[1]) << R"({"NIFTY":75,"ZINC":5000.0,"NIFTY":50})";
  const auto back = read_instrument_files("IIFL", TODAY, dir_);
  ASSERT_EQ(back.main.option_map.size(), 2u);
  EXPECT_EQ(back.main.option_map[0], (OptionMapEntry{"NSE", true, {}, {}}));
  EXPECT_EQ(back.main.option_map[1], (OptionMapEntry{"NIFTY", false, {}, {}}));
  EXPECT_EQ(back.main.lot_sizes, (std::vector<std::pair<std::string, std::int64_t>>{{"NIFTY", 50}, {"ZINC", 5000}}));

  // The same rule one level down: scrip A takes the later record with token 3 but stays ahead of
  // B.
  std::ofstream(paths[0]) << R"({"NSE":{"A":{"token":"1","symbol":"A-EQ","Exchange":"NSE"},)"
                             R"("B":{"token":"2","symbol":"B-EQ","Exchange":"NSE"},)"
                             R"("A":{"token":"3","symbol":"A-BE","Exchange":"NSE"}}})";
  const auto scrips = read_instrument_files("IIFL", TODAY, dir_).main.option_map.at(0).scrips;
  EXPECT_EQ(scrips, (std::vector<std::pair<std::string, InstrumentRecord>>{{"A", {"3", "A-BE", "NSE"}},
                                                                           {"B", {"2", "B-EQ", "NSE"}}}));

  // In order: a token that is a number, a strike that is a string, an option row without its
  // record, a string where the rows belong, and an array at the top level.
  for (const char* bad : {R"({"NSE":{"A":{"token":1,"symbol":"A-EQ","Exchange":"NSE"}}})",
                          R"({"NIFTY":[["2025-04-03","23000","CE",{"token":"1","symbol":"X","Exchange":"NFO"}]]})",
                          R"({"NIFTY":[["2025-04-03",23000,"CE"]]})", R"({"NIFTY":"options"})", "[]"}) {
    SCOPED_TRACE(bad);
    std::ofstream(paths[0]) << bad;
    EXPECT_THROW(read_instrument_files("IIFL", TODAY, dir_), std::runtime_error);
  }
}

// Counts its runs and writes what it is told to; throws where asked.
struct ScriptedBuild {
  // Raised before either throw, so failed runs are counted too.
  int runs = 0;
  bool fail_after_main = false;
  bool fail_before_main = false;

  // The returned function holds this object's address, so the ScriptedBuild must outlive the
  // Instruments using it. The flags are read when the build runs, which lets a test clear one
  // between two calls of Save.
  Instruments::Builder builder() {
    return [this](const Day&, InstrumentWriter& out) {
      ++runs;
      if (fail_before_main) throw std::runtime_error("strike is not a number: 'abc'");
      out.write_main(sample_main());
      // write_main has finished by this point, so its three files are already on disk when the
      // build fails.
      if (fail_after_main) throw std::runtime_error("no rows for GOLD futures");
      out.write_futures(sample_futures());
    };
  }
};

// The folder does not exist at the start, since the fixture removes it; the first Save has to
// create it.
TEST_F(LegacyInstruments, SaveSkipsOnlyWhenAllFiveArePresent) {
  ScriptedBuild angel;
  Instruments inst({{"AngelOne", angel.builder()}}, [] { return TODAY; });
  inst.Save({"AngelOne"});
  EXPECT_EQ(angel.runs, 1);
  EXPECT_EQ(listing().size(), 5u);
  inst.Save({"AngelOne"});
  EXPECT_EQ(angel.runs, 1) << "all five present: nothing is built";
  // One missing file is enough: the builder writes both halves again rather than filling the gap.
  fs::remove(dir_ / "2025-03-27AngelOne_fut_indices.p");
  inst.Save({"AngelOne"});
  EXPECT_EQ(angel.runs, 2) << "four of five present: the whole set is rebuilt";
  EXPECT_EQ(listing().size(), 5u);
  EXPECT_NO_THROW(read_instrument_files("AngelOne", TODAY, dir_));
}

// Having five files is not sufficient for a skip; the set must also parse. The two damages are an
// empty file and one cut off in the middle of its JSON.
TEST_F(LegacyInstruments, SaveRebuildsADaysSetThatDoesNotReadBack) {
  ScriptedBuild angel;
  Instruments inst({{"AngelOne", angel.builder()}}, [] { return TODAY; });
  inst.Save({"AngelOne"});
  ASSERT_EQ(angel.runs, 1);
  for (const char* damage : {"", "{\"NIFTY\":"}) {
    SCOPED_TRACE(damage);
    std::ofstream(dir_ / "2025-03-27AngelOne_expiry.p", std::ios::trunc) << damage;  // a rename lost to a crash
    // The count is compared with its value before this pass, so the check holds for either damage.
    const int before = angel.runs;
    inst.Save({"AngelOne"});
    EXPECT_EQ(angel.runs, before + 1);
    EXPECT_NO_THROW(read_instrument_files("AngelOne", TODAY, dir_));
  }
}

// A part file's name is a dot, the target file's name, the writer's process id and ".part". It is
// swept when no process with that id runs, whatever its date. Saving AngelOne also clears the dead
// Zerodha part file, so the sweep is not limited to the builder being saved.
TEST_F(LegacyInstruments, SaveSweepsThePartFilesOfBuildsThatDied) {
  fs::create_directories(dir_);
  // The parent of this process is alive: its build may still be writing.
  const std::string living = ".2025-03-27Zerodha.p." + std::to_string(::getppid()) + ".part";
  // No process has a number this large: the build that wrote it is gone.
  const std::string dead = ".2025-03-27AngelOne.p.999999999.part";
  const std::string dead_yesterday = ".2025-03-26Zerodha_lot_size.p.999999998.part";
  const std::string foreign = ".notes.999999999.part";
  for (const auto& name : {living, dead, dead_yesterday, foreign}) touch(name);
  ScriptedBuild angel;
  Instruments({{"AngelOne", angel.builder()}}, [] { return TODAY; }).Save({"AngelOne"});
  const auto left = listing();
  EXPECT_EQ(left.count(dead), 0u);
  EXPECT_EQ(left.count(dead_yesterday), 0u);
  EXPECT_EQ(left.count(living), 1u) << "a living build's part file stays";
  EXPECT_EQ(left.count(foreign), 1u) << "only the builders' own names are swept";
}

// Puts down a full set dated the day before, plus today's master cache.
TEST_F(LegacyInstruments, SaveWipesYesterdayBeforeBuilding) {
  fs::create_directories(dir_);
  for (auto suffix : INSTRUMENT_SUFFIXES) touch("2025-03-26AngelOne" + std::string(suffix) + ".p");
  touch("2025-03-27-Dhan-master.bin");
  ScriptedBuild angel;
  Instruments({{"AngelOne", angel.builder()}}, [] { return TODAY; }).Save({"AngelOne"});
  EXPECT_EQ(angel.runs, 1);
  auto left = listing();
  // Five new files and the master cache; one of yesterday's files left behind would raise the
  // count.
  EXPECT_EQ(left.size(), 6u);
  EXPECT_EQ(left.count("2025-03-27-Dhan-master.bin"), 1u);
  EXPECT_EQ(left.count("2025-03-26AngelOne.p"), 0u);
}

// Names are handled in the order given and are not checked up front. AngelOne is built, Nobody
// throws, and Zerodha behind it is not reached.
TEST_F(LegacyInstruments, UnknownNameRaisesAfterTheBuildersBeforeIt) {
  ScriptedBuild angel;
  ScriptedBuild zerodha;
  Instruments inst({{"AngelOne", angel.builder()}, {"Zerodha", zerodha.builder()}}, [] { return TODAY; });
  EXPECT_THROW(inst.Save({"AngelOne", "Nobody", "Zerodha"}), std::invalid_argument);
  EXPECT_EQ(angel.runs, 1);
  EXPECT_EQ(zerodha.runs, 0);
  // A builder name known to the table but given no builder is refused the same way.
  EXPECT_THROW(inst.Save({"Upstox"}), std::invalid_argument);
}

// An exception from a builder is turned into a log line and does not leave Save, unlike an unknown
// name, which does throw.
TEST_F(LegacyInstruments, FailedBuildLogsOneLineKeepsEarlierFilesAndRebuildsNextTime) {
  ScriptedBuild kotak;
  kotak.fail_after_main = true;
  Instruments inst({{"Kotakneo", kotak.builder()}}, [] { return TODAY; });
  EXPECT_NO_THROW(inst.Save({"Kotakneo"}));
  // The main half stays as written: three files, and neither of the two futures files.
  EXPECT_EQ(listing(), (std::set<std::string>{"2025-03-27Kotakneo.p", "2025-03-27Kotakneo_lot_size.p",
                                              "2025-03-27Kotakneo_expiry.p"}));
  std::string log = log_text();
  EXPECT_NE(log.find("ERROR - [run:"), std::string::npos) << log;
  // The line carries the builder's log word, "Kotak", not the name "Kotakneo" that Save was given.
  EXPECT_NE(log.find("Error in Kotak Token: no rows for GOLD futures"), std::string::npos) << log;

  kotak.fail_after_main = false;
  // With three of five files present the set is incomplete, so this call builds again and
  // completes it.
  inst.Save({"Kotakneo"});
  EXPECT_EQ(kotak.runs, 2);
  EXPECT_EQ(listing().size(), 5u);

  ScriptedBuild alice;
  alice.fail_before_main = true;
  // Calls run directly, which swallows the failure in the same way as Save.
  EXPECT_NO_THROW(Instruments({{"AliceBlue", alice.builder()}}, [] { return TODAY; }).run("AliceBlue"));
  // Kotakneo's five files are still in the folder, so the check goes by name and not by an empty
  // listing.
  for (const auto& name : listing()) EXPECT_EQ(name.find("AliceBlue"), std::string::npos) << name;
  EXPECT_NE(log_text().find("Error in Aliceblue Token: strike is not a number: 'abc'"), std::string::npos);
}

// ---------------------------------------------------------------- selection rules

MasterRow row(std::string token, std::string expiry, double strike = 0, std::string type = "CE",
              std::string name = "NIFTY", std::int64_t lot = 75) {
  // The symbol is the name followed by the token, so row("1", ...) gets "NIFTY1". The exchange is
  // fixed to NFO; callers needing another one overwrite it.
  return {token, name + token, name, std::move(expiry), std::move(type), "NFO", strike, lot};
}

std::vector<std::string> tokens(const FuturesRecord& f) { return f.token; }

// Both readers take the same text. The paise one divides by 100 first, and without keep_fraction
// the rest after the point is cut, not rounded: "2350099.0" becomes 23500.99 and then 23500.
TEST_F(LegacyInstruments, StrikesFromPaiseAndRupees) {
  struct Case {
    const char* text;
    bool keep_fraction;
    double paise_value;
    double rupee_value;
  };
  const Case table[] = {
      {"2350050", false, 23500, 2350050},    // a paise value of whole rupees and a half: the rupee below
      {"2350099.0", false, 23500, 2350099},  //
      {"25250", true, 252.5, 25250},         // a commodity with fractional strikes keeps the half
      {"252.5", true, 2.525, 252.5},         //
      {"252.5", false, 2, 252},              //
      {" 100 ", false, 1, 100},              // padding around a number is tolerated
  };
  for (const auto& c : table) {
    EXPECT_DOUBLE_EQ(strike_from_paise(c.text, c.keep_fraction), c.paise_value) << c.text;
    EXPECT_DOUBLE_EQ(strike_from_rupees(c.text, c.keep_fraction), c.rupee_value) << c.text;
  }
  // "12x" starts with a number and "nan" and "inf" are texts that common number parsers accept, so
  // these need a refusal of their own beyond a failed conversion.
  for (const char* bad : {"", "abc", "12x", "nan", "inf"}) {
    EXPECT_THROW(strike_from_paise(bad, false), std::runtime_error) << bad;
    EXPECT_THROW(strike_from_rupees(bad, true), std::runtime_error) << bad;
  }
}

// Rows repeat each other when expiry, strike and type agree. The rules differ in what a repeat
// means: drop it, drop it only if the whole row is identical, or fail the build.
TEST_F(LegacyInstruments, DeduplicationRules) {
  const MasterRow first = row("1", "2025-04-03", 23000);
  MasterRow other_token = first;
  other_token.token = "2";
  // row() would give it token 3 and symbol NIFTY3. Both are set back to those of the first row, so
  // the two end up equal in all fields.
  MasterRow whole_same = row("3", "2025-04-03", 23000.0);
  whole_same.token = "1";
  whole_same.symbol = first.symbol;
  const MasterRow other_type = row("4", "2025-04-03", 23000, "PE");
  struct Case {
    const char* what;
    std::vector<MasterRow> rows;
    Dedup dedup;
    std::vector<std::string> kept;  // tokens; empty means the build fails
  };
  // The second and fourth cases start with the same pair of identical rows: identical_rows_only
  // drops one, while none refuses them. The third shows that under identical_rows_only a different
  // token is already a conflict.
  const std::vector<Case> table = {
      {"first per key keeps the first", {first, other_token, other_type}, Dedup::first_per_key, {"1", "4"}},
      {"identical rows drop", {first, whole_same, other_type}, Dedup::identical_rows_only, {"1", "4"}},
      {"a differing repeat fails", {first, other_token}, Dedup::identical_rows_only, {}},
      {"none fails on any repeat", {first, whole_same}, Dedup::none, {}},
      {"none keeps distinct keys", {first, other_type}, Dedup::none, {"1", "4"}},
  };
  for (const auto& c : table) {
    if (c.kept.empty()) {
      // The rows are named NIFTY but passed under the key SENSEX and are still kept in the other
      // cases, so option_rows does not filter by name; the caller must hand it the right rows.
      EXPECT_THROW(option_rows("SENSEX", c.rows, c.dedup), std::runtime_error) << c.what;
      continue;
    }
    std::vector<std::string> got;
    for (const auto& r : option_rows("SENSEX", c.rows, c.dedup)) got.push_back(r.record.token);
    EXPECT_EQ(got, c.kept) << c.what;
  }
}

// The nearest expiry, 2025-04-03, has two rows with lots 75 and 50, and the first of them in
// master order decides. The first_row rule ignores dates and takes 25.
TEST_F(LegacyInstruments, LotSizeRules) {
  // Master order puts a later expiry first.
  std::vector<MasterRow> rows = {row("1", "2025-05-29", 0, "CE", "NIFTY", 25),
                                 row("2", "2025-04-03", 0, "CE", "NIFTY", 75),
                                 row("3", "2025-04-03", 0, "PE", "NIFTY", 50)};
  EXPECT_EQ(lot_size("NIFTY", rows, LotRule::nearest_expiry), 75);
  EXPECT_EQ(lot_size("NIFTY", rows, LotRule::first_row), 25);
  // There is no default lot: an empty list is an error.
  EXPECT_THROW(lot_size("NIFTY", {}, LotRule::first_row), std::runtime_error);
}

// select_futures takes no day, so it does not drop expired rows: 2025-03-25 is before TODAY and is
// kept. The day is applied by build_futures_values.
TEST_F(LegacyInstruments, FuturesRules) {
  auto fut = [](std::string token, std::string expiry) { return row(std::move(token), std::move(expiry), 0, "FUT"); };
  struct Case {
    const char* what;
    std::vector<MasterRow> rows;
    FuturesRule rule;
    std::vector<std::string> kept;
  };
  // Results come out by expiry whatever the input order. Month-end groups by year and month, so
  // March 2025 and March 2026 both stay. In the capped case, x (4 March) loses to a (25 March)
  // before the three nearest are counted; otherwise x would take a place and push out c.
  const std::vector<Case> table = {
      {"month-end keeps each month's last",
       {fut("a", "2025-03-25"), fut("b", "2025-03-04"), fut("c", "2025-04-29")},
       FuturesRule::month_end,
       {"a", "c"}},
      {"month-end keeps months a year apart apart",
       {fut("a", "2025-03-25"), fut("b", "2026-03-31")},
       FuturesRule::month_end,
       {"a", "b"}},
      {"month-end without a cap keeps all months",
       {fut("a", "2025-03-25"), fut("b", "2025-04-29"), fut("c", "2025-05-27"), fut("d", "2025-06-24")},
       FuturesRule::month_end,
       {"a", "b", "c", "d"}},
      {"capped month-end keeps three",
       {fut("d", "2025-06-24"), fut("a", "2025-03-25"), fut("x", "2025-03-04"), fut("b", "2025-04-29"),
        fut("c", "2025-05-27")},
       FuturesRule::month_end_nearest_three,
       {"a", "b", "c"}},
      {"nearest three of four",
       {fut("d", "2025-06-24"), fut("a", "2025-03-25"), fut("b", "2025-04-29"), fut("c", "2025-05-27")},
       FuturesRule::nearest_three,
       {"a", "b", "c"}},
      {"all listed", {fut("b", "2025-04-29"), fut("a", "2025-03-25")}, FuturesRule::all_listed, {"a", "b"}},
      {"nothing listed", {}, FuturesRule::nearest_three, {}},
  };
  // An empty input gives an empty record and no error. A commodity listed without futures rows is
  // refused only in build_futures_values.
  for (const auto& c : table) EXPECT_EQ(tokens(select_futures(c.rows, c.rule)), c.kept) << c.what;
  FuturesRecord one = select_futures({fut("a", "2025-03-25")}, FuturesRule::all_listed);
  EXPECT_EQ(one.expiry, std::vector<std::string>{"2025-03-25"});
  EXPECT_EQ(one.symbol, std::vector<std::string>{"NIFTYa"});
  EXPECT_EQ(one.exchange, std::vector<std::string>{"NFO"});
  // Month-end has to read the date to group it, so a date in another form fails instead of landing
  // in a wrong month.
  EXPECT_THROW(select_futures({fut("a", "25-Mar-2025")}, FuturesRule::month_end), std::runtime_error);
}

// A small master: every index with one option pair, cash scrips, and commodities in three shapes.
MasterSelection small_master() {
  MasterSelection s;
  for (const char* key : {"BANKNIFTY", "NIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "BANKEX"}) {
    IndexSelection idx;
    idx.key = key;
    // The later expiry comes first, so a sorted expiry list in the results cannot simply be the
    // input order.
    idx.options = {row(std::string(key) + "1", "2025-04-09", 100, "CE", key),
                   row(std::string(key) + "2", "2025-04-03", 100, "PE", key)};
    idx.futures = {row(std::string(key) + "F", "2025-04-24", 0, "FUT", key)};
    s.indices.push_back(std::move(idx));
  }
  s.nse = {{"RELIANCE", row("2885", "", 0, "", "RELIANCE")}};
  s.bse = {{"TCS", row("532540", "", 0, "", "TCS")}};
  // row() fixes the exchange to NFO, so it is replaced here.
  auto mcx = [](std::string token, std::string name, std::string expiry, double strike, std::int64_t lot) {
    MasterRow r = row(std::move(token), std::move(expiry), strike, "CE", std::move(name), lot);
    r.exchange = "MCX";
    return r;
  };
  // ZINC has options only, GOLD both, SILVER futures only; names in order of first occurrence.
  s.mcx_options = {mcx("z1", "ZINC", "2025-04-30", 252.5, 5000), mcx("g1", "GOLD", "2025-05-26", 90000, 1),
                   mcx("g2", "GOLD", "2025-04-24", 91000, 100)};
  // SILVER is placed before GOLD, and within SILVER the July contract before May's, so that name
  // order is seen to be kept while contracts are sorted by date.
  s.mcx_futures = {{"SILVER", {mcx("s2", "SILVER", "2025-07-04", 0, 30), mcx("s1", "SILVER", "2025-05-05", 0, 30)}},
                   {"GOLD", {mcx("gf", "GOLD", "2025-06-05", 0, 100)}}};
  // With this set, the tests below find a combined "MCX" entry in the expiry lists right after the
  // six indices.
  s.mcx_expiry_key = true;
  return s;
}

// Keeps the pairs' order and does not sort, because the order of the keys is part of what the
// callers compare.
template <typename T>
std::vector<std::string> keys(const std::vector<std::pair<std::string, T>>& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(p.first);
  return out;
}

// The indices lead with the same six keys, but the lists differ after that: the option map goes on
// with NSE, BSE and the commodities, lot sizes have no cash keys, and expiries put MCX at index 6.
// The positions used below follow from this.
TEST_F(LegacyInstruments, ValuesKeepKeyOrdersAndCommodityShapes) {
  MasterSelection s = small_master();
  MainInstrumentValues main = build_main_values(s, TODAY);
  std::vector<std::string> map_keys;
  for (const auto& e : main.option_map) map_keys.push_back(e.key);
  EXPECT_EQ(map_keys, (std::vector<std::string>{"BANKNIFTY", "NIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "BANKEX",
                                                "NSE", "BSE", "ZINC", "GOLD"}));
  EXPECT_EQ(keys(main.lot_sizes), (std::vector<std::string>{"BANKNIFTY", "NIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX",
                                                            "BANKEX", "ZINC", "GOLD"}));
  EXPECT_EQ(main.lot_sizes.back().second, 100);  // GOLD: the nearest expiry's lot
  EXPECT_EQ(keys(main.expiries).at(6), "MCX");
  // The union over the commodities in date order: GOLD's 24 April, ZINC's 30 April, GOLD's 26 May.
  EXPECT_EQ(main.expiries.at(6).second, (std::vector<std::string>{"2025-04-24", "2025-04-30", "2025-05-26"}));
  EXPECT_EQ(main.expiries.at(1).second, (std::vector<std::string>{"2025-04-03", "2025-04-09"}));
  EXPECT_DOUBLE_EQ(main.option_map.at(8).options.at(0).strike, 252.5);
  EXPECT_EQ(main.option_map.at(6).scrips.at(0).second.token, "2885");

  FuturesInstrumentValues fut = build_futures_values(s, TODAY);
  EXPECT_EQ(keys(fut.futures), (std::vector<std::string>{"BANKNIFTY", "NIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX",
                                                         "BANKEX", "SILVER", "GOLD"}));
  // The reference token is that of the nearest future: s1 expires on 5 May and s2 on 4 July,
  // although s2 is listed first.
  EXPECT_EQ(fut.mcx_index, (std::vector<std::pair<std::string, std::string>>{{"SILVER", "s1"}, {"GOLD", "gf"}}));
  EXPECT_EQ(fut.futures.at(6).second.token, (std::vector<std::string>{"s1", "s2"}));
  // ZINC has no futures: no futures record and no reference token.
  for (const auto& [name, _] : fut.futures) EXPECT_NE(name, "ZINC");
}

TEST_F(LegacyInstruments, ContractsExpiredBeforeTheDayAreLeftOutAndAKeyLeftWithNoneFails) {
  MasterSelection s = small_master();
  // Puts a copy of the first row in front of the list and then changes its token and expiry, so
  // the expired row is the one a first-row pick would hit. Inserting a vector's own element by
  // const reference is allowed by the standard.
  const auto add_expired = [](std::vector<MasterRow>& rows, std::string token) {
    rows.insert(rows.begin(), rows.front());
    rows.front().token = std::move(token);
    rows.front().expiry = "2025-03-20";
  };
  add_expired(s.indices[1].options, "NIFTY-OLD");
  // Were the expired row counted, its 2025-03-20 would be the nearest expiry and the lot would
  // come out as 50, not 75.
  s.indices[1].options.front().lot = 50;  // the nearest live expiry's lot must win
  add_expired(s.indices[4].futures, "SENSEX-OLD");
  add_expired(s.mcx_options, "ZINC-OLD");
  add_expired(s.mcx_futures[0].second, "SILVER-OLD");
  // Expiring today is still live.
  s.indices[4].futures.push_back(s.indices[4].futures.front());
  // Added behind the April contract although it expires earlier, so the expected order also shows
  // that the live rows are sorted.
  s.indices[4].futures.back().token = "SENSEX-TODAY";
  s.indices[4].futures.back().expiry = "2025-03-27";

  const MainInstrumentValues main = build_main_values(s, TODAY);
  EXPECT_EQ(main.expiries.at(1).second, (std::vector<std::string>{"2025-04-03", "2025-04-09"}));
  EXPECT_EQ(main.lot_sizes.at(1).second, 75);
  EXPECT_EQ(main.option_map.at(1).options.size(), 2u);
  EXPECT_EQ(main.expiries.at(6).second, (std::vector<std::string>{"2025-04-24", "2025-04-30", "2025-05-26"}));
  const FuturesInstrumentValues fut = build_futures_values(s, TODAY);
  // SENSEX-OLD is gone, and the contract expiring on the day stays and comes first: the cut is
  // "before the day", not "up to the day".
  EXPECT_EQ(fut.futures.at(4).second.token, (std::vector<std::string>{"SENSEX-TODAY", "SENSEXF"}));
  EXPECT_EQ(fut.mcx_index.at(0), (std::pair<std::string, std::string>{"SILVER", "s1"}));

  // A key whose contracts have all expired fails the build, so the next sign-in downloads again.
  const Day later{2025y, std::chrono::April, 10d};
  EXPECT_THROW(build_main_values(s, later), std::runtime_error);  // every NIFTY option expired
  MasterSelection futures_gone = small_master();
  // On 1 May the index futures of 24 April are past, while SILVER and GOLD still have live ones. A
  // single key left with none is enough to fail the whole build.
  EXPECT_THROW(build_futures_values(futures_gone, Day{2025y, std::chrono::May, 1d}), std::runtime_error);
}

// Each case spoils one thing in an otherwise good selection. The flag says which half must notice:
// if it is false, the main values still build and only the futures values throw.
TEST_F(LegacyInstruments, MalformedSelectionsFailTheBuild) {
  struct Case {
    const char* what;
    std::function<void(MasterSelection&)> spoil;
    bool main_fails;
  };
  const std::vector<Case> table = {
      {"an index without rows", [](MasterSelection& s) { s.indices[3].options.clear(); }, true},
      {"a SENSEX duplicate",
       [](MasterSelection& s) {
         // The rule is switched to none first, since a repeat only counts as an error under a rule
         // that refuses it.
         s.indices[4].dedup = Dedup::none;
         s.indices[4].options.push_back(s.indices[4].options.front());
       },
       true},
      {"a repeated NSE scrip",
       [](MasterSelection& s) {
         s.nse_dedup = Dedup::none;
         s.nse.push_back(s.nse.front());
       },
       true},
      {"an expiry that is no date", [](MasterSelection& s) { s.indices[0].options[0].expiry = "09APR2025"; }, true},
      {"a commodity future name with no rows", [](MasterSelection& s) { s.mcx_futures[1].second.clear(); }, false},
  };
  for (const auto& c : table) {
    // A new selection for each case, so one case's damage does not reach the next.
    MasterSelection s = small_master();
    c.spoil(s);
    if (c.main_fails) {
      EXPECT_THROW(build_main_values(s, TODAY), std::runtime_error) << c.what;
    } else {
      EXPECT_NO_THROW(build_main_values(s, TODAY)) << c.what;
      EXPECT_THROW(build_futures_values(s, TODAY), std::runtime_error) << c.what;
    }
  }
  // A repeated BSE scrip under first per key is kept once.
  MasterSelection s = small_master();
  // A second TCS with another token. Entry 7 of the option map is BSE, and it must still hold one
  // scrip.
  s.bse.push_back({"TCS", row("999", "", 0, "", "TCS")});
  EXPECT_EQ(build_main_values(s, TODAY).option_map.at(7).scrips.size(), 1u);
}

// ---------------------------------------------------------------- Zerodha's master

// NIFTYNXT50 comes first in master order, with its own lot size; SENSEX has three futures over two
// months; BANKNIFTY repeats a key; commodities carry decimal strikes.
constexpr std::string_view KITE_MASTER =
    "instrument_token,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,lot_size,instrument_type,"
    "segment,exchange\n"
    "901,1,NIFTYNXT5025APR65000CE,\"NIFTYNXT50\",0,2025-04-24,65000,0.05,25,CE,NFO-OPT,NFO\n"
    "902,1,NIFTYNXT5025APRFUT,\"NIFTYNXT50\",0,2025-04-24,0,0.05,25,FUT,NFO-FUT,NFO\n"
    "101,1,NIFTY25APR23000CE,\"NIFTY\",0,2025-04-03,23000,0.05,75,CE,NFO-OPT,NFO\n"
    "102,1,NIFTY25APR23000PE,\"NIFTY\",0,2025-04-03,23000,0.05,75,PE,NFO-OPT,NFO\n"
    "103,1,NIFTY25APRFUT,\"NIFTY\",0,2025-04-24,0,0.05,75,FUT,NFO-FUT,NFO\n"
    "201,1,BANKNIFTY25APR50000CE,\"BANKNIFTY\",0,2025-04-24,50000,0.05,30,CE,NFO-OPT,NFO\n"
    "202,1,BANKNIFTY25APR50000CEX,\"BANKNIFTY\",0,2025-04-24,50000,0.05,30,CE,NFO-OPT,NFO\n"
    "203,1,BANKNIFTY25APRFUT,\"BANKNIFTY\",0,2025-04-24,0,0.05,30,FUT,NFO-FUT,NFO\n"
    "204,1,BANKNIFTY25APR51000PE,,0,2025-04-24,51000,0.05,30,PE,NFO-OPT,NFO\n"
    "301,1,FINNIFTY25APR24000PE,\"FINNIFTY\",0,2025-04-24,24000,0.05,65,PE,NFO-OPT,NFO\n"
    "401,1,MIDCPNIFTY25APR12000CE,\"MIDCPNIFTY\",0,2025-04-24,12000,0.05,120,CE,NFO-OPT,NFO\n"
    "501,1,SENSEX2540175000CE,\"SENSEX\",0,2025-04-01,75000,0.05,20,CE,BFO-OPT,BFO\n"
    "502,1,SENSEX25MAR04FUT,\"SENSEX\",0,2025-03-04,0,0.05,20,FUT,BFO-FUT,BFO\n"
    "503,1,SENSEX25MARFUT,\"SENSEX\",0,2025-03-25,0,0.05,20,FUT,BFO-FUT,BFO\n"
    "504,1,SENSEX25APRFUT,\"SENSEX\",0,2025-04-29,0,0.05,20,FUT,BFO-FUT,BFO\n"
    "601,1,BANKEX25APR55000CE,\"BANKEX\",0,2025-04-29,55000,0.05,30,CE,BFO-OPT,BFO\n"
    "701,2885,RELIANCE,\"RELIANCE INDUSTRIES\",0,,0,0.1,1,EQ,NSE,NSE\n"
    "702,2885,RELIANCE,\"RELIANCE INDUSTRIES\",0,,0,0.1,1,EQ,NSE,NSE\n"
    "703,0,NIFTY 50,NIFTY 50,0,,0,0,0,EQ,INDICES,NSE\n"
    "801,500325,RELIANCE,\"RELIANCE INDUSTRIES\",0,,0,0.05,1,EQ,BSE,BSE\n"
    "1001,1,ZINC25APR252.5CE,\"ZINC\",0,2025-04-30,252.5,0.05,5000,CE,MCX-OPT,MCX\n"
    "1002,1,ZINC25APRFUT,\"ZINC\",0,2025-04-30,0,0.05,5000,FUT,MCX-FUT,MCX\n"
    "1003,1,ALUMINI25APRFUT,\"ALUMINI\",0,2025-04-30,0,0.05,1000,FUT,MCX-FUT,MCX\n";

// Serves one master text at /instruments and counts requests. The handler reaches body_ through
// this, so body_ is declared before server_ to be built first and destroyed last, and the object
// has to stay where it was constructed.
class KiteMaster {
 public:
  explicit KiteMaster(std::string body)
      : body_(std::move(body)), server_([this](const fakes::FakeRequest& req) {
          fakes::FakeReply reply;
          reply.content_type = "text/csv";
          if (req.path() != "/instruments") {
            reply.status = 404;
          } else {
            reply.body = body_;
          }
          return reply;
        }) {}
  // Sends the Zerodha download to the loopback server and makes waits return at once. The object
  // must still be alive while these options are in use, since the address is its server's.
  marketdata::DownloadOptions options() const {
    marketdata::DownloadOptions o;
    o.hosts.kite = server_.origin();
    o.sleep = [](double) {};
    return o;
  }
  int requests() const { return server_.requests(); }

 private:
  std::string body_;
  fakes::FakeHttpServer server_;
};

// Returns a reference into the given files, which must outlive it. A missing key throws, so the
// test fails there and does not go on with an empty entry.
const OptionMapEntry& entry(const InstrumentFiles& f, std::string_view key) {
  for (const auto& e : f.main.option_map) {
    if (e.key == key) return e;
  }
  throw std::out_of_range(std::string(key));
}

// Runs the real builder over KITE_MASTER: download, CSV parsing, selection, writing and reading
// back.
TEST_F(LegacyInstruments, ZerodhaMasterBuildsTheFiveFiles) {
  KiteMaster kite{std::string(KITE_MASTER)};
  Instruments inst({{"Zerodha", zerodha_instruments(kite.options())}}, [] { return TODAY; });
  inst.Save({"Zerodha"});
  auto files = read_instrument_files("Zerodha", TODAY, dir_);

  // NIFTY holds NIFTY's rows only, and its lot is NIFTY's, though NIFTYNXT50 comes first.
  const auto& nifty = entry(files, "NIFTY");
  // Two options and the future: the future's row is also kept in the option list here, as it is
  // for BANKNIFTY below.
  ASSERT_EQ(nifty.options.size(), 3u);
  // rfind with position 0 tests for a prefix. "NIFTYNXT5025APR..." does not start with
  // "NIFTY25APR", so one of its rows straying in would be caught.
  for (const auto& r : nifty.options) EXPECT_EQ(r.record.symbol.rfind("NIFTY25APR", 0), 0u) << r.record.symbol;
  EXPECT_EQ(files.main.lot_sizes.at(1), (std::pair<std::string, std::int64_t>{"NIFTY", 75}));
  // A repeated BANKNIFTY key keeps the first row.
  const auto& bank = entry(files, "BANKNIFTY");
  // Tokens 201 and 202 share expiry, strike and type, so 202 is dropped. What remains is 201, the
  // future 203 and 204.
  EXPECT_EQ(bank.options.at(0).record.token, "201");
  EXPECT_EQ(bank.options.size(), 3u);  // the options and the future
  // A row without a name is BANKNIFTY's by its trading symbol.
  EXPECT_EQ(bank.options.at(2).record.token, "204");
  // Cash scrips by name, first kept; index rows are not scrips.
  EXPECT_EQ(
      entry(files, "NSE").scrips,
      (std::vector<std::pair<std::string, InstrumentRecord>>{{"RELIANCE INDUSTRIES", {"701", "RELIANCE", "NSE"}}}));
  EXPECT_EQ(entry(files, "BSE").scrips.at(0).second.exchange, "BSE");
  // ZINC keeps its half-rupee strike; ALUMINI is not a commodity the files carry.
  EXPECT_DOUBLE_EQ(entry(files, "ZINC").options.at(0).strike, 252.5);
  EXPECT_EQ(files.main.option_map.back().key, "ZINC");

  // Returns a copy of the record, and throws for a key without futures instead of giving back an
  // empty one.
  auto futures = [&](std::string_view key) {
    for (const auto& [k, f] : files.futures.futures) {
      if (k == key) return f;
    }
    throw std::out_of_range(std::string(key));
  };
  EXPECT_EQ(futures("NIFTY").token, std::vector<std::string>{"103"});
  // The March futures expired before the day: April's is the first.
  EXPECT_EQ(futures("SENSEX").expiry, (std::vector<std::string>{"2025-04-29"}));
  EXPECT_EQ(futures("SENSEX").exchange, (std::vector<std::string>{"BFO"}));
  // ZINC's future is the only commodity reference; ALUMINI has a future in the master but is left
  // out here as well.
  EXPECT_EQ(files.futures.mcx_index, (std::vector<std::pair<std::string, std::string>>{{"ZINC", "1002"}}));
  EXPECT_EQ(kite.requests(), 1);

  // All five present: nothing is downloaded.
  inst.Save({"Zerodha"});
  EXPECT_EQ(kite.requests(), 1);
}

// A master that is refused must leave no file at all, and the log must name the cause. The three
// bodies fail at different stages: the header, a single value, and the selection.
TEST_F(LegacyInstruments, ZerodhaBadMastersFailWithOneLine) {
  std::string no_strike(KITE_MASTER);
  // The search text includes ",PE", so it hits the second NIFTY option row. Six characters are
  // replaced by six, turning the zeros into letters O and leaving the columns in place.
  no_strike.replace(no_strike.find(",23000,0.05,75,PE"), 6, ",23OOO");
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  const std::vector<Case> table = {
      {"an HTML page", "<html><body>Maintenance</body></html>\n", "Zerodha master has no column 'instrument_token'"},
      {"a strike that is no number", no_strike, "strike is not a number: '23OOO'"},
      {"no rows for an index", std::string(KITE_MASTER.substr(0, KITE_MASTER.find("301,"))),
       "no option rows for FINNIFTY"},
  };
  for (const auto& c : table) {
    KiteMaster kite{c.body};
    Instruments({{"Zerodha", zerodha_instruments(kite.options())}}, [] { return TODAY; }).Save({"Zerodha"});
    EXPECT_TRUE(listing().empty()) << c.what;
    // The log keeps the lines of earlier cases, but the three expected messages differ, so one
    // case cannot pass on the line of another.
    EXPECT_NE(log_text().find(std::string("Error in Zerodha Token: ") + c.error), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace velmora::legacy::brokerapi
