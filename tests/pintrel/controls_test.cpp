// The ticket's controls over a real paper (or gated live) service: the Recent Trade strip and its
// workers, arrow stepping, the keys, the switches, the global exit cards, the Advanced pop-out and
// the Scalping Mode pop-out.

#include "ticket_fixture.h"

#include "engine/model.h"
#include "runtime/settings_writes.h"
#include "runtime/tool_market.h"
#include "ui/keymaps.h"
#include "ui/pintrel/advanced_panel.h"
#include "ui/pintrel/entry_outcome.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/layout/scalpwindow_ui.h"
#include "ui/pintrel/recent_risk.h"
#include "ui/pintrel/scalp_panel.h"
#include "ui/screen.h"
#include "ui/theme.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>

namespace velmora::pintrel_test {
namespace {

using ui::pintrel::AdvancedPanel;
using ui::pintrel::NativeRect;
using ui::pintrel::RecentRiskStrip;
using ui::pintrel::ScalperDashboard;
using ui::pintrel::ScalpPanel;

// Adds shorthand over the shared fixture for driving the ticket and its strip. Tests act through
// the widgets, let the workers finish with settle(), and then check three places: the text on the
// ticket, the status line, and the leg as the ledger holds it. A box that reads right while the
// ledger is wrong must fail.
class PintrelControls : public TicketFixture {
 protected:
  ui::pintrel::layout::M2_ui::Ui_Form& u() { return ticket->ui(); }
  RecentRiskStrip& strip() { return *ticket->recent_strip(); }
  // Ticket calls and strip sends are counted apart, so both counters have to reach zero. Waiting
  // for one alone would let a test read the ledger while the other worker is still changing it.
  void settle() { VL_TRY_VERIFY_WITH_TIMEOUT(ticket->calls_in_flight() == 0 && strip().in_flight() == 0, 10000); }
  // The lots amount as committed to the settings document (the service holds a typed one first).
  std::string stored_amount() {
    // Reads the engine's settings and not svc->amount(), which already returns a typed amount
    // before it is written. A missing, non-string or non-object entry reads as an empty string, so
    // callers need no check of their own.
    const auto td = svc->engine().settings().trade_defaults;
    return td.is_object() && td.contains("amount") && td["amount"].is_string() ? td["amount"].get<std::string>()
                                                                               : std::string();
  }
  void load_nifty(double at = 25'000) {
    spot(at);
    ticket->_load_chain(QStringLiteral("NIFTY"));
  }
  // One CE buy on Dhan at 120; returns the leg.
  engine::Trade open_leg() {
    // Leaves Dhan as the sole ticked account for the rest of the test. The chain is loaded just
    // when there is none, so a second call keeps the strikes and picks of the first.
    svc->set_selected_keys({DHAN});
    if (!svc->market().chain()) load_nifty();
    price(nifty(25'000, "CE"), 120);
    ticket->enter("CE", "buy");
    settle();
    // The test clock does not run between calls, so it is moved on a second here to keep the next
    // leg from being opened at the same moment as this one.
    kit.clock.advance_s(1);
    auto leg = svc->most_recent_open();
    // A fatal gtest assertion cannot be used in a function that returns a value, so a failed entry
    // throws instead, carrying the status line as the reason.
    if (!leg) throw std::logic_error("no leg opened: " + status().toStdString());
    return *leg;
  }
  // Looks the leg up again on each call, so comparisons see the present levels and not those
  // copied when the leg was opened. The id must be in the ledger, since the result is dereferenced
  // unchecked.
  engine::Trade leg(const std::string& id) { return *svc->ledger().get_trade(id); }
  void refresh() {
    QCoreApplication::processEvents();  // the service's `changed` marks the running leg unread
    ticket->refresh_prices();
  }
  // Types into a box as the trader does and leaves it.
  void type_and_leave(QLineEdit* box, const QString& text) {
    // QLineEdit::setText does not emit editingFinished, so the signal is raised by hand on the
    // next line. That signal is what makes the strip take the level.
    box->setText(text);
    Q_EMIT box->editingFinished();
    settle();
  }
  // Focus and key tests need a window that is truly active, or setFocus() does not take effect.
  // Callers assert the result, so a desktop that refuses activation fails there and not at some
  // later key.
  bool show_active() {
    ticket->show();
    ticket->activateWindow();
    return QTest::qWaitForWindowActive(ticket.get());
  }
  // Chooses which levels are held at the broker: "None", "SL", "Target" or "Both". The strip's
  // boxes show the change after the next refresh(), so callers refresh before looking at them.
  void terminal(const std::string& mode) {
    svc->engine().update_settings([&](engine::AppSettings& s) { s.order_placing_in_terminal = mode; });
  }
  // A live leg opened with no order at the broker; then its stop is to be held there, so the next
  // level change parks it and waits at the gated broker.
  engine::Trade parked_later() {
    // The order of steps matters. Live mode comes first so the leg is a live one, and the entry is
    // filled while the adapter still fills at once. Filling is switched off afterwards, so that a
    // stop sent later stays resting.
    svc->set_mode("live");
    const auto l = open_leg();
    for (const auto& a : adapters)
      if (a->adapter_name() == "DhanLive") a->fill_at_once = false;  // a parked stop rests at the broker
    // The levels are set before the terminal mode is switched to "SL", so this call parks nothing.
    // The first level change a test makes afterwards is then the one that reaches the broker.
    svc->engine().set_sl_target(l.id, 90, 130);
    terminal("SL");
    refresh();
    return l;
  }
};

// ---- Recent Trade strip --------------------------------------------------------------------------------

TEST_F(PintrelControls, StripShowsSendsAndRefusesLevels) {
  refresh();
  EXPECT_TRUE(u().rt_sl_inp->text().isEmpty());
  EXPECT_FALSE(u().rt_sl_inp->isEnabled());  // no running leg: empty and locked
  EXPECT_FALSE(u().rt_tr_p->isEnabled());

  const auto l = open_leg();
  svc->engine().set_sl_target(l.id, 90, 130);
  refresh();
  EXPECT_EQ(u().rt_sl_inp->text(), QStringLiteral("90"));
  EXPECT_EQ(u().rt_tr_inp->text(), QStringLiteral("130"));
  ASSERT_TRUE(u().rt_sl_inp->isEnabled());

  // One edit in the strip: the text typed, the exact status line expected, both levels as the
  // ledger should hold them afterwards, and how many sends the edit may cost.
  struct Case {
    const char* name;
    QLineEdit* box;
    QString typed;
    QString said;
    std::optional<double> sl, target;
    int sends;
  };
  // The rows build on each other and must keep their order. The second types the 95 that the first
  // one set, which is why it sends nothing, and the target stays at 130 through each refusal until
  // the last row clears it.
  const Case cases[] = {
      {"stop to 95", u().rt_sl_inp, "95", "Stoploss Updated", 95, 130, 1},
      {"leaving again sends nothing", u().rt_sl_inp, "95", "", 95, 130, 0},
      // The last price is 120: a level already passed would close the BUY at once.
      {"stop at or above the price refused", u().rt_sl_inp, "120",
       "Stoploss 120 is at or above the last price 120: it would close the position at once. Nothing was sent.", 95,
       130, 0},
      {"target below the price refused", u().rt_tr_inp, "30",
       "Target 30 is at or below the last price 120: it would close the position at once. Nothing was sent.", 95, 130,
       0},
      {"target 0 refused", u().rt_tr_inp, "0", "Target cannot be 0", 95, 130, 0},
      {"unreadable target refused", u().rt_tr_inp, "abc", "Target cannot be 0", 95, 130, 0},
      {"empty target clears it", u().rt_tr_inp, "", "Target Updated", 95, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the status first lets a row that expects no words be told from one still showing
    // the words of the row before.
    ticket->_say(QString());
    const int before = strip().sent();
    type_and_leave(c.box, c.typed);
    EXPECT_EQ(status(), c.said);
    EXPECT_EQ(strip().sent() - before, c.sends);
    EXPECT_EQ(leg(l.id).sl_price, c.sl);
    EXPECT_EQ(leg(l.id).target_price, c.target);
    // A refused figure does not stay in the box as if it were the level.
    if (c.sends == 0 && !c.said.isEmpty()) {
      // After a refusal the box returns to the level still in force: a stop typed as 120 goes back
      // to 95, a target typed as 30 goes back to 130. Had the leg no such level, the box would be
      // empty.
      const auto level = c.box == u().rt_sl_inp ? c.sl : c.target;
      EXPECT_EQ(c.box->text(), level ? QString::number(*level) : QString());
    }
  }
}

// One press opens a leg per ticked account, but the strip moves the newest one only: its word says
// which, so a stop is never believed set on every account.
TEST_F(PintrelControls, StripNamesTheOnlyAccountWhoseLegALevelMoved) {
  load_nifty();
  svc->set_selected_keys({DHAN, ZERODHA});
  price(nifty(25'000, "CE"), 120);
  ticket->enter("CE", "buy");
  settle();
  refresh();
  const auto shown = svc->most_recent_open();
  ASSERT_TRUE(shown);
  ASSERT_EQ(svc->ledger().open_trades(runtime::PintrelService::APP_TYPE).size(), 2u);
  type_and_leave(u().rt_sl_inp, QStringLiteral("95"));
  // Either account's leg may be the newest, so the expected name is worked out from the leg the
  // strip shows and does not assume an order of placing.
  const QString account =
      shown->account_key == DHAN ? QStringLiteral("Dhan 1100001") : QStringLiteral("Zerodha ZR1234");
  EXPECT_EQ(status(), QStringLiteral("Stoploss Updated on ") + account + QStringLiteral(" only"));
  for (const auto& t : svc->ledger().open_trades(runtime::PintrelService::APP_TYPE))
    EXPECT_EQ(t.sl_price, t.id == shown->id ? std::optional<double>(95) : std::nullopt) << t.account_key;
}

// Walks the four terminal modes to show that a level held at the broker is locked in the strip,
// together with its plus and minus buttons, while the other level stays open to edits. An index
// level locks its box too, but is not shown as a price.
TEST_F(PintrelControls, TerminalLocksAndIndexLevelsGreyTheBoxes) {
  const auto l = open_leg();
  svc->engine().set_sl_target(l.id, 90, 130);
  struct Case {
    const char* mode;
    bool sl_on, tr_on;
  };
  for (const Case& c :
       {Case{"None", true, true}, Case{"SL", false, true}, Case{"Target", true, false}, Case{"Both", false, false}}) {
    SCOPED_TRACE(c.mode);
    terminal(c.mode);
    refresh();
    EXPECT_EQ(u().rt_sl_inp->text(), QStringLiteral("90"));  // held at the broker: still on show
    EXPECT_EQ(u().rt_sl_inp->isEnabled(), c.sl_on);
    EXPECT_EQ(u().rt_sl_p->isEnabled(), c.sl_on);
    EXPECT_EQ(u().rt_sl_m->isEnabled(), c.sl_on);
    EXPECT_EQ(u().rt_tr_inp->isEnabled(), c.tr_on);
  }
  terminal("None");
  // A stop at an index level: shown empty and locked, the target still live.
  engine::RuntimeControls rc = leg(l.id).controls();
  // 24,800 is a level of the index, not a price of the option. Shown in a box of option prices it
  // would be read as a stop far above the 120 the leg trades at, so the box must be empty.
  rc.sl = 24'800;
  rc.sl_unit = "underlying";
  svc->engine().set_controls(l.id, rc);
  refresh();
  EXPECT_TRUE(u().rt_sl_inp->text().isEmpty());
  EXPECT_FALSE(u().rt_sl_inp->isEnabled());
  EXPECT_TRUE(u().rt_tr_inp->isEnabled());
}

// Stop and target are saved together in one set of controls, so sending a new target must carry
// the stop's unit and figure through unchanged. If the index level were rewritten as an option
// price, the stop would mean something else.
TEST_F(PintrelControls, EditingTheTargetKeepsAnIndexLevelStop) {
  const auto l = open_leg();
  engine::RuntimeControls rc = leg(l.id).controls();
  rc.sl = 24'800;
  rc.sl_unit = "underlying";
  rc.target = 30;
  rc.target_unit = "points";
  svc->engine().set_controls(l.id, rc);
  // Taken before the edit and compared afterwards, so the check holds whatever option price, if
  // any, the engine keeps for a stop on the index.
  const auto stop = leg(l.id).sl_price;
  refresh();
  type_and_leave(u().rt_tr_inp, QStringLiteral("160"));
  EXPECT_EQ(status(), QStringLiteral("Target Updated"));
  const auto after = leg(l.id);
  EXPECT_EQ(after.target_price, std::optional<double>(160));
  EXPECT_EQ(after.controls().sl_unit, "underlying");
  EXPECT_DOUBLE_EQ(after.controls().sl, 24'800);
  EXPECT_EQ(after.sl_price, stop);
}

// The strip still belongs to the first leg when the box is left, while the newest leg is already
// another one. The 80 must reach neither: the first keeps its 90, the second stays without a stop,
// and the box turns empty to match the second.
TEST_F(PintrelControls, ALegOpenedAfterTheRefreshIsNotTouched) {
  const auto first = open_leg();
  svc->engine().set_sl_target(first.id, 90, 130);
  refresh();
  const auto second = open_leg();  // from elsewhere, before the next refresh
  type_and_leave(u().rt_sl_inp, QStringLiteral("80"));
  EXPECT_EQ(strip().sent(), 0);
  EXPECT_EQ(leg(first.id).sl_price, std::optional<double>(90));
  EXPECT_FALSE(leg(second.id).sl_price.has_value());
  EXPECT_TRUE(u().rt_sl_inp->text().isEmpty());  // the strip now shows the newer leg
  // The typed level was not dropped without a word.
  EXPECT_EQ(status(),
            QStringLiteral("A newer position opened: the level typed was not sent. Its levels are shown now."));
}

TEST_F(PintrelControls, ReturnInABoxAppliesItAndPlacesNoEntry) {
  const auto l = open_leg();
  refresh();
  ASSERT_TRUE(show_active());
  u().rt_tr_inp->setFocus();
  u().rt_tr_inp->clear();
  QTest::keyClicks(u().rt_tr_inp, QStringLiteral("150"));
  // Return is also the ticket's entry key when no field has the focus, so the count of legs is
  // taken before the press to prove that the box kept the key to itself.
  const auto legs = open_legs();
  QTest::keyClick(u().rt_tr_inp, Qt::Key_Return);
  settle();
  EXPECT_EQ(strip().sent(), 1);  // Return and the end of editing: one change
  EXPECT_EQ(leg(l.id).target_price, std::optional<double>(150));
  EXPECT_EQ(open_legs(), legs);
  EXPECT_EQ(ticket->calls_in_flight(), 0);
  EXPECT_EQ(status(), QStringLiteral("Target Updated"));
}

// Ten steps of 1 take the target from 130 to 140. The first press goes out and waits at the
// broker, and the nine behind it fold into a single later send carrying the final figure, so two
// sends are enough for ten presses.
TEST_F(PintrelControls, TenQuickPlusPressesSendTwoAndEndAtTheLast) {
  const auto l = parked_later();
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(10);
  // The broker is shut before the first click, so that the first send cannot finish between
  // presses. Otherwise the number of sends would depend on timing.
  broker.close();
  for (int i = 0; i < 10; ++i) u().rt_tr_p->click();
  // Makes sure that a worker has really reached the broker. Without this the timer check below
  // could pass before anything was being held.
  ASSERT_TRUE(broker.wait_for_waiters(1));
  // The GUI keeps running while the change waits at the broker, held until the test opens it.
  ticks = 0;
  // The counter was set back to zero after the worker began to wait, so these ticks of a 10 ms
  // timer all fall within the wait. A GUI thread blocked on the broker would leave it at zero.
  VL_TRY_VERIFY(ticks > 3);
  EXPECT_EQ(strip().in_flight(), 1);
  ticket->refresh_prices();  // a refresh never overwrites the box being sent
  EXPECT_EQ(u().rt_tr_inp->text(), QStringLiteral("140"));
  broker.open();
  settle();
  EXPECT_EQ(strip().sent(), 2);
  EXPECT_EQ(leg(l.id).target_price, std::optional<double>(140));
  EXPECT_EQ(status(), QStringLiteral("Target Updated"));
}

// A target typed in the strip is saved and the leg's parked stop goes to the broker with it; the
// broker refuses the stop: the strip says so, naming the leg and the account with the broker's
// sentence, not "Target Updated".
TEST_F(PintrelControls, StripNamesAParkedOrderTheBrokerRefused) {
  // The leg is opened while the adapter still accepts orders, and the refusing script is put in
  // place afterwards. Set any earlier it would refuse the entry, and there would be no leg to
  // move.
  const auto l = parked_later();
  for (const auto& a : adapters)
    if (a->adapter_name() == "DhanLive")
      a->set_script([](const engine::OrderRequest&) { return fakes::ScriptedAdapter::Answer::refuse; });
  ticket->_say(QString());
  type_and_leave(u().rt_tr_inp, QStringLiteral("140"));
  // The refusal does not undo the level: 140 stays in the ledger although the broker turned the
  // order down. That is why the message must say both that the levels are saved and that the
  // parked order did not move.
  EXPECT_EQ(leg(l.id).target_price, std::optional<double>(140));
  const QString said = status();
  EXPECT_TRUE(said.startsWith(QStringLiteral("Levels saved, but the broker did not move the parked order. ")))
      << said.toStdString();
  // The order named is the stop, although the target was the box edited, because in "SL" mode the
  // stop is what rests at the broker.
  EXPECT_TRUE(said.contains(ui::display_symbol(leg(l.id)) + QStringLiteral(" stop-loss on ") +
                            ui::account_label(*svc, l.account_key) +
                            QStringLiteral(": Broker refused the order: RMS margin")))
      << said.toStdString();
}

// ---- arrows ------------------------------------------------------------------------------------------

TEST_F(PintrelControls, ArrowsStepTheFocusedField) {
  load_nifty(25'000);
  ASSERT_TRUE(show_active());
  struct Case {
    const char* name;
    QLineEdit* field;
    QString before;
    Qt::Key key;
    QString after;
  };
  // The amount steps to whole figures, so 2.5 goes to 3 and not 3.5, while a target keeps its
  // fraction and goes from 7.5 to 8.5. Stepping down stops at 0, and an empty box counts as 0.
  const Case cases[] = {{"amount 2.5 up", u().qty, "2.5", Qt::Key_Up, "3"},
                        {"stop 0.5 down", u().sl, "0.5", Qt::Key_Down, "0"},
                        {"target 0 down", u().target, "", Qt::Key_Down, "0"},
                        {"target 7.5 up", u().target, "7.5", Qt::Key_Up, "8.5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.field->setFocus();
    c.field->setText(c.before);
    QTest::keyClick(c.field, c.key);
    EXPECT_EQ(c.field->text(), c.after);
  }
  // An amount is written after a pause, so the held one is pushed out before the stored value is
  // read.
  ticket->flush_amount();
  EXPECT_EQ(stored_amount(), "3");  // a stepped amount is the amount traded

  // A strike box moves one listed strike and arms it; the last strike stays.
  u().strike->setFocus();
  // The starting index is read and not assumed. Up must land on the next strike in the list, and
  // the armed CE strike must agree with the text now shown, since that is what an entry would
  // trade.
  const int at = u().strike->currentIndex();
  QTest::keyClick(u().strike, Qt::Key_Up);
  EXPECT_EQ(u().strike->currentIndex(), at + 1);
  EXPECT_EQ(svc->armed("CE")->strike, u().strike->currentText().toDouble());
  // Moves the index by 1,000 points, enough for a box that still followed the money to jump to
  // another strike.
  spot(26'000);
  ticket->refresh_prices();  // a pick: the money is no longer followed
  EXPECT_EQ(u().strike->currentIndex(), at + 1);
  // Goes to the end of the list to show that Up does not wrap round to the lowest strike or leave
  // the box blank.
  u().strike->setCurrentIndex(u().strike->count() - 1);
  const QString last = u().strike->currentText();
  QTest::keyClick(u().strike, Qt::Key_Up);
  EXPECT_EQ(u().strike->currentText(), last);
}

// Up in the stop box acts as a press of its plus button: 90 becomes 91 and is sent at once,
// without leaving the box. With the stop held at the broker, the same key must change neither the
// ledger nor the text.
TEST_F(PintrelControls, UpOnTheStopBoxPressesPlusAndALockedBoxSwallowsIt) {
  const auto l = open_leg();
  svc->engine().set_sl_target(l.id, 90, 130);
  refresh();
  ASSERT_TRUE(show_active());
  u().rt_sl_inp->setFocus();
  QTest::keyClick(u().rt_sl_inp, Qt::Key_Up);
  settle();
  EXPECT_EQ(leg(l.id).sl_price, std::optional<double>(91));
  EXPECT_EQ(status(), QStringLiteral("Stoploss Updated"));
  terminal("SL");
  refresh();
  QTest::keyClick(u().rt_sl_inp, Qt::Key_Up);
  settle();
  EXPECT_EQ(leg(l.id).sl_price, std::optional<double>(91));
  EXPECT_EQ(u().rt_sl_inp->text(), QStringLiteral("91"));
}

// ---- keys, modes and toggles -----------------------------------------------------------------------

TEST_F(PintrelControls, EveryKeyCallsItsHandlerOnce) {
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  price(nifty(25'000, "PE"), 110);
  svc->set_selected_keys({DHAN});
  ASSERT_TRUE(show_active());
  // Trading letters act when the focus is outside a typing field, so a button is given it here. In
  // a line edit the same keys would belong to the text.
  u().entryButton->setFocus();  // no typing field has the focus
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    std::function<bool()> done;
  };
  // Checks the side and the option type of the newest leg, since a count alone would not notice a
  // key wired to the wrong button.
  auto newest = [this](const char* type, const char* dir) {
    const auto l = svc->most_recent_open();
    return l && l->direction == dir && l->raw.value("option_type", std::string()) == type;
  };
  // The leg counts are running totals, so the rows depend on their order: five letters and Return
  // bring them to 6, X takes one away, D and F are judged by their status words, and C closes
  // whatever is left.
  const Case cases[] = {
      {Qt::Key_Q, Qt::NoModifier, [&] { return open_legs() == 1 && newest("CE", "buy"); }},
      {Qt::Key_W, Qt::NoModifier, [&] { return open_legs() == 2 && newest("CE", "sell"); }},
      {Qt::Key_A, Qt::NoModifier, [&] { return open_legs() == 3 && newest("PE", "buy"); }},
      {Qt::Key_S, Qt::NoModifier, [&] { return open_legs() == 4 && newest("PE", "sell"); }},
      {Qt::Key_Z, Qt::NoModifier, [&] { return open_legs() == 5 && newest("CE", "buy"); }},
      {Qt::Key_Return, Qt::NoModifier, [&] { return open_legs() == 6; }},
      {Qt::Key_X, Qt::NoModifier, [&] { return open_legs() == 5; }},
      {Qt::Key_D, Qt::NoModifier, [&] { return status().startsWith(QStringLiteral("Flipped")); }},
      {Qt::Key_F, Qt::NoModifier, [&] { return status().startsWith(QStringLiteral("Flipped")); }},
      {Qt::Key_C, Qt::NoModifier, [&] { return open_legs() == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QKeySequence(c.key).toString().toStdString());
    ticket->_say(QString());
    kit.clock.advance_s(1);
    // The key goes to whichever widget holds the focus, as a real key press would. If a handler
    // moved the focus into a field, the rows after it would fail.
    QTest::keyClick(QApplication::focusWidget(), c.key, c.mods);
    settle();
    EXPECT_TRUE(c.done()) << status().toStdString() << " legs " << open_legs();
  }
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Question, Qt::ShiftModifier);
  ASSERT_EQ(ticket->findChildren<ui::ShortcutsDialog*>().size(), 1);
  EXPECT_TRUE(ticket->findChildren<ui::ShortcutsDialog*>().front()->isVisible());
  // Asking again must return the dialog that is already open. The count of dialogs under the
  // ticket stays at one, so pressing the key repeatedly does not pile up windows.
  auto* list = ticket->show_shortcuts();
  EXPECT_EQ(ticket->findChildren<ui::ShortcutsDialog*>().size(), 1);  // one list, however often
  list->close();
  // The list had taken the activation, so the ticket is made active again before Escape is tried.
  // Escape then has to hide the ticket itself.
  ticket->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(ticket.get()));
  QTest::keyClick(u().entryButton, Qt::Key_Escape);
  EXPECT_FALSE(ticket->isVisible());
}

// The CE is given a price so that a key slipping through would not be held back by a missing
// quote. The letters include the trading keys, and Return is tried last because it both ends
// editing and, outside a field, enters.
TEST_F(PintrelControls, LettersTypedIntoAFieldNeverTrade) {
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  ASSERT_TRUE(show_active());
  u().target->setFocus();
  QTest::keyClicks(u().target, QStringLiteral("qwaszxcdf"));
  QTest::keyClick(u().target, Qt::Key_Return);
  settle();
  EXPECT_EQ(open_legs(), 0u);
  EXPECT_EQ(ticket->calls_in_flight(), 0);
}

TEST_F(PintrelControls, ALetterPressedOnASelectedLevelLeavesTheLevel) {
  load_nifty(25'000);
  ASSERT_TRUE(show_active());
  for (QLineEdit* box : {u().sl, u().target, u().xx, u().sl_to_cost}) {
    // The trailing and move-to-cost boxes are disabled until their switches are ticked. They are
    // enabled by hand here, because the rule under test is about what a box accepts and not about
    // its switch.
    box->setEnabled(true);
    box->setText(QStringLiteral("20"));
    box->setFocus();
    // With the whole text selected, the next accepted character replaces it. A letter let through
    // would therefore wipe the 20, not merely be added to it. B is no trading key and S is one,
    // and both must leave the text alone.
    box->selectAll();  // as Tab leaves it
    QTest::keyClick(box, Qt::Key_B);
    QTest::keyClick(box, Qt::Key_S);
    EXPECT_EQ(box->text(), QStringLiteral("20")) << box->objectName().toStdString();
  }
  settle();
  EXPECT_EQ(open_legs(), 0u);  // a letter in a field is never a trading key either
  // Figures are still typed as ever, a minus sign included (refused with words at the press).
  u().sl->clear();
  QTest::keyClicks(u().sl, QStringLiteral("-12.5"));
  EXPECT_EQ(u().sl->text(), QStringLiteral("-12.5"));
}

TEST_F(PintrelControls, TheGridOffUntilScalpingModeSaysSoAndLooksOff) {
  load_nifty(25'000);
  u().quick_checkbox->setChecked(false);
  ticket->resize(900, 700);
  ticket->show();
  QPushButton* buy = u().ce_buy;
  ASSERT_FALSE(buy->isEnabled());
  EXPECT_EQ(buy->toolTip(), QStringLiteral("Tick Scalping Mode to trade from this grid."));
  // Samples a pixel midway across and two pixels below the top edge, above the caption, so the
  // colour read is the button's fill and not a letter of its text.
  const auto middle = [](QWidget* w) { return w->grab().toImage().pixelColor(w->width() / 2, 2); };
  // Adds up the differences of the three colour channels and accepts less than 24 in all, so
  // slight shading passes: 5 off in each channel gives 15 and counts as near, 10 off in each gives
  // 30 and does not.
  const auto near = [](const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 24;
  };
  // Drawn as the plain surface, not a faded buy colour.
  EXPECT_TRUE(near(middle(buy), QColor(ui::theme::SURFACE_2))) << middle(buy).name().toStdString();
  u().quick_checkbox->setChecked(true);
  ASSERT_TRUE(buy->isEnabled());
  EXPECT_TRUE(buy->toolTip().isEmpty());
  EXPECT_FALSE(near(middle(buy), QColor(ui::theme::SURFACE_2))) << middle(buy).name().toStdString();
}

TEST_F(PintrelControls, ButtonsCycleAndTheOrderTypeGovernsThePrice) {
  load_nifty(25'000);
  // The button begins at CE and comes back to it after three presses. In a Qt button text "&&"
  // stands for one visible ampersand, so the middle state reads CE&PE on screen.
  for (const char* want : {"PE", "CE&&PE", "CE"}) {
    u().cepe->click();
    EXPECT_EQ(u().cepe->text(), QString::fromLatin1(want));
  }
  EXPECT_TRUE(svc->armed("CE"));
  u().buysell->click();
  EXPECT_EQ(u().buysell->text(), QStringLiteral("SELL"));
  u().buysell->click();
  EXPECT_EQ(u().buysell->text(), QStringLiteral("BUY"));

  struct Case {
    const char* type;
    bool price_on;
    const char* placeholder;
    bool trigger;
  };
  // Each row picks a type different from the row before, because choosing the current one again
  // raises no change signal in a combo box and the price typed on purpose would not be cleared.
  for (const Case& c : {Case{"UNDERLYING", true, "Index level", false}, Case{"MARKET", false, "Price", false},
                        Case{"BUY ABOVE/SELL BELOW", true, "Price", true}, Case{"LIMIT", true, "Price", false}}) {
    SCOPED_TRACE(c.type);
    // A price typed for one order type must not carry over to another: 12 could be an option price
    // under LIMIT and an index level under UNDERLYING. Changing the type empties the box.
    u().order_price->setText(QStringLiteral("12"));
    u().mkt_lmt_box->setCurrentText(QString::fromLatin1(c.type));
    EXPECT_TRUE(u().order_price->text().isEmpty());
    EXPECT_EQ(u().order_price->isEnabled(), c.price_on);
    EXPECT_EQ(u().order_price->placeholderText(), QString::fromLatin1(c.placeholder));
    // The ticket is not shown in this test, so isVisible() would be false for its children in any
    // case. isHidden() tells whether the trigger box itself was hidden.
    EXPECT_EQ(!u().order_trigger->isHidden(), c.trigger);
  }
}

TEST_F(PintrelControls, ScalpingModeEnablesTheGridPerSegment) {
  struct Case {
    const char* segment;
    bool ticked;
    bool grid, entry, strike, quick;
  };
  // In Index Options the tick swaps the two ways to trade: the grid comes on as the entry form
  // goes off. In the futures and equity segments the tick has no effect, the form stays on, and
  // the strike box and the tick box itself are disabled.
  const Case cases[] = {{"Index Options", false, false, true, true, true},
                        {"Index Options", true, true, false, false, true},
                        {"Index Futures", true, false, true, false, false},
                        {"Equity", true, false, true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.segment) + (c.ticked ? " ticked" : ""));
    svc->set_segment(c.segment);
    if (std::string(c.segment) == "Index Options") spot(25'000);
    ticket->reload_symbols();
    u().quick_checkbox->setChecked(c.ticked);
    EXPECT_EQ(u().ce_buy->isEnabled(), c.grid);
    EXPECT_EQ(u().pe_stk->isEnabled(), c.grid);
    EXPECT_EQ(u().scalp_launch->isEnabled(), c.grid);
    EXPECT_EQ(u().entryButton->isEnabled(), c.entry);
    EXPECT_EQ(u().mkt_lmt_box->isEnabled(), c.entry);
    EXPECT_EQ(u().strike->isEnabled(), c.strike);
    EXPECT_EQ(u().quick_checkbox->isEnabled(), c.quick);
    if (c.quick) {  // a segment with options: the option button is emptied exactly in Scalping Mode
      EXPECT_EQ(u().cepe->text().isEmpty(), c.grid);
    }
  }
  // The last row left the ticket in Equity, where the grid and its launch button are off, so the
  // options segment is brought back before the pop-out is opened.
  svc->set_segment("Index Options");
  ticket->reload_symbols();
  u().quick_checkbox->setChecked(true);
  auto* panel = ticket->open_scalp_panel();
  ASSERT_TRUE(panel->isVisible());
  u().quick_checkbox->setChecked(false);
  EXPECT_FALSE(panel->isVisible());  // off closes the pop-out
  EXPECT_EQ(u().cepe->text(), QStringLiteral("CE"));
}

TEST_F(PintrelControls, AmountAndSwitches) {
  load_nifty(25'000);
  ASSERT_TRUE(show_active());
  u().qty->setFocus();
  u().qty->clear();
  // Typed key by key, because setText does not count as an edit by the user. The hint is the
  // number of lots times the lot size: 12 lots of 75 give 900, and 2 lots further down give 150.
  QTest::keyClicks(u().qty, QStringLiteral("12"));
  EXPECT_EQ(u().qty_Label->text(), QStringLiteral("(900)"));  // the hint follows at once
  EXPECT_EQ(svc->amount(), "12");                             // read back as typed
  EXPECT_NE(stored_amount(), "12");                           // the write waits for a pause
  VL_TRY_COMPARE(stored_amount(), std::string("12"));
  u().qty->setText(QString());
  QTest::keyClicks(u().qty, QStringLiteral("2"));
  EXPECT_EQ(u().qty_Label->text(), QStringLiteral("(150)"));
  u().qty_up->click();
  EXPECT_EQ(u().qty->text(), QStringLiteral("3"));
  ticket->flush_amount();
  EXPECT_EQ(stored_amount(), "3");

  // A typed amount is written at once, before the pause, by each of these. No event loop turn
  // runs between the keys and the check, so the service's own timer cannot be what wrote it.
  struct Flush {
    const char* name;
    std::function<void()> act;
  };
  const Flush flushes[] = {
      {"an entry", [&] { ticket->enter("CE", "buy"); }},
      {"stop", [&] { ticket->stop(); }},
  };
  // Starts at 4 because 3 is what is stored by now, and goes up by one each time. Every typed
  // amount thus differs from the stored one, and the check before each action proves that it is
  // still unwritten.
  int n = 4;
  for (const auto& f : flushes) {
    SCOPED_TRACE(f.name);
    u().qty->setFocus();
    u().qty->clear();
    const std::string typed = std::to_string(n++);
    QTest::keyClicks(u().qty, QString::fromStdString(typed));
    ASSERT_NE(stored_amount(), typed);
    f.act();
    EXPECT_EQ(stored_amount(), typed);
  }
  // The entry above has put a call on a worker, which has to finish before the amount switch is
  // flipped.
  settle();

  // A lots figure still held when the switch flips never lands in the capital box later.
  u().qty->clear();
  QTest::keyClicks(u().qty, QStringLiteral("7"));
  u().lots_cap->setChecked(true);
  // Twice the quiet time is long enough for a held write to go off, had the switch not dropped it.
  // Checking at once would pass even with a late write still to come.
  QTest::qWait(2 * static_cast<int>(runtime::SettingsWrites::QUIET.count()));
  const auto td = svc->engine().settings().trade_defaults;
  // The "?" fallback tells a missing key from an empty one: the capital amount has to be there and
  // be empty. A 7 here would be seven lots turned into a sum of money.
  EXPECT_EQ(td.value("capital_amount", std::string("?")), "");
  EXPECT_EQ(svc->amount(), "");
  u().lots_cap->setChecked(false);

  // Lots to capital empties the amount; back to lots it stays empty.
  u().lots_cap->setChecked(true);
  EXPECT_TRUE(u().qty->text().isEmpty());
  EXPECT_TRUE(u().qty_Label->text().isEmpty());
  u().lots_cap->setChecked(false);
  EXPECT_TRUE(u().qty->text().isEmpty());

  u().TSL->setChecked(true);
  EXPECT_TRUE(u().xx->isEnabled() && u().yy->isEnabled() && u().TSL_pts_mtm->isEnabled());
  u().xx->setText(QStringLiteral("4"));
  u().TSL->setChecked(false);
  EXPECT_FALSE(u().xx->isEnabled() || u().yy->isEnabled() || u().TSL_pts_mtm->isEnabled());
  EXPECT_EQ(u().xx->text(), QStringLiteral("4"));  // disabled keeps its value
  u().T2C->setChecked(true);
  EXPECT_TRUE(u().sl_to_cost->isEnabled() && u().sl_to_cost_pts_mtm->isEnabled());
}

TEST_F(PintrelControls, AutomaticExitsSoundAndGlobalExitsSayTheirRule) {
  // The amount is shown with digit grouping and two decimals. With no amount the figure is left
  // out, an underlying exit shows none even when given 0, and with no rule at all the general
  // words are used.
  EXPECT_EQ(ScalperDashboard::global_exit_words(std::string("GLOBAL_LOCK_TRAIL_HIT"), 1234.5),
            QStringLiteral("!! Lock n Trail Profit Hit 1,234.50 !!"));
  EXPECT_EQ(ScalperDashboard::global_exit_words(std::string("GLOBAL_LOSS_HIT"), std::nullopt),
            QStringLiteral("!! Global SL Hit !!"));
  EXPECT_EQ(ScalperDashboard::global_exit_words(std::string("GLOBAL_UNDERLYING_LOW_HIT"), 0.0),
            QStringLiteral("!! Underlying Level Hit !!"));
  EXPECT_EQ(ScalperDashboard::global_exit_words(std::nullopt, std::nullopt), QStringLiteral("!! Global Exit Hit !!"));
  // start() comes first because the ticket has to be listening when the changes are emitted. Three
  // of the five actions are automatic exits and sound once each; "settings" and "tick" must stay
  // silent.
  ticket->start();
  for (const char* action : {"risk_exit", "terminal_exit", "global_risk_exit", "settings", "tick"})
    Q_EMIT svc->changed(QString::fromLatin1(action), QString());
  QCoreApplication::processEvents();
  EXPECT_EQ(sounded("exit"), 3);
  EXPECT_EQ(status(), QStringLiteral("!! Global Exit Hit !!"));
  ticket->stop();
}

TEST_F(PintrelControls, ABurstOfChangesCostsOneFiguresRefresh) {
  ticket->start();
  // Lets the refresh that start() itself may ask for run before the count is taken, so it is not
  // put down to the burst.
  QCoreApplication::processEvents();
  const int before = ticket->figure_refreshes();
  // No event loop turn runs between the 50 signals, so they all arrive before the ticket can act
  // on the first one. The events are then processed twice, to catch a second refresh that the
  // first might have queued.
  for (int i = 0; i < 50; ++i) Q_EMIT svc->changed(QStringLiteral("risk_level_update"), QString());
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(ticket->figure_refreshes() - before, 1);
  ticket->stop();
}

// ---- global exit cards ------------------------------------------------------------------------------

TEST_F(PintrelControls, GlobalCardsCheckedAndSaved) {
  ticket->load_global_settings();
  // With no rule saved the cards start unticked and their fields locked, yet the Update button
  // stays enabled. It has to, because unticking a card and pressing Update is how a rule is
  // switched off.
  EXPECT_FALSE(u().glob->isChecked() || u().under_exit->isChecked() || u().trail_exit->isChecked());
  EXPECT_FALSE(u().profit->isEnabled());
  EXPECT_TRUE(u().updateButton->isEnabled());
  struct Case {
    const char* name;
    std::function<void()> fill;
    QString said;
    std::function<bool(const engine::GlobalSettings&)> saved;
  };
  // Reloads the cards before filling them, so whatever the row before typed and had refused is
  // replaced by the saved values and cannot leak into this one.
  auto mtm = [this](const char* p, const char* l, const char* x, const char* y) {
    ticket->load_global_settings();
    u().glob->setChecked(true);
    u().profit->setText(QString::fromLatin1(p));
    u().loss->setText(QString::fromLatin1(l));
    u().profit_x->setText(QString::fromLatin1(x));
    u().profit_y->setText(QString::fromLatin1(y));
  };
  auto lock = [this](const char* a, const char* b) {
    ticket->load_global_settings();
    u().trail_exit->setChecked(true);
    u().trail_first_lock->setText(QString::fromLatin1(a));
    u().trail_first_profit_lock->setText(QString::fromLatin1(b));
  };
  auto unchanged = [](const engine::GlobalSettings& g) { return g.mtm_profit == 0 && g.mtm_loss == 0; };
  // The rows share one saved state, so their order counts. Nothing is saved until "1,000" is
  // accepted as 1000. The next row types a good 2000 beside a bad "1k", and 1000 must remain: one
  // unreadable field refuses the whole card.
  const Case cases[] = {
      {"X and Y without L", [&] { mtm("", "", "10", "5"); }, "For Trail Need L", unchanged},
      {"X and L without Y", [&] { mtm("", "700", "10", ""); },
       "Global trailing stop loss requires both X and Y values.", unchanged},
      {"digit groups", [&] { mtm("1,000", "", "", ""); }, "Exit Condition(s) Updated",
       [](const engine::GlobalSettings& g) { return g.mtm_profit == 1000; }},
      {"not a number", [&] { mtm("2000", "1k", "", ""); }, "Global MTM Exit, L: \"1k\" is not a number.",
       [](const engine::GlobalSettings& g) { return g.mtm_profit == 1000 && g.mtm_loss == 0; }},
      {"lock below profit", [&] { lock("1000", "1500"); }, "Profit Reach >= Lock Min Profit.",
       [](const engine::GlobalSettings& g) { return g.lock_first_lock == 0; }},
      {"lock without profit", [&] { lock("1000", ""); }, "Lock Min cannot be 0.",
       [](const engine::GlobalSettings& g) { return g.lock_first_lock == 0; }},
      {"underlying without a price",
       [&] {
         // SENSEX has been given no price in this test, so there is nothing to compare the levels
         // with and they are accepted as typed.
         ticket->load_global_settings();
         u().under_exit->setChecked(true);
         u().under_symbol->setCurrentText(QStringLiteral("SENSEX"));
         u().under_profit->setText(QStringLiteral("90000"));
         u().under_loss->setText(QStringLiteral("70000"));
       },
       "Exit Condition(s) Updated",
       [](const engine::GlobalSettings& g) {
         return g.underlying_high == 90000 && g.underlying_low == 70000 && g.underlying_symbol == "SENSEX";
       }},
      {"underlying under its price",
       [&] {
         // Here the price is known: an upper level of 24000 lies below an index at 25000 and would
         // count as reached already. The refusal leaves the saved rule alone, so the symbol is
         // still SENSEX.
         spot(25'000);
         ticket->load_global_settings();
         u().under_exit->setChecked(true);
         u().under_symbol->setCurrentText(QStringLiteral("NIFTY"));
         u().under_profit->setText(QStringLiteral("24000"));
       },
       "Entered Value < 25000 in H", [](const engine::GlobalSettings& g) { return g.underlying_symbol == "SENSEX"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fill();
    // Cleared after the fill and before the press, so the words checked below come from the Update
    // button.
    ticket->_say(QString());
    u().updateButton->click();
    EXPECT_EQ(status(), c.said);
    EXPECT_TRUE(c.saved(svc->global_settings()));
  }
  // The refused card keeps what was typed.
  EXPECT_EQ(u().under_profit->text(), QStringLiteral("24000"));

  // Unticking a card and pressing Update switches the rule off and empties its fields.
  ticket->load_global_settings();
  // The 1000 saved earlier brings the card back ticked. Without this check the unticking below
  // could pass on a card that was off all along.
  EXPECT_TRUE(u().glob->isChecked());
  u().glob->setChecked(false);
  u().updateButton->click();
  EXPECT_EQ(svc->global_settings().mtm_profit, 0);
  EXPECT_TRUE(u().profit->text().isEmpty());
  EXPECT_FALSE(u().profit->isEnabled());
}

TEST_F(PintrelControls, TheDaysPnlBoundsTheMtmCaps) {
  const auto l = open_leg();  // a CE buy at 120, 75 units
  const double q = static_cast<double>(l.open_quantity);
  // Reaches a wanted result by moving the option's price: 450 over 75 units is 6 points above the
  // entry at 120, so 126, and -500 is about 6.67 points below it. The open leg is the day's one
  // trade, so its running result is the day's.
  auto at_pnl = [&](double pnl) {
    price(nifty(25'000, "CE"), *l.entry_price + pnl / q);
    ticket->load_global_settings();
    u().glob->setChecked(true);
  };
  struct Case {
    double pnl;
    const char* field;
    const char* value;
    QString said;
  };
  // A cap that the day has already passed would fire at once, so it is refused. With -500 on the
  // day a loss cap of 400 is refused and 600 is taken; with 450 a profit cap of 300 is refused and
  // 600 is taken.
  const Case cases[] = {{-500, "loss", "400", "Enter Value < -500 in L"},
                        {-500, "loss", "600", "Exit Condition(s) Updated"},
                        {450, "profit", "300", "Enter Value > 450 in P"},
                        {450, "profit", "600", "Exit Condition(s) Updated"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.value);
    at_pnl(c.pnl);
    EXPECT_NEAR(ticket->day_pnl(), c.pnl, 1e-6);
    (std::string(c.field) == "loss" ? u().loss : u().profit)->setText(QString::fromLatin1(c.value));
    ticket->save_global_settings();
    EXPECT_EQ(status(), c.said);
  }
}

TEST_F(PintrelControls, TypedGlobalValuesSurviveAnEntry) {
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  svc->set_selected_keys({DHAN});
  ticket->start();
  u().glob->setChecked(true);
  u().profit->setText(QStringLiteral("5000"));
  ticket->enter("CE", "buy");  // saves the trade defaults: a `settings` change
  settle();
  // Gives a reload queued by the settings change time to run. Without the wait the typed 5000
  // would still be there simply because nothing had happened yet.
  QTest::qWait(50);
  ASSERT_EQ(open_legs(), 1u);
  EXPECT_EQ(u().profit->text(), QStringLiteral("5000"));
  EXPECT_TRUE(u().glob->isChecked());
  // A change of the saved rules themselves does reload the cards.
  engine::GlobalSettings g = svc->global_settings();
  g.mtm_profit = 7000;
  svc->update_global_settings(g);
  QTest::qWait(50);
  EXPECT_EQ(u().profit->text(), QStringLiteral("7000"));
  ticket->stop();
}

// ---- Advanced pop-out ------------------------------------------------------------------------------

TEST_F(PintrelControls, GluedRectAndColourValue) {
  // The rectangles are given as left, top, right and bottom. The panel starts at the owner's right
  // edge, 900, takes the owner's top and its height of 774 - 50 = 724, and keeps its own width of
  // 320; its own height of 10 is ignored.
  EXPECT_EQ(ui::pintrel::glued_rect(NativeRect{100, 50, 900, 774}, NativeRect{0, 0, 320, 10}),
            QRect(900, 50, 320, 724));
  // The value is laid out as blue, green, red from the high byte down, so #16213a turns into
  // 3a2116. The leading # may be left out, as the next line shows.
  EXPECT_EQ(ui::pintrel::_colorref(QStringLiteral("#16213a")), 0x003a2116u);
  EXPECT_EQ(ui::pintrel::_colorref(QStringLiteral("22d3ee")), 0x00eed322u);
  EXPECT_FALSE(ui::pintrel::set_caption_colour(0, QStringLiteral("#000000"), QStringLiteral("#ffffff")));
}

TEST_F(PintrelControls, AdvancedOpensBesideTheTicketWithoutResizingIt) {
  ticket->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ticket.get()));
  ticket->move(100, 50);
  QCoreApplication::processEvents();
  AdvancedPanel* adv = ticket->_adv_panel();
  ASSERT_NE(adv, nullptr);
  EXPECT_EQ(u().profit->window(), adv);  // the cards live in the pop-out
  // Gives the panel a screen area of known size, so the placing does not depend on the monitor the
  // test runs on. This one is wide enough for the panel to fit beside the ticket.
  adv->set_screen_area(QRect(0, 0, 4000, 2000));
  const QRect before = ticket->frameGeometry();
  u().advanced_btn->click();
  ASSERT_TRUE(adv->isVisible());
  EXPECT_EQ(ticket->frameGeometry(), before);
  // QRect::right() is the last column inside the rectangle, so the column after it is where a
  // panel touching the ticket without overlap begins.
  EXPECT_EQ(adv->geometry().x(), before.right() + 1);
  EXPECT_EQ(adv->geometry().y(), before.top());
  EXPECT_EQ(adv->geometry().height(), before.height());
  EXPECT_TRUE(adv->polling());

  // Nothing moved: the poll lays nothing out; a move is followed.
  const int placed = adv->placements();
  // Calls the poll's own step directly, so the test does not wait for its timer. The counter of
  // placements tells a poll that found nothing to do from one that laid the panel out again in the
  // same spot.
  adv->_keep_up();
  EXPECT_EQ(adv->placements(), placed);
  ticket->move(160, 80);
  QCoreApplication::processEvents();
  adv->_keep_up();
  EXPECT_EQ(adv->geometry().x(), ticket->frameGeometry().right() + 1);

  // Against the screen's right edge it lies over the ticket and stays on the screen.
  const int screen_w = ticket->frameGeometry().right() + 50;
  adv->set_screen_area(QRect(0, 0, screen_w, 2000));
  adv->place();
  EXPECT_EQ(adv->geometry().right(), screen_w - 1);
  EXPECT_LT(adv->geometry().left(), ticket->frameGeometry().right());
  // The cut to 300 below proves something only if the panel would by itself be wider than that.
  ASSERT_GT(adv->content_width(), 300);
  adv->set_screen_area(QRect(0, 0, 300, 2000));
  adv->place();
  EXPECT_EQ(adv->geometry().width(), 300);  // wider than the screen: cut to it

  // Hidden with the ticket, back with it.
  ticket->hide();
  EXPECT_FALSE(adv->isVisible());
  EXPECT_TRUE(adv->hidden_with_anchor());
  // Hiding the ticket hides the panel but keeps its poll running, unlike switching the panel off,
  // where the poll stops too. That difference is what lets it come back along with the ticket.
  EXPECT_TRUE(adv->polling());
  ticket->show();
  EXPECT_TRUE(adv->isVisible());

  u().advanced_btn->click();
  EXPECT_FALSE(adv->isVisible());
  EXPECT_FALSE(adv->polling());
  u().advanced_btn->click();
  EXPECT_TRUE(adv->isVisible());
  // Closing the panel by its own button must also reset the ticket's Advanced state. Otherwise the
  // next press would merely switch off a panel that is already gone, and it would take two presses
  // to open it.
  adv->close();  // its own close button
  EXPECT_FALSE(ticket->advanced());
  u().advanced_btn->click();
  EXPECT_TRUE(adv->isVisible());
  // Just the size is compared, because the ticket was moved on purpose further up.
  EXPECT_EQ(ticket->frameGeometry().size(), before.size());
}

// ---- Scalping Mode pop-out --------------------------------------------------------------------------

TEST_F(PintrelControls, ScalpPanelTradesAndKeepsItsPick) {
  svc->set_selected_keys({DHAN});
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  price(nifty(25'100, "CE"), 80);
  u().quick_checkbox->setChecked(true);
  ScalpPanel* panel = ticket->open_scalp_panel();
  auto& p = panel->ui();
  EXPECT_EQ(p.ce_stk->count(), u().ce_stk->count());
  EXPECT_EQ(p.ce_stk->currentText(), QStringLiteral("25000"));
  EXPECT_EQ(ticket->open_scalp_panel(), panel);  // one pop-out

  // A pick in the pop-out stays armed through the ticket's ticks.
  const int at = p.ce_stk->findText(QStringLiteral("25100"));
  // Changing the index from code does not emit activated, which a combo box keeps for a choice by
  // the user, so the signal is raised by hand on the next line.
  p.ce_stk->setCurrentIndex(at);
  Q_EMIT p.ce_stk->activated(at);
  for (int i = 0; i < 5; ++i) ticket->refresh_prices();
  EXPECT_EQ(svc->armed("CE")->strike, 25'100);
  EXPECT_EQ(u().ce_stk->currentText(), QStringLiteral("25100"));
  panel->refresh();
  EXPECT_EQ(p.ce_box_check->text(), QStringLiteral("CE 25100"));
  EXPECT_EQ(p.ce_ltp->text(), QStringLiteral("(80.00)"));
  // A text that is no number arms nothing; the old target stays.
  p.ce_stk->setEditText(QStringLiteral("abc"));
  EXPECT_EQ(svc->armed("CE")->strike, 25'100);
  // A press trades what its box shows, so a box reading no strike trades nothing.
  p.ce_buy->click();
  EXPECT_EQ(panel->calls_in_flight(), 0);
  EXPECT_EQ(status(), QString::fromLatin1(runtime::SELECT_STRIKE_FIRST));
  p.ce_stk->setEditText(QStringLiteral("25100"));

  QSignalSpy failed(panel, &ScalpPanel::failed);
  // The refusal is expected without any waiting, since a close with no matching leg is turned down
  // before a worker is started. The same words must arrive in the signal and on the ticket's
  // status line.
  p.ce_buy_ex->click();
  ASSERT_EQ(failed.size(), 1);
  EXPECT_EQ(failed.at(0).at(0).toString(), QStringLiteral("No open BUY CE position."));
  EXPECT_EQ(status(), QStringLiteral("No open BUY CE position."));
  p.ce_buy->click();
  VL_TRY_VERIFY_WITH_TIMEOUT(panel->calls_in_flight() == 0, 10000);
  EXPECT_EQ(open_legs(), 1u);
  EXPECT_EQ(sounded("entry"), 1);
  p.ce_buy_ex->click();
  VL_TRY_VERIFY_WITH_TIMEOUT(panel->calls_in_flight() == 0, 10000);
  VL_TRY_COMPARE(open_legs(), 0u);
  EXPECT_EQ(sounded("exit"), 1);

  // Another chain refills the pop-out's boxes.
  ticket->set_strikes({24'900, 25'000});
  EXPECT_EQ(p.ce_stk->count(), 2);
}

TEST_F(PintrelControls, ScalpPanelTradesTheStrikeTypedInItsBoxThroughTheTicketsTicks) {
  svc->set_selected_keys({DHAN});
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  price(nifty(25'050, "CE"), 95);
  u().quick_checkbox->setChecked(true);
  ScalpPanel* panel = ticket->open_scalp_panel();
  auto& p = panel->ui();
  ASSERT_EQ(u().ce_stk->currentText(), QStringLiteral("25000"));
  // setEditText changes the text line and leaves the list's current index alone, so the box now
  // says 25050 while its index still points at another strike. The text is what has to be armed
  // and traded.
  p.ce_stk->setEditText(QStringLiteral("25050"));  // typed, never picked from the list
  for (int i = 0; i < 3; ++i) ticket->refresh_prices();
  panel->refresh();
  EXPECT_EQ(p.ce_box_check->text(), QStringLiteral("CE 25050"));
  EXPECT_EQ(p.ce_ltp->text(), QStringLiteral("(95.00)"));
  p.ce_buy->click();
  // Refreshes while the order may still be on its worker. A ticket tick that armed its own strike
  // again at this point must not change the one the press was made for, as the token check below
  // confirms.
  ticket->refresh_prices();  // the ticket's tick right after the press
  VL_TRY_VERIFY_WITH_TIMEOUT(panel->calls_in_flight() == 0, 10000);
  const auto leg = svc->most_recent_open();
  ASSERT_TRUE(leg) << status().toStdString();
  EXPECT_EQ(leg->token, nifty(25'050, "CE").token);
}

TEST_F(PintrelControls, ScalpPanelIgnoresADoubleClickAndNamesTheAccountThatRefused) {
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  svc->set_mode("live");
  u().quick_checkbox->setChecked(true);
  ScalpPanel* panel = ticket->open_scalp_panel();
  auto& p = panel->ui();
  refuse_zerodha = true;
  // Holds the first order at the broker, so the further clicks arrive while a call is surely out.
  // The button is disabled for that time, which is why a double click and one more press still
  // make a single call.
  broker.close();
  QTest::mouseDClick(p.ce_buy, Qt::LeftButton);  // press, release, press, release
  p.ce_buy->click();
  EXPECT_FALSE(p.ce_buy->isEnabled());  // the call is out
  EXPECT_EQ(panel->calls_in_flight(), 1);
  broker.open();
  VL_TRY_VERIFY_WITH_TIMEOUT(panel->calls_in_flight() == 0, 10000);
  EXPECT_TRUE(p.ce_buy->isEnabled());
  // One account's refusal does not undo the other's order: a leg is opened on Dhan, two orders
  // were sent in all, and the status names the account that took it first and then the one that
  // refused.
  EXPECT_EQ(open_legs(), 1u);  // Dhan's; Zerodha refused
  EXPECT_EQ(sends(), 2u);      // one order per account
  EXPECT_TRUE(status().startsWith(QStringLiteral("BUY CE 25000 placed on Dhan 1100001. Zerodha ZR1234: ")))
      << status().toStdString();
}

TEST_F(PintrelControls, ScalpPanelReopensAtItsLastNormalSize) {
  load_nifty(25'000);
  u().quick_checkbox->setChecked(true);
  ScalpPanel* panel = ticket->open_scalp_panel();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
  // Made larger than the size it opened with, so that a pop-out falling back to its default size
  // would be noticed.
  panel->resize(panel->width() + 30, panel->height() + 20);
  QCoreApplication::processEvents();
  // Read before maximising, since this is the size that must survive: closing a maximised pop-out
  // must bring back neither the maximised state nor its full-screen size.
  const QSize normal = panel->size();
  panel->showMaximized();
  QCoreApplication::processEvents();
  panel->close();
  ticket->open_scalp_panel();
  QCoreApplication::processEvents();
  EXPECT_FALSE(panel->isMaximized());
  EXPECT_EQ(panel->size(), normal);
}

TEST_F(PintrelControls, APressRightAfterAListClosesLeavesItClosed) {
  load_nifty(25'000);
  u().quick_checkbox->setChecked(true);
  ScalpPanel* panel = ticket->open_scalp_panel();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
  QComboBox* box = panel->ui().ce_stk;
  box->showPopup();
  ASSERT_TRUE(box->view()->isVisible());
  box->hidePopup();
  const QPoint arrow(box->width() - 6, box->height() / 2);  // the drop-down part, not the typing line
  QTest::mouseClick(box, Qt::LeftButton, {}, arrow);        // the press that closed it, as the box sees it
  EXPECT_FALSE(box->view()->isVisible());
  // Waits out the short spell after a list closes in which a press on the arrow is ignored. The
  // same press must open the list again afterwards, or the box would be stuck shut.
  QTest::qWait(300);
  QTest::mouseClick(box, Qt::LeftButton, {}, arrow);
  EXPECT_TRUE(box->view()->isVisible());
  box->hidePopup();
}

// Both pop-outs beside the ticket in both themes: each restyles itself on the switch. With
// VL_TICKET_SHOTS naming a folder, the screen is saved there for each theme.
TEST_F(PintrelControls, PopOutsRestyleWithTheTheme) {
  svc->set_selected_keys({DHAN});
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  price(nifty(25'000, "PE"), 95.5);
  u().quick_checkbox->setChecked(true);
  ticket->resize(ticket->sizeHint());
  ticket->move(20, 20);
  ticket->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ticket.get()));
  ticket->_show_advanced(true);
  ScalpPanel* panel = ticket->open_scalp_panel();
  panel->move(20, ticket->frameGeometry().bottom() + 10);
  const QString shots = qEnvironmentVariable("VL_TICKET_SHOTS");
  for (const QString& theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
    SCOPED_TRACE(theme.toStdString());
    // The colour names in ui::theme change their values with the theme, so the checks below
    // compare each style sheet with the theme just applied. A widget that kept its old sheet fails
    // in one of the two rounds.
    ui::theme::apply_theme(theme);
    ticket->refresh_prices();
    QCoreApplication::processEvents();
    EXPECT_TRUE(ticket->_adv_panel()->styleSheet().contains(ui::theme::TITLEBAR));
    EXPECT_TRUE(panel->ui().ce_ltp->styleSheet().contains(ui::theme::TEXT));
    EXPECT_TRUE(u().rt_en_price->styleSheet().contains(ui::theme::TEXT));
    EXPECT_TRUE(u().glob->styleSheet().contains(ui::theme::TEXT));  // the card's box reads on this theme
    EXPECT_EQ(panel->ui().ce_ltp->text(), QStringLiteral("(120.00)"));
    if (!shots.isEmpty()) {
      QTest::qWait(200);
      // Taken for the eye and not checked. Window 0 means the whole screen, which shows the
      // pop-outs in place beside the ticket, and the two grabs after it save each pop-out by
      // itself.
      if (QScreen* screen = QGuiApplication::primaryScreen())
        screen->grabWindow(0).save(shots + QStringLiteral("/controls-%1.png").arg(theme));
      ticket->_adv_panel()->grab().save(shots + QStringLiteral("/advanced-%1.png").arg(theme));
      panel->grab().save(shots + QStringLiteral("/scalping-%1.png").arg(theme));
    }
  }
  // The theme is shared by the whole process and outlives the fixture, so it is left on dark for
  // the tests that follow, whichever theme the loop ends with.
  ui::theme::apply_theme(QStringLiteral("dark"));
}

}  // namespace
}  // namespace velmora::pintrel_test
