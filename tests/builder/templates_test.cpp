/*
 * Checks the table of ready-made option strategies and the functions that read it. A template
 * holds legs as step offsets from the at-the-money strike; apply_template turns them into listed
 * strikes on one ladder per expiry, and detect_strategy_name goes the other way, from concrete
 * legs to a name. Further tests cover how templates are shelved and grouped, their text
 * descriptions and the small payoff curves drawn for them. The tests share no changing state;
 * by_id fetches a table entry for those that need a particular setup.
 */
#include "builder/templates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

using namespace velmora::builder;

namespace {

// Hands back a reference into the table. An unknown id throws, so a mistyped one fails the test
// that asked for it.
const StrategyTemplate& by_id(std::string_view id) {
  for (const auto& t : STRATEGY_TEMPLATES)
    if (t.id == id) return t;
  throw std::runtime_error("no template " + std::string(id));
}

// Both ends are included: 23000 to 25000 in steps of 50 gives 41 strikes. Whole-number steps add
// up exactly, so the last strike is not lost to rounding.
std::vector<double> ladder(double from, double to, double step) {
  std::vector<double> out;
  for (double s = from; s <= to; s += step) out.push_back(s);
  return out;
}

std::vector<std::string> names(const std::vector<const StrategyTemplate*>& list) {
  std::vector<std::string> out;
  for (const auto* t : list) out.emplace_back(t->name);
  return out;
}

std::optional<std::string_view> detect(std::vector<StructureLeg> legs) { return detect_strategy_name(legs); }

}  // namespace

TEST(BuilderTemplates, Shelves) {
  // The shelves hold 56 places in all against 37 distinct ids, because a setup may stand on
  // several; Buy Call is on both Bullish and High Volatility.
  const std::pair<std::string_view, std::size_t> counts[] = {
      {"Bullish", 9}, {"Bearish", 9}, {"Neutral", 11}, {"High Volatility", 10}, {"Low Volatility", 17}};
  for (const auto& [shelf, n] : counts) EXPECT_EQ(templates_for_category(shelf).size(), n) << shelf;
  EXPECT_TRUE(templates_for_category("Sideways").empty());
  EXPECT_TRUE(is_volatility_category("High Volatility"));
  EXPECT_TRUE(is_volatility_category("Low Volatility"));
  EXPECT_FALSE(is_volatility_category("Neutral"));

  const auto high = template_groups_for_category("High Volatility");
  // The groups must account for the whole shelf: 3 + 3 + 4 = 10 here, and 4 + 4 + 9 = 17 for Low
  // Volatility.
  ASSERT_EQ(high.size(), 3u);
  EXPECT_EQ(high[0].first, "Bullish");
  EXPECT_EQ(names(high[0].second), (std::vector<std::string>{"Buy Call", "Call Ratio Back Spread", "Strap"}));
  EXPECT_EQ(high[1].first, "Bearish");
  EXPECT_EQ(names(high[1].second), (std::vector<std::string>{"Buy Put", "Put Ratio Back Spread", "Strip"}));
  EXPECT_EQ(names(high[2].second),
            (std::vector<std::string>{"Long Straddle", "Long Strangle", "Long Iron Butterfly", "Long Iron Condor"}));
  const auto low = template_groups_for_category("Low Volatility");
  ASSERT_EQ(low.size(), 3u);
  EXPECT_EQ(names(low[0].second),
            (std::vector<std::string>{"Sell Put", "Bull Put Spread", "Call Ratio Spread", "Diagonal with Calls"}));
  EXPECT_EQ(names(low[1].second),
            (std::vector<std::string>{"Sell Call", "Bear Call Spread", "Put Ratio Spread", "Diagonal with Puts"}));
  EXPECT_EQ(low[2].second.size(), 9u);
  // A flat shelf splits too; its groups keep table order.
  const auto bullish = template_groups_for_category("Bullish");
  ASSERT_EQ(bullish.size(), 1u);
  EXPECT_EQ(bullish[0].second.front()->name, "Buy Call");

  std::set<std::string_view> ids;
  int next_expiry = 0;
  for (const auto& t : STRATEGY_TEMPLATES) {
    ids.insert(t.id);
    // The bool adds 0 or 1, so this counts the templates with a leg in the next expiry.
    next_expiry += template_needs_next_expiry(t);
  }
  EXPECT_EQ(ids.size(), 37u);
  EXPECT_EQ(next_expiry, 5);
}

TEST(BuilderTemplates, Describe) {
  // Each leg reads as signed lots, right and offset in strike steps, with a zero offset written as
  // plain ATM.
  EXPECT_EQ(describe_template(by_id("bull-call-spread")), "+1 CE ATM, -1 CE ATM+2");
  EXPECT_EQ(describe_template(by_id("double-diagonal")),
            "-1 CE ATM+2, -1 PE ATM-2, +1 CE ATM+4 next exp, +1 PE ATM-4 next exp");
  EXPECT_EQ(describe_template(by_id("strip")), "+2 PE ATM, +1 CE ATM");
}

TEST(BuilderTemplates, ApplyOnLadders) {
  const std::vector<std::vector<double>> fifty{ladder(23000, 25000, 50)};
  auto a = apply_template(by_id("bull-call-spread"), 24000, 50, fifty);
  // ATM+2 at an interval of 50 is 24000 + 2 * 50 = 24100. The last field of a leg is its expiry
  // offset, 0 for the nearest ladder.
  EXPECT_EQ(a.legs, (std::vector<ResolvedLeg>{{"CE", "buy", 24000, 1, 0}, {"CE", "sell", 24100, 1, 0}}));
  EXPECT_TRUE(a.missing.empty());
  // The lots argument is cut to a whole number, raised to at least 1, and then multiplies each
  // leg's own lots: 3.9 gives 3, and 2 on a leg of two lots gives 4.
  a = apply_template(by_id("bull-call-spread"), 24000, 50, fifty, 3.9);
  EXPECT_EQ(a.legs[0].lots, 3);
  EXPECT_EQ(a.legs[1].lots, 3);
  EXPECT_EQ(apply_template(by_id("call-ratio-back-spread"), 24000, 50, fifty, 2).legs[1].lots, 4);
  EXPECT_EQ(apply_template(by_id("buy-call"), 24000, 50, fifty, 0).legs[0].lots, 1);

  // Exactly half an interval from two strikes: the one listed first.
  a = apply_template(by_id("buy-call"), 24025, 50, fifty);
  ASSERT_EQ(a.legs.size(), 1u);
  // 24025 is 25 away from both 24000 and 24050. Half an interval still counts as a match, and the
  // tie goes to the earlier entry in the ladder.
  EXPECT_EQ(a.legs[0].strike, 24000);

  // A far ladder in steps of 100 has nothing within 25 of 24,050: that leg is missing and left out.
  const std::vector<std::vector<double>> two{ladder(23000, 25000, 50), ladder(23000, 25000, 100)};
  a = apply_template(by_id("diagonal-call"), 23950, 50, two);
  EXPECT_EQ(a.legs, (std::vector<ResolvedLeg>{{"CE", "sell", 23950, 1, 0}}));
  EXPECT_EQ(a.missing, std::vector<double>{24050});
  a = apply_template(by_id("calendar-put"), 24000, 50, two);
  // 24000 is listed on both ladders, so both legs are placed; the final 1 marks the one bought in
  // the later expiry.
  EXPECT_EQ(a.legs, (std::vector<ResolvedLeg>{{"PE", "sell", 24000, 1, 0}, {"PE", "buy", 24000, 1, 1}}));

  // No later expiry: the next-expiry legs' strikes are missing, whether the ladder is absent or empty.
  for (const auto& ladders : {fifty, std::vector<std::vector<double>>{fifty[0], {}}}) {
    a = apply_template(by_id("double-diagonal"), 24000, 50, ladders);
    EXPECT_EQ(a.legs.size(), 2u);
    // The outer legs sit four steps out, at 24000 + 200 and 24000 - 200. Missing strikes keep the
    // order of the template's legs, not numeric order.
    EXPECT_EQ(a.missing, (std::vector<double>{24200, 23800}));
  }
  // Beyond the end of the ladder.
  a = apply_template(by_id("short-iron-condor"), 24950, 50, fifty);
  // The ladder stops at 25000, and 25050 is a full interval beyond it, more than the half allowed,
  // so both call strikes are missing while the other two legs are still placed.
  EXPECT_EQ(a.missing, (std::vector<double>{25050, 25150}));
  EXPECT_EQ(a.legs.size(), 2u);

  // Nothing to place on: no legs and nothing missing.
  for (const auto& r :
       {apply_template(by_id("buy-call"), 0, 50, fifty), apply_template(by_id("buy-call"), 24000, 0, fifty),
        apply_template(by_id("buy-call"), 24000, 50, std::vector<std::vector<double>>{{}}),
        apply_template(by_id("buy-call"), 24000, 50, {})}) {
    EXPECT_TRUE(r.legs.empty());
    EXPECT_TRUE(r.missing.empty());
  }
}

TEST(BuilderTemplates, DetectsStructures) {
  const std::string d = "2026-10-27", later = "2026-11-03", much_later = "2026-12-29";
  struct Case {
    const char* what;
    std::vector<StructureLeg> legs;
    std::optional<std::string_view> name;
  };
  // Taken together, the cases show what a match depends on: the number of legs, their rights and
  // sides, the ratio of lots, the order of strikes and the order of expiries. The sequence in
  // which legs are listed and the distance between strikes do not matter. Halves round to the even
  // number, so 2.5 and 1.5 both become 2 and match a 1 : 1 spread; rounding halves up would give 3
  // and 2.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"bull call spread, 2 lots, listed high strike first",
       {{"CE", "sell", 24100, 2, d}, {"CE", "buy", 24000, 2, d}},
       "Bull Call Spread"},
      {"1 : 2 ratio", {{"CE", "buy", 24000, 1, d}, {"CE", "sell", 24300, 2, d}}, "Call Ratio Spread"},
      {"2 : 1 back spread", {{"CE", "sell", 24000, 1, d}, {"CE", "buy", 24300, 2, d}}, "Call Ratio Back Spread"},
      {"short call below short put", {{"CE", "sell", 23900, 1, d}, {"PE", "sell", 24100, 1, d}}, std::nullopt},
      {"short strangle", {{"PE", "sell", 23900, 1, d}, {"CE", "sell", 24100, 1, d}}, "Short Strangle"},
      {"calendar", {{"CE", "sell", 24000, 1, d}, {"CE", "buy", 24000, 1, much_later}}, "Calendar with Calls"},
      {"calendar on one expiry", {{"CE", "sell", 24000, 1, d}, {"CE", "buy", 24000, 1, d}}, std::nullopt},
      {"two separate calls", {{"CE", "buy", 24000, 1, d}, {"CE", "buy", 24000, 1, d}}, std::nullopt},
      {"one call of two lots", {{"CE", "buy", 24000, 2, d}}, "Buy Call"},
      {"lots 2.5 and 1.5 round to 2 and 2",
       {{"CE", "buy", 24000, 2.5, d}, {"CE", "sell", 24100, 1.5, d}},
       "Bull Call Spread"},
      {"no expiry text", {{"PE", "buy", 24000, 1, ""}}, "Buy Put"},
      {"strike not a number", {{"CE", "buy", NAN, 1, d}, {"CE", "sell", 24100, 1, d}}, std::nullopt},
      {"double diagonal, strikes moved and spread",
       {{"PE", "buy", 22000, 3, later},
        {"CE", "sell", 24500, 3, d},
        {"PE", "sell", 23500, 3, d},
        {"CE", "buy", 27000, 3, later}},
       "Double Diagonal"},
  };
  for (const auto& k : cases) EXPECT_EQ(detect(k.legs), k.name) << k.what;
}

// No two setups share a shape: each one's own legs, read back, name that setup and no earlier one.
TEST(BuilderTemplates, EveryShapeIsItsOwn) {
  for (const auto& t : STRATEGY_TEMPLATES) {
    std::vector<StructureLeg> legs;
    for (const auto& l : t.legs())
      legs.push_back({l.right, l.side, 24000.0 + 100.0 * l.offset_steps, 2.0 * l.lots,
                      l.expiry_offset ? "2026-11-03" : "2026-10-27"});
    EXPECT_EQ(detect(legs), t.name) << t.id;
  }
}

TEST(BuilderTemplates, ShapePictures) {
  for (const auto& t : STRATEGY_TEMPLATES) {
    const auto pts = template_shape_points(t);
    ASSERT_EQ(pts.size(), 28u) << t.id;
    EXPECT_EQ(pts.front().x, 0.0);
    EXPECT_EQ(pts.back().x, 1.0);
    // Height is measured downwards, as on a screen: 0 is the best payoff and 1 the worst. Each
    // tracker starts at the opposite end so that the points can pull it across, and the exact 0
    // and 1 below require every curve to fill the full height.
    double best = 1.0, worst = 0.0;
    for (const auto& p : pts) {
      EXPECT_GE(p.y, 0.0);
      EXPECT_LE(p.y, 1.0);
      best = std::min(best, p.y);
      worst = std::max(worst, p.y);
    }
    EXPECT_EQ(best, 0.0) << t.id;
    EXPECT_EQ(worst, 1.0) << t.id;
  }
  const auto call = template_shape_points(by_id("buy-call"));
  // A bought call loses most at the left, where the spot is lowest, and earns most at the right.
  EXPECT_EQ(call.front().y, 1.0);
  EXPECT_EQ(call.back().y, 0.0);
  // A long straddle is worst in the middle and best at the ends.
  const auto straddle = template_shape_points(by_id("long-straddle"), 29);
  EXPECT_EQ(straddle[14].y, 1.0);
  EXPECT_LT(straddle.front().y, 0.1);
  // A single point cannot span the width from 0 to 1, so the result is empty.
  EXPECT_TRUE(template_shape_points(by_id("buy-call"), 1).empty());
}
