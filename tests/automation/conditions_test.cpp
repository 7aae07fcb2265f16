#include "automation/conditions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::automation {
namespace {

LegQuote quote(std::string id, double ltp, double entry, std::string direction = "buy", std::int64_t qty = 50,
               double booked = 0.0) {
  return LegQuote{
      std::move(id), "SYM_" + std::to_string(static_cast<int>(entry)), ltp, entry, std::move(direction), qty, booked};
}

TEST(AutomationFormat, PricesAndRupees) {
  struct Case {
    double v;
    int dp;
    std::string want;
  } prices[] = {
      {24812.3, 2, "24,812.30"}, {0, 2, "0.00"},          {999.995, 2, "1,000.00"}, {1234567.891, 2, "1,234,567.89"},
      {100, 0, "100"},           {-1250, 2, "-1,250.00"}, {-0.001, 2, "0.00"},      {std::nan(""), 2, "-"}};
  for (const auto& c : prices) EXPECT_EQ(fmt_price(c.v, c.dp), c.want) << c.v;
  EXPECT_EQ(fmt_rupees(-1250), "-\u20b91,250.00");
  EXPECT_EQ(fmt_rupees(5000), "\u20b95,000.00");
  EXPECT_EQ(fmt_short(24600), "24600");
  EXPECT_EQ(fmt_short(287.5), "287.5");
  EXPECT_EQ(fmt_short(-200), "-200");
}

TEST(AutomationConditions, LegPnl) {
  struct Case {
    LegQuote q;
    double want;
  } cases[] = {
      {quote("a", 120, 100, "buy", 50), 1000},
      {quote("a", 80, 100, "sell", 50), 1000},          // a sold leg whose premium falls gains
      {quote("a", 120, 100, "sell", 50, -300), -1300},  // booked plus open
      {quote("a", 120, 0, "buy", 50, 250), 250},        // no entry price: only what is booked
      {quote("a", 0, 100, "buy", 50, 40), 40},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(leg_pnl(c.q), c.want);
}

TEST(AutomationConditions, LegsMtmEdges) {
  const Json profit = {{"type", "legs_mtm"}, {"profit", 5000.0}, {"loss", 0.0}};
  const Json loss = {{"type", "legs_mtm"}, {"loss", 2000.0}};
  struct Case {
    const Json* cond;
    std::vector<LegQuote> legs;
    bool fired, unavailable;
    std::string detail;
  } cases[] = {
      {&profit,
       {quote("a", 200, 100, "buy", 50)},
       true,
       false,
       "P&L of the selected legs reached \u20b95,000.00 (profit \u20b95,000.00)"},
      {&profit, {quote("a", 100, 100, "buy", 50, 4999.99)}, false, false, ""},
      {&profit,
       {quote("a", 150, 100, "buy", 50), quote("b", 50, 100, "sell", 50)},
       true,
       false,
       "P&L of the selected legs reached \u20b95,000.00 (profit \u20b95,000.00)"},
      {&loss,
       {quote("a", 60, 100, "buy", 50)},
       true,
       false,
       "P&L of the selected legs fell to -\u20b92,000.00 (loss \u20b92,000.00)"},
      {&loss, {quote("a", 60.05, 100, "buy", 50)}, false, false, ""},
      {&loss, {quote("a", 10, 100, "buy", 50), quote("b", 0, 100, "sell", 50)}, false, true, ""},
      // A profit of 0 is not watched: a big gain does nothing under a loss-only rule.
      {&loss, {quote("a", 900, 100, "buy", 50)}, false, false, ""},
  };
  for (const auto& c : cases) {
    const auto v = evaluate_condition(*c.cond, nullptr, c.legs, std::nullopt);
    EXPECT_EQ(v.fired, c.fired) << c.detail;
    EXPECT_EQ(v.unavailable, c.unavailable);
    if (c.fired) {
      EXPECT_EQ(v.detail, c.detail);
    }
    EXPECT_FALSE(v.next_state);
  }
}

TEST(AutomationConditions, UnderlyingLevelEdges) {
  const Json gte = {{"type", "underlying_level"}, {"symbol", "NIFTY"}, {"comparator", "gte"}, {"level", 24800.0}};
  const Json lte = {{"type", "underlying_level"}, {"symbol", "NIFTY"}, {"comparator", "lte"}, {"level", 24800.0}};
  struct Case {
    const Json* cond;
    std::optional<double> price;
    bool fired, unavailable;
  } cases[] = {{&gte, 24800.0, true, false},   {&gte, 24799.95, false, false},    {&lte, 24800.0, true, false},
               {&lte, 24800.05, false, false}, {&gte, std::nullopt, false, true}, {&gte, 0.0, false, true}};
  for (const auto& c : cases) {
    const auto v = evaluate_condition(*c.cond, nullptr, {}, c.price);
    EXPECT_EQ(v.fired, c.fired);
    EXPECT_EQ(v.unavailable, c.unavailable);
  }
  EXPECT_EQ(evaluate_condition(gte, nullptr, {}, 24812.3).detail, "NIFTY 24,812.30 is at or above 24,800.00");
  EXPECT_EQ(evaluate_condition(lte, nullptr, {}, 24700).detail, "NIFTY 24,700.00 is at or below 24,800.00");
}

TEST(AutomationConditions, UnderlyingMoveMeasuresFromTheLastFire) {
  const Json either = {
      {"type", "underlying_move"}, {"symbol", "NIFTY"}, {"points", 100.0}, {"reference_price", 24650.0}};
  Json up = either;
  up["direction"] = "up";
  const Json empty = Json::object();
  const Json after_fire = {{"reference_price", 24750.0}};
  struct Case {
    const Json* cond;
    const Json* state;
    double price;
    bool fired;
    std::string detail;
  } cases[] = {
      {&either, &empty, 24750, true, "NIFTY moved up 100.00 pts from 24,650.00 to 24,750.00"},
      {&either, &empty, 24550, true, "NIFTY moved down 100.00 pts from 24,650.00 to 24,550.00"},
      {&either, &empty, 24749.95, false, ""},
      {&either, &after_fire, 24800, false, ""},  // 50 from the fire price is not enough
      {&either, &after_fire, 24850, true, "NIFTY moved up 100.00 pts from 24,750.00 to 24,850.00"},
      {&either, &after_fire, 24650, true, "NIFTY moved down 100.00 pts from 24,750.00 to 24,650.00"},
      {&up, &empty, 24500, false, ""},  // a fall of 150 under "up"
  };
  for (const auto& c : cases) {
    const Json before = *c.state;
    const auto v = evaluate_condition(*c.cond, *c.state, {}, c.price);
    EXPECT_EQ(v.fired, c.fired) << c.price;
    EXPECT_EQ(*c.state, before);  // never changed in place
    if (c.fired) {
      EXPECT_EQ(v.detail, c.detail);
      ASSERT_TRUE(v.next_state);
      EXPECT_DOUBLE_EQ((*v.next_state)["reference_price"].get<double>(), c.price);
    } else {
      EXPECT_FALSE(v.next_state);
    }
  }
}

TEST(AutomationConditions, PremiumDifferenceDisarmsAndReArms) {
  const Json cond = {{"type", "premium_difference"}, {"points", 20.0}};
  Json state = {{"armed", true}};
  struct Step {
    double first, second;
    bool fired;
    std::optional<bool> armed_after;  // none: state unchanged
  } steps[] = {
      {120.0, 100.0, false, std::nullopt},  // exactly 20: neither fires nor re-arms
      {130.1, 110.1, false, std::nullopt},  // 20 in premium ticks, not a hair more
      {120.05, 100.0, true, false},         // fires and disarms
      {140.0, 100.0, false, std::nullopt},  // disarmed: a wider gap does nothing
      {120.0, 100.0, false, std::nullopt},  // equal to the points does not re-arm
      {119.95, 100.0, false, true},         // strictly below re-arms
      {120.05, 100.0, true, false},         // and it fires again
  };
  for (const auto& s : steps) {
    const auto v = evaluate_condition(cond, state, {quote("a", s.first, 90), quote("b", s.second, 90)}, std::nullopt);
    EXPECT_EQ(v.fired, s.fired) << s.first << " vs " << s.second;
    if (s.armed_after) {
      ASSERT_TRUE(v.next_state);
      EXPECT_EQ((*v.next_state)["armed"].get<bool>(), *s.armed_after);
      state = *v.next_state;
    } else {
      EXPECT_FALSE(v.next_state);
    }
  }
  const auto v = evaluate_condition(cond, Json::object(), {quote("a", 120.05, 90), quote("b", 100, 100)}, 0.0);
  EXPECT_EQ(v.detail, "Premium difference 20.05 is more than 20.00 (SYM_90 120.05 vs SYM_100 100.00 \u2014 gap 20.05)");
  EXPECT_TRUE(evaluate_condition(cond, nullptr, {quote("a", 120, 90)}, std::nullopt).unavailable);
  EXPECT_TRUE(evaluate_condition(cond, nullptr, {quote("a", 120, 90), quote("b", 0, 90)}, std::nullopt).unavailable);
}

TEST(AutomationConditions, PremiumChangeInPercentAndPoints) {
  const Json pct = {{"type", "premium_change"}, {"value", 10.0}, {"unit", "percent"}};
  const Json pts_down = {{"type", "premium_change"}, {"value", 5.0}, {"unit", "pts"}, {"direction", "down"}};
  const Json fresh = Json::object();
  const Json after = {{"reference_premium_by_trade", {{"a", 110.0}, {"other", 55.0}}}};
  struct Case {
    const Json* cond;
    const Json* state;
    double ltp;
    bool fired;
    std::string detail;
  } cases[] = {
      {&pct, &fresh, 110, true, "SYM_100 premium moved up 10.00% from 100.00 to 110.00"},
      {&pct, &fresh, 90, true, "SYM_100 premium moved down 10.00% from 100.00 to 90.00"},
      {&pct, &fresh, 109.95, false, ""},
      {&pct, &after, 120, false, ""},
      {&pct, &after, 121, true, "SYM_100 premium moved up 10.00% from 110.00 to 121.00"},
      {&pct, &after, 99, true, "SYM_100 premium moved down 10.00% from 110.00 to 99.00"},
      {&pts_down, &fresh, 400, false, ""},
      {&pts_down, &fresh, 95, true, "SYM_100 premium moved down 5.00 pts from 100.00 to 95.00"},
  };
  for (const auto& c : cases) {
    const auto v = evaluate_condition(*c.cond, *c.state, {quote("a", c.ltp, 100)}, std::nullopt);
    EXPECT_EQ(v.fired, c.fired) << c.ltp;
    if (!c.fired) continue;
    EXPECT_EQ(v.detail, c.detail);
    ASSERT_TRUE(v.next_state);
    EXPECT_DOUBLE_EQ((*v.next_state)["reference_premium_by_trade"]["a"].get<double>(), c.ltp);
    if (c.state->contains("reference_premium_by_trade")) {
      EXPECT_DOUBLE_EQ((*v.next_state)["reference_premium_by_trade"]["other"].get<double>(), 55.0);
    }
  }
  // No reference to measure from: a leg without an entry price and no stored premium.
  EXPECT_TRUE(evaluate_condition(pct, fresh, {quote("a", 110, 0)}, std::nullopt).unavailable);
}

TEST(AutomationConditions, UnknownTypeNeverFires) {
  for (const Json& c : {Json{{"type", "moon_phase"}}, Json::object(), Json(nullptr)}) {
    const auto v = evaluate_condition(c, nullptr, {quote("a", 100, 100)}, 24000);
    EXPECT_TRUE(v.unavailable);
    EXPECT_FALSE(v.fired);
  }
}

// ---- validation --------------------------------------------------------------------------------

AutomationLeg vleg(std::string id, std::string type, double strike = 24500, std::string client = "AB1234") {
  AutomationLeg l;
  l.trade_id = std::move(id);
  l.client_id = std::move(client);
  l.symbol = "NIFTY" + type;
  l.direction = "sell";
  l.option_type = std::move(type);
  l.strike = strike;
  return l;
}

TEST(AutomationValidation, EveryRefusalInItsOrder) {
  const std::vector<AutomationLeg> one = {vleg("c", "CE")};
  const std::vector<AutomationLeg> two = {vleg("c", "CE"), vleg("p", "PE")};
  const std::vector<AutomationLeg> two_ce = {vleg("c", "CE"), vleg("c2", "CE", 24600)};
  const Json exit = {{"type", "exit"}};
  const Json mtm = {{"type", "legs_mtm"}, {"profit", 1000.0}};
  const Json level = {{"type", "underlying_level"}, {"symbol", "NIFTY"}, {"comparator", "gte"}, {"level", 24800.0}};
  const Json move = {{"type", "underlying_move"}, {"symbol", "NIFTY"}, {"reference_price", 24650.0}, {"points", 100.0}};
  const Json diff = {{"type", "premium_difference"}, {"points", 20.0}};
  const Json change = {{"type", "premium_change"}, {"value", 10.0}};
  const auto with = [](Json j, const char* k, Json v) {
    if (v.is_null())
      j.erase(k);
    else
      j[k] = v;
    return j;
  };
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json cond;
    std::vector<AutomationLeg> legs;
    Json action;
    bool recurring;
    std::int64_t max_fires;
    std::string want;
  } cases[] = {
      {Json{{"type", "nothing"}}, {}, Json{{"type", "nothing"}}, true, 99, "Pick at least one open leg."},
      {with(mtm, "profit", 0.0), one, exit, false, 1, "Type a profit amount, a loss amount, or both."},
      {with(level, "symbol", ""), one, exit, false, 1, "Choose the symbol."},
      {with(level, "level", 0.0), one, exit, false, 1, "Type the level."},
      {with(level, "level", "abc"), one, exit, false, 1, "Type the level."},
      {with(level, "level", inf), one, exit, false, 1, "Type the level."},
      {with(level, "comparator", "gt"), one, exit, false, 1, "Choose at or above, or at or below."},
      {with(move, "symbol", nullptr), one, exit, false, 1, "Choose the symbol."},
      {with(move, "reference_price", -1.0), one, exit, false, 1, "Type the reference price."},
      {with(move, "points", nullptr), one, exit, false, 1, "Type how many points."},
      {diff, one, exit, false, 1, "Premium difference needs exactly two legs."},
      {with(diff, "points", 0.0), two, exit, false, 1, "Type the difference in points."},
      {change, two, exit, false, 1, "Premium change watches exactly one leg."},
      {with(change, "value", nullptr), one, exit, false, 1, "Type how much the premium should change."},
      {Json{{"type", "sunrise"}}, one, exit, false, 1, "Choose a condition."},
      {mtm, one, Json{{"type", "shift_strike"}, {"basis", "middle"}}, false, 1,
       "Choose whether the strikes are measured from the current strike or from ATM."},
      {mtm, two, Json{{"type", "shift_strike"}, {"basis", "current"}, {"offsets", {{"c", 100.0}, {"p", "x"}}}}, false,
       1, "Type the strike change for 24500 PE (AB1234) (0 to leave it)."},
      {mtm, two, Json{{"type", "shift_strike"}, {"basis", "current"}, {"offsets", {{"p", 100.0}}}}, false, 1,
       "Type the strike change for 24500 CE (AB1234) (0 to leave it)."},
      {mtm, two, Json{{"type", "shift_strike"}, {"basis", "current"}, {"offsets", {{"c", 0.0}, {"p", 0.0}}}}, false, 1,
       "Every leg is set to 0 \u2014 nothing would move."},
      {mtm, two, Json{{"type", "shift_premium"}, {"targets", {{"c", 50.0}, {"p", 0.0}}}}, false, 1,
       "Type the closest premium for 24500 PE (AB1234)."},
      {mtm, one, Json{{"type", "match_premium"}, {"mover", "lower"}}, false, 1,
       "Match premiums needs exactly two legs."},
      {mtm, two_ce, Json{{"type", "match_premium"}, {"mover", "lower"}}, false, 1,
       "Match premiums needs one CE and one PE."},
      {mtm, two, Json{{"type", "match_premium"}, {"mover", "middle"}}, false, 1, "Choose which leg moves."},
      {mtm, one, Json{{"type", "teleport"}}, false, 1, "Choose what should happen."},
      {mtm, one, exit, true, 1, "This condition can only fire once."},
      {level, one, exit, true, 1, "This condition can only fire once."},
      {move, one, exit, true, 1, "An exit can only happen once."},
      {move, one, Json{{"type", "shift_strike"}, {"basis", "atm"}, {"offsets", {{"c", 0.0}}}}, true, 0,
       "How many times must be between 1 and 50."},
      {move, one, Json{{"type", "shift_strike"}, {"basis", "atm"}, {"offsets", {{"c", 0.0}}}}, true, 51,
       "How many times must be between 1 and 50."},
  };
  for (const auto& c : cases) {
    const auto got = validate_rule_shape(c.cond, c.legs, c.action, c.recurring, c.max_fires);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AutomationValidation, ShapesThatPass) {
  const std::vector<AutomationLeg> one = {vleg("c", "CE")};
  const std::vector<AutomationLeg> two = {vleg("c", "CE"), vleg("p", "pe")};
  const Json move = {{"type", "underlying_move"}, {"symbol", "NIFTY"}, {"reference_price", 24650.0}, {"points", 100.0}};
  struct Case {
    Json cond;
    std::vector<AutomationLeg> legs;
    Json action;
    bool recurring;
    std::int64_t max_fires;
  } cases[] = {
      // From ATM every offset may be 0.
      {move, two, Json{{"type", "shift_strike"}, {"basis", "atm"}, {"offsets", {{"c", 0.0}, {"p", 0.0}}}}, true, 50},
      // A rule that is not recurring is never checked for its most fires.
      {Json{{"type", "legs_mtm"}, {"loss", 500.0}}, one, Json{{"type", "exit"}}, false, 0},
      {move, two, Json{{"type", "match_premium"}, {"mover", "higher"}}, true, 1},
      {Json{{"type", "premium_change"}, {"value", "12.5"}}, one,
       Json{{"type", "shift_strike"}, {"basis", "current"}, {"offsets", {{"c", "-100"}}}}, true, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_rule_shape(c.cond, c.legs, c.action, c.recurring, c.max_fires), std::nullopt);
}

TEST(AutomationDescribe, Sentences) {
  const std::vector<AutomationLeg> two = {vleg("c", "CE"), vleg("p", "PE")};
  const Json move = {{"type", "underlying_move"}, {"symbol", "NIFTY"}, {"reference_price", 24650.0}, {"points", 100.0}};
  const Json shift = {{"type", "shift_strike"}, {"basis", "current"}, {"offsets", {{"c", 100.0}, {"p", 100.0}}}};
  EXPECT_EQ(describe_rule(move, two, shift, true, 3),
            "When NIFTY moves up or down 100 points from 24,650.00 \u2192 24500 CE (AB1234), 24500 PE (AB1234) "
            "\u2192 Shift 24500 CE (AB1234) +100, 24500 PE (AB1234) +100 (from current strike) \u00b7 up to 3 times");

  const std::vector<AutomationLeg> one = {vleg("c", "CE")};
  struct Case {
    Json cond, action;
    std::string want;
  } cases[] = {
      {Json{{"type", "legs_mtm"}, {"loss", 2000.0}}, Json{{"type", "exit"}},
       "When the P&L of these legs reaches loss \u20b92,000.00 \u2192 24500 CE (AB1234) \u2192 Exit"},
      {Json{{"type", "legs_mtm"}, {"profit", 5000.0}, {"loss", 2000.0}}, Json{{"type", "exit"}},
       "When the P&L of these legs reaches profit \u20b95,000.00 or loss \u20b92,000.00 \u2192 24500 CE (AB1234) "
       "\u2192 Exit"},
      {Json{{"type", "underlying_level"}, {"symbol", "NIFTY"}, {"comparator", "lte"}, {"level", 24800.0}},
       Json{{"type", "shift_strike"}, {"basis", "atm"}, {"offsets", {{"c", -200.0}}}},
       "When NIFTY is at or below 24,800.00 \u2192 24500 CE (AB1234) \u2192 Shift 24500 CE (AB1234) -200 (from ATM)"},
      {Json{{"type", "premium_change"}, {"value", 10.0}, {"unit", "percent"}, {"direction", "down"}},
       Json{{"type", "shift_premium"}, {"targets", {{"c", 42.5}}}},
       "When the premium changes down 10.00% from entry \u2192 24500 CE (AB1234) \u2192 Shift 24500 CE (AB1234) to "
       "premium 42.50"},
      {Json{{"type", "premium_difference"}, {"points", 20.0}}, Json{{"type", "shift_strike"}, {"basis", "atm"}},
       "When the premium difference is more than 20.00 \u2192 24500 CE (AB1234) \u2192 Shift 24500 CE (AB1234) "
       "\u00b10 (from ATM)"},
      {Json{{"type", "premium_change"}, {"value", 5.0}}, Json{{"type", "match_premium"}, {"mover", "higher"}},
       "When the premium changes up or down 5.00 pts from entry \u2192 24500 CE (AB1234) \u2192 Move the "
       "higher-premium leg to match the lower"},
      {Json::object(), Json::object(), "When \u2192 24500 CE (AB1234) \u2192 "},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_rule(c.cond, one, c.action, false, 7), c.want);
}

TEST(AutomationRekey, MovesOnlyTheNamedLegs) {
  const Json action = {{"type", "shift_strike"}, {"basis", "current"}, {"offsets", {{"a", 100.0}, {"b", -100.0}}}};
  EXPECT_EQ(rekey_action(action, {}), action);
  EXPECT_EQ(rekey_action(action, {{"zzz", "y"}}), action);
  const Json moved = rekey_action(action, {{"a", "a2"}});
  EXPECT_EQ(moved["offsets"], (Json{{"a2", 100.0}, {"b", -100.0}}));
  EXPECT_EQ(moved["basis"], "current");
  const Json targets = {{"type", "shift_premium"}, {"targets", {{"a", 40.0}}}};
  EXPECT_EQ(rekey_action(targets, {{"a", "n"}})["targets"], (Json{{"n", 40.0}}));
}

}  // namespace
}  // namespace velmora::automation
