// A leg's standing alarms over the scalper's window, read from the engine's marks: each way a doubt is
// settled takes its alarm down, and a raised position difference stands from the leg's mark at the
// window's start until the positions agree, named by the close question.

#include "window_fixture.h"

#include "fakes/ledger_seed.h"
#include "leg_alarm_cases.h"
#include "shell/differences_watch.h"
#include "ui/kit/notices.h"
#include "ui/leg_notices.h"
#include "ui/pintrel/book_panel.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/screen.h"
#include "window_geometry.h"

#include <QCheckBox>
#include <QAbstractButton>
#include <QCoreApplication>
#include <QCursor>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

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
  // The leg's STATUS in the window's TradeBook, read afresh.
  QString book_status(const std::string& id) const {
    auto* book = window->book;
    book->refresh();
    const auto& keys = book->keys();
    const auto it = std::find(keys.begin(), keys.end(), id);
    if (it == keys.end()) return {};
    const auto* item = book->table->item(static_cast<int>(it - keys.begin()), 13);
    return item ? item->text() : QString();
  }
  void idle() { VL_TRY_VERIFY(window->book->running() == 0 && window->dashboard->calls_in_flight() == 0); }
  // The engine's mark of a difference it raised on the leg, and its event.
  void raise_difference(const std::string& id) {
    const auto leg = *svc->trade(id);
    svc->ledger().update_trade(seed_key(), id, [&](engine::Trade& t) {
      t.raw["position_check"] = "found";
      t.raw["positionCorrection"] = "SELL 75 " + leg.symbol;
    });
    svc->engine().emit("position_differs", id);
  }
  void positions_agree(const std::string& id) {
    svc->ledger().update_trade(seed_key(), id, [](engine::Trade& t) {
      t.raw["position_check"] = "clear";
      t.raw.erase("positionCorrection");
    });
    svc->engine().emit("status_reconcile", id);
  }
  // Five open legs, one a contract.
  std::vector<std::string> five_legs() {
    std::vector<std::string> ids;
    for (const double strike : {25'000.0, 25'100.0, 25'200.0})
      for (const char* type : {"CE", "PE"})
        if (ids.size() < 5)
          for (const auto& leg : enter(strike, type)) ids.push_back(leg.id);
    return ids;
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
  // Its advice is what this window can do: the scalper marks no order not placed.
  const QString advice = shown("Order not confirmed")[0];
  EXPECT_FALSE(advice.contains(QStringLiteral("mark the order not placed"))) << advice.toStdString();
  EXPECT_TRUE(advice.contains(QStringLiteral("Manually Closed"))) << advice.toStdString();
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

// A broker's refusal of the trader's exit stands on that leg, whichever press sent it: in its TradeBook
// row and as its alarm naming the contract and the account, until the leg is out or an exit works for
// it, whoever did that.
TEST_F(PintrelLegNotices, ARefusedExitStandsOnItsLegUntilItIsOut) {
  struct Case {
    const char* press;
    const char* settle;
  };
  const Case cases[] = {
      {"ticket Exit", "an exit that works"},
      {"row Exit", "recorded as closed manually"},
      {"Exit Selected", "an exit that works"},
  };
  auto* w = make_window();
  w->show();
  w->open_book_window(true);
  auto* book = w->book;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.press) + ", settled by " + c.settle);
    const auto leg = enter(25'000, "CE")[0];
    EXPECT_EQ(book_status(leg.id), QStringLiteral("RUNNING"));
    refused_token = leg.token;
    const std::string press = c.press;
    if (press == "ticket Exit") w->dashboard->exit_one();
    if (press == "row Exit") {
      const auto& keys = book->keys();
      const int row = static_cast<int>(std::find(keys.begin(), keys.end(), leg.id) - keys.begin());
      book->button_at(row, ui::pintrel::BookPanel::FIRST_ACTION)->click();
    }
    if (press == "Exit Selected") {
      book->check_all->setChecked(false);
      book->tick_box(leg.id)->setChecked(true);
      book->exit_selected_btn->click();
    }
    idle();
    refused_token.clear();
    ASSERT_TRUE(svc->trade(leg.id)->is_open());
    VL_TRY_COMPARE(shown("Exit refused").size(), 1);
    const QString alarm = shown("Exit refused")[0];
    EXPECT_TRUE(alarm.contains(QStringLiteral("NIFTY")) && alarm.contains(QStringLiteral("1100001")))
        << alarm.toStdString();
    EXPECT_TRUE(book_status(leg.id).startsWith(QStringLiteral("EXIT REFUSED: "))) << book_status(leg.id).toStdString();
    // Still there a while later: it is no toast.
    QTest::qWait(ui::pintrel::BookPanel::TOAST_MS + 500);
    EXPECT_EQ(shown("Exit refused").size(), 1);
    if (std::string(c.settle) == "an exit that works")
      ASSERT_TRUE(svc->engine().exit(leg.id).ok);
    else
      svc->engine().record_manual_exit(leg.id, 100.0);
    VL_TRY_COMPARE(shown("Exit refused").size(), 0);
    EXPECT_FALSE(book_status(leg.id).startsWith(QStringLiteral("EXIT REFUSED")));
    EXPECT_FALSE(svc->trade(leg.id)->is_open());
  }
}

// A late entry resting unfilled holds nothing: its alarm says so (no "open at --"), and goes once the
// trader cancels it from the TradeBook.
TEST_F(PintrelLegNotices, ALateEntryRestingUnfilledSaysItHoldsNothingUntilCancelled) {
  auto* w = make_window();
  w->show();
  adapter(DHAN)->fill_at_once = false;
  const auto leg = enter(25'000, "CE")[0];
  adapter(DHAN)->fill_at_once = true;
  std::string entry;
  for (const auto& o : svc->ledger().orders_for(leg.id))
    if (o.purpose == "entry") entry = o.id;
  ASSERT_FALSE(entry.empty());
  svc->ledger().update_trade(seed_key(), leg.id, [&](engine::Trade& t) {
    t.raw["lateOrder"] = engine::Json{{"purpose", "entry"}, {"direction", "buy"}, {"orderId", entry}};
  });
  svc->engine().emit("late_order_found", leg.id);
  VL_TRY_COMPARE(shown("Order reached the broker").size(), 1);
  const QString said = shown("Order reached the broker")[0];
  EXPECT_TRUE(said.contains(QStringLiteral("rests there unfilled, so the leg holds nothing"))) << said.toStdString();
  EXPECT_FALSE(said.contains(QStringLiteral("open at"))) << said.toStdString();
  w->open_book_window(true);
  w->book->refresh();
  const auto& keys = w->book->keys();
  const int row = static_cast<int>(std::find(keys.begin(), keys.end(), leg.id) - keys.begin());
  ASSERT_EQ(w->book->button_at(row, ui::pintrel::BookPanel::FIRST_ACTION)->text(), QStringLiteral("Cancel"));
  w->book->button_at(row, ui::pintrel::BookPanel::FIRST_ACTION)->click();
  idle();
  VL_TRY_COMPARE(shown("Order reached the broker").size(), 0);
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

// Differences raised while the pointer rests on the ticket's Enter, on a 1366 x 768 screen at
// 1366 x 768, 1366 x 680 and the window's floor: with one, three and five standing, each alarm's line
// says what, which contract on which account and what puts it right, whole and in view, and Enter
// has not moved.
TEST_F(PintrelLegNotices, EveryAlarmsLineIsWholeWhileThePointerRestsOnTheTicket) {
  auto* w = make_window();
  w->show();
  w->start();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  ASSERT_EQ(w->screen()->geometry().size(), QSize(1366, 768));
  const auto ids = five_legs();
  ASSERT_EQ(ids.size(), 5u);
  QAbstractButton* enter_btn = w->dashboard->ui().entryButton;
  for (const QSize size : {QSize(1366, 768), QSize(1366, 680), QSize(1, 1)}) {
    ui_test::pointer_away();
    ui_test::force_size(w, size);
    QCoreApplication::processEvents();
    ASSERT_TRUE(enter_btn->isVisible());
    QCursor::setPos(enter_btn->mapToGlobal(enter_btn->rect().center()));
    QCoreApplication::processEvents();
    const QRect aimed = ui_test::in_window(enter_btn);
    std::size_t raised = 0;
    for (const std::size_t count : {1u, 3u, 5u}) {
      SCOPED_TRACE(std::to_string(count) + " alarms at " + std::to_string(w->width()) + "x" +
                   std::to_string(w->height()));
      for (; raised < count; ++raised) raise_difference(ids[raised]);
      VL_TRY_COMPARE(shown("Position differs at the broker").size(), static_cast<qsizetype>(count));
      QCoreApplication::processEvents();
      QCoreApplication::processEvents();
      EXPECT_EQ(ui_test::in_window(enter_btn), aimed);
      EXPECT_EQ(ui_test::shown_part(enter_btn), aimed) << "Enter went out of view";
      EXPECT_EQ(ui_test::alarm_lines_not_whole(w).join(QStringLiteral(", ")).toStdString(), "");
      QStringList lines;
      for (auto* bar : ui::kit::InfoBar::bars_of(w))
        if (bar->standing()) lines << bar->headline();
      for (std::size_t i = 0; i < count; ++i) {
        const auto leg = *svc->trade(ids[i]);
        EXPECT_TRUE(lines.contains(QStringLiteral("Position differs at the broker: ") + ui::leg_on(leg) +
                                   QStringLiteral(" · SELL 75 ") + QString::fromStdString(leg.symbol) +
                                   QStringLiteral(" at the broker puts it right")))
            << lines.join(" | ").toStdString();
      }
    }
    for (const auto& id : ids) positions_agree(id);
    VL_TRY_COMPARE(shown("Position differs at the broker").size(), 0);
  }
}

// An alarm's More at the ticket's floor, the window low on a 1366 x 768 screen: the whole words open
// in a popup inside the screen, the window keeps its size and the other alarms their lines; the
// press that closes the popup presses nothing under it.
TEST_F(PintrelLegNotices, MoreOpensTheWordsInsideTheScreenAndGrowsNoWindow) {
  auto* w = make_window();
  w->show();
  w->start();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  const auto ids = five_legs();
  ASSERT_EQ(ids.size(), 5u);
  ui_test::pointer_away();
  ui_test::force_size(w, QSize(1, 1));
  const QRect screen = w->screen()->availableGeometry();
  w->move(w->x(), screen.bottom() + 1 - w->frameGeometry().height());
  for (std::size_t i = 0; i < 3; ++i) raise_difference(ids[i]);
  VL_TRY_COMPARE(shown("Position differs at the broker").size(), 3);
  QCoreApplication::processEvents();
  const QSize before = w->size();
  ui::kit::InfoBar* first = ui::kit::InfoBar::bars_of(w).first();
  ASSERT_TRUE(first->standing());
  ASSERT_TRUE(first->more_button()->isVisible());
  QTest::mouseClick(first->more_button(), Qt::LeftButton);
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  QWidget* popup = first->words_popup();
  ASSERT_TRUE(popup);
  EXPECT_TRUE(popup->isVisible());
  EXPECT_TRUE(screen.contains(popup->frameGeometry())) << popup->frameGeometry().y() << "+"
                                                       << popup->frameGeometry().height();
  auto* words = popup->findChild<QLabel*>(QStringLiteral("vl_info_bar_words_text"));
  ASSERT_TRUE(words);
  EXPECT_EQ(words->text(), first->text());
  EXPECT_EQ(w->size(), before);
  EXPECT_TRUE(screen.contains(w->frameGeometry()));
  EXPECT_EQ(ui_test::alarm_lines_not_whole(w).join(QStringLiteral(", ")).toStdString(), "");
  // Closed by a press on the ticket's Enter: the popup goes and Enter is not pressed.
  QAbstractButton* enter_btn = w->dashboard->ui().entryButton;
  QSignalSpy pressed(enter_btn, &QAbstractButton::pressed);
  const QPoint at = enter_btn->mapToGlobal(enter_btn->rect().center());
  QTest::mouseClick(popup->windowHandle(), Qt::LeftButton, {}, popup->mapFromGlobal(at));
  QCoreApplication::processEvents();
  EXPECT_FALSE(first->words_popup() && first->words_popup()->isVisible());
  EXPECT_EQ(pressed.count(), 0);
}

}  // namespace
}  // namespace velmora::pintrel_test
