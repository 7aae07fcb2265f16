/*
 * Checks the strategy sheet held by BuilderState, from adding and removing legs to turning them
 * into priced legs. Each test builds its own sheet, and they share only a fixed expiry, spot,
 * clock instant and quote function. pricing_legs is where these meet: it takes a leg's typed or
 * quoted price, solves a volatility from it and applies the sheet's override and offset.
 */
#include "builder/state.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace velmora::builder;
using namespace std::chrono;

namespace {

constexpr Date EXPIRY = 2026y / October / 27;
// 04:00 UTC, six days before the expiry date; a fixed instant keeps the solved volatilities the
// same on every run.
const Instant NOW = sys_days{2026y / October / 21} + 4h;
constexpr double SPOT = 24000;

// Live prices by strike; 24,500 has had no tick yet and 25,000 is not in the master.
LegQuote quote(const BuilderLeg& leg) {
  if (leg.strike == 25000) return {};
  // The lot size is known even without a price, unlike the empty quote above, whose lot size reads
  // as 0.
  if (leg.strike == 24500) return {std::nullopt, 75};
  return {leg.strike == 24000 ? 150.0 : 80.0, 75};
}

}  // namespace

TEST(BuilderSheet, KeysAndLegs) {
  BuilderState s;
  EXPECT_EQ(s.underlying, "NIFTY");
  for (int i = 0; i < 3; ++i) s.add(EXPIRY, 24000 + 50 * i, "CE");
  s.clear();
  EXPECT_TRUE(s.legs.empty());
  // The three cleared legs used up leg-1 to leg-3. The counter runs on, so a key is not reused for
  // a different leg.
  EXPECT_EQ(s.add(EXPIRY, 24000, "PE").key, "leg-4");

  const struct {
    double lots;
    int expect;
  } lots[] = {{0, 1}, {-3, 1}, {2.7, 2}, {1, 1}, {NAN, 1}};
  // Lots are cut to a whole number and raised to at least 1, so 2.7 becomes 2, and NaN becomes 1.
  for (const auto& k : lots) EXPECT_EQ(s.add(EXPIRY, 24000, "CE", "sell", k.lots).lots, k.expect) << k.lots;

  // Held as a copy, so the key can still be used after the leg is removed.
  const BuilderLeg l = s.add(EXPIRY, 24100, "CE");
  EXPECT_EQ(l.side, "buy");
  EXPECT_EQ(l.product_type, "MIS");
  EXPECT_EQ(l.order_type, "MARKET");
  EXPECT_EQ(l.sl_unit, "PTS");
  EXPECT_EQ(l.target_unit, "PTS");
  EXPECT_FALSE(l.price_touched);
  ASSERT_NE(s.leg(l.key), nullptr);
  // leg() points into the sheet itself, so this write shows up in legs.
  s.leg(l.key)->sl = "20";
  EXPECT_EQ(s.legs.back().sl, "20");
  const auto count = s.legs.size();
  s.remove("leg-99");
  EXPECT_EQ(s.legs.size(), count);
  s.remove(l.key);
  EXPECT_EQ(s.leg(l.key), nullptr);
  EXPECT_EQ(s.legs.size(), count - 1);
}

TEST(BuilderSheet, UnderlyingChangeEmptiesTheSheet) {
  BuilderState s;
  s.add(EXPIRY, 24000, "CE");
  s.setup_expiry = EXPIRY;
  s.iv_offset = 0.03;
  s.breakeven_view = "target";
  s.tab = "greeks";
  // Setting the same underlying again changes nothing; only a real change resets the sheet.
  s.set_underlying("NIFTY");
  EXPECT_EQ(s.legs.size(), 1u);
  EXPECT_EQ(s.iv_offset, 0.03);
  s.set_underlying("BANKNIFTY");
  EXPECT_EQ(s.underlying, "BANKNIFTY");
  EXPECT_TRUE(s.legs.empty());
  EXPECT_FALSE(s.setup_expiry);
  EXPECT_EQ(s.iv_offset, 0.0);
  EXPECT_EQ(s.breakeven_view, "target");
  EXPECT_EQ(s.tab, "greeks");
  // The key counter survives the reset as well: the one leg before it was leg-1.
  EXPECT_EQ(s.add(EXPIRY, 51000, "CE").key, "leg-2");
  // clear keeps the setup expiry.
  s.setup_expiry = EXPIRY;
  s.clear();
  EXPECT_EQ(s.setup_expiry, EXPIRY);
}

TEST(BuilderSheet, EntryPrices) {
  struct Case {
    const char* typed;
    bool touched;
    double entry;
  };
  // Typed text wins only if the field was touched and reads as a finite number above zero;
  // otherwise the live 150 is used. Commas after a digit are dropped, so "1,00" is 100, but a
  // leading comma spoils the text.
  const Case cases[] = {
      {"", true, 150},       {"0", true, 150},      {"abc", true, 150},    {" 105.5 ", true, 105.5},
      {"105.5", false, 150}, {"1,000", true, 1000}, {"12.5.1", true, 150}, {"-20", true, 150},
      {"1,00", true, 100},   {",100", true, 150},   {"inf", true, 150},    {"1e2", true, 100},
  };
  for (const auto& k : cases) {
    BuilderState s;
    s.add(EXPIRY, 24000, "CE");
    s.legs[0].price_text = k.typed;
    s.legs[0].price_touched = k.touched;
    const auto legs = s.pricing_legs(quote, SPOT, NOW);
    ASSERT_EQ(legs.size(), 1u);
    EXPECT_EQ(legs[0].price, k.entry) << '"' << k.typed << '"';
  }
  EXPECT_EQ(read_typed_number("1,00,000"), 100000);
  EXPECT_EQ(read_typed_number("+7"), 7);
  // Unreadable text reads as 0, which the entry price rule treats as nothing typed.
  EXPECT_EQ(read_typed_number("+-7"), 0);
  EXPECT_EQ(read_typed_number("1,000.5"), 1000.5);
  EXPECT_EQ(read_typed_number("1.000,5"), 0);
}

TEST(BuilderSheet, PricingLegs) {
  BuilderState s;
  s.add(EXPIRY, 24000, "CE", "buy", 2);
  s.add(EXPIRY, 24500, "CE", "sell");  // no tick yet
  s.add(EXPIRY, 25000, "PE");          // not in the master
  const auto legs = s.pricing_legs(quote, SPOT, NOW);
  ASSERT_EQ(legs.size(), 3u);
  EXPECT_EQ(legs[0].lots, 2);
  EXPECT_EQ(legs[0].lot_size, 75);
  // Quantity is lots times lot size, negative for a sell: 2 * 75 = 150 here and -75 for the single
  // sold lot below.
  EXPECT_EQ(legs[0].quantity(), 150);
  EXPECT_EQ(legs[0].expiry, EXPIRY);
  EXPECT_EQ(legs[0].iv, implied_volatility(SPOT, 24000, years_between(NOW, EXPIRY), DEFAULT_RISK_FREE_RATE, 150, "CE"));
  ASSERT_TRUE(legs[0].iv);
  EXPECT_EQ(legs[1].price, 0.0);
  EXPECT_FALSE(legs[1].iv);
  EXPECT_EQ(legs[1].quantity(), -75);
  EXPECT_EQ(legs[2].lot_size, 0);
  EXPECT_FALSE(legs[2].iv);
  // Without a spot nothing is solved.
  EXPECT_FALSE(s.pricing_legs(quote, 0, NOW)[0].iv);
}

TEST(BuilderSheet, VolatilityOffsetAndOverride) {
  const double years = years_between(NOW, EXPIRY);
  // The price at 3% volatility is typed in as the entry, so the solver has to recover roughly 0.03
  // from it.
  const double thin = bs_price(SPOT, 24000, years, DEFAULT_RISK_FREE_RATE, 0.03, "CE");
  BuilderState s;
  s.add(EXPIRY, 24000, "CE");
  s.legs[0].price_text = std::to_string(thin);
  s.legs[0].price_touched = true;
  const auto solved = s.pricing_legs(quote, SPOT, NOW)[0].iv;
  ASSERT_TRUE(solved);
  EXPECT_NEAR(*solved, 0.03, 1e-3);
  s.iv_offset = -0.05;
  // 0.03 - 0.05 would be negative, so the result stops at 0.001.
  EXPECT_EQ(s.pricing_legs(quote, SPOT, NOW)[0].iv, 0.001);  // floored

  s.iv_offset = 0.02;
  s.legs[0].iv_override = 0.20;
  // The override replaces the solved 0.03 before the offset is added: 0.20 + 0.02.
  EXPECT_NEAR(*s.pricing_legs(quote, SPOT, NOW)[0].iv, 0.22, 1e-15);
  // A leg without a volatility gets none, offset or not.
  s.add(EXPIRY, 24500, "CE");
  EXPECT_FALSE(s.pricing_legs(quote, SPOT, NOW)[1].iv);
}

TEST(BuilderSheet, StructureName) {
  BuilderState s;
  EXPECT_EQ(s.structure_name(), "");
  s.add(EXPIRY, 24000, "CE");
  EXPECT_EQ(s.structure_name(), "Buy Call");
  s.add(EXPIRY, 24000, "CE");
  EXPECT_EQ(s.structure_name(), "Custom");  // legs are not merged
  s.clear();
  s.add(EXPIRY, 24000, "CE", "sell");
  s.add(2026y / November / 3, 24000, "CE", "buy");
  // The sold leg expires on 27 October and the bought one on 3 November, at the same strike and
  // right; that difference in expiry makes it a calendar.
  EXPECT_EQ(s.structure_name(), "Calendar with Calls");
}

TEST(BuilderSheet, ShortExpiry) {
  EXPECT_EQ(short_expiry(2026y / October / 27), "27 Oct");
  EXPECT_EQ(short_expiry(2026y / November / 3), "3 Nov");
  EXPECT_EQ(iso_date(2026y / November / 3), "2026-11-03");
  EXPECT_EQ(BUILDER_UNDERLYINGS[2], "SENSEX");
}
