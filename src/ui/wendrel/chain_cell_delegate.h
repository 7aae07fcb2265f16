#pragma once

// Paints the text cells of the option chain's tables straight onto the view: the item's own
// background (the ATM row's tint) or the alternate row's, then its text in its own font, colour and
// alignment within the table's 6 px cell padding. Every visible premium and greek changes several
// times a second; the style's general item painting, with its style-sheet rules and layout of
// icons and check marks these cells never have, cost more than the rest of a repaint together.
// GUI thread only.

#include <QStyledItemDelegate>

namespace velmora::ui::wendrel {

class ChainCellDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace velmora::ui::wendrel
