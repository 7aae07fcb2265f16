#pragma once

// The standalone scalper's compiled-in resources: style sheets per theme, stepper icons and the
// window icon.

#include <QColor>
#include <QIcon>
#include <QString>

class QAbstractButton;
class QAbstractScrollArea;
class QWidget;

namespace velmora::standalone::ui {

// Makes the compiled-in resources reachable; call once before any window.
void register_resources();

enum class StyleSheet {
  SPIN_BOX,
  CHECK_BOX,
  LINE_EDIT,
  FLUENT_WINDOW,
  PROFILE_CARD,
  BUTTON,
  SETTING_WINDOW,
  TIME_PICKER,
  UP
};
QString style_value(StyleSheet sheet);
// ":/qss/<light|dark>/<value>.qss" of the theme asked for.
QString style_path(StyleSheet sheet, bool dark);
// Gives `widget` the sheet of the theme in force and the other one whenever the theme changes.
// A sheet without a resource leaves the widget unstyled.
void apply_style_sheet(QWidget* widget, StyleSheet sheet);

enum class CustomIcons { DW, UP, MINUS, PLUS };
QString icon_value(CustomIcons icon);
// ":/icons/<Down|Up|Minus|Plus>_<black|white>.svg": black for the light theme, white for the dark one.
QString icon_path(CustomIcons icon, bool dark);
QIcon custom_icon(CustomIcons icon);
// Gives `button` the icon in the theme's colour, now and on every theme change (a black arrow is
// lost on the dark theme, a white one on the light).
void set_theme_icon(QAbstractButton* button, CustomIcons icon);

// The colour of a profit (`gain`) or a loss as text on the theme's background: at least 4.5:1
// against it in either theme.
QColor pnl_colour(bool gain, bool dark);
// Gives `widget` and the children that inherit its palette the theme's text colour (labels and
// flat buttons), now and on every theme change: plain widgets would otherwise keep the
// application's dark text on a dark window.
void follow_theme_text(QWidget* widget);
// The kit's drop-downs, text fields and tick boxes draw the same whether enabled or not: these make
// `widget` (or every such control under `root`, itself included) look greyed while it is disabled,
// in either theme, the look kept across theme changes.
void show_disabled_state(QWidget* widget);
void show_disabled_states(QWidget* root);
// Gives `area`'s scroll bars (and a table's corner) the theme's colours, now and on every theme
// change: the style's own are light, a white bar across the dark theme.
void follow_theme_scroll_bars(QAbstractScrollArea* area);

inline constexpr const char* APP_ICON = ":/images/app_icon.png";

}  // namespace velmora::standalone::ui
