#pragma once

// The Home ticket's Advanced pop-out: a frameless tool window holding the ticket's Advanced grid,
// glued to the right edge of the tool window and exactly as tall as its frame, so opening Advanced
// never resizes the tool window. It follows the window's moves, resizes and state (events and a
// 150 ms poll), hides with it and comes back with it; dragging its header drags the window.
//
// GUI thread only. The native calls (caption colour, native moves during a drag) act on Windows
// only and do nothing elsewhere.

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <optional>

class QGridLayout;
class QLabel;
class QScrollArea;
class QTimer;

namespace velmora::ui::kit {
class TransparentToolButton;
}

namespace velmora::ui::pintrel {

// A native rectangle: left, top, right, bottom (width = right - left).
struct NativeRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The panel's place beside the anchor: x = anchor right, y = anchor top, the panel's own width,
// the anchor's height.
QRect glued_rect(const NativeRect& anchor, const NativeRect& panel);
// "#rrggbb" (the "#" may be missing) as a Windows colour value 0x00BBGGRR.
std::uint32_t _colorref(const QString& colour);
// Paints a window's title bar; true only when the platform took both colours (never off Windows).
bool set_caption_colour(quintptr handle, const QString& background, const QString& text);

class AdvancedPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int FOLLOW_MS = 150;
  static constexpr int HEADER_H = 30;

  AdvancedPanel(QGridLayout* grid, QWidget* parent);

  void attach_to(QWidget* anchor);
  void place();
  // Moves the pop-out natively beside the anchor during a drag (Windows only).
  void glue_native(quintptr anchor_handle);
  int content_width();
  int content_height();
  Q_INVOKABLE void _style();

  // The available screen area to place on; the anchor's screen when none (tests inject one).
  void set_screen_area(std::optional<QRect> area) { screen_area_ = area; }
  QWidget* anchor() const { return anchor_; }
  bool polling() const;
  bool hidden_with_anchor() const { return hidden_with_anchor_; }
  // Placements made (the poll lays out nothing when nothing moved).
  int placements() const { return placements_; }
  // One poll round, as the timer runs it.
  void _keep_up();

  QWidget* body() const { return body_; }
  QWidget* header() const { return header_; }

 Q_SIGNALS:
  void closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void follow_state();
  bool anchor_gone() const;

  QScrollArea* scroll_ = nullptr;
  QWidget* body_ = nullptr;
  QWidget* header_ = nullptr;
  QLabel* title_ = nullptr;
  kit::TransparentToolButton* close_btn_ = nullptr;
  QPointer<QWidget> anchor_;
  std::optional<QRect> placed_for_;
  bool hidden_with_anchor_ = false;
  QTimer* follow_ = nullptr;
  std::optional<QPoint> drag_from_;
  QPoint anchor_at_;
  std::optional<QRect> screen_area_;
  int placements_ = 0;
};

}  // namespace velmora::ui::pintrel
