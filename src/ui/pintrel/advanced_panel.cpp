// The Advanced pop-out beside the tool window.

#include "ui/pintrel/advanced_panel.h"

#include "ui/kit/icons.h"
#include "ui/kit/widgets.h"
#include "ui/pintrel/recent_risk.h"
#include "ui/pintrel/typography.h"
#include "ui/theme.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#ifdef Q_OS_WIN
#include <windows.h>
#include <dwmapi.h>
#endif

namespace velmora::ui::pintrel {

namespace {

// Margins around the column layout, in pixels. content_width() and content_height() add the same
// values, so the measured size and the real layout stay in step.
constexpr int LEFT = 4, TOP = 1, RIGHT = 4, BOTTOM = 4;

#ifdef Q_OS_WIN
constexpr DWORD DWMWA_EXTENDED_FRAME_BOUNDS_ = 9;
constexpr DWORD DWMWA_CAPTION_COLOR_ = 35;
constexpr DWORD DWMWA_TEXT_COLOR_ = 36;

// Asks DWM first, because its extended frame bounds leave out the invisible resize border that
// GetWindowRect counts in. The plain window rectangle is the fallback, and nullopt means both
// calls failed.
std::optional<NativeRect> visible_rect(quintptr handle) {
  RECT r{};
  if (DwmGetWindowAttribute(reinterpret_cast<HWND>(handle), DWMWA_EXTENDED_FRAME_BOUNDS_, &r, sizeof r) == 0)
    return NativeRect{r.left, r.top, r.right, r.bottom};
  if (GetWindowRect(reinterpret_cast<HWND>(handle), &r)) return NativeRect{r.left, r.top, r.right, r.bottom};
  return std::nullopt;
}
#endif

}  // namespace

// Puts the panel against the anchor's right edge, with its own width and the anchor's height.
// Native right and bottom edges are exclusive, so no +1 is needed: anchor (100, 50, 500, 650) and
// a panel 300 wide give x 500, y 50, width 300, height 600.
QRect glued_rect(const NativeRect& anchor, const NativeRect& panel) {
  return QRect(anchor.right, anchor.top, panel.right - panel.left, anchor.bottom - anchor.top);
}

// Windows expects 0x00BBGGRR, the reverse of the usual hex order, so "#1d4ed8" becomes 0x00D84E1D.
// Text that does not parse as hex gives 0, which is black.
std::uint32_t _colorref(const QString& colour) {
  QString hex = colour.trimmed();
  if (hex.startsWith(QLatin1Char('#'))) hex.remove(0, 1);
  bool ok = false;
  const std::uint32_t rgb = hex.toUInt(&ok, 16);
  if (!ok) return 0;
  const std::uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return (b << 16) | (g << 8) | r;
}

// True only when both colours were accepted. On false one of them may still have been applied; a
// zero handle, or a platform other than Windows, changes nothing.
bool set_caption_colour(quintptr handle, const QString& background, const QString& text) {
  if (handle == 0) return false;
#ifdef Q_OS_WIN
  const DWORD bg = _colorref(background), fg = _colorref(text);
  const HRESULT a = DwmSetWindowAttribute(reinterpret_cast<HWND>(handle), DWMWA_CAPTION_COLOR_, &bg, sizeof bg);
  const HRESULT b = DwmSetWindowAttribute(reinterpret_cast<HWND>(handle), DWMWA_TEXT_COLOR_, &fg, sizeof fg);
  return a == 0 && b == 0;
#else
  (void)background;
  (void)text;
  return false;
#endif
}

// Takes a ready-made grid of controls and installs it on the scrolled body, which then owns it, so
// the grid must not already be the layout of another widget. The window starts hidden, and its
// timer runs only from the first show event.
AdvancedPanel::AdvancedPanel(QGridLayout* grid, QWidget* parent) : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint) {
  setObjectName(QStringLiteral("scalperAdvanced"));
  setWindowTitle(QStringLiteral("Advanced"));

  header_ = new QWidget(this);
  header_->setObjectName(QStringLiteral("scalperAdvancedHead"));
  header_->setFixedHeight(HEADER_H);
  auto* head = new QHBoxLayout(header_);
  head->setContentsMargins(10, 0, 2, 0);
  title_ = new QLabel(QStringLiteral("Advanced"), header_);
  title_->setObjectName(QStringLiteral("scalperAdvancedTitle"));
  head->addWidget(title_);
  head->addStretch(1);
  close_btn_ = new kit::TransparentToolButton(header_);
  close_btn_->setObjectName(QStringLiteral("scalperAdvancedClose"));
  close_btn_->setIcon(kit::icon(kit::Icon::close));
  close_btn_->setFixedSize(26, 26);
  close_btn_->setToolTip(QStringLiteral("Close Advanced"));
  connect(close_btn_, &QAbstractButton::clicked, this, &QWidget::close);
  head->addWidget(close_btn_);
  // Presses on the header strip and its title reach the pop-out (they drag the window).
  header_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  title_->setAttribute(Qt::WA_TransparentForMouseEvents, true);

  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Created without a parent because setWidget() below hands ownership to the scroll area.
  body_ = new QWidget();
  body_->setObjectName(QStringLiteral("scalperAdvancedBody"));
  body_->setLayout(grid);
  scroll_->setWidget(body_);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(LEFT, TOP, RIGHT, BOTTOM);
  column->setSpacing(0);
  column->addWidget(header_);
  column->addWidget(scroll_);

  follow_ = new QTimer(this);
  follow_->setInterval(FOLLOW_MS);
  connect(follow_, &QTimer::timeout, this, &AdvancedPanel::_keep_up);
  _style();
  hide();
}

bool AdvancedPanel::polling() const { return follow_->isActive(); }

// Moves the event filter from the old anchor to the new one, so that a former anchor no longer
// steers the panel. Null detaches it. The panel is not repositioned here.
void AdvancedPanel::attach_to(QWidget* anchor) {
  if (anchor == anchor_) return;
  if (anchor_) anchor_->removeEventFilter(this);
  anchor_ = anchor;
  if (anchor_) anchor_->installEventFilter(this);
}

bool AdvancedPanel::anchor_gone() const { return !anchor_ || anchor_->isMinimized() || !anchor_->isVisible(); }

// Keeps the panel with its anchor: it moves, hides and returns when the anchor does. The result is
// false on every path, so the anchor still handles its own events.
bool AdvancedPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched != anchor_) return false;
  switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
      if (isVisible()) place();
      break;
    case QEvent::WindowStateChange:
      follow_state();
      break;
    case QEvent::Hide:
      if (isVisible()) {
        // Set before hide(), because hideEvent() reads the flag to decide whether the poll keeps
        // running.
        hidden_with_anchor_ = true;
        hide();
      }
      break;
    case QEvent::Show:
      // Only a panel that went away with its anchor comes back; one the user closed has the flag
      // cleared and stays closed.
      if (hidden_with_anchor_) {
        hidden_with_anchor_ = false;
        show();
        place();
      }
      break;
    default:
      break;
  }
  return false;
}

// Window state changes include maximising and restoring as well as minimising, so a panel that is
// still visible is placed again to match the new frame.
void AdvancedPanel::follow_state() {
  if (!anchor_) return;
  if (anchor_->isMinimized()) {
    if (isVisible()) {
      hidden_with_anchor_ = true;
      hide();
    }
  } else if (hidden_with_anchor_) {
    hidden_with_anchor_ = false;
    show();
    place();
  } else if (isVisible()) {
    place();
  }
}

// The timer's check behind the event filter. It compares the anchor's actual state and frame with
// what the panel last acted on, so a change that arrived without a handled event is still picked
// up at the next tick. An unchanged frame costs no placement.
void AdvancedPanel::_keep_up() {
  if (!anchor_) return;
  const bool gone = anchor_gone();
  if (isVisible()) {
    if (gone) {
      hidden_with_anchor_ = true;
      hide();
    } else if (!placed_for_ || anchor_->frameGeometry() != *placed_for_) {
      place();
    }
  } else if (hidden_with_anchor_ && !gone) {
    hidden_with_anchor_ = false;
    show();
    place();
  }
}

int AdvancedPanel::content_width() {
  body_->adjustSize();
  return body_->sizeHint().width() + LEFT + RIGHT;
}

int AdvancedPanel::content_height() { return body_->sizeHint().height() + TOP + BOTTOM + HEADER_H; }

// Gives the panel the anchor's height and sets it against the anchor's right edge, then fits it
// into the available screen area. The height always follows the anchor; content that is taller
// scrolls.
void AdvancedPanel::place() {
  if (!anchor_) return;
  ++placements_;
  const QRect frame = anchor_->frameGeometry();
  const int height = frame.height();
  body_->setMinimumHeight(0);
  body_->setMinimumHeight(body_->sizeHint().height());  // never squeezed: the area scrolls instead
  int width = content_width();
  // Content taller than the anchor brings up the vertical scroll bar. Its width is added because
  // horizontal scrolling is off, and the bar would otherwise take its space from the controls.
  if (content_height() > height) width += scroll_->verticalScrollBar()->sizeHint().width();
  // QRect::right() is the last column inside the rectangle, so +1 gives the first one beyond it.
  int x = frame.right() + 1;
  const int y = frame.top();
  QRect free;
  // A set screen_area_ takes precedence over the real screen.
  if (screen_area_) {
    free = *screen_area_;
  } else {
    QScreen* screen = anchor_->screen() ? anchor_->screen() : QGuiApplication::primaryScreen();
    if (screen) free = screen->availableGeometry();
  }
  if (free.isValid()) {
    // Width is capped first, so that the shift below can satisfy both edges. With free columns 0
    // to 1919, x = 1700 and width 300, the panel would end at 2000, so x becomes 1620 and the
    // panel overlaps the anchor by 80 pixels.
    width = std::min(width, free.width());
    if (x + width > free.right() + 1) x = free.right() + 1 - width;
    x = std::max(free.left(), x);
  }
  setGeometry(x, y, width, height);
  // Remembered so that _keep_up() leaves the panel alone until the anchor's frame differs.
  placed_for_ = frame;
}

// Aligns the two windows by their visible native edges, closing the gap that invisible borders
// leave after place(). Stacking order and focus stay as they are. A later place() sets the
// geometry afresh, so the gluing then has to be repeated.
void AdvancedPanel::glue_native(quintptr anchor_handle) {
  if (!isVisible()) return;
#ifdef Q_OS_WIN
  const auto a = visible_rect(anchor_handle);
  const auto p = visible_rect(static_cast<quintptr>(winId()));
  if (!a || !p) return;
  const QRect r = glued_rect(*a, *p);
  SetWindowPos(reinterpret_cast<HWND>(winId()), nullptr, r.x(), r.y(), r.width(), r.height(),
               SWP_NOZORDER | SWP_NOACTIVATE);
#else
  (void)anchor_handle;
#endif
}

void AdvancedPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  follow_->start();
}

void AdvancedPanel::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!hidden_with_anchor_) follow_->stop();  // hidden with its anchor, the poll brings it back
}

void AdvancedPanel::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  // Clearing the flag and stopping the timer keeps both the event filter and the poll from
  // reopening a panel that was closed, even one hidden with its anchor at the time.
  hidden_with_anchor_ = false;
  follow_->stop();
  Q_EMIT closed();
}

// Starts a drag by recording the cursor and the anchor's position. Without an anchor, or with
// another button, the press gets the default handling.
void AdvancedPanel::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && anchor_) {
    drag_from_ = event->globalPosition().toPoint();
    anchor_at_ = anchor_->frameGeometry().topLeft();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void AdvancedPanel::mouseMoveEvent(QMouseEvent* event) {
  if (drag_from_ && anchor_) {
    // The offset is measured from the original press, not from the previous move, so errors cannot
    // add up. A press at (800, 40) with the anchor at (100, 30), dragged to (830, 60), puts the
    // anchor at (130, 50), and the panel is placed beside it.
    anchor_->move(anchor_at_ + (event->globalPosition().toPoint() - *drag_from_));
    place();
    event->accept();
    return;
  }
  QWidget::mouseMoveEvent(event);
}

void AdvancedPanel::mouseReleaseEvent(QMouseEvent* event) {
  drag_from_.reset();
  QWidget::mouseReleaseEvent(event);
}

void AdvancedPanel::keyPressEvent(QKeyEvent* event) {
  // Arrows step the focused card field here as on the ticket.
  if (arrow_key_step(this, event)) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// The four colours go in through one arg() call, which leaves %5 for the font size in the next.
// pixelSize() is -1 for a font sized in points, and TITLE_PX is used then.
void AdvancedPanel::_style() {
  setAttribute(Qt::WA_StyledBackground, true);
  const QFont t = title_font(font());
  setStyleSheet(QStringLiteral("QWidget#scalperAdvanced{background:%1;border:1px solid %2}"
                               "QWidget#scalperAdvancedHead{background:%3;border:none}"
                               "QLabel#scalperAdvancedTitle{color:%4;font-size:%5px;font-weight:700;"
                               "background:transparent}"
                               "QScrollArea{background:transparent}"
                               "QWidget#scalperAdvancedBody{background:transparent}")
                    .arg(theme::BG, theme::BORDER, theme::TITLEBAR, theme::TEXT)
                    .arg(t.pixelSize() > 0 ? t.pixelSize() : TITLE_PX) +
                theme::scrollbars());
  header_->setAttribute(Qt::WA_StyledBackground, true);
  // Lets the panel's own background show through the scroll area.
  scroll_->viewport()->setAutoFillBackground(false);
  close_btn_->setIcon(kit::icon(kit::Icon::close, QColor(theme::TEXT)));
}

}  // namespace velmora::ui::pintrel
