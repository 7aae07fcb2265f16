#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace velmora::ui::kit {

// The kit's own line icons (24 x 24 grid, drawn with strokes in one colour).
enum class Icon {
  home,
  people,
  document,
  tiles,
  pie_chart,
  gear,
  help,
  power,
  globe,
  speed,
  search,
  eye,
  eye_off,
  close,
  info,
  success,
  warning,
  error,
  menu,
  contrast,
  market,
  app,
};

// The SVG text of an icon in the given colour.
QByteArray icon_svg(Icon icon, const QColor& colour);
// A rendered icon; without a colour it takes the theme's text colour at call time.
QIcon icon(Icon icon, const QColor& colour = QColor());
QPixmap icon_pixmap(Icon icon, int size, const QColor& colour = QColor());

}  // namespace velmora::ui::kit
