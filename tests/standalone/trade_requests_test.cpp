// What the windows ask of an open trade through the engine: a partial exit, an edit of its levels,
// a level typed in the recent-trade strip and the resting-order modify behind them.

#include "engine_fixture.h"
#include "standalone/engine/edit_trade.h"
#include "standalone/engine/exits.h"
#include "standalone/engine/order_modifier.h"

namespace velmora::standalone::test {
namespace {

TEST(PartialExitRequest, APartBelowOneLotIsRefused) {
  for (const std::int64_t lots : {std::int64_t{0}, std::int64_t{-1}}) {
    SCOPED_TRACE(lots);
    EngineWorld w(true);
    TradeRecord r = w.option();
    r.QTY = 125;
    const std::size_t i = w.add(r);
    EXPECT_EQ(request_partial(w.s(), i, lots), "Enter Valid Qty.");
    EXPECT_FALSE(w.rec(i).partial_exit);
  }
}

// Entry 100, quantity 50, last price 103; the entry's settings: target 20 and stop 10 points.
struct EditedWorld : EngineWorld {
  explicit EditedWorld(bool paper = true, const std::string& terminal = "SL") : EngineWorld(paper, terminal) {
    price("T1", 103);
  }
  TradeRecord remembered(const char* side = "BUY") {
    TradeRecord r = option(side);
    const bool buy = side == std::string("BUY");
    r.Target = buy ? 120 : 80;
    r.data_dict["target"] = Value::of(20.0);
    r.data_dict["target_type"] = Value::of("PTS");
    r.data_dict["sl"] = Value::of(10.0);
    r.data_dict["sl_type"] = Value::of("PTS");
    return r;
  }
};

TEST(EditTradeRequest, AFieldLeftAsShownKeepsTheLevelTheTradeHasNow) {
  EditedWorld w;
  TradeRecord r = w.remembered();
  r.Stop_Loss = 100;  // moved to cost since the entry
  const std::size_t i = w.add(r);
  EditFields f;
  f.target = "30";
  f.sl = "10.0";  // as the window shows the entry's setting
  const EditResult out = apply_edit(w.s(), i, f);
  EXPECT_EQ(out.message, "Target Updated");
  EXPECT_FALSE(out.stop_changed);
  EXPECT_DOUBLE_EQ(w.rec(i).Target, 130);
  EXPECT_DOUBLE_EQ(w.rec(i).Stop_Loss, 100);
  // A changed unit is a change.
  f.target = "";
  f.sl_unit = "MTM";
  f.sl = "10";
  EXPECT_EQ(apply_edit(w.s(), i, f).message, "Stoploss Updated");
  EXPECT_DOUBLE_EQ(w.rec(i).Stop_Loss, 99.8);
}

TEST(EditTradeRequest, AMoveToCostLeftAsShownIsNotArmedAgain) {
  EditedWorld w;
  TradeRecord r = w.remembered();
  r.data_dict["t2c"] = Value::of_flag(true);
  r.data_dict["t2c_price"] = Value::of("2");
  r.data_dict["t2c_type"] = Value::of("PTS");
  r.t2c = Value::of("hello");  // moved to cost at 102, trailed to 101 since
  r.TargetTrailt2c = 102;
  r.Stop_Loss = 101;
  const std::size_t i = w.add(r);
  EditFields f;
  f.target = "30";
  f.sl = "10";
  f.sl_to_cost = "2";
  EXPECT_TRUE(apply_edit(w.s(), i, f).completed);
  EXPECT_EQ(w.rec(i).t2c, Value::of("hello"));
  EXPECT_DOUBLE_EQ(w.rec(i).Stop_Loss, 101);
  // A changed distance arms it anew.
  f.sl_to_cost = "3";
  EXPECT_EQ(apply_edit(w.s(), i, f).message, "SL to Cost Updated");
  EXPECT_EQ(w.rec(i).t2c, Value::of_flag(false));
  EXPECT_DOUBLE_EQ(w.rec(i).TargetTrailt2c, 103);
}

TEST(EditTradeRequest, ALockLeftAsShownKeepsWhatItLocked) {
  EditedWorld w;
  TradeRecord r = w.remembered();
  r.trail_exit = LockTrail{2000, 1000, 500, 400, 1400, true, 3000};  // locked 1400 so far
  const std::size_t i = w.add(r);
  EditFields f;
  f.target = "30";
  f.tf_lock = "2000";
  f.tf_profit_lock = "1000";
  f.tf_sec_lock = "500";
  f.tf_sec_profit_lock = "400";
  EXPECT_TRUE(apply_edit(w.s(), i, f).completed);
  ASSERT_TRUE(w.rec(i).trail_exit);
  EXPECT_DOUBLE_EQ(w.rec(i).trail_exit->total_exit_value, 1400);
  EXPECT_DOUBLE_EQ(w.rec(i).trail_exit->curr_pnl, 3000);
  // A changed step sets the lock anew.
  f.tf_sec_profit_lock = "300";
  EXPECT_EQ(apply_edit(w.s(), i, f).message, "Lock & Trail Updated");
  EXPECT_DOUBLE_EQ(w.rec(i).trail_exit->sec_profit, 300);
  EXPECT_DOUBLE_EQ(w.rec(i).trail_exit->total_exit_value, 0);
}

TEST(EditTradeRequest, AStopThatWouldFillAtOnceIsRefused) {
  struct Case {
    const char* side;
    const char* sl;
    const char* unit;
    const char* message;
  };
  // Last price 103: a bought trade's stop must stay below it, a sold trade's above it.
  const Case cases[] = {
      {"BUY", "0", "PTS", "Stoploss Cannot be 0"},
      {"BUY", "0", "MTM", "Stoploss Cannot be 0"},
      {"BUY", "0", "PERC(%)", "Stoploss Cannot be 0"},
      {"BUY", "-5", "PTS", "Stoploss is greater than LTP"},
      {"BUY", "103", "ABSOLUTE", "Stoploss is greater than LTP"},
      {"SELL", "0", "PTS", "Stoploss Cannot be 0"},
      {"SELL", "-5", "PTS", "Stoploss is less than LTP"},
      {"SELL", "103", "ABSOLUTE", "Stoploss is less than LTP"},
      {"BUY", "102.9", "ABSOLUTE", "Stoploss Updated"},
      {"SELL", "103.1", "ABSOLUTE", "Stoploss Updated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.side) + " " + c.sl + " " + c.unit);
    EditedWorld w;
    const std::size_t i = w.add(w.remembered(c.side));
    const double before = w.rec(i).Stop_Loss;
    EditFields f;
    f.sl = c.sl;
    f.sl_unit = c.unit;
    const EditResult out = apply_edit(w.s(), i, f);
    EXPECT_EQ(out.message, c.message);
    if (std::string(c.message) != "Stoploss Updated") {
      EXPECT_FALSE(out.stop_changed);
      EXPECT_DOUBLE_EQ(w.rec(i).Stop_Loss, before);
    }
  }
}

TEST(EditTradeRequest, ATradeNoLongerOpenTakesNoLevelAndNoOrder) {
  for (const char* status : {STATUS_FINISHED, STATUS_PENDING}) {
    SCOPED_TRACE(status);
    EditedWorld w(false);
    TradeRecord r = w.remembered();
    r.status = status;
    const std::size_t i = w.add(r);
    EditFields f;
    f.sl = "5";
    const EditResult out = apply_edit(w.s(), i, f);
    EXPECT_EQ(out.message, MSG_NOT_OPEN);
    EXPECT_FALSE(out.completed || out.stop_changed);
    EXPECT_DOUBLE_EQ(w.rec(i).Stop_Loss, 90);
    // The modify that an earlier update started finds the trade closed: nothing goes out.
    const ModifyOutcome m = order_modifier(w.s(), *w.engine, nullptr, i, "sl_order", ModifierMember::edit_window);
    EXPECT_EQ(m.kind, ModifyOutcome::Kind::closed);
    EXPECT_STREQ(modify_message(m), MSG_NOT_OPEN);
    EXPECT_TRUE(w.broker->calls().empty());
  }
}

TEST(StripRequest, ALevelGoesToTheTradeShownWhenTypingBegan) {
  EngineWorld w(true);
  TradeRecord shown = w.option();
  shown.idx = "SHOWN";
  const std::size_t a = w.add(shown);
  // A newer trade opens while the user types.
  TradeRecord newer = w.option();
  newer.idx = "NEWER";
  newer.CE_PE = "PE";
  newer.ENTRY = Value::of(40.0);
  const std::size_t b = w.add(newer);
  StripChange c = strip_apply(w.s(), StripLevel::stop, "95", "SHOWN");
  EXPECT_TRUE(c.applied);
  EXPECT_EQ(c.index, a);
  EXPECT_DOUBLE_EQ(w.rec(a).Stop_Loss, 95);
  EXPECT_DOUBLE_EQ(w.rec(b).Stop_Loss, 90);
  // The shown trade closed meanwhile: refused with a line, no other trade touched.
  w.s().dff.update(a, [](TradeRecord& r) { r.status = STATUS_FINISHED; });
  c = strip_apply(w.s(), StripLevel::target, "130", "SHOWN");
  EXPECT_FALSE(c.applied);
  EXPECT_EQ(c.message, "Trade is no longer open");
  EXPECT_TRUE(std::isnan(w.rec(b).Target));
  EXPECT_NE(w.folder.log("scalper_error.log").find("the trade shown when typing began (SHOWN) is no longer open"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::standalone::test
