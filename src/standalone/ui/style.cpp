/*
 * Loads the compiled-in style sheets and icons for the theme in force and keeps widgets in step
 * when it changes. The functions that style a widget share one pattern: work out the look from
 * kit::theme(), apply it at once, then connect the same work to Theme::changed with the widget as
 * context, so that the connection ends with the widget. register_resources() has to run before a
 * sheet or icon is read, or the resource paths lead nowhere. The greyed look of disabled controls
 * is laid over the kit's own styling and put back after each restyle.
 */
#include "standalone/ui/style.h"

#include "ui/kit/kit_theme.h"
#include "ui/kit/widgets.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QFile>
#include <QObject>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScrollBar>
#include <QWidget>

#include <functional>

// Q_INIT_RESOURCE declares an external function, so it cannot be expanded inside a namespace; this
// global wrapper exists for register_resources() to call.
inline void init_standalone_resources() { Q_INIT_RESOURCE(standalone); }

namespace velmora::standalone::ui {
namespace kit = velmora::ui::kit;

void register_resources() { init_standalone_resources(); }

QString style_value(StyleSheet sheet) {
  switch (sheet) {
    case StyleSheet::SPIN_BOX:
      return "spin_box";
    case StyleSheet::CHECK_BOX:
      return "check_box";
    case StyleSheet::LINE_EDIT:
      return "line_edit";
    case StyleSheet::FLUENT_WINDOW:
      return "fluent_window";
    case StyleSheet::PROFILE_CARD:
      return "profile_card";
    case StyleSheet::BUTTON:
      return "button";
    case StyleSheet::SETTING_WINDOW:
      return "setting_window";
    case StyleSheet::TIME_PICKER:
      return "time_picker";
    case StyleSheet::UP:
      // UP has no sheet name, so it leaves the switch and takes the empty result below.
      break;
  }
  return {};
}

QString style_path(StyleSheet sheet, bool dark) {
  return QStringLiteral(":/qss/%1/%2.qss").arg(dark ? "dark" : "light", style_value(sheet));
}

namespace {
// The theme is asked for on each call, so the same sheet value gives the other theme's text after
// a switch. A path that cannot be opened gives an empty text, which clears the widget's own sheet.
QString read_sheet(StyleSheet sheet) {
  QFile f(style_path(sheet, kit::theme().is_dark()));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}
}  // namespace

void apply_style_sheet(QWidget* widget, StyleSheet sheet) {
  widget->setStyleSheet(read_sheet(sheet));
  QPointer<QWidget> target(widget);
  QObject::connect(&kit::theme(), &kit::Theme::changed, widget, [target, sheet] {
    if (target) target->setStyleSheet(read_sheet(sheet));
  });
}

QString icon_value(CustomIcons icon) {
  switch (icon) {
    case CustomIcons::DW:
      return QStringLiteral("Down");
    case CustomIcons::UP:
      return QStringLiteral("Up");
    case CustomIcons::MINUS:
      return QStringLiteral("Minus");
    case CustomIcons::PLUS:
      break;
  }
  return QStringLiteral("Plus");
}

QString icon_path(CustomIcons icon, bool dark) {
  return QStringLiteral(":/icons/%1_%2.svg").arg(icon_value(icon), dark ? "white" : "black");
}

QIcon custom_icon(CustomIcons icon) {
  const QIcon drawn(icon_path(icon, kit::theme().is_dark()));
  QIcon out;
  // The style greys a disabled icon, which leaves the dark theme's white one white: a faded copy
  // shows a stepper that cannot act in either theme.
  for (const int px : {16, 20, 24, 32, 48}) {
    // Each size is rendered from the drawing itself, so Qt can pick a bitmap near the button's
    // icon size instead of stretching a single one.
    const QPixmap normal = drawn.pixmap(px, px);
    out.addPixmap(normal, QIcon::Normal);
    QPixmap faded(normal.size());
    // A new QPixmap has undefined contents, so it is cleared before the 30% copy is painted on it.
    faded.fill(Qt::transparent);
    QPainter p(&faded);
    p.setOpacity(0.3);
    p.drawPixmap(0, 0, normal);
    // The painter is closed before the icon takes the pixmap, as a pixmap must not be copied while
    // it is being painted on.
    p.end();
    out.addPixmap(faded, QIcon::Disabled);
  }
  return out;
}

void set_theme_icon(QAbstractButton* button, CustomIcons icon) {
  if (!button) return;
  const auto apply = [button, icon] { button->setIcon(custom_icon(icon)); };
  apply();
  // Connected after a kit button's own restyle, which sets only the kit's icons.
  QObject::connect(&kit::theme(), &kit::Theme::changed, button, apply);
}

QColor pnl_colour(bool gain, bool dark) {
  if (dark) return gain ? QColor(0x40, 0xE0, 0xD0) : QColor(0xFF, 0x99, 0xA4);
  return gain ? QColor(0x10, 0x7C, 0x10) : QColor(0xC4, 0x2B, 0x1C);
}

void follow_theme_text(QWidget* widget) {
  const auto apply = [widget] {
    // Starts from the palette the widget has now and changes two roles, so its other colours stay
    // as they were. The widget must not be null.
    QPalette p = widget->palette();
    const QColor text = velmora::ui::kit::colours(widget).text;
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::ButtonText, text);
    widget->setPalette(p);
  };
  apply();
  QObject::connect(&velmora::ui::kit::theme(), &velmora::ui::kit::Theme::changed, widget, apply);
}

namespace {

// Splits the kit's part of a sheet from the rule added here. It is a valid comment in a style
// sheet, so Qt ignores it and add_disabled_rule() can find it again.
const char* const DISABLED_MARK = "\n/* greyed while disabled */\n";

// The kit's own sheet with the greyed look added after it; a sheet the kit just wrote has no mark.
void add_disabled_rule(QWidget* w, const char* type, const kit::KitColours& c) {
  QString sheet = w->styleSheet();
  // Cuts off a rule added earlier, so repeated calls replace it rather than pile up copies with
  // old colours.
  if (const qsizetype at = sheet.indexOf(QLatin1String(DISABLED_MARK)); at >= 0) sheet.truncate(at);
  sheet += QLatin1String(DISABLED_MARK) +
           QStringLiteral("%1:disabled { background: %2; color: %3; border: 1px solid %4; }")
               .arg(QLatin1String(type), kit::css(c.window), kit::css(c.subtle), kit::css(c.border));
  w->setStyleSheet(sheet);
}

// Picks the way to grey a widget by its kit class: a style rule for drop-downs and text fields,
// palette colours for tick boxes. Any other widget gets an empty function, which
// show_disabled_state() takes as nothing to do.
std::function<void()> greyed_look(QWidget* w) {
  if (qobject_cast<kit::ComboBox*>(w)) return [w] { add_disabled_rule(w, "QComboBox", kit::colours(w)); };
  if (qobject_cast<kit::LineEdit*>(w)) return [w] { add_disabled_rule(w, "QLineEdit", kit::colours(w)); };
  if (qobject_cast<kit::CheckBox*>(w))
    return [w] {
      const kit::KitColours c = kit::colours(w);
      QPalette p = w->palette();
      p.setColor(QPalette::Disabled, QPalette::WindowText, c.subtle);
      p.setColor(QPalette::Disabled, QPalette::Text, c.subtle);
      p.setColor(QPalette::Disabled, QPalette::Base, c.window);
      w->setPalette(p);
    };
  return {};
}

}  // namespace

void show_disabled_state(QWidget* widget) {
  // The property marks a widget already handled, so a second call does not connect a second
  // handler to the theme.
  if (!widget || widget->property("vl_greyed_look").toBool()) return;
  auto apply = greyed_look(widget);
  if (!apply) return;
  widget->setProperty("vl_greyed_look", true);
  apply();
  // Connected after the kit's own restyle, so this runs after it on every theme change.
  QObject::connect(&kit::theme(), &kit::Theme::changed, widget, apply);
}

void follow_theme_scroll_bars(QAbstractScrollArea* area) {
  if (!area) return;
  const auto apply = [area] {
    const kit::KitColours c = kit::colours(area);
    for (QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()}) {
      QPalette p = bar->palette();
      for (const auto role : {QPalette::Window, QPalette::Base, QPalette::AlternateBase}) p.setColor(role, c.window);
      for (const auto role : {QPalette::Button, QPalette::Light, QPalette::Midlight}) p.setColor(role, c.surface_hover);
      for (const auto role : {QPalette::Mid, QPalette::Dark, QPalette::Shadow}) p.setColor(role, c.border);
      for (const auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) p.setColor(role, c.subtle);
      bar->setPalette(p);
    }
  };
  apply();
  QObject::connect(&kit::theme(), &kit::Theme::changed, area, apply);
}

void show_disabled_states(QWidget* root) {
  if (!root) return;
  show_disabled_state(root);
  // findChildren searches the whole tree but finds only the widgets that exist now; a later call
  // picks up new controls and skips those already marked.
  for (QWidget* w : root->findChildren<QWidget*>()) show_disabled_state(w);
}

}  // namespace velmora::standalone::ui
