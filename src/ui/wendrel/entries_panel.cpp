/*
 * Draws the staged basket as a table whose editors write straight into shared leg objects. render
 * is the way in: it either hands over to build_rows, when the objects or their order differ from
 * rows_, or patches side, lots and LTP in the standing rows. A Row pairs a leg with the side and
 * lots last shown, which is how a change made elsewhere is told from one made in the editors.
 * Handlers hold the leg itself and look its row up through row_of, so they do not depend on a row
 * number staying put.
 */
#include "ui/wendrel/entries_panel.h"

#include <QColor>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>

namespace velmora::ui::wendrel {
namespace {

// Positions in HEADERS, so a column moved there must be moved here too. LTP_COL is in the header,
// and write_fixed_items addresses columns 1 to 3 by plain number.
constexpr int REMOVE_COL = 0;
constexpr int PRODUCT_COL = 5;
constexpr int LOTS_COL = 6;
constexpr int SIDE_COL = 7;
constexpr int ORDER_COL = 8;
constexpr int PRICE_COL = 9;
constexpr int SL_COL = 10;
constexpr int TARGET_COL = 11;
constexpr int EDITOR_H_PX = 24;

const QStringList PRODUCTS{QStringLiteral("MIS"), QStringLiteral("NRML")};
const QStringList ORDER_TYPES{QStringLiteral("MARKET"), QStringLiteral("LIMIT")};
const QStringList UNITS{QStringLiteral("PTS"), QStringLiteral("%"), QStringLiteral("MTM"), QStringLiteral("ABS")};

QString q(const std::string& text) { return QString::fromStdString(text); }

// The lots a typed text asks for, read as strictly as the other figures: a whole number of at
// least 1, digit groups allowed ("1,000"), blanks around it ignored; none for anything else (a sign,
// a decimal point, letters, 0, other scripts' digits, a number too big to hold).
std::optional<std::int64_t> typed_lots(const QString& text) {
  std::string s = text.trimmed().toStdString();
  // A comma may stand between digits but not at either end: "1,000" goes on, ",5" and "5," stop
  // here.
  if (s.empty() || s.front() == ',' || s.back() == ',') return std::nullopt;
  // The test runs over UTF-8 bytes. A digit of another script is made of bytes outside '0' to '9',
  // so it fails here without a rule of its own.
  if (!std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == ','; })) return std::nullopt;
  s.erase(std::remove(s.begin(), s.end(), ','), s.end());
  std::int64_t n = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), n);
  // An overflow sets ec, an unread rest leaves ptr short of the end, and "0" parses but is below
  // 1. For "1,000" the comma is gone by now, so from_chars reads 1000 up to the end.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || n < 1) return std::nullopt;
  return n;
}

QComboBox* drop_down(const QStringList& choices, const std::string& current) {
  auto* box = new QComboBox();
  box->addItems(choices);
  // A value not among the choices gives -1 and leaves the box on its first entry. Callers connect
  // their handlers after this returns, so the selection made here does not write to the leg.
  const int at = choices.indexOf(q(current));
  if (at >= 0) box->setCurrentIndex(at);
  box->setFixedHeight(EDITOR_H_PX);
  box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  box->setMinimumWidth(box->sizeHint().width());
  return box;
}

QLineEdit* text_box(const std::string& text, int width) {
  auto* edit = new QLineEdit(q(text));
  edit->setAlignment(Qt::AlignCenter);
  edit->setFixedSize(width, EDITOR_H_PX);
  return edit;
}

// small_button bakes the theme's colours into its sheet; a fresh one in the theme in force gives
// the sheet to restyle an existing button with.
void restyle_small(QPushButton* button, const QString& color, bool filled, int pad = 8) {
  if (!button) return;
  std::unique_ptr<QPushButton> model(small_button(QString(), color, filled, 0, 24, pad));
  button->setStyleSheet(model->styleSheet());
}

QString market_sheet() {
  return QStringLiteral("QLabel { color: %1; font-size: 12px; background: transparent; }").arg(theme::MUTED);
}

}  // namespace

const QStringList EntriesPanel::HEADERS{QString(),
                                        QStringLiteral("Symbol"),
                                        QStringLiteral("Type"),
                                        QStringLiteral("Strike"),
                                        QStringLiteral("LTP"),
                                        QStringLiteral("Product"),
                                        QStringLiteral("Qty (lots)"),
                                        QStringLiteral("Entry"),
                                        QStringLiteral("Order"),
                                        QStringLiteral("Price"),
                                        QStringLiteral("SL"),
                                        QStringLiteral("Target")};
const QString EntriesPanel::EMPTY_TEXT = QStringLiteral("Tap B or S on a strike to stage a leg here.");
const QString EntriesPanel::NOTE_TEXT = QStringLiteral(
    "If both BUY and SELL legs are staged, BUY legs are placed first to avoid margin rejection. Market orders are "
    "sent as buffered limits (SEBI bars API market orders).");
const QString EntriesPanel::MARKET_TIP = QStringLiteral("Sent as a buffered limit \u2014 SEBI bars API market orders");
const QString EntriesPanel::SIDE_TIP = QStringLiteral("Switch this leg between BUY and SELL");

EntriesPanel::EntriesPanel(QWidget* parent) : Panel(QStringLiteral("Entries"), parent) {
  clear_btn = small_button(QStringLiteral("Clear All"), theme::MUTED, false, 0, 24);
  clear_btn->setParent(this);
  place_btn = mouse_only(small_button(QStringLiteral("PLACE ORDER"), WENDREL_RED, true, 0, 28));
  place_btn->setParent(this);
  place_btn->setEnabled(false);
  right->addWidget(clear_btn);
  right->addWidget(place_btn);
  connect(clear_btn, &QPushButton::clicked, this, [this] { Q_EMIT clear_requested(); });
  connect(place_btn, &QPushButton::clicked, this, [this] { Q_EMIT place_requested(); });
  // The margin figures take a line of their own under the title row: however many accounts they
  // name, no button of the row is drawn over them, nor they over a button.
  title_row->removeWidget(figure_label);
  // removeWidget takes a label out of the layout without deleting it, so the same two labels can
  // go into margin_row below.
  title_row->removeWidget(figure_value);
  // The two gaps stay in the title row as layout items; left at their size they would hold space
  // for figures that have moved.
  title_gap->changeSize(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  figure_gap->changeSize(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  margin_row = new QHBoxLayout();
  margin_row->setContentsMargins(0, 0, 0, 0);
  margin_row->setSpacing(6);
  margin_row->addWidget(figure_label);
  margin_row->addWidget(figure_value, 1);
  body->addLayout(margin_row);
  set_figures_wrap(true);

  table = make_table(HEADERS, ROW_HEIGHT_PX);
  table->setParent(this);
  body->addWidget(table, 1);
  empty = new QLabel(EMPTY_TEXT, this);
  empty->setAlignment(Qt::AlignCenter);
  body->addWidget(empty, 1);
  note = new QLabel(NOTE_TEXT, this);
  note->setWordWrap(true);
  body->addWidget(note);
  table->setVisible(false);
  setMinimumHeight(MIN_HEIGHT_PX);
  set_margin(std::nullopt);
  // Comes last because it styles the buttons, the empty text and the note, which must exist by
  // then.
  _style();
}

void EntriesPanel::_style() {
  Panel::_style();
  empty->setStyleSheet(
      QStringLiteral("QLabel { color: %1; font-size: 12px; background: transparent; }").arg(theme::MUTED));
  note->setStyleSheet(
      QStringLiteral("QLabel { color: %1; font-size: 10px; background: transparent; }").arg(theme::MUTED));
  // Colours of their own: the frame's label painter leaves them alone from here on.
  empty->setProperty("vl_painted", false);
  note->setProperty("vl_painted", false);
  restyle_small(clear_btn, theme::MUTED, false);
  restyle_small(place_btn, WENDREL_RED, true);
  for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
    auto& row = rows_[r];
    // Padding 0 repeats what build_rows gives this button; the default of 8 would crowd the cross.
    restyle_small(row.remove, theme::MUTED, false, 0);
    if (row.market) row.market->setStyleSheet(market_sheet());
    // Symbol, type and strike can be made again from the leg. The LTP cannot, as no price is at
    // hand here, so its item stays and only its colour changes.
    write_fixed_items(r);
    if (auto* ltp = table->item(r, LTP_COL)) ltp->setForeground(QColor(theme::TEXT));
  }
}

void EntriesPanel::set_placing(bool placing) {
  placing_ = placing;
  update_place_btn();
}

void EntriesPanel::update_place_btn() { place_btn->setEnabled(!legs_.empty() && !placing_); }

// Turns the service's figures into the panel's own type for the overload below. Only nullopt hides
// the line: an empty list still shows both labels.
void EntriesPanel::set_margin(std::optional<std::vector<runtime::FigureItem>> figures) {
  if (!figures) {
    figure_label->setVisible(false);
    figure_value->setVisible(false);
    return;
  }
  std::vector<FigureItem> items;
  items.reserve(figures->size());
  for (const auto& f : *figures) items.push_back(FigureItem{f.key, f.label, f.value});
  set_margin(items);
}

void EntriesPanel::set_margin(const std::vector<FigureItem>& figures) {
  figure_label->setVisible(true);
  figure_value->setVisible(true);
  const ColorBy by_broker = [](const FigureItem& item) {
    const QString key = q(item.key);
    const QString broker = key.section(QLatin1Char(':'), 0, 0);
    // In sight on its own line: the broker's hue as text that reads on the panel in either theme.
    return theme::readable(theme::BROKER_GRADIENTS.contains(broker) ? theme::broker_colour(broker) : SKY);
  };
  set_figures(QStringLiteral("Margin Available"), figures, {}, 0, by_broker);
}

// Matches by object, not by key, so a leg swapped for another under the same key gives -1. Callers
// test for that before they index rows_.
int EntriesPanel::row_of(const runtime::StagedLeg* leg) const {
  for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
    if (rows_[r].leg.get() == leg) return r;
  }
  return -1;
}

void EntriesPanel::render(const std::vector<LegPtr>& legs, const PriceFn& price) {
  legs_.clear();
  for (const auto& leg : legs) {
    // Null legs are dropped here, so the code below can dereference without asking, and the count
    // and the table agree.
    if (leg) legs_.push_back(leg);
  }
  subtitle->setText(legs_.empty() ? QString() : QString::number(legs_.size()) + QStringLiteral(" leg(s) staged"));
  empty->setVisible(legs_.empty());
  table->setVisible(!legs_.empty());
  update_place_btn();

  // The rows stand while they are the same leg objects in the same order: the editors write into
  // those objects, so a leg swapped for another under the same key must get editors of its own.
  const bool same =
      legs_.size() == rows_.size() && std::equal(legs_.begin(), legs_.end(), rows_.begin(),
                                                 [](const LegPtr& leg, const Row& row) { return leg == row.leg; });
  if (!same) {
    build_rows(price);
    return;
  }
  for (Row& row : rows_) {
    // Staging a strike already in the basket changes its side and lots in place.
    if (row.leg->direction != row.side_shown) paint_side(row);
    // Compares with the number last shown, not with the box's text. If the trader has typed "2x"
    // after "2", both numbers are still 2 and the text stays; if staging the strike again makes
    // the leg 3 lots, they differ and the box becomes "3".
    if (row.leg->lots != row.lots_shown) {
      // Keeps the panel's own write from coming back through the textChanged handler as if it had
      // been typed.
      const QSignalBlocker quiet(row.lots);
      row.lots->setText(QString::number(static_cast<qlonglong>(row.leg->lots)));
      row.lots_shown = row.leg->lots;
      // The refused text has just been overwritten, so the refusal must go with it, or the basket
      // would stay refused over a good number.
      row.leg->lots_refused.reset();
    }
  }
  bulk_fill(table, [&] {
    for (int r = 0; r < static_cast<int>(rows_.size()); ++r) write_ltp(r, price);
  });
}

void EntriesPanel::write_ltp(int r, const PriceFn& price) {
  // An empty price function counts as no price, since calling an empty std::function throws.
  const Value value = price ? price(*rows_[r].leg) : std::nullopt;
  const QString text = fmt(value, 2);
  if (auto* item = table->item(r, LTP_COL)) {
    if (item->text() != text) item->setText(text);
    return;
  }
  table->setItem(r, LTP_COL, cell(text, theme::TEXT, false, QStringLiteral("right"), true));
}

void EntriesPanel::write_fixed_items(int r) {
  const auto& leg = *rows_[r].leg;
  const QString center = QStringLiteral("center");
  table->setItem(r, 1, cell(q(leg.underlying), theme::TEXT, false, center));
  table->setItem(r, 2, cell(q(leg.option_type), leg.option_type == "CE" ? CYAN : AMBER_TXT, true, center));
  table->setItem(r, 3, cell(q(runtime::strike_text(leg.strike)), theme::TEXT, false, center, true));
}

void EntriesPanel::paint_side(Row& row) {
  // Any direction other than "buy" is drawn as SELL, and a click then turns it into "buy".
  const bool buy = row.leg->direction == "buy";
  row.side->setText(buy ? QStringLiteral("BUY") : QStringLiteral("SELL"));
  row.side->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: #ffffff; font-size: 11px; font-weight: 700; border: none;"
                     " border-radius: 4px; }")
          .arg(theme::under_white(buy ? TEAL : AMBER)));
  row.side_shown = row.leg->direction;
}

// Used for a new row and again when the order type changes. setCellWidget drops the old editor,
// but the limit price lives in the leg, so going from LIMIT to MARKET and back brings the typed
// price up again.
void EntriesPanel::build_price_cell(int r) {
  Row& row = rows_[r];
  const LegPtr leg = row.leg;
  QWidget* content = nullptr;
  if (leg->order_type == "LIMIT") {
    auto* edit = text_box(leg->limit_price, 72);
    edit->setObjectName(QStringLiteral("limit_price"));
    connect(edit, &QLineEdit::textChanged, this, [leg](const QString& text) { leg->limit_price = text.toStdString(); });
    // The label is about to be replaced; a pointer kept here would have _style write to a dead
    // widget.
    row.market = nullptr;
    content = edit;
  } else {
    auto* label = new QLabel(QStringLiteral("Market"));
    label->setObjectName(QStringLiteral("market"));
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumWidth(72);
    label->setToolTip(MARKET_TIP);
    label->setStyleSheet(market_sheet());
    row.market = label;
    content = label;
  }
  table->setCellWidget(r, PRICE_COL, cell_host(content, CELL_PAD));
}

void EntriesPanel::build_rows(const PriceFn& price) {
  clear_cell_widgets(table);
  table->setRowCount(static_cast<int>(legs_.size()));
  // The old cell widgets have been cleared from the table, so their pointers must go too, or a
  // later _style would follow them.
  rows_.clear();
  rows_.reserve(legs_.size());
  // The list is filled before the cells are built: the writers below reach their leg through
  // rows_[r], and the Row references stay valid because nothing is added during the fill.
  for (const auto& leg : legs_) {
    Row row;
    row.leg = leg;
    rows_.push_back(std::move(row));
  }

  bulk_fill(table, [&] {
    for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
      Row& row = rows_[r];
      const LegPtr leg = row.leg;
      const QString key = q(leg->key);

      row.remove = small_button(QStringLiteral("\u2715"), theme::MUTED, false, 26, 24, 0);
      row.remove->setObjectName(QStringLiteral("remove"));
      connect(row.remove, &QPushButton::clicked, this, [this, key] { Q_EMIT remove_requested(key); });
      table->setCellWidget(r, REMOVE_COL, cell_host(row.remove, {2, 5, 2, 5}));

      write_fixed_items(r);
      write_ltp(r, price);

      auto* product = drop_down(PRODUCTS, leg->product_type);
      product->setObjectName(QStringLiteral("product"));
      connect(product, &QComboBox::currentTextChanged, this,
              [leg](const QString& text) { leg->product_type = text.toStdString(); });
      table->setCellWidget(r, PRODUCT_COL, cell_host(product, CELL_PAD));

      row.lots = text_box(std::to_string(leg->lots), 56);
      row.lots->setObjectName(QStringLiteral("lots"));
      row.lots_shown = leg->lots;
      // Serves only for comparison in row_of. The handlers hold the leg as well, so its address
      // cannot be reused by another leg while they live.
      const runtime::StagedLeg* raw = leg.get();
      connect(row.lots, &QLineEdit::textChanged, this, [this, leg, raw](const QString& text) {
        const auto lots = typed_lots(text);
        // After a text that does not read, the leg keeps its last good number with the refused
        // text beside it. Typing "12", "12x", "12" gives 12, then still 12 with "12x" refused,
        // then 12 with the refusal cleared.
        if (!lots) {
          leg->lots_refused = text.toStdString();  // the basket is refused until it reads
          return;
        }
        leg->lots = *lots;
        leg->lots_refused.reset();
        // Tells render that the box already shows this number. Without it the next repaint would
        // see a difference and turn a typed "1,000" into "1000" under the cursor.
        if (const int at = row_of(raw); at >= 0) rows_[at].lots_shown = *lots;
      });
      table->setCellWidget(r, LOTS_COL, cell_host(row.lots, CELL_PAD));

      row.side = new QPushButton();
      row.side->setObjectName(QStringLiteral("side"));
      row.side->setFixedSize(56, EDITOR_H_PX);
      row.side->setCursor(Qt::PointingHandCursor);
      row.side->setToolTip(SIDE_TIP);
      paint_side(row);
      connect(row.side, &QPushButton::clicked, this, [this, leg, raw] {
        leg->direction = leg->direction == "buy" ? "sell" : "buy";
        if (const int at = row_of(raw); at >= 0) paint_side(rows_[at]);
      });
      table->setCellWidget(r, SIDE_COL, cell_host(row.side, CELL_PAD));

      auto* order = drop_down(ORDER_TYPES, leg->order_type);
      order->setObjectName(QStringLiteral("order"));
      connect(order, &QComboBox::currentTextChanged, this, [this, leg, raw](const QString& text) {
        leg->order_type = text.toStdString();
        if (const int at = row_of(raw); at >= 0) build_price_cell(at);
      });
      table->setCellWidget(r, ORDER_COL, cell_host(order, CELL_PAD));

      build_price_cell(r);

      // Builds the figure and unit editors of one level; the member pointers pick the fields, so
      // stop loss and target share the code. The helper may capture by reference, as it is called
      // within this pass. Its handlers outlive the pass and so copy the leg and the member
      // pointer.
      const auto level = [&](std::string runtime::StagedLeg::*text, std::string runtime::StagedLeg::*unit,
                             const QString& name) {
        auto* edit = text_box(leg.get()->*text, 52);
        edit->setObjectName(name);
        connect(edit, &QLineEdit::textChanged, this,
                [leg, text](const QString& typed) { leg.get()->*text = typed.toStdString(); });
        auto* units = drop_down(UNITS, leg.get()->*unit);
        units->setObjectName(name + QStringLiteral("_unit"));
        connect(units, &QComboBox::currentTextChanged, this,
                [leg, unit](const QString& chosen) { leg.get()->*unit = chosen.toStdString(); });
        return cell_host(hbox({edit, units}, 2), CELL_PAD);
      };
      table->setCellWidget(r, SL_COL,
                           level(&runtime::StagedLeg::sl, &runtime::StagedLeg::sl_unit, QStringLiteral("sl")));
      table->setCellWidget(
          r, TARGET_COL,
          level(&runtime::StagedLeg::target, &runtime::StagedLeg::target_unit, QStringLiteral("target")));
    }
  });
}

}  // namespace velmora::ui::wendrel
