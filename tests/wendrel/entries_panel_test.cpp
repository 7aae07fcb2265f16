/*
 * Drives the staged-legs table through real key and mouse events and checks both ends: what the
 * editors show and what lands in the shared leg objects. Each test hands the panel a list of legs
 * and a price lookup through the fixture's render(), then edits, repaints or restyles. Much of it
 * rests on editor identity: a repaint with the same leg objects in the same order must keep the
 * widgets, while any other basket replaces them. To see that, a test captures a row's editors,
 * delivers pending deletions, and compares them with the row's present ones. The colour theme is
 * shared by the whole process, so the tests that switch it set dark again at their end.
 */
#include "ui/wendrel/entries_panel.h"

#include "ui/theme.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::ui::wendrel;

namespace {

using LegPtr = std::shared_ptr<runtime::StagedLeg>;

// TYPE and STRIKE are read as table items, the others through the widget placed in the cell. The
// LTP column is taken from the panel's own constant instead. These numbers must move with the
// panel's columns, or the lookups find null or the wrong cell.
constexpr int COL_REMOVE = 0, COL_TYPE = 2, COL_STRIKE = 3, COL_PRODUCT = 5, COL_LOTS = 6, COL_SIDE = 7, COL_ORDER = 8,
              COL_PRICE = 9, COL_SL = 10, COL_TARGET = 11;

// The direction is not part of the key, so a buy and a sell of one strike and type share it. Two
// calls with the same strike and type give equal keys on distinct objects, which the repaint test
// uses to tell identity by key from identity by object.
LegPtr leg(double strike, const std::string& type = "CE", const std::string& direction = "buy") {
  auto l = std::make_shared<runtime::StagedLeg>();
  l->underlying = "NIFTY";
  l->strike = strike;
  l->option_type = type;
  l->direction = direction;
  l->key = "NIFTY|2026-12-24|" + runtime::strike_text(strike) + "|" + type;
  return l;
}

// Finds an editor by type and object name inside the cell's host widget. A row that does not
// exist, an empty cell or another name or type gives null rather than a crash, so callers check
// the result or go through Editors::complete().
template <class W>
W* at(const QTableWidget* t, int r, int c, const char* name) {
  QWidget* host = t->cellWidget(r, c);
  return host ? host->findChild<W*>(QString::fromLatin1(name)) : nullptr;
}

// Every editor of a row, to tell a kept row from a rebuilt one.
struct Editors {
  // QPointer turns null when its widget is destroyed, so a set captured before a rebuild can still
  // be examined afterwards without touching freed memory.
  QPointer<QPushButton> remove, side;
  QPointer<QComboBox> product, order, sl_unit, target_unit;
  QPointer<QLineEdit> lots, sl, target;

  // The price cell is left out because its content changes with the order type; tests that need it
  // look it up themselves.
  explicit Editors(const QTableWidget* t, int r)
      : remove(at<QPushButton>(t, r, COL_REMOVE, "remove")),
        side(at<QPushButton>(t, r, COL_SIDE, "side")),
        product(at<QComboBox>(t, r, COL_PRODUCT, "product")),
        order(at<QComboBox>(t, r, COL_ORDER, "order")),
        sl_unit(at<QComboBox>(t, r, COL_SL, "sl_unit")),
        target_unit(at<QComboBox>(t, r, COL_TARGET, "target_unit")),
        lots(at<QLineEdit>(t, r, COL_LOTS, "lots")),
        sl(at<QLineEdit>(t, r, COL_SL, "sl")),
        target(at<QLineEdit>(t, r, COL_TARGET, "target")) {}

  std::vector<QObject*> all() const { return {remove, side, product, order, sl_unit, target_unit, lots, sl, target}; }
  bool complete() const {
    for (QObject* o : all())
      if (!o) return false;
    return true;
  }
  // Compares addresses, not contents. Two sets whose editors are all null would also compare
  // equal, so the result tells something only when one of them is known to be complete.
  bool same_as(const Editors& other) const { return all() == other.all(); }
  // Stricter than !complete(): a single surviving editor makes it false, which is how a partly
  // reused row would show up.
  bool all_gone() const {
    for (QObject* o : all())
      if (o) return false;
    return true;
  }
};

// Widgets released with deleteLater() die only when their DeferredDelete event is delivered, and
// the tests do not return to an event loop between steps. Without this call a replaced editor
// would still look alive.
void flush_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

struct Prices {
  std::map<std::string, double> by_key;
  // The function captures this, so it reads the map at the time of the call and must not outlive
  // the Prices object. A key that is absent yields nullopt, which the table shows as "--".
  EntriesPanel::PriceFn fn() const {
    return [this](const runtime::StagedLeg& l) -> std::optional<double> {
      const auto it = by_key.find(l.key);
      if (it == by_key.end()) return std::nullopt;
      return it->second;
    };
  }
};

class EntriesPanelTest : public ::testing::Test {
 protected:
  // The panel is really shown, since focus, mouse clicks and the drop-down popup need an exposed
  // window. The fatal assertion keeps the test body from running if it never appears.
  void SetUp() override {
    panel.resize(1300, 400);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  }
  void render(const std::vector<LegPtr>& legs) { panel.render(legs, prices.fn()); }
  QString ltp(int r) const { return panel.table->item(r, EntriesPanel::LTP_COL)->text(); }

  EntriesPanel panel;
  Prices prices;
};

}  // namespace

TEST_F(EntriesPanelTest, EmptyBasket) {
  render({});
  EXPECT_FALSE(panel.empty->isHidden());
  EXPECT_EQ(panel.empty->text(), "Tap B or S on a strike to stage a leg here.");
  EXPECT_TRUE(panel.table->isHidden());
  EXPECT_FALSE(panel.place_btn->isEnabled());
  EXPECT_EQ(panel.subtitle->text(), "");

  render({leg(24500), leg(24600, "PE", "sell")});
  EXPECT_TRUE(panel.empty->isHidden());
  EXPECT_FALSE(panel.table->isHidden());
  EXPECT_TRUE(panel.place_btn->isEnabled());
  EXPECT_EQ(panel.subtitle->text(), "2 leg(s) staged");
  EXPECT_EQ(panel.table->item(1, COL_TYPE)->text(), "PE");
  EXPECT_EQ(panel.table->item(1, COL_TYPE)->foreground().color(), QColor(AMBER_TXT));
  EXPECT_EQ(panel.table->item(0, COL_TYPE)->foreground().color(), QColor(CYAN));

  // Going back to an empty basket has to remove the rows as well as disable the button; hiding the
  // table alone would leave the old legs in it.
  render({});
  EXPECT_FALSE(panel.place_btn->isEnabled());
  EXPECT_EQ(panel.table->rowCount(), 0);
}

TEST_F(EntriesPanelTest, StrikeAndLtpTexts) {
  auto a = leg(24500), b = leg(24512.5);
  prices.by_key[a->key] = 1234.5;
  render({a, b});
  EXPECT_EQ(panel.table->item(0, COL_STRIKE)->text(), "24500");
  EXPECT_EQ(panel.table->item(1, COL_STRIKE)->text(), "24512.5");
  EXPECT_EQ(ltp(0), "1,234.50");
  EXPECT_EQ(ltp(1), "--");
  // The prices trade places between two repaints of the same legs, so each row is seen both
  // gaining and losing its price: "1,234.50" becomes "--" and "--" becomes "7.05".
  prices.by_key.erase(a->key);
  prices.by_key[b->key] = 7.05;
  render({a, b});
  EXPECT_EQ(ltp(0), "--");
  EXPECT_EQ(ltp(1), "7.05");
}

// There is no save step: each edit must reach the staged leg at once. The test holds the same
// shared object as the panel, so it reads the result straight from l.
TEST_F(EntriesPanelTest, EditorsWriteTheStagedLeg) {
  auto l = leg(24500, "CE", "sell");
  render({l});
  Editors e(panel.table, 0);
  ASSERT_TRUE(e.complete());

  e.product->setCurrentText(QStringLiteral("NRML"));
  EXPECT_EQ(l->product_type, "NRML");

  EXPECT_EQ(e.side->text(), "SELL");
  QTest::mouseClick(e.side, Qt::LeftButton);
  EXPECT_EQ(l->direction, "buy");
  EXPECT_EQ(e.side->text(), "BUY");
  EXPECT_TRUE(e.side->styleSheet().contains(ui::theme::under_white(TEAL))) << e.side->styleSheet().toStdString();
  QTest::mouseClick(e.side, Qt::LeftButton);
  EXPECT_EQ(l->direction, "sell");
  EXPECT_TRUE(e.side->styleSheet().contains(ui::theme::under_white(AMBER)));

  // The middle character is the capital letter O, not a zero, so this text is no number and must
  // still reach the leg unchanged.
  QTest::keyClicks(e.sl, QStringLiteral("1O0"));  // kept as typed; the placement judges it
  EXPECT_EQ(l->sl, "1O0");
  e.sl_unit->setCurrentText(QStringLiteral("%"));
  EXPECT_EQ(l->sl_unit, "%");
  QTest::keyClicks(e.target, QStringLiteral("2,500"));
  EXPECT_EQ(l->target, "2,500");
  e.target_unit->setCurrentText(QStringLiteral("MTM"));
  EXPECT_EQ(l->target_unit, "MTM");

  // MARKET shows the label; LIMIT swaps in the price box at once, and typing writes the leg.
  auto* market = at<QLabel>(panel.table, 0, COL_PRICE, "market");
  ASSERT_NE(market, nullptr);
  EXPECT_EQ(market->text(), "Market");
  EXPECT_EQ(market->toolTip(), EntriesPanel::MARKET_TIP);
  e.order->setCurrentText(QStringLiteral("LIMIT"));
  EXPECT_EQ(l->order_type, "LIMIT");
  auto* price = at<QLineEdit>(panel.table, 0, COL_PRICE, "limit_price");
  ASSERT_NE(price, nullptr);
  QTest::keyClicks(price, QStringLiteral("101.5"));
  EXPECT_EQ(l->limit_price, "101.5");
  // The other editors were not touched by the swap.
  flush_deletes();
  EXPECT_TRUE(e.same_as(Editors(panel.table, 0)));
}

TEST_F(EntriesPanelTest, LotsBoxTakesOnlyWholeNumbers) {
  // Typed key by key; what the box ends with decides. A text that does not read leaves the lots as
  // they were and marks the leg refused, so the basket cannot send a count the box does not show.
  struct Case {
    const char* typed;
    std::int64_t want;  // starting from 2
    bool refused;
  };
  // Each keystroke is judged by itself. "1," first reads as 1, then stops reading at the comma, so
  // the count stays 1 and not 2. "1,000" passes through that same refused state and must end with
  // the refusal cleared. "2.5" writes 2 and is then refused. The last case is a digit three
  // outside ASCII, which is refused too.
  const Case cases[] = {
      {"3", 3, false},    {"12", 12, false},   {"007", 7, false},    {"1,000", 1000, false}, {" 3", 3, false},
      {"1,00,000", 100000, false},             {"0", 2, true},       {"2.5", 2, true},       {"", 2, true},
      {"-1", 2, true},    {"+3", 2, true},     {"abc", 2, true},     {"1,", 1, true},        {"\u0663", 2, true},
  };
  for (const auto& c : cases) {
    auto l = leg(24500);
    l->lots = 2;
    render({l});
    auto* lots = at<QLineEdit>(panel.table, 0, COL_LOTS, "lots");
    ASSERT_NE(lots, nullptr);
    EXPECT_EQ(lots->text(), "2");
    lots->selectAll();
    // Emptying the box is an edit of its own. In the "" case nothing is inserted afterwards, so
    // its refusal comes from this key alone.
    QTest::keyClick(lots, Qt::Key_Backspace);
    // One character at a time, as typing inserts them (QTest's key table stops at Latin-1).
    for (const QChar ch : QString::fromUtf8(c.typed)) lots->insert(QString(ch));
    EXPECT_EQ(l->lots, c.want) << c.typed;
    EXPECT_EQ(l->lots_refused.has_value(), c.refused) << c.typed;
    if (c.refused) {
      // The fallback text separates a leg with no refusal from one refused for an empty text,
      // which value_or("") would make look alike.
      EXPECT_EQ(l->lots_refused.value_or("(none)"), std::string(c.typed)) << c.typed;
    }
    EXPECT_EQ(lots->text(), QString::fromUtf8(c.typed)) << "the text stays as typed";
  }
  // A run of digits too long for any count is no number.
  auto l = leg(24500);
  l->lots = 2;
  render({l});
  // Set in one go on purpose: typed digit by digit, the shorter prefixes would read as counts and
  // move lots away from 2 before the number grew too long.
  at<QLineEdit>(panel.table, 0, COL_LOTS, "lots")->setText(QStringLiteral("99999999999999999999999"));
  EXPECT_EQ(l->lots, 2);
  EXPECT_TRUE(l->lots_refused);
}

// The once-a-second repaint with the same basket keeps every editor and what is typed in it.
// Each step repaints; "kept" says whether row 0's editors are the ones of the step before.
TEST_F(EntriesPanelTest, EditorsSurviveRepaintsUntilTheBasketChanges) {
  auto a = leg(24500), b = leg(24600, "PE", "sell");
  auto a_again = leg(24500);  // the same key, another object: the service would place this one
  struct Step {
    const char* name;
    std::vector<LegPtr> legs;
    bool kept;
  };
  // A row is kept only while the list holds the same objects in the same order. Adding, swapping
  // or removing a leg rebuilds, and so does a_again, although its key equals that of a.
  const std::vector<Step> steps = {
      {"first paint", {a}, false},     {"tick", {a}, true},
      {"another tick", {a}, true},     {"second leg staged", {a, b}, false},
      {"tick with two", {a, b}, true}, {"order swapped", {b, a}, false},
      {"one removed", {a}, false},     {"same key, new leg", {a_again}, false},
  };
  // Nothing is painted yet, so this set is all null; had_before keeps it out of the comparisons on
  // the first step.
  Editors before(panel.table, 0);
  bool had_before = false;
  for (const auto& step : steps) {
    // Moves the price on every step so that each repaint has something new to draw; the first use
    // creates the entry at 0 and makes it 1.
    prices.by_key[a->key] += 1.0;
    render(step.legs);
    flush_deletes();
    Editors now(panel.table, 0);
    EXPECT_TRUE(now.complete()) << step.name;
    if (had_before && step.kept) {
      EXPECT_TRUE(now.same_as(before)) << step.name;
    } else if (had_before) {
      EXPECT_TRUE(before.all_gone()) << step.name << ": old editors outlived a rebuild";
    }
    before = now;
    had_before = true;
  }
  // The rebuilt row is wired to the new leg, not the one it replaced.
  QTest::keyClicks(before.sl, QStringLiteral("40"));
  EXPECT_EQ(a_again->sl, "40");
  EXPECT_EQ(a->sl, "");
}

TEST_F(EntriesPanelTest, TypingAndOpenChoicesOutliveATick) {
  auto a = leg(24500);
  prices.by_key[a->key] = 100.0;
  render({a});
  Editors e(panel.table, 0);
  e.order->setCurrentText(QStringLiteral("LIMIT"));
  // Tracked apart from Editors, which does not hold the price box, so that a rebuild during typing
  // shows as null here.
  QPointer<QLineEdit> price = at<QLineEdit>(panel.table, 0, COL_PRICE, "limit_price");
  ASSERT_TRUE(price);
  price->setFocus();
  QTest::keyClicks(price, QStringLiteral("10"));
  // A new leg shows 1 lot and the key lands after it, hence 13.
  QTest::keyClicks(e.lots, QStringLiteral("3"));  // "13"

  prices.by_key[a->key] = 101.0;
  render({a});  // mid-typing
  flush_deletes();
  ASSERT_TRUE(price) << "the price box was rebuilt under the trader";
  ASSERT_TRUE(e.complete()) << "editors were rebuilt under the trader";
  // Continues the "10" typed before the repaint. The result is "102.5" only if both the text and
  // the cursor position survived.
  QTest::keyClicks(price, QStringLiteral("2.5"));
  e.product->showPopup();
  render({a});
  flush_deletes();

  ASSERT_TRUE(price && e.complete());
  EXPECT_EQ(at<QLineEdit>(panel.table, 0, COL_PRICE, "limit_price"), price.data());
  EXPECT_EQ(price->text(), "102.5");
  EXPECT_EQ(a->limit_price, "102.5");
  EXPECT_EQ(e.lots->text(), "13");
  EXPECT_EQ(a->lots, 13);
  EXPECT_TRUE(e.product->view()->isVisible()) << "an open drop-down closed under the trader";
  EXPECT_TRUE(e.same_as(Editors(panel.table, 0)));
  // Shows that the repaint did its work and was not simply skipped to protect the editors: the
  // price moved from 100 to 101.
  EXPECT_EQ(ltp(0), "101.00");
  e.product->hidePopup();
}

// A button reports a click only when press and release reach the same widget, so a rebuild in
// between would swallow it. Ending on "buy" also rules out a double switch, which would return to
// "sell".
TEST_F(EntriesPanelTest, SidePressSpanningARepaintSwitchesOnce) {
  auto a = leg(24500, "CE", "sell");
  render({a});
  QPushButton* side = at<QPushButton>(panel.table, 0, COL_SIDE, "side");
  ASSERT_NE(side, nullptr);
  const QPoint mid = side->rect().center();
  QTest::mousePress(side, Qt::LeftButton, {}, mid);
  render({a});
  ASSERT_EQ(at<QPushButton>(panel.table, 0, COL_SIDE, "side"), side);
  QTest::mouseRelease(side, Qt::LeftButton, {}, mid);
  EXPECT_EQ(a->direction, "buy");
  EXPECT_EQ(side->text(), "BUY");
}

TEST_F(EntriesPanelTest, StagingAStrikeAgainReachesItsEditorsWithoutARebuild) {
  // The service stages an existing strike in place: same leg object, new side and lots.
  auto a = leg(24500, "CE", "buy");
  render({a});
  Editors e(panel.table, 0);
  // Side and lots are changed on the leg directly, past the editors, while the stop-loss is typed
  // through its box. The next repaint must bring in the first two without disturbing the third.
  a->direction = "sell";
  a->lots = 1;
  QTest::keyClicks(e.sl, QStringLiteral("25"));
  a->lots = 4;
  render({a});
  flush_deletes();
  ASSERT_TRUE(e.complete()) << "the row was rebuilt";
  EXPECT_TRUE(e.same_as(Editors(panel.table, 0)));
  EXPECT_EQ(e.side->text(), "SELL");
  EXPECT_EQ(e.lots->text(), "4");
  EXPECT_EQ(e.sl->text(), "25");
  // What the panel wrote itself is not rewritten on a tick.
  e.lots->selectAll();
  QTest::keyClick(e.lots, Qt::Key_Backspace);
  QTest::keyClicks(e.lots, QStringLiteral("0"));
  // The box says 0 while the leg still holds 4, so a repaint that merely copied lots into the box
  // would overwrite what was typed.
  render({a});
  EXPECT_EQ(a->lots, 4);  // 0 lots does not read: the count stays, the leg is refused
  EXPECT_TRUE(a->lots_refused);
  EXPECT_EQ(e.lots->text(), "0");
}

TEST_F(EntriesPanelTest, SecondLegRebuildShowsTheFirstLegsTypedValues) {
  auto a = leg(24500);
  render({a});
  Editors e(panel.table, 0);
  e.product->setCurrentText(QStringLiteral("NRML"));
  e.lots->selectAll();
  QTest::keyClick(e.lots, Qt::Key_Backspace);
  QTest::keyClicks(e.lots, QStringLiteral("5"));
  QTest::mouseClick(e.side, Qt::LeftButton);
  e.order->setCurrentText(QStringLiteral("LIMIT"));
  QTest::keyClicks(at<QLineEdit>(panel.table, 0, COL_PRICE, "limit_price"), QStringLiteral("88.4"));
  QTest::keyClicks(e.sl, QStringLiteral("20"));
  e.sl_unit->setCurrentText(QStringLiteral("ABS"));
  QTest::keyClicks(e.target, QStringLiteral("60"));

  // The second leg forces a rebuild, so the values of row 0 can come back only from the leg
  // object. The new row must also start with the price box, as its order type is already LIMIT.
  render({a, leg(24600, "PE")});
  flush_deletes();
  Editors f(panel.table, 0);
  ASSERT_TRUE(f.complete());
  EXPECT_FALSE(f.same_as(e));
  EXPECT_EQ(f.product->currentText(), "NRML");
  EXPECT_EQ(f.lots->text(), "5");
  EXPECT_EQ(f.side->text(), "SELL");
  EXPECT_EQ(f.order->currentText(), "LIMIT");
  auto* price = at<QLineEdit>(panel.table, 0, COL_PRICE, "limit_price");
  ASSERT_NE(price, nullptr);
  EXPECT_EQ(price->text(), "88.4");
  EXPECT_EQ(f.sl->text(), "20");
  EXPECT_EQ(f.sl_unit->currentText(), "ABS");
  EXPECT_EQ(f.target->text(), "60");
  // The target unit was never changed, so it shows the default; row 1 below likewise must not
  // inherit the side of row 0.
  EXPECT_EQ(f.target_unit->currentText(), "PTS");
  EXPECT_EQ(Editors(panel.table, 1).side->text(), "BUY");
}

// The button needs two things at once: a basket with legs and no placement under way. Both
// render() and set_placing() must weigh both, or the repaint during a placement would enable it
// again and allow a second order.
TEST_F(EntriesPanelTest, PlaceOrderStaysDisabledWhilePlacing) {
  auto a = leg(24500);
  render({a});
  ASSERT_TRUE(panel.place_btn->isEnabled());

  panel.set_placing(true);
  EXPECT_FALSE(panel.place_btn->isEnabled());
  render({a});  // the once-a-second repaint
  EXPECT_FALSE(panel.place_btn->isEnabled());
  render({a, leg(24600)});  // even a change of basket
  EXPECT_FALSE(panel.place_btn->isEnabled());

  panel.set_placing(false);  // the answer: legs remain
  EXPECT_TRUE(panel.place_btn->isEnabled());
  panel.set_placing(true);
  render({});  // everything placed
  // The end of a placement must not enable the button by itself: the basket was emptied meanwhile.
  panel.set_placing(false);
  EXPECT_FALSE(panel.place_btn->isEnabled());
}

TEST_F(EntriesPanelTest, Signals) {
  QSignalSpy place(&panel, &EntriesPanel::place_requested);
  QSignalSpy clear(&panel, &EntriesPanel::clear_requested);
  QSignalSpy remove(&panel, &EntriesPanel::remove_requested);
  auto a = leg(24500), b = leg(24600, "PE");
  render({a, b});

  QTest::mouseClick(panel.place_btn, Qt::LeftButton);
  EXPECT_EQ(place.count(), 1);
  QTest::mouseClick(panel.clear_btn, Qt::LeftButton);
  EXPECT_EQ(clear.count(), 1);
  // Row 1 is clicked so that the signal's key proves the button belongs to its own row and not to
  // the first.
  QTest::mouseClick(at<QPushButton>(panel.table, 1, COL_REMOVE, "remove"), Qt::LeftButton);
  ASSERT_EQ(remove.count(), 1);
  EXPECT_EQ(remove.at(0).at(0).toString(), QString::fromStdString(b->key));

  panel.set_placing(true);
  QTest::mouseClick(panel.place_btn, Qt::LeftButton);
  EXPECT_EQ(place.count(), 1) << "a disabled PLACE ORDER asked again";
  EXPECT_EQ(clear.count(), 1);
  EXPECT_EQ(remove.count(), 1);
}

TEST_F(EntriesPanelTest, MarginLine) {
  ui::theme::apply_theme(QStringLiteral("dark"));
  panel.set_margin(std::nullopt);
  EXPECT_TRUE(panel.figure_label->isHidden());
  EXPECT_TRUE(panel.figure_value->isHidden());

  // The items carry no broker field, so the broker's hue can come only from the key's part before
  // the colon; "Nobody" matches none. Amounts are shown without decimals: 250000.4 becomes
  // "250,000".
  panel.set_margin(std::vector<runtime::FigureItem>{
      {"Dhan:1100001", "1100001", 250000.4}, {"Zerodha:AB1234", "AB1234", 1200.0}, {"Nobody:77", "77", 5.0}});
  EXPECT_FALSE(panel.figure_label->isHidden());
  EXPECT_FALSE(panel.figure_value->isHidden());
  EXPECT_EQ(panel.figure_label->text(), "MARGIN AVAILABLE");
  const QString html = panel.figure_value->text();
  // The label holds rich text, so it is parsed to plain text first; otherwise markup between an
  // account and its amount would break the match.
  QTextDocument doc;
  doc.setHtml(html);
  const QString plain = doc.toPlainText();
  EXPECT_TRUE(plain.contains(QStringLiteral("1100001: 250,000"))) << plain.toStdString();
  EXPECT_TRUE(plain.contains(QStringLiteral("AB1234: 1,200"))) << plain.toStdString();
  // Each account in its broker's hue, kept readable on the panel.
  EXPECT_TRUE(html.contains(ui::theme::readable(ui::theme::broker_colour(QStringLiteral("Dhan")))));
  EXPECT_TRUE(html.contains(ui::theme::readable(ui::theme::broker_colour(QStringLiteral("Zerodha")))));
  EXPECT_TRUE(html.contains(ui::theme::readable(SKY))) << "an unknown broker takes the fallback colour";

  panel.set_margin(std::nullopt);
  EXPECT_TRUE(panel.figure_label->isHidden());
  EXPECT_TRUE(panel.figure_value->isHidden());
}

TEST_F(EntriesPanelTest, ThemeSwitchRestylesWithoutRebuilding) {
  ui::theme::apply_theme(QStringLiteral("dark"));
  auto a = leg(24500);
  render({a});
  Editors e(panel.table, 0);
  ui::theme::apply_theme(QStringLiteral("light"));
  // The restyle is called by hand after the theme switch. It must recolour the existing items and
  // editors, since a rebuild would lose focus and any open drop-down.
  panel._style();
  flush_deletes();
  ASSERT_TRUE(e.complete()) << "the row was rebuilt";
  EXPECT_TRUE(e.same_as(Editors(panel.table, 0)));
  EXPECT_EQ(panel.table->item(0, 1)->foreground().color(), QColor(ui::theme::TEXT));
  EXPECT_TRUE(e.remove->styleSheet().contains(ui::theme::MUTED));
  ui::theme::apply_theme(QStringLiteral("dark"));
}

// The figures' texts carry colours of the theme they were drawn in: a restyle draws them again, for
// several accounts (labels in the rich text) and for one (the label's own sheet).
TEST_F(EntriesPanelTest, FiguresTakeTheNewThemesColoursOnARestyle) {
  const std::vector<runtime::FigureItem> two{{"Dhan:1100001", "1100001", 250000.0}, {"Nobody:77", "77", 5.0}};
  // With one figure the colour sits in the label's style sheet rather than in its text, so this
  // second panel covers that other path.
  Panel single(QStringLiteral("Positions"));
  // Both directions are run, so colours fixed to either theme would fail in one of them.
  for (const auto& [from, to] : {std::pair{"dark", "light"}, std::pair{"light", "dark"}}) {
    SCOPED_TRACE(std::string(from) + " -> " + to);
    ui::theme::apply_theme(QString::fromLatin1(from));
    panel.set_margin(two);
    single.set_figures(QStringLiteral("P&L"), {FigureItem{"none", "", 12.0}}, {});
    // A copy, because apply_theme() changes the global TEXT. The assertion after the switch makes
    // sure the two values differ; if they did not, looking for leftovers of the old colour would
    // prove nothing.
    const QString before = ui::theme::TEXT;
    ui::theme::apply_theme(QString::fromLatin1(to));
    ASSERT_NE(ui::theme::TEXT, before);
    panel._style();
    single._style();
    const QString html = panel.figure_value->text();
    EXPECT_TRUE(html.contains(QStringLiteral("color:") + ui::theme::TEXT + QStringLiteral("\">1100001:")))
        << html.toStdString();
    EXPECT_FALSE(html.contains(before)) << html.toStdString();
    EXPECT_TRUE(html.contains(ui::theme::readable(ui::theme::broker_colour(QStringLiteral("Dhan")))))
        << "the account's own colour stays";
    EXPECT_TRUE(single.figure_value->styleSheet().contains(QStringLiteral("color: ") + ui::theme::TEXT))
        << single.figure_value->styleSheet().toStdString();
    EXPECT_EQ(single.figure_value->text(), QStringLiteral("12"));
  }
  ui::theme::apply_theme(QStringLiteral("dark"));
}
