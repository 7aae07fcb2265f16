/*
 * Drives an `AdjustmentsPanel` with hand-built rows and checks what it shows and which requests it
 * sends. The helpers build a trade, wrap it in a row and, for a leg being shifted, attach the
 * target strike. A test renders the rows, alters them, renders again, then compares widget
 * pointers, texts and enabled states, or presses controls and reads the recorded `action` and
 * `bulk` signals. The central rule is that a repaint changes texts in place and replaces a row's
 * widgets only when the row's shape changes, so a press or an open list outlives a price tick.
 * Signal handlers are connected before the presses they record.
 */
#include "ui/wendrel/adjust_panel.h"

#include "engine/json.h"
#include "engine/model.h"
#include "runtime/tool_rows.h"
#include "ui/theme.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qt_wait.h"

using namespace velmora;
using namespace velmora::ui::wendrel;
using P = AdjustmentsPanel;

namespace {

// Only id, right, strike and expiry vary, so two legs built with different arguments differ in
// nothing else. The defaults describe one open lot: quantity 75 with a lot size of 75.
engine::Trade leg(const std::string& id, const std::string& right = "CE", double strike = 24500,
                  const std::string& expiry = "2026-12-24") {
  engine::Trade t;
  t.id = id;
  t.client_id = "C1";
  t.account_key = "dhan:C1";
  // The cast drops a fraction, so the symbol is only exact for whole strikes: 24500 with CE gives
  // NIFTY26DEC24500CE. The month is fixed text, so a leg with another expiry keeps the same
  // symbol.
  t.symbol = "NIFTY26DEC" + std::to_string(static_cast<int>(strike)) + right;
  t.direction = "buy";
  t.product_type = "NRML";
  t.status = "open";
  t.quantity = 75;
  t.open_quantity = 75;
  t.entry_price = 120.5;
  t.raw["underlying"] = "NIFTY";
  t.raw["option_type"] = right;
  t.raw["strike"] = strike;
  // An empty expiry leaves the key out altogether instead of storing an empty string, which is how
  // a test builds a leg without an expiry.
  if (!expiry.empty()) t.raw["expiry"] = expiry;
  t.raw["lot_size"] = 75;
  return t;
}

// The trade is copied into a new shared const object, so changing `t` afterwards does not reach a
// row already built. Tests therefore change their copy and build or assign the row again. A
// default `rolling` means no shift is running.
runtime::AdjustmentRow row_of(const engine::Trade& t, std::optional<double> ltp = 130.0,
                              std::optional<double> pnl = 712.5, bool pending = false,
                              engine::Json rolling = engine::Json()) {
  runtime::AdjustmentRow r;
  r.trade = std::make_shared<const engine::Trade>(t);
  r.ltp = ltp;
  r.pnl = pnl;
  r.pending = pending;
  r.rolling = std::move(rolling);
  return r;
}

// The state of a leg in the middle of a shift, with the strike it is moving to. Tests put it in a
// row's `rolling` field.
engine::Json rolling_to(double strike) {
  engine::Json j = engine::Json::object();
  j["status"] = "exiting";
  j["targetStrike"] = strike;
  return j;
}

struct Emitted {
  QString kind, id;
  QVariant payload;
};

// Every widget of one row that a repaint must keep.
struct RowWidgets {
  // Raw pointers, taken before a repaint and only compared after it, never followed, since a
  // rebuilt row may have dropped its old widgets.
  std::vector<QWidget*> all;
  // Collects twelve column buttons and three further widgets in a fixed order, so equal positions
  // in two snapshots stand for the same control.
  explicit RowWidgets(const P& panel, int r) {
    for (int c : {P::EXIT_COL, P::DOWN2_COL, P::DOWN1_COL, P::UP1_COL, P::UP2_COL, P::EXIT_QTY_COL, P::EXIT_HALF_COL,
                  P::QTY_COL, P::ADD_HALF_COL, P::ADD_QTY_COL, P::EDIT_COL, P::CANCEL_COL}) {
      all.push_back(panel.row_button(r, c));
    }
    all.push_back(panel.add_one_button(r));
    all.push_back(panel.custom_box(r));
    all.push_back(panel.qty_label(r));
  }
  // Compares the pointers one by one: a single replaced widget makes two snapshots unequal.
  bool operator==(const RowWidgets&) const = default;
};

// A cell without an item reads as empty text, so an expected "" also passes where no item was set.
QString text_at(const P& panel, int r, int c) {
  auto* item = panel.table->item(r, c);
  return item ? item->text() : QString();
}

// Gives the same strikes whatever underlying and date are asked for. The list is held by value, so
// the caller's vector may go out of scope.
LadderResolver fixed_ladder(std::vector<double> strikes) {
  return [strikes](const std::string&, const marketdata::Date&) { return strikes; };
}

}  // namespace

// Each case renders two legs, changes the rows, renders again and tells from the widget pointers
// which of the two rows was rebuilt. Checking both rows also shows that a change in one leaves the
// other alone.
TEST(AdjustmentsPanel, RepaintKeepsWidgetsUntilTheRowShapeChanges) {
  using Change = std::function<void(std::vector<runtime::AdjustmentRow>&)>;
  struct Case {
    const char* name;
    Change change;
    bool first_rebuilt;
    bool second_rebuilt;
    // Left empty in most cases. Where set, it puts the first row in a state, such as pending, that
    // the change then ends or must leave alone.
    Change before = {};  // the rows' state before the repaint under test
  };
  const Case cases[] = {
      {"price tick",
       [](auto& rows) {
         rows[0].ltp = 131.25;
         rows[0].pnl = -40.0;
         // A row holds its trade as const, so a change is made on a copy that then replaces the
         // shared pointer.
         auto t = *rows[0].trade;
         t.open_quantity = 150;  // quantity is no part of the shape
         t.entry_price = 119.0;
         rows[0].trade = std::make_shared<const engine::Trade>(t);
       },
       false, false},
      {"first stop loss",
       [](auto& rows) {
         auto t = *rows[0].trade;
         t.sl_price = 90.0;
         rows[0].trade = std::make_shared<const engine::Trade>(t);
       },
       true, false},
      {"a level of 0 is no level",
       [](auto& rows) {
         auto t = *rows[0].trade;
         // Zero stands for an unset level, so going from no target to 0.0 must not count as a
         // change of shape, unlike the stop of 90 in the case before.
         t.target_price = 0.0;
         rows[0].trade = std::make_shared<const engine::Trade>(t);
       },
       false, false},
      {"shift starts", [](auto& rows) { rows[0].rolling = rolling_to(24600); }, true, false},
      {"another leg in the row", [](auto& rows) { rows[0] = row_of(leg("c", "CE", 24500)); }, true, false},
      {"strike changes", [](auto& rows) { rows[1] = row_of(leg("b", "PE", 24400)); }, false, true},
      {"expiry changes", [](auto& rows) { rows[1] = row_of(leg("b", "PE", 24500, "2026-12-31")); }, false, true},
      {"a leg added", [](auto& rows) { rows.push_back(row_of(leg("d", "PE", 24300))); }, true, true},
      {"entry fills", [](auto& rows) { rows[0].pending = false; }, true, false,
       [](auto& rows) { rows[0].pending = true; }},
      {"shift ends", [](auto& rows) { rows[0].rolling = engine::Json(); }, true, false,
       [](auto& rows) { rows[0].rolling = rolling_to(24600); }},
      {"pending leg ticks", [](auto& rows) { rows[0].ltp = 1.0; }, false, false,
       [](auto& rows) { rows[0].pending = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new panel for each case, so no widget or remembered shape carries over from the one
    // before.
    P panel;
    panel.set_ladder(fixed_ladder({24400, 24500, 24600}));
    std::vector<runtime::AdjustmentRow> rows{row_of(leg("a")), row_of(leg("b", "PE"))};
    if (c.before) c.before(rows);
    panel.render(rows);
    // The snapshots have to be taken between the two renders: they are the only record of which
    // widgets stood there before the change.
    const RowWidgets first(panel, 0), second(panel, 1);
    // Without this check two rows of null pointers would compare equal and pass as kept.
    for (QWidget* w : first.all) ASSERT_NE(w, nullptr);

    c.change(rows);
    panel.render(rows);
    // Equal snapshots mean the row was kept, hence the negated flag.
    EXPECT_EQ(RowWidgets(panel, 0) == first, !c.first_rebuilt);
    EXPECT_EQ(RowWidgets(panel, 1) == second, !c.second_rebuilt);
    // Moving texts follow every repaint, rebuilt or not.
    const auto& t0 = *rows[0].trade;
    // The expected texts come from the changed rows: after the price tick case the quantity must
    // read 150, though the label showing it is the same widget as before.
    EXPECT_EQ(panel.qty_label(0)->text(), fmt_int(static_cast<double>(t0.open_quantity)));
    EXPECT_EQ(text_at(panel, 0, P::LTP_COL), fmt(rows[0].ltp));
    EXPECT_EQ(text_at(panel, 0, P::PNL_COL), fmt(rows[0].pnl));
    EXPECT_EQ(text_at(panel, 0, P::ENTRY_COL), fmt(t0.entry_price));
  }
}

// Follows one leg through a gain, a loss and the arrival of its levels, checking number formats
// and the profit and loss colour each time.
TEST(AdjustmentsPanel, TickMovesFiguresButNotTheControls) {
  P panel;
  std::vector<runtime::AdjustmentRow> rows{row_of(leg("a"))};
  panel.render(rows);
  EXPECT_EQ(panel.qty_label(0)->text(), "75");
  EXPECT_EQ(text_at(panel, 0, P::PNL_COL), "712.50");
  EXPECT_EQ(panel.table->item(0, P::PNL_COL)->foreground().color(), QColor(EMERALD));
  EXPECT_EQ(text_at(panel, 0, P::LEVELS_COL), "-- / --");

  auto t = *rows[0].trade;
  // Large enough to need a thousands separator, so the label must turn from 75 to 1,500.
  t.open_quantity = 1500;
  rows[0] = row_of(t, 98.0, -1350.0);
  panel.render(rows);
  EXPECT_EQ(panel.qty_label(0)->text(), "1,500");
  EXPECT_EQ(text_at(panel, 0, P::LTP_COL), "98.00");
  EXPECT_EQ(text_at(panel, 0, P::PNL_COL), "-1,350.00");
  EXPECT_EQ(panel.table->item(0, P::PNL_COL)->foreground().color(), QColor(ROSE));

  // The stop arriving rebuilds the row: its level Cancel turns on.
  EXPECT_FALSE(panel.row_button(0, P::CANCEL_COL)->isEnabled());
  // Both levels change the text from "-- / --" to "80.00 / 160.00", stop first and target second.
  t.sl_price = 80.0;
  t.target_price = 160.0;
  rows[0] = row_of(t, 98.0, -1350.0);
  panel.render(rows);
  EXPECT_TRUE(panel.row_button(0, P::CANCEL_COL)->isEnabled());
  EXPECT_EQ(text_at(panel, 0, P::LEVELS_COL), "80.00 / 160.00");
}

// A press that spans a repaint lands once, on the button it started on.
TEST(AdjustmentsPanel, PressAcrossRepaintClicksOnce) {
  P panel;
  panel.resize(1800, 400);
  // The window is shown and exposed first, so the mouse events below reach a visible button.
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  std::vector<runtime::AdjustmentRow> rows{row_of(leg("a"))};
  panel.render(rows);
  std::vector<Emitted> got;
  QObject::connect(&panel, &P::action, [&](const QString& k, const QString& id, const QVariant& p) {
    got.push_back({k, id, p});
  });

  // A `QPointer` turns null when its button is destroyed, so the checks after the repaints can
  // tell a kept button from a deleted one without touching freed memory.
  QPointer<QPushButton> exit = panel.row_button(0, P::EXIT_COL);
  ASSERT_TRUE(exit);
  // Press and release are sent apart, with two repaints between them. Qt reports a click only if
  // the button that took the press also gets the release, so replacing it here would lose the
  // exit.
  QTest::mousePress(exit, Qt::LeftButton);
  rows[0].ltp = 140.0;
  panel.render(rows);
  panel.render(rows);
  // Between press and release the event loop runs: whatever a repaint let go of is gone by then.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(exit);
  // Surviving is not enough: the button must also still be held down, or the release would not
  // count as a click.
  EXPECT_TRUE(exit->isDown());
  QTest::mouseRelease(exit, Qt::LeftButton);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "exit");
  EXPECT_EQ(got[0].id, "a");
}

// The popup belongs to the combo box, so replacing the box during a tick would close the list
// under the trader's hand. The test keeps one open over three ticks and then picks from it.
TEST(AdjustmentsPanel, OpenStrikeListSurvivesTicks) {
  P panel;
  panel.resize(1800, 400);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  panel.set_ladder(fixed_ladder({24400, 24500, 24600}));
  std::vector<runtime::AdjustmentRow> rows{row_of(leg("a"))};
  panel.render(rows);
  QPointer<QComboBox> box = panel.custom_box(0);
  ASSERT_TRUE(box);
  box->showPopup();
  VL_TRY_VERIFY(box->view()->isVisible());
  for (double ltp : {131.0, 132.0, 133.5}) {
    rows[0].ltp = ltp;
    panel.render(rows);
  }
  ASSERT_TRUE(box);
  // The panel must also still hand out this same box, not a new one beside an old one that merely
  // lives on.
  EXPECT_EQ(panel.custom_box(0), box.data());
  EXPECT_TRUE(box->view()->isVisible());

  // The pick made in that list after the ticks still lands, once.
  std::vector<Emitted> got;
  QObject::connect(&panel, &P::action, [&](const QString& k, const QString& id, const QVariant& p) {
    got.push_back({k, id, p});
  });
  // The list opens on "Custom" at index 0, so two steps down pass 24400 and reach 24500, and
  // Return picks it.
  QTest::keyClick(box->view(), Qt::Key_Down);
  QTest::keyClick(box->view(), Qt::Key_Down);
  QTest::keyClick(box->view(), Qt::Key_Return);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "roll_to");
  EXPECT_EQ(got[0].payload, QVariant(24500.0));
  // After a pick the box goes back to its first entry, so it reads as a prompt again and not as
  // the leg's strike.
  EXPECT_EQ(box->currentText(), "Custom");
}

// Scrolling the table or pressing arrows over a closed strike list never shifts a leg.
TEST(AdjustmentsPanel, ClosedStrikeListIgnoresWheelAndKeys) {
  P panel;
  panel.resize(1800, 400);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  panel.set_ladder(fixed_ladder({24400, 24500, 24600}));
  panel.render({row_of(leg("a"))});
  int requests = 0;
  QObject::connect(&panel, &P::action, [&](const QString&, const QString&, const QVariant&) { ++requests; });
  QComboBox* box = panel.custom_box(0);
  // The centre of the box, so the wheel event lies within it both in local and in global
  // coordinates.
  const QPointF at(box->width() / 2.0, box->height() / 2.0);
  // One wheel notch down, one up, one down. A box that obeyed the wheel would go from index 0 to
  // 1, back to 0 and end at 1, so the odd number of steps keeps the moves from cancelling out.
  for (int delta : {-120, 120, -120}) {
    QWheelEvent wheel(at, box->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(box, &wheel);
  }
  // The key is sent straight to the box, so it is tested even though the box takes no focus.
  QTest::keyClick(box, Qt::Key_Down);
  EXPECT_EQ(box->currentIndex(), 0);
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(box->focusPolicy(), Qt::NoFocus);
}

// Runs the states of a leg through one set of checks. Shifts, Custom and the quantity controls
// need a leg neither pending nor shifting; Edit needs one that is not pending; clearing levels
// needs a level and a leg that is not pending. The exit button stays on throughout.
TEST(AdjustmentsPanel, PendingAndShiftingEnableRules) {
  struct Case {
    const char* name;
    bool pending;
    bool shifting;
    bool levels;
    std::vector<double> ladder;
    QString exit_text;
    QString exit_kind;
    bool adjustable;  // shifts, Custom, quantity controls
    bool edit;
    bool clear;
    QString symbol;
    QString current;
  };
  const Case cases[] = {
      {"open", false, false, false, {24400, 24500}, "Exit", "exit", true, true, false, "NIFTY", "24500"},
      {"open with levels", false, false, true, {24400, 24500}, "Exit", "exit", true, true, true, "NIFTY", "24500"},
      {"pending",
       true,
       false,
       true,
       {24400, 24500},
       "Cancel",
       "cancel",
       false,
       false,
       false,
       "NIFTY (Pending)",
       "24500"},
      {"shifting",
       false,
       true,
       false,
       {24400, 24500},
       "\u2026",
       "exit",
       false,
       true,
       false,
       "NIFTY",
       "Rolling \u2192 24550.5"},
      {"shifting with levels",
       false,
       true,
       true,
       {24400, 24500},
       "\u2026",
       "exit",
       false,
       true,
       true,
       "NIFTY",
       "Rolling \u2192 24550.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    P panel;
    panel.set_ladder(fixed_ladder(c.ladder));
    auto t = leg("a");
    // One level is enough to turn on the clearing button; the stop stays unset.
    if (c.levels) t.target_price = 150.0;
    // The shift target 24550.5 is not in the ladder, so the "Rolling" text must come from the
    // row's own `rolling` data.
    panel.render({row_of(t, 130.0, 10.0, c.pending, c.shifting ? rolling_to(24550.5) : engine::Json())});
    std::vector<Emitted> got;
    QObject::connect(&panel, &P::action, [&](const QString& k, const QString& id, const QVariant& p) {
      got.push_back({k, id, p});
    });

    QPushButton* exit = panel.row_button(0, P::EXIT_COL);
    EXPECT_EQ(exit->text(), c.exit_text);
    // On a pending leg this button sends "cancel" instead of "exit". While a shift runs it shows
    // only an ellipsis but still sends "exit".
    EXPECT_TRUE(exit->isEnabled());
    exit->click();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, c.exit_kind);
    // An exit carries no payload, and an invalid `QVariant` is how that is told from a payload of
    // zero or empty text.
    EXPECT_FALSE(got[0].payload.isValid());

    for (int col : {P::DOWN2_COL, P::DOWN1_COL, P::UP1_COL, P::UP2_COL, P::EXIT_QTY_COL, P::EXIT_HALF_COL, P::QTY_COL,
                    P::ADD_HALF_COL, P::ADD_QTY_COL}) {
      EXPECT_EQ(panel.row_button(0, col)->isEnabled(), c.adjustable) << "column " << col;
    }
    EXPECT_EQ(panel.add_one_button(0)->isEnabled(), c.adjustable);
    EXPECT_EQ(panel.custom_box(0)->isEnabled(), c.adjustable);
    EXPECT_EQ(panel.row_button(0, P::EDIT_COL)->isEnabled(), c.edit);
    EXPECT_EQ(panel.row_button(0, P::CANCEL_COL)->isEnabled(), c.clear);

    EXPECT_EQ(text_at(panel, 0, P::SYMBOL_COL), c.symbol);
    EXPECT_EQ(panel.table->item(0, P::SYMBOL_COL)->foreground().color(),
              QColor(c.pending ? AMBER_TXT : ui::theme::TEXT));
    EXPECT_EQ(text_at(panel, 0, P::CURRENT_COL), c.current);
    EXPECT_EQ(panel.table->item(0, P::CURRENT_COL)->foreground().color(), QColor(c.shifting ? SHIFT : ui::theme::TEXT));
    // The bulk bar needs one leg that is not pending.
    for (auto* b : panel.bulk_buttons) EXPECT_EQ(b->isEnabled(), !c.pending);
  }
}

// Presses every control of a row and checks the kind, leg id and payload of its request.
TEST(AdjustmentsPanel, RowRequestsCarryTheirPayloads) {
  P panel;
  panel.set_ladder(fixed_ladder({24400, 24450.5, 24500}));
  auto t = leg("leg-7");
  // The stop turns on the clearing button; a click on a disabled button sends nothing and would
  // fail its case.
  t.sl_price = 100.0;
  // The leg under test is in the second row, so a control wired to the first row would report
  // leg-6 and be caught.
  panel.render({row_of(leg("leg-6")), row_of(t)});
  std::vector<Emitted> got;
  QObject::connect(&panel, &P::action, [&](const QString& k, const QString& id, const QVariant& p) {
    got.push_back({k, id, p});
  });

  struct Case {
    std::function<void()> press;
    QString kind;
    QVariant payload;
  };
  // The column is captured by value because the returned lambda runs later, when this call's
  // argument is gone.
  const auto click = [&](int col) { return [&panel, col] { panel.row_button(1, col)->click(); }; };
  const Case cases[] = {
      {click(P::EXIT_COL), "exit", QVariant()},
      {click(P::DOWN2_COL), "roll", QVariantList{QStringLiteral("down"), 2}},
      {click(P::DOWN1_COL), "roll", QVariantList{QStringLiteral("down"), 1}},
      {click(P::UP1_COL), "roll", QVariantList{QStringLiteral("up"), 1}},
      {click(P::UP2_COL), "roll", QVariantList{QStringLiteral("up"), 2}},
      {click(P::EXIT_QTY_COL), "exit_lots_prompt", QVariant()},
      {click(P::EXIT_HALF_COL), "half_exit", QVariant()},
      {click(P::QTY_COL), "exit_lots", 1},
      {[&] { panel.add_one_button(1)->click(); }, "add_lots", 1},
      {click(P::ADD_HALF_COL), "add_half", QVariant()},
      {click(P::ADD_QTY_COL), "add_lots_prompt", QVariant()},
      {click(P::EDIT_COL), "edit_levels", QVariant()},
      {click(P::CANCEL_COL), "clear_levels", QVariant()},
      {[&] {
         QComboBox* box = panel.custom_box(1);
         // Setting the index from code does not make Qt send `activated`, so the signal is sent by
         // hand as a trader's pick would. Index 0 is "Custom", which makes index 2 the second
         // strike, 24450.5.
         box->setCurrentIndex(2);
         Q_EMIT box->activated(2);
       },
       "roll_to", 24450.5},
  };
  for (const auto& c : cases) {
    got.clear();
    c.press();
    // Exactly one signal for a press: none would be a dead control, two would repeat an order
    // request.
    ASSERT_EQ(got.size(), 1u) << c.kind.toStdString();
    EXPECT_EQ(got[0].kind, c.kind);
    EXPECT_EQ(got[0].id, "leg-7");
    EXPECT_EQ(got[0].payload, c.payload) << c.kind.toStdString();
  }
  // The list is ready for another pick; its first entry sends nothing.
  EXPECT_EQ(panel.custom_box(1)->currentText(), "Custom");
  got.clear();
  Q_EMIT panel.custom_box(1)->activated(0);
  EXPECT_TRUE(got.empty());

  // Glyphs and tool tips the trader reads.
  EXPECT_EQ(panel.row_button(1, P::DOWN2_COL)->text(), "\u00ab\u00ab");
  EXPECT_EQ(panel.row_button(1, P::DOWN2_COL)->toolTip(), "Shift 2 strikes down");
  EXPECT_EQ(panel.row_button(1, P::UP1_COL)->toolTip(), "Shift 1 strike up");
  EXPECT_EQ(panel.row_button(1, P::QTY_COL)->text(), "\u2212");
}

// Checks which underlying and date the panel asks a ladder for, what the box shows while none is
// there, and how it fills once the strikes arrive.
TEST(AdjustmentsPanel, StrikeListIsTheLegsOwnExpiry) {
  // Every call to the resolver in order, so the test can count the questions as well as read them.
  std::vector<std::pair<std::string, marketdata::Date>> asked;
  std::vector<double> answer;  // empty while the master loads
  P panel;
  // Both vectors are captured by reference: filling `answer` later changes what the next render is
  // given, without setting the ladder again.
  panel.set_ladder([&](const std::string& u, const marketdata::Date& d) {
    asked.emplace_back(u, d);
    return answer;
  });
  auto no_expiry = leg("n", "PE", 24500, "");
  auto odd_expiry = leg("o", "PE", 24500, "24DEC");
  auto stock = leg("s", "CE", 2950, "2026-10-07");
  // Without an underlying in the raw data the trade's symbol must serve both for the ladder lookup
  // and for the symbol column.
  stock.raw.erase("underlying");
  stock.symbol = "RELIANCE26OCT2950CE";
  std::vector<runtime::AdjustmentRow> rows{row_of(leg("a")), row_of(no_expiry), row_of(odd_expiry), row_of(stock)};
  panel.render(rows);

  using namespace std::chrono;
  // Four rows but two questions, so `asked[1]` belongs to the fourth row, not the second.
  ASSERT_EQ(asked.size(), 2u);  // neither the leg without an expiry nor the one that is no date
  EXPECT_EQ(asked[0].first, "NIFTY");
  EXPECT_EQ(asked[0].second, year_month_day(year(2026), month(12), day(24)));
  EXPECT_EQ(asked[1].first, "RELIANCE26OCT2950CE");  // no underlying: the trade's symbol
  EXPECT_EQ(asked[1].second, year_month_day(year(2026), month(10), day(7)));
  EXPECT_EQ(text_at(panel, 3, P::SYMBOL_COL), "RELIANCE26OCT2950CE");

  EXPECT_EQ(text_at(panel, 0, P::EXPIRY_COL), "24 Dec");
  EXPECT_EQ(text_at(panel, 1, P::EXPIRY_COL), "");
  // An expiry that does not parse is shown as it came, while a real date is shortened to day and
  // month.
  EXPECT_EQ(text_at(panel, 2, P::EXPIRY_COL), "24DEC");
  EXPECT_EQ(text_at(panel, 3, P::EXPIRY_COL), "07 Oct");
  for (int r = 0; r < 4; ++r) {
    QComboBox* box = panel.custom_box(r);
    EXPECT_FALSE(box->isEnabled()) << r;
    // Only "Custom" is in the list until strikes are known.
    EXPECT_EQ(box->count(), 1) << r;
    EXPECT_EQ(box->toolTip(), "No strike ladder for this leg's expiry yet \u2014 the contract master is still loading");
  }

  // The master arrives: the waiting boxes fill in place, without rebuilding their rows.
  answer = {24400, 24450.5, 24500};
  QPointer<QComboBox> first = panel.custom_box(0);
  const RowWidgets before(panel, 0);
  // The rows are the same as before and only the ladder's answer differs, so any replaced widget
  // here would come from filling the list.
  panel.render(rows);
  ASSERT_TRUE(first);
  EXPECT_TRUE(RowWidgets(panel, 0) == before);
  EXPECT_TRUE(first->isEnabled());
  EXPECT_EQ(first->toolTip(), "Shift this leg straight to a listed strike on its own expiry");
  QStringList entries;
  for (int i = 0; i < first->count(); ++i) entries << first->itemText(i);
  // Whole strikes are listed without decimals and a half strike keeps its fraction.
  EXPECT_EQ(entries, (QStringList{"Custom", "24400", "24450.5", "24500"}));
  // The resolver now has strikes for any question, yet these two legs have no usable date to ask
  // with, so their boxes stay off.
  EXPECT_FALSE(panel.custom_box(1)->isEnabled());
  EXPECT_FALSE(panel.custom_box(2)->isEnabled());

  // Once filled, a repaint asks no more.
  const auto calls = asked.size();
  panel.render(rows);
  EXPECT_EQ(asked.size(), calls);
}

// Checks when the bulk bar is on, then presses all its buttons in order and compares the requests
// with a full list.
TEST(AdjustmentsPanel, BulkBarRequests) {
  P panel;
  // No rows: the empty state and a dead bulk bar.
  panel.render({});
  EXPECT_TRUE(panel.table->isHidden());
  EXPECT_FALSE(panel.empty_label->isHidden());
  EXPECT_EQ(panel.empty_label->text(),
            "No positions yet.\nTap B or S on a strike to stage a leg, then Place Order above.");
  // Stops the test here if the count differs, since the checks at the end index into this list.
  ASSERT_EQ(panel.bulk_buttons.size(), 20u);
  for (auto* b : panel.bulk_buttons) EXPECT_FALSE(b->isEnabled());

  // A pending leg alone leaves the bar off; adding one open leg in the next render turns on every
  // button, though the pending leg is still there.
  panel.render({row_of(leg("p"), 1.0, 0.0, true)});
  for (auto* b : panel.bulk_buttons) EXPECT_FALSE(b->isEnabled());
  panel.render({row_of(leg("p"), 1.0, 0.0, true), row_of(leg("a"))});
  EXPECT_FALSE(panel.table->isHidden());
  EXPECT_TRUE(panel.empty_label->isHidden());
  for (auto* b : panel.bulk_buttons) EXPECT_TRUE(b->isEnabled());

  std::vector<std::pair<QString, QVariant>> got;
  QObject::connect(&panel, &P::bulk, [&](const QString& k, const QVariant& p) { got.emplace_back(k, p); });
  for (auto* b : panel.bulk_buttons) b->click();
  // A bulk shift names its side first, unlike a row's shift: ("CE", "down", 2) against ("down",
  // 2).
  const auto roll = [](const char* side, const char* dir, int steps) {
    return std::pair<QString, QVariant>{"roll",
                                        QVariantList{QString::fromLatin1(side), QString::fromLatin1(dir), steps}};
  };
  // The order must match that of `bulk_buttons`: twelve shifts, the two side exits, then six
  // quantity requests, twenty in all.
  const std::vector<std::pair<QString, QVariant>> want{
      roll("CE", "down", 2),
      roll("CE", "down", 1),
      roll("CE", "up", 1),
      roll("CE", "up", 2),
      roll("PE", "down", 2),
      roll("PE", "down", 1),
      roll("PE", "up", 1),
      roll("PE", "up", 2),
      roll("ALL", "down", 2),
      roll("ALL", "down", 1),
      roll("ALL", "up", 1),
      roll("ALL", "up", 2),
      {"exit_side", QStringLiteral("CE")},
      {"exit_side", QStringLiteral("PE")},
      {"exit_lots_prompt", QVariant()},
      {"half_exit", QVariant()},
      {"exit_lots", 1},
      {"add_lots", 1},
      {"add_half", QVariant()},
      {"add_lots_prompt", QVariant()},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << i;
    EXPECT_EQ(got[i].second, want[i].second) << i;
  }
  EXPECT_EQ(panel.bulk_buttons[0]->toolTip(), "Shift all CE legs 2 strikes down");
  // Index 10 is the eleventh button: after four for CE and four for PE, the third for both sides,
  // one strike up. One step must read "strike", not "strikes".
  EXPECT_EQ(panel.bulk_buttons[10]->toolTip(), "Shift all CE and PE legs 1 strike up");
  EXPECT_EQ(panel.bulk_buttons[15]->text(), "-50%");
  EXPECT_EQ(panel.bulk_buttons[16]->text(), "\u2212");
}

TEST(AdjustmentsPanel, ClientColumnAndFigures) {
  P panel;
  auto other = leg("b");
  // Only the client id changes; the account key stays that of C1, so the column must follow the
  // client id.
  other.client_id = "C2";
  panel.render({row_of(leg("a")), row_of(other)});
  EXPECT_FALSE(panel.table->isColumnHidden(P::CLIENT_COL));
  EXPECT_EQ(text_at(panel, 1, P::CLIENT_COL), "C2");
  panel.set_show_client(false);
  EXPECT_TRUE(panel.table->isColumnHidden(P::CLIENT_COL));
  // Repeating the same value must leave the column hidden, not toggle it.
  panel.set_show_client(false);
  EXPECT_TRUE(panel.table->isColumnHidden(P::CLIENT_COL));
  panel.set_show_client(true);
  EXPECT_FALSE(panel.table->isColumnHidden(P::CLIENT_COL));

  panel.set_unrealized(std::vector<runtime::FigureItem>{{"dhan:C1", "C1", 250.0}, {"dhan:C2", "C2", -100.0}});
  EXPECT_EQ(panel.figure_label->text(), "UNREALIZED P&L");
  EXPECT_TRUE(panel.figure_value->text().contains("C2")) << panel.figure_value->text().toStdString();
  EXPECT_TRUE(panel.figure_value->text().contains("-100")) << panel.figure_value->text().toStdString();
  // With a single client the value stands alone, without the client's name.
  panel.set_unrealized(std::vector<runtime::FigureItem>{{"dhan:C1", "C1", -5.0}});
  EXPECT_EQ(panel.figure_value->text(), "-5");
}

TEST(AdjustmentsPanel, FigureAndExitColumnsHoldTheirWidth) {
  P panel;
  panel.render({row_of(leg("a"), 1.0, 1.0)});
  auto* header = panel.table->horizontalHeader();
  // Widths are measured with the shortest figures in place, so a column that fitted itself to its
  // contents would grow at the next render.
  const int ltp = header->sectionSize(P::LTP_COL);
  const int pnl = header->sectionSize(P::PNL_COL);
  const int exit = header->sectionSize(P::EXIT_COL);
  for (int c : {P::EXIT_COL, P::ENTRY_COL, P::LTP_COL, P::PNL_COL}) {
    EXPECT_EQ(header->sectionResizeMode(c), QHeaderView::Fixed) << c;
  }
  // Far longer figures than before; the columns must not move, or the buttons beside them would
  // shift under the pointer on a tick.
  panel.render({row_of(leg("a"), 99999.95, -999999.0)});
  EXPECT_EQ(header->sectionSize(P::LTP_COL), ltp);
  EXPECT_EQ(header->sectionSize(P::PNL_COL), pnl);
  EXPECT_EQ(header->sectionSize(P::EXIT_COL), exit);
  EXPECT_GE(exit, panel.table->cellWidget(0, P::EXIT_COL)->minimumWidth());
  // A pending leg's wider Cancel widens the Exit column.
  panel.render({row_of(leg("a"), 1.0, 1.0, true)});
  EXPECT_GE(header->sectionSize(P::EXIT_COL), panel.table->cellWidget(0, P::EXIT_COL)->minimumWidth());
}

// Items keep the colour they were painted with, so a theme change has to repaint rows already on
// the table.
TEST(AdjustmentsPanel, ThemeChangeRepaintsRows) {
  P panel;
  panel.render({row_of(leg("a"))});
  ui::theme::apply_theme("dark");
  panel._style();
  // A copy of the dark colour, taken before the next `apply_theme` changes what `TEXT` gives.
  const QColor dark_text(ui::theme::TEXT);
  EXPECT_EQ(panel.table->item(0, P::SYMBOL_COL)->foreground().color(), dark_text);
  ui::theme::apply_theme("light");
  panel._style();
  // If both themes had the same text colour, the check after this one would pass without any
  // repaint.
  EXPECT_NE(QColor(ui::theme::TEXT), dark_text);
  EXPECT_EQ(panel.table->item(0, P::SYMBOL_COL)->foreground().color(), QColor(ui::theme::TEXT));
  EXPECT_TRUE(panel.empty_label->styleSheet().contains(ui::theme::MUTED));
  EXPECT_TRUE(panel.qty_label(0)->styleSheet().contains(ui::theme::TEXT));
  // The theme is shared by the whole process, so it is set back for later tests. The checks above
  // do not stop the test on failure, so this line is still reached.
  ui::theme::apply_theme(ui::theme::SHELL_MODE);
}
