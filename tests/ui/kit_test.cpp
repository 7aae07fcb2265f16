#include "ui/kit/icons.h"
#include "ui/kit/input_guard.h"
#include "ui/kit/kit_theme.h"
#include "ui/kit/message_box.h"
#include "ui/kit/navigation.h"
#include "ui/kit/notices.h"
#include "ui/kit/widgets.h"

#include <QtTest/qtestspontaneevent.h>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <QWindow>

#include "qt_wait.h"

#include <gtest/gtest.h>

#include <functional>

using namespace velmora::ui::kit;

TEST(Kit, FollowingTheSystemReadsThePaletteLightness) {
  const QPalette saved = QApplication::palette();
  theme().set_mode(ThemeMode::follow_system);
  QSignalSpy spy(&theme(), &Theme::changed);
  QPalette dark = saved;
  dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
  QApplication::setPalette(dark);
  EXPECT_TRUE(theme().is_dark());
  EXPECT_EQ(spy.count(), 1);
  QPalette light = saved;
  light.setColor(QPalette::Window, QColor(0xee, 0xee, 0xee));
  QApplication::setPalette(light);
  EXPECT_FALSE(theme().is_dark());
  EXPECT_EQ(spy.count(), 2);
  theme().set_mode(ThemeMode::light);
  QApplication::setPalette(dark);  // a fixed choice ignores the system
  EXPECT_FALSE(theme().is_dark());
  QApplication::setPalette(saved);
}

TEST(Kit, IconsAreValidSvgInTheGivenColour) {
  for (int i = 0; i <= static_cast<int>(Icon::menu); ++i) {
    const QByteArray svg = icon_svg(static_cast<Icon>(i), QColor("#123456"));
    EXPECT_TRUE(svg.contains("#123456"));
    EXPECT_TRUE(QSvgRenderer(svg).isValid()) << i;
  }
  const QImage img = icon_pixmap(Icon::home, 24, Qt::red).toImage();
  bool painted = false;
  for (int y = 0; y < img.height() && !painted; ++y)
    for (int x = 0; x < img.width() && !painted; ++x) painted = qAlpha(img.pixel(x, y)) > 0;
  EXPECT_TRUE(painted);
}

TEST(Kit, NavigationSwitchesPagesAndRunsBottomItems) {
  NavigationWindow nav;
  auto* home = new QWidget;
  home->setObjectName("home");
  auto* help = new QWidget;
  help->setObjectName("help");
  nav.add_page(home, Icon::home, "Home");
  nav.add_page(help, Icon::help, "Help");
  int signed_out = 0;
  nav.add_bottom_item(
      "sign_out", Icon::power, "Sign out", [&] { ++signed_out; }, "Sign out");
  nav.set_expand_width(200);
  EXPECT_EQ(nav.current_key(), "home");
  EXPECT_EQ(nav.side_bar()->width(), 200);
  QSignalSpy spy(&nav, &NavigationWindow::current_changed);
  nav.item("help")->click();
  EXPECT_EQ(nav.current_key(), "help");
  EXPECT_EQ(nav.stack()->currentWidget(), help);
  EXPECT_EQ(spy.count(), 1);
  nav.item("sign_out")->click();
  EXPECT_EQ(signed_out, 1);
  EXPECT_EQ(nav.current_key(), "help");  // not selectable
  EXPECT_FALSE(nav.item("sign_out")->isCheckable());
  nav.set_expanded(false);
  EXPECT_EQ(nav.side_bar()->width(), NavigationWindow::COLLAPSED_WIDTH);
}

TEST(Kit, InfoBarsStackAtTheTopAndExpire) {
  QWidget window;
  window.resize(900, 600);
  window.show();
  auto* first = InfoBar::error(&window, "Could not restart", "<i>plain</i>", InfoBar::STICKY);
  auto* second = InfoBar::success(&window, "Done", "", 50);
  ASSERT_EQ(InfoBar::bars_of(&window).size(), 2);
  EXPECT_EQ(first->y(), InfoBar::TOP_MARGIN);
  EXPECT_EQ(second->y(), first->y() + first->height() + InfoBar::SPACING);
  EXPECT_EQ(first->findChild<QLabel*>("vl_info_bar_text")->textFormat(), Qt::PlainText);
  EXPECT_EQ(first->text(), "<i>plain</i>");
  window.resize(1200, 600);
  EXPECT_EQ(first->x() + first->width() / 2, 600);
  VL_TRY_COMPARE(InfoBar::bars_of(&window).size(), 1);  // the timed one goes, the sticky one stays
  first->findChild<QToolButton*>("vl_info_bar_close")->click();
  VL_TRY_COMPARE(InfoBar::bars_of(&window).size(), 0);
}

// A window's own sheet names a dark text colour (as the light shell's does); a toast in the dark theme
// still draws its words in the theme's light text, never dark on its dark ground.
TEST(Kit, InfoBarTextFollowsTheKitThemeOverTheWindowsSheet) {
  const ThemeMode saved = theme().mode();
  theme().set_mode(ThemeMode::dark);
  QWidget window;
  window.setStyleSheet("QWidget { color: #101010; }");
  window.resize(900, 600);
  window.show();
  auto* bar = InfoBar::success(&window, "Placed", "Placed 1 leg(s).", InfoBar::STICKY);
  auto* words = bar->findChild<QLabel*>("vl_info_bar_text");
  ASSERT_NE(words, nullptr);
  QImage shot = words->grab().toImage();
  int light = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) light += qGray(shot.pixel(x, y)) > 160;
  theme().set_mode(saved);
  EXPECT_GT(light, 10) << "the toast's words are not drawn in a light colour";
}

TEST(Kit, ProgressTipClosesAfterDone) {
  QWidget window;
  window.resize(900, 600);
  window.show();
  QPointer<ProgressTip> tip = new ProgressTip("Opening Wendrel", "Loading contracts…", &window);
  EXPECT_EQ(tip->x() + tip->width(), 900 - 24);
  tip->set_content("Starting");
  EXPECT_EQ(tip->content(), "Starting");
  tip->set_done("Ready");
  EXPECT_TRUE(tip->done());
  VL_TRY_VERIFY_WITH_TIMEOUT(!tip, 3000);
}

TEST(Kit, MessageBoxCoversItsParentAndAnswers) {
  QWidget window;
  window.resize(700, 500);
  window.show();
  MessageBoxBase box(&window);
  QSignalSpy spy(&box, &MessageBoxBase::finished);
  box.open();
  EXPECT_EQ(box.geometry(), window.rect());
  window.resize(1000, 800);
  VL_TRY_COMPARE(box.geometry(), QRect(0, 0, 1000, 800));
  QTest::keyClick(&box, Qt::Key_Escape);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_FALSE(spy.at(0).at(0).toBool());
  EXPECT_FALSE(box.isVisible());

  // A box of its own closed from its title bar answers no and is no longer counted as open.
  MessageBoxBase own;
  QTimer::singleShot(0, &own, [&own] { own.close(); });
  EXPECT_FALSE(own.exec());
  EXPECT_TRUE(MessageBoxBase::open_boxes().empty());

  // Destroying the parent while waiting ends the wait unconfirmed.
  auto* host = new QWidget;
  auto* doomed = new MessageBoxBase(host);
  QTimer::singleShot(0, host, [host] { delete host; });
  EXPECT_FALSE(doomed->exec());
}

TEST(Kit, PasswordRevealAndRememberedPassword) {
  QWidget window;
  auto* pw = new PasswordLineEdit(&window);
  window.show();
  pw->setText("typed");
  EXPECT_TRUE(pw->set_revealed(true));
  EXPECT_EQ(pw->echoMode(), QLineEdit::Normal);
  pw->set_revealed(false);

  pw->set_prefilled_text("remembered-secret");
  EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(pw->set_revealed(true));
  pw->eye_action()->trigger();
  EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(pw->eye_action()->isVisible());

  // Typing replaces the remembered text as a whole; only then does the eye work.
  pw->setFocus();
  pw->end(false);
  QTest::keyClick(pw, Qt::Key_A);
  EXPECT_EQ(pw->text(), "a");
  EXPECT_FALSE(pw->prefilled());
  EXPECT_TRUE(pw->set_revealed(true));
  EXPECT_TRUE(pw->eye_action()->isVisible());

  pw->set_prefilled_text("remembered-secret");
  QTest::keyClick(pw, Qt::Key_Backspace);
  EXPECT_EQ(pw->text(), "");
  EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
}

TEST(Kit, SwitchSegmentsAndLabels) {
  SwitchButton sw(nullptr, "On", "Off");
  EXPECT_EQ(sw.text(), "Off");
  sw.click();
  EXPECT_TRUE(sw.isChecked());
  EXPECT_EQ(sw.text(), "On");

  SegmentedWidget seg;
  seg.add_item("live", "Live");
  seg.add_item("paper", "Forward Testing");
  EXPECT_EQ(seg.current_item(), "live");
  QSignalSpy spy(&seg, &SegmentedWidget::current_item_changed);
  seg.item("paper")->click();
  EXPECT_EQ(seg.current_item(), "paper");
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toString(), "paper");
  seg.set_current_item("paper");
  EXPECT_EQ(spy.count(), 1);
  // The chosen item is drawn bold; its button is wide enough for that, also after a font change.
  for (int px : {13, 12, 16}) {
    QFont f = seg.item("paper")->font();
    f.setPixelSize(px);
    seg.item("paper")->setFont(f);
    f.setWeight(QFont::DemiBold);
    seg.adjustSize();
    EXPECT_GE(seg.item("paper")->width(), QFontMetrics(f).horizontalAdvance("Forward Testing") + 28) << px;
  }

  TitleLabel title("Home");
  CaptionLabel caption("small");
  EXPECT_EQ(title.font().pixelSize(), 28);
  EXPECT_EQ(caption.font().pixelSize(), 12);
  theme().set_mode(ThemeMode::dark);
  EXPECT_EQ(title.palette().color(QPalette::WindowText), colours().text);
  theme().set_mode(ThemeMode::light);
  EXPECT_EQ(title.palette().color(QPalette::WindowText), colours().text);
}

TEST(Kit, SmoothScrollGlidesToTheTarget) {
  SmoothScrollArea area;
  auto* tall = new QWidget;
  tall->setMinimumSize(100, 3000);
  area.setWidget(tall);
  area.resize(200, 300);
  area.show();
  QWheelEvent wheel(QPointF(50, 50), area.mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(area.viewport(), &wheel);
  const int step = area.verticalScrollBar()->singleStep() * 3;
  VL_TRY_COMPARE(area.verticalScrollBar()->value(), step);
}

// Labels take the new theme's text colour when the theme switches while they are shown.
TEST(Kit, LabelsFollowAThemeSwitch) {
  theme().set_mode(ThemeMode::light);
  QWidget window;
  auto* body = new BodyLabel(QStringLiteral("Orders"), &window);
  auto* caption = new CaptionLabel(QStringLiteral("3 rows"), &window);
  window.show();
  theme().set_mode(ThemeMode::dark);
  QApplication::processEvents();
  EXPECT_EQ(body->palette().color(QPalette::WindowText), colours().text);
  EXPECT_EQ(caption->palette().color(QPalette::WindowText), colours().subtle);
  theme().set_mode(ThemeMode::light);
  QApplication::processEvents();
  EXPECT_EQ(body->palette().color(QPalette::WindowText), colours().text);
}

namespace {

// A wheel notch as the window system delivers it: spontaneous, so Qt hands the focus by policy and
// passes an ignored event on to the parents.
void wheel_notch(QWidget* w, int delta) {
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  QWheelEvent wheel(at, w->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                    false);
  QSpontaneKeyEvent::setSpontaneous(&wheel);
  qApp->notify(w, &wheel);
}

}  // namespace

// A wheel notch over a closed drop-down or spin box that the trader has not clicked scrolls the page.
// A spin box follows the wheel once it holds the focus; a closed drop-down never does (it may hold
// the index or the expiry a chain trades): a click or a key changes it. Plain Qt widgets get it as
// well as the kit's, since every screen of the tools mixes them.
TEST(Kit, WheelOverAnUnfocusedChoiceScrollsThePage) {
  ensure_input_guard();
  struct Case {
    const char* name;
    std::function<QWidget*(QWidget*)> make;
    std::function<QString(QWidget*)> value;
    bool follows_when_focused;
  };
  const auto combo_value = [](QWidget* w) { return static_cast<QComboBox*>(w)->currentText(); };
  const auto spin_value = [](QWidget* w) { return static_cast<QAbstractSpinBox*>(w)->text(); };
  const auto filled = [](QComboBox* box) {
    box->addItems({"Forward Testing", "Live", "Paper"});
    return box;
  };
  const Case cases[] = {
      {"kit combo", [&](QWidget* p) { return filled(new ComboBox(p)); }, combo_value, false},
      {"kit editable combo", [&](QWidget* p) { return filled(new EditableComboBox(p)); }, combo_value, false},
      {"Qt combo", [&](QWidget* p) { return filled(new QComboBox(p)); }, combo_value, false},
      {"spin box",
       [](QWidget* p) {
         auto* s = new QSpinBox(p);
         s->setRange(0, 100);
         s->setValue(50);
         return s;
       },
       spin_value, true},
      {"double spin box",
       [](QWidget* p) {
         auto* s = new QDoubleSpinBox(p);
         s->setRange(0, 100);
         s->setValue(50);
         return s;
       },
       spin_value, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QScrollArea area;
    auto* page = new QWidget;
    page->setMinimumSize(300, 3000);
    auto* other = new QPushButton(QStringLiteral("elsewhere"), page);
    other->move(10, 400);
    QWidget* w = c.make(page);
    w->setGeometry(10, 10, 200, 30);
    area.setWidget(page);
    area.resize(320, 300);
    area.show();
    QApplication::setActiveWindow(&area);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&area));
    other->setFocus();
    const QString before = c.value(w);

    wheel_notch(w, -120);
    wheel_notch(w, -120);
    EXPECT_EQ(c.value(w), before);
    EXPECT_FALSE(w->hasFocus());
    EXPECT_GT(area.verticalScrollBar()->value(), 0);  // the page took the notches

    area.verticalScrollBar()->setValue(0);
    w->setFocus();
    wheel_notch(w, -120);
    wheel_notch(w, -120);
    if (c.follows_when_focused) {
      EXPECT_NE(c.value(w), before);  // a chosen spin box still follows the wheel
    } else {
      EXPECT_EQ(c.value(w), before);
      EXPECT_GT(area.verticalScrollBar()->value(), 0);  // the page takes the notches instead
      QTest::keyClick(w, Qt::Key_Down);
      EXPECT_NE(c.value(w), before);  // a key still chooses
    }
  }
}

// A held Return or Space clicks a focused button once per physical press, not once per repeat.
TEST(Kit, HeldKeyClicksAButtonOnce) {
  ensure_input_guard();
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
    QWidget window;
    auto* button = new PushButton(QStringLiteral("PLACE ORDER"), &window);
    button->setAutoDefault(true);  // Return clicks it, as in a dialog
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    button->setFocus();
    QTest::simulateEvent(button, true, key, Qt::NoModifier, QString(), false);
    for (int i = 0; i < 3; ++i) {
      QTest::simulateEvent(button, false, key, Qt::NoModifier, QString(), true);
      QTest::simulateEvent(button, true, key, Qt::NoModifier, QString(), true);
    }
    QTest::simulateEvent(button, false, key, Qt::NoModifier, QString(), false);
    EXPECT_EQ(clicks, 1) << key;
  }
}

// A press that moves its own button (a refusal's words above it cleared, a hint beside it changed)
// leaves the hand's second click on the same button but off the first click's point: inside the
// double-click interval that second click is still no press, and one after the interval is.
TEST(Kit, ASecondClickOnAButtonThePressMovedIsNoPress) {
  ensure_input_guard();
  QWidget window;
  window.resize(300, 200);
  auto* button = new PushButton(QStringLiteral("Enter"), &window);
  button->setGeometry(20, 20, 120, 30);
  one_press(button);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] {
    ++clicks;
    button->move(20, button->y() == 20 ? 90 : 20);  // the first click's point is off it now
  });
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QWindow* handle = window.windowHandle();
  const auto centre = [&] { return handle->mapFromGlobal(button->mapToGlobal(button->rect().center())); };

  const int inside = 200;
  ASSERT_LT(inside, QApplication::doubleClickInterval());
  QTest::mouseClick(handle, Qt::LeftButton, {}, centre());
  ASSERT_EQ(clicks, 1);
  // The test library moves its clock past a double click after each release: take that back.
  QTest::lastMouseTimestamp -= QTest::mouseDoubleClickInterval;
  QTest::mouseClick(handle, Qt::LeftButton, {}, centre(), inside);
  EXPECT_EQ(clicks, 1) << "the second click of one double click on the moved button pressed it again";

  QTest::mouseClick(handle, Qt::LeftButton, {}, centre(), QApplication::doubleClickInterval() + 100);
  EXPECT_EQ(clicks, 2) << "a click after the interval is a press of its own";
}
