/*
 * Checks the Qt side of the standalone program with real widgets and a live event loop, from
 * windows and themes to error reporting, sound and layout clearing. The theme, the
 * uncaught-exception hook and the environment belong to the whole process, so tests that change
 * them restore or clear them. Work that finishes later is waited for with a time limit or
 * delivered by hand before its result is checked.
 */
#include "standalone_fixture.h"

#include "standalone/ui/application.h"
#include "standalone/ui/helpers.h"
#include "standalone/ui/signal_bus.h"
#include "standalone/ui/sound_player.h"
#include "standalone/ui/style.h"
#include "standalone/ui/window.h"
#include "ui/kit/kit_theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QBoxLayout>
#include <QGridLayout>
#include <QPointer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace velmora::standalone::test {
namespace {
namespace kit = velmora::ui::kit;

// Puts the shared theme's mode back on destruction, so a test that leaves early through a failed
// ASSERT restores it too. Declared before the windows, it is destroyed after them, and the
// restored mode reaches none of them.
class ThemeGuard {
 public:
  ThemeGuard() : mode_(kit::theme().mode()) {}
  ~ThemeGuard() { kit::theme().set_mode(mode_); }

 private:
  kit::ThemeMode mode_;
};

TEST(Window, FramelessWithItsOwnTitleBar) {
  ThemeGuard guard;
  kit::theme().set_mode(kit::ThemeMode::light);
  ui::Window w;
  w.setWindowTitle("Pintrel");
  w.setWindowIcon(QIcon(ui::APP_ICON));
  w.resize(400, 300);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
  auto* title = w.findChild<QLabel*>("titleLabel");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Pintrel");
  EXPECT_FALSE(w.titleBar()->iconLabel()->pixmap().isNull());
  EXPECT_EQ(w.titleBar()->iconLabel()->size(), QSize(20, 20));
  // A child of a hidden window reports itself as not visible, so this check has meaning only
  // because the window was shown and waited for above.
  EXPECT_FALSE(w.titleBar()->maxBtn()->isVisible());
  EXPECT_TRUE(w.titleBar()->closeBtn()->isVisible());
  EXPECT_EQ(w.titleBar()->geometry(), QRect(0, 0, 400, ui::Window::TITLE_BAR_HEIGHT));
  // A double click on the bar neither maximises nor restores.
  QTest::mouseDClick(w.titleBar(), Qt::LeftButton, {}, QPoint(200, 10));
  EXPECT_FALSE(w.isMaximized());
  EXPECT_FALSE(w.isMicaEffectEnabled());
  w.setMicaEffectEnabled(true);
  EXPECT_FALSE(w.isMicaEffectEnabled()) << "no backdrop off Windows 11";
  EXPECT_EQ(w.backgroundColor(), QColor(243, 243, 243));
  EXPECT_FALSE(w.titleBar()->styleSheet().isEmpty());
  w.titleBar()->closeBtn()->click();
  EXPECT_FALSE(w.isVisible());
}

TEST(Window, BackgroundFollowsTheThemeWithinItsAnimation) {
  ThemeGuard guard;
  kit::theme().set_mode(kit::ThemeMode::light);
  ui::Window w;
  w.show();
  const QString light_sheet = w.titleBar()->styleSheet();
  kit::theme().set_mode(kit::ThemeMode::dark);
  EXPECT_EQ(w.normalBackgroundColor(), QColor(32, 32, 32));
  // The target colour changes at once but the painted one is animated towards it, so it is polled;
  // the wait ends on a match and gives up after ten animation lengths.
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.backgroundColor() == QColor(32, 32, 32); },
                              ui::Window::BACKGROUND_ANIMATION_MS * 10));
  EXPECT_NE(w.titleBar()->styleSheet(), light_sheet);
  EXPECT_TRUE(w.titleBar()->styleSheet().contains("color: white"));
  // A window whose mica flag came from the configuration paints nothing of its own.
  ui::Window mica(nullptr, true);
  EXPECT_TRUE(mica.isMicaEffectEnabled());
  EXPECT_EQ(mica.backgroundColor(), QColor(0, 0, 0, 0));
}

TEST(Resources, SheetsAndIconsResolvePerTheme) {
  EXPECT_EQ(ui::style_path(ui::StyleSheet::FLUENT_WINDOW, false), ":/qss/light/fluent_window.qss");
  EXPECT_EQ(ui::style_path(ui::StyleSheet::SETTING_WINDOW, true), ":/qss/dark/setting_window.qss");
  EXPECT_EQ(ui::icon_path(ui::CustomIcons::DW, false), ":/icons/Down_black.svg");
  EXPECT_EQ(ui::icon_path(ui::CustomIcons::UP, true), ":/icons/Up_white.svg");
  for (bool dark : {false, true}) {
    EXPECT_TRUE(QFile::exists(ui::style_path(ui::StyleSheet::FLUENT_WINDOW, dark)));
    EXPECT_TRUE(QFile::exists(ui::style_path(ui::StyleSheet::SETTING_WINDOW, dark)));
    EXPECT_FALSE(QFile::exists(ui::style_path(ui::StyleSheet::SPIN_BOX, dark)));
    for (auto icon : {ui::CustomIcons::DW, ui::CustomIcons::UP, ui::CustomIcons::MINUS, ui::CustomIcons::PLUS}) {
      // A QIcon built from a missing file is still a valid object; only asking for a pixmap shows
      // that the image loads.
      EXPECT_FALSE(QIcon(ui::icon_path(icon, dark)).pixmap(16, 16).isNull());
    }
  }
  EXPECT_EQ(QPixmap(ui::APP_ICON).size(), QSize(250, 250));
  // A sheet without a resource leaves the widget unstyled, never an error.
  QWidget plain;
  ui::apply_style_sheet(&plain, ui::StyleSheet::BUTTON);
  EXPECT_TRUE(plain.styleSheet().isEmpty());
}

class Throwing : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw std::runtime_error("slot broke");
    return QObject::event(e);
  }
};

TEST(Application, AGuiExceptionIsLoggedAndOpensTheBox) {
  std::vector<std::string> logged;
  gui_uncaught_hook() = [&](const std::string& trace) { logged.push_back(trace); };
  QString title, text, details;
  // The box blocks in its own event loop inside sendEvent below, so its reader is queued first:
  // the zero timer fires within that loop, copies the texts and closes the box, which lets
  // sendEvent return.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    title = box->windowTitle();
    text = box->text();
    details = box->detailedText();
    box->close();
  });
  Throwing target;
  QEvent e(QEvent::User);
  QCoreApplication::sendEvent(&target, &e);
  // The hook's lambda refers to the local vector, so it must be gone before the test ends.
  gui_uncaught_hook() = nullptr;
  EXPECT_EQ(logged, std::vector<std::string>{"std::runtime_error: slot broke"});
  EXPECT_EQ(title, "Something went wrong");
  EXPECT_EQ(text, ui::ERROR_BOX_TEXT);
  EXPECT_EQ(details, "std::runtime_error: slot broke");
  // The application keeps running: the next event is delivered as usual.
  QSignalSpy spy(&ui::signalBus(), &ui::SignalBus::symbol_updte);
  Q_EMIT ui::signalBus().symbol_updte("NIFTY");
  EXPECT_EQ(spy.count(), 1);
}

TEST(Application, DpiSettingTouchesScalingOnlyWhenNotAuto) {
  ::unsetenv("QT_ENABLE_HIGHDPI_SCALING");
  ::unsetenv("QT_SCALE_FACTOR");
  // An inherited variable would spoil the null check, hence the clearing above. An untouched
  // Config means automatic scaling, so the first call must leave the factor unset.
  Config cfg;
  ui::apply_dpi_setting(cfg);
  EXPECT_EQ(std::getenv("QT_SCALE_FACTOR"), nullptr);
  cfg.dpiScale = 1.5;
  ui::apply_dpi_setting(cfg);
  EXPECT_STREQ(std::getenv("QT_SCALE_FACTOR"), "1");
  EXPECT_STREQ(std::getenv("QT_ENABLE_HIGHDPI_SCALING"), "0");
  ::unsetenv("QT_ENABLE_HIGHDPI_SCALING");
  ::unsetenv("QT_SCALE_FACTOR");
}

TEST(SoundPlayer, AMissingFilePlaysNothingAndNeverThrows) {
  ui::SoundPlayer player("/nonexistent/alert.wav");
  std::thread worker([&] { player.play(); });  // asked from a worker, played on the GUI thread
  // Joining first ensures the request was made before pending events are handled; otherwise the
  // check below could pass because nothing had been asked yet.
  worker.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(player.findChildren<QObject*>().size(), 0);
}

TEST(Helpers, QtSleepKeepsEventsFlowingAndClearLayoutEmptiesDepthFirst) {
  bool fired = false;
  QTimer::singleShot(10, [&] { fired = true; });
  QElapsedTimer timer;
  timer.start();
  // The 10 ms timer can fire only if this 50 ms wait runs the event loop; a plain thread sleep
  // would leave the flag false.
  ui::QtSleep(50);
  EXPECT_TRUE(fired) << "an event came in while it waited";
  EXPECT_GE(timer.elapsed(), 50);

  QWidget host;
  auto* grid = new QGridLayout(&host);
  QPointer<QLabel> outer = new QLabel("a");
  grid->addWidget(outer, 0, 0);
  auto* inner = new QHBoxLayout;
  QPointer<QLabel> nested = new QLabel("b");
  inner->addWidget(nested);
  grid->addLayout(inner, 1, 0);
  ui::clearLayout(grid);
  EXPECT_EQ(grid->count(), 0);
  // Widgets released with deleteLater go only when their DeferredDelete event is handled, and no
  // event loop runs here. The host is still alive, so null pointers below cannot come from its
  // destructor.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(outer.isNull());
  EXPECT_TRUE(nested.isNull());
}

}  // namespace
}  // namespace velmora::standalone::test
