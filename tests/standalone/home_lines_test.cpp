// What the Home window says and how it holds its shape: a flip's waiting re-entry is counted beside
// the open positions and taken back by Exit All; what a square-off leaves and a refusal stand on the
// status line until the trader acts or their state ends; the global exits' boxes say whether each is
// armed; the order-type box shows its longest type whole; a long banner wraps instead of widening
// the window. Over the whole Home window offscreen.

#include "held_calls.h"
#include "home_fixture.h"
#include "standalone/engine/entry_service.h"
#include "standalone/engine/exits.h"
#include "standalone/ui/entries.h"
#include "standalone/ui/alarm_line.h"
#include "standalone/ui/exits.h"
#include "standalone/ui/home_window.h"

#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QScreen>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

namespace velmora::standalone::test {
namespace {

std::string token_of(const HomeToolsWorld& w, double strike, const char* type) {
  for (const auto& e : w.market->all_scripts)
    if (e.key == "NIFTY")
      for (const auto& o : e.options)
        if (o.expiry == "2026-03-12" && o.strike == strike && o.type == type) return o.record.token;
  return {};
}

// Flip CE/PE on a trade entered as a stop entry re-enters as a waiting stop entry; Exit All pressed
// next cancels it (Paper mode: its monitor's next pass), and until then Home does not read as flat.
TEST(HomeExitAll, AFlipsWaitingReEntryIsCountedAndCancelledByExitAll) {
  HomeToolsWorld w;
  w.home->show();
  TradeRecord old = w.option();
  old.token = token_of(w, 22500, "CE");
  ASSERT_FALSE(old.token.empty());
  old.STRIKE = Value::of(22500.0);
  old.order_type = "SL";
  old.max_qty = 1800;
  const std::size_t i = w.add(old);
  // The re-entry's stop, bought above 112 once 110 trades: the price (100) stays below both.
  w.form().order_price->setText("112");
  w.form().order_trigger->setText("110");

  QTest::mouseClick(w.form().optflipButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.with_status(STATUS_PENDING).size() == 1; }, 10000))
      << w.form().processLabel->text().toStdString();
  const TradeRecord reentry = w.with_status(STATUS_PENDING)[0];
  EXPECT_EQ(reentry.CE_PE, "PE");
  EXPECT_EQ(reentry.reentry_of, old.idx);
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.form().positions->text() == "0 + 1 waiting"; }, 10000))
      << w.form().positions->text().toStdString();

  QTest::mouseClick(w.form().stopButton, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.form().processLabel->text() == MSG_EXITED_ALL; }, 10000))
      << w.form().processLabel->text().toStdString();
  const auto cancelled = [&] {
    for (const TradeRecord& r : w.with_status(STATUS_FINISHED))
      if (r.idx == reentry.idx) return r.EXIT_TYPE == "Cancelled";
    return false;
  };
  EXPECT_TRUE(cancelled());
  EXPECT_TRUE(w.rec(i).sqf);
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.form().positions->text() == "0"; }, 10000))
      << w.form().positions->text().toStdString();
}

// Live, a re-entry of two slices: Exit All comes while the first slice's order is out. The first is
// cancelled once accepted; the second, not yet sent, never goes.
TEST(HomeExitAll, AnExitAllDuringAReEntrysPlacementDropsTheSlicesNotYetSent) {
  HomeToolsWorld w;
  w.s().set_account("Dhan", "C1", false);
  w.home->show();
  TradeRecord old = w.option();
  old.token = token_of(w, 22500, "CE");
  ASSERT_FALSE(old.token.empty());
  old.STRIKE = Value::of(22500.0);
  old.order_type = "SL";
  old.QTY = 100;
  old.max_qty = 50;
  w.add(old);
  w.form().order_price->setText("112");
  w.form().order_trigger->setText("110");
  std::atomic<int> places{0};
  std::string said;
  w.broker->during([&](const Call& c) {
    if (c.kind == "place" && ++places == 1) said = exit_all(w.s(), false);
  });
  w.broker->otherwise("place", Answer::placed("R1"));

  QTest::mouseClick(w.form().optflipButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return places.load() > 0 && w.tools->entries().idle(); }, 10000));
  EXPECT_EQ(said, "Exited All; the entry of NIFTY 22500 PE is being cancelled - exited if it fills first");
  EXPECT_EQ(places.load(), 1);
  const auto waiting = w.with_status(STATUS_PENDING);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].QTY, 50);
  EXPECT_TRUE(waiting[0].cancel_pending);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !w.broker->calls("cancel").empty(); }, 10000));
  EXPECT_EQ(arg_of(w.broker->calls("cancel")[0], "OrderNO"), "R1");
}

// The ticket's tick, `n` times (its timer is stopped in these tests).
void ticks(HomeToolsWorld& w, int n) {
  for (int i = 0; i < n; ++i) w.home->ticket()->counter();
}

// A square-off's note and a refusal outlast the ticket's clearing (8 ticks) for as long as what
// they name lasts, and go with the next line the trader's press writes or once that state ends.
TEST(HomeStatusLine, ANoteOrARefusalStandsUntilTheTraderActsOrItsStateEnds) {
  struct Case {
    const char* name;
    std::function<std::size_t(HomeToolsWorld&)> setup;      // a record the line names, if any
    std::function<void(HomeToolsWorld&)> press;             // what brings the line
    std::function<void(HomeToolsWorld&, std::size_t)> end;  // the trader acts, or the state ends
    bool ends_by_press;
  };
  const auto waiting_limit = [](HomeToolsWorld& w) {
    TradeRecord limit = w.option("BUY", false);
    limit.status = STATUS_PENDING;
    limit.order_type = "LMT";
    limit.order_price = 95;
    limit.ENTRY = Value::of("");
    return w.add(limit);
  };
  const auto exit_all = [](HomeToolsWorld& w) { QTest::mouseClick(w.form().stopButton, Qt::LeftButton); };
  const auto refused_update = [](HomeToolsWorld& w) {
    w.s().g.write([](ProcessData& d) { d.currentSum = -900; });
    w.form().glob->setChecked(true);
    w.form().loss->setText("840");
    QTest::mouseClick(w.form().updateButton, Qt::LeftButton);
  };
  const auto exit_press = [](HomeToolsWorld& w, std::size_t) {
    QTest::mouseClick(w.form().exitButton, Qt::LeftButton);
  };
  const Case cases[] = {
      {"Exit All over a waiting entry, which is then cancelled", waiting_limit, exit_all,
       [](HomeToolsWorld& w, std::size_t i) {
         w.s().dff.update(i, [](TradeRecord& r) {
           r.status = STATUS_FINISHED;
           r.EXIT_TYPE = "Cancelled";
         });
       },
       false},
      {"Exit All over a waiting entry, then Exit pressed", waiting_limit, exit_all, exit_press, true},
      {"Update refused, then Exit pressed", [](HomeToolsWorld&) { return std::size_t{0}; }, refused_update, exit_press,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeToolsWorld w;
    w.home->show();
    w.home->ticket()->tick_timer()->stop();
    w.home->ticket()->advance_window_toggle();
    const std::size_t i = c.setup(w);
    QLabel* line = w.form().processLabel;
    line->clear();
    c.press(w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !line->text().isEmpty(); }, 10000));
    const std::string said = line->text().toStdString();
    ticks(w, 20);
    EXPECT_EQ(line->text().toStdString(), said) << "cleared by the ticks";
    c.end(w, i);
    if (c.ends_by_press) {
      EXPECT_NE(line->text().toStdString(), said);
    } else {
      ticks(w, 9);
      EXPECT_EQ(line->text().toStdString(), "");
    }
  }
}

// Exit All while a live market entry is still being confirmed: its line names the entry, which is
// exited once it fills; that fill's own "order proceeded", coming after, does not cover the line.
TEST(HomeStatusLine, AnEntryFilledAfterExitAllLeavesExitAllsLine) {
  // The entry's first read is held: the entry stays on its way.
  HeldEntryWorld held("query", true);
  auto& w = held.w;
  w.broker->otherwise("query", Answer::filled(100));
  held.buy();
  ASSERT_TRUE(held.hold.reached());

  QTest::mouseClick(w.form().stopButton, Qt::LeftButton);
  QLabel* line = w.form().processLabel;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui::exit_all_busy() && line->text().contains("on its way"); }, 10000))
      << line->text().toStdString();
  const std::string said = line->text().toStdString();
  held.hold.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.with_status(STATUS_FINISHED).size() == 1; }, 10000))
      << line->text().toStdString();
  QTest::qWait(50);  // the fill's word, queued, has had its turn
  EXPECT_EQ(line->text().toStdString(), said);
}

// Each global exit's box says whether that exit is armed, whatever the tick and the fields show: a
// refused Update leaves it unarmed and says so, an unticked box over an armed exit says armed, and
// one that fired reads plain again.
TEST(HomeGlobalExits, EachBoxSaysWhetherItsExitIsArmed) {
  HomeToolsWorld w;
  w.home->show();
  w.home->ticket()->tick_timer()->stop();
  QTest::mouseClick(w.form().advanced_btn, Qt::LeftButton);
  auto& f = w.form();
  // It names the whole day's P&L, which its limits are compared with.
  const QString glob = QStringLiteral("Global MTM Exit (Realized + Unrealized MTM)");
  const auto armed = [&] { return w.s().g.read([](const ProcessData& d) { return d.glob_exit.has_value(); }); };
  EXPECT_EQ(f.glob->text(), glob);

  f.glob->click();
  EXPECT_EQ(f.glob->text(), glob + ": not armed");
  f.loss->setText("2000");
  QTest::mouseClick(f.updateButton, Qt::LeftButton);
  ASSERT_TRUE(armed());
  EXPECT_EQ(f.glob->text(), glob + ": armed");

  // The day runs to -900; L 840 is refused: nothing is armed, and the box says so while the tick and
  // the typed value stay for the trader to mend.
  w.s().g.write([](ProcessData& d) { d.currentSum = -900; });
  f.loss->setText("840");
  QTest::mouseClick(f.updateButton, Qt::LeftButton);
  EXPECT_FALSE(armed());
  EXPECT_EQ(f.processLabel->text(), "Enter Value > 900.00 in L");
  EXPECT_TRUE(f.glob->isChecked());
  EXPECT_EQ(f.loss->text(), "840");
  EXPECT_EQ(f.glob->text(), glob + ": not armed");
  ticks(w, 10);
  EXPECT_EQ(f.glob->text(), glob + ": not armed");
  EXPECT_EQ(f.processLabel->text(), "Enter Value > 900.00 in L");

  // Armed again, then unticked: still armed, and said.
  f.loss->setText("2000");
  QTest::mouseClick(f.updateButton, Qt::LeftButton);
  ASSERT_TRUE(armed());
  f.glob->click();
  EXPECT_FALSE(f.glob->isChecked());
  EXPECT_EQ(f.glob->text(), glob + ": armed");
  // It fires: the main loop empties it and the next tick shows the box plain.
  w.s().g.write([](ProcessData& d) {
    d.glob_exit.reset();
    d.Gdo = true;
    d.Gmsg = "!! Global SL Hit !!";
  });
  ticks(w, 1);
  EXPECT_EQ(f.glob->text(), glob);

  // The lock and trail, armed, is disarmed by Exit All: its box says so.
  f.trail_exit->click();
  f.trail_sec_lock->setText("1000");
  f.trail_sec_profit_lock->setText("500");
  QTest::mouseClick(f.updateButton, Qt::LeftButton);
  EXPECT_EQ(f.trail_exit->text(), "Lock And Trail PNL: armed");
  QTest::mouseClick(f.stopButton, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.trail_exit->text() == "Lock And Trail PNL: not armed"; }, 10000))
      << f.trail_exit->text().toStdString();
}

// On a losing day the day's target P may be below zero: the field takes the minus sign and Update
// arms it.
TEST(HomeGlobalExits, PTakesATargetBelowZeroOnALosingDay) {
  HomeToolsWorld w;
  w.home->show();
  QTest::mouseClick(w.form().advanced_btn, Qt::LeftButton);
  w.form().glob->click();
  w.s().g.write([](ProcessData& d) { d.currentSum = -2000; });
  w.form().profit->setFocus();
  QTest::keyClicks(w.form().profit, "-500");
  EXPECT_EQ(w.form().profit->text(), "-500");
  QTest::mouseClick(w.form().updateButton, Qt::LeftButton);
  EXPECT_EQ(w.form().processLabel->text().toStdString(), MSG_CONDITIONS_UPDATED);
  EXPECT_EQ(w.s().g.read([](const ProcessData& d) { return d.glob_exit ? d.glob_exit->profit : 0.0; }), -500.0);
}

// One click too many on the option button lands on CE&PE: the line says Enter places both, for as
// long as the button reads so.
TEST(HomeStatusLine, CeAndPeSelectedIsSaidWhileItIsSo) {
  HomeToolsWorld w;
  w.home->show();
  w.home->ticket()->tick_timer()->stop();
  QPushButton* cepe = w.form().cepe;
  QLabel* line = w.form().processLabel;
  ASSERT_EQ(cepe->text(), "CE");
  QTest::mouseClick(cepe, Qt::LeftButton);
  QTest::mouseClick(cepe, Qt::LeftButton);
  EXPECT_EQ(line->text().toStdString(), ui::MSG_BOTH_OPTIONS);
  ticks(w, 20);
  EXPECT_EQ(line->text().toStdString(), ui::MSG_BOTH_OPTIONS);
  QTest::mouseClick(cepe, Qt::LeftButton);
  ASSERT_EQ(cepe->text(), "CE");
  ticks(w, 9);
  EXPECT_EQ(line->text(), "");
}

// A note that comes late in the ticket's clearing count (Update's answer, a fill's word after its
// polls) stands long enough to be read before the line clears itself.
TEST(HomeStatusLine, ALateNoteStandsLongEnoughToBeRead) {
  struct Case {
    const char* name;
    std::function<void(HeldEntryWorld&)> act;  // leaves the note on the line
    const char* note;
  };
  const Case cases[] = {
      {"Update's answer",
       [](HeldEntryWorld& h) {
         auto& f = h.w.form();
         QTest::mouseClick(f.advanced_btn, Qt::LeftButton);
         f.glob->click();
         f.loss->setText("2000");
         h.w.s().g.write([](ProcessData& d) { d.refresh = 7; });
         QTest::mouseClick(f.updateButton, Qt::LeftButton);
       },
       MSG_CONDITIONS_UPDATED},
      {"a fill read after its first poll",
       [](HeldEntryWorld& h) {
         h.w.broker->otherwise("query", Answer::filled(100));
         h.buy();
         ASSERT_TRUE(h.hold.reached());
         h.w.s().g.write([](ProcessData& d) { d.refresh = 7; });
         h.hold.release();
         ASSERT_TRUE(QTest::qWaitFor([&] { return h.w.form().processLabel->text() == PROCEEDED_TEXT; }, 10000))
             << h.w.form().processLabel->text().toStdString();
       },
       PROCEEDED_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldEntryWorld held("query", true);
    c.act(held);
    if (HasFatalFailure()) return;
    QLabel* line = held.w.form().processLabel;
    ASSERT_EQ(line->text().toStdString(), c.note);
    // Read for about four seconds of ticks, then cleared by the ticket's own count.
    for (int tick = 1; tick < ui::NOTE_READ_TICKS; ++tick) {
      held.w.home->ticket()->counter();
      EXPECT_EQ(line->text().toStdString(), c.note) << "tick " << tick;
    }
    int more = 0;
    while (!line->text().isEmpty() && more < 2 * ui::NOTE_READ_TICKS) {
      held.w.home->ticket()->counter();
      ++more;
    }
    EXPECT_EQ(line->text(), "");
  }
}

// A flip with no open trade flips nothing and says there is no position; Exit says all are exited.
TEST(HomeStatusLine, AFlipWithNothingOpenSaysThereIsNoPosition) {
  using Form = velmora::ui::pintrel::layout::M2_ui::Ui_Form;
  struct Case {
    const char* name;
    QPushButton* (*button)(Form&);
    const char* line;
  };
  const Case cases[] = {
      {"Flip Buy/Sell", [](Form& f) -> QPushButton* { return f.reverseButton; }, MSG_NO_POSITION},
      {"Flip CE/PE", [](Form& f) -> QPushButton* { return f.optflipButton; }, MSG_NO_POSITION},
      {"Exit", [](Form& f) -> QPushButton* { return f.exitButton; }, MSG_ALL_EXITED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeToolsWorld w;
    w.home->show();
    TradeRecord done = w.option();
    done.status = STATUS_FINISHED;
    w.add(done);
    QTest::mouseClick(c.button(w.form()), Qt::LeftButton);
    EXPECT_EQ(w.form().processLabel->text().toStdString(), c.line);
  }
}

TEST(HomeLayout, TheOrderTypeBoxShowsItsLongestTypeWhole) {
  HomeToolsWorld w;
  w.home->show();
  QComboBox* box = w.form().mkt_lmt_box;
  box->setCurrentText("BUY ABOVE/SELL BELOW");
  ASSERT_EQ(box->currentText(), "BUY ABOVE/SELL BELOW");
  QStyleOptionComboBox opt;
  opt.initFrom(box);
  opt.currentText = box->currentText();
  opt.frame = true;
  opt.subControls = QStyle::SC_All;
  const QRect field = box->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, box);
  EXPECT_GE(field.width(), box->fontMetrics().horizontalAdvance(box->currentText())) << "box " << box->width() << " px";
}

// A cancel not confirmed raises its alarm above the pages: the window keeps its width and its close
// button stays where it was; the alarm wraps within the window.
TEST(HomeLayout, ABannerWrapsWithoutWideningTheWindow) {
  HomeToolsWorld w;
  w.home->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.home.get()));
  QApplication::processEvents();
  const int width = w.home->width();
  const int least = w.home->minimumSizeHint().width();
  const QPoint close = w.home->titleBar()->closeBtn()->mapToGlobal(QPoint(0, 0));
  TradeRecord done = w.option();
  done.status = STATUS_FINISHED;
  done.cancel_unconfirmed = "S7";
  w.add(done);
  QLabel* line = w.home->alarm_line();
  w.home->alarm_line()->refresh();
  ASSERT_EQ(line->text().toStdString(),
            "!! CANCEL NOT CONFIRMED - NIFTY 22500 CE order S7 may still be working - check the broker !!");
  // However long the line, the window's width never follows it.
  line->setText(line->text() + QStringLiteral(" ") + line->text());
  QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QApplication::processEvents();
  EXPECT_EQ(w.home->width(), width);
  EXPECT_EQ(w.home->titleBar()->closeBtn()->mapToGlobal(QPoint(0, 0)), close);
  // Nor does the width the window's layout asks for (which a window manager would grant it).
  EXPECT_LE(w.home->minimumSizeHint().width(), least);
  EXPECT_LE(line->width(), w.home->width());
}

// Nothing under the pointer moves when a status note wraps onto a second line and back: Exit,
// Scalping Mode's tick and the window keep their places and sizes.
TEST(HomeLayout, ANoteOnTwoLinesMovesNothing) {
  HomeToolsWorld w;
  w.home->show();
  w.home->ticket()->tick_timer()->stop();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.home.get()));
  auto& u = w.form();
  const auto settle = [] {
    for (int i = 0; i < 3; ++i) {
      QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      QApplication::processEvents();
    }
  };
  const auto place = [&](QWidget* c) { return QRect(c->mapTo(w.home.get(), QPoint(0, 0)), c->size()); };
  u.processLabel->setText("Select Script");
  settle();
  const QRect exit = place(u.exitButton), tick = place(u.quick_checkbox);
  const QSize size = w.home->size();
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const QString long_note =
      "EXIT ALL - NIFTY 22500 CE, NIFTY 22550 PE, BANKNIFTY 48000 CE and SENSEX 76000 PE exited; the entries of "
      "NIFTY 22600 CE and NIFTY 22650 PE cancelled; 2 orders still being read at the broker - their rows say when";
  const Step steps[] = {
      {"a note on two lines", [&] { u.processLabel->setText(long_note); }},
      {"a note on one line again", [&] { u.processLabel->setText("Select Script"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    settle();
    EXPECT_EQ(place(u.exitButton), exit);
    EXPECT_EQ(place(u.quick_checkbox), tick);
    EXPECT_EQ(w.home->size(), size);
  }
}


// Whatever the figures say, from nothing known yet to the widest a trading day gives (crores of
// MTM and margin, dozens of trades open, waiting, part filled and unknown, six-figure prices),
// Exit and Scalping Mode's tick keep their places on the screen and Home stays inside a laptop's
// 1366 x 768.
TEST(HomeLayout, FiguresFromSmallToWidestMoveNothing) {
  struct Figures {
    const char* name;
    double open_pnl, closed_pnl;
    int open, waiting, part, unknown;
    double avail, used;
    double spot, price;
    const char* price_shown;
  };
  const Figures cases[] = {
      {"small", 12.5, 0, 1, 0, 0, 0, 1000, 0, 22460, 100, "100"},
      {"a busy day", -12345.75, 4567.5, 3, 1, 1, 0, 250000.5, 125000.25, 76543.21, 1234.55, "1234.55"},
      {"the widest", -99999999.99, -99999999.99, 99, 9, 9, 0, 999999999.99, 999999999.99, 999999.99, 99999.95,
       "99999.95"},
      {"every kind of count", 0, 0, 99, 9, 9, 9, 0, 0, 22460, 100, "100"},
      {"past the widest", -9999999999.99, 9999999999.99, 999, 99, 99, 99, 99999999999.99, 99999999999.99,
       99999999.99, 9999999.95, "9999999.95"},
  };
  HomeToolsWorld w;
  w.home->show();
  ui::MainWindow* ticket = w.home->ticket();
  for (QTimer* t : {ticket->tick_timer(), ticket->margin_timer(), ticket->strip_timer()}) t->stop();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.home.get()));
  auto& u = w.form();
  ASSERT_TRUE(u.quick_checkbox->isEnabled());
  u.quick_checkbox->setChecked(true);
  const auto settle = [] {
    for (int i = 0; i < 3; ++i) {
      QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      QApplication::processEvents();
    }
  };
  const auto at = [](QWidget* c) { return QRect(c->mapToGlobal(QPoint(0, 0)), c->size()); };
  ticket->counter();
  settle();
  const QRect exit = at(u.exitButton), tick = at(u.quick_checkbox);
  const QSize size = w.home->size();
  const QRect screen(0, 0, 1366, 768);
  ASSERT_EQ(w.home->screen()->geometry(), screen);
  const std::vector<QLabel*> figures = {u.positions, u.unrealizedM2M, u.realizedM2M, u.margin_avail, u.margin_used,
                                        u.p01, u.p02, u.p03, u.ce_ltp, u.pe_ltp, u.rt_en_price, u.rt_ltp, u.rt_pnl};
  const auto [ce, pe] = w.s().g.read([](const ProcessData& d) { return std::pair{d.ce_tok, d.pe_tok}; });
  ASSERT_FALSE(ce.empty());
  for (const Figures& f : cases) {
    SCOPED_TRACE(f.name);
    // The previous case's trades are done and count for nothing.
    for (std::size_t i = 0; i < w.s().dff.size(); ++i)
      w.s().dff.update(i, [](TradeRecord& r) {
        r.status = STATUS_FINISHED;
        r.PNL = 0;
        r.part_filled = false;
        r.entry_state.clear();
      });
    TradeRecord open = w.option();
    open.ENTRY = Value::of(f.price);
    open.LTP = f.price;
    open.PNL = f.open_pnl;
    w.add(open);
    TradeRecord done = w.option();
    done.status = STATUS_FINISHED;
    done.PNL = f.closed_pnl;
    w.add(done);
    for (int i = 0; i < f.waiting + f.part + f.unknown; ++i) {
      TradeRecord entry = w.option();
      entry.status = STATUS_PENDING;
      entry.order_id = "E" + std::to_string(i);
      entry.part_filled = i >= f.waiting && i < f.waiting + f.part;
      if (i >= f.waiting + f.part) entry.entry_state = ENTRY_UNKNOWN;
      w.add(entry);
    }
    w.s().g.write([&](ProcessData& d) {
      d.open_order = f.open;
      for (Spot* s : {&d.nf_price, &d.sensex_price, &d.bnf_price}) *s = {true, f.spot, false};
    });
    for (const std::string& token : {ce, pe}) w.price(token, f.price);
    w.broker->otherwise("margin", Answer::with({{"margin_avail", f.avail}, {"margin_used", f.used}}));
    ticket->margin_updater();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return u.margin_avail->text() == QString::number(f.avail, 'f', 2) &&
                 u.margin_used->text() == QString::number(f.used, 'f', 2);
        },
        5000))
        << u.margin_avail->text().toStdString();
    ticket->counter();
    ticket->hooks().strip_pass();
    settle();
    ASSERT_TRUE(u.positions->text().startsWith(QString::number(f.open))) << u.positions->text().toStdString();
    EXPECT_EQ(at(u.exitButton), exit);
    EXPECT_EQ(at(u.quick_checkbox), tick);
    EXPECT_EQ(w.home->size(), size);
    EXPECT_TRUE(screen.contains(w.home->frameGeometry())) << w.home->frameGeometry().width() << " px wide";
    // Each figure lies whole inside its card.
    for (QLabel* l : figures)
      EXPECT_TRUE(l->parentWidget()->rect().contains(l->geometry())) << l->objectName().toStdString();
    if (f.open > 99) continue;
    // Up to the widest, each figure is drawn whole at its own size, prices to the paisa; all four
    // kinds of count at once are drawn whole, smaller.
    QFont font;
    EXPECT_EQ(ui::figure_drawn(u.positions, &font), u.positions->text());
    if (f.unknown > 0) {
      EXPECT_LT(font.pixelSize(), QFontInfo(u.positions->font()).pixelSize());
      continue;
    }
    EXPECT_EQ(font, u.positions->font());
    for (QLabel* l : figures)
      EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->contentsRect().width())
          << l->objectName().toStdString() << ": " << l->text().toStdString();
    EXPECT_TRUE(u.ce_ltp->text().endsWith(QStringLiteral("(LTP: %1)").arg(QLatin1String(f.price_shown))))
        << u.ce_ltp->text().toStdString();
  }
}

// The Profile page's long names and e-mail wrap on their page: Home opens as wide as it does for
// short ones.
TEST(HomeLayout, ALongAccountNameKeepsHomesWidth) {
  const auto creds = [](const std::string& name) {
    return Reply{{"name", name},
                 {"email", name + "@example.com"},
                 {"mobile", "9999999999"},
                 {"broker_accounts", Reply::array({{{"label", "Dhan " + name}, {"client_id", "1100" + name}}})}};
  };
  HomeToolsWorld short_name(true, creds("Ravi"));
  const std::string long_name =
      "Venkatanarasimharajuvaripeta Subrahmanya Lakshminarasimha Chandrasekharendra Saraswathi Trading Account";
  HomeToolsWorld long_one(true, creds(long_name));
  EXPECT_EQ(long_one.home->size(), short_name.home->size());
  EXPECT_EQ(long_one.home->minimumSizeHint().width(), short_name.home->minimumSizeHint().width());
}

}  // namespace
}  // namespace velmora::standalone::test
