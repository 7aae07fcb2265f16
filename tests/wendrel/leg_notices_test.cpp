// A leg's standing notices over the terminal's window: each goes when the engine settles its doubt
// (the order found, the leg out), and a raised position difference stands across a new window until
// the positions agree, named by the kill switch's result and the close question.

#include "page_fixture.h"

#include "fakes/ledger_seed.h"
#include "ui/screen.h"

#include <QCoreApplication>

namespace velmora::wendrel_test {
namespace {

class WendrelLegNotices : public PageFixture {
 protected:
  QStringList shown(const QString& title) const {
    QStringList texts;
    for (auto* bar : ui::kit::InfoBar::bars_of(window))
      if (!bar->isHidden() && bar->title() == title) texts << bar->text();
    return texts;
  }
  // The engine's mark of a difference it raised on the leg, as its position check leaves it.
  void raise_difference(const engine::Trade& leg) {
    svc->ledger().update_trade(seed_key(), leg.id, [&](engine::Trade& t) {
      t.raw["position_check"] = "found";
      t.raw["positionCorrection"] = "SELL 75 " + leg.symbol;
      t.last_status_error = "An exit of this leg reached the broker after all.";
    });
    svc->engine().emit("position_differs", leg.id);
  }
  void positions_agree(const engine::Trade& leg) {
    svc->ledger().update_trade(seed_key(), leg.id, [](engine::Trade& t) {
      t.raw["position_check"] = "clear";
      t.raw.erase("positionCorrection");
    });
    svc->engine().emit("status_reconcile", leg.id);
  }
};

// Each event by which the engine settles a lost answer takes that leg's "Order not confirmed" alarm
// down (its advice, record a manual exit, would now close in the app a leg open at the broker); an
// ordinary find says so plainly. The other leg's alarm stays.
TEST_F(WendrelLegNotices, TheEnginesSettlingOfALostAnswerTakesItsAlarmDown) {
  svc->set_selected_keys({DHAN});
  open_live(24100);
  const auto legs = open_live(24200);
  ASSERT_EQ(legs.size(), 2u);
  // The second leg, at 24200, keeps its alarm throughout.
  const auto& a = legs[0].symbol.find("24100") != std::string::npos ? legs[0] : legs[1];
  const auto& b = &a == &legs[0] ? legs[1] : legs[0];
  const struct {
    const char* event;
    const char* news;  // the notice that follows
  } cases[] = {{"order_found", "Order found at the broker"},
               {"late_order_found", "Order reached the broker"},
               {"order_not_placed", "Order not placed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    clear_toasts();
    svc->engine().emit("order_unconfirmed", a.id);
    svc->engine().emit("order_unconfirmed", b.id);
    VL_TRY_COMPARE(shown("Order not confirmed").size(), 2);
    svc->engine().emit(c.event, a.id);
    VL_TRY_COMPARE(shown(QString::fromLatin1(c.news)).size(), 1);
    VL_TRY_COMPARE(shown("Order not confirmed").size(), 1);
    EXPECT_TRUE(shown("Order not confirmed")[0].contains(QStringLiteral("24200 CE")))
        << shown("Order not confirmed")[0].toStdString();
    if (std::string(c.event) == "order_found") {
      EXPECT_FALSE(shown("Order found at the broker")[0].contains(QStringLiteral("manual exit"))) << shown("Order found at the broker")[0].toStdString();
    }
  }
}

// An exit that failed is an alarm while the leg is open; once the leg is out it goes.
TEST_F(WendrelLegNotices, AnExitAlarmGoesWhenTheLegIsOut) {
  svc->set_selected_keys({DHAN});
  const auto legs = open_live(24100);
  ASSERT_EQ(legs.size(), 1u);
  clear_toasts();
  svc->ledger().update_trade(seed_key(), legs[0].id, [](engine::Trade& t) {
    t.raw["autoExitFailure"] = engine::Json{{"message", "RMS margin"}, {"retried", true}};
  });
  svc->engine().emit("auto_exit_failed", legs[0].id);
  VL_TRY_COMPARE(shown("Auto exit failed").size(), 1);
  svc->engine().emit("risk_level_update", legs[0].id);  // news that settles nothing
  QCoreApplication::processEvents();
  EXPECT_EQ(shown("Auto exit failed").size(), 1);
  ASSERT_TRUE(svc->engine().exit(legs[0].id).ok);
  VL_TRY_VERIFY(!svc->trade(legs[0].id)->is_open());
  VL_TRY_COMPARE(shown("Auto exit failed").size(), 0);
}

// A difference the engine raised stands: a new window (the next start) shows it from the leg's mark
// though no event came; the kill switch does not call everything squared off, the close question
// names it with nothing else open; the positions agreeing takes it down.
TEST_F(WendrelLegNotices, ARaisedPositionDifferenceStandsUntilThePositionsAgree) {
  svc->set_selected_keys({DHAN});
  const auto legs = open_live(24100);
  ASSERT_EQ(legs.size(), 1u);
  const auto leg = legs[0];
  ASSERT_TRUE(svc->engine().exit(leg.id).ok);
  VL_TRY_VERIFY(!svc->trade(leg.id)->is_open());
  raise_difference(*svc->trade(leg.id));
  VL_TRY_COMPARE(shown("Position differs at the broker").size(), 1);

  // The next start: a window made afresh over the same books.
  window->close_without_asking();
  delete window;
  page = new ui::wendrel::WendrelPage(svc);
  window = new ui::wendrel::WendrelWindow(page);
  QStringList questions;
  window->set_ask([&](QWidget*, const QString&, const QString& text) {
    questions << text;
    return false;
  });
  window->show();
  page->on_ready();
  VL_TRY_COMPARE(shown("Position differs at the broker").size(), 1);
  const QString name = ui::display_symbol(leg);
  EXPECT_TRUE(shown("Position differs at the broker")[0].contains(QStringLiteral("SELL 75")))
      << shown("Position differs at the broker")[0].toStdString();

  // Nothing is open or working, and the close still asks, naming the difference.
  window->close();
  ASSERT_EQ(questions.size(), 1);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(questions[0].contains(name + QStringLiteral(" on Dhan 1100001: SELL 75 ") +
                                    QString::fromStdString(leg.symbol) +
                                    QStringLiteral(" at the broker puts it right")))
      << questions[0].toStdString();

  page->prompts().confirm = [](const QString&, const QString&) { return true; };
  page->request_kill_switch();
  VL_TRY_VERIFY_WITH_TIMEOUT(toast_titles().contains(QStringLiteral("Kill switch ON")), 10000);
  const QString said = toast_text(QStringLiteral("Kill switch ON"));
  EXPECT_FALSE(said.contains(QStringLiteral("All positions squared off"))) << said.toStdString();
  EXPECT_TRUE(said.contains(name + QStringLiteral(" on Dhan 1100001"))) << said.toStdString();

  positions_agree(leg);
  VL_TRY_COMPARE(shown("Position differs at the broker").size(), 0);
  questions.clear();
  window->close();
  EXPECT_TRUE(questions.isEmpty()) << questions.join("|").toStdString();
  EXPECT_FALSE(window->isVisible());
}

}  // namespace
}  // namespace velmora::wendrel_test
