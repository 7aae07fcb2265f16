// The Home window, its ticket and the Settings page offscreen, over the small day of instrument
// files, a scripted broker and the real account files.
#include "instrument_fixture.h"
#include "scripted_broker.h"
#include "standalone/engine/account_files.h"
#include "standalone/engine/broker_login.h"
#include "standalone/engine/strikes.h"
#include "standalone/ui/home_window.h"
#include "standalone/ui/settings_page.h"
#include "standalone/ui/ticket.h"
#include "standalone_fixture.h"
#include "ui/kit/message_box.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/layout/settingwindow_ui.h"

#include <QAction>
#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QStackedWidget>
#include <QStringListModel>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

namespace velmora::standalone::test {
namespace {

using ui::MainWindow;

// Account, strike ladder and market tables are in place before any window exists, because the
// window resolves a contract while it is being built. The services point back into this object, so
// a test declares its world first and its window second.
struct TicketWorld : ScalperWorld {
  std::shared_ptr<const MarketTables> market;
  std::vector<std::pair<std::string, std::string>> subs;
  std::unique_ptr<AccountFiles> files;
  std::shared_ptr<ScriptedBroker> broker = std::make_shared<ScriptedBroker>();

  // The ATM of 22450, lots of 25 and five NIFTY strikes 50 apart make every offset easy to work
  // out by hand.
  explicit TicketWorld(const std::string& segment = "Index Options", const std::string& mode = "ATM/OTM/ITM") {
    s().set_account("Dhan", "C1", true);
    market = load_market(s(), "Dhan", fixture_files());
    s().g.write([&](ProcessData& d) {
      d.atmN = "22450";
      d.f_id = "C1.p";
      d.segment_setting = segment;
      d.atm_setting = mode;
      d.lotsize["NIFTY"] = 25;
    });
    dl_atms(s().GSTRIKE);
    LadderTable prices = *s().GSTRIKE.get(GS_PRICES);
    prices["NIFTY"] = {"22400", "22450", "22500", "22550", "22600"};
    s().GSTRIKE.replace(GS_PRICES, prices);
    files = std::make_unique<AccountFiles>(folder.path());
    broker->otherwise("margin", Answer::with({{"margin_avail", 1234.5}, {"margin_used", 10.0}}));
  }
  ui::TicketServices services() {
    ui::TicketServices t;
    t.market = market;
    t.subscribe = [this](const std::string& token, const std::string& symbol) { subs.emplace_back(token, symbol); };
    t.broker = broker;
    t.files = files.get();
    return t;
  }
  // A miss gives "?" instead of an empty string, so a contract absent from the fixture can't
  // compare equal to the empty searchttoken that the ticket leaves when nothing resolves.
  std::string token_of(double strike, const char* type, const char* expiry = "2026-03-12") {
    for (const auto& e : market->all_scripts)
      if (e.key == "NIFTY")
        for (const auto& r : e.options)
          if (r.expiry == expiry && r.strike == strike && r.type == type) return r.record.token;
    return "?";
  }
  ProcessData g() { return s().g.read([](const ProcessData& d) { return d; }); }
  std::string subscribed_last() { return subs.empty() ? std::string() : subs.back().first; }
  // Polls with qWait rather than sleeping, because results from workers reach the widgets only
  // while the GUI thread's event loop runs. The condition is evaluated once more at the end, so it
  // has to stay true and be free of side effects.
  bool eventually(const std::function<bool()>& f, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!f() && t.elapsed() < ms) QTest::qWait(5);
    return f();
  }
};

// OTM goes up from the ATM for CE and down for PE, ITM the other way, so 3 ITM on PE is 22450 + 3
// * 50 = 22600. A plain number is the strike itself and needs neither ATM nor step, whereas a
// label with a NaN ATM gives no strike.
TEST(TicketRules, LabelsAndPricesTurnIntoStrikes) {
  struct Case {
    const char* text;
    const char* type;
    double atm, step;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"2 OTM", "CE", 22450, 50, 22550}, {"2 OTM", "PE", 22450, 50, 22350}, {"3 ITM", "CE", 22450, 50, 22300},
      {"3 ITM", "PE", 22450, 50, 22600}, {"ATM", "PE", 22450, 50, 22450},   {"1 ITM", "PE", 262.5, 2.5, 265.0},
      {"22500", "CE", 22450, 50, 22500}, {"262.5", "CE", NAN, NAN, 262.5},  {"224x", "CE", 22450, 50, std::nullopt},
      {"", "CE", 22450, 50, std::nullopt}, {"2 OTM", "CE", NAN, 50, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + std::string(" ") + c.type);
    EXPECT_EQ(ui::strike_of(c.text, c.type, c.atm, c.step), c.want);
  }
  EXPECT_EQ(ui::strike_text(265.0, true), "265.0");
  EXPECT_EQ(ui::strike_text(22550), "22550");
  EXPECT_EQ(ui::strike_text(262.5), "262.5");
}

// step_whole drops the fraction before it steps, step_decimal keeps it: 2.7 up gives 2 + 1 = 3 and
// 3.7. A result under one is raised to one, and text that is no number ends at one too.
TEST(TicketRules, StepButtonsNeverGoBelowOne) {
  struct Case {
    const char* in;
    int by;
    const char* whole;
    const char* decimal;
  };
  const Case cases[] = {{"1", -1, "1", "1.0"},   {"0.5", -1, "1", "1.0"}, {"0.5", 1, "1", "1.5"},
                        {"2.7", 1, "3", "3.7"},  {"abc", 1, "1", "1.0"},  {"", -1, "1", "1.0"},
                        {"10", 1, "11", "11.0"}, {"-3", 1, "1", "1.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " by " + std::to_string(c.by));
    EXPECT_EQ(ui::step_whole(c.in, c.by), QString::fromLatin1(c.whole));
    EXPECT_EQ(ui::step_decimal(c.in, c.by), QString::fromLatin1(c.decimal));
  }
}

// Keyboard focus takes effect only in an active window, so key tests assert this first.
bool activate(QWidget& w) {
  w.show();
  QApplication::setActiveWindow(&w);
  w.activateWindow();
  return QTest::qWaitForWindowActive(&w);
}

// Whether a letter acts depends on the focused widget, on quick_checkbox and on the segment; the
// hooks record the number that the ticket passes for each key.
TEST(TicketKeys, LettersActOnlyOutsideTextAndWhereAllowed) {
  TicketWorld w;
  MainWindow t(w.s(), w.services());
  std::vector<int> entered, exited;
  t.hooks().entered = [&](int rev) { entered.push_back(rev); };
  t.hooks().exited = [&](int rev) { exited.push_back(rev); };
  ASSERT_TRUE(activate(t));
  auto& u = t.form();

  // X typed into `target` is neither text nor an exit.
  u.target->setFocus();
  QTest::keyClick(u.target, Qt::Key_X);
  EXPECT_EQ(u.target->text(), "");
  EXPECT_TRUE(exited.empty());
  // The same key with a button focused presses Exit.
  u.buysell->setFocus();
  QTest::keyClick(u.buysell, Qt::Key_X);
  EXPECT_EQ(exited, std::vector<int>{10});

  // Q, W, A, S need Scalping Mode; Z does nothing there.
  QTest::keyClick(u.buysell, Qt::Key_Q);
  EXPECT_TRUE(entered.empty());
  u.quick_checkbox->setChecked(true);
  u.buysell->setEnabled(true);  // a focusable control that takes no keys
  u.stopButton->setFocus();
  QTest::keyClick(u.stopButton, Qt::Key_Z);
  EXPECT_TRUE(entered.empty());
  for (auto key : {Qt::Key_Q, Qt::Key_W, Qt::Key_A, Qt::Key_S}) QTest::keyClick(u.stopButton, key);
  EXPECT_EQ(entered, (std::vector<int>{5, 6, 7, 8}));

  // In Equity the letters are off even with the box ticked before.
  entered.clear();
  t.update_segment("Equity");
  u.stopButton->setFocus();
  QTest::keyClick(u.stopButton, Qt::Key_Q);
  EXPECT_TRUE(entered.empty());
  EXPECT_FALSE(u.quick_checkbox->isEnabled());
  EXPECT_EQ(u.cepe->text(), "");
}

// The arrow is sent to the window, not to the field, so what is tested is the window's own choice
// of what to step by looking at the focus.
TEST(TicketKeys, UpAndDownFollowTheFocusedField) {
  TicketWorld w("Index Options", "Strike Prices");
  MainWindow t(w.s(), w.services());
  ASSERT_TRUE(activate(t));
  auto& u = t.form();
  struct Case {
    QLineEdit* field;
    const char* before;
    Qt::Key key;
    const char* after;
  };
  // Here target stops at 0, unlike the step buttons, which stop at 1: 0.5 down would be -0.5 and
  // becomes 0.0. qty steps in whole numbers, and rt_tr_inp keeps its text.
  const Case cases[] = {{u.qty, "1", Qt::Key_Down, "0"},      {u.qty, "4", Qt::Key_Up, "5"},
                        {u.target, "10", Qt::Key_Up, "11.0"},  {u.target, "0.5", Qt::Key_Down, "0.0"},
                        {u.rt_tr_inp, "5", Qt::Key_Up, "5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field->objectName().toStdString() + " " + c.before);
    c.field->setText(c.before);
    c.field->setFocus();
    QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier);
    QApplication::sendEvent(&t, &press);
    EXPECT_EQ(c.field->text(), c.after);
  }
  // The strike box steps by the index's step in the price view.
  t.strike_box()->setFocus();
  t.strike_box()->setCurrentText("22450");
  QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
  QApplication::sendEvent(&t, &up);
  EXPECT_EQ(t.strike_box()->currentText(), "22500");
}

// A held arrow steps the field once per physical press, and no arrow steps while a kit question asks
// over the ticket.
TEST(TicketKeys, HeldArrowStepsOnceAndNeverUnderAQuestion) {
  TicketWorld w("Index Options", "Strike Prices");
  MainWindow t(w.s(), w.services());
  ASSERT_TRUE(activate(t));
  auto& u = t.form();
  u.qty->setText("4");
  u.qty->setFocus();
  // One real press followed by three auto-repeats: 4 becomes 5, not 8.
  for (bool repeat : {false, true, true, true}) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier, QString(), repeat);
    QApplication::sendEvent(&t, &press);
  }
  EXPECT_EQ(u.qty->text(), "5");

  velmora::ui::kit::MessageBoxBase question(&t);
  question.open();
  // Focus is asked for again, so that a missing step isn't simply due to a lost focus.
  u.qty->setFocus();
  QKeyEvent under(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
  QApplication::sendEvent(&t, &under);
  EXPECT_EQ(u.qty->text(), "5");
  question.reject();
  QKeyEvent after(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
  QApplication::sendEvent(&t, &after);
  EXPECT_EQ(u.qty->text(), "6");
}

// Each counter() call is one tick. The window's own timer is stopped, so no extra tick can spoil
// the count up to the ninth.
TEST(TicketTick, NoticesOnceStatusClearsOnTheNinthTickAndFooter) {
  TicketWorld w;
  MainWindow t(w.s(), w.services());
  t.tick_timer()->stop();
  auto& u = t.form();
  u.glob->setChecked(true);
  u.profit->setText("500");
  // Gdo announces the message in Gmsg. The tick that shows it also unticks glob, empties profit
  // and sets Gdo back, so the notice is consumed.
  w.s().g.write([](ProcessData& d) {
    d.Gdo = true;
    d.Gmsg = "Global TGT Hit";
    d.refresh = 0;
    d.connec = "🟢 Live Feed";
    d.pingstatus = "🟢 Internet";
  });
  t.counter();
  EXPECT_EQ(u.processLabel->text(), "Global TGT Hit");
  EXPECT_FALSE(u.glob->isChecked());
  EXPECT_EQ(u.profit->text(), "");
  EXPECT_FALSE(w.g().Gdo);
  u.processLabel->setText("again?");
  t.counter();
  EXPECT_EQ(u.processLabel->text(), "again?");  // consumed once
  // Cleared on the ninth tick after the count restarted.
  w.s().g.write([](ProcessData& d) { d.refresh = 0; });
  for (int i = 0; i < 8; ++i) t.counter();
  EXPECT_EQ(u.processLabel->text(), "again?");
  t.counter();
  EXPECT_EQ(u.processLabel->text(), "");

  const QString footer = u.right_status->text();
  EXPECT_TRUE(footer.startsWith("2026-03-10 10:15:00   🟢 Live Feed   🟢 Internet")) << footer.toStdString();
  EXPECT_FALSE(footer.contains("Stale"));
  // An open trade whose price went stale.
  auto r = w.trade("T9", "BUY", STATUS_CURRENT);
  w.s().dff.append(r);
  w.price("T9", 101);
  // Marked after the price is set, since a new price lifts the mark, as the second price for T9
  // shows.
  w.s().last_ltp.mark_all_stale();
  t.counter();
  EXPECT_TRUE(u.right_status->text().endsWith("🟢 Internet   ⚠ Stale prices: stops paused"))
      << u.right_status->text().toStdString();
  w.price("T9", 102);
  t.counter();
  EXPECT_FALSE(u.right_status->text().contains("Stale"));
}

TEST(TicketTick, PriceLineAndFiguresKeepTextWithoutAPrice) {
  TicketWorld w;
  MainWindow t(w.s(), w.services());
  t.tick_timer()->stop();
  auto& u = t.form();
  // A marker text: with no spot price yet, the tick must leave it alone instead of writing an
  // empty or zero price.
  u.p01->setText("NIFTY: old");
  t.counter();
  EXPECT_EQ(u.p01->text(), "NIFTY: old");
  w.s().g.write([](ProcessData& d) {
    d.nf_price = Spot{true, 22451.25, false};
    // The main loop's sums of an earlier pass: the figures show what the records hold now.
    d.currentSum = 5;
    d.finSum = 7;
  });
  // The open trades add up to -1200 - 34.5 = -1234.5, and the finished one alone makes the
  // realized 1000. Had the stored sums been used, the labels would show 5 and 7.
  w.s().dff.append(w.trade("T1", "BUY", STATUS_CURRENT, -1200));
  w.s().dff.append(w.trade("T2", "SELL", STATUS_CURRENT, -34.5));
  w.s().dff.append(w.trade("T3", "BUY", STATUS_FINISHED, 1000));
  w.price(w.token_of(22450, "CE"), 101.5);
  t.counter();
  EXPECT_EQ(u.p01->text(), "NIFTY: 22451.25");
  EXPECT_EQ(u.unrealizedM2M->text(), "-1,234.50");
  EXPECT_EQ(u.realizedM2M->text(), "1,000.00");
  EXPECT_EQ(u.LTP->text(), "22450 (LTP: 101.5)");
}

TEST(TicketFlipLabel, WrittenTwoSecondsLaterOverWhateverTheRecordHolds) {
  TicketWorld w;
  MainWindow t(w.s(), w.services());
  auto r = w.trade("T1", "BUY", "Finished");
  r.EXIT_TYPE = "Target Hit";
  const auto at = w.s().dff.append(r);
  ASSERT_TRUE(t.Message_Changer(at, "B/S Flipped"));
  ASSERT_TRUE(w.eventually([&] { return w.s().dff.copy(at).EXIT_TYPE == "B/S Flipped"; }));
  // The world's sleeper notes the waits it is asked for, so the two seconds are checked from its
  // list and not by timing the test. The list is searched because other waits may be in it too.
  const auto sleeps = w.sleeper->sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(2000)), sleeps.end());
}

// With no trade in the records there is nothing to exit, and the ticket answers in processLabel.
TEST(TicketQuickExit, AnEmptyStackSaysSo) {
  TicketWorld w;
  MainWindow t(w.s(), w.services());
  t.form().quick_checkbox->setChecked(true);
  t.form().pe_sell_ex->click();
  EXPECT_EQ(t.form().processLabel->text(), "!!! No Position Exists !!!");
}

// Choosing a label turns it into a strike, finds the contract, stores its token in the shared
// state and subscribes to it. cepe_clicked() moves through CE, PE, CE&&PE and back to CE.
TEST(TicketSymbols, LabelsResolveAgainstTheAtmAndSubscribe) {
  TicketWorld w;
  MainWindow t(w.s(), w.services());
  // The object name tells the two views apart: dist for labels, strike for prices.
  EXPECT_EQ(t.strike_box()->objectName(), "dist");
  EXPECT_EQ(t.strike_box()->currentText(), "ATM");
  EXPECT_EQ(w.g().searchttoken, w.token_of(22450, "CE"));
  EXPECT_EQ(w.g().stk, "22450");

  t.strike_box()->setCurrentText("2 OTM");
  EXPECT_EQ(w.g().searchttoken, w.token_of(22550, "CE"));
  EXPECT_EQ(w.g().stk, "22550");
  // The label 2 OTM stays and only the side turns, so the strike becomes 22450 - 100 = 22350. The
  // token is then emptied, so the call's token doesn't linger.
  t.cepe_clicked();  // PE
  EXPECT_EQ(w.g().searchttoken, "");  // 22350 is not listed in the fixture: no contract
  t.strike_box()->setCurrentText("1 OTM");
  EXPECT_EQ(w.g().searchttoken, w.token_of(22400, "PE"));
  EXPECT_EQ(w.subscribed_last(), w.token_of(22400, "PE"));
  t.cepe_clicked();  // CE&&PE
  t.strike_box()->setCurrentText("ATM");
  EXPECT_EQ(w.g().CEX, w.token_of(22450, "CE"));
  EXPECT_EQ(w.g().PEX, w.token_of(22450, "PE"));

  // Selecting "ATM" again on a reload still resolves and subscribes.
  t.cepe_clicked();  // CE
  w.subs.clear();
  // A combo box sends no change signal when its text stays the same, so a reload that relied on
  // the signal alone could leave the ticket without a subscription.
  t.load_strikes("NIFTY");
  EXPECT_EQ(w.g().searchttoken, w.token_of(22450, "CE"));
  ASSERT_FALSE(w.subs.empty());
  EXPECT_NE(std::find(w.subs.begin(), w.subs.end(), std::pair{w.token_of(22450, "CE"), std::string("NIFTY")}),
            w.subs.end());

  // An expiry chosen on Settings moves the shown contracts on the next tick.
  t.tick_timer()->stop();
  // change_ltp goes with the new expiry as the request to resolve the contract again, and the tick
  // clears it once served.
  w.s().g.write([](ProcessData& d) {
    d.current_expiry["NIFTY"] = "2026-03-19";
    d.change_ltp = true;
  });
  t.counter();
  EXPECT_EQ(w.g().searchttoken, w.token_of(22450, "CE", "2026-03-19"));
  EXPECT_FALSE(w.g().change_ltp);
}

// An editable box passes through half-typed strikes. "224" matches no contract, so the token is
// emptied rather than left on 22450, whose price would then stand beside another strike.
TEST(TicketSymbols, PartlyTypedStrikeEmptiesThePriceTokenAndLogs) {
  TicketWorld w("Index Options", "Strike Prices");
  MainWindow t(w.s(), w.services());
  EXPECT_EQ(t.strike_box()->currentText(), "22450");  // the ATM preselected
  EXPECT_EQ(w.g().searchttoken, w.token_of(22450, "CE"));
  t.strike_box()->setCurrentText("224");
  EXPECT_EQ(w.g().searchttoken, "");
  EXPECT_NE(w.folder.log("scalper_error.log").find("no contract for NIFTY '224'"), std::string::npos);
}

TEST(TicketSymbols, AClickOnTheStrikeBoxOpensItsList) {
  TicketWorld w("Index Options", "Strike Prices");
  MainWindow t(w.s(), w.services());
  ASSERT_TRUE(activate(t));
  QComboBox* box = t.strike_box();
  ASSERT_NE(box->lineEdit(), nullptr);
  ASSERT_GT(box->count(), 0);
  // The click goes to the line edit, where an editable combo box would normally just place the
  // cursor.
  QTest::mouseClick(box->lineEdit(), Qt::LeftButton);
  EXPECT_TRUE(box->view()->isVisible());
  box->hidePopup();
}

// A segment switch refills the symbol, the contract or search box, the products and the price
// types. For futures it also picks a contract, which isn't the first row: that one is the index
// itself.
TEST(TicketSymbols, SegmentsFuturesEquityAndProducts) {
  TicketWorld w;
  MainWindow t(w.s(), w.services());
  auto& u = t.form();
  t.update_segment("Equity");
  EXPECT_EQ(u.symbol->currentText(), "NSE");
  ASSERT_NE(t.search_box(), nullptr);
  EXPECT_EQ(u.ordertype_dropdown->itemText(1), "CNC");
  EXPECT_EQ(u.mkt_lmt_box->count(), 3);
  t.search_box()->setText("RELIANCE");
  EXPECT_EQ(w.g().searchttoken, "2885");
  EXPECT_EQ(w.subscribed_last(), "2885");

  t.update_segment("Index Futures");
  EXPECT_EQ(u.symbol->currentText(), "NIFTY");
  EXPECT_EQ(t.strike_box()->itemText(0), "NIFTY");
  EXPECT_EQ(t.strike_box()->currentText(), "NIFTY26MARFUT");  // the nearest future
  EXPECT_EQ(w.g().searchttoken, "35001");
  EXPECT_EQ(u.ordertype_dropdown->itemText(1), "NRML");
  EXPECT_EQ(u.mkt_lmt_box->count(), 4);

  t.update_segment("MCX Futures");
  EXPECT_EQ(u.symbol->currentText(), "GOLD");
  EXPECT_EQ(t.strike_box()->currentText(), "GOLD26JUNFUT");  // the second-nearest
  EXPECT_EQ(w.g().searchttoken, "60002");
  // The account file holds the segment at once.
  auto saved = w.files->read_account("C1");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["segment_setting"], "MCX Futures");
}

TEST(TicketSymbols, EquitySearchOffersTenMatchesInAnyCase) {
  TicketWorld w;
  // The loaded tables are const and shared, so the extra scrips go into a copy. It has to be in
  // place before services() hands out the pointer.
  auto market = std::make_shared<MarketTables>(*w.market);
  for (auto& e : market->all_scripts)
    if (e.key == "NSE") {
      for (int i = 0; i < 14; ++i) e.scrips.push_back({"SBI" + std::to_string(i) + "-EQ", {"9" + std::to_string(i), "", "NSE"}});
      e.scrips.push_back({"NSETESTSBI", {"1", "", "NSE"}});
    }
  w.market = market;
  MainWindow t(w.s(), w.services());
  t.update_segment("Equity");
  ASSERT_NE(t.completer(), nullptr);
  t.completer()->setCompletionPrefix("sbi");
  EXPECT_EQ(t.completer()->completionCount(), 14);  // never the test scrip
  // Ten is the height of the popup, not a limit on matches; the other four are reached by
  // scrolling.
  EXPECT_EQ(t.completer()->maxVisibleItems(), 10);
}

// qty is one field for two remembered numbers, QTY in lots and CAP in capital, and lots_cap
// decides which one is shown and written. Equity quantities go to neither. The label shows units,
// 3 lots * 25 = 75, and is blank for a fraction.
TEST(TicketSymbols, UnitsLabelAndRememberedLotsAndCapital) {
  TicketWorld w;
  MainWindow t(w.s(), w.services());
  auto& u = t.form();
  u.qty->setText("3");
  EXPECT_EQ(u.qty_Label->text(), " (75)");
  EXPECT_EQ(w.g().QTY, "3");
  u.qty->setText("2.5");
  EXPECT_EQ(u.qty_Label->text(), "");
  u.qty->setText("1");
  u.lots_cap->setChecked(true);  // Capital
  EXPECT_EQ(u.qty->text(), "1000");
  u.qty->setText("1");  // equals the lots: the capital stays
  EXPECT_EQ(w.g().CAP, "1000");
  u.qty->setText("5000");
  EXPECT_EQ(w.g().CAP, "5000");
  EXPECT_EQ(w.g().QTY, "1");
  u.lots_cap->setChecked(false);
  EXPECT_EQ(u.qty->text(), "1");
  t.update_segment("Equity");
  u.qty->setText("7");
  EXPECT_EQ(u.qty_Label->text(), "");
  EXPECT_EQ(w.g().QTY, "1");
  EXPECT_EQ(w.g().CAP, "5000");
}

// With no ladder stored, the window opens with an empty strike box while a worker builds the
// prices from the spot. ladders_pending() reaches 0 once the outstanding builds have been dealt
// with.
TEST(TicketSymbols, MissingLadderIsBuiltOnAWorkerAndDroppedWhenStale) {
  TicketWorld w("Index Options", "Strike Prices");
  LadderTable prices = *w.s().GSTRIKE.get(GS_PRICES);
  prices["NIFTY"].clear();
  w.s().GSTRIKE.replace(GS_PRICES, prices);
  // To the nearest 50, 22437.2 is 22450, so the build agrees with the ATM the world sets.
  w.price("13", 22437.2);  // NIFTY's spot (Dhan)
  MainWindow t(w.s(), w.services());
  EXPECT_EQ(t.strike_box()->count(), 0);  // at once, without waiting for the ladder
  ASSERT_TRUE(w.eventually([&] { return t.ladders_pending() == 0; }));
  EXPECT_GT(t.strike_box()->count(), 10);
  EXPECT_EQ(t.strike_box()->currentText(), "22450");
  EXPECT_FALSE(w.s().GSTRIKE.get(GS_PRICES)->at("NIFTY").empty());

  // A ladder arriving after the symbol changed fills nothing.
  prices = *w.s().GSTRIKE.get(GS_PRICES);
  prices["BANKNIFTY"].clear();
  w.s().GSTRIKE.replace(GS_PRICES, prices);
  t.form().symbol->setCurrentText("BANKNIFTY");  // no spot price: its ladder comes back empty
  // Changed back before the event loop runs again, so the BANKNIFTY result arrives at a ticket
  // that already shows NIFTY.
  t.form().symbol->setCurrentText("NIFTY");
  ASSERT_TRUE(w.eventually([&] { return t.ladders_pending() == 0; }));
  EXPECT_EQ(t.form().symbol->currentText(), "NIFTY");
  EXPECT_EQ(t.strike_box()->currentText(), "22450");
}

// A broker whose margin read waits until released.
class HangingBroker final : public LegacyBroker {
 public:
  std::string name() const override { return "Dhan"; }
  nlohmann::json login(const Args&) override { return {}; }
  nlohmann::json place_order(const Args&, const nlohmann::json&) override { return {}; }
  nlohmann::json modify_order(const Args&, const nlohmann::json&) override { return {}; }
  nlohmann::json cancel_order(const Args&, const nlohmann::json&) override { return {}; }
  nlohmann::json single_order_history(const Args&, const nlohmann::json&) override { return {}; }
  // The call is counted before it waits, so a test can see that a read has begun. wait() gives up
  // mu meanwhile, which lets the test take the lock to read calls or to release.
  nlohmann::json margin(const nlohmann::json&) override {
    std::unique_lock lock(mu);
    ++calls;
    cv.wait(lock, [this] { return released; });
    return {{"margin_avail", 9.0}, {"margin_used", 1.0}};
  }
  void release() {
    {
      std::lock_guard lock(mu);
      // Set under the lock, so the change can't fall between a reader's check and its wait and
      // leave it asleep.
      released = true;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
};

// A margin read runs on a worker, and a failed or unusable reply leaves the last good figures in
// place. While one read is under way, margin_updater() starts no other.
TEST(TicketMargin, FiguresFromAWorkerKeptOnFailureOneReadAtATime) {
  {
    TicketWorld w;
    w.broker->script("margin", Answer::with({{"margin_avail", 1234.5}, {"margin_used", 10.0}}));
    w.broker->script("margin", Answer::unsent());
    // The 3 is a valid number, yet margin_used stays at 10.00: one unreadable figure rejects the
    // whole reply.
    w.broker->script("margin", Answer::with({{"margin_avail", "abc"}, {"margin_used", 3}}));
    MainWindow t(w.s(), w.services());
    // With the timer off, three reads remain: the one the window makes at start and the two from
    // the loop.
    t.margin_timer()->stop();
    auto& u = t.form();
    ASSERT_TRUE(w.eventually([&] { return u.margin_avail->text() == "1234.50"; }));
    EXPECT_EQ(u.margin_used->text(), "10.00");
    for (int i = 0; i < 2; ++i) {
      // A call during a read would be ignored and its scripted reply left unused, so each one
      // waits its turn.
      ASSERT_TRUE(w.eventually([&] { return !t.margin_in_flight(); }));
      t.margin_updater();
    }
    ASSERT_TRUE(w.eventually([&] { return w.broker->calls("margin").size() == 3 && !t.margin_in_flight(); }));
    // Gives a label update still in the event queue time to arrive before the figures are found
    // unchanged.
    QTest::qWait(20);
    EXPECT_EQ(u.margin_avail->text(), "1234.50");
    EXPECT_EQ(u.margin_used->text(), "10.00");
  }
  TicketWorld w;
  auto hanging = std::make_shared<HangingBroker>();
  auto svc = w.services();
  svc.broker = hanging;
  {
    MainWindow t(w.s(), svc);
    int fired = 0;
    QTimer gui;
    QObject::connect(&gui, &QTimer::timeout, [&] {
      ++fired;
      t.margin_updater();
    });
    // About eight ticks fit into 400 ms; asking for five leaves room for a slow machine. Each tick
    // asks for the margin while the first read hangs, yet the broker is to see one call.
    gui.start(50);
    QTest::qWait(400);
    // EXPECT and not ASSERT: leaving the test here would skip release() and keep the worker
    // waiting.
    EXPECT_GE(fired, 5);  // the GUI thread never waited on the broker
    {
      std::lock_guard lock(hanging->mu);
      EXPECT_EQ(hanging->calls, 1);
    }
    hanging->release();
  }
  w.s().stop();
}

TEST(SettingsPage, ReferencesStrikeViewAndOrderPlacing) {
  TicketWorld w;
  QWidget page;
  ui::SettingWindow sw(&page, w.s(), w.market, w.files.get());
  auto& f = sw.form();
  EXPECT_EQ(f.comboBox_2->count(), 2);  // NIFTY has two expiries
  EXPECT_EQ(f.comboBox_7->currentText(), "SPOT");
  f.comboBox_7->setCurrentText("Curr Month Fut");
  EXPECT_EQ(w.g().nft, "35001");
  // A choice that can't be met is logged and keeps the earlier future, so nft still holds a usable
  // token.
  f.comboBox_7->setCurrentText("Far Month Fut");  // NIFTY lists two futures only
  EXPECT_EQ(w.g().nft, "35001");
  EXPECT_NE(w.folder.log("scalper_error.log").find("Exception occurred"), std::string::npos);

  f.comboBox_2->setCurrentText("2026-03-19");
  EXPECT_EQ(w.g().current_expiry["NIFTY"], "2026-03-19");
  EXPECT_TRUE(w.g().change_ltp);

  // Quick changes may leave several ladder builds running; whichever finishes last, the state must
  // end on the last choice.
  f.comboBox_strike->setCurrentText("ATM/OTM/ITM");
  f.comboBox_strike->setCurrentText("Strike Prices");
  f.comboBox_strike->setCurrentText("ATM/OTM/ITM");
  ASSERT_TRUE(w.eventually([&] { return sw.pending() == 0; }));
  EXPECT_EQ(w.g().atm_setting, "ATM/OTM/ITM");
  EXPECT_EQ(w.g().STK["NIFTY"].size(), 61u);
  auto saved = w.files->read_account("C1");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["atm_setting"], "ATM/OTM/ITM");

  f.order_palce_combobox->setCurrentText("Both");
  EXPECT_EQ(w.g().terminal_setting, "Both");
  // Order placing stays in the shared state until the window is closed, when it is written with
  // the other settings.
  EXPECT_FALSE(w.files->read_account("C1")->contains("terminal_setting"));
}

// home is declared last and so destroyed first, while the files, broker and counter its services
// refer to still exist.
struct HomeWorld : TicketWorld {
  int tradebooks = 0;
  std::unique_ptr<ui::HomeWindow> home;
  HomeWorld() {
    ui::HomeServices h;
    h.ticket = services();
    h.open_tradebook = [this] { ++tradebooks; };
    home = std::make_unique<ui::HomeWindow>(s(), std::move(h));
  }
  QString current() { return home->pages()->currentWidget()->objectName(); }
};

// The trade book tab is a command, not a page, so the page stack and the tab strip both go back to
// home. Returning from Settings rebuilds the ticket's strike box only if something changed there.
TEST(HomeWindowTabs, TradeBookReturnsHomeAndSettingsReloadOnce) {
  HomeWorld w;
  auto& h = *w.home;
  EXPECT_EQ(h.windowTitle(), "Pintrel 2.1.61 (Paper Mode)");
  EXPECT_EQ(h.tabs()->current_item(), "homeInterface");

  h.switch_to("tradeInterface");
  EXPECT_EQ(w.tradebooks, 1);
  EXPECT_EQ(w.current(), "homeInterface");
  EXPECT_EQ(h.tabs()->current_item(), "homeInterface");
  EXPECT_NE(w.folder.log("orderlog.log").find("clicked tradebook"), std::string::npos);

  // A strike view changed on Settings reloads the ticket once on return.
  QComboBox* before = h.ticket()->strike_box();
  h.switch_to("settingInterface");
  h.settings()->form().comboBox_strike->setCurrentText("Strike Prices");
  ASSERT_TRUE(w.eventually([&] { return h.settings()->pending() == 0; }));
  h.switch_to("homeInterface");
  QComboBox* after = h.ticket()->strike_box();
  // A reload makes a new box, so comparing pointers shows whether one took place; the old pointer
  // is compared and not dereferenced.
  EXPECT_NE(after, before);
  EXPECT_EQ(after->objectName(), "strike");
  h.switch_to("settingInterface");
  h.switch_to("homeInterface");
  EXPECT_EQ(h.ticket()->strike_box(), after);  // nothing changed: no reload
  h.switch_to("ProfileInterface");
  h.switch_to("homeInterface");
  EXPECT_EQ(h.ticket()->strike_box(), after);

  // Picking a segment on Settings switches the ticket.
  h.switch_to("settingInterface");
  // Applied at once: the ticket switches while Settings is still the current page.
  h.settings()->segment_box()->setCurrentText("Equity");
  EXPECT_EQ(h.ticket()->form().symbol->currentText(), "NSE");
}

// close() writes the book, puts up a question and returns. Rejecting it leaves the window running;
// accepting writes the book again, saves the settings and ends the program.
TEST(HomeWindowClose, CancelKeepsTheWindowConfirmWritesBookTwiceAndEnds) {
  HomeWorld w;
  auto& h = *w.home;
  h.show();
  w.s().dff.append(w.trade("T1", "BUY", STATUS_CURRENT));
  h.close();
  ASSERT_NE(h.close_question(), nullptr);
  const auto book = w.s().book_path();
  EXPECT_EQ(book.filename(), "Dhan_C1_paper.json");
  ASSERT_TRUE(std::filesystem::exists(book));  // written before asking
  h.close_question()->reject();
  QTest::qWait(1);
  EXPECT_TRUE(h.isVisible());
  EXPECT_TRUE(w.terminated.empty());

  h.settings()->form().order_palce_combobox->setCurrentText("Target");
  h.close();
  ASSERT_NE(h.close_question(), nullptr);
  // A trade closed while the question was open is in the file written after the confirmation.
  w.s().dff.update(0, [](TradeRecord& r) { r.status = "Finished"; });
  h.close_question()->accept();
  // The world records the request to terminate instead of ending the test process.
  EXPECT_EQ(w.terminated, std::vector<int>{9});
  std::ifstream in(book);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Finished"), std::string::npos);
  // The account runs in paper mode, so no book may appear under the live name.
  EXPECT_FALSE(std::filesystem::exists(book.parent_path() / "Dhan_C1_live.json"));
  auto saved = w.files->read_account("C1");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["terminal_setting"], "Target");
  EXPECT_EQ((*saved)["atm_setting"], "ATM/OTM/ITM");
  EXPECT_EQ((*saved)["segment_setting"], "Index Options");
}

}  // namespace
}  // namespace velmora::standalone::test
