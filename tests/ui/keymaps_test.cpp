#include "ui/keymaps.h"
#include "ui/kit/widgets.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QSlider>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QVBoxLayout>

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
  plain_combo->hidePopup();  // Return above may have opened it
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
