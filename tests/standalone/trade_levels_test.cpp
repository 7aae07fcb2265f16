/*
 * Checks the rules that decide when an open trade closes and where its levels lie, as calls on
 * single records without a broker or a window. set_entry_levels() turns the order's numbers into
 * prices once the entry is known; trail_step(), move_to_cost() and profit_lock() then move the
 * protection along, and due_check() names the exit that is due. They work together through fields
 * of the record, such as tsl_trigger and t2c, which later pick the reason of an exit. A last test
 * covers which broker replies count as a fill.
 */
#include "standalone/engine/trade_engine.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::standalone::test {
namespace {

// No stop, target or underlying level is set, so a case adds just the one it is about and nothing
// else can fire.
TradeRecord trade(const char* side, const char* right = "CE") {
  TradeRecord r;
  r.BUY_SELL = side;
  r.CE_PE = right;
  r.QTY = 50;
  r.ENTRY = Value::of(100.0);
  r.status = STATUS_CURRENT;
  r.sl_check = true;
  return r;
}

// Row numbers are also the order of precedence: requests are 1 to 4, the stop 5, the target 6, and
// the underlying levels 7 and 8 for calls, 9 and 10 for puts.
TEST(TradeChecks, TenChecksPerSide) {
  struct Case {
    const char* side;
    const char* right;
    void (*set)(TradeRecord&);
    double p, u;
    int row;  // 0: none
    const char* reason;
  };
  // Reaching a level is enough: a bought stop at 90 fires at 90 but not at 90.05. A sold call and
  // a bought put gain when the underlying falls, so their UN_TR of 22000 fires at 22000 and not at
  // 22000.05. A stop equal to tsl_trigger reports TSL HIT.
  const Case cases[] = {
      {"BUY", "CE", [](TradeRecord& r) { r.Stop_Loss = 90; }, 90, NaN, 5, "STOPLOSS"},
      {"BUY", "CE", [](TradeRecord& r) { r.Stop_Loss = 90; }, 90.05, NaN, 0, ""},
      {"SELL", "CE", [](TradeRecord& r) { r.Stop_Loss = 110; }, 110, NaN, 5, "STOPLOSS"},
      // Stop and target both crossed: the stop wins.
      {"BUY", "CE", [](TradeRecord& r) { r.Stop_Loss = 90, r.Target = 80; }, 85, NaN, 5, "STOPLOSS"},
      {"BUY", "CE", [](TradeRecord& r) { r.Stop_Loss = 95, r.tsl_trigger = 95; }, 94, NaN, 5, "TSL HIT"},
      {"BUY", "CE", [](TradeRecord& r) { r.Stop_Loss = 100, r.t2c = Value::of("hello"); }, 99, NaN, 5, "TRAIL TO COST"},
      {"BUY", "CE", [](TradeRecord& r) { r.Target = 120; }, 120, NaN, 6, "TARGET"},
      {"SELL", "CE", [](TradeRecord& r) { r.Target = 80; }, 80, NaN, 6, "TARGET"},
      {"BUY", "CE", [](TradeRecord& r) { r.UN_TR = 22000; }, 100, 22000, 7, "UNDERLYING EXIT"},
      {"SELL", "CE", [](TradeRecord& r) { r.UN_TR = 22000; }, 100, 22000, 7, "UNDERLYING EXIT"},
      {"SELL", "CE", [](TradeRecord& r) { r.UN_TR = 22000; }, 100, 22000.05, 0, ""},
      {"BUY", "CE", [](TradeRecord& r) { r.UN_SL = 21900; }, 100, 21900, 8, "UNDERLYING EXIT"},
      {"SELL", "CE", [](TradeRecord& r) { r.UN_SL = 21900; }, 100, 21900, 8, "UNDERLYING EXIT"},
      {"BUY", "PE", [](TradeRecord& r) { r.UN_TR = 22000; }, 100, 22000, 9, "UNDERLYING EXIT"},
      {"BUY", "PE", [](TradeRecord& r) { r.UN_TR = 22000; }, 100, 22000.05, 0, ""},
      {"SELL", "PE", [](TradeRecord& r) { r.UN_TR = 22000; }, 100, 22000, 9, "UNDERLYING EXIT"},
      {"BUY", "PE", [](TradeRecord& r) { r.UN_SL = 22100; }, 100, 22100, 10, "UNDERLYING EXIT"},
      {"SELL", "PE", [](TradeRecord& r) { r.UN_SL = 22100; }, 100, 22100, 10, "UNDERLYING EXIT"},
      // Futures have no underlying exits; NaN levels and a NaN underlying never fire.
      {"BUY", "", [](TradeRecord& r) { r.UN_TR = 22000; }, 100, 23000, 0, ""},
      {"BUY", "CE", [](TradeRecord&) {}, 100, NaN, 0, ""},
      {"BUY", "CE", [](TradeRecord& r) { r.UN_SL = 21900; }, 100, NaN, 0, ""},
      // Requests, in their order.
      {"BUY", "CE", [](TradeRecord& r) { r.sqf = true, r.half_exit = true; }, 100, NaN, 1, "Exit Clicked"},
      {"BUY", "CE", [](TradeRecord& r) { r.sqf = true, r.EXIT_TYPE = "TARGET"; }, 100, NaN, 1, "TARGET"},
      {"BUY", "CE", [](TradeRecord& r) { r.update_clicked = true, r.update_msg = "Global SL Hit"; }, 100, NaN, 2,
       "Global SL Hit"},
      {"BUY", "CE", [](TradeRecord& r) { r.half_exit = true, r.Stop_Loss = 200; }, 100, NaN, 3, "Half Exit Clicked"},
      {"BUY", "CE", [](TradeRecord& r) { r.partial_exit = true; }, 100, NaN, 4, "Partial Exit Clicked"},
  };
  for (const Case& c : cases) {
    TradeRecord r = trade(c.side, c.right);
    c.set(r);
    auto due = due_check(r, c.p, c.u, true);
    SCOPED_TRACE(std::string(c.side) + " " + c.right + " at " + std::to_string(c.p) + " row " + std::to_string(c.row));
    ASSERT_EQ(due.has_value(), c.row != 0);
    if (due) {
      EXPECT_EQ(due->row, c.row);
      EXPECT_EQ(due->reason, c.reason);
    }
  }
}

TEST(TradeChecks, StalePricesAndHeldRequests) {
  TradeRecord r = trade("BUY");
  r.Stop_Loss = 90;
  EXPECT_FALSE(due_check(r, 80, NaN, false));  // a stale price fires no level
  r.sqf = true;
  r.half_exit = true;
  EXPECT_EQ(due_check(r, 80, NaN, false)->row, 1);  // but a request is served
  // A request kept after a failed exit waits, and the part it closes is never split again.
  EXPECT_FALSE(due_check(r, 80, NaN, false, true, false));
  // A waiting request doesn't switch off the stop: at a fresh price of 80 the stop of 90 closes
  // the trade.
  EXPECT_EQ(due_check(r, 80, NaN, true, true, false)->row, 5);
}

// Profit is rounded to one decimal: 1.23 * 15 = 18.45 becomes 18.5. The last argument multiplies,
// so the sold trade loses 1.23 * 15 * 10 = 184.5.
TEST(TradeChecks, PnlAndExitLimitPrices) {
  TradeRecord r = trade("BUY");
  r.QTY = 15;
  EXPECT_DOUBLE_EQ(trade_pnl(r, 101.23, 1), 18.5);
  r.BUY_SELL = "SELL";
  EXPECT_DOUBLE_EQ(trade_pnl(r, 101.23, 10), -184.5);

  struct Case {
    const char* side;
    bool perc1;
    double expected;
  };
  // The limit is 5% from the price, or 1% with perc1, rounded away from it to 0.1: a sale at
  // 101.23 * 0.95 = 96.1685 goes down to 96.1, a purchase at 101.23 * 1.01 = 102.2423 up to 102.3.
  for (const Case c : {Case{"S", false, 96.1}, Case{"B", false, 106.3}, Case{"S", true, 100.2}, Case{"B", true, 102.3}})
    EXPECT_DOUBLE_EQ(exit_limit_price(c.side, c.perc1, 101.23), c.expected) << c.side << c.perc1;
}

// With the entry at 100 and x = 10, the first mark the price has to reach is 110 for a buy and 90
// for a sell.
TradeRecord trailing(const char* side, double stop, double limit) {
  TradeRecord r = trade(side);
  r.Stop_Loss = stop;
  r.StopLossPrice = limit;
  r.x = 10;
  r.y = 5;
  r.tslType = "PTS";
  r.TargetTrail = side == std::string("BUY") ? 110 : 90;
  return r;
}

// At the mark, stop and limit move by y and the mark by x: at 110 the stop goes from 90 to 95 and
// the mark to 120. A sale does the same downwards.
TEST(TradeTrailing, StepsOfTheExamples) {
  TradeRecord r = trailing("BUY", 90, 89);
  EXPECT_FALSE(trail_step(r, 109.95));
  EXPECT_TRUE(trail_step(r, 110));
  EXPECT_EQ((std::tuple{r.Stop_Loss, r.StopLossPrice, r.TargetTrail}), (std::tuple{95.0, 94.0, 120.0}));
  EXPECT_TRUE(trail_step(r, 120));
  EXPECT_EQ((std::tuple{r.Stop_Loss, r.StopLossPrice, r.TargetTrail}), (std::tuple{100.0, 99.0, 130.0}));

  TradeRecord m = trailing("BUY", 90, 89);
  // MTM amounts are money for the whole trade: 500 / 50 units = 10 points and 250 / 50 = 5, hence
  // the same stops as above.
  m.tslType = "MTM";
  m.x = 500;
  m.y = 250;
  EXPECT_TRUE(trail_step(m, 110));
  EXPECT_EQ((std::tuple{m.Stop_Loss, m.StopLossPrice}), (std::tuple{95.0, 94.0}));
  EXPECT_TRUE(trail_step(m, 120));
  EXPECT_EQ((std::tuple{m.Stop_Loss, m.StopLossPrice}), (std::tuple{100.0, 99.0}));

  TradeRecord s = trailing("SELL", 110, 111);
  EXPECT_TRUE(trail_step(s, 90));
  EXPECT_EQ((std::tuple{s.Stop_Loss, s.StopLossPrice, s.TargetTrail}), (std::tuple{105.0, 106.0, 80.0}));

  // A jump from 105 to 136 is caught up one step per pass.
  TradeRecord j = trailing("BUY", 90, 89);
  EXPECT_FALSE(trail_step(j, 105));
  std::vector<double> stops;
  // 136 is past the marks 110, 120 and 130, which gives 95, 100 and 105. The fourth pass faces 140
  // and changes nothing.
  for (int pass = 0; pass < 4; ++pass) {
    trail_step(j, 136);
    stops.push_back(j.Stop_Loss);
  }
  EXPECT_EQ(stops, (std::vector<double>{95, 100, 105, 105}));
  EXPECT_DOUBLE_EQ(j.TargetTrail, 140);

  // Without a stop only the mark moves.
  TradeRecord n = trailing("BUY", NaN, NaN);
  EXPECT_FALSE(trail_step(n, 110));
  EXPECT_TRUE(std::isnan(n.Stop_Loss));
  EXPECT_DOUBLE_EQ(n.TargetTrail, 120);
  EXPECT_EQ(n.tsl_trigger, 0);
}

// The stop goes to the entry of 200. In the plain stop case the limit keeps its distance, 180 -
// 170 = 10, and lands on 190; with no stop before, it is set 10% off, at 180.
TEST(TradeTrailing, MoveToCost) {
  struct Case {
    const char* name;
    const char* side;
    double stop, limit;
    Value sl1;
    double stop_after, limit_after;
    const char* state;
  };
  const Case cases[] = {
      {"no stop", "BUY", NaN, NaN, Value::of(""), 200, 180, "bye"},
      {"stop", "BUY", 180, 170, Value::of(""), 200, 190, "hello"},
      {"sl1 bought", "BUY", 180, 178.2, Value::of(1.0), 200, 199, "hello"},
      {"sl1 sold", "SELL", 220, 222.2, Value::of(1.0), 200, 202.2, "hello"},
      {"trailed past cost", "BUY", 205, 204, Value::of(""), 200, 199, "hello"},
  };
  for (const Case& c : cases) {
    TradeRecord r = trade(c.side);
    r.ENTRY = Value::of(200.0);
    r.Stop_Loss = c.stop;
    r.StopLossPrice = c.limit;
    r.data_dict["sl1"] = c.sl1;
    r.trail_now = Value::of_flag(true);
    EXPECT_TRUE(move_to_cost(r, 150)) << c.name;
    EXPECT_DOUBLE_EQ(r.Stop_Loss, c.stop_after) << c.name;
    EXPECT_DOUBLE_EQ(r.StopLossPrice, c.limit_after) << c.name;
    EXPECT_EQ(r.t2c, Value::of(c.state)) << c.name;
    EXPECT_EQ(r.trail_now, Value::of("Done")) << c.name;
    EXPECT_FALSE(move_to_cost(r, 500)) << c.name;  // moved once by price; "Done" is no request
  }
  TradeRecord by_price = trade("BUY");
  // Without a request the move waits for the price to reach TargetTrailt2c, and reaching it
  // exactly is enough.
  by_price.TargetTrailt2c = 110;
  EXPECT_FALSE(move_to_cost(by_price, 109.9));
  EXPECT_TRUE(move_to_cost(by_price, 110));
}

// A PNL of 2000 locks 1000, and each full 500 beyond it locks 400 more: 2600 holds one such step,
// 1400, and 3001 two, 1800. The lock stays put as PNL falls, and the trade closes at 1800, not at
// 1800.5.
TEST(TradeTrailing, ProfitLock) {
  TradeRecord r = trade("BUY");
  r.trail_exit = LockTrail{2000, 1000, 500, 400, 0, true, 2000};
  struct Step {
    double pnl, locked;
    bool closes;
  };
  for (const Step s : {Step{2100, 1000, false}, Step{2600, 1400, false}, Step{3001, 1800, false},
                       Step{1800.5, 1800, false}, Step{1800, 1800, true}}) {
    r.PNL = s.pnl;
    EXPECT_EQ(profit_lock(r), s.closes) << s.pnl;
    EXPECT_DOUBLE_EQ(r.trail_exit->total_exit_value, s.locked) << s.pnl;
  }
  TradeRecord second = trade("BUY");
  // No starting threshold: a full 1000 locks 600. curr_pnl keeps the step reached, 1000, and not
  // the PNL of 1000.5.
  second.trail_exit = LockTrail{NaN, NaN, 1000, 600, 0, false, 0};
  second.PNL = 1000.5;
  EXPECT_FALSE(profit_lock(second));
  EXPECT_DOUBLE_EQ(second.trail_exit->total_exit_value, 600);
  EXPECT_DOUBLE_EQ(second.trail_exit->curr_pnl, 1000);
  second.PNL = 600;
  EXPECT_TRUE(profit_lock(second));

  // The threshold of 2000 isn't reached, so nothing is locked; a total of 0 must not be read as a
  // lock at 0, or each loss would close the trade.
  TradeRecord loss = trade("BUY");
  loss.trail_exit = LockTrail{2000, 1000, 500, 400, 0, true, 2000};
  for (double pnl : {-500.0, 0.0, -5000.0}) {
    loss.PNL = pnl;
    EXPECT_FALSE(profit_lock(loss)) << pnl;
  }
}

TEST(TradeLevels, FilledEntryLevels) {
  TradeRecord r = trade("BUY");
  r.ENTRY = Value::of(200.0);
  r.data_dict = {{"target", Value::of(10.0)},
                 {"target_type", Value::of("PERC(%)")},
                 {"sl", Value::of(20.0)},
                 {"sl_type", Value::of("PTS")},
                 {"sl1", Value::of("")},
                 {"tsl", Value::of_flag(true)},
                 {"x", Value::of(2.0)},
                 {"y", Value::of(1.0)},
                 {"tsl_type", Value::of("PERC(%)")}};
  // Target 200 + 10% = 220, stop 200 - 20 = 180. sl1 is empty, so the limit is 10% below the stop,
  // 162. x is 2% of the entry, 4, but y is 1% of the stop, 1.8; both are then points, so tslType
  // reads PTS.
  set_entry_levels(r);
  EXPECT_DOUBLE_EQ(r.Target, 220);
  EXPECT_DOUBLE_EQ(r.Stop_Loss, 180);
  EXPECT_DOUBLE_EQ(r.StopLossPrice, 162);
  EXPECT_DOUBLE_EQ(r.x, 4);
  EXPECT_DOUBLE_EQ(r.y, 1.8);
  EXPECT_EQ(r.tslType, "PTS");
  EXPECT_DOUBLE_EQ(r.TargetTrail, 204);
  EXPECT_TRUE(std::isnan(r.TargetTrailt2c));

  TradeRecord s = trade("SELL");
  s.ENTRY = Value::of(200.0);
  s.perc1 = true;
  s.data_dict = {{"target", Value::of(500.0)},  {"target_type", Value::of("MTM")},
                 {"sl", Value::of(5.0)},        {"sl_type", Value::of("PERC(%)")},
                 {"tsl", Value::of_flag(true)}, {"x", Value::of(3.0)},
                 {"y", Value::of(1.0)},         {"tsl_type", Value::of("PTS")},
                 {"t2c", Value::of_flag(true)}, {"t2c_price", Value::of(4.0)},
                 {"t2c_type", Value::of("PTS")}};
  // For the sale, 500 / 50 = 10 points gives a target of 190, and a 5% stop gives 210. perc1 puts
  // the limit 1% beyond the stop, 212.1. The marks lie below the entry, at 200 - 3 = 197 and 200 -
  // 4 = 196.
  set_entry_levels(s);
  EXPECT_DOUBLE_EQ(s.Target, 190);
  EXPECT_DOUBLE_EQ(s.Stop_Loss, 210);
  EXPECT_DOUBLE_EQ(s.StopLossPrice, 212.1);
  EXPECT_EQ(s.tslType, "PTS");
  EXPECT_DOUBLE_EQ(s.TargetTrail, 197);
  EXPECT_DOUBLE_EQ(s.TargetTrailt2c, 196);
  EXPECT_EQ(s.t2c, Value::of_flag(false));
}

// A fill needs stat Ok, status COMPLETE and an average price above zero, as a number or as text.
// Replies that aren't even objects must give no fill rather than throw.
TEST(BrokerReplies, OneFillRule) {
  using nlohmann::json;
  struct Case {
    json reply;
    std::optional<double> fill;
  };
  const Case cases[] = {
      {{{"stat", "Ok"}, {"status", "COMPLETE"}, {"avgprc", 99.25}}, 99.25},
      {{{"stat", "Ok"}, {"status", "COMPLETE"}, {"avgprc", "99.25"}}, 99.25},
      {{{"stat", "Ok"}, {"status", "COMPLETE"}, {"avgprc", ""}}, std::nullopt},
      {{{"stat", "Ok"}, {"status", "COMPLETE"}, {"avgprc", "0"}}, std::nullopt},
      {{{"stat", "Ok"}, {"status", "COMPLETE"}, {"avgprc", "abc"}}, std::nullopt},
      {{{"stat", "Ok"}, {"status", "COMPLETE"}, {"avgprc", -3}}, std::nullopt},
      {{{"stat", "Ok"}, {"status", "COMPLETE"}}, std::nullopt},
      // A cancelled exit that filled in part, and a working order answered "Ok", are no fills.
      {{{"stat", "Ok"}, {"status", "CANCELED"}, {"avgprc", 98.5}}, std::nullopt},
      {{{"stat", "Ok"}, {"status", "OPEN"}, {"avgprc", 98.5}}, std::nullopt},
      {{{"status", "COMPLETE"}, {"avgprc", 98.5}}, std::nullopt},
      {{{"stat", "Not Ok"}, {"status", "COMPLETE"}, {"avgprc", 98.5}}, std::nullopt},
      {json::array(), std::nullopt},
      {json("COMPLETE"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(confirmed_fill(c.reply), c.fill) << c.reply.dump();
  // A cancelled order is dead and still no confirmed fill, so the two answers have to be asked for
  // separately.
  EXPECT_TRUE(dead_order({{"stat", "Ok"}, {"status", "REJECTED"}}));
  EXPECT_TRUE(dead_order({{"stat", "Ok"}, {"status", "CANCELED"}}));
  EXPECT_FALSE(dead_order({{"stat", "Ok"}, {"status", "COMPLETE"}}));
}

}  // namespace
}  // namespace velmora::standalone::test
