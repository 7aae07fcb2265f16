/*
 * Checks the trade book from its text form up to concurrent use: encode_book and decode_book turn
 * records into JSON and back, getDFF loads the file that the account and mode name, and save_dff
 * and autosave_dff write it out again. The Scalper tests each work in a ScalperWorld folder and
 * drive its clock by hand, so the autosave wait is tested without real waiting. Order matters in
 * them: set_account picks the file, and getDFF must run before autosave_dff writes anything.
 */
#include "standalone_fixture.h"

#include "standalone/engine/book_file.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <thread>

namespace velmora::standalone::test {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// A finished trade with values that are awkward to store: text in EXIT and t2c, a NaN Target, a
// negative PNL, and a data_dict mixing text, a number and a flag. It leaves exit_unknown, part_of
// and broker_checked alone, because the round-trip test expects their keys to be absent for this
// record.
TradeRecord closed_trade() {
  TradeRecord r;
  r.idx = "1741581900000000001";
  r.SYMBOL = "BANKNIFTY";
  r.STRIKE = Value::of(48200.0);
  r.CE_PE = "CE";
  r.BUY_SELL = "BUY";
  r.QTY = 30;
  r.date = "2026-03-10";
  r.ENTRY = Value::of(101.5);
  r.EXIT = Value::of("CAN/REJ");
  r.EXIT_TYPE = "STOPLOSS";
  r.PNL = -150.5;
  r.status = STATUS_FINISHED;
  r.Target = NaN;
  r.Stop_Loss = 95.0;
  r.t2c = Value::of("bye");
  r.trail_now = Value::of("Done");
  r.sqf = true;
  // The values go in by position, so a reordered LockTrail would shift them without a compile
  // error where the types still fit; the round trip reads total_exit_value back as 500.
  r.trail_exit = LockTrail{1000, 500, 200, 100, 500, false, 1000};
  r.data_dict = {{"target", Value::of("")}, {"sl", Value::of(20.0)}, {"tsl", Value::of_flag(true)}};
  return r;
}

// Three records cover a full closed trade, an open one left mostly at its defaults, and one the
// trader has checked. The stored JSON is looked at first and the decoded records after it, so a
// mistake made the same way in both directions still shows.
TEST(BookFile, RecordsComeBackAsTheyWereHeld) {
  TradeRecord open;
  open.idx = "2";
  open.STRIKE = Value::of("NIFTY26MARFUT");
  open.status = STATUS_CURRENT;
  open.exit_unknown = true;
  open.part_of = "1";
  TradeRecord checked = closed_trade();
  checked.idx = "3";
  checked.EXIT_TYPE = "Check Broker";
  checked.broker_checked = true;  // the trader's check outlives a restart
  const std::string text = encode_book({closed_trade(), open, checked});
  const json stored = json::parse(text);
  // NaN is written as null, never as a bare word JSON has not.
  EXPECT_TRUE(stored[0]["Target"].is_null());
  EXPECT_EQ(stored[0]["EXIT"], "CAN/REJ");
  // The stored key has a space where the member has an underscore. The key belongs to the file
  // format, so renaming the member must leave it as it is or existing books lose the value.
  EXPECT_EQ(stored[0]["Stop Loss"], 95.0);
  EXPECT_EQ(stored[1]["ENTRY"], "");
  EXPECT_EQ(stored[1]["t2c"], false);
  // An unset trail_exit is stored as an empty object, and decoding turns that back into no trail
  // rather than a trail of zeros.
  EXPECT_EQ(stored[1]["trail_exit"], json::object());
  // The monitor's restart keys are stored only when set.
  EXPECT_FALSE(stored[0].contains("exit_unknown") || stored[0].contains("part_of") ||
               stored[0].contains("broker_checked"));
  EXPECT_EQ(stored[2]["broker_checked"], true);
  EXPECT_EQ(stored[1]["exit_unknown"], true);
  EXPECT_EQ(stored[1]["part_of"], "1");

  const auto back = decode_book(text);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_TRUE(back[2].broker_checked);
  EXPECT_FALSE(back[0].broker_checked);
  // Comparing the text rather than the records gets round the NaN Target, which would not equal
  // itself but is written as null both times.
  EXPECT_EQ(encode_book(back), text);
  const TradeRecord& r = back[0];
  EXPECT_TRUE(std::isnan(r.Target));
  EXPECT_DOUBLE_EQ(r.STRIKE.num(), 48200.0);
  EXPECT_EQ(r.EXIT.text, "CAN/REJ");
  EXPECT_EQ(r.t2c.text, "bye");
  EXPECT_TRUE(r.sqf);
  ASSERT_TRUE(r.trail_exit);
  EXPECT_DOUBLE_EQ(r.trail_exit->total_exit_value, 500);
  EXPECT_TRUE(r.data_dict.at("tsl").flag);
  EXPECT_TRUE(back[1].ENTRY.is_text());
  EXPECT_FALSE(back[1].trail_exit);
  EXPECT_EQ(back[1].STRIKE.text, "NIFTY26MARFUT");
  EXPECT_TRUE(back[1].exit_unknown);
  EXPECT_EQ(back[1].part_of, "1");
  EXPECT_FALSE(r.exit_unknown);
}

// A value of the wrong kind must not be lost by loading and saving. QTY holds "thirty", so the
// member falls back to 0 and the key is listed in wrong_kind; encoding then writes "thirty" again
// and not the 0. The unknown key note comes through the same round trip.
TEST(BookFile, KeepsUnknownKeysAndValuesOfTheWrongKind) {
  const std::string text = R"([{"idx":"7","QTY":"thirty","Target":"abc","note":{"a":1},"status":"Current"}])";
  const auto back = decode_book(text);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].QTY, 0);
  EXPECT_EQ(back[0].wrong_kind, (std::vector<std::string>{"QTY", "Target"}));
  const json again = json::parse(encode_book(back))[0];
  EXPECT_EQ(again["QTY"], "thirty");
  EXPECT_EQ(again["Target"], "abc");
  EXPECT_EQ(again["note"], json::parse(R"({"a":1})"));
}

// One bad element refuses the whole text: a good record followed by "x" throws instead of giving
// back the one good record. "[]" is a valid book without trades, so an empty book can be told from
// a damaged one.
TEST(BookFile, RefusesWhatIsNotABook) {
  for (const char* text : {"", "not json", "{}", "[1]", R"([{"idx":"1"}, "x"])"}) {
    EXPECT_THROW(decode_book(text), BookFormatError) << text;
  }
  EXPECT_TRUE(decode_book("[]").empty());
}

// One state of the book file before the start and what getDFF must make of it. The file is
// optional so that a missing one, which is a fresh start, stays apart from one that is there but
// cannot be used.
struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // none: no file at all
  std::size_t loaded;
  const char* orderlog_line;
  bool moved_aside;
};

// Every case must end with dff_restore_done set, also where the load fails or an old book is
// cleared, so a bad file does not hold up the rest of the start.
TEST(GetDff, LoadsTodaysBookOnly) {
  // Has to be the day of the fixture's clock, as "today 2026-03-10" in the expected log line
  // shows; with another day here, the "today" case would be cleared instead of loaded.
  const std::string today = "2026-03-10";
  auto rec = [](const std::string& date) {
    TradeRecord r;
    r.idx = "1";
    r.date = date;
    r.status = STATUS_CURRENT;
    return r;
  };
  const LoadCase cases[] = {
      {"none", std::nullopt, 0, "getDFF: no Dhan_C1_paper.json yet (fresh start, 0 trades)", false},
      {"today", encode_book({rec(today), rec(today)}), 2, "getDFF: loaded 2 trade(s) from Dhan_C1_paper.json", false},
      // Only the first record's date decides.
      {"yesterday", encode_book({rec("2026-03-09"), rec(today)}), 0,
       "getDFF: cleared 2 trade(s) from Dhan_C1_paper.json (stored 2026-03-09, today 2026-03-10)", false},
      {"no records", std::string("[]"), 0, "getDFF: loaded 0 trade(s) from Dhan_C1_paper.json", false},
      {"empty file", std::string(""), 0, "getDFF: FAILED to load Dhan_C1_paper.json -> 0 trades", true},
      {"corrupt", std::string("[{\"idx\": "), 0, "getDFF: FAILED to load Dhan_C1_paper.json -> 0 trades", true},
      {"not a list", std::string("{\"idx\": \"1\"}"), 0, "getDFF: FAILED to load Dhan_C1_paper.json -> 0 trades", true},
  };
  // A new world for each case, so that a file or log line left by one cannot satisfy the checks of
  // the next.
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScalperWorld w;
    // The last argument picks the mode, and with it the file: true gives Dhan_C1_paper.json, false
    // gives Dhan_C1_live.json.
    w.s().set_account("Dhan", "C1", true);
    const fs::path file = w.folder.path() / "Dhan_C1_paper.json";
    if (c.file) write_file_atomically(file, *c.file);
    w.s().getDFF();
    EXPECT_EQ(w.s().dff.size(), c.loaded);
    EXPECT_TRUE(w.s().g.read([](const ProcessData& d) { return d.dff_restore_done; }));
    EXPECT_NE(w.folder.log("orderlog.log").find(c.orderlog_line), std::string::npos) << w.folder.log("orderlog.log");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(w.folder.path())) {
      // Matched by prefix so that a copy counts whatever its suffix; the cases that load or clear
      // normally must leave none.
      if (e.path().filename().string().starts_with("Dhan_C1_paper.json.unreadable-")) aside.push_back(e.path());
    }
    if (c.moved_aside) {
      // The unreadable copy survives the first autosave, which writes a fresh empty book.
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(aside[0].filename(), "Dhan_C1_paper.json.unreadable-101500");
      EXPECT_EQ(read_file(aside[0]), *c.file);
      EXPECT_NE(w.folder.log("scalper_error.log").find("getDFF failed to load trades"), std::string::npos);
      w.s().autosave_dff();
      EXPECT_EQ(read_file(file), "[]");
      EXPECT_EQ(read_file(aside[0]), *c.file);
    } else {
      EXPECT_TRUE(aside.empty());
    }
  }
}

// The live file already holds a trade, yet the paper load finds 0. After the paper save the live
// text is compared whole, so even rewriting the same trade in another layout would fail.
TEST(GetDff, PaperAndLiveBooksAreSeparateFiles) {
  ScalperWorld w;
  write_file_atomically(w.folder.path() / "AngelOne_Z9_live.json", "[{\"idx\":\"5\",\"date\":\"2026-03-10\"}]");
  w.s().set_account("AngelOne", "Z9", true);
  w.s().getDFF();
  EXPECT_EQ(w.s().dff.size(), 0u);
  w.s().dff.append(w.trade("101", "BUY", STATUS_CURRENT));
  w.s().save_dff();
  EXPECT_EQ(json::parse(read_file(w.folder.path() / "AngelOne_Z9_paper.json")).size(), 1u);
  EXPECT_EQ(read_file(w.folder.path() / "AngelOne_Z9_live.json"), "[{\"idx\":\"5\",\"date\":\"2026-03-10\"}]");
}

// Two Scalper objects on one folder stand in for two processes. The claim is on a single book and
// not on the account: the object refused for the live book may still save the paper one.
TEST(GetDff, OneProcessPerBook) {
  ScalperWorld w;
  w.s().set_account("Dhan", "C1", false);
  w.s().getDFF();
  w.s().dff.append(w.trade("1", "BUY", STATUS_CURRENT));
  w.s().save_dff();
  const fs::path file = w.folder.path() / "Dhan_C1_live.json";
  {
    // A second process on the same account and mode neither loads nor writes the book.
    Scalper other(w.folder.path(), w.clock, std::make_shared<VirtualSleeper>(*w.clock), [](int) {});
    other.set_account("Dhan", "C1", false);
    EXPECT_THROW(other.getDFF(), Scalper::BookInUse);
    EXPECT_THROW(other.save_dff(), Scalper::BookInUse);
    // The refused object has no trades of its own, so had its save gone through, the one stored
    // trade would be gone.
    EXPECT_EQ(json::parse(read_file(file)).size(), 1u);
    // Its Paper book is another book.
    other.set_account("Dhan", "C1", true);
    EXPECT_NO_THROW(other.save_dff());
  }
  // The holder keeps writing; once it ends, the book is free.
  w.s().dff.append(w.trade("2", "BUY", STATUS_CURRENT));
  w.s().save_dff();
  EXPECT_EQ(json::parse(read_file(file)).size(), 2u);
  // Ending the Scalper is what frees the book; next would be refused as other was if it loaded
  // before this line.
  w.scalper.reset();
  Scalper next(w.folder.path(), w.clock, std::make_shared<VirtualSleeper>(*w.clock), [](int) {});
  next.set_account("Dhan", "C1", false);
  EXPECT_NO_THROW(next.getDFF());
  EXPECT_EQ(next.dff.size(), 2u);
}

// The wait runs from the last save: at 2999 ms the second trade is still not in the file, and 1 ms
// later, at 3000, it is.
TEST(Autosave, WaitsForTheLoadThenWritesAtMostEveryThreeSeconds) {
  ScalperWorld w;
  w.s().set_account("Dhan", "C1", false);
  const fs::path file = w.folder.path() / "Dhan_C1_live.json";
  // The book in memory is still empty here, so a save at this point would replace stored trades
  // that have not been read yet.
  w.s().autosave_dff();
  EXPECT_FALSE(fs::exists(file)) << "nothing is written before the book is loaded";
  w.s().getDFF();
  w.s().dff.append(w.trade("1", "BUY", STATUS_CURRENT));
  w.s().autosave_dff();  // the first call after loading saves at once
  EXPECT_EQ(json::parse(read_file(file)).size(), 1u);
  w.s().dff.append(w.trade("2", "BUY", STATUS_CURRENT));
  w.clock->advance(std::chrono::milliseconds(2999));
  w.s().autosave_dff();
  EXPECT_EQ(json::parse(read_file(file)).size(), 1u);
  w.clock->advance(std::chrono::milliseconds(1));
  w.s().autosave_dff();
  EXPECT_EQ(json::parse(read_file(file)).size(), 2u);
  const std::string orderlog = w.folder.log("orderlog.log");
  // The first save logs the line with its count of 1 trade. Counting the bare prefix as well shows
  // that the later save added no line.
  EXPECT_EQ(count_of(orderlog, "autosave: trade-book persistence active (1 trades)"), 1u) << orderlog;
  EXPECT_EQ(count_of(orderlog, "autosave:"), 1u);
}

// The clock stands still between the two autosaves, so the second can only write if a failed save
// does not start the wait.
TEST(Autosave, AFailedWriteIsTriedAgainOnTheNextPass) {
  ScalperWorld w;
  w.s().set_account("Dhan", "C1", false);
  w.s().getDFF();
  const fs::path file = w.folder.path() / "Dhan_C1_live.json";
  fs::create_directory(file);  // a folder in the book's place: the rename fails
  w.s().autosave_dff();
  // A failed save must not report that persistence is active.
  EXPECT_EQ(w.folder.log("orderlog.log").find("autosave:"), std::string::npos);
  fs::remove(file);
  w.s().autosave_dff();  // no three-second wait after a failure
  EXPECT_EQ(read_file(file), "[]");
}

// Eight threads each append 200 records and update them while a ninth saves the book and reads it
// back. This covers three promises: a saved file holds only whole records, append gives each
// record its own place, and new_idx gives each its own id.
TEST(TradeBook, EightWritersDuringAutosavesGetUniqueIndicesAndWholeRecords) {
  ScalperWorld w;
  w.s().set_account("Dhan", "C1", true);
  w.s().getDFF();
  constexpr int WRITERS = 8, EACH = 200;
  std::atomic<bool> done{false};
  // Sized before the threads start, and each writer touches only its own inner vector, so no lock
  // is needed.
  std::vector<std::vector<std::size_t>> indices(WRITERS);
  std::vector<std::thread> writers;
  for (int t = 0; t < WRITERS; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        TradeRecord r;
        r.idx = w.s().new_idx();
        // token and SYMBOL carry the same writer number, so a record mixed from two writers shows
        // up, for instance as token 3 with symbol T5.
        r.token = std::to_string(t);
        r.SYMBOL = "T" + std::to_string(t);
        r.QTY = i;
        const std::size_t at = w.s().dff.append(std::move(r));
        indices[t].push_back(at);
        // A monitor changing its record while the book is being saved.
        w.s().dff.update(at, [&](TradeRecord& rec) {
          rec.LTP = i;
          rec.PNL = i;
        });
      }
    });
  }
  std::atomic<int> torn{0}, saves{0};
  std::thread saver([&] {
    // At least one save, however soon a loaded machine lets the writers finish.
    do {
      // Without three more seconds on the clock each pass, autosave_dff would skip and the loop
      // would read the same file again.
      w.clock->advance(std::chrono::seconds(3));
      w.s().autosave_dff();
      // A save may fall between an append and its update, so PNL 0 is accepted: the record with
      // QTY 7 may show PNL 0 or 7, and any other value counts as torn.
      for (const TradeRecord& r : decode_book(read_file(w.folder.path() / "Dhan_C1_paper.json"))) {
        // Set before the append, or together by one update: never seen apart.
        if (r.SYMBOL != "T" + r.token || (r.PNL != 0 && r.PNL != static_cast<double>(r.QTY))) ++torn;
      }
      ++saves;
    } while (!done);
  });
  for (auto& t : writers) t.join();
  // Set only once the writers have ended, so saving goes on throughout their work; the save_dff
  // below picks up what the last autosave missed.
  done = true;
  saver.join();
  w.s().save_dff();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(saves.load(), 0);

  std::set<std::size_t> all;
  for (int t = 0; t < WRITERS; ++t) {
    for (std::size_t i = 0; i < indices[t].size(); ++i) {
      all.insert(indices[t][i]);
      // The i-th place a writer was given must still hold its i-th record, which shows that
      // appends by the others neither moved nor replaced it.
      const TradeRecord r = w.s().dff.copy(indices[t][i]);
      EXPECT_EQ(r.token, std::to_string(t));
      EXPECT_EQ(r.QTY, static_cast<std::int64_t>(i));
    }
  }
  // The set drops repeats, so a size of 8 × 200 = 1600 means no two appends returned the same
  // index.
  EXPECT_EQ(all.size(), std::size_t(WRITERS * EACH));
  const auto saved = decode_book(read_file(w.folder.path() / "Dhan_C1_paper.json"));
  ASSERT_EQ(saved.size(), std::size_t(WRITERS * EACH));
  std::set<std::string> ids;
  for (const TradeRecord& r : saved) {
    ids.insert(r.idx);
    EXPECT_EQ(r.SYMBOL, "T" + r.token);  // no record half of one writer and half of another
    EXPECT_DOUBLE_EQ(r.PNL, static_cast<double>(r.QTY));
  }
  EXPECT_EQ(ids.size(), saved.size()) << "two slices shared an id";
}

}  // namespace
}  // namespace velmora::standalone::test
