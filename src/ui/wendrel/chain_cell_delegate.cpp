/*
 * Draws a cell in two steps, background first and then text, taking each part from the index's
 * roles and falling back on the view's option where a role is unset. Selection and focus are not
 * looked at.
 */
#include "ui/wendrel/chain_cell_delegate.h"

#include <QBrush>
#include <QPainter>

namespace velmora::ui::wendrel {
namespace {

constexpr int CELL_PAD = 6;  // the tables' item padding on each side

}  // namespace

void ChainCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QVariant background = index.data(Qt::BackgroundRole);
  const QBrush own = background.isValid() ? qvariant_cast<QBrush>(background) : QBrush();
  if (own.style() != Qt::NoBrush)
    painter->fillRect(option.rect, own);
  else if (option.features & QStyleOptionViewItem::Alternate)
    painter->fillRect(option.rect, option.palette.brush(QPalette::AlternateBase));

  const QString text = index.data(Qt::DisplayRole).toString();
  // The background is already painted here, so a cell without text still shows its tint.
  if (text.isEmpty()) return;
  QFont font = option.font;
  const QVariant f = index.data(Qt::FontRole);
  // resolve fills in what the item's font leaves unset, so an item that only asks for bold keeps
  // the table's family and size.
  if (f.isValid()) font = qvariant_cast<QFont>(f).resolve(option.font);
  const QVariant fg = index.data(Qt::ForegroundRole);
  const QBrush pen = fg.isValid() ? qvariant_cast<QBrush>(fg) : QBrush();
  const QVariant a = index.data(Qt::TextAlignmentRole);
  const auto align = a.isValid() ? Qt::Alignment(a.toInt()) : Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter);

  painter->save();
  painter->setFont(font);
  painter->setPen(pen.style() != Qt::NoBrush ? pen.color() : option.palette.color(QPalette::Text));
  painter->setClipRect(option.rect);
  painter->drawText(option.rect.adjusted(CELL_PAD, 0, -CELL_PAD, 0), static_cast<int>(align), text);
  painter->restore();
}

}  // namespace velmora::ui::wendrel
