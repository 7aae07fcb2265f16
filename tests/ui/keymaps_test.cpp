#include "ui/keymaps.h"
#include "ui/kit/message_box.h"
#include "ui/kit/widgets.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QSlider>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QVBoxLayout>

#include <tuple>
#include <vector>

#include <gtest/gtest.h>

using namespace velmora::ui;

namespace {

struct Counting {
  std::map<QString, int> calls;
  Handlers handlers(const ShortcutTable& table, const QString& skip = {}) {
    Handlers h;
    for (const auto& row : table) {
      if (row.handler == skip) continue;
      h[row.handler] = [this, name = row.handler] { ++calls[name]; };
    }
    return h;
  }
};

bool activate(QWidget& w) {
  w.show();
  QApplication::setActiveWindow(&w);
  w.activateWindow();
  return QTest::qWaitForWindowActive(&w);
}

}  // namespace

TEST(Keymaps, TablesHoldTheirRowsInOrder) {
  ASSERT_EQ(SHORTCUTS.size(), 12u);
  EXPECT_EQ(SHORTCUTS[4].key, "Z");
  EXPECT_EQ(SHORTCUTS[5].handler, "enter");
  EXPECT_EQ(SHORTCUTS[10].key, "Shift+?");
  ASSERT_EQ(WENDREL_SHORTCUTS.size(), 8u);
  EXPECT_EQ(WENDREL_SHORTCUTS[4].description, "Shift the leg one strike up");
}

TEST(Keymaps, InstallSkipsMissingHandlers) {
  QWidget w;
  Counting c;
  const auto actions = install(&w, c.handlers(WENDREL_SHORTCUTS, "shift_up"), WENDREL_SHORTCUTS);
  ASSERT_EQ(actions.size(), 7);
  EXPECT_EQ(actions[4]->text(), "Shift the leg one strike down");
  EXPECT_EQ(actions[4]->shortcut(), QKeySequence("Shift+Down"));
  EXPECT_EQ(actions[0]->shortcutContext(), Qt::WindowShortcut);
  EXPECT_EQ(w.actions().size(), 7);
}

TEST(Keymaps, KeysWorkAnywhereButNeverInsideAWidgetThatTakesKeys) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* button = new velmora::ui::kit::PushButton(QStringLiteral("Buy"), &window);
  auto* check = new velmora::ui::kit::CheckBox(QStringLiteral("Tick"), &window);
  auto* plain_combo = new velmora::ui::kit::ComboBox(&window);
  plain_combo->addItems({"a", "b"});
  auto* line = new velmora::ui::kit::LineEdit(&window);
  auto* password = new velmora::ui::kit::PasswordLineEdit(&window);
  auto* search = new velmora::ui::kit::SearchLineEdit(&window);
  auto* editable = new velmora::ui::kit::EditableComboBox(&window);
  auto* spin = new QSpinBox(&window);
  auto* dspin = new QDoubleSpinBox(&window);
  auto* list = new QListWidget(&window);
  list->addItems({"CRUDEOIL", "NIFTY"});
  auto* slider = new QSlider(Qt::Horizontal, &window);
  auto* table = new QTableWidget(2, 2, &window);  // read-only: letters do not edit it
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  auto* typed_table = new QTableWidget(2, 2, &window);
  typed_table->setEditTriggers(QAbstractItemView::AnyKeyPressed);
  for (QWidget* w : std::initializer_list<QWidget*>{button, check, plain_combo, line, password, search, editable, spin,
                                                    dspin, list, slider, table, typed_table}) {
    w->setFocusPolicy(Qt::StrongFocus);
    column->addWidget(w);
  }
  auto* panel = new QWidget(&window);  // the keys are installed on an inner widget
  column->addWidget(panel);
  Counting c;
  const auto actions = install(panel, c.handlers(SHORTCUTS));
  ASSERT_EQ(actions.size(), 12);
  ASSERT_TRUE(activate(window));

  // Outside widgets that take keys, from any widget of the window.
  for (QWidget* w : std::initializer_list<QWidget*>{button, check, table}) {
    w->setFocus();
    QTest::keyClick(w, Qt::Key_Q);
  }
  EXPECT_EQ(c.calls["ce_buy"], 3);
  button->setFocus();
  QTest::keyClick(button, Qt::Key_Z);
  QTest::keyClick(button, Qt::Key_Return);
  EXPECT_EQ(c.calls["enter"], 2);  // Z and Return share one handler
  QTest::keyClick(button, Qt::Key_Question, Qt::ShiftModifier);
  EXPECT_EQ(c.calls["show_shortcuts"], 1);

  // Inside every kind of widget that takes keys the key is the widget's, not fired: a closed
  // drop-down and a list jump to the entry of the letter.
  c.calls.clear();
  for (QWidget* w : std::initializer_list<QWidget*>{line, password, search, editable, spin, dspin, plain_combo, list,
                                                    slider, typed_table}) {
    w->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), w->focusProxy() ? w->focusProxy() : w) << w->metaObject()->className();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Q);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_X);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Question, Qt::ShiftModifier);
    EXPECT_TRUE(c.calls.empty()) << w->metaObject()->className();
  }
  plain_combo->hidePopup();                                  // Return above may have opened it
  QTest::qWait(QApplication::keyboardInputInterval() + 50);  // a fresh search, not "...b"
  plain_combo->setFocus();
  QTest::keyClick(plain_combo, Qt::Key_B);
  EXPECT_EQ(plain_combo->currentText(), "b");
  EXPECT_EQ(line->text(), "qx?");
  EXPECT_EQ(editable->currentText(), "qx?");
  line->setReadOnly(true);
  line->setFocus();
  QTest::keyClick(line, Qt::Key_C);
  EXPECT_EQ(c.calls["exit_all"], 1);  // a read-only field takes no typing
}

TEST(Keymaps, ShortcutsDialogListsTheTable) {
  ShortcutsDialog d(WENDREL_SHORTCUTS, QStringLiteral("Wendrel shortcuts"));
  EXPECT_EQ(d.windowTitle(), "Wendrel shortcuts");
  EXPECT_FALSE(d.isModal());
  EXPECT_EQ(d.findChild<QLabel*>("shortcuts_heading")->text(), "Wendrel shortcuts");
  EXPECT_EQ(d.findChild<QLabel*>("shortcuts_hint")->text(),
            "Press these anywhere in the window. You do not have to click the button first.");
  EXPECT_EQ(d.findChild<QLabel*>("shortcut_key_4")->text(), "Shift+Up");
  EXPECT_EQ(d.findChild<QLabel*>("shortcut_key_4")->width(), 90);
  EXPECT_EQ(d.findChild<QLabel*>("shortcut_text_7")->text(), "Close the window");
  EXPECT_EQ(d.width(), 430);
  EXPECT_GE(d.height(), 280);
}

namespace {

// A key held down: the first press, then the keyboard's repeats, then the release.
void hold(QWidget* focus, Qt::Key key, Qt::KeyboardModifiers mods, int repeats) {
  QTest::simulateEvent(focus, true, key, mods, QString(), false);
  for (int i = 0; i < repeats; ++i) {
    QTest::simulateEvent(focus, false, key, mods, QString(), true);
    QTest::simulateEvent(focus, true, key, mods, QString(), true);
  }
  QTest::simulateEvent(focus, false, key, mods, QString(), false);
}

// One key event as the platform delivers it, with the X server's time stamp: the shortcut check
// first, then the event itself, as QTest does with a stamp of its own choosing.
void stamped(QWidget* focus, bool press, Qt::Key key, Qt::KeyboardModifiers mods, ulong stamp, bool repeat) {
  QKeyEvent e(press ? QEvent::KeyPress : QEvent::KeyRelease, key, mods, QString(), repeat);
  QSpontaneKeyEvent::setSpontaneous(&e);
  e.setTimestamp(stamp);
  if (press && qt_sendShortcutOverrideEvent(focus, stamp, key, mods, QString(), repeat)) return;
  qApp->notify(focus, &e);
}

}  // namespace

// A held key repeats as a release and a press that carry one time stamp. When the platform reads
// the release before the press has arrived it calls neither a repeat; the pair is still one press.
TEST(Keymaps, ARepeatThePlatformMissedIsNoSecondPress) {
  struct Case {
    const char* name;
    std::vector<std::tuple<bool, ulong, bool>> events;  // press?, stamp, flagged as a repeat
    int calls;
  };
  const Case cases[] = {
      {"a missed repeat, then flagged ones",
       {{true, 1000, false},
        {false, 1660, false},
        {true, 1660, false},
        {false, 1700, true},
        {true, 1700, true},
        {false, 1740, false}},
       1},
      {"two missed repeats",
       {{true, 1000, false},
        {false, 1660, false},
        {true, 1660, false},
        {false, 1700, false},
        {true, 1700, false},
        {false, 1720, false}},
       1},
      {"a second press a moment after the release",
       {{true, 1000, false}, {false, 1090, false}, {true, 1180, false}, {false, 1250, false}},
       2},
  };
  for (const auto* table : {&SHORTCUTS, &WENDREL_SHORTCUTS}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QWidget window;
      auto* column = new QVBoxLayout(&window);
      auto* button = new velmora::ui::kit::PushButton(QStringLiteral("Buy"), &window);
      button->setFocusPolicy(Qt::StrongFocus);
      column->addWidget(button);
      int clicks = 0;
      QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
      Counting counts;
      const auto actions = install(&window, counts.handlers(*table), *table);
      ASSERT_TRUE(activate(window));
      button->setFocus();
      for (const auto& [press, stamp, repeat] : c.events) stamped(button, press, Qt::Key_F, {}, stamp, repeat);
      EXPECT_EQ(counts.calls["flip_side"], c.calls);
      // Space on a focused button is the same hand: one click per press.
      for (const auto& [press, stamp, repeat] : c.events)
        stamped(button, press, Qt::Key_Space, {}, stamp + 100000, repeat);
      EXPECT_EQ(clicks, c.calls);
    }
  }
}

// Every action key of both maps acts once per physical press, however long it is held.
TEST(Keymaps, AHeldKeyActsOncePerPress) {
  struct Case {
    const ShortcutTable* table;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    const char* handler;
  };
  const Case cases[] = {
      {&SHORTCUTS, Qt::Key_Q, Qt::NoModifier, "ce_buy"},
      {&SHORTCUTS, Qt::Key_W, Qt::NoModifier, "ce_sell"},
      {&SHORTCUTS, Qt::Key_A, Qt::NoModifier, "pe_buy"},
      {&SHORTCUTS, Qt::Key_S, Qt::NoModifier, "pe_sell"},
      {&SHORTCUTS, Qt::Key_Z, Qt::NoModifier, "enter"},
      {&SHORTCUTS, Qt::Key_Return, Qt::NoModifier, "enter"},
      {&SHORTCUTS, Qt::Key_X, Qt::NoModifier, "exit"},
      {&SHORTCUTS, Qt::Key_C, Qt::NoModifier, "exit_all"},
      {&SHORTCUTS, Qt::Key_D, Qt::NoModifier, "flip_option"},
      {&SHORTCUTS, Qt::Key_F, Qt::NoModifier, "flip_side"},
      {&WENDREL_SHORTCUTS, Qt::Key_X, Qt::NoModifier, "exit"},
      {&WENDREL_SHORTCUTS, Qt::Key_C, Qt::NoModifier, "exit_all"},
      {&WENDREL_SHORTCUTS, Qt::Key_D, Qt::NoModifier, "flip_option"},
      {&WENDREL_SHORTCUTS, Qt::Key_F, Qt::NoModifier, "flip_side"},
      {&WENDREL_SHORTCUTS, Qt::Key_Up, Qt::ShiftModifier, "shift_up"},
      {&WENDREL_SHORTCUTS, Qt::Key_Down, Qt::ShiftModifier, "shift_down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* button = new velmora::ui::kit::PushButton(QStringLiteral("Buy"), &window);
    button->setFocusPolicy(Qt::StrongFocus);
    column->addWidget(button);
    Counting counts;
    const auto actions = install(&window, counts.handlers(*c.table), *c.table);
    ASSERT_TRUE(activate(window));
    button->setFocus();
    hold(button, c.key, c.mods, 3);
    EXPECT_EQ(counts.calls[c.handler], 1);
    hold(button, c.key, c.mods, 0);  // the next press acts again
    EXPECT_EQ(counts.calls[c.handler], 2);
  }
}

// While a question of the kit asks over the window, no key of the window acts, wherever the focus
// is; Esc answers the question instead of closing the window, and the keys act again afterwards.
TEST(Keymaps, NoKeyActsUnderAQuestion) {
  QWidget window;
  window.resize(600, 400);
  auto* column = new QVBoxLayout(&window);
  auto* button = new velmora::ui::kit::PushButton(QStringLiteral("Buy"), &window);
  button->setFocusPolicy(Qt::StrongFocus);
  column->addWidget(button);
  Counting c;
  const auto actions = install(&window, c.handlers(SHORTCUTS));
  ASSERT_TRUE(activate(window));

  velmora::ui::kit::MessageBoxBase question(&window);
  int answers = 0;
  bool confirmed = true;
  QObject::connect(&question, &velmora::ui::kit::MessageBoxBase::finished, [&](bool yes) {
    ++answers;
    confirmed = yes;
  });
  question.open();
  for (QWidget* focus : {static_cast<QWidget*>(question.yes_button()), static_cast<QWidget*>(button)}) {
    focus->setFocus();
    for (Qt::Key key : {Qt::Key_Z, Qt::Key_X, Qt::Key_C, Qt::Key_Q, Qt::Key_D, Qt::Key_F}) QTest::keyClick(focus, key);
  }
  for (QAction* a : actions) a->trigger();  // a trigger from anywhere is refused too
  EXPECT_TRUE(c.calls.empty());
  // The focus moved off the question (Tab) onto a button behind it: Space and Return press nothing.
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  button->setFocus();
  QTest::keyClick(button, Qt::Key_Space);
  QTest::keyClick(button, Qt::Key_Return);
  EXPECT_EQ(clicks, 0);

  question.yes_button()->setFocus();
  QTest::keyClick(question.yes_button(), Qt::Key_Escape);
  EXPECT_EQ(answers, 1);
  EXPECT_FALSE(confirmed);
  EXPECT_EQ(c.calls["close"], 0);

  button->setFocus();
  QTest::keyClick(button, Qt::Key_Z);
  EXPECT_EQ(c.calls["enter"], 1);
  QTest::keyClick(button, Qt::Key_Space);  // with the question gone, the button is pressed again
  EXPECT_EQ(clicks, 1);
}
