// The trade book's three dialogs over real legs: their own validation lines, what they hand the
// engine, and a leg that is gone.

#include "pages_fixture.h"

#include "ui/pintrel/edit_panel.h"
#include "ui/pintrel/entry_outcome.h"
#include "ui/pintrel/partial_exit.h"
#include "ui/screen.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace velmora::pintrel_test {
namespace {

using ui::pintrel::EditPanel;
using ui::pintrel::ManualExitDialog;
using ui::pintrel::PartialExitDialog;

// Each test works on a leg that was really entered through the service, so the dialogs read live
// engine state and their effects can be checked there as well as in their texts.
class PintrelDialogs : public PagesFixture {
 protected:
  void SetUp() override {
    PagesFixture::SetUp();
    svc->set_selected_keys({DHAN});
    host = new QWidget;
  }
  // Works on a copy of the base form, so a test can preset stop and target fields while the lot
  // count always comes from the argument. One account is selected in SetUp, hence exactly one leg
  // is expected back.
  engine::Trade leg_of(const char* lots, const runtime::ScalpForm& base = {}) {
    runtime::ScalpForm form = base;
    form.amount = lots;
    const auto legs = enter(25'000, "CE", "buy", 100.0, form);
    EXPECT_EQ(legs.size(), 1u);
    return legs.at(0);
  }
  // A template, because each dialog class has its own signals to connect. Call it before the click
  // under test, or the outcome is emitted with nobody recording it. Keeping refusals and successes
  // in separate lists lets a test prove that the other kind did not happen.
  template <class D>
  void watch(D* d) {
    QObject::connect(d, &D::failed, [this](const QString& t) { said.failed << t; });
    QObject::connect(d, &D::done_, [this](const QString& t) { said.acted << t; });
  }
  Said said;
};

TEST_F(PintrelDialogs, PartialExitTakesWholeLotsAndLeavesOneOpen) {
  const auto leg = leg_of("5");
  auto* d = new PartialExitDialog(svc, leg.id, host);
  watch(d);
  EXPECT_EQ(d->windowTitle(), "Partial Exit");
  EXPECT_EQ(d->box->text(), "1");
  EXPECT_TRUE(d->message->text().endsWith(" · 5 lot(s) open")) << d->message->text().toStdString();
  // The box already stands at 1, the smallest exit, so minus has to leave it there.
  d->down->click();
  EXPECT_EQ(d->box->text(), "1");
  struct Case {
    const char* typed;
    const char* line;
  };
  // A partial exit must leave at least one lot open. With 5 open, 4 is the most it can take, so 5
  // is refused with the same line as 6. Text that is no number is treated like 0.
  const Case refused[] = {{"0", "Enter how many lots to exit."},
                          {"", "Enter how many lots to exit."},
                          {"lots", "Enter how many lots to exit."},
                          {"5", "Only 5 lot(s) are open — use Exit for all of it."},
                          {"6", "Only 5 lot(s) are open — use Exit for all of it."}};
  for (const auto& c : refused) {
    d->box->setText(c.typed);
    d->button->click();
    EXPECT_EQ(d->message->text(), c.line) << c.typed;
    // The refusal comes before any work starts, which is why the same dialog can be used again for
    // the next case.
    EXPECT_FALSE(d->running());
  }
  d->box->setText("2.7");  // read as 2 lots
  d->button->click();
  VL_TRY_VERIFY(!said.acted.isEmpty());
  EXPECT_EQ(said.acted, QStringList{"Partial exit sent for 2 lot(s)."});
  // 5 lots less the 2 sent leave 3, at 75 units a lot: 225.
  EXPECT_EQ(svc->trade(leg.id)->open_quantity, 3 * 75);
}

TEST_F(PintrelDialogs, OneLotLegCanOnlyBeExitedWhole) {
  const auto leg = leg_of("1");
  PartialExitDialog d(svc, leg.id, host);
  // The untouched box is enough here: its opening value of 1 is already everything that is open,
  // so it meets the limit for a partial exit.
  d.button->click();
  EXPECT_EQ(d.message->text(), "Only 1 lot(s) are open — use Exit for all of it.");
}

TEST_F(PintrelDialogs, ManualExitStepsByTicksAndNeverContactsTheBroker) {
  // Live mode comes before the entry. On a leg entered in another mode, an unchanged send log
  // would prove little about the broker.
  svc->set_mode("live");
  const auto leg = leg_of("1");
  price(nifty(25'000, "CE"), 123.45);
  // Counted after the entry, so that the entry's own traffic is not mistaken for something the
  // dialog sent.
  const auto sends_before = log.copy().size();
  auto* d = new ManualExitDialog(svc, leg.id, host);
  watch(d);
  EXPECT_EQ(d->windowTitle(), "Manually Closed");
  EXPECT_EQ(d->box->text(), "123.45");
  // One step is a tick of 0.05: 123.45 goes to 123.50, which is shown without its trailing zero,
  // and back again.
  d->up->click();
  EXPECT_EQ(d->box->text(), "123.5");
  d->down->click();
  EXPECT_EQ(d->box->text(), "123.45");
  // At a price of one tick, another step down would reach 0, which is no price to exit at, so the
  // box holds its value.
  d->box->setText("0.05");
  d->down->click();
  EXPECT_EQ(d->box->text(), "0.05");
  d->box->clear();
  d->button->click();
  EXPECT_EQ(d->message->text(), "Enter the price you exited at.");

  d->box->setText("123.45");
  d->button->click();
  VL_TRY_VERIFY(!said.acted.isEmpty());
  EXPECT_EQ(said.acted, QStringList{"Marked exited at 123.45. The broker was not contacted."});
  // The leg is closed in the book although the log below has not grown.
  EXPECT_FALSE(svc->trade(leg.id)->is_open());
  EXPECT_EQ(log.copy().size(), sends_before);
}

TEST_F(PintrelDialogs, PricesKeepEveryDigitOfTheTick) {
  struct Case {
    double price, tick;
    const char* text;
  };
  // The tick decides how many decimals can appear, and trailing zeros are dropped: 0.05 allows
  // two, 0.0025 needs four for 7.0025, and a tick of 1 gives no decimal point at all.
  const Case cases[] = {{24873.45, 0.05, "24873.45"},
                        {24873.5, 0.05, "24873.5"},
                        {123.0, 0.05, "123"},
                        {7.0025, 0.0025, "7.0025"},
                        {5400, 1, "5400"}};
  for (const auto& c : cases) EXPECT_EQ(ui::pintrel::tick_text(c.price, c.tick), c.text) << c.price;
}

TEST_F(PintrelDialogs, ALegGoneAtOpeningDisablesEveryButton) {
  // No leg has this id, so each constructor has to cope with a failed lookup. With the buttons
  // disabled, nothing can be submitted for a leg that is not there.
  PartialExitDialog partial(svc, "missing", host);
  ManualExitDialog manual(svc, "missing", host);
  EditPanel edit(svc, "missing", host);
  for (QLabel* line : {partial.message, manual.message, edit.message}) EXPECT_EQ(line->text(), "Position not found.");
  for (QPushButton* b : {partial.button, manual.button, edit.update_btn}) EXPECT_FALSE(b->isEnabled());
}

TEST_F(PintrelDialogs, EditRestatesTheLegsControlsSoATrailedStopReturns) {
  runtime::ScalpForm form;
  form.sl = "20";
  form.target = "40";
  form.target_unit = "MTM";
  const auto leg = leg_of("1", form);
  ASSERT_TRUE(leg.sl_price);
  // Remembers the stop derived from the form before anything moves it; the end of the test
  // compares against this value.
  const double computed = *leg.sl_price;
  price(nifty(25'000, "CE"), 130.0);
  svc->engine().t2c_now(leg.id);
  // Without this guard the last comparison would also pass if the stop had never moved, and would
  // say nothing about Edit.
  ASSERT_NE(*svc->trade(leg.id)->sl_price, computed);

  auto* d = new EditPanel(svc, leg.id, host);
  watch(d);
  EXPECT_EQ(d->windowTitle(), "Edit position");
  // The panel shows the 20 points given at entry, not a distance worked out from the stop's
  // present price. Sending it back unchanged therefore yields the original stop.
  EXPECT_EQ(d->sl->text(), "20");
  EXPECT_EQ(d->sl_unit->currentText(), "PTS");
  EXPECT_EQ(d->target->text(), "40");
  EXPECT_EQ(d->target_unit->currentText(), "MTM");
  EXPECT_TRUE(d->message->text().endsWith(" · 75 qty"));
  d->update_btn->click();
  VL_TRY_VERIFY(!said.acted.isEmpty());
  EXPECT_TRUE(said.acted[0].startsWith("Levels updated for ")) << said.acted[0].toStdString();
  EXPECT_DOUBLE_EQ(*svc->trade(leg.id)->sl_price, computed);
}

TEST_F(PintrelDialogs, EditSendsTheLadderOnlyWhenTickedWithAFirstAmount) {
  const auto leg = leg_of("1");
  EditPanel d(svc, leg.id, host);
  d.trail_exit->setChecked(true);
  d.tf_lock->setText("500");
  d.tf_profit_lock->setText("200");
  // controls() is read directly, without a click, so the values can be checked before anything
  // reaches the engine.
  auto c = d.controls();
  ASSERT_TRUE(c.lock_trail.is_object());
  EXPECT_EQ(c.lock_trail["firstLock"], 500);
  EXPECT_EQ(c.lock_trail_mode, "trade");
  // Either condition alone is not enough: first the box is ticked with no first amount, then the
  // amount is back but the tick is gone. Both must give a null ladder.
  d.tf_lock->clear();
  EXPECT_TRUE(d.controls().lock_trail.is_null());
  d.tf_lock->setText("500");
  d.trail_exit->setChecked(false);
  EXPECT_TRUE(d.controls().lock_trail.is_null());
  // Every stepper carries its sign (the kit draws none) and says what it does.
  const std::pair<QToolButton*, const char*> signs[] = {{d.sl_up, "+"},      {d.sl_dw, "\u2212"}, {d.tr_up, "+"},
                                                        {d.tr_dw, "\u2212"}, {d.t2c_up, "+"},     {d.t2c_dw, "\u2212"}};
  for (const auto& [button, sign] : signs) {
    EXPECT_EQ(button->text(), QString::fromUtf8(sign)) << button->objectName().toStdString();
    EXPECT_EQ(button->toolTip(), QString::fromUtf8(sign) == "+" ? "Increase" : "Decrease");
  }
  // Steppers: an empty box steps to 1; minus at 0 stays 0; an empty stop sends none.
  d.sl->clear();
  d.sl_up->click();
  EXPECT_EQ(d.sl->text(), "1");
  // Two clicks from 1: the first reaches 0, which is shown as an empty box, and the second must
  // not go below it.
  d.sl_dw->click();
  d.sl_dw->click();
  EXPECT_EQ(d.sl->text(), "");
  EXPECT_EQ(d.controls().sl, 0.0);
  // The combo shows capitals, while the controls carry the unit in lower case.
  d.sl_unit->setCurrentText("UNDERLYING");
  EXPECT_EQ(d.controls().sl_unit, "underlying");
  // A typed 0 is refused for the target, unlike the emptied stop above, which simply means no
  // stop.
  d.target->setText("0");
  d.update_btn->click();
  EXPECT_EQ(d.message->text(), "Target cannot be 0");
}

TEST_F(PintrelDialogs, EditRefusesANegativeLevelAndKeepsTheStop) {
  runtime::ScalpForm form;
  form.sl = "20";
  const auto leg = leg_of("1", form);
  ASSERT_TRUE(leg.sl_price);
  const double stop = *leg.sl_price;
  // The member pointer picks which box gets the bad value. A new panel for each case keeps the
  // previous negative entry from causing the next message.
  struct Case {
    QLineEdit* EditPanel::*box;
    const char* said;
  };
  const Case cases[] = {{&EditPanel::sl, "Stoploss cannot be negative"},
                        {&EditPanel::target, "Target cannot be negative"},
                        {&EditPanel::t2c, "Trail sl to cost Cannot be negative"}};
  for (const auto& c : cases) {
    EditPanel d(svc, leg.id, host);
    watch(&d);
    (d.*c.box)->setText("-20");
    d.update_btn->click();
    EXPECT_EQ(d.message->text(), c.said);
    EXPECT_FALSE(d.running());
  }
  // Lets the event loop run for a moment, so that a late success signal would arrive before the
  // list is checked for being empty.
  QTest::qWait(20);
  EXPECT_TRUE(said.acted.isEmpty());
  ASSERT_TRUE(svc->trade(leg.id)->sl_price);
  EXPECT_DOUBLE_EQ(*svc->trade(leg.id)->sl_price, stop);
}

// The broker would not move the parked stop: Edit names the leg, the level and the account with the
// broker's sentence and stays open, instead of "Levels updated".
TEST_F(PintrelDialogs, EditShowsEachParkedOrderTheBrokerWouldNotMove) {
  struct Case {
    const char* name;
    bool cancel_fails;    // the fallback cancel of the old stop fails too
    const char* because;  // the broker's sentence the dialog shows
  };
  const Case cases[] = {{"modify and the replacement refused", false, "Broker refused the order: RMS margin"},
                        {"modify refused and the cancel unconfirmed", true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture, so the switches left on by the previous round are reset before
    // the new entry, which has to be accepted and filled.
    refusing = false;
    for (const auto& a : kit.adapter_calls()) a.adapter->fill_at_once = true;  // the entry fills
    svc->set_mode("live");
    const auto leg = leg_of("1");
    for (const auto& a : kit.adapter_calls()) {
      a.adapter->fill_at_once = false;  // the parked stop rests
      a.adapter->modify_fails = false;
      a.adapter->cancel_fails = false;
    }
    // The first levels are set with this option at "none"; the later change from 90 to 85 under
    // "SL" is what puts a stop order at the broker.
    svc->engine().update_settings([](engine::AppSettings& s) { s.order_placing_in_terminal = "none"; });
    svc->engine().set_sl_target(leg.id, 90, 130);
    svc->engine().update_settings([](engine::AppSettings& s) { s.order_placing_in_terminal = "SL"; });
    svc->engine().set_sl_target(leg.id, 85, 130);  // parks the stop at the broker
    // The failures are switched on only once the stop is parked. Earlier, they could hit the setup
    // instead of the edit being tested.
    for (const auto& a : kit.adapter_calls()) {
      a.adapter->modify_fails = true;
      a.adapter->cancel_fails = c.cancel_fails;
    }
    refusing = true;  // the replacement stop is refused
    // Drops the messages of the previous round; otherwise the check for exactly one failure would
    // count them too.
    said = {};
    auto* d = new EditPanel(svc, leg.id, host);
    watch(d);
    d->sl->setText("30");
    d->update_btn->click();
    // Waits for the dialog to finish rather than for a success message, since none is expected
    // here.
    VL_TRY_VERIFY(!d->running());
    EXPECT_TRUE(said.acted.isEmpty()) << said.acted.join("|").toStdString();
    ASSERT_EQ(said.failed.size(), 1);
    const QString text = said.failed[0];
    EXPECT_TRUE(text.startsWith("Levels saved, but the broker did not move the parked order. ")) << text.toStdString();
    // Built with the same helpers the interface uses for symbols and accounts, so the expectation
    // follows the leg instead of a fixed text.
    const QString named =
        ui::display_symbol(leg) + " stop-loss on " + ui::account_label(*svc, leg.account_key);
    EXPECT_TRUE(text.contains(named + ": ")) << text.toStdString() << " / " << named.toStdString();
    EXPECT_TRUE(text.contains(c.because)) << text.toStdString();
    // Only the stop was parked, so the message must not mention the other level.
    EXPECT_FALSE(text.contains("target")) << text.toStdString();
    EXPECT_EQ(d->message->text(), text);
    EXPECT_TRUE(d->update_btn->isEnabled());
    svc->engine().update_settings([](engine::AppSettings& s) { s.order_placing_in_terminal = "none"; });
  }
}

TEST_F(PintrelDialogs, ManualExitShowsTheEnginesWarningAboutAStopLeftAtTheBroker) {
  svc->set_mode("live");
  const auto leg = leg_of("1");
  for (const auto& c : kit.adapter_calls()) c.adapter->fill_at_once = false;  // the parked stop rests
  svc->engine().set_sl_target(leg.id, 90, 130);
  svc->engine().update_settings([](engine::AppSettings& s) { s.order_placing_in_terminal = "SL"; });
  svc->engine().set_sl_target(leg.id, 85, 130);  // parks the stop at the broker
  // Set last, so that only the cancel attempted by the manual exit fails.
  for (const auto& c : kit.adapter_calls()) c.adapter->cancel_fails = true;
  auto* d = new ManualExitDialog(svc, leg.id, host);
  watch(d);
  d->box->setText("101");
  d->button->click();
  // Accepts either signal, so a wrong success shows up in the next check with its text instead of
  // as a timeout.
  VL_TRY_VERIFY(!said.acted.isEmpty() || !said.failed.isEmpty());
  EXPECT_TRUE(said.acted.isEmpty()) << said.acted.join("|").toStdString();
  ASSERT_EQ(said.failed.size(), 1);
  // The leg is still marked as exited; the text arrives through the failure signal because the old
  // stop may still rest at the broker.
  EXPECT_TRUE(said.failed[0].startsWith("Marked exited at 101.")) << said.failed[0].toStdString();
  EXPECT_TRUE(said.failed[0].contains("could not be confirmed cancelled")) << said.failed[0].toStdString();
}

}  // namespace
}  // namespace velmora::pintrel_test
