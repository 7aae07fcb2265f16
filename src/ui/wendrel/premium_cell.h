#pragma once

// A premium of the option chain with the chip of what is held or staged at that strike. Both are
// painted by the cell itself: a chain rebuild makes dozens of these, and a label with a style sheet
// of its own each would cost more than the rest of the rebuild. The chip floats over the top-right
// corner and takes no room, so a long quantity can neither widen the column nor push the price.
// GUI thread only.

#include <QFont>
#include <QString>
#include <QWidget>

namespace velmora::ui::wendrel {

class PremiumCell : public QWidget {
  Q_OBJECT
 public:
  // is_ce: the price sits bottom-left (CE) or bottom-right (PE).
  PremiumCell(const QString& price, const QString& colour, bool is_ce, const QString& chip, const QString& chip_colour,
              const QString& chip_tip, QWidget* parent = nullptr);

  void set_price(const QString& price);
  const QString& price() const { return price_; }
  const QString& chip() const { return chip_; }
  const QString& chip_colour() const { return chip_colour_; }
  const QString& chip_tip() const { return chip_tip_; }
  // Where the chip is drawn: its own width, CHIP_H high, 2 px from the right edge, at the top.
  QRect chip_rect() const;

  // The price and its margins only: the chip is not part of the cell's size.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QString price_;
  QString colour_;
  bool is_ce_;
  QString chip_;
  QString chip_colour_;
  QString chip_tip_;
  QFont price_font_;
  QFont chip_font_;
  int chip_w_ = 0;
};

}  // namespace velmora::ui::wendrel
