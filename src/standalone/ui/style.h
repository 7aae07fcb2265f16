#pragma once

// The standalone scalper's compiled-in resources: style sheets per theme, stepper icons and the
// window icon.

#include <QIcon>
#include <QString>

class QWidget;

namespace velmora::standalone::ui {

// Makes the compiled-in resources reachable; call once before any window.
void register_resources();

enum class StyleSheet { SPIN_BOX, CHECK_BOX, LINE_EDIT, FLUENT_WINDOW, PROFILE_CARD, BUTTON, SETTING_WINDOW, TIME_PICKER, UP };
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

inline constexpr const char* APP_ICON = ":/images/app_icon.png";

}  // namespace velmora::standalone::ui
