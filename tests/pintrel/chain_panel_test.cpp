// The Option Chain page over the scalper service: rows rewritten in place under a moving window, a
// press that spans a rewrite, the rung's highlight and centring, strike-scoped exits, and a refresh
// that never subscribes anything new.

#include "pages_fixture.h"

#include "ui/pintrel/chain_panel.h"
#include "ui/pintrel/recent_risk.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

namespace velmora::pintrel_test {
namespace {

using ui::pintrel::ChainPanel;

std::vector<double> ladder(double from, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(from + 50.0 * i);
  return out;
}

class PintrelChain : public PagesFixture {
 protected:
  void SetUp() override {
    PagesFixture::SetUp();
    svc->set_selected_keys({DHAN});
    svc->select_chain("NIFTY", WEEKLY, 5);
    page = host_page(new ChainPanel(svc, [this](const QString& e) { sounds << e; }));
    host->resize(900, 330);
    page->resize(900, 330);
    QObject::connect(page, &ChainPanel::failed, [this](const QString& t) { failures << t; });
    QObject::connect(page, &ChainPanel::order_placed, [this](const QString& s, const QString& d) { placed << s + d; });
  }
  void show_chain() {
    page->set_chain(svc->chain_strikes(), svc->market().spot());
    QTest::qWait(20);
  }
  QScrollBar* bar() { return page->scroll->verticalScrollBar(); }
  int row_at(double strike) {
    const auto s = page->strikes();
    return static_cast<int>(std::find(s.begin(), s.end(), strike) - s.begin());
  }
  // Where the rung's row sits against the middle of the view, in pixels.
  int off_centre(double strike) {
    const auto& row = page->rows()[static_cast<std::size_t>(row_at(strike))];
    const int y = row.strike_btn->mapTo(page->scroll->viewport(), row.strike_btn->rect().center()).y();
    return y - page->scroll->viewport()->height() / 2;
  }
  void idle() { VL_TRY_VERIFY(page->running() == 0); }

  ChainPanel* page = nullptr;
  QStringList sounds, failures, placed;
};

TEST_F(PintrelChain, ASameCountMoveKeepsEveryWidgetAndAPressTradesTheStrikeItWentDownOn) {
  show_chain();
  ASSERT_EQ(page->strikes(), ladder(24'750, 11));
  std::vector<QPushButton*> before;
  for (const auto& r : page->rows()) before.insert(before.end(), {r.strike_btn, r.buy[0], r.ltp[1], r.sell_exit[1]});

  QPushButton* buy = page->rows()[5].buy[0];  // CE buy at 25000
  price(nifty(25'000, "CE"), 101);
  QTest::mousePress(buy, Qt::LeftButton);
  page->set_chain(ladder(24'800, 11), 25'050);  // the window moves one rung while the button is down
  EXPECT_TRUE(page->rewrite_waiting());
  EXPECT_EQ(page->rows()[5].strike_btn->text(), "25000");
  QTest::mouseRelease(buy, Qt::LeftButton);
  idle();
  ASSERT_EQ(placed, QStringList{"CEbuy"});
  const auto legs = open_legs();
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_EQ(legs[0].raw["strike"].get<double>(), 25'000);
  EXPECT_EQ(sounds, QStringList{"entry"});

  // The rewrite ran once the button came up: same widgets, new strikes.
  EXPECT_FALSE(page->rewrite_waiting());
  EXPECT_EQ(page->strikes(), ladder(24'800, 11));
  EXPECT_EQ(page->rows()[5].strike_btn->text(), "25050");
  std::vector<QPushButton*> after;
  for (const auto& r : page->rows()) after.insert(after.end(), {r.strike_btn, r.buy[0], r.ltp[1], r.sell_exit[1]});
  EXPECT_EQ(after, before);
  EXPECT_EQ(page->rung(), 25'050);

  // A count change makes or deletes rows at the end only.
  page->set_chain(ladder(24'800, 9), 25'000);
  ASSERT_EQ(page->rows().size(), 9u);
  EXPECT_EQ(page->rows()[0].strike_btn, before[0]);
}

TEST_F(PintrelChain, TheRungFollowsAndCentresEvenAfterAUserScroll) {
  show_chain();
  QTest::qWait(100);
  ASSERT_GT(bar()->maximum(), 0) << "the test needs a view that scrolls";
  EXPECT_EQ(page->rung(), 25'000);
  EXPECT_LE(std::abs(off_centre(25'000)), ChainPanel::ROW_HEIGHT);

  bar()->setValue(0);  // the user scrolls away: the settle window closes
  EXPECT_FALSE(page->settling());
  page->set_atm(25'010);  // within the rung: nothing moves
  QTest::qWait(80);
  EXPECT_EQ(bar()->value(), 0);

  page->set_atm(25'190);  // the next rungs: highlight and centre
  QTest::qWait(80);
  EXPECT_EQ(page->rung(), 25'200);
  EXPECT_LE(std::abs(off_centre(25'200)), ChainPanel::ROW_HEIGHT);
  EXPECT_NE(bar()->value(), 0);
}

TEST_F(PintrelChain, AScrollWithinTheSettleWindowStopsCentring) {
  show_chain();
  QTest::qWait(100);
  ASSERT_GT(bar()->maximum(), 0);
  page->set_chain(ladder(24'800, 11), 25'050);
  EXPECT_TRUE(page->settling());
  bar()->setValue(bar()->value() == bar()->maximum() ? 0 : bar()->maximum());  // the user scrolls
  EXPECT_FALSE(page->settling());
  QTest::qWait(100);  // the new rung's own centring still runs once
  EXPECT_LE(std::abs(off_centre(25'050)), ChainPanel::ROW_HEIGHT);
  bar()->setValue(bar()->maximum());
  const int left_at = bar()->value();
  page->resize(900, 300);  // the range grows as the view shrinks: no centring any more
  QTest::qWait(100);
  EXPECT_EQ(bar()->value(), left_at);
}

TEST_F(PintrelChain, TiesGoToTheFirstStrikeAndNoChainShowsNothing) {
  show_chain();
  page->set_atm(24'925);
  EXPECT_EQ(page->rung(), 24'900);
  page->set_chain({}, std::nullopt);
  EXPECT_TRUE(page->rows().empty());
  EXPECT_FALSE(page->rung());
  svc->set_segment("Index Futures");
  page->set_chain(svc->chain_strikes(), svc->market().spot());
  EXPECT_TRUE(page->rows().empty());
}

TEST_F(PintrelChain, EExitsTheNewestLegAtItsOwnStrikeAndAnUnarmableStrikeIsRefused) {
  enter(24'950, "CE");
  const auto older = enter(25'000, "CE");
  const auto newer = enter(25'000, "CE");
  show_chain();
  QPushButton* e = page->rows()[static_cast<std::size_t>(row_at(25'000))].buy_exit[0];
  e->click();
  e->click();  // both presses out at once: two legs, never the same one twice
  idle();
  EXPECT_FALSE(svc->trade(newer[0].id)->is_open());
  EXPECT_FALSE(svc->trade(older[0].id)->is_open());
  EXPECT_EQ(sounds, (QStringList{"exit", "exit"}));
  e->click();
  EXPECT_EQ(failures, QStringList{"No open BUY CE at 25000."});
  EXPECT_EQ(open_legs().size(), 1u);  // the 24950 leg

  failures.clear();
  page->enter(0, "CE", "buy", 99'999);
  idle();
  EXPECT_EQ(failures, QStringList{"Select a strike first."});
  EXPECT_EQ(open_legs().size(), 1u);
}

TEST_F(PintrelChain, RefreshesWriteTextsOnlyAndSubscribeNothingNew) {
  show_chain();
  price(nifty(25'000, "PE"), 88.5);
  page->refresh();
  EXPECT_EQ(page->rows()[5].ltp[1]->text(), "88.50");
  EXPECT_EQ(page->en_price->text(), "Entry: --");
  const auto held = svc->market().held_subscriptions();
  QPushButton* first = page->rows()[0].buy[0];
  for (int i = 0; i < 100; ++i) {
    page->set_chain(svc->chain_strikes(), svc->market().spot());
    page->refresh();
  }
  EXPECT_EQ(svc->market().held_subscriptions(), held);
  EXPECT_EQ(page->rows()[0].buy[0], first);

  enter(25'000, "CE", "buy", 100);
  price(nifty(25'000, "CE"), 104);
  page->refresh();
  EXPECT_EQ(page->en_price->text(), "Entry: 100.00");
  EXPECT_EQ(page->pnl_label->text(), "PNL: 300.00");
}

TEST_F(PintrelChain, AmountAndStrikeCount) {
  page->qty->setText("2");
  Q_EMIT page->qty->textEdited("2");
  EXPECT_EQ(page->qty_label->text(), " (150)");
  EXPECT_EQ(svc->amount(), "2");
  page->lots_cap->setChecked(true);
  EXPECT_TRUE(svc->capital_mode());
  EXPECT_EQ(page->qty->text(), "");

  show_chain();
  page->strike_no->setCurrentText("2x");  // not a number: ignored
  page->strike_no->setCurrentText("5");
  EXPECT_EQ(svc->strike_view(), 5);
  page->strike_no->setCurrentText("15");
  EXPECT_EQ(svc->strike_view(), 15);
  EXPECT_EQ(page->strikes(), svc->chain_strikes());
}

TEST_F(PintrelChain, ExitAllAndTrailWithNothingOpen) {
  page->exit_all_btn->click();
  idle();
  page->t2c_btn->click();
  EXPECT_EQ(failures, (QStringList{"Nothing is open.", "No open position to trail."}));
  enter(25'000, "CE");
  page->exit_all_btn->click();
  idle();
  EXPECT_TRUE(open_legs().empty());
  EXPECT_EQ(sounds, QStringList{"exit"});
}

TEST_F(PintrelChain, TheStripStepsAndSendsTheRunningLegsLevelsAndSaysRefusals) {
  auto* sl = page->findChild<QLineEdit*>("opt_sl_inp");
  auto* tr = page->findChild<QLineEdit*>("opt_tr_inp");
  ASSERT_TRUE(sl && tr && page->strip);
  page->refresh();
  EXPECT_TRUE(sl->text().isEmpty());
  EXPECT_FALSE(sl->isEnabled());  // no running leg: empty and locked

  const auto l = enter(25'000, "CE")[0];
  svc->engine().set_sl_target(l.id, 90, 130);
  page->refresh();
  EXPECT_EQ(sl->text(), "90");
  EXPECT_EQ(tr->text(), "130");
  ASSERT_TRUE(sl->isEnabled());

  struct Case {
    const char* name;
    std::function<void()> act;
    QString said;
    double sl, target;
  };
  const Case cases[] = {
      {"plus on the stop steps and sends", [&] { page->findChild<QToolButton*>("opt_sl_p")->click(); },
       "Stoploss Updated", 91, 130},
      {"minus on the target steps and sends", [&] { page->findChild<QToolButton*>("opt_tr_m")->click(); },
       "Target Updated", 91, 129},
      {"Return in the stop box sends it", [&] { sl->setText("88.5"); QTest::keyClick(sl, Qt::Key_Return); },
       "Stoploss Updated", 88.5, 129},
      {"a target of 0 is refused", [&] { tr->setText("0"); Q_EMIT tr->editingFinished(); },
       "Target cannot be 0", 88.5, 129},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failures.clear();
    c.act();
    VL_TRY_VERIFY(page->strip->in_flight() == 0 && !failures.isEmpty());
    EXPECT_EQ(failures, QStringList{c.said});
    const auto now = *svc->trade(l.id);
    EXPECT_EQ(now.sl_price, c.sl);
    EXPECT_EQ(now.target_price, c.target);
  }
  EXPECT_EQ(page->strip->sent(), 3);
  EXPECT_TRUE(placed.isEmpty());  // Return in a level box places nothing
}

}  // namespace
}  // namespace velmora::pintrel_test
