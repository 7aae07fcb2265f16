/*
 * Builds the shell's popups directly and checks their wording, their fit over the parent window
 * and the answer they give. Parts of a popup are found by object name, so renaming a label makes
 * the lookup return null. Answers are taken in two ways: after open() the test carries on and
 * reads is_open(), while exec() blocks, so the click has to be queued before it is called. Most
 * shell windows here are never shown, so the checks avoid asking whether something is really on
 * screen.
 */
#include "ui/dialogs.h"

#include "platform_api/models.h"
#include "ui/theme.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "qt_wait.h"

#include <gtest/gtest.h>

using namespace velmora::ui;

namespace {

// Walks the tree parent first, in child order, so the result also pins the order of the labels.
// Empty labels are skipped.
QStringList texts(const QWidget* d) {
  QStringList out;
  for (auto* l : d->findChildren<QLabel*>()) {
    // isVisibleTo asks whether the label would show if the popup did; isVisible would be false for
    // a popup that was never shown and the list would come out empty.
    if (!l->text().isEmpty() && l->isVisibleTo(const_cast<QWidget*>(d))) out << l->text();
  }
  return out;
}

}  // namespace

TEST(Dialogs, AnnouncementCoversTheWindowAfterItMaximises) {
  theme::apply_theme(theme::SHELL_MODE);
  QWidget shell;
  shell.resize(800, 500);
  shell.show();
  auto* d = new AnnouncementDialog(QStringLiteral("<b>Markets</b> close early"), &shell);
  EXPECT_EQ(d->mask_colour(), QColor(15, 23, 42, 60));
  shell.resize(1200, 760);  // the maximise lands after the popup was built
  // The popup was built over an 800 by 500 window, so opening has to measure the parent again.
  d->open();
  EXPECT_EQ(d->geometry(), QRect(0, 0, 1200, 760));
  shell.resize(1000, 700);
  VL_TRY_COMPARE(d->geometry(), QRect(0, 0, 1000, 700));
  // The window is now 1000 wide, so the panel's centre belongs near 500, with 50 pixels of slack
  // on either side.
  EXPECT_TRUE(d->widget()->geometry().center().x() > 450 && d->widget()->geometry().center().x() < 550);

  EXPECT_EQ(d->title_label()->text(), "Announcement");
  auto* body = d->findChild<QLabel*>("announcement_text");
  ASSERT_TRUE(body);
  // text() returns the raw string in either format, so this check is what shows that tags in an
  // announcement are displayed as typed and not rendered.
  EXPECT_EQ(body->textFormat(), Qt::PlainText);
  EXPECT_EQ(body->text(), "<b>Markets</b> close early");
  EXPECT_EQ(d->yes_button()->text(), "Close");
  EXPECT_FALSE(d->cancel_button()->isVisibleTo(d));
  EXPECT_EQ(d->widget()->minimumWidth(), 520);
  QTest::keyClick(d, Qt::Key_Escape);  // can only be closed
  EXPECT_TRUE(d->is_open());
  d->yes_button()->click();
  // The popup is still read after its button was clicked, so closing must not delete it on the
  // spot; the shell owns it and deletes it at the end of the test.
  EXPECT_FALSE(d->is_open());
}

TEST(Dialogs, PopupWithoutParentIsNotRefitted) {
  ConfirmStaticIpRequest d(QStringLiteral("Dhan · 1100"), QString());
  d.resize(300, 200);
  d.fit_to_parent();
  EXPECT_EQ(d.size(), QSize(300, 200));
}

TEST(Dialogs, StaticIpInstructionsShowThePlatformLinesOnly) {
  QWidget shell;
  shell.resize(900, 600);
  velmora::platform_api::StaticIp answer;
  answer.state = "issued";
  answer.static_ip = "203.0.113.7";
  answer.rotation = true;
  answer.instructions = {"Open the developer console", "Save <the> address"};
  StaticIpInstructionsDialog rotated(QStringLiteral("Zerodha · AB12"), answer, &shell);
  EXPECT_EQ(rotated.findChild<QLabel*>("static_ip_address")->text(), "203.0.113.7");
  EXPECT_EQ(rotated.title_label()->text(), "Your static IP has changed");
  // Instruction names count from zero, so this is the second line.
  EXPECT_EQ(rotated.findChild<QLabel*>("static_ip_instruction_1")->text(), "Save <the> address");
  EXPECT_EQ(rotated.findChild<QLabel*>("static_ip_instruction_1")->textFormat(), Qt::PlainText);
  EXPECT_EQ(rotated.yes_button()->text(), "I have whitelisted it");
  EXPECT_EQ(rotated.cancel_button()->text(), "Not yet");
  EXPECT_EQ(rotated.widget()->minimumWidth(), 560);

  StaticIpInstructionsDialog plain(QStringLiteral("Dhan · 1100"), false, QStringLiteral("198.51.100.2"), {}, &shell);
  // Compares the whole list: with no instructions given, any extra visible label would fail here.
  EXPECT_EQ(texts(&plain),
            (QStringList{"Whitelist your static IP", "Dhan · 1100", "198.51.100.2",
                         "Connect only after you have saved this address at your broker. Logging in before then binds "
                         "the session to the old address and orders are refused."}));
  // The zero timer fires once exec() runs its event loop; queued after exec(), the click would
  // never come.
  QTimer::singleShot(0, &plain, [&] { plain.cancel_button()->click(); });
  EXPECT_FALSE(plain.exec());
}

TEST(Dialogs, ConfirmStaticIpRequestAnswers) {
  QWidget shell;
  shell.resize(900, 600);
  // A message of blanks counts as none, so the standard wording appears; the second popup below
  // shows that real text replaces it.
  ConfirmStaticIpRequest fixed(QStringLiteral("Dhan · 1100"), QStringLiteral("   "), &shell);
  EXPECT_EQ(fixed.findChild<QLabel*>("static_ip_message")->text(),
            "The platform will assign a static IP to this broker account. You will need to whitelist it at your "
            "broker before trading.");
  EXPECT_EQ(fixed.title_label()->text(), "Get a static IP");
  EXPECT_EQ(fixed.yes_button()->text(), "Get static IP");
  QTimer::singleShot(0, &fixed, [&] { fixed.yes_button()->click(); });
  EXPECT_TRUE(fixed.exec());

  ConfirmStaticIpRequest worded(QStringLiteral("Dhan · 1100"), QStringLiteral("2 addresses left this month"), &shell);
  EXPECT_EQ(worded.findChild<QLabel*>("static_ip_message")->text(), "2 addresses left this month");
  QTimer::singleShot(0, &worded, [&] { worded.cancel_button()->click(); });
  EXPECT_FALSE(worded.exec());
}

TEST(Dialogs, RestartForNewDay) {
  QWidget shell;
  shell.resize(900, 600);
  RestartForNewDayDialog d(QStringLiteral("Velmora has been open since yesterday."), &shell);
  EXPECT_EQ(d.title_label()->text(), "Start today's session");
  EXPECT_EQ(d.findChild<QLabel*>("restart_warning")->text(),
            "Close any open positions you are watching before restarting.");
  EXPECT_EQ(d.yes_button()->text(), "Restart now");
  EXPECT_EQ(d.cancel_button()->text(), "Later");
  // Sized over the window when built; the warning in strong amber type.
  EXPECT_EQ(d.geometry(), QRect(0, 0, 900, 600));
  const QString warning = d.findChild<QLabel*>("restart_warning")->styleSheet();
  QString shell_amber;
  {
    // Copy the colour out while this object lives, since the name is read under the shell's
    // palette just for this block.
    const theme::ShellPalette shell_names;  // the dialog is in the shell's theme, whatever the tools use
    shell_amber = theme::AMBER;
  }
  EXPECT_TRUE(warning.contains("color: " + shell_amber + ";")) << warning.toStdString();
  EXPECT_TRUE(warning.contains("font-weight: 700")) << warning.toStdString();
  EXPECT_TRUE(warning.contains("font-size: 12px")) << warning.toStdString();
  QTimer::singleShot(0, &d, [&] { d.cancel_button()->click(); });
  EXPECT_FALSE(d.exec());

  // Without a window to sit in it is a window of its own, kept above the others.
  RestartForNewDayDialog alone(QStringLiteral("reason"));
  EXPECT_TRUE(alone.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}
