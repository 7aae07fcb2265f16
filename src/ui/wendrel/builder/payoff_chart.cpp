#include "ui/wendrel/builder/payoff_chart.h"

#include "ui/theme.h"
#include "ui/wendrel/common.h"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora::ui::wendrel {

namespace {

QColor with_alpha(const QString& name, int alpha) {
  QColor c(name);
  c.setAlpha(alpha);
  return c;
}

QPen pen(const QString& colour, double width, Qt::PenStyle style = Qt::SolidLine) {
  QPen p{QColor(colour)};
  p.setWidthF(width);
  p.setStyle(style);
  return p;
}

QString whole(double v) { return fmt(v, 0); }

}  // namespace

PayoffChart::PayoffChart(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(MIN_HEIGHT);
  setMouseTracking(true);
}

void PayoffChart::set_data(Curve expiry, Curve target, std::vector<double> strikes, std::optional<double> spot,
                           std::optional<double> target_price, std::vector<double> breakevens) {
  expiry_ = std::move(expiry);
  target_ = std::move(target);
  std::sort(strikes.begin(), strikes.end());
  strikes.erase(std::unique(strikes.begin(), strikes.end()), strikes.end());
  strikes_ = std::move(strikes);
  spot_ = spot;
  target_price_ = target_price;
  breakevens_ = std::move(breakevens);
  update();
}

QRectF PayoffChart::plot_rect() const {
  return QRectF(PAD_L, PAD_T, std::max(1, width() - PAD_L - PAD_R), std::max(1, height() - PAD_T - PAD_B));
}

std::optional<PayoffChart::Ranges> PayoffChart::ranges() const {
  if (expiry_.size() < 2) return std::nullopt;
  Ranges r;
  r.price_lo = expiry_.front().price;
  r.price_hi = expiry_.front().price;
  double lo = 0.0, hi = 0.0;
  for (const auto& p : expiry_) {
    r.price_lo = std::min(r.price_lo, p.price);
    r.price_hi = std::max(r.price_hi, p.price);
    lo = std::min(lo, p.pnl);
    hi = std::max(hi, p.pnl);
  }
  for (const auto& p : target_) {
    lo = std::min(lo, p.pnl);
    hi = std::max(hi, p.pnl);
  }
  const double margin = std::max(0.08 * (hi - lo), 1.0);
  r.pnl_lo = lo - margin;
  r.pnl_hi = hi + margin;
  return r;
}

std::optional<double> PayoffChart::curve_value(const Curve& curve, double price) {
  if (curve.size() < 2 || price < curve.front().price || price > curve.back().price) return std::nullopt;
  for (std::size_t i = 1; i < curve.size(); ++i) {
    const auto& a = curve[i - 1];
    const auto& b = curve[i];
    if (price < a.price || price > b.price) continue;
    const double width = b.price - a.price;
    const double t = (price - a.price) / (width == 0.0 ? 1.0 : width);
    return a.pnl + t * (b.pnl - a.pnl);
  }
  return std::nullopt;
}

std::optional<double> PayoffChart::price_at(double x, const Ranges& r) const {
  const QRectF plot = plot_rect();
  if (x < plot.left() || x > plot.right()) return std::nullopt;
  return r.price_lo + (x - plot.left()) / plot.width() * (r.price_hi - r.price_lo);
}

void PayoffChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto ranges = this->ranges();
  if (!ranges) {
    p.setPen(QColor(theme::MUTED));
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Add a leg to see the payoff."));
    return;
  }
  const Ranges r = *ranges;
  const QRectF plot = plot_rect();
  const double price_span = r.price_hi - r.price_lo == 0.0 ? 1.0 : r.price_hi - r.price_lo;
  const double pnl_span = r.pnl_hi - r.pnl_lo == 0.0 ? 1.0 : r.pnl_hi - r.pnl_lo;
  auto x_of = [&](double price) { return plot.left() + (price - r.price_lo) / price_span * plot.width(); };
  auto y_of = [&](double pnl) { return plot.bottom() - (pnl - r.pnl_lo) / pnl_span * plot.height(); };
  auto in_range = [&](double price) { return price >= r.price_lo && price <= r.price_hi; };
  auto path_of = [&](const Curve& c) {
    QPainterPath path;
    path.moveTo(x_of(c.front().price), y_of(c.front().pnl));
    for (std::size_t i = 1; i < c.size(); ++i) path.lineTo(x_of(c[i].price), y_of(c[i].pnl));
    return path;
  };

  const double zero_y = y_of(0.0);
  const QPainterPath expiry_path = path_of(expiry_);

  // Green where the curve lies above zero, red below: one shape filled twice, clipped at the line.
  QPainterPath shade = expiry_path;
  shade.lineTo(x_of(expiry_.back().price), zero_y);
  shade.lineTo(x_of(expiry_.front().price), zero_y);
  shade.closeSubpath();
  p.save();
  p.setPen(Qt::NoPen);
  p.setClipRect(QRectF(plot.left(), plot.top(), plot.width(), zero_y - plot.top()));
  p.fillPath(shade, with_alpha(GAIN_WASH, SHADE_ALPHA));
  p.setClipRect(QRectF(plot.left(), zero_y, plot.width(), plot.bottom() - zero_y));
  p.fillPath(shade, with_alpha(LOSS_WASH, SHADE_ALPHA));
  p.restore();

  p.setPen(pen(theme::BORDER, 1, Qt::DashLine));
  p.drawLine(QPointF(plot.left(), zero_y), QPointF(plot.right(), zero_y));

  QFont small = font();
  small.setPointSizeF(7);
  const QFont normal = font();
  const QFontMetricsF small_metrics(small);
  rule_labels_.clear();
  auto rule = [&](const std::optional<double>& value, const QString& colour, const QString& label) {
    if (!value || *value == 0.0 || !in_range(*value)) return;
    const double x = x_of(*value);
    p.setPen(pen(colour, 1, Qt::DotLine));
    p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    p.setFont(small);
    p.setPen(QColor(colour));
    const QString text = label + QLatin1Char(' ') + whole(*value);
    // A label that would land on one already drawn goes a line lower: both stay readable.
    QRectF box(x + 3, plot.top() + 2, small_metrics.horizontalAdvance(text), small_metrics.height());
    for (bool moved = true; moved;) {
      moved = false;
      for (const QRectF& other : rule_labels_) {
        if (!box.intersects(other)) continue;
        box.moveTop(other.bottom() + 1);
        moved = true;
      }
    }
    rule_labels_.push_back(box);
    p.drawText(QPointF(box.left(), box.top() + small_metrics.ascent()), text);
    p.setFont(normal);
  };
  rule(spot_, SKY, QStringLiteral("Spot"));
  rule(target_price_, INDIGO, QStringLiteral("Target"));

  p.setBrush(Qt::NoBrush);
  p.setPen(pen(theme::TEXT, 2));
  p.drawPath(expiry_path);
  if (target_.size() > 1) {
    p.setPen(pen(INDIGO, 1.6, Qt::DashLine));
    p.drawPath(path_of(target_));
  }

  p.setFont(small);
  for (double be : breakevens_) {
    if (!in_range(be)) continue;
    const double x = x_of(be);
    p.setPen(pen(theme::TEXT, 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(x, zero_y), 2.6, 2.6);
    p.drawText(QPointF(x - 18, zero_y - 5), whole(be));
  }

  p.setPen(pen(theme::MUTED, 1));
  for (double k : strikes_) {
    if (!in_range(k)) continue;
    const double x = x_of(k);
    p.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() + 4));
  }

  p.setPen(QColor(theme::MUTED));
  p.drawText(QRectF(0, plot.bottom() + 6, 90, 16), Qt::AlignLeft | Qt::AlignVCenter, whole(r.price_lo));
  p.drawText(QRectF(plot.right() - 90, plot.bottom() + 6, 90, 16), Qt::AlignRight | Qt::AlignVCenter,
             whole(r.price_hi));
  const std::pair<double, double> pnl_labels[] = {{r.pnl_hi, plot.top()}, {0.0, zero_y}, {r.pnl_lo, plot.bottom()}};
  for (const auto& [value, y] : pnl_labels)
    p.drawText(QRectF(0, y - 8, PAD_L - 6, 16), Qt::AlignRight | Qt::AlignVCenter, whole(value));

  if (hover_x_) {
    if (const auto price = price_at(*hover_x_, r)) {
      p.setPen(pen(theme::MUTED, 1, Qt::DotLine));
      p.drawLine(QPointF(*hover_x_, plot.top()), QPointF(*hover_x_, plot.bottom()));
      if (const auto pnl = curve_value(expiry_, *price)) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(*pnl >= 0.0 ? EMERALD : ROSE));
        p.drawEllipse(QPointF(*hover_x_, y_of(*pnl)), 3.4, 3.4);
      }
    }
  }
}

void PayoffChart::mouseMoveEvent(QMouseEvent* event) {
  hover_x_ = event->position().x();
  std::optional<double> price, pnl;
  if (const auto r = ranges()) {
    price = price_at(*hover_x_, *r);
    if (price) pnl = curve_value(expiry_, *price);
  }
  Q_EMIT hovered(price, pnl);
  update();
}

void PayoffChart::leaveEvent(QEvent*) {
  hover_x_.reset();
  Q_EMIT hovered(std::nullopt, std::nullopt);
  update();
}

}  // namespace velmora::ui::wendrel
