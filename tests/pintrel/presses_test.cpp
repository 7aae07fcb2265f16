// One hand movement, one action, over the whole scalper window: the second click of a double click
// on a button that trades is no press, the chain holds its rows still under a resting pointer, a
// drop-down never takes the wheel, and a level box keeps its figure when a letter is typed.

#include "window_fixture.h"

#include "ui/pintrel/chain_panel.h"
#include "ui/pintrel/edit_panel.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/layout/scalpwindow_ui.h"
#include "ui/pintrel/recent_risk.h"
#include "ui/pintrel/scalp_panel.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <vector>

namespace velmora::pintrel_test {
namespace {

using ui::pintrel::ChainPanel;

// Where a widget's centre lies in its top-level window.
QPoint in_window(QWidget* w) {
  QWindow* window = w->window()->windowHandle();
  return window->mapFromGlobal(w->mapToGlobal(w->rect().center()));
}

// Clicks of one hand at a button's place, the first well after any earlier click (the test library's
// clock moves past a double click after each release) and each further one `gaps_ms` after the one
// before on the event clock, delivered as the window system delivers them: Qt makes the second one a
// double click when it comes inside the platform's interval, and the third a plain press again. Each click's call is let finish
// before the next (a paper fill, a quick broker), so no guard on a call still out can hide a press.
void clicks(QWidget* button, std::initializer_list<int> gaps_ms, const std::function<bool()>& settled) {
  QWindow* window = button->window()->windowHandle();
  ASSERT_TRUE(window);
  const QPoint at = in_window(button);
  QTest::mouseClick(window, Qt::LeftButton, {}, at);
  ASSERT_TRUE(QTest::qWaitFor(settled, 10000));
  for (const int gap : gaps_ms) {
    ASSERT_EQ(in_window(button), at);  // the next click comes down on the same button
    // The test library moves its clock past a double click after each release: take that back, so
    // the clicks are the gap apart.
    QTest::lastMouseTimestamp -= QTest::mouseDoubleClickInterval;
    QTest::mouseClick(window, Qt::LeftButton, {}, at, gap);
    ASSERT_TRUE(QTest::qWaitFor(settled, 10000));
  }
}

// A wheel notch as the window system delivers it, over the middle of a widget.
void wheel_notch(QWidget* w, int delta) {
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  QWheelEvent wheel(at, w->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                    false);
  QSpontaneKeyEvent::setSpontaneous(&wheel);
  qApp->notify(w, &wheel);
}

class PintrelPresses : public WindowFixture {
 protected:
  ui::pintrel::PintrelWindow* opened() {
    auto* w = make_window();
    w->open({}, 0);
    w->show();
    QApplication::setActiveWindow(w);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
    return w;
  }
  // The window open with one lot typed and the 25000 strike armed on both sides, priced.
  ui::pintrel::PintrelWindow* armed() {
    auto* w = opened();
    svc->set_amount("1");
    price(nifty(25'000, "CE"), 100);
    price(nifty(25'000, "PE"), 90);
    auto& u = w->dashboard->ui();
    w->dashboard->choose_strike(u.strike, QStringLiteral("25000"));
    EXPECT_TRUE(QTest::qWaitFor([this] { return svc->armed("CE") && svc->armed("CE")->strike == 25'000; }));
    return w;
  }
  void route(const QString& tab) {
    window->pivot->item(tab)->click();
    QCoreApplication::processEvents();
  }
  bool idle() const {
    const auto* panel = window->dashboard->scalp_panel();
    return window->dashboard->calls_in_flight() == 0 && window->chain->running() == 0 &&
           (!panel || panel->calls_in_flight() == 0);
  }
  QPushButton* chain_button(double strike, bool exit) const {
    for (const auto& r : window->chain->rows())
      if (r.strike == strike) return exit ? r.buy_exit[0] : r.buy[0];
    return nullptr;
  }
  std::size_t legs_made() { return svc->ledger().trades().size(); }
  std::size_t legs_closed() { return legs_made() - open_legs().size(); }
  std::size_t flips_asked() {
    std::lock_guard g(mu);
    return flips.size();
  }
  static std::size_t lots_in(const QLineEdit* box) { return static_cast<std::size_t>(box->text().toInt()); }
  std::size_t open_at(double strike) {
    std::size_t n = 0;
    for (const auto& l : open_legs())
      if (l.raw.value("strike", 0.0) == strike) ++n;
    return n;
  }
};

// Every button that sends, exits, flips or steps the lots, on each screen of the scalper: a double
// click at a person's pace (200 ms, inside the platform's interval) acts once, however fast the
// first call came back, and so does a chain of five clicks 150 ms apart (Qt hands the third of them
// to the button as a fresh press, and the chain lasts longer than the interval); two clicks further
// apart than the interval act twice.
TEST_F(PintrelPresses, ASecondClickInsideTheDoubleClickIntervalIsNoPress) {
  const int inside = 200;
  const int pace = 150;
  const int outside = QApplication::doubleClickInterval() + 100;
  ASSERT_LT(inside, QApplication::doubleClickInterval());
  ASSERT_GT(4 * pace, QApplication::doubleClickInterval());
  auto* w = armed();
  auto& u = w->dashboard->ui();
  ASSERT_FALSE(u.quick_checkbox->isChecked());  // Enter works outside Scalping Mode only

  struct Case {
    const char* name;
    std::function<QWidget*()> button;  // shown on screen by then
    std::function<std::size_t()> count;
    std::size_t per_press;
  };
  const auto entries = [this] { return open_legs().size(); };  // two accounts ticked: two a press
  const Case cases[] = {
      {"Enter", [&] { return u.entryButton; }, entries, 2},
      {"the ticket's B",
       [&] {
         u.quick_checkbox->setChecked(true);  // Scalping Mode: the ticket's own B and S
         return u.ce_buy;
       },
       entries, 2},
      {"the pop-out's B",
       [&] {
         auto* panel = w->dashboard->open_scalp_panel();
         EXPECT_TRUE(QTest::qWaitForWindowExposed(panel));
         return panel->ui().ce_buy;
       },
       entries, 2},
      {"the chain's B",
       [&] {
         route(QStringLiteral("chain"));
         EXPECT_TRUE(QTest::qWaitFor([&] { return chain_button(25'000, false) != nullptr; }));
         QTest::qWait(ChainPanel::SECOND_CENTRE_MS + 40);  // the view has centred on the money
         return chain_button(25'000, false);
       },
       entries, 2},
      {"the chain's E", [&] { return chain_button(25'000, true); }, [this] { return legs_closed(); }, 1},
      {"Exit",
       [&] {
         route(QStringLiteral("home"));
         return u.exitButton;
       },
       [this] { return legs_closed(); }, 1},
      {"Flip CE/PE", [&] { return u.optflipButton; }, [this] { return legs_made(); }, 1},
      {"Flip Buy/Sell", [&] { return u.reverseButton; }, [this] { return flips_asked(); }, 1},
      // The lots the next entry trades: a step up (and down) per press.
      {"the ticket's Lots +", [&] { return u.qty_up; }, [&] { return lots_in(u.qty); }, 1},
      {"the ticket's Lots \u2212", [&] { return u.qty_dw; }, [&] { return 100 - lots_in(u.qty); }, 1},
      {"the chain's Lots +",
       [&] {
         route(QStringLiteral("chain"));
         return window->chain->findChild<QToolButton*>(QStringLiteral("qty_up"));
       },
       [&] { return lots_in(window->chain->qty); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* button = c.button();
    ASSERT_TRUE(button && button->isVisible() && button->isEnabled());
    const std::size_t before = c.count();
    clicks(button, {inside}, [this] { return idle(); });
    EXPECT_EQ(c.count() - before, c.per_press) << w->dashboard->ui().processLabel->text().toStdString();
    clicks(c.button(), {pace, pace, pace, pace}, [this] { return idle(); });
    EXPECT_EQ(c.count() - before, 2 * c.per_press) << w->dashboard->ui().processLabel->text().toStdString();
    clicks(c.button(), {outside}, [this] { return idle(); });
    EXPECT_EQ(c.count() - before, 4 * c.per_press);
  }
}

// The Recent Trade strip's plus and minus move the open leg's live level at once: a triple click at a
// person's pace is one step of the level, and two clicks further apart than the interval are two.
TEST_F(PintrelPresses, ATripleClickOnALevelStepIsOneStep) {
  const int pace = 150;
  const int outside = QApplication::doubleClickInterval() + 100;
  auto* w = armed();
  auto& u = w->dashboard->ui();
  clicks(u.entryButton, {}, [this] { return idle(); });
  const auto leg = svc->most_recent_open();
  ASSERT_TRUE(leg);
  svc->engine().set_sl_target(leg->id, 80, 130);
  auto* panel = w->dashboard->open_scalp_panel();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
  const auto level = [this, id = leg->id](bool stop) {
    const auto t = svc->ledger().get_trade(id);
    return (stop ? t->sl_price : t->target_price).value_or(0.0);
  };

  struct Case {
    const char* name;
    QWidget* screen;
    QAbstractButton* button;
    bool stop;
    double step;
  };
  const Case cases[] = {
      {"the ticket's target +", w->dashboard, u.rt_tr_p, false, 1},
      {"the ticket's stop \u2212", w->dashboard, u.rt_sl_m, true, -1},
      {"the pop-out's target +", panel, panel->ui().rt_tr_p, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* strip = ui::pintrel::RecentRiskStrip::of(c.screen);
    ASSERT_TRUE(strip);
    const auto settled = [&] { return idle() && strip->in_flight() == 0; };
    c.screen->activateWindow();
    w->dashboard->refresh_prices();
    if (auto* p = qobject_cast<ui::pintrel::ScalpPanel*>(c.screen)) p->refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.button->isEnabled(); }));
    const double before = level(c.stop);
    clicks(c.button, {pace, pace}, settled);
    EXPECT_DOUBLE_EQ(level(c.stop), before + c.step);
    clicks(c.button, {outside}, settled);
    EXPECT_DOUBLE_EQ(level(c.stop), before + 3 * c.step);
  }
}

// The money moves while the pointer rests on an E: the rows keep their strikes and the view does
// not scroll, so the press exits the strike it was aimed at; once the pointer leaves the grid, the
// chain follows the money and centres on it.
TEST_F(PintrelPresses, TheChainHoldsItsRowsStillUnderARestingPointer) {
  auto* w = opened();
  svc->select_chain("NIFTY", WEEKLY, 5);  // 24750-25250: a rung of the money moves the window
  w->resize(w->width(), 420);  // a view the chain scrolls in
  enter(25'000, "CE");
  enter(24'950, "CE");
  ASSERT_EQ(open_at(25'000), 2u);
  ASSERT_EQ(open_at(24'950), 2u);
  route(QStringLiteral("chain"));
  ChainPanel* chain = w->chain;
  VL_TRY_VERIFY(chain_button(25'000, true) != nullptr && chain->rung() == 25'000);
  QScrollBar* bar = chain->scroll->verticalScrollBar();
  VL_TRY_VERIFY(bar->maximum() > 0);
  QTest::qWait(ChainPanel::SECOND_CENTRE_MS + 40);
  const int scrolled = bar->value();
  const std::vector<double> shown = chain->strikes();

  QPushButton* aimed = chain_button(25'000, true);
  const QPoint at = in_window(aimed);
  QTest::mouseMove(aimed);  // the platform's pointer comes to rest on it
  // The money moves a rung while the pointer rests. The chain itself takes a new ATM only some
  // seconds after its last one; choosing it again (0: the same count) moves it at once.
  spot(24'960);
  svc->select_chain("NIFTY", WEEKLY, 0);
  VL_TRY_VERIFY(svc->chain_strikes() != shown);
  const int ticks = w->ticks();
  VL_TRY_VERIFY(w->ticks() >= ticks + 3);
  QTest::qWait(ChainPanel::SECOND_CENTRE_MS + 40);
  EXPECT_EQ(chain->strikes(), shown);
  EXPECT_EQ(bar->value(), scrolled);
  EXPECT_TRUE(chain->rewrite_waiting());
  EXPECT_EQ(chain->childAt(chain->mapFromGlobal(w->mapToGlobal(at))), aimed);
  EXPECT_EQ(aimed->text(), QStringLiteral("E"));

  QTest::mouseClick(w->windowHandle(), Qt::LeftButton, {}, at);
  VL_TRY_VERIFY_WITH_TIMEOUT(chain->running() == 0, 10000);
  EXPECT_EQ(open_at(25'000), 1u);  // the strike aimed at
  EXPECT_EQ(open_at(24'950), 2u);

  // The pointer leaves the grid: the rows follow the money and the view centres on it.
  QTest::mouseMove(chain->exit_all_btn);
  VL_TRY_VERIFY(chain->strikes() == svc->chain_strikes() && chain->rung() == 24'950);
  VL_TRY_VERIFY(!chain->rewrite_waiting());
  QTest::qWait(ChainPanel::SECOND_CENTRE_MS + 40);
  const std::vector<double> now = chain->strikes();
  const auto at_money = std::find(now.begin(), now.end(), 24'950.0);
  ASSERT_NE(at_money, now.end());
  const auto& row = chain->rows()[static_cast<std::size_t>(at_money - now.begin())];
  const int off = row.strike_btn->mapTo(chain->scroll->viewport(), row.strike_btn->rect().center()).y() -
                  chain->scroll->viewport()->height() / 2;
  EXPECT_LE(std::abs(off), ChainPanel::ROW_HEIGHT);
}

// The boxes that choose what the ticket and the chain trade change only by a click or a key: three
// notches over a box that holds the focus (Save, Space, Tab) leave it as it was.
TEST_F(PintrelPresses, ADropDownHoldingTheFocusIgnoresTheWheel) {
  auto* w = opened();
  auto& u = w->dashboard->ui();
  w->dashboard->choose_strike(u.strike, QStringLiteral("25000"));
  route(QStringLiteral("chain"));
  QComboBox* strike_count = w->chain->strike_no;
  route(QStringLiteral("home"));
  // The index last: another index refills the strike box.
  const std::pair<const char*, QComboBox*> boxes[] = {
      {"strike", u.strike}, {"strike count", strike_count}, {"index", u.symbol}};
  for (const auto& [name, box] : boxes) {
    SCOPED_TRACE(name);
    route(box == strike_count ? QStringLiteral("chain") : QStringLiteral("home"));
    ASSERT_TRUE(box->isVisible());
    ASSERT_GT(box->count(), 2);
    box->setCurrentIndex(1);
    box->setFocus();
    ASSERT_TRUE(box->hasFocus());
    const QString before = box->currentText();
    for (int i = 0; i < 3; ++i) wheel_notch(box, -120);
    EXPECT_EQ(box->currentText(), before);
    for (int i = 0; i < 3; ++i) wheel_notch(box, 120);
    EXPECT_EQ(box->currentText(), before);
    QTest::keyClick(box, Qt::Key_Down);  // a key still moves it
    EXPECT_NE(box->currentText(), before);
  }
}

// Tab from a target box selects the stop's text; a letter typed then leaves the stop's figure (it
// used to replace it, and the stop was refused as 0). Figures still type as ever.
TEST_F(PintrelPresses, ALetterTypedOverASelectedStopLeavesTheStop) {
  auto* w = opened();
  svc->set_amount("1");
  const auto legs = enter(25'000, "CE");
  ASSERT_FALSE(legs.empty());
  auto& u = w->dashboard->ui();
  auto* panel = w->dashboard->open_scalp_panel();
  auto& p = panel->ui();
  auto* edit = new ui::pintrel::EditPanel(svc, legs.front().id, w);
  edit->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(edit));
  route(QStringLiteral("chain"));
  auto* chain_tr = w->chain->findChild<QLineEdit*>(QStringLiteral("opt_tr_inp"));
  auto* chain_sl = w->chain->findChild<QLineEdit*>(QStringLiteral("opt_sl_inp"));
  route(QStringLiteral("home"));
  ASSERT_TRUE(chain_tr && chain_sl);
  struct Pair {
    const char* name;
    QLineEdit *target, *stop;
  };
  const Pair pairs[] = {{"the ticket's strip", u.rt_tr_inp, u.rt_sl_inp},
                        {"the chain's strip", chain_tr, chain_sl},
                        {"the pop-out's strip", p.rt_tr_inp, p.rt_sl_inp},
                        {"Edit position", edit->target, edit->sl}};
  for (const auto& [name, target, stop] : pairs) {
    SCOPED_TRACE(name);
    if (stop == chain_sl) route(QStringLiteral("chain"));
    QWidget* top = stop->window();
    top->activateWindow();
    QApplication::setActiveWindow(top);
    ASSERT_TRUE(QTest::qWaitForWindowActive(top));
    for (QLineEdit* box : {target, stop}) {
      box->setEnabled(true);
      box->setReadOnly(false);
    }
    stop->setText(QStringLiteral("20"));
    target->setFocus();
    stop->setFocus(Qt::TabFocusReason);  // as Tab from the target gives it: the text selected
    ASSERT_TRUE(stop->hasFocus());
    ASSERT_EQ(stop->selectedText(), QStringLiteral("20"));
    QTest::keyClick(stop, Qt::Key_B);
    EXPECT_EQ(stop->text(), QStringLiteral("20"));
    stop->clear();
    QTest::keyClicks(stop, QStringLiteral("12.5"));
    EXPECT_EQ(stop->text(), QStringLiteral("12.5"));
    stop->clear();
    QTest::keyClicks(stop, QStringLiteral("-3"));  // refused with words when applied, not here
    EXPECT_EQ(stop->text(), QStringLiteral("-3"));
    stop->setText(QStringLiteral("20"));
  }
  edit->close();
  delete edit;
}

}  // namespace
}  // namespace velmora::pintrel_test
