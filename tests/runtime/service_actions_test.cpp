// Typed numbers, the diary lines of engine events, flips and the settings the screens change.

#include "kit.h"

#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "fakes/ledger_seed.h"
#include "runtime/event_diary.h"
#include "runtime/tool_market.h"
#include "runtime/tool_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace velmora::runtime_kit {
namespace {

using runtime::DiscretionaryAppService;

// Text that is refused reads as 0, the same as blank, so a caller cannot tell a typing slip from a
// typed zero. Surrounding spaces are ignored, spaces inside are not.
TEST(TypedNumber, ReadsDecimalsAndDigitGroupsAndNothingElse) {
  // The group rule shows in pairs: the last group needs three digits, so "1,000" is 1000 but
  // "12,5" is 0. Groups before it may hold two digits, as in "1,00,000", yet "123,45,678" is
  // refused because a three-digit lead does not go with a two-digit middle. "inf", "nan" and
  // "0x1A" are forms the C library's parser would take, and "1e400" overflows a double; all must
  // come back as 0.
  const std::vector<std::pair<std::string, double>> cases = {
      {"", 0},
      {"   ", 0},
      {"250", 250},
      {"  12.5 ", 12.5},
      {"-40", -40},
      {"+3", 3},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"2.5E-1", 0.25},
      {"1,000", 1000},
      {"1,00,000", 100000},
      {"10,00,000.50", 1000000.5},
      {"1,000,000", 1000000},
      {"-1,500", -1500},
      {"12,5", 0},
      {"1,0000", 0},
      {",500", 0},
      {"1,000,00", 0},
      {"1,00,00,000", 10000000},
      {"123,45,678", 0},
      {"1,000.5,5", 0},
      {"inf", 0},
      {"-Infinity", 0},
      {"nan", 0},
      {"0x1A", 0},
      {"1e400", 0},
      {"12abc", 0},
      {"abc", 0},
      {"--5", 0},
      {".", 0},
      {"1e", 0},
      {"1 000", 0},
  };
  for (const auto& [text, value] : cases) {
    const double got = DiscretionaryAppService::_num(text);
    EXPECT_TRUE(std::isfinite(got)) << "'" << text << "'";
    EXPECT_DOUBLE_EQ(got, value) << "'" << text << "'";
  }
}

// Each test gets a fresh kit and a service whose flip and terminal-mode actions are replaced by
// hooks, while the ledger, diary, settings and market reads are the service's own. Legs are
// written straight into the ledger, so a test decides exactly what the service finds there.
class ServiceActions : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::ServiceHooks hooks;
    // Records which leg id and which kind of flip the service settled on, then returns whatever
    // flip_result holds at that moment, so a test can switch from success to refusal between two
    // calls.
    hooks.flip = [this](engine::RuntimeEngine&, const std::string& id, const std::string& what, bool) {
      flips.emplace_back(id, what);
      return flip_result;
    };
    hooks.set_terminal_mode = [this](engine::RuntimeEngine& e, const std::string& v) {
      modes.push_back(v);
      e.update_settings([&](engine::AppSettings& s) { s.order_placing_in_terminal = v; });
      return std::vector<engine::ParkedRefusal>{};
    };
    svc = kit.service(hooks);
    sig.watch(*svc);
  }

  // Saves an open, fully unexited leg and returns a copy; later ledger updates do not show in that
  // copy, so tests use it mainly for its id.
  engine::Trade leg(const std::string& account, const std::string& opened_at, const std::string& mode = "paper",
                    const std::string& app = "wendrel") {
    engine::Trade t;
    t.id = engine::new_id();
    t.app_type = app;
    t.account_key = account;
    // The key is split at its first colon: "Dhan:1100001" gives broker "Dhan" and client
    // "1100001". Without a colon both fields would receive the whole key, since npos + 1 wraps to
    // 0.
    t.broker = account.substr(0, account.find(':'));
    t.client_id = account.substr(account.find(':') + 1);
    t.mode = mode;
    t.status = "open";
    t.direction = "buy";
    t.quantity = t.open_quantity = 75;
    t.entry_price = 100;
    t.sl_price = 90;
    t.opened_at = opened_at;
    t.symbol = "NIFTY30JAN24000CE";
    t.raw = {{"underlying", "NIFTY"}, {"option_type", "CE"}, {"strike", 24000}, {"expiry", "2030-01-31"}};
    svc->ledger().save_trade(seed_key(), t);
    return t;
  }

  // Members are destroyed in reverse order, so the service goes before the signal watcher and the
  // kit it was built from; keep svc below both.
  Kit kit;
  Signals sig;
  std::unique_ptr<runtime::WendrelService> svc;
  std::vector<std::pair<std::string, std::string>> flips;
  std::vector<std::string> modes;
  engine::RollResult flip_result{true, "rolled", "Flipped NIFTY30JAN24000CE to SELL.", std::nullopt, std::nullopt, false, {}};
};

// Every leg that must be skipped opened later than the expected one, between 10:45 and 10:58
// against 10:30. Picking the latest leg first and filtering afterwards would therefore fail.
TEST_F(ServiceActions, MostRecentOpenIsTheLatestOpenLegOfThisToolBookAndSelection) {
  kit.connect("Zerodha", "ZR1234");
  svc->sync_accounts();
  svc->set_mode("live");
  EXPECT_FALSE(svc->most_recent_open());
  const auto older = leg(DHAN, "2026-12-15T09:30:00.000", "live");
  const auto newer = leg(ZERODHA, "2026-12-15T10:30:00.000", "live");
  leg(DHAN, "2026-12-15T10:45:00.000", "paper");            // the other book
  leg(DHAN, "2026-12-15T10:50:00.000", "live", "pintrel");  // the other tool
  // Still open by status, but a leg whose position is awaiting verification must not be offered as
  // the most recent one.
  auto pending = leg(DHAN, "2026-12-15T10:55:00.000", "live");
  svc->ledger().update_trade(seed_key(), pending.id,
                             [](engine::Trade& t) { t.raw["position_verification"] = "pending"; });
  auto closed = leg(DHAN, "2026-12-15T10:58:00.000", "live");
  svc->ledger().update_trade(seed_key(), closed.id, [](engine::Trade& t) {
    t.status = "closed";
    t.open_quantity = 0;
  });

  EXPECT_EQ(svc->most_recent_open()->id, newer.id);  // nothing selected: every account
  // Selecting one account drops the 10:30 leg on the other, so the answer falls back to 09:30 and
  // the later legs on this account stay excluded.
  svc->set_selected_keys({DHAN});
  EXPECT_EQ(svc->most_recent_open()->id, older.id);
}

// The service turns a flip result into either a returned sentence or an EngineError carrying the
// same kind of sentence, and signals "flip" only on success.
TEST_F(ServiceActions, FlipActsOnTheGivenOrTheMostRecentLegAndRefusesWithout) {
  svc->sync_accounts();
  // The last case names an id the ledger does not hold: it is refused like an empty book, not
  // redirected to another leg.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> refusals = {
      {"option", std::nullopt, "No active position to flip CE/PE."},
      {"side", std::nullopt, "No active position to flip Buy/Sell."},
      {"option", std::string("0123456789abcdef0123456789abcdef"), "No active position to flip CE/PE."},
  };
  for (const auto& [what, id, sentence] : refusals) {
    try {
      svc->flip(what, id);
      ADD_FAILURE() << what;
    } catch (const engine::EngineError& e) {
      EXPECT_EQ(e.what(), sentence);
    }
  }
  // The refusals happen before the hook is reached.
  EXPECT_TRUE(flips.empty());

  const auto a = leg(DHAN, "2026-12-15T09:30:00.000");
  const auto b = leg(DHAN, "2026-12-15T10:30:00.000");
  // With no id the 10:30 leg is chosen; the next call names the 09:30 leg and must not be
  // overridden by the newer one.
  EXPECT_EQ(svc->flip("side"), "Flipped NIFTY30JAN24000CE to SELL.");
  EXPECT_EQ(svc->flip("option", a.id), "Flipped NIFTY30JAN24000CE to SELL.");
  EXPECT_EQ(flips, (std::vector<std::pair<std::string, std::string>>{{b.id, "side"}, {a.id, "option"}}));
  EXPECT_EQ(sig.count("flip"), 2);

  flip_result = {false, "exit_rejected", "The exit was rejected: RMS margin.", std::nullopt, std::nullopt, false, {}};
  try {
    svc->flip("side", a.id);
    ADD_FAILURE() << "a refused flip must raise";
  } catch (const engine::EngineError& e) {
    // Both sides are C strings here, so the contents need STREQ; EXPECT_EQ would compare pointers.
    EXPECT_STREQ(e.what(), "The exit was rejected: RMS margin.");
  }
  EXPECT_EQ(sig.count("flip"), 2);
}

TEST_F(ServiceActions, SettingsChangesReachTheEngineAndTheScreens) {
  EXPECT_EQ(svc->terminal_mode(), "None");
  svc->set_terminal_mode("Both");
  EXPECT_EQ(svc->terminal_mode(), "Both");
  engine::GlobalSettings gs = svc->global_settings();
  gs.mtm_loss = 5000;
  svc->update_global_settings(gs);
  EXPECT_DOUBLE_EQ(svc->global_settings().mtm_loss, 5000);
  gs.mtm_x = 100;  // trailing without Y is refused unchanged, and nothing is stored or told
  EXPECT_THROW(svc->update_global_settings(gs), engine::EngineError);
  EXPECT_DOUBLE_EQ(svc->global_settings().mtm_x, 0);
  // Two changes were accepted, the terminal mode and the MTM loss; the refused one adds no signal.
  EXPECT_EQ(sig.count("settings"), 2);
}

// Engine events become diary lines on the engine's own threads; a stop that trails every second
// writes one line a minute for its leg and reads the ledger only for the lines it writes.
TEST_F(ServiceActions, EngineEventsBecomeDiaryLinesCoalescedByLeg) {
  const auto a = leg(DHAN, "2026-12-15T09:30:00.000");
  const auto b = leg(DHAN, "2026-12-15T09:31:00.000");
  // This writer is fed by hand rather than by the engine, so its read count covers just the calls
  // below.
  runtime::EventDiary writer(
      "wendrel", svc->ledger(), kit.diary.get(), [] { return std::string("paper"); }, kit.clock.fn());
  // 125 one-second steps make two full minutes and five seconds of a third: 250 events shrink to
  // three lines a leg.
  for (int s = 0; s < 125; ++s) {
    writer.on_event("risk_stop_trailed", a.id);
    writer.on_event("risk_stop_trailed", b.id);
    kit.clock.advance_s(1);
  }
  // None of these three events may add a line or a ledger read, so both totals stay at six.
  writer.on_event("manual_exit", a.id);
  writer.on_event("entry_followup", a.id);
  writer.on_event("settings", "");
  EXPECT_EQ(writer.reads(), 6);  // three minutes started for each of the two legs

  const auto rows = kit.diary->today("wendrel");
  EXPECT_EQ(rows.size(), 6u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.app_type, "wendrel");
    EXPECT_EQ(r.mode.value_or(""), "paper");
    // An event carries only its name and the leg's id; client and symbol have to come from the
    // ledger.
    EXPECT_EQ(r.client_id, "1100001");
    EXPECT_EQ(r.symbol, "NIFTY30JAN24000CE");
  }
}

// A fill becomes its own diary line with its price, never coalesced with the next one.
TEST_F(ServiceActions, EachFillIsOneDiaryLineWithItsPrice) {
  const auto a = leg(DHAN, "2026-12-15T09:30:00.000");
  runtime::EventDiary writer(
      "wendrel", svc->ledger(), kit.diary.get(), [] { return std::string("live"); }, kit.clock.fn());
  // Same leg, same order id and an unmoved clock: only quantity and price differ, which is just
  // where coalescing would swallow the second fill.
  writer.on_fill(engine::FillNote{a.id, "o1", "exit", "sell", 25, 101.5});
  writer.on_fill(engine::FillNote{a.id, "o1", "exit", "sell", 50, 101.25});
  const auto rows = kit.diary->today("wendrel");
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> said;
  for (const auto& r : rows) {
    EXPECT_EQ(r.category, "fill");
    EXPECT_EQ(r.client_id, "1100001");
    EXPECT_EQ(r.symbol, "NIFTY30JAN24000CE");
    // Keeps the text from the first ": " on, so the wording before it is not pinned down here.
    said.push_back(r.message.substr(r.message.find(": ")));
  }
  // Both lines are written at the same clock time, so the test does not depend on their order.
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::string>{": exit sold 25 at 101.50.", ": exit sold 50 at 101.25."}));
}

// A leg's event (an order taken, filled or cancelled) moves the broker's margin: the cached figures
// are out of date at once, whatever their age, and the next read asks the broker. Other events do
// not.
TEST_F(ServiceActions, ALegsEventHasTheNextMarginReadAskTheBroker) {
  svc->sync_accounts();
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  // Changes what the broker would answer, not what the service has cached.
  auto broker_has = [&](double available) {
    for (const auto& c : kit.adapter_calls()) c.adapter->set_rms({available, 0.0});
  };
  auto reads = [&] {
    int n = 0;
    for (const auto& c : kit.adapter_calls()) n += c.adapter->rms_reads();
    return n;
  };
  // Gives a value only when exactly one account is shown, hence the single selected key above.
  auto available = [&] {
    const auto figures = svc->rows().margin_figures();
    return figures.size() == 1 ? figures.front().value : std::nullopt;
  };
  broker_has(-38'720.0);
  EXPECT_EQ(available(), -38'720.0);
  // The second read is served from the cache, which is why the broker has been asked once.
  EXPECT_EQ(available(), -38'720.0);
  EXPECT_EQ(reads(), 1);

  svc->engine().emit("settings", "");
  EXPECT_FALSE(svc->rows().margins_stale());
  const auto a = leg(DHAN, "2026-12-15T09:30:00.000", "live");
  // The clock has not moved, so only the event can have made the figures stale.
  svc->engine().emit("exit_ack", a.id);
  EXPECT_TRUE(svc->rows().margins_stale());
  broker_has(102'460.0);
  EXPECT_EQ(available(), 102'460.0);
  EXPECT_EQ(reads(), 2);
  EXPECT_FALSE(svc->rows().margins_stale());
}

// Three events reach the screens, but the diary keeps one line: the two trails fall in the same
// minute and the follow-up writes none.
TEST_F(ServiceActions, TheServicesOwnDiaryWriterHearsTheEngineAndScreensHearEveryEvent) {
  const auto a = leg(DHAN, "2026-12-15T09:30:00.000");
  svc->engine().emit("risk_stop_trailed", a.id);
  svc->engine().emit("risk_stop_trailed", a.id);
  svc->engine().emit("exit_followup", a.id);
  EXPECT_EQ(sig.count("risk_stop_trailed"), 2);
  EXPECT_EQ(sig.count("exit_followup"), 1);
  const auto rows = svc->activity_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].category, "risk");
  EXPECT_TRUE(svc->activity_rows("error").empty());
}

}  // namespace
}  // namespace velmora::runtime_kit

namespace velmora::runtime_kit {
namespace {

// The service's own market and row reads run on its primary account and book: a tick on that
// account's feed marks the chain for redrawing and prices the underlying and the tool's legs.
TEST_F(ServiceActions, MarketAndRowReadsFollowThePrimaryAccountsFeed) {
  svc->sync_accounts();
  svc->set_selected_keys({DHAN});
  const auto open = leg(DHAN, "2026-12-15T09:30:00.000");
  // This call must come before the tick, because it is what subscribes to the underlying.
  EXPECT_FALSE(svc->market().underlying_price("NIFTY"));  // subscribes, nothing priced yet
  EXPECT_FALSE(svc->market().chain_dirty());
  kit.tick(DHAN, "NSE", "13", 24100);
  EXPECT_TRUE(svc->market().chain_dirty());
  EXPECT_EQ(svc->market().underlying_price("NIFTY"), 24100.0);
  const auto rows = svc->rows().adjustment_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].trade->id, open.id);
}

// Three services share one context, so anything kept there instead of in the tool would leak
// between them; the hub is the part meant to be shared.
TEST(ToolServices, EachToolTagsItsEngineAndKeepsItsOwnSettings) {
  Kit kit;
  runtime::DiscretionaryAppService base(kit.context());
  runtime::WendrelService wendrel(kit.context());
  runtime::PintrelService pintrel(kit.context());
  const std::vector<std::string> terminal = {"NIFTY", "SENSEX", "BANKNIFTY", "CRUDEOIL", "CRUDEOILMINI", "NATURALGAS"};
  struct Case {
    runtime::DiscretionaryAppService* svc;
    std::string app;
    std::vector<std::string> underlyings;
  };
  const Case cases[] = {{&base, "discretionary", terminal},
                        {&wendrel, "wendrel", terminal},
                        {&pintrel, "pintrel", {"NIFTY", "SENSEX", "BANKNIFTY"}}};
  for (const auto& [svc, app, underlyings] : cases) {
    EXPECT_EQ(svc->app_type(), app);
    EXPECT_EQ(svc->engine().app_type, app);
    EXPECT_EQ(svc->UNDERLYINGS(), underlyings);
    EXPECT_EQ(svc->hub(), kit.hub);  // one hub for every tool of the sign-in
  }
  // Going live in one tool must leave the other on its paper default.
  wendrel.set_mode("live");
  EXPECT_EQ(wendrel.mode(), "live");
  EXPECT_EQ(pintrel.mode(), "paper");
}

}  // namespace
}  // namespace velmora::runtime_kit
