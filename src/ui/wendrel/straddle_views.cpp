/*
 * Builds the rows of the combined Straddle and Strangle table from a chain view and paints them
 * into one QTableWidget, along with cell helpers that work on whatever table they are given. A
 * draw turns the view into combo rows, reduces each row to a shape holding what its widgets depend
 * on, and compares those shapes with the ones kept from the last draw. Rows whose shape differs
 * get new widgets, while texts go through a writer that changes an item only where it differs.
 * Button presses leave as a signal carrying both strikes and the side. Scrolling to the
 * at-the-money row is keyed separately, so a plain price update leaves the scroll position alone.
 */
#include "ui/wendrel/straddle_views.h"

#include "runtime/wendrel_service.h"
#include "ui/theme.h"
#include "ui/wendrel/chain_cell_delegate.h"
#include "ui/wendrel/chain_header.h"
#include "ui/wendrel/common.h"

#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <optional>

namespace velmora::ui::wendrel {
namespace {

constexpr int COMBO_ROW_H = 30;
// These follow the order of COMBO_HEADERS and must stay contiguous: the constructor loops from
// C_LABEL to C_SUM, and draw writes the three price texts at C_CE + k.
constexpr int C_LABEL = 0, C_CE = 1, C_PE = 2, C_SUM = 3, C_BS = 4;

// The strike is matched as an exact double, so a marker counts only if its key holds the very
// value the chain row has. An entry with quantity 0 counts as no marker; a negative one counts.
bool marked(const Markers& markers, double strike, const char* type) {
  const auto it = markers.find(MarkerKey{strike, type});
  return it != markers.end() && it->second != 0;
}

// Takes the CE side of one row and the PE side of another. A straddle passes the same row twice, a
// strangle two rows at mirrored places around the money.
ComboRow pair_row(QString label, const marketdata::ChainRow& ce_row, const marketdata::ChainRow& pe_row, bool atm) {
  ComboRow r;
  r.label = std::move(label);
  r.ce_strike = ce_row.strike;
  r.pe_strike = pe_row.strike;
  r.title = strike_label(r.ce_strike) + QStringLiteral(" CE + ") + strike_label(r.pe_strike) + QStringLiteral(" PE");
  r.ce = ce_row.ce;
  r.pe = pe_row.pe;
  r.atm = atm;
  return r;
}

}  // namespace

QString strike_label(double strike) { return QString::fromStdString(runtime::strike_text(strike)); }

QColor atm_tint() { return QColor(0xef, 0x44, 0x44, 30); }

// The tint is translucent, while name() yields a plain #rrggbb without alpha, so the tint is
// blended over each ground by hand first. With alpha 30/255, about 0.118, a red channel of 239
// over a ground of 16 becomes about 42. The readable red is then chosen against all the blended
// grounds together.
QString atm_text() {
  const QColor tint = atm_tint();
  const double a = tint.alphaF();
  QStringList grounds;
  for (const QString& ground : {theme::BG, theme::SURFACE, theme::SURFACE_2}) {
    const QColor g(ground);
    grounds << QColor::fromRgbF(static_cast<float>(tint.redF() * a + g.redF() * (1 - a)),
                                static_cast<float>(tint.greenF() * a + g.greenF() * (1 - a)),
                                static_cast<float>(tint.blueF() * a + g.blueF() * (1 - a)))
                   .name();
  }
  return theme::readable(WENDREL_RED, grounds);
}

QString premium_text(const std::optional<marketdata::Quote>& q) {
  const auto ltp = q ? q->ltp() : std::nullopt;
  return ltp ? fmt(ltp, 2) : QStringLiteral("-");
}

QPushButton* stage_button(const QString& text, bool buy) {
  auto* b = new QPushButton(text);
  b->setObjectName(buy ? QStringLiteral("chainBuy") : QStringLiteral("chainSell"));
  b->setFixedSize(24, 24);
  b->setIconSize(QSize(0, 0));  // no icon: spares a style look-up on every size and paint query
  b->setCursor(Qt::PointingHandCursor);
  // Staged legs go out with the next PLACE ORDER: a Space on a B or S the focus fell onto would
  // stage a leg nobody chose, so they are pressed with the mouse only.
  return mouse_only(b);
}

QString stage_button_sheet() {
  QString sheet;
  for (const auto& [name, colour] :
       {std::pair{QStringLiteral("chainBuy"), TEAL}, std::pair{QStringLiteral("chainSell"), AMBER}}) {
    const auto [r, g, b] = theme::rgb(colour);
    // The two-argument arg() fills %1 and %2 in one pass, and each later arg() fills the lowest
    // place left, so r, g and b must follow in this order. Alpha 85 of 255 is the third of full
    // strength used when disabled.
    sheet += QStringLiteral(
                 "QPushButton#%1 { background: %2; color: #ffffff; border: none; border-radius: 4px;"
                 " font-size: 11px; font-weight: 700; padding: 0px; }"
                 "QPushButton#%1:disabled { background: rgba(%3, %4, %5, 85); }")
                 .arg(name, theme::under_white(colour))
                 .arg(r)
                 .arg(g)
                 .arg(b);
  }
  return sheet;
}

namespace {

// The B and S pair of one cell, centred, placed by hand: a box layout per cell would be asked for
// size hints again for each of the hundreds of cells a rebuild makes.
class StagePair : public QWidget {
 public:
  // Reparenting hands both buttons to the pair, so deleting the pair deletes them too.
  StagePair(QPushButton* buy, QPushButton* sell) : buy_(buy), sell_(sell) {
    buy_->setParent(this);
    sell_->setParent(this);
  }
  // The view gives a cell's widget the cell less its text padding; a column sized to its contents
  // must leave the pair its own width after that.
  QSize sizeHint() const override { return {stage_pair_width(), 2 + 24 + 2}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // The buttons and their gap take 51 px. In a cell of 80 x 30, x is 14 and y is 3, so B sits at
    // 14 and S at 41. In a cell narrower than 51 px x stays 0, which cuts off S rather than B.
    const int x = std::max(0, (width() - (24 + 3 + 24)) / 2);
    const int y = std::max(2, (height() - 24) / 2);
    buy_->move(x, y);
    sell_->move(x + 24 + 3, y);
  }

 private:
  QPushButton* buy_;
  QPushButton* sell_;
};

}  // namespace

QWidget* stage_pair(QPushButton* buy, QPushButton* sell) { return new StagePair(buy, sell); }

int stage_pair_width() { return 2 + 24 + 3 + 24 + 2 + ITEM_PAD_PX; }

void fix_min_sections(QTableWidget* table) {
  table->horizontalHeader()->setMinimumSectionSize(20);
  table->verticalHeader()->setMinimumSectionSize(1);
}

void drop_cell_widget(QTableWidget* table, int row, int column) {
  if (QWidget* old = table->cellWidget(row, column)) {
    old->hide();
    table->removeCellWidget(row, column);
  }
}

void put_cell_widget(QTableWidget* table, int row, int column, QWidget* widget) {
  drop_cell_widget(table, row, column);
  table->setCellWidget(row, column, widget);
}

void drop_cell_widgets(QTableWidget* table) {
  for (int r = 0; r < table->rowCount(); ++r)
    for (int c = 0; c < table->columnCount(); ++c) drop_cell_widget(table, r, c);
}

// An existing item keeps the font and alignment it was made with, so a caller that needs others
// must take the item out first. Going from "99.50" to "98.10" returns false; going to "100.50"
// returns true, since the length went from 5 to 6.
bool put_text(QTableWidget* table, int row, int column, const TextCell& s) {
  drop_cell_widget(table, row, column);
  QTableWidgetItem* item = table->item(row, column);
  if (!item) {
    item = cell(s.text, s.color, s.bold, s.align, s.mono, s.valign);
    if (!s.tip.isEmpty()) item->setToolTip(s.tip);
    if (s.background) item->setBackground(*s.background);
    table->setItem(row, column, item);
    return true;
  }
  bool longer_or_shorter = false;
  const QString shown = item->text();
  if (shown != s.text) {
    longer_or_shorter = shown.size() != s.text.size();
    item->setText(s.text);
  }
  // An empty colour becomes a default brush, which clears a colour set earlier instead of leaving
  // it behind.
  const QBrush fg = s.color.isEmpty() ? QBrush() : QBrush(QColor(s.color));
  if (item->foreground() != fg) item->setForeground(fg);
  if (item->toolTip() != s.tip) item->setToolTip(s.tip);
  // Without a background the default brush is compared, so a row that is no longer at the money
  // loses its tint here.
  const QBrush bg = s.background ? QBrush(*s.background) : QBrush();
  if (item->background() != bg) item->setBackground(bg);
  return longer_or_shorter;
}

std::vector<ComboRow> straddle_rows(const marketdata::ChainView& view) {
  std::vector<ComboRow> out;
  out.reserve(view.rows.size());
  // Rows without quotes are kept, unlike in the strangle; their premiums show as "-".
  for (const auto& row : view.rows) out.push_back(pair_row(strike_label(row.strike), row, row, row.is_atm));
  return out;
}

// With strikes 100, 110, 120 (ATM), 130, 140 and each_side 2, OTM 2 pairs CE 140 with PE 100, OTM
// 1 CE 130 with PE 110, and ITM 1 CE 110 with PE 130. An each_side of 0 leaves at most the ATM
// row.
std::vector<ComboRow> strangle_rows(const marketdata::ChainView& view, int each_side) {
  const auto& rows = view.rows;
  // rows.size() stands for "no ATM row found"; an empty view ends up there as well.
  std::size_t atm = rows.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].is_atm) {
      atm = i;
      break;
    }
  }
  std::vector<ComboRow> out;
  if (atm == rows.size()) return out;
  // Signed, because a - k may fall below 0 near the low end of the ladder; an unsigned index would
  // wrap round instead of failing the range test in add.
  const auto a = static_cast<long long>(atm);
  const auto n = static_cast<long long>(rows.size());
  // Places count listed strikes, never strike intervals, so an uneven ladder pairs by position.
  const auto add = [&](QString label, long long ce_at, long long pe_at, bool is_atm) {
    if (ce_at < 0 || ce_at >= n || pe_at < 0 || pe_at >= n) return;
    const auto& ce_row = rows[static_cast<std::size_t>(ce_at)];
    const auto& pe_row = rows[static_cast<std::size_t>(pe_at)];
    if (!ce_row.ce || !pe_row.pe) return;
    out.push_back(pair_row(std::move(label), ce_row, pe_row, is_atm));
  };
  for (long long k = each_side; k >= 1; --k) add(QStringLiteral("OTM %1").arg(k), a + k, a - k, false);
  add(QStringLiteral("ATM"), a, a, true);
  for (long long k = 1; k <= each_side; ++k) add(QStringLiteral("ITM %1").arg(k), a - k, a + k, false);
  return out;
}

StraddleViews::StraddleViews(QObject* parent) : QObject(parent) {
  combo = make_table(COMBO_HEADERS, COMBO_ROW_H);
  combo->setObjectName(QStringLiteral("chainCombo"));
  {
    // CE and PE keep their side colours in the header.
    auto* own = new ChainHeader(combo);
    // The header is replaced before anything else touches it: the resize modes and minimum section
    // size set below belong to the header object and would be lost with the old one.
    combo->setHorizontalHeader(own);
    own->setSectionResizeMode(QHeaderView::Stretch);
    own->setStretchLastSection(false);
  }
  fix_min_sections(combo);
  combo->setItemDelegate(new ChainCellDelegate(combo));
  combo->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  combo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  combo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* header = combo->horizontalHeader();
  for (int c = C_LABEL; c <= C_SUM; ++c) header->setSectionResizeMode(c, QHeaderView::Stretch);
  // A pair's width, set after each pass that builds pairs, not measured by the header per price.
  header->setSectionResizeMode(C_BS, QHeaderView::Fixed);
  combo->horizontalHeaderItem(C_CE)->setForeground(QColor(CYAN));
  combo->horizontalHeaderItem(C_PE)->setForeground(QColor(AMBER_TXT));
}

// The shapes go together with the rows, so the next draw treats each row as new and rebuilds its
// widgets. The centring key stays, so drawing the same chain again does not scroll unless
// forget_centre was called.
void StraddleViews::clear() {
  drop_cell_widgets(combo);
  combo->setRowCount(0);
  shapes_.clear();
}

void StraddleViews::draw(const marketdata::ChainView& view, const QString& view_key, int each_side, const Markers& held,
                         const Markers& staged) {
  const bool strangle = view_key == QLatin1String("strangle");
  const QString first = strangle ? QStringLiteral("Strikes") : QStringLiteral("Strike");
  auto* head = combo->horizontalHeaderItem(C_LABEL);
  // The shown text is upper case, so the caption as written is kept in the user role and compared
  // there; the header is rewritten only when the view changes.
  if (head->data(Qt::UserRole).toString() != first) {
    head->setText(first.toUpper());
    head->setData(Qt::UserRole, first);
  }

  const std::vector<ComboRow> rows = strangle ? strangle_rows(view, each_side) : straddle_rows(view);
  std::vector<Shape> shapes;
  shapes.reserve(rows.size());
  for (const auto& r : rows) {
    Shape s;
    s.label = r.label;
    s.ce_strike = r.ce_strike;
    s.pe_strike = r.pe_strike;
    s.atm = r.atm;
    // Only whether both legs have a price enters the shape, not the prices, so a tick from 101.5
    // to 102 rebuilds nothing, while a first price does, and enables the buttons.
    s.priced = r.ce && r.ce->ltp() && r.pe && r.pe->ltp();
    // One marked leg is enough for a ring, and a held leg wins over a staged one.
    if (marked(held, r.ce_strike, "CE") || marked(held, r.pe_strike, "PE"))
      s.ring = EMERALD;
    else if (marked(staged, r.ce_strike, "CE") || marked(staged, r.pe_strike, "PE"))
      s.ring = STAGED_ORANGE;
    shapes.push_back(std::move(s));
  }

  bool structural = shapes.size() != shapes_.size();
  for (std::size_t i = 0; !structural && i < shapes.size(); ++i) structural = shapes_[i] != shapes[i];
  {
    // A price-only pass writes texts alone, so only the cells whose text changed are repainted;
    // its columns either stretch or hold widgets of a fixed size, so nothing needs measuring.
    std::optional<BulkFill> fill;
    // Held for a structural pass only, and released at the end of this block, before the B / S
    // column is resized.
    if (structural) fill.emplace(combo);
    // A changed row count drops all widgets and shapes, so the whole table is rebuilt. With the
    // count unchanged, only the rows whose shape differs are.
    if (shapes.size() != shapes_.size()) {
      drop_cell_widgets(combo);
      combo->setRowCount(static_cast<int>(shapes.size()));
      shapes_.clear();
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const int r = static_cast<int>(i);
      const ComboRow& row = rows[i];
      const Shape& shape = shapes[i];
      // shapes_ still holds the previous draw here and may just have been emptied, so the size
      // test has to come before the index.
      const bool fresh = i >= shapes_.size() || shapes_[i] != shape;
      const QString text_colour = row.atm ? WENDREL_RED : theme::TEXT;

      if (!shape.ring.isEmpty()) {
        if (fresh) {
          // The item is removed so that its text is not painted beneath the label. takeItem hands
          // over ownership, hence the delete, which does nothing on null. When the ring goes away,
          // put_text drops the label and makes a new item.
          delete combo->takeItem(r, C_LABEL);
          auto* label = new QLabel(row.label);
          label->setAlignment(Qt::AlignCenter);
          label->setToolTip(row.title);
          label->setStyleSheet(QStringLiteral("QLabel { border: 1px solid %1; border-radius: 3px; font-weight: 700;"
                                              " font-family: %2; color: %3; background: transparent; }")
                                   .arg(shape.ring, MONO_CSS, text_colour));
          put_cell_widget(combo, r, C_LABEL, label);
        }
      } else {
        TextCell t{row.label, text_colour, true, QStringLiteral("center"), true};
        t.tip = row.title;
        if (row.atm) t.background = atm_tint();
        put_text(combo, r, C_LABEL, t);
      }

      const auto ce = row.ce ? row.ce->ltp() : std::nullopt;
      const auto pe = row.pe ? row.pe->ltp() : std::nullopt;
      // priced is true only when both legs have a last price, so both optionals can be
      // dereferenced.
      const QString sum = shape.priced ? fmt(*ce + *pe, 2) : QStringLiteral("-");
      const QString texts[] = {premium_text(row.ce), premium_text(row.pe), sum};
      for (int k = 0; k < 3; ++k) {
        TextCell t{texts[k], theme::TEXT, true, QStringLiteral("center"), true};
        t.tip = row.title;
        put_text(combo, r, C_CE + k, t);
      }

      if (fresh) {
        auto* buy = stage_button(QStringLiteral("B"), true);
        auto* sell = stage_button(QStringLiteral("S"), false);
        buy->setEnabled(shape.priced);
        sell->setEnabled(shape.priced);
        buy->setToolTip(QStringLiteral("Buy ") + row.title);
        sell->setToolTip(QStringLiteral("Sell ") + row.title);
        // Copied for the lambdas: row refers into a vector that is gone once draw returns, while
        // the buttons live on. The strikes are part of the shape, so a row with other strikes gets
        // new buttons.
        const double ce_strike = row.ce_strike, pe_strike = row.pe_strike;
        connect(buy, &QPushButton::clicked, this, [this, ce_strike, pe_strike] {
          Q_EMIT stage_both_requested(ce_strike, pe_strike, QStringLiteral("buy"));
        });
        connect(sell, &QPushButton::clicked, this, [this, ce_strike, pe_strike] {
          Q_EMIT stage_both_requested(ce_strike, pe_strike, QStringLiteral("sell"));
        });
        put_cell_widget(combo, r, C_BS, stage_pair(buy, sell));
      }
    }
    // Stored only after the loop, which compares against the old shapes.
    shapes_ = std::move(shapes);
  }
  if (structural) {
    auto* header = combo->horizontalHeader();
    header->resizeSection(C_BS, std::max(stage_pair_width(), header->sectionSizeHint(C_BS)));
  }

  // Looked up in the view rather than in the rows, since a strangle leaves out its ATM rung when a
  // quote is missing there.
  std::optional<double> atm_strike;
  for (const auto& r : view.rows) {
    if (r.is_atm) {
      atm_strike = r.strike;
      break;
    }
  }
  // Another view, underlying, expiry, row count or ATM strike centres the table again; with all of
  // them equal, the user's own scrolling is kept.
  CentreKey key{view_key, view.underlying, view.expiry, static_cast<int>(rows.size()), atm_strike};
  if (centre_key_ != key) {
    centre_key_ = std::move(key);
    int at = -1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].atm) {
        at = static_cast<int>(i);
        break;
      }
    }
    if (at >= 0) {
      QPointer<QTableWidget> table = combo;
      // Runs once control is back in the event loop. Another draw or a clear may come first and
      // leave fewer rows, so the table and the row are checked again then.
      QTimer::singleShot(0, combo, [table, at] {
        if (!table || at >= table->rowCount()) return;
        // The scroll range of rows just added is laid out lazily; lay it out before scrolling.
        table->doItemsLayout();
        table->scrollTo(table->model()->index(at, C_CE), QAbstractItemView::PositionAtCenter);
      });
    }
  }
}

}  // namespace velmora::ui::wendrel
