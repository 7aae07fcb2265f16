/*
 * Pins the arithmetic of order pricing and risk levels with hand-worked figures, without a broker,
 * ledger or clock. Ticks and limit prices come first, then order chunks, the initial stop and
 * target, the tests for a hit, and the rules that move a stop or lock in profit. The trailing and
 * locking functions keep nothing between calls: each returns its new state, and the tests hand
 * that state or its figures to the next call as the engine's caller must. Many cases sit exactly
 * on a threshold, because whether equality counts differs from rule to rule.
 */
#include "engine/risk_math.h"
#include "engine/model.h"
#include "engine/pricing.h"
#include "marketdata/contract.h"
#include "marketdata/instrument_parsers.h"

#include <gtest/gtest.h>

using namespace velmora::engine;

TEST(Pricing, TicksAndDirectionalRounding) {
  EXPECT_DOUBLE_EQ(tick_for("equity"), 0.10);
  EXPECT_DOUBLE_EQ(tick_for("options"), 0.05);
  EXPECT_DOUBLE_EQ(tick_for("futures"), 0.05);
  EXPECT_DOUBLE_EQ(tick_for("spot"), 0.05);
  // A positive second argument replaces the segment's own tick, while zero counts as not given, so
  // options fall back to 0.05.
  EXPECT_DOUBLE_EQ(tick_for("equity", 0.5), 0.5);
  EXPECT_DOUBLE_EQ(tick_for("options", 0.0), 0.05);

  struct Case {
    double last;
    const char* segment;
    const char* dir;
    double tick, expect;
  };
  // The limit is the last price moved against the trader by a share that depends on the segment,
  // then rounded further the same way. For options the share is 5 percent: 101.23 gives 106.2915
  // for a buy, rounded up to 106.30, and 96.1685 for a sell, rounded down to 96.15. The futures
  // row works out at 0.25 percent and the equity row at 1 percent: 1222.155 goes down to 1222.10.
  const Case cases[] = {
      {100.00, "options", "buy", 0.05, 105.00},  {100.00, "options", "sell", 0.05, 95.00},
      {101.23, "options", "buy", 0.05, 106.30},  {101.23, "options", "sell", 0.05, 96.15},
      {24000, "futures", "buy", 0.05, 24060.00}, {1234.50, "equity", "sell", 0.10, 1222.10},
      {100.00, "spot", "buy", 0.05, 105.00},     {200.00, "mcx_options", "sell", 0.05, 190.00},
  };
  for (const auto& k : cases)
    EXPECT_DOUBLE_EQ(buffered_limit(k.last, k.segment, k.dir, k.tick), k.expect) << k.last << k.segment << k.dir;
  // Already on the tick: floating-point noise does not move it.
  EXPECT_DOUBLE_EQ(ceil_to_tick(100.05, 0.05), 100.05);
  EXPECT_DOUBLE_EQ(floor_to_tick(100.05, 0.05), 100.05);
  EXPECT_DOUBLE_EQ(ceil_to_tick(0.3, 0.1), 0.3);
  // In doubles 0.7 / 0.1 comes out just under 7, so a bare floor would answer 0.6; the rounding
  // has to absorb that error first.
  EXPECT_DOUBLE_EQ(floor_to_tick(0.7, 0.1), 0.7);
  EXPECT_DOUBLE_EQ(ceil_to_tick(100.01, 0.05), 100.05);
  EXPECT_DOUBLE_EQ(floor_to_tick(100.04, 0.05), 100.00);
}

TEST(Pricing, StopGapAndParkedStopLimit) {
  struct Case {
    double value;
    const char* unit;
    const char* exchange;
    const char* symbol;
    double out;
    const char* out_unit;
  };
  // A wide percentage gap is cut to 1 percent for cash shares, recognised by the exchange or by a
  // symbol ending such as -EQ or -BZ even when the exchange says NFO. 9.5 passes and 10 is cut.
  // Option symbols and gaps in points keep their value, and an empty unit or a percent sign is
  // reported back as "percent".
  const Case cases[] = {
      {19, "percent", "NSE", "RELIANCE-EQ", 1.0, "percent"},
      {19, "%", "NFO", "RELIANCE-EQ", 1.0, "percent"},
      {19, "", "BSE", "X", 1.0, "percent"},
      {9.5, "percent", "NSE", "RELIANCE-EQ", 9.5, "percent"},
      {19, "percent", "NFO", "NIFTY24DEC24000CE", 19, "percent"},
      {25, "points", "NSE", "RELIANCE-EQ", 25, "points"},
      {0, "percent", "NSE", "RELIANCE-EQ", 0, "percent"},
      {10, "percent", "NFO", "TATA-BZ", 1.0, "percent"},
  };
  for (const auto& k : cases) {
    const auto g = clamp_stop_gap(k.value, k.unit, k.exchange, k.symbol);
    EXPECT_DOUBLE_EQ(g.value, k.out) << k.value << k.symbol;
    EXPECT_EQ(g.unit, k.out_unit);
  }
  EXPECT_DOUBLE_EQ(clamp_stop_gap(std::nullopt, "pts", "NSE", "X").value, 0.0);

  // With no gap given, 19 percent is used: 80 less 15.20 is 64.80 for a sell, and 80 plus 15.20 is
  // 95.20 for a buy.
  EXPECT_DOUBLE_EQ(terminal_stop_limit(80, "sell", 0.05), 64.80);
  EXPECT_DOUBLE_EQ(terminal_stop_limit(80, "buy", 0.05), 95.20);
  EXPECT_DOUBLE_EQ(terminal_stop_limit(80, "sell", 0.05, 5, "points"), 75.00);
  // 0.10 less 19 percent is 0.081, which goes down to 0.05 although 0.10 is the nearer tick.
  EXPECT_DOUBLE_EQ(terminal_stop_limit(0.10, "sell", 0.05), 0.05);
}

TEST(RiskMath, RoundToTickHalfToEven) {
  // 100.075 is 2001.5 ticks and 100.125 is 2002.5; both go to the even count 2002, hence 100.10
  // twice.
  EXPECT_DOUBLE_EQ(*round_to_tick(100.075, 0.05), 100.1);
  EXPECT_DOUBLE_EQ(*round_to_tick(100.125, 0.05), 100.1);
  EXPECT_DOUBLE_EQ(*round_to_tick(100.03, 0.05), 100.05);
  // A tick of zero leaves the price as it is, and a missing price stays missing.
  EXPECT_DOUBLE_EQ(*round_to_tick(100.0123, 0.0), 100.0123);
  EXPECT_FALSE(round_to_tick(std::nullopt));
}

TEST(RiskMath, FreezeLimitAndChunks) {
  velmora::marketdata::Contract c;
  c.underlying = "nifty";
  // The table is searched without regard to case. A positive quantity on the contract itself goes
  // before the table, and zero there means not given.
  EXPECT_EQ(freeze_limit(c), 1800);
  c.freeze_qty = 1200;
  EXPECT_EQ(freeze_limit(c), 1200);
  c.freeze_qty = 0;
  c.underlying = "UNLISTED";
  // Zero is the answer for an underlying the table does not list, and split_for_freeze takes a
  // limit of zero as no limit, so such an order goes out whole.
  EXPECT_EQ(freeze_limit(c), 0);

  using V = std::vector<std::int64_t>;
  EXPECT_EQ(split_for_freeze(2250, 1800, 75), (V{1800, 450}));
  EXPECT_EQ(split_for_freeze(1800, 1800, 75), (V{1800}));
  EXPECT_EQ(split_for_freeze(0, 1800, 75), V{});
  EXPECT_EQ(split_for_freeze(-5, 1800, 75), V{});
  // Chunks are cut to whole lots: 1800 holds 27 lots of 65, which is 1755. Two of those leave 90,
  // and the last chunk takes the remainder as it is, whole lots or not.
  EXPECT_EQ(split_for_freeze(3600, 1800, 65), (V{1755, 1755, 90}));
  // A limit smaller than one lot cannot be kept, so each chunk is one lot of 5000.
  EXPECT_EQ(split_for_freeze(15000, 100, 5000), (V{5000, 5000, 5000}));
  EXPECT_EQ(split_for_freeze(99999, 0, 75), (V{99999}));
  // With no lot size the chunks are cut at the limit itself.
  EXPECT_EQ(split_for_freeze(5400, 1800, 0), (V{1800, 1800, 1800}));
}

// The brokers' files spell the minis NATGASMINI and CRUDEOILM and give no freeze quantity; the
// fallback table must find them under the names the parsers file them by.
TEST(RiskMath, FreezeLimitOfParsedMcxMinis) {
  namespace md = velmora::marketdata;
  const std::string dhan =
      "SEM_EXM_EXCH_ID,SEM_SMST_SECURITY_ID,SEM_INSTRUMENT_NAME,SEM_TRADING_SYMBOL,SEM_LOT_UNITS,SEM_EXPIRY_DATE,"
      "SEM_STRIKE_PRICE,SEM_OPTION_TYPE,SEM_TICK_SIZE,SM_SYMBOL_NAME\n"
      "MCX,445001,FUTCOM,NATGASMINI-Dec2026-FUT,1.0,2026-12-24 23:59:00,0,XX,10,\n"
      "MCX,445002,OPTFUT,NATGASMINI-Dec2026-300-CE,1.0,2026-12-17 23:59:00,300,CE,10,\n"
      "MCX,445003,FUTCOM,CRUDEOILM-Dec2026-FUT,1.0,2026-12-18 23:59:00,0,XX,100,\n";
  const std::string kite =
      "instrument_token,tradingsymbol,name,expiry,strike,tick_size,lot_size,instrument_type,segment,exchange\n"
      "12345606,NATGASMINI26DECFUT,NATGASMINI,2026-12-24,0,0.1,1,FUT,MCX-FUT,MCX\n";
  auto rows = md::parse_dhan_csv(dhan, nullptr);
  const auto zerodha = md::parse_kite_csv(kite, nullptr);
  rows.insert(rows.end(), zerodha.begin(), zerodha.end());
  // Without this check a row dropped by a parser would simply go untested in the loop below.
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& c : rows) {
    SCOPED_TRACE(c.broker + " " + c.trading_symbol);
    // Zero here proves that the limit on the next line comes from the fallback table and not from
    // the row.
    EXPECT_EQ(c.freeze_qty, 0);
    EXPECT_EQ(freeze_limit(c), c.underlying == "CRUDEOILM" ? 10000 : 60000);
  }
}

TEST(RiskMath, InitialLevels) {
  RuntimeControls c;
  c.sl = 20, c.target = 30;
  auto l = compute_initial_levels(100, 75, "buy", c);
  EXPECT_DOUBLE_EQ(*l.sl, 80);
  EXPECT_DOUBLE_EQ(*l.target, 130);

  c.sl = 10, c.target = 10, c.sl_unit = "percent", c.target_unit = "percent";
  l = compute_initial_levels(100, 75, "sell", c);
  EXPECT_DOUBLE_EQ(*l.sl, 110);
  EXPECT_DOUBLE_EQ(*l.target, 90);

  // An mtm figure is money for the whole position: 1500 over 75 units is 20 points on either side
  // of the entry.
  c.sl = 1500, c.target = 1500, c.sl_unit = "mtm", c.target_unit = "mtm";
  l = compute_initial_levels(100, 75, "buy", c);
  EXPECT_DOUBLE_EQ(*l.sl, 80);
  EXPECT_DOUBLE_EQ(*l.target, 120);

  // Starts from default units again, since the mtm units set above would otherwise still apply.
  c = RuntimeControls{};
  c.sl = 20;
  // A stop 20 points under an entry of 10 would be negative, so no stop is given at all.
  l = compute_initial_levels(10, 75, "buy", c);
  EXPECT_FALSE(l.sl);
  EXPECT_FALSE(l.target);
  EXPECT_FALSE(compute_initial_levels(std::nullopt, 75, "buy", c).sl);

  // An underlying stop is a level of the underlying, not a distance, so it is returned unchanged
  // whatever the entry price.
  c.sl = 24100, c.sl_unit = "underlying";
  EXPECT_DOUBLE_EQ(*compute_initial_levels(100, 75, "buy", c).sl, 24100);
}

TEST(RiskMath, HitTests) {
  RuntimeControls c;
  // Stop and target both crossed: the stop wins.
  c.sl_unit = "underlying";
  EXPECT_EQ(evaluate_risk_hit("buy", 150, 24000.0, 120.0, c, 0, 23990.0, true), SL_HIT);

  // Underlying stop by side: bought PE is long... no: short the underlying.
  struct U {
    const char* dir;
    const char* type;
    double under;
    bool hit;
  };
  const U cases[] = {
      {"buy", "PE", 24100, true}, {"buy", "PE", 23900, false}, {"sell", "PE", 23900, true},
      {"buy", "CE", 23900, true}, {"buy", "CE", 24100, false}, {"sell", "CE", 24100, true},
  };
  for (const auto& k : cases) {
    // A bought call or a sold put gains when the underlying rises and counts as long; the other
    // two count as short, so their stop is hit from below, as at 24100 against 24000.
    const bool lu = underlying_position(k.dir, k.type);
    EXPECT_EQ(check_underlying_hit(k.under, 24000, "sl", lu), k.hit) << k.dir << k.type << k.under;
  }
  EXPECT_FALSE(check_underlying_hit(std::nullopt, 24000, "sl", true));
  // A zero price would lie under any long stop, so it is treated as no price.
  EXPECT_FALSE(check_underlying_hit(0.0, 24000, "sl", true));
  EXPECT_TRUE(check_underlying_hit(24000, 24000, "target", true));

  // mtm stop: at -1500 hits, -1499.99 does not, whatever the stop price.
  c = RuntimeControls{};
  c.sl = 1500, c.sl_unit = "mtm";
  EXPECT_EQ(evaluate_risk_hit("buy", 1.0, 99999.0, std::nullopt, c, -1500), SL_HIT);
  EXPECT_FALSE(evaluate_risk_hit("buy", 1.0, 99999.0, std::nullopt, c, -1499.99));

  // Price units at the boundary, long and short; the override turns an mtm stop into a price stop.
  c = RuntimeControls{};
  EXPECT_EQ(evaluate_risk_hit("buy", 80, 80.0, 130.0, c, 0), SL_HIT);
  EXPECT_FALSE(evaluate_risk_hit("buy", 80.05, 80.0, 130.0, c, 0));
  EXPECT_EQ(evaluate_risk_hit("buy", 130, 80.0, 130.0, c, 0), TARGET_HIT);
  EXPECT_EQ(evaluate_risk_hit("sell", 110, 110.0, 90.0, c, 0), SL_HIT);
  EXPECT_EQ(evaluate_risk_hit("sell", 90, 110.0, 90.0, c, 0), TARGET_HIT);
  c.sl = 1500, c.sl_unit = "mtm";
  // The result so far is 0, far from a loss of 1500, so the hit can come only from the price
  // comparison that the override asks for.
  EXPECT_EQ(evaluate_risk_hit("buy", 100, 100.0, std::nullopt, c, 0, std::nullopt, std::nullopt, "absolute"), SL_HIT);
  c.target = 1000, c.target_unit = "mtm";
  EXPECT_EQ(evaluate_risk_hit("buy", 100, std::nullopt, 1.0, c, 1000), TARGET_HIT);
  // No price is no hit.
  c = RuntimeControls{};
  // Compared as it stands, 0 would be below the stop at 80 and close the leg.
  EXPECT_FALSE(evaluate_risk_hit("buy", 0, 80.0, 130.0, c, 0));
}

TEST(RiskMath, TrailingStop) {
  RuntimeControls c;
  c.tsl = 5, c.tsl_step = 2;
  // The profit of 12 holds two full steps of 5, and each moves the stop by 2 from its initial 90,
  // giving 94.
  auto u = compute_tsl_update("buy", 100, 112, 75, 0, c, 90.0, 90.0, 0);
  EXPECT_DOUBLE_EQ(*u.sl_price, 94);
  EXPECT_DOUBLE_EQ(u.peak_profit, 12);
  EXPECT_TRUE(u.changed);
  // The stop 94 and peak 12 of the last call go back in; without them a fall in price could loosen
  // the stop.
  u = compute_tsl_update("buy", 100, 105, 75, 0, c, 94.0, 90.0, 12);  // fell back
  EXPECT_DOUBLE_EQ(*u.sl_price, 94);
  EXPECT_FALSE(u.changed);

  c.tsl_step = 0;  // trails by the step itself
  EXPECT_DOUBLE_EQ(*compute_tsl_update("buy", 100, 110, 75, 0, c, 90.0, 90.0, 0).sl_price, 100);
  u = compute_tsl_update("buy", 100, 104.99, 75, 0, c, 90.0, 90.0, 0);
  EXPECT_DOUBLE_EQ(*u.sl_price, 90);
  EXPECT_NEAR(u.peak_profit, 4.99, 1e-9);
  EXPECT_TRUE(u.changed);  // only the peak moved

  c.tsl = 500, c.tsl_step = 250, c.tsl_unit = "mtm";
  // The result of 600 holds one step of 500, worth 250 / 75 = 3.33 points; 93.33 is then rounded
  // to the tick at 93.35.
  EXPECT_DOUBLE_EQ(*compute_tsl_update("buy", 100, 108, 75, 600, c, 90.0, 90.0, 0).sl_price, 93.35);

  // Short: trails down only, from the entry when there is no initial stop.
  c = RuntimeControls{};
  c.tsl = 5;
  u = compute_tsl_update("sell", 100, 90, 75, 0, c, std::nullopt, std::nullopt, 0);
  EXPECT_DOUBLE_EQ(*u.sl_price, 90);
  // One step from the initial 110 would put the stop at 105, which is looser for a short than the
  // present 85, so 85 stays.
  u = compute_tsl_update("sell", 100, 94, 75, 0, c, 85.0, 110.0, 6);
  EXPECT_DOUBLE_EQ(*u.sl_price, 85);

  c.tsl_unit = "percent";  // 10 % of 100 is two 5 % steps from the initial stop 110
  EXPECT_DOUBLE_EQ(*compute_tsl_update("sell", 100, 90, 75, 0, c, 110.0, 110.0, 0).sl_price, 99);
  EXPECT_FALSE(compute_tsl_update("buy", 0, 90, 75, 0, c, 80.0, 80.0, 0).changed);
}

TEST(RiskMath, TrailToCostAndBetterStop) {
  RuntimeControls c;
  c.t2c = 10;
  // The profit just reaches 10, which is enough. The stop goes to the entry rounded to the tick,
  // 100.02 becoming 100.00.
  auto u = compute_t2c_update("buy", 100.02, 110.02, 75, 0, c, false);
  EXPECT_DOUBLE_EQ(*u.sl_price, 100.0);
  EXPECT_TRUE(u.sl_at_cost);
  EXPECT_TRUE(u.changed);
  EXPECT_FALSE(compute_t2c_update("buy", 100, 109.99, 75, 0, c, false).changed);
  // Once the stop is at cost the rule is spent: it returns no price, so a stop trailed further
  // since is not pulled back.
  u = compute_t2c_update("buy", 100, 200, 75, 0, c, true);
  EXPECT_FALSE(u.changed);
  EXPECT_FALSE(u.sl_price);
  EXPECT_TRUE(u.sl_at_cost);
  c.t2c = 750, c.t2c_unit = "mtm";
  EXPECT_TRUE(compute_t2c_update("sell", 100, 90, 75, 750, c, false).changed);

  EXPECT_DOUBLE_EQ(*better_stop("buy", 105.0, 100.0), 105);
  EXPECT_DOUBLE_EQ(*better_stop("sell", 105.0, 100.0), 100);
  EXPECT_DOUBLE_EQ(*better_stop("buy", std::nullopt, 100.0), 100);
  EXPECT_DOUBLE_EQ(*better_stop("buy", 95.0, std::nullopt), 95);
}

TEST(RiskMath, PerLegLockAndTrail) {
  LockTrailState s;
  struct Step {
    double pnl;
    bool armed;
    std::optional<double> floor;
    bool exit;
  };
  // Profit of 1000 arms the lock with a floor of 500, and each further full 200 lifts it by 100.
  // At 1450 there are two such steps, so 700. The floor holds when profit falls back, and touching
  // it exactly is an exit.
  const Step steps[] = {{800, false, std::nullopt, false},
                        {1000, true, 500, false},
                        {1450, true, 700, false},
                        {1200, true, 700, false},
                        {700, true, 700, true}};
  for (const auto& k : steps) {
    auto r = compute_lock_trail(s, k.pnl, 1000, 500, 200, 100);
    EXPECT_EQ(r.state.armed, k.armed) << k.pnl;
    EXPECT_EQ(r.state.locked_floor, k.floor) << k.pnl;
    EXPECT_EQ(r.exit, k.exit) << k.pnl;
    s = r.state;
  }
  // A trigger of zero switches the rule off, while a step of zero, as in the next case, keeps the
  // floor at the first lock.
  EXPECT_FALSE(compute_lock_trail({}, 5000, 0, 500, 200, 100).state.armed);
  auto r = compute_lock_trail({}, 5000, 1000, 500, 0, 100);
  EXPECT_EQ(r.state.locked_floor, 500.0);

  const auto back = LockTrailState::from_dict(s.to_dict());
  EXPECT_EQ(back.armed, s.armed);
  EXPECT_EQ(back.locked_floor, s.locked_floor);
  EXPECT_DOUBLE_EQ(back.peak_profit, 1450);
  // Fixes the key names, their order and the float form of the saved state.
  EXPECT_EQ(s.to_dict().dump(), R"({"armed":true,"peakProfit":1450.0,"lockedFloor":700.0})");
  EXPECT_FALSE(LockTrailState::from_dict(nullptr).armed);
}

TEST(RiskMath, GlobalMtmTrail) {
  GlobalSettings g;
  g.mtm_loss = 1000, g.mtm_x = 500, g.mtm_y = 300;
  Json st = compute_global_mtm_trail(nullptr, 0, g);
  EXPECT_EQ(st["signature"], R"({"profit": 0.0, "loss": 1000.0, "x": 500.0, "y": 300.0})");
  EXPECT_DOUBLE_EQ(st["lossThreshold"].get<double>(), -1000);
  struct Step {
    double pnl, threshold, next;
  };
  // Each call takes at most one step, lifting the threshold by 300 and the next mark by 500. That
  // is why 2500 is passed twice: the first call moves from -400 to -100, the second on to 200.
  const Step steps[] = {{600, -700, 1000}, {1100, -400, 1500}, {2500, -100, 2000}, {2500, 200, 2500}};
  for (const auto& k : steps) {
    st = compute_global_mtm_trail(st, k.pnl, g);
    EXPECT_DOUBLE_EQ(st["lossThreshold"].get<double>(), k.threshold) << k.pnl;
    EXPECT_DOUBLE_EQ(st["nextTrailAt"].get<double>(), k.next) << k.pnl;
  }
  // Same settings carry on; a changed figure starts afresh.
  EXPECT_DOUBLE_EQ(compute_global_mtm_trail(st, 0, g)["lossThreshold"].get<double>(), 200);
  // The profit setting is part of the signature, so changing it alone discards the trailed 200 and
  // starts again from -1000.
  g.mtm_profit = 5000;
  EXPECT_DOUBLE_EQ(compute_global_mtm_trail(st, 0, g)["lossThreshold"].get<double>(), -1000);
  g.mtm_loss = 0;
  EXPECT_TRUE(compute_global_mtm_trail(nullptr, 0, g)["lossThreshold"].is_null());
}

TEST(RiskMath, GlobalLockAndTrail) {
  GlobalSettings g;
  g.lock_first_lock = 3000, g.lock_first_profit = 1000, g.lock_second_lock = 500, g.lock_second_profit = 250;
  // Above 3000 the first 1000 is locked, and the 1200 beyond it holds two steps of 500, each
  // adding 250: 1500 in all, with the reference moved to 4000.
  auto r = compute_global_lock_trail(nullptr, 4200, g);
  EXPECT_DOUBLE_EQ(r.state["totalExitValue"].get<double>(), 1500);
  EXPECT_DOUBLE_EQ(r.state["currPnl"].get<double>(), 4000);
  EXPECT_FALSE(r.exit);
  r = compute_global_lock_trail(r.state, 4400, g);
  EXPECT_DOUBLE_EQ(r.state["totalExitValue"].get<double>(), 1500);
  r = compute_global_lock_trail(r.state, 4500, g);  // exactly reference + Inc. Profit: no step
  EXPECT_DOUBLE_EQ(r.state["totalExitValue"].get<double>(), 1500);
  r = compute_global_lock_trail(r.state, 4600, g);
  EXPECT_DOUBLE_EQ(r.state["totalExitValue"].get<double>(), 1750);
  EXPECT_DOUBLE_EQ(r.state["currPnl"].get<double>(), 4500);
  EXPECT_FALSE(compute_global_lock_trail(r.state, 1750.01, g).exit);
  EXPECT_TRUE(compute_global_lock_trail(r.state, 1750, g).exit);

  // Exactly at Profit Reach: the first lock is not taken.
  r = compute_global_lock_trail(nullptr, 3000, g);
  EXPECT_DOUBLE_EQ(r.state["totalExitValue"].get<double>(), 0);
  // The flag is set even though nothing was locked, so it does not show by itself that a floor
  // exists.
  EXPECT_TRUE(r.state["firstDone"].get<bool>());
  EXPECT_EQ(r.state["signature"],
            R"({"firstLock": 3000.0, "firstProfit": 1000.0, "secondLock": 500.0, "secondProfit": 250.0})");
}

TEST(RiskMath, PyFloatRepr) {
  EXPECT_EQ(py_float_repr(1000), "1000.0");
  EXPECT_EQ(py_float_repr(0), "0.0");
  EXPECT_EQ(py_float_repr(-2.5), "-2.5");
  EXPECT_EQ(py_float_repr(0.1), "0.1");
  // Python's repr changes to exponent form from 1e16 upwards and below 0.0001; the lines around
  // this one test both edges.
  EXPECT_EQ(py_float_repr(1e16), "1e+16");
  EXPECT_EQ(py_float_repr(1e15), "1000000000000000.0");
  EXPECT_EQ(py_float_repr(0.0001), "0.0001");
  EXPECT_EQ(py_float_repr(0.00001), "1e-05");
}

TEST(RiskMath, HalfQuantityAndPnl) {
  // Half is counted in whole lots, rounded down: five lots give two, or 150. A single lot or less
  // cannot be halved and comes back whole, and with no lot size the units themselves are halved.
  EXPECT_EQ(half_quantity(375, 75), 150);
  EXPECT_EQ(half_quantity(75, 75), 75);
  EXPECT_EQ(half_quantity(50, 75), 50);
  EXPECT_EQ(half_quantity(10, 0), 5);
  EXPECT_DOUBLE_EQ(order_pnl("sell", 200, 185, 50), 750);
  EXPECT_DOUBLE_EQ(order_pnl("buy", 200, 185, 50), -750);
}
