// The scalper's window: routing and lighting (the TradeBook holder restores the tab, Settings and
// Logs clear the strip), showing at the first price or the deadline, the tick feeding only what is
// on screen, the chip, the settings-changed handler, Esc and the close question.

#include "window_fixture.h"
#include "window_geometry.h"

#include "base/log.h"
#include "base/paths.h"
#include "platform_api/desktop.h"

#include "ui/kit/input_guard.h"
#include "ui/kit/notices.h"
#include "ui/pintrel/advanced_panel.h"
#include "ui/pintrel/book_panel.h"
#include "ui/pintrel/chain_panel.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/layout/scalpwindow_ui.h"
#include "ui/pintrel/logs_panel.h"
#include "ui/pintrel/manual_exit.h"
#include "ui/pintrel/partial_exit.h"
#include "ui/pintrel/scalp_panel.h"
#include "ui/pintrel/settings_panel.h"
#include "ui/screen.h"
#include "ui/theme.h"
#include "ui/wendrel/analytics_view.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <fstream>
#include <string>
#include <vector>

namespace velmora::pintrel_test {
namespace {

using Window = ui::pintrel::PintrelWindow;

class PintrelWindow : public WindowFixture {
 protected:
  Window* opened() {
    auto* w = make_window();
    w->open({}, 0);
    EXPECT_TRUE(w->isVisible());
    return w;
  }
  void press(const QString& tab) {
    window->pivot->item(tab)->click();
    QCoreApplication::processEvents();  // the holder's tab restore runs on the next turn
  }
  QPoint screen_centre() const { return QGuiApplication::primaryScreen()->availableGeometry().center(); }
};

TEST_F(PintrelWindow, RoutingLightsExactlyTheControlOfThePageOnScreen) {
  auto* w = opened();
  EXPECT_EQ(w->objectName(), "pintrel_window");
  EXPECT_EQ(w->stack->currentWidget(), w->dashboard);
  EXPECT_EQ(w->dashboard->objectName(), "home");
  EXPECT_EQ(w->pivot->current_item(), "home");

  // TradeBook opens its holder, centred, and the strip goes back to Home.
  press("book");
  QWidget* holder = w->book_holder();
  ASSERT_TRUE(holder);
  EXPECT_TRUE(holder->isVisible());
  EXPECT_EQ(holder->objectName(), "pintrel_book");
  EXPECT_EQ(holder->windowTitle(), "Pintrel - TradeBook");
  EXPECT_EQ(w->book_window(), holder);
  EXPECT_EQ(w->book->parentWidget(), holder);
  EXPECT_LE((holder->geometry().center() - screen_centre()).manhattanLength(), 2);
  EXPECT_GE(holder->width(), Window::BOOK_MIN_W);
  EXPECT_EQ(w->pivot->current_item(), "home");
  EXPECT_EQ(w->stack->currentWidget(), w->dashboard);

  // Again: the same holder, restored from minimised and not moved (moved first within the screen,
  // where a show leaves it).
  const QRect area = holder->screen()->availableGeometry();
  const QPoint shift(std::min(40, area.right() - holder->frameGeometry().right()),
                     std::min(30, area.bottom() - holder->frameGeometry().bottom()));
  ASSERT_GT(shift.manhattanLength(), 8);
  holder->move(holder->pos() + shift);
  const QPoint moved = holder->pos();
  holder->showMinimized();
  press("book");
  EXPECT_EQ(w->book_holder(), holder);
  EXPECT_FALSE(holder->isMinimized());
  EXPECT_LE((holder->pos() - moved).manhattanLength(), 8);  // a frame's margin at most, never re-centred

  // Settings: no tab selected, the gear lit; TradeBook from there keeps it so.
  w->settings_btn->click();
  EXPECT_EQ(w->stack->currentWidget(), w->settings);
  EXPECT_EQ(w->pivot->current_item(), "");
  EXPECT_TRUE(w->settings_btn->is_active());
  EXPECT_FALSE(w->logs_btn->is_active());
  press("book");
  EXPECT_EQ(w->pivot->current_item(), "");
  EXPECT_TRUE(w->settings_btn->is_active());
  EXPECT_EQ(w->stack->currentWidget(), w->settings);

  // Logs lights its own button; Home puts both out.
  w->logs_btn->click();
  EXPECT_EQ(w->stack->currentWidget(), w->logs);
  EXPECT_TRUE(w->logs_btn->is_active());
  EXPECT_FALSE(w->settings_btn->is_active());
  press("home");
  EXPECT_EQ(w->stack->currentWidget(), w->dashboard);
  EXPECT_EQ(w->pivot->current_item(), "home");
  EXPECT_FALSE(w->settings_btn->is_active());
  EXPECT_FALSE(w->logs_btn->is_active());

  // A closed holder comes back centred, and is the same one.
  holder->close();
  EXPECT_FALSE(w->book_window());
  press("book");
  EXPECT_EQ(w->book_holder(), holder);
  EXPECT_LE((holder->geometry().center() - screen_centre()).manhattanLength(), 2);
}

TEST_F(PintrelWindow, OptionChainPressedAgainCentresOnTheMoneyAgain) {
  auto* w = opened();
  w->resize(w->width(), 420);  // a view the chain scrolls in
  press("chain");
  EXPECT_EQ(w->stack->currentWidget(), w->chain);
  EXPECT_EQ(w->chain->objectName(), "chain");
  ASSERT_FALSE(w->chain->rows().empty());
  EXPECT_EQ(w->chain->strikes(), svc->chain_strikes());
  EXPECT_EQ(w->chain->rung(), 25'000);
  QScrollBar* bar = w->chain->scroll->verticalScrollBar();
  VL_TRY_VERIFY(bar->maximum() > 0);  // laid out: the chain scrolls in this view
  const int centred = bar->value();
  EXPECT_GT(centred, 0);

  bar->setValue(0);  // the trader scrolls away
  QTest::qWait(ui::pintrel::ChainPanel::SECOND_CENTRE_MS + 40);
  press("chain");
  QTest::qWait(ui::pintrel::ChainPanel::SECOND_CENTRE_MS + 40);
  EXPECT_EQ(bar->value(), centred);
  EXPECT_EQ(w->pivot->current_item(), "chain");
}

TEST_F(PintrelWindow, TheTickFeedsOnlyTheChainOnScreenAndTheBookWhileItsHolderIsOpen) {
  auto* w = opened();
  const auto first = enter(25'000, "CE");
  ASSERT_FALSE(first.empty());
  const int before = w->ticks();
  VL_TRY_VERIFY(w->ticks() >= before + 2);
  EXPECT_TRUE(w->chain->rows().empty());  // never shown: nothing built
  EXPECT_TRUE(w->book->keys().empty());   // holder never opened

  w->open_book_window();
  VL_TRY_VERIFY(!w->book->keys().empty());
  EXPECT_NE(std::find(w->book->keys().begin(), w->book->keys().end(), first[0].id), w->book->keys().end());

  // Minimised it still refreshes; closed it does not.
  w->book_holder()->showMinimized();
  const auto second = enter(25'000, "PE");
  ASSERT_FALSE(second.empty());
  VL_TRY_VERIFY(std::find(w->book->keys().begin(), w->book->keys().end(), second[0].id) != w->book->keys().end());
  w->close_book_window();
  const auto third = enter(25'100, "CE");
  ASSERT_FALSE(third.empty());
  const int now = w->ticks();
  VL_TRY_VERIFY(w->ticks() >= now + 3);
  EXPECT_EQ(std::find(w->book->keys().begin(), w->book->keys().end(), third[0].id), w->book->keys().end());

  // The chain page is fed once it shows.
  press("chain");
  EXPECT_EQ(w->chain->strikes(), svc->chain_strikes());
}

TEST_F(PintrelWindow, OpenShowsAtTheFirstPriceOrAtTheDeadline) {
  // A live spot: shown at the first check, right after start.
  {
    auto* w = make_window();
    int shown = 0;
    w->open([&] { ++shown; });
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(w->running());
    EXPECT_TRUE(w->timer()->isActive());
    w->close_without_asking();
    delete w;
  }
  // A dead spot: hidden until the deadline, then shown; a throwing callback is only logged. The
  // deadline is read on a clock the test moves, so a slow machine changes nothing.
  auto* w = make_window();
  w->dashboard->ui().symbol->setCurrentText("BANKNIFTY");
  qint64 now = 1'000;
  int checks = 0;  // reads of the clock: the open, then one per check
  w->set_clock([&] {
    ++checks;
    return now;
  });
  int calls = 0;
  w->open(
      [&] {
        ++calls;
        throw std::runtime_error("callback trouble");
      },
      400);
  ASSERT_FALSE(svc->market().spot().has_value()) << "the test needs an underlying without a price";
  EXPECT_TRUE(w->running());  // started while hidden
  EXPECT_FALSE(w->isVisible());
  now = 1'399;
  const int before = checks;
  VL_TRY_VERIFY(checks >= before + 2);  // checked again, a moment short of the deadline
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(calls, 0);
  now = 1'400;
  VL_TRY_VERIFY(w->isVisible());
  EXPECT_EQ(calls, 1);
  const int at_shown = checks;
  QTest::qWait(3 * Window::PRIME_POLL_MS);
  EXPECT_EQ(calls, 1);  // checks stop once shown
  EXPECT_EQ(checks, at_shown);
}

TEST_F(PintrelWindow, TheChipFollowsTheServicesChanges) {
  auto* w = opened();
  EXPECT_EQ(w->mode_chip->objectName(), "scalperModeChip");
  EXPECT_EQ(w->mode_chip->text(), "Forward Testing");
  EXPECT_TRUE(w->mode_chip->styleSheet().contains(ui::theme::AMBER));
  // Chosen on the Settings page: the chip follows the service's own notice.
  w->settings->mode_box->setCurrentText("Live");
  VL_TRY_COMPARE(w->mode_chip->text(), QString("LIVE"));
  EXPECT_EQ(svc->mode(), "live");
  EXPECT_TRUE(w->mode_chip->styleSheet().contains(ui::theme::RED));
  svc->set_mode("paper");
  VL_TRY_COMPARE(w->mode_chip->text(), QString("Forward Testing"));
}

TEST_F(PintrelWindow, ASegmentChosenInSettingsReloadsTheTicketsSymbolsAndChain) {
  auto* w = opened();
  QComboBox* symbols = w->dashboard->ui().symbol;
  EXPECT_EQ(symbols->findText("CRUDEOIL"), -1);
  w->settings->segment_box->setCurrentText("MCX Futures");
  EXPECT_EQ(svc->segment(), "MCX Futures");
  EXPECT_GE(symbols->findText("CRUDEOIL"), 0);
  EXPECT_EQ(symbols->currentText(), "CRUDEOIL");
  EXPECT_FALSE(svc->is_option_segment());
}

// Sticky notices stacked over the ticket never cover an order button: a click meant for Enter or
// Exit All must reach it, however many notices stand. A page shown later is kept clear too.
TEST_F(PintrelWindow, NoticesNeverCoverTheOrderButtons) {
  auto* w = opened();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  for (int i = 1; i <= 3; ++i)
    w->show_notice(QStringLiteral("warning"), QStringLiteral("Exit refused %1").arg(i),
                   QStringLiteral("The broker refused the exit of leg %1; exit it yourself at the broker.").arg(i));
  const auto covered = [w]() -> QString {
    QStringList out;
    const auto bars = ui::kit::InfoBar::bars_of(w);
    for (auto* b : w->findChildren<QAbstractButton*>()) {
      if (!ui::kit::is_one_press(b) || b->window() != w || !b->isVisible()) continue;
      const QRect at(b->mapTo(w, QPoint(0, 0)), b->size());
      for (auto* bar : bars)
        if (bar->isVisible() && bar->geometry().intersects(at)) out << b->objectName() + " under " + bar->title();
    }
    return out.join(", ");
  };
  ASSERT_EQ(ui::kit::InfoBar::bars_of(w).size(), 3);
  auto& u = w->dashboard->ui();
  ASSERT_TRUE(u.entryButton->isVisible() && u.stopButton->isVisible());
  EXPECT_EQ(covered(), QString());
  // Scalping Mode shows the ticket's own buy and sell buttons: the notices move off them too.
  u.quick_checkbox->setChecked(true);
  ASSERT_TRUE(u.ce_buy->isVisible());
  VL_TRY_VERIFY(covered().isEmpty());
  EXPECT_EQ(covered(), QString());
}

TEST_F(PintrelWindow, PageFailuresReachTheTicketsStatusLine) {
  auto* w = opened();
  w->open_book_window();
  w->book->exit_all();  // nothing open: refused on the page
  QLabel* status = w->dashboard->ui().processLabel;
  VL_TRY_VERIFY(!status->text().isEmpty());
  const QString refused = status->text();
  Q_EMIT w->chain->failed("Select a strike first.");
  EXPECT_EQ(status->text(), "Select a strike first.");
  EXPECT_FALSE(refused.isEmpty());
}

// The status line's two dots: the Internet dot follows whether the platform's last call got a
// reply; the feed dot's colour changes each write one line naming the colour.
TEST_F(PintrelWindow, TheInternetDotFollowsThePlatformAndTheFeedDotLogsItsColour) {
  base::close_loggers();  // this test's ui.log, in the kit's data folder
  auto* w = opened();
  QLabel* line = w->dashboard->ui().right_status;
  const auto dot = [](const QString& colour, const char* label) {
    return QStringLiteral("<span style=\"color:%1;font-size:14px\">\u25CF</span> <span style=\"color:%2\">%3</span>")
        .arg(colour, ui::theme::MUTED, QString::fromLatin1(label));
  };
  VL_TRY_VERIFY(!w->dashboard->platform_poll_running());  // the ticket's own question as it starts
  const int port = kit.platform.port();
  struct Step {
    const char* name;
    bool platform_up;
    const QString* internet;
  };
  const Step steps[] = {{"signed in", true, &ui::theme::GREEN},
                        {"no reply", false, &ui::theme::RED},
                        {"a reply again", true, &ui::theme::GREEN}};
  bool up = true;
  for (const auto& step : steps) {
    if (step.platform_up != up) step.platform_up ? kit.platform.start(port) : kit.platform.stop();
    up = step.platform_up;
    if (up) {
      EXPECT_NO_THROW(kit.client->bootstrap()) << step.name;
    } else {
      EXPECT_THROW(kit.client->bootstrap(), platform_api::PlatformError) << step.name;
    }
    w->dashboard->refresh_status();
    EXPECT_TRUE(line->text().contains(dot(*step.internet, "Internet"))) << step.name << ": " << line->text().toStdString();
    EXPECT_TRUE(line->text().contains(dot(ui::theme::GREEN, "Live Feed"))) << step.name;
  }

  kit.clock.advance_s(90);
  kit.tick(DHAN, "NSE", "13", 25'010);  // Zerodha silent for 90 s
  w->dashboard->refresh_status();
  EXPECT_TRUE(line->text().contains(dot(ui::theme::AMBER, "Live Feed")));
  kit.clock.advance_s(90);  // both silent
  w->dashboard->refresh_status();
  EXPECT_TRUE(line->text().contains(dot(ui::theme::RED, "Live Feed")));

  std::ifstream in(base::logs_dir() / "ui.log");
  std::vector<std::string> said;
  for (std::string l; std::getline(in, l);)
    if (l.find("feed dot") != std::string::npos) said.push_back(l.substr(l.find("] - ") + 4));
  EXPECT_EQ(said, (std::vector<std::string>{
                      "feed dot green: Live prices on Dhan 1100001, Zerodha ZR1234.",
                      "feed dot amber: Live prices on Dhan 1100001. No prices from Zerodha ZR1234.",
                      "feed dot RED: No live prices: Dhan 1100001, Zerodha ZR1234."}));
}

// With no other platform call for half an hour, the Internet dot still follows the platform: the
// running ticket asks it itself every PLATFORM_POLL_S on the service's clock, on a worker, one
// call at a time, and the dot turns at the answer, down and back up.
TEST_F(PintrelWindow, TheInternetDotAsksThePlatformItselfWhileShown) {
  auto* w = opened();
  auto* ticket = w->dashboard;
  QLabel* line = ticket->ui().right_status;
  const auto internet = [line](const QString& colour) {
    return line->text().contains(
        QStringLiteral("<span style=\"color:%1;font-size:14px\">\u25CF</span> <span style=\"color:%2\">Internet</span>")
            .arg(colour, ui::theme::MUTED));
  };
  const auto asked = [this] { return kit.platform.requests_to("/desktop/bootstrap").size(); };
  VL_TRY_VERIFY(!ticket->platform_poll_running());
  const int port = kit.platform.port();
  EXPECT_EQ(ticket->platform_polls_started(), 1) << "the ticket asks as it starts";
  EXPECT_EQ(asked(), 1u);
  VL_TRY_VERIFY(internet(ui::theme::GREEN));
  kit.platform.clear_requests();

  struct Step {
    const char* name;
    bool platform_up;
    const QString* dot;
  };
  const Step steps[] = {{"the platform goes away", false, &ui::theme::RED},
                        {"still away", false, &ui::theme::RED},
                        {"back", true, &ui::theme::GREEN}};
  int polls = ticket->platform_polls_started();
  bool up = true;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.platform_up != up) step.platform_up ? kit.platform.start(port) : kit.platform.stop();
    up = step.platform_up;
    // Short of the interval, nothing is asked and the dot keeps the last answer.
    kit.clock.advance_s(ui::pintrel::ScalperDashboard::PLATFORM_POLL_S - 1);
    ticket->refresh_prices();
    EXPECT_EQ(ticket->platform_polls_started(), polls);
    kit.clock.advance_s(1);
    VL_TRY_COMPARE(ticket->platform_polls_started(), polls + 1);  // the ticket's own 200 ms tick
    ++polls;
    VL_TRY_VERIFY(!ticket->platform_poll_running());
    VL_TRY_VERIFY(internet(*step.dot));
    EXPECT_EQ(ticket->platform_polls_started(), polls);
  }
  EXPECT_EQ(asked(), 1u) << "the one answered after the platform came back";
  // A slow answer leaves the screen ticking: the call is out on a worker while the GUI goes on.
  kit.platform.script_json("/desktop/bootstrap", 200, fakes::FakePlatform::demo_profile(), std::chrono::milliseconds(2000));
  kit.clock.advance_s(ui::pintrel::ScalperDashboard::PLATFORM_POLL_S);
  ticket->refresh_prices();
  EXPECT_TRUE(ticket->platform_poll_running());
  ticket->refresh_prices();  // one call at a time
  EXPECT_EQ(ticket->platform_polls_started(), polls + 1);
  VL_TRY_VERIFY(!ticket->platform_poll_running());
  EXPECT_EQ(asked(), 2u);
}

TEST_F(PintrelWindow, CloseWithAnOpenLegAsksAndNoKeepsEverythingRunning) {
  auto* w = opened();
  QSignalSpy closed(w, &Window::closed);

  // Nothing open: no question.
  {
    auto* quiet = make_window();
    quiet->open({}, 0);
    QSignalSpy quiet_closed(quiet, &Window::closed);
    quiet->close();
    EXPECT_TRUE(questions.isEmpty());
    EXPECT_EQ(quiet_closed.count(), 1);
    delete quiet;
  }
  window = w;

  ASSERT_FALSE(enter(25'000, "CE").empty());
  w->open_book_window();
  answer = false;
  w->escape();  // no dialog open: Esc asks like the close button
  ASSERT_EQ(questions.size(), 1);
  EXPECT_EQ(questions[0], ui::pintrel::CLOSE_WITH_OPEN_TITLE + " | " + ui::pintrel::CLOSE_WITH_OPEN_TEXT);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(w->timer()->isActive());
  EXPECT_TRUE(w->running());
  EXPECT_TRUE(w->book_holder()->isVisible());
  EXPECT_EQ(closed.count(), 0);

  answer = true;
  w->close();
  EXPECT_EQ(questions.size(), 2);
  EXPECT_EQ(closed.count(), 1);
  EXPECT_TRUE(w->closing_done());
  EXPECT_FALSE(w->timer()->isActive());
  EXPECT_FALSE(w->running());
  EXPECT_EQ(w->book->parentWidget(), w);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(w->book_holder());
  w->close();  // closed is final
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(questions.size(), 2);

  // A closed window no longer follows the service.
  svc->set_mode("live");
  QCoreApplication::processEvents();
  EXPECT_EQ(w->mode_chip->text(), "Forward Testing");
}

TEST_F(PintrelWindow, EscWithADialogOpenClosesOnlyTheDialog) {
  auto* w = opened();
  const auto legs = enter(25'000, "CE", "buy", 100.0);
  ASSERT_FALSE(legs.empty());
  w->open_book_window();
  w->book->refresh();
  w->book->partial_exit(legs[0].id);
  QPointer<ui::pintrel::PartialExitDialog> dialog = w->book->last_partial;
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(dialog->isVisible());
  EXPECT_EQ(w->open_dialog(), dialog.data());

  w->escape();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(dialog);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(questions.isEmpty());
  EXPECT_FALSE(w->open_dialog());

  // The dialog's own Esc closes it too, and only it.
  w->book->manual_closed(legs[0].id);
  QPointer<ui::pintrel::ManualExitDialog> manual = w->book->last_manual;
  ASSERT_TRUE(manual);
  manual->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(manual.data()));
  QTest::keyClick(manual->box, Qt::Key_Escape);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(manual);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(questions.isEmpty());
}

// The ticket's key map binds Esc too: pressed in the window, the key reaches the window's
// question once (two live bindings of one key would make Qt fire neither).
TEST_F(PintrelWindow, TheEscKeyInTheWindowAsksBeforeClosingWithOpenLegs) {
  auto* w = opened();
  ASSERT_FALSE(enter(25'000, "CE").empty());
  answer = false;
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  w->mode_chip->setFocus();
  QTest::keyClick(w->mode_chip, Qt::Key_Escape);
  ASSERT_EQ(questions.size(), 1);
  EXPECT_EQ(questions[0], ui::pintrel::CLOSE_WITH_OPEN_TITLE + " | " + ui::pintrel::CLOSE_WITH_OPEN_TEXT);
  EXPECT_TRUE(w->isVisible());
}

TEST_F(PintrelWindow, AnalyticsOpensInItsHolderAndRaisesTheSameOneAgain) {
  auto* w = opened();
  w->open_analytics_window();
  QWidget* holder = w->analytics_holder();
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->objectName(), "pintrel_analytics");
  EXPECT_EQ(holder->windowTitle(), "Pintrel - Analytics");
  EXPECT_TRUE(holder->isVisible());
  ASSERT_TRUE(w->analytics);
  const int reads = w->analytics->reads_started();
  EXPECT_GE(reads, 1);
  holder->close();
  w->analytics_btn->click();
  EXPECT_EQ(w->analytics_holder(), holder);
  EXPECT_TRUE(holder->isVisible());
  VL_TRY_VERIFY(w->analytics->reads_started() > reads || w->analytics->reading());
}

// A theme switch restyles what does not follow the theme itself (the Logs page, the window's own
// ground and the chip); a closed window no longer follows it.
TEST_F(PintrelWindow, AThemeSwitchRestylesTheLogsPageTheGroundAndTheChip) {
  auto* w = opened();
  struct Back {
    ~Back() { ui::theme::apply_theme(QStringLiteral("light")); }
  } back;
  ui::theme::apply_theme(QStringLiteral("light"));
  const QString light_text = ui::theme::TEXT;
  const QString light_bg = ui::theme::BG;
  ui::theme::apply_theme(QStringLiteral("dark"));
  ASSERT_NE(ui::theme::TEXT, light_text);
  EXPECT_TRUE(w->logs->title_label->styleSheet().contains(ui::theme::TEXT));
  EXPECT_EQ(w->palette().color(QPalette::Window), QColor(ui::theme::BG));
  EXPECT_TRUE(w->mode_chip->styleSheet().contains(ui::theme::AMBER));

  w->close();
  ui::theme::apply_theme(QStringLiteral("light"));
  EXPECT_NE(w->palette().color(QPalette::Window), QColor(light_bg));
}

TEST_F(PintrelWindow, TheWidthFollowsTheTicketAndTheHeightNeverShrinks) {
  auto* w = opened();
  const QSize first = w->size();
  const int ticket_w = w->dashboard->sizeHint().width() + 10;
  EXPECT_EQ(first.width(), std::max(ticket_w, w->minimumWidth()));
  press("chain");
  // Taller within the screen's room, it stays so; past the room, it is cut to it.
  const int room = ui::available_size(w)->height();
  ASSERT_GT(room, first.height() + 20);
  for (const int asked : {std::min(first.height() + 120, room), room + 100}) {
    w->resize(first.width(), asked);
    w->fit_to_content();
    EXPECT_EQ(w->width(), first.width());
    EXPECT_EQ(w->height(), std::min(asked, room)) << asked;
  }
}

TEST_F(PintrelWindow, TheAdvancedPopOutFollowsTheWindowsMovesWithoutItsPoll) {
  auto* w = opened();
  ui::pintrel::AdvancedPanel* adv = w->dashboard->_adv_panel();
  ASSERT_TRUE(adv);
  adv->set_screen_area(QRect(0, 0, 6000, 3000));
  w->move(100, 60);
  QCoreApplication::processEvents();
  w->dashboard->ui().advanced_btn->click();
  ASSERT_TRUE(adv->isVisible());
  EXPECT_EQ(adv->anchor(), w);
  EXPECT_EQ(adv->geometry().topLeft(), QPoint(w->frameGeometry().right() + 1, w->frameGeometry().top()));
  // The poll stopped: only the window's own move and resize events can place the pop-out now.
  for (auto* poll : adv->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) poll->stop();
  for (const QPoint to : {QPoint(240, 130), QPoint(180, 90)}) {
    w->move(to);
    QCoreApplication::processEvents();
    EXPECT_EQ(adv->geometry().topLeft(), QPoint(w->frameGeometry().right() + 1, w->frameGeometry().top()));
  }
  w->resize(w->width() + 30, w->height() + 40);
  QCoreApplication::processEvents();
  EXPECT_EQ(adv->geometry().x(), w->frameGeometry().right() + 1);
  EXPECT_EQ(adv->geometry().height(), w->frameGeometry().height());
}

TEST_F(PintrelWindow, AStrikeFloorChangeRefitsTheWindowKeepingItsHeight) {
  auto* w = opened();
  const QSize fitted = w->size();
  const std::string mode = svc->strike_label_mode();
  w->resize(fitted.width() + 200, fitted.height() + 60);
  const QSize stretched = w->size();
  ASSERT_GT(stretched.width(), fitted.width());
  // The other strike label form changes the strike caption's floor; the ticket asks the window to refit.
  svc->set_strike_label_mode(mode == "PRICES" ? "ATM" : "PRICES");
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(w->width(), std::max(w->dashboard->sizeHint().width() + 10, w->minimumWidth()));
  EXPECT_LT(w->width(), stretched.width());
  EXPECT_EQ(w->height(), stretched.height());
}

// ---- presses over the whole window -----------------------------------------------------------

QPushButton* chain_button(ui::pintrel::ChainPanel* chain, double strike, int side, bool buy) {
  for (const auto& r : chain->rows())
    if (r.strike == strike) return buy ? r.buy[side] : r.sell[side];
  return nullptr;
}

TEST_F(PintrelWindow, AChainPressTradesItsRowsStrikeWhileTheTicketsTimerArmsAnother) {
  auto* w = opened();
  svc->set_amount("1");
  price(nifty(24'950, "CE"), 130);
  price(nifty(25'000, "CE"), 100);
  // The ticket keeps the call side armed at 25000 on its own timer.
  w->dashboard->choose_strike(w->dashboard->ui().strike, QStringLiteral("25000"));
  VL_TRY_VERIFY(svc->armed("CE") && svc->armed("CE")->strike == 25'000);
  press("chain");
  VL_TRY_VERIFY(chain_button(w->chain, 24'950, 0, true) != nullptr);
  ASSERT_TRUE(w->timer()->isActive());

  constexpr int PRESSES = 8;
  for (int i = 0; i < PRESSES; ++i) {
    QPushButton* buy = chain_button(w->chain, 24'950, 0, true);
    ASSERT_TRUE(buy);
    VL_TRY_VERIFY(buy->isEnabled());
    QTest::mouseClick(buy, Qt::LeftButton);
    w->dashboard->refresh_prices();  // the ticket's tick lands right after the press
    VL_TRY_VERIFY_WITH_TIMEOUT(w->chain->running() == 0, 10000);
  }
  const auto legs = open_legs();
  ASSERT_EQ(legs.size(), static_cast<std::size_t>(PRESSES * 2))
      << w->dashboard->ui().processLabel->text().toStdString();  // both ticked accounts, every press
  for (const auto& l : legs) {
    EXPECT_EQ(l.raw["strike"].get<double>(), 24'950) << l.account_key;
    EXPECT_EQ(l.token, nifty(24'950, "CE").token);
  }
  // The chain never touched the ticket's armed strike.
  EXPECT_EQ(svc->armed("CE")->strike, 25'000);
}

TEST_F(PintrelWindow, ADoubleClickOnAChainButtonPlacesOneOrderPerAccountAndShowsTheCallOut) {
  auto* w = opened();
  svc->set_amount("1");
  svc->set_mode("live");
  price(nifty(25'000, "CE"), 100);
  price(nifty(25'000, "PE"), 90);
  press("chain");
  VL_TRY_VERIFY(chain_button(w->chain, 25'000, 0, true) != nullptr);
  broker.close();
  QPushButton* buy = chain_button(w->chain, 25'000, 0, true);
  QTest::mouseClick(buy, Qt::LeftButton);
  EXPECT_FALSE(buy->isEnabled());  // the call is out
  // The second click of the pair, however it arrives (a queued click reaches the slot directly).
  for (int r = 0; r < static_cast<int>(w->chain->rows().size()); ++r)
    if (w->chain->rows()[static_cast<std::size_t>(r)].buy[0] == buy) w->chain->enter(r, "CE", "buy", 25'000);
  EXPECT_EQ(w->chain->running(), 1);
  broker.open();
  VL_TRY_VERIFY_WITH_TIMEOUT(w->chain->running() == 0, 10000);
  EXPECT_TRUE(buy->isEnabled());
  EXPECT_EQ(open_legs().size(), 2u);  // one per account
}

TEST_F(PintrelWindow, TheChainPageShowsItsOwnOutcomesNamingEachAccountThatRefused) {
  auto* w = opened();
  svc->set_amount("1");
  svc->set_mode("live");
  price(nifty(25'000, "CE"), 100);
  price(nifty(25'000, "PE"), 90);
  press("chain");
  VL_TRY_VERIFY(chain_button(w->chain, 25'000, 0, true) != nullptr);
  const auto bars = [w] {
    QStringList out;
    for (auto* bar : ui::kit::InfoBar::bars_of(w))
      if (!bar->isHidden()) out << bar->text();
    return out;
  };
  // Refused on Zerodha only: the page says which and why, and what went through.
  adapter(ZERODHA)->set_script([this](const engine::OrderRequest& r) {
    log.add(ZERODHA, r);
    return fakes::ScriptedAdapter::Answer::refuse;
  });
  QTest::mouseClick(chain_button(w->chain, 25'000, 0, true), Qt::LeftButton);
  VL_TRY_VERIFY_WITH_TIMEOUT(w->chain->running() == 0, 10000);
  VL_TRY_VERIFY(!bars().isEmpty());
  const QString said = bars().join(QLatin1Char('\n'));
  EXPECT_TRUE(said.contains(QStringLiteral("BUY CE 25000 placed on Dhan"))) << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("Zerodha ZR1234: "))) << said.toStdString();

  // Refused on both: the page warns with both sentences, never a silent success.
  refusing = true;
  script();
  QTest::mouseClick(chain_button(w->chain, 25'000, 1, false), Qt::LeftButton);
  VL_TRY_VERIFY_WITH_TIMEOUT(w->chain->running() == 0, 10000);
  bool refusal_shown = false;
  for (auto* bar : ui::kit::InfoBar::bars_of(w))
    if (!bar->isHidden() && bar->text().contains(QStringLiteral("Zerodha ZR1234: ")) &&
        bar->text().contains(QStringLiteral("Dhan")) && !bar->text().contains(QStringLiteral("placed")))
      refusal_shown = true;
  EXPECT_TRUE(refusal_shown) << bars().join(QLatin1Char('\n')).toStdString();
}

// Each outcome replaces the screen's last one: stacked toasts covered the chain's top rows and the
// pop-out's whole grid, and the presses landing on them were lost.
TEST_F(PintrelWindow, ChainAndPopOutShowOnlyTheirLatestOutcomeSoNoToastCoversTheirButtons) {
  auto* w = opened();
  svc->set_amount("1");
  svc->set_mode("live");
  for (int strike : {24'950, 25'000})
    for (const char* side : {"CE", "PE"}) price(nifty(strike, side), 100);
  const auto shown = [](QWidget* host) {
    QList<ui::kit::InfoBar*> out;
    for (auto* bar : ui::kit::InfoBar::bars_of(host))
      if (!bar->isHidden()) out << bar;
    return out;
  };

  press("chain");
  VL_TRY_VERIFY(chain_button(w->chain, 24'950, 1, false) != nullptr);
  const struct {
    double strike;
    int side;
    bool buy;
  } presses[] = {{25'000, 0, true}, {24'950, 1, false}, {25'000, 1, true}};
  for (const auto& p : presses) {
    QTest::mouseClick(chain_button(w->chain, p.strike, p.side, p.buy), Qt::LeftButton);
    VL_TRY_VERIFY_WITH_TIMEOUT(w->chain->running() == 0, 10000);
    QCoreApplication::processEvents();
  }
  auto bars = shown(w);
  ASSERT_EQ(bars.size(), 1);
  EXPECT_TRUE(bars[0]->text().startsWith(QStringLiteral("BUY PE 25000 placed on"))) << bars[0]->text().toStdString();
  const QRect rows(w->chain->scroll->viewport()->mapTo(w, QPoint(0, 0)), w->chain->scroll->viewport()->size());
  EXPECT_FALSE(bars[0]->geometry().intersects(rows));

  w->dashboard->ui().quick_checkbox->setChecked(true);
  auto* panel = w->dashboard->open_scalp_panel();
  ASSERT_TRUE(panel->isVisible());
  for (QPushButton* b : {panel->ui().ce_buy, panel->ui().pe_sell}) {
    b->click();
    VL_TRY_VERIFY_WITH_TIMEOUT(panel->calls_in_flight() == 0, 10000);
    QCoreApplication::processEvents();
  }
  bars = shown(panel);
  ASSERT_EQ(bars.size(), 1);
  EXPECT_TRUE(bars[0]->text().startsWith(QStringLiteral("SELL PE"))) << bars[0]->text().toStdString();
}

// A long outcome on the status line is cut at the window's edge; the window keeps its width.
TEST_F(PintrelWindow, ALongStatusLineNeverWidensTheWindow) {
  auto* w = opened();
  QCoreApplication::processEvents();
  const int width = w->width();
  const QString line = QStringLiteral(
      "Order not confirmed: NIFTY 24050 CE (ZR1234): the broker's answer to an order did "
      "not arrive and the order could not be found. Check the broker's order book, "
      "then record a manual exit or mark the order not placed.");
  w->dashboard->_say(line + line);
  QCoreApplication::processEvents();
  EXPECT_EQ(w->width(), width);
  EXPECT_LE(w->minimumSizeHint().width(), width);
  EXPECT_EQ(w->dashboard->ui().processLabel->toolTip(), line + line);
}

TEST_F(PintrelWindow, ServiceNoticesAreToastedWithTheirSoundAndOnTheStatusLine) {
  auto* w = opened();
  struct Case {
    const char* level;
    const char* title;
    const char* message;
    bool alert;
  };
  const Case cases[] = {
      {"error", "Auto exit failed", "Stop-loss exit refused; not tried again: the position is open and left to you.",
       true},
      {"error", "Order not confirmed", "The broker's answer to an order did not arrive.", true},
      {"error", "Account not added", "Dhan could not be added.", true},
      {"error", "Static IP unavailable", "Orders of Dhan are held back.", true},
      {"error", "Not saved", "The settings could not be written.", true},
      {"success", "Static IP restored", "Dhan trades through its static IP again.", false},
  };
  auto& played = w->dashboard->sounds()->played;
  for (const auto& c : cases) {
    const auto alerts_before = std::count(played.begin(), played.end(), "alert");
    Q_EMIT svc->notice(QString::fromLatin1(c.level), QString::fromLatin1(c.title), QString::fromLatin1(c.message));
    const QString line = QStringLiteral("%1: %2").arg(QString::fromLatin1(c.title), QString::fromLatin1(c.message));
    VL_TRY_VERIFY(w->notices_shown().contains(line));
    bool toasted = false;
    for (auto* bar : ui::kit::InfoBar::bars_of(w)) toasted |= bar->text() == QString::fromLatin1(c.message);
    EXPECT_TRUE(toasted) << c.title;
    EXPECT_EQ(w->dashboard->ui().processLabel->text(), line);
    EXPECT_EQ(std::count(played.begin(), played.end(), "alert") - alerts_before, c.alert ? 1 : 0) << c.title;
  }
  // A closed window shows nothing more.
  w->close_without_asking();
  const auto shown = w->notices_shown().size();
  Q_EMIT svc->notice("error", "Not saved", "late");
  QCoreApplication::processEvents();
  EXPECT_EQ(w->notices_shown().size(), shown);
}

TEST_F(PintrelWindow, CloseAsksWhileAnEntryRestsOrAPopOutOrStripCallIsOut) {
  auto* w = opened();
  answer = false;

  // An entry resting unfilled at the broker.
  svc->set_mode("live");
  for (const char* key : {DHAN, ZERODHA}) adapter(key)->fill_at_once = false;
  price(nifty(25'000, "CE"), 100);
  const auto placed = svc->place_normal("CE", 25'000, "buy", 1, "LIMIT", "1", "");
  ASSERT_FALSE(placed.empty());
  ASSERT_TRUE(placed[0].ok) << placed[0].message;
  ASSERT_TRUE(w->has_working_orders());
  ASSERT_FALSE(w->has_open_legs());
  w->close();
  ASSERT_EQ(questions.size(), 1);
  const QStringList resting = w->resting_entries();
  ASSERT_EQ(resting.size(), 1);
  EXPECT_TRUE(resting[0].startsWith(QStringLiteral("BUY NIFTY "))) << resting[0].toStdString();
  EXPECT_TRUE(resting[0].endsWith(QStringLiteral(" 25000 CE, LIMIT at 1.00: Dhan 1100001, Zerodha ZR1234")))
      << resting[0].toStdString();
  EXPECT_EQ(questions[0], ui::pintrel::CLOSE_WITH_OPEN_TITLE + " | " +
                              ui::pintrel::close_question(ui::pintrel::CLOSE_WITH_WORKING_TEXT, resting));
  EXPECT_TRUE(questions[0].contains(QStringLiteral("Still waiting at the broker:\n") + resting[0] +
                                    QStringLiteral("\n\nClose the window anyway?")));
  EXPECT_TRUE(w->isVisible());
  for (const auto& r : placed)
    if (r.trade) svc->engine().cancel(r.trade->id);
  VL_TRY_VERIFY(!w->has_working_orders());

  // A pop-out's call out.
  for (const char* key : {DHAN, ZERODHA}) adapter(key)->fill_at_once = true;
  auto* panel = w->dashboard->open_scalp_panel();
  broker.close();
  panel->ui().ce_buy->click();
  ASSERT_EQ(panel->calls_in_flight(), 1);
  w->close();
  ASSERT_EQ(questions.size(), 2);
  EXPECT_EQ(questions[1], ui::pintrel::CLOSE_WITH_OPEN_TITLE + " | " + ui::pintrel::CLOSE_WHILE_PLACING_TEXT);
  EXPECT_TRUE(w->isVisible());
  broker.open();
  VL_TRY_VERIFY_WITH_TIMEOUT(panel->calls_in_flight() == 0, 10000);
}

// With a position open as well, the question still names the entry left waiting at the broker.
TEST_F(PintrelWindow, TheCloseQuestionNamesAnEntryRestingBesideAnOpenPosition) {
  auto* w = opened();
  answer = false;
  svc->set_mode("live");
  price(nifty(25'000, "CE"), 100);
  price(nifty(25'000, "PE"), 90);
  const auto filled = svc->place_normal("PE", 25'000, "buy", 1, "MARKET", "", "");
  ASSERT_FALSE(filled.empty());
  ASSERT_TRUE(filled[0].ok) << filled[0].message;
  VL_TRY_VERIFY(w->has_open_legs());
  for (const char* key : {DHAN, ZERODHA}) adapter(key)->fill_at_once = false;
  auto placed = svc->place_normal("CE", 25'000, "sell", 1, "LIMIT", "250", "");
  ASSERT_FALSE(placed.empty());
  ASSERT_TRUE(placed[0].ok) << placed[0].message;
  // The same order again on each account: counted, not folded into one.
  const auto again = svc->place_normal("CE", 25'000, "sell", 1, "LIMIT", "250", "");
  ASSERT_FALSE(again.empty());
  ASSERT_TRUE(again[0].ok) << again[0].message;
  placed.insert(placed.end(), again.begin(), again.end());

  w->close();
  ASSERT_EQ(questions.size(), 1);
  EXPECT_TRUE(questions[0].contains(QStringLiteral("Positions are still open."))) << questions[0].toStdString();
  EXPECT_TRUE(questions[0].contains(
      QStringLiteral(" 25000 CE, LIMIT at 250.00: Dhan 1100001 (2 orders), Zerodha ZR1234 (2 orders)\n")))
      << questions[0].toStdString();
  EXPECT_TRUE(questions[0].contains(QStringLiteral("\nSELL NIFTY "))) << questions[0].toStdString();
  EXPECT_TRUE(w->isVisible());
  for (const auto& r : placed)
    if (r.trade) svc->engine().cancel(r.trade->id);
  VL_TRY_VERIFY(w->resting_entries().isEmpty());
}

// ---- the window at every size ------------------------------------------------------------------

// The sizes a trader gives the window: the smallest it allows (asked for far below it), the small
// laptop sizes seen, and its own first size.
std::vector<std::pair<const char*, QSize>> sizes_of(const Window* w) {
  return {{"smallest", QSize(1, 1)}, {"600x480", QSize(600, 480)}, {"700x540", QSize(700, 540)},
          {"779x611", QSize(779, 611)}, {"first", w->size()}};
}

// Sized as a bare window system sizes it, with no window manager to hold it to its minimum (the
// window's own resize is held there by Qt).
void force_size(Window* w, QSize size) {
  w->windowHandle()->resize(size);
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
}

// The pages with order buttons: the ticket, the ticket in Scalping Mode (its grid's B, E and S) and
// the chain page's rows.
void show_page(Window* w, const char* page) {
  const bool scalping = std::string(page) == "scalping";
  w->dashboard->ui().quick_checkbox->setChecked(scalping);
  w->show_route(std::string(page) == "chain" ? QStringLiteral("chain") : QStringLiteral("home"));
}

// Notices live in a band of their own: at every size the window allows, however often one is raised
// again, none lies over an input or a button, each is whole across the window, and every standing
// alarm is in view or a scroll of the band away (the band grows with them up to its bound).
TEST_F(PintrelWindow, NoticesLieOverNoInputAtEverySizeAndEveryAlarmStaysInView) {
  auto* w = opened();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  auto* area = ui::kit::NoticeArea::of(w);
  ASSERT_NE(area, nullptr);
  const QString advice = QStringLiteral(
      "The broker refused the exit of this leg; exit it yourself at the broker, then clear its stop-loss.");
  for (const auto& [size_name, size] : sizes_of(w)) {
    for (const char* page : {"home", "scalping", "chain"}) {
      SCOPED_TRACE(std::string(size_name) + ", " + page);
      show_page(w, page);
      force_size(w, size);
      for (int i = 1; i <= 4; ++i) w->show_notice(QStringLiteral("error"), QStringLiteral("Exit refused %1").arg(i), advice);
      // Raised again: it comes back as the newest, over nothing either.
      ui::kit::InfoBar::bars_of(w).first()->close_bar();
      w->show_notice(QStringLiteral("error"), QStringLiteral("Exit refused 1"), advice);
      QCoreApplication::processEvents();
      QList<ui::kit::InfoBar*> bars;
      for (auto* bar : ui::kit::InfoBar::bars_of(w))
        if (!bar->isHidden()) bars << bar;
      ASSERT_EQ(bars.size(), 4);
      EXPECT_EQ(ui_test::inputs_under_notices(w).join(QStringLiteral(", ")), QString());
      EXPECT_TRUE(w->rect().contains(ui_test::in_window(area))) << ui_test::in_window(area).x() << " "
                                                                << ui_test::in_window(area).width();
      for (auto* bar : bars) EXPECT_LE(bar->width(), area->viewport()->width()) << bar->title().toStdString();
      EXPECT_EQ(bars.last()->title(), QStringLiteral("Exit refused 1"));
      // The oldest in view; the rest in view or a scroll of the band away when the band is at its bound.
      EXPECT_EQ(ui_test::shown_part(bars.first()), ui_test::in_window(bars.first()));
      for (auto* bar : bars) EXPECT_TRUE(ui_test::whole_or_a_scroll_away(area, bar)) << bar->title().toStdString();
      EXPECT_EQ(ui_test::inputs_under_notices(w).join(QStringLiteral(", ")), QString());
      for (auto* bar : ui::kit::InfoBar::bars_of(w)) delete bar;
    }
  }
}

// With one to five standing alarms, every tool window's floor fits the program's room on a 1366 x 768
// screen, and each alarm's line is in view without a scroll at every size that screen allows and in
// a taller window.
TEST_F(PintrelWindow, EveryStandingAlarmIsInViewAtEveryLaptopSize) {
  ui_test::pointer_away();
  auto* w = opened();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  w->open_book_window();
  auto* scalp = w->dashboard->open_scalp_panel();
  ASSERT_TRUE(scalp);
  scalp->reopen();
  for (QWidget* window : {static_cast<QWidget*>(w), w->book_holder(), static_cast<QWidget*>(scalp)}) {
    ASSERT_TRUE(window);
    window->showNormal();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    const QSize room = *ui::available_size(window);
    QList<ui::kit::InfoBar*> alarms;
    for (int i = 1; i <= 5; ++i) {
      alarms << ui::kit::InfoBar::error(window, QStringLiteral("Exit refused %1").arg(i),
                                        QStringLiteral("The broker refused the exit of this leg."),
                                        ui::kit::InfoBar::STICKY);
      for (const QSize size : ui_test::laptop_sizes()) {
        SCOPED_TRACE(window->objectName().toStdString() + " with " + std::to_string(i) + " alarms at " +
                     std::to_string(size.width()) + "x" + std::to_string(size.height()));
        ui_test::force_size(window, size);
        QCoreApplication::processEvents();
        EXPECT_LE(window->minimumWidth(), room.width());
        EXPECT_LE(window->minimumHeight(), room.height());
        EXPECT_EQ(ui_test::alarms_out_of_view(window).join(QStringLiteral(", ")).toStdString(), "");
      }
    }
    for (auto* bar : alarms) bar->close_bar();
    QCoreApplication::processEvents();
  }
}

// The TradeBook at its first size, at its floor and 1366 px wide: each row's order buttons are in view
// together with what names the row (its account and contract), no empty band sits over the table
// while no notice stands, and a notice coming moves neither the header's buttons nor the rows.
TEST_F(PintrelWindow, TradeBookShowsARowsButtonsWithItsNameAndNoEmptyBand) {
  auto* w = opened();
  ASSERT_FALSE(enter(25'000, "CE", "buy", 100.0).empty());
  w->open_book_window();
  w->book->refresh();
  QWidget* holder = w->book_holder();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(holder));
  auto* table = w->book->table;
  ASSERT_GE(table->rowCount(), 1);
  const auto in_view = [&](int column) {
    const int x = table->columnViewportPosition(column);
    return x >= 0 && x + table->columnWidth(column) <= table->viewport()->width();
  };
  const QSize first = holder->size();
  for (const QSize size : {first, QSize(1, 1), QSize(1366, 680)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    ui_test::force_size(holder, size);
    table->horizontalScrollBar()->setValue(0);
    QCoreApplication::processEvents();
    QStringList hidden;
    for (int c : {1, 2, 3, 4, 15, 16, 17})
      if (!in_view(c)) hidden << table->horizontalHeaderItem(c)->text();
    EXPECT_EQ(hidden.join(QStringLiteral(", ")).toStdString(), "");
    // The header's card starts at the window's top: no empty band over it.
    EXPECT_LE(ui_test::in_window(w->book->exit_all_btn->parentWidget()).top(), 16);
  }
  const QPoint buttons = ui_test::in_window(w->book->exit_all_btn).topLeft();
  const QPoint row = ui_test::in_window(w->book->button_at(0, ui::pintrel::BookPanel::FIRST_ACTION)).topLeft();
  ui::kit::InfoBar::information(holder, QStringLiteral("Exit"), QStringLiteral("Exit requested."));
  ui::kit::InfoBar::error(holder, QStringLiteral("Exit refused"), QStringLiteral("The broker refused the exit."),
                          ui::kit::InfoBar::STICKY);
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(ui_test::in_window(w->book->exit_all_btn).topLeft(), buttons);
  EXPECT_EQ(ui_test::in_window(w->book->button_at(0, ui::pintrel::BookPanel::FIRST_ACTION)).topLeft(), row);
  EXPECT_EQ(ui_test::alarms_out_of_view(holder).join(QStringLiteral(", ")).toStdString(), "");
}

// Every order button is whole and apart at every size the window allows: the ticket's Exit is not
// cut at the right edge, the grid's B, E and S do not overlap, nor do the chain page's.
TEST_F(PintrelWindow, EveryOrderButtonIsWholeAndApartAtEverySize) {
  auto* w = opened();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  price(nifty(24'950, "CE"), 130);
  price(nifty(25'000, "PE"), 90);
  press("chain");
  VL_TRY_VERIFY(chain_button(w->chain, 24'950, 0, true) != nullptr);
  for (const auto& [size_name, size] : sizes_of(w)) {
    for (const char* page : {"home", "scalping", "chain"}) {
      SCOPED_TRACE(std::string(size_name) + ", " + page);
      show_page(w, page);
      force_size(w, size);
      EXPECT_GE(w->width(), w->minimumWidth());
      EXPECT_EQ(ui_test::order_buttons_not_whole(w).join(QStringLiteral(", ")), QString());
    }
  }
}

// Every tool window of the scalper, shown maximised or not and then sized by a bare window system far
// below its floor, keeps to the floor its order buttons need: each of them whole, apart and in sight,
// and that floor fits a 1366 x 768 screen.
TEST_F(PintrelWindow, EveryToolWindowKeepsItsOrderButtonsAtAnySizeAndItsFloorFitsALaptop) {
  auto* w = opened();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  w->open_book_window();
  auto* scalp = w->dashboard->open_scalp_panel();
  ASSERT_TRUE(scalp);
  scalp->reopen();
  const auto& s = scalp->ui();
  struct Case {
    const char* name;
    QWidget* window;
    QList<QAbstractButton*> buttons;
  };
  const Case cases[] = {
      {"ticket", w, {w->dashboard->ui().entryButton, w->dashboard->ui().exitButton, w->dashboard->ui().stopButton}},
      {"TradeBook",
       w->book_holder(),
       {w->book->exit_all_btn, w->book->exit_selected_btn, w->book->manual_closed_btn, w->book->half_btn}},
      {"Scalping Mode",
       scalp,
       {s.ce_buy, s.ce_sell, s.pe_buy, s.pe_sell, s.ce_buy_ex, s.ce_sell_ex, s.pe_buy_ex, s.pe_sell_ex, s.t2c_main_btn}},
  };
  const QSize laptop = ui_test::laptop_room();
  for (const auto& c : cases) {
    ASSERT_TRUE(c.window) << c.name;
    for (const bool maximised : {true, false}) {
      for (const QSize asked : {QSize(100, 100), QSize(600, 480), QSize(1, 1)}) {
        SCOPED_TRACE(std::string(c.name) + (maximised ? " maximised " : " normal ") + std::to_string(asked.width()) +
                     "x" + std::to_string(asked.height()));
        if (maximised)
          c.window->showMaximized();
        else
          c.window->showNormal();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(c.window));
        QCoreApplication::processEvents();
        ui_test::force_size(c.window, asked);
        EXPECT_GE(c.window->width(), c.window->minimumWidth());
        EXPECT_GE(c.window->height(), c.window->minimumHeight());
        EXPECT_LE(c.window->minimumWidth(), laptop.width());
        EXPECT_LE(c.window->minimumHeight(), laptop.height());
        EXPECT_EQ(ui_test::order_buttons_not_whole(c.window).join(QStringLiteral(", ")).toStdString(), "");
        EXPECT_EQ(ui_test::out_of_sight(c.buttons).join(QStringLiteral(", ")).toStdString(), "");
      }
    }
    // Standing alarms grow the window's band, and its floor only within the screen's room.
    const QSize room = *ui::available_size(c.window);
    QList<ui::kit::InfoBar*> alarms;
    for (int i = 1; i <= 5; ++i) {
      SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(i) + " alarms");
      alarms << ui::kit::InfoBar::error(c.window, QStringLiteral("Exit refused %1").arg(i),
                                        QStringLiteral("The broker refused the exit of this leg."),
                                        ui::kit::InfoBar::STICKY);
      QCoreApplication::processEvents();
      QCoreApplication::processEvents();
      ui_test::force_size(c.window, QSize(1, 1));
      EXPECT_LE(c.window->minimumHeight(), room.height());
      EXPECT_LE(c.window->height(), room.height());
      EXPECT_EQ(ui_test::out_of_sight(c.buttons).join(QStringLiteral(", ")).toStdString(), "");
    }
    for (auto* bar : alarms) bar->close_bar();
    QCoreApplication::processEvents();
  }
}

}  // namespace
}  // namespace velmora::pintrel_test
