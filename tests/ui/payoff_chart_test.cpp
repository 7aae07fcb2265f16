// The builder's payoff chart painted offscreen into an image: what it shows without a curve, which
// side of the zero line is shaded in which colour, where the rules appear, and what the cursor
// reports and draws.

#include "ui/wendrel/builder/payoff_chart.h"
#include "ui/theme.h"
#include "ui/wendrel/common.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

using velmora::builder::CurvePoint;
using velmora::ui::wendrel::PayoffChart;

namespace {

using Curve = PayoffChart::Curve;
using Reading = std::pair<std::optional<double>, std::optional<double>>;

// 272 x 238: a plot of exactly 200 x 200 pixels from (58, 12).
constexpr int W = 272;
// The plot ends at x = 258 and y = 212, which leaves 14 px on the right and 26 px below.
constexpr int H = 238;

// Holds the widget at the fixed size and records each hovered signal in order. Events go through
// sendEvent, which returns after the widget has handled them, so a reading can be checked straight
// after a move without running the event loop. The connected lambda keeps this, so the object has
// to stay where it was built.
struct Chart {
  PayoffChart widget;
  std::vector<Reading> readings;
  Chart() {
    widget.resize(W, H);
    QObject::connect(&widget, &PayoffChart::hovered, [this](std::optional<double> price, std::optional<double> pnl) {
      readings.emplace_back(price, pnl);
    });
  }
  // The height stays at 50, inside the plot's 12 to 212, so x alone decides whether the cursor is
  // over the plot.
  void move_to(double x) {
    QMouseEvent e(QEvent::MouseMove, QPointF(x, 50), QPointF(x, 50), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &e);
  }
  void leave() {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(&widget, &e);
  }
  // A new QImage holds uninitialised pixels. The white fill gives the parts that nothing paints a
  // known colour before the counts are taken.
  QImage image() {
    QImage img(W, H, QImage::Format_ARGB32);
    img.fill(Qt::white);
    widget.render(&img);
    return img;
  }
};

// The predicate's bool adds 0 or 1, so the result is the number of matching pixels.
int count(const QImage& img, const std::function<bool(QColor)>& match) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += match(img.pixelColor(x, y));
  return n;
}

// The shading over white: rose tints red, emerald tints green.
bool reddish(QColor c) { return c.red() > c.green() + 20 && c.red() > c.blue() + 10; }
// The margins keep neutral colours out: white has 255 in each channel, and 255 is not above 255 +
// 20.
bool greenish(QColor c) { return c.green() > c.red() + 20 && c.green() > c.blue() + 5; }
// Picks out the spot rule, which needs blue and green both well above red.
bool sky(QColor c) { return c.blue() > c.red() + 100 && c.green() > c.red() + 60; }

// Keeps the points in the order given and does not merge equal prices, so a test can describe a
// vertical jump.
Curve line(std::vector<std::pair<double, double>> pts) {
  Curve c;
  for (auto [price, pnl] : pts) c.push_back(CurvePoint{price, pnl});
  return c;
}

// An empty curve and a curve of one point are treated alike: no ranges and no coloured drawing,
// although a valid target curve and the other values are passed.
TEST(PayoffChart, WithoutTwoPointsItOnlyAsksForALeg) {
  for (const Curve& curve : {Curve{}, line({{24000, 500}})}) {
    Chart chart;
    chart.widget.set_data(curve, line({{24000, 1}, {24100, 2}}), {24000}, 24000.0, 24050.0, {24000});
    EXPECT_FALSE(chart.widget.ranges());
    const QImage img = chart.image();
    // The sentence in the muted colour and nothing in the chart's own colours.
    EXPECT_GT(count(img, [](QColor c) { return c != QColor(Qt::white); }), 0);
    EXPECT_EQ(count(img, reddish), 0);
    EXPECT_EQ(count(img, greenish), 0);
    EXPECT_EQ(count(img, sky), 0);
    chart.move_to(150);
    // The move is still reported, once, with both values empty.
    ASSERT_EQ(chart.readings.size(), 1u);
    EXPECT_EQ(chart.readings[0], Reading(std::nullopt, std::nullopt));
  }
}

TEST(PayoffChart, RangesComeFromTheExpiryCurveAndZero) {
  struct Case {
    const char* name;
    Curve expiry, target;
    PayoffChart::Ranges want;
  };
  // P&L starts from the span of the curves together with zero and is then padded by 8% at each
  // end. For 50..150 the span is 0..150, the padding 12 and the result -12..162. With the target
  // down to -300 and up to 200 the span is 500, the padding 40 and the result -340..240. A flat
  // zero curve has no span to pad, so it gets -1..1. Price stays at the expiry curve's 100..300
  // although the target runs from 50 to 400.
  const std::vector<Case> cases = {
      {"flat at zero", line({{100, 0}, {200, 0}}), {}, {100, 200, -1, 1}},
      {"all above zero still spans zero", line({{100, 50}, {300, 150}}), {}, {100, 300, -12, 162}},
      {"the target widens P&L, never price",
       line({{100, -100}, {200, 0}, {300, 100}}),
       line({{50, -300}, {400, 200}}),
       {100, 300, -340, 240}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither sized nor shown: the ranges depend on the data alone.
    PayoffChart chart;
    chart.set_data(c.expiry, c.target, {}, std::nullopt, std::nullopt, {});
    const auto r = chart.ranges();
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->price_lo, c.want.price_lo);
    EXPECT_DOUBLE_EQ(r->price_hi, c.want.price_hi);
    EXPECT_DOUBLE_EQ(r->pnl_lo, c.want.pnl_lo);
    EXPECT_DOUBLE_EQ(r->pnl_hi, c.want.pnl_hi);
  }
}

TEST(PayoffChart, ReadingTheCurveBetweenItsPoints) {
  // Values between points are linear: 150 lies halfway from -50 to 50 and reads 0. Price 200
  // appears twice, with 50 and then 80, and reads 50. Both ends of the curve are included, and a
  // price just outside them gives no value instead of an extrapolated one.
  const Curve curve = line({{100, -50}, {200, 50}, {200, 80}, {300, 80}});
  const std::vector<std::pair<double, std::optional<double>>> cases = {
      {99.99, std::nullopt},
      {100, -50},
      {150, 0},
      {200, 50},  // the first segment holding the price wins
      {250, 80},
      {300, 80},
      {300.01, std::nullopt}};
  for (const auto& [price, want] : cases) EXPECT_EQ(PayoffChart::curve_value(curve, price), want) << price;
  // One point forms no segment, so even its own price has no value.
  EXPECT_EQ(PayoffChart::curve_value(line({{100, 5}}), 100), std::nullopt);
}

TEST(PayoffChart, ShadingFollowsTheSideOfZero) {
  struct Case {
    const char* name;
    Curve curve;
    bool green, red;
  };
  // Each case states both colours, so a wash on the wrong side of zero fails as surely as a
  // missing one.
  const std::vector<Case> cases = {
      {"all above", line({{100, 20}, {200, 80}, {300, 40}}), true, false},
      {"all below", line({{100, -20}, {200, -80}, {300, -40}}), false, true},
      {"crossing", line({{100, -60}, {200, 0}, {300, 60}}), true, true},
  };
  // The washes are the same in either theme, whichever one an earlier window left applied.
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    // The theme applies to the whole process, which is why the shell's mode is put back after the
    // loop.
    velmora::ui::theme::apply_theme(QString::fromLatin1(mode));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Chart chart;
      chart.widget.set_data(c.curve, {}, {}, std::nullopt, std::nullopt, {});
      const QImage img = chart.image();
      EXPECT_EQ(count(img, greenish) > 0, c.green);
      EXPECT_EQ(count(img, reddish) > 0, c.red);
    }
  }
  velmora::ui::theme::apply_theme(velmora::ui::theme::SHELL_MODE);
}

TEST(PayoffChart, TheSpotRuleOnlyForAPriceInsideTheRange) {
  const Curve curve = line({{100, -60}, {300, 60}});
  // The curve covers 100 to 300. The lower edge counts as inside, while 0, 99 and 301 draw nothing
  // and are not moved to the nearest edge.
  const std::vector<std::pair<std::optional<double>, bool>> cases = {
      {std::nullopt, false}, {0.0, false}, {99.0, false}, {301.0, false}, {100.0, true}, {250.0, true}};
  for (const auto& [spot, drawn] : cases) {
    Chart chart;
    chart.widget.set_data(curve, {}, {}, spot, std::nullopt, {});
    // The rule is the only sky-coloured thing drawn here, so one matching pixel proves it. A
    // failure labelled -1 is the case without a spot price.
    EXPECT_EQ(count(chart.image(), sky) > 0, drawn) << spot.value_or(-1);
  }
}

TEST(PayoffChart, TheCursorReportsThePlotOnlyAndItsDotAtZeroIsEmerald) {
  Chart chart;
  // 100..300 over 200 px: one rupee a pixel, so x = 58 + price - 100.
  chart.widget.set_data(line({{100, -100}, {200, 0}, {300, 100}}), {}, {}, std::nullopt, std::nullopt, {});
  ASSERT_EQ(chart.widget.plot_rect(), QRectF(58, 12, 200, 200));

  // 20 is left of the plot's edge at 58. Then 158 is price 200 and 208 is price 250, while W - 5 =
  // 267 is past the right edge at 258.
  chart.move_to(20);  // over the P&L labels
  chart.move_to(158);
  chart.move_to(208);
  chart.move_to(W - 5);  // the right margin
  chart.leave();
  // The last two readings are both empty: leaving the widget reports again even though the cursor
  // was already outside the plot.
  const std::vector<Reading> want = {{std::nullopt, std::nullopt},
                                     {200.0, 0.0},
                                     {250.0, 50.0},
                                     {std::nullopt, std::nullopt},
                                     {std::nullopt, std::nullopt}};
  EXPECT_EQ(chart.readings, want);

  // Over the margin no cursor is drawn; at P&L 0 the dot is emerald.
  const QColor emerald(velmora::ui::wendrel::EMERALD);
  const QColor rose(velmora::ui::wendrel::ROSE);
  chart.move_to(20);
  QImage img = chart.image();
  // The exact colours are matched, so the blended washes do not count and a dot would be the only
  // source.
  EXPECT_EQ(count(img, [&](QColor c) { return c == emerald || c == rose; }), 0);

  chart.move_to(158);
  img = chart.image();
  // P&L -116..116 over 200 px from the plot's bottom at 212.
  auto y_of = [](double pnl) { return 212.0 - (pnl + 116.0) / 232.0 * 200.0; };
  // 116 of 232 is half the height, so zero lies at 212 - 100 = 112.
  const double zero_y = y_of(0);
  EXPECT_EQ(img.pixelColor(158, static_cast<int>(std::floor(zero_y))), emerald);
  // The dot is centred on the corner at (158, 112). The pixel diagonally up and left of it must be
  // filled too, which shows that the dot spreads around the point.
  EXPECT_EQ(img.pixelColor(157, static_cast<int>(std::floor(zero_y)) - 1), emerald);

  chart.move_to(108);  // price 150, P&L -50
  img = chart.image();
  // 66 of 232 over 200 px is about 56.9, which puts the point near y = 155.1, in pixel row 155.
  const double below_y = y_of(-50);
  EXPECT_EQ(img.pixelColor(108, static_cast<int>(std::floor(below_y))), rose);
}

}  // namespace
