#pragma once

// The shell's and the tools' visual language: twelve named colours rebound as one set on every theme
// change, fixed brand, tool, broker and action colours, the light/dark switch over the kit's theme,
// and the stylesheet builders every self-painting widget uses from its `_style`.

#include "ui/kit/kit_theme.h"

#include <QHash>
#include <QLabel>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <utility>

namespace velmora::ui::theme {

struct Palette {
  QString BG, SURFACE, SURFACE_2, BORDER, INPUT, TITLEBAR, TEXT, MUTED, ACCENT, GREEN, RED, AMBER;
};

extern const Palette DARK;
extern const Palette LIGHT;

// The current names; they hold the DARK values until the first switch.
extern QString BG, SURFACE, SURFACE_2, BORDER, INPUT, TITLEBAR, TEXT, MUTED, ACCENT, GREEN, RED, AMBER;

inline const QStringList MODES{QStringLiteral("auto"), QStringLiteral("light"), QStringLiteral("dark")};
inline const QString SHELL_MODE = QStringLiteral("light");

inline const QString BRAND_GRADIENT =
    QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #0b1220, stop:0.55 #12245c, stop:1 #0e7490)");

using Stops = std::pair<QString, QString>;
extern const QHash<QString, Stops> APP_GRADIENTS;
extern const QHash<QString, Stops> BROKER_GRADIENTS;
inline const Stops NEUTRAL_GRADIENT{QStringLiteral("#64748b"), QStringLiteral("#94a3b8")};

inline const QString BUY = QStringLiteral("#0d9488");
inline const QString BUY_HOVER = QStringLiteral("#14b8a6");
inline const QString SELL = QStringLiteral("#d97706");
inline const QString SELL_HOVER = QStringLiteral("#f59e0b");
inline const QString EXIT_FILL = QStringLiteral("rgba(99, 102, 241, 0.8)");
inline const QString EXIT_HOVER = QStringLiteral("rgba(129, 140, 248, 0.9)");
inline const QString EXIT_TEXT = QStringLiteral("#eef2ff");
inline const QString EXIT_BORDER = QStringLiteral("rgba(129, 140, 248, 0.4)");

// The theme's own notification: `changed` after every rebinding of the names.
class ThemeBus : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void changed();
};
ThemeBus& bus();

// Sets the process-wide theme; anything but "auto", "light" or "dark" counts as "auto".
void apply_theme(const QString& mode = QStringLiteral("auto"));
QString mode();
bool is_dark();

// A tool's switch styles the tools' windows only: a shell window pins the shell's theme on itself
// (its kit widgets keep it), and restyles its tree inside a ShellPalette, which binds the names to
// the shell's palette and puts the current ones back when it ends.
void pin_shell_theme(QWidget* window);
// Kit reads that no pinned window answers (icons made without a widget) take the shell's theme too.
class ShellPalette {
 public:
  ShellPalette();
  ~ShellPalette();
  ShellPalette(const ShellPalette&) = delete;
  ShellPalette& operator=(const ShellPalette&) = delete;

 private:
  Palette saved_;
  kit::ScopedTheme kit_;
};

// The shell's palette bound while a widget a shell window holds is painted or filled (a tool's view
// shown on a shell page); nothing for a tool window's own widgets.
std::optional<ShellPalette> shell_palette_for(const QWidget* widget);

// Calls `_style` on every descendant of root that has one (a Q_INVOKABLE void _style()).
// Returns how many it restyled.
int restyle_tree(QWidget* root);

class TickColour {
 public:
  QString colour(const QString& key, std::optional<double> last_price, bool healthy = true);

 private:
  QHash<QString, double> last_;
  QHash<QString, QString> held_;
};

class Pill : public QLabel {
  Q_OBJECT
 public:
  explicit Pill(const QString& text = {}, const QString& colour = {}, QWidget* parent = nullptr);
  void set(const QString& text, const QString& colour = {});
  QString colour() const { return colour_; }

 private:
  QString colour_;
};

class Badge : public QLabel {
  Q_OBJECT
 public:
  Badge(const QString& text, const Stops& colours, int size = 34, QWidget* parent = nullptr);
  Q_INVOKABLE void _style();
  int radius() const { return radius_; }

 private:
  Stops colours_;
  int radius_;
};

Stops broker_gradient(const QString& broker);
QString broker_colour(const QString& broker);
QString initials(const QString& text);
// x1, y1, x2, y2 of the gradient line; left to right by default.
QString gradient_css(const QString& from, const QString& to, std::array<double, 4> direction = {0, 0, 1, 0});
// Red, green and blue of a colour text.
std::array<int, 3> rgb(const QString& colour);

// Text of a hue on this theme's grounds: the colour, its lightness moved (hue kept) until it reads at
// least 4.5:1 on each ground (BG, SURFACE and SURFACE_2 when none are given); lighter on dark grounds,
// darker on light ones. A colour that already reads is returned as it is.
QString readable(const QString& colour, const QStringList& grounds = {});
// A fill that white text reads on (4.5:1): the colour, darkened as far as it needs.
QString under_white(const QString& fill);
// A hue a tool paints text in, kept readable: *name holds base until the names are first bound, then
// readable(base) on the bound palette's grounds, rebound with the twelve names (a ShellPalette too).
void follow_theme(QString* name, const QString& base);
// Contrast of two opaque colours, 1 to 21.
double contrast(const QColor& a, const QColor& b);

int paint_labels(QWidget* root, const QString& colour = {});
QString action_sheet(const QString& kind, int radius = 4);
// attribute name (object name of a child button) -> kind
int paint_actions(QWidget* root, const QList<std::pair<QString, QString>>& mapping);
QString panel_sheet(const QString& scope = {});
QString scrollbars();
QString picker_sheet();

}  // namespace velmora::ui::theme
