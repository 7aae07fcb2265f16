// A leg's standing alarms over the terminal's window, read from the engine's marks: each goes when
// its mark is cleared (the order found, the leg out, the positions agreeing), and a raised position
// difference, the scalper's legs' too, stands across a new window until the positions agree, named
// by the kill switch's result and the close question.

#include "page_fixture.h"

#include "engine/account_marks.h"
#include "fakes/ledger_seed.h"
#include "leg_alarm_cases.h"
#include "runtime/pintrel_service.h"
#include "shell/differences_watch.h"
#include "ui/leg_notices.h"
#include "ui/screen.h"
#include "ui/wendrel/positions_panel.h"
#include "window_geometry.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QCursor>
#include <QScreen>
#include <QTest>

#include <set>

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
  // The next start: a window made afresh over the same books; its close questions are recorded.
  void restart() {
    window->close_without_asking();
    delete window;
    page = new ui::wendrel::WendrelPage(svc);
    window = new ui::wendrel::WendrelWindow(page);
    window->set_ask([this](QWidget*, const QString&, const QString& text) {
      questions << text;
      return false;
    });
    window->show();
    page->on_ready();
  }
  QStringList questions;
  void positions_agree(const engine::Trade& leg) {
    svc->ledger().update_trade(seed_key(), leg.id, [](engine::Trade& t) {
      t.raw["position_check"] = "clear";
      t.raw.erase("positionCorrection");
    });
    svc->engine().emit("status_reconcile", leg.id);
  }
};

// Each way the engine settles a lost answer takes that leg's "Order not confirmed" alarm down (its
// advice, record a manual exit, would now close in the app a leg open at the broker); an ordinary
// find says so plainly. The other leg's alarm stays.
TEST_F(WendrelLegNotices, TheEnginesSettlingOfALostAnswerTakesItsAlarmDown) {
  namespace alarm = ui_test::leg_alarm;
  svc->set_selected_keys({DHAN});
  open_live(24100);
  const auto legs = open_live(24200);
  ASSERT_EQ(legs.size(), 2u);
  // The second leg, at 24200, keeps its alarm throughout.
  const auto& a = legs[0].symbol.find("24100") != std::string::npos ? legs[0] : legs[1];
  const auto& b = &a == &legs[0] ? legs[1] : legs[0];
  alarm::lose_an_entry(svc->engine(), svc->ledger(), b);
  const struct {
    const char* name;
    const char* news;  // the notice that follows
    void (*settle)(engine::RuntimeEngine&, engine::Ledger&, const engine::Trade&);
  } cases[] = {{"found", "Order found at the broker", alarm::find_lost},
               {"recorded as not placed", "Order not placed",
                [](engine::RuntimeEngine& e, engine::Ledger& ledger, const engine::Trade& leg) {
                  auto o = ledger.get_order(alarm::lost_order_id(ledger, leg));
                  o->status = "rejected";
                  o->broker_order_id = "failed-1";
                  o->message = "The broker still had no record of this order, so it is recorded as not placed.";
                  o->raw["not_placed_verdict"] = true;
                  ledger.save_order(seed_key(), *o);
                  ledger.update_trade(seed_key(), leg.id, [](engine::Trade& t) { t.raw["position_check"] = "due"; });
                  e.emit("order_not_placed", leg.id);
                }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alarm::lose_an_entry(svc->engine(), svc->ledger(), a);
    VL_TRY_COMPARE(shown("Order not confirmed").size(), 2);
    c.settle(svc->engine(), svc->ledger(), a);
    VL_TRY_COMPARE(shown(QString::fromLatin1(c.news)).size(), 1);
    VL_TRY_COMPARE(shown("Order not confirmed").size(), 1);
    EXPECT_TRUE(shown("Order not confirmed")[0].contains(QStringLiteral("24200 CE")))
        << shown("Order not confirmed")[0].toStdString();
    if (std::string(c.name) == "found") {
      EXPECT_FALSE(shown("Order found at the broker")[0].contains(QStringLiteral("manual exit"))) << shown("Order found at the broker")[0].toStdString();
    }
  }
}

// Each way a doubt is settled, by the engine or by the trader, takes its alarm down; the news that
// settled it, if any, is shown beside.
TEST_F(WendrelLegNotices, EachWayADoubtIsSettledTakesItsAlarmDown) {
  svc->set_selected_keys({DHAN});
  std::set<std::string> earlier;  // the open legs of the cases before
  for (const auto& c : ui_test::leg_alarm::cases()) {
    SCOPED_TRACE(c.name);
    clear_toasts();
    std::vector<engine::Trade> legs;
    for (auto& leg : open_live(24100))
      if (earlier.insert(leg.id).second) legs.push_back(std::move(leg));
    ASSERT_EQ(legs.size(), 1u);
    c.raise(svc->engine(), svc->ledger(), legs[0]);
    VL_TRY_COMPARE(shown(QString::fromLatin1(c.alarm)).size(), 1);
    c.settle(svc->engine(), svc->ledger(), *svc->trade(legs[0].id));
    VL_TRY_COMPARE(shown(QString::fromLatin1(c.alarm)).size(), 0);
    if (c.news) VL_TRY_COMPARE(shown(QString::fromLatin1(c.news)).size(), 1);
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

  restart();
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
  EXPECT_FALSE(said.contains(QStringLiteral("Every Wendrel position squared off"))) << said.toStdString();
  EXPECT_TRUE(said.contains(name + QStringLiteral(" on Dhan 1100001"))) << said.toStdString();

  positions_agree(leg);
  VL_TRY_COMPARE(shown("Position differs at the broker").size(), 0);
  questions.clear();
  window->close();
  EXPECT_TRUE(questions.isEmpty()) << questions.join("|").toStdString();
  EXPECT_FALSE(window->isVisible());
}

// The account's position is one for both tools: a difference raised on the scalper's leg stands in
// the terminal from its start, and the terminal's close question and kill switch name it.
TEST_F(WendrelLegNotices, TheScalpersPositionDifferenceIsNamedHereToo) {
  svc->set_selected_keys({DHAN});
  const auto legs = open_live(24100);
  ASSERT_EQ(legs.size(), 1u);
  ASSERT_TRUE(svc->engine().exit(legs[0].id).ok);
  VL_TRY_VERIFY(!svc->trade(legs[0].id)->is_open());
  // The same contract's leg, as the scalper's book holds it.
  const auto leg = *svc->trade(legs[0].id);
  svc->ledger().update_trade(seed_key(), leg.id, [&](engine::Trade& t) {
    t.app_type = runtime::PintrelService::APP_TYPE;
    t.raw["position_check"] = "found";
    t.raw["positionCorrection"] = "SELL 75 " + leg.symbol;
  });
  restart();
  VL_TRY_COMPARE(shown("Position differs at the broker").size(), 1);
  const QString name = ui::display_symbol(leg) + QStringLiteral(" on Dhan 1100001: SELL 75 ");
  window->close();
  ASSERT_EQ(questions.size(), 1);
  EXPECT_TRUE(questions[0].contains(name)) << questions[0].toStdString();

  page->prompts().confirm = [](const QString&, const QString&) { return true; };
  page->request_kill_switch();
  VL_TRY_VERIFY_WITH_TIMEOUT(toast_titles().contains(QStringLiteral("Kill switch ON")), 10000);
  const QString said = toast_text(QStringLiteral("Kill switch ON"));
  EXPECT_FALSE(said.contains(QStringLiteral("Every Wendrel position squared off"))) << said.toStdString();
  EXPECT_TRUE(said.contains(ui::display_symbol(leg) + QStringLiteral(" on Dhan 1100001"))) << said.toStdString();
}

// The scalper's engine raises and settles its legs' differences with no event of this window: with
// the terminal open, one raised is drawn and one settled goes, as Home follows them.
TEST_F(WendrelLegNotices, TheScalpersDifferenceRaisedWhileOpenIsDrawnAndGoesWhenSettled) {
  VL_TRY_VERIFY(page->leg_notices()->watch() != nullptr);  // the window's start
  page->leg_notices()->watch()->timer()->setInterval(20);
  ui_test::leg_alarm::other_tools_difference(svc->ledger(), runtime::PintrelService::APP_TYPE, true);
  VL_TRY_COMPARE(shown("Position differs at the broker").size(), 1);
  EXPECT_TRUE(shown("Position differs at the broker")[0].contains(QStringLiteral("SELL 75")))
      << shown("Position differs at the broker")[0].toStdString();
  ui_test::leg_alarm::other_tools_difference(svc->ledger(), runtime::PintrelService::APP_TYPE, false);
  VL_TRY_COMPARE(shown("Position differs at the broker").size(), 0);
}

// An account whose positions cannot be read (either tool's engine marked it) stands as an alarm,
// named by its label and read live from the mark: at the start, at the engine's word that it
// cleared, and at the watch's turn for one the other tool raised with no event here.
TEST_F(WendrelLegNotices, AnAccountWhosePositionsCannotBeReadStandsUntilTheyReadAgain) {
  const QString title = ui::LegNotices::UNREADABLE_TITLE;
  const std::string other = runtime::PintrelService::APP_TYPE;
  engine::mark_positions_unreadable(svc->ledger(), other, DHAN, "2026-12-15T10:15:00.000", "read timed out");
  restart();
  VL_TRY_COMPARE(shown(title).size(), 1);
  const QString said = shown(title)[0];
  EXPECT_TRUE(said.startsWith(QStringLiteral("Dhan 1100001: "))) << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("since 10:15 am (read timed out)"))) << said.toStdString();

  engine::clear_positions_unreadable(svc->ledger(), other, DHAN);
  Q_EMIT svc->changed(QStringLiteral("positions_readable"), QString());
  VL_TRY_COMPARE(shown(title).size(), 0);

  page->leg_notices()->watch()->timer()->setInterval(20);
  engine::mark_positions_unreadable(svc->ledger(), other, DHAN, "2026-12-15T11:00:00.000", "");
  VL_TRY_COMPARE(shown(title).size(), 1);
}

// Differences raised while the pointer rests on Exit All, on a 1366 x 768 screen at 1366 x 768,
// 1366 x 680 and the window's floor: with one, three and five standing, each alarm's line says what,
// which contract on which account and what puts it right, whole and in view, and Exit All has not
// moved. Settled, they go.
TEST_F(WendrelLegNotices, EveryAlarmsLineIsWholeWhileThePointerRestsOnExitAll) {
  ASSERT_EQ(window->screen()->geometry().size(), QSize(1366, 768));
  for (const double strike : {24000.0, 24100.0}) open_live(strike);
  const auto legs = open_live(24200);
  ASSERT_GE(legs.size(), 5u);
  QAbstractButton* exit_all = page->positions->exit_all_btn;
  window->showNormal();
  for (const QSize size : {QSize(1366, 768), QSize(1366, 680), QSize(1, 1)}) {
    ui_test::pointer_away();
    ui_test::force_size(window, size);
    page->refresh_books();
    QCoreApplication::processEvents();
    ASSERT_TRUE(exit_all->isVisible());
    QCursor::setPos(exit_all->mapToGlobal(exit_all->rect().center()));
    QCoreApplication::processEvents();
    const QRect aimed = ui_test::in_window(exit_all);
    std::size_t raised = 0;
    for (const std::size_t count : {1u, 3u, 5u}) {
      SCOPED_TRACE(std::to_string(count) + " alarms at " + std::to_string(window->width()) + "x" +
                   std::to_string(window->height()));
      for (; raised < count; ++raised) raise_difference(*svc->trade(legs[raised].id));
      VL_TRY_COMPARE(shown("Position differs at the broker").size(), static_cast<qsizetype>(count));
      QCoreApplication::processEvents();
      QCoreApplication::processEvents();
      EXPECT_EQ(ui_test::in_window(exit_all), aimed);
      EXPECT_EQ(ui_test::shown_part(exit_all), aimed) << "Exit All went out of view";
      EXPECT_EQ(ui_test::alarm_lines_not_whole(window).join(QStringLiteral(", ")).toStdString(), "");
      QStringList lines;
      for (auto* bar : ui::kit::InfoBar::bars_of(window))
        if (bar->standing()) lines << bar->headline();
      for (std::size_t i = 0; i < count; ++i) {
        const auto leg = *svc->trade(legs[i].id);
        const QString line = QStringLiteral("Position differs at the broker: ") + ui::leg_on(leg) +
                             QStringLiteral(" · SELL 75 ") + QString::fromStdString(leg.symbol) +
                             QStringLiteral(" at the broker puts it right");
        EXPECT_TRUE(lines.contains(line)) << line.toStdString() << " not in " << lines.join(" | ").toStdString();
      }
    }
    for (std::size_t i = 0; i < raised; ++i) positions_agree(*svc->trade(legs[i].id));
    VL_TRY_COMPARE(shown("Position differs at the broker").size(), 0);
  }
}

}  // namespace
}  // namespace velmora::wendrel_test
