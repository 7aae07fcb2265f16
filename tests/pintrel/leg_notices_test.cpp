// A leg's standing alarms over the scalper's window, read from the engine's marks: each way a doubt is
// settled takes its alarm down, and a raised position difference stands from the leg's mark at the
// window's start until the positions agree, named by the close question.

#include "window_fixture.h"

#include "fakes/ledger_seed.h"
#include "leg_alarm_cases.h"
#include "shell/differences_watch.h"
#include "ui/kit/notices.h"
#include "ui/leg_notices.h"
#include "ui/screen.h"

#include <QCoreApplication>

#include <algorithm>

namespace velmora::pintrel_test {
namespace {

class PintrelLegNotices : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    svc->set_mode("live");
    svc->set_selected_keys({DHAN});
  }
  QStringList shown(const QString& title) const {
    QStringList texts;
    for (auto* bar : ui::kit::InfoBar::bars_of(window))
      if (!bar->isHidden() && bar->title() == title) texts << bar->text();
    return texts;
  }
  long alerts() const {
    const auto& played = window->dashboard->sounds()->played;
    return std::count(played.begin(), played.end(), std::string("alert"));
  }
};

TEST_F(PintrelLegNotices, AnOrdinaryFindTakesTheNotConfirmedAlarmDown) {
  namespace alarm = ui_test::leg_alarm;
  auto* w = make_window();
  w->show();
  const auto a = enter(25'000, "CE")[0];
  const auto b = enter(25'050, "CE")[0];
  alarm::lose_an_entry(svc->engine(), svc->ledger(), a);
  alarm::lose_an_entry(svc->engine(), svc->ledger(), b);
  VL_TRY_COMPARE(shown("Order not confirmed").size(), 2);
  EXPECT_EQ(alerts(), 2);
  alarm::find_lost(svc->engine(), svc->ledger(), a);
  VL_TRY_COMPARE(shown("Order found at the broker").size(), 1);
  VL_TRY_COMPARE(shown("Order not confirmed").size(), 1);
  EXPECT_EQ(alerts(), 2);  // the find is good news: no alarm sound
  EXPECT_FALSE(shown("Order found at the broker")[0].contains(QStringLiteral("manual exit")));
  // The same alarm told twice for one leg is one alarm, and one find takes it down.
  svc->engine().emit("order_unconfirmed", b.id);
  QCoreApplication::processEvents();
  VL_TRY_COMPARE(shown("Order not confirmed").size(), 1);
  EXPECT_EQ(alerts(), 2);
  alarm::find_lost(svc->engine(), svc->ledger(), b);
  VL_TRY_COMPARE(shown("Order not confirmed").size(), 0);
}

// Each way a doubt is settled, by the engine or by the trader, takes its alarm down; the news that
// settled it, if any, is shown beside.
TEST_F(PintrelLegNotices, EachWayADoubtIsSettledTakesItsAlarmDown) {
  auto* w = make_window();
  w->show();
  for (const auto& c : ui_test::leg_alarm::cases()) {
    SCOPED_TRACE(c.name);
    const auto legs = enter(25'000, "CE");
    ASSERT_EQ(legs.size(), 1u);
    c.raise(svc->engine(), svc->ledger(), legs[0]);
    VL_TRY_COMPARE(shown(QString::fromLatin1(c.alarm)).size(), 1);
    c.settle(svc->engine(), svc->ledger(), *svc->trade(legs[0].id));
    VL_TRY_COMPARE(shown(QString::fromLatin1(c.alarm)).size(), 0);
    if (c.news) VL_TRY_COMPARE(shown(QString::fromLatin1(c.news)).size(), 1);
  }
}

TEST_F(PintrelLegNotices, ARaisedPositionDifferenceStandsFromTheLegsMarkUntilThePositionsAgree) {
  const auto leg = enter(25'000, "CE")[0];
  ASSERT_TRUE(svc->engine().exit(leg.id).ok);
  VL_TRY_VERIFY(open_legs().empty());
  // Raised before this window started (the last run): only the leg's mark tells.
  svc->ledger().update_trade(seed_key(), leg.id, [&](engine::Trade& t) {
    t.raw["position_check"] = "found";
    t.raw["positionCorrection"] = "SELL 75 " + leg.symbol;
  });
  auto* w = make_window();
  w->show();
  w->start();
  VL_TRY_COMPARE(shown("Position differs at the broker").size(), 1);
  EXPECT_GE(alerts(), 1);

  answer = false;
  w->close();
  ASSERT_EQ(questions.size(), 1);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(questions[0].contains(ui::display_symbol(leg) + QStringLiteral(" on Dhan 1100001: SELL 75 ") +
                                    QString::fromStdString(leg.symbol)))
      << questions[0].toStdString();

  svc->ledger().update_trade(seed_key(), leg.id, [](engine::Trade& t) { t.raw["position_check"] = "clear"; });
  svc->engine().emit("status_reconcile", leg.id);
  VL_TRY_COMPARE(shown("Position differs at the broker").size(), 0);
  questions.clear();
  w->close();
  EXPECT_TRUE(questions.isEmpty()) << questions.join("|").toStdString();
}

// The terminal's engine raises and settles its legs' differences with no event of this window: with
// the scalper open, one raised is drawn and one settled goes, as Home follows them.
TEST_F(PintrelLegNotices, TheTerminalsDifferenceRaisedWhileOpenIsDrawnAndGoesWhenSettled) {
  auto* w = make_window();
  w->show();
  w->start();
  w->leg_notices()->watch()->timer()->setInterval(20);
  ui_test::leg_alarm::other_tools_difference(svc->ledger(), "wendrel", true);
  VL_TRY_COMPARE(shown("Position differs at the broker").size(), 1);
  EXPECT_TRUE(shown("Position differs at the broker")[0].contains(QStringLiteral("SELL 75")))
      << shown("Position differs at the broker")[0].toStdString();
  ui_test::leg_alarm::other_tools_difference(svc->ledger(), "wendrel", false);
  VL_TRY_COMPARE(shown("Position differs at the broker").size(), 0);
}

}  // namespace
}  // namespace velmora::pintrel_test
