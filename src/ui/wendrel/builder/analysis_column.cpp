/*
 * Turns the builder's legs into a metrics strip, a payoff chart, a profit table and a greeks
 * table, all for a target price, day and volatility shift set by three sliders. A slider move, a
 * breakeven choice or a reset ends in recompute(), which has price_sheet() price the legs from the
 * shared BuilderState and then fills all the views from that single list. With no usable leg or no
 * positive spot, clear_all() blanks them instead. Tab switches only change visibility, since the
 * hidden tables are filled along with the chart. Margin figures are drawn from a cache, and a
 * worker refreshes that cache when it is stale.
 */
#include "ui/wendrel/builder/analysis_column.h"

#include "base/log.h"
#include "runtime/tool_rows.h"
#include "runtime/wendrel_service.h"
#include "ui/kit/widgets.h"
#include "ui/theme.h"
#include "ui/wendrel/builder/payoff_chart.h"
#include "ui/wendrel/common.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace velmora::ui::wendrel {

namespace {

using builder::PricingLeg;

// At either end of the slider the target is spot moved by 10 %: 100 / 1000 = 0.1.
constexpr int TARGET_RANGE = 100;  // tenths of a percent of spot
constexpr int DAYS_MAX = 60;
// The ends are plus and minus 10.00 points, which iv_offset() turns into plus and minus 0.10.
constexpr int IV_RANGE = 1000;  // hundredths of a volatility point

const QString DASH = QStringLiteral("--");

// Use this for a label whose colour must survive the panel's own styling; a plain setStyleSheet()
// leaves the property unset.
void own_sheet(QLabel* label, const QString& sheet) {
  label->setStyleSheet(sheet);
  label->setProperty("vl_painted", false);  // a colour of its own: the panel's label painting leaves it
}

QString small_caption_sheet() {
  return QStringLiteral("color: %1; font-size: 9px; background: transparent;").arg(theme::MUTED);
}

// The defaults suit a name cell; number cells pass right alignment and mono so that digits line up
// down the column.
CellContent content(QString text, QString color, QString align = QStringLiteral("left"), bool mono = false,
                    bool bold = false) {
  CellContent c;
  c.text = std::move(text);
  c.color = std::move(color);
  c.align = std::move(align);
  c.mono = mono;
  c.bold = bold;
  return c;
}

QString leg_name(const PricingLeg& leg) {
  return QString::fromStdString(runtime::strike_text(leg.strike)) + QLatin1Char(' ') +
         QString::fromStdString(leg.right);
}

// "+75", "-150".
QString signed_quantity(std::int64_t quantity) {
  // A negative number brings its own minus from fmt_int, so only a positive one needs a sign
  // added; zero stays bare.
  const QString digits = fmt_int(static_cast<double>(quantity));
  return quantity > 0 ? QLatin1Char('+') + digits : digits;
}

// All three sliders rest at 0, meaning spot unchanged, today and no volatility shift, so lo and hi
// must enclose 0.
QSlider* slider(int lo, int hi, QWidget* parent) {
  auto* s = new QSlider(Qt::Horizontal, parent);
  s->setRange(lo, hi);
  s->setValue(0);
  return s;
}

// A label over its control, 2 px apart.
QVBoxLayout* stacked(QLabel* label, QWidget* control) {
  auto* col = new QVBoxLayout();
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(2);
  col->addWidget(label);
  col->addWidget(control);
  return col;
}

}  // namespace

// The order here must match the cells recompute() pushes into pnl_rows, as cells are placed by
// position.
const QStringList AnalysisColumn::PNL_HEADERS{QStringLiteral("Leg"),           QStringLiteral("Qty"),
                                              QStringLiteral("Entry"),         QStringLiteral("At target"),
                                              QStringLiteral("P&L at target"), QStringLiteral("At expiry"),
                                              QStringLiteral("P&L at expiry")};
// Same rule as above, for the cells of greek_rows.
const QStringList AnalysisColumn::GREEK_HEADERS{
    QStringLiteral("Leg"),   QStringLiteral("Qty"),   QStringLiteral("IV %"), QStringLiteral("Delta"),
    QStringLiteral("Gamma"), QStringLiteral("Theta"), QStringLiteral("Vega")};

// Builds the panels from top to bottom, then connects the signals, then sets the starting state
// and styles everything. No recompute() runs here, so the strip shows dashes until a slider, a
// picker or the owner asks for one.
AnalysisColumn::AnalysisColumn(runtime::WendrelService& service, builder::BuilderState& state,
                               builder::LegResolver resolve, engine::Clock clock, QWidget* parent)
    : QWidget(parent), service_(service), state_(state), resolve_(std::move(resolve)), clock_(std::move(clock)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  // ---- Metrics ----
  metrics_panel = new Panel(QStringLiteral("Metrics"), this);
  breakevens_label = new QLabel(QStringLiteral("Breakevens"), metrics_panel);
  breakevens_box = new QComboBox(metrics_panel);
  breakevens_box->addItems({QStringLiteral("Expiry"), QStringLiteral("Target")});
  breakevens_box->setFixedSize(84, 24);
  metrics_panel->right->addWidget(breakevens_label);
  metrics_panel->right->addWidget(breakevens_box);
  auto* strip = new QGridLayout();
  strip->setContentsMargins(0, 2, 0, 2);
  strip->setHorizontalSpacing(18);
  strip->setVerticalSpacing(8);
  // Captions are matched to metrics by position: this order must be that of the index constants
  // (MAX_PROFIT to FUNDS) given to set_metric().
  const char* const captions[METRIC_COUNT] = {"MAX PROFIT", "MAX LOSS",  "BREAKEVEN",  "REWARD / RISK", "NET DEBIT",
                                              "POP",        "INTRINSIC", "TIME VALUE", "FUNDS"};
  for (int i = 0; i < METRIC_COUNT; ++i) {
    Metric m;
    auto* cell_box = new QVBoxLayout();
    cell_box->setSpacing(0);
    m.caption = new QLabel(QString::fromUtf8(captions[i]), metrics_panel);
    m.value = new QLabel(DASH, metrics_panel);
    m.value->setTextFormat(Qt::PlainText);
    m.color = QStringLiteral("TEXT");
    cell_box->addWidget(m.caption);
    cell_box->addWidget(m.value);
    // Five cells to a row: index 4 lands in row 0, column 4, and index 8 in row 1, column 3.
    strip->addLayout(cell_box, i / 5, i % 5);
    metrics.push_back(m);
  }
  for (int c = 0; c < 5; ++c) strip->setColumnStretch(c, 1);
  metrics_panel->body->addLayout(strip);
  column->addWidget(metrics_panel, 0);

  // ---- Analysis ----
  analysis_panel = new Panel(QStringLiteral("Analysis"), this);
  analysis_panel->subtitle->setTextFormat(Qt::PlainText);
  view_switch = new kit::SegmentedWidget(analysis_panel);
  view_switch->add_item(QStringLiteral("payoff"), QStringLiteral("Payoff"));
  // The doubled ampersand shows as a single one; alone it would be taken as a shortcut mark. The
  // table headers need no doubling.
  view_switch->add_item(QStringLiteral("pnl"), QStringLiteral("P&&L per leg"));
  view_switch->add_item(QStringLiteral("greeks"), QStringLiteral("Greeks"));
  chart = new PayoffChart(analysis_panel);
  pnl_table = make_table(PNL_HEADERS, 26);
  pnl_table->setParent(analysis_panel);
  greeks_table = make_table(GREEK_HEADERS, 26);
  greeks_table->setParent(analysis_panel);
  analysis_panel->body->addWidget(view_switch);
  analysis_panel->body->addWidget(chart, 1);
  analysis_panel->body->addWidget(pnl_table, 1);
  analysis_panel->body->addWidget(greeks_table, 1);
  // The hidden tables match the "payoff" tab set at the end of the constructor; show_tab() takes
  // over from there.
  pnl_table->hide();
  greeks_table->hide();
  // The only stretch factor above 0 in the column, so spare height goes to the chart or table.
  column->addWidget(analysis_panel, 1);

  // ---- Target ----
  target_panel = new Panel(QStringLiteral("Target"), this);
  target_label = new QLabel(QStringLiteral("Target price  --"), target_panel);
  target_slider = slider(-TARGET_RANGE, TARGET_RANGE, target_panel);
  days_label = new QLabel(QStringLiteral("Days from now  0"), target_panel);
  days_slider = slider(0, DAYS_MAX, target_panel);
  auto* halves = new QHBoxLayout();
  halves->setSpacing(8);
  halves->addLayout(stacked(target_label, target_slider), 1);
  halves->addLayout(stacked(days_label, days_slider), 1);
  target_panel->body->addLayout(halves);
  column->addWidget(target_panel, 0);

  // ---- IV changes ----
  iv_panel = new Panel(QStringLiteral("IV changes"), this);
  reset_btn = small_button(QStringLiteral("Reset"), QString(), false, 0, 24);
  reset_btn->setParent(iv_panel);
  iv_panel->right->addWidget(reset_btn);
  iv_label = new QLabel(QStringLiteral("IV change  0.00"), iv_panel);
  iv_slider = slider(-IV_RANGE, IV_RANGE, iv_panel);
  iv_panel->body->addLayout(stacked(iv_label, iv_slider));
  column->addWidget(iv_panel, 0);

  // Connected after ranges and values are set, so building the sliders triggers no recompute().
  for (QSlider* s : {target_slider, days_slider, iv_slider})
    connect(s, &QSlider::valueChanged, this, [this] { recompute(); });
  // The lower-cased item text is itself the stored value, and recompute() compares it with
  // "target". Rewording or translating the items would break that comparison.
  connect(breakevens_box, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    state_.breakeven_view = text.toLower().toStdString();
    recompute();
  });
  connect(view_switch, &kit::SegmentedWidget::current_item_changed, this, [this](const QString& tab) {
    // The state and visibility change before the signal goes out, so a listener already sees the
    // new tab through payoff_shown().
    show_tab(tab);
    Q_EMIT tab_changed(tab);
  });
  connect(reset_btn, &QPushButton::clicked, this, &AnalysisColumn::reset);
  connect(chart, &PayoffChart::hovered, this, &AnalysisColumn::on_hover);

  // Written by hand because the picker's first item was selected before its signal was connected.
  // Both values must agree with the widgets as built: "Expiry" is the first item and the chart is
  // the visible view.
  state_.breakeven_view = "expiry";
  state_.tab = "payoff";
  _style();
}

// Slider steps to a volatility fraction: 250 steps are 2.50 points, or 0.025.
double AnalysisColumn::iv_offset() const { return iv_slider->value() / 10000.0; }

// Answers from the state rather than the chart's visibility, so it holds even while the whole
// column is hidden.
bool AnalysisColumn::payoff_shown() const { return state_.tab == "payoff"; }

// Needs no recompute: the chart and both tables are kept filled whichever of them is visible.
void AnalysisColumn::show_tab(const QString& tab) {
  state_.tab = tab.toStdString();
  chart->setVisible(tab == QLatin1String("payoff"));
  pnl_table->setVisible(tab == QLatin1String("pnl"));
  greeks_table->setVisible(tab == QLatin1String("greeks"));
}

// Also drops the volatility overrides of the individual legs, not just the slider positions. The
// breakeven choice and the tab stay as they are.
void AnalysisColumn::reset() {
  {
    // One recompute for the three moves, not three.
    const QSignalBlocker a(target_slider), b(days_slider), c(iv_slider);
    target_slider->setValue(0);
    days_slider->setValue(0);
    iv_slider->setValue(0);
  }
  // Must come before recompute(), which prices from these legs.
  for (auto& leg : state_.legs) leg.iv_override.reset();
  recompute();
}

// Const for the widget, yet it writes the slider's offset into the shared state. That write has to
// precede pricing_legs(), which works on that state.
std::vector<PricingLeg> AnalysisColumn::price_sheet(double spot) const {
  state_.iv_offset = iv_offset();
  return state_.pricing_legs(resolve_, spot, engine::clock_now(clock_), builder::DEFAULT_RISK_FREE_RATE);
}

// For callers without a priced list. A missing spot is priced as 0 here, and the overload below
// looks it up once more before giving up.
void AnalysisColumn::recompute() {
  const std::optional<double> spot = service_.builder_spot(state_.underlying);
  recompute(price_sheet(spot.value_or(0.0)), spot);
}

// For callers that already hold priced legs; they are used as given, so the volatility slider
// takes effect only if the list came from price_sheet(). The order is filter, curves and metrics,
// strip, tables, labels.
void AnalysisColumn::recompute(const std::vector<PricingLeg>& legs, std::optional<double> spot) {
  using namespace std::chrono;
  if (!spot) spot = service_.builder_spot(state_.underlying);
  const builder::Instant now = engine::clock_now(clock_);

  std::vector<PricingLeg> usable;
  // A leg with no quantity or no positive price would distort the totals, so it is left out of the
  // curves, the metrics and both tables alike.
  for (const auto& leg : legs)
    if (leg.quantity() != 0 && leg.price > 0.0) usable.push_back(leg);
  // The negated comparison also turns away a NaN spot, which a test for <= 0 would let through.
  if (usable.empty() || !spot || !(*spot > 0.0)) {
    clear_all(spot);
    return;
  }
  const double s = *spot;

  // The strike step comes from the chosen expiry, or from the first usable leg's when none is
  // chosen. A zero, negative or NaN step falls back to 50 so that the grid gets a positive one.
  double interval = service_.builder_step(state_.underlying, state_.setup_expiry.value_or(usable.front().expiry));
  if (!(interval > 0.0)) interval = 50.0;
  // With spot at 20000 and the slider at 25, the target is 20000 * 1.025 = 20500.
  const double target_price = s * (1.0 + target_slider->value() / 1000.0);
  // At 0 days the target moment is now itself, so the target curve shows the position as of today.
  const builder::Instant target_at = now + duration_cast<system_clock::duration>(days{days_slider->value()});

  std::vector<double> strikes;
  strikes.reserve(usable.size());
  for (const auto& leg : usable) strikes.push_back(leg.strike);
  // One grid serves the metrics and both curves, so the two lines share their price points and the
  // breakevens belong to the same range.
  const auto grid = builder::price_grid(s, interval, strikes, 0.2, 600, strikes);
  const auto at_expiry = builder::expiry_evaluator(usable);
  const auto m = builder::strategy_metrics(usable, s, interval, target_at, now, builder::DEFAULT_RISK_FREE_RATE, grid);
  // Picks which breakevens go to the strip and the chart; both sets are in the metrics already.
  const bool at_target = state_.breakeven_view == "target";
  const std::vector<double>& breakevens = at_target ? m.breakevens_target : m.breakevens_expiry;
  chart->set_data(builder::curve(grid, at_expiry), builder::curve(grid, builder::target_evaluator(usable, target_at)),
                  strikes, s, target_price, breakevens);

  // ---- the strip ----
  const auto bound_text = [](const builder::Bound& b) {
    // The unlimited case has to be ruled out first, since only a finite bound has a number to
    // format.
    if (builder::is_unlimited(b)) return QStringLiteral("Unlimited");
    return fmt(builder::bound_value(b), 0);
  };
  set_metric(MAX_PROFIT, bound_text(m.max_profit), EMERALD);
  set_metric(MAX_LOSS, bound_text(m.max_loss), ROSE);
  QStringList be;
  // The strip has room for three at most; the chart receives the full list.
  for (std::size_t i = 0; i < breakevens.size() && i < 3; ++i) be << fmt(breakevens[i], 0);
  set_metric(BREAKEVEN, be.isEmpty() ? DASH : be.join(QStringLiteral(" \u00b7 ")), QStringLiteral("TEXT"));
  // An absent, zero or infinite ratio shows as a dash; 2.5 shows as "1 : 2.50".
  const bool ratio = m.reward_risk && *m.reward_risk != 0.0 && std::isfinite(*m.reward_risk);
  set_metric(REWARD_RISK, ratio ? QStringLiteral("1 : ") + fmt(*m.reward_risk, 2) : DASH, QStringLiteral("TEXT"));
  // The sign moves into the caption: a net premium of -3200 reads NET CREDIT with 3200 beneath it.
  // Exactly 0 counts as a debit.
  const bool credit = m.net_premium < 0.0;
  metrics[NET].caption->setText(credit ? QStringLiteral("NET CREDIT") : QStringLiteral("NET DEBIT"));
  set_metric(NET, fmt(std::abs(m.net_premium), 0), credit ? AMBER : SKY);
  set_metric(POP, m.probability_of_profit ? fmt(*m.probability_of_profit * 100.0, 0) + QLatin1Char('%') : DASH, INDIGO);
  set_metric(INTRINSIC, fmt(m.intrinsic_value, 0), QStringLiteral("TEXT"));
  set_metric(TIME_VALUE, fmt(m.time_value, 0), QStringLiteral("TEXT"));
  render_funds();

  // ---- the tables ----
  const QString right = QStringLiteral("right");
  std::vector<RowContent> pnl_rows, greek_rows;
  pnl_rows.reserve(usable.size());
  greek_rows.reserve(usable.size());
  for (const auto& leg : usable) {
    const auto qty = leg.quantity();
    const double units = static_cast<double>(qty);
    const bool has_iv = leg.iv && *leg.iv > 0.0;
    // With a volatility, the leg is priced by the model for the time left after the target moment.
    // Without one the model has no input, so the leg is worth its intrinsic value.
    const double at_target_value =
        has_iv ? builder::bs_price(target_price, leg.strike, builder::years_between(target_at, leg.expiry),
                                   builder::DEFAULT_RISK_FREE_RATE, *leg.iv, leg.right)
               : builder::intrinsic(target_price, leg.strike, leg.right);
    // "At expiry" still means at the target price: what the leg pays if the underlying finishes
    // there.
    const double at_expiry_value = builder::intrinsic(target_price, leg.strike, leg.right);
    // The signed quantity makes one formula fit both sides. Sold 150 at 100 and worth 80 at the
    // target: -150 * (80 - 100) = +3000.
    const double pnl_target = units * (at_target_value - leg.price);
    const double pnl_expiry = units * (at_expiry_value - leg.price);
    pnl_rows.push_back(RowContent{
        content(leg_name(leg), QStringLiteral("TEXT")),
        content(signed_quantity(qty), QStringLiteral("TEXT"), right, true),
        content(fmt(leg.price), QStringLiteral("TEXT"), right, true),
        content(fmt(at_target_value), QStringLiteral("MUTED"), right, true),
        content(fmt(pnl_target, 0), pnl_color(pnl_target), right, true, true),
        content(fmt(at_expiry_value), QStringLiteral("MUTED"), right, true),
        content(fmt(pnl_expiry, 0), pnl_color(pnl_expiry), right, true, true),
    });
    // Taken at the current spot and time, so the target price and days sliders leave this table
    // alone. A leg without a volatility passes 0 and shows a dash in its IV column.
    const builder::Greeks g = builder::bs_greeks(s, leg.strike, builder::years_between(now, leg.expiry),
                                                 builder::DEFAULT_RISK_FREE_RATE, leg.iv.value_or(0.0), leg.right);
    // The quantity carries the side's sign: a sold leg shows the negated greeks of its units.
    greek_rows.push_back(RowContent{
        content(leg_name(leg), QStringLiteral("TEXT")),
        content(signed_quantity(qty), QStringLiteral("TEXT"), right, true),
        content(leg.iv ? fmt(*leg.iv * 100.0, 2) : DASH, QStringLiteral("MUTED"), right, true),
        content(fmt(g.delta * units, 2), QStringLiteral("TEXT"), right, true),
        content(fmt(g.gamma * units, 2), QStringLiteral("TEXT"), right, true),
        content(fmt(g.theta * units, 2), QStringLiteral("TEXT"), right, true),
        content(fmt(g.vega * units, 2), QStringLiteral("TEXT"), right, true),
    });
  }
  // The shown_ lists remember what each table holds between fills; _style() empties them to force
  // a full rewrite.
  apply_rows(pnl_table, shown_pnl_, pnl_rows);
  apply_rows(greeks_table, shown_greeks_, greek_rows);
  write_slider_labels(target_price);
}

// The sliders and their positions are untouched, so the figures return for the same target once
// legs and spot are usable. The chart still receives the spot if there is one. Funds are dashed
// too, and no margin poll starts from here.
void AnalysisColumn::clear_all(std::optional<double> spot) {
  chart->set_data({}, {}, {}, spot, std::nullopt, {});
  for (int i = 0; i < METRIC_COUNT; ++i) set_metric(i, DASH, QStringLiteral("MUTED"));
  apply_rows(pnl_table, shown_pnl_, {});
  apply_rows(greeks_table, shown_greeks_, {});
  write_slider_labels(std::nullopt);
}

void AnalysisColumn::set_metric(int index, const QString& text, const QString& color) {
  Metric& m = metrics[static_cast<std::size_t>(index)];
  m.value->setText(text);
  // Setting a style sheet is costly and this runs on each slider step, so an unchanged colour is
  // skipped. The empty-sheet test lets the first call through even when the colour equals the
  // initial one.
  if (m.color == color && !m.value->styleSheet().isEmpty()) return;
  // Kept as given, before resolving, so that _style() can resolve it again under another theme.
  m.color = color;
  own_sheet(m.value, QStringLiteral("color: %1; font-size: 13px; font-weight: 700; font-family: %2; "
                                    "background: transparent;")
                         .arg(resolve_color(color), MONO_CSS));
}

void AnalysisColumn::render_funds() {
  // The cache only: drawing the strip never asks a broker.
  const auto figures = service_.rows().margin_figures(std::nullopt);
  QStringList parts;
  for (const auto& f : figures)
    parts << QString::fromStdString(f.label) + QLatin1Char(' ') + (f.value ? fmt(*f.value, 0) : DASH);
  set_metric(FUNDS, parts.isEmpty() ? DASH : parts.join(QStringLiteral("  ")), SKY);

  // Slider drags land here many times a second; the check on the worker keeps it to one poll at a
  // time while the figures stay stale.
  if (!service_.rows().margins_stale() || shell::alive(margin_worker_)) return;
  // The application owns the poll: closing the terminal neither waits for it nor cuts it short. Its
  // answer lands in the service's cache, which the next recompute shows; a failure keeps the old figures.
  ++margin_polls_started_;
  // The worker gets this pointer and a copy of keep_ rather than the widget, because the column
  // may be destroyed before the poll ends.
  runtime::WendrelService* service = &service_;
  margin_worker_ = shell::run_in_thread(
      QCoreApplication::instance(),
      [service, keep = keep_] { service->rows().margin_figures(runtime::MARGIN_MAX_AGE_S); }, [] {},
      [](const QString& error) { VL_WARN("ui", "builder: margin poll failed: {}", error.toStdString()); });
}

void AnalysisColumn::write_slider_labels(std::optional<double> target_price) {
  target_label->setText(QStringLiteral("Target price  ") + (target_price ? fmt(*target_price, 0) : DASH));
  days_label->setText(QStringLiteral("Days from now  ") + QString::number(days_slider->value()));
  // Steps to points: 125 reads "+1.25" and 0 reads "+0.00"; a negative value brings its own minus.
  const double points = iv_slider->value() / 100.0;
  iv_label->setText(QStringLiteral("IV change  ") + (points >= 0.0 ? QStringLiteral("+") : QString()) + fmt(points, 2));
}

void AnalysisColumn::on_hover(std::optional<double> price, std::optional<double> pnl) {
  // No price means the pointer has left the chart, so the subtitle is emptied.
  if (!price) {
    analysis_panel->subtitle->clear();
    return;
  }
  analysis_panel->subtitle->setText(QStringLiteral("At ") + fmt(*price, 0) + QStringLiteral(": ") + fmt(pnl, 0) +
                                    QStringLiteral(" at expiry"));
}

// Run at the end of construction and again on a theme change. It restyles from stored colours
// without recomputing any figure.
void AnalysisColumn::_style() {
  for (Panel* p : {metrics_panel, analysis_panel, target_panel, iv_panel}) p->_style();
  own_sheet(breakevens_label, QStringLiteral("color: %1; font-size: 11px; background: transparent;").arg(theme::MUTED));
  breakevens_box->setStyleSheet(theme::picker_sheet());
  for (auto& m : metrics) {
    own_sheet(m.caption, QStringLiteral("color: %1; font-size: 9px; font-weight: 700; letter-spacing: 0.5px; "
                                        "background: transparent;")
                             .arg(theme::MUTED));
    // The same sheet as in set_metric(); change both together, or a value's font would shift when
    // its colour next changes.
    own_sheet(m.value, QStringLiteral("color: %1; font-size: 13px; font-weight: 700; font-family: %2; "
                                      "background: transparent;")
                           .arg(resolve_color(m.color), MONO_CSS));
  }
  for (QLabel* l : {target_label, days_label, iv_label}) own_sheet(l, small_caption_sheet());
  // A throwaway button, built only to read the sheet small_button() gives under the theme in
  // force; the unique_ptr deletes it. Its arguments must match those used for reset_btn.
  const std::unique_ptr<QPushButton> fresh(small_button(reset_btn->text(), QString(), false, 0, 24));
  reset_btn->setStyleSheet(fresh->styleSheet());
  // Table cells keep the colours they were written in until the next fill rewrites every row.
  shown_pnl_.clear();
  shown_greeks_.clear();
  chart->update();
}

}  // namespace velmora::ui::wendrel
