/*
 * Paints a section with its own foreground in two steps: the styled frame with its label blanked,
 * then the label by hand in that colour.
 */
#include "ui/wendrel/chain_header.h"

#include <QPainter>
#include <QStyleOptionHeader>
#include <QVariant>

namespace velmora::ui::wendrel {

void ChainHeader::paintSection(QPainter* painter, const QRect& rect, int logical) const {
  const QVariant fg = model() ? model()->headerData(logical, orientation(), Qt::ForegroundRole) : QVariant();
  const QBrush own = fg.isValid() ? qvariant_cast<QBrush>(fg) : QBrush();
  if (own.style() == Qt::NoBrush) {
    QHeaderView::paintSection(painter, rect, logical);
    return;
  }
  // The section's frame and background as the style sheet draws them, then the text in its colour.
  QStyleOptionHeader opt;
  initStyleOption(&opt);
  initStyleOptionForIndex(&opt, logical);
  opt.rect = rect;
  const QString text = opt.text;
  // The style would otherwise draw the label too, in the sheet's colour, under the one drawn
  // below.
  opt.text.clear();
  painter->save();
  style()->drawControl(QStyle::CE_Header, &opt, painter, this);
  painter->restore();
  painter->save();
  painter->setClipRect(rect);
  QFont f = font();
  // The text size comes from a dynamic property on the parent widget, 10 px when there is no
  // parent or no such property.
  const QVariant px = parentWidget() ? parentWidget()->property("headerPx") : QVariant();
  f.setPixelSize(px.isValid() ? px.toInt() : 10);
  f.setBold(true);
  painter->setFont(f);
  painter->setPen(own.color());
  painter->drawText(rect.adjusted(6, 4, -6, -4), static_cast<int>(opt.textAlignment), text);  // the sections' padding
  painter->restore();
}

}  // namespace velmora::ui::wendrel
