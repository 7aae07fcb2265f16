#pragma once

#include <QColor>
#include <QObject>

class QWidget;

namespace velmora::ui::kit {

enum class ThemeMode { light, dark, follow_system };

inline constexpr const char* PINNED_THEME = "vl_pinned_theme";

// Colours the kit's own widgets paint with; one set per light/dark.
struct KitColours {
  QColor window;
  QColor surface;
  QColor surface_hover;
  QColor border;
  QColor input;
  QColor text;
  QColor subtle;
  QColor mask_text;
};

// The process-wide light/dark theme of the kit. Every kit widget restyles itself on `changed`.
// Qt 6.4 has no colour-scheme query, so following the system reads the application palette's
// window lightness; the kit never changes the application palette, so that reading stays honest.
class Theme : public QObject {
  Q_OBJECT
 public:
  static Theme& instance();

  void set_mode(ThemeMode mode);
  ThemeMode mode() const { return mode_; }
  bool is_dark() const;

  void set_accent(const QColor& colour);
  QColor accent() const { return accent_; }

  KitColours colours() const;
  // A window may pin its own theme (the property PINNED_THEME set to "light" or "dark"): its
  // widgets, and those of the dialogs it owns, paint in that theme whatever the process-wide one
  // is. A read with no pinned window takes the innermost ScopedTheme, else the process-wide theme.
  bool is_dark_for(const QWidget* widget) const;
  KitColours colours_for(const QWidget* widget) const;

  // Re-reads the system lightness while following the system; emits `changed` when it flipped.
  void system_changed();

 Q_SIGNALS:
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Theme();
  static bool system_is_dark();

  ThemeMode mode_ = ThemeMode::follow_system;
  QColor accent_{0x15, 0x65, 0xa8};
  bool last_dark_ = false;
  bool watching_ = false;
};

// Inside this scope the reads that no pinned window answers (an icon made without a widget, a
// dialog not yet owned) take `dark` instead of the process-wide theme. GUI thread only; scopes nest.
class ScopedTheme {
 public:
  explicit ScopedTheme(bool dark);
  ~ScopedTheme();
  ScopedTheme(const ScopedTheme&) = delete;
  ScopedTheme& operator=(const ScopedTheme&) = delete;

 private:
  int saved_;
};

// Short forms for the common reads.
inline Theme& theme() { return Theme::instance(); }
inline KitColours colours() { return Theme::instance().colours(); }
inline KitColours colours(const QWidget* widget) { return Theme::instance().colours_for(widget); }
// White, or near-black where white would not read (under 4.5:1), for text on a fill of that colour.
QColor text_on(const QColor& fill);
// "#rrggbb" or "rgba(r, g, b, a)" text for stylesheets.
QString css(const QColor& c);

}  // namespace velmora::ui::kit
