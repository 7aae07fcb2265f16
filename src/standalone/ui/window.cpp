/*
 * Builds the frameless window base: a hand-drawn title bar on top and a painted background under
 * everything else. The title bar drives the window through signal connections and follows its
 * title and icon. Theme changes, input events and enable changes all lead to one short fade, whose
 * running value lands in background_, which paintEvent fills the window with. The first window
 * built also installs an application-wide event filter that swallows repeated presses on push
 * buttons inside such windows.
 */
#include "standalone/ui/window.h"

#include "standalone/engine/config.h"
#include "standalone/ui/style.h"
#include "ui/kit/kit_theme.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyleHints>
#include <QToolButton>
#include <QVariantAnimation>
#include <QWindow>

#include <unordered_map>

namespace velmora::standalone::ui {
namespace kit = velmora::ui::kit;

namespace {

// A fast hand's double or triple click on Enter or Exit is one press: every press of a push button
// that comes within the double-click interval of the press before it (Qt hands the second one
// over as a double-click event, the third as a plain press) does nothing, however many come. The
// interval runs from the last press, taken or not, by the events' own timestamps.
class RepeatedClicksAreOnePress : public QObject {
 public:
  using QObject::QObject;

 protected:
  // Returning true swallows the event before the button sees it. Buttons outside a Window, and
  // widgets that are not push buttons, pass untouched.
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick) return false;
    auto* button = qobject_cast<QPushButton*>(watched);
    if (!button || !qobject_cast<Window*>(button->window())) return false;
    const quint64 at = static_cast<QMouseEvent*>(event)->timestamp();
    const auto [it, first] = last_press_.try_emplace(button, at);
    if (first) {
      // The map is keyed by address, so the entry must go with its button: a new button at the
      // same address would otherwise inherit the old press time.
      connect(button, &QObject::destroyed, this, [this, button] { last_press_.erase(button); });
      return type == QEvent::MouseButtonDblClick;
    }
    const quint64 before = it->second;
    // The time is stored even when the press is swallowed, which keeps a long burst closed. With a
    // 400 ms interval, presses at 1000, 1300 and 1600 give one action: 1600 is 300 after 1300,
    // though 600 after the first.
    it->second = at;
    const auto interval = static_cast<quint64>(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    // The at >= before test comes first because the times are unsigned: an earlier timestamp would
    // wrap to a huge difference.
    return type == QEvent::MouseButtonDblClick || (at >= before && at - before < interval);
  }

 private:
  std::unordered_map<const QObject*, quint64> last_press_;
};

// One filter serves the whole application, however many windows are built. It is a child of qApp,
// and the QPointer turns null with it, so a later application object would get its own.
void take_double_clicks_as_one_press() {
  static QPointer<QObject> filter;
  if (filter || !qApp) return;
  filter = new RepeatedClicksAreOnePress(qApp);
  qApp->installEventFilter(filter);
}

}  // namespace

TitleBar::TitleBar(QWidget* window) : QWidget(window) {
  setObjectName("titleBar");
  setFixedHeight(Window::TITLE_BAR_HEIGHT);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addSpacing(12);
  icon_ = new QLabel(this);
  icon_->setObjectName("iconLabel");
  icon_->setFixedSize(20, 20);
  icon_->setScaledContents(true);
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  title_ = new QLabel(this);
  title_->setObjectName("titleLabel");
  row->addWidget(title_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  auto button = [&](const char* name, const QString& glyph) {
    auto* b = new QToolButton(this);
    b->setObjectName(name);
    b->setText(glyph);
    b->setFixedSize(46, Window::TITLE_BAR_HEIGHT);
    // Without focus, a click on these buttons leaves the keyboard in the field being edited.
    b->setFocusPolicy(Qt::NoFocus);
    row->addWidget(b);
    return b;
  };
  min_ = button("minBtn", QString::fromUtf8("\u2013"));
  max_ = button("maxBtn", QString::fromUtf8("\u25a1"));
  close_ = button("closeBtn", QString::fromUtf8("\u2715"));
  max_->hide();  // a subclass may show it again
  connect(min_, &QToolButton::clicked, window, &QWidget::showMinimized);
  connect(max_, &QToolButton::clicked, window,
          [window] { window->isMaximized() ? window->showNormal() : window->showMaximized(); });
  connect(close_, &QToolButton::clicked, window, &QWidget::close);
  // Only changes are followed, so the bar has to exist before the title and icon are set; Window
  // builds it in its constructor.
  connect(window, &QWidget::windowTitleChanged, title_, &QLabel::setText);
  connect(window, &QWidget::windowIconChanged, icon_,
          [this](const QIcon& icon) { icon_->setPixmap(icon.pixmap(20, 20)); });
}

void TitleBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // The system carries out the drag, as a frameless window has no native caption. The handle is
    // null until the native window exists.
    if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
  }
  QWidget::mousePressEvent(event);
}

// QWidget's own handler would pass the double click on to mousePressEvent and start another move.
void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

Window::Window(QWidget* parent, bool mica) : QWidget(parent) {
  setWindowFlag(Qt::Window);
  setWindowFlag(Qt::FramelessWindowHint);
  // Set before the colour is worked out, since normalBackgroundColor reads it.
  mica_ = mica;
  background_ = normalBackgroundColor();
  animation_ = new QVariantAnimation(this);
  animation_->setDuration(BACKGROUND_ANIMATION_MS);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    background_ = v.value<QColor>();
    update();
  });
  title_bar_ = new TitleBar(this);
  apply_style_sheet(title_bar_, StyleSheet::FLUENT_WINDOW);
  title_bar_->raise();
  setMicaEffectEnabled(mica);
  connect(&kit::theme(), &kit::Theme::changed, this, &Window::on_theme_changed);
  take_double_clicks_as_one_press();
}

void Window::move_to_center_of_screen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QRect frame = frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  move(frame.topLeft());
}

void Window::setMicaEffectEnabled(bool enabled) {
  // The backdrop exists on Windows 11 only; elsewhere the flag keeps its value.
  if (isWin11()) mica_ = enabled;
  // A fade still running would overwrite the new colour at its next step, so it is stopped first.
  animation_->stop();
  background_ = normalBackgroundColor();
  update();
}

QColor Window::normalBackgroundColor() const {
  // Fully transparent, so paintEvent covers nothing of the backdrop.
  if (mica_) return QColor(0, 0, 0, 0);
  return kit::theme().is_dark() ? darkBackgroundColor() : lightBackgroundColor();
}

void Window::animate_background() {
  animation_->stop();
  // Starting from the colour now shown lets a fade interrupted halfway go on without a jump.
  animation_->setStartValue(background_);
  animation_->setEndValue(normalBackgroundColor());
  animation_->start();
}

void Window::on_theme_changed() {
  // With the backdrop on it would be applied again in the new theme's variant here.
  animate_background();
}

void Window::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  QPainter painter(this);
  painter.setPen(Qt::NoPen);
  painter.setBrush(background_);
  painter.drawRect(rect());
}

void Window::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  title_bar_->setGeometry(0, 0, width(), TITLE_BAR_HEIGHT);
  // Child widgets added later stack above the bar, so it is raised again at each resize.
  title_bar_->raise();
}

bool Window::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::FocusIn:
      // The target does not depend on hover, press or focus; at rest this fades a colour to
      // itself.
      animate_background();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void Window::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) animate_background();
  QWidget::changeEvent(event);
}

}  // namespace velmora::standalone::ui
