/*
 * Shows the strategy builder page: an editable table of option legs, a shelf of ready-made setups
 * that fill it, and the analysis column that prices it. The sheet state holds the legs; controls
 * write into it and most then call refresh, which prices every leg once, updates the table and
 * hands the same prices to the analysis. A forced refresh rebuilds the row editors, while an
 * unforced one, run by the repaint timer and by lot edits, leaves them in place so typing is not
 * interrupted. Placing copies the legs, sends them from a worker thread and takes off the sheet
 * those that reached an account.
 */
#include "ui/wendrel/builder/builder_view.h"

#include "base/log.h"
#include "engine/runtime_engine.h"
#include "ui/kit/input_guard.h"
#include "ui/screen.h"
#include "ui/theme.h"
#include "ui/wendrel/builder/analysis_column.h"
#include "ui/wendrel/common.h"

#include <QComboBox>
#include <QDeadlineTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPen>
#include <QPolygonF>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <map>
#include <memory>

namespace velmora::ui::wendrel {

namespace {

using builder::BuilderLeg;
using builder::Date;

QString q(const std::string& s) { return QString::fromStdString(s); }

void own_sheet(QLabel* label, const QString& sheet) {
  label->setStyleSheet(sheet);
  label->setProperty("vl_painted", false);  // a colour of its own: the panel's label painting leaves it
}

// Dates travel in the boxes as days since the epoch.
qint64 day_number(const Date& d) { return std::chrono::sys_days(d).time_since_epoch().count(); }
// Inverse of day_number: 2 January 1970 is stored as 1 and comes back as the same date. The boxes
// must hold the number as qint64 on both sides, because build_row finds a leg's expiry again by
// comparing this value through findData.
Date from_day_number(qint64 n) { return Date(std::chrono::sys_days(std::chrono::days(n))); }

// The listed strike nearest the price; on a tie the one listed first.
std::optional<double> nearest(const std::vector<double>& ladder, double price) {
  // The comparison below is strict, which is what gives a tie to the earlier strike: for a price
  // of 125 on a ladder of 100 and 150 both are 25 away, and 100 stays. An empty ladder leaves the
  // result unset.
  std::optional<double> best;
  for (double s : ladder)
    if (!best || std::abs(s - price) < std::abs(*best - price)) best = s;
  return best;
}

// A ladder's middle rung, or none for an empty one.
std::optional<double> middle(const std::vector<double>& ladder) {
  if (ladder.empty()) return std::nullopt;
  // With an even number of strikes this is the upper of the two central ones: four strikes give
  // index 2, the third.
  return ladder[ladder.size() / 2];
}

// Refills the box without a signal. Clearing it and adding the first item both move the current
// index, and for the setup expiry box that would run on_setup_expiry halfway through the refill.
// Callers must therefore bring their own state into line themselves, as load_expiries does.
void fill_expiries(QComboBox* box, const std::vector<Date>& expiries) {
  const QSignalBlocker quiet(box);
  box->clear();
  for (const auto& d : expiries) box->addItem(q(builder::short_expiry(d)), QVariant::fromValue(day_number(d)));
}

// The starting choice is set before the caller connects anything, so building a row never writes
// back into its leg.
QComboBox* fixed_combo(const QStringList& items, const QString& current, int w) {
  auto* box = new QComboBox();
  box->addItems(items);
  box->setCurrentText(current);
  box->setFixedSize(w, 24);
  return box;
}

QLineEdit* fixed_edit(const QString& text, int w, bool centred = false) {
  auto* edit = new QLineEdit(text);
  edit->setFixedSize(w, 24);
  if (centred) edit->setAlignment(Qt::AlignCenter);
  return edit;
}

QPushButton* walk_button(const QString& text) {
  auto* b = small_button(text, QString(), false, 24);
  b->setToolTip(QStringLiteral("Walk this leg along the LISTED strikes"));
  return b;
}

void style_side(QPushButton* b, const std::string& side) {
  const bool buy = side == "buy";
  b->setText(buy ? QStringLiteral("BUY") : QStringLiteral("SELL"));
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #ffffff; font-weight: 700; font-size: 11px;"
                                  " border: none; border-radius: 4px; }")
                       .arg(buy ? TEAL : AMBER));
}

void style_right(QPushButton* b, const std::string& right) {
  b->setText(q(right));
  b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; font-weight: 700;"
                                  " font-size: 11px; border: 1px solid %2; border-radius: 4px; }")
                       .arg(right == "CE" ? CYAN : AMBER_TXT, theme::BORDER));
}

// A price that follows the live one is muted; a typed one reads in the ordinary text colour.
void style_price(QLineEdit* field, bool touched) {
  field->setStyleSheet(QStringLiteral("QLineEdit { color: %1; }").arg(touched ? theme::TEXT : theme::MUTED));
  // on_price_edited reads this flag to tell whether the field still has the muted look, so the
  // stylesheet is replaced on the first keystroke and not on each one after it.
  field->setProperty("following", !touched);
}

// Gives an empty text when the leg has no pricing or its price is not above zero, so the field
// stays blank instead of showing 0.00 as if it were a quote.
QString live_text(const builder::PricingLeg* priced) {
  return priced && priced->price > 0.0 ? fmt(priced->price) : QString();
}

// A small button's sheet made afresh for the theme in force.
void restyle_small(QPushButton* b, const QString& color, bool filled = false) {
  // The temporary button exists just to lend its stylesheet and is destroyed on return. The live
  // button keeps its size, tooltip and connections.
  const std::unique_ptr<QPushButton> fresh(small_button(b->text(), color, filled));
  b->setStyleSheet(fresh->styleSheet());
}

const QStringList UNITS{QStringLiteral("PTS"), QStringLiteral("%"), QStringLiteral("MTM"), QStringLiteral("ABS")};

}  // namespace

// Draws the payoff outline of a setup over a horizontal axis at mid-height. The template's points
// are scaled to 44 by 20 pixels inside the 46 by 22 pixmap, which leaves a one pixel margin: a
// point at x 0.5, y 0.5 lands at (23, 11), right on the axis. A template without points gets the
// axis alone.
QPixmap setup_icon(const builder::StrategyTemplate& setup) {
  QPixmap pix(46, 22);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  QPen axis{QColor(theme::BORDER)};
  axis.setWidthF(1.0);
  p.setPen(axis);
  p.drawLine(QPointF(0, 11), QPointF(46, 11));
  const auto points = builder::template_shape_points(setup);
  if (!points.empty()) {
    QPolygonF line;
    for (const auto& pt : points) line << QPointF(pt.x * 44.0 + 1.0, 1.0 + pt.y * 20.0);
    QPen pen{QColor(WENDREL_RED)};
    pen.setWidthF(1.6);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.drawPolyline(line);
  }
  return pix;
}

// Column order is shared with build_row, which places its editors by number; a column added or
// moved here must be moved there too. The untitled columns hold the remove button, the two strike
// steppers and the LTP button.
const QStringList StrategyBuilderView::LEG_HEADERS{QString(),
                                                   QStringLiteral("B/S"),
                                                   QStringLiteral("Expiry"),
                                                   QStringLiteral("Strike"),
                                                   QString(),
                                                   QString(),
                                                   QStringLiteral("CE/PE"),
                                                   QStringLiteral("Lots"),
                                                   QStringLiteral("Price"),
                                                   QString(),
                                                   QStringLiteral("Product"),
                                                   QStringLiteral("Order"),
                                                   QStringLiteral("SL"),
                                                   QStringLiteral("Target")};
const QString StrategyBuilderView::EMPTY_TEXT = QStringLiteral("Pick a Quick setup on the left, or press Add leg.");
const QString StrategyBuilderView::NO_STRIKES = QStringLiteral("No strikes are listed for that expiry yet.");

// The page is built on the reference first, then takes its share of the ownership. The analysis
// column gets its copy from keep_, since the parameter is empty once it has been moved from.
StrategyBuilderView::StrategyBuilderView(std::shared_ptr<runtime::WendrelService> service, QWidget* parent)
    : StrategyBuilderView(*service, parent) {
  keep_ = std::move(service);
  analysis->keep_alive(keep_);
}

// Builds the widgets and connects them, but leaves the expiry list and the setup buttons for
// on_show. A page made through this constructor has an empty keep_, so the caller must keep the
// service alive for as long as a placement may still be running.
StrategyBuilderView::StrategyBuilderView(runtime::WendrelService& service, QWidget* parent)
    : QWidget(parent),
      service_(service),
      shelf_(QString::fromUtf8(builder::CATEGORIES.front().data(), builder::CATEGORIES.front().size())) {
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(8, 8, 8, 8);
  outer->setSpacing(8);
  auto* left = new QVBoxLayout();
  left->setSpacing(8);

  // ---- Legs ----
  legs_panel = new Panel(QStringLiteral("Legs"), this);
  legs_panel->setMinimumHeight(150);
  legs_panel->subtitle->setTextFormat(Qt::PlainText);
  structure_label = new QLabel(legs_panel);
  structure_label->setTextFormat(Qt::PlainText);
  underlying_box = new QComboBox(legs_panel);
  for (auto u : builder::BUILDER_UNDERLYINGS) underlying_box->addItem(QString::fromUtf8(u.data(), u.size()));
  underlying_box->setFixedSize(104, 24);
  spot_label = new QLabel(QStringLiteral("Spot --"), legs_panel);
  expiry_box = new QComboBox(legs_panel);
  expiry_box->setFixedHeight(24);
  expiry_box->setMinimumWidth(110);
  clear_btn = small_button(QStringLiteral("Clear"), QString(), false, 0, 24);
  place_btn = mouse_only(small_button(QStringLiteral("PLACE ORDER"), WENDREL_RED, true, 112, 26));
  add_btn = small_button(QStringLiteral("+ Add leg"), TEAL, false, 0, 24);
  for (QWidget* w : std::initializer_list<QWidget*>{structure_label, underlying_box, spot_label, expiry_box, clear_btn,
                                                    place_btn, add_btn})
    legs_panel->right->addWidget(w);
  legs_table = make_table(LEG_HEADERS, 30);
  legs_table->setParent(legs_panel);
  empty_label = new QLabel(EMPTY_TEXT, legs_panel);
  empty_label->setAlignment(Qt::AlignCenter);
  // Its own wrapped line under the title row: a long placement report wraps between words.
  notice_label = new QLabel(legs_panel);
  notice_label->setObjectName(QStringLiteral("builderNotice"));
  notice_label->setTextFormat(Qt::PlainText);
  notice_label->setWordWrap(true);
  notice_label->hide();
  legs_panel->body->addWidget(notice_label);
  legs_panel->body->addWidget(legs_table, 1);
  legs_panel->body->addWidget(empty_label, 1);
  // An empty sheet is the starting state: the hint shows in place of the table and nothing can be
  // placed. rebuild_table switches all three according to whether there are legs.
  legs_table->hide();
  place_btn->setEnabled(false);
  left->addWidget(legs_panel, 1);

  // ---- Quick setups ----
  setups_panel = new Panel(QStringLiteral("Quick setups"), this);
  auto* pills = new QHBoxLayout();
  pills->setSpacing(4);
  for (auto c : builder::CATEGORIES) {
    const QString name = QString::fromUtf8(c.data(), c.size());
    auto* pill = new QPushButton(name, setups_panel);
    pill->setCheckable(true);
    pill->setFixedHeight(24);
    pill->setCursor(Qt::PointingHandCursor);
    pill->setChecked(name == shelf_);
    connect(pill, &QPushButton::clicked, this, [this, name] { select_shelf(name); });
    pills->addWidget(pill);
    shelf_pills.push_back(pill);
  }
  pills->addStretch(1);
  setups_panel->body->addLayout(pills);
  setups_note = new QLabel(QStringLiteral("Layouts, not recommendations. Picking one only fills the legs table with "
                                          "strikes around the money \u2014 nothing is placed and nothing is advised."),
                           setups_panel);
  setups_note->setWordWrap(true);
  setups_panel->body->addWidget(setups_note);
  setups_scroll = new QScrollArea(setups_panel);
  setups_scroll->setFrameShape(QFrame::NoFrame);
  setups_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setups_scroll->setWidgetResizable(true);
  setups_host = new QWidget();
  setups_host->setObjectName(QStringLiteral("setupsHost"));
  setups_list_ = new QVBoxLayout(setups_host);
  setups_list_->setContentsMargins(0, 0, 0, 0);
  setups_list_->setSpacing(3);
  // This stretch keeps the buttons packed at the top. render_shelf relies on it being the last
  // item and inserts everything in front of it.
  setups_list_->addStretch(1);
  setups_scroll->setWidget(setups_host);
  setups_panel->body->addWidget(setups_scroll, 1);
  left->addWidget(setups_panel, 1);

  // ---- Analysis ----
  analysis = new AnalysisColumn(
      service_, state_, [this](const BuilderLeg& leg) { return resolve(leg); }, service_.engine().clock, this);
  outer->addLayout(left, 5);
  // The analysis holds no order control: it scrolls when the window is low, so its charts never
  // raise the window's floor past a small screen.
  auto* analysis_scroll = new QScrollArea(this);
  analysis_scroll->setObjectName(QStringLiteral("analysisScroll"));
  analysis_scroll->setFrameShape(QFrame::NoFrame);
  analysis_scroll->setWidgetResizable(true);
  analysis_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  analysis_scroll->setWidget(analysis);
  // Horizontal scrolling is off, so the width must hold the column's minimum plus the vertical
  // scroll bar; without that extra the right edge would be cut off when the bar appears.
  analysis_scroll->setMinimumWidth(analysis->minimumSizeHint().width() +
                                   analysis_scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
  outer->addWidget(analysis_scroll, 7);

  // Connected after the underlying box has been filled: adding its first item selects it, which
  // would otherwise run on_underlying before the rest of the page exists.
  connect(underlying_box, &QComboBox::currentTextChanged, this, &StrategyBuilderView::on_underlying);
  connect(expiry_box, &QComboBox::currentIndexChanged, this, &StrategyBuilderView::on_setup_expiry);
  connect(clear_btn, &QPushButton::clicked, this, &StrategyBuilderView::clear_sheet);
  connect(place_btn, &QPushButton::clicked, this, &StrategyBuilderView::place);
  connect(add_btn, &QPushButton::clicked, this, &StrategyBuilderView::add_leg);
  connect(analysis, &AnalysisColumn::tab_changed, this, [this] { refresh(true); });

  // The timer is only configured here; showEvent starts it and hideEvent stops it, so a hidden
  // page does no periodic pricing.
  repaint_timer.setInterval(REPAINT_MS);
  connect(&repaint_timer, &QTimer::timeout, this, [this] { refresh(false); });
  // Comes last because it touches widgets from every section above, the analysis column included.
  _style();
}

StrategyBuilderView::~StrategyBuilderView() {
  kit::quiet_teardown(this);
  shutdown();
}

// ---- reads ----

builder::LegQuote StrategyBuilderView::resolve(const BuilderLeg& leg) {
  // Looks up what pricing needs for one leg. A listed contract supplies both the live price and
  // the lot size. Without one the live price is left at its default and the lot size comes from
  // the underlying and expiry, so a leg on an unlisted strike still has a size.
  builder::LegQuote quote;
  if (auto c = service_.builder_contract(state_.underlying, leg.expiry, leg.strike, leg.right)) {
    quote.live_price = service_.builder_price(*c);
    quote.lot_size = static_cast<int>(c->lot_size);
  } else {
    quote.lot_size = static_cast<int>(service_.builder_lot_size(state_.underlying, leg.expiry));
  }
  return quote;
}

builder::Instant StrategyBuilderView::now() const { return engine::clock_now(service_.engine().clock); }

QString StrategyBuilderView::notice() const { return notice_label->text(); }

void StrategyBuilderView::set_notice(const QString& text) {
  // An empty text also hides the label, so the line takes no room in the panel when there is
  // nothing to say.
  notice_label->setText(text);
  notice_label->setVisible(!text.isEmpty());
}

// ---- showing ----

void StrategyBuilderView::on_show() {
  // An empty expiry box means either the first showing or that no expiries were listed last time,
  // so each later showing tries again until some arrive. The second branch covers a box already
  // filled by a change of underlying before the shelf was ever drawn.
  if (expiry_box->count() == 0) {
    load_expiries();
    render_shelf();
  } else if (!shelf_rendered_) {
    render_shelf();
  }
  refresh(true);
}

void StrategyBuilderView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A page that has been shut down can still receive a show event; the check keeps its timer from
  // starting again.
  if (!shut_down_) repaint_timer.start();
}

void StrategyBuilderView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  repaint_timer.stop();
}

void StrategyBuilderView::load_expiries() {
  const auto expiries = service_.builder_expiries(state_.underlying);
  // The refill is silent, so the chosen expiry is written by hand below. It takes the first date
  // because that is the entry the box selects when it is filled, which keeps the box and the state
  // in agreement.
  fill_expiries(expiry_box, expiries);
  if (expiries.empty())
    state_.setup_expiry.reset();
  else
    state_.setup_expiry = expiries.front();
}

// ---- refresh ----

void StrategyBuilderView::refresh(bool force) {
  // Prices the sheet once and feeds both the table and the analysis from that result, so the two
  // cannot show different prices for one refresh. With force the rows are rebuilt, which any
  // change to the set of legs or their contracts needs. Without it only the price fields that
  // follow the market are rewritten, and that only while the payoff view is shown.
  const std::optional<double> spot = service_.builder_spot(state_.underlying);
  spot_label->setText(spot ? QStringLiteral("Spot ") + fmt(*spot) : QStringLiteral("Spot --"));
  structure_label->setText(q(state_.structure_name()));
  // Must be copied before the pricing call: pricing_legs is called on the state, so an offset
  // written afterwards would not count until the next refresh.
  state_.iv_offset = analysis->iv_offset();
  const auto priced = state_.pricing_legs([this](const BuilderLeg& leg) { return resolve(leg); }, spot.value_or(0.0),
                                          now(), builder::DEFAULT_RISK_FREE_RATE);
  if (force)
    rebuild_table(priced);
  else if (analysis->payoff_shown())
    rewrite_prices(priced);
  // The spot goes over as an optional, although pricing used 0.0 in its place, so the column can
  // still tell a missing spot from a real number.
  analysis->recompute(priced, spot);
}

// Replaces every row from the state. The priced legs are matched to the sheet's legs by position,
// so they must come from the same, unchanged list of legs; a leg past the end of the priced list
// is built without a price.
void StrategyBuilderView::rebuild_table(const std::vector<builder::PricingLeg>& priced) {
  const bool any = !state_.legs.empty();
  legs_table->setVisible(any);
  empty_label->setVisible(!any);
  // While a placement is out the button stays disabled, even if a leg is added or edited and the
  // table is rebuilt in the meantime.
  place_btn->setEnabled(any && !placing_);
  // Dropped before the widgets are removed, because the rows hold plain pointers to editors that
  // are about to go.
  rows.clear();
  // The old editors go with the next turn of the event loop (a button may be mid-click); hidden now.
  for (int r = 0; r < legs_table->rowCount(); ++r)
    for (int c = 0; c < legs_table->columnCount(); ++c)
      if (QWidget* w = legs_table->cellWidget(r, c)) {
        w->hide();
        legs_table->removeCellWidget(r, c);
      }
  bulk_fill(legs_table, [&] {
    // Going through zero rows drops the old items as well, so nothing from the previous legs is
    // left in a cell.
    legs_table->setRowCount(0);
    legs_table->setRowCount(static_cast<int>(state_.legs.size()));
    for (std::size_t i = 0; i < state_.legs.size(); ++i)
      build_row(static_cast<int>(i), state_.legs[i], i < priced.size() ? &priced[i] : nullptr);
  });
}

// Creates the editors for one leg and connects them to it by key. The handlers hold the key and
// not a reference to the leg, because adding or removing legs can move or destroy the elements of
// the vector while the row still exists.
void StrategyBuilderView::build_row(int r, const BuilderLeg& leg, const builder::PricingLeg* priced) {
  LegRow row;
  row.key = leg.key;
  const std::string key = leg.key;
  // Looks the leg up at the moment of the event and does nothing if it has gone, for instance
  // because a placement has just taken it off the sheet.
  const auto with_leg = [this, key](auto&& fn) {
    if (BuilderLeg* l = state_.leg(key)) fn(*l);
  };

  row.remove = small_button(QStringLiteral("\u2715"), QString(), false, 24);
  connect(row.remove, &QPushButton::clicked, this, [this, key] {
    state_.remove(key);
    refresh(true);
  });

  row.side = new QPushButton();
  row.side->setFixedSize(46, 24);
  row.side->setCursor(Qt::PointingHandCursor);
  style_side(row.side, leg.side);
  connect(row.side, &QPushButton::clicked, this, [this, with_leg] {
    with_leg([](BuilderLeg& l) { l.side = l.side == "buy" ? "sell" : "buy"; });
    refresh(true);
  });

  std::vector<Date> choices = service_.builder_expiries(state_.underlying);
  // A leg's expiry may not be in the current list. It is added in date order so that the box can
  // show it; otherwise findData would return -1 and the box would appear empty.
  if (std::find(choices.begin(), choices.end(), leg.expiry) == choices.end()) {
    choices.push_back(leg.expiry);
    std::sort(choices.begin(), choices.end());
  }
  row.expiry = new QComboBox();
  row.expiry->setFixedSize(72, 24);
  fill_expiries(row.expiry, choices);
  row.expiry->setCurrentIndex(row.expiry->findData(QVariant::fromValue(day_number(leg.expiry))));
  QComboBox* expiry = row.expiry;
  // Connected after the current index has been set, so that filling the box does not count as a
  // choice by the user.
  connect(row.expiry, &QComboBox::currentIndexChanged, this, [this, with_leg, expiry](int index) {
    if (index < 0) return;
    const Date chosen = from_day_number(expiry->itemData(index).toLongLong());
    with_leg([&](BuilderLeg& l) {
      l.expiry = chosen;
      // A typed price belonged to the old contract, so the leg goes back to following the live
      // price of the new one.
      l.price_touched = false;
    });
    refresh(true);
  });

  row.down = walk_button(QStringLiteral("\u2212"));
  row.up = walk_button(QStringLiteral("+"));
  connect(row.down, &QPushButton::clicked, this, [this, key] { walk(key, -1); });
  connect(row.up, &QPushButton::clicked, this, [this, key] { walk(key, +1); });

  row.right = new QPushButton();
  row.right->setFixedSize(40, 24);
  row.right->setCursor(Qt::PointingHandCursor);
  style_right(row.right, leg.right);
  connect(row.right, &QPushButton::clicked, this, [this, with_leg] {
    with_leg([](BuilderLeg& l) { l.right = l.right == "CE" ? "PE" : "CE"; });
    refresh(true);
  });

  row.lots = fixed_edit(QString::number(leg.lots), 48, true);
  // textEdited fires for the user's typing and not for setText. The text fields in this row all
  // use it, so values written by the program are never mistaken for edits.
  connect(row.lots, &QLineEdit::textEdited, this, [this, key](const QString& text) { on_lots_edited(key, text); });

  // A touched leg gets its text back exactly as typed, since the whole row is rebuilt on each
  // forced refresh and a half-finished figure must survive that.
  row.price = fixed_edit(leg.price_touched ? q(leg.price_text) : live_text(priced), 72, true);
  row.price->setToolTip(
      QStringLiteral("The price this leg is planned at. Editing it stops the live price overwriting it."));
  style_price(row.price, leg.price_touched);
  QLineEdit* price = row.price;
  connect(row.price, &QLineEdit::textEdited, this,
          [this, key, price](const QString& text) { on_price_edited(key, price, text); });

  row.ltp = small_button(QStringLiteral("LTP"), SKY, false, 38);
  row.ltp->setToolTip(QStringLiteral("Go back to following the live price"));
  // Clearing the touched flag is what makes rewrite_prices update this field again; the forced
  // refresh then fills in the live price and the muted colour.
  connect(row.ltp, &QPushButton::clicked, this, [this, with_leg] {
    with_leg([](BuilderLeg& l) {
      l.price_text.clear();
      l.price_touched = false;
    });
    refresh(true);
  });

  row.product = fixed_combo({QStringLiteral("MIS"), QStringLiteral("NRML")}, q(leg.product_type), 74);
  // The remaining editors write straight into the leg without a refresh: the control already shows
  // the new value, and rebuilding the row would take the focus away in the middle of typing.
  connect(row.product, &QComboBox::currentTextChanged, this,
          [with_leg](const QString& t) { with_leg([&](BuilderLeg& l) { l.product_type = t.toStdString(); }); });
  row.order = fixed_combo({QStringLiteral("MARKET"), QStringLiteral("LIMIT")}, q(leg.order_type), 84);
  connect(row.order, &QComboBox::currentTextChanged, this,
          [with_leg](const QString& t) { with_leg([&](BuilderLeg& l) { l.order_type = t.toStdString(); }); });

  row.sl = fixed_edit(q(leg.sl), 46);
  row.sl_unit = fixed_combo(UNITS, q(leg.sl_unit), 58);
  connect(row.sl, &QLineEdit::textEdited, this,
          [with_leg](const QString& t) { with_leg([&](BuilderLeg& l) { l.sl = t.toStdString(); }); });
  connect(row.sl_unit, &QComboBox::currentTextChanged, this,
          [with_leg](const QString& t) { with_leg([&](BuilderLeg& l) { l.sl_unit = t.toStdString(); }); });
  row.target = fixed_edit(q(leg.target), 46);
  row.target_unit = fixed_combo(UNITS, q(leg.target_unit), 58);
  connect(row.target, &QLineEdit::textEdited, this,
          [with_leg](const QString& t) { with_leg([&](BuilderLeg& l) { l.target = t.toStdString(); }); });
  connect(row.target_unit, &QComboBox::currentTextChanged, this,
          [with_leg](const QString& t) { with_leg([&](BuilderLeg& l) { l.target_unit = t.toStdString(); }); });

  legs_table->setCellWidget(r, 0, cell_host(row.remove));
  legs_table->setCellWidget(r, 1, cell_host(row.side));
  legs_table->setCellWidget(r, 2, cell_host(row.expiry));
  // The strike is a plain table item, not an editor. It changes through the two stepper buttons,
  // which keeps it on listed strikes.
  legs_table->setItem(r, 3,
                      cell(q(runtime::strike_text(leg.strike)), theme::TEXT, false, QStringLiteral("center"), true));
  legs_table->setCellWidget(r, 4, cell_host(row.down));
  legs_table->setCellWidget(r, 5, cell_host(row.up));
  legs_table->setCellWidget(r, 6, cell_host(row.right));
  legs_table->setCellWidget(r, 7, cell_host(row.lots));
  legs_table->setCellWidget(r, 8, cell_host(row.price));
  legs_table->setCellWidget(r, 9, cell_host(row.ltp));
  legs_table->setCellWidget(r, 10, cell_host(row.product));
  legs_table->setCellWidget(r, 11, cell_host(row.order));
  legs_table->setCellWidget(r, 12, cell_host(hbox({row.sl, row.sl_unit}, 2)));
  legs_table->setCellWidget(r, 13, cell_host(hbox({row.target, row.target_unit}, 2)));
  rows.push_back(row);
}

// Updates the live prices in the existing editors without rebuilding them. Rows are matched by key
// because the rows on screen may be older than the list of legs; a leg that is gone or has a typed
// price is skipped, and one without a pricing gets an empty field.
void StrategyBuilderView::rewrite_prices(const std::vector<builder::PricingLeg>& priced) {
  std::map<std::string, const builder::PricingLeg*> by_key;
  for (std::size_t i = 0; i < state_.legs.size() && i < priced.size(); ++i) by_key[state_.legs[i].key] = &priced[i];
  for (const auto& row : rows) {
    const BuilderLeg* leg = state_.leg(row.key);
    if (!leg || leg->price_touched) continue;
    const auto it = by_key.find(row.key);
    const QString text = live_text(it == by_key.end() ? nullptr : it->second);
    // Writing the same text again would still move the cursor and drop the selection, so unchanged
    // fields are left alone.
    if (row.price->text() != text) row.price->setText(text);
  }
}

// ---- editing ----

void StrategyBuilderView::on_lots_edited(const std::string& key, const QString& text) {
  // Runs on each keystroke and reads the text leniently: an empty field counts as 1 lot, a value
  // of 2.7 becomes 2, and 0.4 or -3 become 1. The field itself is not corrected, so the lots in
  // the sheet can differ from the text while typing goes on.
  BuilderLeg* leg = state_.leg(key);
  if (!leg) return;
  const std::string typed = text.trimmed().toStdString();
  if (typed.empty()) {
    leg->lots = 1;
  } else {
    const auto value = runtime::DiscretionaryAppService::_typed(typed);
    if (!value) return;  // not a number: the lots stay as they were
    const double whole = std::trunc(*value);
    // The value is capped before the cast, because converting a double beyond the range of int is
    // undefined behaviour.
    leg->lots = whole >= 1.0 ? static_cast<int>(std::min(whole, static_cast<double>(INT_MAX))) : 1;
  }
  // Not forced: rebuilding the table would destroy the field that is being typed into.
  refresh(false);
}

void StrategyBuilderView::on_price_edited(const std::string& key, QLineEdit* field, const QString& text) {
  BuilderLeg* leg = state_.leg(key);
  if (!leg) return;
  // The raw text is kept, not a parsed number, so that place can judge exactly what was typed and
  // a rebuilt row can show it again.
  leg->price_text = text.toStdString();
  leg->price_touched = true;
  if (field->property("following").toBool()) style_price(field, true);
  // Only the analysis is recomputed. It prices the sheet itself, and no other field in the table
  // changes with this price.
  analysis->recompute();
}

// Moves a leg one listed strike up or down, starting from the rung nearest its present strike. On
// a ladder of 100, 150 and 200, a strike of 160 counts as 150, so a step of +1 gives 200. A step
// past either end, or an empty ladder, leaves the leg as it is.
void StrategyBuilderView::walk(const std::string& key, int step) {
  BuilderLeg* leg = state_.leg(key);
  if (!leg) return;
  const auto ladder = service_.builder_ladder(state_.underlying, leg->expiry);
  if (ladder.empty()) return;
  std::size_t at = 0;
  for (std::size_t i = 1; i < ladder.size(); ++i)
    if (std::abs(ladder[i] - leg->strike) < std::abs(ladder[at] - leg->strike)) at = i;
  // Signed on purpose: a step of -1 from index 0 must give -1 for the range check, where an
  // unsigned index would wrap round to a huge value.
  const auto next = static_cast<std::ptrdiff_t>(at) + step;
  if (next < 0 || next >= static_cast<std::ptrdiff_t>(ladder.size())) return;
  leg->strike = ladder[static_cast<std::size_t>(next)];
  leg->price_touched = false;
  refresh(true);
}

void StrategyBuilderView::add_leg() {
  // Without a chosen expiry there is no ladder to pick from, so the press does nothing.
  if (!state_.setup_expiry) return;
  const Date expiry = *state_.setup_expiry;
  const auto ladder = service_.builder_ladder(state_.underlying, expiry);
  const auto spot = service_.builder_spot(state_.underlying);
  // The strike nearest the spot is preferred, with the middle of the ladder standing in when there
  // is no spot. An empty ladder gives none either way, and the notice is shown instead of adding a
  // leg.
  const std::optional<double> strike = spot && !ladder.empty() ? nearest(ladder, *spot) : middle(ladder);
  if (!strike) {
    set_notice(NO_STRIKES);
    return;
  }
  state_.add(expiry, *strike, "CE", "buy", 1);
  refresh(true);
}

// Replaces the sheet with the legs of a setup, placed around the money on the chosen expiry and,
// for legs that ask for it, on the next one. Legs already on the sheet are discarded, even when
// some of the setup's strikes are not listed; the notice then names those strikes.
void StrategyBuilderView::apply_setup(const builder::StrategyTemplate& setup) {
  if (!state_.setup_expiry) return;
  const Date chosen = *state_.setup_expiry;
  std::optional<Date> later;
  // Takes the first date after the chosen one, so it is the nearest later expiry only as long as
  // the service lists its dates in ascending order.
  for (const auto& d : service_.builder_expiries(state_.underlying))
    if (d > chosen) {
      later = d;
      break;
    }
  const std::vector<std::vector<double>> ladders{
      service_.builder_ladder(state_.underlying, chosen),
      later ? service_.builder_ladder(state_.underlying, *later) : std::vector<double>{}};
  // If there is no later expiry the second entry repeats the chosen one, so a leg with index 1
  // always has a date to use; its ladder in the list above is then empty.
  const Date leg_expiries[2] = {chosen, later.value_or(chosen)};
  const auto spot = service_.builder_spot(state_.underlying);
  double interval = service_.builder_step(state_.underlying, chosen);
  // Written as a negated comparison so that NaN is caught along with zero and negative steps.
  if (!(interval > 0.0)) interval = 50.0;
  const auto& ladder = ladders.front();
  const double atm = (spot ? nearest(ladder, *spot) : middle(ladder)).value_or(0.0);

  const auto applied = builder::apply_template(setup, atm, interval, ladders, 1);
  state_.legs.clear();
  // Only index 1 selects the later expiry; any other value falls back to the chosen one, so the
  // two-entry array is never read out of bounds.
  for (const auto& leg : applied.legs)
    state_.add(leg_expiries[leg.expiry_index == 1 ? 1 : 0], leg.strike, leg.right, leg.side, leg.lots);

  const QString name = QString::fromUtf8(setup.name.data(), setup.name.size());
  if (applied.missing.empty()) {
    set_notice(name + QStringLiteral(" loaded."));
  } else {
    QStringList strikes;
    for (double s : applied.missing) strikes << fmt(s, 0);
    set_notice(name + QStringLiteral(" loaded, but the chain has no strike at ") + strikes.join(QStringLiteral(", ")) +
               QStringLiteral(" \u2014 ") +
               (applied.missing.size() == 1 ? QStringLiteral("that leg is") : QStringLiteral("those legs are")) +
               QStringLiteral(" missing."));
  }
  refresh(true);
}

void StrategyBuilderView::on_underlying(const QString& name) {
  // The order matters: load_expiries reads the underlying from the state, and the refresh needs
  // both to be in place already.
  state_.set_underlying(name.toStdString());
  load_expiries();
  refresh(true);
}

void StrategyBuilderView::on_setup_expiry(int index) {
  // An index of -1 means the box has no selection. With the expiry unset, add_leg and apply_setup
  // do nothing until one is chosen again.
  if (index < 0) {
    state_.setup_expiry.reset();
    return;
  }
  // No refresh follows, because the choice applies to legs added later; those on the sheet keep
  // their own expiry.
  state_.setup_expiry = from_day_number(expiry_box->itemData(index).toLongLong());
}

void StrategyBuilderView::clear_sheet() {
  state_.clear();
  refresh(true);
}

// ---- the shelves ----

void StrategyBuilderView::select_shelf(const QString& shelf) {
  shelf_ = shelf;
  style_pills();
  render_shelf();
}

void StrategyBuilderView::render_shelf() {
  shelf_rendered_ = true;
  // Each widget is detached at once, so it leaves the list immediately, while its deletion waits
  // for the event loop in case one of its own events is still being handled.
  for (QPushButton* b : setup_buttons) {
    b->setParent(nullptr);
    b->deleteLater();
  }
  for (QLabel* l : bias_headings) {
    l->setParent(nullptr);
    l->deleteLater();
  }
  setup_buttons.clear();
  bias_headings.clear();
  // Everything but the closing stretch goes; it stays last.
  while (setups_list_->count() > 1) delete setups_list_->takeAt(0);

  const auto add_button = [this](const builder::StrategyTemplate* setup) {
    auto* b =
        new QPushButton(QStringLiteral("  ") + QString::fromUtf8(setup->name.data(), setup->name.size()), setups_host);
    b->setFixedHeight(34);
    b->setCursor(Qt::PointingHandCursor);
    b->setIcon(QIcon(setup_icon(*setup)));
    b->setIconSize(QSize(46, 22));
    QString tip = q(builder::describe_template(*setup));
    if (builder::template_needs_next_expiry(*setup)) tip += QStringLiteral("\nNeeds a later expiry");
    b->setToolTip(tip);
    // The template is captured by pointer, so the templates handed out by the builder functions
    // must outlive the buttons.
    connect(b, &QPushButton::clicked, this, [this, setup] { apply_setup(*setup); });
    // One before the end, which is just ahead of the closing stretch, so the buttons keep the
    // order in which they are added.
    setups_list_->insertWidget(setups_list_->count() - 1, b);
    setup_buttons.push_back(b);
  };
  const std::string shelf = shelf_.toStdString();
  // Volatility shelves are split into groups, each under a heading with its bias; the other
  // shelves are a flat list of buttons.
  if (builder::is_volatility_category(shelf)) {
    for (const auto& [bias, setups] : builder::template_groups_for_category(shelf)) {
      auto* heading = new QLabel(QString::fromUtf8(bias.data(), bias.size()).toUpper(), setups_host);
      setups_list_->insertWidget(setups_list_->count() - 1, heading);
      bias_headings.push_back(heading);
      for (const auto* setup : setups) add_button(setup);
    }
  } else {
    for (const auto* setup : builder::templates_for_category(shelf)) add_button(setup);
  }
  // The new buttons and headings are created without colours and get them here, after both lists
  // have been refilled.
  _style();
}

void StrategyBuilderView::style_pills() {
  for (QPushButton* pill : shelf_pills) {
    const bool on = pill->text() == shelf_;
    // The pills are checkable, so a click on the active one switches it off. Setting the state
    // from shelf_ switches it back on and keeps exactly the pill of the current shelf checked.
    pill->setChecked(on);
    if (on)
      pill->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; color: %3; background: %2;"
                                         " border-radius: 12px; padding: 0 10px; font-size: 11px; font-weight: 700; }")
                              .arg(WENDREL_RED, WENDREL_RED + QStringLiteral("26"), theme::TEXT));
    else
      pill->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; color: %2; background: transparent;"
                                         " border-radius: 12px; padding: 0 10px; font-size: 11px; font-weight: 700; }"
                                         "QPushButton:hover { color: %3; }")
                              .arg(theme::BORDER, theme::MUTED, theme::TEXT));
  }
}

// ---- placing ----

void StrategyBuilderView::place() {
  // Sends the sheet from a worker thread. The placing_ flag allows one placement at a time, so a
  // second press cannot send the same legs twice while the first is still out; on_placed and
  // on_place_failed clear it.
  if (state_.legs.empty() || placing_ || shut_down_) return;
  // The legs as they stand at the press: edits made while the orders go out do not reach them.
  std::vector<BuilderLeg> legs = state_.legs;
  // Orders read typed figures strictly, before anything is sent; the sheet stays for a correction.
  if (auto refusal = runtime::builder_order_refusal(legs)) {
    set_notice(q(*refusal));
    return;
  }
  placing_ = true;
  place_btn->setEnabled(false);
  ++placements_started_;
  // The job works on copies and on this pointer, never on the page or its state, which belong to
  // the GUI thread. The captured keep_ holds the service alive until the job is finished, if the
  // page has a share in it.
  runtime::WendrelService* service = &service_;
  // The book and the accounts at the press carry every leg; the square-offs counted at the press: an
  // Exit All pressed after this stops the legs not yet sent.
  const runtime::OrderScope scope = service_.order_scope();
  const std::uint64_t square_offs = service_.engine().square_offs_begun(scope.book);
  placement_ = shell::run_in_thread(
      this,
      [service, keep = keep_, underlying = state_.underlying, legs = std::move(legs), square_offs, scope] {
        return service->place_builder_legs(underlying, legs, square_offs, scope);
      },
      [this](std::vector<runtime::BuilderLegResult> results) { on_placed(results); },
      [this](const QString& error) { on_place_failed(error); });
}

// Settles the sheet after a placement. A leg counts as failed if any part of it was refused, yet
// it leaves the sheet as soon as one account is listed for it. With three results of which one was
// taken by one account and refused by another, all three legs go and the notice reads "2 placed, 1
// not placed on every account".
void StrategyBuilderView::on_placed(const std::vector<runtime::BuilderLegResult>& results) {
  // Cleared before the refresh at the end, because rebuild_table decides from this flag whether
  // the button may be pressed again.
  placing_ = false;
  const auto failed = std::count_if(results.begin(), results.end(), [](const auto& r) { return !r.ok; });
  const auto placed = static_cast<std::ptrdiff_t>(results.size()) - failed;
  // Only what went out leaves the sheet: legs added while the orders were out stay, and so does a leg
  // refused before it reached any broker. A leg that reached the engine leaves even when another leg
  // (or one of its accounts) failed, or the next press would send it a second time.
  for (const auto& r : results)
    if (!r.accounts.empty()) state_.remove(r.leg.key);
  // Once the last leg has gone, the sheet gets the same reset as the Clear button gives it.
  if (state_.legs.empty()) state_.clear();
  if (failed == 0) {
    set_notice(
        QStringLiteral("Placed %1 leg(s). They appear on the dashboard like any other position.").arg(results.size()));
  } else {
    // Per leg, who took it and who refused it: a leg open on one account is never reported as failed.
    const auto who = [this](const std::string& key) -> QString {
      // An account key the engine does not know yields an empty name instead of being looked up
      // for a label.
      return service_.engine().account(key) ? account_label(service_, key) : QString();
    };
    QStringList lines;
    for (const auto& r : results)
      if (!r.ok) {
        const QString label = q(runtime::strike_text(r.leg.strike) + " " + r.leg.right + " ") + q(r.leg.side).toUpper();
        lines << placement_line(label, r.accounts, r.message, who);
      }
    set_notice(QStringLiteral("%1 placed, %2 not placed on every account: %3")
                   .arg(placed)
                   .arg(failed)
                   .arg(lines.join(QStringLiteral(" · "))));
  }
  refresh(true);
}

void StrategyBuilderView::on_place_failed(const QString& error) {
  placing_ = false;
  // No results came back, so no leg is taken off; the whole sheet stays and the button is enabled
  // again by the refresh.
  set_notice(QStringLiteral("Not placed: ") + error);
  refresh(true);
}

// Can be called more than once: the destructor calls it too, and a second call returns at once.
// The flag is set first and also stops place and showEvent from starting anything new.
void StrategyBuilderView::shutdown(int wait_ms) {
  if (shut_down_) return;
  shut_down_ = true;
  repaint_timer.stop();
  // A placement still out is waited for, never cut short: its orders go out once, whatever the wait.
  if (shell::alive(placement_)) shell::wait(placement_, QDeadlineTimer(wait_ms));
}

// ---- style ----

void StrategyBuilderView::_style() {
  // Writes every stylesheet again from the current theme colours, so it can be repeated after a
  // theme change. The panels go first and the labels with a colour of their own after them, so
  // that the sheet set here is the one that stays.
  legs_panel->_style();
  setups_panel->_style();
  analysis->_style();
  own_sheet(structure_label,
            QStringLiteral("color: %1; font-size: 11px; font-weight: 700; background: transparent;").arg(TEAL));
  own_sheet(spot_label, QStringLiteral("color: %1; font-size: 11px; font-family: %2; background: transparent;")
                            .arg(theme::TEXT, MONO_CSS));
  own_sheet(empty_label, QStringLiteral("color: %1; font-size: 12px; background: transparent;").arg(theme::MUTED));
  own_sheet(notice_label, QStringLiteral("color: %1; font-size: 11px; background: transparent;").arg(theme::MUTED));
  own_sheet(setups_note, QStringLiteral("color: %1; font-size: 10px; background: transparent;").arg(theme::MUTED));
  for (QComboBox* box : {underlying_box, expiry_box}) box->setStyleSheet(theme::picker_sheet());
  style_pills();
  setups_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }") +
                               theme::scrollbars());
  // The selector names this one widget, so the transparent background does not spread to the setup
  // buttons and headings inside it.
  setups_host->setStyleSheet(QStringLiteral("QWidget#setupsHost { background: transparent; }"));
  for (QLabel* heading : bias_headings)
    own_sheet(heading, QStringLiteral("color: %1; font-size: 9px; font-weight: 700; letter-spacing: 1px;"
                                      " padding-top: 4px; background: transparent;")
                           .arg(theme::MUTED));
  for (QPushButton* b : setup_buttons)
    b->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 0 8px; background: %1; color: %2;"
                                    " border: 1px solid %3; border-radius: 6px; font-size: 11px; }"
                                    "QPushButton:hover { border-color: %4; }")
                         .arg(theme::SURFACE_2, theme::TEXT, theme::BORDER, TEAL));
  restyle_small(clear_btn, QString());
  restyle_small(place_btn, WENDREL_RED, true);
  restyle_small(add_btn, TEAL);
  for (const auto& row : rows) {
    for (QPushButton* b : {row.remove, row.down, row.up}) restyle_small(b, QString());
    restyle_small(row.ltp, SKY);
    // A row may outlast its leg until the next rebuild, in which case there is no state to take
    // its colours from and those two editors are skipped.
    if (const BuilderLeg* leg = state_.leg(row.key)) {
      style_right(row.right, leg->right);
      style_price(row.price, leg->price_touched);
    }
  }
}

}  // namespace velmora::ui::wendrel
