#pragma once

// The strategy builder's payoff chart: P&L against the underlying's price, the expiry curve over
// green and red shading, the curve at the target moment, the spot and target rules, breakevens,
// strike ticks, axis labels and a cursor that reports the price and P&L under the mouse. Painted
// by hand on the GUI thread from whatever `set_data` handed over last; nothing is cached between
// paints.

#include "builder/pricing.h"

#include <QRectF>
#include <QWidget>

#include <optional>
#include <vector>

namespace velmora::ui::wendrel {

class PayoffChart : public QWidget {
  Q_OBJECT
 public:
  using Curve = std::vector<builder::CurvePoint>;

  static constexpr int PAD_L = 58;
  static constexpr int PAD_R = 14;
  static constexpr int PAD_T = 12;
  static constexpr int PAD_B = 26;
  static constexpr int MIN_HEIGHT = 220;
  static constexpr int SHADE_ALPHA = 46;

  // What the chart spans: prices from the expiry curve alone, P&L from both curves and 0, with a
  // margin of 8 % (at least 1 rupee) each side so the zero line always lies inside.
  struct Ranges {
    double price_lo = 0.0;
    double price_hi = 0.0;
    double pnl_lo = 0.0;
    double pnl_hi = 0.0;
  };

  explicit PayoffChart(QWidget* parent = nullptr);

  // Curves in ascending price; the strikes are de-duplicated and sorted here.
  void set_data(Curve expiry, Curve target, std::vector<double> strikes, std::optional<double> spot,
                std::optional<double> target_price, std::vector<double> breakevens);

  // None without at least 2 points on the expiry curve.
  std::optional<Ranges> ranges() const;
  QRectF plot_rect() const;
  // Where the last paint put the labels of the Spot and Target rules, in drawing order.
  const std::vector<QRectF>& rule_labels() const { return rule_labels_; }
  // The straight-line value of the curve at a price on it (ends included); none outside it or
  // with fewer than 2 points.
  static std::optional<double> curve_value(const Curve& curve, double price);

 Q_SIGNALS:
  // Both none when the mouse is not over the plot; the P&L alone none when the curve has no value.
  void hovered(std::optional<double> price, std::optional<double> pnl);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  // The price under a pixel x of the plot, none outside the plot's left and right edges.
  std::optional<double> price_at(double x, const Ranges& r) const;

  Curve expiry_;
  Curve target_;
  std::vector<double> strikes_;
  std::optional<double> spot_;
  std::optional<double> target_price_;
  std::vector<double> breakevens_;
  std::vector<QRectF> rule_labels_;
  std::optional<double> hover_x_;
};

}  // namespace velmora::ui::wendrel
