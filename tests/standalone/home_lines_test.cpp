// What the Home window says and how it holds its shape: a flip's waiting re-entry is counted beside
// the open positions and taken back by Exit All; the order-type box shows its longest type whole; a
// long banner wraps instead of widening the window. Over the whole Home window offscreen.

#include "home_fixture.h"
#include "standalone/engine/exits.h"
#include "standalone/ui/entries.h"
#include "standalone/ui/home_window.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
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

// A cancel not confirmed raises its banner on the status line: the window keeps its width and its
// close button stays where it was; the banner wraps within the ticket.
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
  w.home->ticket()->counter();
  QLabel* line = w.form().processLabel;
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

}  // namespace
}  // namespace velmora::standalone::test
