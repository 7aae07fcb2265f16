/*
 * Shows trading results for a chosen period as metric cards, an equity curve, daily bars,
 * breakdowns by symbol and broker, and a table of closed trades. The filter boxes are the only
 * input: query() turns them into an AnalyticsQuery, start_read() runs it against the shared source
 * on a worker, and draw() spreads the reply over the widgets. One read runs at a time; changes
 * made meanwhile set pending_ and lead to one further read. The constructor only builds and
 * styles, so the first figures come after on_show() or another call to refresh(). Colours are
 * applied apart from data, so _style() can restyle without a new read.
 */
#include "ui/wendrel/analytics_view.h"

#include "analytics/store.h"
#include "base/log.h"
#include "ui/kit/input_guard.h"
#include "ui/theme.h"
#include "ui/wendrel/common.h"
#include "ui/wendrel/row_fill.h"

#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace velmora::ui::wendrel {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The trading day is India's on any machine clock, as the store's days are.
QDate india_date(engine::TimePoint t) {
  return QDate::fromString(QString::fromStdString(engine::iso_local_date(t)), Qt::ISODate);
}

std::string iso(const QDate& d) { return d.toString(Qt::ISODate).toStdString(); }

// The colour may be a palette name such as "TEXT" or "MUTED", or a constant such as EMERALD; the
// row builders below use both forms.
CellContent make_cell(QString text, QString color, QString align = QStringLiteral("left"), bool mono = false,
                      bool bold = false) {
  CellContent c;
  c.text = std::move(text);
  c.color = std::move(color);
  c.align = std::move(align);
  c.mono = mono;
  c.bold = bold;
  return c;
}

// "SL_HIT" -> "Sl Hit".
QString reason_words(const std::string& code) {
  // Empty parts are dropped, so a doubled underscore gives no extra space and an empty code gives
  // an empty text.
  QStringList words = q(code).split(QLatin1Char('_'), Qt::SkipEmptyParts);
  for (QString& w : words) w = w.left(1).toUpper() + w.mid(1).toLower();
  return words.join(QLatin1Char(' '));
}

// The five cells follow the order of BREAKDOWN_HEADERS; a column added or moved in one must be
// changed in the other. The symbol and the broker tables share this builder.
std::vector<RowContent> breakdown_rows(const std::vector<analytics::BreakdownRow>& rows) {
  std::vector<RowContent> out;
  out.reserve(rows.size());
  const QString right = QStringLiteral("right");
  for (const auto& r : rows) {
    out.push_back(RowContent{
        make_cell(q(r.key), QStringLiteral("TEXT")),
        make_cell(QString::number(r.trades), QStringLiteral("TEXT"), right, true),
        make_cell(QString::number(r.wins), EMERALD, right, true),
        make_cell(QString::number(r.losses), ROSE, right, true),
        make_cell(fmt(r.pnl, 2), pnl_color(r.pnl), right, true, true),
    });
  }
  return out;
}

// The nine cells follow the order of DETAIL_HEADERS, so the two must change together.
std::vector<RowContent> trade_rows(const std::vector<analytics::ClosedTrade>& trades) {
  std::vector<RowContent> out;
  out.reserve(trades.size());
  const QString right = QStringLiteral("right");
  const QString centre = QStringLiteral("center");
  for (const auto& t : trades) {
    // The match is exact and lower case; a direction with any other spelling is coloured as a
    // sell. Upper case is applied only to the shown text.
    const bool buy = t.direction == "buy";
    out.push_back(RowContent{
        make_cell(india_time(t.closed_at, QStringLiteral("yyyy-MM-dd HH:mm:ss")), QStringLiteral("MUTED"),
                  QStringLiteral("left"), true),
        make_cell(q(t.symbol), QStringLiteral("TEXT"), QStringLiteral("left"), true),
        make_cell(q(t.client_id), QStringLiteral("MUTED"), centre, true),
        make_cell(q(t.direction).toUpper(), buy ? EMERALD : ROSE, centre, false, true),
        make_cell(fmt_int(static_cast<double>(t.quantity)), QStringLiteral("TEXT"), right, true),
        make_cell(fmt(t.entry_price, 2), QStringLiteral("TEXT"), right, true),
        make_cell(fmt(t.exit_price, 2), QStringLiteral("TEXT"), right, true),
        make_cell(fmt(t.pnl, 2), pnl_color(t.pnl), right, true, true),
        make_cell(reason_words(t.exit_reason), QStringLiteral("MUTED")),
    });
  }
  return out;
}

// Shows the label and stores the key as item data. query() reads the data, so a label can be
// reworded without changing what is asked.
QComboBox* picker(QWidget* parent, const std::vector<AnalyticsView::Choice>& choices) {
  auto* box = new QComboBox(parent);
  for (const auto& [key, label] : choices) box->addItem(label, key);
  return box;
}

QDateEdit* date_box(QWidget* parent, const QDate& date, const QDate& last) {
  auto* box = new QDateEdit(parent);
  box->setDisplayFormat(QStringLiteral("dd MMM yyyy"));
  box->setCalendarPopup(true);
  box->setFixedHeight(24);
  // The limit is set before the date, so a date after last is held back to last.
  box->setMaximumDate(last);
  box->setDate(date);
  return box;
}

QString caption_sheet() {
  return QStringLiteral("color: %1; font-size: 10px; font-weight: 700; letter-spacing: 1px; background: transparent;")
      .arg(theme::MUTED);
}

void own_sheet(QLabel* label, const QString& sheet) {
  label->setStyleSheet(sheet);
  // The property goes with the sheet because a label styled here must keep its colour when its
  // Panel is restyled; setting the sheet alone would not mark it.
  label->setProperty("vl_painted", false);  // a colour of its own: the panels' label painting leaves it
}

}  // namespace

// ---- cards ------------------------------------------------------------------------------------

std::pair<QString, QString> card_text(CardKind kind, std::optional<double> value) {
  const QString text_color = QStringLiteral("TEXT");
  // A missing value, a NaN and an infinity end up the same: muted dashes. The formatting below can
  // therefore count on a finite number.
  if (!value || !std::isfinite(*value)) return {QStringLiteral("--"), QStringLiteral("MUTED")};
  const double v = *value;
  switch (kind) {
    case CardKind::whole:
      return {fmt_int(v), text_color};
    case CardKind::decimal:
      return {fmt(v, 2), text_color};
    case CardKind::percent:
      return {fmt(v, 1) + QLatin1Char('%'), text_color};
    case CardKind::ratio:
      // A ratio is judged against 1, not 0: 1.5 is coloured like a gain of 0.5 and 0.8 like a loss
      // of 0.2. Exactly 0 is taken out first and stays in the plain text colour, as it would
      // otherwise count as a loss of 1.
      return {fmt(v, 2), v == 0.0 ? text_color : pnl_color(v - 1.0)};
    case CardKind::minutes:
      // Below an hour the value is shown in whole minutes, from there on in hours with one
      // decimal: 45 gives "45m" and 90 gives "1.5h".
      if (v < 60.0) return {fmt_int(std::round(v)) + QLatin1Char('m'), text_color};
      return {fmt(v / 60.0, 1) + QLatin1Char('h'), text_color};
    case CardKind::money_signed:
      return {fmt(v, 2), pnl_color(v)};
    case CardKind::money:
      return {fmt(v, 2), text_color};
  }
  // Reached only by a kind outside the listed cases, which then looks like a missing value.
  return {QStringLiteral("--"), QStringLiteral("MUTED")};
}

MetricCard::MetricCard(const QString& caption_text, QWidget* parent) : QFrame(parent) {
  // The sheet in _style() selects by this name. QLabel is itself a QFrame, so a rule for plain
  // QFrame would also draw the border round the caption and the value.
  setObjectName(QStringLiteral("metricCard"));
  setMinimumWidth(118);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(10, 6, 10, 6);
  col->setSpacing(0);
  caption = new QLabel(caption_text.toUpper(), this);
  value = new QLabel(this);
  // Plain text keeps Qt from reading a value as rich text.
  value->setTextFormat(Qt::PlainText);
  col->addWidget(caption);
  col->addWidget(value);
  set_value(QStringLiteral("--"), QStringLiteral("MUTED"));
  _style();
}

void MetricCard::set_value(const QString& text, const QString& color) {
  // The colour is kept as it was given, before resolve_color(), so a palette name stays a name
  // here and only the sheet holds the resolved colour.
  value_color = color;
  value->setText(text);
  own_sheet(value, QStringLiteral("color: %1; font-size: 15px; font-weight: 700; font-family: %2; "
                                  "background: transparent;")
                       .arg(resolve_color(color), MONO_CSS));
}

// Restyles the frame and the caption only. The value's colour is fixed in its sheet by
// set_value(), so after a theme change set_value() must run again; AnalyticsView::_style() does
// this through paint_cards().
void MetricCard::_style() {
  setStyleSheet(QStringLiteral("QFrame#metricCard { background: %1; border: 1px solid %2; border-radius: 8px; }")
                    .arg(theme::SURFACE_2, theme::BORDER));
  own_sheet(caption, QStringLiteral("color: %1; font-size: 10px; background: transparent;").arg(theme::MUTED));
}

// ---- charts -----------------------------------------------------------------------------------

const QString EquityChart::EMPTY_TEXT = QStringLiteral("Not enough closed trades yet to draw a curve.");
const QString EquityChart::ONE_DAY_TEXT =
    QStringLiteral("The curve has one point per day: it needs closed trades on at least two days.");
const QString DailyBars::EMPTY_TEXT = QStringLiteral("No closed trades in this period.");

EquityChart::EquityChart(QWidget* parent) : QWidget(parent) { setMinimumHeight(170); }

// Takes the points by value and moves them in, then asks for a repaint; scaling is worked out in
// paintEvent(), so a resize needs no new data.
void EquityChart::set_points(std::vector<analytics::EquityPoint> points) {
  points_ = std::move(points);
  update();
}

// Tells "no trades" from "one day only", because a line needs two points. Returns an empty text
// once there is a curve to draw.
QString EquityChart::empty_text() const {
  if (points_.size() >= 2) return {};
  return points_.empty() ? EMPTY_TEXT : ONE_DAY_TEXT;
}

void EquityChart::paintEvent(QPaintEvent*) {
  // Taken before the first theme colour is read and held until painting ends.
  const auto shell = theme::shell_palette_for(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor(theme::SURFACE));
  const QColor muted(theme::MUTED);
  if (points_.size() < 2) {
    p.setPen(muted);
    p.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, empty_text());
    return;
  }
  // Both bounds start at 0, so the zero line is inside the plot even when the curve stays on one
  // side of it. Cumulative values 100, 300, 200 give the range 0 to 300.
  double low = 0.0, high = 0.0;
  for (const auto& pt : points_) {
    low = std::min(low, pt.cumulative);
    high = std::max(high, pt.cumulative);
  }
  // A curve that is flat at zero would have no height, and y_of() would divide by zero; the range
  // becomes 0 to 1 instead.
  if (high - low < 1e-9) high = low + 1.0;

  // The left margin of 62 holds the value labels and the bottom 20 the dates. At a height of 170
  // the plot is 140 high, from y 10 to y 150.
  const double left = 62.0, top = 10.0;
  const double plot_w = std::max(1, width() - 62 - 10);
  // At least one pixel is kept, so a very small widget does not get a negative size that would
  // turn the curve round.
  const double plot_h = std::max(1, height() - 10 - 20);
  const std::size_t n = points_.size();
  // Points are spaced by index, not by calendar distance, so days without a point leave no gap.
  // With a plot 400 wide, three points fall at x 62, 262 and 462.
  const auto x_of = [&](std::size_t i) { return left + plot_w * static_cast<double>(i) / std::max<double>(1, n - 1); };
  // Screen y grows downwards, hence the 1 minus. In a plot 140 high with a range of 0 to 300, the
  // value 300 lands at y 10, 150 at y 80 and 0 at y 150.
  const auto y_of = [&](double v) { return top + plot_h * (1.0 - (v - low) / (high - low)); };

  QPen zero_pen{QColor(theme::BORDER)};
  zero_pen.setWidth(1);
  zero_pen.setStyle(Qt::DashLine);
  p.setPen(zero_pen);
  p.drawLine(QPointF(left, y_of(0.0)), QPointF(left + plot_w, y_of(0.0)));

  QFont small = p.font();
  small.setPointSize(7);
  p.setFont(small);
  p.setPen(muted);
  // drawText() with a point takes the text's baseline, so the 8 pixels put the label beside the
  // top of the plot rather than above it.
  p.drawText(QPointF(2, y_of(high) + 8), fmt_int(std::round(high)));
  if (low != 0.0) p.drawText(QPointF(2, y_of(low) + 8), fmt_int(std::round(low)));  // else "0" below says it
  p.drawText(QPointF(2, y_of(0.0) + 4), QStringLiteral("0"));

  // The running peak starts at the first point: a first day's loss is no fall from a peak.
  QPainterPath shade;
  shade.moveTo(x_of(0), y_of(points_[0].cumulative));
  // The shaded area is one closed outline: forward along the curve, then back along the running
  // peaks. Where the curve is at its peak the two paths meet and nothing is shaded.
  for (std::size_t i = 1; i < n; ++i) shade.lineTo(x_of(i), y_of(points_[i].cumulative));
  std::vector<double> peaks(n);
  double peak = points_[0].cumulative;
  for (std::size_t i = 0; i < n; ++i) {
    // For 100, 300, 200 the peaks are 100, 300, 300, so the shade opens only after the second
    // point and is 100 deep at the third.
    peak = std::max(peak, points_[i].cumulative);
    peaks[i] = peak;
  }
  // Walks backwards with an unsigned index: the test comes before the decrement takes effect in
  // the body, so i runs from n - 1 to 0 and the loop ends without using a wrapped value.
  for (std::size_t i = n; i-- > 0;) shade.lineTo(x_of(i), y_of(peaks[i]));
  shade.closeSubpath();
  QColor rose(244, 63, 94, 34);
  p.fillPath(shade, rose);

  QPainterPath curve;
  curve.moveTo(x_of(0), y_of(points_[0].cumulative));
  for (std::size_t i = 1; i < n; ++i) curve.lineTo(x_of(i), y_of(points_[i].cumulative));
  // The whole line takes its colour from the last cumulative value, not from each stretch; an end
  // at exactly zero counts as a gain.
  QPen line{QColor(points_.back().cumulative >= 0 ? EMERALD : ROSE)};
  line.setWidth(2);
  p.setPen(line);
  p.setBrush(Qt::NoBrush);
  p.drawPath(curve);

  p.setPen(muted);
  const double base = height() - 6;
  p.drawText(QPointF(left, base), q(points_.front().day));
  const QString last = q(points_.back().day);
  // The last day is set back by its own width, so that it ends where the plot ends instead of
  // running out of the widget.
  p.drawText(QPointF(left + plot_w - p.fontMetrics().horizontalAdvance(last), base), last);
}

DailyBars::DailyBars(QWidget* parent) : QWidget(parent) { setMinimumHeight(110); }

void DailyBars::set_days(const std::vector<analytics::DayTotal>& days) {
  // Keeps the tail of the list: with MAX_BARS + 5 days the first 5 are dropped. The test comes
  // before the subtraction because the sizes are unsigned and would wrap on a shorter list.
  const std::size_t skip = days.size() > MAX_BARS ? days.size() - MAX_BARS : 0;
  days_.assign(days.begin() + static_cast<std::ptrdiff_t>(skip), days.end());
  update();
}

void DailyBars::paintEvent(QPaintEvent*) {
  const auto shell = theme::shell_palette_for(this);
  QPainter p(this);
  p.fillRect(rect(), QColor(theme::SURFACE));
  if (days_.empty()) {
    p.setPen(QColor(theme::MUTED));
    p.drawText(rect(), Qt::AlignCenter, EMPTY_TEXT);
    return;
  }
  double largest = 0.0;
  for (const auto& [day, pnl] : days_) largest = std::max(largest, std::abs(pnl));
  // When every day is exactly zero, this keeps the division below from giving NaN.
  if (largest == 0.0) largest = 1.0;
  const int mid = height() / 2;
  const int n = static_cast<int>(days_.size());
  // Whole pixels per day, with 8 left free on each side. At a width of 400, 30 days get 384 / 30 =
  // 12 pixels each: a bar of 10 and a gap of 2.
  const int slot = std::max(2, (width() - 16) / n);
  const int bar = std::max(1, slot - 2);
  QPen dash{QColor(theme::BORDER)};
  dash.setWidth(1);
  dash.setStyle(Qt::DashLine);
  p.setPen(dash);
  p.drawLine(8, mid, width() - 8, mid);
  p.setPen(Qt::NoPen);
  const QColor up(EMERALD), down(ROSE);
  for (int i = 0; i < n; ++i) {
    const double pnl = days_[static_cast<std::size_t>(i)].second;
    // Gains and losses share one scale, set by the largest absolute day. At a height of 110 the
    // middle is 55 and the tallest bar 45, so a day a third as large gets 15. The minimum of 1
    // keeps a zero day visible, drawn upwards as a gain.
    const int h = std::max(1, static_cast<int>(std::abs(pnl) / largest * (mid - 10)));
    const int x = 8 + i * slot;
    if (pnl >= 0)
      p.fillRect(x, mid - h, bar, h, up);
    else
      p.fillRect(x, mid, bar, h, down);
  }
}

// ---- the view ---------------------------------------------------------------------------------

const std::vector<AnalyticsView::Choice> AnalyticsView::RANGES{
    {QStringLiteral("7"), QStringLiteral("Last 7 days")},
    {QStringLiteral("30"), QStringLiteral("Last 30 days")},
    {QStringLiteral("90"), QStringLiteral("Last 90 days")},
    {QStringLiteral("365"), QStringLiteral("Last year")},
    {QStringLiteral("custom"), QStringLiteral("Custom dates\u2026")}};
// An empty key means no filter: query() then leaves the field unset. The same holds for PRODUCTS.
const std::vector<AnalyticsView::Choice> AnalyticsView::MODES{
    {QString(), QStringLiteral("All")},
    {QStringLiteral("live"), QStringLiteral("Live")},
    {QStringLiteral("paper"), QStringLiteral("Forward Testing")}};
const std::vector<AnalyticsView::Choice> AnalyticsView::PRODUCTS{
    {QString(), QStringLiteral("All products")},
    {QStringLiteral("wendrel"), QStringLiteral("Wendrel")},
    {QStringLiteral("pintrel"), QStringLiteral("Pintrel")}};
const QStringList AnalyticsView::BREAKDOWN_HEADERS{QStringLiteral("Name"), QStringLiteral("Trades"),
                                                   QStringLiteral("Wins"), QStringLiteral("Losses"),
                                                   QStringLiteral("P&L")};
const QStringList AnalyticsView::DETAIL_HEADERS{
    QStringLiteral("Closed"), QStringLiteral("Symbol"), QStringLiteral("Client ID"),
    QStringLiteral("Side"),   QStringLiteral("Qty"),    QStringLiteral("Entry"),
    QStringLiteral("Exit"),   QStringLiteral("P&L"),    QStringLiteral("Why")};
// The position in this list ties things together: cards and card_values_ use the same index, and
// the grid places five cards to a row. The key must match a field of the metrics' JSON, otherwise
// the card stays at dashes. Reordering is harmless, as both vectors are filled from this list.
const std::vector<CardSpec> AnalyticsView::CARDS{{"total_pnl", "Total P&L", CardKind::money_signed},
                                                 {"total_trades", "Trades", CardKind::whole},
                                                 {"win_rate", "Win rate", CardKind::percent},
                                                 {"wins", "Wins", CardKind::whole},
                                                 {"losses", "Losses", CardKind::whole},
                                                 {"breakeven", "Breakeven", CardKind::whole},
                                                 {"avg_win", "Average win", CardKind::money},
                                                 {"avg_loss", "Average loss", CardKind::money},
                                                 {"profit_factor", "Profit factor", CardKind::ratio},
                                                 {"expectancy", "Expectancy", CardKind::money_signed},
                                                 {"best_trade", "Best trade", CardKind::money_signed},
                                                 {"worst_trade", "Worst trade", CardKind::money_signed},
                                                 {"max_drawdown", "Max drawdown", CardKind::money},
                                                 {"recovery_factor", "Recovery factor", CardKind::ratio},
                                                 {"sharpe_like", "Sharpe-like", CardKind::ratio},
                                                 {"avg_holding_minutes", "Avg holding", CardKind::minutes},
                                                 {"long_trades", "Long trades", CardKind::whole},
                                                 {"long_win_rate", "Long win rate", CardKind::percent},
                                                 {"short_trades", "Short trades", CardKind::whole},
                                                 {"short_win_rate", "Short win rate", CardKind::percent},
                                                 {"max_consecutive_wins", "Best win streak", CardKind::whole},
                                                 {"max_consecutive_losses", "Worst loss streak", CardKind::whole},
                                                 {"avg_trades_per_day", "Trades per day", CardKind::decimal},
                                                 {"positive_days", "Winning days", CardKind::whole},
                                                 {"negative_days", "Losing days", CardKind::whole}};

// Builds the widgets first, then connects the signals and styles last. Setting the default range
// and filling the boxes thus starts no read, and _style() finds the widgets it touches already
// made.
AnalyticsView::AnalyticsView(std::shared_ptr<AnalyticsSource> source, QWidget* parent, engine::Clock clock)
    : QWidget(parent), source_(std::move(source)), clock_(std::move(clock)) {
  setMinimumSize(320, 240);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(8, 8, 8, 8);
  outer->setSpacing(8);
  scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("analyticsContent"));
  content->setStyleSheet(QStringLiteral("QWidget#analyticsContent { background: transparent; }"));
  scroll->viewport()->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  scroll->setWidget(content);
  outer->addWidget(scroll);

  // The filter bar.
  const QDate today = india_date(engine::clock_now(clock_));
  header = new QFrame(content);
  header->setObjectName(QStringLiteral("analyticsHeader"));
  auto* bar = new QHBoxLayout(header);
  bar->setContentsMargins(10, 6, 10, 6);
  bar->setSpacing(8);
  title_label = new QLabel(QStringLiteral("Analytics"), header);
  range_box = picker(header, RANGES);
  // Index 1 is the 30-day range, and the hidden date boxes start with the same span: 29 days back
  // to today, both ends counted.
  range_box->setCurrentIndex(1);
  from_date = date_box(header, today.addDays(-29), today);
  to_label = new QLabel(QStringLiteral("to"), header);
  to_date = date_box(header, today, today);
  mode_box = picker(header, MODES);
  // A source bound to one product leaves product_box null, so each later use has to check it
  // first.
  if (!source_->app_type()) {
    product_box = picker(header, PRODUCTS);
    product_box->setToolTip(QStringLiteral("Show one tool's trades, or both together"));
  }
  symbol_box = new QComboBox(header);
  symbol_box->addItem(QStringLiteral("All symbols"));
  refresh_btn = small_button(QStringLiteral("Refresh"), INDIGO, false, 0, 26);
  refresh_btn->setParent(header);
  bar->addWidget(title_label);
  bar->addStretch(1);
  bar->addWidget(range_box);
  bar->addWidget(from_date);
  bar->addWidget(to_label);
  bar->addWidget(to_date);
  bar->addWidget(mode_box);
  if (product_box) bar->addWidget(product_box);
  bar->addWidget(symbol_box);
  bar->addWidget(refresh_btn);
  // The date row is shown only for the custom range; the range handler below switches these same
  // three widgets.
  for (QWidget* w : {static_cast<QWidget*>(from_date), static_cast<QWidget*>(to_label), static_cast<QWidget*>(to_date)})
    w->setVisible(false);
  column->addWidget(header);

  performance = new Panel(QStringLiteral("Performance"), content);
  auto* grid = new QGridLayout();
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(6);
  for (std::size_t i = 0; i < CARDS.size(); ++i) {
    auto* card = new MetricCard(QString::fromUtf8(CARDS[i].title), performance);
    card->setObjectName(QStringLiteral("metricCard"));
    // Carries the metric's key on the widget, since the object name is the same for each card and
    // serves the style sheet.
    card->setProperty("metric", QString::fromUtf8(CARDS[i].key));
    // Five to a row: index 7 goes to row 1, column 2.
    grid->addWidget(card, static_cast<int>(i / 5), static_cast<int>(i % 5));
    cards.push_back(card);
  }
  performance->body->addLayout(grid);
  column->addWidget(performance);

  equity_panel = new Panel(QStringLiteral("Equity curve"), content);
  equity_panel->subtitle->setText(QStringLiteral("Cumulative P&L, with the drawdown from each peak shaded"));
  equity = new EquityChart(equity_panel);
  daily_caption = new QLabel(QStringLiteral("DAILY P&L"), equity_panel);
  bars = new DailyBars(equity_panel);
  equity_panel->body->addWidget(equity);
  equity_panel->body->addWidget(daily_caption);
  equity_panel->body->addWidget(bars);
  column->addWidget(equity_panel);

  breakdown_panel = new Panel(QStringLiteral("Breakdown"), content);
  auto* halves = new QHBoxLayout();
  halves->setSpacing(8);
  // The label and table come in as references to pointers, so one piece of code builds both halves
  // and fills the members that draw() and _style() use later.
  const auto half = [&](const QString& caption, QLabel*& label, QTableWidget*& table) {
    auto* col = new QVBoxLayout();
    col->setSpacing(2);
    label = new QLabel(caption.toUpper(), breakdown_panel);
    table = make_table(BREAKDOWN_HEADERS, 24);
    table->setParent(breakdown_panel);
    table->setMinimumHeight(120);
    fill_width(table, QStringLiteral("Name"));
    col->addWidget(label);
    col->addWidget(table);
    halves->addLayout(col, 1);
  };
  half(QStringLiteral("By symbol"), symbol_caption, by_symbol);
  half(QStringLiteral("By broker"), broker_caption, by_broker);
  breakdown_panel->body->addLayout(halves);
  column->addWidget(breakdown_panel);

  details_panel = new Panel(QStringLiteral("Trade details"), content);
  trades = make_table(DETAIL_HEADERS, 26);
  trades->setParent(details_panel);
  trades->setMinimumHeight(160);
  fill_width(trades, QStringLiteral("Why"));
  detail_note = new QLabel(details_panel);
  detail_note->setWordWrap(true);
  // Plain text for this note and the panel subtitle, as draw() writes text into both at run time.
  detail_note->setTextFormat(Qt::PlainText);
  performance->subtitle->setTextFormat(Qt::PlainText);
  details_panel->body->addWidget(trades, 1);
  details_panel->body->addWidget(detail_note);
  column->addWidget(details_panel, 1);

  // Choosing the custom range reads at once with the dates already in the boxes; the user need not
  // touch them first.
  connect(range_box, &QComboBox::currentIndexChanged, this, [this] {
    const bool custom = range_box->currentData().toString() == QLatin1String("custom");
    from_date->setVisible(custom);
    to_label->setVisible(custom);
    to_date->setVisible(custom);
    refresh();
  });
  connect(mode_box, &QComboBox::currentIndexChanged, this, &AnalyticsView::refresh);
  if (product_box) connect(product_box, &QComboBox::currentIndexChanged, this, &AnalyticsView::refresh);
  connect(symbol_box, &QComboBox::currentIndexChanged, this, &AnalyticsView::refresh);
  connect(refresh_btn, &QPushButton::clicked, this, &AnalyticsView::refresh);
  // The flag tells on_dates_changed() which box was moved, as it needs that to decide which date
  // gives way.
  connect(from_date, &QDateEdit::dateChanged, this, [this] { on_dates_changed(true); });
  connect(to_date, &QDateEdit::dateChanged, this, [this] { on_dates_changed(false); });
  _style();
}

// The destructor body runs while the child widgets and the members still exist; QWidget deletes
// the children only afterwards.
AnalyticsView::~AnalyticsView() { kit::quiet_teardown(this); }

void AnalyticsView::on_dates_changed(bool from_moved) {
  if (from_date->date() > to_date->date()) {
    // The box the user moved wins; the other follows without a change of its own.
    QDateEdit* other = from_moved ? to_date : from_date;
    const QDate wanted = from_moved ? from_date->date() : to_date->date();
    // Without the blocker the other box would report its own change, enter this method again and
    // ask for a second refresh. Example: moving the start to the 10th with the end on the 5th sets
    // the end to the 10th and refreshes once.
    const QSignalBlocker quiet(other);
    other->setDate(wanted);
  }
  refresh();
}

// Reads the boxes afresh on each call and changes nothing, so start_read() can call it both to ask
// and, when the reply comes, to check that the question still stands.
AnalyticsQuery AnalyticsView::query() const {
  AnalyticsQuery q;
  const QString range = range_box->currentData().toString();
  if (range == QLatin1String("custom")) {
    q.start = iso(from_date->date());
    q.end = iso(to_date->date());
  } else {
    bool ok = false;
    int days = range.toInt(&ok);
    // Covers box data that is not a positive number, so the span below holds at least one day.
    if (!ok || days <= 0) days = 30;
    const QDate today = india_date(engine::clock_now(clock_));
    // Today counts as one of the days, hence the minus 1: a range of 7 on the 10th starts on the
    // 4th.
    q.start = iso(today.addDays(-(days - 1)));
    q.end = iso(today);
  }
  const QString mode = mode_box->currentData().toString();
  if (!mode.isEmpty()) q.mode = mode.toStdString();
  // Index 0 is the "All symbols" entry, which is a label and must not be sent as a symbol. This
  // box holds no item data, so the shown text is the symbol itself.
  if (symbol_box->currentIndex() > 0) q.symbol = symbol_box->currentText().toStdString();
  if (product_box) {
    const QString app = product_box->currentData().toString();
    if (!app.isEmpty()) q.app_type = app.toStdString();
  }
  return q;
}

// Every filter change lands here. While a read runs, several changes fold into one flag, so fast
// clicking costs one extra read and not one per click.
void AnalyticsView::refresh() {
  if (shut_down_) return;
  if (in_flight_) {
    pending_ = true;  // one more read with whatever the filters are when this one ends
    return;
  }
  start_read();
}

void AnalyticsView::start_read() {
  // Cleared before the filters are read, because this read already covers them; a change that
  // comes later sets it again.
  pending_ = false;
  const AnalyticsQuery asked = query();
  try {
    source_->before_read();
  } catch (const std::exception& e) {
    VL_WARN("ui", "analytics view: read not started: {}", e.what());
    // Returns before in_flight_ is set, so the next refresh() is free to try again. The figures on
    // screen stay as they were.
    return;
  }
  ++reads_started_;
  in_flight_ = true;
  // Shared by success and failure, so that a failed read also frees the view for the next one.
  // in_flight_ and worker_ are reset before start_read(), which sets both anew; resetting them
  // afterwards would wipe out the state of the new read.
  const auto finish = [this] {
    in_flight_ = false;
    worker_.clear();
    if (pending_ && !shut_down_) start_read();
  };
  struct Reply {
    analytics::Summary summary;
    std::vector<std::string> symbols;
  };
  // The worker shares ownership of the source, so closing the window mid-read frees nothing it uses.
  worker_ = shell::run_in_thread(
      this,
      [source = source_, asked] {
        // Runs off the GUI thread, so it uses only its own copies of the source pointer and the
        // query, not the view or its widgets.
        Reply r;
        r.summary = source->analytics_summary(asked);
        r.symbols = source->analytics_symbols();
        return r;
      },
      [this, asked, finish](Reply reply) {
        // Compared with the filters as they are now, so figures are not drawn under filters they
        // were not read for. query() also takes today's date again, so a preset range gets new
        // dates when midnight in India passes during a read.
        if (asked == query())
          draw(reply.summary, reply.symbols);
        else
          pending_ = true;  // the filters moved on: this reply is stale, read again
        finish();
      },
      [this, finish](const QString& error) {
        // A failure draws nothing and does not retry by itself; a further read follows only if a
        // filter change or a refresh came in meanwhile.
        VL_WARN("ui", "analytics view: read failed: {}", error.toStdString());
        finish();
      });
}

void AnalyticsView::set_symbols(const std::vector<std::string>& symbols) {
  QStringList wanted{QStringLiteral("All symbols")};
  for (const auto& s : symbols) wanted << q(s);
  QStringList have;
  for (int i = 0; i < symbol_box->count(); ++i) have << symbol_box->itemText(i);
  // The usual case: leaving an unchanged list alone keeps the selection and an open popup as they
  // are. The order counts too, since the lists are compared entry by entry.
  if (have == wanted) return;
  const QString chosen = symbol_box->currentIndex() > 0 ? symbol_box->currentText() : QString();
  // Clearing and refilling move the current index. Unblocked, that would call refresh() while
  // in_flight_ is still set, and each change of the list would cause one more read.
  const QSignalBlocker quiet(symbol_box);
  symbol_box->clear();
  symbol_box->addItems(wanted);
  const int at = chosen.isEmpty() ? 0 : static_cast<int>(wanted.indexOf(chosen));
  symbol_box->setCurrentIndex(at > 0 ? at : 0);
}

void AnalyticsView::paint_cards() {
  for (std::size_t i = 0; i < CARDS.size() && i < cards.size(); ++i) {
    // Before the first draw() card_values_ is empty, and the cards then show dashes. The stored
    // values allow repainting after a theme change without a read.
    const auto [text, color] = card_text(CARDS[i].kind, i < card_values_.size() ? card_values_[i] : std::nullopt);
    cards[i]->set_value(text, color);
  }
}

// Runs while in_flight_ is still set, as finish() comes after it.
void AnalyticsView::draw(const analytics::Summary& summary, const std::vector<std::string>& symbols) {
  ++draws_;
  set_symbols(symbols);
  const auto shell = theme::shell_palette_for(this);  // on the shell's Analytics page

  const engine::Json metrics = summary.metrics.to_json();
  for (std::size_t i = 0; i < CARDS.size(); ++i) {
    std::optional<double> value;
    const auto it = metrics.find(CARDS[i].key);
    // An absent key and a null both leave the value empty, which card_text() turns into dashes and
    // not into a misleading 0.
    if (it != metrics.end() && it->is_number()) value = it->get<double>();
    card_values_.resize(CARDS.size());
    card_values_[i] = value;
  }
  paint_cards();
  performance->subtitle->setText(q(summary.start) + QStringLiteral(" to ") + q(summary.end));
  equity->set_points(summary.equity);
  bars->set_days(summary.daily);

  // Each table has its own record of the rows it shows; _style() empties these records to force a
  // full rewrite.
  apply_rows(by_symbol, shown_symbols_, breakdown_rows(summary.by_symbol));
  apply_rows(by_broker, shown_brokers_, breakdown_rows(summary.by_broker));
  apply_rows(trades, shown_trades_, trade_rows(summary.trades));

  QString note = QStringLiteral(
                     "%1 closed trade(s) listed. Per-trade rows are kept for %2 days; the daily "
                     "statistics above are kept for good.")
                     .arg(summary.trades.size())
                     .arg(analytics::DETAIL_RETENTION_DAYS);
  // Added only when the metrics report that the streaks do not cover the whole period, so the
  // reader does not take them for complete.
  if (!summary.metrics.streaks_complete)
    note += QStringLiteral(
        " The win/loss streaks count only the days whose per-trade rows are still held, so a "
        "longer run before that is not included.");
  detail_note->setText(note);
}

// The first read starts here, as the constructor starts none; each later showing reads again.
void AnalyticsView::on_show() { refresh(); }

void AnalyticsView::shutdown() {
  // Nothing runs between reads: no further read starts, and one in flight ends on its own.
  shut_down_ = true;
  // With the flag cleared and shut_down_ set, neither refresh() nor the end of a running read can
  // start another one.
  pending_ = false;
}

void AnalyticsView::_style() {
  const auto shell = theme::shell_palette_for(this);  // on the shell's Analytics page
  header->setStyleSheet(
      QStringLiteral("QFrame#analyticsHeader { background: %1; border: 1px solid %2; border-radius: 8px; }")
          .arg(theme::SURFACE, theme::BORDER) +
      theme::picker_sheet());
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }") + theme::scrollbars());
  own_sheet(title_label,
            QStringLiteral("color: %1; font-size: 15px; font-weight: 700; background: transparent;").arg(theme::TEXT));
  own_sheet(to_label, QStringLiteral("color: %1; font-size: 11px; background: transparent;").arg(theme::MUTED));
  // Panels and cards come before paint_cards(), since MetricCard::_style() leaves the value's
  // colour alone and paint_cards() resolves it afresh from card_values_.
  for (Panel* panel : {performance, equity_panel, breakdown_panel, details_panel}) panel->_style();
  for (MetricCard* card : cards) card->_style();
  paint_cards();
  for (QLabel* label : {daily_caption, symbol_caption, broker_caption}) own_sheet(label, caption_sheet());
  own_sheet(detail_note, QStringLiteral("color: %1; font-size: 11px; background: transparent;").arg(theme::MUTED));
  // Cells keep the colours they were written in until the next fill, which then writes every row.
  shown_symbols_.clear();
  shown_brokers_.clear();
  shown_trades_.clear();
  // The charts hold no colours of their own and read the theme while painting, so a repaint is
  // enough.
  equity->update();
  bars->update();
}

}  // namespace velmora::ui::wendrel
