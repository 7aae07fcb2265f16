/*
 * Checks the shared building blocks of these screens: number and time formatting, panels with
 * per-account figures, and tables filled cell by cell. Much of it is about doing little work: a
 * cell is written when what it shows differs, columns are measured when a width can change, and a
 * fill repaints the cells it touched. Counting helpers (a delegate, a style and an event filter)
 * make that work visible. Several effects are deferred to the event loop, so the tests turn it
 * before looking at widths, paints or deletions.
 */
#include "ui/theme.h"
#include "ui/wendrel/cell_write.h"
#include "ui/wendrel/common.h"
#include "ui/wendrel/row_fill.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "machine_zone.h"
#include "qt_wait.h"

using namespace velmora::ui;
using namespace velmora::ui::wendrel;

namespace {

// Gives the text a reader sees. Labels not marked as rich text are returned as they are, so angle
// brackets in them are not parsed as tags.
QString plain(const QLabel* label) {
  if (label->textFormat() != Qt::RichText) return label->text();
  QTextDocument doc;
  doc.setHtml(label->text());
  return doc.toPlainText();
}

}  // namespace

TEST(WendrelFormat, NumbersAndColours) {
  struct Case {
    Value v;
    int dp;
    const char* want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {std::nullopt, 2, "--"},
      {0.0, 2, "0.00"},
      {-0.004, 2, "0.00"},  // a loss that rounds to nothing is no negative zero
      {-0.0, 2, "0.00"},
      {-0.4, 0, "0"},
      {-0.005001, 2, "-0.01"},
      {1234.5, 0, "1,234"},
      {2.5, 0, "2"},
      {1234567.891, 2, "1,234,567.89"},
      {-1500, 0, "-1,500"},
      {999.999, 2, "1,000.00"},
      {nan, 2, "--"},
      {inf, 2, "--"},
      {-inf, 0, "--"},
      {0.125, 2, "0.12"},
      {1.005, 2, "1.00"},  // the double just below 1.005
      {-123456789.0, 1, "-123,456,789.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt(c.v, c.dp), QString::fromLatin1(c.want)) << (c.v ? *c.v : -1) << " dp " << c.dp;
  }
  // Text is parsed first: blanks around a number are ignored, while empty or non-numeric text
  // shows as missing.
  EXPECT_EQ(fmt(QString()), "--");
  EXPECT_EQ(fmt(QStringLiteral("abc")), "--");
  EXPECT_EQ(fmt(QStringLiteral(" 1234.5 ")), "1,234.50");

  // Whole numbers are cut towards zero, not rounded: 1234567.9 loses its fraction and -1234.9
  // becomes -1,234. What is left of -0.9 is zero, shown without a sign.
  EXPECT_EQ(fmt_int(1234567.9), "1,234,567");
  EXPECT_EQ(fmt_int(-1234.9), "-1,234");
  EXPECT_EQ(fmt_int(-0.9), "0");
  EXPECT_EQ(fmt_int(std::nullopt), "--");
  EXPECT_EQ(fmt_int(nan), "--");

  // Zero takes the gain colour; a missing value is muted, neither gain nor loss.
  EXPECT_EQ(pnl_color(0.0), EMERALD);
  EXPECT_EQ(pnl_color(12.0), EMERALD);
  EXPECT_EQ(pnl_color(-0.01), ROSE);
  EXPECT_EQ(pnl_color(std::nullopt), theme::MUTED);
}

TEST(WendrelPanel, FiguresOneTwoThreeAccounts) {
  Panel panel(QStringLiteral("Positions"));
  const ColorOf by_pnl = [](Value v) { return pnl_color(v); };

  // No accounts at all still gives a figure and a tool tip, both made of dashes.
  panel.set_figures(QStringLiteral("P&L"), {}, by_pnl);
  EXPECT_EQ(panel.figure_value->text(), "--");
  EXPECT_EQ(panel.figure_value->toolTip(), "--: --");
  EXPECT_EQ(panel.figure_label->text(), "P&L");

  // One account: the bare value, no client id; the tool tip keeps two decimals.
  panel.set_figures(QStringLiteral("Margin"), {{"Dhan:C1", "C1", 125000.456}}, by_pnl);
  EXPECT_EQ(panel.figure_value->text(), "125,000");
  EXPECT_EQ(panel.figure_value->toolTip(), "C1: 125,000.46");
  EXPECT_TRUE(panel.figure_value->styleSheet().contains(EMERALD));
  const int floor_one = panel.figure_value->minimumWidth();

  // Three accounts: each id in the text colour, each value in its own; the loss is rose.
  panel.set_figures(QStringLiteral("P&L"), {{"a", "C1", 50.0}, {"b", "C2", -200.0}, {"c", "C3", 0.0}}, by_pnl);
  EXPECT_EQ(plain(panel.figure_value),
            QStringLiteral("C1: 50   C2: -200   C3: 0"));  // the document reads &nbsp; as blanks
  const QString html = panel.figure_value->text();
  // Three accounts have two gaps between them, each made of three non-breaking blanks, because
  // HTML would fold ordinary ones into one.
  EXPECT_EQ(html.count(QStringLiteral("&nbsp;&nbsp;&nbsp;")), 2);
  EXPECT_TRUE(html.contains(QStringLiteral("<span style=\"color:%1\">-200</span>").arg(ROSE))) << html.toStdString();
  EXPECT_TRUE(html.contains(QStringLiteral("<span style=\"color:%1\">50</span>").arg(EMERALD)));
  EXPECT_TRUE(html.contains(QStringLiteral("<span style=\"color:%1\">C2:</span>").arg(theme::TEXT)));
  EXPECT_EQ(panel.figure_value->toolTip(), "C1: 50.00\nC2: -200.00\nC3: 0.00");
  const int floor_three = panel.figure_value->minimumWidth();
  // The minimum width follows the widest content so far, and the checks below show that it does
  // not shrink when fewer accounts come back.
  EXPECT_GT(floor_three, floor_one);

  // Back to one account: the floor stays where three put it.
  panel.set_figures(QStringLiteral("P&L"), {{"a", "C1", 5.0}}, by_pnl);
  EXPECT_EQ(panel.figure_value->minimumWidth(), floor_three);
  EXPECT_EQ(panel.figure_floor(), floor_three);

  // color_by wins where it gives a colour.
  panel.set_figures(QStringLiteral("Margin"), {{"a", "C1", 5.0}}, by_pnl, 0,
                    [](const FigureItem&) { return QStringLiteral("#123456"); });
  EXPECT_TRUE(panel.figure_value->styleSheet().contains("#123456"));
}

TEST(WendrelPanel, ClientIdIsNeverMarkup) {
  Panel panel(QStringLiteral("Margin"));
  // Two accounts force the rich text form, where an unescaped id would turn into a bold X and an
  // image. Read back through the document, the id must come out character for character.
  panel.set_figures(QStringLiteral("Margin"), {{"a", "<b>X</b><img src=x>", 1.0}, {"b", "C2", 2.0}},
                    [](Value v) { return pnl_color(v); });
  EXPECT_TRUE(plain(panel.figure_value).startsWith(QStringLiteral("<b>X</b><img src=x>: 1")))
      << plain(panel.figure_value).toStdString();
}

TEST(WendrelTable, MadeReadOnlyAndRestyledWithItsHeaderSize) {
  Panel panel(QStringLiteral("Book"));
  // The 26 is the row height. Header texts are put in capitals by the maker, and the header's font
  // size is kept on the table as the headerPx property, 10 unless set.
  QTableWidget* table = make_table({QStringLiteral("Time"), QStringLiteral("What happened")}, 26);
  panel.body->addWidget(table);
  EXPECT_EQ(table->rowCount(), 0);
  EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "WHAT HAPPENED");
  EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(table->selectionMode(), QAbstractItemView::NoSelection);
  EXPECT_EQ(table->verticalHeader()->defaultSectionSize(), 26);
  EXPECT_FALSE(table->verticalHeader()->isVisible());
  EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(0), QHeaderView::ResizeToContents);
  EXPECT_EQ(table->property("headerPx").toInt(), 10);

  // Stores 13 in that property. The panel's restyle below has no size to pass, so it has to read
  // this one back; otherwise a theme switch would reset the header to 10.
  style_table(table, 13);
  // Goes to whichever mode is not current, so the sheet has to change whatever palette an earlier
  // test left.
  theme::apply_theme(theme::is_dark() ? QStringLiteral("light") : QStringLiteral("dark"));
  panel._style();
  EXPECT_EQ(table->property("headerPx").toInt(), 13);
  EXPECT_TRUE(table->styleSheet().contains(QStringLiteral("font-size: 13px")));
  EXPECT_TRUE(table->styleSheet().contains(theme::TEXT));

  // A table inside a nested panel belongs to that panel.
  auto* inner = new Panel(QStringLiteral("Inner"), &panel);
  panel.body->addWidget(inner);
  QTableWidget* nested = make_table({QStringLiteral("A")});
  inner->body->addWidget(nested);
  style_table(nested, 9);
  // A sheet that no restyle would write, so any touch by the outer panel shows.
  nested->setStyleSheet(QStringLiteral("marker"));
  panel._style();
  EXPECT_EQ(nested->styleSheet(), "marker");
  theme::apply_theme(theme::SHELL_MODE);
}

TEST(WendrelTable, CellsAlignAndTakeOnlyFamilyAndWeight) {
  // The items are not put into a table, which would own them, so the test has to free them itself.
  std::unique_ptr<QTableWidgetItem> centred(cell(QStringLiteral("LIVE"), INDIGO, true, QStringLiteral("center"), true));
  EXPECT_EQ(centred->textAlignment(), int(Qt::AlignHCenter | Qt::AlignVCenter));
  EXPECT_EQ(centred->foreground().color(), QColor(INDIGO));
  EXPECT_TRUE(centred->font().bold());
  EXPECT_EQ(centred->font().families().value(0), "Consolas");
  // The size stays unresolved, so the item takes it from the table's font instead of fixing its
  // own.
  EXPECT_FALSE(centred->font().resolveMask() & QFont::SizeResolved);
  std::unique_ptr<QTableWidgetItem> bottom(
      cell(QStringLiteral("1"), {}, false, QStringLiteral("right"), false, QStringLiteral("bottom")));
  EXPECT_EQ(bottom->textAlignment(), int(Qt::AlignRight | Qt::AlignBottom));
  // Without a colour no brush is set, which leaves the text colour to the table.
  EXPECT_FALSE(bottom->foreground().style() != Qt::NoBrush);
}

// A cell written again with what it shows is left alone; any one thing that differs (a repaint
// must never keep an old colour, weight, alignment, face or tip because the text is the same) is
// written, and the cell then shows it.
TEST(WendrelTable, ACellIsRewrittenOnlyWhenSomethingItShowsChanges) {
  QTableWidget table(1, 1);
  // TEXT is a colour name, not a value; resolve_color turns it into a colour of the current
  // palette when the cell is built.
  const CellContent base{QStringLiteral("104.50"), QStringLiteral("TEXT"), false, QStringLiteral("right"), true, {}};
  ASSERT_TRUE(write_cell(&table, 0, 0, base));
  const QTableWidgetItem* first = table.item(0, 0);
  EXPECT_FALSE(write_cell(&table, 0, 0, base));
  // The same item object is still in place, so the second write did not swap in an equal copy.
  EXPECT_EQ(table.item(0, 0), first);

  struct Case {
    const char* what;
    CellContent want;
  };
  // Copies the base and changes one field, so each case differs from it in a single respect and a
  // comparison that leaves out that field fails under its name.
  const auto with = [&](auto change) {
    CellContent c = base;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"text", with([](CellContent& c) { c.text = QStringLiteral("104.55"); })},
      {"colour", with([](CellContent& c) { c.color = ROSE; })},
      {"weight", with([](CellContent& c) { c.bold = true; })},
      {"alignment", with([](CellContent& c) { c.align = QStringLiteral("center"); })},
      {"face", with([](CellContent& c) { c.mono = false; })},
      {"tip", with([](CellContent& c) { c.tip = QStringLiteral("NIFTY 29 Dec 24000 CE"); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_cell(&table, 0, 0, base);  // back to the base
    EXPECT_TRUE(write_cell(&table, 0, 0, c.want));
    // A freshly built cell is the reference for what the rewritten one must look like. It is not
    // given the tip, which is compared separately.
    std::unique_ptr<QTableWidgetItem> expected(
        cell(c.want.text, resolve_color(c.want.color), c.want.bold, c.want.align, c.want.mono));
    const QTableWidgetItem* got = table.item(0, 0);
    EXPECT_EQ(got->text(), expected->text());
    EXPECT_EQ(got->foreground(), expected->foreground());
    EXPECT_EQ(got->font(), expected->font());
    EXPECT_EQ(got->textAlignment(), expected->textAlignment());
    EXPECT_EQ(got->toolTip(), c.want.tip);
    // Writing the same content again is refused, so the comparison works against the new state and
    // not the base.
    EXPECT_FALSE(write_cell(&table, 0, 0, c.want));
  }
}

TEST(WendrelTable, BulkFillRestoresOnAnError) {
  std::unique_ptr<QTableWidget> table(make_table({QStringLiteral("A"), QStringLiteral("B")}));
  table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  // The fill's exception must reach the caller, but only after updates and column modes are back;
  // otherwise one failed refresh would leave the table frozen on screen.
  EXPECT_THROW(bulk_fill(table.get(),
                         [&] {
                           EXPECT_FALSE(table->updatesEnabled());
                           // Columns sized to their contents are made interactive for the time of
                           // the fill, so single writes do not set off a measurement.
                           EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
                           table->setRowCount(3);
                           throw std::runtime_error("fill failed");
                         }),
               std::runtime_error);
  EXPECT_TRUE(table->updatesEnabled());
  EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(0), QHeaderView::ResizeToContents);
  // Each column gets back the mode it had; this one was set to stretch and must not fall back to
  // the table's default.
  EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(1), QHeaderView::Stretch);

  // A column removed during the fill is simply not restored.
  bulk_fill(table.get(), [&] { table->setColumnCount(1); });
  EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(0), QHeaderView::ResizeToContents);
}

TEST(WendrelTable, FillWidthGrowsTheNamedColumn) {
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  QTableWidget* table = make_table({QStringLiteral("Time"), QStringLiteral("Message"), QStringLiteral("Book")});
  layout->addWidget(table);
  table->setRowCount(1);
  table->setItem(0, 1, cell(QStringLiteral("a fairly long message that sets a content width")));
  fill_width(table, QStringLiteral("Message"));
  host.resize(500, 300);
  host.show();
  QCoreApplication::processEvents();
  // QTableView redeclares sizeHintForColumn as protected, while it is public in QAbstractItemView,
  // hence the cast.
  const int content = static_cast<QAbstractItemView*>(table)->sizeHintForColumn(1);
  const int narrow = table->horizontalHeader()->sectionSize(1);
  EXPECT_GE(narrow, content);
  host.resize(1100, 300);
  // The window grew by 600 pixels; asking for more than 400 in this column leaves room for small
  // changes in the others.
  VL_TRY_VERIFY(table->horizontalHeader()->sectionSize(1) > narrow + 400);
  // Never narrower than its contents, however small the window.
  host.resize(120, 300);
  QCoreApplication::processEvents();
  EXPECT_GE(table->horizontalHeader()->sectionSize(1), content);
  // A longer text arrives: the column refits on the next turn of the loop.
  table->setItem(0, 1, cell(QString(200, QLatin1Char('x'))));
  VL_TRY_VERIFY(table->horizontalHeader()->sectionSize(1) >=
                static_cast<QAbstractItemView*>(table)->sizeHintForColumn(1));

  std::unique_ptr<QTableWidget> other(make_table({QStringLiteral("A"), QStringLiteral("B")}));
  // With no column of that name to grow, the last one takes the spare width.
  fill_width(other.get(), QStringLiteral("Nope"));
  EXPECT_TRUE(other->horizontalHeader()->stretchLastSection());
}

TEST(WendrelTable, ClearedCellWidgetsDoNotSurviveATextRebuild) {
  std::unique_ptr<QTableWidget> table(make_table({QStringLiteral("A"), QStringLiteral("B")}));
  table->setRowCount(2);
  auto* button = small_button(QStringLiteral("Exit"), ROSE);
  table->setCellWidget(0, 1, cell_host(button));
  table->setCellWidget(1, 0, cell_host(small_button(QStringLiteral("Edit"))));
  QPointer<QPushButton> watch(button);
  clear_cell_widgets(table.get());
  // Row 1 goes and row 0 gets a text where the button was; neither step may bring an old widget
  // back.
  table->setRowCount(1);
  table->setItem(0, 1, cell(QStringLiteral("text only")));
  EXPECT_EQ(table->cellWidget(0, 0), nullptr);
  EXPECT_EQ(table->cellWidget(0, 1), nullptr);
  // Turning the loop with processEvents does not reliably run deferred deletions from here, so
  // they are sent explicitly. The guarded pointer turns null once the button is gone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(watch.isNull());
}

TEST(WendrelWidgets, ButtonsAndBoxes) {
  // After the colour come the filled flag, the minimum width, the height and the side padding,
  // each of which is checked below.
  std::unique_ptr<QPushButton> filled(small_button(QStringLiteral("Save"), TEAL, true, 80, 26, 10));
  EXPECT_EQ(filled->height(), 26);
  EXPECT_EQ(filled->minimumWidth(), 80);
  EXPECT_EQ(filled->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_TRUE(filled->styleSheet().contains(QStringLiteral("background: %1").arg(theme::under_white(TEAL))));
  EXPECT_TRUE(filled->styleSheet().contains("padding: 0 10px"));
  std::unique_ptr<QPushButton> outlined(small_button(QStringLiteral("Copy")));
  EXPECT_TRUE(outlined->styleSheet().contains(theme::MUTED + QStringLiteral("22")));
  // Without a width argument no upper limit is set; this is Qt's own default maximum.
  EXPECT_EQ(outlined->maximumWidth(), QWIDGETSIZE_MAX);

  auto* a = new QLabel(QStringLiteral("a"));
  auto* b = new QLabel(QStringLiteral("b"));
  // A null entry stands for a stretch, so the row has three layout items though only two widgets.
  // The four numbers are the left, top, right and bottom margins.
  std::unique_ptr<QWidget> row(hbox({a, nullptr, b}, 4, {1, 2, 3, 4}));
  auto* layout = static_cast<QHBoxLayout*>(row->layout());
  ASSERT_EQ(layout->count(), 3);
  EXPECT_NE(layout->itemAt(1)->spacerItem(), nullptr);
  EXPECT_EQ(layout->spacing(), 4);
  EXPECT_EQ(layout->contentsMargins(), QMargins(1, 2, 3, 4));

  auto* wide = small_button(QStringLiteral("A fairly wide button"));
  std::unique_ptr<QWidget> host(cell_host(wide));
  // The host asks for the button's full width plus the item padding, so a column sized to its
  // contents does not cut the button off.
  EXPECT_GE(host->minimumWidth(), wide->sizeHint().width() + ITEM_PAD_PX);
}

TEST(WendrelRows, OnlyChangedRowsAreRewritten) {
  std::unique_ptr<QTableWidget> table(make_table({QStringLiteral("A"), QStringLiteral("B")}));
  // What the table shows now, kept by the caller. apply_rows compares the new rows with it,
  // rewrites the rows that differ and brings it up to date, so the same vector has to be passed
  // for the same table on every call.
  std::vector<RowContent> shown;
  std::vector<RowContent> rows;
  const auto make_cell = [](const QString& text, const QString& color = {}) {
    CellContent c;
    c.text = text;
    c.color = color;
    return c;
  };
  for (int i = 0; i < 5; ++i)
    rows.push_back({make_cell(QString::number(i), QStringLiteral("MUTED")), make_cell(QStringLiteral("x"))});
  // Nothing has been shown yet, so all five rows count as changed.
  EXPECT_EQ(apply_rows(table.get(), shown, rows), 5);
  QTableWidgetItem* untouched = table->item(0, 0);
  EXPECT_EQ(apply_rows(table.get(), shown, rows), 0);
  // Pointer equality proves that the item was left alone, not replaced by an equal one.
  EXPECT_EQ(table->item(0, 0), untouched);
  rows[3][1].text = QStringLiteral("y");
  // One cell of row 3 differs, and the count is of rows, not cells.
  EXPECT_EQ(apply_rows(table.get(), shown, rows), 1);
  EXPECT_EQ(table->item(0, 0), untouched);
  EXPECT_EQ(table->item(3, 1)->text(), "y");
  EXPECT_EQ(table->item(2, 0)->foreground().color(), QColor(theme::MUTED));
  rows.resize(2);
  // Dropping rows shortens the table but rewrites none of those that stay, so the count is 0.
  EXPECT_EQ(apply_rows(table.get(), shown, rows), 0);
  EXPECT_EQ(table->rowCount(), 2);
}

namespace {

// Counts the cells measured: a column sized to its contents asks the delegate for every row.
class CountingDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    ++measured;
    return QStyledItemDelegate::sizeHint(option, index);
  }
  // Mutable because sizeHint is const in Qt and still has to count.
  mutable int measured = 0;
};

// Counts the header minimum worked out from the style: Qt asks for the header margin without an
// option only there.
class MarginCounter : public QProxyStyle {
 public:
  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    if (metric == PM_HeaderMargin && !option) ++asked;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
  mutable int asked = 0;
};

// Collects the region painted on the watched widget, in that widget's coordinates, and the number
// of paint events. The filter returns false, so painting goes on as usual. Reset both members
// before the step to be observed; regions add up across events.
class PaintSpy : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      painted += static_cast<QPaintEvent*>(event)->region();
      ++paints;
    }
    return false;
  }
  QRegion painted;
  int paints = 0;
};

// A shown table of `rows` rows and three columns, filled and measured.
struct ShownTable {
  explicit ShownTable(int rows) {
    auto* layout = new QVBoxLayout(&host);
    table = make_table({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
    layout->addWidget(table);
    // setItemDelegate does not take ownership; the table given as parent deletes the delegate.
    delegate = new CountingDelegate(table);
    table->setItemDelegate(delegate);
    bulk_fill(table, [&] {
      table->setRowCount(rows);
      // The values start at 1000 and rise by 10 a row, so with 60 rows the largest is 1592 and
      // every text has four digits. The tests rely on that equal length.
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 3; ++c) table->setItem(r, c, cell(QString::number(1000 + r * 10 + c)));
    });
    host.resize(600, 400);
    // Showing the window and turning the loop lets the first layout and measurement finish, so
    // they are not counted against a test.
    host.show();
    QCoreApplication::processEvents();
  }
  int width(int column) const { return table->horizontalHeader()->sectionSize(column); }
  int content(int column) const { return static_cast<QAbstractItemView*>(table)->sizeHintForColumn(column); }

  // Owns the table through its layout, so the raw pointers below stay valid as long as this struct
  // does.
  QWidget host;
  QTableWidget* table = nullptr;
  CountingDelegate* delegate = nullptr;
};

}  // namespace

TEST(WendrelTable, ColumnsAreMeasuredWhenAWidthCanChangeNotOnEveryWrite) {
  ShownTable t(60);
  EXPECT_EQ(t.table->horizontalHeader()->sectionResizeMode(1), QHeaderView::ResizeToContents);
  const int before = t.width(1);
  EXPECT_GE(before, t.content(1));

  // Prices of the same length: each written cell is looked at once, no column is measured again.
  t.delegate->measured = 0;
  for (int r = 0; r < 20; ++r) t.table->item(r, 1)->setText(QString::number(2000 + r));
  t.table->item(5, 2)->setForeground(QColor(ROSE));
  // Twenty writes allow twenty looks. Measuring even one column would take 60 more, and the colour
  // set in column 2 must add nothing.
  EXPECT_LE(t.delegate->measured, 20);
  EXPECT_EQ(t.width(1), before);

  // Longer texts widen their column once the writes are done, measured once; the other columns
  // are not measured.
  t.delegate->measured = 0;
  for (int r = 10; r < 20; ++r) t.table->item(r, 1)->setText(QStringLiteral("12345678901%1").arg(r));
  // Still the old width: the change is noted during the writes and acted on when the loop turns,
  // so ten writes lead to one measurement.
  EXPECT_EQ(t.width(1), before);
  QCoreApplication::processEvents();
  EXPECT_GT(t.width(1), before);
  EXPECT_GE(t.width(1), t.content(1));
  // Ten looks at the written cells and one pass over the 60 rows of column 1; a pass over another
  // column would go beyond this.
  EXPECT_LE(t.delegate->measured, 10 + 60);

  // Back to their old length: the column narrows again.
  for (int r = 10; r < 20; ++r) t.table->item(r, 1)->setText(QString::number(2000 + r));
  VL_TRY_COMPARE(t.width(1), before);

  // A new item of the same length in a heavier font widens it.
  t.table->setItem(9, 1, cell(QStringLiteral("2009"), {}, true));
  QCoreApplication::processEvents();
  QFont bold = t.table->font();
  bold.setBold(true);
  // Some fonts draw bold digits no wider than regular ones. There the column has no reason to
  // grow, so growth is asked for only where the metrics differ.
  if (QFontMetrics(bold).horizontalAdvance(QStringLiteral("2009")) > t.table->fontMetrics().horizontalAdvance("2009")) {
    EXPECT_GT(t.width(1), before);
  }
  EXPECT_GE(t.width(1), t.content(1));

  // So do wider letters of the same length.
  const int bold_width = t.width(1);
  // Four characters like the text it replaces, so a check that compared lengths alone would miss
  // it.
  t.table->item(3, 1)->setText(QStringLiteral("WWWW"));
  QCoreApplication::processEvents();
  EXPECT_GT(t.width(1), bold_width);
  EXPECT_GE(t.width(1), t.content(1));

  // Rows added outside a fill are measured with the rest.
  t.table->setRowCount(61);
  t.table->setItem(60, 0, cell(QString(30, QLatin1Char('x'))));
  QCoreApplication::processEvents();
  EXPECT_GE(t.width(0), t.content(0));
  // Guards against both sides being wrong together: the content width must at least cover the text
  // itself.
  EXPECT_GE(t.content(0), QFontMetrics(t.table->font()).horizontalAdvance(QString(30, QLatin1Char('x'))));
}

TEST(WendrelTable, AFillMeasuresItsColumnsOnceAfterwards) {
  ShownTable t(60);
  t.delegate->measured = 0;
  bulk_fill(t.table, [&] {
    // Six digits now instead of four, so every column has to widen. The last cell holds 100000 +
    // 590 + 2 = 100592, the text used in the wait below.
    for (int r = 0; r < 60; ++r)
      for (int c = 0; c < 3; ++c) t.table->setItem(r, c, cell(QString::number(100000 + r * 10 + c)));
  });
  VL_TRY_VERIFY(t.width(2) >= t.content(2) && t.width(2) >= QFontMetrics(t.table->font()).horizontalAdvance("100592"));
  QCoreApplication::processEvents();
  // Each column once (the view measures every row of it), not once per cell written.
  EXPECT_LE(t.delegate->measured, 3 * 60);

  // A refill that changes one price keeps every column's width: only that cell is looked at.
  const int wide = t.width(2);
  t.delegate->measured = 0;
  // The cell held 100042, so the new text has the same length and no wider digits to make room
  // for.
  bulk_fill(t.table, [&] { t.table->setItem(4, 2, cell(QStringLiteral("100043"))); });
  QCoreApplication::processEvents();
  EXPECT_LE(t.delegate->measured, 1);
  EXPECT_EQ(t.width(2), wide);
  // One that lengthens a text measures that column again.
  bulk_fill(t.table, [&] { t.table->setItem(4, 2, cell(QStringLiteral("100043000000"))); });
  VL_TRY_VERIFY(t.width(2) > wide);
  EXPECT_GE(t.width(2), t.content(2));
}

TEST(WendrelTable, HeaderMinimumIsTheStylesFigureKeptAsANumber) {
  ShownTable t(3);
  QHeaderView* header = t.table->horizontalHeader();
  const int kept = header->minimumSectionSize();
  // In Qt a minimum of -1 means the style's default, worked out on each request. Getting the same
  // figure shows that the stored number equals it; the number is then put back.
  header->setMinimumSectionSize(-1);
  EXPECT_EQ(header->minimumSectionSize(), kept);
  header->setMinimumSectionSize(kept);

  // Another font: the figure follows it, as the style's own would.
  QFont big = header->font();
  big.setPointSize(big.pointSize() * 3);
  header->setFont(big);
  const int followed = header->minimumSectionSize();
  EXPECT_GT(followed, kept);
  header->setMinimumSectionSize(-1);
  EXPECT_EQ(header->minimumSectionSize(), followed);
  header->setMinimumSectionSize(followed);

  // Cells written: the style is not asked again.
  MarginCounter style;
  // The header does not own the style, and this one on the stack is destroyed before the table. It
  // therefore has to be taken off again below, before the test ends.
  header->setStyle(&style);
  const int after_restyle = header->minimumSectionSize();
  // Restyling itself asks for the margin, so counting starts after it.
  style.asked = 0;
  for (int r = 0; r < 3; ++r) t.table->item(r, 0)->setText(QStringLiteral("x%1").arg(r));
  EXPECT_EQ(style.asked, 0);
  EXPECT_EQ(header->minimumSectionSize(), after_restyle);
  header->setStyle(nullptr);

  // A minimum the caller chose stays through a font change.
  header->setMinimumSectionSize(20);
  header->setFont(t.table->font());
  EXPECT_EQ(header->minimumSectionSize(), 20);
}

TEST(WendrelTable, AFillRepaintsOnlyTheCellsItChanged) {
  ShownTable t(10);
  PaintSpy spy;
  // An item view paints its cells on the viewport, not on the table widget itself.
  t.table->viewport()->installEventFilter(&spy);
  const QRect all = t.table->viewport()->rect();

  // The cell held 1041; a text of the same length keeps the column's width, since a resize would
  // move the neighbours and repaint them as well.
  bulk_fill(t.table, [&] { t.table->item(4, 1)->setText(QStringLiteral("1042")); });
  EXPECT_TRUE(t.table->updatesEnabled());
  // Painting follows on a later turn of the loop, so the region is complete only once an event has
  // been seen.
  VL_TRY_VERIFY(spy.paints > 0);
  const QRect changed = t.table->visualRect(t.table->model()->index(4, 1));
  EXPECT_TRUE(changed.contains(spy.painted.boundingRect()))
      << spy.painted.boundingRect().width() << "x" << spy.painted.boundingRect().height();

  // Rows added or removed: all of it.
  spy.painted = QRegion();
  spy.paints = 0;
  // Going from ten rows to six leaves an empty area below, which has to be cleared, so the whole
  // viewport is expected.
  bulk_fill(t.table, [&] { t.table->setRowCount(6); });
  VL_TRY_VERIFY(spy.paints > 0);
  EXPECT_EQ(spy.painted.boundingRect(), all);

  // A hosted widget changed inside a fill is painted, and so is the cell of one removed.
  auto* label = new QLabel(QStringLiteral("old"));
  t.table->setCellWidget(2, 2, cell_host(label));
  QWidget* gone = cell_host(small_button(QStringLiteral("Exit")));
  t.table->setCellWidget(3, 2, gone);
  QCoreApplication::processEvents();
  // The label gets paint events of its own, which the filter on the viewport does not receive.
  PaintSpy label_spy;
  label->installEventFilter(&label_spy);
  spy.painted = QRegion();
  bulk_fill(t.table, [&] { label->setText(QStringLiteral("new")); });
  VL_TRY_VERIFY(label_spy.paints > 0);
  spy.painted = QRegion();
  bulk_fill(t.table, [&] {
    // Removing a cell widget deletes it later; hiding it first makes it vanish at once, and its
    // cell must then be repainted although no item in it changed.
    gone->hide();
    t.table->removeCellWidget(3, 2);
  });
  VL_TRY_VERIFY(spy.painted.contains(t.table->visualRect(t.table->model()->index(3, 2)).center()));
}

TEST(WendrelTable, ClearedCellWidgetsAreHiddenAtOnce) {
  ShownTable t(2);
  auto* button = small_button(QStringLiteral("Exit"), ROSE);
  t.table->setCellWidget(1, 2, cell_host(button));
  QCoreApplication::processEvents();
  ASSERT_TRUE(button->isVisible());
  QPointer<QPushButton> watch(button);
  clear_cell_widgets(t.table);
  // Ensures that the next check reads a live button, still waiting to be deleted and already out
  // of sight.
  ASSERT_FALSE(watch.isNull());  // deleted on a later turn of the loop
  EXPECT_FALSE(button->isVisible());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(watch.isNull());
}

// Stored stamps are India's wall time; the terminal shows them as stored whatever the machine's
// zone (a machine in New York or on UTC must not move them).
TEST(WendrelFormat, StampsReadOnIndiasClock) {
  struct Case {
    // A POSIX zone rule, whose offset counts westwards: 5 means five hours behind UTC, and -5:30
    // is India, ahead of it. New York is given by name so that a summer date falls under daylight
    // saving.
    const char* tz;
    const char* stamp;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", "2026-12-15T22:47:00.123", "15 Dec 22:47:00"},
      {"<-05>5", "2026-12-15T23:00:00", "15 Dec 23:00:00"},
      {"America/New_York", "2026-07-01T00:10:00", "01 Jul 00:10:00"},
      {"<+0530>-5:30", "2026-12-16T09:15:02", "16 Dec 09:15:02"},
      {"UTC0", "not a time", "not a time"},
  };
  for (const Case& c : cases) {
    // Has to be a named object: the zone must stay in force while the next line formats the stamp,
    // and an unnamed temporary would be gone by then. The fraction of a second is dropped, and
    // text that is no stamp comes back unchanged.
    const velmora::test::MachineZone zone(c.tz);
    EXPECT_EQ(india_time(c.stamp, QStringLiteral("dd MMM HH:mm:ss")), QString::fromLatin1(c.want)) << c.tz;
  }
}

// A panel destroyed while one of its editors holds the focus: the editor's editingFinished never
// reaches the panel being torn down.
TEST(WendrelPanel, AnEditorLosingTheFocusInTeardownReachesNothing) {
  auto* panel = new Panel(QStringLiteral("Entries"));
  auto* edit = new QLineEdit(panel);
  panel->body->addWidget(edit);
  int reached = 0;
  // The panel as context does not cut this connection early enough by itself. Qt drops it in the
  // QObject destructor, and by then the widget destructor has already dealt with focus and
  // children.
  QObject::connect(edit, &QLineEdit::editingFinished, panel, [&] { ++reached; });
  panel->show();
  QApplication::setActiveWindow(panel);
  // Focus needs an active window. Without it the editor would have nothing to lose, and the test
  // would pass without testing anything.
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel));
  edit->setFocus();
  ASSERT_TRUE(edit->hasFocus());
  // Typing leaves an edit to be finished, so losing the focus has a reason to emit the signal.
  QTest::keyClicks(edit, QStringLiteral("12"));
  // Deleted by hand, because the destruction itself is what is being tested; the editor goes with
  // it as a child.
  delete panel;
  EXPECT_EQ(reached, 0);
}
