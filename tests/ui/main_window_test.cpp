#include "ui/main_window.h"
#include "ui/screen.h"
#include "qt_wait.h"

#include "base/activity_log.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/state_store.h"
#include "engine/ledger.h"
#include "fakes/ledger_seed.h"
#include "shell/signal_bus.h"
#include "shell/updates.h"
#include "shell_fixture.h"
#include "ui/announcements.h"
#include "ui/dialogs.h"
#include "ui/kit/icons.h"
#include "ui/kit/kit_theme.h"
#include "ui/kit/notices.h"
#include "ui/kit/widgets.h"
#include "ui/page.h"
#include "ui/page_registry.h"
#include "ui/pages/launcher_page.h"
#include "ui/theme.h"
#include "ui/update_dialog.h"

#include <QImage>
#include <QLabel>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimeZone>
#include <QFontMetrics>
#include <QScreen>
#include <QToolButton>
#include <QWindow>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace velmora;
using ui::MainWindow;

namespace {

class Styled : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  Q_INVOKABLE void _style() {
    ++styled;
    text = ui::theme::TEXT;
  }
  int styled = 0;
  QString text;
};

// India's wall time: the shell's day turns at midnight there.
QDateTime at(int day, int h, int m) { return QDateTime(QDate(2026, 10, day), QTime(h, m), QTimeZone(19800)); }

}  // namespace

TEST_F(ShellTest, MainWindowLayoutAndSignOut) {
  MainWindow w(signed_in());
  EXPECT_EQ(w.windowTitle(), "Velmora 3.2.80");
  // Its normal size, the one it restores down to, is the designed 1280 x 760 cut to the screen's room.
  EXPECT_EQ(w.size(), QSize(1280, 760).boundedTo(*ui::available_size(&w)));
  EXPECT_EQ(w.keys(), (QStringList{"launcher", "brokers", "orders", "positions", "analytics", "settings", "help"}));
  const char* texts[] = {"Home", "Brokers", "Orders", "Positions", "Analytics", "Profile and Settings", "Help"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(w.item(w.keys()[i])->text(), texts[i]);
    EXPECT_FALSE(w.item(w.keys()[i])->icon().isNull());
    EXPECT_EQ(qobject_cast<ui::Page*>(w.page(w.keys()[i]))->title_label()->text(), i == 0 ? "Home" : texts[i]);
  }
  EXPECT_EQ(w.current_key(), "launcher");
  // Wide enough for the chosen item's semi-bold label, whole; never below the kit's 200.
  EXPECT_GE(w.side_bar()->width(), 200);
  QFont bold = w.item("settings")->font();
  bold.setPixelSize(14);
  bold.setWeight(QFont::DemiBold);
  EXPECT_GE(w.side_bar()->width(),
            QFontMetrics(bold).horizontalAdvance("Profile and Settings") + w.item("settings")->iconSize().width() + 33);
  // A floor the pages fit in, within what the screen can hold.
  const QSize floor = w.minimumSize();
  EXPECT_GE(floor.width(), std::min(1024, w.screen()->availableSize().width()));
  EXPECT_GE(floor.height(), std::min(640, w.screen()->availableSize().height()));
  QToolButton* sign_out = w.item("sign_out");
  EXPECT_EQ(sign_out->text(), "Sign out");
  EXPECT_EQ(sign_out->toolTip(), "Sign out");
  EXPECT_FALSE(sign_out->isCheckable());
  QSignalSpy spy(&shell::signal_bus(), &shell::SignalBus::logged_out);
  sign_out->click();
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(w.refresh_timer()->interval(), 1'800'000);
  EXPECT_EQ(w.day_timer()->interval(), 60'000);
  EXPECT_TRUE(w.refresh_timer()->isActive());
  w.open_window();
  EXPECT_TRUE(w.isMaximized());
}

TEST_F(ShellTest, ToolThemeSwitchLeavesTheShellInItsOwnTheme) {
  MainWindow w(signed_in());
  auto* a = new Styled(w.orders());
  auto* b = new Styled(w.help()->view());
  w.show();
  // A tool's window with a kit label and a styled panel of its own.
  QWidget tool;
  auto* tool_label = new ui::kit::BodyLabel(QStringLiteral("NIFTY"), &tool);
  auto* tool_panel = new Styled(&tool);
  auto* shell_label = w.findChild<ui::kit::Label*>();
  ASSERT_NE(shell_label, nullptr);
  tool.show();

  ui::theme::apply_theme("dark");  // the tool's switch
  tool_panel->_style();
  EXPECT_EQ(tool_panel->text, ui::theme::DARK.TEXT);
  EXPECT_EQ(tool_label->palette().color(QPalette::WindowText), QColor(0xf2, 0xf2, 0xf2));
  // The shell restyled in its own light theme, kit widgets and named colours alike.
  EXPECT_TRUE(w.styleSheet().contains(ui::theme::LIGHT.BG)) << w.styleSheet().toStdString();
  EXPECT_EQ(a->text, ui::theme::LIGHT.TEXT);
  EXPECT_EQ(b->text, ui::theme::LIGHT.TEXT);
  EXPECT_EQ(shell_label->palette().color(QPalette::WindowText), QColor(0x1b, 0x1b, 0x1b));
  EXPECT_EQ(ui::theme::TEXT, ui::theme::DARK.TEXT) << "the names are the tool's again after the shell's restyle";

  ui::theme::apply_theme("light");
  EXPECT_EQ(a->styled, 2);
  EXPECT_EQ(b->styled, 2);
  EXPECT_TRUE(w.updatesEnabled());
}

// While a tool is dark, the shell's dialogs are built from the shell's names, a dialog the shell
// owns paints in the shell's theme, and an icon the shell makes without a widget takes its text colour.
TEST_F(ShellTest, ShellDialogsAndIconsKeepTheShellsThemeWhileAToolIsDark) {
  MainWindow w(signed_in());
  w.show();
  ui::theme::apply_theme("dark");  // the tool's switch
  struct Restore {
    ~Restore() { ui::theme::apply_theme("light"); }
  } restore;
  ui::AnnouncementDialog announcement(QStringLiteral("Markets close early today."), &w);
  auto* text = announcement.findChild<QLabel*>(QStringLiteral("announcement_text"));
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->styleSheet().contains(ui::theme::LIGHT.TEXT)) << text->styleSheet().toStdString();
  EXPECT_FALSE(ui::kit::theme().is_dark_for(text));
  QWidget owned(&w, Qt::Dialog);  // a window of its own that pins nothing: its owner decides
  EXPECT_FALSE(ui::kit::theme().is_dark_for(&owned));
  QWidget loose(nullptr, Qt::Dialog);
  EXPECT_TRUE(ui::kit::theme().is_dark_for(&loose));

  // The ink of an icon: its most opaque pixel.
  auto ink = [](const QIcon& icon) {
    const QImage image = icon.pixmap(24, 24).toImage().convertToFormat(QImage::Format_ARGB32);
    QColor best(0, 0, 0, 0);
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (const QColor c = image.pixelColor(x, y); c.alpha() > best.alpha()) best = c;
    return best.rgb();
  };
  QIcon in_shell;
  {
    const ui::theme::ShellPalette shell;
    in_shell = ui::kit::icon(ui::kit::Icon::home);
  }
  EXPECT_EQ(ink(in_shell), QColor(0x1b, 0x1b, 0x1b).rgb());
  EXPECT_EQ(ink(ui::kit::icon(ui::kit::Icon::home)), QColor(0xf2, 0xf2, 0xf2).rgb());  // the tool's, outside
  // The navigation's icons, redrawn on the switch, keep the shell's ink.
  auto* home = w.findChild<QToolButton*>(QStringLiteral("vl_nav_launcher"));
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(ink(home->icon()), QColor(0x1b, 0x1b, 0x1b).rgb());
}

TEST_F(ShellTest, ClosingTheShellWithAToolOpenAsksFirst) {
  MainWindow w(signed_in());
  w.show();
  ASSERT_NE(w.windowHandle(), nullptr);
  QWidget tool;
  tool.show();

  // Cancel keeps the shell on screen.
  {
    PopupAnswerer answerer(false);
    w.windowHandle()->close();
    EXPECT_EQ(answerer.seen("velmora::ui::FitsItsWindow"), 1);
  }
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.close_prompt_open());

  // "Close all" closes the shell.
  {
    PopupAnswerer answerer(true);
    w.windowHandle()->close();
    EXPECT_EQ(answerer.seen("velmora::ui::FitsItsWindow"), 1);
  }
  EXPECT_FALSE(w.isVisible());

  // With no tool open the shell closes without a question; nor does the close that follows a
  // sign-out or a lost session.
  MainWindow alone(signed_in());
  alone.show();
  PopupAnswerer answerer(false);
  tool.hide();
  alone.windowHandle()->close();
  QStringList open_windows;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->isVisible()) open_windows << QString::fromLatin1(top->metaObject()->className()) + "/" + top->objectName();
  EXPECT_FALSE(alone.isVisible()) << open_windows.join(", ").toStdString();
  MainWindow quiet(signed_in());
  quiet.show();
  tool.show();
  quiet.ctx()->forget_session();
  quiet.close();
  EXPECT_FALSE(quiet.isVisible());
  EXPECT_EQ(answerer.seen("velmora::ui::FitsItsWindow"), 0);
}

namespace {

// A position the engine found to differ at a broker, on a leg of either tool, as its check leaves it
// in the ledger the tools write; `found` false is the check seeing the positions agree.
void mark_difference(bool found) {
  engine::Ledger ledger(base::ledger_path());
  if (!ledger.get_trade("scalp-1")) {
    engine::Trade t;
    t.id = "scalp-1";
    t.app_type = "pintrel";
    t.account_key = "Dhan:1100001";
    t.broker = "Dhan";
    t.client_id = "1100001";
    t.mode = "live";
    t.symbol = "NIFTY26D2924000CE";
    t.status = "closed";
    ledger.save_trade(seed_key(), t);
  }
  ledger.update_trade(seed_key(), "scalp-1", [found](engine::Trade& t) {
    t.raw["position_check"] = found ? "found" : "clear";
    if (found)
      t.raw["positionCorrection"] = "SELL 75 NIFTY26D2924000CE";
    else
      t.raw.erase("positionCorrection");
  });
}
const QString DIFFERENCE = QStringLiteral("on Dhan 1100001: SELL 75 NIFTY26D2924000CE at the broker puts it right");

}  // namespace

// Home names a standing difference from the ledger's mark when it comes on screen, and follows the
// mark while it stays there: a difference raised shows, one the positions settle goes.
TEST_F(ShellTest, HomeShowsTheStandingPositionDifference) {
  ui::LauncherPage::register_page();
  const auto unregister = qScopeGuard([] { ui::register_page(QStringLiteral("launcher"), {}); });
  mark_difference(true);
  MainWindow w(signed_in());
  auto* home = qobject_cast<ui::LauncherPage*>(w.launcher());
  ASSERT_NE(home, nullptr);
  w.differences_timer()->setInterval(20);
  w.show();
  VL_TRY_VERIFY(home->differences->isVisible());
  EXPECT_TRUE(home->differences->text().startsWith("The broker's position differs from the legs here:\n"))
      << home->differences->text().toStdString();
  EXPECT_TRUE(home->differences->text().contains(DIFFERENCE)) << home->differences->text().toStdString();

  mark_difference(false);
  VL_TRY_VERIFY(!home->differences->isVisible());
  mark_difference(true);
  VL_TRY_VERIFY(home->differences->isVisible());
}

// The shell's close names a standing difference: alone it asks (nothing else would), beside an open
// tool it is named with the tools; once the positions agree the close asks nothing.
TEST_F(ShellTest, ClosingTheShellNamesAStandingPositionDifference) {
  mark_difference(true);
  MainWindow w(signed_in());
  w.show();
  QWidget tool;
  for (const bool with_tool : {false, true}) {
    SCOPED_TRACE(with_tool ? "a tool open" : "no tool open");
    tool.setVisible(with_tool);
    QString asked;
    {
      PopupAnswerer answerer(false);
      answerer.on_next([&](ui::FitsItsWindow* p) {
        if (auto* reason = p->findChild<QLabel*>(QStringLiteral("close_reason"))) asked = reason->text();
      });
      w.windowHandle()->close();
      EXPECT_EQ(answerer.seen("velmora::ui::FitsItsWindow"), 1);
    }
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(asked.contains(DIFFERENCE)) << asked.toStdString();
    EXPECT_EQ(asked.contains("A tool window is still open"), with_tool) << asked.toStdString();
  }
  tool.hide();
  mark_difference(false);
  PopupAnswerer answerer(false);
  w.windowHandle()->close();
  EXPECT_EQ(answerer.seen("velmora::ui::FitsItsWindow"), 0);
  EXPECT_FALSE(w.isVisible());
}

TEST_F(ShellTest, AnnouncementShowsOncePerDayAndNeverTwiceAtOnce) {
  auto ctx = signed_in();
  QDateTime now = QDateTime(QDate(2026, 10, 5), QTime(10, 0), QTimeZone::utc());
  MainWindow w(ctx, nullptr, [&] { return now; });
  w.show();
  PopupAnswerer answerer;
  int open_during_repeat = -1;
  answerer.on_next([&](ui::FitsItsWindow* p) {
    EXPECT_EQ(p->title_label()->text(), "Announcement");
    EXPECT_EQ(p->findChild<QLabel*>("announcement_text")->text(), "Welcome to the Velmora sandbox.");
    w.show_announcement();  // a refresh while it is open opens nothing more
    open_during_repeat = answerer.open_now();
  });
  w.show_announcement();
  EXPECT_EQ(answerer.seen("velmora::ui::AnnouncementDialog"), 1);
  EXPECT_EQ(open_during_repeat, 1);
  EXPECT_EQ(ui::announcements_seen(ctx->state()).size(), 1);

  w.show_announcement();                                // seen today
  MainWindow again(ctx, nullptr, [&] { return now; });  // a new sign-in, same day
  again.show_announcement();
  EXPECT_EQ(answerer.seen("velmora::ui::AnnouncementDialog"), 1);
  now = now.addDays(1);
  w.show_announcement();
  EXPECT_EQ(answerer.seen("velmora::ui::AnnouncementDialog"), 2);
}

TEST_F(ShellTest, RefreshAdoptsTheBootstrapAndFailuresOnlyLog) {
  auto ctx = signed_in();
  MainWindow w(ctx);
  nlohmann::json reply = fakes::FakePlatform::demo_profile();
  reply["broker_accounts"] = nlohmann::json::array();
  reply["announcement"] = {{"message", ""}, {"display", false}};
  fake_.script_json("/desktop/bootstrap", 200, reply);
  QSignalSpy refreshed(&w, &MainWindow::refreshed);
  const std::string token = ctx->login().session_token;
  w.refresh_from_platform();
  EXPECT_TRUE(w.refreshing());
  w.refresh_from_platform();  // one refresh at a time
  VL_TRY_COMPARE(refreshed.count(), 1);
  EXPECT_TRUE(ctx->accounts().empty());
  EXPECT_EQ(ctx->login().session_token, token);
  EXPECT_EQ(fake_.requests_to("/desktop/bootstrap").size(), 1u);

  fake_.script_json("/desktop/bootstrap", 500, {{"message", "Server is resting."}});
  w.refresh_from_platform();
  VL_TRY_VERIFY(!w.refreshing());
  EXPECT_EQ(refreshed.count(), 1);
}

TEST_F(ShellTest, RolloverRollsTheDiaryOnceAndPromptsOnceAtATime) {
  QDateTime now = at(5, 9, 10);
  MainWindow w(signed_in(), nullptr, [&] { return now; });
  int rolled = 0;
  w.set_diary_roller([&] { return ++rolled; });
  w.show();
  PopupAnswerer answerer;  // answers "Later"

  now = at(5, 23, 59);
  w.check_new_day();
  EXPECT_EQ(rolled, 0);
  EXPECT_EQ(answerer.seen("velmora::ui::RestartForNewDayDialog"), 0);

  now = at(6, 0, 0);
  int open_during_repeat = -1;
  answerer.on_next([&](ui::FitsItsWindow* p) {
    EXPECT_TRUE(p->findChild<QLabel*>("restart_reason")->text().startsWith("Velmora has been open since yesterday."));
    now = at(6, 0, 20);
    w.check_new_day();  // the minute timer fires while the prompt waits
    open_during_repeat = answerer.open_now();
  });
  w.check_new_day();
  EXPECT_EQ(answerer.seen("velmora::ui::RestartForNewDayDialog"), 1);
  EXPECT_EQ(open_during_repeat, 1);
  EXPECT_EQ(rolled, 1);
  EXPECT_TRUE(w.diary_rolled());

  now = at(6, 0, 14);
  w.check_new_day();
  EXPECT_EQ(answerer.seen("velmora::ui::RestartForNewDayDialog"), 1);
  now = at(6, 0, 15);
  w.check_new_day();
  EXPECT_EQ(answerer.seen("velmora::ui::RestartForNewDayDialog"), 2);
  EXPECT_EQ(rolled, 1);
}

// A diary that cannot be cleared at the rollover is an error in the app log, once, and the
// prompt still comes.
TEST_F(ShellTest, ARolloverWhoseDiaryCannotBeClearedLogsTheFailure) {
  base::close_loggers();  // this test's data folder
  const std::filesystem::path db = path(QStringLiteral("broken_activity.db")).toStdString();
  std::filesystem::create_directories(db);  // a folder where the database should be
  base::ActivityLog diary(db, std::chrono::hours(1));
  QDateTime now = at(5, 9, 10);
  MainWindow w(signed_in(), nullptr, [&] { return now; });
  w.set_diary_roller([&] { return diary.roll_day(); });
  w.show();
  PopupAnswerer answerer;  // answers "Later"
  now = at(6, 0, 1);
  w.check_new_day();
  now = at(6, 0, 10);  // the next minute's check, before the prompt is due again
  w.check_new_day();
  EXPECT_TRUE(w.diary_rolled());
  EXPECT_EQ(answerer.seen("velmora::ui::RestartForNewDayDialog"), 1);
  base::close_loggers();

  std::ifstream in(base::logs_dir() / "app.log");
  std::vector<std::string> failed, cleared;
  for (std::string l; std::getline(in, l);) {
    if (l.find("day rollover: clearing yesterday's activity failed") != std::string::npos) failed.push_back(l);
    if (l.find("day rollover: cleared ") != std::string::npos) cleared.push_back(l);
  }
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(" - ERROR - [velmora.app check_new_day:"), std::string::npos) << failed[0];
  EXPECT_TRUE(failed[0].ends_with("] - day rollover: clearing yesterday's activity failed")) << failed[0];
  EXPECT_TRUE(cleared.empty()) << cleared[0];
}

TEST_F(ShellTest, RestartThatCannotBeScheduledLeavesAStickyNotice) {
  QDateTime now = at(5, 9, 10);
  MainWindow w(signed_in(), nullptr, [&] { return now; });
  w.set_diary_roller([] { return 0; });
  w.set_restart_scheduler([] { return false; });
  w.resize(1000, 700);
  w.show();
  PopupAnswerer answerer(true);  // "Restart now"
  now = at(6, 8, 0);
  w.check_new_day();
  const auto bars = ui::kit::InfoBar::bars_of(&w);
  ASSERT_EQ(bars.size(), 1);
  EXPECT_EQ(bars[0]->title(), "Could not restart");
  EXPECT_EQ(bars[0]->text(), "Close Velmora and open it again to start today's session.");
  EXPECT_EQ(bars[0]->duration(), ui::kit::InfoBar::STICKY);
  EXPECT_FALSE(w.day_keeper().restarting);

  w.set_restart_scheduler([] { return true; });
  EXPECT_TRUE(w.restart_app());
  EXPECT_TRUE(w.day_keeper().restarting);
  EXPECT_FALSE(w.day_timer()->isActive());
  EXPECT_FALSE(w.day_keeper().should_prompt(at(6, 9, 0)));
  QCoreApplication::processEvents();  // the queued quit finds no running loop here
}

TEST_F(ShellTest, ClosingTheWindowWhileRefreshingDropsTheResult) {
  auto ctx = signed_in();
  fake_.script_json("/desktop/bootstrap", 200, fakes::FakePlatform::demo_profile(), std::chrono::milliseconds(300));
  QPointer<MainWindow> w = new MainWindow(ctx);
  bool refreshed = false;
  QObject::connect(w, &MainWindow::refreshed, [&] { refreshed = true; });
  w->refresh_from_platform();
  const shell::WorkerHandle call = w->refresh_worker();
  delete w;
  // The call ends on its own; wait until its thread is gone, then let any delivery run.
  VL_TRY_VERIFY(shell::settled(call));
  QCoreApplication::processEvents();
  EXPECT_EQ(fake_.requests_to("/desktop/bootstrap").size(), 1u);
  EXPECT_FALSE(refreshed);
  EXPECT_EQ(ctx->accounts().size(), 4u);
}

// A refresh already on its way at sign-out: its answer changes nothing, and above all does not
// write the signed-out token back into secrets.bin.
TEST_F(ShellTest, RefreshAnsweringAfterSignOutChangesNothing) {
  auto ctx = signed_in();
  fake_.script_json("/desktop/bootstrap", 200, fakes::FakePlatform::demo_profile(), std::chrono::milliseconds(300));
  MainWindow w(ctx);
  PopupAnswerer answerer;  // an adopted refresh would show the day's announcement
  bool refreshed = false;
  QObject::connect(&w, &MainWindow::refreshed, [&] { refreshed = true; });
  w.refresh_from_platform();
  ctx->forget_session();
  ASSERT_TRUE(shell::saved_session().empty());
  const shell::WorkerHandle call = w.refresh_worker();
  VL_TRY_VERIFY(shell::settled(call));
  QCoreApplication::processEvents();
  EXPECT_FALSE(refreshed);
  EXPECT_TRUE(shell::saved_session().empty());
}

TEST(ShellSelfTest, ShellUiGroupLoadsWithoutAWindow) { EXPECT_NO_THROW(ui::load_shell_ui()); }

#include "main_window_test.moc"

TEST_F(ShellTest, UpdateIsOfferedOncePerVersion) {
  fake_.set_release({{"version", "9.0.0"}, {"download_url", "https://dl.example/v9"}, {"notes", "New"}});
  MainWindow w(signed_in());
  int built = 0;
  w.set_update_dialog_factory([&](const shell::Update& u, QWidget* parent) -> ui::FitsItsWindow* {
    ++built;
    EXPECT_EQ(u.describe(), built == 1 ? "9.0.0 from the platform" : "9.1.0 from the platform");
    ui::UpdateDialog::Actions never;
    never.fetch = [](const shell::Update&) -> std::filesystem::path { throw std::runtime_error("no fetch here"); };
    return new ui::UpdateDialog(u, parent, never);
  });
  w.show();
  PopupAnswerer answerer;  // "Remind me later" (and closes the announcement)
  w.check_for_update();
  VL_TRY_VERIFY(answerer.seen("velmora::ui::UpdateDialog") == 1 && !w.update_dialog_open());
  w.check_for_update();
  VL_TRY_VERIFY(!w.checking_update());
  QTest::qWait(50);
  EXPECT_EQ(built, 1);

  // A newer one published later comes with the next refresh.
  fake_.set_release({{"version", "9.1.0"}, {"download_url", "https://dl.example/v91"}});
  w.refresh_from_platform();
  VL_TRY_VERIFY(answerer.seen("velmora::ui::UpdateDialog") == 2);
  EXPECT_EQ(built, 2);

  // Nothing is offered once a restart has been arranged.
  fake_.set_release({{"version", "9.2.0"}, {"download_url", "https://dl.example/v92"}});
  w.refresh_from_platform();
  w.day_keeper().restarting = true;
  VL_TRY_VERIFY(!w.refreshing() && !w.checking_update());
  QTest::qWait(50);
  EXPECT_EQ(built, 2);
}

TEST_F(ShellTest, OrderCountReportReadsTheToolsLedgerFileAndPostsItsRows) {
  MainWindow w(signed_in());
  EXPECT_EQ(w.metrics_timer()->interval(), 3'600'000);
  EXPECT_TRUE(w.metrics_timer()->isActive());
  EXPECT_EQ(w.first_report_timer()->interval(), 20'000);
  EXPECT_TRUE(w.first_report_timer()->isSingleShot());
  EXPECT_TRUE(w.first_report_timer()->isActive());

  // The ledger file the tools write, with one live order that reached a broker now; no tool is open.
  {
    engine::Ledger ledger(base::ledger_path());
    engine::Trade t;
    t.id = "t1";
    t.app_type = "wendrel";
    t.account_key = "Dhan:1100001";
    t.mode = "live";
    ledger.save_trade(seed_key(), t);
    engine::TradeOrder o;
    o.id = "o1";
    o.trade_id = "t1";
    o.account_key = t.account_key;
    o.broker_order_id = "B1";
    o.purpose = "entry";
    o.placed_at = engine::now_iso();
    ledger.save_order(seed_key(), o);
  }
  int lookups = 0;
  w.set_own_address_lookup([&] {
    ++lookups;
    return std::string("198.51.100.7");
  });
  w.report_metrics();
  VL_TRY_VERIFY(!w.reporting());
  EXPECT_EQ(fake_.requests_to("/integrations/platform-metrics").size(), 1u);
  auto rows = fake_.metrics();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["clientId"], "1100001");
  EXPECT_EQ(rows[0]["ordersPlaced"], 1);
  EXPECT_EQ(rows[0]["staticIp"], "198.51.100.7");

  // An injected source is read instead; one that gives no ledger sends nothing.
  w.set_ledger_source([] { return std::shared_ptr<engine::Ledger>(); });
  w.report_metrics();
  EXPECT_FALSE(w.reporting());
  auto tool_ledger = std::make_shared<engine::Ledger>(base::ledger_path());
  w.set_ledger_source([tool_ledger] { return tool_ledger; });
  w.report_metrics();
  VL_TRY_VERIFY(!w.reporting());
  EXPECT_EQ(fake_.requests_to("/integrations/platform-metrics").size(), 2u);
  EXPECT_EQ(lookups, 1);  // once per window
}
