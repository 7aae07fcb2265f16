// The kit's kinds as the scalper's screens search for them: each kind is a type of its own.
#include "qt_print.h"
#include "ui/kit/widgets.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "ui/kit/kit_theme.h"

namespace velmora::ui::kit {
namespace {

template <class Kind>
QStringList found(const QWidget& host) {
  QStringList names;
  for (Kind* w : host.findChildren<Kind*>()) names << w->objectName();
  names.sort();
  return names;
}

template <class W>
void add(QWidget& host, W* w, const char* name) {
  w->setParent(&host);
  w->setObjectName(QString::fromLatin1(name));
}

// A search by one label kind must not return the others: the screens style "all body labels" and
// "all caption labels" apart. Likewise a primary button is a push button, never the other way round.
TEST(PintrelForms, SearchByKindFindsThatKindOnly) {
  QWidget host;
  add(host, new BodyLabel(QStringLiteral("b")), "body");
  add(host, new StrongBodyLabel(QStringLiteral("s")), "strong");
  add(host, new CaptionLabel(QStringLiteral("c")), "caption");
  add(host, new SubtitleLabel(QStringLiteral("t")), "subtitle");
  add(host, new TitleLabel(QStringLiteral("T")), "title");
  add(host, new PushButton(QStringLiteral("p")), "push");
  add(host, new PrimaryPushButton(QStringLiteral("P")), "primary");
  add(host, new ComboBox(), "combo");
  add(host, new EditableComboBox(), "editable");

  EXPECT_EQ(found<BodyLabel>(host), QStringList{"body"});
  EXPECT_EQ(found<StrongBodyLabel>(host), QStringList{"strong"});
  EXPECT_EQ(found<CaptionLabel>(host), QStringList{"caption"});
  EXPECT_EQ(found<SubtitleLabel>(host), QStringList{"subtitle"});
  EXPECT_EQ(found<TitleLabel>(host), QStringList{"title"});
  EXPECT_EQ(found<Label>(host), (QStringList{"body", "caption", "strong", "subtitle", "title"}));
  EXPECT_EQ(found<PrimaryPushButton>(host), QStringList{"primary"});
  EXPECT_EQ(found<PushButton>(host), (QStringList{"primary", "push"}));
  EXPECT_EQ(found<EditableComboBox>(host), QStringList{"editable"});
  EXPECT_EQ(found<ComboBox>(host), (QStringList{"combo", "editable"}));
}

// A form names each card itself; the card still paints its own surface under that name.
TEST(PintrelForms, CardKeepsItsSurfaceUnderAFormsName) {
  for (const char* name : {"vl_card", "SimpleCardWidget_7"}) {
    Card card;
    card.setObjectName(QString::fromLatin1(name));
    card.resize(80, 40);
    const QImage shot = card.grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(40, 20)), colours().surface) << name;
  }
}

// A clickable card reports a press and release inside it, once; a press dragged out is no click.
TEST(PintrelForms, ClickableCardReportsClicksInsideIt) {
  ClickableCard card;
  card.resize(120, 60);
  QSignalSpy clicked(&card, &ClickableCard::clicked);
  QTest::mouseClick(&card, Qt::LeftButton, {}, QPoint(60, 30));
  EXPECT_EQ(clicked.count(), 1);
  QTest::mousePress(&card, Qt::LeftButton, {}, QPoint(60, 30));
  QTest::mouseRelease(&card, Qt::LeftButton, {}, QPoint(200, 30));
  EXPECT_EQ(clicked.count(), 1);
  QTest::mouseClick(&card, Qt::RightButton, {}, QPoint(60, 30));
  EXPECT_EQ(clicked.count(), 1);
}

}  // namespace
}  // namespace velmora::ui::kit
