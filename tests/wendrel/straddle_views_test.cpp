/*
 * Checks how option strikes are paired into strangle rows and how the panel's combo table draws
 * those pairs. The first tests call strangle_rows on hand-built views and compare labels, strikes
 * and titles. The others make a panel, choose a view with set_view, render a window of strikes and
 * read cells, tooltips and buttons back from the table. They share the column numbers and the
 * rungs helper, which spells the expected labels from the furthest OTM row down to the furthest
 * ITM row. Tests that measure scrolling call settle before reading positions.
 */
#include "chain_panel_fixture.h"

#include <QLabel>
#include <QScrollBar>
#include <QTest>

using namespace velmora;
using namespace velmora::ui::wendrel;
using namespace chain_test;

namespace {

constexpr double ATM = 24500;
// Columns of the combo table. The C_BS cell holds two buttons, buy at index 0 and sell at index 1.
constexpr int C_LABEL = 0, C_CE = 1, C_PE = 2, C_SUM = 3, C_BS = 4;

QStringList labels(const std::vector<ComboRow>& rows) {
  QStringList out;
  for (const auto& r : rows) out << r.label;
  return out;
}

// A label cell holds either a QLabel (a ringed row) or a plain item, so the widget is tried first.
// A cell with neither adds an empty string, which keeps list index and table row in step.
QStringList shown_labels(QTableWidget* t) {
  QStringList out;
  for (int r = 0; r < t->rowCount(); ++r) {
    if (auto* w = qobject_cast<QLabel*>(t->cellWidget(r, C_LABEL)))
      out << w->text();
    else
      out << (t->item(r, C_LABEL) ? t->item(r, C_LABEL)->text() : QString());
  }
  return out;
}

// Gives 2 * each_side + 1 labels: rungs(2) is OTM 2, OTM 1, ATM, ITM 1, ITM 2, and rungs(10) has
// 21.
QStringList rungs(int each_side) {
  QStringList out;
  for (int k = each_side; k >= 1; --k) out << QStringLiteral("OTM %1").arg(k);
  out << "ATM";
  for (int k = 1; k <= each_side; ++k) out << QStringLiteral("ITM %1").arg(k);
  return out;
}

TEST(StrangleRows, PairsByListedPlaceFromTheAtmRow) {
  struct Case {
    const char* name;
    ChainView view;
    int each_side;
    QStringList labels;
  };
  // The ATM strike third from the top: two listed strikes above it.
  std::vector<double> near_top;
  // The strikes run from 23900 to 24500 and index 10 is 24400. Ten strikes lie below it but only
  // 24450 and 24500 above, so both sides stop at two rungs.
  for (int i = 0; i < 13; ++i) near_top.push_back(23900 + 50.0 * i);
  const double top_atm = near_top[10];
  // A strike missing its PE contract two places below the money.
  ChainView unlisted = window(ATM, 10);
  // Index 10 is the money, so index 8 is 24400. OTM 2 needs that PE and goes; ITM 2 takes the CE
  // of 24400 and the PE of 24600, so it stays.
  unlisted.rows[8].pe.reset();
  ChainView no_atm = window(ATM, 10);
  // The strikes are all still listed; only the flag is gone. No row may then be guessed as the
  // centre from its price.
  for (auto& r : no_atm.rows) r.is_atm = false;
  const std::vector<Case> cases{
      {"a full window", window(ATM, 10), 10, rungs(10)},
      {"fewer asked than listed", window(ATM, 10), 3, rungs(3)},
      {"near the top of the ladder", view_of(near_top, top_atm), 10, {"OTM 2", "OTM 1", "ATM", "ITM 1", "ITM 2"}},
      {"an unlisted PE drops only its rung", unlisted, 3, {"OTM 3", "OTM 1", "ATM", "ITM 1", "ITM 2", "ITM 3"}},
      {"no ATM row", no_atm, 10, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(labels(strangle_rows(tc.view, tc.each_side)), tc.labels);
  }
}

TEST(StrangleRows, AnUnevenLadderPairsByPositionNotByInterval) {
  const ChainView v = view_of({100, 150, 175, 200, 250, 300, 400}, 200);
  const auto rows = strangle_rows(v, 3);
  ASSERT_EQ(labels(rows), rungs(3));
  // The money is at index 3, so OTM 2 takes the CE at index 5 (300) and the PE at index 1 (150),
  // although one is 100 away and the other 50.
  const auto& otm2 = rows[1];
  EXPECT_EQ(otm2.ce_strike, 300);
  EXPECT_EQ(otm2.pe_strike, 150);
  EXPECT_EQ(otm2.title, "300 CE + 150 PE");
  const auto& itm3 = rows[6];
  EXPECT_EQ(itm3.ce_strike, 100);
  EXPECT_EQ(itm3.pe_strike, 400);
  EXPECT_TRUE(rows[3].atm);
  EXPECT_FALSE(otm2.atm);
}

class StraddleViewsTest : public PanelTest {};

TEST_F(StraddleViewsTest, StrangleShowsTwentyOneRowsCentredOnARedAtm) {
  auto p = make(560, 400);
  p->set_view("strangle");
  p->render(window(ATM, 10));
  settle();
  // Rows 9 and 10 are used below without further checks, so a shorter table has to end the test
  // here.
  ASSERT_EQ(p->combo->rowCount(), 21);
  EXPECT_EQ(shown_labels(p->combo), rungs(10));
  EXPECT_EQ(p->combo->horizontalHeaderItem(C_LABEL)->data(Qt::UserRole).toString(), "Strikes");
  auto* atm = p->combo->item(10, C_LABEL);
  ASSERT_NE(atm, nullptr);
  EXPECT_EQ(atm->foreground().color(), QColor(WENDREL_RED));
  EXPECT_EQ(p->combo->item(9, C_LABEL)->foreground().color(), QColor(ui::theme::TEXT));
  EXPECT_EQ(atm->toolTip(), "24500 CE + 24500 PE");
  // visualRect is in viewport coordinates, so a centred row has its middle near half the
  // viewport's height; 30 pixels either way are allowed.
  const QRect cell = p->combo->visualRect(p->combo->model()->index(10, C_CE));
  EXPECT_NEAR(cell.center().y(), p->combo->viewport()->height() / 2, 30);
  // OTM 1: the CE one strike up, the PE one strike down; the sum of both.
  EXPECT_EQ(p->combo->item(9, C_LABEL)->toolTip(), "24550 CE + 24450 PE");
  EXPECT_EQ(p->combo->item(9, C_CE)->text(), "272.50");
  EXPECT_EQ(p->combo->item(9, C_PE)->text(), "322.50");
  EXPECT_EQ(p->combo->item(9, C_SUM)->text(), "595.00");
}

TEST_F(StraddleViewsTest, AMissingPriceShowsHyphensAndDisablesBoth) {
  auto p = make();
  p->set_view("straddle");
  ChainView v = window(ATM, 3);
  // Two ways to have no price: a PE quoted at 0 on the ATM row, and no CE contract at all on the
  // row after it.
  v.rows[3].pe = quote(0);
  v.rows[4].ce.reset();
  p->render(v);
  ASSERT_EQ(p->combo->rowCount(), 7);
  EXPECT_EQ(p->combo->horizontalHeaderItem(C_LABEL)->data(Qt::UserRole).toString(), "Strike");
  // The leg that has a price keeps showing it; only the missing leg and the sum turn into hyphens.
  EXPECT_EQ(p->combo->item(3, C_CE)->text(), "275.00");
  EXPECT_EQ(p->combo->item(3, C_PE)->text(), "-");
  EXPECT_EQ(p->combo->item(3, C_SUM)->text(), "-");
  EXPECT_EQ(p->combo->item(4, C_CE)->text(), "-");
  for (int r : {3, 4}) {
    const auto b = buttons_at(p->combo, r, C_BS);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_FALSE(b[0]->isEnabled());
    EXPECT_FALSE(b[1]->isEnabled());
  }
  const auto priced = buttons_at(p->combo, 2, C_BS);
  EXPECT_TRUE(priced[0]->isEnabled());
  EXPECT_EQ(priced[0]->toolTip(), "Buy 24450 CE + 24450 PE");
  EXPECT_EQ(priced[1]->toolTip(), "Sell 24450 CE + 24450 PE");
}

TEST_F(StraddleViewsTest, RingsShowHeldBeforeStaged) {
  struct Case {
    const char* name;
    // Keyed by strike and option type, with a signed quantity that is negative for a sold leg.
    Markers held;
    Markers staged;
    QString ring;  // empty: a plain cell
  };
  // Strangle OTM 1 pairs 24550 CE with 24450 PE.
  const std::vector<Case> cases{
      {"nothing", {}, {}, {}},
      {"the CE held", {{{24550, "CE"}, -75}}, {}, EMERALD},
      {"one leg staged", {}, {{{24450, "PE"}, 75}}, STAGED_ORANGE},
      {"held wins", {{{24450, "PE"}, 75}}, {{{24550, "CE"}, 75}}, EMERALD},
      {"a marker on the other strike's side does not count", {{{24550, "PE"}, 75}}, {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = make();
    p->set_view("strangle");
    p->set_markers(tc.held, tc.staged);
    p->render(window(ATM, 2));
    ASSERT_EQ(shown_labels(p->combo), rungs(2));
    auto* label = qobject_cast<QLabel*>(p->combo->cellWidget(1, C_LABEL));
    if (tc.ring.isEmpty()) {
      EXPECT_EQ(label, nullptr);
      continue;
    }
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "OTM 1");
    EXPECT_EQ(label->toolTip(), "24550 CE + 24450 PE");
    EXPECT_TRUE(label->styleSheet().contains(QStringLiteral("1px solid ") + tc.ring)) << label->styleSheet().toStdString();
    // The ringed label takes the item's place; text left in an item would be drawn behind it.
    EXPECT_EQ(p->combo->item(1, C_LABEL), nullptr);
  }
}

TEST_F(StraddleViewsTest, OnePressStagesBothLegsCeFirstAndSurvivesTicks) {
  auto p = make();
  std::vector<std::tuple<double, QString, QString>> asked;
  QObject::connect(p.get(), &ChainPanel::stage_requested,
                   [&](double strike, const QString& type, const QString& side) { asked.emplace_back(strike, type, side); });
  p->set_view("strangle");
  ChainView v = window(ATM, 5);
  p->render(v);
  const auto before = buttons_at(p->combo, 3, C_BS);  // OTM 2
  ASSERT_EQ(before.size(), 2u);
  QTest::mouseClick(before[0], Qt::LeftButton);
  ASSERT_EQ(asked.size(), 2u);
  // OTM 2 lies two strikes of 50 from 24500 on each side, so a single click emits 24600 CE and
  // then 24400 PE.
  EXPECT_EQ(asked[0], std::make_tuple(24600.0, QStringLiteral("CE"), QStringLiteral("buy")));
  EXPECT_EQ(asked[1], std::make_tuple(24400.0, QStringLiteral("PE"), QStringLiteral("buy")));

  // A tick keeps the buttons and the ring label; the prices move.
  Markers staged{{{24600, "CE"}, 75}, {{24400, "PE"}, 75}};
  p->set_markers({}, staged);
  p->render(v);
  auto* ring = p->combo->cellWidget(3, C_LABEL);
  ASSERT_NE(ring, nullptr);
  // Read again after the markers changed, so that only the tick lies between this list and the one
  // compared with it. The comparison is of pointers: rebuilt buttons would fail even if they
  // looked the same.
  const auto staged_buttons = buttons_at(p->combo, 3, C_BS);
  v = ticked(v);
  p->render(v);
  EXPECT_EQ(p->combo->cellWidget(3, C_LABEL), ring);
  EXPECT_EQ(buttons_at(p->combo, 3, C_BS), staged_buttons);
  // The new price proves that the tick was drawn, so the kept widgets are not the result of a
  // skipped repaint.
  EXPECT_EQ(p->combo->item(3, C_CE)->text(), "270.35");
  QTest::mouseClick(staged_buttons[1], Qt::LeftButton);
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[2], std::make_tuple(24600.0, QStringLiteral("CE"), QStringLiteral("sell")));
  EXPECT_EQ(asked[3], std::make_tuple(24400.0, QStringLiteral("PE"), QStringLiteral("sell")));
}

TEST_F(StraddleViewsTest, SwitchingViewsRecentresAndRenamesTheFirstHeader) {
  auto p = make(560, 400);
  p->set_view("straddle");
  const ChainView v = window(ATM, 30);
  p->render(v);
  settle();
  auto* bar = p->combo->verticalScrollBar();
  const int centred = bar->value();
  EXPECT_GT(centred, 0);
  bar->setValue(0);
  p->render(ticked(v));
  settle();
  EXPECT_EQ(bar->value(), 0);  // a tick never pulls the trader back

  // No render follows, so the switch itself has to refill the table from the view the panel was
  // last given.
  p->set_view("strangle");
  settle();
  EXPECT_EQ(p->combo->horizontalHeaderItem(C_LABEL)->data(Qt::UserRole).toString(), "Strikes");
  EXPECT_EQ(p->combo->rowCount(), 21);  // ten each side asked by the box
  const QRect atm = p->combo->visualRect(p->combo->model()->index(10, C_CE));
  EXPECT_NEAR(atm.center().y(), p->combo->viewport()->height() / 2, 30);

  // Scrolled away first, so that reaching the old value again shows a fresh centring and not a
  // position left over.
  bar->setValue(0);
  p->set_view("straddle");
  settle();
  EXPECT_EQ(p->combo->horizontalHeaderItem(C_LABEL)->data(Qt::UserRole).toString(), "Strike");
  EXPECT_EQ(bar->value(), centred);
}

}  // namespace
