// The Partial Exit and Edit Trade windows offscreen over records of the book.

#include "exits_fixture.h"
#include "standalone/engine/edit_trade.h"
#include "standalone/ui/edit_trade_window.h"
#include "standalone/ui/partial_exit_window.h"
#include "ui/pintrel/layout/editwindow_ui.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>

namespace velmora::standalone::test {
namespace {

// Drives the real window once per row and reads back both its message and the request left on the
// record. NIFTY trades in lots of 25 here, so 2 lots of a 150-unit trade ask for 50 units, 1 lot
// of a 25-unit trade is refused as the whole trade, and 3 lots (75) exceed a 50-unit one.
TEST(PartialExit, LotsBecomeUnitsOfTheTradesSymbol) {
  struct Case {
    const char* symbol;
    std::int64_t qty;
    const char* lots;
    const char* message;
    std::int64_t requested;  // 0: no request
  };
  const Case cases[] = {
      {"NIFTY", 150, "2", "", 50},
      {"NIFTY", 25, "1", "Lot Size Equal to Trade Size", 0},
      {"NIFTY", 50, "3", "Lot Size More than Trade Size", 0},
      {"NIFTY", 150, "", "Enter Valid Qty.", 0},
      {"NIFTY", 150, "0", "Enter Valid Qty.", 0},  // never read as "the whole trade"
      {"NOLOTS", 10, "4", "", 4},                  // no lot size: lots count as units
  };
  for (const Case& c : cases) {
    ExitsWorld w(true);
    // Makes sure the symbol has no lot size, so the last row takes the fallback where 4 lots mean
    // 4 units.
    w.s().g.write([](ProcessData& d) { d.lotsize.erase("NOLOTS"); });
    TradeRecord r = w.option();
    r.SYMBOL = c.symbol;
    r.QTY = c.qty;
    const auto i = w.add(r);
    auto* win = new ui::PartialExWindow(w.s(), static_cast<long long>(i));
    // The window deletes itself on close, so a null QPointer is how the test sees that it closed;
    // the raw pointer must not be used after events have been pumped.
    QPointer<ui::PartialExWindow> alive(win);
    win->setAttribute(Qt::WA_DeleteOnClose);
    win->show();
    win->lots_field()->setText(c.lots);
    win->findChild<QPushButton*>("pex_btn")->click();
    EXPECT_EQ(win->message(), c.message) << c.symbol << " " << c.lots;
    EXPECT_EQ(w.rec(i).partial_exit, c.requested > 0) << c.lots;
    EXPECT_EQ(w.rec(i).partial_qty, c.requested) << c.lots;
    // A request closes the window half a second later; a refusal leaves it open.
    w.pump(700);
    EXPECT_EQ(alive.isNull(), c.requested > 0) << c.lots;
    // A refused window is still open and was built on this row's world, so it is closed before
    // that world goes out of scope.
    if (alive) alive->close();
  }
}

// One window serves several trades and judges each on its own size: 1 lot is 25 units, which is
// all of the small trade but a quarter of the big one. The same press therefore refuses one and
// requests the other.
TEST(PartialExit, EveryTickedOpenTradeAndTheSteppers) {
  ExitsWorld w(true);
  TradeRecord small = w.option();
  small.QTY = 25;
  small.checkbox = true;
  const auto a = w.add(small);
  TradeRecord big = w.option();
  big.QTY = 100;
  big.checkbox = true;
  const auto b = w.add(big);
  // Left unticked, so it must come through both presses without a request.
  TradeRecord unticked = w.option();
  const auto c = w.add(unticked);
  auto* win = new ui::PartialExWindow(w.s(), ui::PartialExWindow::ALL_TICKED);
  QPointer<ui::PartialExWindow> alive(win);
  win->setAttribute(Qt::WA_DeleteOnClose);
  win->show();
  QLineEdit* lots = win->lots_field();
  // The down stepper stops at 1, whether it starts from an empty field or from 1 itself.
  win->sub_num_int(lots);
  EXPECT_EQ(lots->text(), "1");  // from empty
  win->sub_num_int(lots);
  EXPECT_EQ(lots->text(), "1");
  win->add_num_int(lots);
  EXPECT_EQ(lots->text(), "2");
  // No part at all: every ticked trade refuses it, nothing is requested and the window stays.
  lots->setText("0");
  win->partial_exit();
  EXPECT_EQ(win->message(), "Enter Valid Qty.");
  for (auto i : {a, b, c}) EXPECT_FALSE(w.rec(i).partial_exit);
  w.pump(700);
  ASSERT_FALSE(alive.isNull());
  lots->setText("1");
  win->partial_exit();
  // The small trade's refusal is still shown although the big trade's request went through.
  EXPECT_EQ(win->message(), "Lot Size Equal to Trade Size");
  EXPECT_FALSE(w.rec(a).partial_exit);
  EXPECT_TRUE(w.rec(b).partial_exit);
  EXPECT_EQ(w.rec(b).partial_qty, 25);
  EXPECT_FALSE(w.rec(c).partial_exit);
  // A single accepted request is enough to close the window, even beside a refusal.
  ASSERT_TRUE(w.pump_until([&] { return alive.isNull(); }, 2000));
}

// Adds the prices that level checks compare with. The last price of 103 lies above the entry of
// 100, so a buy target of 102 clears the entry and still fails against the last price. Edits go
// straight to apply_edit, without a window.
struct EditWorld : ExitsWorld {
  explicit EditWorld(bool paper = true) : ExitsWorld(paper) {
    price("T1", 103);
    s().g.write([](ProcessData& d) { d.nf_price = Spot{true, 22500, false}; });
  }
  EditResult edit(std::size_t i, EditFields f) { return apply_edit(s(), i, f); }
};

// Each row turns a field and its unit into a level, or a refusal that leaves the old level in
// place. MTM is money for the whole trade: 250 / 50 units is 5 points, giving 105 for a buy and 95
// for a sell. PERC(%) is taken of the entry, so a 4% stop is 96; ABSOLUTE is the price itself.
// UNDERLYING is compared with the index instead, and the required side flips between CE and PE and
// between buy and sell. When both fields are accepted, the message is the stop's.
TEST(EditTrade, TargetAndStopTables) {
  struct Case {
    const char* side;
    const char* ce_pe;
    const char* target;
    const char* tunit;
    const char* sl;
    const char* sunit;
    const char* message;
    double target_after, stop_after;
  };
  // Entry 100, quantity 50, last price 103, NIFTY at 22500; target unset, stop 90 (buy) / 110 (sell).
  const Case cases[] = {
      {"BUY", "CE", "250", "MTM", "", "PTS", "Target Updated", 105.0, 90},
      {"BUY", "CE", "5", "PTS", "4", "PERC(%)", "Stoploss Updated", 105.0, 96.0},
      {"BUY", "CE", "-250", "MTM", "", "PTS", "Target is less than Entry Price", NaN, 90},
      {"BUY", "CE", "102", "ABSOLUTE", "", "PTS", "Target is less than LTP", NaN, 90},
      {"BUY", "CE", "", "PTS", "104", "ABSOLUTE", "Stoploss is greater than LTP", NaN, 90},
      {"BUY", "CE", "", "PTS", "100", "PTS", "Calculated Stoploss is 0.0", NaN, 90},
      {"BUY", "CE", "", "PTS", "120", "PTS", "Calculated Stoploss is -20.0", NaN, 90},
      {"BUY", "CE", "abc", "PTS", "", "PTS", "Target is not a number", NaN, 90},
      {"SELL", "CE", "", "PTS", "120", "ABSOLUTE", "Stoploss Updated", NaN, 120},
      {"SELL", "CE", "250", "MTM", "", "PTS", "Target Updated", 95.0, 110},
      {"SELL", "CE", "", "PTS", "-250", "MTM", "Stoploss is less than Entry Price", NaN, 110},
      {"BUY", "CE", "22400", "UNDERLYING", "", "PTS", "Target is less than INDEX.", NaN, 90},
      {"BUY", "PE", "", "PTS", "22400", "UNDERLYING", "SL is less than INDEX.", NaN, 90},
      {"SELL", "CE", "", "PTS", "22400", "UNDERLYING", "SL is less than INDEX.", NaN, 110},
      {"BUY", "CE", "", "PTS", "22600", "UNDERLYING", "SL is greater than INDEX.", NaN, 90},
      {"BUY", "CE", "", "PTS", "", "PTS", "", NaN, 90},  // empty fields change no level
  };
  for (const Case& c : cases) {
    EditWorld w;
    TradeRecord r = w.option(c.side);
    r.CE_PE = c.ce_pe;
    // Starts with no target, so a refused target shows as still NaN.
    r.Target = NaN;
    const auto i = w.add(r);
    EditFields f;
    f.target = c.target;
    f.target_unit = c.tunit;
    f.sl = c.sl;
    f.sl_unit = c.sunit;
    const EditResult out = w.edit(i, f);
    const TradeRecord after = w.rec(i);
    const std::string what = std::string(c.side) + " " + c.target + c.tunit + " " + c.sl + c.sunit;
    EXPECT_EQ(out.message, c.message) << what;
    // NaN never equals itself, so an unset target needs its own check.
    if (std::isnan(c.target_after)) {
      EXPECT_TRUE(std::isnan(after.Target)) << what;
    } else {
      EXPECT_DOUBLE_EQ(after.Target, c.target_after) << what;
    }
    EXPECT_DOUBLE_EQ(after.Stop_Loss, c.stop_after) << what;
  }
}

TEST(EditTrade, StopLimitPriceUnderlyingLevelsAndTrailToCost) {
  EditWorld w;
  TradeRecord sell = w.option("SELL");
  const auto s = w.add(sell);
  EditFields f;
  f.sl = "120";
  f.sl_unit = "ABSOLUTE";
  const EditResult out = w.edit(s, f);
  EXPECT_TRUE(out.stop_changed);
  // Exiting a sell means buying back, so the limit price lies above the 120 trigger, here by a
  // tenth.
  EXPECT_DOUBLE_EQ(w.rec(s).StopLossPrice, 132.0);
  // The unit and the text are kept as typed, as a string and not as a number.
  EXPECT_EQ(w.rec(s).data_dict.at("sl_type"), Value::of("ABSOLUTE"));
  EXPECT_EQ(w.rec(s).data_dict.at("sl"), Value::of("120"));
  // The same level again changes nothing and sends nothing.
  EXPECT_FALSE(w.edit(s, f).stop_changed);

  TradeRecord buy = w.option("BUY");
  const auto b = w.add(buy);
  EditFields u;
  u.sl = "22400";
  u.sl_unit = "UNDERLYING";
  u.sl_to_cost = "10";
  u.t2c_unit = "PERC(%)";
  const EditResult out2 = w.edit(b, u);
  EXPECT_EQ(out2.message, "SL to Cost Updated");
  // An underlying stop is kept in UN_SL, so stop_changed, which speaks of the price stop, stays
  // false although the edit took effect.
  EXPECT_FALSE(out2.stop_changed);
  const TradeRecord r = w.rec(b);
  EXPECT_EQ(r.UN_SL, 22400);
  EXPECT_EQ(r.Stop_Loss, 90);  // the price stop stays as it was
  // 10% of the entry of 100 is stored as 10 points, hence the PTS type and the trigger level of
  // 100 + 10 = 110.
  EXPECT_DOUBLE_EQ(r.trail_to, 10);
  EXPECT_EQ(r.t2cType, "PTS");
  EXPECT_DOUBLE_EQ(r.TargetTrailt2c, 110);
  EXPECT_EQ(r.data_dict.at("t2c"), Value::of_flag(true));
  ASSERT_TRUE(r.trail_exit);  // a clear lock box leaves NaN levels and zeros
  EXPECT_TRUE(std::isnan(r.trail_exit->first_lock));
  EXPECT_FALSE(r.trail_exit->first_done);

  EditFields zero;
  zero.sl_to_cost = "0";
  // The leading space belongs to the expected message.
  EXPECT_EQ(w.edit(b, zero).message, " Trail sl to cost Cannot be 0");
}

// The steps run in order and are not rolled back: the target moves to 105 before the lock pair
// fails, because its reach of 100 is below the 200 to be locked. completed is then false while
// target_changed is true, so a caller must look at both.
TEST(EditTrade, AnInvalidLockPairKeepsTheEarlierStepsAndTurnsTheLockOff) {
  EditWorld w;
  TradeRecord r = w.option();
  // Begins with a lock in force, so its absence afterwards proves that the failed pair removed it.
  r.trail_exit = LockTrail{3000, 1000, NaN, NaN, 0, true, 0};
  const auto i = w.add(r);
  EditFields f;
  f.target = "5";
  f.tf_lock = "100";
  f.tf_profit_lock = "200";
  const EditResult out = w.edit(i, f);
  EXPECT_EQ(out.message, "Profit Reach >= Lock Min Profit.");
  EXPECT_FALSE(out.completed);
  EXPECT_TRUE(out.target_changed);
  EXPECT_DOUBLE_EQ(w.rec(i).Target, 105);
  EXPECT_FALSE(w.rec(i).trail_exit);

  EditFields g;
  g.tf_lock = "3000";
  g.tf_profit_lock = "1000";
  g.tf_sec_lock = "500";
  g.tf_sec_profit_lock = "200";
  const EditResult ok = w.edit(i, g);
  EXPECT_EQ(ok.message, "Lock & Trail Updated");
  EXPECT_TRUE(ok.completed);
  ASSERT_TRUE(w.rec(i).trail_exit);
  // The running figure starts at the first reach, 3000.
  EXPECT_EQ(w.rec(i).trail_exit->curr_pnl, 3000);
}

// Uses a live world with a stop order, so an accepted stop edit also has to be modified at the
// broker. The label first reports the edit and is replaced once the broker's refusal comes back.
TEST(EditTrade, WindowFillsFromTheRecordAndReportsARefusedModify) {
  EditWorld w(false);
  TradeRecord r = w.option();
  r.sl_order = "S1";
  r.data_dict["sl"] = Value::of(10.0);
  r.data_dict["sl_type"] = Value::of("PTS");
  r.data_dict["target_type"] = Value::of("MTM");
  r.data_dict["target"] = Value::of("");
  r.trail_exit = LockTrail{3000, 1000, NaN, NaN, 0, true, 0};
  const auto i = w.add(r);
  w.broker->script("modify", Answer::with({{"stat", "Not Ok"}}));
  auto* win = new ui::EditWindow(w.s(), *w.engine, w.player, i);
  QPointer<ui::EditWindow> alive(win);
  win->setAttribute(Qt::WA_DeleteOnClose);
  win->show();
  auto& f = win->form();
  EXPECT_EQ(win->windowTitle(), "Edit Trade Setting");
  EXPECT_EQ(f.sl->text(), "10.0");
  EXPECT_EQ(f.target_pts_mtm->currentText(), "MTM");
  EXPECT_TRUE(f.trail_exit->isChecked());
  EXPECT_EQ(f.tf_lock->text(), "3000.0");
  // A NaN level is shown as an empty field, not as text.
  EXPECT_EQ(f.tf_sec_lock->text(), "");
  // Steppers: one decimal, never below 1.0.
  f.target->setText("5");
  f.tr_up->click();
  EXPECT_EQ(f.target->text(), "6.0");
  f.target->setText("0.5");
  f.tr_dw->click();
  EXPECT_EQ(f.target->text(), "1.0");
  // Cleared so that the Update below changes the stop alone.
  f.target->clear();

  f.sl->setText("15");
  win->action_clicked();
  EXPECT_EQ(f.label_update->text(), "Stoploss Updated");  // the lock was left as shown
  // 15 points below the entry of 100; the record holds the new stop before the broker's answer is
  // known.
  EXPECT_DOUBLE_EQ(w.rec(i).Stop_Loss, 85);
  ASSERT_TRUE(w.pump_until([&] { return f.label_update->text() == "!!! order modify failed !!!"; }));
  EXPECT_EQ(w.player->plays, 0);
  w.pump(1300);
  EXPECT_FALSE(alive.isNull());  // stays open with the failure shown
  win->close();
}

// An Update of a trade that closed while the window was open (or the closed part of a split) takes
// no level and sends nothing; the window says so and stays open.
TEST(EditTrade, AnUpdateOfATradeNoLongerOpenIsRefused) {
  for (const char* status : {STATUS_FINISHED, STATUS_REJECTED}) {
    SCOPED_TRACE(status);
    EditWorld w(false);
    TradeRecord r = w.option();
    r.sl_order = "S1";
    const auto i = w.add(r);
    auto* win = new ui::EditWindow(w.s(), *w.engine, w.player, i);
    QPointer<ui::EditWindow> alive(win);
    win->setAttribute(Qt::WA_DeleteOnClose);
    win->show();
    // The status changes after the window opened, so the refusal has to come from the record as it
    // is at the click.
    w.s().dff.update(i, [&](TradeRecord& t) { t.status = status; });
    win->form().sl->setText("5");
    QTest::mouseClick(win->form().update_btn, Qt::LeftButton);
    EXPECT_EQ(win->form().label_update->text(), "Trade is no longer open");
    EXPECT_EQ(w.rec(i).Stop_Loss, 90);
    w.pump(1300);
    // The trade has a stop order, so a modify could have been sent; no broker call of any kind is
    // allowed.
    EXPECT_TRUE(w.broker->calls().empty());
    ASSERT_FALSE(alive.isNull());
    win->close();
  }
}

// Uses the plain world, which sets no price for the trade, so the edit throws. The error must
// reach the hook and leave the stop untouched.
TEST(EditTrade, AnUpdateWithoutAPriceGoesToTheUncaughtBox) {
  ExitsWorld w(true);
  const auto i = w.add(w.option());
  std::vector<std::string> caught;
  gui_uncaught_hook() = [&](const std::string& trace) { caught.push_back(trace); };
  // The error box is modal and would hold the click in its own event loop; this timer, queued
  // beforehand, fires inside that loop and closes it.
  QTimer::singleShot(0, [] {
    if (auto* box = QApplication::activeModalWidget()) box->close();
  });
  auto* win = new ui::EditWindow(w.s(), *w.engine, w.player, i);
  win->setAttribute(Qt::WA_DeleteOnClose);
  win->show();
  win->form().sl->setText("5");
  QTest::mouseClick(win->form().update_btn, Qt::LeftButton);
  // The hook refers to a local vector, so it is removed before an assertion can leave the test
  // early.
  gui_uncaught_hook() = nullptr;
  ASSERT_EQ(caught.size(), 1u);
  EXPECT_NE(caught[0].find("no last price"), std::string::npos);
  EXPECT_EQ(w.rec(i).Stop_Loss, 90);
  win->close();
}

}  // namespace
}  // namespace velmora::standalone::test
