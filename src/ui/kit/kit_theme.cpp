/*
 * Decides whether the kit paints light or dark and hands out the matching colours. A read for a
 * widget asks the pinned windows along its owner chain first, then the innermost ScopedTheme, then
 * the process-wide mode. Changes enter through the setters or a palette event on the application
 * and leave as `changed`, on which listeners read their colours again.
 */
#include "ui/kit/kit_theme.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QVariant>
#include <QWidget>

#include <cmath>

namespace velmora::ui::kit {

// White has luminance 1, so its contrast on the fill is 1.05 / (l + 0.05), which reaches 4.5 while
// l is at most about 0.183. The default accent has l near 0.12, about 6:1, and takes white; a grey
// of 0x80 gives just under 4:1 and takes the near-black.
QColor text_on(const QColor& fill) {
  const auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  const double l = 0.2126 * lin(fill.redF()) + 0.7152 * lin(fill.greenF()) + 0.0722 * lin(fill.blueF());
  return 1.05 / (l + 0.05) >= 4.5 ? QColor(Qt::white) : QColor(0x0b, 0x12, 0x20);
}

Theme& Theme::instance() {
  static Theme* theme = new Theme();  // lives for the process; widgets may outlive main's scope
  return *theme;
}

Theme::Theme() { last_dark_ = is_dark(); }

bool Theme::system_is_dark() {
  if (!qApp) return false;
  return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

bool Theme::is_dark() const {
  switch (mode_) {
    case ThemeMode::light:
      return false;
    case ThemeMode::dark:
      return true;
    case ThemeMode::follow_system:
      return system_is_dark();
  }
  return false;
}

void Theme::set_mode(ThemeMode mode) {
  // Without an application there is nothing to watch, so a later call tries again; `watching_`
  // keeps the filter from being installed twice.
  if (!watching_ && qApp) {
    qApp->installEventFilter(this);
    watching_ = true;
  }
  mode_ = mode;
  last_dark_ = is_dark();
  Q_EMIT changed();
}

void Theme::set_accent(const QColor& colour) {
  if (!colour.isValid() || colour == accent_) return;
  accent_ = colour;
  Q_EMIT changed();
}

void Theme::system_changed() {
  if (mode_ != ThemeMode::follow_system) return;
  const bool dark = is_dark();
  // A palette change that leaves the lightness on the same side of 128 restyles nothing.
  if (dark == last_dark_) return;
  last_dark_ = dark;
  Q_EMIT changed();
}

bool Theme::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) system_changed();
  return false;
}

namespace {
int scoped_dark = -1;  // -1: no scope; else 0 light, 1 dark
}  // namespace

ScopedTheme::ScopedTheme(bool dark) : saved_(scoped_dark) { scoped_dark = dark ? 1 : 0; }
ScopedTheme::~ScopedTheme() { scoped_dark = saved_; }

bool Theme::is_dark_for(const QWidget* widget) const {
  // A dialog is a window of its own: the window that owns it decides when it pins nothing.
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    const QWidget* window = w->window();
    const QVariant pinned = window->property(PINNED_THEME);
    // Any valid value other than "dark" pins light.
    if (pinned.isValid()) return pinned.toString() == QLatin1String("dark");
    // Jumps to the window, so the next step is its owner.
    w = window;
  }
  if (scoped_dark >= 0) return scoped_dark == 1;
  return is_dark();
}

KitColours Theme::colours() const { return colours_for(nullptr); }

KitColours Theme::colours_for(const QWidget* widget) const {
  if (is_dark_for(widget)) {
    return {QColor(0x20, 0x20, 0x20), QColor(0x2b, 0x2b, 0x2b), QColor(0x36, 0x36, 0x36), QColor(0x3d, 0x3d, 0x3d),
            QColor(0x2d, 0x2d, 0x2d), QColor(0xf2, 0xf2, 0xf2), QColor(0xa8, 0xa8, 0xa8), QColor(0xff, 0xff, 0xff)};
  }
  return {QColor(0xf3, 0xf3, 0xf3), QColor(0xfb, 0xfb, 0xfb), QColor(0xee, 0xee, 0xee), QColor(0xd5, 0xd5, 0xd5),
          QColor(0xff, 0xff, 0xff), QColor(0x1b, 0x1b, 0x1b), QColor(0x5f, 0x5f, 0x5f), QColor(0x1b, 0x1b, 0x1b)};
}

QString css(const QColor& c) {
  if (c.alpha() == 255) return c.name(QColor::HexRgb);
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

}  // namespace velmora::ui::kit
