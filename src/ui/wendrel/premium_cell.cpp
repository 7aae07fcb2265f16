/*
 * Paints one premium and, over its top-right corner, an optional chip with a tooltip of its own.
 * The constructor fixes the chip, the colours and both fonts, so the chip's width is measured
 * once; afterwards only the price changes, through set_price(). Painting and tooltip hits both
 * take the chip's place from chip_rect(), so the two cannot drift apart.
 */
#include "ui/wendrel/premium_cell.h"

#include "ui/wendrel/chain_panel.h"
#include "ui/wendrel/common.h"

#include <QColor>
#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <algorithm>

namespace velmora::ui::wendrel {
namespace {

constexpr int SIDE_MARGIN = 4;
constexpr int CHIP_PAD = 3;
constexpr int CHIP_RIGHT_GAP = 2;

}  // namespace

PremiumCell::PremiumCell(const QString& price, const QString& colour, bool is_ce, const QString& chip,
                         const QString& chip_colour, const QString& chip_tip, QWidget* parent)
    : QWidget(parent),
      price_(price),
      colour_(colour),
      is_ce_(is_ce),
      chip_(chip),
      chip_colour_(chip_colour),
      chip_tip_(chip_tip) {
  setObjectName(QStringLiteral("chainPremiumCell"));
  setAttribute(Qt::WA_TranslucentBackground);
  price_font_.setFamilies(MONO_FAMILIES);
  price_font_.setPixelSize(12);
  price_font_.setWeight(QFont::Bold);
  chip_font_.setPixelSize(8);
  chip_font_.setWeight(QFont::Bold);
  // Measured once chip_font_ is set up; any earlier and the width would be that of the default
  // font.
  chip_w_ = QFontMetrics(chip_font_).horizontalAdvance(chip_) + 2 * CHIP_PAD;
}

void PremiumCell::set_price(const QString& price) {
  if (price == price_) return;
  price_ = price;
  update();
}

QRect PremiumCell::chip_rect() const {
  if (chip_.isEmpty()) return {};
  // In a cell 60 px wide a 20 px chip starts at 38 and leaves 2 px free. A chip wider than the
  // cell starts at 0, so its end is cut off and not its beginning.
  return QRect(std::max(0, width() - chip_w_ - CHIP_RIGHT_GAP), 0, chip_w_, CHIP_H);
}

QSize PremiumCell::sizeHint() const {
  const QFontMetrics fm(price_font_);
  return {fm.horizontalAdvance(price_) + 2 * SIDE_MARGIN, fm.height()};
}

QSize PremiumCell::minimumSizeHint() const { return sizeHint(); }

void PremiumCell::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setFont(price_font_);
  p.setPen(QColor(colour_));
  const QRect area = rect().adjusted(SIDE_MARGIN, 0, -SIDE_MARGIN, 0);
  p.drawText(area, Qt::AlignBottom | (is_ce_ ? Qt::AlignLeft : Qt::AlignRight), price_);
  if (chip_.isEmpty()) return;
  const QRect chip = chip_rect();
  QPainterPath path;
  path.addRoundedRect(QRectF(chip), 3, 3);
  p.fillPath(path, QColor(chip_colour_));
  p.setFont(chip_font_);
  p.setPen(Qt::white);
  p.drawText(chip, Qt::AlignCenter, chip_);
}

bool PremiumCell::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    // Handing over chip_rect() makes Qt hide the tip once the pointer leaves the chip.
    if (!chip_.isEmpty() && chip_rect().contains(help->pos()))
      QToolTip::showText(help->globalPos(), chip_tip_, this, chip_rect());
    else
      QToolTip::hideText();
    return true;
  }
  return QWidget::event(event);
}

}  // namespace velmora::ui::wendrel
