#pragma once

// The tool's type scale: the application's font family at two sizes, titles and field captions at
// TITLE_PX, everything else at BODY_PX; emphasis by weight 700.

#include <QFont>
#include <QString>

namespace velmora::ui::pintrel {

inline constexpr int BODY_PX = 12;
inline constexpr int TITLE_PX = 14;

QFont body_font(const QFont& base);
QFont title_font(const QFont& base);
// "font-size:12px", with ";font-weight:700" when bold.
QString css(int px = BODY_PX, bool bold = false);

}  // namespace velmora::ui::pintrel
