/*
 * Exercises the service that watches open option legs and exits or shifts them once a rule's
 * condition holds, together with the store that keeps its rules. A test opens legs on a fake tool,
 * creates a rule, changes prices or the clock, runs a pass and then checks the stored rule, the
 * orders sent, the notices and the diary. Fires run apart from the pass that starts them, so a
 * test either waits until the service is idle or holds an exit back to look at a fire midway. Rows
 * belong to a tool name, which lets two services share one database.
 */
#include "automation/service.h"

#include "automation/fake_tool.h"
#include "base/log.h"
#include "fakes/env_guard.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace velmora::automation {
namespace {

namespace fs = std::filesystem;
using testing::FakeTool;

// Builds an instant from the machine's own wall time. The calendar fields are shifted to what
// std::tm expects, so 2026 and December become 126 and 11, and tm_isdst = -1 leaves it to mktime
// to work out whether summer time applies.
engine::TimePoint local_time(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The text the store keeps for an instant: India's wall time (UTC+05:30) to the millisecond.
std::string india_text(engine::TimePoint t) {
  // 330 minutes is 5 h 30 min. Adding it first and then splitting with gmtime_r gives India's wall
  // time without consulting the machine's zone: 05:30 UTC comes out as 11:00:00. The fixed ".000"
  // fits because the instants compared here are whole seconds.
  const std::time_t india = std::chrono::system_clock::to_time_t(t) + 330 * 60;
  std::tm tm{};
  gmtime_r(&india, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + ".000";
}

// The parameter is a double, so a whole number such as 24800 still enters the JSON as a real. The
// comparison includes the level itself: an index of exactly 24800.00 satisfies 24800.
Json level_at_or_above(double level) {
  return {{"type", "underlying_level"}, {"symbol", "NIFTY"}, {"comparator", "gte"}, {"level", level}};
}
const Json EXIT = {{"type", "exit"}};

struct Announcement {
  std::string rule_id, kind, message;
};

// Gives each test its own directory, database, clock and prices, with one service running on them.
// The members declared after service are destroyed before it, yet its listener uses both of them,
// so TearDown has to end the service itself instead of leaving that to the destructor.
class AutomationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("automation_test_" + engine::new_id());
    fs::create_directories(dir_);
    // The data directory is redirected before the tool and the service exist, so the log files
    // they write land under dir_, where count_lines later looks for them.
    env_ = std::make_unique<fakes::EnvGuard>("VL_DATA_DIR", dir_.string());
    tool = std::make_unique<FakeTool>(dir_ / "velmora.db");
    tool->set_now(local_time(2026, 12, 15, 11, 0));
    tool->set_index(24700.0);
    // Both sides of every strike start at the same premium. A premium gap is therefore zero until
    // a test changes one price, and a shifted leg finds a price at its new strike.
    for (double k : tool->strikes)
      for (const char* type : {"CE", "PE"}) tool->set_premium(k, type, 100.0);
    make_service();
  }

  void TearDown() override {
    // Held exits are released first, because ending the service waits for a fire that has already
    // started. After that the service goes before the tool it refers to, and the loggers are
    // closed before their directory is removed.
    tool->hold_exits(false);
    service.reset();
    tool.reset();
    base::close_loggers();
    env_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Also used to play a restart on the same tool and database. The old service is ended before the
  // new one is built, so the two do not overlap. What was heard from the old one stays in the list
  // until a test clears it.
  void make_service() {
    service.reset();
    service = std::make_unique<AutomationService>(*tool, "wendrel");
    service->add_notice_listener();
    service->add_listener([this](const std::string& id, const std::string& kind, const std::string& message) {
      // Fires announce their outcome while the test thread may be reading the list, so both sides
      // take the lock.
      std::lock_guard g(mu_);
      heard.push_back({id, kind, message});
    });
  }

  // Hands out a copy made under the lock, so the caller can walk through it while further
  // announcements arrive.
  std::vector<Announcement> announcements() {
    std::lock_guard g(mu_);
    return heard;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& a : announcements()) out.push_back(a.kind);
    return out;
  }

  // One pass, then every fire it handed over run to its end.
  void pass() {
    // tick returns without waiting for the fires it starts, hence the wait before results are
    // checked. A failed ASSERT leaves only this helper: the test is marked as failed but its body
    // carries on.
    service->tick();
    ASSERT_TRUE(service->wait_idle(20.0));
  }

  // A missing rule is recorded as a failure and an empty rule is returned, so the checks that
  // follow can still run instead of dereferencing nothing.
  AutomationRule stored(const std::string& id) {
    auto r = service->store().get(id);
    EXPECT_TRUE(r) << "rule " << id << " is gone";
    return r ? *r : AutomationRule{};
  }

  fs::path dir_;
  std::unique_ptr<fakes::EnvGuard> env_;
  std::unique_ptr<FakeTool> tool;
  std::unique_ptr<AutomationService> service;
  std::mutex mu_;
  std::vector<Announcement> heard;
};

// Refusals are told apart by their exact text. The first case breaks two rules at once, an unknown
// condition type and a closed leg, and must give the closed-leg message, which pins the order of
// the checks. The index stands at 24850 so that a level of 24800 has already been passed.
TEST_F(AutomationServiceTest, CreationRefusals) {
  const auto ce = tool->open_leg("CE", 24500, "sell", 100);
  const auto gone = tool->open_leg("PE", 24500, "sell", 100);
  tool->close_by_hand(gone.id);
  tool->set_index(24850.0);
  struct Case {
    Json condition;
    std::vector<std::string> legs;
    std::string want;
  } cases[] = {
      // A closed leg is refused before the shape is looked at.
      {Json{{"type", "sunrise"}}, {ce.id, gone.id}, LEG_GONE},
      {Json{{"type", "sunrise"}}, {ce.id}, "Choose a condition."},
      {level_at_or_above(24800),
       {ce.id},
       "That is already true right now (NIFTY 24,850.00 is at or above 24,800.00). Choose a level the market has "
       "not reached yet."},
  };
  for (const auto& c : cases) {
    try {
      service->create("paper", c.condition, c.legs, EXIT);
      ADD_FAILURE() << "created: " << c.want;
    } catch (const engine::EngineError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
  // A leg of the other book is not an open leg of this one.
  EXPECT_THROW(service->create("live", level_at_or_above(25000), {ce.id}, EXIT), engine::EngineError);
  // A refused creation leaves no trace: no row was saved and no listener was called in any of the
  // cases above.
  EXPECT_TRUE(service->store().all().empty());
  EXPECT_TRUE(announcements().empty());
}

// The first ask for the index only subscribes it; the price comes a moment later. A level the
// market has already passed is refused on that price, not saved unjudged to fire at once.
TEST_F(AutomationServiceTest, ALevelPassedIsRefusedWhenTheIndexPriceComesAMomentLater) {
  const auto ce = tool->open_leg("CE", 24500, "sell", 100);
  tool->set_index(24850.0);
  tool->index_after_reads(1);
  try {
    service->create("paper", level_at_or_above(24800), {ce.id}, EXIT);
    ADD_FAILURE() << "created";
  } catch (const engine::EngineError& e) {
    EXPECT_EQ(std::string(e.what()),
              "That is already true right now (NIFTY 24,850.00 is at or above 24,800.00). Choose a level the "
              "market has not reached yet.");
  }
  EXPECT_TRUE(service->store().all().empty());
  // Not yet reached: saved once the price is in.
  tool->index_after_reads(1);
  // With the index at 24850, a level of 24900 is still 50 points away, so the same late price that
  // led to the refusal above now lets the rule through.
  const auto rule = service->create("paper", level_at_or_above(24900), {ce.id}, EXIT);
  EXPECT_EQ(rule.status, "waiting");
  EXPECT_EQ(service->store().all().size(), 1u);
}

// Checks what creation works out for itself. A rule that does not recur gets one fire whatever
// count is asked for, so 9 becomes 1, while the recurring rule further down keeps its 3.
TEST_F(AutomationServiceTest, CreateSavesTheSentenceAndOneFire) {
  const auto ce = tool->open_leg("CE", 24500, "sell", 100);
  tool->set_index(std::nullopt);  // no live price yet: nothing to say it is already true
  // The level is deliberately an integer here, unlike the one from level_at_or_above, so that the
  // check on the stored condition shows it being turned into a real.
  const Json typed = {{"type", "underlying_level"}, {"symbol", "NIFTY"}, {"comparator", "gte"}, {"level", 24800}};
  const auto rule = service->create("paper", typed, {ce.id}, EXIT, false, 9);
  EXPECT_EQ(rule.max_fires, 1);
  EXPECT_EQ(rule.status, "waiting");
  EXPECT_EQ(rule.created_at, india_text(local_time(2026, 12, 15, 11, 0)));
  EXPECT_EQ(rule.message, "When NIFTY is at or above 24,800.00 \u2192 24500 CE (AB1234) \u2192 Exit");
  EXPECT_EQ(rule.legs.at(0).broker_order_id, "B-" + ce.id.substr(0, 6));
  const auto back = stored(rule.id);
  // The rule handed back by create and the one read from the database must agree in every field
  // that to_dict writes, so nothing is lost or changed on the way through storage.
  EXPECT_EQ(back.to_dict(), rule.to_dict());
  EXPECT_TRUE(back.condition["level"].is_number_float());  // typed numbers are kept as reals
  ASSERT_EQ(announcements().size(), 1u);
  EXPECT_EQ(announcements()[0].kind, "created");
  EXPECT_EQ(announcements()[0].message, rule.message);
  EXPECT_TRUE(tool->notices().empty());  // a new rule is no toast

  const Json diff = {{"type", "premium_difference"}, {"points", 20.0}};
  const auto pe = tool->open_leg("PE", 24500, "sell", 100);
  const auto armed =
      service->create("paper", diff, {ce.id, pe.id}, Json{{"type", "match_premium"}, {"mover", "lower"}}, true, 3);
  // Both premiums are 100, so the gap of 0 is not above 20 and the rule starts armed, ready to
  // fire the first time the gap exceeds 20.
  EXPECT_EQ(armed.state, (Json{{"armed", true}}));
  EXPECT_EQ(armed.max_fires, 3);
}

// One fire acts on both legs in the rule's order. The first pass at 24700 must do nothing. At
// 24812.3 the condition sentence and one sentence per leg are joined into a single message, and
// that same text goes to the stored rule, the notice and the diary.
TEST_F(AutomationServiceTest, ExitRuleOnTwoLegs) {
  const auto ce = tool->open_leg("CE", 24500, "sell", 100);
  const auto pe = tool->open_leg("PE", 24500, "sell", 100);
  const auto rule = service->create("paper", level_at_or_above(24800), {ce.id, pe.id}, EXIT);
  pass();
  EXPECT_EQ(stored(rule.id).status, "waiting");
  EXPECT_TRUE(tool->exit_calls().empty());

  tool->set_index(24812.3);
  pass();
  const auto done = stored(rule.id);
  const std::string message =
      "NIFTY 24,812.30 is at or above 24,800.00. 24500 CE (AB1234) exit placed. 24500 PE (AB1234) exit placed.";
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.message, message);
  EXPECT_EQ(done.fired_count, 1);
  // The clock does not move during the test, so the time of the fire equals the time of creation.
  EXPECT_EQ(done.last_fired_at, india_text(local_time(2026, 12, 15, 11, 0)));
  ASSERT_EQ(done.history.size(), 1u);
  EXPECT_EQ(done.history[0]["kind"], "fired");
  EXPECT_EQ(done.history[0]["legs"].size(), 2u);
  EXPECT_EQ(
      done.history[0]["legs"][1],
      (Json{{"symbol", pe.symbol}, {"ok", true}, {"message", "24500 PE (AB1234) exit placed."}, {"to_symbol", ""}}));
  EXPECT_EQ(tool->exit_calls(),
            (std::vector<std::pair<std::string, std::string>>{{ce.id, "AUTOMATION_EXIT"}, {pe.id, "AUTOMATION_EXIT"}}));
  ASSERT_EQ(tool->notices().size(), 1u);
  EXPECT_EQ(tool->notices()[0].level, "success");
  EXPECT_EQ(tool->notices()[0].title, "Automation");
  EXPECT_EQ(tool->notices()[0].message, message);
  EXPECT_EQ(tool->diary(), (std::vector<std::string>{"Automation: " + message}));

  // Done is final: more passes send nothing.
  pass();
  EXPECT_EQ(tool->exit_calls().size(), 2u);
}

// A leg shifted by hand leaves a chain from the old trade to its successor, and a pass walks that
// chain to find the leg to watch now. Ten hops are followed. With eleven the leg counts as no
// longer open and the rule is cancelled.
TEST_F(AutomationServiceTest, FollowsShiftedLegsUpToTenHops) {
  struct Case {
    int shifts;
    bool followed;
  } cases[] = {{1, true}, {2, true}, {10, true}, {11, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shifts);
    const auto ce = tool->open_leg("CE", 24500, "buy", 100);
    const auto pe = tool->open_leg("PE", 24500, "sell", 100);
    const Json action = {{"type", "shift_strike"}, {"basis", "current"}, {"offsets", {{ce.id, 100.0}, {pe.id, 0.0}}}};
    // The level of 25000 is well above the index at 24700, so the condition does not hold and any
    // change to the rule comes from following the leg.
    const auto rule = service->create("paper", level_at_or_above(25000), {ce.id, pe.id}, action);
    std::string last = ce.id;
    double strike = 24500;
    for (int i = 0; i < c.shifts; ++i) {
      // The strike alternates because each shift needs a new one: the first goes to 24600, the
      // second to 24700, and so on. Ten shifts therefore end at 24700 and eleven at 24600.
      strike = i % 2 ? 24700 : 24600;
      last = tool->shift_by_hand(last, strike).id;
    }
    // The tool is shared by all the cases and keeps its notices, so each case compares with the
    // count it started from.
    const auto before = tool->notices().size();
    pass();
    const auto after = stored(rule.id);
    ASSERT_EQ(tool->notices().size(), before + 1);
    const auto notice = tool->notices().back();
    if (c.followed) {
      const std::string to = std::to_string(static_cast<int>(strike)) + " CE (AB1234)";
      const std::string message =
          "24500 CE (AB1234) was shifted to " + to + " \u2014 this rule now watches " + to + ".";
      EXPECT_EQ(after.status, "waiting");
      EXPECT_EQ(after.message, message);
      EXPECT_EQ(after.legs.at(0).trade_id, last);
      EXPECT_EQ(after.legs.at(0).strike, strike);
      EXPECT_EQ(after.legs.at(1).trade_id, pe.id);
      // Offsets are keyed by trade id. When the rule moves to a successor, the key has to move as
      // well, or the 100-point offset would belong to a trade that no longer exists for this rule.
      EXPECT_EQ(after.action["offsets"], (Json{{last, 100.0}, {pe.id, 0.0}}));
      EXPECT_EQ(notice.level, "info");
      EXPECT_EQ(notice.message, message);
    } else {
      const std::string message = "24500 CE (AB1234) is no longer open, so this rule was cancelled.";
      EXPECT_EQ(after.status, "cancelled");
      EXPECT_EQ(after.message, message);
      EXPECT_EQ(notice.level, "warning");
      EXPECT_EQ(tool->diary().back(), "\u26a0\ufe0f Automation: " + message);
    }
    // Removing the rule keeps the passes of later cases from judging it again.
    service->delete_rule(rule.id);
  }
}

// Separates a leg that is between states from one that has gone. The index is above the level
// throughout, so a waiting rule shows that the state of its leg holds it back, not the price.
TEST_F(AutomationServiceTest, LegsInMotionWaitAndGoneLegsCancel) {
  const auto ce = tool->open_leg("CE", 24500, "sell", 100);
  const auto rule = service->create("paper", level_at_or_above(25000), {ce.id}, EXIT);
  tool->set_index(25100.0);
  // A shift of the leg is running, then the leg is closing: neither judged nor cancelled.
  tool->mark(ce.id, [](engine::Trade& t) { t.raw["rollState"] = {{"status", "exiting"}}; });
  pass();
  tool->mark(ce.id, [](engine::Trade& t) {
    // The shift marker is removed before the status is changed, so that "closing" alone has to
    // keep the rule waiting.
    t.raw.erase("rollState");
    t.status = "closing";
  });
  pass();
  EXPECT_EQ(stored(rule.id).status, "waiting");
  EXPECT_TRUE(tool->exit_calls().empty());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"created"}));

  // A successor still filling keeps the rule waiting as well.
  tool->mark(ce.id, [](engine::Trade& t) { t.status = "open"; });
  auto next = tool->shift_by_hand(ce.id, 24600);
  tool->mark(next.id, [](engine::Trade& t) { t.status = "opening"; });
  pass();
  EXPECT_EQ(stored(rule.id).status, "waiting");

  // Closed by hand with no successor: cancelled.
  tool->mark(next.id, [](engine::Trade& t) { t.status = "rejected"; });
  pass();
  EXPECT_EQ(stored(rule.id).status, "cancelled");
  EXPECT_EQ(stored(rule.id).history.back()["kind"], "cancelled");
  EXPECT_TRUE(tool->exit_calls().empty());
}

// A recurring rule must not fire again on every pass while its condition stays true. A fire
// disarms it, and it is armed again only once the gap is seen back within 20 points. The third
// fire uses up its count and ends it.
TEST_F(AutomationServiceTest, RecurringPremiumDifferenceFiresThreeTimesThenDone) {
  const auto ce = tool->open_leg("CE", 24500, "buy", 100);
  const auto pe = tool->open_leg("PE", 24500, "sell", 100);
  const Json action = {{"type", "shift_strike"}, {"basis", "current"}, {"offsets", {{ce.id, 100.0}, {pe.id, 0.0}}}};
  const auto rule =
      service->create("paper", Json{{"type", "premium_difference"}, {"points", 20.0}}, {ce.id, pe.id}, action, true, 3);
  // Premiums of the CE the rule watches after each fire, pass by pass, and the count expected.
  struct Step {
    double ce_strike, ce_premium;
    int fired;
    bool armed;
  } steps[] = {
      {24500, 120.0, 0, true},  {24500, 125.0, 1, false},  // fire 1: CE goes to 24600
      {24600, 130.0, 1, false}, {24600, 119.0, 1, true},   // wider, then back below: re-armed
      {24600, 121.0, 2, false}, {24700, 140.0, 2, false}, {24700, 110.0, 2, true},
      {24700, 120.5, 3, false}, {24800, 100.0, 3, false}, {24800, 200.0, 3, false},
  };
  double ce_strike = 24500;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.ce_premium);
    // The strike written in the table must match the leg the rule watches after the previous step.
    // Otherwise the premium would be set on a contract the rule is not looking at.
    ASSERT_EQ(s.ce_strike, ce_strike);
    tool->set_premium(s.ce_strike, "CE", s.ce_premium);
    pass();
    const auto now = stored(rule.id);
    EXPECT_EQ(now.fired_count, s.fired);
    // A state without the key is read as armed.
    EXPECT_EQ(now.state.value("armed", true), s.armed);
    ce_strike = now.legs.at(0).strike;
  }
  const auto done = stored(rule.id);
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.fired_count, 3);
  EXPECT_EQ(tool->roll_calls().size(), 3u);
  EXPECT_EQ(done.legs.at(1).trade_id, pe.id);  // the PE was left where it was every time
  EXPECT_EQ(done.message,
            "Premium difference 20.50 is more than 20.00 (NIFTY26D2924700CE 120.50 vs NIFTY26D2924500PE 100.00 "
            "\u2014 gap 20.50). 24700 CE (AB1234) shifted to 24800 CE. 24500 PE (AB1234): left as it is.");
  EXPECT_EQ(done.action["offsets"][done.legs.at(0).trade_id], 100.0);
  EXPECT_EQ(done.history.back()["legs"][0]["to_symbol"], "NIFTY26D2924800CE");
  int fired_notices = 0;
  // Only notices at level "success" are counted, one for each fire, so notices of another level
  // would not disturb the result.
  for (const auto& n : tool->notices()) fired_notices += n.level == "success";
  EXPECT_EQ(fired_notices, 3);
}

// Two accounts hold the same contract, so the strike and type cannot tell the legs apart: each
// must be replaced by the successor of its own trade. The offsets count from the ATM strike here,
// so an offset of 0 still moves a leg to 24800, whereas with basis "current" it leaves the leg
// where it is.
TEST_F(AutomationServiceTest, ShiftFromAtmReplacesEachAccountsLegByItsOwnSuccessor) {
  const auto mine = tool->open_leg("CE", 24500, "sell", 100, "AB1234");
  const auto theirs = tool->open_leg("CE", 24500, "sell", 100, "XY9");
  const Json move = {{"type", "underlying_move"}, {"symbol", "NIFTY"}, {"points", 100.0}, {"reference_price", 24650.0}};
  const Json action = {{"type", "shift_strike"}, {"basis", "atm"}, {"offsets", {{mine.id, 100.0}, {theirs.id, 0.0}}}};
  const auto rule = service->create("paper", move, {mine.id, theirs.id}, action, true, 2);
  // The move is 24760 - 24650 = 110 points, past the 100 required. Offsets of 100 and 0 from 24800
  // give the strikes 24900 and 24800.
  tool->set_index(24760.0);  // ATM 24800
  pass();
  auto r = stored(rule.id);
  ASSERT_EQ(r.status, "waiting");
  EXPECT_EQ(r.fired_count, 1);
  EXPECT_EQ(r.state, (Json{{"reference_price", 24760.0}}));
  ASSERT_EQ(r.legs.size(), 2u);
  EXPECT_EQ(r.legs[0].client_id, "AB1234");
  EXPECT_EQ(r.legs[0].strike, 24900);
  EXPECT_EQ(r.legs[1].client_id, "XY9");
  EXPECT_EQ(r.legs[1].strike, 24800);
  EXPECT_NE(r.legs[0].trade_id, mine.id);
  EXPECT_NE(r.legs[1].trade_id, theirs.id);
  EXPECT_EQ(r.legs[0].broker_order_id, rule.legs[0].broker_order_id);  // kept from the leg it replaced
  EXPECT_EQ(r.action["offsets"], (Json{{r.legs[0].trade_id, 100.0}, {r.legs[1].trade_id, 0.0}}));
  EXPECT_EQ(r.message,
            "NIFTY moved up 110.00 pts from 24,650.00 to 24,760.00. 24500 CE (AB1234) shifted to 24900 CE. 24500 CE "
            "(XY9) shifted to 24800 CE.");

  // The next move is measured from the price of the fire, and the offsets now belong to the successors.
  tool->set_index(24820.0);
  pass();
  EXPECT_EQ(stored(rule.id).fired_count, 1);
  // Exactly 100 points below 24760, which is enough, and it shows that a fall counts as well as a
  // rise. This second fire reaches the limit of two and ends the rule.
  tool->set_index(24660.0);  // ATM 24700
  pass();
  r = stored(rule.id);
  EXPECT_EQ(r.status, "done");
  EXPECT_EQ(r.legs[0].strike, 24800);
  EXPECT_EQ(r.legs[1].strike, 24700);
}

// After a shift, the change in premium is measured from the entry price of the new leg. The
// percentages are chosen so that measuring from the old leg would give a different result.
TEST_F(AutomationServiceTest, PremiumChangeMeasuresAShiftedLegFromItsNewEntry) {
  const auto ce = tool->open_leg("CE", 24500, "buy", 100);
  const Json change = {{"type", "premium_change"}, {"value", 10.0}, {"unit", "percent"}};
  const Json action = {{"type", "shift_strike"}, {"basis", "current"}, {"offsets", {{ce.id, 100.0}}}};
  const auto rule = service->create("paper", change, {ce.id}, action, true, 2);
  // The price at 24600 is set before the fire, because the shift opens the successor at whatever
  // premium stands there. The next line then lifts the watched leg from 100 to 110, the 10 percent
  // that triggers it.
  tool->set_premium(24600, "CE", 90.0);  // the successor's entry
  tool->set_premium(24500, "CE", 110.0);
  pass();
  auto r = stored(rule.id);
  ASSERT_EQ(r.fired_count, 1);
  EXPECT_EQ(r.legs[0].entry_price, 90.0);
  // No reference premium is held for any trade after the fire, which leaves the new leg's own
  // entry of 90 as the base.
  EXPECT_EQ(r.state, (Json{{"reference_premium_by_trade", Json::object()}}));
  tool->set_premium(24600, "CE", 98.0);  // +8.9 % of 90: not yet
  pass();
  EXPECT_EQ(stored(rule.id).fired_count, 1);
  // 99 is 10 percent above 90 and therefore fires. Measured from the old leg's 100 it would have
  // been a fall of 1 percent.
  tool->set_premium(24600, "CE", 99.0);
  pass();
  r = stored(rule.id);
  EXPECT_EQ(r.fired_count, 2);
  EXPECT_EQ(r.status, "done");
  // rfind with start position 0 returns 0 only when the text begins with the given sentence. What
  // follows it, the outcome of the shift, is not checked here.
  EXPECT_EQ(r.history.back()["message"].get<std::string>().rfind(
                "NIFTY26D2924600CE premium moved up 10.00% from 90.00 to 99.00.", 0),
            0u);
}

// One leg shifts and the other is refused, so the fire is only partly carried out. It still counts
// as a fire, the rule ends as failed, and the message reports both outcomes in the order the
// orders were sent.
TEST_F(AutomationServiceTest, FailedShiftGivesAnErrorNoticeAndAnAlarmDiaryLine) {
  const auto ce = tool->open_leg("CE", 24500, "sell", 100);
  const auto pe = tool->open_leg("PE", 24500, "buy", 100);
  const Json action = {{"type", "shift_strike"}, {"basis", "current"}, {"offsets", {{ce.id, -100.0}, {pe.id, 100.0}}}};
  const auto rule = service->create("paper", level_at_or_above(24800), {ce.id, pe.id}, action);
  tool->refuse_roll(ce.id, "Exit rejected by the broker.");
  tool->set_index(24800.0);
  pass();
  const auto failed = stored(rule.id);
  const std::string message =
      "NIFTY 24,800.00 is at or above 24,800.00. 24500 PE (AB1234) shifted to 24600 PE. 24500 CE (AB1234): Exit "
      "rejected by the broker.";
  // The bought leg went first.
  EXPECT_EQ(tool->roll_calls(), (std::vector<std::string>{pe.id, ce.id}));
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.message, message);
  EXPECT_EQ(failed.fired_count, 1);
  EXPECT_EQ(failed.legs.at(1).trade_id, pe.id);  // a leg that moved is not followed by a failed rule
  // The history lists legs in the order they were acted on, so index 1 is the refused CE, although
  // it is the first leg of the rule.
  EXPECT_EQ(failed.history.back()["legs"][1]["ok"], false);
  ASSERT_EQ(tool->notices().size(), 1u);
  EXPECT_EQ(tool->notices()[0].level, "error");
  EXPECT_EQ(tool->notices()[0].message, message);
  EXPECT_EQ(tool->diary(), (std::vector<std::string>{"\U0001f6a8 Automation: " + message}));
  pass();
  EXPECT_EQ(tool->roll_calls().size(), 2u);  // never retried
}

// Covers the two ways a premium match sends no order: the leg to be moved is already at the right
// strike, which is a success, or a premium is missing, which is a failure.
TEST_F(AutomationServiceTest, MatchPremiums) {
  const auto ce = tool->open_leg("CE", 24500, "sell", 100);
  const auto pe = tool->open_leg("PE", 24500, "sell", 100);
  tool->set_premium(24500, "CE", 80.0);
  tool->set_premium(24500, "PE", 80.0);
  // Equal premiums: the first leg counts as the lower, so under "higher" the PE moves to 80,
  // which is where it is already.
  const auto rule = service->create("paper", level_at_or_above(24800), {ce.id, pe.id},
                                    Json{{"type", "match_premium"}, {"mover", "higher"}});
  tool->set_index(24900.0);
  pass();
  auto r = stored(rule.id);
  EXPECT_EQ(r.status, "done");
  EXPECT_EQ(r.message,
            "NIFTY 24,900.00 is at or above 24,800.00. 24500 CE (AB1234): stays. 24500 PE (AB1234): already at 24500.");
  EXPECT_TRUE(tool->roll_calls().empty());

  // No live premium for one leg: the action cannot run and the fire is not counted.
  const auto ce2 = tool->open_leg("CE", 24600, "sell", 100);
  const auto pe2 = tool->open_leg("PE", 24400, "sell", 100);
  // The index is brought back below 24800 before the second rule is created. At 24900 its
  // condition would already be true and creation would be refused.
  tool->set_index(24700.0);
  const auto rule2 = service->create("paper", level_at_or_above(24800), {ce2.id, pe2.id},
                                     Json{{"type", "match_premium"}, {"mover", "lower"}});
  // A premium of 0 is treated as having no live price. The condition does hold at 24800, but the
  // action stops before any order, so the rule fails with a count of 0, unlike a shift the broker
  // refused.
  tool->set_premium(24400, "PE", 0.0);
  tool->set_index(24800.0);
  pass();
  r = stored(rule2.id);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.fired_count, 0);
  EXPECT_EQ(r.message,
            "NIFTY 24,800.00 is at or above 24,800.00, but the action could not run: No live premium for both legs.");
  EXPECT_EQ(tool->notices().back().level, "error");
}

// Rules a and b share leg x while c has leg y to itself. When all three conditions hold, only one
// of a and b may start, since the two would otherwise both exit the same leg. Which of them wins
// is not fixed, so their statuses are compared as a set.
TEST_F(AutomationServiceTest, PassGoesOnWhileAFireWaitsAndSharedLegsWait) {
  const auto x = tool->open_leg("CE", 24500, "sell", 100);
  const auto y = tool->open_leg("PE", 24500, "sell", 100);
  const auto a = service->create("paper", level_at_or_above(24800), {x.id}, EXIT);
  const auto b = service->create("paper", Json{{"type", "legs_mtm"}, {"loss", 100.0}}, {x.id}, EXIT);
  const auto c = service->create("paper", level_at_or_above(24750), {y.id}, EXIT);
  tool->hold_exits(true);
  tool->set_index(24800.0);
  tool->set_premium(24500, "CE", 200.0);  // b's loss is reached as well
  service->tick();
  ASSERT_TRUE(tool->wait_for_held_exit());
  // The fire waits for its fill; passes keep returning and judge nothing new.
  for (int i = 0; i < 3; ++i) service->tick();
  // Two fires are in flight but only one exit has been sent: the other fire is queued behind the
  // one being held. The repeated ticks have added neither a fire nor an order.
  EXPECT_EQ(service->fires_in_flight(), 2u);
  std::set<std::string> statuses_of_x = {stored(a.id).status, stored(b.id).status};
  EXPECT_EQ(statuses_of_x, (std::set<std::string>{"firing", "waiting"}));
  EXPECT_EQ(stored(c.id).status, "firing");
  EXPECT_EQ(tool->exit_calls().size(), 1u);

  tool->hold_exits(false);
  ASSERT_TRUE(service->wait_idle(20.0));
  EXPECT_EQ(stored(c.id).status, "done");
  // The rule that waited on x now finds it closed.
  pass();
  statuses_of_x = {stored(a.id).status, stored(b.id).status};
  EXPECT_EQ(statuses_of_x, (std::set<std::string>{"done", "cancelled"}));
  EXPECT_EQ(tool->exit_calls().size(), 2u);
}

// Five rules on one account must share a single read of the reference data in a pass. The baseline
// is taken after the rules are created, so reads made during creation do not count, and the levels
// from 25000 to 25400 are too high for any of them to fire.
TEST_F(AutomationServiceTest, OneReferenceReadPerAccountAndPass) {
  const auto x = tool->open_leg("CE", 24500, "sell", 100);
  for (int i = 0; i < 5; ++i) service->create("paper", level_at_or_above(25000 + i * 100), {x.id}, EXIT);
  const int before = tool->reference_reads();
  pass();
  EXPECT_EQ(tool->reference_reads() - before, 1);
}

// At shutdown one fire is in progress and another is queued, both stored as firing. The first is
// allowed to finish. The second never sent an order, so the next service on this database cancels
// it instead of sending it late.
TEST_F(AutomationServiceTest, RestartMidFireCancelsWithoutANotice) {
  const auto x = tool->open_leg("CE", 24500, "sell", 100);
  const auto y = tool->open_leg("PE", 24500, "sell", 100);
  const auto first = service->create("paper", level_at_or_above(24800), {x.id}, EXIT);
  const auto second = service->create("paper", level_at_or_above(24800), {y.id}, EXIT);
  tool->hold_exits(true);
  tool->set_index(24800.0);
  service->tick();
  ASSERT_TRUE(tool->wait_for_held_exit());
  // Which rule goes first is not fixed, so the running one is recognised by the leg of the exit
  // that was sent.
  const std::string running = tool->exit_calls().at(0).first == x.id ? first.id : second.id;
  const std::string queued = running == first.id ? second.id : first.id;
  // Shutdown comes before the exit is released. In the other order the queued fire could start as
  // soon as the held one ended.
  service->shutdown();
  tool->hold_exits(false);
  service.reset();  // the fire that had started finishes; the queued one never starts
  EXPECT_EQ(tool->exit_calls().size(), 1u);
  const auto notices_before = tool->notices().size();
  heard.clear();

  // The leftover rule is already cancelled when this returns, with no pass needed.
  make_service();
  const auto cancelled = stored(queued);
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(cancelled.message, RESTART_CANCELLED);
  EXPECT_EQ(cancelled.history.back()["kind"], "cancelled");
  EXPECT_EQ(stored(running).status, "done");
  EXPECT_EQ(tool->notices().size(), notices_before);
  EXPECT_TRUE(announcements().empty());
  pass();
  EXPECT_EQ(tool->exit_calls().size(), 1u);
}

// A rule lives for the day it was made. On the next day one still waiting is cancelled before it
// can be judged, while one that is done keeps its status and merely drops out of the day's list.
TEST_F(AutomationServiceTest, YesterdaysWaitingRuleExpires) {
  const auto x = tool->open_leg("CE", 24500, "sell", 100);
  const auto y = tool->open_leg("PE", 24500, "sell", 100);
  const auto waiting = service->create("paper", level_at_or_above(25000), {x.id}, EXIT);
  const auto fired = service->create("paper", level_at_or_above(24750), {y.id}, EXIT);
  tool->set_index(24760.0);
  pass();
  ASSERT_EQ(stored(fired.id).status, "done");
  EXPECT_EQ(service->rules("paper").size(), 2u);
  const auto notices_before = tool->notices().size();

  tool->set_now(local_time(2026, 12, 16, 9, 20));
  tool->set_index(25100.0);  // would fire the old rule, were it still waiting
  // Asking for the list is enough to expire old rules, with no pass in between. That is why the
  // explicit call further down finds nothing left and returns 0.
  EXPECT_TRUE(service->rules("paper").empty());
  const auto expired = stored(waiting.id);
  EXPECT_EQ(expired.status, "cancelled");
  EXPECT_EQ(expired.message, NEW_DAY_CANCELLED);
  EXPECT_EQ(stored(fired.id).status, "done");
  EXPECT_EQ(service->expire_stale_rules(), 0);  // once a day
  pass();
  EXPECT_EQ(tool->exit_calls().size(), 1u);
  EXPECT_EQ(tool->notices().size(), notices_before);  // nothing announced
}

// The fire ends after its rule has been deleted, and its closing save must not bring the row back.
TEST_F(AutomationServiceTest, DeleteDuringABlockedFireStaysDeleted) {
  const auto x = tool->open_leg("CE", 24500, "sell", 100);
  const auto rule = service->create("paper", level_at_or_above(24800), {x.id}, EXIT);
  tool->hold_exits(true);
  tool->set_index(24800.0);
  service->tick();
  ASSERT_TRUE(tool->wait_for_held_exit());
  service->delete_rule(rule.id);
  tool->hold_exits(false);
  ASSERT_TRUE(service->wait_idle(20.0));
  EXPECT_FALSE(service->store().get(rule.id));
  EXPECT_TRUE(service->store().all().empty());
  // The orders went out, so the outcome is still told.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"created", "fired"}));
  // Deleting an unknown id is no error.
  EXPECT_NO_THROW(service->delete_rule(rule.id));
}

// A queued fire has to check that its rule still exists when its turn comes. The rule is deleted
// while the other fire is held, so only one exit may ever be sent and only one "fired" announced.
TEST_F(AutomationServiceTest, ARuleDeletedWhileItsFireWaitsItsTurnSendsNothing) {
  const auto x = tool->open_leg("CE", 24500, "sell", 100);
  const auto y = tool->open_leg("PE", 24500, "sell", 100);
  const auto first = service->create("paper", level_at_or_above(24800), {x.id}, EXIT);
  const auto second = service->create("paper", level_at_or_above(24800), {y.id}, EXIT);
  tool->hold_exits(true);
  tool->set_index(24800.0);
  service->tick();
  ASSERT_TRUE(tool->wait_for_held_exit());
  const bool first_running = tool->exit_calls().at(0).first == x.id;
  const auto& queued = first_running ? second : first;
  service->delete_rule(queued.id);
  tool->hold_exits(false);
  ASSERT_TRUE(service->wait_idle(20.0));
  EXPECT_EQ(tool->exit_calls().size(), 1u);
  EXPECT_FALSE(service->store().get(queued.id));
  EXPECT_EQ(stored((first_running ? first : second).id).status, "done");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"created", "created", "fired"}));
  // Its leg is free again for the rules that watch it.
  const auto& leg = first_running ? y : x;
  // The level is above the current 24800, so the rule can be created. It would stay waiting for
  // good if the deleted rule's queued fire still had a claim on the leg.
  const auto again = service->create("paper", level_at_or_above(24900), {leg.id}, EXIT);
  tool->set_index(24900.0);
  pass();
  EXPECT_EQ(stored(again.id).status, "done");
  EXPECT_EQ(tool->exit_calls().back().first, leg.id);
}

// Starting a service cancels rules left as firing, but only those of its own tool name. A second
// service on the same database, under another name, neither lists this rule nor interrupts its
// fire.
TEST_F(AutomationServiceTest, AnotherToolsServiceLeavesAFiringRuleAlone) {
  const auto x = tool->open_leg("CE", 24500, "sell", 100);
  const auto rule = service->create("paper", level_at_or_above(24800), {x.id}, EXIT);
  tool->hold_exits(true);
  tool->set_index(24800.0);
  service->tick();
  ASSERT_TRUE(tool->wait_for_held_exit());
  {
    AutomationService scalper(*tool, "pintrel");
    scalper.tick();
    EXPECT_TRUE(scalper.rules().empty());
    EXPECT_TRUE(scalper.store().all().empty());
    EXPECT_EQ(stored(rule.id).status, "firing");
  }
  tool->hold_exits(false);
  ASSERT_TRUE(service->wait_idle(20.0));
  EXPECT_EQ(stored(rule.id).status, "done");
  EXPECT_EQ(tool->exit_calls().size(), 1u);
}

// The throwing listener sits between the fixture's listeners and the counting one. The counter
// reaching 1 shows that later listeners are still called and that create itself succeeds despite
// the exception.
TEST_F(AutomationServiceTest, StoppedPassesJudgeNothingAndAFailingListenerStopsNoOther) {
  const auto x = tool->open_leg("CE", 24500, "sell", 100);
  service->add_listener(
      [](const std::string&, const std::string&, const std::string&) { throw std::runtime_error("listener broke"); });
  int after_the_broken_one = 0;
  service->add_listener([&](const std::string&, const std::string&, const std::string&) { ++after_the_broken_one; });
  const auto rule = service->create("paper", level_at_or_above(24800), {x.id}, EXIT);
  EXPECT_EQ(after_the_broken_one, 1);
  tool->set_index(24900.0);
  service->stop();
  // After stop, a tick judges nothing: the index is past the level and the rule still waits. Once
  // started again, the next pass fires it without the price having to change.
  pass();
  EXPECT_EQ(stored(rule.id).status, "waiting");
  service->start();
  pass();
  EXPECT_EQ(stored(rule.id).status, "done");
  EXPECT_EQ(after_the_broken_one, 2);
  EXPECT_EQ(tool->notices().size(), 1u);
}

// ---- the store on its own ----

int count_lines(const fs::path& dir, const std::string& needle) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // error.log repeats the error lines of every concern.
    if (!e.is_regular_file() || e.path().extension() != ".log" || e.path().filename() == "error.log") continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) n += line.find(needle) != std::string::npos;
  }
  return n;
}

// Two bad rows are used, one that is not JSON at all and one that parses but has a leg without its
// expiry. Neither may stop the good rule from being listed, and repeated passes must not repeat
// the log line.
TEST_F(AutomationServiceTest, UnreadableStoredRulesAreLoggedOnceSkippedAndKept) {
  const auto x = tool->open_leg("CE", 24500, "sell", 100);
  const auto good = service->create("paper", level_at_or_above(25000), {x.id}, EXIT);
  Json legless = good.to_dict();
  legless["id"] = "bad2";
  legless["legs"][0].erase("expiry");
  {
    // The rows are written by plain SQL because the store would not produce them. No tool name is
    // given, and the service still picks the rows up as its own, as its log lines show.
    SQLite::Statement st(tool->ledger().conn(),
                         "INSERT INTO automation_rules (id, mode, status, created_at, json) VALUES "
                         "('bad1', 'paper', 'waiting', ?, 'not json'), ('bad2', 'paper', 'waiting', ?, ?)");
    st.bind(1, good.created_at);
    st.bind(2, good.created_at);
    st.bind(3, legless.dump());
    st.exec();
  }
  for (int i = 0; i < 3; ++i) pass();
  const auto listed = service->rules();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, good.id);
  // All three rows are still in the table: skipping an unreadable rule does not delete it.
  SQLite::Statement count(tool->ledger().conn(), "SELECT COUNT(*) FROM automation_rules");
  ASSERT_TRUE(count.executeStep());
  EXPECT_EQ(count.getColumn(0).getInt(), 3);
  base::close_loggers();
  EXPECT_EQ(count_lines(dir_, "stored rule bad1 does not read"), 1);
  EXPECT_EQ(count_lines(dir_, "stored rule bad2 does not read"), 1);
  EXPECT_EQ(count_lines(dir_, "'expiry'"), 1);
}

// The trade record is damaged rather than the rule. Judging the rule on x fails and leaves it
// waiting, with one log line, while the rule on y in the same pass still fires.
TEST_F(AutomationServiceTest, ADamagedLegRecordSkipsOnlyItsRule) {
  const auto x = tool->open_leg("CE", 24500, "sell", 100);
  const auto y = tool->open_leg("PE", 24500, "sell", 100);
  const auto on_x = service->create("paper", level_at_or_above(24800), {x.id}, EXIT);
  const auto on_y = service->create("paper", level_at_or_above(24800), {y.id}, EXIT);
  {
    SQLite::Statement st(tool->ledger().conn(), "UPDATE trades SET json = '{broken' WHERE id = ?");
    st.bind(1, x.id);
    st.exec();
  }
  tool->set_index(24800.0);
  pass();
  EXPECT_EQ(stored(on_x.id).status, "waiting");
  EXPECT_EQ(stored(on_y.id).status, "done");
  base::close_loggers();
  EXPECT_EQ(count_lines(dir_, "automation rule " + on_x.id + " failed to evaluate"), 1);
}

TEST_F(AutomationServiceTest, StoreReadsAndWritesOnlyItsOwnRowsAndAddsTheToolColumn) {
  // An older table without the tool column: its rows stay the terminal's.
  const fs::path old_db = dir_ / "old.db";
  {
    // The old table is built through a separate connection in its own scope, so it is closed again
    // before the ledger opens the file.
    SQLite::Database db(old_db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE automation_rules (id TEXT PRIMARY KEY, mode TEXT NOT NULL, status TEXT NOT NULL, "
        "created_at TEXT, json TEXT NOT NULL)");
    auto r = AutomationRule::make();
    r.id = "old";
    r.created_at = "2026-12-15T11:00:00.000";
    SQLite::Statement st(db, "INSERT INTO automation_rules VALUES ('old', 'paper', 'waiting', ?, ?)");
    st.bind(1, r.created_at);
    st.bind(2, r.to_json_text());
    st.exec();
  }
  engine::Ledger old_ledger(old_db);
  // Two stores share one ledger under different tool names. The old row goes to the first alone.
  // The other store cannot see it, its save returns false, and its delete leaves the row in place.
  AutomationStore terminal(old_ledger, "wendrel");
  AutomationStore scalper(old_ledger, "pintrel");
  ASSERT_EQ(terminal.all().size(), 1u);
  EXPECT_TRUE(scalper.all().empty());
  auto r = terminal.all()[0];
  r.status = "done";
  EXPECT_FALSE(scalper.save(r));
  EXPECT_TRUE(terminal.save(r));
  scalper.delete_rule("old");
  EXPECT_EQ(terminal.all({"paper"}, {"done"}).size(), 1u);
  EXPECT_TRUE(terminal.all({"live"}, {}).empty());
  EXPECT_TRUE(terminal.all(std::nullopt, {"waiting", "firing"}).empty());

  // Newest first; the book and creation time are written once.
  auto older = AutomationRule::make();
  older.created_at = "2026-12-15T09:00:00.000";
  auto newer = AutomationRule::make();
  newer.created_at = "2026-12-15T10:00:00.000";
  // The older rule is inserted first and "old", made at 11:00, was there before both. The expected
  // order of 11:00, 10:00, 09:00 therefore comes from the creation time and not from the order of
  // insertion.
  terminal.insert(older);
  terminal.insert(newer);
  const auto all = terminal.all(std::optional<std::string>("paper"));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "old");
  EXPECT_EQ(all[1].id, newer.id);
  EXPECT_EQ(all[2].id, older.id);
  // The mode is changed in memory only. Save writes the new status but leaves the mode column as
  // "paper", so a rule cannot change books after it is created.
  older.mode = "live";
  older.status = "failed";
  EXPECT_TRUE(terminal.save(older));
  SQLite::Statement row(old_ledger.conn(), "SELECT mode, status, app_type FROM automation_rules WHERE id = ?");
  row.bind(1, older.id);
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(row.getColumn(0).getString(), "paper");
  EXPECT_EQ(row.getColumn(1).getString(), "failed");
  EXPECT_EQ(row.getColumn(2).getString(), "wendrel");
}

}  // namespace
}  // namespace velmora::automation

namespace velmora::automation {
namespace {

// Rules are made, listed, judged and expired on India's day whatever the machine's zone: at 20:00
// UTC India is already on the next day, at 23:00 in UTC-05:00 too.
TEST_F(AutomationServiceTest, RulesFollowIndiasDayOnAnyMachineClock) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    const char* tz;         // the machine's zone
    sys_seconds at;         // the moment the rules are made (India: 16 December)
    const char* india_day;  // India's day of that moment
  };
  // POSIX zone strings count westwards, so "<-05>5" is UTC-05:00 and "<+0530>-5:30" is UTC+05:30.
  // The wall times are turned into UTC: 23:00 in UTC-05:00 becomes 04:00 UTC on the 16th, which is
  // 09:30 in India, and 20:00 UTC on the 15th is 01:30 there.
  const Case cases[] = {
      {"UTC at 20:00", "UTC0", sys_days{2026y / 12 / 15} + 20h, "2026-12-16"},
      {"UTC-05:00 at 23:00", "<-05>5", sys_days{2026y / 12 / 15} + 23h + 5h, "2026-12-16"},
      {"India at 11:00", "<+0530>-5:30", sys_days{2026y / 12 / 16} + 11h - 5h - 30min, "2026-12-16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::EnvGuard zone("TZ", std::string(c.tz));
    // The C library takes up a changed TZ variable only when told to, so this makes the zone of
    // the case apply to its local time functions.
    tzset();
    struct Restore {
      ~Restore() { tzset(); }
    } restore;
    tool->set_now(time_point_cast<engine::TimePoint::duration>(c.at));
    // The previous case left the index at 24760, above the 24750 used below, and creation would
    // then be refused as already true.
    tool->set_index(24700.0);
    // The previous case ran its clock on to 17 December. A new service starts this one without
    // what the old one remembered of that day.
    make_service();

    const auto x = tool->open_leg("CE", 24500, "sell", 100);
    const auto y = tool->open_leg("PE", 24500, "sell", 100);
    const auto waiting = service->create("paper", level_at_or_above(25000), {x.id}, EXIT);
    const auto firing = service->create("paper", level_at_or_above(24750), {y.id}, EXIT);
    EXPECT_EQ(rule_day(waiting.created_at), c.india_day) << waiting.created_at;
    std::set<std::string> listed;  // today's rules, earlier cases' included
    for (const auto& r : service->rules("paper")) listed.insert(r.id);
    EXPECT_TRUE(listed.count(waiting.id) && listed.count(firing.id));

    const auto exits_before = tool->exit_calls().size();
    tool->set_index(24760.0);
    pass();
    EXPECT_EQ(stored(firing.id).status, "done");  // judged and fired the same India day
    EXPECT_EQ(stored(waiting.id).status, "waiting");
    EXPECT_EQ(tool->exit_calls().size(), exits_before + 1);

    // Still India's day six hours on: nothing expires. The next India morning the waiting one does.
    tool->set_now(time_point_cast<engine::TimePoint::duration>(c.at + 6h));
    EXPECT_EQ(service->expire_stale_rules(), 0);
    EXPECT_EQ(stored(waiting.id).status, "waiting");
    // 03:50 UTC on the 17th is 09:20 in India, so the day has changed. The waiting rule is
    // cancelled, and the finished ones leave the list too.
    tool->set_now(time_point_cast<engine::TimePoint::duration>(sys_days{2026y / 12 / 17} + 3h + 50min));
    EXPECT_TRUE(service->rules("paper").empty());
    EXPECT_EQ(stored(waiting.id).status, "cancelled");
    EXPECT_EQ(stored(waiting.id).message, NEW_DAY_CANCELLED);
  }
}

}  // namespace
}  // namespace velmora::automation
