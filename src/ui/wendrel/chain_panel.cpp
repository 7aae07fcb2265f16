/*
 * Shows an option chain as a table of strikes with calls on the left and puts on the right, or
 * hands the same data to the straddle views. render() keeps the latest view, and draw() passes it
 * to draw_chain or to straddles_. draw_chain compares each row's shape with the last pass: a
 * changed row loses its buttons, and build_rows makes new ones only near the rows in view.
 * shapes_, built_ and the table's row count must stay in step, so a reset of the table clears them
 * together. The trader's choices leave as selection_changed and stage_requested.
 */
#include "ui/wendrel/chain_panel.h"

#include "ui/kit/input_guard.h"
#include "ui/wendrel/chain_cell_delegate.h"
#include "ui/wendrel/premium_cell.h"

#include "base/paths.h"
#include "engine/json.h"
#include "ui/kit/widgets.h"
#include "ui/theme.h"

#include <QFile>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QSaveFile>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>
#include <cmath>
#include <optional>

namespace velmora::ui::wendrel {
namespace {

// The five core columns. With n extras on each side they start at column n, so two extras give
// nine columns with the strike at column 4.
const QStringList CHAIN_HEADERS{QStringLiteral("CE"), QStringLiteral("B / S"), QStringLiteral("Strike"),
                                QStringLiteral("B / S"), QStringLiteral("PE")};
// Sample texts: they size the symbol box while it has no names to measure and set the least width
// of the expiry box.
const QString WIDEST_SYMBOL = QStringLiteral("CRUDEOILMINI");
const QString WIDEST_EXPIRY = QStringLiteral("08 Sep 2026");
const QString HELD_TIP = QStringLiteral("Held net quantity");
const QString STAGED_TIP = QStringLiteral("Staged in Entries");

bool known_view(const QString& key) {
  return std::any_of(CHAIN_VIEWS.begin(), CHAIN_VIEWS.end(), [&](const auto& v) { return v.key == key; });
}

QString view_file_path() { return QString::fromStdString((base::data_dir() / VIEW_PREF_FILE.toStdString()).string()); }

// Anything but a known key, or no readable file at all, is the plain chain.
QString read_view_file() {
  try {
    QFile f(view_file_path());
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("chain");
    const QString text = QString::fromUtf8(f.readAll()).trimmed();
    return known_view(text) ? text : QStringLiteral("chain");
  } catch (...) {
    return QStringLiteral("chain");
  }
}

// The choice is a convenience: a folder that cannot be written to never stops the switch.
void write_view_file(const QString& key) {
  try {
    // QSaveFile writes to a temporary file and puts it in place at commit, so a write cut short
    // leaves the earlier choice intact.
    QSaveFile f(view_file_path());
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(key.toUtf8());
    f.commit();
  } catch (...) {
  }
}

// Zero means no marker, so a strike that is not in the map reads the same as one with a zero
// quantity.
std::int64_t marker(const Markers& markers, double strike, const char* type) {
  const auto it = markers.find(MarkerKey{strike, type});
  return it == markers.end() ? 0 : it->second;
}

// The first four names need only a tick, the others need greeks as well, so a quote with a tick
// but no greeks still shows its bid and volume. A missing figure or an unknown name gives two
// dashes.
QString extra_value(const std::optional<marketdata::Quote>& q, const QString& name) {
  if (!q || !q->tick) return QStringLiteral("--");
  const marketdata::Tick& t = *q->tick;
  if (name == QLatin1String("Bid")) return fmt(t.bid, 2);
  if (name == QLatin1String("Ask")) return fmt(t.ask, 2);
  if (name == QLatin1String("OI")) return fmt_int(t.oi);
  if (name == QLatin1String("Vol")) return fmt_int(t.volume);
  if (!q->greeks) return QStringLiteral("--");
  const marketdata::Greeks& g = *q->greeks;
  // IV is held as a fraction: 0.15 is shown as 15.
  if (name == QLatin1String("IV")) return fmt(g.iv * 100.0, 2);
  if (name == QLatin1String("Delta")) return fmt(g.delta, 3);
  if (name == QLatin1String("Theta")) return fmt(g.theta, 2);
  if (name == QLatin1String("Gamma")) return fmt(g.gamma, 5);
  if (name == QLatin1String("Vega")) return fmt(g.vega, 2);
  return QStringLiteral("--");
}

// Sets a flag for a scope and puts back what it was.
struct FlagScope {
  // Puts back the earlier value and not plain false, so a scope nested in another leaves the flag
  // set until the outer one ends. The flag must outlive the scope, which keeps a reference to it.
  explicit FlagScope(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = was_; }
  bool& flag_;
  bool was_;
};

}  // namespace

// Gives the day two digits and an English month name whatever the locale, as in 08 Sep 2026. A
// month outside 1 to 12 shows question marks instead of reading past the table.
QString expiry_label(const marketdata::Date& d) {
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const unsigned m = static_cast<unsigned>(d.month());
  return QStringLiteral("%1 %2 %3")
      .arg(static_cast<unsigned>(d.day()), 2, 10, QLatin1Char('0'))
      .arg(QLatin1String(m >= 1 && m <= 12 ? MONTHS[m - 1] : "???"))
      .arg(static_cast<int>(d.year()), 4, 10, QLatin1Char('0'));
}

// Nets the open trades of one underlying and expiry by strike and option type, counting sells as
// negative: 150 bought and 50 sold of the same contract give +100. Without an underlying or an
// expiry the map is empty.
Markers held_markers(const std::vector<runtime::AdjustmentRow>& rows, const std::string& underlying,
                     const std::optional<marketdata::Date>& expiry) {
  Markers out;
  if (underlying.empty() || !expiry) return out;
  const std::string iso = marketdata::iso_date(*expiry);
  for (const auto& row : rows) {
    if (!row.trade || !row.trade->is_open()) continue;
    const engine::Trade& t = *row.trade;
    const auto text = [&](const char* key) {
      // A key the trade does not carry reads as empty text, which cannot match the underlying,
      // known to be non-empty here.
      const auto it = t.raw.find(key);
      return it == t.raw.end() ? std::string() : engine::json_text(*it);
    };
    if (text("underlying") != underlying || text("expiry") != iso) continue;
    const auto strike_it = t.raw.find("strike");
    if (strike_it == t.raw.end()) continue;
    // NaN is the fallback for a strike that cannot be read as a number; the finite check below
    // then skips the trade, so no NaN ends up in a map key.
    const double strike = engine::json_number(*strike_it, std::nan(""));
    if (!std::isfinite(strike)) continue;
    const std::int64_t signed_qty = t.direction == "sell" ? -t.open_quantity : t.open_quantity;
    out[MarkerKey{strike, text("option_type")}] += signed_qty;
  }
  // Trades that cancel out, such as +75 and -75, leave an entry of zero; it goes, so the map lists
  // only strikes with a net position.
  std::erase_if(out, [](const auto& kv) { return kv.second == 0; });
  return out;
}

// Adds up the staged legs of one underlying and expiry in units, not lots: 2 lots with a lot size
// of 75 add 150. Null legs are skipped, and a sum of zero may stay, which draws no chip.
Markers staged_markers(const std::vector<std::shared_ptr<runtime::StagedLeg>>& legs, const std::string& underlying,
                       const std::optional<marketdata::Date>& expiry) {
  Markers out;
  if (underlying.empty() || !expiry) return out;
  for (const auto& leg : legs) {
    if (!leg || leg->underlying != underlying || leg->expiry != *expiry) continue;
    out[MarkerKey{leg->strike, leg->option_type}] += leg->lots * leg->contract.lot_size;
  }
  return out;
}

// ---- construction ------------------------------------------------------------------------------

ChainPanel::ChainPanel(QWidget* parent) : Panel(QStringLiteral("Option Chain"), parent) {
  // The controls row.
  controls_ = new QWidget(this);
  auto* controls = new QHBoxLayout(controls_);
  controls->setContentsMargins(0, 0, 0, 0);
  controls->setSpacing(CONTROL_GAP);
  symbol = new kit::ComboBox(controls_);
  symbol->setToolTip(QStringLiteral("Symbol"));
  strikes = new kit::ComboBox(controls_);
  strikes->setToolTip(QStringLiteral("No. of strikes to show"));
  for (int n : runtime::STRIKES_EACH_SIDE) strikes->addItem(QString::number(n));
  strikes->setCurrentIndex(0);
  expiry = new kit::ComboBox(controls_);
  expiry->setToolTip(QStringLiteral("Expiry"));
  // Its size hint follows the dates it lists (the default keeps the first one's, taken empty).
  expiry->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  columns_btn = new kit::ToolButton(kit::Icon::tiles, controls_);
  columns_btn->setFixedSize(COLUMNS_BTN_W, 26);
  columns_btn->setToolTip(QStringLiteral("Choose columns"));
  // No symbol or expiry is listed yet, so these first widths rest on the sample texts.
  fit_controls();
  controls->addWidget(symbol);
  controls->addWidget(strikes);
  controls->addWidget(expiry);
  controls->addWidget(columns_btn);
  controls->addStretch(1);
  body->addWidget(controls_);

  // The optional columns: check boxes in a menu that stays open while they are ticked.
  columns_menu = new QMenu(this);
  for (const QString& name : GREEK_COLUMNS) {
    auto* box = new kit::CheckBox(name, columns_menu);
    box->setObjectName(QStringLiteral("column_") + name);
    auto* action = new QWidgetAction(columns_menu);
    // The action hosts the check box itself, so a click toggles the box and does not trigger the
    // action, which would close the menu.
    action->setDefaultWidget(box);
    columns_menu->addAction(action);
    connect(box, &QCheckBox::toggled, this, [this, name](bool on) { toggle_column(name, on); });
  }
  connect(columns_btn, &QToolButton::clicked, this,
          [this] { columns_menu->popup(columns_btn->mapToGlobal(QPoint(0, columns_btn->height()))); });

  // The view row.
  view_row_ = new QWidget(this);
  auto* views = new QHBoxLayout(view_row_);
  views->setContentsMargins(0, 0, 0, 0);
  views->setSpacing(4);
  view_switch = new QFrame(view_row_);
  view_switch->setObjectName(QStringLiteral("chainViewSwitch"));
  auto* switch_row = new QHBoxLayout(view_switch);
  switch_row->setContentsMargins(1, 1, 1, 1);
  switch_row->setSpacing(0);
  for (const auto& v : CHAIN_VIEWS) {
    auto* b = new QPushButton(v.text, view_switch);
    b->setFixedHeight(22);
    b->setCursor(Qt::PointingHandCursor);
    b->setToolTip(v.tip);
    switch_row->addWidget(b);
    view_buttons[v.key] = b;
    connect(b, &QPushButton::clicked, this, [this, key = v.key] { set_view(key); });
  }
  spot = new QLabel(QStringLiteral("Spot --"), view_row_);
  spot->setAlignment(Qt::AlignCenter);
  // No minimum and an ignored width hint: the label takes what the switch leaves of the row, and a
  // long price cannot push the panel wider.
  spot->setMinimumWidth(0);
  spot->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  views->addWidget(view_switch);
  views->addWidget(spot, 1);
  body->addWidget(view_row_);

  // The tables.
  stack = new QStackedWidget(this);
  // A style sheet also applies to the widget's descendants, so stage buttons added to the table
  // later take it without one of their own.
  stack->setStyleSheet(stage_button_sheet());
  table = make_table(CHAIN_HEADERS, CHAIN_ROW_H);
  table->setObjectName(QStringLiteral("chainTable"));
  fix_min_sections(table);
  // setItemDelegate does not take ownership; the table as parent frees the delegate.
  table->setItemDelegate(new ChainCellDelegate(table));
  table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  straddles_ = new StraddleViews(this);
  combo = straddles_->combo;
  connect(straddles_, &StraddleViews::stage_both_requested, this, &ChainPanel::stage_both);
  // Rows out of view have no buttons yet, so each scroll step asks for those that came into view.
  connect(table->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { build_rows(std::nullopt); });
  stack->addWidget(table);
  stack->addWidget(combo);
  body->addWidget(stack, 1);

  // The fold button between two spacers that only the folded strip widens.
  fold_left_ = new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  fold_right_ = new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  collapse_btn = new kit::ToolButton(kit::Icon::menu, this);
  collapse_btn->setArrowType(Qt::LeftArrow);
  collapse_btn->setFixedSize(COLUMNS_BTN_W, 26);
  collapse_btn->setToolTip(QStringLiteral("Hide the option chain"));
  right->addItem(fold_left_);
  right->addWidget(collapse_btn);
  right->addItem(fold_right_);
  connect(collapse_btn, &QToolButton::clicked, this, [this] { set_collapsed(!collapsed_); });

  // Selection: each box speaks only when the trader changes it.
  connect(symbol, &QComboBox::currentTextChanged, this, [this] { emit_selection(false); });
  connect(strikes, &QComboBox::currentTextChanged, this, [this] { emit_selection(true); });
  connect(expiry, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { emit_selection(true); });

  // The key was just read from the file, so it is not written back.
  set_view(read_view_file(), false);
  // Comes last because it measures and paints the widgets made above.
  _style();
}

ChainPanel::~ChainPanel() { kit::quiet_teardown(this); }

// ---- boxes and selection ---------------------------------------------------------------------

void ChainPanel::set_symbols(const QStringList& symbols) {
  {
    // Clearing and refilling the box changes its current text along the way; quiet_ makes
    // emit_selection drop those changes, so a refill by the program sends nothing.
    FlagScope quiet(quiet_);
    symbol->clear();
    symbol->addItems(symbols);
    if (!symbols.isEmpty()) symbol->setCurrentIndex(0);
  }
  if (!symbols.isEmpty()) size_columns();
}

void ChainPanel::set_symbols(const std::vector<std::string>& symbols) {
  QStringList list;
  for (const auto& s : symbols) list << QString::fromStdString(s);
  set_symbols(list);
}

void ChainPanel::set_expiries(const std::vector<marketdata::Date>& dates,
                              std::optional<marketdata::Date> default_date) {
  {
    FlagScope quiet(quiet_);
    expiry->clear();
    // Runs parallel to the box's items, index for index, so current() gets the date back from the
    // chosen index without parsing its label. Both have to be replaced together.
    expiry_dates_ = dates;
    for (const auto& d : dates) expiry->addItem(expiry_label(d));
    if (default_date) {
      // A default that is not among the dates leaves the box on its first entry, which Qt selects
      // when an empty box gets items.
      const auto it = std::find(dates.begin(), dates.end(), *default_date);
      if (it != dates.end()) expiry->setCurrentIndex(static_cast<int>(it - dates.begin()));
    }
  }
  fit_expiry();
  size_columns();
}

// Falls back on 10 strikes when the box is empty or its text is not a number.
int ChainPanel::strikes_count() const {
  const QString t = strikes->currentText().trimmed();
  if (t.isEmpty()) return 10;
  bool ok = false;
  const int n = t.toInt(&ok);
  return ok ? n : 10;
}

ChainSelection ChainPanel::current() const {
  ChainSelection s;
  s.symbol = symbol->currentText();
  const int i = expiry->currentIndex();
  // With nothing chosen the index is -1 and the expiry stays unset, which emit_selection(true)
  // takes as nothing to send.
  if (i >= 0 && i < static_cast<int>(expiry_dates_.size())) s.expiry = expiry_dates_[static_cast<std::size_t>(i)];
  s.strikes = strikes_count();
  return s;
}

void ChainPanel::emit_selection(bool with_expiry) {
  if (quiet_) return;
  const ChainSelection s = current();
  // After a symbol change the listed dates may still be the previous symbol's, since only
  // set_expiries replaces them; the signal therefore goes out without an expiry.
  if (!with_expiry) {
    Q_EMIT selection_changed(s.symbol, std::nullopt, s.strikes);
    return;
  }
  if (!s.expiry) return;
  Q_EMIT selection_changed(s.symbol, s.expiry, s.strikes);
}

// Only stores the maps. They show at the next draw, where they become part of the row shapes, so
// set them before render() to see both in one pass.
void ChainPanel::set_markers(Markers held, Markers staged) {
  held_ = std::move(held);
  staged_ = std::move(staged);
}

// Sends two separate requests, the call first and then the put, both with the same side.
void ChainPanel::stage_both(double ce_strike, double pe_strike, const QString& side) {
  Q_EMIT stage_requested(ce_strike, QStringLiteral("CE"), side);
  Q_EMIT stage_requested(pe_strike, QStringLiteral("PE"), side);
}

// ---- columns and widths ----------------------------------------------------------------------

void ChainPanel::toggle_column(const QString& name, bool on) {
  QStringList next;
  // Walks GREEK_COLUMNS instead of appending the new name, so the columns keep that order whatever
  // order the boxes are ticked in.
  for (const QString& n : GREEK_COLUMNS) {
    const bool was = extras_.contains(n);
    if (n == name ? on : was) next << n;
  }
  if (next == extras_) return;
  extras_ = next;
  rebuild_headers();
  if (rendered_) draw();
}

void ChainPanel::rebuild_headers() {
  QStringList headers;
  for (const QString& n : extras_) headers << QStringLiteral("CE ") + n;
  headers << CHAIN_HEADERS;
  for (const QString& n : extras_) headers << QStringLiteral("PE ") + n;
  // Every cell widget and row goes, so the next render builds each row's buttons in their new place.
  drop_cell_widgets(table);
  table->setRowCount(0);
  // With shapes_ empty, the next draw_chain finds a different row count, adds the rows again and
  // treats each one as fresh.
  shapes_.clear();
  built_.clear();
  table->setColumnCount(static_cast<int>(headers.size()));
  for (int c = 0; c < headers.size(); ++c) {
    auto* h = new QTableWidgetItem(headers[c].toUpper());
    // The shown header is upper-cased; the user role keeps the name as it was written.
    h->setData(Qt::UserRole, headers[c]);
    table->setHorizontalHeaderItem(c, h);
  }
  size_columns();
}

void ChainPanel::measure_boxes() {
  // The kit may hand a box a wider font when it is first polished: measure in the font in force.
  QString longest;
  // The longest name is picked by its number of characters; the size hint below is the lower bound
  // on the width.
  for (int i = 0; i < symbol->count(); ++i) {
    if (symbol->itemText(i).size() > longest.size()) longest = symbol->itemText(i);
  }
  if (longest.isEmpty()) longest = WIDEST_SYMBOL;
  symbol->setFixedWidth(
      std::max(QFontMetrics(symbol->font()).horizontalAdvance(longest) + COMBO_CHROME, symbol->sizeHint().width()));
  fit_expiry();
}

void ChainPanel::fit_expiry() {
  // Polishing applies the style sheet's font. Measured before it, the texts could come out in a
  // different font from the one drawn.
  expiry->ensurePolished();
  const QFontMetrics efm(expiry->font());
  int widest = efm.horizontalAdvance(WIDEST_EXPIRY);
  for (int i = 0; i < expiry->count(); ++i) widest = std::max(widest, efm.horizontalAdvance(expiry->itemText(i)));
  expiry->setFixedWidth(std::max(widest + COMBO_CHROME, expiry->sizeHint().width()));
}

// Tells which columns take their width from their contents. When the table scrolls, these are the
// two button columns and the strike, and the rest keep GREEK_COL_WIDTH. Otherwise CE, strike and
// PE stretch and the others are measured: with two extras, columns 2, 4 and 6 stretch.
bool ChainPanel::content_sized(int column) const {
  const int n = static_cast<int>(extras_.size());
  if (scrolls_) return column == n + 1 || column == n + 2 || column == n + 3;
  return column != n && column != n + 2 && column != n + 4;
}

void ChainPanel::fit_columns() {
  const int n = static_cast<int>(extras_.size());
  auto* header = table->horizontalHeader();
  for (int c = 0; c < table->columnCount(); ++c) {
    if (!content_sized(c)) continue;
    if (c == n + 1 || c == n + 3) {
      // Its pairs are built only for the rows in view: the column takes a pair's width.
      header->resizeSection(c, std::max(stage_pair_width(), header->sectionSizeHint(c)));
      continue;
    }
    table->resizeColumnToContents(c);
  }
}

void ChainPanel::size_columns() {
  measure_boxes();
  const int n = static_cast<int>(extras_.size());
  // Set before fit_columns runs, because content_sized reads it to choose between the two layouts.
  scrolls_ = n > GROW_FOR_EXTRA_COLUMNS;
  auto* header = table->horizontalHeader();
  // Columns sized to their contents are measured here and after a pass that changed them, never
  // by the header on every cell written: that would measure a whole column per price.
  for (int c = 0; c < table->columnCount(); ++c) header->setSectionResizeMode(c, QHeaderView::Fixed);
  if (scrolls_) {
    // Every column gets the common width first; fit_columns then replaces it for the buttons and
    // the strike.
    for (int c = 0; c < table->columnCount(); ++c) header->resizeSection(c, GREEK_COL_WIDTH);
    fit_columns();
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    centre_core_later();
  } else {
    fit_columns();
    // These three share the width left over by the measured columns, so the table fills the panel
    // and needs no horizontal scroll bar.
    for (int c : {n, n + 2, n + 4}) header->setSectionResizeMode(c, QHeaderView::Stretch);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }
  // A folded panel has its width fixed by set_collapsed, and the limits below would open it again.
  // Unfolding calls this method once more.
  if (collapsed_) return;
  int controls = 3 * CONTROL_GAP + 24;
  for (QWidget* w : std::initializer_list<QWidget*>{symbol, strikes, expiry, columns_btn}) {
    // A control with a fixed width reports it as its minimum; one without a minimum counts with
    // its size hint.
    controls += w->minimumWidth() > 0 ? w->minimumWidth() : w->sizeHint().width();
  }
  const int floor = std::max(BASE_MIN_WIDTH, controls);
  // Each extra adds a column on both sides, so two extras within the limit add four column widths.
  // Past GROW_FOR_EXTRA_COLUMNS the panel stops growing and the table scrolls instead.
  const int growth = 2 * std::min(n, GROW_FOR_EXTRA_COLUMNS) * GREEK_COL_WIDTH;
  // Taking the larger of the two keeps the maximum from falling below the minimum when the
  // controls need more than BASE_MAX_WIDTH.
  setMaximumWidth(std::max(BASE_MAX_WIDTH, floor) + growth);
  setMinimumWidth(floor + growth);
}

void ChainPanel::centre_core() {
  if (!scrolls_ || extras_.isEmpty()) return;
  const int c_strike = static_cast<int>(extras_.size()) + 2;
  if (c_strike >= table->columnCount()) return;
  auto* header = table->horizontalHeader();
  auto* bar = table->horizontalScrollBar();
  // A strike section that starts at 600 and is 80 wide has its middle at 640; in a viewport 400
  // wide the bar goes to 440, or as near as its range allows.
  const int middle = header->sectionPosition(c_strike) + header->sectionSize(c_strike) / 2;
  bar->setValue(std::clamp(middle - table->viewport()->width() / 2, bar->minimum(), bar->maximum()));
}

void ChainPanel::centre_core_later() {
  // The zero timer waits until control is back in the event loop, so the bar is not set in the
  // middle of the resizing. With this as its context, the call is dropped if the panel is
  // destroyed first.
  QTimer::singleShot(0, this, [this] { centre_core(); });
}

// Puts the symbol box back to the sample's width, so size_columns has to follow, which fits it to
// the listed names again. showEvent and _style call the two in that order.
void ChainPanel::fit_controls() {
  for (QWidget* w : std::initializer_list<QWidget*>{symbol, strikes, expiry}) w->ensurePolished();
  symbol->setFixedWidth(QFontMetrics(symbol->font()).horizontalAdvance(WIDEST_SYMBOL) + COMBO_CHROME);
  strikes->setFixedWidth(std::max(QFontMetrics(strikes->font()).horizontalAdvance(QStringLiteral("30")) + COMBO_CHROME,
                                  strikes->sizeHint().width()));
  fit_expiry();
}

void ChainPanel::showEvent(QShowEvent* event) {
  Panel::showEvent(event);
  fit_controls();
  size_columns();
}

void ChainPanel::resizeEvent(QResizeEvent* event) {
  Panel::resizeEvent(event);
  // The middle of the viewport moves with its width, so the strike column is centred again.
  if (scrolls_) centre_core_later();
  // A taller table shows rows whose buttons were not needed before.
  QTimer::singleShot(0, this, [this] { build_rows(std::nullopt); });
}

// ---- views, fold and style -------------------------------------------------------------------

void ChainPanel::set_view(const QString& key, bool remember) {
  // An unknown key becomes the plain chain, and that is also what gets written when the choice is
  // remembered.
  view_ = known_view(key) ? key : QStringLiteral("chain");
  stack->setCurrentWidget(view_ == QLatin1String("chain") ? table : combo);
  paint_switch();
  // Without a stored key the next draw_chain counts as a new selection and centres on the ATM row,
  // even if the data has not changed.
  centre_key_.reset();
  straddles_->forget_centre();
  if (remember) write_view_file(view_);
  // Redraws from the stored view, so the switch does not wait for the next price.
  if (rendered_) draw();
}

void ChainPanel::paint_switch() {
  if (!view_switch) return;
  view_switch->setStyleSheet(
      QStringLiteral("QFrame#chainViewSwitch { border: 1px solid %1; border-radius: 5px; background: %2; }")
          .arg(theme::BORDER, theme::SURFACE_2));
  for (const auto& [key, b] : view_buttons) {
    const bool on = key == view_;
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 4px;"
                                    " font-size: 11px; font-weight: 700; padding: 0px 6px; }"
                                    "QPushButton:hover { color: %3; }")
                         .arg(on ? theme::under_white(WENDREL_RED) : QStringLiteral("transparent"),
                              on ? QStringLiteral("#ffffff") : theme::MUTED,
                              on ? QStringLiteral("#ffffff") : theme::TEXT));
  }
}

void ChainPanel::set_collapsed(bool folded) {
  // Set before anything else because size_columns reads it: left true while unfolding, it would
  // keep the widths from being restored.
  collapsed_ = folded;
  for (QWidget* w :
       std::initializer_list<QWidget*>{controls_, view_row_, stack, title, subtitle, figure_label, figure_value}) {
    w->setVisible(!folded);
  }
  title_gap->changeSize(folded ? 0 : 18, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  figure_gap->changeSize(folded ? 0 : 6, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  collapse_btn->setArrowType(folded ? Qt::RightArrow : Qt::LeftArrow);
  collapse_btn->setToolTip(folded ? QStringLiteral("Show the option chain") : QStringLiteral("Hide the option chain"));
  // Panel margins take 20 px of the strip; the spacers centre the button in what is left.
  const int side = folded ? std::max(0, (COLLAPSED_WIDTH - 20 - collapse_btn->width()) / 2) : 0;
  fold_left_->changeSize(side, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  fold_right_->changeSize(side, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  // A spacer already in a layout takes its new size only after the layout is invalidated.
  title_row->invalidate();
  if (folded) {
    setMinimumWidth(COLLAPSED_WIDTH);
    setMaximumWidth(COLLAPSED_WIDTH);
  } else {
    // The base limits come first; size_columns then replaces them with ones that allow for the
    // controls and the extra columns.
    setMaximumWidth(BASE_MAX_WIDTH);
    setMinimumWidth(BASE_MIN_WIDTH);
    size_columns();
  }
}

void ChainPanel::_style() {
  Panel::_style();
  // The base styles itself while it is being built, before these members exist.
  if (!table) return;
  fit_controls();
  size_columns();
  paint_switch();
  // Forgetting the last colour makes paint_spot write the label's style sheet again instead of
  // skipping it as unchanged.
  spot_colour_.clear();
  paint_spot(rendered_ ? last_ : std::nullopt);
}

// ---- rendering -------------------------------------------------------------------------------

void ChainPanel::render(std::optional<marketdata::ChainView> view) {
  // An empty view is valid and clears the tables. From the first call on, rendered_ lets column
  // and view changes redraw from last_ without new data.
  last_ = std::move(view);
  rendered_ = true;
  draw();
}

void ChainPanel::paint_spot(const std::optional<marketdata::ChainView>& view) {
  // A reference of exactly 0 counts as no price, the same as a missing one, and is then not marked
  // stale either.
  const bool priced = view && view->reference && *view->reference != 0.0;
  const bool stale = priced && view->reference_stale;
  const QString text = priced ? QStringLiteral("Spot ") + fmt(view->reference, 2) : QStringLiteral("Spot --");
  // This runs on every draw, so text, tip and style sheet are each set only when they differ; a
  // new style sheet makes Qt polish the label again.
  if (spot->text() != text) spot->setText(text);
  const QString tip = stale ? QStringLiteral("No new spot price for over a minute") : QString();
  if (spot->toolTip() != tip) spot->setToolTip(tip);
  const QString colour = stale ? theme::MUTED : theme::TEXT;
  if (colour != spot_colour_) {
    spot_colour_ = colour;
    spot->setStyleSheet(
        QStringLiteral("QLabel { color: %1; font-size: 13px; font-weight: 700; background: transparent; }")
            .arg(colour));
    spot->setProperty("vl_painted", false);  // a colour of its own: a label sweep leaves it alone
  }
}

void ChainPanel::draw() {
  paint_spot(last_);
  if (!last_) {
    table->setRowCount(0);
    shapes_.clear();
    built_.clear();
    straddles_->clear();
    return;
  }
  if (view_ != QLatin1String("chain")) {
    straddles_->draw(*last_, view_, strikes_count(), held_, staged_);
    return;
  }
  draw_chain(*last_);
}

void ChainPanel::draw_chain(const marketdata::ChainView& view) {
  const int n = static_cast<int>(extras_.size());
  const int c_ce = n, c_bs_ce = n + 1, c_strike = n + 2, c_bs_pe = n + 3, c_pe = n + 4;

  // A shape holds what decides a row's buttons and chips: the strike and, for each side, whether
  // ltp() has a value and what is held and staged. The price itself is left out, so a move from
  // 101.50 to 101.75 leaves the shape equal and changes only text.
  std::vector<RowShape> shapes;
  shapes.reserve(view.rows.size());
  for (const auto& row : view.rows) {
    RowShape s;
    s.strike = row.strike;
    s.ce = {row.ce && row.ce->ltp().has_value(), marker(held_, row.strike, "CE"), marker(staged_, row.strike, "CE")};
    s.pe = {row.pe && row.pe->ltp().has_value(), marker(held_, row.strike, "PE"), marker(staged_, row.strike, "PE")};
    shapes.push_back(s);
  }

  bool structural = shapes.size() != shapes_.size();
  for (std::size_t i = 0; !structural && i < shapes.size(); ++i) structural = shapes_[i] != shapes[i];
  // The content-sized columns whose texts gained or lost a character on a price-only pass.
  std::vector<bool> remeasure(static_cast<std::size_t>(table->columnCount()), false);
  // Columns that stretch or keep a set width are passed over, since their texts do not decide
  // their width.
  const auto wrote = [&](int column, bool resized) {
    if (resized && content_sized(column)) remeasure[static_cast<std::size_t>(column)] = true;
  };
  {
    // A scroll the pass itself causes (a shorter table) builds nothing from half-written shapes.
    FlagScope drawing(drawing_);
    // A price-only pass writes texts alone, so only the cells whose text changed are repainted.
    std::optional<BulkFill> fill;
    if (structural) fill.emplace(table);
    // A different number of rows starts the table over. With the same number, only the rows whose
    // shape differs lose their buttons.
    if (shapes.size() != shapes_.size()) {
      drop_cell_widgets(table);
      table->setRowCount(static_cast<int>(shapes.size()));
      shapes_.clear();
      built_.clear();
    }
    // After the reset above this marks every row as not built; with an unchanged count it does
    // nothing.
    built_.resize(shapes.size(), false);
    for (std::size_t i = 0; i < view.rows.size(); ++i) {
      const int r = static_cast<int>(i);
      const marketdata::ChainRow& row = view.rows[i];
      const RowShape& shape = shapes[i];
      const bool fresh = i >= shapes_.size() || shapes_[i] != shape;
      if (fresh) {
        // The old pair goes at once, so no button of the old shape stays under the pointer; the
        // new one is built when the row is in view (build_rows).
        drop_cell_widget(table, r, c_bs_ce);
        drop_cell_widget(table, r, c_bs_pe);
        built_[i] = false;
      }

      for (int k = 0; k < n; ++k) wrote(k, put_text(table, r, k, {extra_value(row.ce, extras_[k]), theme::MUTED}));
      draw_premium(r, c_ce, row.ce, shape.ce, true, fresh);
      // Written on every pass because is_atm is not part of the shape: the ATM colour and tint can
      // move to another strike without any buttons being rebuilt.
      TextCell strike{strike_label(row.strike), row.is_atm ? atm_text() : theme::TEXT, true, QStringLiteral("center"),
                      true};
      if (row.is_atm) strike.background = atm_tint();
      put_text(table, r, c_strike, strike);
      draw_premium(r, c_pe, row.pe, shape.pe, false, fresh);
      for (int k = 0; k < n; ++k) {
        // The put's extras follow the PE column: with two of them PE is column 6 and they take 7
        // and 8.
        wrote(c_pe + 1 + k, put_text(table, r, c_pe + 1 + k,
                                     {extra_value(row.pe, extras_[k]), theme::MUTED, false, QStringLiteral("right")}));
      }
    }
    // Replaced only after the loop, which compares against the old shapes, and before build_rows,
    // which reads the new ones.
    shapes_ = std::move(shapes);
  }

  // Re-centred on a new selection, strike count or locked strike; never on a price change, so a
  // trader who scrolled keeps the place.
  std::optional<double> atm;
  int atm_row = -1;
  for (std::size_t i = 0; i < view.rows.size(); ++i) {
    if (view.rows[i].is_atm) {
      atm = view.rows[i].strike;
      atm_row = static_cast<int>(i);
      break;
    }
  }
  CentreKey key{view.underlying, view.expiry, static_cast<int>(view.rows.size()), atm};
  const bool centre = centre_key_ != key;
  // The key is kept even when no row is ATM. Once one appears its strike changes the key, and the
  // table centres then.
  if (centre) centre_key_ = std::move(key);
  // The rows about to be shown: around the ATM row when the table is about to centre on it.
  build_rows(centre && atm_row >= 0 ? std::optional<int>(atm_row) : std::nullopt);

  if (structural) {
    fit_columns();
  } else {
    // A figure that gained or lost a digit: only its column is measured again.
    for (std::size_t c = 0; c < remeasure.size(); ++c)
      if (remeasure[c]) table->resizeColumnToContents(static_cast<int>(c));
  }

  if (centre && atm_row >= 0) {
    QPointer<QTableWidget> t = table;
    QTimer::singleShot(0, table, [t, atm_row, c_strike] {
      // Another pass may have changed the rows or columns before the timer fires, so the target is
      // checked again.
      if (!t || atm_row >= t->rowCount() || c_strike >= t->columnCount()) return;
      // The scroll range of rows just added is laid out lazily; lay it out before scrolling.
      t->doItemsLayout();
      t->scrollTo(t->model()->index(atm_row, c_strike), QAbstractItemView::PositionAtCenter);
    });
  }
}

void ChainPanel::build_rows(std::optional<int> around) {
  const int rows = static_cast<int>(built_.size());
  // Rows are built only when the vectors and the table agree on their number. Scroll signals also
  // arrive during a pass or just after a reset, when an index could point at the wrong row or past
  // the end.
  if (drawing_ || rows == 0 || rows != table->rowCount() || built_.size() != shapes_.size()) return;
  // A few rows beyond each edge, so a wheel step finds its buttons ready; every scroll builds what
  // comes into view.
  constexpr int MARGIN = 5;
  // At least 12 rows are assumed, which covers a viewport that has not got its real height yet.
  const int shown = std::max(12, table->viewport()->height() / CHAIN_ROW_H + 1);
  int first = 0, last = rows - 1;
  if (around) {
    // With 21 rows shown and the ATM at row 40 this covers rows 25 to 55. The table has not
    // scrolled there yet, so rowAt would answer for the old position.
    first = *around - shown / 2 - MARGIN;
    last = *around + shown / 2 + MARGIN;
  } else {
    const int top = table->rowAt(0);
    // rowAt gives -1 where there is no row, as below the end of a short table. The last row is
    // then estimated from the number shown; the first MARGIN added makes up for the one already
    // taken off first.
    const int bottom = table->rowAt(std::max(0, table->viewport()->height() - 1));
    first = (top < 0 ? 0 : top) - MARGIN;
    last = (bottom < 0 ? first + shown + MARGIN : bottom) + MARGIN;
  }
  first = std::max(0, first);
  last = std::min(rows - 1, last);
  const int n = static_cast<int>(extras_.size());
  for (int r = first; r <= last; ++r) {
    const auto i = static_cast<std::size_t>(r);
    if (built_[i]) continue;
    // Stays true until the row's shape changes or the table is reset, so scrolling back over a row
    // costs nothing.
    built_[i] = true;
    const RowShape& shape = shapes_[i];
    // The buttons carry the strike and type by value, not the row number, so a click names the
    // contract they were built for. A row given another strike has a new shape and loses them.
    const double strike = shape.strike;
    for (const bool ce : {true, false}) {
      const QString type = ce ? QStringLiteral("CE") : QStringLiteral("PE");
      const bool priced = ce ? shape.ce.priced : shape.pe.priced;
      auto* buy = stage_button(QStringLiteral("B"), true);
      auto* sell = stage_button(QStringLiteral("S"), false);
      // Whether a side is priced is part of the shape, so a first price makes the row fresh and
      // its buttons are built again, enabled.
      buy->setEnabled(priced);
      sell->setEnabled(priced);
      connect(buy, &QPushButton::clicked, this,
              [this, strike, type] { Q_EMIT stage_requested(strike, type, QStringLiteral("buy")); });
      connect(sell, &QPushButton::clicked, this,
              [this, strike, type] { Q_EMIT stage_requested(strike, type, QStringLiteral("sell")); });
      put_cell_widget(table, r, ce ? n + 1 : n + 3, stage_pair(buy, sell));
    }
  }
}

// Writes a premium as plain text or, with a quantity held or staged, as a PremiumCell with a chip
// beside the price. fresh tells that the row's shape changed since the last pass.
void ChainPanel::draw_premium(int row, int column, const std::optional<marketdata::Quote>& quote,
                              const SideShape& shape, bool is_ce, bool fresh) {
  const QString text = premium_text(quote);
  const QString colour = is_ce ? CYAN : AMBER_TXT;
  QString chip_text, chip_colour, chip_tip;
  // The sign is written apart from the magnitude: 150 held long shows as +150 in EMERALD, and a
  // short of 75 shows 75 after a minus in ROSE.
  if (shape.held != 0) {
    // Held wins over staged: what is already at the broker matters more than what might be sent.
    chip_text = (shape.held > 0 ? QStringLiteral("+") : QString(QChar(0x2212))) +
                QString::number(shape.held > 0 ? shape.held : -shape.held);
    chip_colour = shape.held > 0 ? EMERALD : ROSE;
    chip_tip = HELD_TIP;
  } else if (shape.staged != 0) {
    chip_text = QString::number(shape.staged);
    chip_colour = STAGED_ORANGE;
    chip_tip = STAGED_TIP;
  }
  // Without a chip a text item is enough, painted by ChainCellDelegate with no widget in the cell.
  if (chip_text.isEmpty()) {
    put_text(
        table, row, column,
        {text, colour, true, is_ce ? QStringLiteral("left") : QStringLiteral("right"), true, QStringLiteral("bottom")});
    return;
  }
  auto* existing = qobject_cast<PremiumCell*>(table->cellWidget(row, column));
  // The chip depends on the shape alone, so while that is unchanged only the price inside the
  // existing widget is replaced.
  if (!fresh && existing) {
    existing->set_price(text);
    return;
  }
  // takeItem hands the item over to the caller, so it is deleted here; left in place, the delegate
  // would still paint its old price behind the widget. Deleting null when there was no item is
  // harmless.
  delete table->takeItem(row, column);
  put_cell_widget(table, row, column, new PremiumCell(text, colour, is_ce, chip_text, chip_colour, chip_tip));
}

}  // namespace velmora::ui::wendrel
