/*
 * Exercises the trading engine through a fixture that supplies a ledger, a settable clock, price
 * feeds and scripted broker adapters. The cases cover what a start does to stored settings, legs
 * and orders, and then how the kill switch, the timed exit, the fast lane and price freshness
 * behave. A case typically seeds the ledger or opens legs, moves the clock, pushes a tick, calls
 * the engine and reads the outcome back from the ledger. Calling make_engine again stands for a
 * restart, because the new engine meets the same stored state. Where a case moves the clock and
 * needs a price, the tick comes after the move, since a price's age is judged by that clock.
 */
#include "engine_fixture.h"

#include "engine/activity.h"
#include "engine/ledger_commits.h"
#include "engine/paper_adapter.h"
#include "engine/risk_lane.h"
#include "fakes/ledger_seed.h"
#include "fakes/zone_guard.h"

#include <future>
#include <mutex>
#include <set>

using namespace velmora::testing_engine;

namespace {

// Goes through AppSettings::to_dict so that the seeded document has the shape the engine itself
// stores. The trade defaults hold both the stop-limit gap and a stop of 20, which lets a reset be
// seen to keep one and drop the other.
Json settings_doc(const std::string& stamp, double profit, double loss, const std::string& auto_exit, double x = 0,
                  double y = 0) {
  AppSettings s;
  s.global_settings_day = stamp;
  s.global_settings.mtm_profit = profit;
  s.global_settings.mtm_loss = loss;
  s.global_settings.mtm_x = x;
  s.global_settings.mtm_y = y;
  s.global_settings.auto_exit_time = auto_exit;
  s.trade_defaults = {{"sl_l_diff", 2}, {"sl_l_diff_unit", "points"}, {"sl", 20}};
  return s.to_dict();
}

}  // namespace

// Three starts over three seeded documents, with the fixture's day being 2026-12-15. Each document
// is written before make_engine because the clean-up under test happens while the engine starts.
TEST_F(EngineFixture, NewDayResetKeepsOnlyTheAutoExitTime) {
  ledger->set_kv("wendrel:settings", settings_doc("2026-12-14", 5000, 3000, "15:10"));
  make_engine();
  auto s = engine->settings();
  EXPECT_EQ(s.global_settings.mtm_profit, 0);
  EXPECT_EQ(s.global_settings.mtm_loss, 0);
  EXPECT_EQ(s.global_settings.auto_exit_time, "15:10");
  EXPECT_EQ(s.global_settings_day, "2026-12-15");
  // The reset is selective inside the trade defaults too: the stop level goes, while the gap of 2
  // points survives.
  EXPECT_FALSE(s.trade_defaults.contains("sl"));
  EXPECT_EQ(s.trade_defaults.value("sl_l_diff", 0), 2);
  // The stored document says the same.
  EXPECT_EQ(AppSettings::from_dict(ledger->get_kv("wendrel:settings")).global_settings.mtm_profit, 0);

  // No stamp at all: kept, and stamped today.
  ledger->set_kv("wendrel:settings", settings_doc("", 5000, 3000, ""));
  make_engine();
  EXPECT_EQ(engine->settings().global_settings.mtm_profit, 5000);
  EXPECT_EQ(engine->settings().global_settings_day, "2026-12-15");

  // Stamped today with a trail: the trail is dropped on start, the loss cap stays.
  ledger->set_kv("wendrel:settings", settings_doc("2026-12-15", 0, 500, "", 50, 50));
  make_engine();
  EXPECT_EQ(engine->settings().global_settings.mtm_x, 0);
  EXPECT_EQ(engine->settings().global_settings.mtm_y, 0);
  EXPECT_EQ(engine->settings().global_settings.mtm_loss, 500);
}

// An auto_exit_state dated today is planted first, so finding it empty afterwards shows that
// update_global_settings cleared it along with storing the new time.
TEST_F(EngineFixture, UpdateGlobalSettingsRearmsTheAutoExit) {
  engine->update_settings([](AppSettings& s) { s.auto_exit_state = {{"firedDate", "2026-12-15"}}; });
  GlobalSettings g;
  g.auto_exit_time = "15:20";
  engine->update_global_settings(g);
  EXPECT_TRUE(engine->settings().auto_exit_state.empty());
  EXPECT_EQ(engine->settings().global_settings.auto_exit_time, "15:20");
  GlobalSettings bad;
  bad.mtm_x = 50;  // a trail needs both figures
  // The refused settings carry a blank exit time. Still reading 15:20 below shows that the check
  // comes before anything is stored, so a bad update leaves no half-applied state.
  EXPECT_THROW(engine->update_global_settings(bad), EngineError);
  EXPECT_EQ(engine->settings().global_settings.auto_exit_time, "15:20");
}

// In every row the price is 120 seconds old, so only the trading session decides whether it counts
// as fresh. An old price is refused while its exchange trades and accepted once the exchange is
// shut, when no newer one is to be expected.
TEST_F(EngineFixture, FreshPriceFollowsTheSessions) {
  auto rt = engine->account("Dhan:C1");
  Contract nfo = option("Dhan", "111", 24000, "CE");
  // A copy that differs in exchange and token only, so the two rows at 16:00 differ by the
  // exchange's trading hours and nothing else.
  Contract mcx = nfo;
  mcx.exchange = "MCX";
  mcx.token = "777";
  struct Row {
    TimePoint at;
    const Contract* c;
    bool priced;
  } rows[] = {
      {india_time(2026, 12, 15, 11, 0), &nfo, false},  // in session, 2 minutes old
      {india_time(2026, 12, 15, 16, 0), &nfo, true},   // after the equity close
      {india_time(2026, 12, 13, 11, 0), &nfo, true},   // Sunday
      {india_time(2026, 12, 15, 16, 0), &mcx, false},  // commodities still trade
  };
  for (const auto& r : rows) {
    // The clock moves before the tick is stamped; the other way round, the tick's age would be
    // measured from the previous row's time.
    clock.set(r.at);
    velmora::marketdata::Tick t;
    t.exchange = r.c->exchange;
    t.token = r.c->token;
    t.ltp = 101.5;
    t.ts = clock.epoch_s() - 120;
    dhan_feed->ingest(t);
    EXPECT_EQ(engine->fresh_price(*rt, *r.c).has_value(), r.priced) << r.c->exchange << " " << clock.epoch_s();
  }
  clock.set(india_time(2026, 12, 15, 11, 0));
  tick(*dhan_feed, "111", 99.0, 5);
  // A recent tick in the same session is returned, so the refusal in the first row came from the
  // price's age and not from the contract.
  EXPECT_EQ(engine->fresh_price(*rt, nfo), 99.0);
}

// Covers the three things the kill switch does: it cancels the resting entry, exits both open
// legs, and then refuses new entries and added quantity until the day is over.
TEST_F(EngineFixture, KillSwitchCancelsRestingEntriesThenExitsOpenLegs) {
  Trade a = open_leg("live");
  Trade b = open_leg("live");
  // With immediate fills off, the limit buy at 90 rests at the broker. They are turned on again
  // before the switch is pressed, so that the square-off's exits fill and both legs read as closed
  // straight away.
  dhan_live->fill_at_once = false;
  auto resting =
      engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "LIMIT", 90), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(resting[0].ok);
  dhan_live->fill_at_once = true;

  auto out = engine->activate_kill_switch();
  EXPECT_TRUE(engine->kill_switch_active());
  EXPECT_EQ(out["live"].cancelled, std::vector<std::string>{resting[0].trade->id});
  // Two, not three: the count covers the open legs sent for exit, while the resting entry is
  // reported under cancelled.
  EXPECT_EQ(out["live"].requested, 2);
  for (const auto& id : {a.id, b.id}) {
    auto t = ledger->get_trade(id);
    EXPECT_EQ(t->status, "closed");
    EXPECT_EQ(t->last_exit_reason, "KILL_SWITCH");
  }
  EXPECT_EQ(ledger->get_trade(resting[0].trade->id)->status, "cancelled");
  // Caught by hand because the exact sentence matters here; the check for added quantity further
  // down only needs the refusal itself.
  try {
    engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
    FAIL() << "placed through the kill switch";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "Kill switch is active for Wendrel today.");
  }
  EXPECT_THROW(engine->add_quantity(a.id, 1), EngineError);
  // The switch belongs to one calendar day. Moving 24 hours on lands on the 16th, where it no
  // longer applies without anyone having released it.
  clock.advance_s(24 * 3600);
  EXPECT_FALSE(engine->kill_switch_active());
}

// A limit entry on its way when the kill switch is pressed is waited for by the square-off and then
// cancelled once it rests, so nothing of it can fill after the kill switch.
TEST_F(EngineFixture, KillSwitchCancelsAnEntryThatWasOnItsWay) {
  tick(*dhan_feed, "111", 100.0);
  dhan_live->fill_at_once = false;
  // A slow round trip opens a window in which the order has reached the adapter but place has not
  // returned yet. That window is where the switch has to be pressed.
  dhan_live->round_trip_ms = 400;
  // Runs on its own thread, since place blocks for the round trip and this thread must act in the
  // meantime.
  auto placing = std::async(std::launch::async, [&] {
    return engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "LIMIT", 90), {{"Dhan:C1"}}, "live");
  });
  // Thrown once the order is at the broker: thrown before, the engine's last check stops the entry.
  ASSERT_TRUE(eventually([&] { return dhan_live->places_begun.load() > 0; }));
  auto out = engine->activate_kill_switch();
  // Waiting for the placement before the delay is reset keeps the 400 ms in force for the whole
  // call.
  const auto placed = placing.get();
  dhan_live->round_trip_ms = 0;
  ASSERT_TRUE(placed.at(0).ok) << placed[0].message;
  const std::string id = placed[0].trade->id;
  EXPECT_EQ(out["live"].cancelled, std::vector<std::string>{id});
  EXPECT_EQ(ledger->get_trade(id)->status, "cancelled");
  // The broker's own list is checked as well as the ledger, because a row marked cancelled here
  // would not by itself show that the order is dead at the broker.
  for (const auto& b : dhan_live->orders()) EXPECT_EQ(b.status, "cancelled") << b.id;
}

// Registering an account again happens twice here: first with the same live adapter object, then
// with a new one. Only the second makes the live leg wait for verification, and the first must
// also leave the paper adapter in place.
TEST_F(EngineFixture, ReRegistrationKeepsThePaperBookAndMarksLiveLegsOnlyForANewAdapter) {
  Trade live = open_leg("live");
  dhan_live->fill_at_once = false;
  tick(*dhan_feed, "111", 100.0);
  auto stop = engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "LIMIT", 95), {{"Dhan:C1"}}, "paper");
  ASSERT_TRUE(stop[0].ok);
  // Kept to compare object identity: the resting paper order at 95 was placed through this very
  // adapter, so an equivalent new one would not do.
  auto paper_before = engine->account("Dhan:C1")->adapter("paper");

  engine->register_account(runtime("Dhan:C1", "Dhan", "C1", dhan_master, dhan_feed, dhan_live));
  EXPECT_EQ(engine->account("Dhan:C1")->adapter("paper"), paper_before);
  EXPECT_FALSE(ledger->get_trade(live.id)->verification_pending());

  auto renewed = std::make_shared<ScriptedAdapter>("DhanScripted2");
  engine->register_account(runtime("Dhan:C1", "Dhan", "C1", dhan_master, dhan_feed, renewed));
  EXPECT_TRUE(ledger->get_trade(live.id)->verification_pending());
}

// A start reads the day once however many accounts register; an account the ledger's scope hid at
// the start has its legs read when it registers, and its restored legs are marked in one commit.
TEST_F(EngineFixture, AStartReadsTheDayOnceAndARegistrationMarksItsLegsInOneCommit) {
  // Three live legs are enough to tell one commit carrying three marks from three commits carrying
  // one each.
  std::set<std::string> legs;
  for (int i = 0; i < 3; ++i) legs.insert(open_leg("live").id);
  // The fixture's engine is gone before another runs on the same ledger file, so it can neither
  // hold these legs nor add commits of its own.
  engine.reset();

  std::mutex mu;
  std::vector<std::string> keys{"Zerodha:Z9"};  // the Dhan account's user signs in later
  // The scope is a callback and not a fixed list, so widening keys later changes what this ledger
  // shows without opening it again. The lock is needed because the callback may be asked from
  // engine threads.
  Ledger scoped(ledger->path(), [&]() -> std::optional<std::vector<std::string>> {
    std::lock_guard g(mu);
    return keys;
  });
  std::vector<std::size_t> mark_commits;  // per commit carrying restored marks of the legs: how many
  // Counts the marked legs within each commit and records only commits that hold at least one. The
  // vector's length is therefore the number of marking commits, and its entries are their sizes.
  const int listener = add_commit_listener(scoped, [&](const std::vector<LedgerChange>& changes) {
    std::size_t marks = 0;
    for (const auto& c : changes)
      marks += c.kind == LedgerChange::Kind::trade && legs.count(c.trade.id) && c.trade.verification_pending();
    std::lock_guard g(mu);
    if (marks > 0) mark_commits.push_back(marks);
  });
  {
    // Lives in an inner block so that the engine is destroyed before the listener is removed and
    // before mark_commits is read without the lock.
    RuntimeEngine started("wendrel", scoped, std::nullopt, clock.fn());
    auto& book = *EngineAccess::d(started).book;
    started.register_account(runtime("Zerodha:Z9", "Zerodha", "Z9", zerodha_master, zerodha_feed, zerodha_live));
    EXPECT_EQ(book.loads(), 1u) << "an account the start could see is not read again";
    for (const auto& id : legs) EXPECT_FALSE(book.leg(id)) << "hidden by the scope";

    {
      std::lock_guard g(mu);
      // The scope is widened before the account registers; registering first would read the ledger
      // while the Dhan legs were still hidden.
      keys.push_back("Dhan:C1");
    }
    started.register_account(runtime("Dhan:C1", "Dhan", "C1", dhan_master, dhan_feed, dhan_live));
    // One read for the start and one for the account that had been hidden. The repeated Zerodha
    // registration below must leave the figure at two.
    EXPECT_EQ(book.loads(), 2u);
    for (const auto& id : legs) {
      const auto held = book.leg(id);
      ASSERT_TRUE(held) << "an account's legs join the book when its user signs in";
      EXPECT_TRUE(held->trade.verification_pending());
    }
    started.register_account(runtime("Zerodha:Z9", "Zerodha", "Z9", zerodha_master, zerodha_feed, zerodha_live));
    EXPECT_EQ(book.loads(), 2u);
  }
  remove_commit_listener(scoped, listener);
  // The expected value is a single entry of 3. Marking leg by leg would give 1, 1, 1 instead.
  EXPECT_EQ(mark_commits, std::vector<std::size_t>{legs.size()}) << "the restored marks land in one commit";
}

// A paper limit buy at 95 rests while the price is 100, and must still be able to fill under an
// engine that did not place it.
TEST_F(EngineFixture, RestingPaperOrderIsAdoptedAfterARestart) {
  tick(*dhan_feed, "111", 100.0);
  auto r = engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "LIMIT", 95), {{"Dhan:C1"}}, "paper");
  ASSERT_TRUE(r[0].ok);
  const std::string id = r[0].trade->id;
  EXPECT_EQ(ledger->get_trade(id)->status, "opening");

  make_engine();  // a new process on the same ledger
  tick(*dhan_feed, "111", 94.0);
  auto t = engine->refresh_trade(*ledger->get_trade(id));
  EXPECT_EQ(t.status, "open");
  // The price fell to 94 but the fill is at the order's own limit of 95, so the simulated fill
  // does not hand out the better price.
  EXPECT_EQ(t.entry_price, 95.0);
}

// The ledger holds 75 units, and the broker reports 0, 150 and 75 in turn. These come out as
// missing, mismatch and confirmed.
TEST_F(EngineFixture, RestoredLivePositionsAreVerifiedAgainstTheBroker) {
  Trade leg = open_leg("live");
  struct Row {
    std::int64_t broker_qty;
    std::string expected;  // empty: confirmed
  } rows[] = {{0, "missing"}, {150, "mismatch"}, {75, ""}};
  for (const auto& row : rows) {
    // A new engine for each row puts the leg back into the pending state, which the previous row
    // had resolved.
    make_engine();
    ASSERT_TRUE(ledger->get_trade(leg.id)->verification_pending());
    // Refused while pending.
    EXPECT_THROW(engine->exit(leg.id), EngineError);
    dhan_live->set_positions({NetPosition{"NFO", "111", leg.symbol, "INTRADAY", row.broker_qty, std::nullopt}});
    engine->_schedule_position_verification();
    // Verification is only scheduled by the call above, so its result is polled for. A confirmed
    // leg loses the position_verification key altogether, whereas the other two outcomes store
    // their word in it.
    ASSERT_TRUE(eventually([&] {
      auto t = ledger->get_trade(leg.id);
      const std::string pv = json_text(t->raw.value("position_verification", Json()));
      return row.expected.empty() ? !t->raw.contains("position_verification") : pv == row.expected;
    })) << row.broker_qty;
  }
  // Holds even after the rows with nothing or too much at the broker: verification labels a leg
  // but does not close it.
  EXPECT_TRUE(ledger->get_trade(leg.id)->is_open());
}

// The middle listener throws. The third must still be called, after the first, and the exception
// must not come out of emit.
TEST_F(EngineFixture, ListenersRunInOrderAndAFailingOneIsSkipped) {
  std::vector<std::string> seen;
  engine->add_listener([&](const std::string& a, const std::string&) { seen.push_back("1:" + a); });
  engine->add_listener([&](const std::string&, const std::string&) { throw std::runtime_error("boom"); });
  engine->add_listener([&](const std::string& a, const std::string& id) { seen.push_back("3:" + a + id); });
  engine->emit("manual_exit", "T1");
  EXPECT_EQ(seen, (std::vector<std::string>{"1:manual_exit", "3:manual_exitT1"}));
}

TEST_F(EngineFixture, FastLaneQueuesLegsOfATickedInstrumentOnlyWhileTracking) {
  Trade leg = open_leg("paper");
  // The lane's own worker is stopped so that nothing drains the queue in the background; the
  // submitted count and the single drain at the end are then predictable.
  engine->stop_fast_lane();
  engine->_hold_feed_for_open_legs();
  const auto subs = dhan_feed->subscribed();
  // Exactly one subscription is expected for the leg's instrument, neither none nor a duplicate.
  EXPECT_EQ(std::count(subs.begin(), subs.end(), velmora::marketdata::FeedKey{"NFO", "111"}), 1);
  const auto before = engine->lane().submitted();
  velmora::marketdata::Tick t;
  t.exchange = "NFO";
  t.token = "111";
  t.ltp = 101;
  engine->_on_price_tick(t);
  EXPECT_EQ(engine->lane().submitted(), before + 1);
  // After stop, the same tick leaves the count where it was. Tracking comes back with resume, and
  // the next tick takes the count to two above the start.
  engine->stop();
  engine->_on_price_tick(t);
  EXPECT_EQ(engine->lane().submitted(), before + 1);
  engine->resume();
  engine->_hold_feed_for_open_legs();
  engine->_on_price_tick(t);
  EXPECT_EQ(engine->lane().submitted(), before + 2);

  // The lane evaluates an open leg through the rule hook.
  std::atomic<int> evaluated{0};
  engine->set_leg_evaluation([&](const Trade& t2) { evaluated += t2.id == leg.id; });
  // The leg was submitted twice, yet this drain evaluates it once.
  engine->lane().drain_once();
  EXPECT_EQ(evaluated.load(), 1);
}

// One minute before 15:15 nothing happens; at 16:00, well past the time, the exit still fires.
// Being late therefore does not lose the exit.
TEST_F(EngineFixture, AutoExitFiresOnceAndExitsBothBooks) {
  Trade live = open_leg("live");
  Trade paper = open_leg("paper");
  engine->update_settings([](AppSettings& s) { s.global_settings.auto_exit_time = "15:15"; });
  std::atomic<int> auto_exits{0};
  engine->add_listener([&](const std::string& a, const std::string&) { auto_exits += a == "auto_exit"; });
  clock.set(india_time(2026, 12, 15, 15, 14));
  engine->_evaluate_auto_exit_time();
  EXPECT_TRUE(ledger->get_trade(live.id)->is_open());
  clock.set(india_time(2026, 12, 15, 16, 0));
  // Ticked after the clock has jumped, so that the exits have a price belonging to 16:00.
  tick(*dhan_feed, "111", 110.0);
  engine->_evaluate_auto_exit_time();
  EXPECT_EQ(ledger->get_trade(live.id)->status, "closed");
  EXPECT_EQ(ledger->get_trade(paper.id)->status, "closed");
  EXPECT_EQ(ledger->get_trade(paper.id)->last_exit_reason, "AUTO_EXIT_TIME");
  // Firing blanks the configured time, and that is what keeps the next evaluation from exiting
  // again.
  EXPECT_EQ(engine->settings().global_settings.auto_exit_time, "");
  engine->_evaluate_auto_exit_time();  // blank now: nothing more
  EXPECT_EQ(auto_exits.load(), 1);
}

// A machine set to New York's zone: the exit time and the underlying's expiry day still follow
// India's clock.
class EngineInNewYork : public EngineFixture {
  // Set before the engine starts and put back once it is gone: no engine thread reads the zone meanwhile.
  velmora::fakes::ZoneGuard zone_{"America/New_York"};
};

TEST_F(EngineInNewYork, AutoExitTimeAndTheUnderlyingsDayAreIndias) {
  using namespace std::chrono;
  // Builds a NIFTY future expiring on the given day of December 2026. The two made from it, 501
  // for the 15th and 502 for the 29th, make the choice of day visible as a choice of token.
  auto future = [](const std::string& token, unsigned day) {
    Contract c = option("Dhan", token, 0, "FUT");
    c.trading_symbol = "NIFTY26DEC" + token + "FUT";
    c.expiry = velmora::marketdata::Date{2026y / 12 / day};
    return c;
  };
  // A bare runtime that is never registered: the lookup of the underlying is given its contracts
  // directly, apart from the fixture's account.
  AccountRuntime rt;
  rt.master = std::make_shared<ContractMaster>("Dhan", std::vector<Contract>{future("501", 15), future("502", 29)});
  const Trade live = open_leg("live");
  engine->update_settings([](AppSettings& s) {
    s.global_settings.auto_exit_time = "15:15";
    s.underlying_expiries = Json{{"NIFTY", "CURRENT"}};
  });

  clock.set(india_time(2026, 12, 16, 1, 50));  // 15:20 on the 15th in New York
  const auto ref = engine->underlying_reference(rt, "NIFTY");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->token, "502");  // the 15th's future expired yesterday in India
  tick(*dhan_feed, "111", 110.0);
  engine->_evaluate_auto_exit_time();
  // New York's clock reads 15:20 here, past the set 15:15, so an engine following the machine's
  // zone would already have closed the leg.
  EXPECT_TRUE(ledger->get_trade(live.id)->is_open());

  clock.set(india_time(2026, 12, 16, 15, 16));  // 04:46 in New York
  tick(*dhan_feed, "111", 110.0);
  engine->_evaluate_auto_exit_time();
  EXPECT_EQ(ledger->get_trade(live.id)->last_exit_reason, "AUTO_EXIT_TIME");
}

// The ledger's times are India's wall time on New York's clock too: 11:09:47 in India is stored as
// such, never as the machine's 00:39:47.
TEST_F(EngineInNewYork, ALegsTimesAreStoredInIndiasWallTime) {
  clock.set(india_time(2026, 12, 16, 11, 9, 47));
  const Trade live = open_leg("live");
  // The first 19 characters run from the year to the seconds; whatever follows them in the stored
  // time is left out of the comparison.
  EXPECT_EQ(live.opened_at.substr(0, 19), "2026-12-16T11:09:47");
  const auto entry = orders_of(live.id, "entry").at(0);
  EXPECT_EQ(entry.placed_at.substr(0, 19), "2026-12-16T11:09:47");
}

TEST_F(EngineFixture, ARefusedAutoExitLeavesTheBrokersSentenceOnTheLeg) {
  const Trade live = open_leg("live");
  // The engine outlives this body: the listener owns its count.
  auto failed = std::make_shared<std::atomic<int>>(0);
  engine->add_listener([failed, id = live.id](const std::string& a, const std::string& t) {
    *failed += a == "auto_exit_failed" && t == id;
  });
  // Installed after the leg is open, because the script refuses every order and would have stopped
  // the entry as well.
  dhan_live->set_script([](const OrderRequest&) { return ScriptedAdapter::Answer::refuse; });
  engine->update_settings([](AppSettings& s) { s.global_settings.auto_exit_time = "15:15"; });
  clock.set(india_time(2026, 12, 15, 16, 0));
  tick(*dhan_feed, "111", 110.0);
  engine->_evaluate_auto_exit_time();
  const auto leg = *ledger->get_trade(live.id);
  EXPECT_TRUE(leg.is_open());
  EXPECT_EQ(failed->load(), 1);
  // The sentence is built from the leg as read back from the ledger, so finding the broker's
  // reason in it shows that the reason was stored on the leg.
  EXPECT_NE(describe("auto_exit_failed", &leg)->sentence.find("(Broker refused the order: RMS margin)"),
            std::string::npos)
      << leg.raw.dump();
  dhan_live->set_script(nullptr);
}

// Seeds three kinds of damaged or outdated rows, restarts the engine and checks each repair, next
// to a correct row that must stay untouched.
TEST_F(EngineFixture, StartUpRepairsExpiredStaleAndDoubleScaledRows) {
  Trade expired = open_leg("paper");
  // The day before the fixture's date, so the contract has expired by the time the new engine
  // starts.
  ledger->update_trade(seed_key(), expired.id, [](Trade& t) { t.raw["expiry"] = "2026-12-14"; });
  // A resting order on the expired leg.
  TradeOrder rest = orders_of(expired.id).at(0);
  rest.id = new_id();
  rest.status = "open";
  rest.purpose = "stop_loss";
  rest.filled_qty = 0;  // resting: nothing of it filled
  rest.avg_price = 0;
  ledger->save_order(seed_key(), rest);

  Trade mcx = open_leg("paper");
  ledger->update_trade(seed_key(), mcx.id, [](Trade& t) {
    t.exchange = "MCX";
    t.raw["lot_size"] = 1250;
  });
  TradeOrder big = orders_of(mcx.id).at(0);
  big.quantity = 1250;
  // 1250 x 1250: a quantity already in units that was multiplied by the lot size once more. The
  // repair must bring it back to 1250 and keep the old figure in filled_qty_repaired_from.
  big.filled_qty = 1562500;
  big.raw["lot_size"] = 1250;
  ledger->save_order(seed_key(), big);
  // Same lot size and quantity but a correct fill, which shows that the repair goes by the figures
  // and not by the exchange.
  TradeOrder fine = big;
  fine.id = new_id();
  fine.filled_qty = 1250;
  ledger->save_order(seed_key(), fine);

  make_engine();
  auto t = ledger->get_trade(expired.id);
  EXPECT_EQ(t->status, "closed");
  EXPECT_EQ(t->last_exit_reason, "EXPIRED");
  // An expired leg is settled at its own entry price, so the settlement adds neither profit nor
  // loss.
  EXPECT_EQ(t->exit_price, t->entry_price);
  EXPECT_EQ(ledger->get_order(rest.id)->status, "cancelled");
  EXPECT_EQ(ledger->get_order(rest.id)->message, "contract expired");
  // The settlement stands when the leg is derived from its orders again, and nothing exits it.
  EXPECT_EQ(ledger->recompute_trade_state(seed_key(), expired.id)->status, "closed");
  EXPECT_TRUE(engine->exit(expired.id).already_terminal);
  EXPECT_TRUE(orders_of(expired.id, "exit").empty());
  EXPECT_EQ(ledger->get_trade(expired.id)->open_quantity, 0);
  EXPECT_EQ(ledger->get_order(big.id)->filled_qty, 1250);
  EXPECT_EQ(ledger->get_order(big.id)->raw.value("filled_qty_repaired_from", 0), 1562500);
  EXPECT_EQ(ledger->get_order(fine.id)->filled_qty, 1250);
  EXPECT_FALSE(ledger->get_order(fine.id)->raw.contains("filled_qty_repaired_from"));
}

// One of two paper legs is exited at 110. Both count for today, one remains open, and the open
// leg's paper gain stays out of the realized figure. The live book is counted apart.
TEST_F(EngineFixture, SummaryCountsTodaysLegs) {
  Trade a = open_leg("paper");
  Trade b = open_leg("paper");
  tick(*dhan_feed, "111", 110.0);
  ASSERT_TRUE(engine->exit(b.id).ok);
  auto s = engine->summary("paper");
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.today, 2);
  EXPECT_DOUBLE_EQ(s.realized, 750.0);  // 75 x 10
  EXPECT_EQ(engine->summary("live").today, 0);
  (void)a;
}
