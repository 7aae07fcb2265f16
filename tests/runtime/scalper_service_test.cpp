// The scalping tool's service over the kit's real engine, ledger, hub and master: the ticket form,
// settings written through the settings document, arming, entries with their rung record and the
// rung-keeping CE/PE flip.

#include "kit.h"

#include "base/text.h"
#include "engine/ledger.h"
#include "engine/risk_math.h"
#include "engine/runtime_engine.h"
#include "fakes/ledger_seed.h"
#include "marketdata/option_chain.h"
#include "runtime/pintrel_service.h"
#include "runtime/tool_market.h"

#include <QCoreApplication>
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace velmora::runtime_kit {
namespace {

using engine::EngineError;
using marketdata::Date;
using runtime::PintrelService;
using runtime::ScalpForm;

Date day(int y, unsigned m, unsigned d) {
  return Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e.what();
  }
  return "(no refusal)";
}

// ---- the ticket form, without a service ----

TEST(ScalpFormTest, RefusalsComeInTheirFixedOrder) {
  struct Case {
    std::function<void(ScalpForm&)> fill;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {[](ScalpForm&) {}, std::nullopt},
      {[](ScalpForm& f) { f.amount = ""; }, "Lots cannot be Empty"},
      {[](ScalpForm& f) { f.amount = "  "; }, "Lots cannot be Empty"},
      {[](ScalpForm& f) { f.amount = "abc"; }, "Lots must be a number"},
      {[](ScalpForm& f) { f.amount = "-1"; }, "Lots cannot be negative"},
      {[](ScalpForm& f) { f.amount = "0.5"; }, std::nullopt},
      {[](ScalpForm& f) { f.capital = true, f.amount = ""; }, "Capital Value cannot be Empty"},
      {[](ScalpForm& f) { f.capital = true, f.amount = "abc"; }, "Capital Value must be a number"},
      {[](ScalpForm& f) { f.capital = true, f.amount = "0"; }, "Capital Value cannot be 0"},
      {[](ScalpForm& f) { f.capital = true, f.amount = "1,00,000"; }, std::nullopt},
      // The amount is tested before everything else.
      {[](ScalpForm& f) { f.amount = "", f.sl = "0", f.target = "0"; }, "Lots cannot be Empty"},
      {[](ScalpForm& f) { f.sl = "0", f.target = "0"; }, "Stoploss cannot be 0"},
      {[](ScalpForm& f) { f.target = "x", f.sl_l_diff = "0"; }, "Target cannot be 0"},
      {[](ScalpForm& f) { f.sl_l_diff = "0"; }, "SL-L cannot be 0"},
      {[](ScalpForm& f) { f.sl_l_diff = ""; }, std::nullopt},
      // An SL of 0 is refused before any trailing message.
      {[](ScalpForm& f) { f.tsl_on = true, f.sl = "0"; }, "Stoploss cannot be 0"},
      {[](ScalpForm& f) { f.tsl_on = true; }, "Stoploss cannot be Empty"},
      {[](ScalpForm& f) { f.tsl_on = true, f.sl = "20", f.tsl_y = "5"; }, "X and Y Cannot be Empty"},
      {[](ScalpForm& f) { f.tsl_on = true, f.sl = "20", f.tsl_x = "10", f.tsl_y = "20"; },
       "Trailing SL X can't be less than Y"},
      {[](ScalpForm& f) { f.tsl_on = true, f.sl = "20", f.tsl_x = "0", f.tsl_y = "0"; }, "Trailing SL X can't be 0"},
      {[](ScalpForm& f) { f.tsl_on = true, f.sl = "20", f.tsl_x = "10", f.tsl_y = "abc"; }, "Trailing SL Y can't be 0"},
      {[](ScalpForm& f) { f.tsl_on = true, f.sl = "20", f.tsl_x = "10", f.tsl_y = "5"; }, std::nullopt},
      // Switched off, trailing and trail-to-cost are not tested at all.
      {[](ScalpForm& f) { f.tsl_x = "0", f.tsl_y = "9", f.t2c = "0"; }, std::nullopt},
      {[](ScalpForm& f) { f.t2c_on = true; }, "Trail sl to cost Cannot be Empty"},
      {[](ScalpForm& f) { f.t2c_on = true, f.t2c = "zero"; }, "Trail sl to cost Cannot be 0"},
      {[](ScalpForm& f) { f.tsl_on = true, f.t2c_on = true; }, "Stoploss cannot be Empty"},
      // A minus sign never reads as "no level".
      {[](ScalpForm& f) { f.sl = "-20"; }, "Stoploss cannot be negative"},
      {[](ScalpForm& f) { f.target = "-30"; }, "Target cannot be negative"},
      {[](ScalpForm& f) { f.sl_l_diff = "-1"; }, "SL-L cannot be negative"},
      {[](ScalpForm& f) { f.tsl_on = true, f.sl = "20", f.tsl_x = "-10", f.tsl_y = "-20"; },
       "Trailing SL X can't be negative"},
      {[](ScalpForm& f) { f.tsl_on = true, f.sl = "20", f.tsl_x = "10", f.tsl_y = "-5"; },
       "Trailing SL Y can't be negative"},
      {[](ScalpForm& f) { f.t2c_on = true, f.t2c = "-3"; }, "Trail sl to cost Cannot be negative"},
  };
  int i = 0;
  for (const auto& c : cases) {
    ScalpForm f;
    c.fill(f);
    EXPECT_EQ(f.problem(), c.problem) << "case " << i;
    ++i;
  }
}

TEST(ScalpFormTest, ControlsReadTypedFiguresAndUnitWords) {
  ScalpForm f;
  f.sl = "1,000";
  f.sl_unit = "MTM";
  f.target = " 40 ";
  f.target_unit = "perc(%)";
  f.tsl_x = "10";
  f.tsl_y = "5";
  f.tsl_unit = "PERC(%)";
  f.t2c = "15";
  f.sl_l_diff = "";
  f.sl_l_diff_unit = "PTS";
  auto c = f.controls();
  EXPECT_EQ(c.sl, 1000);
  EXPECT_EQ(c.sl_unit, "mtm");
  EXPECT_EQ(c.target, 40);
  EXPECT_EQ(c.target_unit, "percent");
  EXPECT_EQ(c.tsl, 0);  // trailing switched off
  EXPECT_EQ(c.tsl_step, 0);
  EXPECT_EQ(c.t2c, 0);
  EXPECT_EQ(c.sl_l_diff, 0);
  EXPECT_EQ(c.sl_l_diff_unit, "points");

  f.tsl_on = f.t2c_on = true;
  c = f.controls();
  EXPECT_EQ(c.tsl, 10);
  EXPECT_EQ(c.tsl_step, 5);
  EXPECT_EQ(c.tsl_unit, "percent");
  EXPECT_EQ(c.t2c, 15);
}

// ---- the service ----

class ScalperService : public ::testing::Test {
 protected:
  ScalperService() : kit("scalper_kit_dhan.csv") {}

  std::unique_ptr<PintrelService> make() {
    auto s = std::make_unique<PintrelService>(kit.context());
    sig.watch(*s);
    return s;
  }
  void SetUp() override {
    svc = make();
    svc->sync_accounts();
    ASSERT_EQ(svc->registered_keys(), std::vector<std::string>{DHAN});
  }
  void spot(double price) { kit.tick(DHAN, "NSE", "13", price); }
  const marketdata::Contract& nifty(const Date& expiry, double strike, const char* type) {
    const marketdata::Contract* c = svc->_primary()->master->contract("NIFTY", expiry, strike, type);
    if (!c) throw std::logic_error("no such NIFTY contract in the kit's file");
    return *c;
  }
  void price(const marketdata::Contract& c, double p) { kit.tick(DHAN, c.exchange, c.token, p); }
  engine::Json document() { return svc->ledger().get_kv(engine::SettingsStore::key_for("pintrel")); }
  std::size_t open_legs() { return svc->ledger().open_trades("pintrel").size(); }

  Kit kit;
  Signals sig;
  std::unique_ptr<PintrelService> svc;
  const Date weekly = day(2026, 12, 22);
  const Date monthly = day(2026, 12, 29);
};

TEST_F(ScalperService, SegmentDecidesSymbolsKindsAndStrikes) {
  struct Case {
    const char* segment;
    std::vector<std::string> underlyings;
    std::vector<std::string> kinds;
    bool options;
  };
  const std::vector<std::string> index = {"NIFTY", "SENSEX", "BANKNIFTY"};
  const std::vector<std::string> mcx = {"CRUDEOIL", "CRUDEOILMINI", "NATURALGAS", "GOLD", "GOLDM",
                                        "SILVER",   "SILVERM",      "COPPER",     "ZINC"};
  const Case cases[] = {
      {"Index Options", index, {"CE", "PE"}, true}, {"Index Futures", index, {"FUT"}, false},
      {"Equity", {"NSE", "BSE"}, {"EQ"}, false},    {"MCX Options", mcx, {"CE", "PE"}, true},
      {"MCX Futures", mcx, {"FUT"}, false},
  };
  EXPECT_EQ(svc->segment(), "Index Options");  // nothing stored yet
  spot(25'000);
  svc->select_chain("NIFTY", weekly, 2);
  const auto window = svc->chain_strikes();
  EXPECT_EQ(window, (std::vector<double>{24'900, 24'950, 25'000, 25'050, 25'100}));
  for (const auto& c : cases) {
    svc->set_segment(c.segment);
    EXPECT_EQ(svc->segment(), c.segment);
    EXPECT_EQ(svc->underlyings(), c.underlyings) << c.segment;
    EXPECT_EQ(svc->market().underlyings(), c.underlyings) << c.segment;  // the market reads the same
    EXPECT_EQ(svc->instrument_kinds(), c.kinds) << c.segment;
    EXPECT_EQ(svc->is_option_segment(), c.options) << c.segment;
    EXPECT_EQ(svc->global_underlyings().size(), 12u);
    // The chain object keeps its window; a segment without options shows none of it.
    EXPECT_EQ(svc->chain_strikes(), c.options ? window : std::vector<double>{}) << c.segment;
    EXPECT_EQ(document()["segment"], c.segment);
  }
  EXPECT_EQ(sig.count("segment"), 5);

  EXPECT_EQ(refusal([&] { svc->set_segment("Index options"); }), "Index options is not a segment this app trades.");
  EXPECT_EQ(svc->segment(), "MCX Futures");
  EXPECT_EQ(document()["segment"], "MCX Futures");
  EXPECT_EQ(sig.count("segment"), 5);

  EXPECT_EQ(svc->equity_names("NSE"), (std::vector<std::string>{"INFY", "RELIANCE", "TCS"}));
  EXPECT_EQ(svc->equity_names("BSE"), (std::vector<std::string>{"RELIANCE"}));
}

TEST_F(ScalperService, LabelModeAndStrikeViewAreWrittenThrough) {
  EXPECT_EQ(svc->strike_label_mode(), "PRICES");
  svc->set_strike_label_mode("atm");
  EXPECT_EQ(svc->strike_label_mode(), "ATM");
  EXPECT_EQ(document()["strike_label_mode"], "ATM");
  EXPECT_EQ(refusal([&] { svc->set_strike_label_mode("strikes"); }), "STRIKES is not a strike setting.");
  EXPECT_EQ(svc->strike_label_mode(), "ATM");
  EXPECT_EQ(sig.count("settings"), 1);

  svc->set_strike_view(7);  // stored as given; only a restart limits it
  EXPECT_EQ(svc->strike_view(), 7);
  EXPECT_EQ(document()["strike_view"], 7);
  EXPECT_EQ(sig.count("strike_view"), 1);
}

TEST_F(ScalperService, TicketAmountsKeepEachModesFigureApart) {
  struct Step {
    std::function<void()> act;
    bool capital;
    const char* amount;
    const char* stored_lots;
    const char* stored_capital;
  };
  ScalpForm capital_form;
  capital_form.capital = true;
  capital_form.amount = "10000";
  ScalpForm lots_form;
  lots_form.amount = "4";
  lots_form.sl = "20";
  const Step steps[] = {
      {[&] { svc->set_amount("2"); }, false, "2", "2", ""},
      {[&] { svc->set_capital_mode(true); }, true, "", "", ""},  // a switch empties both figures
      {[&] { svc->set_amount("3"); }, true, "3", "", "3"},
      {[&] { svc->set_capital_mode(true); }, true, "3", "", "3"},  // no switch, nothing emptied
      {[&] { svc->set_amount("5", false); }, false, "5", "5", "3"},
      {[&] { svc->save_trade_defaults(capital_form); }, true, "10000", "5", "10000"},
      {[&] { svc->save_trade_defaults(lots_form); }, false, "4", "4", "10000"},
  };
  int i = 0;
  for (const auto& s : steps) {
    s.act();
    const auto td = document()["trade_defaults"];
    EXPECT_EQ(svc->capital_mode(), s.capital) << "step " << i;
    EXPECT_EQ(svc->amount(), s.amount) << "step " << i;
    EXPECT_EQ(td.value("amount", std::string()), s.stored_lots) << "step " << i;
    EXPECT_EQ(td.value("capital_amount", std::string()), s.stored_capital) << "step " << i;
    ++i;
  }
  EXPECT_EQ(sig.count("amount"), 5);
  EXPECT_EQ(sig.count("settings"), 2);
  const ScalpForm back = svc->trade_defaults();
  EXPECT_EQ(back.amount, "4");
  EXPECT_EQ(back.sl, "20");
  EXPECT_FALSE(back.capital);
}

TEST_F(ScalperService, StoredGapFollowsTheSegmentUnlessTheTraderChoseIt) {
  struct Case {
    const char* segment;
    const char* gap;
    const char* unit;
    const char* want_gap;
    const char* want_unit;
  };
  const Case cases[] = {
      {"Index Futures", "19", "PERCENT", "1", "PERCENT"}, {"Index Options", "1", "PERCENT", "10", "PERCENT"},
      {"Index Futures", "", "PTS", "1", "PERCENT"},       {"Index Futures", "5", "PERCENT", "5", "PERCENT"},
      {"Index Options", "10", "PTS", "10", "PTS"},        {"Equity", "10", "", "1", "PERCENT"},
  };
  for (const auto& c : cases) {
    svc->set_segment(c.segment);
    ScalpForm f;
    f.sl_l_diff = c.gap;
    f.sl_l_diff_unit = c.unit;
    svc->save_trade_defaults(f);
    const auto read = svc->trade_defaults();
    EXPECT_EQ(read.sl_l_diff, c.want_gap) << c.segment << " " << c.gap << " " << c.unit;
    EXPECT_EQ(read.sl_l_diff_unit, c.want_unit) << c.segment << " " << c.gap << " " << c.unit;
    // The read changes nothing stored.
    EXPECT_EQ(document()["trade_defaults"]["sl_l_diff"], c.gap);
  }
}

// ---- what the screens type ----

// Runs this thread's events (the service's timer) until `f` holds or `ms` pass.
template <class F>
bool pumped_until(F f, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Counts the writes of the tool's settings document on the ledger file itself.
class TypedSettings : public ScalperService {
 protected:
  void SetUp() override {
    ScalperService::SetUp();
    svc->set_amount("1");
    const std::string key = engine::SettingsStore::key_for("pintrel");
    auto& db = svc->ledger().conn();
    db.exec("CREATE TABLE settings_writes (n INTEGER NOT NULL)");
    db.exec("INSERT INTO settings_writes VALUES (0)");
    for (const char* when : {"INSERT", "UPDATE"})
      db.exec(std::string("CREATE TRIGGER count_settings_") + when + " AFTER " + when + " ON kv WHEN NEW.k = '" + key +
              "' BEGIN UPDATE settings_writes SET n = n + 1; END");
  }
  int writes() {
    SQLite::Database db((kit.dir / "velmora.db").string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT n FROM settings_writes").getInt();
  }
  std::string stored(const char* field) { return document()["trade_defaults"].value(field, std::string()); }
};

TEST_F(TypedSettings, ABurstIsOneWriteOfItsLastValueWhenTypingPausesAtTheNextSettingOrAtClose) {
  using Clock = std::chrono::steady_clock;
  struct Burst {
    const char* name;
    std::function<void(int)> key;           // the i-th of 20 keystrokes (or entries)
    std::function<std::string()> shown;     // what the service reads back at once
    const char* field;                      // where it is stored
  };
  const Burst bursts[] = {
      {"amount", [&](int i) { svc->type_amount(std::to_string(100 + i)); }, [&] { return svc->amount(); }, "amount"},
      {"ticket",
       [&](int i) {
         ScalpForm f;
         f.sl = std::to_string(100 + i);
         svc->keep_trade_defaults(f);
       },
       [&] { return svc->trade_defaults().sl; }, "sl"},
  };
  enum class Leave { pause, other_setting, close };
  const std::pair<Leave, const char*> ways[] = {
      {Leave::pause, "a pause"}, {Leave::other_setting, "another setting"}, {Leave::close, "the close"}};
  for (const Burst& b : bursts)
    for (const auto& [leave, way] : ways) {
      const std::string what = std::string(b.name) + " written by " + way;
      const std::string before = stored(b.field);
      const int writes_before = writes();
      for (int i = 1; i <= 20; ++i) {
        b.key(i);
        ASSERT_EQ(b.shown(), std::to_string(100 + i)) << what;
      }
      const auto last_key = Clock::now();
      EXPECT_EQ(stored(b.field), before) << what;
      EXPECT_EQ(writes(), writes_before) << what;
      switch (leave) {
        case Leave::pause: {
          ASSERT_TRUE(pumped_until([&] { return writes() > writes_before; }, 3000)) << what;
          EXPECT_GE(Clock::now() - last_key, std::chrono::milliseconds(300)) << what;
          pumped_until([] { return false; }, 400);  // nothing more is written afterwards
          break;
        }
        case Leave::other_setting:
          svc->set_strike_view(5);  // one write carries both
          EXPECT_EQ(document()["strike_view"], 5) << what;
          break;
        case Leave::close:
          svc.reset();
          svc = make();
          break;
      }
      EXPECT_EQ(writes(), writes_before + 1) << what;
      EXPECT_EQ(stored(b.field), "120") << what;
      EXPECT_EQ(b.shown(), "120") << what;
      b.key(-100);  // a different start for the next round
      svc->save_typed_settings();
    }
}

TEST_F(TypedSettings, AFailedWriteKeepsTheTypedValueAndSaysSo) {
  svc->ledger().conn().exec(
      "CREATE TRIGGER refuse_settings BEFORE UPDATE ON kv BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  svc->type_amount("9");
  ASSERT_TRUE(pumped_until([&] { return !sig.notices_copy().empty(); }, 3000));
  const auto notices = sig.notices_copy();
  EXPECT_EQ(notices[0].first, "Not saved");
  EXPECT_NE(notices[0].second.find("disk is full"), std::string::npos);
  EXPECT_EQ(stored("amount"), "1");
  EXPECT_EQ(svc->amount(), "9");  // still held, so nothing typed is lost

  svc->ledger().conn().exec("DROP TRIGGER refuse_settings");
  svc.reset();  // the close writes it
  svc = make();
  EXPECT_EQ(stored("amount"), "9");
  EXPECT_EQ(svc->amount(), "9");
}

TEST_F(ScalperService, ASecondServiceRestoresSafeValuesAndTheNextDayKeepsOnlyTheGap) {
  svc->set_segment("Equity");
  svc->set_strike_view(7);
  ScalpForm f;
  f.amount = "3";
  f.sl = "20";
  f.tsl_on = true;
  f.sl_l_diff = "5";
  f.sl_l_diff_unit = "PTS";
  svc->save_trade_defaults(f);

  auto same_day = make();
  EXPECT_EQ(same_day->segment(), "Equity");
  EXPECT_EQ(same_day->strike_view(), 10);
  EXPECT_EQ(same_day->trade_defaults(), f);
  EXPECT_EQ(document()["strike_view"], 7);  // nothing written back at construction
  same_day.reset();

  kit.clock.advance_s(24 * 3600);
  auto next_day = make();
  EXPECT_EQ(next_day->amount(), "");
  EXPECT_FALSE(next_day->capital_mode());
  ScalpForm gap_only;
  gap_only.sl_l_diff = "5";
  gap_only.sl_l_diff_unit = "PTS";
  EXPECT_EQ(next_day->trade_defaults(), gap_only);
  EXPECT_EQ(next_day->segment(), "Equity");
}

TEST_F(ScalperService, AStoredSegmentInAnotherCaseReadsAsTheDefault) {
  svc->engine().update_settings([](engine::AppSettings& s) {
    s.segment = "index futures";
    s.strike_view = 15;
  });
  auto again = make();
  EXPECT_EQ(again->segment(), "Index Options");
  EXPECT_EQ(again->strike_view(), 15);
}

TEST_F(ScalperService, StrikesExpiryTakesRealDatesAndMovesTheChain) {
  spot(25'000);
  svc->select_chain("NIFTY", svc->default_expiry("NIFTY"), 3);
  ASSERT_EQ(svc->market().chain()->expiry(), weekly);
  for (const char* bad : {"2026-02-30", "29-12-2026", "2026/12/29", "2026-1-5", "tomorrow", "2026-12-29T00:00"}) {
    EXPECT_EQ(refusal([&] { svc->set_strikes_expiry("NIFTY", bad); }), std::string(bad) + " is not an expiry date.");
  }
  EXPECT_EQ(refusal([&] { svc->set_strikes_expiry("NIFTY", " 31-12-2026 "); }), "31-12-2026 is not an expiry date.");
  EXPECT_EQ(svc->strikes_expiry("NIFTY"), "");
  EXPECT_EQ(sig.count("settings"), 0);

  svc->set_strikes_expiry("NIFTY", " 2026-12-29 ");
  EXPECT_EQ(svc->strikes_expiry("NIFTY"), "2026-12-29");
  EXPECT_EQ(svc->default_expiry("NIFTY"), monthly);
  EXPECT_EQ(svc->market().chain()->expiry(), monthly);  // the chain showing NIFTY moved at once
  EXPECT_EQ(svc->market().chain()->each_side(), 10);    // with the saved strike view

  svc->set_strikes_expiry("NIFTY", "2027-03-25");  // never listed: stored, the rule decides
  EXPECT_EQ(svc->strikes_expiry("NIFTY"), "2027-03-25");
  EXPECT_EQ(svc->default_expiry("NIFTY"), weekly);
  EXPECT_EQ(svc->market().default_expiry("NIFTY"), weekly);
  svc->set_strikes_expiry("NIFTY", "");
  EXPECT_EQ(svc->default_expiry("NIFTY"), weekly);
  EXPECT_EQ(svc->default_expiry("BANKNIFTY"), day(2026, 12, 30));  // monthly only
  EXPECT_EQ(sig.count("settings"), 3);
}

TEST_F(ScalperService, ReferenceContractPicksTheMonthAskedFor) {
  struct Case {
    const char* symbol;
    const char* code;
    const char* token;
  };
  const Case cases[] = {
      {"CRUDEOIL", "SPOT", "72001"},  {"CRUDEOIL", "CURRENT", "72001"}, {"CRUDEOIL", "NEXT", "72002"},
      {"CRUDEOIL", "FAR", "72003"},   {"NIFTY", "SPOT", "13"},          {"NIFTY", "CURRENT", "71001"},
      {"NIFTY", "NEXT", "13"},  // only one NIFTY future is listed: priced off the index
      {"BANKNIFTY", "next", "71102"},
  };
  for (const auto& c : cases) {
    svc->set_underlying_reference(c.symbol, c.code);
    EXPECT_EQ(svc->underlying_reference(c.symbol), base::upper(c.code));
    const auto ref = svc->reference_contract(c.symbol);
    ASSERT_TRUE(ref) << c.symbol << " " << c.code;
    EXPECT_EQ(ref->token, c.token) << c.symbol << " " << c.code;
  }
  // After the December future expires the current month is January.
  kit.clock.advance_s(4 * 24 * 3600);
  svc->set_underlying_reference("CRUDEOIL", "CURRENT");
  EXPECT_EQ(svc->reference_contract("CRUDEOIL")->token, "72002");

  EXPECT_EQ(refusal([&] { svc->set_underlying_reference("NIFTY", "weekly"); }), "WEEKLY is not an underlying setting.");
  EXPECT_EQ(svc->underlying_reference("NIFTY"), "NEXT");
}

TEST_F(ScalperService, TheChainIsPricedOffTheChosenReference) {
  kit.tick(DHAN, "NFO", "71001", 25'080);  // the December future
  spot(25'000);
  svc->set_underlying_reference("NIFTY", "CURRENT");
  svc->select_chain("NIFTY", weekly, 2);
  auto chain = svc->market().chain();
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->reference()->token, "71001");
  EXPECT_EQ(chain->live_atm(), 25'100);
  svc->set_underlying_reference("NIFTY", "SPOT");  // the chain shows NIFTY: it moves at once
  EXPECT_EQ(chain->reference()->token, "13");
  EXPECT_EQ(chain->live_atm(), 25'000);
  svc->set_underlying_reference("CRUDEOIL", "FAR");  // another symbol leaves the chain alone
  EXPECT_EQ(chain->reference()->token, "13");
}

TEST_F(ScalperService, IndexReferenceTagsAFuturesPriceOnce) {
  EXPECT_EQ(svc->index_reference("NIFTY"), (std::pair<std::string, std::optional<double>>{"", std::nullopt}));
  svc->set_underlying_reference("NIFTY", "CURRENT");
  EXPECT_EQ(svc->index_reference("NIFTY"), (std::pair<std::string, std::optional<double>>{"FUT", std::nullopt}));
  kit.tick(DHAN, "NFO", "71001", 25'080.5);
  EXPECT_EQ(svc->index_reference("NIFTY"), (std::pair<std::string, std::optional<double>>{"FUT", 25'080.5}));
  svc->set_underlying_reference("BANKNIFTY", "NEXT");
  kit.tick(DHAN, "NFO", "71102", 53'300);
  EXPECT_EQ(svc->index_reference("BANKNIFTY"), (std::pair<std::string, std::optional<double>>{"FUT2", 53'300}));
  svc->set_underlying_reference("NIFTY", "FAR");  // no third NIFTY future
  EXPECT_EQ(svc->index_reference("NIFTY"), (std::pair<std::string, std::optional<double>>{"FUT3", std::nullopt}));
  svc->set_underlying_reference("CRUDEOIL", "NEXT");  // not an index
  EXPECT_EQ(svc->index_reference("CRUDEOIL"), (std::pair<std::string, std::optional<double>>{"", std::nullopt}));
  // Each future was subscribed once however often it was read.
  const auto held = kit.hub->feed(DHAN)->subscribed();
  EXPECT_EQ(std::count(held.begin(), held.end(), marketdata::FeedKey{"NFO", "71001"}), 1);
}

TEST_F(ScalperService, ResolvingStrikeBoxes) {
  struct Case {
    const char* mode;
    const char* text;
    const char* type;
    std::optional<double> strike;
  };
  const Case cases[] = {
      {"PRICES", "25000", "CE", 25'000},   {"PRICES", "2 OTM", "CE", std::nullopt},
      {"PRICES", "", "CE", std::nullopt},  {"PRICES", "25,100", "PE", 25'100},
      {"ATM", "25000", "CE", 25'000},      {"ATM", "2 OTM", "CE", 25'100},
      {"ATM", "2 otm", "PE", 24'900},      {"ATM", "ATM", "PE", 25'000},
      {"ATM", "1 ITM", "CE", 24'950},      {"ATM", "2 XTM", "CE", std::nullopt},
      {"ATM", "word", "CE", std::nullopt},
  };
  // No chain yet: a rung has nothing to stand on.
  svc->set_strike_label_mode("ATM");
  EXPECT_EQ(svc->resolve_strike("ATM", "CE"), std::nullopt);
  EXPECT_EQ(svc->strike_step("NIFTY"), 50);
  svc->select_chain("NIFTY", weekly, 2);
  EXPECT_EQ(svc->resolve_strike("ATM", "CE"), std::nullopt);  // a chain, but no price yet
  spot(25'010);
  for (const auto& c : cases) {
    svc->set_strike_label_mode(c.mode);
    EXPECT_EQ(svc->resolve_strike(c.text, c.type), c.strike) << c.mode << " " << c.text << " " << c.type;
  }
}

TEST_F(ScalperService, ArmingHoldsOneTargetPerKindUntilTheChainMoves) {
  EXPECT_EQ(svc->arm("CE", 25'000), std::nullopt);  // no chain
  spot(25'000);
  svc->select_chain("NIFTY", weekly, 2);
  const auto ce = svc->arm("ce", 25'100);
  ASSERT_TRUE(ce);
  EXPECT_EQ(ce->option_type, "CE");
  EXPECT_EQ(ce->underlying, "NIFTY");
  EXPECT_EQ(ce->contract, nifty(weekly, 25'100, "CE"));
  const auto held = kit.hub->feed(DHAN)->subscribed();
  EXPECT_NE(std::find(held.begin(), held.end(), marketdata::FeedKey{ce->contract.exchange, ce->contract.token}),
            held.end());
  EXPECT_EQ(svc->arm("CE", 31'000), std::nullopt);  // not listed: the earlier target stays
  EXPECT_EQ(svc->armed("CE")->strike, 25'100);
  EXPECT_EQ(svc->armed("ce"), std::nullopt);  // kinds are looked up as passed
  svc->disarm("CE");
  EXPECT_EQ(svc->armed("CE"), std::nullopt);
  svc->disarm("CE");  // nothing to drop

  svc->arm("PE", 24'900);
  svc->select_chain("NIFTY", monthly, 2);  // same underlying: kept
  EXPECT_TRUE(svc->armed("PE"));
  svc->select_chain("BANKNIFTY", day(2026, 12, 30), 2);  // another underlying: dropped
  EXPECT_EQ(svc->armed("PE"), std::nullopt);
  svc->arm("PE", 53'000);
  svc->set_segment("Index Futures");
  EXPECT_EQ(svc->armed("PE"), std::nullopt);

  // A future: the chain has no expiry, so options cannot be armed; the nearest future can.
  svc->arm("FUT");
  svc->select_instrument("nifty");
  EXPECT_EQ(svc->armed("FUT"), std::nullopt);
  EXPECT_EQ(sig.count("instrument"), 1);
  auto chain = svc->market().chain();
  EXPECT_EQ(chain->underlying(), "NIFTY");
  EXPECT_EQ(chain->expiry(), std::nullopt);
  EXPECT_EQ(chain->reference()->token, "71001");
  EXPECT_EQ(svc->arm("CE", 25'000), std::nullopt);
  EXPECT_EQ(svc->arm("FUT")->contract.token, "71001");
  EXPECT_EQ(svc->chain_strikes(), std::vector<double>{});

  svc->set_segment("Equity");
  svc->select_instrument("tcs", "nse");
  EXPECT_EQ(svc->market().chain()->reference()->token, "11536");
  EXPECT_EQ(svc->arm("EQ")->contract.token, "11536");
  svc->select_instrument("TCS", "BSE");  // not listed on BSE: the first listing
  EXPECT_EQ(svc->market().chain()->reference()->token, "11536");
}

// The chain and the ticket read one account's master and feed: a contract's token is its broker's,
// and another broker's feed does not know it (the sandbox answers such a key with a made-up 100). When
// the ticked accounts make another account the one the tool reads, the chain is made again on that
// account, its prices and subscriptions are that feed's, and the ticket arms anew on its contracts.
TEST_F(ScalperService, TheChainFollowsTheAccountTheToolReads) {
  kit.connect("Zerodha", "ZR1234");
  svc->sync_accounts();
  ASSERT_EQ(svc->registered_keys(), (std::vector<std::string>{DHAN, ZERODHA}));
  svc->set_selected_keys({DHAN});
  for (const char* key : {DHAN, ZERODHA}) kit.tick(key, "NSE", "13", 25'000);
  svc->select_chain("NIFTY", weekly, 2);
  ASSERT_TRUE(svc->arm("CE", 25'000));
  const marketdata::Contract ce = nifty(weekly, 25'000, "CE");
  ASSERT_EQ(svc->armed("CE")->contract.broker, "Dhan");
  kit.tick(DHAN, ce.exchange, ce.token, 150.0);
  kit.tick(ZERODHA, ce.exchange, ce.token, 100.0);

  svc->set_selected_keys({ZERODHA});
  const auto zerodha = svc->_primary();
  ASSERT_EQ(zerodha->account_key, ZERODHA);
  const auto view = svc->market().chain_view();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->master, zerodha->master);
  EXPECT_EQ(view->expiry, weekly);
  EXPECT_EQ(view->underlying, "NIFTY");
  std::optional<double> premium;
  for (const auto& row : view->rows)
    if (row.strike == 25'000 && row.ce) premium = row.ce->ltp();
  EXPECT_EQ(premium, 100.0);
  // The old account's contract is not armed any more; arming again takes the new master's.
  EXPECT_EQ(svc->armed("CE"), std::nullopt);
  const auto armed = svc->arm("CE", 25'000);
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->contract.broker, "Zerodha");
  EXPECT_EQ(svc->market().price_of_contract(armed->contract), 100.0);
  const auto held = kit.hub->feed(ZERODHA)->subscribed();
  EXPECT_NE(std::find(held.begin(), held.end(), marketdata::FeedKey{ce.exchange, ce.token}), held.end());

  // Ticking the same account again moves nothing.
  const auto chain = svc->market().chain();
  svc->set_selected_keys({ZERODHA, DHAN});
  EXPECT_EQ(svc->market().chain(), chain);
  EXPECT_TRUE(svc->armed("CE"));
}

TEST_F(ScalperService, QuantityHintOfTheLotsBox) {
  EXPECT_EQ(svc->quantity_hint("2"), "");  // no chain
  spot(25'000);
  svc->select_chain("NIFTY", weekly, 2);
  struct Case {
    const char* text;
    const char* hint;
  };
  const Case cases[] = {{"2", " (150)"}, {"2.9", " (150)"}, {"1,000", " (75000)"}, {"0", ""}, {"abc", ""},
                        {"-1", ""},      {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(svc->quantity_hint(c.text), c.hint) << c.text;
  svc->set_capital_mode(true);
  EXPECT_EQ(svc->quantity_hint("2"), "");
  svc->set_capital_mode(false);
  svc->set_segment("Index Futures");
  EXPECT_EQ(svc->quantity_hint("2"), "");
}

TEST_F(ScalperService, ScalpRecordsTheRungItWasArmedOn) {
  svc->set_strike_label_mode("ATM");
  svc->select_chain("NIFTY", weekly, 3);
  const auto& ce = nifty(weekly, 25'100, "CE");
  ASSERT_TRUE(svc->arm("CE", 25'100));
  price(ce, 120);

  // Before the reference's first price only the mode is recorded.
  auto before = svc->scalp("CE", "buy");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(before[0].ok) << before[0].message;
  const auto& raw0 = before[0].trade->raw;
  EXPECT_EQ(raw0["strikeLabelMode"], "ATM");
  EXPECT_FALSE(raw0.contains("strikeLabel"));
  EXPECT_FALSE(raw0.contains("strikeLabelAtm"));
  EXPECT_EQ(raw0["source"], "pintrel_scalp_v1");

  spot(25'010);
  ScalpForm f;
  f.amount = "2";
  f.sl = "20";
  f.product_type = "NRML";
  auto after = svc->scalp("CE", "buy", 1, f);
  ASSERT_TRUE(after[0].ok) << after[0].message;
  const auto& leg = *after[0].trade;
  EXPECT_EQ(leg.raw["strikeLabel"], "2 OTM");
  EXPECT_EQ(leg.raw["strikeLabelAtm"], 25'000.0);
  EXPECT_EQ(leg.quantity, 150);
  EXPECT_EQ(leg.product_type, "NRML");
  EXPECT_EQ(leg.controls().sl, 20);

  // Strike prices record the mode alone.
  svc->set_strike_label_mode("PRICES");
  auto plain = svc->scalp("CE", "sell", 2.7);
  ASSERT_TRUE(plain[0].ok) << plain[0].message;
  EXPECT_EQ(plain[0].trade->raw["strikeLabelMode"], "PRICES");
  EXPECT_FALSE(plain[0].trade->raw.contains("strikeLabel"));
  EXPECT_EQ(plain[0].trade->quantity, 150);
}

TEST_F(ScalperService, RefusedPressesPlaceNothing) {
  spot(25'000);
  svc->select_chain("NIFTY", weekly, 3);
  ScalpForm bad;
  bad.amount = "";
  // The target is looked up before the form, and a kind is looked up as passed.
  EXPECT_EQ(refusal([&] { svc->scalp("CE", "buy", 1, bad); }), "Select a strike first.");
  svc->arm("CE", 25'100);
  EXPECT_EQ(refusal([&] { svc->scalp("ce", "buy"); }), "Select a strike first.");
  EXPECT_EQ(refusal([&] { svc->scalp("CE", "buy", 1, bad); }), "Lots cannot be Empty");
  EXPECT_TRUE(svc->armed("CE"));  // a refused form keeps the target
  EXPECT_EQ(refusal([&] { svc->place_normal("CE", 31'000, "buy", 1, "LIMIT", "10", "", "MIS", bad); }),
            "That contract is not available.");
  ScalpForm capital;
  capital.capital = true;
  capital.amount = "100";
  price(nifty(weekly, 25'100, "CE"), 120);
  EXPECT_EQ(refusal([&] { svc->scalp("CE", "buy", 1, capital); }), runtime::CAPITAL_TOO_SMALL);

  // A limit entry without a price comes back refused by the engine for every account.
  const auto limit = svc->place_normal("CE", 25'100, "buy", 1, "LIMIT", "", "");
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_FALSE(limit[0].ok);
  EXPECT_EQ(limit[0].message, "Limit price is required.");
  EXPECT_EQ(open_legs(), 0u);

  // The live book with nothing ticked is refused before any account is tried.
  svc->set_mode("live");
  EXPECT_EQ(refusal([&] { svc->scalp("CE", "buy"); }), "Select at least one broker account first.");
  EXPECT_EQ(open_legs(), 0u);
}

TEST_F(ScalperService, ASizeBeyondAHundredOrdersAtTheFreezeLimitIsRefusedAndNeverOverflows) {
  spot(25'000);
  svc->select_chain("NIFTY", weekly, 3);
  ASSERT_TRUE(svc->arm("CE", 25'100));
  price(nifty(weekly, 25'100, "CE"), 120);
  const auto& c = nifty(weekly, 25'100, "CE");
  const std::int64_t lot = c.lot_size;
  const std::int64_t chunk = (engine::freeze_limit(c) / lot) * lot;
  ASSERT_GT(chunk, 0);
  const std::int64_t most = chunk / lot * runtime::MAX_ENTRY_ORDERS;
  struct Case {
    bool capital;
    std::string amount;
  };
  const Case cases[] = {
      {false, std::to_string(most + 1)}, {false, "1e9"}, {false, "1e18"}, {false, "1e300"}, {true, "1e30"}};
  for (const auto& k : cases) {
    ScalpForm f;
    f.capital = k.capital;
    f.amount = k.amount;
    const std::string said = refusal([&] { svc->scalp("CE", "buy", 1, f); });
    EXPECT_NE(said.find(" lots would need more than 100 orders at the freeze limit of " + std::to_string(chunk)),
              std::string::npos)
        << k.amount << ": " << said;
    EXPECT_NE(said.find("enter at most " + std::to_string(most) + " lots."), std::string::npos) << said;
  }
  // The plain press (no form) is held to the same bound.
  EXPECT_NE(refusal([&] { svc->scalp("CE", "buy", 9.0e18); }).find("more than 100 orders"), std::string::npos);
  EXPECT_EQ(open_legs(), 0u);
}

TEST_F(ScalperService, NormalEntryArmsItsStrikeAndTakesTypedPrices) {
  spot(25'000);
  svc->select_chain("NIFTY", weekly, 3);
  svc->arm("PE", 25'000);
  price(nifty(weekly, 24'950, "PE"), 80);
  const auto r = svc->place_normal("PE", 24'950, "buy", 3, "LIMIT", "1,000", "");
  ASSERT_EQ(r.size(), 1u);
  ASSERT_TRUE(r[0].ok) << r[0].message;
  EXPECT_EQ(svc->armed("PE")->strike, 24'950);  // the entry re-armed its side
  EXPECT_EQ(r[0].trade->raw["source"], "pintrel_normal_v1");
  EXPECT_EQ(r[0].trade->quantity, 225);
  const auto orders = svc->ledger().orders_for(r[0].trade->id);
  ASSERT_FALSE(orders.empty());
  EXPECT_EQ(orders.front().price, 1000);
  EXPECT_EQ(orders.front().order_type, "LIMIT");
}

TEST_F(ScalperService, OptionFlipKeepsTheRungAtTodaysMoney) {
  svc->set_strike_label_mode("ATM");
  spot(25'000);
  svc->select_chain("NIFTY", weekly, 3);
  ASSERT_EQ(svc->resolve_strike("2 OTM", "CE"), 25'100);
  svc->arm("CE", 25'100);
  price(nifty(weekly, 25'100, "CE"), 120);
  const auto entry = svc->scalp("CE", "buy", 2);
  ASSERT_TRUE(entry[0].ok) << entry[0].message;
  const std::string leg_id = entry[0].trade->id;

  spot(25'050);  // the money moved one step up
  price(nifty(weekly, 25'100, "CE"), 118);
  price(nifty(weekly, 24'950, "PE"), 70);
  EXPECT_EQ(svc->mirrored_strike(*svc->trade(leg_id)), 24'950);
  const std::string message = svc->flip("Option", leg_id);
  EXPECT_EQ(message,
            "Flipped " + entry[0].trade->symbol + " \u2192 " + nifty(weekly, 24'950, "PE").trading_symbol + ".");
  EXPECT_FALSE(svc->trade(leg_id)->is_open());
  const auto open = svc->ledger().open_trades("pintrel");
  ASSERT_EQ(open.size(), 1u);
  const auto& flipped = open.front();
  EXPECT_EQ(flipped.token, nifty(weekly, 24'950, "PE").token);
  EXPECT_EQ(flipped.direction, "buy");
  EXPECT_EQ(flipped.quantity, 150);
  EXPECT_EQ(flipped.raw["strikeLabelMode"], "ATM");
  EXPECT_EQ(flipped.raw["strikeLabel"], "2 OTM");
  EXPECT_EQ(flipped.raw["flipFor"], leg_id);
  EXPECT_EQ(sig.count("flip"), 1);
}

TEST_F(ScalperService, FlipWithoutARungStaysOnTheStrike) {
  spot(25'000);
  svc->select_chain("NIFTY", weekly, 3);
  svc->arm("CE", 25'100);
  price(nifty(weekly, 25'100, "CE"), 120);
  const auto entry = svc->scalp("CE", "buy");  // strike prices: no rung recorded
  ASSERT_TRUE(entry[0].ok) << entry[0].message;
  spot(25'050);
  EXPECT_EQ(svc->mirrored_strike(*entry[0].trade), 0);
  price(nifty(weekly, 25'100, "PE"), 90);
  svc->flip("option");
  const auto open = svc->ledger().open_trades("pintrel");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open.front().token, nifty(weekly, 25'100, "PE").token);

  // A rung whose mirror is not listed is refused before anything is exited.
  engine::Trade far = open.front();
  far.raw["strikeLabelMode"] = "ATM";
  far.raw["strikeLabel"] = "40 OTM";
  svc->ledger().save_trade(seed_key(), far);
  EXPECT_EQ(refusal([&] { svc->flip("option", far.id); }), "No CE contract is available at strike 27050 for NIFTY.");
  EXPECT_TRUE(svc->trade(far.id)->is_open());
  EXPECT_EQ(refusal([&] { svc->flip("option", std::string("no-such-leg")); }), "No active position to flip CE/PE.");
}

TEST_F(ScalperService, KillSwitchRefusesPressesAndFlipsBeforeAnythingIsSent) {
  EXPECT_EQ(refusal([&] { svc->flip("option"); }), "No active position to flip CE/PE.");
  spot(25'000);
  svc->select_chain("NIFTY", weekly, 3);
  svc->arm("CE", 25'000);
  price(nifty(weekly, 25'000, "CE"), 150);
  price(nifty(weekly, 25'000, "PE"), 140);
  const auto entry = svc->scalp("CE", "buy");
  ASSERT_TRUE(entry[0].ok) << entry[0].message;
  svc->engine().update_settings([](engine::AppSettings& s) { s.kill_switch_date = "2026-12-15"; });
  EXPECT_EQ(refusal([&] { svc->scalp("CE", "buy"); }), "Kill switch is active for Pintrel today.");
  EXPECT_EQ(refusal([&] { svc->flip("option"); }), "Kill switch is active for Pintrel today.");
  EXPECT_TRUE(svc->trade(entry[0].trade->id)->is_open());
  EXPECT_EQ(svc->ledger().orders_for(entry[0].trade->id).size(), 1u);  // the entry alone, no exit
  EXPECT_EQ(sig.count("flip"), 0);
}

// An entry on a worker takes its target once: a re-arm on another thread never gives an intent
// whose contract and recorded rung belong to two different strikes.
TEST_F(ScalperService, AnEntryTakesItsTargetOnceWhileTheGuiReArms) {
  svc->set_strike_label_mode("ATM");
  spot(25'000);
  svc->select_chain("NIFTY", weekly, 3);
  svc->arm("CE", 25'100);
  std::atomic<bool> stop{false};
  std::thread gui([&] {
    for (int i = 0; !stop.load(); ++i) svc->arm("CE", i % 2 ? 25'100 : 25'250);
  });
  int mixed = 0;
  for (int i = 0; i < 2000; ++i) {
    const auto intent = svc->scalp_intent("CE", "buy", 1, std::nullopt);
    const std::string want = intent.contract.strike == 25'100 ? "2 OTM" : "5 OTM";
    mixed += intent.raw.value("strikeLabel", std::string()) != want;
  }
  stop = true;
  gui.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace velmora::runtime_kit
