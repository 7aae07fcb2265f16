#pragma once

// A table header whose sections may carry a text colour of their own (the header item's
// foreground), which the tables' style sheet would otherwise paint over in the muted header colour.
// Sections without one are drawn as any other header's. GUI thread only.

#include <QHeaderView>

namespace velmora::ui::wendrel {

class ChainHeader : public QHeaderView {
  Q_OBJECT
 public:
  explicit ChainHeader(QWidget* parent = nullptr) : QHeaderView(Qt::Horizontal, parent) {}

 protected:
  void paintSection(QPainter* painter, const QRect& rect, int logical) const override;
};

}  // namespace velmora::ui::wendrel
