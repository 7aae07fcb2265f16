/*
 * Builds the tool's two fonts and its CSS text; the fonts copy the given base and change only its
 * pixel size.
 */
#include "ui/pintrel/typography.h"

namespace velmora::ui::pintrel {

QFont body_font(const QFont& base) {
  QFont f(base);
  f.setPixelSize(BODY_PX);
  return f;
}

QFont title_font(const QFont& base) {
  QFont f(base);
  f.setPixelSize(TITLE_PX);
  return f;
}

QString css(int px, bool bold) {
  QString out = QStringLiteral("font-size:%1px").arg(px);
  if (bold) out += QStringLiteral(";font-weight:700");
  return out;
}

}  // namespace velmora::ui::pintrel
