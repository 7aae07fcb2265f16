/*
 * Draws the application's line icons from SVG text held in the code, so no image files are loaded.
 * A lookup gives the strokes of one icon, and icon_svg wraps them in a common frame that sets the
 * colour and line width. From there icon_pixmap renders at once into a fixed-size pixmap, while
 * icon returns a QIcon whose engine keeps just the icon and its colour and renders at each paint.
 * Both replace an invalid colour with the theme's text colour at the moment of the call, so an
 * existing icon keeps its colour if the theme changes later.
 */
#include "ui/kit/icons.h"

#include "ui/kit/kit_theme.h"

#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QSvgRenderer>

namespace velmora::ui::kit {
namespace {

// Stroke bodies on a 24 x 24 grid; the frame below adds colour and stroke width.
const char* body(Icon icon) {
  // The frame's round-capped 1.6 stroke extends 0.8 beyond every path, so shapes must stop short
  // of the grid's edge: the circle of radius 9.5 around 12 reaches from 1.7 to 22.3 once stroked.
  switch (icon) {
    case Icon::home:
      return R"(<path d="M3 11 L12 3 L21 11"/><path d="M5 9.5 V21 H10 V15 H14 V21 H19 V9.5"/>)";
    case Icon::people:
      return R"(<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20 C3 15.5 6 14 9 14 C12 14 15 15.5 15.5 20"/>)"
             R"(<circle cx="17" cy="9" r="2.5"/><path d="M16.5 14 C19.5 14 21.5 15.5 21.8 19"/>)";
    case Icon::document:
      return R"(<path d="M6 2.5 H14 L19 7.5 V21.5 H6 Z"/><path d="M14 2.5 V7.5 H19"/>)"
             R"(<path d="M9 12 H16"/><path d="M9 16 H16"/>)";
    case Icon::tiles:
      return R"(<rect x="3" y="3" width="7.5" height="7.5" rx="1.5"/><rect x="13.5" y="3" width="7.5" height="7.5" rx="1.5"/>)"
             R"(<rect x="3" y="13.5" width="7.5" height="7.5" rx="1.5"/><rect x="13.5" y="13.5" width="7.5" height="7.5" rx="1.5"/>)";
    case Icon::pie_chart:
      return R"(<path d="M11 3.5 A8.5 8.5 0 1 0 20.5 13 H11 Z"/><path d="M14 2.5 A8 8 0 0 1 21.5 10 H14 Z"/>)";
    case Icon::gear:
      return R"(<circle cx="12" cy="12" r="3"/>)"
             R"(<path d="M12 2.5 L13.6 5.2 L16.7 4.3 L17 7.4 L20 8.5 L18.6 11.3 L20.5 14 L17.6 15.3 L17.4 18.5 L14.3 17.8 L12 20.5 L9.7 17.8 L6.6 18.5 L6.4 15.3 L3.5 14 L5.4 11.3 L4 8.5 L7 7.4 L7.3 4.3 L10.4 5.2 Z"/>)";
    case Icon::help:
      return R"(<circle cx="12" cy="12" r="9.5"/><path d="M9.2 9.3 C9.4 7.6 10.6 6.7 12.1 6.7 C13.8 6.7 15 7.8 15 9.3 C15 11.6 12 11.6 12 14"/>)"
             R"(<path d="M12 17 V17.6"/>)";
    case Icon::power:
      return R"(<path d="M12 2.5 V11"/><path d="M7 5.8 A8 8 0 1 0 17 5.8"/>)";
    case Icon::globe:
      return R"(<circle cx="12" cy="12" r="9.5"/><path d="M2.5 12 H21.5"/>)"
             R"(<path d="M12 2.5 C9 5.5 8 9 8 12 C8 15 9 18.5 12 21.5 C15 18.5 16 15 16 12 C16 9 15 5.5 12 2.5 Z"/>)";
    // The needle starts at 12,14 because that is about the centre of the dial's arc: radius 9 over
    // a chord 17 wide puts it near y = 14.04.
    case Icon::speed:
      return R"(<path d="M3.5 17 A9 9 0 1 1 20.5 17"/><path d="M12 14 L16.5 8.5"/><circle cx="12" cy="14" r="1.3"/>)";
    case Icon::search:
      return R"(<circle cx="10.5" cy="10.5" r="6.5"/><path d="M15.3 15.3 L21 21"/>)";
    case Icon::eye:
      return R"(<path d="M2 12 C4.5 7 8 5 12 5 C16 5 19.5 7 22 12 C19.5 17 16 19 12 19 C8 19 4.5 17 2 12 Z"/>)"
             R"(<circle cx="12" cy="12" r="3.2"/>)";
    // Repeats the strokes of the eye and adds a slash, so a change to one outline belongs in the
    // other too.
    case Icon::eye_off:
      return R"(<path d="M2 12 C4.5 7 8 5 12 5 C16 5 19.5 7 22 12 C19.5 17 16 19 12 19 C8 19 4.5 17 2 12 Z"/>)"
             R"(<circle cx="12" cy="12" r="3.2"/><path d="M3.5 3.5 L20.5 20.5"/>)";
    case Icon::close:
      return R"(<path d="M5.5 5.5 L18.5 18.5"/><path d="M18.5 5.5 L5.5 18.5"/>)";
    case Icon::info:
      return R"(<circle cx="12" cy="12" r="9.5"/><path d="M12 10.5 V17"/><path d="M12 7 V7.6"/>)";
    case Icon::success:
      return R"(<circle cx="12" cy="12" r="9.5"/><path d="M7.5 12.5 L10.5 15.5 L16.5 9"/>)";
    case Icon::warning:
      return R"(<path d="M12 3 L22 20.5 H2 Z"/><path d="M12 9.5 V14.5"/><path d="M12 17.2 V17.8"/>)";
    case Icon::error:
      return R"(<circle cx="12" cy="12" r="9.5"/><path d="M8.5 8.5 L15.5 15.5"/><path d="M15.5 8.5 L8.5 15.5"/>)";
    case Icon::menu:
      return R"(<path d="M3.5 6 H20.5"/><path d="M3.5 12 H20.5"/><path d="M3.5 18 H20.5"/>)";
    case Icon::contrast:
      return R"(<circle cx="12" cy="12" r="9.5"/><path d="M12 2.5 V21.5"/><path d="M12 6 H19"/><path d="M12 9.5 H21"/>)"
             R"(<path d="M12 13 H21.3"/><path d="M12 16.5 H20"/>)";
    case Icon::market:
      return R"(<path d="M3 20.5 H21"/><path d="M6 17 V11"/><path d="M10.5 17 V7"/><path d="M15 17 V12.5"/>)"
             R"(<path d="M19.5 17 V5"/><path d="M4.5 9 L10.5 4.5 L15 9 L20 3.5"/>)";
    case Icon::app:
      return R"(<rect x="3" y="4" width="18" height="16" rx="2.5"/><path d="M3 8.5 H21"/>)"
             R"(<path d="M6 6.2 V6.4"/><path d="M8.5 6.2 V6.4"/>)";
  }
  // Reached for a value that matches no case; the frame then holds no strokes and the icon comes
  // out blank.
  return "";
}

// Renders the icon at the size it is asked for, when it is asked for: windows build many icons and
// show few of them at one size.
class SvgIconEngine : public QIconEngine {
 public:
  SvgIconEngine(Icon which, QColor colour) : which_(which), colour_(std::move(colour)) {}
  // Stretches the square drawing to fill the rectangle, so a non-square one distorts it. The
  // on/off state is ignored.
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    QColor c = colour_;
    if (mode == QIcon::Disabled) c.setAlphaF(0.4f);
    QSvgRenderer(icon_svg(which_, c)).render(painter, QRectF(rect));
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap pm(size);
    // A new QPixmap has undefined contents, so it is cleared before the strokes are drawn over it.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    paint(&p, QRect(QPoint(0, 0), size), mode, state);
    return pm;
  }
  // QIcon calls this when a shared icon must detach, and the caller owns the copy.
  QIconEngine* clone() const override { return new SvgIconEngine(which_, colour_); }
  QString key() const override { return QStringLiteral("vl_svg_icon"); }

 private:
  Icon which_;
  QColor colour_;
};

}  // namespace

// An invalid colour is not replaced here; callers pick one first. Both values go into a single arg
// call, so a percent sign in the strokes could not be taken for a placeholder.
QByteArray icon_svg(Icon icon, const QColor& colour) {
  const QString c = colour.name(QColor::HexRgb);
  return QStringLiteral(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"%1\" "
             "stroke-width=\"1.6\" stroke-linecap=\"round\" stroke-linejoin=\"round\">%2</svg>")
      .arg(c, QString::fromUtf8(body(icon)))
      .toUtf8();
}

QPixmap icon_pixmap(Icon which, int size, const QColor& colour) {
  const QColor c = colour.isValid() ? colour : colours().text;
  const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
  // Sized in device pixels, then tagged with the ratio so painting stays in logical units: size 16
  // at ratio 1.5 gives 24 x 24 pixels, still drawn into 0..16.
  QPixmap pm(QSize(size, size) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QSvgRenderer renderer(icon_svg(which, c));
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  renderer.render(&p, QRectF(0, 0, size, size));
  return pm;
}

QIcon icon(Icon which, const QColor& colour) {
  // The QIcon takes ownership of the engine, so nothing here deletes it.
  return QIcon(new SvgIconEngine(which, colour.isValid() ? colour : colours().text));
}

}  // namespace velmora::ui::kit
