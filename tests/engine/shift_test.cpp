// Strike shifts and flips: where a shift lands, every way an exit-then-enter ends, what carries
// across, the refusals before the exit, bulk shifts and the read-only helpers.

#include "engine_fixture.h"

#include "engine/runtime_engine_impl.h"
#include "fakes/ledger_seed.h"

#include <condition_variable>
#include <future>
#include <mutex>

using namespace velmora::testing_engine;
using Answer = ScriptedAdapter::Answer;

namespace {

// These bounds give 21 strikes per side. 22000 lies ten steps from either end, so the largest
// shift of ten steps up lands exactly on 22500.
constexpr double LOW = 21500, HIGH = 22500, STEP = 50;

// A NIFTY chain of 21500..22500 every 50 on both sides. Dhan's tokens "C<strike>" and
// "P<strike>", Zerodha's "ZC<strike>" and "ZP<strike>".
std::vector<Contract> chain(const std::string& broker, const std::string& prefix) {
  std::vector<Contract> out;
  // Stepping a double is exact here because these whole numbers have exact representations, so the
  // loop does reach HIGH.
  for (double k = LOW; k <= HIGH; k += STEP)
    for (const char* right : {"CE", "PE"})
      out.push_back(option(broker, prefix + right[0] + std::to_string(static_cast<int>(k)), k, right));
  return out;
}

// Must build the same text as chain does with the prefixes used in SetUp: a 22000 call is C22000
// for Dhan and ZC22000 for Zerodha. A mismatch would put prices on tokens that no contract has.
std::string token(const std::string& account, double strike, const std::string& right) {
  return std::string(account == "Dhan:C1" ? "" : "Z") + right[0] + std::to_string(static_cast<int>(strike));
}

// The symbol expected for the 29 December 2026 expiry, used to spell out whole messages. A 22050
// call gives NIFTY26D2922050CE.
std::string symbol(double strike, const std::string& right) {
  return "NIFTY26D29" + std::to_string(static_cast<int>(strike)) + right;
}

// Replaces the fixture's contracts with a full chain for both brokers and adds helpers to price
// strikes, open legs and look into both the ledger and the scripted broker.
class ShiftTest : public EngineFixture {
 protected:
  // The base SetUp comes first, then the contract masters are swapped, and only then is the engine
  // built again so that its accounts use the new chain. The access settings follow last because
  // they belong to that new engine.
  void SetUp() override {
    EngineFixture::SetUp();
    dhan_master = std::make_shared<ContractMaster>("Dhan", chain("Dhan", ""));
    zerodha_master = std::make_shared<ContractMaster>("Zerodha", chain("Zerodha", "Z"));
    make_engine();
    // Short polling lets a waiting movement notice a fill or a cancel within about 50 ms.
    EngineAccess::d(*engine).roll_poll_s = 0.05;
    // Copies the stage into a string, since a view is only good for as long as the caller's text.
    // The lock is there because movements and other engine work may report from their own threads.
    EngineAccess::d(*engine).pass_probe = [this](std::string_view stage, const std::string& subject) {
      std::lock_guard g(probe_mu);
      probed.emplace_back(std::string(stage), subject);
    };
  }

  void price(double strike, const std::string& right, double p, const std::string& account = "Dhan:C1") {
    tick(account == "Dhan:C1" ? *dhan_feed : *zerodha_feed, token(account, strike, right), p);
  }
  // Sets the level from which the at-the-money strike is derived: 22090 is nearest to 22100.
  void index_at(double p) {
    velmora::marketdata::Tick t;
    t.exchange = "NSE";
    t.token = "13";  // the NIFTY spot on Dhan
    t.ltp = p;
    t.ts = clock.epoch_s();
    dhan_feed->ingest(t);
  }
  Contract contract(double strike, const std::string& right, const std::string& account = "Dhan:C1") {
    return option(account == "Dhan:C1" ? "Dhan" : "Zerodha", token(account, strike, right), strike, right);
  }

  // An open leg at `strike`, filled at 100, with every strike of the chain priced.
  Trade open_at(double strike, const std::string& right = "CE", const std::string& book = "live", std::int64_t lots = 1,
                const std::string& direction = "buy", const std::string& account = "Dhan:C1",
                RuntimeControls controls = {}, const std::string& type = "MARKET", double limit = 0) {
    for (double k = LOW; k <= HIGH; k += STEP)
      for (const char* r : {"CE", "PE"}) price(k, r, 100.0, account);
    // The chain has been priced just above, before the order goes out. A market order then has a
    // price, and so does any strike that a later shift may land on.
    auto i = intent(contract(strike, right, account), direction, lots, type, limit);
    i.controls = controls;
    auto r = engine->place(i, {{account}}, book);
    EXPECT_TRUE(r.at(0).ok) << r.at(0).message;
    // Read back from the ledger, so the caller holds the stored leg and not the copy that the
    // placement returned.
    return *ledger->get_trade(r.at(0).trade->id);
  }

  // The record of the last finished movement, or a null value when the leg has none.
  Json last_roll(const std::string& id) { return ledger->get_trade(id)->raw.value("lastRoll", Json()); }
  // Looks only for the presence of rollState, the mark that a movement holds while it runs. After
  // every ending the tests expect it to be gone.
  bool rolling(const std::string& id) { return ledger->get_trade(id)->raw.contains("rollState"); }
  int probed_count(const std::string& stage) {
    std::lock_guard g(probe_mu);
    int n = 0;
    for (const auto& [s, subject] : probed) n += s == stage;
    return n;
  }
  // The first order the broker got in this direction.
  std::optional<ScriptedAdapter::BrokerOrder> broker_order(ScriptedAdapter& a, const std::string& direction) {
    // Orders accumulate in the adapter, so this suits only tests with a single order of interest
    // in that direction; after an earlier sell it would return that older one.
    for (const auto& o : a.orders())
      if (o.request.direction == direction) return o;
    return std::nullopt;
  }

  // How many orders the broker got in this direction at this strike.
  int orders_at(ScriptedAdapter& a, const std::string& direction, double strike) {
    // Counts whatever the broker was sent, in any status. A zero for buys at the target strike
    // therefore means that no re-entry was even attempted.
    int n = 0;
    for (const auto& o : a.orders()) n += o.request.direction == direction && o.request.contract.strike == strike;
    return n;
  }

  // Guards probed, which the engine's probe appends to while a test may be counting.
  std::mutex probe_mu;
  std::vector<std::pair<std::string, std::string>> probed;
};

}  // namespace

// ---- where a shift lands ----

TEST_F(ShiftTest, ShiftTargetResolution) {
  // The ladder is handed to the resolver as an argument, apart from the contracts in the master,
  // so a row can also pass an empty one.
  std::vector<double> ladder;
  for (double k = LOW; k <= HIGH; k += STEP) ladder.push_back(k);
  auto rt = engine->account("Dhan:C1");
  index_at(22090);
  // Call premiums falling by strike; the puts have no price.
  const std::pair<double, double> premiums[] = {{22000, 120}, {22050, 95}, {22100, 70}, {22150, 52}, {22200, 38}};
  for (const auto& [k, p] : premiums) price(k, "CE", p);

  // The defaults describe one step up from a 22000 call, so each row names only what it changes.
  // Rows use designated initializers, which must follow the order of these fields.
  struct Row {
    const char* name;
    std::string underlying = "NIFTY";
    std::string right = "CE";
    double current = 22000;
    std::string direction = "up";
    int steps = 1;
    double target = 0;
    std::optional<double> offset = std::nullopt;
    std::optional<double> atm = std::nullopt;
    double premium = 0;
    bool empty_ladder = false;
    double expect = 0;
    std::string error = {};
  };
  // The rows fix a precedence: target strike, then premium, then offset from the money, then
  // strike offset, then steps. For a premium of 55, strike 22150 at 52 is 3 away and 22100 at 70
  // is 15 away. For 61 both are 9 away and the lower strike wins. An offset of 125 from 22000
  // gives 22125, midway between two strikes, and again the lower is taken.
  std::vector<Row> rows = {
      {.name = "two steps up", .steps = 2, .expect = 22100},
      {.name = "eleven steps are ten", .steps = 11, .expect = 22500},
      {.name = "beyond the lowest strike",
       .current = LOW,
       .direction = "down",
       .steps = 2,
       .error = "The chain has no strike 2 step(s) down from 21500."},
      {.name = "beyond the highest strike",
       .current = HIGH,
       .error = "The chain has no strike 1 step(s) up from 22500."},
      {.name = "no steps count as one", .direction = "down", .steps = 0, .expect = 21950},
      {.name = "any other direction moves lower", .direction = "sideways", .expect = 21950},
      {.name = "an unlisted strike starts from the nearest", .current = 22020, .expect = 22050},
      {.name = "equally near starts from the lower", .current = 22025, .expect = 22050},
      {.name = "strike offset snaps to the lower of two", .offset = 125, .expect = 22100},
      {.name = "strike offset of zero snaps", .current = 22010, .offset = 0, .expect = 22000},
      {.name = "target strike is used unchanged", .target = 22013, .expect = 22013},
      {.name = "target strike wins over premium", .target = 22200, .premium = 55, .expect = 22200},
      {.name = "premium nearest", .premium = 55, .expect = 22150},
      {.name = "premium tie goes lower", .premium = 61, .expect = 22100},
      {.name = "premium wins over ATM", .atm = 0, .premium = 55, .expect = 22150},
      {.name = "premium without priced strikes",
       .right = "PE",
       .premium = 55,
       .error = "No PE strike on this chain has a live premium to match 55."},
      {.name = "ATM offset zero", .atm = 0, .expect = 22100},
      {.name = "ATM offset down", .atm = -100, .expect = 22000},
      {.name = "ATM wins over strike offset", .offset = 300, .atm = 0, .expect = 22100},
      {.name = "no live ATM",
       .underlying = "BANKNIFTY",
       .atm = 0,
       .error = "There is no live ATM strike yet — cannot shift from ATM."},
      {.name = "no strikes", .empty_ladder = true, .error = "The option chain has no strikes to shift along."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto run = [&] {
      // Every selector is passed each time; a zero target, a zero premium and an empty offset mean
      // that the selector is not in use. An offset of zero is a real request, which is why offsets
      // are optional values.
      return engine->resolve_shift_target(*rt, row.underlying, expiry_date(), row.right,
                                          row.empty_ladder ? std::vector<double>{} : ladder, row.current, row.direction,
                                          row.steps, row.target, row.offset, row.atm, row.premium);
    };
    if (row.error.empty()) {
      EXPECT_DOUBLE_EQ(run(), row.expect);
    } else {
      try {
        run();
        ADD_FAILURE() << "no refusal";
      } catch (const EngineError& e) {
        EXPECT_EQ(std::string(e.what()), row.error);
      }
    }
  }
}

TEST_F(ShiftTest, PreviewNamesTheTargetWithoutPlacingAnything) {
  const Trade leg = open_at(22000);
  // Taken after the entry, so any order sent by a preview would show as a higher count at the end.
  const auto placed = dhan_live->placed();
  index_at(22090);
  struct Row {
    const char* name;
    std::optional<double> offset, atm;
    double target;
    double expect;
    bool there;
  } rows[] = {
      {"one strike lower by default", std::nullopt, std::nullopt, 0, 21950, false},
      {"ATM offset zero", std::nullopt, 0.0, 0, 22100, false},
      {"already there", std::nullopt, std::nullopt, 22000, 22000, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // With no selector given, the preview moves one strike down, to 21950. With an at-the-money
    // offset of zero it names 22100, derived from the index at 22090.
    const Json p = engine->preview_shift_target(leg.id, row.offset, row.atm, 0.0, row.target);
    EXPECT_DOUBLE_EQ(p["current_strike"].get<double>(), 22000);
    EXPECT_DOUBLE_EQ(p["target_strike"].get<double>(), row.expect);
    EXPECT_EQ(p["target_symbol"], symbol(row.expect, "CE"));
    EXPECT_DOUBLE_EQ(p["atm_strike"].get<double>(), 22100);
    EXPECT_EQ(p["option_type"], "CE");
    EXPECT_EQ(p["underlying"], "NIFTY");
    // True only in the row whose target equals the leg's present strike; that case is reported as
    // a flag and not refused.
    EXPECT_EQ(p["already_there"], row.there);
  }
  EXPECT_EQ(dhan_live->placed(), placed);
  try {
    engine->preview_shift_target("nope");
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "Position not found.");
  }
}

// ---- what carries across ----

TEST_F(ShiftTest, RiskSetCarriedForward) {
  // Fills every trail, delay and gap with fixed values, so that rows vary only the stop and the
  // target. It also sets a requested cost stop, which must be gone after the carry.
  auto controls = [](double sl, const char* sl_unit, double target, const char* target_unit) {
    RuntimeControls c;
    c.sl = sl;
    c.sl_unit = sl_unit;
    c.target = target;
    c.target_unit = target_unit;
    c.tsl = 4;
    c.tsl_step = 2;
    c.t2c = 6;
    c.exit_delay_sec = 3;
    c.sl_l_diff = 1.5;
    c.t2c_now_at = "2026-12-15T10:59:00";
    c.t2c_now_price = 101;
    return c;
  };
  // The controls in force now stand beside those the leg began with. The latter matter only when a
  // current level cannot be carried over.
  struct Row {
    const char* name;
    RuntimeControls now;
    std::optional<RuntimeControls> first;
    double sl;
    std::string sl_unit;
    double target;
    std::string target_unit;
  } rows[] = {
      {"relative levels stay", controls(10, "points", 20, "percent"), std::nullopt, 10, "points", 20, "percent"},
      {"an mtm stop stays", controls(500, "mtm", 0, "points"), std::nullopt, 500, "mtm", 0, "points"},
      {"absolute stop is dropped", controls(85, "absolute", 0, "points"), std::nullopt, 0, "absolute", 0, "points"},
      {"absolute stop falls back to the first relative one", controls(85, "absolute", 130, "absolute"),
       controls(10, "points", 15, "percent"), 10, "points", 15, "percent"},
      {"underlying target is dropped", controls(10, "points", 22100, "underlying"),
       controls(0, "points", 22050, "underlying"), 10, "points", 0, "underlying"},
  };
  // Levels given as an absolute price or an underlying level are tied to the old contract. A stop
  // at 85 absolute is replaced by the first 10 points, and a target at 130 absolute by the first
  // 15 percent. When the first level is missing or just as fixed, the value becomes 0 and the unit
  // stays as it was.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Trade t;
    t.runtime_controls = row.now.to_dict();
    // Written only when the row has first controls, so the other rows cover a leg that carries no
    // such record.
    if (row.first) t.raw["original_controls"] = row.first->to_dict();
    const RuntimeControls c = engine->_carry_forward_controls(t);
    EXPECT_DOUBLE_EQ(c.sl, row.sl);
    EXPECT_EQ(c.sl_unit, row.sl_unit);
    EXPECT_DOUBLE_EQ(c.target, row.target);
    EXPECT_EQ(c.target_unit, row.target_unit);
    // Trails, delay and the stop-limit gap carry unchanged; a requested cost stop does not.
    EXPECT_DOUBLE_EQ(c.tsl, 4);
    EXPECT_DOUBLE_EQ(c.tsl_step, 2);
    EXPECT_DOUBLE_EQ(c.t2c, 6);
    EXPECT_DOUBLE_EQ(c.exit_delay_sec, 3);
    EXPECT_DOUBLE_EQ(c.sl_l_diff, 1.5);
    EXPECT_TRUE(c.t2c_now_at.empty());
    EXPECT_DOUBLE_EQ(c.t2c_now_price, 0);
  }
}

// ---- every way a movement ends ----

TEST_F(ShiftTest, ExitThenEnterEndsByTheBrokersAnswers) {
  struct Row {
    const char* name;
    // How the broker answers the exit (sell) and the re-entry (buy).
    Answer exit_answer, reentry_answer;
    bool kill_switch_at_exit;
    std::string stage;
    bool ok;
    std::string message;
    std::string old_status;
    bool new_leg;
  };
  // Each row shifts a call one step up from 22000, so every message can be built from these two
  // symbols.
  const std::string from = symbol(22000, "CE"), to = symbol(22050, "CE");
  const std::vector<Row> rows = {
      {"rolled", Answer::accept, Answer::accept, false, "rolled", true, "Rolled " + from + " → 22050.", "closed", true},
      {"exit not placed", Answer::refuse, Answer::accept, false, "exit_not_placed", false,
       "Broker refused the order: RMS margin", "open", false},
      {"kill switch during the exit", Answer::accept, Answer::accept, true, "kill_switch", false,
       "Exited 75 " + from + ", but the kill switch was activated before the " + to +
           " re-entry, so none was placed. This leg is now FLAT.",
       "closed", false},
      {"re-entry rejected", Answer::accept, Answer::refuse, false, "reentry_rejected", false,
       "Exited 75 " + from + ", but the " + to +
           " re-entry was rejected: Broker refused the order: RMS margin This leg is now FLAT.",
       "closed", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An earlier row may have left today's kill switch or a refusing script behind, and either
    // would stop the new leg from opening.
    engine->update_settings([](AppSettings& s) { s.kill_switch_date.clear(); });
    dhan_live->set_script(nullptr);
    RuntimeControls c;
    c.sl = 10;
    c.sl_unit = "points";
    const Trade leg = open_at(22000, "CE", "live", 1, "buy", "Dhan:C1", c);
    // Counted once the entry is through. From here the exit is the first order and a re-entry
    // would be the second.
    const auto placed_before = dhan_live->placed();
    const std::string today = iso_local_date(clock.now());
    // The row and the date are copied into the script because it stays installed after this pass
    // of the loop ends. Sells are taken as the exit and all other orders as the re-entry.
    dhan_live->set_script([&, row, today](const OrderRequest& r) {
      if (r.direction == "sell") {
        // Writes the date from inside the broker's answer, so the switch becomes active after the
        // exit was sent but before the re-entry. No square-off runs, as only the setting changes.
        if (row.kill_switch_at_exit) engine->update_settings([&](AppSettings& s) { s.kill_switch_date = today; });
        return row.exit_answer;
      }
      return row.reentry_answer;
    });
    const RollResult r = engine->roll(leg.id, "up", 1);
    EXPECT_EQ(r.stage, row.stage);
    EXPECT_EQ(r.ok, row.ok);
    EXPECT_EQ(r.message, row.message);
    EXPECT_EQ(ledger->get_trade(leg.id)->status, row.old_status);
    EXPECT_FALSE(rolling(leg.id));
    // The outcome kept on the old leg must match the returned stage, and the target is recorded
    // even when the movement never got past its exit.
    EXPECT_EQ(last_roll(leg.id).value("outcome", ""), row.stage);
    EXPECT_DOUBLE_EQ(last_roll(leg.id).value("targetStrike", 0.0), 22050);
    EXPECT_EQ(last_roll(leg.id).value("targetSymbol", ""), to);
    if (row.stage == "exit_not_placed") {
      EXPECT_FALSE(r.to_strike);
      // One more than before: the refused exit counts as an order the broker received, and no
      // re-entry followed it.
      EXPECT_EQ(dhan_live->placed(), placed_before + 1);
    } else {
      ASSERT_TRUE(r.to_strike);
      EXPECT_DOUBLE_EQ(*r.to_strike, 22050);
    }
    // A rejected re-entry also yields a trade. The ledger keeps a new leg with status rejected,
    // while the old leg is closed.
    EXPECT_EQ(r.trade.has_value(), row.new_leg);
    if (row.stage == "kill_switch") {
      EXPECT_EQ(dhan_live->placed(), placed_before + 1);  // nothing after the exit
    }
    if (r.trade) {
      const Trade moved = *ledger->get_trade(r.trade->id);
      EXPECT_EQ(moved.symbol, to);
      // The new leg takes what was open on the old one, and the fields below tie it back to that
      // leg's id and strike.
      EXPECT_EQ(moved.quantity, leg.open_quantity);
      EXPECT_EQ(moved.raw.value("purpose", ""), "roll");
      EXPECT_EQ(moved.raw.value("rollFor", ""), leg.id);
      EXPECT_DOUBLE_EQ(moved.raw.value("rolledFromStrike", 0.0), 22000);
      EXPECT_EQ(moved.raw.value("source", ""), "wendrel_roll");
      EXPECT_DOUBLE_EQ(moved.controls().sl, 10);
      EXPECT_EQ(moved.controls().sl_unit, "points");
      EXPECT_EQ(moved.status, row.ok ? "open" : "rejected");
      // The order's tag is built from the first eight characters of the old leg's id, which ties
      // the broker's order to the movement.
      EXPECT_EQ(orders_of(moved.id, "entry").at(0).user_order_id, "roll-" + leg.id.substr(0, 8));
    }
  }
}

// A square-off while a shift or flip waits on its resting exit ends the movement: nothing is
// entered after it, and the movement's exit, the leg's one exit, closes it.
TEST_F(ShiftTest, ASquareOffEndsAMovementWaitingOnItsExitAndNothingIsEnteredAfter) {
  // Pairs a way of closing the leg with the stage that the interrupted movement must report.
  struct SquareOff {
    const char* name;
    std::function<void(const Trade&)> run;
    const char* stage;
  };
  // The kill switch has a stage of its own; the other five all end as squared_off.
  const std::vector<SquareOff> square_offs = {
      {"kill switch", [&](const Trade&) { engine->activate_kill_switch(); }, "kill_switch"},
      {"Exit All", [&](const Trade&) { engine->exit_all("live"); }, "squared_off"},
      {"global loss cap",
       [&](const Trade& leg) {
         engine->update_settings([](AppSettings& s) {
           s.global_settings.mtm_enabled = true;
           s.global_settings.mtm_loss = 1000;
         });
         // A loss of 20 x 75 = 1500, beyond the cap of 1000 set just before.
         price(22000, "CE", 80.0);  // 20 under the entry on 75 units
         engine->_evaluate_global_risk("live", ledger->open_trades("wendrel", std::string("live")));
         // The risk exit runs apart from the call that triggers it, so this waits until nothing is
         // in flight for the leg before the checks start.
         eventually([&] { return !engine->risk_exit_in_flight(leg.id); });
       },
       "squared_off"},
      {"auto exit time",
       [&](const Trade&) {
         // The recorded state is emptied along with setting the time, because this square-off runs
         // twice, once during a flip and once during a shift, and must be able to fire both times.
         engine->update_settings([](AppSettings& s) {
           s.global_settings.auto_exit_time = "10:30";
           s.auto_exit_state = Json::object();
         });
         engine->_evaluate_auto_exit_time();
       },
       "squared_off"},
      {"manual exit", [&](const Trade& leg) { engine->exit(leg.id); }, "squared_off"},
      {"manual exit record", [&](const Trade& leg) { engine->record_manual_exit(leg.id, 100.0); }, "squared_off"},
  };
  // Long enough for the square-off to arrive while the movement still waits. A short wait could
  // end it as unconfirmed first.
  EngineAccess::d(*engine).roll_fill_wait_s = 5.0;
  // Units closed in the ledger by a manual record while the broker still holds them. It grows over
  // the passes because the adapter's orders are never cleared: after both manual-record passes it
  // is 2 x 75 = 150.
  std::int64_t closed_outside = 0;
  for (const auto& square_off : square_offs) {
    for (const std::string move : {"flip", "shift"}) {
      SCOPED_TRACE(std::string(square_off.name) + " during a " + move);
      engine->update_settings([](AppSettings& s) { s.kill_switch_date.clear(); });
      clock.advance_s(1);
      dhan_live->fill_at_once = true;
      const Trade leg = open_at(22000);
      dhan_live->fill_at_once = false;  // the movement's exit rests
      // The movement blocks while its exit rests, so it needs its own thread for this one to
      // square off in the meantime.
      auto moving = std::async(std::launch::async, [&, move] {
        return move == "flip" ? engine->flip(leg.id, "side") : engine->roll(leg.id, "up", 1);
      });
      // Waits for a broker id on the working exit. Squaring off earlier could meet a movement that
      // has not sent anything yet.
      ASSERT_TRUE(eventually([&] {
        for (const auto& o : orders_of(leg.id))
          if (o.purpose == "exit" && o.is_live_working() && o.broker_order_id) return true;
        return false;
      }));
      dhan_live->fill_at_once = true;  // the square-off's exit fills at once
      square_off.run(leg);
      const RollResult r = moving.get();
      EXPECT_EQ(r.stage, square_off.stage) << r.message;
      EXPECT_FALSE(r.ok);
      EXPECT_FALSE(r.trade);
      EXPECT_EQ(last_roll(leg.id).value("outcome", ""), square_off.stage);
      // One exit per leg: the square-off sent no second exit while the movement's own worked; that
      // exit closes the leg when it fills.
      std::size_t sent_exits = 0;
      for (const auto& o : orders_of(leg.id, "exit")) {
        // Skips rows that never went to the broker, such as the synthetic one for an exit made by
        // hand, so only real sell orders are counted.
        if (!o.broker_order_id || is_synthetic_order_id(*o.broker_order_id)) continue;
        ++sent_exits;
        if (o.is_live_working()) dhan_live->fill(*o.broker_order_id, 99.0);
      }
      EXPECT_EQ(sent_exits, 1u);
      // The late fill reaches the ledger through the engine's own passes, so ticks are run until
      // the leg closes, for up to eight seconds.
      EXPECT_TRUE(eventually(
          [&] {
            engine->tick();
            return ledger->get_trade(leg.id)->status == "closed";
          },
          8000));
      // Nothing entered after the square-off: no new leg, and the broker holds nothing the ledger
      // does not (a manual exit record stands for a sale the user made outside).
      EXPECT_TRUE(ledger->open_trades("wendrel", std::string("live")).empty());
      EXPECT_EQ(orders_at(*dhan_live, "buy", 22050), 0);
      if (std::string_view(square_off.name) == "manual exit record") closed_outside += leg.open_quantity;
      // The broker's net position over all passes so far, buys less sells. Any extra exit or stray
      // re-entry would move it away from the expected figure.
      std::int64_t net = 0;
      for (const auto& o : dhan_live->orders()) net += o.request.direction == "buy" ? o.filled : -o.filled;
      EXPECT_EQ(net, closed_outside);
    }
  }
}

TEST_F(ShiftTest, AnExitTheBrokerCancelsLaterEndsRejectedWithTheLegUnchanged) {
  const Trade leg = open_at(22000);
  dhan_live->fill_at_once = false;
  auto shift = std::async(std::launch::async, [&] { return engine->roll(leg.id, "up", 1); });
  // The shift is now known to be waiting on a resting exit, and the roll mark must be visible on
  // the leg at this point.
  ASSERT_TRUE(eventually([&] { return broker_order(*dhan_live, "sell").has_value(); }));
  EXPECT_TRUE(rolling(leg.id));
  // Changes the order at the broker only. The waiting shift has to learn of the cancel by reading
  // it, then end and clear its mark.
  dhan_live->set_status(broker_order(*dhan_live, "sell")->id, "cancelled");
  const RollResult r = shift.get();
  EXPECT_EQ(r.stage, "exit_rejected");
  EXPECT_EQ(r.message, "The exit did not go through (rejected or cancelled) — position unchanged.");
  EXPECT_FALSE(r.trade);
  const Trade after = *ledger->get_trade(leg.id);
  EXPECT_EQ(after.status, "open");
  EXPECT_EQ(after.open_quantity, leg.open_quantity);
  EXPECT_EQ(last_roll(leg.id).value("outcome", ""), "exit_rejected");
  EXPECT_FALSE(rolling(leg.id));
}

TEST_F(ShiftTest, APartExitEndsPartialAndAnUnansweredOneUnconfirmed) {
  {
    const Trade leg = open_at(22000, "CE", "live", 2);
    dhan_live->fill_at_once = false;
    auto shift = std::async(std::launch::async, [&] { return engine->roll(leg.id, "up", 1); });
    ASSERT_TRUE(eventually([&] { return broker_order(*dhan_live, "sell").has_value(); }));
    const auto exit_order = *broker_order(*dhan_live, "sell");
    // Half of the two lots is filled and the rest is then cancelled. The cancel makes the order
    // final, so the shift can conclude with 75 of 150 instead of waiting on.
    dhan_live->fill(exit_order.id, 100.0, 75);
    dhan_live->set_status(exit_order.id, "cancelled");
    const RollResult r = shift.get();
    EXPECT_EQ(r.stage, "exit_partial");
    EXPECT_EQ(r.message, "Only 75 of 150 exited — no re-entry placed; the remainder stays open.");
    EXPECT_EQ(ledger->get_trade(leg.id)->open_quantity, 75);
    EXPECT_EQ(last_roll(leg.id).value("outcome", ""), "exit_partial");
  }
  {
    dhan_live->fill_at_once = true;
    // Uses another strike, so its target of 22150 cannot be confused with orders from the block
    // above.
    const Trade leg = open_at(22100);
    dhan_live->fill_at_once = false;  // the exit rests and nothing more is heard of it
    // Shortens the wait so that the test need not sit through the usual one; the wording of the
    // message does not change with it.
    EngineAccess::d(*engine).roll_fill_wait_s = 0.5;
    const RollResult r = engine->roll(leg.id, "up", 1);
    EXPECT_EQ(r.stage, "exit_unconfirmed");
    EXPECT_EQ(r.message,
              "The exit was not confirmed within 10 seconds — no re-entry was placed. Position unchanged if the exit "
              "did not go through.");
    EXPECT_EQ(last_roll(leg.id).value("outcome", ""), "exit_unconfirmed");
    EXPECT_FALSE(rolling(leg.id));
    // An exit without an answer may still fill later, so entering the new strike now could leave
    // both positions open.
    EXPECT_EQ(orders_at(*dhan_live, "buy", 22150), 0);
  }
}

TEST_F(ShiftTest, AnExitRefusedPartWayThroughItsChunksEndsPartial) {
  const Trade leg = open_at(22000, "CE", "live", 30);  // 2250 against the freeze limit of 1800
  int sells = 0;
  // 2250 units go out as chunks of 1800 and 450. The second sell is refused, which leaves 450
  // open, and buys are accepted so that a wrongly sent re-entry would show.
  dhan_live->set_script([&](const OrderRequest& r) {
    if (r.direction == "sell" && ++sells == 2) return Answer::refuse;
    return Answer::accept;
  });
  const RollResult r = engine->roll(leg.id, "up", 1);
  EXPECT_EQ(r.stage, "exit_partial");
  EXPECT_EQ(r.message, "Only 1800 of 2250 exited — no re-entry placed; the remainder stays open.");
  EXPECT_EQ(ledger->get_trade(leg.id)->open_quantity, 450);
  EXPECT_EQ(orders_at(*dhan_live, "buy", 22050), 0);
}

TEST_F(ShiftTest, AnExitRefusedBeforeSendingRaisesAndLeavesNoRollState) {
  const Trade leg = open_at(22000);
  // A parked stop whose cancel cannot be confirmed: the exit is refused before anything is sent.
  dhan_live->fill_at_once = false;
  OrderRequest req;
  req.contract = contract(22000, "CE");
  req.direction = "sell";
  req.quantity = 75;
  req.order_type = "SL";
  req.price = 80;
  req.trigger_price = 81;
  // The stop is placed with the adapter directly, and the ledger row below refers to it by the
  // same broker id. Together they look like a stop parked earlier, which an exit has to cancel
  // first.
  const auto parked = dhan_live->place_order(req);
  TradeOrder o;
  o.id = new_id();
  o.trade_id = leg.id;
  o.account_key = leg.account_key;
  o.broker_order_id = parked.broker_order_id;
  o.symbol = leg.symbol;
  o.exchange = leg.exchange;
  o.token = leg.token;
  o.direction = "sell";
  o.quantity = 75;
  o.order_type = "SL";
  o.price = 80;
  o.trigger_price = 81;
  o.purpose = "stop_loss";
  o.status = "open";
  o.placed_at = iso_local(clock.now());
  ledger->save_order(seed_key(), o);
  // Set only now, after the stop is resting, so that the failure hits the cancel made by the
  // shift.
  dhan_live->cancel_fails = true;
  try {
    engine->roll(leg.id, "up", 1);
    ADD_FAILURE() << "no refusal";
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), PROTECTIVE_NOT_CONFIRMED);
  }
  EXPECT_FALSE(rolling(leg.id));
  // Although the call raises instead of returning a result, the attempt is still recorded on the
  // leg.
  EXPECT_EQ(last_roll(leg.id).value("outcome", ""), "exit_not_placed");
  EXPECT_EQ(ledger->get_trade(leg.id)->status, "open");
  // The mark is gone: the next try is refused for the same reason, not as "in progress".
  try {
    engine->roll(leg.id, "up", 1);
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), PROTECTIVE_NOT_CONFIRMED);
  }
}

TEST_F(ShiftTest, ReentryTakesTheExitedQuantityAndTheFirstEntrysShape) {
  // The first fields shape the entry and any earlier half exit; the sent fields are what the
  // re-entry order must look like.
  struct Row {
    const char* name;
    std::int64_t lots;
    std::string type;
    double limit;
    bool half_exit_first;
    double roll_limit;
    std::string sent_type;
    double sent_price;  // 0: buffered from the target's price
    std::int64_t sent_qty;
  } rows[] = {
      {"market re-enters as a buffered limit", 1, "MARKET", 0, false, 0, "LIMIT", 0, 75},
      {"limit re-enters at its price", 1, "LIMIT", 300, false, 0, "LIMIT", 300, 75},
      {"a given limit price wins", 1, "LIMIT", 300, false, 120.5, "LIMIT", 120.5, 75},
      {"half exited earlier re-enters the rest", 4, "MARKET", 0, true, 0, "LIMIT", 0, 150},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Trade leg = open_at(22000, "CE", "live", row.lots, "buy", "Dhan:C1", {}, row.type, row.limit);
    if (row.half_exit_first) {
      ASSERT_TRUE(engine->half_exit(leg.id).ok);
      // Four lots are 300 units, and half of them leaves 150. The re-entry must take this
      // remainder and not the original size.
      ASSERT_EQ(ledger->get_trade(leg.id)->open_quantity, 150);
    }
    // Must follow open_at, which prices the whole chain at 100 and would overwrite the 80.
    price(22050, "CE", 80.0);
    const RollResult r = engine->roll(leg.id, "up", 1, 0.0, std::nullopt, row.roll_limit);
    ASSERT_EQ(r.stage, "rolled") << r.message;
    const auto entry = orders_of(r.trade->id, "entry").at(0);
    EXPECT_EQ(entry.order_type, row.sent_type);
    // A market entry is sent again as a limit with a margin: the target's price of 80 raised by 5
    // percent is 84. A price given with the shift comes before the one the leg was entered at.
    EXPECT_DOUBLE_EQ(entry.price, row.sent_price > 0 ? row.sent_price : 84.0);
    EXPECT_EQ(entry.quantity, row.sent_qty);
  }
}

TEST_F(ShiftTest, FlipsOfSideAndOfRight) {
  {
    const Trade leg = open_at(22000);
    // Odd spacing and capitals on purpose: the kind of flip is matched without regard to either.
    const RollResult r = engine->flip(leg.id, " Side ");
    ASSERT_EQ(r.stage, "flipped") << r.message;
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Flipped " + leg.symbol + " to SELL.");
    const Trade flipped = *ledger->get_trade(r.trade->id);
    EXPECT_EQ(flipped.direction, "sell");
    EXPECT_EQ(flipped.symbol, leg.symbol);
    EXPECT_EQ(flipped.quantity, leg.quantity);
    EXPECT_EQ(flipped.raw.value("purpose", ""), "flip-side");
    EXPECT_EQ(flipped.raw.value("flipFor", ""), leg.id);
    EXPECT_EQ(ledger->get_trade(leg.id)->status, "closed");
    EXPECT_EQ(orders_of(leg.id, "exit").at(0).raw.value("reason", ""), "FLIP_SIDE");
  }
  {
    const Trade leg = open_at(22000);
    // Plants a strike label on the leg, so its presence on the new leg shows that it travels with
    // a flip of the option's right.
    ledger->update_trade(seed_key(), leg.id, [](Trade& t) {
      t.raw["strikeLabelMode"] = "ATM";
      t.raw["strikeLabel"] = "ATM+0";
    });
    const RollResult r = engine->flip(leg.id, "OPTION");
    ASSERT_EQ(r.stage, "flipped") << r.message;
    EXPECT_EQ(r.message, "Flipped " + leg.symbol + " → " + symbol(22000, "PE") + ".");
    const Trade flipped = *ledger->get_trade(r.trade->id);
    EXPECT_EQ(flipped.direction, "buy");
    EXPECT_EQ(flipped.raw.value("purpose", ""), "flip-option");
    EXPECT_EQ(flipped.raw.value("strikeLabel", ""), "ATM+0");
    EXPECT_EQ(flipped.raw.value("strikeLabelMode", ""), "ATM");
  }
  {
    const Trade leg = open_at(22000);
    // With a strike given, the flip changes right and strike together: the 22000 call becomes a
    // 22100 put.
    const RollResult r = engine->flip(leg.id, "option", 22100);
    ASSERT_EQ(r.stage, "flipped") << r.message;
    EXPECT_EQ(ledger->get_trade(r.trade->id)->symbol, symbol(22100, "PE"));
    EXPECT_DOUBLE_EQ(*r.to_strike, 22100);
  }
}

// ---- refusals before the exit ----

TEST_F(ShiftTest, RefusalsBeforeTheExitChangeNothing) {
  const Trade leg = open_at(22000);
  const std::string today = iso_local_date(clock.now());
  // Setup and undo bracket each call, so a condition such as the kill switch does not leak into
  // the next row.
  struct Row {
    const char* name;
    std::function<void()> setup, undo;
    std::function<void()> call;
    std::string message;
  };
  // A copy of the open leg under a new id, stripped of its option details. It exists only in the
  // ledger, which is enough because these refusals come before any order.
  Trade future_leg = leg;
  future_leg.id = new_id();
  future_leg.raw["option_type"] = "FUT";
  future_leg.raw["strike"] = 0;
  ledger->save_trade(seed_key(), future_leg);
  Trade elsewhere = leg;  // a leg of an account this engine does not hold
  elsewhere.id = new_id();
  elsewhere.account_key = "AliceBlue:A1";
  ledger->save_trade(seed_key(), elsewhere);
  const std::vector<Row> rows = {
      {"kill switch", [&] { engine->update_settings([&](AppSettings& s) { s.kill_switch_date = today; }); },
       [&] { engine->update_settings([](AppSettings& s) { s.kill_switch_date.clear(); }); },
       [&] { engine->roll(leg.id, "up"); }, "Kill switch is active for Wendrel today."},
      {"unknown leg", [] {}, [] {}, [&] { engine->roll("nope", "up"); }, "Position not found."},
      {"a movement in progress", [&] { EngineAccess::d(*engine).moving.insert(leg.id); },
       [&] { EngineAccess::d(*engine).moving.erase(leg.id); }, [&] { engine->flip(leg.id, "side"); },
       "A shift is already in progress for this position."},
      {"account not registered", [] {}, [] {}, [&] { engine->roll(elsewhere.id, "up"); },
       "Broker session is not ready."},
      {"no option identity", [] {}, [] {}, [&] { engine->roll(future_leg.id, "up"); },
       "This position does not carry an option identity, so it cannot be strike-shifted."},
      {"not an option for a flip of right", [] {}, [] {}, [&] { engine->flip(future_leg.id, "option"); },
       "This position is not an option, so CE/PE cannot be flipped."},
      {"no contract at the target", [] {}, [] {}, [&] { engine->roll(leg.id, "up", 1, 22010); },
       "No CE contract is available at strike 22010 for NIFTY."},
      {"no contract of the other right", [] {}, [] {}, [&] { engine->flip(leg.id, "option", 22010); },
       "No PE contract is available at strike 22010 for NIFTY."},
      {"no strike that far", [] {}, [] {},
       [&] {
         // The caller's own ladder has one strike above 22000, so three steps cannot be made. The
         // full chain would have allowed it.
         engine->roll(leg.id, "up", 3, 0.0, std::vector<double>{21950, 22000, 22050});
       },
       "The chain has no strike 3 step(s) up from 22000."},
      {"what a flip is", [] {}, [] {}, [&] { engine->flip(leg.id, "strike"); }, "A flip is either CE/PE or Buy/Sell."},
  };
  const auto placed = dhan_live->placed();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.setup();
    try {
      row.call();
      ADD_FAILURE() << "no refusal";
    } catch (const EngineError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
    row.undo();
    // Checked after every row: no order was sent, the leg is still open and it carries no roll
    // mark, so a refused request can be repeated.
    EXPECT_EQ(dhan_live->placed(), placed);
    EXPECT_EQ(ledger->get_trade(leg.id)->status, "open");
    EXPECT_FALSE(rolling(leg.id));
  }
  // None of them left the leg marked as moving.
  EXPECT_TRUE(EngineAccess::d(*engine).moving.empty());

  // A closed leg, a pending exit and a target without a price, last since they change the leg.
  const Trade stale = open_at(22100);
  clock.advance_s(120);  // every price is now too old inside the session
  try {
    engine->roll(stale.id, "up");
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), "No live price for " + symbol(22150, "CE") + " yet — cannot shift onto it.");
  }
  dhan_live->fill_at_once = false;
  ASSERT_TRUE(engine->exit(leg.id).ok);  // rests at the broker
  try {
    engine->roll(leg.id, "up");
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), "An exit is already in flight for this position — wait for it to settle.");
  }
  // The stale leg was never sold, so the first sell at the broker is the exit that was sent for
  // this leg.
  dhan_live->fill(broker_order(*dhan_live, "sell")->id, 100.0);
  // No refresh is asked for here; the fill has to reach the ledger through the engine's background
  // work, hence the longer limit.
  ASSERT_TRUE(eventually([&] { return ledger->get_trade(leg.id)->status == "closed"; }, 6000));
  try {
    engine->flip(leg.id, "side");
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), "This position is not open, so there is nothing to flip.");
  }
}

TEST_F(ShiftTest, AParkedTargetFilledWhileAShiftReadsItIsSettledAndNothingIsExited) {
  const Trade leg = open_at(22000);
  dhan_live->fill_at_once = false;
  OrderRequest req;
  req.contract = contract(22000, "CE");
  req.direction = "sell";
  req.quantity = 75;
  req.order_type = "LIMIT";
  req.price = 130;
  // Parked with the broker first, and then recorded in the ledger under the same broker id as a
  // working target order.
  const auto parked = dhan_live->place_order(req);
  TradeOrder o;
  o.id = new_id();
  o.trade_id = leg.id;
  o.account_key = leg.account_key;
  o.broker_order_id = parked.broker_order_id;
  o.symbol = leg.symbol;
  o.exchange = leg.exchange;
  o.token = leg.token;
  o.direction = "sell";
  o.quantity = 75;
  o.order_type = "LIMIT";
  o.price = 130;
  o.purpose = "target";
  o.status = "open";
  o.placed_at = iso_local(clock.now());
  ledger->save_order(seed_key(), o);
  // Fills the target at the broker while the ledger row still says open. The shift can discover
  // the fill only by asking the broker, and must do so before it sends an exit.
  dhan_live->fill(*parked.broker_order_id, 130.0);
  const auto placed = dhan_live->placed();
  try {
    engine->roll(leg.id, "up");
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), "This position is not open, so there is nothing to shift.");
  }
  // The fill is settled exactly once; a second settlement could count the same 75 units twice.
  EXPECT_EQ(probed_count("_settle_terminal_fill"), 1);
  EXPECT_EQ(ledger->get_trade(leg.id)->status, "closed");
  EXPECT_EQ(dhan_live->placed(), placed);
}

// ---- bulk shifts and the callers' helpers ----

TEST_F(ShiftTest, BulkShiftRunsAccountsSideBySideAndRecordsEachLeg) {
  const Trade top = open_at(HIGH);  // cannot go up
  // A second between the openings gives each leg its own opening time, on which the order of the
  // results depends.
  clock.advance_s(1);
  const Trade dhan = open_at(22000);
  clock.advance_s(1);
  const Trade zerodha = open_at(22000, "CE", "live", 1, "buy", "Zerodha:Z9");
  clock.advance_s(1);
  const Trade put = open_at(22000, "PE");
  // Opening the put priced only Dhan's chain, so Zerodha's calls are priced again at the present
  // time before the shift.
  for (double k = LOW; k <= HIGH; k += STEP) price(k, "CE", 100.0, "Zerodha:Z9");
  // Dhan's exit is only taken once Zerodha's has reached its broker: one after the other they
  // could never both go.
  const auto zerodha_before = zerodha_live->placed();
  // Waits up to 500 x 10 ms, five seconds, for Zerodha's count to rise. If the accounts were
  // handled one after the other with Dhan first, its exit would be refused and the leg would not
  // end as rolled.
  dhan_live->set_script([&](const OrderRequest& r) {
    if (r.direction != "sell") return Answer::accept;
    for (int i = 0; i < 500; ++i) {
      if (zerodha_live->placed() > zerodha_before) return Answer::accept;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Answer::refuse;
  });
  const Json out = engine->bulk_roll("live", "CE", "up", 1);
  // The three calls across both accounts; the put is left out by the filter on the option's right.
  EXPECT_EQ(out["requested"], 3);
  std::map<std::string, Json> by_id;
  for (const auto& rec : out["results"]) by_id[rec["tradeId"].get<std::string>()] = rec;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_FALSE(by_id.count(put.id));
  for (const auto* t : {&dhan, &zerodha}) {
    const Json& rec = by_id.at(t->id);
    EXPECT_EQ(rec["stage"], "rolled") << rec.dump();
    EXPECT_EQ(rec["ok"], true);
    EXPECT_DOUBLE_EQ(rec["toStrike"].get<double>(), 22050);
    EXPECT_EQ(rec["symbol"], t->symbol);
  }
  // The leg at the top strike raises a refusal inside the batch. It becomes an error record for
  // that leg alone, and the other two still move.
  const Json& err = by_id.at(top.id);
  EXPECT_EQ(err["stage"], "error");
  EXPECT_EQ(err["ok"], false);
  EXPECT_EQ(err["message"], "The chain has no strike 1 step(s) up from 22500.");
  EXPECT_FALSE(err.contains("toStrike"));
  // Newest opened first.
  EXPECT_EQ(out["results"][0]["tradeId"], zerodha.id);
}

TEST_F(ShiftTest, OpenLegsListedNewestFirst) {
  const Trade first = open_at(22000);
  clock.advance_s(1);
  // Differs from the first leg in right, side and size, so a field taken from the wrong leg would
  // show. The paper leg after it must not appear in the live list.
  const Trade second = open_at(22100, "PE", "live", 2, "sell");
  open_at(22000, "CE", "paper");
  const Json legs = engine->list_open_legs("live");
  ASSERT_EQ(legs.size(), 2u);
  EXPECT_EQ(legs[0]["trade_id"], second.id);
  const Json& l = legs[1];
  EXPECT_EQ(l["trade_id"], first.id);
  EXPECT_EQ(l["account_key"], "Dhan:C1");
  EXPECT_EQ(l["client_id"], "C1");
  // The id comes from the leg's filled entry order, not from the trade itself.
  EXPECT_EQ(l["broker_order_id"], *orders_of(first.id, "entry").at(0).broker_order_id);
  EXPECT_EQ(l["symbol"], symbol(22000, "CE"));
  EXPECT_EQ(l["underlying"], "NIFTY");
  EXPECT_EQ(l["direction"], "buy");
  EXPECT_EQ(l["option_type"], "CE");
  EXPECT_DOUBLE_EQ(l["strike"].get<double>(), 22000);
  EXPECT_EQ(l["expiry"], "2026-12-29");
  EXPECT_EQ(l["quantity"], 75);
  EXPECT_DOUBLE_EQ(l["entry_price"].get<double>(), *first.entry_price);
  EXPECT_EQ(l["mode"], "live");
  EXPECT_EQ(l["opened_at"], first.opened_at);
  EXPECT_EQ(legs[0]["quantity"], 150);
  EXPECT_EQ(legs[0]["direction"], "sell");
}

// The list reads every leg's fill in one batch; it must name for each leg the fill one read of that
// leg finds, over legs of both accounts and books, with refused, partial and unanswered entries.
TEST_F(ShiftTest, OpenLegsCarryTheFillAReadOfEachLegFinds) {
  // One order row, where an empty broker id stands for an order the broker never answered.
  struct O {
    const char* purpose;
    const char* status;
    std::optional<std::string> broker;
  };
  struct L {
    const char* account;
    const char* mode;
    const char* status;
    std::vector<O> orders;  // in placing order
  };
  // The first five rows are open paper legs and must be listed; the last three are closed, live
  // and still opening, and must not be. Among the listed ones, leg-1 has a rejected entry first,
  // leg-2 an entry without a broker id, leg-3 two fills and leg-4 no orders at all.
  const L table[] = {
      {"Dhan:C1", "paper", "open", {{"entry", "complete", "D-1"}, {"stop_loss", "open", "D-1-sl"}}},
      {"Zerodha:Z9", "paper", "open", {{"entry", "rejected", "Z-1"}, {"entry", "complete", "Z-2"}}},
      {"Dhan:C1", "paper", "open", {{"entry", "complete", std::nullopt}, {"entry", "complete", "D-3"}}},
      {"Zerodha:Z9",
       "paper",
       "open",
       {{"entry", "complete", "Z-4a"}, {"entry", "complete", "Z-4b"}, {"partial_exit", "complete", "Z-4x"}}},
      {"Dhan:C1", "paper", "open", {}},
      {"Dhan:C1", "paper", "closed", {{"entry", "complete", "D-6"}, {"exit", "complete", "D-6x"}}},
      {"Dhan:C1", "live", "open", {{"entry", "complete", "D-7"}}},
      {"Zerodha:Z9", "paper", "opening", {{"entry", "open", "Z-8"}}},
  };
  std::map<std::string, std::string> broker_of;  // trade id -> the fill the test means
  int n = 0;
  for (const auto& l : table) {
    Trade t;
    t.id = "leg-" + std::to_string(n);
    t.app_type = "wendrel";
    t.account_key = l.account;
    // Splits the key at the colon: Dhan:C1 gives broker Dhan and client C1.
    t.broker = std::string(l.account).substr(0, std::string(l.account).find(':'));
    t.client_id = std::string(l.account).substr(std::string(l.account).find(':') + 1);
    t.mode = l.mode;
    t.status = l.status;
    // Strikes rise by 100 per leg, so leg-3 sits at 22300, which is checked at the end.
    t.symbol = symbol(22000 + 100 * n, "CE");
    t.exchange = "NFO";
    t.direction = "buy";
    t.quantity = 75;
    t.open_quantity = std::string(l.status) == "open" ? 75 : 0;
    t.entry_price = 100.0 + n;
    t.opened_at = iso_local(clock.now());
    t.raw = Json{{"underlying", "NIFTY"}, {"expiry", "2026-12-29"}, {"strike", 22000 + 100 * n}, {"option_type", "CE"}};
    ledger->save_trade(seed_key(), t);
    int k = 0;
    for (const auto& o : l.orders) {
      TradeOrder saved;
      saved.id = t.id + "-o" + std::to_string(k++);
      saved.trade_id = t.id;
      saved.account_key = t.account_key;
      saved.broker_order_id = o.broker;
      saved.symbol = t.symbol;
      saved.exchange = t.exchange;
      saved.direction = "buy";
      saved.quantity = 75;
      saved.order_type = "MARKET";
      saved.product_type = "MIS";
      saved.purpose = o.purpose;
      saved.status = o.status;
      saved.placed_at = iso_local(clock.now());
      ledger->save_order(seed_key(), saved);
      // Moves time between orders so that their placing times differ and the first fill of a leg
      // is well defined.
      clock.advance_s(1);
    }
    clock.advance_s(1);
    ++n;
  }

  const Json legs = engine->list_open_legs("paper");
  std::vector<std::string> listed;
  for (const auto& l : legs) listed.push_back(l["trade_id"].get<std::string>());
  // One read per leg, as the list was read before it was batched.
  std::vector<std::string> want_ids;
  // Works out the expected answer leg by leg from single reads: the first completed entry that has
  // a broker id. The batched list has to agree in both the ids and their order.
  for (const auto& t : ledger->open_trades("wendrel", std::string("paper"))) {
    want_ids.push_back(t.id);
    std::string fill;
    for (const auto& o : ledger->orders_for(t.id))
      if (o.purpose == "entry" && o.status == "complete" && o.broker_order_id) {
        fill = *o.broker_order_id;
        break;
      }
    broker_of[t.id] = fill;
  }
  EXPECT_EQ(listed, want_ids);
  EXPECT_EQ(listed, (std::vector<std::string>{"leg-4", "leg-3", "leg-2", "leg-1", "leg-0"}));
  for (const auto& l : legs) EXPECT_EQ(l["broker_order_id"], broker_of.at(l["trade_id"])) << l.dump();
  // Pins the expected ids by hand, so an error shared by both ways of reading would still be
  // noticed. The rejected and unanswered entries are passed over, the earlier of two fills wins,
  // and a leg without orders gives an empty id.
  EXPECT_EQ(broker_of.at("leg-1"), "Z-2");
  EXPECT_EQ(broker_of.at("leg-2"), "D-3");
  EXPECT_EQ(broker_of.at("leg-3"), "Z-4a");
  EXPECT_EQ(broker_of.at("leg-4"), "");
  // The list is newest first, so index 1 is leg-3, the Zerodha leg.
  EXPECT_EQ(legs[1]["account_key"], "Zerodha:Z9");
  EXPECT_EQ(legs[1]["client_id"], "Z9");
  EXPECT_DOUBLE_EQ(legs[1]["strike"].get<double>(), 22300);
}

TEST_F(ShiftTest, AMovementSubmittedRunsOnAnEngineWorker) {
  const Trade leg = open_at(22000);
  // Shared by pointer with the callbacks, because they run on other threads and may still hold it
  // when a failed assertion ends the test body.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::optional<RollResult>, std::string>> got;
    std::vector<std::thread::id> threads;
  };
  auto done = std::make_shared<Done>();
  // Receives either a result or an error text. The notification is given under the lock, after
  // both vectors have been extended, so the waiter sees them in step.
  auto on_done = [done](std::optional<RollResult> r, const std::string& error) {
    std::lock_guard g(done->mu);
    done->got.emplace_back(std::move(r), error);
    done->threads.push_back(std::this_thread::get_id());
    done->cv.notify_all();
  };
  engine->submit_movement([&] { return engine->flip(leg.id, "side"); }, on_done);
  // An invalid kind of flip, which makes the movement throw on its worker. The exception must
  // arrive as text in the callback.
  engine->submit_movement([&] { return engine->flip(leg.id, "sideways"); }, on_done);
  std::unique_lock g(done->mu);
  // Releases the lock while waiting, so the callbacks can store their results, and holds it again
  // for the checks below.
  ASSERT_TRUE(done->cv.wait_for(g, std::chrono::seconds(20), [&] { return done->got.size() == 2; }));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(done->threads[i], std::this_thread::get_id());
    if (done->got[i].first) {
      EXPECT_EQ(done->got[i].first->stage, "flipped");
      EXPECT_TRUE(done->got[i].second.empty());
    } else {
      EXPECT_EQ(done->got[i].second, "A flip is either CE/PE or Buy/Sell.");
    }
  }
  // The two may finish in either order, so the test only asks that exactly one of them carries a
  // result.
  EXPECT_NE(done->got[0].first.has_value(), done->got[1].first.has_value());
}
