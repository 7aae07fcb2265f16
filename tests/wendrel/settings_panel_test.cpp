// Global Settings: the time box as typed by a trader (mask, cursor, repair), loading a record into
// the form, and Update reading every field strictly: a record with a field that is no number or a
// time that is no time never leaves the panel, and one that does reaches the service's store.

#include "kit.h"

#include "engine/model.h"
#include "ui/theme.h"
#include "ui/wendrel/settings_panel.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <vector>

#include "qt_wait.h"

using namespace velmora;
using namespace velmora::ui::wendrel;

namespace {

// A shown, active window holding the time box and a second field to move the focus to.
class TimeBoxTest : public ::testing::Test {
 protected:
  // The box is the window's first child, and every test must start with the focus outside it,
  // because gaining and losing the focus is what switches the mask and repairs the text. The
  // window has to be active first: Qt gives a widget the focus only inside an active window.
  void SetUp() override {
    auto* col = new QVBoxLayout(&window);
    box = new TimeBox(&window);
    other = new QLineEdit(&window);
    col->addWidget(box);
    col->addWidget(other);
    box->setFixedWidth(120);
    window.show();
    QApplication::setActiveWindow(&window);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    leave_box();  // activation may have given the box the focus
  }

  void focus_box() {
    box->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->hasFocus(); }, 2000));
  }
  // Hands the focus to the second field, so the box gets a real focus-out event; the tests rely on
  // that to trigger the repair of the typed digits and the left signal.
  void leave_box() {
    other->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return other->hasFocus(); }, 2000));
  }

  QWidget window;
  // Both pointers are non-owning: the widgets are children of window and are destroyed with it.
  TimeBox* box = nullptr;
  QLineEdit* other = nullptr;
};

// The panel with its signals recorded.
struct Recorded {
  // Both connections capture this, so a recorder must stay at its address and outlive the last
  // signal the panel sends.
  explicit Recorded(SettingsPanel& panel) {
    QObject::connect(&panel, &SettingsPanel::update_requested,
                     [this](const engine::GlobalSettings& g) { requested.push_back(g); });
    QObject::connect(&panel, &SettingsPanel::update_refused, [this](const QString& m) { refused.push_back(m); });
  }
  std::vector<engine::GlobalSettings> requested;
  QStringList refused;
};

}  // namespace

TEST(SettingsTime, NormalisesWhatATraderTypes) {
  // Bare digits need three or four, the last two being minutes: "930" is 9 and 30, while "9" and
  // "12345" give nothing. With a separator each side may be one digit, so "7:5" is 07:05. Hours
  // stop at 23 and minutes at 59, and an hour too big for a 32-bit int must be refused, not
  // wrapped. The empty string stands for every refusal.
  const std::pair<const char*, const char*> cases[] = {
      {"7:5", "07:05"}, {"930", "09:30"}, {"1545", "15:45"}, {"14.05", "14:05"}, {"9 : 30", "09:30"},
      {"0000", "00:00"}, {"23:59", "23:59"}, {"9", ""},     {"24:00", ""},      {"9:5:0", ""},
      {"12:7a", ""},    {":", ""},         {"", ""},        {"12:60", ""},      {"12345", ""},
      {":30", ""},      {"99999999999:00", ""},
  };
  for (const auto& [typed, want] : cases)
    EXPECT_EQ(_normalise_hhmm(QString::fromLatin1(typed)), QString::fromLatin1(want)) << '"' << typed << '"';
}

// A masked QLineEdit without digits still has the text ":", which would hide the placeholder. The
// mask is therefore on only while the box has the focus or holds digits.
TEST_F(TimeBoxTest, EmptyWithoutFocusShowsThePlaceholderNotALoneColon) {
  EXPECT_EQ(box->placeholderText(), "HH:MM");
  EXPECT_FALSE(box->masked());
  focus_box();
  EXPECT_TRUE(box->masked());
  EXPECT_EQ(box->cursorPosition(), 0);
  leave_box();
  EXPECT_FALSE(box->masked());
  EXPECT_TRUE(box->text().isEmpty());
  EXPECT_TRUE(box->displayText().isEmpty());
}

TEST_F(TimeBoxTest, FourDigitsLandAroundTheColonWithoutTheCursorJumping) {
  focus_box();
  std::vector<int> cursor;
  // Records just the new position of each move. A rewrite of the text during typing would show up
  // here as a step back, and the next digit would land in the wrong place.
  QObject::connect(box, &QLineEdit::cursorPositionChanged, [&](int, int now) { cursor.push_back(now); });
  QTest::keyClicks(box, QStringLiteral("1520"));
  EXPECT_EQ(box->text(), "15:20");
  ASSERT_FALSE(cursor.empty());
  for (std::size_t i = 1; i < cursor.size(); ++i) EXPECT_GT(cursor[i], cursor[i - 1]) << "the cursor moved back";
  leave_box();
  EXPECT_EQ(box->text(), "15:20");
}

TEST_F(TimeBoxTest, ThreeDigitsBecomeATimeWhenTheBoxIsLeft) {
  focus_box();
  QTest::keyClicks(box, QStringLiteral("922"));
  // The mask fills from the left, so 922 stands as hour 92 and a lone 2. The repair has to ignore
  // where the colon fell and split before the last two digits, giving 9 and 22.
  EXPECT_EQ(box->text(), "92:2") << "left alone while typing";
  int lefts = 0;
  QObject::connect(box, &TimeBox::left, [&] { ++lefts; });
  leave_box();
  EXPECT_EQ(lefts, 1);
  EXPECT_EQ(box->text(), "09:22");
}

TEST_F(TimeBoxTest, AClickMidMaskStillFillsFromTheFirstPlace) {
  // The box is 120 wide, so this clicks at x = 66, right of the middle, where a plain line edit
  // could put the cursor between later places of the mask.
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(box->width() / 2 + 6, box->height() / 2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return box->hasFocus(); }, 2000));
  EXPECT_EQ(box->cursorPosition(), 0);
  QTest::keyClicks(box, QStringLiteral("0915"));
  EXPECT_EQ(box->text(), "09:15");
}

TEST_F(TimeBoxTest, SettingAndClearingFollowTheMaskRule) {
  // The focus stays in the other field throughout, so the mask seen here comes from the content
  // alone.
  box->set_text(QStringLiteral("15:20"));
  EXPECT_TRUE(box->masked());
  EXPECT_EQ(box->text(), "15:20");
  box->clear_box();
  EXPECT_FALSE(box->masked());
  // Text without a digit empties the box. Text with digits is kept even when it is no time, as
  // "25:99" is in the refusal test below.
  box->set_text(QStringLiteral("none"));
  EXPECT_FALSE(box->masked());
  EXPECT_TRUE(box->text().isEmpty());
}

TEST(SettingsPanel, LoadShowsShortestNumbersAndLeavesZerosEmpty) {
  SettingsPanel panel;
  engine::GlobalSettings g;
  g.mtm_profit = 5000;
  g.mtm_loss = 0;
  g.underlying_high = 24567.85;
  g.underlying_low = 500.0;
  g.lock_first_lock = 0.1;
  // Twelve significant digits: a format limited to six would show 1.23457e+10 and read back as a
  // different number.
  g.lock_second_lock = 12345678901.5;
  g.underlying_symbol = "SENSEX";
  g.auto_exit_time = "9:30";
  panel.load(g, false);
  EXPECT_EQ(panel.fields.at("mtm_profit")->text(), "5000");
  EXPECT_EQ(panel.fields.at("mtm_loss")->text(), "");
  EXPECT_EQ(panel.fields.at("mtm_loss")->placeholderText(), "0");
  EXPECT_EQ(panel.fields.at("underlying_high")->text(), "24567.85");
  EXPECT_EQ(panel.fields.at("underlying_low")->text(), "500");
  EXPECT_EQ(panel.fields.at("lock_first_lock")->text(), "0.1");
  EXPECT_EQ(panel.fields.at("lock_second_lock")->text(), "12345678901.5");
  EXPECT_EQ(panel.index->currentText(), "SENSEX");
  EXPECT_EQ(panel.auto_exit->text(), "09:30");

  // An Update without edits gives the same record back.
  const auto r = panel.read();
  // The record is optional and is dereferenced below, so a refusal has to end the test here.
  ASSERT_TRUE(r.settings) << r.refusal.toStdString();
  EXPECT_EQ(r.settings->underlying_high, 24567.85);
  EXPECT_EQ(r.settings->lock_second_lock, 12345678901.5);
  engine::GlobalSettings expected = g;
  // The one expected difference: load has already turned "9:30" into its two-digit form.
  expected.auto_exit_time = "09:30";
  EXPECT_EQ(r.settings->to_dict(), expected.to_dict());

  // An unknown index leaves the box where it was; an empty one is NIFTY; no time clears the box.
  g.underlying_symbol = "GOLD";
  g.auto_exit_time = "";
  panel.load(g, false);
  // SENSEX is left from the first load. A fall back to the default would show NIFTY, so the same
  // panel has to be loaded again for the two to be told apart.
  EXPECT_EQ(panel.index->currentText(), "SENSEX");
  EXPECT_TRUE(panel.auto_exit->text().isEmpty());
  EXPECT_FALSE(panel.auto_exit->masked());
  g.underlying_symbol = "";
  panel.load(g, false);
  EXPECT_EQ(panel.index->currentText(), "NIFTY");
}

TEST(SettingsPanel, UpdateReadsDigitGroupsAndRefusesTextThatIsNoNumber) {
  SettingsPanel panel;
  Recorded rec(panel);

  // No load runs before this, so the fields left alone below show what an untouched form gives.
  // Commas are dropped when they group by thousands, and spaces around a number are ignored.
  panel.fields.at("mtm_loss")->setText(QStringLiteral("1,000"));
  panel.fields.at("mtm_profit")->setText(QStringLiteral(" 2500.5 "));
  panel.fields.at("underlying_low")->setText(QStringLiteral("-20"));
  panel.update_btn->click();
  ASSERT_EQ(rec.requested.size(), 1u);
  EXPECT_TRUE(rec.refused.isEmpty());
  const auto& g = rec.requested[0];
  EXPECT_EQ(g.mtm_loss, 1000.0);
  EXPECT_EQ(g.mtm_profit, 2500.5);
  EXPECT_EQ(g.underlying_low, -20.0);  // passed on as typed
  EXPECT_EQ(g.mtm_x, 0.0);             // empty is off
  EXPECT_EQ(g.underlying_symbol, "NIFTY");
  EXPECT_EQ(g.auto_exit_time, "");
  EXPECT_TRUE(g.mtm_enabled && g.underlying_enabled && g.lock_enabled);

  struct Case {
    const char* field;
    const char* text;
    const char* refusal;
  };
  // "1,00" fails because its last group has two digits, and "nan" because common number parsers
  // accept it as a value, though it compares false with every limit. The message carries the
  // form's label, not the field's key.
  const Case cases[] = {
      {"mtm_loss", "1k", "Loss: \"1k\" is not a number."},
      {"mtm_x", "1,00", "Every profit of: \"1,00\" is not a number."},
      {"lock_first_lock", "5000 rs", "If profit reach: \"5000 rs\" is not a number."},
      {"underlying_high", "nan", "High: \"nan\" is not a number."},
  };
  for (const auto& c : cases) {
    // A new panel for each case keeps an earlier bad field from being the one refused.
    SettingsPanel fresh;
    Recorded r(fresh);
    fresh.fields.at(c.field)->setText(QString::fromLatin1(c.text));
    fresh.update_btn->click();
    EXPECT_TRUE(r.requested.empty()) << c.field;
    EXPECT_EQ(r.refused, QStringList{QString::fromLatin1(c.refusal)});
    EXPECT_EQ(fresh.fields.at(c.field)->text(), QString::fromLatin1(c.text)) << "the text is kept";
  }

  // The first unreadable field in form order is the one named.
  SettingsPanel two;
  Recorded r2(two);
  // The later field is set first, and its key also sorts first, so neither the order of edits nor
  // an alphabetical walk would name mtm_y. The exact list also shows that two bad fields give one
  // refusal.
  two.fields.at("lock_second_profit")->setText(QStringLiteral("x"));
  two.fields.at("mtm_y")->setText(QStringLiteral("y"));
  two.update_btn->click();
  EXPECT_EQ(r2.refused, QStringList{QStringLiteral("Trail SL by: \"y\" is not a number.")});
}

TEST(SettingsPanel, ATimeThatIsNoTimeRefusesTheUpdate) {
  struct Case {
    const char* typed;
    std::optional<const char*> saved;  // none: refused
  };
  // An empty box is a valid answer, no exit time, and is saved as "". That differs from nullopt,
  // where nothing may be sent.
  const Case cases[] = {{"25:99", std::nullopt}, {"9", std::nullopt}, {"15:20", "15:20"}, {"", ""}};
  for (const auto& c : cases) {
    SettingsPanel panel;
    Recorded rec(panel);
    panel.auto_exit->set_text(QString::fromLatin1(c.typed));
    panel.update_btn->click();
    if (c.saved) {
      ASSERT_EQ(rec.requested.size(), 1u) << c.typed;
      EXPECT_EQ(rec.requested[0].auto_exit_time, *c.saved);
    } else {
      EXPECT_TRUE(rec.requested.empty()) << c.typed;
      ASSERT_EQ(rec.refused.size(), 1) << c.typed;
      EXPECT_TRUE(rec.refused[0].startsWith(QStringLiteral("Auto exit time: \""))) << rec.refused[0].toStdString();
      EXPECT_TRUE(rec.refused[0].endsWith(QStringLiteral("\" is not a time."))) << rec.refused[0].toStdString();
      EXPECT_TRUE(panel.auto_exit->has_digit()) << "the typed digits stay";
    }
  }
}

// A click only asks; the button's text and state change through set_kill or load.
TEST(SettingsPanel, KillSwitchButtonFollowsTheEngineState) {
  SettingsPanel panel;
  int asked = 0;
  QObject::connect(&panel, &SettingsPanel::kill_switch_requested, [&] { ++asked; });
  EXPECT_EQ(panel.kill_btn->text(), "Kill Switch");
  EXPECT_TRUE(panel.kill_btn->isEnabled());
  EXPECT_EQ(panel.kill_btn->toolTip(), SettingsPanel::KILL_TIP);
  panel.kill_btn->click();
  EXPECT_EQ(asked, 1);

  panel.set_kill(true);
  EXPECT_EQ(panel.kill_btn->text(), "Kill Switch ON");
  EXPECT_FALSE(panel.kill_btn->isEnabled());
  EXPECT_EQ(panel.kill_btn->toolTip(), SettingsPanel::KILL_ON_TIP);
  // Qt ignores click() on a disabled button, so the count has to stay at one.
  panel.kill_btn->click();
  EXPECT_EQ(asked, 1);

  // load with false as its second argument resets the button too, without a call of set_kill.
  panel.load(engine::GlobalSettings{}, false);  // the next day
  EXPECT_EQ(panel.kill_btn->text(), "Kill Switch");
  EXPECT_TRUE(panel.kill_btn->isEnabled());
}

TEST(SettingsPanel, RestyleTakesThePaletteInForce) {
  // The theme is global to the process, so the mode is saved here and put back at the end. The
  // checks between are EXPECTs, so a failing one still reaches that last line.
  const QString before = ui::theme::mode();
  ui::theme::apply_theme(QStringLiteral("dark"));
  SettingsPanel panel;
  ui::theme::apply_theme(QStringLiteral("light"));
  // The panel was built under the dark palette, so light colours can appear only if the styles are
  // built again from the palette now in force.
  panel._style();  // the page runs it on every theme switch
  for (const auto& [name, edit] : panel.fields)
    EXPECT_TRUE(edit->styleSheet().contains(ui::theme::LIGHT.INPUT)) << name;
  EXPECT_TRUE(panel.auto_exit->styleSheet().contains(ui::theme::LIGHT.INPUT));
  EXPECT_TRUE(panel.index->styleSheet().contains(ui::theme::LIGHT.INPUT));
  ui::theme::apply_theme(before);
}

// Through the tool service: what Update emits is what the engine stores, a refusal stores nothing.
TEST(SettingsPanel, UpdateSavesThroughThePaperServiceAndRefusalsSaveNothing) {
  runtime_kit::Kit kit;
  auto svc = kit.service();
  SettingsPanel panel;
  QStringList not_saved;
  QObject::connect(&panel, &SettingsPanel::update_requested, [&](const engine::GlobalSettings& g) {
    // An exception must not travel through Qt's signal delivery, so the service's refusal is
    // caught inside the slot and kept as text.
    try {
      svc->update_global_settings(g);
    } catch (const std::exception& e) {  // the engine's refusal, with its sentence
      not_saved << QString::fromUtf8(e.what());
    }
  });
  QObject::connect(&panel, &SettingsPanel::update_refused, [&](const QString& m) { not_saved << m; });
  panel.load(svc->global_settings(), false);

  panel.fields.at("mtm_loss")->setText(QStringLiteral("1,000"));
  // The slot runs inside click(), on the same thread, so the store can be checked on the next line
  // without waiting.
  panel.update_btn->click();
  EXPECT_TRUE(not_saved.isEmpty()) << not_saved.join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(svc->global_settings().mtm_loss, 1000.0);

  panel.fields.at("mtm_loss")->setText(QStringLiteral("1k"));
  // A readable edit beside the unreadable one: 700 must not reach the store, since the form is
  // sent whole or not at all.
  panel.fields.at("mtm_profit")->setText(QStringLiteral("700"));
  panel.update_btn->click();
  EXPECT_EQ(not_saved, QStringList{QStringLiteral("Loss: \"1k\" is not a number.")});
  EXPECT_EQ(svc->global_settings().mtm_loss, 1000.0);
  EXPECT_EQ(svc->global_settings().mtm_profit, 0.0) << "nothing of a refused form is saved";

  // The engine's own checks still decide a readable record.
  panel.load(svc->global_settings(), false);
  // This reads as 1000, so the panel sends the record. mtm_y is empty and counts as 0, and it is
  // the service that throws.
  panel.fields.at("mtm_x")->setText(QStringLiteral("1,000"));
  // The list still holds the "1k" refusal from the step before.
  not_saved.clear();
  panel.update_btn->click();
  EXPECT_EQ(not_saved, QStringList{QStringLiteral("Global trailing stop loss requires both X and Y values.")});
  EXPECT_EQ(svc->global_settings().mtm_x, 0.0);
}
