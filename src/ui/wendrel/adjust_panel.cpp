/*
 * Draws the table of live legs with a bulk bar under it, and turns clicks into signals without
 * acting on any order itself. Each render() stores the rows, reduces every leg to a Shape and
 * compares that with the Shape the table row was built from. A match only has its texts rewritten,
 * while a difference sends the row through build_row(), which creates its cells and buttons anew.
 * The vectors shapes_, qty_labels_ and custom_ run parallel to the table rows and must be resized
 * together with them. A theme change goes through _style(), which forgets the shapes and renders
 * again.
 */
#include "ui/wendrel/adjust_panel.h"
#include "ui/wendrel/chain_header.h"

#include "engine/json.h"
#include "ui/theme.h"
#include "ui/wendrel/cell_write.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDate>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyleOptionHeader>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

namespace velmora::ui::wendrel {
namespace {

// Left and right margin around a control in its cell, so a 28 px shift button asks for a column of
// 28 + 2 + 2 = 32 px.
constexpr int HOST_PAD_PX = 2;
constexpr int SHIFT_BUTTON_W = 28;
constexpr int CUSTOM_W = 88;
// A minimum width, so the − and + beside the quantity stay where they are while its digits change
// within 48 px.
constexpr int QTY_LABEL_W = 48;

// Built on each call instead of being kept as a constant, so the text colour is the one of the
// theme in force.
QString qty_sheet() {
  return QStringLiteral("color: %1; font-size: 14px; font-weight: 700; font-family: %2; background: transparent;")
      .arg(theme::TEXT, MONO_CSS);
}

// Has to stay below ROW_HEIGHT: 28 px in a row of 34 leaves 6 px to spare.
constexpr int BUTTON_H = 28;
// Slack added to a figure column after the wider of its sample number and its heading has been
// measured.
constexpr int FIGURE_EXTRA_PX = 10;

const QString MINUS = QStringLiteral("\u2212");
const QString ELLIPSIS = QStringLiteral("\u2026");
const QString ROLLING = QStringLiteral("Rolling \u2192 ");
const QString CUSTOM = QStringLiteral("Custom");
const QString CUSTOM_TIP = QStringLiteral("Shift this leg straight to a listed strike on its own expiry");
const QString NO_LADDER_TIP =
    QStringLiteral("No strike ladder for this leg's expiry yet \u2014 the contract master is still loading");

// A button of the panel; it remembers how it was made so a theme change can restyle it. An empty
// colour is the theme's MUTED at the time.
QPushButton* button(const QString& text, const QString& color, int width, int height, int pad = 8) {
  // Every button of the panel changes an order: exits, shifts, levels, quantities and the bulk rolls.
  auto* b = mouse_only(small_button(text, color, false, width, height, pad));
  // The word MUTED is stored instead of the colour it stands for at this moment, because resheet()
  // has to look the colour up again after a theme change. Other colours are stored as given.
  b->setProperty("vl_color", color.isEmpty() ? QStringLiteral("MUTED") : color);
  b->setProperty("vl_pad", pad);
  return b;
}

// Builds a throwaway button with the remembered colour and padding, copies its style sheet and
// lets it be destroyed. The real button keeps its connections, size and enabled state. A button
// without the vl_color property was not made by button() and is left alone.
void resheet(QPushButton* b) {
  const QVariant c = b->property("vl_color");
  if (!c.isValid()) return;
  const QString color = c.toString() == QLatin1String("MUTED") ? theme::MUTED : c.toString();
  std::unique_ptr<QPushButton> fresh(
      small_button(b->text(), color, false, 0, b->height(), b->property("vl_pad").toInt()));
  b->setStyleSheet(fresh->styleSheet());
}

// Text of one key in the trade's raw JSON. A raw value that is not an object and a missing key
// both give an empty string, so callers need no check of their own.
std::string attr(const engine::Trade& t, const char* key) {
  if (!t.raw.is_object()) return {};
  const auto it = t.raw.find(key);
  return it == t.raw.end() ? std::string() : engine::json_text(*it);
}

// Numeric twin of attr(): a missing key, a value that is no number, an infinity or a NaN all come
// back as 0.
double attr_number(const engine::Trade& t, const char* key) {
  if (!t.raw.is_object()) return 0.0;
  const auto it = t.raw.find(key);
  if (it == t.raw.end()) return 0.0;
  const double v = engine::json_number(*it, 0.0);
  return std::isfinite(v) ? v : 0.0;
}

// As C's %g writes it: six significant digits, no trailing zeros.
QString strike_text(double v) { return QString::number(v, 'g', 6); }

// An absent or empty underlying falls back to the trade's symbol, so the Symbol cell and the
// strike lookup use the same name.
std::string underlying_of(const engine::Trade& t) {
  std::string u = attr(t, "underlying");
  return u.empty() ? t.symbol : u;
}

// Accepts surrounding spaces. No value means the text is not a valid date, and each caller then
// picks its own fallback.
std::optional<QDate> iso_date(const std::string& text) {
  const QDate d = QDate::fromString(QString::fromStdString(text).trimmed(), Qt::ISODate);
  if (!d.isValid()) return std::nullopt;
  return d;
}

// Turns "2031-01-07" into "07 Jan": the day is padded to two digits, the year is dropped and the
// month name comes from the table, so it does not follow the system language. Text that is no date
// is shown as it was stored.
QString expiry_text(const std::string& stored) {
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto d = iso_date(stored);
  if (!d) return QString::fromStdString(stored);
  return QStringLiteral("%1 %2").arg(d->day(), 2, 10, QLatin1Char('0')).arg(QLatin1String(MONTHS[d->month() - 1]));
}

// A stop loss or target counts as set only when it is finite and above zero; a stored 0 means the
// same as none.
bool has_level(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }

// Meant for one or two steps, as the plural "s" appears for exactly 2: "Shift 1 strike up", "Shift
// 2 strikes down".
QString shift_tip(int steps, const char* direction) {
  return QStringLiteral("Shift %1 strike%2 %3")
      .arg(steps)
      .arg(steps == 2 ? QStringLiteral("s") : QString(), QLatin1String(direction));
}

// Copies the runtime's figures into the panel's own type, so both set_unrealized() overloads end
// in the same drawing code.
std::vector<FigureItem> to_items(const std::vector<runtime::FigureItem>& figures) {
  std::vector<FigureItem> items;
  items.reserve(figures.size());
  for (const auto& f : figures) items.push_back(FigureItem{f.key, f.label, f.value});
  return items;
}

}  // namespace

const QString AdjustmentsPanel::EXIT_WAITING = QStringLiteral("Exit sent\u2026");
// The order has to match the Column enum entry for entry, because cells are addressed by the enum
// and headings by their position here. A new column needs both changed at the same place. CUSTOM
// is defined higher up in the same source, so it is already initialised when this list is built.
const QStringList AdjustmentsPanel::HEADERS{QStringLiteral("Exit"),         QStringLiteral("Symbol"),
                                            QStringLiteral("CE/PE"),        QStringLiteral("Entry Type"),
                                            QStringLiteral("Product"),      QStringLiteral("Entry (Avg)"),
                                            QStringLiteral("LTP"),          QStringLiteral("PNL"),
                                            QStringLiteral("\u00ab\u00ab"), QStringLiteral("\u00ab"),
                                            QStringLiteral("Current"),      QStringLiteral("\u00bb"),
                                            QStringLiteral("\u00bb\u00bb"), CUSTOM,
                                            QStringLiteral("Exit Qty"),     QStringLiteral("Exit 50%"),
                                            QStringLiteral("Qty"),          QStringLiteral("Add 50%"),
                                            QStringLiteral("Add Qty"),      QStringLiteral("SL / TGT"),
                                            QStringLiteral("Edit"),         QStringLiteral("Cancel"),
                                            QStringLiteral("Expiry"),       QStringLiteral("Client ID")};

// Builds the widgets first and styles them last. Until the first render() with a leg in it, the
// table is hidden, the hint is shown and the bulk buttons are off.
AdjustmentsPanel::AdjustmentsPanel(QWidget* parent) : Panel(QStringLiteral("Adjustments"), parent) {
  setMinimumHeight(MIN_HEIGHT_PX);

  table = make_table(HEADERS, ROW_HEIGHT);
  table->setParent(this);
  // The header is swapped before any resize mode is set, since the modes belong to the header
  // object and would go with the old one.
  auto* header = new ChainHeader(table);
  table->setHorizontalHeader(header);
  header->setSectionResizeMode(QHeaderView::ResizeToContents);
  header->setStretchLastSection(false);
  // Both ends are included. The first run covers Current as well, because it sits between the
  // shift buttons.
  const auto tint = [this](int from, int to, const QString& color) {
    for (int c = from; c <= to; ++c) table->horizontalHeaderItem(c)->setForeground(QColor(color));
  };
  tint(DOWN2_COL, CUSTOM_COL, SHIFT);
  tint(EXIT_QTY_COL, ADD_QTY_COL, INDIGO);
  tint(LEVELS_COL, CANCEL_COL, AMBER_TXT);
  body->addWidget(table, 1);

  empty_label = new QLabel(
      QStringLiteral("No positions yet.\nTap B or S on a strike to stage a leg, then Place Order above."), this);
  empty_label->setAlignment(Qt::AlignCenter);
  body->addWidget(empty_label);

  build_bulk_bar();
  // The bar is never narrower than its buttons, so the panel (and the window) keeps room for every
  // one of them whole: a button squeezed under its text would read as another word ("-50%" for
  // "+50%"), and one scrolled off the edge would be out of sight.
  bulk_scroll = new QScrollArea(this);
  bulk_scroll->setObjectName(QStringLiteral("bulkScroll"));
  bulk_scroll->setFrameShape(QFrame::NoFrame);
  bulk_scroll->setWidgetResizable(true);
  bulk_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  bulk_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  bulk_scroll->setWidget(bulk_bar);
  // Room for the horizontal scroll bar is reserved from the start. Without it the bar would cover
  // part of the buttons when it appears, and with vertical scrolling off they could not be brought
  // back into view.
  bulk_scroll->setFixedHeight(bulk_bar->sizeHint().height() +
                              bulk_scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 2);
  bulk_scroll->setMinimumWidth(bulk_bar->minimumSizeHint().width());
  body->addWidget(bulk_scroll);

  table->hide();
  for (auto* b : bulk_buttons) b->setEnabled(false);
  // Comes last because it styles the labels and buttons created above and measures the table's
  // headings.
  AdjustmentsPanel::_style();
}

// Must run before the scroll area takes bulk_bar as its widget. The groups sit between two
// stretches, which keeps them centred when the panel is wider than they are.
void AdjustmentsPanel::build_bulk_bar() {
  bulk_bar = new QWidget(this);
  bulk_bar->setObjectName(QStringLiteral("bulkBar"));
  auto* row = new QHBoxLayout(bulk_bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  row->addStretch(1);

  struct BulkButton {
    QString text, color, tip, kind;
    QVariant payload;
  };
  // Besides laying out the group, this registers its parts: the name in group_labels_, so _style()
  // can recolour it, and each button in bulk_buttons, so render() can switch it on and off.
  const auto add_group = [&](const QString& name, const std::vector<BulkButton>& buttons, bool gap_after) {
    auto* group = new QWidget(bulk_bar);
    auto* box = new QHBoxLayout(group);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(2);
    auto* label = new QLabel(name, group);
    group_labels_.push_back(label);
    box->addWidget(label);
    for (const auto& s : buttons) {
      auto* b = button(s.text, s.color, 0, 24, 4);
      b->setParent(group);
      b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);  // the text's width, never less
      b->setToolTip(s.tip);
      // The kind and payload are copied because s refers into a temporary vector that is gone once
      // the bar is built, while the click handler lives as long as the button.
      const QString kind = s.kind;
      const QVariant payload = s.payload;
      connect(b, &QPushButton::clicked, this, [this, kind, payload] { Q_EMIT bulk(kind, payload); });
      box->addWidget(b);
      bulk_buttons.push_back(b);
    }
    row->addWidget(group);
    if (gap_after) row->addSpacing(8);
  };

  // The side travels in the payload, while legs is only wording for the tooltip. For ALL the first
  // button says "Shift all CE and PE legs 2 strikes down" and emits "roll" with {"ALL", "down",
  // 2}.
  const auto shifts = [&](const QString& side, const QString& legs) {
    const auto tip = [&](int steps, const char* direction) {
      return QStringLiteral("Shift all %1 legs %2 strike%3 %4")
          .arg(legs)
          .arg(steps)
          .arg(steps == 2 ? QStringLiteral("s") : QString(), QLatin1String(direction));
    };
    const auto payload = [&](const char* direction, int steps) {
      return QVariant(QVariantList{side, QString::fromLatin1(direction), steps});
    };
    return std::vector<BulkButton>{
        {QStringLiteral("<<"), SHIFT, tip(2, "down"), QStringLiteral("roll"), payload("down", 2)},
        {QStringLiteral("<"), SHIFT, tip(1, "down"), QStringLiteral("roll"), payload("down", 1)},
        {QStringLiteral(">"), SHIFT, tip(1, "up"), QStringLiteral("roll"), payload("up", 1)},
        {QStringLiteral(">>"), SHIFT, tip(2, "up"), QStringLiteral("roll"), payload("up", 2)},
    };
  };
  add_group(QStringLiteral("CE"), shifts(QStringLiteral("CE"), QStringLiteral("CE")), true);
  add_group(QStringLiteral("PE"), shifts(QStringLiteral("PE"), QStringLiteral("PE")), true);
  add_group(QStringLiteral("ALL"), shifts(QStringLiteral("ALL"), QStringLiteral("CE and PE")), true);
  add_group(QStringLiteral("EXIT"),
            {{QStringLiteral("CE"), ROSE, QStringLiteral("Exit every open CE leg"), QStringLiteral("exit_side"),
              QStringLiteral("CE")},
             {QStringLiteral("PE"), ROSE, QStringLiteral("Exit every open PE leg"), QStringLiteral("exit_side"),
              QStringLiteral("PE")}},
            true);
  add_group(
      QStringLiteral("QTY"),
      {{QStringLiteral("Exit Qty"), ROSE, QStringLiteral("Exit lots from every open leg"),
        QStringLiteral("exit_lots_prompt"), QVariant()},
       {QStringLiteral("-50%"), ROSE, QStringLiteral("Exit half quantity from every open leg (odd lots round down)"),
        QStringLiteral("half_exit"), QVariant()},
       {MINUS, ROSE, QStringLiteral("Exit one lot from every open leg"), QStringLiteral("exit_lots"), 1},
       {QStringLiteral("+"), INDIGO, QStringLiteral("Add one lot to every open leg"), QStringLiteral("add_lots"), 1},
       {QStringLiteral("+50%"), INDIGO, QStringLiteral("Add half quantity to every open leg"),
        QStringLiteral("add_half"), QVariant()},
       {QStringLiteral("Add Qty"), INDIGO, QStringLiteral("Add lots to every open leg"),
        QStringLiteral("add_lots_prompt"), QVariant()}},
      false);
  row->addStretch(1);
}

// Nothing is redrawn here. Boxes that are still empty fill at the next render(), and a box that
// already lists strikes keeps them until its row is rebuilt.
void AdjustmentsPanel::set_ladder(LadderResolver resolver) { ladder_ = std::move(resolver); }

// The panel starts with the column shown, so a first call with true changes nothing.
void AdjustmentsPanel::set_show_client(bool show) {
  if (show == show_client_) return;
  show_client_ = show;
  table->setColumnHidden(CLIENT_COL, !show);
}

void AdjustmentsPanel::set_unrealized(const std::vector<runtime::FigureItem>& figures) {
  set_unrealized(to_items(figures));
}

void AdjustmentsPanel::set_unrealized(const std::vector<FigureItem>& figures) {
  set_figures(
      QStringLiteral("Unrealized P&L"), figures, [](Value v) { return pnl_color(v); }, 0);
}

// Collects what decides how a row's widgets are built. Quantity, prices and P&L are left out on
// purpose, as they change all the time and are rewritten in place. If build_row() comes to depend
// on another value that can change during a leg's life, it belongs here too, or the row keeps its
// old widgets.
AdjustmentsPanel::Shape AdjustmentsPanel::shape_of(const runtime::AdjustmentRow& row) {
  Shape s;
  if (!row.trade) return s;
  const auto& t = *row.trade;
  s.id = t.id;
  s.pending = row.pending;
  // The rolling value serves as a flag here; build_row() later reads the target strike out of the
  // same value.
  s.shifting = engine::json_truthy(row.rolling);
  s.exit = row.exit_state;
  s.levels = has_level(t.sl_price) || has_level(t.target_price);
  s.strike = strike_text(attr_number(t, "strike"));
  s.expiry = QString::fromStdString(attr(t, "expiry"));
  return s;
}

// An empty result covers three cases alike: no resolver installed, an expiry that is no date, and
// a ladder not known yet. The Custom box is then disabled and explains itself in its tooltip.
std::vector<double> AdjustmentsPanel::strikes_for(const engine::Trade& trade) const {
  if (!ladder_) return {};
  const auto d = iso_date(attr(trade, "expiry"));
  if (!d) return {};
  const marketdata::Date day{std::chrono::year{d->year()}, std::chrono::month{static_cast<unsigned>(d->month())},
                             std::chrono::day{static_cast<unsigned>(d->day())}};
  return ladder_(underlying_of(trade), day);
}

// Stores the rows first, since the helpers called below read rows_ by index and not the argument.
void AdjustmentsPanel::render(const std::vector<runtime::AdjustmentRow>& given) {
  rows_.clear();
  rows_.reserve(given.size());
  for (const auto& r : given) {
    if (r.trade) rows_.push_back(r);  // a row without its leg has nothing to act on
  }
  const int n = static_cast<int>(rows_.size());
  table->setVisible(n > 0);
  empty_label->setVisible(n == 0);
  // One filled leg is enough to enable the bulk bar; with nothing but pending entries it stays
  // off.
  const bool any_open = std::any_of(rows_.begin(), rows_.end(), [](const auto& r) { return !r.pending; });
  for (auto* b : bulk_buttons) b->setEnabled(any_open);

  {
    BulkFill scope(table);
    // When the number of legs changes, no row is matched to its former place: all widgets go and
    // all shapes are emptied, so the loop below builds every row. Going from 3 legs to 2 therefore
    // rebuilds both that remain.
    if (table->rowCount() != n || static_cast<int>(shapes_.size()) != n) {
      clear_cell_widgets(table);
      qty_labels_.assign(n, nullptr);
      custom_.assign(n, nullptr);
      table->setRowCount(n);
      shapes_.assign(n, std::nullopt);
    }
    for (int r = 0; r < n; ++r) {
      const Shape shape = shape_of(rows_[r]);
      if (shapes_[r] && *shapes_[r] == shape) {
        // The quantity is a label inside a cell widget, not a table item, so write_figures() does
        // not reach it.
        if (qty_labels_[r]) qty_labels_[r]->setText(fmt_int(static_cast<double>(rows_[r].trade->open_quantity)));
        write_figures(r);
        // A box built before its expiry's strikes were known fills in once they are: it sat
        // disabled and empty, so nothing under the pointer changes.
        QComboBox* box = custom_[r];
        // A box without strikes still holds its "Custom" entry, hence the test for at most one
        // item. Pending and shifting rows are skipped because fill_custom() would enable their
        // box.
        if (box && box->count() <= 1 && !shape.pending && !shape.shifting) {
          const auto strikes = strikes_for(*rows_[r].trade);
          if (!strikes.empty()) fill_custom(box, strikes);
        }
        continue;
      }
      // Stored before the build, because build_row() reads the shape back from shapes_[r].
      shapes_[r] = shape;
      for (int c = 0; c < COLUMN_COUNT; ++c) {
        if (table->cellWidget(r, c)) table->removeCellWidget(r, c);
      }
      build_row(r);
    }
  }
  // After the fill: the fill puts back the sizing it found, and this column is to stay fixed.
  if (n > 0) fit_exit_column();
}

// Entry 0 is the resting "Custom" and the strikes start at 1, so 24500 and 24550 become entries 1
// and 2. Each keeps its number as item data, apart from the text shown. The box ends up enabled
// whenever there are strikes, whatever state the leg is in, so the caller has to account for that.
void AdjustmentsPanel::fill_custom(QComboBox* box, const std::vector<double>& strikes) {
  const QSignalBlocker quiet(box);
  box->clear();
  box->addItem(CUSTOM);
  for (double k : strikes) box->addItem(strike_text(k), k);
  box->setCurrentIndex(0);
  box->setToolTip(strikes.empty() ? NO_LADDER_TIP : CUSTOM_TIP);
  box->setEnabled(!strikes.empty());
}

// Needs a row whose trade is set and whose shape is already stored. The local references point
// into rows_ and shapes_, which the next render() replaces, so nothing that outlives this call may
// hold them.
void AdjustmentsPanel::build_row(int r) {
  const auto& row = rows_[r];
  const auto& t = *row.trade;
  const Shape& shape = *shapes_[r];
  const QString id = QString::fromStdString(t.id);
  // Governs shifts and quantity changes. Exit and the stop loss and target buttons follow rules of
  // their own, since they remain useful during a shift.
  const bool adjustable = !shape.pending && !shape.shifting;

  // Hosts hug their control: with two dozen columns every pixel keeps Cancel in view.
  const auto host = [&](int column, QWidget* w) {
    // The minimum width set on the host is also what fit_exit_column() reads to size the Exit
    // column.
    QWidget* h = hbox({w}, 0, {HOST_PAD_PX, 0, HOST_PAD_PX, 0});
    h->setMinimumWidth(h->sizeHint().width());
    table->setCellWidget(r, column, h);
  };
  const auto emit_on = [&](QPushButton* b, const QString& kind, const QVariant& payload) {
    // Captures copies of the kind, trade id and payload, so a click still names the right leg
    // after rows_ has been refilled.
    connect(b, &QPushButton::clicked, this, [this, kind, id, payload] { Q_EMIT action(kind, id, payload); });
  };

  // Exit: cancels a working entry; a shifting leg can still be exited. While the leg's exit waits for
  // the broker's answer it says so, and no second exit is offered beside it.
  // The same holds while a square-off has the leg queued.
  const bool held = !shape.pending && !shape.exit.pressable;
  // The order of the tests matters: pending wins over held, and held over shifting. A shifting leg
  // whose exit can be pressed shows the ellipsis and stays clickable, while one whose exit is
  // already on its way shows that wording and is switched off.
  auto* exit = button(shape.pending    ? QStringLiteral("Cancel")
                      : held           ? exit_word(shape.exit)
                      : shape.shifting ? ELLIPSIS
                                       : QStringLiteral("Exit"),
                      ROSE, 0, BUTTON_H);
  emit_on(exit, shape.pending ? QStringLiteral("cancel") : QStringLiteral("exit"), QVariant());
  if (held) exit->setEnabled(false);
  if (!shape.pending && !shape.exit.status.empty()) exit->setToolTip(QString::fromStdString(shape.exit.status));
  host(EXIT_COL, exit);

  const QString underlying = QString::fromStdString(underlying_of(t));
  write_cell(table, r, SYMBOL_COL,
             CellContent{shape.pending ? underlying + QStringLiteral(" (Pending)") : underlying,
                         shape.pending ? AMBER_TXT : QStringLiteral("TEXT"),
                         false,
                         QStringLiteral("center"),
                         false,
                         {}});
  const QString right = QString::fromStdString(attr(t, "option_type"));
  write_cell(
      table, r, TYPE_COL,
      CellContent{right, right == QLatin1String("CE") ? CYAN : AMBER_TXT, true, QStringLiteral("center"), false, {}});
  const QString side = QString::fromStdString(t.direction).toUpper();
  write_cell(
      table, r, SIDE_COL,
      CellContent{side, side == QLatin1String("BUY") ? EMERALD : ROSE, true, QStringLiteral("center"), false, {}});
  write_cell(
      table, r, PRODUCT_COL,
      CellContent{
          QString::fromStdString(t.product_type), QStringLiteral("MUTED"), false, QStringLiteral("center"), false, {}});

  // The payload is the direction followed by the number of steps, so the leftmost button sends
  // {"down", 2}. The bulk bar uses the same kind with the side in front.
  const auto shift = [&](int column, const QString& glyph, const char* direction, int steps) {
    auto* b = button(glyph, SHIFT, SHIFT_BUTTON_W, BUTTON_H, 0);
    b->setToolTip(shift_tip(steps, direction));
    b->setEnabled(adjustable);
    emit_on(b, QStringLiteral("roll"), QVariantList{QString::fromLatin1(direction), steps});
    host(column, b);
  };
  shift(DOWN2_COL, QStringLiteral("\u00ab\u00ab"), "down", 2);
  shift(DOWN1_COL, QStringLiteral("\u00ab"), "down", 1);
  shift(UP1_COL, QStringLiteral("\u00bb"), "up", 1);
  shift(UP2_COL, QStringLiteral("\u00bb\u00bb"), "up", 2);

  QString current = shape.strike;
  if (shape.shifting) {
    // A shift may be flagged by a value that is not an object or has no targetStrike. The target
    // then stays 0 instead of a missing entry being read.
    const auto it = row.rolling.is_object() ? row.rolling.find("targetStrike") : row.rolling.end();
    const double target = it != row.rolling.end() ? engine::json_number(*it, 0.0) : 0.0;
    current = ROLLING + strike_text(std::isfinite(target) ? target : 0.0);
  }
  write_cell(
      table, r, CURRENT_COL,
      CellContent{current, shape.shifting ? SHIFT : QStringLiteral("TEXT"), true, QStringLiteral("center"), true, {}});

  auto* custom = new QComboBox();
  custom->setFixedSize(CUSTOM_W, 28);
  // Only an open list picks a strike: a closed box neither takes the keyboard (arrows would pick
  // at once) nor the wheel.
  custom->setFocusPolicy(Qt::NoFocus);
  custom->installEventFilter(this);
  fill_custom(custom, strikes_for(t));
  // Has to follow fill_custom(), which enables the box as soon as it has strikes.
  if (!adjustable) custom->setEnabled(false);
  // Qt sends activated only when the user picks an entry, so filling or resetting the list cannot
  // start a shift. Entry 0 is the "Custom" label and is ignored.
  connect(custom, &QComboBox::activated, this, [this, custom, id](int index) {
    if (index <= 0) return;
    const QVariant strike = custom->itemData(index);
    {
      // Back to "Custom": the row rebuilds once the shift starts; a refused one leaves it ready.
      const QSignalBlocker quiet(custom);
      custom->setCurrentIndex(0);
    }
    // The strike is taken from the item data, not parsed from the six-digit text. The box is not
    // touched after this emit, as a receiver may render the panel and replace it.
    if (strike.isValid()) Q_EMIT action(QStringLiteral("roll_to"), id, strike.toDouble());
  });
  host(CUSTOM_COL, custom);
  custom_[r] = custom;

  const auto plain = [&](int column, const QString& text, const QString& color, const QString& tip, const QString& kind,
                         const QVariant& payload) {
    auto* b = button(text, color, 0, BUTTON_H);
    b->setToolTip(tip);
    b->setEnabled(adjustable);
    emit_on(b, kind, payload);
    host(column, b);
  };
  // The buttons that send an exit are off while one waits for its answer or a square-off has the leg.
  const auto exit_plain = [&](int column, const QString& text, const QString& tip, const QString& kind) {
    // The button has to be in its cell before row_button() can find it, which is why it is
    // switched off afterwards and not inside plain().
    plain(column, text, ROSE, tip, kind, QVariant());
    if (!shape.exit.pressable)
      if (auto* b = row_button(r, column)) b->setEnabled(false);
  };
  exit_plain(EXIT_QTY_COL, QStringLiteral("Qty"), QStringLiteral("Exit lots from this leg"),
             QStringLiteral("exit_lots_prompt"));
  exit_plain(EXIT_HALF_COL, QStringLiteral("50%"), QStringLiteral("Exit half of this position (odd lots round down)"),
             QStringLiteral("half_exit"));

  auto* less = button(MINUS, ROSE, 22, 24, 0);
  // This cell holds two buttons, so row_button() and add_one_button() tell them apart by object
  // name. Renaming either breaks that lookup.
  less->setObjectName(QStringLiteral("qtyLess"));
  // Taking a lot off is an exit and so also waits for the leg's exit to be pressable; adding one,
  // below, depends only on adjustable.
  less->setEnabled(adjustable && shape.exit.pressable);
  emit_on(less, QStringLiteral("exit_lots"), 1);
  auto* qty = new QLabel(fmt_int(static_cast<double>(t.open_quantity)));
  qty->setMinimumWidth(QTY_LABEL_W);
  qty->setAlignment(Qt::AlignCenter);
  qty->setStyleSheet(qty_sheet());
  qty->setProperty("vl_painted", false);
  auto* more = button(QStringLiteral("+"), INDIGO, 22, 24, 0);
  more->setObjectName(QStringLiteral("qtyMore"));
  more->setEnabled(adjustable);
  emit_on(more, QStringLiteral("add_lots"), 1);
  QWidget* qty_box = hbox({less, qty, more}, 4);
  qty_box->setToolTip(QStringLiteral("Current open quantity \u2014 \u2212 exits one lot, + adds one lot"));
  host(QTY_COL, qty_box);
  // Kept so that render() can rewrite the number without rebuilding the buttons around it.
  qty_labels_[r] = qty;

  plain(ADD_HALF_COL, QStringLiteral("50%"), INDIGO, QStringLiteral("Add half the position again"),
        QStringLiteral("add_half"), QVariant());
  plain(ADD_QTY_COL, QStringLiteral("Qty"), INDIGO, QStringLiteral("Add lots to this leg"),
        QStringLiteral("add_lots_prompt"), QVariant());

  auto* edit = button(QStringLiteral("Edit"), QString(), 0, BUTTON_H);
  edit->setToolTip(QStringLiteral("Set the stop loss and the target"));
  // Levels can be edited while the strike is shifting, but not before the entry has filled. The
  // Cancel button beside it also needs at least one level to be set.
  edit->setEnabled(!shape.pending);
  emit_on(edit, QStringLiteral("edit_levels"), QVariant());
  host(EDIT_COL, edit);

  auto* clear = button(QStringLiteral("Cancel"), ROSE, 0, BUTTON_H);
  clear->setToolTip(QStringLiteral("Cancel both the stop loss and the target"));
  clear->setEnabled(shape.levels && !shape.pending);
  emit_on(clear, QStringLiteral("clear_levels"), QVariant());
  host(CANCEL_COL, clear);

  write_cell(
      table, r, EXPIRY_COL,
      CellContent{expiry_text(attr(t, "expiry")), QStringLiteral("MUTED"), false, QStringLiteral("center"), false, {}});
  // Written even while the column is hidden, so set_show_client() can reveal it without a render.
  write_cell(
      table, r, CLIENT_COL,
      CellContent{
          QString::fromStdString(t.client_id), QStringLiteral("TEXT"), false, QStringLiteral("center"), true, {}});
  write_figures(r);
}

// Runs on every render for an unchanged row and at the end of build_row(). It writes table items
// only and leaves the cell widgets alone.
void AdjustmentsPanel::write_figures(int r) {
  const auto& row = rows_[r];
  const auto& t = *row.trade;
  const QString right = QStringLiteral("right");
  write_cell(table, r, ENTRY_COL, CellContent{fmt(t.entry_price), QStringLiteral("TEXT"), false, right, true, {}});
  write_cell(table, r, LTP_COL, CellContent{fmt(row.ltp), QStringLiteral("TEXT"), false, right, true, {}});
  write_cell(table, r, PNL_COL, CellContent{fmt(row.pnl), pnl_color(row.pnl), true, right, true, {}});
  // Unset levels are reduced to no value before formatting. With a stop loss of 0 and a target of
  // 120, the first half is formatted as missing and the second as 120.
  const Value sl = has_level(t.sl_price) ? t.sl_price : std::nullopt;
  const Value tgt = has_level(t.target_price) ? t.target_price : std::nullopt;
  write_cell(table, r, LEVELS_COL,
             CellContent{fmt(sl) + QStringLiteral(" / ") + fmt(tgt), QStringLiteral("TEXT"), false, right, true, {}});
}

// Cells that hold only text have no widget and give null, as does a row outside the table.
QPushButton* AdjustmentsPanel::row_button(int row, int column) const {
  if (row < 0 || row >= table->rowCount()) return nullptr;
  QWidget* host = table->cellWidget(row, column);
  if (!host) return nullptr;
  if (column == QTY_COL) return host->findChild<QPushButton*>(QStringLiteral("qtyLess"));
  return host->findChild<QPushButton*>();
}

QPushButton* AdjustmentsPanel::add_one_button(int row) const {
  if (row < 0 || row >= table->rowCount()) return nullptr;
  QWidget* host = table->cellWidget(row, QTY_COL);
  return host ? host->findChild<QPushButton*>(QStringLiteral("qtyMore")) : nullptr;
}

// The stored pointers are QPointers, so a box or label that has been destroyed reads as null here
// and in qty_label().
QComboBox* AdjustmentsPanel::custom_box(int row) const {
  if (row < 0 || row >= static_cast<int>(custom_.size())) return nullptr;
  return custom_[row];
}

QLabel* AdjustmentsPanel::qty_label(int row) const {
  if (row < 0 || row >= static_cast<int>(qty_labels_.size())) return nullptr;
  return qty_labels_[row];
}

// Called from _style(), so the widths are measured again whenever the panel is restyled.
void AdjustmentsPanel::measure_figure_columns() {
  // Fixed widths, so the controls to their right never move as figures grow. The templates are
  // measured in the font their cells are written in (monospace, P&L bold): measured in the plain
  // table font a bold P&L of four digits and two decimals would already be cut short.
  table->ensurePolished();
  struct Template {
    int column;
    const char* text;
    bool bold;
  };
  const Template templates[] = {
      {ENTRY_COL, "99,999.99", false}, {LTP_COL, "99,999.99", false}, {PNL_COL, "-999,999.99", true}};
  auto* header = table->horizontalHeader();
  const QFontMetrics plain(table->font());
  for (const auto& t : templates) {
    QFont f = table->font();
    f.setFamilies(MONO_FAMILIES);
    f.setBold(t.bold);
    const QString head = table->horizontalHeaderItem(t.column)->text();
    // The heading may be wider than the sample number, so the larger of the two counts. If the
    // number measures 72 px and the heading 80, the column gets 80 + 10 = 90.
    const int w =
        std::max(QFontMetrics(f).horizontalAdvance(QString::fromLatin1(t.text)), plain.horizontalAdvance(head)) +
        FIGURE_EXTRA_PX;
    header->setSectionResizeMode(t.column, QHeaderView::Fixed);
    header->resizeSection(t.column, w);
  }
}

// Starts from the width the heading needs and grows to the widest button host. With a heading of
// 40 px and hosts of 52 and 96, the column becomes 96. Pending and waiting legs carry longer
// words, so the width is worked out after each render.
void AdjustmentsPanel::fit_exit_column() {
  auto* header = table->horizontalHeader();
  int w = header->sectionSizeHint(EXIT_COL);
  for (int r = 0; r < table->rowCount(); ++r) {
    if (QWidget* host = table->cellWidget(r, EXIT_COL)) w = std::max(w, host->minimumWidth());
  }
  header->setSectionResizeMode(EXIT_COL, QHeaderView::Fixed);
  header->resizeSection(EXIT_COL, w);
}

// Installed on the Custom boxes by build_row(). Returning true swallows the event. The open list
// is a separate widget without this filter, so it still scrolls with the wheel, and keys reach the
// box while that list is visible.
bool AdjustmentsPanel::eventFilter(QObject* watched, QEvent* event) {
  if (auto* box = qobject_cast<QComboBox*>(watched)) {
    const auto type = event->type();
    if (type == QEvent::Wheel) return true;
    if ((type == QEvent::KeyPress || type == QEvent::KeyRelease) && !box->view()->isVisible()) return true;
  }
  return Panel::eventFilter(watched, event);
}

// The search goes through all descendants, so it reaches buttons in table cells as well as those
// in the bulk bar.
void AdjustmentsPanel::restyle_buttons() {
  for (QPushButton* b : findChildren<QPushButton*>()) resheet(b);
}

void AdjustmentsPanel::_style() {
  // Goes first because the table's style sheet is extended below, not replaced, so the narrower
  // paddings come after the base rules.
  Panel::_style();
  if (!table) return;  // the base constructor's call, before the panel's own widgets exist
  // Narrower gutters than the other tables: at 1920 x 1080 the columns up to Cancel fit the panel.
  table->setStyleSheet(
      table->styleSheet() +
      QStringLiteral("QHeaderView::section { padding: 4px 2px; } QTableWidget::item { padding: 0px 2px; }"));
  const auto own = [](QLabel* label, const QString& sheet) {
    label->setStyleSheet(sheet);
    label->setProperty("vl_painted", false);
  };
  own(empty_label, QStringLiteral("color: %1; font-size: 12px; background: transparent;").arg(theme::MUTED));
  for (QLabel* qty : qty_labels_)
    if (qty) qty->setStyleSheet(qty_sheet());
  if (bulk_scroll) {
    bulk_scroll->setStyleSheet(QStringLiteral("QScrollArea#bulkScroll { background: transparent; }") +
                               theme::scrollbars());
    bulk_bar->setStyleSheet(QStringLiteral("QWidget#bulkBar { background: transparent; }"));
  }
  for (QLabel* label : group_labels_) {
    own(label,
        QStringLiteral("color: %1; font-size: 11px; font-weight: 600; background: transparent;").arg(theme::MUTED));
  }
  restyle_buttons();
  measure_figure_columns();
  // Rows carry theme colours in their items and widgets: build them again in the new ones.
  if (!rows_.empty()) {
    // With the old shapes in place render() would find every row unchanged and keep the widgets in
    // the previous colours.
    std::fill(shapes_.begin(), shapes_.end(), std::nullopt);
    // A copy is needed because render() clears rows_ before it reads its argument; passing rows_
    // itself would empty the table.
    const auto rows = rows_;
    render(rows);
  }
}

}  // namespace velmora::ui::wendrel
